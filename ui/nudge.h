#pragma once
// Arrow-key nudging shared by the number widgets: one key press moves the last clicked widget by
// one step of its displayed precision. The decisions here need no GUI library.
#include <cstdint>

namespace mediaui {

// The widget the arrow keys nudge (a GUI item id, 0 = none) and this frame's nudge (-1, 0, +1).
extern uint32_t selected;
extern int direction;

struct NudgeInput {
  bool textInputWanted = false;
  bool modifierHeld = false;  // Ctrl, Alt or Super
  bool rightPressed = false;
  bool leftPressed = false;
};
int nudgeDirection(const NudgeInput& input);

// 10^-n for the first "%.n" (n 0..6) in a printf format, else 1.
double nudgeStep(const char* format);
// value + d steps, snapped to the step's grid and clamped to [min, max].
float nudgedFloat(float value, int d, double step, float min, float max);
int nudgedInteger(int value, int d, int min, int max);

}  // namespace mediaui
