/*
 * Draws the editor's three export modals each frame with Dear ImGui: video parameters, still-frame
 * parameters and progress. drawEditorExportDialogs turns one-shot requests into OpenPopup calls
 * and then draws each dialog, and CentredModal pairs BeginPopupModal with EndPopup so a dialog
 * that is not open draws nothing. The parameter dialogs edit exporter.settings in place and hand
 * off to exporter.start or exportStill. A successful video start closes its dialog, and
 * takeProgressDialogRequest then opens the progress dialog, which closes on cancel or once the
 * exporter stops exporting.
 */
#include "editor_export_draw.h"

#include <imgui.h>

#include <algorithm>
#include <cfloat>
#include <utility>

#include "ffmpeg.h"
#include "macos_utils.h"
#include "widgets.h"

namespace media {

namespace {

// Widths in pixels; CentredModal pins a modal to its width and lets the height follow the
// contents.
constexpr float kVideoDialogWidth = 620.0f;
constexpr float kStillDialogWidth = 520.0f;
constexpr float kProgressDialogWidth = 420.0f;
constexpr float kSizeFieldWidth = 130.0f;
constexpr float kTimeFieldWidth = 145.0f;
constexpr float kNoteHeight = 110.0f;
const ImVec2 kButtonSize(110.0f, 30.0f);
const ImVec4 kRed(1.0f, 0.4f, 0.4f, 1.0f);

// The position of each entry is the value Combo stores in settings.format and the value compared
// with kMp4 and kPlySequence, so the order must match those constants.
constexpr const char* kVideoFormats[] = {"PNG序列", "MP4 (H.265)", "MOV (ProRes 422 HQ)", "PLY 点云序列"};
// Position 0 (JPG) is the only still format checkOutputSize treats as drawn to a texture; the
// positions must also match kStillSvg and kStillPly.
constexpr const char* kStillFormats[] = {"JPG", "SVG（矢量）", "PLY（点云）"};

// A modal centred on the main viewport, width fixed, height following its contents.
class CentredModal {
 public:
  // Pivot (0.5, 0.5) puts the window's centre on the viewport's centre. Equal minimum and maximum
  // widths fix the width, and the height is capped at the viewport height less 24 but never below
  // 200: a 900-pixel viewport allows 876, a 150-pixel one still allows 200.
  CentredModal(const char* title, float width) {
    const ImGuiViewport* viewport = ImGui::GetMainViewport();
    ImGui::SetNextWindowPos(viewport->GetCenter(), ImGuiCond_Always, ImVec2(0.5f, 0.5f));
    ImGui::SetNextWindowSizeConstraints(ImVec2(width, 0.0f), ImVec2(width, std::max(viewport->Size.y - 24.0f, 200.0f)));
    open_ = ImGui::BeginPopupModal(title, nullptr, ImGuiWindowFlags_AlwaysAutoResize);
  }
  // ImGui wants EndPopup only after BeginPopupModal returned true.
  ~CentredModal() {
    if (open_) ImGui::EndPopup();
  }
  // A copy would call EndPopup a second time.
  CentredModal(const CentredModal&) = delete;
  CentredModal& operator=(const CentredModal&) = delete;
  explicit operator bool() const { return open_; }

