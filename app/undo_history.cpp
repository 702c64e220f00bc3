/*
 * Keeps whole ProjectTracks snapshots: record pushes the state before an edit onto a capped undo
 * deque and empties redo, a gesture holds its start until endGesture records it as one step, and
 * undo and redo swap the live tracks with the top of the opposite stack.
 */
#include "undo_history.h"

#include <utility>

namespace tessaline {

void TrackHistory::record(const ProjectTracks& before, const ProjectTracks& after) {
  if (before == after) return;
  undo_.push_back(before);
  // Past kMaxSteps the oldest step is dropped.
  if (undo_.size() > kMaxSteps) undo_.pop_front();
  redo_.clear();
}

void TrackHistory::beginGesture(const ProjectTracks& tracks) { gestureStart_ = tracks; }

void TrackHistory::endGesture(const ProjectTracks& tracks) {
  if (!gestureStart_) return;
  record(*gestureStart_, tracks);
  gestureStart_.reset();
}

bool TrackHistory::undo(ProjectTracks& tracks) {
  if (undo_.empty()) return false;
  redo_.push_back(std::move(tracks));
  tracks = std::move(undo_.back());
  undo_.pop_back();
  return true;
}

bool TrackHistory::redo(ProjectTracks& tracks) {
  if (redo_.empty()) return false;
  undo_.push_back(std::move(tracks));
  tracks = std::move(redo_.back());
  redo_.pop_back();
  return true;
}

void TrackHistory::clear() {
  undo_.clear();
  redo_.clear();
  gestureStart_.reset();
}

}  // namespace tessaline
