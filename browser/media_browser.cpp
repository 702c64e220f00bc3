/*
 * Keeps a media browser's state: the places list, the filtered and sorted card list, the selection
 * and history, and a cache of preview textures filled by background workers. navigate saves the
 * current folder's view, cancels the old listing and submits a new one; request and
 * requestDuration submit preview and summary jobs. poll then applies their results and uploads
 * textures, so it needs the GL context current. Each texture records its last use and is evicted
 * oldest first once the estimated total passes textureBudget. Summaries such as frame count and
 * duration are kept per plain item key and copied into every texture entry whose key starts with
 * it.
 */
#include "media_browser.h"

#include <epoxy/gl.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <system_error>
#include <utility>

#include "directory_listing.h"
#include "platform_paths.h"
#include "preview_cache.h"
#include "preview_jobs.h"

namespace fs = std::filesystem;

namespace pcv0930 {

namespace {

// For example, a 320 x 192 preview is counted as 320 * 192 * 6 = 368640 bytes.
constexpr uint64_t kBytesPerTexel = 6;  // RGB plus its mipmap chain, rounded up

// An entry with no uploaded texture costs nothing, so entries holding only a message or a pending
// request never cause an eviction.
uint64_t textureCost(const PreviewTexture& entry) {
  return entry.texture == 0 ? 0
                            : static_cast<uint64_t>(entry.width) * static_cast<uint64_t>(entry.height) * kBytesPerTexel;
}

// A plain (grid) preview larger than the grid needs is stored at its width.
ImageRGB gridSized(ImageRGB image) {
  // An image twice kPlainPreviewWidth wide and 400 high becomes kPlainPreviewWidth wide and 200
  // high; the height is never below 1.
  if (image.width <= kPlainPreviewWidth) return image;
  const int height = std::max(1, static_cast<int>(std::lround(static_cast<double>(image.height) *
                                                              kPlainPreviewWidth / image.width)));
  return shrinkImage(image, kPlainPreviewWidth, height, false);
}

// uploadTexture takes the entry's texture id by reference and writes the entry's width and height;
// the id it leaves is stored back, and a zero id skips the mipmap step.
void uploadWithMipmaps(PreviewTexture& entry, const ImageRGB& image) {
  GLuint texture = entry.texture;
  uploadTexture(texture, entry.width, entry.height, image);
  entry.texture = texture;
  if (texture == 0) return;
  glBindTexture(GL_TEXTURE_2D, texture);
  // Mipmaps with trilinear minification keep previews smooth when drawn smaller than stored.
  glGenerateMipmapEXT(GL_TEXTURE_2D);
  glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, GL_LINEAR_MIPMAP_LINEAR);
  glBindTexture(GL_TEXTURE_2D, 0);
}

template <size_t N>
void copyText(std::array<char, N>& buffer, const std::string& text) {
  // The buffer is zero-filled and gets at most N - 1 characters, so it always ends in a
  // terminator; longer text is cut.
  buffer.fill('\0');
  text.copy(buffer.data(), N - 1);
}

// Items whose version data failed to read match neither the edited nor the unedited filter.
bool isEdited(const MediaItem& item) { return item.versionCount > 0 && !item.versionsBroken; }
bool isUnedited(const MediaItem& item) { return item.versionCount == 0 && !item.versionsBroken; }

}  // namespace

std::vector<Place> favouritePlaces(const std::string& home) {
  // An empty home falls back to the root folder.
  const fs::path root = home.empty() ? fs::path("/") : fs::path(home);
  return {{"个人目录", root.string()},
          {"桌面", (root / "Desktop").string()},
          {"文稿", (root / "Documents").string()},
          {"下载", (root / "Downloads").string()},
          {"影片", (root / "Videos").string()}};
}

std::vector<std::string> mountRoots(const std::string& user) {
  std::vector<std::string> roots;
  // The per-user mount folders are added only when a user name is known; /mnt is always added.
  if (!user.empty()) {
    roots.push_back("/media/" + user);
    roots.push_back("/run/media/" + user);
  }
  roots.push_back("/mnt");
  return roots;
}

