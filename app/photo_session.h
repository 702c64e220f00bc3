#pragma once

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
  void cancelLoading() {}
  // Destroys the photo renderer and the photo texture.
  void releaseGpu() {}

  bool unsavedChanges = false;

 private:
  bool returnRequested_ = false;
};

}  // namespace media
