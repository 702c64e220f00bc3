#pragma once
#include <cstdint>
#include <string>
#include <vector>

#include "batch_executor.h"
#include "media_item.h"

namespace media {

// One export task.
struct BatchRow {
  uint64_t id = 0;
  pcv0930::MediaItem item;
  unsigned state = 0;  // 0 reading, 1 waiting, 2 running, 3 finished, 4 failed, 5 cancelled
  std::string message;
  std::string output;
  std::string reportedVersion;
  float progress = 0.0f;
};

// The batch export queue. Its flags are read and cleared by the frame loop.
class BatchQueue {
 public:
  void poll();
  void clear();
  // Adds the items that are not queued yet.
  void select(const std::vector<pcv0930::MediaItem>& items);
  const std::vector<pcv0930::MediaItem>& tasks() const { return tasks_; }
  // A photo task ready at once; returns its id.
  uint64_t addPhoto(const pcv0930::MediaItem& item, const std::string& parameters, const std::string& versionName,
                    const std::string& directory, const std::string& note, int width, int height, unsigned format);
  // Key 0 starts every waiting task; another key only that task.
  void start(uint64_t key);
  const std::vector<BatchRow>& rows() const { return rows_; }

  BatchExecutor executor;
  bool running = false;
  bool cancelling = false;
  bool jobFinished = false;
  bool listCleared = false;
  std::vector<std::string> removedPaths;

 private:
  std::vector<pcv0930::MediaItem> tasks_;
  std::vector<BatchRow> rows_;
};

}  // namespace media
