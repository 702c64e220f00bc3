/*
 * Splits a long video export over several jobs and joins their results. ExportPart::read decides
 * from the job document whether a job is whole, a piece or the join; pieceSpan gives each piece a
 * contiguous share of the frame range, and pieceFolder names where it renders inside the staging
 * folder. The join job moves frame files up into the staging folder, or concatenates the pieces'
 * videos by stream copy with rewritten timestamps and gathers their logs, then removes the piece
 * folders. Cancels are checked between pieces and while the encoder runs.
 */
#include "export_pieces.h"

#include <fcntl.h>
#include <stdio.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <fstream>
#include <stdexcept>
#include <system_error>
#include <vector>

#include "editor_export.h"
#include "export_job_context.h"
#include "ffmpeg.h"

namespace media {

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

[[noreturn]] void fail(const std::string& message) { throw std::runtime_error(message); }

// Reads "count" of the member; outside 1 to kMaxExportPieces the error names the member's key, not
// "count".
int pieceCount(const json& member, const std::string& key) {
  const int64_t count = jobInteger(member, "count");
  if (count < 1 || count > kMaxExportPieces) fail("导出任务字段无效：" + key);
  return static_cast<int>(count);
}

// Appends the file at `from`, when there is one, to `to`.
void appendFile(const fs::path& from, const fs::path& to) {
  std::ifstream in(from, std::ios::binary);
  if (!in) return;
  std::ofstream out(to, std::ios::binary | std::ios::app);
  out << in.rdbuf();
  if (!out) fail("无法写入编码日志");
}

// Joins the files, in order, by stream copy into `output`, the encoder's messages going to `log`.
void joinVideos(ExportJobContext& context, const std::vector<fs::path>& files, const fs::path& output,
                const fs::path& log, const std::string& options) {
  // The list lives beside the output and is removed after the join.
  const fs::path list = output.string() + ".pieces.txt";
  {
    std::ofstream out(list, std::ios::binary | std::ios::trunc);
    // The list's quoting is the shell's: a single quote is written '\''.
    for (const fs::path& file : files) out << "file " << shellQuote(file.string()) << "\n";
    if (!out) fail("无法合并分段视频");
  }
  PipeStream joiner;
  // Each piece's timestamps are continued by frame count from the first: the container's durations
  // of the pieces, which the concatenation would add, are a few ticks off at every joint.
  const std::string command = shellQuote(ffmpegPath()) + " -nostdin -y -f concat -safe 0 -i " +
                              shellQuote(list.string()) +
                              " -c copy -bsf:v 'setts=dts=STARTDTS+N*DURATION:pts=PTS+STARTDTS+N*DURATION-DTS'" +
                              options + " " + shellQuote(output.string()) + " 2>> " + shellQuote(log.string());
  if (!joiner.open(command)) fail("无法启动视频编码器");
  const int status = joiner.closeUnless([&context] { return context.cancelled(); });
  // The list is removed whatever the encoder returned, and a cancel outranks a failed status so
  // the job reports "已取消".
  std::error_code ignored;
  fs::remove(list, ignored);
  context.throwIfCancelled();
  if (status != 0) fail("分段视频合并失败");
}

}  // namespace

// Neither member means a whole export; both at once is refused under "join". The member must be an
// object, a piece's index must lie in [0, count), and the output's parent must be the job's
// directory: with directory "/out", "/out/clip" passes and "/out/sub/clip" fails.
ExportPart ExportPart::read(const json& job, const fs::path& directory) {
  ExportPart part;
  const auto piece = job.find("piece");
  const auto join = job.find("join");
  const bool hasPiece = piece != job.end() && !piece->is_null();
  const bool hasJoin = join != job.end() && !join->is_null();
  if (!hasPiece && !hasJoin) return part;
  if (hasPiece && hasJoin) fail("导出任务字段无效：join");
  const std::string key = hasPiece ? "piece" : "join";
  const json& member = hasPiece ? *piece : *join;
  if (!member.is_object()) fail("导出任务字段无效：" + key);
  part.role = hasPiece ? Piece : Join;
  part.count = pieceCount(member, key);
  if (hasPiece) {
    const int64_t index = jobInteger(member, "index");
    if (index < 0 || index >= part.count) fail("导出任务字段无效：piece");
    part.index = static_cast<int>(index);
  }
  part.output = jobString(member, "output");
  // Pieces and the join write only beside the output they were given, inside the job's folder.
  if (part.output.filename().empty() || part.output.parent_path().lexically_normal() != directory.lexically_normal()) {
    fail("导出任务字段无效：" + key);
  }
  return part;
}