std::vector<Place> volumePlaces(const std::vector<std::string>& roots) {
  std::vector<Place> places{{"文件系统", "/"}};
  for (const std::string& root : roots) {
    std::error_code error;
    std::vector<Place> found;
    // Iteration stops at the first error, so a missing or unreadable root adds nothing.
    for (fs::directory_iterator it(root, error), end; !error && it != end; it.increment(error)) {
      const std::string name = it->path().filename().string();
      std::error_code ignored;
      // Skips hidden names, non-directories and anything equivalent to the root folder.
      if (name.empty() || name[0] == '.' || !fs::is_directory(it->path(), ignored) ||
          fs::equivalent(it->path(), "/", ignored)) {
        continue;
      }
      found.push_back({name, it->path().string()});
    }
    // Entries are sorted naturally within each root, and roots keep their given order after the
    // file-system entry.
    std::sort(found.begin(), found.end(), [](const Place& a, const Place& b) { return naturalLess(a.label, b.label); });
    places.insert(places.end(), found.begin(), found.end());
  }
  return places;
}

CardGrid cardGrid(float width) {
  CardGrid grid;
  // One column per 270 px, never fewer than one: a width of 800 gives 2 columns, each (800 -
  // kCardGap) / 2 wide and 0.6 times that plus 65 high.
  grid.columns = std::max(1, static_cast<int>(std::floor(width / 270.0f)));
  grid.cardWidth = (width - kCardGap * static_cast<float>(grid.columns - 1)) / static_cast<float>(grid.columns);
  grid.cardHeight = grid.cardWidth * 0.6f + 65.0f;
  return grid;
}

std::vector<const MediaItem*> filterItems(const std::vector<MediaItem>& items, TypeFilter type, EditFilter edit,
                                          const std::string& search, SortMode sort) {
  // The result points into items and stays valid only while that vector is unchanged.
  std::vector<const MediaItem*> shown;
  for (const MediaItem& item : items) {
    if ((type == TypeFilter::Photos && !item.photo) || (type == TypeFilter::Videos && item.photo)) continue;
    if ((edit == EditFilter::Edited && !isEdited(item)) || (edit == EditFilter::Unedited && !isUnedited(item))) continue;
    // The search is a plain, case-sensitive substring test on the name.
    if (!search.empty() && item.name.find(search) == std::string::npos) continue;
    shown.push_back(&item);
  }
  // Only name sorting reorders; stable_sort keeps listing order among equal names, and other modes
  // keep listing order.
  if (sort == SortMode::Name) {
    std::stable_sort(shown.begin(), shown.end(),
                     [](const MediaItem* a, const MediaItem* b) { return naturalLess(a->name, b->name); });
  }
  return shown;
}

std::string cardBadge(const MediaItem& item, const PreviewTexture* entry) {
  if (item.photo) return "照片";
  // A video whose entry has a summary error or a message gets the failure badge; with no entry its
  // duration is given as -1.
  if (entry != nullptr && (!entry->summaryError.empty() || !entry->message.empty())) return "读取失败";
  return durationText(entry != nullptr ? entry->seconds : -1.0);
}

std::string versionsText(const MediaItem& item) {
  if (item.versionsBroken) return "版本读取失败";
  if (item.versionCount > 0) return "已保存 " + std::to_string(item.versionCount) + " 个版本";
  return {};
}

bool barShowsStatus(const std::string& status, const std::string& answer) {
  // True when the status contains the failure word, or exactly equals a non-empty answer.
  return status.find("失败") != std::string::npos || (!answer.empty() && status == answer);
}

bool MediaBrowser::ShownKey::operator==(const ShownKey& other) const {
  return listing == other.listing && typeFilter == other.typeFilter && editFilter == other.editFilter &&
         sortMode == other.sortMode && search == other.search;
}

MediaBrowser::MediaBrowser()
    : previewSource_(std::make_shared<PreviewSource>()),
      cache_(std::make_shared<PreviewCache>(fs::path(coverDirectory()) / "previews-v3")) {}

MediaBrowser::~MediaBrowser() = default;

// Saves the view under currentPath; nothing is saved before the first folder.
void MediaBrowser::storeView() {
  if (currentPath.empty()) return;
  Location& view = locations[currentPath];
  view.selectedPath = selectedPath;
  view.searchText = searchText.data();
  view.editFilter = editFilter;
  view.sortMode = sortMode;
  view.typeFilter = typeFilter;
  view.scrollY = scrollY;
}

void MediaBrowser::restoreView(const std::string& path) {
  const auto found = locations.find(path);
  // A folder never seen before gets a default view.
  const Location view = found != locations.end() ? found->second : Location{};
  selectedPath = view.selectedPath;
  copyText(searchText, view.searchText);
  editFilter = view.editFilter;
  sortMode = view.sortMode;
  typeFilter = view.typeFilter;
  scrollY = view.scrollY;
  // Makes takeScrollRestore hand back scrollY once, after loading ends.
  restoreScroll = true;
  copyText(pathText, path);
}

