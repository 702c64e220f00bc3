/*
 * Drives Dear ImGui frames without a window for interface tests and reads back the text each frame
 * drew. A GuiHarness owns one ImGui context built on a font atlas shared by the whole process.
 * Each input helper first sets IO state (mouse position, button, keys, modifiers or typed
 * characters) and then runs frames through frame(). frame() calls the test's draw callback between
 * NewFrame and Render, then rebuilds shownText_ from the glyph quads in the draw data. shows()
 * searches only that last frame's text.
 */
#include "gui_harness.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <unordered_map>

#include "widgets.h"

namespace guitest {

namespace {

// The CJK font takes a while to rasterise, so one atlas serves every context of the process.
ImFontAtlas& sharedFonts() {
  // Built once and never freed. GetTexDataAsRGBA32 forces the atlas to build, so glyph texture
  // coordinates exist before any context or the glyph table reads them.
  static ImFontAtlas* fonts = [] {
    auto* atlas = new ImFontAtlas;
    tessaline::loadInterfaceFont(*atlas);
    unsigned char* pixels = nullptr;
    int width = 0;
    int height = 0;
    atlas->GetTexDataAsRGBA32(&pixels, &width, &height);
    return atlas;
  }();
  return *fonts;
}

constexpr float kFrameSeconds = 1.0f / 60.0f;

// Packs the raw bits of both floats into one key, U in the high 32 bits and V in the low, so a
// lookup matches texture coordinates only when they are exactly equal.
uint64_t uvKey(const ImVec2& uv) {
  uint32_t u = 0;
  uint32_t v = 0;
  std::memcpy(&u, &uv.x, sizeof(u));
  std::memcpy(&v, &uv.y, sizeof(v));
  return uint64_t{u} << 32 | v;
}

// Every visible glyph of the atlas by the texture corner its quads start with.
const std::unordered_map<uint64_t, const ImFontGlyph*>& glyphsByCorner() {
  // Pointers into the atlas stay valid because the atlas is never freed. When two glyphs share a
  // corner, emplace keeps the first.
  static const auto* table = [] {
    auto* glyphs = new std::unordered_map<uint64_t, const ImFontGlyph*>;
    for (const ImFont* font : sharedFonts().Fonts) {
      for (const ImFontGlyph& glyph : font->Glyphs) {
        if (glyph.Visible) glyphs->emplace(uvKey(ImVec2(glyph.U0, glyph.V0)), &glyph);
      }
    }
    return glyphs;
  }();
  return *table;
}

void appendUtf8(std::string& out, unsigned int codepoint) {
  // Room for a four-byte UTF-8 sequence plus the terminator.
  char bytes[5] = {};
  ImTextCharToUtf8(bytes, codepoint);
  out += bytes;
}

// The text a frame drew, read back from the glyph quads of its draw lists: one line a run of
// glyphs, a new line wherever the pen jumps back or to another row. Spaces draw nothing and so
// do not appear.
std::string drawnText(const ImDrawData* data) {
  std::string text;
  if (data == nullptr) return text;
  const auto& glyphs = glyphsByCorner();
  const float lineHeight = ImGui::GetFontSize();
  for (int listIndex = 0; listIndex < data->CmdListsCount; ++listIndex) {
    const ImVector<ImDrawVert>& vertices = data->CmdLists[listIndex]->VtxBuffer;
    // These start values force a newline before the first glyph of every list.
    float penX = -1e9f;
    float baseY = -1e9f;
    // Vertex i must match the glyph's U0,V0 corner and vertex i+2 its U1,V1 corner, so that a quad
    // merely sharing one corner is not taken for that glyph. A vertex that does not match is
    // skipped one at a time.
    for (int i = 0; i + 3 < vertices.Size;) {
      const auto found = glyphs.find(uvKey(vertices[i].uv));
      const bool isGlyph = found != glyphs.end() && vertices[i + 2].uv.x == found->second->U1 &&
                           vertices[i + 2].uv.y == found->second->V1;
      if (!isGlyph) {
        ++i;
        continue;
      }
      const ImFontGlyph& glyph = *found->second;
      // Taking off the glyph's offsets gives the pen position and the line top. For example, a
      // quad at x 105 with X0 5 puts the pen at 100.
      const float left = vertices[i].pos.x - glyph.X0;
      const float top = vertices[i].pos.y - glyph.Y0;
      // With a line height of 16, a top that moves by 9 starts a new line, while a move of 3 stays
      // on the same line.
      if (left < penX - 1.0f || std::fabs(top - baseY) > lineHeight / 2) text += '\n';
      appendUtf8(text, glyph.Codepoint);
      penX = left + glyph.AdvanceX;
      baseY = top;
      i += 4;
    }
    // Ends each draw list's text, so text from separate lists never runs together.
    text += '\n';
  }
  return text;
}

std::string withoutSpaces(std::string text) {
  // Drawn text has no spaces, so they are removed from the searched text as well.
  text.erase(std::remove(text.begin(), text.end(), ' '), text.end());
  return text;
}

}  // namespace

GuiHarness::GuiHarness() {
  IMGUI_CHECKVERSION();
  context_ = ImGui::CreateContext(&sharedFonts());
  ImGuiIO& io = ImGui::GetIO();
  // No ini or log file, so tests neither write files nor load a saved layout.
  io.IniFilename = nullptr;
  io.LogFilename = nullptr;
  io.DisplaySize = ImVec2(1600.0f, 1000.0f);
  io.DeltaTime = kFrameSeconds;
  io.ConfigFlags |= ImGuiConfigFlags_NavEnableKeyboard;
  // An identity key map lets pressKey index KeysDown by the ImGuiKey value itself.
  for (int key = 0; key < ImGuiKey_COUNT; ++key) io.KeyMap[key] = key;
  tessaline::applyInterfaceStyle();
  // These globals outlive the context, so each harness resets them to start from the same state.
  mediaui::selected = 0;
  mediaui::direction = 0;
}

GuiHarness::~GuiHarness() { ImGui::DestroyContext(context_); }

void GuiHarness::frame(const Draw& draw) {
  ImGui::NewFrame();
  mediaui::updateKeyboardNudge();
  draw();
  ImGui::Render();
  // Replaced on every frame, so shows() sees only the latest frame.
  shownText_ = drawnText(ImGui::GetDrawData());
}

bool GuiHarness::shows(const std::string& text) const {
  return shownText_.find(withoutSpaces(text)) != std::string::npos;
}

void GuiHarness::frames(int count, const Draw& draw) {
  for (int i = 0; i < count; ++i) frame(draw);
}

void GuiHarness::moveTo(ImVec2 position, const Draw& draw) {
  ImGui::GetIO().MousePos = position;
  frame(draw);
}

void GuiHarness::mouseDown(const Draw& draw) {
  ImGui::GetIO().MouseDown[0] = true;
  frame(draw);
}

void GuiHarness::mouseUp(const Draw& draw) {
  ImGui::GetIO().MouseDown[0] = false;
  frame(draw);
}

void GuiHarness::click(ImVec2 position, const Draw& draw) {
  moveTo(position, draw);
  mouseDown(draw);
  mouseUp(draw);
}

// The second press lands a few frames later, well inside the double-click time.
void GuiHarness::doubleClick(ImVec2 position, const Draw& draw) {
  click(position, draw);
  mouseDown(draw);
  mouseUp(draw);
}

void GuiHarness::pressAndMove(ImVec2 from, ImVec2 to, const Draw& draw) {
  moveTo(from, draw);
  mouseDown(draw);
  // Going from (0,0) to (40,0) visits x 10, 20, 30 and 40. The button stays held afterwards.
  constexpr int kSteps = 4;
  for (int step = 1; step <= kSteps; ++step) {
    const float t = static_cast<float>(step) / kSteps;
    ImGui::GetIO().MousePos = ImVec2(from.x + (to.x - from.x) * t, from.y + (to.y - from.y) * t);
    frame(draw);
  }
}

void GuiHarness::pressKey(ImGuiKey key, const Draw& draw, int heldFrames) {
  ImGuiIO& io = ImGui::GetIO();
  // The key stays down for heldFrames frames, then one more frame sees it released.
  io.KeysDown[io.KeyMap[key]] = true;
  frames(heldFrames, draw);
  io.KeysDown[io.KeyMap[key]] = false;
  frame(draw);
}

void GuiHarness::pressKeyIndex(int index, const Draw& draw) {
  ImGuiIO& io = ImGui::GetIO();
  io.KeysDown[index] = true;
  frame(draw);
  io.KeysDown[index] = false;
  frame(draw);
}

void GuiHarness::type(const std::string& text, const Draw& draw) {
  ImGui::GetIO().AddInputCharactersUTF8(text.c_str());
  frame(draw);
}

void GuiHarness::setModifiers(bool ctrl, bool alt, bool super) {
  ImGuiIO& io = ImGui::GetIO();
  io.KeyCtrl = ctrl;
  io.KeyAlt = alt;
  io.KeySuper = super;
}

ImGuiWindow* GuiHarness::windowNamed(const std::string& part) {
  // Returns the first window, in ImGui's window order, whose name contains part.
  for (ImGuiWindow* candidate : GImGui->Windows) {
    if (std::string(candidate->Name).find(part) != std::string::npos) return candidate;
  }
  return nullptr;
}

ImGuiID GuiHarness::itemId(const ImGuiWindow* window, const char* label) {
  return ImGui::GetIDWithSeed(label, nullptr, window->ID);
}

// Moves the mouse along y in step increments, one frame each, and returns the middle of the first
// run of x where the item is hovered. For example, hovered from 100 to 140 gives 120. Returns
// (-1,-1) if the item is never hovered.
ImVec2 GuiHarness::locate(ImGuiID id, float y, float x0, float x1, const Draw& draw, float step) {
  float first = -1.0f;
  float last = -1.0f;
  for (float x = x0; x <= x1; x += step) {
    moveTo(ImVec2(x, y), draw);
    const bool hovered = GImGui->HoveredId == id;
    if (hovered && first < 0.0f) first = x;
    if (hovered) last = x;
    if (!hovered && first >= 0.0f) break;
  }
  return first < 0.0f ? ImVec2(-1.0f, -1.0f) : ImVec2((first + last) / 2.0f, y);
}

void GuiHarness::pause(const Draw& draw) {
  // With a double-click time of 0.30 s this runs 18 + 2 = 20 frames, so the next click is not
  // counted as a double click.
  frames(static_cast<int>(ImGui::GetIO().MouseDoubleClickTime / kFrameSeconds) + 2, draw);
}

}  // namespace guitest
