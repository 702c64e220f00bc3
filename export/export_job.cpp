/*
 * Runs one export job in its own process from a JSON job file. It parses the file, checks what
 * photo and video jobs share (output size against the GL texture limit, note length, a writable
 * output folder), reports the first stage, checks for a cancel and hands over to the photo or
 * video half. Each state beside the job file is written whole through a temporary file and a
 * rename, so a reader never sees half a document. On failure the staging folder goes unless the
 * output was already placed, and the failure state keeps the message, the cancel flag and any
 * placed output; the result is 0 or 1.
 */
#include "export_job.h"

#include <epoxy/gl.h>

#include <cstdio>
#include <fstream>
#include <limits>
#include <stdexcept>
#include <system_error>

#include <unistd.h>

#include "editor_export.h"
#include "export_job_context.h"
#include "photo_document.h"
#include "utf8_text.h"

namespace media {

namespace fs = std::filesystem;

// Writes path + ".tmp" and renames it over path; the flush comes before the stream check so a
// failed write is caught before the rename, and on any failure the temporary file is removed and a
// runtime_error thrown.
void atomicJson(const fs::path& path, const nlohmann::json& document) {
  std::string text;
  std::string reason;
  if (!pcv0930::jsonText(document, -1, text, reason)) throw std::runtime_error(reason);
  const fs::path temporary = path.string() + ".tmp";
  std::error_code ignored;
  {
    std::ofstream out(temporary, std::ios::binary | std::ios::trunc);
    out << text;
    out.flush();
    if (!out) {
      out.close();
      fs::remove(temporary, ignored);
      throw std::runtime_error("无法写入任务状态");
    }
  }
  std::error_code error;
  fs::rename(temporary, path, error);
  if (error) {
    fs::remove(temporary, ignored);
    throw std::runtime_error("无法写入任务状态：" + error.message());
  }
}

namespace {

// Needs a current GL context in the job process.
int64_t maxTextureSize() {
  GLint size = 0;
  glGetIntegerv(GL_MAX_TEXTURE_SIZE, &size);
  return size;
}

// A missing format counts as 0; photo formats other than 0, 1 and 2 are refused, while a video
// format is not checked here. Only drawn outputs (photo format 0, any video format but the PLY
// sequence) are held to the texture limit: with a limit of 16384, 3840×2304 passes and 20000×12000
// fails, while a PLY sequence may go up to INT_MAX.
void checkOutputSize(const nlohmann::json& job) {
  const bool photo = jobBoolean(job, "photo");
  const int64_t width = jobInteger(job, "width");
  const int64_t height = jobInteger(job, "height");
  const int64_t format = jobInteger(job, "format", 0);
  if (photo && format != 0 && format != 1 && format != 2) throw std::runtime_error("照片导出格式无效");
  // An SVG canvas and PLY files have no texture behind them, but the writers still count in int.
  const bool drawn = photo ? format == 0 : format != kPlySequence;
  const int64_t limit = drawn ? maxTextureSize() : std::numeric_limits<int>::max();
  if (width < 1 || height < 1 || width > limit || height > limit)
    throw std::runtime_error("分辨率超过本机支持范围");
}

// Write and search permission are both needed to create files inside the folder.
void checkOutputDirectory(const std::string& directory) {
  std::error_code error;
  const bool isDirectory = fs::is_directory(directory, error) && !error;
  if (!isDirectory || access(directory.c_str(), W_OK | X_OK) != 0)
    throw std::runtime_error("输出目录不存在或不可写");
}

// Steps shared by both job kinds before any source is read.
void checkCommonFields(const nlohmann::json& job) {
  // The source's value is discarded: the call only requires it to be present and a string.
  if (!job.is_object()) throw std::runtime_error("导出任务结构无效");
  jobString(job, "source");
  checkOutputSize(job);
  // The note is optional and counts as empty when absent or null.
  if (noteCharacters(jobString(job, "note", "")) > kMaxNoteCharacters) throw std::runtime_error("备注最多 1000 字符");
  checkOutputDirectory(jobString(job, "directory"));
}

// The output is named only once placed, since an unplaced output has been removed.
void writeFailureState(ExportJobContext& context, const std::string& message) {
  try {
    // The stage is only shown, so a message naming a path that is not UTF-8 is shown in printable form.
    atomicJson(context.statePath(), {{"progress", 0},
                                     {"stage", pcv0930::printableText(message)},
                                     {"finished", true},
                                     {"success", false},
                                     {"canceled", context.cancelled()},
                                     {"output", context.placed() ? context.placedOutput() : std::string()}});
  } catch (const std::exception& error) {
    // The parent then sees a job that ended without a final state; the log keeps the reason.
    std::fprintf(stderr, "--media-export-job: %s: %s\n", error.what(), message.c_str());
  }
}

}  // namespace

int runExportJob(const std::string& jobPath) {
  ExportJobContext context(jobPath);
  try {
    const nlohmann::json job = nlohmann::json::parse(readText(jobPath));
    checkCommonFields(job);
    context.report("检查素材与版本", 0.01);
    // Checked after the first report so a cancel made before the job began ends it here with
    // "已取消".
    context.throwIfCancelled();
    const ExportJobResult result =
        jobBoolean(job, "photo") ? runPhotoExportJob(context, job) : runVideoExportJob(context, job);
    atomicJson(context.statePath(), {{"progress", 1.0},
                                     {"stage", "完成"},
                                     {"finished", true},
                                     {"success", true},
                                     {"output", result.output},
                                     {"version", result.version}});
    return 0;
  } catch (const std::exception& error) {
    // A placed output stays; only an unplaced staging folder is removed, before the failure state
    // is written.
    if (!context.placed() && !context.staging().empty()) {
      std::error_code ignored;
      fs::remove_all(context.staging(), ignored);
    }
    writeFailureState(context, error.what());
    return 1;
  }
}

}  // namespace media
