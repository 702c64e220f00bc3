#pragma once
// The photo editor: loads a photo and one version of its parameters in the background, renders it
// offscreen, edits point sizes, sampling, distance and the mapping nodes, saves versions and hands
// exports to the batch queue. The GL objects are made and deleted on the main thread.
#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <string>

#include "batch_queue.h"
#include "media_item.h"
#include "photo_document.h"
#include "photo_renderer.h"
#include "worker.h"

namespace media {

inline constexpr const char* kInvalidPhotoParams = "照片映射参数无效，支持 2–32 个节点";
inline constexpr const char* kPhotoExportFinished = "照片导出完成";
inline constexpr const char* kPhotoSaveFailedPrefix = "保存失败：";

inline constexpr int kPreviewWidth = 1600;
inline constexpr int kPreviewHeight = 960;
inline constexpr size_t kMinPhotoNodes = 2;
inline constexpr size_t kMaxPhotoNodes = 32;
inline constexpr float kNodeNudgeStep = 0.001f;
inline constexpr int kMaxExportWidth = 16384;
inline constexpr int kMaxExportHeight = 9830;
inline constexpr int kMinExportSize = 100;

// The mapping node strip's rectangle: nodes sit on its middle row, 12 pixels in from either end.
struct NodeStrip {
  float left = 0.0f;
  float top = 0.0f;
  float width = 0.0f;
  static constexpr float kHeight = 54.0f;
  static constexpr float kInset = 12.0f;
  static constexpr float kReach = 12.0f;
  float nodeX(float position) const { return left + kInset + position * (width - 2 * kInset); }
  float middle() const { return top + kHeight / 2; }
};

struct PhotoLoad {
  uint64_t generation = 0;
  std::string error;
  PhotoDocument document;
  pcp::CaptureData capture;
  PhotoParams params;
};

class PhotoSession {
 public:
  PhotoSession() = default;
  ~PhotoSession() { releaseGpu(); }
  PhotoSession(const PhotoSession&) = delete;
  PhotoSession& operator=(const PhotoSession&) = delete;

  void open(const pcv0930::MediaItem& photo, const std::string& version);
  // Takes a finished load (creating the renderer: needs the GL context) and follows the export task.
  void poll(const BatchQueue& queue);
  bool dirty() const;
  // "取消加载": the editor then shows with nothing loaded.
  void cancelLoading();
  // Deletes the renderer and the preview texture; with the GL context current.
  void releaseGpu();
  // Renders the preview when asked to and a renderer exists; with the GL context current.
  void renderIfNeeded();

  // Whether the capture is shown in colour: its "color_mode" and a colour per point.
  bool colourMode() const;
  // Brings the parameters back into the sliders' ranges after an edit and asks for a render.
  void paramsEdited();

  // The strip: the last node (in stored order) within reach of (x, y), or -1.
  int nodeAt(const NodeStrip& strip, float x, float y) const;
  // Left click: selects the node there, or adds one on empty space while fewer than 32 exist.
  void clickStrip(const NodeStrip& strip, float x, float y);
  // Right click: deletes the node there while more than 2 exist.
  void rightClickStrip(const NodeStrip& strip, float x, float y);
  bool hasSelectedNode() const;
  pcp::SliderPoint& selectedPoint() { return params.nodes[static_cast<size_t>(selectedNode)]; }
  // The selected node to this position or gray (clamped to 0..1; a value that is not a number is
  // ignored); a render when it changed.
  void moveSelectedNode(float position);
  void setSelectedNodeGray(float gray);

  // The export size fields: the other side follows at 5:3.
  void exportWidthChanged();
  void exportHeightChanged();
  bool noteTooLong() const;
  bool canStartExport(const BatchQueue& queue) const;
  void startExport(BatchQueue& queue);

  // "返回文件浏览" or a pending returnRequest: true to leave at once; otherwise the save dialog is
  // wanted (returnAfterSave is set).
  bool leave();
  // The save dialog's "是": true when the version was written and the editor can be left.
  bool saveAndLeave();
  // "继续编辑".
  void keepEditing() { returnAfterSave = false; }

  std::string noteText() const { return note.data(); }

  pcv0930::Worker<PhotoLoad> loader;
  pcv0930::MediaItem item;
  PhotoDocument document;
  pcp::CaptureData capture;
  PhotoParams params;
  std::unique_ptr<pcp::PointCloudRenderer> renderer;
  GLuint previewTexture = 0;
  std::string versionName;
  std::string message;
  std::string savedParams;
  std::string outputFolder;
  std::array<char, 4001> note{};
  int selectedNode = -1;
  int exportWidth = 12000;
  int exportHeight = 7200;
  int exportFormat = 0;  // 0 JPG, 1 SVG, 2 PLY
  bool loading = false;
  bool needsRender = false;
  bool returnAfterSave = false;
  bool returnRequest = false;
  bool exportDialogRequest = false;
  std::shared_ptr<std::atomic<int>> progress;
  uint64_t exportTask = 0;
  std::string exportParams;

 private:
  void takeLoad(PhotoLoad& load);
  void followExport(const BatchQueue& queue);
  void setNote(const std::string& text);
};

// The load job: the document, its capture and the version's parameters; progress 5, 15 and 80.
PhotoLoad loadPhoto(const pcv0930::MediaItem& photo, const std::string& version, std::atomic<int>& progress,
                    const std::function<bool()>& cancelled);

}  // namespace media
