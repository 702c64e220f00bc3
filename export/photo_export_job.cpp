// The photo half of the export job: render a PCP capture as JPG or SVG or write its points as PLY,
// place it beside earlier exports without overwriting any, and record the version in the photo's
// sidecar.
#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <system_error>
#include <vector>

#include <unistd.h>

#include "export_job_context.h"
#include "photo_document.h"
#include "photo_renderer.h"
#include "ply_export.h"
#include "project_file.h"
#include "svg_export.h"

namespace media {

namespace fs = std::filesystem;

namespace {

// Any other format value, including the default 0, selects JPG.
constexpr int kSvgFormat = 1;
constexpr int kPlyFormat = 2;

// The candidate names of one export: base + extension, then base + "_export_" + k for k = 2, 3, …
class OutputName {
 public:
  OutputName(fs::path directory, std::string base, std::string extension)
      : directory_(std::move(directory)), base_(std::move(base)), extension_(std::move(extension)) {}

  // With base IMG_3 and .jpg, attempt 1 gives IMG_3.jpg and attempt 2 gives IMG_3_export_2.jpg;
  // there is no _export_1.
  fs::path path() const {
    return directory_ / (attempt_ == 1 ? base_ + extension_
                                       : base_ + "_export_" + std::to_string(attempt_) + extension_);
  }
  void next() { ++attempt_; }

