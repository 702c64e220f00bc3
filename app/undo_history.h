#pragma once
// Undo and redo of the video editor's track edits. Each step keeps the tracks as they were before
// it: thirteen small key maps, cheap to copy and impossible to get out of step with the edit.
#include <cstddef>
#include <deque>
#include <optional>
#include <vector>

#include "tracks.h"

namespace tessaline {

class TrackHistory {
 public:
  static constexpr size_t kMaxSteps = 200;

  // One finished edit: before is how the tracks were, after how they are now. No step when equal.
  void record(const ProjectTracks& before, const ProjectTracks& after);
  // A gesture (a slider drag) becomes one step however many changes it makes.
  void beginGesture(const ProjectTracks& tracks);
  void endGesture(const ProjectTracks& tracks);
  bool gestureOpen() const { return gestureStart_.has_value(); }

  bool canUndo() const { return !undo_.empty(); }
  bool canRedo() const { return !redo_.empty(); }
  // Both return false and leave tracks alone when there is nothing to take back or repeat.
  bool undo(ProjectTracks& tracks);
  bool redo(ProjectTracks& tracks);

  void clear();

 private:
  std::deque<ProjectTracks> undo_;
  std::vector<ProjectTracks> redo_;
  std::optional<ProjectTracks> gestureStart_;
};

}  // namespace tessaline
