#pragma once
#include <array>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "media_event.h"
#include "media_item.h"
#include "worker.h"


namespace pcv0930 {

class PreviewCache;
struct PreviewSource;

// One entry of the browser's texture table.
struct PreviewTexture {
  uint64_t lastUse = 0;  // request counter at the last request
  std::string params;    // parameter text the preview was made for
  unsigned int texture = 0;  // GL texture name, 0 when none
  int width = 0;
  int height = 0;
  std::string frameTime;
  std::string message;  // why no preview can be shown
  std::string summaryError;
  std::string lastTime;
  std::string firstTime;
  uint64_t frameCount = 0;
  double seconds = -1.0;
  bool requested = false;
  bool summaryRequested = false;
};

// A row of the places column.
struct Place {
  std::string label;
  std::string path;
};
// Home and the usual folders under it, whether they exist or not.
std::vector<Place> favouritePlaces(const std::string& home);
// "/" and every folder mounted below the given roots (hidden names and "/" itself left out).
std::vector<Place> volumePlaces(const std::vector<std::string>& mountRoots);
// Where removable and network volumes appear for `user`.
std::vector<std::string> mountRoots(const std::string& user);

// The card grid of an area `width` wide.
struct CardGrid {
  int columns = 1;
  float cardWidth = 0.0f;
  float cardHeight = 0.0f;
  float thumbnailHeight() const { return cardWidth * 0.6f; }
};
inline constexpr float kCardGap = 12.0f;
CardGrid cardGrid(float width);

enum class EditFilter { All, Edited, Unedited };
enum class TypeFilter { All, Photos, Videos };
enum class SortMode { ModificationTime, Name };
// The items that pass the filters, in listing order or by name. The search is byte for byte.
std::vector<const MediaItem*> filterItems(const std::vector<MediaItem>& items, TypeFilter type, EditFilter edit,
                                          const std::string& search, SortMode sort);

// The right end of a card's info line: "照片", "读取失败" or the duration. `entry` may be null.
std::string cardBadge(const MediaItem& item, const PreviewTexture* entry);
// The right end of a card's second line; empty when the item has no versions.
std::string versionsText(const MediaItem& item);
// The bar shows the application's status when it reports a failure, or while it is still the
// answer given to something done on this screen.
bool barShowsStatus(const std::string& status, const std::string& answer);

// The media browser screen and its previews. Listings and previews run on background workers;
// everything that touches GL (uploads, GPU renders, deletions) runs in poll, trimTextures and
// clearTextures on the main thread.
class MediaBrowser {
 public:
  using PreviewSource = pcv0930::PreviewSource;
  static constexpr uint64_t kDefaultTextureBudget = 201326592;  // 192 MiB

  MediaBrowser();
  ~MediaBrowser();
  MediaBrowser(const MediaBrowser&) = delete;
  MediaBrowser& operator=(const MediaBrowser&) = delete;

  // The view of one folder, remembered while the program runs.
  struct Location {
    std::string selectedPath;
    std::string searchText;
    int editFilter = 0;
    int sortMode = 0;
    int typeFilter = 0;
    float scrollY = 0.0f;
  };
  static constexpr size_t kShownRecentFiles = 7;

  // Starts listing dir; the browser is busy (loading) until the listing arrives in poll().
  void navigate(const std::string& dir, bool remember);
  // The folders "<" and ">" move to (historyIndex follows); empty at either end of the history.
  std::string historyBack();
  std::string historyForward();
  // Acts on the folder a frame chose: a refresh or a history move is not remembered again.
  void goTo(const std::string& target);
  // Applies worker results: listings, summaries and at most one preview per call.
  void poll();
  static std::string key(const MediaItem& item, const std::string& variant);
  // Makes sure a preview of (item, variant) exists or is on its way; cheap when nothing needs doing.
  // An empty variant (the grid) always goes to the front of the queue, a version only with front.
  void request(const MediaItem& item, const std::string& variant, const nlohmann::json& params, bool front);
  // Makes sure the frame count and duration of a previewed video are known.
  void requestDuration(const MediaItem& item, const std::string& variant);
  // Evicts least recently used textures until the table fits the budget.
  void trimTextures();
  // all: drop everything (shutdown). Otherwise keep what succeeded and let failures retry.
  void clearTextures(bool all);