json ExportPart::pieceMember(int index, int count, const fs::path& output) {
  return {{"index", index}, {"count", count}, {"output", output.string()}};
}

json ExportPart::joinMember(int count, const fs::path& output) {
  return {{"count", count}, {"output", output.string()}};
}

// Integer division spreads the remainder: start 10, end 19 and 3 pieces give 10–12, 13–15 and
// 16–19. With 2 frames and 3 pieces, piece 0 runs from start to start - 1, an empty span; an end
// before start empties every piece.
FrameSpan pieceSpan(int64_t start, int64_t end, int index, int count) {
  const int64_t frames = std::max<int64_t>(0, end - start + 1);
  return {start + frames * index / count, start + frames * (index + 1) / count - 1};
}

fs::path pieceFolder(const fs::path& staging, int index) {
  char name[16];
  // Zero-padded to three digits so the names sort in piece order, e.g. "piece-007".
  std::snprintf(name, sizeof name, "piece-%03d", index);
  return staging / name;
}

// RENAME_NOREPLACE makes the kernel refuse with EEXIST when `to` exists.
void renameWithoutReplacing(const fs::path& from, const fs::path& to) {
  if (renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return;
  int error = errno;
  // Folders that cannot refuse to replace (some network and FUSE file systems) get a plain
  // rename when the name is free.
  if (error == EINVAL || error == ENOSYS) {
    std::error_code status;
    // symlink_status counts even a dangling link at `to` as taken.
    if (fs::symlink_status(to, status).type() != fs::file_type::not_found) {
      error = EEXIST;
    } else if (std::rename(from.c_str(), to.c_str()) == 0) {
      return;
    } else {
      error = errno;
    }
  }
  throw fs::filesystem_error("rename", from, to, std::error_code(error, std::generic_category()));
}

void joinPieces(ExportJobContext& context, const fs::path& staging, const FrameSpan& range, int count, int format,
                const std::string& prefix) {
  // Reported as 0.6 progress before the first piece is looked at.
  context.report("合并分段", 0.6);
  std::vector<fs::path> videos;
  std::vector<fs::path> rgbTracks;
  const std::string extension = format == kMp4 ? ".mp4" : ".mov";
  const fs::path log = staging / "ffmpeg.log";
  for (int index = 0; index < count; ++index) {
    context.throwIfCancelled();
    const fs::path folder = pieceFolder(staging, index);
    std::error_code error;
    if (!fs::is_directory(folder, error)) fail("分段缺失：" + std::to_string(index + 1));
    // Frame files go up into the staging folder in sorted order; a name already there from another
    // piece makes renameWithoutReplacing throw rather than overwrite.
    if (!encodedFormat(format)) {
      std::vector<fs::path> frames;
      for (const fs::directory_entry& entry : fs::directory_iterator(folder)) frames.push_back(entry.path());
      std::sort(frames.begin(), frames.end());
      for (const fs::path& frame : frames) renameWithoutReplacing(frame, staging / frame.filename());
      continue;
    }
    const fs::path video = folder / (prefix + extension);
    // A piece whose span is empty may have written no video, so its file is neither required nor
    // joined.
    const bool hasFrames = pieceSpan(range.start, range.end, index, count).count() > 0;
    if (hasFrames && !fs::is_regular_file(video, error)) fail("分段缺失：" + std::to_string(index + 1));
    if (hasFrames) videos.push_back(video);
    const fs::path rgb = folder / (prefix + "_rgb.mp4");
    // An RGB track is optional per piece and joined only from the pieces that have one.
    if (fs::is_regular_file(rgb, error)) rgbTracks.push_back(rgb);
    appendFile(folder / "ffmpeg.log", log);
  }
  if (encodedFormat(format)) {
    joinVideos(context, videos, staging / (prefix + extension), log, format == kMp4 ? " -tag:v hvc1" : "");
    if (!rgbTracks.empty()) joinVideos(context, rgbTracks, staging / (prefix + "_rgb.mp4"), log, "");
  }
  // Piece folders are removed only after both joins; a failed removal fails the join.
  for (int index = 0; index < count; ++index) {
    std::error_code error;
    fs::remove_all(pieceFolder(staging, index), error);
    if (error) fail("无法整理分段：" + error.message());
  }
}

}  // namespace media