void MediaBrowser::navigate(const std::string& dir, bool remember) {
  // The view is stored before currentPath changes, and the old listing is cancelled so it cannot
  // replace the new folder's items.
  storeView();
  listingWorker_.cancel();
  clearTextures(false);
  Directory kept;
  // Only levelPath and levelFolders survive; all other listing data is reset.
  kept.levelPath = std::move(directory.levelPath);
  kept.levelFolders = std::move(directory.levelFolders);
  directory = std::move(kept);
  // A new listing count makes shownItems recompute on its next call.
  ++listingCount_;
  currentPath = dir;
  error.clear();
  loading = true;
  restoreView(dir);
  if (remember) {
    // Forward entries are dropped before appending: history a, b, c at index 1, going to d,
    // becomes a, b, d at index 2.
    history_.resize(static_cast<size_t>(historyIndex_ + 1));
    history_.push_back(dir);
    historyIndex_ = static_cast<int>(history_.size()) - 1;
  }
  places_ = favouritePlaces(platform::homeFolder());
  const std::vector<Place> volumes = volumePlaces(mountRoots(platform::userName()));
  places_.insert(places_.end(), volumes.begin(), volumes.end());
  listingWorker_.submit([dir](const Worker<MediaEvent>::CancelToken& cancelled) {
    return runListingJob(dir, cancelled);
  });
}

std::string MediaBrowser::historyBack() {
  // Only moves the index; returns empty at the start of history.
  if (historyIndex_ <= 0) return {};
  return history_[static_cast<size_t>(--historyIndex_)];
}

std::string MediaBrowser::historyForward() {
  if (historyIndex_ + 1 >= static_cast<int>(history_.size())) return {};
  return history_[static_cast<size_t>(++historyIndex_)];
}

void MediaBrowser::goTo(const std::string& target) {
  if (target.empty()) return;
  // A target equal to the current history entry, as after historyBack, is not pushed again; going
  // to the current folder lists it again without pushing.
  const bool historyMove = historyIndex_ >= 0 && history_[static_cast<size_t>(historyIndex_)] == target;
  navigate(target, target != currentPath && !historyMove);
}

const std::vector<const MediaItem*>& MediaBrowser::shownItems() {
  ShownKey wanted{listingCount_, typeFilter, editFilter, sortMode, searchText.data()};
  // Recomputed only when the listing count, filters, sort or search change; the returned reference
  // stays valid until then.
  if (!shownKey_ || !(*shownKey_ == wanted)) {
    shown_ = filterItems(directory.items, static_cast<TypeFilter>(typeFilter), static_cast<EditFilter>(editFilter),
                         wanted.search, static_cast<SortMode>(sortMode));
    shownKey_ = std::move(wanted);
  }
  return shown_;
}

void MediaBrowser::keepSelectionShown() {
  // Skipped while loading, as the listing is still empty and the selection would be lost.
  if (loading) return;
  const std::vector<const MediaItem*>& shown = shownItems();
  const bool kept = std::any_of(shown.begin(), shown.end(), [&](const MediaItem* item) { return item->path == selectedPath; });
  if (!kept) selectedPath.clear();
}

void MediaBrowser::clickCard(const MediaItem& item) {
  selectedPath = item.path;
  if (!selectionMode || batchRunning) return;
  // Toggles the mark: erase returns 0 when the item was not marked, and then a copy is added.
  if (marked.erase(item.path) == 0) marked.emplace(item.path, item);
}

void MediaBrowser::startSelection() {
  marked.clear();
  selectionMode = true;
  // The queue is cleared only when no batch is running.
  clearQueueRequest = !batchRunning;
}

void MediaBrowser::selectAll() {
  if (batchRunning) return;
  for (const MediaItem* item : shownItems()) {
    // Items with an error cannot be marked; emplace leaves an already-marked item unchanged.
    if (item->error.empty()) marked.emplace(item->path, *item);
  }
}

void MediaBrowser::exportMarked() {
  if (!canExportMarked()) return;
  exportItems.clear();
  for (const auto& [path, item] : marked) exportItems.push_back(item);
  addMarkedRequest = true;
}

void MediaBrowser::leaveSelection() {
  if (batchRunning) return;
  marked.clear();
  exportItems.clear();
  selectionMode = false;
  clearQueueRequest = true;
}

