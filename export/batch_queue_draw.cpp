/*
 * Lays out the batch queue's windows with Dear ImGui, reading and changing a BatchQueue only
 * through its public fields and methods. drawBatchQueue chooses between the progress dialog of the
 * photo editor's single task and the full task window. The task window draws a header, the task
 * list, the selected task's settings pane and a bottom bar, and the global settings dialog opens
 * as a modal inside it. Global settings are edited in queue.editing and reach queue.globals only
 * when confirmGlobals accepts them. Controls that would change tasks are disabled or left out
 * while a run is going on.
 */
#include "batch_queue_draw.h"

#include <imgui.h>
#include <imgui_stdlib.h>

#include <algorithm>
#include <climits>
#include <string>

#include "editor_export.h"
#include "export_pieces.h"
#include "macos_utils.h"
#include "widgets.h"

namespace media {

namespace {

constexpr const char* kTaskWindow = "批量导出设置";
constexpr const char* kGlobalsDialog = "全局设置";
constexpr const char* kPhotoProgress = "导出照片进度";
constexpr const char* kSvgText = "SVG 可任意缩放，细节取决于原始点云。";
// Combo items in ImGui's zero-separated form; their order gives the indices, so SVG is 1 and PLY
// 2, matching kPhotoSvg and kPhotoPly below.
constexpr const char* kPhotoFormats = "JPG\0SVG（矢量）\0PLY（点云）\0";
// The order gives the indices 0 to 3 that BatchGlobals.videoFormat and a video task's format hold.
constexpr const char* kVideoFormats = "PNG 序列\0MP4 (H.265)\0MOV (ProRes 422 HQ)\0PLY 点云序列\0";
constexpr int kPhotoSvg = 1;
constexpr int kPhotoPly = 2;
// Layout sizes in pixels; the bottom bar height is kept free below the two panes.
constexpr float kListWidth = 330.0f;
constexpr float kBottomBarHeight = 44.0f;
constexpr float kGlobalsItemWidth = 330.0f;
constexpr float kTimeFieldWidth = 140.0f;
const ImVec4 kRed(1.0f, 0.4f, 0.4f, 1.0f);

// The settings hold 0 or 1; any value other than 1 shows as the first option.
const char* versionOptionText(int option) { return option == 1 ? "最新版本" : "原始版本"; }
const char* outputOptionText(int option) { return option == 1 ? "统一目录" : "文件所在目录"; }

// The two sides of a size kept at 0.6; `widthCap` bounds the width taken from a height.
void coupledSizes(const char* widthLabel, const char* heightLabel, int& width, int& height, int minimum,
                  int widthCap) {
  // A changed width sets the height to 0.6 times it, for example 4800 gives 2880; the height has
  // no upper cap here, so a width of 16384 gives about 9830.
  if (mediaui::integer(widthLabel, &width, kBatchMinSize, kBatchMaxSize))
    height = coupledSize(width * 0.6, minimum, INT_MAX);
  // A changed height sets the width to height / 0.6, for example 2880 gives 4800, capped at
  // widthCap; only the field that reported a change drives the other one.
  if (mediaui::integer(heightLabel, &height, kBatchMinSize, kBatchMaxSize))
    width = coupledSize(height / 0.6, minimum, widthCap);
}

// An empty answer, such as a cancelled chooser, leaves the folder as it was; status receives
// whatever message the chooser reports.
void chooseInto(std::string& folder, std::string& status) {
  const std::string chosen = pcp::chooseFolder(folder, &status);
  if (!chosen.empty()) folder = chosen;
}

// Where the tasks run, and what a run on a Slurm cluster needs.
void drawClusterSettings(BatchQueue& queue, BatchGlobals& settings) {
  ImGui::Separator();
  ImGui::TextUnformatted("运行位置");
  ImGui::PushItemWidth(kGlobalsItemWidth);
  ImGui::Combo("任务运行于", &settings.cluster, "本机\0Slurm 集群\0");
  // The Slurm fields appear only when the cluster option is chosen; their values stay in the
  // settings while the local option is shown.
  if (settings.cluster == 1) {
    ImGui::InputText("分区", &settings.clusterPartition);
    ImGui::InputText("sbatch 选项", &settings.clusterOptions);
    mediaui::integer("视频分段数", &settings.clusterPieces, 1, kMaxExportPieces);
    mediaui::integer("同时提交任务数", &settings.clusterTasks, 1, kMaxClusterTasks);
    ImGui::TextWrapped("%s", settings.clusterFolder.empty() ? "请选择各节点均可读写的共享任务目录"
                                                            : settings.clusterFolder.c_str());
    if (ImGui::Button("选择共享任务目录…")) chooseInto(settings.clusterFolder, queue.globalsMessage);
    // slurmToolsFound is set when the dialog opens, so this warning is not refreshed while the
    // dialog stays open.
    if (!queue.slurmToolsFound) ImGui::TextColored(kRed, "%s", kSlurmToolsMissing);
    ImGui::TextDisabled("各节点须能在同一路径运行本程序");
  }
  ImGui::PopItemWidth();
}

// Edits queue.editing, never queue.globals, so Cancel discards changes simply by closing the
// dialog.
void drawGlobals(BatchQueue& queue) {
  // The header sets globalsRequest; taking a fresh editing copy just before OpenPopup means every
  // opening starts from the applied settings.
  if (queue.globalsRequest) {
    queue.globalsRequest = false;
    queue.openGlobals();
    ImGui::OpenPopup(kGlobalsDialog);
  }
  ImGui::SetNextWindowPos(ImGui::GetMainViewport()->GetCenter(), ImGuiCond_Appearing, ImVec2(0.5f, 0.5f));
  // BeginPopupModal returns false while the dialog is closed, and then nothing below is drawn.
  if (!ImGui::BeginPopupModal(kGlobalsDialog, nullptr, ImGuiWindowFlags_AlwaysAutoResize)) return;
  BatchGlobals& settings = queue.editing;
  ImGui::TextUnformatted("应用到所有未完成任务，以及之后加入的素材。");
  ImGui::TextDisabled("已完成任务保留原设置；应用后仍可逐项调整。");
  ImGui::PushItemWidth(kGlobalsItemWidth);
  mediaui::integer("同时导出数量", &settings.concurrency, 1, 5);
  ImGui::Combo("使用版本", &settings.version, "原始版本\0最新版本\0");
  ImGui::Combo("输出目录", &settings.output, "文件所在目录\0统一目录\0");
  if (settings.output == 1) {
    ImGui::TextWrapped("%s", settings.directory.empty() ? "请选择统一输出目录" : settings.directory.c_str());
    if (ImGui::Button("选择统一目录…")) chooseInto(settings.directory, queue.globalsMessage);
  }
  ImGui::Separator();
  ImGui::TextUnformatted("图片");
  ImGui::Combo("图片格式", &settings.photoFormat, kPhotoFormats);
  // SVG and PLY photos have no picture size to set, so the width and height fields appear only for
  // JPG.
  if (settings.photoFormat == kPhotoSvg) {
    ImGui::TextUnformatted(kSvgText);
  } else if (settings.photoFormat == kPhotoPly) {
    ImGui::TextUnformatted(kPlyFormatText);
  } else {
    coupledSizes("图片宽度", "图片高度", settings.photoWidth, settings.photoHeight, kBatchMinSize, kBatchMaxSize);
  }
  ImGui::Separator();
  ImGui::TextUnformatted("视频");
  ImGui::Combo("视频格式", &settings.videoFormat, kVideoFormats);
  // A PLY sequence has no picture size and no RGB track, so both its size and the RGB option are
  // hidden.
  const bool plySequence = settings.videoFormat == kPlySequence;
  if (plySequence) {
    ImGui::TextUnformatted(kPlyFormatText);
  } else {
    coupledSizes("视频宽度", "视频高度", settings.videoWidth, settings.videoHeight, kBatchMinSize, kBatchMaxSize);
  }
  if (settings.videoFormat == kMp4) mediaui::integer("码率 Mbps", &settings.bitrate, 1, 1000);
  ImGui::Combo("导出区间", &settings.range, "跟随版本\0完整导出\0");
  if (!plySequence) ImGui::Combo("同时导出 RGB", &settings.rgb, "跟随版本\0打开\0");
  ImGui::PopItemWidth();
  ImGui::PushTextWrapPos(ImGui::GetCursorPosX() + 560.0f);
  ImGui::TextUnformatted(
      "无区间记录时导出整段；旧版本未记录 RGB 时默认关闭。RGB 仅对 MP4 / MOV 且区间内有 RGB 数据的视频生效。");
  ImGui::PopTextWrapPos();
  drawClusterSettings(queue, settings);
  const bool valid = settings.valid();
  // The cluster hint takes precedence, so at most one of the two hints shows.
  if (!settings.clusterValid()) {
    ImGui::TextColored(kRed, "%s", kClusterSettingsHint);
  } else if (!valid) {
    ImGui::TextColored(kRed, "%s", kBatchGlobalsHint);
  }
  if (!queue.globalsMessage.empty()) ImGui::TextColored(kRed, "%s", queue.globalsMessage.c_str());
  // The Apply button is greyed out while the settings are invalid. Even when enabled, the dialog
  // closes only if confirmGlobals accepts the common folder; otherwise globalsMessage is shown on
  // the next frame.
  ImGui::BeginDisabled(!valid);
  if (ImGui::Button("应用全局设置") && queue.confirmGlobals()) ImGui::CloseCurrentPopup();
  ImGui::EndDisabled();
  ImGui::SameLine();
  if (ImGui::Button("取消")) ImGui::CloseCurrentPopup();
  ImGui::EndPopup();
}

void drawHeader(BatchQueue& queue) {
  ImGui::AlignTextToFramePadding();
  ImGui::Text("%zu 条任务  ·  完成 %zu  ·  失败 %zu", queue.rows().size(), queue.countInState(BatchRow::Finished),
              queue.countInState(BatchRow::Failed));
  ImGui::SameLine();
  // Global settings cannot be opened during a run, because applyGlobals refuses to work then.
  ImGui::BeginDisabled(queue.running);
  if (ImGui::Button("全局设置")) queue.globalsRequest = true;
  ImGui::EndDisabled();
  ImGui::SameLine();
  // The summary shows the applied settings, not the copy being edited in the dialog.
  const BatchGlobals& globals = queue.globals;
  if (globals.cluster == 1) {
    ImGui::TextDisabled("Slurm 集群 · 同时提交 %d 项 · 视频分 %d 段 · %s · %s", globals.clusterTasks,
                        globals.clusterPieces, versionOptionText(globals.version), outputOptionText(globals.output));
  } else {
    ImGui::TextDisabled("同时导出 %d 项 · %s · %s", globals.concurrency, versionOptionText(globals.version),
                        outputOptionText(globals.output));
  }
}

void drawTaskList(BatchQueue& queue, float height) {
  ImGui::BeginChild("任务列表", ImVec2(kListWidth, height), true);
  const std::vector<BatchRow>& rows = queue.rows();
  for (size_t i = 0; i < rows.size(); ++i) {
    const BatchRow& row = rows[i];
    // The row id, rather than the label, keys the widgets, so two captures with the same name stay
    // distinct. The id is cast to int for ImGui.
    ImGui::PushID(static_cast<int>(row.id));
    const std::string label = std::string(row.item.photo ? "照片  " : "视频  ") + row.item.name;
    // Selection is kept by list index; currentRow clamps it when the list shrinks.
    if (ImGui::Selectable(label.c_str(), queue.selected == i)) queue.selectRow(i);
    ImGui::TextDisabled("%s", row.message.c_str());
    if (row.state == BatchRow::Running) ImGui::ProgressBar(row.progress, ImVec2(-1.0f, 0.0f));
    ImGui::PopID();
  }
  ImGui::EndChild();
}

void drawVersionCombo(BatchRow& row) {
  // The combo shows labels, while the row stores version names; versionLabel maps one to the
  // other.
  if (!ImGui::BeginCombo("版本", row.versionLabel(row.versionName).c_str())) return;
  std::string chosen;
  for (const std::string& name : row.versions) {
    // The choice is only recorded here and applied after EndCombo. This way no reference into
    // row.versions is held while choose updates the row.
    if (ImGui::Selectable(row.versionLabel(name).c_str(), name == row.versionName)) chosen = name;
  }
  ImGui::EndCombo();
  if (!chosen.empty()) row.choose(chosen);
}

void drawVideoRange(BatchRow& row) {
  if (row.format == kMp4) mediaui::integer("码率 Mbps", &row.bitrate, 1, 1000);
  // The time fields edit row.start and row.end through their edit buffers, interpreting them on
  // the row's clock.
  pcv0930::timeField("起始时间", row.startEdit, row.start, row.clock, nullptr, kTimeFieldWidth);
  pcv0930::timeField("结束时间", row.endEdit, row.end, row.clock, nullptr, kTimeFieldWidth);
  if (ImGui::Button("使用整段")) row.useWholeRange();
  ImGui::SameLine();
  // The count includes both ends: start 10 and end 19 give 10 frames. An end before the start
  // shows 0 rather than a negative number.
  ImGui::Text("包含两端画面 · %d 帧", std::max(0, row.end - row.start + 1));
  // The RGB checkbox and its frame count appear only when rgbOffered allows RGB, that is, when the
  // range has RGB pictures and the format is a video file.
  if (!row.rgbOffered()) return;
  ImGui::Checkbox("同时导出 RGB", &row.rgb);
  ImGui::SameLine();
  ImGui::Text("区间内 RGB %zu 帧", static_cast<size_t>(row.rgbInRange()));
}

void drawRowSettings(BatchQueue& queue, BatchRow& row) {
  // Settings can be edited only for a waiting task and only while nothing runs. The buttons after
  // EndDisabled follow their own rules.
  ImGui::BeginDisabled(row.state != BatchRow::Waiting || queue.running);
  ImGui::TextUnformatted(row.item.name.c_str());
  drawVersionCombo(row);
  ImGui::TextWrapped("输出目录：%s", row.directory.c_str());
  if (ImGui::Button("选择目录…")) chooseInto(row.directory, queue.message);
  // The combo needs an int, so the unsigned format is copied and written back only when the user
  // picks an item.
  int format = static_cast<int>(row.format);
  if (ImGui::Combo("格式", &format, row.item.photo ? kPhotoFormats : kVideoFormats)) row.format = static_cast<unsigned>(format);
  // Photo and video formats use separate index lists, so "PLY" means a different index for each
  // kind.
  const bool ply = row.item.photo ? row.format == kPhotoPly : row.format == kPlySequence;
  if (row.item.photo && row.format == kPhotoSvg) {
    ImGui::TextUnformatted(kSvgText);
  } else if (ply) {
    ImGui::TextWrapped("%s", kPlyFormatText);
  } else {
    coupledSizes("宽度", "高度", row.width, row.height, 1, INT_MAX);
  }
  if (!row.item.photo) drawVideoRange(row);
  ImGui::TextUnformatted("备注");
  // The note is edited in place in its fixed buffer; ImGui keeps the text within the buffer,
  // including its terminator.
  ImGui::InputTextMultiline("##备注", row.note.data(), row.note.size(), ImVec2(-1.0f, 90.0f));
  ImGui::EndDisabled();

  const bool ended = row.state == BatchRow::Failed || row.state == BatchRow::Cancelled;
  // Retry appears for failed or cancelled tasks whose versions were read, and only while no run is
  // going on.
  if (ended && !row.versions.empty() && !queue.running && ImGui::Button("重试此任务")) queue.retry(row);
  if (!row.output.empty()) ImGui::TextWrapped("输出：%s", row.output.c_str());
  if (row.state == BatchRow::Waiting && !row.valid()) ImGui::TextColored(kRed, "%s", kBatchRowHint);
  // Remove is available in every state except during a run.
  if (!queue.running && ImGui::Button("移除此任务")) queue.remove(row.id);
}

void drawBottomBar(BatchQueue& queue) {
  if (queue.running) {
    // The overlay shows running processes against the executor's concurrency, for example "正在导出 2
    // / 4 项".
    const std::string overlay = "正在导出 " + std::to_string(queue.runningProcesses()) + " / " +
                                std::to_string(queue.executor.concurrency) + " 项";
    ImGui::ProgressBar(queue.runProgress(), ImVec2(360.0f, 0.0f), overlay.c_str());
    ImGui::SameLine();
    // The button is greyed out once either the queue or the executor is cancelling, so a second
    // click cannot start another cancel.
    const bool cancelling = queue.cancelling || queue.executor.cancelling;
    ImGui::BeginDisabled(cancelling);
    // The "###" part keeps the same ImGui id while the visible label switches between its two
    // texts.
    if (ImGui::Button(cancelling ? "正在取消…###取消剩余任务" : "取消剩余任务###取消剩余任务")) queue.cancelRun();
    ImGui::EndDisabled();
  } else {
    ImGui::BeginDisabled(!queue.canStart());
    if (ImGui::Button("开始批量导出")) queue.start(0);
    ImGui::EndDisabled();
  }
  ImGui::SameLine();
  ImGui::BeginDisabled(queue.running || queue.rows().empty());
  if (ImGui::Button("清空列表")) queue.clear();
  ImGui::EndDisabled();
  ImGui::SameLine();
  ImGui::BeginDisabled(queue.running || queue.countInState(BatchRow::Finished) == 0);
  if (ImGui::Button("清除已完成项")) queue.removeFinished();
  ImGui::EndDisabled();
  ImGui::SameLine();
  ImGui::BeginDisabled(queue.running);
  // Hides the queue; drawTaskWindow then closes its popup on the same frame.
  if (ImGui::Button("返回选择")) queue.visible = false;
  ImGui::EndDisabled();
  ImGui::SameLine();
  ImGui::TextUnformatted(queue.message.c_str());
}

void drawTaskWindow(BatchQueue& queue) {
  const ImGuiViewport* viewport = ImGui::GetMainViewport();
  // The window is at most 960 × 690 and leaves a 12-pixel margin on each side of smaller
  // viewports.
  const ImVec2 size(std::min(960.0f, viewport->Size.x - 24.0f), std::min(690.0f, viewport->Size.y - 24.0f));
  ImGui::SetNextWindowPos(viewport->GetCenter(), ImGuiCond_Always, ImVec2(0.5f, 0.5f));
  ImGui::SetNextWindowSize(size, ImGuiCond_Always);
  // The modal is reopened on every frame in which it is not open, so it stays up for as long as
  // queue.visible is set.
  if (!ImGui::IsPopupOpen(kTaskWindow)) ImGui::OpenPopup(kTaskWindow);
  bool open = true;
  const ImGuiWindowFlags flags = ImGuiWindowFlags_NoResize | ImGuiWindowFlags_NoMove | ImGuiWindowFlags_NoSavedSettings;
  // The close button appears only when no run is going on, because a null pointer removes it. A
  // click clears open, and the next frame hides the queue.
  if (!ImGui::BeginPopupModal(kTaskWindow, queue.running ? nullptr : &open, flags)) {
    if (!open) queue.visible = false;
    return;
  }
  drawHeader(queue);
  // Both panes take the remaining height minus the bottom bar.
  const float paneHeight = ImGui::GetContentRegionAvail().y - kBottomBarHeight;
  drawTaskList(queue, paneHeight);
  ImGui::SameLine();
  ImGui::BeginChild("任务设置", ImVec2(0.0f, paneHeight), true);
  if (BatchRow* row = queue.currentRow()) drawRowSettings(queue, *row);
  ImGui::EndChild();
  drawBottomBar(queue);
  // Drawn inside the task window's popup, so the global settings modal stacks on top of it.
  drawGlobals(queue);
  // Covers every way visible is cleared inside the window, such as the "返回选择" button.
  if (!queue.visible) ImGui::CloseCurrentPopup();
  ImGui::EndPopup();
}

// The dialog has no close button: it can be left only with "完成", once the run has ended, which
// hides the queue.
void drawPhotoProgress(BatchQueue& queue, const BatchRow& row) {
  ImGui::SetNextWindowPos(ImGui::GetMainViewport()->GetCenter(), ImGuiCond_Always, ImVec2(0.5f, 0.5f));
  ImGui::SetNextWindowSize(ImVec2(440.0f, 0.0f), ImGuiCond_Always);
  if (!ImGui::IsPopupOpen(kPhotoProgress)) ImGui::OpenPopup(kPhotoProgress);
  if (!ImGui::BeginPopupModal(kPhotoProgress, nullptr, ImGuiWindowFlags_NoResize | ImGuiWindowFlags_NoSavedSettings))
    return;
  ImGui::TextUnformatted(row.item.name.c_str());
  ImGui::TextWrapped("%s", row.message.c_str());
  ImGui::ProgressBar(row.progress, ImVec2(-1.0f, 0.0f));
  if (!row.output.empty()) ImGui::TextWrapped("保存位置：%s", row.output.c_str());
  if (queue.running) {
    ImGui::BeginDisabled(queue.cancelling || queue.executor.cancelling);
    if (ImGui::Button("取消导出")) queue.cancelRun();
    ImGui::EndDisabled();
  } else if (ImGui::Button("完成")) {
    queue.visible = false;
    ImGui::CloseCurrentPopup();
  }
  ImGui::EndPopup();
}

}  // namespace

void drawBatchQueue(BatchQueue& queue) {
  if (!queue.visible) return;
  // A single task run from the photo editor replaces the task window with its own small progress
  // dialog.
  if (const BatchRow* single = queue.singleTask()) {
    drawPhotoProgress(queue, *single);
  } else {
    drawTaskWindow(queue);
  }
}

}  // namespace media
