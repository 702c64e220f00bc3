#pragma once
// A long video export split into pieces: each piece job renders a contiguous part of the range
// into its own folder inside the export's staging folder, and one join job puts the pieces
// together without encoding again, places the output and records the version, so that the result
// is what a single job writes. The job document says which part a job plays.
#include <cstdint>
#include <filesystem>
#include <string>

#include <nlohmann/json.hpp>

namespace media {

class ExportJobContext;

inline constexpr int kMaxExportPieces = 256;

// Which part of a split export a job document describes.
struct ExportPart {
  enum Role { Whole, Piece, Join };
  Role role = Whole;
  int index = 0;  // of a piece, from 0
  int count = 1;  // pieces of the export
  // The export's final folder, named by whoever split it; empty for a whole export.
  std::filesystem::path output;

  // The "piece" or "join" member of a job document: {"index", "count", "output"} or {"count",
  // "output"}; the output folder must lie in the job's directory. Throws the job's field errors.
  static ExportPart read(const nlohmann::json& job, const std::filesystem::path& directory);
  // The members that make a copy of a job document one piece or the join.
  static nlohmann::json pieceMember(int index, int count, const std::filesystem::path& output);
  static nlohmann::json joinMember(int count, const std::filesystem::path& output);
};

struct FrameSpan {
  int64_t start = 0;
  int64_t end = -1;
  int64_t count() const { return end - start + 1; }
};

// Piece `index` of `count` of [start, end]: contiguous, in order, sizes differing by at most one;
// empty when there are fewer frames than pieces.
FrameSpan pieceSpan(int64_t start, int64_t end, int index, int count);

// Where piece `index` renders inside the export's staging folder.
std::filesystem::path pieceFolder(const std::filesystem::path& staging, int index);

// Renames `from` to `to` unless `to` exists (rename(2) would replace an empty folder); throws the
// file-system error.
void renameWithoutReplacing(const std::filesystem::path& from, const std::filesystem::path& to);

// The join: moves the pieces' frames (PNG or PLY sequences) into `staging`, or joins their videos and RGB
// tracks by stream copy into staging / (prefix + ".mp4" or ".mov") and staging / (prefix +
// "_rgb.mp4") with their logs in staging / "ffmpeg.log"; then removes the piece folders. Throws
// the failure text, "已取消" when cancelled meanwhile.
void joinPieces(ExportJobContext& context, const std::filesystem::path& staging, const FrameSpan& range,
                int count, int format, const std::string& prefix);

}  // namespace media