std::optional<float> MediaBrowser::takeScrollRestore() {
  // Returns the stored scroll once per restoreView, and waits while loading.
  if (!restoreScroll || loading) return std::nullopt;
  restoreScroll = false;
  return scrollY;
}

const PreviewTexture* MediaBrowser::texture(const std::string& textureKey) const {
  const auto found = textures_.find(textureKey);
  return found == textures_.end() ? nullptr : &found->second;
}

std::string MediaBrowser::key(const MediaItem& item, const std::string& variant) { return previewKey(item, variant); }

void MediaBrowser::request(const MediaItem& item, const std::string& variant, const nlohmann::json& params,
                           bool front) {
  const std::string textureKey = key(item, variant);
  PreviewTexture& entry = textures_[textureKey];
  // Every request counts as a use, even one that sends no job, so the texture stays away from
  // eviction.
  entry.lastUse = ++requestCounter_;
  std::string text = parameterText(variant.empty(), params);
  // Changed parameters drop the texture and the request flag, so a new job is sent below.
  if (entry.params != text) {
    deleteTexture(entry);
    entry.requested = false;
    entry.message.clear();
    entry.params = std::move(text);
  }
  if (entry.requested) return;
  entry.requested = true;
  // An item with an error gets its message instead of a job.
  if (!item.error.empty()) {
    entry.message = item.error;
    return;
  }
  PreviewRequest job{item, textureKey, previewCacheKey(item, variant, params), variant, params};
  // Plain previews, and requests with front set, pass true as submit's second argument.
  listingWorker_.submit(
      [job = std::move(job), cache = cache_, source = previewSource_](const Worker<MediaEvent>::CancelToken& cancelled) {
        return runPreviewJob(job, *cache, *source, cancelled);
      },
      variant.empty() || front);
}

void MediaBrowser::requestDuration(const MediaItem& item, const std::string& variant) {
  if (item.photo) return;
  PreviewTexture& entry = textures_[key(item, variant)];
  // Asks only once a video's texture has arrived with no frame count and no message.
  if (entry.texture == 0 || !entry.requested || entry.summaryRequested || entry.frameCount != 0 ||
      !entry.message.empty()) {
    return;
  }
  entry.summaryRequested = true;
  // Summaries are shared by all variants under the plain key; a known one is copied, and
  // pendingSummaries_ stops duplicate jobs.
  const std::string summaryKey = key(item, "");
  const auto known = summaries_.find(summaryKey);
  if (known != summaries_.end()) {
    entry.frameCount = known->second.frameCount;
    entry.seconds = known->second.seconds;
    entry.lastTime = known->second.lastTime;
    entry.summaryError = known->second.error;
    return;
  }
  if (!pendingSummaries_.insert(summaryKey).second) return;
  summaryWorker_.submit([item, summaryKey, cache = cache_](const Worker<MediaEvent>::CancelToken& cancelled) {
    return runSummaryJob(item, summaryKey, *cache, cancelled);
  });
}

void MediaBrowser::poll() {
  MediaEvent result;
  // Results of cache writes carry nothing and are drained and dropped.
  while (cacheWriter_.poll(result)) {
  }
  while (summaryWorker_.poll(result)) applySummary(std::move(result));
  while (listingWorker_.poll(result)) {
    if (result.kind == MediaEvent::kListing || result.kind == MediaEvent::kFailed) {
      if (result.kind == MediaEvent::kListing) directory = std::move(result.directory);
      // Counted even on failure, so shownItems recomputes.
      ++listingCount_;
      error = result.kind == MediaEvent::kListing ? directory.error : result.error;
      loading = false;
      continue;
    }
    // One preview per frame spreads uploads and mipmap generation over frames.
    if (applyPreview(std::move(result))) break;
  }
}

void MediaBrowser::applySummary(MediaEvent&& summary) {
  // Summary jobs keep their key even when they throw; an anonymous failure has no entry to go to.
  if (summary.textureKey.empty()) return;
  pendingSummaries_.erase(summary.textureKey);
  // Only a successful summary with frames is written to the disk cache.
  if (summary.error.empty() && summary.frameCount != 0) {
    const std::string cacheKey = summaryCacheKey(summary.textureKey);
    cacheWriter_.submit([cache = cache_, cacheKey, entry = summaryCacheEntry(summary)](
                            const Worker<MediaEvent>::CancelToken&) {
      cache->write(cacheKey, entry);
      return MediaEvent{};
    });
  }
  // The map is ordered, so entries starting with the summary key follow lower_bound one after
  // another; this updates every variant of the item.
  for (auto it = textures_.lower_bound(summary.textureKey);
       it != textures_.end() && it->first.compare(0, summary.textureKey.size(), summary.textureKey) == 0; ++it) {
    it->second.frameCount = summary.frameCount;
    it->second.seconds = summary.seconds;
    it->second.lastTime = summary.lastTime;
    it->second.summaryError = summary.error;
  }
  // The key is copied before summary is moved into the map.
  const std::string summaryKey = summary.textureKey;
  summaries_[summaryKey] = std::move(summary);
}

