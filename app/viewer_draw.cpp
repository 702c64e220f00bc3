/*
 * Draws the video editor's right-hand side with Dear ImGui: either the embedded viewer window, or
 * a DetachedViewerWindow showing the viewer while the keyframe sheet takes the viewer's place, and
 * the RGB window in both cases. All of it shows the ViewerTarget texture that refreshViewer
 * rendered, so refreshEditorViewerFrame runs before drawEditorViewer in each frame. The viewer
 * state and options live in one function-local EditorViewer for the whole run, which is why the
 * sheet's zoom survives closing and opening recordings. The sheet turns drags, wheel turns and
 * arrow keys into scrubToFrame calls through the arithmetic in viewer.h.
 */
#include "viewer_draw.h"

#include <GLFW/glfw3.h>
#include <imgui.h>
#include <imgui_internal.h>

#include <algorithm>
#include <array>
#include <utility>

#include "nudge.h"
#include "timeline_view_draw.h"
#include "tracks.h"

namespace tessaline {
namespace {

// The windows stay fixed in place, draw no background and are never raised on focus, so they stay
// beneath the floating panels.
constexpr ImGuiWindowFlags kViewerPlaceFlags =
    ImGuiWindowFlags_NoBackground | ImGuiWindowFlags_NoMove | ImGuiWindowFlags_NoResize |
    ImGuiWindowFlags_NoCollapse | ImGuiWindowFlags_NoFocusOnAppearing | ImGuiWindowFlags_NoBringToFrontOnFocus;

ImTextureID textureId(GLuint texture) {
  // ImTextureID is a pointer type here, so the GL name goes through intptr_t.
  return reinterpret_cast<ImTextureID>(static_cast<intptr_t>(texture));
}

void placeAtViewerSpot() {
  const ImGuiViewport* viewport = ImGui::GetMainViewport();
  // The spot is right of the 450-pixel edit panel and above the 100-pixel timeline. Example: a
  // 1920 x 1080 viewport gives a 1470 x 980 window at x 450.
  ImGui::SetNextWindowPos(ImVec2(viewport->Pos.x + kViewerLeftOffset, viewport->Pos.y));
  ImGui::SetNextWindowSize(
      ImVec2(viewport->Size.x - kViewerLeftOffset, viewport->Size.y - kViewerBottomGap));
}

// Begins a borderless window at the viewer's place; End() is always due.
bool beginAtViewerSpot(const char* title) {
  placeAtViewerSpot();
  // Begin reads the border size as it opens the window, so the style can be popped straight after
  // it.
  ImGui::PushStyleVar(ImGuiStyleVar_WindowBorderSize, 0.0f);
  const bool open = ImGui::Begin(title, nullptr, kViewerPlaceFlags);
  ImGui::PopStyleVar();
  return open;
}

// The image fitted to `aspect` inside `region`, turned upright (the target's rows run bottom up),
// with the safe frame over it.
void drawViewerImage(ImDrawList* draw, const Box& region, GLuint texture, float aspect, int safeArea) {
  const Box shown = fitAspect(region, aspect);
  if (texture != 0) {
    // UVs from (0, 1) to (1, 0) flip the picture vertically.
    draw->AddImage(textureId(texture), ImVec2(shown.x, shown.y), ImVec2(shown.right(), shown.bottom()), ImVec2(0, 1),
                   ImVec2(1, 0));
  }
  // The safe frame is fitted to the shown image, not the region, so the bands darken only the
  // picture. Without a texture the frame is still drawn.
  const SafeFrame frame = safeFrame(shown, safeArea);
  if (!frame.shown) return;
  for (const Box& band : frame.bands) {
    draw->AddRectFilled(ImVec2(band.x, band.y), ImVec2(band.right(), band.bottom()), IM_COL32(0, 0, 0, 160));
  }
  draw->AddRect(ImVec2(frame.safe.x, frame.safe.y), ImVec2(frame.safe.right(), frame.safe.bottom()),
                IM_COL32(100, 100, 100, 150), 0.0f, 0, 1.0f);
}

// Returns 0 when no target exists, for example after GL refused one; drawViewerImage then skips
// the picture.
GLuint targetTexture(const ViewerState& viewer) { return viewer.target ? viewer.target->texture() : 0; }

void drawViewerContent(const ViewerState& viewer, const ViewerOptions& options) {
  const ImVec2 origin = ImGui::GetCursorScreenPos();
  const ImVec2 available = ImGui::GetContentRegionAvail();
  // Each side is at least 1 pixel, so a squeezed window still yields a valid box.
  drawViewerImage(ImGui::GetWindowDrawList(),
                  Box{origin.x, origin.y, std::max(available.x, 1.0f), std::max(available.y, 1.0f)},
                  targetTexture(viewer), exportAspect(options.exportWidth, options.exportHeight), options.safeArea);
}

// Four corner brackets in (220, 220, 220) spanning 0.6 of the button's side, arms of 3 pixels.
void drawFullScreenIcon(ImDrawList* draw, const Box& button) {
  // Example: a 20 x 20 button gives a 12-pixel span starting 4 pixels in from its left and top.
  const float span = std::min(button.width, button.height) * 0.6f;
  const float left = button.x + (button.width - span) * 0.5f;
  const float top = button.y + (button.height - span) * 0.5f;
  const float right = left + span;
  const float bottom = top + span;
  constexpr float arm = 3.0f;
  const ImU32 colour = IM_COL32(220, 220, 220, 255);
  for (const auto& [x, y, dx, dy] : {std::array<float, 4>{left, top, arm, arm}, {right, top, -arm, arm},
                                     {left, bottom, arm, -arm}, {right, bottom, -arm, -arm}}) {
    // The signs of dx and dy point both arms of each corner inward, toward the square's centre.
    draw->AddLine(ImVec2(x + dx, y), ImVec2(x, y), colour, 1.5f);
    draw->AddLine(ImVec2(x, y), ImVec2(x, y + dy), colour, 1.5f);
  }
}

// The detached window's whole picture: the bar (out of full screen) with its caption and
// full-screen button, and the image below it.
void drawDetachedViewer(DetachedViewerWindow& window, const ViewerState& viewer, const ViewerOptions& options) {
  // Escape leaves full screen whichever window has the keyboard.
  if (window.fullScreen() && ImGui::IsKeyPressed(ImGui::GetKeyIndex(ImGuiKey_Escape), false)) window.leaveFullScreen();
  const DetachedBar bar = detachedViewerBar();
  // The window gets the bar's layout before its size and button state are read below.
  window.handleInput(bar.button, bar.height);
  const PixelSize size = window.size();
  const ImVec2 end(static_cast<float>(size.width), static_cast<float>(size.height));
  // The list belongs to no ImGui window. It is reset for this frame, given the font atlas that
  // AddText needs and clipped to the whole window, and then present hands it over.
  ImDrawList draw(ImGui::GetDrawListSharedData());
  draw._ResetForNewFrame();
  draw.PushTextureID(ImGui::GetIO().Fonts->TexID);
  draw.PushClipRect(ImVec2(0.0f, 0.0f), end);
  draw.AddRectFilled(ImVec2(0.0f, 0.0f), end, ImGui::GetColorU32(ImGuiCol_WindowBg));
  // In full screen the picture takes the whole window and the bar is not drawn.
  const float top = window.fullScreen() ? 0.0f : bar.height;
  drawViewerImage(&draw, Box{0.0f, top, end.x, std::max(end.y - top, 1.0f)}, targetTexture(viewer),
                  exportAspect(options.exportWidth, options.exportHeight), options.safeArea);
  if (!window.fullScreen()) {
    draw.AddRectFilled(ImVec2(0.0f, 0.0f), ImVec2(end.x, bar.height), ImGui::GetColorU32(ImGuiCol_MenuBarBg));
    draw.AddText(ImGui::GetFont(), ImGui::GetFontSize(), bar.caption, ImGui::GetColorU32(ImGuiCol_Text),
                 kDetachedViewerTitle);
    const DetachedViewerWindow::BarButton& state = window.barButton();
    // Pressed while hovered is brightest, hovered alone is mid grey, and otherwise dark.
    const ImU32 colour = state.held && state.hovered ? IM_COL32(150, 150, 150, 180)
                         : state.hovered             ? IM_COL32(110, 110, 110, 180)
                                                     : IM_COL32(70, 70, 70, 180);
    draw.AddRectFilled(ImVec2(bar.button.x, bar.button.y), ImVec2(bar.button.right(), bar.button.bottom()), colour,
                       2.0f);
    drawFullScreenIcon(&draw, bar.button);
  }
  window.present(draw);
}

void drawRgbWindow(VideoEditorState& editor, const RgbTexture& texture) {
  if (!editor.rgbWindowVisible) return;
  // The position is forced only once; after that the user may move the window.
  if (editor.placeRgbWindowOnce) {
    const ImGuiViewport* viewport = ImGui::GetMainViewport();
    ImGui::SetNextWindowPos(ImVec2(viewport->Pos.x + kViewerLeftOffset, viewport->Pos.y + 20.0f));
    ImGui::SetNextWindowCollapsed(false);
    editor.placeRgbWindowOnce = false;
  }
  if (ImGui::Begin(kRgbWindowTitle, nullptr, ImGuiWindowFlags_AlwaysAutoResize | ImGuiWindowFlags_NoFocusOnAppearing)) {
    if (texture.id() != 0 && texture.width() > 0) {
      // The width is fixed at 420 and the height follows the texture. Example: 640 x 480 gives 420
      // x 315. The width check above rules out a division by zero.
      ImGui::Image(textureId(texture.id()),
                   ImVec2(kRgbPictureWidth, kRgbPictureWidth * static_cast<float>(texture.height()) /
                                                static_cast<float>(texture.width())));
    } else {
      // A 400 x 220 blank is reserved, the text is placed at its top-left, and the cursor is put
      // back after the blank so the checkboxes follow it.
      const ImVec2 blank = ImGui::GetCursorPos();
      ImGui::Dummy(ImVec2(400.0f, 220.0f));
      const ImVec2 after = ImGui::GetCursorPos();
      ImGui::SetCursorPos(blank);
      ImGui::TextDisabled("%s", kNoRgbPictureText);
      ImGui::SetCursorPos(after);
    }
    // Local copies keep the checkbox from writing the state; toggleFlip makes the change.
    bool flipX = editor.rgbFlipX;
    if (ImGui::Checkbox("X##rgb", &flipX)) toggleFlip(editor, Flip::RgbX);
    ImGui::SameLine(0.0f, 30.0f);
    bool flipY = editor.rgbFlipY;
    if (ImGui::Checkbox("Y##rgb", &flipY)) toggleFlip(editor, Flip::RgbY);
  }
  ImGui::End();
}

void drawKeySheetCanvas(VideoEditorState& editor, ViewerState& viewer) {
  const auto& rows = keySheetRows();
  KeySheetWidths widths;
  for (const KeySheetRow& row : rows) widths.label = std::max(widths.label, ImGui::CalcTextSize(row.label).x);
  widths.label += 15.0f;
  const float windowLeft = ImGui::GetWindowPos().x;
  // The time area is at least 100 pixels wide, however narrow the window.
  widths.area = std::max(ImGui::GetWindowWidth() - widths.label - 20.0f, 100.0f);
  // 16 rows of 24 pixels make 384 pixels.
  const float rowsHeight = kKeySheetRowHeight * kKeySheetRowCount;

  // This frame draws at the zoom it began with; a wheel turn's zoom and scroll show from the next.
  StripView& view = viewer.sheet;
  const float zoomedWidth = widths.zoomed(view.zoom);
  // The child's content is as wide as labels plus zoomed area plus 10, which lets it scroll
  // horizontally.
  StripChild canvas("DopeSheetCanvas", ImVec2(0, 0), ImVec2(widths.content(view.zoom), rowsHeight));
  if (!canvas) return;
  widths.canvas = ImGui::GetCurrentWindow()->InnerRect.GetWidth();
  const int last = lastFrame(editor);
  const ImVec2 childPos = ImGui::GetWindowPos();
  const float areaLeft = childPos.x + widths.label;
  const float areaWidth = widths.area;

  const ImGuiIO& io = ImGui::GetIO();
  // Returns the scroll in effect for this frame. The wheel callback measures the mouse from the
  // time area's left edge, so the spot under it keeps its place.
  const float scroll = zoomOrDragStrip(view, [&](const StripView& current, float wheel) {
    return zoomKeySheet(current, wheel, last, widths, io.MousePos.x - areaLeft);
  });
  if (editor.scrollKeySheet && frameCount(editor) > 0) {
    // Applied next frame, at the zoom after any wheel turn.
    scrollStrip(view, keySheetCentredScroll(editor.currentFrame, last, widths.zoomed(view.zoom), areaWidth));
    editor.scrollKeySheet = false;
  }
  // The time area is one item: pressing it scrubs, and once clicked the arrow keys step its cursor.
  const ImVec2 contentStart = ImGui::GetCursorScreenPos();
  ImGui::SetCursorScreenPos(ImVec2(areaLeft, childPos.y));
  ImGui::InvisibleButton("##dope_time_cursor", ImVec2(areaWidth, rowsHeight));
  // The button stays active when the pointer leaves it while held, so scrubbing happens only while
  // the pointer is over the time area.
  const bool overTime = io.MousePos.x >= areaLeft && io.MousePos.x < areaLeft + areaWidth;
  if (ImGui::IsItemActive() && overTime && !exportRunning(editor)) {
    const int frame = keySheetFrameAt(scroll, io.MousePos.x - areaLeft, zoomedWidth, last);
    if (frame != editor.currentFrame) scrubToFrame(editor, frame, ScrubSource::KeySheet);
  }
  const ImGuiID cursorId = ImGui::GetID("##dope_time_cursor");
  // mediaui::selected names the item that the arrow keys steer. std::exchange consumes the
  // direction, so each press moves one step, clamped to 0..last.
  if (ImGui::IsItemActivated()) mediaui::selected = cursorId;
  if (mediaui::selected == cursorId && mediaui::direction != 0 && !exportRunning(editor) &&
      ImGui::IsWindowFocused(ImGuiFocusedFlags_RootAndChildWindows)) {
    scrubToFrame(editor, std::clamp(editor.currentFrame + std::exchange(mediaui::direction, 0), 0, last),
                 ScrubSource::KeySheet);
  }
  // The cursor goes back, so the invisible button does not shift later layout.
  ImGui::SetCursorScreenPos(contentStart);

  ImDrawList* draw = ImGui::GetWindowDrawList();
  const ImVec2 clipMin(areaLeft, childPos.y);
  // Clipping to the time area hides the lines and keys scrolled under the label column. The height
  // is at least the window's height.
  const ImVec2 clipMax(areaLeft + areaWidth, childPos.y + std::max(ImGui::GetWindowHeight(), rowsHeight));
  // Screen x of frame 0 after scrolling.
  const float timeStart = areaLeft - scroll;
  // The 5-pixel margin lets dots of radius 4 that are cut by an edge still draw.
  const auto visible = [&](float x) { return x >= areaLeft - 5.0f && x <= areaLeft + areaWidth + 5.0f; };
  for (size_t i = 0; i < rows.size(); ++i) {
    const KeySheetRow& row = rows[i];
    const float top = childPos.y + kKeySheetRowHeight * static_cast<float>(i);
    const float textY = top + (kKeySheetRowHeight - ImGui::GetFontSize()) * 0.5f;
    const ImVec2 labelAt(windowLeft + 10.0f, textY);
    if (!row.track) {
      draw->AddText(labelAt, IM_COL32(76, 204, 255, 255), row.label);
      continue;
    }
    draw->AddText(labelAt, IM_COL32(200, 200, 200, 255), row.label);
    // With no track found, the row shows only its baseline.
    const ParameterTrack* track = findTrack(editor.tracks, row.track);
    draw->PushClipRect(clipMin, clipMax, true);
    if (editor.selectedTrack == row.track) {
      // The selected row is tinted more strongly when a key sits at the current frame.
      const bool keyHere = track && track->keys.count(editor.currentFrame) > 0;
      draw->AddRectFilled(ImVec2(areaLeft, top), ImVec2(areaLeft + areaWidth, top + kKeySheetRowHeight),
                          IM_COL32(255, 147, 147, keyHere ? 0x4d : 0x1a));
    }
    const float middle = top + kKeySheetRowHeight * 0.5f;
    draw->AddLine(ImVec2(timeStart, middle), ImVec2(timeStart + zoomedWidth, middle), IM_COL32(80, 80, 80, 255), 1.0f);
    if (track) {
      for (const auto& key : track->keys) {
        const float x = timeStart + keySheetFrameX(key.first, last, zoomedWidth);
        if (visible(x)) draw->AddCircleFilled(ImVec2(x, middle), 4.0f, IM_COL32(255, 255, 0, 255));
      }
    }
    draw->PopClipRect();
  }
  // The cursor line is drawn only while its frame lies inside the visible time area.
  const float cursorX = timeStart + keySheetFrameX(editor.currentFrame, last, zoomedWidth);
  if (cursorX >= areaLeft && cursorX <= areaLeft + areaWidth) {
    draw->AddLine(ImVec2(cursorX, childPos.y), ImVec2(cursorX, childPos.y + rowsHeight), IM_COL32(255, 255, 255, 200),
                  2.0f);
  }
}

void drawKeySheet(VideoEditorState& editor, ViewerState& viewer, const ViewerOptions& options) {
  if (beginAtViewerSpot(kKeySheetTitle)) {
    // A known y lines the sheet's separator up with the one under the detach control.
    if (options.sheetFirstLineY >= 0.0f) ImGui::SetCursorScreenPos(ImVec2(ImGui::GetCursorScreenPos().x, options.sheetFirstLineY));
    ImGui::Separator();
    drawKeySheetCanvas(editor, viewer);
  }
  ImGui::End();
}

}  // namespace

DetachedBar detachedViewerBar() {
  const ImGuiStyle& style = ImGui::GetStyle();
  DetachedBar bar;
  // The button is the bar's height less 4, placed at y 2, so it sits centred in the bar. Example:
  // caption x 8 and title width 60 put it at x 80.
  bar.height = ImGui::GetFrameHeight();
  bar.caption = ImVec2(std::max(style.WindowPadding.x, style.ItemSpacing.x), style.FramePadding.y);
  const float side = bar.height - 4.0f;
  bar.button = Box{bar.caption.x + ImGui::CalcTextSize(kDetachedViewerTitle).x + 12.0f, 2.0f, side, side};
  return bar;
}

void refreshEditorViewer(AppState& state, ViewerState& viewer, const ViewerOptions& options) {
  refreshViewer(viewer, state.videoEditor, state.status, state.viewerPointBuffer,
                exportAspect(options.exportWidth, options.exportHeight));
}

void drawViewerAndSheets(AppState& state, ViewerState& viewer, const ViewerOptions& options,
                         std::unique_ptr<DetachedViewerWindow>* detached) {
  if (options.detached) {
    // Without the pointer or a main window no detached window is drawn. Opening is retried on each
    // frame while it is still null, and the key sheet is drawn either way.
    if (detached && options.mainWindow) {
      if (!*detached) *detached = DetachedViewerWindow::open(options.mainWindow);
      if (*detached) {
        drawDetachedViewer(**detached, viewer, options);
      }
    }
    drawKeySheet(state.videoEditor, viewer, options);
  } else {
    // Attaching again closes the detached window.
    if (detached) detached->reset();
    if (beginAtViewerSpot(kEmbeddedViewerTitle)) drawViewerContent(viewer, options);
    ImGui::End();
  }
  drawRgbWindow(state.videoEditor, viewer.rgb);
}

EditorViewer& editorViewer() {
  static EditorViewer viewer;
  return viewer;
}

void refreshEditorViewerFrame(AppState& state, bool detached, int safeArea) {
  EditorViewer& editor = editorViewer();
  editor.options.detached = detached;
  editor.options.safeArea = safeArea;
  // The viewer frames what the video export will render.
  editor.options.exportWidth = state.videoEditor.exporter->settings.width;
  editor.options.exportHeight = state.videoEditor.exporter->settings.height;
  // This is the main window, because the caller runs with the main context current.
  editor.options.mainWindow = glfwGetCurrentContext();
  refreshEditorViewer(state, editor.viewer, editor.options);
}

void drawEditorViewer(AppState& state) {
  EditorViewer& editor = editorViewer();
  drawViewerAndSheets(state, editor.viewer, editor.options, &editor.detached);
}

void closeDetachedViewer() { editorViewer().detached.reset(); }

void releaseEditorViewer() {
  EditorViewer& editor = editorViewer();
  // The detached window closes before the GL objects are freed, while the main context is still
  // current.
  editor.detached.reset();
  editor.viewer.releaseGpu();
}

}  // namespace tessaline
