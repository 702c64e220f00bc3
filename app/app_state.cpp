/*
 * Drives the interactive program's screen flow over one shared AppState: opening a capture from a
 * path, choosing a version, loading a recording on a background worker, and leaving the editors or
 * the program. An open request becomes a pending path, and handlePendingOpen acts on it only once
 * the browser has finished listing. openFile may first move the browser to the file's folder and
 * retry, and navigatedForOpen stops that from repeating forever. Photos go straight to the photo
 * session; recordings go through startLoading, whose result pollVideoLoading applies only while
 * the loading screen is still shown. Closing is staged: handleCloseRequest sets quitPending and
 * asks for the save dialog or an export cancel, and finalQuitTest confirms the quit once neither
 * is outstanding.
 */
#include "app_state.h"

#include <algorithm>
#include <filesystem>
#include <optional>
#include <system_error>
#include <utility>

#include "directory_listing.h"
#include "frame_rate.h"
#include "tracks.h"
#include "utf8_text.h"

namespace fs = std::filesystem;

namespace tessaline {

namespace {

// Absolute and lexically normal, without a trailing separator, so that folder and item paths
// compare equal however they were spelled.
fs::path normalPath(const std::string& path) {
  std::error_code error;
  // If making the path absolute fails, the path is kept as written and is still normalised
  // lexically.
  fs::path result = fs::absolute(path, error);
  if (error) result = path;
  result = result.lexically_normal();
  // lexically_normal keeps a trailing separator as an empty filename, so "/a/b/" stays "/a/b/" and
  // is cut here to "/a/b"; the root "/" also has no filename but is left as it is.
  if (!result.has_filename() && result != result.root_path()) result = result.parent_path();
  return result;
}

bool inEditor(Screen screen) { return screen == Screen::PhotoEditor || screen == Screen::VideoEditor; }

// The listed item whose path is the recording (or photo) that path stands for; a copy, as opening
// may start a new listing.
std::optional<pcv0930::MediaItem> listedItem(const AppState& state, const std::string& path) {
  // Only the requested path is mapped with normalizeMainPcvPath; each listed path is normalised
  // inside the loop, so the search is linear in the listing size.
  const fs::path wanted = normalPath(normalizeMainPcvPath(path));
  const auto& items = state.browser.directory.items;
  const auto found = std::find_if(items.begin(), items.end(),
                                  [&](const pcv0930::MediaItem& item) { return normalPath(item.path) == wanted; });
  if (found == items.end()) return std::nullopt;
  return *found;
}

// What the browser computes is not wanted while another screen is shown.
void pauseBrowserWork(AppState& state, bool dropTextures) {
  pcv0930::MediaBrowser& browser = state.browser;
  // Cancelling the listing worker stops browser work; textures are dropped only on request, and
  // startEditing passes false for photos so their previews stay.
  browser.listingWorker().cancel();
  if (dropTextures) browser.clearTextures(false);
  // The cancel also dropped a listing on its way: ask again, or the browser would stay busy and
  // hold back every pending open.
  if (browser.loading) browser.navigate(browser.currentPath, false);
}

std::string mediaFolder(const AppState& state) {
  const fs::path folder = fs::path(state.currentMediaPath).parent_path();
  // A bare file name has an empty parent, and "." then stands for the working folder.
  return folder.empty() ? "." : folder.string();
}

// A status that answers something done on the browser screen; its bar shows it though it reports
// no failure.
void answerOnBrowser(AppState& state, const std::string& text) {
  state.status = text;
  state.browser.barAnswer = text;
}

// Steps of open-media once the item is found in the listing.
void openItem(AppState& state, const pcv0930::MediaItem& item) {
  // A listing entry that already carries an error is reported on the browser bar, and nothing
  // about the current capture changes.
  if (!item.error.empty()) {
    answerOnBrowser(state, item.error);
    return;
  }
  // The item, path and project prefix are set before any loading because startEditing,
  // startLoading and the editors read them from state.
  state.currentItem = item;
  state.currentMediaPath = item.path;
  state.projectPrefix = buildProjectPrefixFromPcv(item.path);
  state.browser.selectedPath = item.path;
  pauseBrowserWork(state, true);
  if (item.photo) {
    // On a failed photo load the screen stays as it was, although currentItem and currentMediaPath
    // already name the photo.
    if (!state.photoDocument.load(item.path)) {
      state.status = state.photoDocument.error;
      return;
    }
    // The list starts with the original version, followed by the document's own names in their
    // order.
    state.versions = {kOriginalVersionName};
    state.versions.insert(state.versions.end(), state.photoDocument.versionNames.begin(),
                          state.photoDocument.versionNames.end());
    // A photo's versions come from its document's "versions" object, not from a file on disk; if
    // that member is missing or not an object, the default project file is kept.
    state.projectFile = pcv0930::ProjectFile{};
    const nlohmann::json& document = state.photoDocument.json;
    if (document.is_object() && document.contains("versions") && document["versions"].is_object()) {
      state.projectFile.root = document["versions"];
    }
  } else {
    // A recording's versions and project file are read from disk and keyed by the recording path.
    scanProjectVersions(state.versions, item.path);
    state.projectFile.load(item.path);
  }
  // The selection and the double-click flag are reset, so the version screen starts on the
  // original.
  state.selectedVersion = kOriginalVersionName;
  state.versionRowDoubleClicked = false;
  // The choice is skipped only when the original is the sole version and none is broken; broken
  // versions force the screen so the warning is seen. For example, versions {original} with
  // versionsBroken false go straight to startEditing.
  if (state.versions.size() > 1 || item.versionsBroken) {
    state.screen = Screen::VersionSelect;
    state.status = item.versionsBroken ? kUnreadableVersionsStatus : kChooseVersionStatus;
    return;
  }
  startEditing(state, kOriginalVersionName);
}

void openFile(AppState& state, const fs::path& file) {
  // Opening is refused while an editor is shown, and the navigation guard is reset so a later
  // attempt starts fresh.
  if (inEditor(state.screen)) {
    state.navigatedForOpen.clear();
    state.status = kEditorBusyStatus;
    return;
  }
  const fs::path folder = file.parent_path();
  // The incoming file is already normalised by handlePendingOpen. A folder that differs from the
  // browser's means the listing cannot yet contain the file.
  if (normalPath(state.browser.currentPath) != folder) {
    // A browser that names the folder differently must not make this navigate forever.
    if (state.navigatedForOpen != file.string()) {
      state.navigatedForOpen = file.string();
      state.pendingOpenPath = file.string();
      state.browser.navigate(folder.string(), true);
      state.screen = Screen::Browser;
      return;
    }
    state.navigatedForOpen.clear();
    state.status = kFileUnreadableStatus;
    return;
  }
  state.navigatedForOpen.clear();
  // The folder matches here, so a file missing from the listing is reported as unreadable and not
  // retried.
  const std::optional<pcv0930::MediaItem> item = listedItem(state, file.string());
  if (!item) {
    state.status = kFileUnreadableStatus;
    return;
  }
  openItem(state, *item);
}

// What applyLoadResult needs of the chosen version: its tracks, its two export folders, the
// comparison text stored as the editor's savedBaseline, and its raw record for restoring the
// export selection.
struct VersionParameters {
  ProjectTracks tracks;
  std::string videoFolder;
  std::string stillFolder;
  std::string baseline;
  nlohmann::json record = nlohmann::json::object();
};

// A member that is missing or not a string yields the fallback, which is the recording's folder in
// both callers.
std::string folderMember(const nlohmann::json& record, const char* name, const std::string& fallback) {
  const auto found = record.find(name);
  return found != record.end() && found->is_string() ? found->get<std::string>() : fallback;
}

// The chosen version's parameters, read again from the project file: the version may have changed
// or gone since it was chosen.
bool readVersionParameters(const AppState& state, size_t frameCount, VersionParameters& out) {
  const std::string folder = mediaFolder(state);
  clearTracks(out.tracks);
  // The original version has no record in the project file. Its baseline is built from the frame
  // count, the fixed rate and the recording folder, and its record is the one startLoading stored
  // in loadingRecord.
  if (state.selectedVersion == kOriginalVersionName) {
    out.videoFolder = folder;
    out.stillFolder = folder;
    // Only compared, never stored: the folder need not be UTF-8 here.
    out.baseline = pcv0930::comparisonText({{"total_frames", frameCount},
                                            {"fps", pcv0930::kFramesPerSecond},
                                            {"export_video_dir", folder},
                                            {"export_png_dir", folder},
                                            {"tracks", nlohmann::json::object()}});
    out.record = state.loadingRecord;
    return true;
  }
  pcv0930::ProjectFile file;
  // An unloadable project file, or a version that is gone or not an object, fails the read, and
  // applyLoadResult then returns to the version screen.
  if (!file.load(state.currentMediaPath)) return false;
  const auto found = file.root.find(state.selectedVersion);
  if (found == file.root.end() || !found->is_object()) return false;
  out.record = *found;
  out.videoFolder = folderMember(out.record, "export_video_dir", folder);
  out.stillFolder = folderMember(out.record, "export_png_dir", folder);
  const auto tracks = out.record.find("tracks");
  // Tracks that are absent or not an object leave the tracks empty, as cleared above.
  if (tracks != out.record.end() && tracks->is_object()) jsonToTracks(*tracks, out.tracks);
  out.baseline = pcv0930::comparisonText(out.record);
  return true;
}

void applyLoadResult(AppState& state, pcv0930::LoadEvent&& event) {
  // A missing reader with no message still counts as a failure; the generic message lets the
  // failure branch below handle both cases.
  if (!event.reader && event.error.empty()) event.error = pcv0930::kBackgroundReadFailed;
  if (!event.error.empty()) {
    state.status = kLoadFailedPrefix + event.error;
    // On failure the screen goes back to where loading began, and the readable frame count becomes
    // the offer that openReadablePart checks against zero.
    state.screen = state.loadingFrom;
    state.readablePartOffer = event.readableFrames;
    return;
  }
  // The frame count is read before the reader is moved into the editor.
  const size_t frameCount = event.reader->frameCount();
  VersionParameters parameters;
  if (!readVersionParameters(state, frameCount, parameters)) {
    state.status = kVersionLoadFailedStatus;
    state.screen = Screen::VersionSelect;
    return;
  }
  VideoEditorState& editor = state.videoEditor;
  // The reader, clock and frame move from the event into the editor, and the event no longer holds
  // them.
  editor.reader = std::move(event.reader);
  editor.clock = std::move(event.clock);
  editor.frame = std::move(event.frame);
  editor.tracks = std::move(parameters.tracks);
  editor.fps = pcv0930::kFramesPerSecond;
  media::EditorExportSettings& exportSettings = editor.exporter->settings;
  exportSettings.videoFolder = std::move(parameters.videoFolder);
  exportSettings.stillFolder = std::move(parameters.stillFolder);
  exportSettings.frameRate = pcv0930::kFramesPerSecond;
  editor.savedBaseline = std::move(parameters.baseline);
  editor.currentFrame = event.firstFrame;
  // restoreExportSelection fills inPoint and outPoint from the version record, given the frame
  // count; its result sets hasSelection, which openVideoExportDialog uses to pick the export
  // range.
  editor.hasSelection = pcv0930::restoreExportSelection(parameters.record, state.currentItem,
                                                        static_cast<int>(frameCount), editor.inPoint, editor.outPoint);
  beginEditing(editor);
  // A recording is added to the recent files only after a successful load.
  state.recent.remember(state.currentMediaPath);
  state.screen = Screen::VideoEditor;
  // A damaged recording opened for its readable part reports where the damage lies instead of the
  // plain completion status.
  state.status = event.damage.damaged() ? readablePartStatus(event.damage) : kLoadCompleteStatus;
}

// Shared by Save, after a save that did not fail, and by Discard. While quitting it confirms the
// quit and asks for the window to close; otherwise it leaves the editor.
void finishSaveDialog(AppState& state, SaveDialogResult& result) {
  state.saveDialogRequested = false;
  result.closeDialog = true;
  if (state.quitPending) {
    // quitConfirmed lets the following close request pass the unsaved-changes test in
    // handleCloseRequest.
    state.quitConfirmed = true;
    result.closeWindow = true;
  } else {
    leaveVideoEditor(state);
  }
}

}  // namespace

// The newest recent path prefills the buffer, cut short to leave room for a terminator. The buffer
// is zero-initialised, so the copy always ends in a zero; a 2000-byte path keeps its first 1023
// bytes.
AppState::AppState(RecentFiles recentFiles) : recent(std::move(recentFiles)) {
  if (!recent.entries().empty()) {
    const std::string& newest = recent.entries().front();
    const size_t length = std::min(newest.size(), pathBuffer.size() - 1);
    std::copy_n(newest.begin(), length, pathBuffer.begin());
  }
}

// A recent file with no folder part gives "."; with no recent file and an empty home, the result
// is "/Desktop".
std::string firstFolder(const std::string& newestRecent, const std::string& home) {
  if (!newestRecent.empty()) {
    const fs::path parent = fs::path(newestRecent).parent_path();
    return parent.empty() ? "." : parent.string();
  }
  return (fs::path(home.empty() ? "/" : home) / "Desktop").string();
}

void acceptDroppedPaths(std::string& pendingOpenPath, int count, const char** paths) {
  // A zero count or a null first pointer leaves the pending path unchanged.
  if (count > 0 && paths[0]) pendingOpenPath = paths[0];
}

void takeOpenRequest(AppState& state, const std::string& path) {
  if (!path.empty()) state.pendingOpenPath = path;
}

// The checks run in order and the first match wins: a running batch, a dirty photo, a running
// export, then unsaved video changes. The loop ends only when none of them applies.
CloseOutcome handleCloseRequest(AppState& state) {
  if (state.queue.running) {
    // The batch cancel does not set quitPending, so the window stays open after the batch ends
    // until it is closed again.
    state.queue.cancelRun();
    answerOnBrowser(state, kBatchCancellingStatus);
    return CloseOutcome::KeepOpenSkipFrame;
  }
  if (state.screen == Screen::PhotoEditor && state.photoSession.dirty()) {
    // The dirty photo is handed to the photo session's return request, and the close itself is not
    // remembered.
    state.photoSession.returnRequest = true;
    return CloseOutcome::KeepOpen;
  }
  if (exportRunning(state.videoEditor)) {
    // With quitPending set, finalQuitTest closes the window once the export has stopped.
    state.quitPending = true;
    state.videoEditor.exporter->requestCancel();
    return CloseOutcome::KeepOpen;
  }
  // quitConfirmed, set by the save dialog's Save or Discard, skips this check on the close that
  // follows.
  if (state.screen == Screen::VideoEditor && hasUnsavedChanges(state.videoEditor) && !state.quitConfirmed) {
    state.quitPending = true;
    state.saveDialogRequested = true;
    return CloseOutcome::KeepOpen;
  }
  return CloseOutcome::LeaveLoop;
}

void relayBrowserAndQueue(AppState& state) {
  media::BatchQueue& queue = state.queue;
  pcv0930::MediaBrowser& browser = state.browser;
  // A finished job may have written into the shown folder. The browser lists it again when it is
  // visible, and otherwise only drops its previews.
  if (queue.jobFinished) {
    queue.jobFinished = false;
    if (state.screen == Screen::Browser) {
      browser.navigate(browser.currentPath, false);
    } else {
      browser.clearTextures(false);
    }
  }
  // The request and notice flags in this function each act once and are reset after being acted
  // on.
  if (browser.clearQueueRequest) {
    queue.clear();
    browser.clearQueueRequest = false;
  }
  if (queue.listCleared) {
    browser.marked.clear();
    queue.listCleared = false;
  }
  // Paths the queue dropped are unmarked in the browser, and the list is then emptied so each path
  // is handled once.
  for (const std::string& path : queue.removedPaths) browser.marked.erase(path);
  queue.removedPaths.clear();
  if (browser.addMarkedRequest) {
    // The marked items move into the queue, and the browser's list of them is emptied.
    queue.select(browser.exportItems);
    browser.exportItems.clear();
    browser.addMarkedRequest = false;
  }
  browser.batchRunning = queue.running;
}

void handlePendingOpen(AppState& state) {
  // While the browser is still listing or a recording is loading, the path stays pending and is
  // tried again on a later frame.
  if (state.pendingOpenPath.empty() || state.browser.loading || state.screen == Screen::Loading) return;
  const fs::path path = normalPath(state.pendingOpenPath);
  // The path is cleared before acting, so each request is handled once; openFile and
  // openListedPath may set it again.
  state.pendingOpenPath.clear();
  std::error_code error;
  // Anything that is not a directory, including a path whose check fails, is treated as a file.
  if (!fs::is_directory(path, error)) {
    openFile(state, path);
    return;
  }
  state.navigatedForOpen.clear();
  // A folder request while an editor is shown is dropped without a status.
  if (inEditor(state.screen)) return;
  state.screen = Screen::Browser;
  state.browser.navigate(path.string(), true);
}

void openListedPath(AppState& state, const std::string& path) {
  const std::string target = normalizeMainPcvPath(path);
  if (const std::optional<pcv0930::MediaItem> item = listedItem(state, target)) {
    state.navigatedForOpen.clear();
    openItem(state, *item);
    return;
  }
  // Tried once more when the folder's listing has arrived (handlePendingOpen).
  const fs::path file = normalPath(target);
  state.pendingOpenPath = file.string();
  state.navigatedForOpen = file.string();
  state.browser.navigate(file.parent_path().string(), true);
  state.screen = Screen::Browser;
}

// A root that is not an object, or a version that is missing or not an object, gives an empty
// object; a found record is returned as a copy.
nlohmann::json versionRecord(const AppState& state, const std::string& version) {
  const nlohmann::json& root = state.projectFile.root;
  if (root.is_object()) {
    const auto found = root.find(version);
    if (found != root.end() && found->is_object()) return *found;
  }
  return nlohmann::json::object();
}

namespace {

void startLoading(AppState& state, const std::string& version, bool readablePart) {
  // Browser work and any earlier load are cancelled before the new load starts.
  pauseBrowserWork(state, true);
  state.videoLoading.cancel();
  state.readablePartOffer = 0;
  // A new progress object replaces the last one and is shared with the request that the worker
  // receives.
  state.loadProgress = std::make_shared<pcv0930::LoadProgress>();
  state.loadingRecord = versionRecord(state, version);
  // This is the screen that failure and cancelLoading return to.
  state.loadingFrom = state.screen;
  state.screen = Screen::Loading;
  pcv0930::LoadRequest request{state.currentMediaPath, state.loadProgress, state.loadingRecord, state.currentItem,
                               readablePart};
  // The request is moved into the worker's task, which passes the worker's cancel token on to
  // loadRecording.
  state.videoLoading.submit(
      [request = std::move(request)](const pcv0930::VideoLoadingWorker::CancelToken& cancelled) {
        return pcv0930::loadRecording(request, cancelled);
      });
}

}  // namespace

std::string readablePartQuestion(size_t frames) {
  // For example, 120 frames gives the title followed by "，可读取前 120 帧".
  return std::string(kReadablePartTitle) + "，可读取前 " + std::to_string(frames) + " 帧";
}

void openReadablePart(AppState& state) {
  // With no offer there is nothing to load. Otherwise the same selected version is loaded again
  // with readablePart set.
  if (state.readablePartOffer == 0) return;
  startLoading(state, state.selectedVersion, true);
}

void declineReadablePart(AppState& state) { state.readablePartOffer = 0; }

std::string readablePartStatus(const PcvDamage& damage) {
  // The parts are joined in this order: readable frames, segment path, byte offset of the damage,
  // then the lost bytes.
  return kReadablePartStatusPrefix + std::string("已打开前 ") + std::to_string(damage.readableFrames) + " 帧；" +
         damage.segmentPath + " 自第 " + std::to_string(damage.offset) + " 字节起损坏，" +
         std::to_string(damage.bytesLost) + " 字节未读取";
}

void startEditing(AppState& state, const std::string& version) {
  // The version is stored before either branch, so the photo session and later saves see the
  // chosen version.
  state.selectedVersion = version;
  if (state.currentItem.photo) {
    // Only listing work is cancelled for a photo, and the preview textures are kept.
    pauseBrowserWork(state, false);
    state.photoSession.open(state.currentItem, version);
    state.screen = Screen::PhotoEditor;
    // A photo counts as recent as soon as it is opened; a recording counts only after
    // applyLoadResult succeeds.
    state.recent.remember(state.currentMediaPath);
    return;
  }
  startLoading(state, version, false);
}

void selectVersion(AppState& state, const std::string& version) { state.selectedVersion = version; }

void returnToBrowser(AppState& state) {
  state.screen = Screen::Browser;
  state.browser.navigate(mediaFolder(state), false);
}

void cancelLoading(AppState& state) {
  // After cancelling, the screen returns to where loading began. If that is the browser, its
  // listing is requested again, because startLoading cancelled it.
  state.videoLoading.cancel();
  state.screen = state.loadingFrom;
  answerOnBrowser(state, kLoadCancelledStatus);
  if (state.screen == Screen::Browser) state.browser.navigate(state.browser.currentPath, false);
}

void pollVideoLoading(AppState& state) {
  pcv0930::LoadEvent event;
  if (!state.videoLoading.poll(event)) return;
  // A result that arrives after the loading screen was left is discarded.
  if (state.screen == Screen::Loading) applyLoadResult(state, std::move(event));
}

void leavePhotoEditor(AppState& state) {
  // GPU resources are released before the browser lists the photo's folder.
  state.photoSession.releaseGpu();
  state.screen = Screen::Browser;
  state.browser.navigate(fs::path(state.currentItem.path).parent_path().string(), false);
}

SaveProjectResult saveVideoVersion(AppState& state, double now) {
  VideoEditorState& editor = state.videoEditor;
  if (!editor.reader) {
    // Without a recording the project path would name a file in the working folder.
    state.status = std::string(kSaveFailedPrefix) + "：" + kNoRecordingLoaded;
    return kSaveFailed;
  }
  std::string versionName;
  const media::EditorExportSettings& exportSettings = editor.exporter->settings;
  const SaveProjectResult result =
      saveProjectVersion(state.currentMediaPath, state.projectPrefix, editor.tracks, exportSettings.videoFolder,
                         exportSettings.stillFolder, frameCount(editor), editor.savedBaseline, versionName, "",
                         state.selectedVersion, std::nullopt);
  // A failed save changes only the status, and answerSaveDialog then keeps the dialog open.
  if (result == kSaveFailed) {
    state.status = std::string(kSaveFailedPrefix) + "：" + projectErrorText();
    return result;
  }
  // The save reports the name it used in versionName; an empty name leaves the selection as it
  // was.
  if (!versionName.empty()) state.selectedVersion = versionName;
  // The version list and project file are read again, so the version screen and export see the
  // saved version.
  scanProjectVersions(state.versions, state.currentMediaPath);
  state.projectFile.load(state.currentMediaPath);
  // kSaveWritten shows the saved version's name, and any other result that did not fail reports
  // that there were no new changes.
  showToast(editor, result == kSaveWritten ? kVersionSavedPrefix + versionName : kNoNewChangesToast, now);
  state.status = editor.toast;
  return result;
}

void leaveVideoEditor(AppState& state) {
  // Playback stops and the recording is let go.
  closeRecording(state.videoEditor);
  state.saveDialogRequested = false;
  scanProjectVersions(state.versions, state.currentMediaPath);
  state.projectFile.load(state.currentMediaPath);
  pauseBrowserWork(state, true);
  // The version screen is shown when other versions exist or the project file reported an error;
  // otherwise the browser shows the recording's folder.
  if (state.versions.size() > 1 || !projectErrorText().empty()) {
    state.screen = Screen::VersionSelect;
    return;
  }
  state.screen = Screen::Browser;
  state.browser.navigate(mediaFolder(state), false);
}

void backFromVideoEditor(AppState& state) {
  // A running export blocks leaving, and unsaved changes raise the save dialog; only otherwise is
  // the editor left at once.
  if (exportRunning(state.videoEditor)) {
    state.status = media::kExportRunningStatus;
  } else if (hasUnsavedChanges(state.videoEditor)) {
    state.saveDialogRequested = true;
  } else {
    leaveVideoEditor(state);
  }
}

media::EditorExportSource editorExportSource(AppState& state) {
  VideoEditorState& editor = state.videoEditor;
  media::EditorExportSource source;
  // Most members point into state and the editor, so the source stays meaningful only while those
  // objects are unchanged.
  source.reader = editor.reader.get();
  source.clock = &editor.clock;
  source.tracks = &editor.tracks;
  source.mainPath = state.currentMediaPath;
  source.projectPrefix = state.projectPrefix;
  source.openedFingerprint = state.currentItem.fingerprint;
  source.versionName = &state.selectedVersion;
  source.savedBaseline = &editor.savedBaseline;
  source.flipX = editor.flipX;
  source.flipY = editor.flipY;
  source.rgbFlipX = editor.rgbFlipX;
  source.rgbFlipY = editor.rgbFlipY;
  source.currentFrame = editor.currentFrame;
  source.currentParams = editor.currentParams;
  return source;
}

void openVideoExportDialog(AppState& state) {
  VideoEditorState& editor = state.videoEditor;
  // Without a selection, the range runs from frame 0 to the last frame.
  const int start = editor.hasSelection ? editor.inPoint : 0;
  const int end = editor.hasSelection ? editor.outPoint : lastFrame(editor);
  media::prepareVideoDialog(editor.exporter->settings, start, end, editor.clock,
                            media::noteCacheKey(state.currentMediaPath, state.selectedVersion));
  editor.exportDialogs.video = true;
}

void openStillExportDialog(AppState& state) { state.videoEditor.exportDialogs.still = true; }

void stepEditorExport(AppState& state, media::Clock::time_point now) {
  media::EditorExport& exporter = *state.videoEditor.exporter;
  // Nothing happens unless an export is running.
  if (!exporter.exporting()) return;
  // The source is rebuilt on every step, so it carries the editor's current frame and parameters.
  media::EditorExportSource source = editorExportSource(state);
  exporter.step(source, now, state.status);
  // Only an export recorded in the project file reloads the file and drops the browser's previews.
  if (!exporter.takeRecorded()) return;
  state.projectFile.load(state.currentMediaPath);
  pauseBrowserWork(state, true);
}

SaveDialogResult answerSaveDialog(AppState& state, SaveAnswer answer, double now) {
  SaveDialogResult result;
  switch (answer) {
    case SaveAnswer::Save:
      // Save closes the dialog only when saving did not fail, while Discard always closes it.
      if (saveVideoVersion(state, now) != kSaveFailed) finishSaveDialog(state, result);
      break;
    case SaveAnswer::Discard:
      finishSaveDialog(state, result);
      break;
    case SaveAnswer::ContinueEditing:
      // Continue editing also withdraws a pending quit.
      state.saveDialogRequested = false;
      state.quitPending = false;
      result.closeDialog = true;
      break;
  }
  return result;
}

bool finalQuitTest(AppState& state) {
  // The quit goes ahead only when it is pending, no export runs and no save dialog is waiting; it
  // is then confirmed for the close that follows.
  if (!state.quitPending || exportRunning(state.videoEditor) || state.saveDialogRequested) return false;
  state.quitConfirmed = true;
  return true;
}

}  // namespace tessaline