  // The listed items that pass the current filters (cached until the listing or a filter changes).
  const std::vector<const MediaItem*>& shownItems();
  // Keeps selectedPath on a shown item, or empties it.
  void keepSelectionShown();
  // A click on a card: selects it and, in selection mode while no batch runs, toggles its mark.
  void clickCard(const MediaItem& item);
  void startSelection();
  // Marks every shown item that was listed without error.
  void selectAll();
  bool canExportMarked() const { return !marked.empty() || batchRunning; }
  // Hands the marked items to the batch queue (through the frame loop).
  void exportMarked();
  void leaveSelection();
  // The remembered scroll position, once after a listing arrived; otherwise nothing, and the
  // caller reports the area's position through rememberScroll.
  std::optional<float> takeScrollRestore();
  void rememberScroll(float y) { scrollY = y; }
  const std::vector<Place>& places() const { return places_; }
  const PreviewTexture* texture(const std::string& textureKey) const;
  const std::vector<std::string>& history() const { return history_; }
  int historyIndex() const { return historyIndex_; }
  const std::map<std::string, PreviewTexture>& textures() const { return textures_; }
  const std::map<std::string, MediaEvent>& summaries() const { return summaries_; }
  std::shared_ptr<PreviewCache> cache() const { return cache_; }
  // Runs listings and preview jobs one at a time, in queue order.
  Worker<MediaEvent>& listingWorker() { return listingWorker_; }

  std::string currentPath;
  Directory directory;
  std::string selectedPath;
  std::string error;  // listing error, or the error of a background job that failed
  bool loading = false;
  std::array<char, 256> searchText{};
  std::array<char, 4096> pathText{};
  int editFilter = 0;  // EditFilter
  int typeFilter = 0;  // TypeFilter
  int sortMode = 0;    // SortMode
  bool selectionMode = false;
  float scrollY = 0.0f;
  bool restoreScroll = false;
  std::map<std::string, Location> locations;
  std::map<std::string, MediaItem> marked;
  std::vector<MediaItem> exportItems;
  bool addMarkedRequest = false;
  bool clearQueueRequest = false;
  bool batchRunning = false;
  // Set by the frame loop with a status text that answers something done here (a cancelled load,
  // a refused close, a capture that cannot be opened), which the bar shows though it is no failure.
  std::string barAnswer;
  uint64_t textureBudget = kDefaultTextureBudget;

 private:
  void applySummary(MediaEvent&& summary);
  // False when the result has no entry (any more) to apply to.
  bool applyPreview(MediaEvent&& result);
  static void deleteTexture(PreviewTexture& entry);

  void storeView();
  void restoreView(const std::string& path);

  std::vector<std::string> history_;
  int historyIndex_ = -1;
  std::vector<Place> places_;
  // What shownItems() was last computed from.
  struct ShownKey {
    uint64_t listing = 0;
    int typeFilter = 0;
    int editFilter = 0;
    int sortMode = 0;
    std::string search;
    bool operator==(const ShownKey& other) const;
  };
  uint64_t listingCount_ = 0;
  std::optional<ShownKey> shownKey_;
  std::vector<const MediaItem*> shown_;
  std::shared_ptr<PreviewSource> previewSource_;
  std::shared_ptr<PreviewCache> cache_;
  uint64_t requestCounter_ = 0;
  std::map<std::string, PreviewTexture> textures_;
  std::map<std::string, MediaEvent> summaries_;
  std::set<std::string> pendingSummaries_;
  // Last, so that they stop before anything their jobs could reach goes away.
  Worker<MediaEvent> listingWorker_;
  Worker<MediaEvent> summaryWorker_;
  Worker<MediaEvent> cacheWriter_;
};

}  // namespace pcv0930
