#pragma once
#include <array>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "batch_queue.h"
#include "load_progress.h"
#include "media_browser.h"
#include "media_item.h"
#include "photo_document.h"
#include "photo_session.h"
#include "project_file.h"
#include "settings.h"
#include "timeline_view.h"
#include "video_editor.h"
#include "video_loading.h"

namespace tessaline {

enum class Screen { Browser, VersionSelect, Loading, PhotoEditor, VideoEditor };

inline constexpr const char* kInitialStatus = "请先加载PCV";
inline constexpr const char* kBatchCancellingStatus = "正在取消导出，请等待任务结束后关闭";
inline constexpr const char* kEditorBusyStatus = "请先保存并返回文件浏览，再打开其他素材";
inline constexpr const char* kFileUnreadableStatus = "文件不存在或无法读取";
inline constexpr const char* kSaveFailedPrefix = "保存失败";
inline constexpr const char* kNoRecordingLoaded = "没有已加载的录制";
inline constexpr const char* kChooseVersionStatus = "请选择版本";
inline constexpr const char* kUnreadableVersionsStatus = "部分版本不可读取，请检查项目文件；原始版本仍可打开";
inline constexpr const char* kLoadCancelledStatus = "加载已取消";
inline constexpr const char* kLoadFailedPrefix = "加载失败：";
inline constexpr const char* kVersionLoadFailedStatus = "版本加载失败，请重新选择";
inline constexpr const char* kReadablePartTitle = "录像尾部不完整";

// The whole interactive state; lives in the entry point's scope for the run.
struct AppState {
  explicit AppState(RecentFiles recentFiles);

  media::BatchQueue queue;
  media::PhotoSession photoSession;
  media::PhotoDocument photoDocument;
  pcv0930::MediaBrowser browser;
  pcv0930::MediaItem currentItem;
  std::string currentMediaPath;
  std::string projectPrefix;
  std::vector<std::string> versions;  // "原始版本" first
  std::string selectedVersion = kOriginalVersionName;
  bool versionRowDoubleClicked = false;
  // The versions of the current capture: a video's project file, or a photo's "versions" member.
  pcv0930::ProjectFile projectFile;
  VideoEditorState videoEditor;
  EditorViewSettings editorView;  // kept across recordings
  Screen loadingFrom = Screen::Browser;
  nlohmann::json loadingRecord = nlohmann::json::object();  // the record the running load was given
  std::shared_ptr<pcv0930::LoadProgress> loadProgress = std::make_shared<pcv0930::LoadProgress>();
  pcv0930::VideoLoadingWorker videoLoading;
  RecentFiles recent;
  std::array<char, 1024> pathBuffer{};  // filled from the newest recent file
  std::string pendingOpenPath;
  std::string navigatedForOpen;  // the pending file that already made the browser change folder
  std::string status = kInitialStatus;
  unsigned int viewerPointBuffer = 0;  // GL vertex buffer of the on-screen point cloud, made at start-up
  Screen screen = Screen::Browser;
  bool quitPending = false;
  bool quitConfirmed = false;
  bool saveDialogRequested = false;
  size_t readablePartOffer = 0;  // frames before the damage of a recording refused for its cut-short tail
};

// The folder the browser shows first: the newest recent file's folder, else home (or "/") + "Desktop".
std::string firstFolder(const std::string& newestRecent, const std::string& home);

// Drag and drop: the first path becomes the pending open path, the others are ignored.
void acceptDroppedPaths(std::string& pendingOpenPath, int count, const char** paths);
// A non-empty open request of the operating system replaces the pending path.
void takeOpenRequest(AppState& state, const std::string& path);

enum class CloseOutcome {
  KeepOpen,         // withdraw the close request and carry on with this frame
  KeepOpenSkipFrame,  // withdraw the close request and start the next frame
  LeaveLoop,
};
// Called when the window library reports a close request.
CloseOutcome handleCloseRequest(AppState& state);

// Hands flags between the browser and the batch queue after both were polled.
void relayBrowserAndQueue(AppState& state);
// Acts on the pending open path when the browser and the screen allow it.
void handlePendingOpen(AppState& state);
// Open-media: the listed capture with this path (a segment file stands for its recording) gets its
// versions offered, or goes straight to loading or the photo editor. A capture not in the listing
// is made pending and its folder listed.
void openListedPath(AppState& state, const std::string& path);
// Start-editing: photos go to the photo editor, recordings to the loading worker.
void startEditing(AppState& state, const std::string& version);
// The offer after a recording was refused for its cut-short tail: "录像尾部不完整，可读取前 N 帧".
std::string readablePartQuestion(size_t frames);
// "打开可读部分" loads the frames before the damage; "取消" drops the offer.
void openReadablePart(AppState& state);
void declineReadablePart(AppState& state);
// The editor's status line after the readable part was opened.
std::string readablePartStatus(const PcvDamage& damage);
// The record of a version in the current capture's versions object; an empty object when absent.
nlohmann::json versionRecord(const AppState& state, const std::string& version);

// The version choice screen's operations.
void selectVersion(AppState& state, const std::string& version);
void returnToBrowser(AppState& state);

// The loading screen's "取消加载".
void cancelLoading(AppState& state);
// Takes the loading worker's result; applied only while the loading screen is shown.
void pollVideoLoading(AppState& state);

void leavePhotoEditor(AppState& state);

// The video editor's save ("保存"), leave and "<< 返回". Saving reports through the status text and
// the toast, shown from now.
SaveProjectResult saveVideoVersion(AppState& state, double now);
void leaveVideoEditor(AppState& state);
void backFromVideoEditor(AppState& state);

// The in-editor export's view of the open recording, for one call.
media::EditorExportSource editorExportSource(AppState& state);
// "导出视频": the dialog's range is the selection, or the whole recording without one; its note
// is the one kept for this recording's version. "导出单帧" only opens its dialog.
void openVideoExportDialog(AppState& state);
void openStillExportDialog(AppState& state);
// Once per UI frame, before the editor draws: the running export's next frame, cancel or finish.
// A success recorded in the project file reloads it and has the browser rebuild its previews.
void stepEditorExport(AppState& state, media::Clock::time_point now);

enum class SaveAnswer { Save, Discard, ContinueEditing };
struct SaveDialogResult {
  bool closeDialog = false;
  bool closeWindow = false;
};
SaveDialogResult answerSaveDialog(AppState& state, SaveAnswer answer, double now);

// The last test of a frame: true when the window should now be asked to close.
bool finalQuitTest(AppState& state);

}  // namespace tessaline