 private:
  fs::path directory_;
  std::string base_;
  std::string extension_;
  uint64_t attempt_ = 1;
};

bool nameTaken(const fs::path& path) {
  // Any error other than a missing file leaves the type as none, so an unreadable path also counts
  // as taken.
  std::error_code error;
  // A dangling symbolic link still takes the name.
  return fs::symlink_status(path, error).type() != fs::file_type::not_found;
}

void renderSvg(ExportJobContext& context, const pcp::CaptureData& capture, const PhotoParams& params, int width,
               int height, const fs::path& staging) {
  const std::string stage = "生成 SVG 矢量图";
  context.report(stage, 0.25);
  std::string error;
  // The exporter's fraction 0 to 1 maps onto 0.25 to 0.95, so 0.5 reports 0.6; returning false
  // asks the exporter to stop once a cancel is seen.
  const auto progress = [&](float fraction) {
    context.report(stage, 0.25 + 0.7 * fraction);
    return !context.cancelled();
  };
  if (!pcp::exportSvg(capture, params.nodes, params.maxDisplayDistance, params.renderPointSize, width, height,
                      staging.string(), error, progress, params.samplingRatio))
    throw std::runtime_error(error);
}

void writePly(ExportJobContext& context, const std::string& source, const pcp::CaptureData& capture,
              const PhotoParams& params, const fs::path& staging) {
  context.report("生成 PLY 点云", 0.25);
  // Checked before any vertices are built or any file is staged.
  if (capture.points.empty()) throw std::runtime_error("照片没有有效点云");
  const ply_export::Vertices vertices =
      pcp::photoVertices(capture, params.nodes, params.maxDisplayDistance, params.samplingRatio);
  std::string error;
  if (!ply_export::write(staging.string(), {fs::path(source).filename().string(), -1, ""}, vertices, error))
    throw std::runtime_error(error);
}

void renderJpeg(ExportJobContext& context, const pcp::CaptureData& capture, const PhotoParams& params, int width,
                int height, const fs::path& staging) {
  pcp::PointCloudRenderer renderer;
  std::string error;
  // Upload runs only when initialisation succeeds; either failure leaves its reason in error.
  if (!renderer.initialize(error) || !renderer.upload(capture, error)) throw std::runtime_error(error);
  context.report("渲染照片", 0.25);
  std::vector<uint8_t> pixels;
  if (!renderer.renderToPixels(capture, params.nodes, params.maxDisplayDistance, params.renderPointSize, width,
                               height, pixels, error, params.samplingRatio))
    throw std::runtime_error(error);
  context.throwIfCancelled();
  context.report("写入 JPG", 0.72);
  // The row stride passed is width * 4 bytes, so a 4000-pixel-wide image gives 16,000.
  if (!pcp::writeJpegRgba(staging.string(), width, height, pixels, static_cast<size_t>(width) * 4, error))
    throw std::runtime_error(error);
}

// Hard-links the staged file under the first free name; a name that appears meanwhile is skipped,
// never replaced. Returns the placed path.
fs::path placeOutput(ExportJobContext& context, const fs::path& staging, OutputName& name) {
  // link creates the new name atomically and fails with EEXIST rather than replacing an existing
  // file, so a name taken between the scan and now is skipped and the next candidate is tried.
  while (link(staging.c_str(), name.path().c_str()) != 0) {
    if (errno != EEXIST) throw std::runtime_error(std::string("无法提交图片：") + std::strerror(errno));
    context.throwIfCancelled();
    name.next();
  }
  std::error_code ignored;
  // The placed name keeps the data, so only the staging name is removed; failing to remove it is
  // ignored.
  fs::remove(staging, ignored);
  context.setPlaced(name.path().string());
  return name.path();
}

}  // namespace

// Steps in order: load and check the source, settle the parameters and version name, capture the
// points, choose a free name, write a staging file, place it, then commit the version.
ExportJobResult runPhotoExportJob(ExportJobContext& context, const nlohmann::json& job) {
  const std::string source = jobString(job, "source");
  PhotoDocument document;
  if (!document.load(source)) throw std::runtime_error(document.error);
  // A source whose fingerprint differs from the job's is refused before anything is rendered or
  // named.
  if (photoFingerprint(document) != jobString(job, "fingerprint"))
    throw std::runtime_error("照片源文件已改变，请重新加入任务");

  const PhotoParams params = PhotoParams::read(document.json, jobField(job, "parameters"));
  if (!validPhotoParams(params.json())) throw std::runtime_error("照片映射节点或参数无效（支持 2–32 个节点）");
  const std::string note = jobString(job, "note", "");
  // An empty answer from matchingVersion means a new version, named by the document's next version
  // number.
  std::string versionName = document.matchingVersion(params, jobString(job, "version", ""), note);
  if (versionName.empty()) versionName = std::to_string(document.nextVersion());

  context.report("读取照片与颜色", 0.08);
  pcp::CaptureData capture;
  if (!document.capture(capture)) throw std::runtime_error(capture.error);
  context.throwIfCancelled();

  // The common checks bounded both sizes to the int range.
  const int width = static_cast<int>(jobInteger(job, "width"));
  const int height = static_cast<int>(jobInteger(job, "height"));
  const int64_t format = jobInteger(job, "format", 0);
  // The base is the export prefix plus _original for the original version, else plus the version
  // name.
  OutputName name(jobString(job, "directory"),
                  document.exportPrefix() + "_" + (versionName == kOriginalVersionName ? "original" : versionName),
                  format == kSvgFormat ? ".svg" : format == kPlyFormat ? ".ply" : ".jpg");
  // Scans forward to the first free name so the staging file is named after it; placeOutput checks
  // again when it places the file.
  while (nameTaken(name.path())) {
    name.next();
    context.throwIfCancelled();
  }

  // The process id keeps jobs staging the same target apart, e.g. IMG_3.jpg.partial-4120.
  const fs::path staging = name.path().string() + ".partial-" + std::to_string(getpid());
  context.setStaging(staging);
  if (format == kSvgFormat) {
    renderSvg(context, capture, params, width, height, staging);
  } else if (format == kPlyFormat) {
    writePly(context, source, capture, params, staging);
  } else {
    renderJpeg(context, capture, params, width, height, staging);
  }
  // Checked once more, so a cancel seen after writing stops the job before the output is placed.
  context.throwIfCancelled();

  const fs::path output = placeOutput(context, staging, name);
  // A failure here throws after the output is already placed; the placed file is not removed.
  if (!document.commitVersion(versionName, params, note, output.string()))
    throw std::runtime_error("照片已导出，版本保存失败：" + document.error);
  return {output.string(), versionName};
}

}  // namespace media
