#pragma once
#include <string>

#include "media_item.h"

namespace media {

// The photo editor screen. Editing is not built yet: the screen only offers the way back.
class PhotoSession {
 public:
  // The same as pressing "返回文件浏览".
  void requestReturn() { returnRequested_ = true; }
  bool returnRequested() const { return returnRequested_; }
  // True once after a return was requested: the editor is left.
  bool takeReturn() {
    const bool requested = returnRequested_;
    returnRequested_ = false;
    return requested;
  }
  void open(const pcv0930::MediaItem& item, const std::string& version) {
    path = item.path;
    this->version = version;
  }
  void cancelLoading() {}
  // Destroys the photo renderer and the photo texture.
  void releaseGpu() {}

  bool unsavedChanges = false;
  std::string path;
  std::string version;

 private:
  bool returnRequested_ = false;
};

}  // namespace media
