/*
 * Keeps one photo open in the photo editor. It loads the photo on a worker, then on the main
 * thread takes the result into the document, capture and parameters and builds a GPU renderer. It
 * also edits the mapping nodes and export size and follows an export task through the batch queue.
 * open starts a load and clears everything from the previous photo. poll, called each frame, hands
 * a finished load to takeLoad and watches an export. renderIfNeeded redraws the preview only after
 * an edit has set needsRender. Unsaved changes are found by comparing the parameters' compact JSON
 * with the last saved copy.
 */
#include "photo_session.h"

#include <algorithm>
#include <cmath>
#include <exception>
#include <filesystem>
#include <optional>
#include <utility>

#include "editor_export.h"

namespace media {

namespace {

// NaN or infinity becomes 1. std::clamp alone would pass a NaN through, because both of its
// comparisons are false.
float clampedOrOne(float value, float min, float max) { return std::isfinite(value) ? std::clamp(value, min, max) : 1.0f; }

// The single-line dump is the form compared for dirty checks and for matching an export's
// parameters.
std::string compactParams(const PhotoParams& params) { return params.json().dump(); }

}  // namespace

// Runs on the loader's worker. progress moves through the fixed steps 5, 15 and 80, and takeLoad
// sets 100 on the main thread. If the parameters fail validation, the data still comes back, with
// kInvalidPhotoParams as the error.
PhotoLoad loadPhoto(const pcv0930::MediaItem& photo, const std::string& version, std::atomic<int>& progress,
                    const std::function<bool()>& cancelled) {
  PhotoLoad load;
  progress = 5;
  if (!load.document.load(photo.path)) {
    load.error = load.document.error;
    return load;
  }
  progress = 15;
  // Cancellation is checked once, between reading the file and decoding the capture.
  if (cancelled()) return load;
  if (!load.document.capture(load.capture)) {
    load.error = load.capture.error;
    return load;
  }
  progress = 80;
  load.params = PhotoParams::read(load.document.json, load.document.version(version));
  if (!validPhotoParams(load.params.json())) load.error = kInvalidPhotoParams;
  return load;
}

void PhotoSession::open(const pcv0930::MediaItem& photo, const std::string& version) {
  // Any load still running is cancelled, and the renderer and preview texture are released, before
  // the fields are reset.
  loader.cancel();
  releaseGpu();
  item = photo;
  versionName = version;
  loading = true;
  returnAfterSave = false;
  selectedNode = -1;
  message.clear();
  savedParams.clear();
  exportTask = 0;
  returnRequest = false;
  // Nothing of the previous photo may be shown or exported while this one loads or if it fails.
  document = PhotoDocument();
  capture = pcp::CaptureData();
  params = PhotoParams();
  note.fill('\0');
  outputFolder = std::filesystem::path(photo.path).parent_path().string();
  // Each open gets a new counter. The worker holds its own shared_ptr copy, so a worker from an
  // earlier open writes to its own counter and never to this one.
  progress = std::make_shared<std::atomic<int>>(0);
  // photo and version are captured by value, so the worker does not read the session's fields,
  // which a later open overwrites.
  loader.submit([photo, version, shared = progress](const std::function<bool()>& cancelled) {
    return loadPhoto(photo, version, *shared, cancelled);
  });
}

void PhotoSession::poll(const BatchQueue& queue) {
  PhotoLoad load;
  if (loader.poll(load)) takeLoad(load);
  if (exportTask != 0) followExport(queue);
}

void PhotoSession::takeLoad(PhotoLoad& load) {
  loading = false;
  message = load.error;
  // After a failed load, only the message is set; the document, capture and parameters stay as
  // open cleared them.
  if (!message.empty()) return;
  document = std::move(load.document);
  capture = std::move(load.capture);
  params = std::move(load.params);
  renderer = std::make_unique<pcp::PointCloudRenderer>();
  // If initialize or upload fails, renderer is null again, and canStartExport refuses to export.
  if (!renderer->initialize(message) || !renderer->upload(capture, message)) {
    renderer.reset();
    return;
  }
  needsRender = true;
  // The baseline for dirty(). It is set only after a load succeeds, so a failed load never counts
  // as unsaved.
  savedParams = compactParams(params);
  setNote(document.note(versionName));
  *progress = 100;
}

void PhotoSession::setNote(const std::string& text) {
  // Cut at a character boundary so that a long note never ends in half a character.
  size_t length = std::min(text.size(), note.size() - 1);
  while (length > 0 && length < text.size() && (static_cast<unsigned char>(text[length]) & 0xC0) == 0x80) --length;
  note.fill('\0');
  std::copy_n(text.begin(), length, note.begin());
}

void PhotoSession::followExport(const BatchQueue& queue) {
  const std::vector<BatchRow>& rows = queue.rows();
  const auto row = std::find_if(rows.begin(), rows.end(), [&](const BatchRow& candidate) { return candidate.id == exportTask; });
  if (row == rows.end()) {
    exportTask = 0;  // the task left the queue: nothing more to follow
    return;
  }
  // A state below 3 keeps waiting. State 3 is taken as success. Any higher state shows the row's
  // message.
  if (row->state < 3) return;
  if (row->state == 3) {
    // The export saved these parameters as a version.
    if (compactParams(params) == exportParams) savedParams = exportParams;
    // The document is reloaded from disk, and the session switches to the version the row reports.
    if (!document.load(item.path)) {
      message = document.error;
    } else {
      versionName = row->reportedVersion;
      message = kPhotoExportFinished;
    }
  } else {
    message = row->message;
  }
  exportTask = 0;
}

bool PhotoSession::dirty() const {
  // While loading, or before any load has succeeded, nothing counts as unsaved.
  if (loading || savedParams.empty()) return false;
  return compactParams(params) != savedParams;
}

void PhotoSession::cancelLoading() {
  loader.cancel();
  loading = false;
}

void PhotoSession::releaseGpu() {
  renderer.reset();
  if (previewTexture != 0) glDeleteTextures(1, &previewTexture);
  previewTexture = 0;
}

void PhotoSession::renderIfNeeded() {
  if (!needsRender || !renderer) return;
  needsRender = false;
  std::string error;
  const GLuint texture = renderer->renderToTexture(capture, params.nodes, params.maxDisplayDistance,
                                                   params.currentPointSize, kPreviewWidth, kPreviewHeight, error,
                                                   params.samplingRatio);
  // If rendering fails, the error is shown and the previous preview texture is kept.
  if (texture == 0) {
    message = error;
    return;
  }
  if (previewTexture != 0) glDeleteTextures(1, &previewTexture);
  previewTexture = texture;
}

bool PhotoSession::colourMode() const {
  bool colour = false;
  try {
    // value throws when "color_mode" exists but is not a boolean; that case counts as no colour.
    // Colour also needs colour data in the capture.
    colour = capture.metadata.is_object() && capture.metadata.value("color_mode", false);
  } catch (const std::exception&) {
    colour = false;
  }
  return colour && !capture.colors.empty();
}

void PhotoSession::paramsEdited() {
  params.currentPointSize = std::clamp(params.currentPointSize, 0.1f, 50.0f);
  params.renderPointSize = std::clamp(params.renderPointSize, 0.1f, 50.0f);
  // For example, a sampling ratio of 0.05 becomes 0.2, and NaN becomes 1.
  params.samplingRatio = clampedOrOne(params.samplingRatio, 0.2f, 1.0f);
  params.maxDisplayDistance = std::clamp(params.maxDisplayDistance, 0.1f, 15.0f);
  needsRender = true;
}

int PhotoSession::nodeAt(const NodeStrip& strip, float x, float y) const {
  int found = -1;
  for (size_t i = 0; i < params.nodes.size(); ++i) {
    // The loop keeps the last node within kReach of the point, so where nodes overlap the later
    // one in the list takes the click.
    if (std::hypot(x - strip.nodeX(params.nodes[i].position), y - strip.middle()) <= NodeStrip::kReach) {
      found = static_cast<int>(i);
    }
  }
  return found;
}

void PhotoSession::clickStrip(const NodeStrip& strip, float x, float y) {
  const int node = nodeAt(strip, x, y);
  if (node >= 0) {
    selectedNode = node;
    return;
  }
  // An empty spot adds a node only while fewer than kMaxPhotoNodes exist.
  if (params.nodes.size() >= kMaxPhotoNodes) return;
  const float usable = strip.width - 2 * NodeStrip::kInset;
  // x is mapped to 0..1 across the strip inside its insets. For example, left 100, width 300 and
  // inset 10 give a usable width of 280, and x = 250 maps to (250 - 110) / 280 = 0.5.
  const float position = usable > 0 ? std::clamp((x - strip.left - NodeStrip::kInset) / usable, 0.0f, 1.0f) : 0.0f;
  const int id = static_cast<int>(params.nodes.size()) + 1;
  params.nodes.push_back(pcp::SliderPoint{position, 0.5f, id});
  selectedNode = static_cast<int>(params.nodes.size()) - 1;
  needsRender = true;
}

void PhotoSession::rightClickStrip(const NodeStrip& strip, float x, float y) {
  const int node = nodeAt(strip, x, y);
  // A node is removed only while more than kMinPhotoNodes remain.
  if (node < 0 || params.nodes.size() <= kMinPhotoNodes) return;
  params.nodes.erase(params.nodes.begin() + node);
  selectedNode = -1;
  needsRender = true;
}

bool PhotoSession::hasSelectedNode() const {
  return selectedNode >= 0 && static_cast<size_t>(selectedNode) < params.nodes.size();
}

namespace {

// A node value edited through a slider or typed in; false when nothing changed.
bool setNodeValue(float& stored, float value) {
  // Non-finite input is ignored, and values are clamped to 0..1. A value that does not change the
  // stored one asks for no new render.
  if (!std::isfinite(value)) return false;
  const float clamped = std::clamp(value, 0.0f, 1.0f);
  if (clamped == stored) return false;
  stored = clamped;
  return true;
}

}  // namespace

void PhotoSession::moveSelectedNode(float position) {
  if (hasSelectedNode() && setNodeValue(selectedPoint().position, position)) needsRender = true;
}

void PhotoSession::setSelectedNodeGray(float gray) {
  if (hasSelectedNode() && setNodeValue(selectedPoint().gray, gray)) needsRender = true;
}

void PhotoSession::exportWidthChanged() {
  exportWidth = std::clamp(exportWidth, kMinExportSize, kMaxExportWidth);
  // Height follows width at 0.6, so a width of 1000 gives a height of 600.
  exportHeight = static_cast<int>(std::lround(exportWidth * 0.6));
}

void PhotoSession::exportHeightChanged() {
  exportHeight = std::clamp(exportHeight, kMinExportSize, kMaxExportHeight);
  // Width is height / 0.6 capped at kMaxExportWidth, so a height of 600 gives a width of 1000.
  exportWidth = std::min(static_cast<int>(std::lround(exportHeight / 0.6)), kMaxExportWidth);
}

bool PhotoSession::noteTooLong() const { return noteCharacters(noteText()) > kMaxNoteCharacters; }

bool PhotoSession::canStartExport(const BatchQueue& queue) const {
  // Refused while the queue runs, while the note is too long, or while there is no renderer, which
  // is the case during loading or after a failed load.
  return !queue.running && !noteTooLong() && renderer != nullptr;
}

void PhotoSession::startExport(BatchQueue& queue) {
  if (!canStartExport(queue)) return;
  // Stored so that followExport can tell whether the parameters changed while the export ran.
  exportParams = compactParams(params);
  exportTask = queue.addPhoto(item, exportParams, versionName, outputFolder, noteText(), exportWidth, exportHeight,
                              static_cast<unsigned>(exportFormat));
  queue.start(exportTask);
}

bool PhotoSession::leave() {
  returnRequest = false;
  // With unsaved changes, the session returns false and sets returnAfterSave instead of leaving.
  if (!dirty()) return true;
  returnAfterSave = true;
  return false;
}

bool PhotoSession::saveAndLeave() {
  std::string written;
  try {
    // saveVersion puts the version name it used into written. A false return and an exception both
    // set the message and leave the name and baseline unchanged.
    if (!document.saveVersion(params, versionName, std::optional<std::string>(noteText()), "", written)) {
      message = kPhotoSaveFailedPrefix + document.error;
      return false;
    }
  } catch (const std::exception& failure) {
    message = kPhotoSaveFailedPrefix + std::string(failure.what());
    return false;
  }
  versionName = written;
  savedParams = compactParams(params);
  return true;
}

}  // namespace media
