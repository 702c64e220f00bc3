/*
 * Holds the shared nudge state and the GUI-free sums behind it: this frame's direction from the
 * key states, a step size read from a printf format, and clamped float and integer moves.
 */
#include "nudge.h"

#include <algorithm>
#include <cmath>
#include <cstring>

namespace mediaui {

uint32_t selected = 0;
int direction = 0;

int nudgeDirection(const NudgeInput& input) {
  if (input.textInputWanted || input.modifierHeld) return 0;
  // Both arrows pressed in the same frame cancel out to 0.
  return (input.rightPressed ? 1 : 0) - (input.leftPressed ? 1 : 0);
}

double nudgeStep(const char* format) {
  if (format == nullptr) return 1.0;
  // Each search resumes one character past the last match, so "%.x" or "%.7f" is skipped; "%.2f"
  // gives 0.01.
  for (const char* at = std::strstr(format, "%."); at != nullptr; at = std::strstr(at + 1, "%.")) {
    const char digit = at[2];
    if (digit >= '0' && digit <= '6') return std::pow(10.0, -(digit - '0'));
  }
  return 1.0;
}

float nudgedFloat(float value, int d, double step, float min, float max) {
  // Example: value 0.37, d +1, step 0.1 gives 0.47 / 0.1 = 4.7, which rounds to 5, so the result
  // is 0.5, on the grid.
  const double snapped = step * std::round((static_cast<double>(value) + d * step) / step);
  return std::clamp(static_cast<float>(snapped), min, max);
}

int nudgedInteger(int value, int d, int min, int max) {
  // Widened so that INT_MAX + 1 is clamped rather than overflowing.
  const long long moved = static_cast<long long>(value) + d;
  return static_cast<int>(std::clamp<long long>(moved, min, max));
}

}  // namespace mediaui