bool MediaBrowser::applyPreview(MediaEvent&& result) {
  const auto found = textures_.find(result.textureKey);
  // False for unknown or stale results, so poll goes on to the next one; true once a result is
  // applied, which makes poll stop.
  if (found == textures_.end()) return false;
  PreviewTexture& entry = found->second;
  // A job for parameters the entry no longer has: its successor is on its way.
  if (entry.params != parameterText(result.plain, result.params)) return false;
  entry.message = result.error;
  // Photo previews are rendered here from the capture; a render error goes to entry.message.
  if (result.kind == MediaEvent::kPhotoPreview && result.error.empty() && result.capture) {
    result.image = renderPhotoPreview(result, entry.message);
  }
  if (result.kind == MediaEvent::kVersionPreview && result.image.empty() && !result.frame.depth.empty()) {
    result.image = renderVersionPreview(result);
  }
  if (!result.image.empty()) {
    if (result.plain) result.image = gridSized(std::move(result.image));
    uploadWithMipmaps(entry, result.image);
    if (!result.fromCache) {
      cacheWriter_.submit([cache = cache_, cacheKey = result.cacheKey, preview = previewCacheEntry(result)](
                              const Worker<MediaEvent>::CancelToken&) {
        cache->write(cacheKey, preview);
        return MediaEvent{};
      });
    }
    // Trimmed after each upload so the total stays near the budget.
    trimTextures();
  }
  entry.firstTime = result.firstTime;
  entry.frameTime = result.frameTime;
  entry.lastTime = result.lastTime;
  entry.frameCount = result.frameCount;
  entry.seconds = result.seconds;
  // The summary key is the texture key up to and including its last '|': "a|b|v" gives "a|b|";
  // with no '|', rfind gives npos and the key is empty. A stored summary overrides the job's
  // values.
  const auto summary = summaries_.find(result.textureKey.substr(0, result.textureKey.rfind('|') + 1));
  if (summary != summaries_.end()) {
    entry.frameCount = summary->second.frameCount;
    entry.seconds = summary->second.seconds;
    entry.lastTime = summary->second.lastTime;
  }
  return true;
}

void MediaBrowser::deleteTexture(PreviewTexture& entry) {
  if (entry.texture != 0) {
    const GLuint texture = entry.texture;
    glDeleteTextures(1, &texture);
  }
  entry.texture = 0;
  entry.width = 0;
  entry.height = 0;
}

void MediaBrowser::trimTextures() {
  uint64_t total = 0;
  for (const auto& [textureKey, entry] : textures_) total += textureCost(entry);
  // Evicts the least recently used uploaded texture until the total fits; clearing requested lets
  // a later request load it again.
  while (total > textureBudget) {
    PreviewTexture* oldest = nullptr;
    for (auto& [textureKey, entry] : textures_) {
      if (entry.texture != 0 && (oldest == nullptr || entry.lastUse < oldest->lastUse)) oldest = &entry;
    }
    if (oldest == nullptr) break;
    total -= textureCost(*oldest);
    deleteTexture(*oldest);
    oldest->requested = false;
  }
}

void MediaBrowser::clearTextures(bool all) {
  summaryWorker_.cancel();
  pendingSummaries_.clear();
  // With all, everything goes, summaries included.
  if (all) {
    for (auto& [textureKey, entry] : textures_) deleteTexture(entry);
    textures_.clear();
    summaries_.clear();
    return;
  }
  // Otherwise uploaded textures stay; entries without one are reset to be requested again, and
  // every entry may ask for its summary again.
  for (auto& [textureKey, entry] : textures_) {
    if (entry.texture == 0) {
      entry.requested = false;
      entry.message.clear();
    }
    entry.summaryRequested = false;
  }
  // Failed summaries are dropped so they are retried; successful ones are kept.
  for (auto it = summaries_.begin(); it != summaries_.end();) {
    it = it->second.error.empty() ? std::next(it) : summaries_.erase(it);
  }
}

}  // namespace pcv0930