 private:
  bool open_ = false;
};

// A disabled ImGui button never reports a press, so the result is true only when enabled and
// clicked.
bool buttonIf(bool enabled, const char* label) {
  ImGui::BeginDisabled(!enabled);
  const bool pressed = ImGui::Button(label, kButtonSize);
  ImGui::EndDisabled();
  return pressed;
}

// The chooser's messages go to status; an empty result leaves the folder as it was.
void outputFolder(std::string& folder, const char* chooseButton, std::string& status) {
  ImGui::TextWrapped("输出目录：%s", folder.c_str());
  if (!ImGui::Button(chooseButton)) return;
  const std::string chosen = pcp::chooseFolder(folder, &status);
  if (!chosen.empty()) folder = chosen;
}

// One side of an output size; its setter keeps the other side at 5:3.
struct SizeField {
  const char* label;
  int value;
  int min;
  int max;
  void (*set)(EditorExportSettings&, int);
};

// The field holds a copy of the side, so the setter is the only writer and can move the other side
// with it.
void sizeField(EditorExportSettings& settings, const SizeField& field) {
  int value = field.value;
  ImGui::SetNextItemWidth(kSizeFieldWidth);
  if (mediaui::integer(field.label, &value, field.min, field.max)) field.set(settings, value);
}

// The warning does not disable the fields; the bitrate field is shown only for MP4.
void videoSize(EditorExportSettings& settings) {
  ImGui::TextUnformatted("分辨率：");
  if (ffmpegPath().empty()) ImGui::TextColored(kRed, "%s", kFfmpegMissingText);
  sizeField(settings, {"宽度", settings.width, 1, kMaxOutputSide, setVideoWidth});
  ImGui::SameLine();
  sizeField(settings, {"高度", settings.height, 1, kMaxOutputSide, setVideoHeight});
  ImGui::SameLine();
  ImGui::TextUnformatted("（宽高比锁定）");
  if (settings.format == kMp4) {
    ImGui::SetNextItemWidth(kSizeFieldWidth);
    mediaui::integer("码率 (Mbps)", &settings.bitrate, 1, kMaxBitrate);
  }
}

// The time fields and what their range holds; the range as judged this frame.
ExportRange videoRange(EditorExportSettings& settings, const pcv0930::ClockIndex& clock) {
  // The range is judged anew each frame from the settings, so the frame count follows every edit.
  pcv0930::timeField("起始时间", settings.startEdit, settings.start, clock, nullptr, kTimeFieldWidth);
  pcv0930::timeField("结束时间", settings.endEdit, settings.end, clock, nullptr, kTimeFieldWidth);
  const ExportRange range = exportRange(settings, clock);
  // An invalid range shows only the error, with no frame count and no RGB choice.
  if (!range.valid) {
    ImGui::TextColored(kRed, "%s", kInvalidRangeText);
    return range;
  }
  ImGui::TextDisabled("包含起止画面 · 共 %d 帧", range.frames);
  if (range.rgbChoice) {
    ImGui::Checkbox("导出 RGB 轨道", &settings.rgbWanted);
    ImGui::SameLine();
    ImGui::TextDisabled("所选区间含 RGB %zu / %d 帧", static_cast<size_t>(range.rgbFrames), range.frames);
  }
  return range;
}

// The text box writes straight into the note buffer, whose size is its capacity; its width leaves
// room for the label on the same line. storeNote runs every frame, keyed to the source's version.
void note(EditorExportSettings& settings, const std::string& key) {
  const float labelWidth = ImGui::CalcTextSize("备注").x + ImGui::GetStyle().ItemInnerSpacing.x;
  ImGui::InputTextMultiline("备注", settings.note.data(), settings.note.size(),
                            ImVec2(ImGui::GetContentRegionAvail().x - labelWidth, kNoteHeight));
  ImGui::Text("%zu / %zu", noteCharacters(settings.note.data()), kMaxNoteCharacters);
  storeNote(settings, key);
}

void drawVideoDialog(EditorExport& exporter, EditorExportSource& source, std::string& status,
                     Clock::time_point now) {
  CentredModal modal(kVideoExportDialog, kVideoDialogWidth);
  if (!modal) return;
  EditorExportSettings& settings = exporter.settings;
  outputFolder(settings.videoFolder, "选择文件夹##VideoDir", status);
  ImGui::SetNextItemWidth(260.0f);
  ImGui::Combo("格式", &settings.format, kVideoFormats, IM_ARRAYSIZE(kVideoFormats));
  if (settings.format == kPlySequence) {
    ImGui::TextWrapped("%s", kPlyFormatText);
  } else {
    videoSize(settings);
  }
  const ExportRange range = videoRange(settings, *source.clock);
  // Both source.clock and source.versionName are dereferenced here and above, so they must point
  // to live objects while the dialog is open.
  note(settings, noteCacheKey(source.mainPath, *source.versionName));

  // Only a start that succeeded closes the dialog; a refused start keeps it open with the reason
  // in status.
  bool started = false;
  if (buttonIf(exportRangeEnabled(settings, range), "导出范围")) {
    started = exporter.start(source, settings.start, settings.end, now, status);
  }
  ImGui::SameLine();
  if (buttonIf(exportAllEnabled(settings), "导出全部")) {
    // "Export all" covers frame 0 to frameCount - 1: for 300 frames, 0 to 299.
    const int lastFrame = static_cast<int>(source.clock->frameCount()) - 1;
    started = exporter.start(source, 0, lastFrame, now, status);
  }
  ImGui::SameLine();
  if (ImGui::Button("取消", kButtonSize) || started) ImGui::CloseCurrentPopup();
  ImGui::TextWrapped("%s", status.c_str());
}

// Pressing Export closes the dialog whether or not exportStill succeeded, the outcome being left
// in status.
void drawStillDialog(EditorExport& exporter, EditorExportSource& source, std::string& status) {
  CentredModal modal(kStillExportDialog, kStillDialogWidth);
  if (!modal) return;
  EditorExportSettings& settings = exporter.settings;
  outputFolder(settings.stillFolder, "选择文件夹##PNGDir", status);
  ImGui::SetNextItemWidth(200.0f);
  ImGui::Combo("格式", &settings.stillFormat, kStillFormats, IM_ARRAYSIZE(kStillFormats));
  if (settings.stillFormat == kStillSvg) {
    ImGui::TextUnformatted("矢量画幅 5:3 · 可任意缩放，细节取决于原始点云。");
  } else if (settings.stillFormat == kStillPly) {
    ImGui::TextWrapped("%s", kPlyFormatText);
  } else {
    sizeField(settings, {"宽度##still", settings.stillWidth, kMinOutputSide, kMaxOutputSide, setStillWidth});
    ImGui::SameLine();
    // The height's upper bound is kMaxOutputHeight, not the width's kMaxOutputSide.
    sizeField(settings, {"高度##still", settings.stillHeight, kMinOutputSide, kMaxOutputHeight, setStillHeight});
    ImGui::TextUnformatted("画幅 5:3 · JPG 质量 95%");
  }
  bool close = false;
  if (ImGui::Button("导出", kButtonSize)) {
    exporter.exportStill(source, status);
    close = true;
  }
  ImGui::SameLine();
  if (ImGui::Button("取消", kButtonSize) || close) ImGui::CloseCurrentPopup();
}

// The counts are read each frame; 45 of 180 done draws a bar at 0.25, and a total of 0 draws an
// empty bar instead of dividing by zero. A width of -FLT_MIN makes the bar fill the row.
void drawProgressDialog(EditorExport& exporter) {
  CentredModal modal(kExportProgressDialog, kProgressDialogWidth);
  if (!modal) return;
  const int done = exporter.framesDone();
  const int total = exporter.framesTotal();
  if (exporter.finishing()) {
    ImGui::TextUnformatted(kExportFinishingStatus);
  } else {
    ImGui::Text("导出中... %d / %d", done, total);
  }
  ImGui::ProgressBar(total > 0 ? static_cast<float>(done) / total : 0.0f, ImVec2(-FLT_MIN, 0.0f));
  // Cancel closes at once without waiting for the job to stop; otherwise the dialog stays until
  // exporting() turns false.
  if (ImGui::Button("取消", kButtonSize)) {
    exporter.requestCancel();
    ImGui::CloseCurrentPopup();
  } else if (!exporter.exporting()) {
    ImGui::CloseCurrentPopup();
  }
}

}  // namespace

void drawEditorExportDialogs(EditorExport& exporter, ExportDialogRequests& requests, EditorExportSource& source,
                             std::string& status, Clock::time_point now) {
  // std::exchange clears each request as it is read, so each request opens its dialog once.
  if (std::exchange(requests.video, false)) ImGui::OpenPopup(kVideoExportDialog);
  if (std::exchange(requests.still, false)) ImGui::OpenPopup(kStillExportDialog);
  drawVideoDialog(exporter, source, status, now);
  drawStillDialog(exporter, source, status);
  // Taken after the video dialog has run, so a start made this frame opens progress in the same
  // frame, outside any modal.
  if (exporter.takeProgressDialogRequest()) ImGui::OpenPopup(kExportProgressDialog);
  drawProgressDialog(exporter);
}

}  // namespace media
