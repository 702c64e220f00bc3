/*
 * Reads a recording stored as one or more numbered segment files, each starting with a 16-byte
 * header and holding frame records: a "FRM1", "FRM2" or "FRM3" magic, length fields, metadata
 * JSON, then a payload of 16-bit depth samples, raw or LZ4-compressed, optionally followed by
 * extra bytes. Impl::open finds the segments with collectRelatedFiles and indexes each one's
 * frames from an embedded trailer index, from a ".idx" sidecar, or, when neither holds, by a
 * sequential scan that judges where a record ends from what follows it. readFrame then decodes one
 * indexed frame and fills its size and intrinsics from the metadata. openReadable runs the same
 * open in recovery mode, keeping the frames before the first that does not decode and describing
 * the rest in a PcvDamage, and preview fetches one frame through the indexes without parsing every
 * frame.
 */
#include "pcv_reader.h"

#include <errno.h>
#include <fcntl.h>
#include <lz4.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <tuple>
#include <utility>
#include <vector>

namespace fs = std::filesystem;

namespace {

// Only the first kSegmentMagicLength bytes of the 16-byte segment header are compared.
constexpr char kSegmentMagic[] = "TOLVEX_KVID_V";
constexpr size_t kSegmentMagicLength = 13;
constexpr uint64_t kSegmentHeaderLength = 16;
// An embedded index ends the segment file with a 24-byte trailer, a sidecar lives in its own
// ".idx" file; these two magics tell the layouts apart.
constexpr char kEmbeddedIndexMagic[8] = {'K', 'V', 'I', 'D', 'X', '2', 0, 0};
constexpr char kSidecarIndexMagic[8] = {'K', 'V', 'I', 'D', 'X', '1', 0, 0};
// Trailer layout: 8 magic bytes, u64 index offset, u32 frame count and u32 version, all
// little-endian.
constexpr uint64_t kTrailerLength = 24;
// Sidecar header: 8 magic bytes and a u32 frame count, followed by count u64 offsets.
constexpr uint64_t kSidecarHeaderLength = 12;
// Upper bounds on the lengths a header may claim; larger values mark the bytes as no frame.
constexpr uint32_t kMaxMetaLength = 0x1000000;
constexpr uint32_t kMaxDepthLength = 0x4000000;
constexpr uint32_t kMaxPayloadLength = 0x8000000;
// Progress is reported once per this many offsets checked, and once per kFramesPerProgress headers
// parsed.
constexpr uint32_t kOffsetsPerProgress = 4096;
constexpr size_t kFramesPerProgress = 128;
// An LZ4 block never decompresses to more than 255 bytes for each of its own.
constexpr uint64_t kLz4MaxExpansion = 255;

const char kOpenFailed[] = "无法打开录像或分卷";
const char kCancelled[] = "加载已取消";
// Why a frame could not be decoded: out of range names the index, the other reasons ending in
// "：" name the segment's path.
const char kFrameOutOfRange[] = "帧序号超出范围：";
const char kBadDepthLength[] = "深度数据长度无效：";
const char kMetaUnreadable[] = "无法读取帧元数据：";
const char kDepthIncomplete[] = "深度数据不完整：";
const char kLz4Failed[] = "LZ4 解压失败：";
const char kDecompressedLengthWrong[] = "解压后的深度数据长度不符：";
const char kFrameReadFailed[] = "读取帧失败";

// Frame kinds are kept as a small enum in the index; FrameData gets the text.
enum class Kind : uint8_t { Frm1, Frm2, Frm3 };

const char* kindName(Kind kind) {
  switch (kind) {
    case Kind::Frm1:
      return "FRM1";
    case Kind::Frm2:
      return "FRM2";
    case Kind::Frm3:
      return "FRM3";
  }
  return "";
}

// Only the three known magics are accepted; any other fourth byte is not a frame start.
bool kindFromMagic(const uint8_t* bytes, Kind& kind) {
  if (std::memcmp(bytes, "FRM", 3) != 0) return false;
  switch (bytes[3]) {
    case '1':
      kind = Kind::Frm1;
      return true;
    case '2':
      kind = Kind::Frm2;
      return true;
    case '3':
      kind = Kind::Frm3;
      return true;
    default:
      return false;
  }
}

uint32_t u32At(const uint8_t* bytes) {
  return uint32_t{bytes[0]} | uint32_t{bytes[1]} << 8 | uint32_t{bytes[2]} << 16 | uint32_t{bytes[3]} << 24;
}

uint64_t u64At(const uint8_t* bytes) { return uint64_t{u32At(bytes)} | uint64_t{u32At(bytes + 4)} << 32; }

// A file read with pread: header probes cost exactly the bytes they ask for, no stream buffer refills.
class RawFile {
 public:
  RawFile() = default;
  RawFile(const RawFile&) = delete;
  RawFile& operator=(const RawFile&) = delete;
  // The moved-from file is left closed, so only one object closes the descriptor.
  RawFile(RawFile&& other) noexcept : fd_(std::exchange(other.fd_, -1)), size_(other.size_) {}
  RawFile& operator=(RawFile&& other) noexcept {
    // Swapping hands the old descriptor to other, whose destructor closes it.
    std::swap(fd_, other.fd_);
    std::swap(size_, other.size_);
    return *this;
  }
  ~RawFile() { close(); }

  bool open(const std::string& path) {
    close();
    fd_ = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd_ < 0) return false;
    struct stat info {};
    // Directories and other non-regular files are refused, and the size comes from the open
    // descriptor so later reads are judged against the same file.
    if (::fstat(fd_, &info) != 0 || !S_ISREG(info.st_mode)) {
      close();
      return false;
    }
    size_ = static_cast<uint64_t>(info.st_size);
    return true;
  }

  void close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
    size_ = 0;
  }

  bool isOpen() const { return fd_ >= 0; }
  uint64_t size() const { return size_; }

  // Bytes actually read (fewer at the end of the file or on an error).
  size_t readSome(uint64_t offset, void* out, size_t length) const {
    if (fd_ < 0) return 0;
    auto* target = static_cast<uint8_t*>(out);
    size_t done = 0;
    // pread leaves the file position alone, so reads at any offset need no seek; the loop retries
    // after a signal and stops at end of file or on an error.
    while (done < length) {
      const ssize_t n = ::pread(fd_, target + done, length - done, static_cast<off_t>(offset + done));
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      done += static_cast<size_t>(n);
    }
    return done;
  }

  bool readExact(uint64_t offset, void* out, size_t length) const { return readSome(offset, out, length) == length; }

 private:
  int fd_ = -1;
  uint64_t size_ = 0;
};

bool readU32(const RawFile& file, uint64_t offset, uint32_t& value) {
  uint8_t bytes[4];
  if (!file.readExact(offset, bytes, sizeof bytes)) return false;
  value = u32At(bytes);
  return true;
}

bool readU64(const RawFile& file, uint64_t offset, uint64_t& value) {
  uint8_t bytes[8];
  if (!file.readExact(offset, bytes, sizeof bytes)) return false;
  value = u64At(bytes);
  return true;
}

struct SegmentFile {
  std::string path;
  RawFile stream;
  uint64_t size = 0;
};

struct FrameEntry {
  size_t segment = 0;
  uint64_t headerOffset = 0;
  Kind kind = Kind::Frm1;
  uint32_t metaLength = 0;
  uint32_t depthLength = 0;
  uint32_t payloadLength = 0;
  uint64_t metaOffset = 0;
  uint64_t payloadOffset = 0;

  uint64_t end() const { return payloadOffset + payloadLength; }
};

struct Trailer {
  uint8_t magic[8];
  uint64_t indexOffset;
  uint32_t count;
  uint32_t version;
};

// Reads the last 24 bytes as a trailer without judging the magic; callers check it.
bool readTrailer(const RawFile& file, Trailer& trailer) {
  if (file.size() < kTrailerLength) return false;
  uint8_t bytes[kTrailerLength];
  if (!file.readExact(file.size() - kTrailerLength, bytes, sizeof bytes)) return false;
  std::memcpy(trailer.magic, bytes, 8);
  trailer.indexOffset = u64At(bytes + 8);
  trailer.count = u32At(bytes + 16);
  trailer.version = u32At(bytes + 20);
  return true;
}

// The index occupies exactly the bytes between indexOffset and the end of the file.
bool trailerSpansIndex(const Trailer& trailer, uint64_t fileSize) {
  // The first test keeps the subtraction from wrapping; with 3 entries the index takes the last 3
  // * 8 + 24 = 48 bytes, so indexOffset must be size - 48.
  return trailer.indexOffset <= fileSize - kTrailerLength &&
         fileSize - trailer.indexOffset == uint64_t{trailer.count} * 8 + kTrailerLength;
}

// The bytes from p to the end of the file are the start of a frame record that was cut short: a
// magic with less than a header after it, or a header whose metadata runs past the end.
bool isCutFrameStart(const RawFile& file, uint64_t p) {
  uint8_t next[12] = {};
  const size_t available = file.readSome(p, next, sizeof next);
  // Fewer than 4 bytes cannot hold a magic; fewer than 12 means the header itself is cut.
  if (available < 4) return false;
  Kind kind;
  if (!kindFromMagic(next, kind)) return false;
  return available < sizeof next || uint64_t{u32At(next + 4)} + 12 > file.size() - p;
}

// B(p): whether a frame may end at p. With cutTailCounts, also where a cut-short record begins.
bool isFrameBoundary(const RawFile& file, uint64_t p, uint64_t nextOffset, bool cutTailCounts = false) {
  const uint64_t size = file.size();
  if (p > size) return false;
  // With an index the next offset is known and is the only boundary.
  if (nextOffset != 0) return p == nextOffset;
  if (p == size) return true;
  if (cutTailCounts && isCutFrameStart(file, p)) return true;
  uint8_t next[12];
  Kind kind;
  if (file.readExact(p, next, sizeof next) && kindFromMagic(next, kind)) {
    const uint32_t m = u32At(next + 4);
    const uint32_t n = u32At(next + 8);
    // A plausible next header: metadata within its limit, at least one depth byte, and the
    // metadata fitting in the file; the payload is not checked here.
    if (m <= kMaxMetaLength && n >= 1 && n <= kMaxDepthLength && uint64_t{m} + 12 <= size - p) return true;
  }
  Trailer trailer;
  // The remaining boundary is the start of a version-1 embedded index filling the rest of the
  // file; 40 bytes is the 16-byte segment header plus the 24-byte trailer.
  return size >= 40 && readTrailer(file, trailer) &&
         std::memcmp(trailer.magic, kEmbeddedIndexMagic, sizeof kEmbeddedIndexMagic) == 0 &&
         trailer.indexOffset == p && trailer.version == 1 &&
         size - p == uint64_t{trailer.count} * 8 + kTrailerLength;
}

bool addWithoutOverflow(uint32_t a, uint32_t b, uint32_t& sum) {
  // Rejects sums past UINT32_MAX instead of letting them wrap to a short payload.
  if (a > UINT32_MAX - b) return false;
  sum = a + b;
  return true;
}

bool isJsonStart(uint8_t byte) { return byte == '\n' || byte == ' ' || byte == '"' || byte == '{' || byte == '['; }

// Settles the kind, header length and payload length of the frame whose first 17 header bytes
// (fewer near the end of the file) are in head.
bool determinePayload(const RawFile& file, uint64_t offset, const uint8_t* head, size_t headLength,
                      uint64_t nextOffset, bool cutTailCounts, FrameEntry& entry, uint64_t& headerLength) {
  headerLength = 16;
  switch (entry.kind) {
    case Kind::Frm3: {
      if (headLength < 16) return false;
      // For FRM3 the field at byte 12 counts the bytes after the depth, so the payload is depth
      // plus that.
      return addWithoutOverflow(entry.depthLength, u32At(head + 12), entry.payloadLength);
    }
    case Kind::Frm2: {
      if (headLength < 16) return false;
      const uint32_t c3 = u32At(head + 12);
      // The field at byte 12 is either an FRM2 compressed length or the extra length of a record
      // really laid out as FRM3; e.g. offset 16, metadata 100 and field 500 put a compressed
      // record's end at 632, and FRM2 is chosen only if a frame may end there.
      const uint64_t end2 = offset + 16 + entry.metaLength + c3;
      if (c3 != 0 && isFrameBoundary(file, end2, nextOffset, cutTailCounts)) {
        entry.payloadLength = c3;
        return true;
      }
      // Otherwise the record is read as raw depth plus that many extra bytes, i.e. as FRM3, if a
      // frame may end after those.
      if (isFrameBoundary(file, end2 + entry.depthLength, nextOffset, cutTailCounts)) {
        entry.kind = Kind::Frm3;
        return addWithoutOverflow(entry.depthLength, c3, entry.payloadLength);
      }
      return false;
    }
    case Kind::Frm1: {
      // A legacy 16-byte header is told by its first metadata byte; without metadata that byte
      // belongs to whatever follows the frame, so it proves nothing.
      if (headLength >= 17 && entry.metaLength != 0) {
        const uint32_t c3 = u32At(head + 12);
        // The value at byte 12 must also stay under the metadata limit; a match is read as FRM3
        // with a 16-byte header.
        if (c3 < kMaxMetaLength && isJsonStart(head[16])) {
          entry.kind = Kind::Frm3;
          return addWithoutOverflow(entry.depthLength, c3, entry.payloadLength);
        }
      }
      // Otherwise a 12-byte header whose payload is the depth alone.
      headerLength = 12;
      entry.payloadLength = entry.depthLength;
      return true;
    }
  }
  return false;
}

bool allDigits(const std::string& text, size_t from) {
  // An empty tail is not all digits, so "video_" alone fails.
  return from < text.size() && std::all_of(text.begin() + static_cast<std::ptrdiff_t>(from), text.end(),
                                           [](char c) { return c >= '0' && c <= '9'; });
}


std::vector<std::string> collectRelatedFiles(const std::string& pathText) {
  try {
    std::error_code ec;
    const fs::path path(pathText);
    // A path without the ".pcv" extension gives no segments.
    if (path.extension() != ".pcv") return {};
    const fs::path folder = path.parent_path();
    std::string base = path.stem().string();
    if (!fs::is_regular_file(path, ec)) {
      // The camera may save a recording as video_N_0.pcv, video_N_1.pcv, ... with no video_N.pcv;
      // the browser lists it as video_N.pcv, so that path opens its segments.
      if (!isCameraRecordingStem(base) || !fs::is_regular_file(folder / (base + "_0.pcv"), ec)) return {};
    } else {
      std::string stem, digits;
      // Opening a numbered file such as x_2.pcv when x.pcv exists opens the whole set from x.pcv.
      if (splitNumberedStem(base, stem, digits) && fs::is_regular_file(folder / (stem + ".pcv"), ec)) base = stem;
    }

    std::vector<std::tuple<int32_t, std::string, std::string>> found;
    const std::string prefix = base + "_";
    fs::directory_iterator it(folder.empty() ? fs::path(".") : folder, ec);
    for (; !ec && it != fs::directory_iterator(); it.increment(ec)) {
      std::error_code statusError;
      if (!it->is_regular_file(statusError) || it->path().extension() != ".pcv") continue;
      const std::string name = it->path().filename().string();
      const std::string stem = it->path().stem().string();
      int32_t number = 0;
      // base.pcv counts as segment 0 and base_N.pcv as segment N; other names in the folder are
      // ignored.
      if (stem == base) {
        number = 0;
      } else if (stem.compare(0, prefix.size(), prefix) == 0 && allDigits(stem, prefix.size())) {
        const char* digits = stem.data() + prefix.size();
        const auto parsed = std::from_chars(digits, stem.data() + stem.size(), number);
        // Numbers that overflow int32 are skipped.
        if (parsed.ec != std::errc()) continue;
      } else {
        continue;
      }
      found.emplace_back(number, name, it->path().string());
    }
    // With no match, for example when the folder cannot be listed, the path itself is the only
    // segment.
    if (found.empty()) return {pathText};

    std::sort(found.begin(), found.end(), [](const auto& a, const auto& b) {
      return std::tie(std::get<0>(a), std::get<1>(a)) < std::tie(std::get<0>(b), std::get<1>(b));
    });
    std::vector<std::string> paths;
    for (size_t i = 0; i < found.size(); ++i) {
      // Numbers must run 0, 1, 2, ... with no gaps or repeats: x.pcv beside x_0.pcv, x_0 beside
      // x_2, or x_01 beside x_1 all give no segments.
      if (std::get<0>(found[i]) != static_cast<int64_t>(i)) return {};
      paths.push_back(std::get<2>(found[i]));
    }
    return paths;
  } catch (...) {
    return {};
  }
}

bool isJsonSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r'; }

bool isDigit(char c) { return c >= '0' && c <= '9'; }

size_t skipDigits(const std::string& text, size_t at) {
  while (at < text.size() && isDigit(text[at])) ++at;
  return at;
}

// Length of the number -?[0-9]+(\.[0-9]+)?([eE][+-]?[0-9]+)? starting at `at`, 0 if there is none.
size_t numberLength(const std::string& text, size_t at) {
  size_t pos = at;
  if (pos < text.size() && text[pos] == '-') ++pos;
  // At least one integer digit is needed, so a bare "-" or "." gives 0.
  size_t end = skipDigits(text, pos);
  if (end == pos) return 0;
  if (end < text.size() && text[end] == '.') {
    const size_t fractionEnd = skipDigits(text, end + 1);
    // A dot or exponent without digits after it is left out, so "7.e" has length 1 and "-12.5e+3"
    // has length 8.
    if (fractionEnd > end + 1) end = fractionEnd;
  }
  if (end < text.size() && (text[end] == 'e' || text[end] == 'E')) {
    size_t exponent = end + 1;
    if (exponent < text.size() && (text[exponent] == '+' || text[exponent] == '-')) ++exponent;
    const size_t exponentEnd = skipDigits(text, exponent);
    if (exponentEnd > exponent) end = exponentEnd;
  }
  return end - at;
}

// The first "key" followed by optional white space, a colon and a number, anywhere in the text.
// Matched by hand rather than with std::regex, whose recursive matcher overflows the stack on long
// runs of white space or digits in untrusted metadata.
float extractNumber(const std::string& json, const std::string& key, float fallback) {
  const std::string quoted = "\"" + key + "\"";
  // Each occurrence of the quoted key is tried in turn, so one used as a string value or not
  // followed by a number is passed over for the next.
  for (size_t at = json.find(quoted); at != std::string::npos; at = json.find(quoted, at + 1)) {
    size_t pos = at + quoted.size();
    while (pos < json.size() && isJsonSpace(json[pos])) ++pos;
    if (pos >= json.size() || json[pos] != ':') continue;
    ++pos;
    while (pos < json.size() && isJsonSpace(json[pos])) ++pos;
    const size_t length = numberLength(json, pos);
    if (length == 0) continue;
    const std::string number = json.substr(pos, length);
    errno = 0;
    char* end = nullptr;
    const float value = std::strtof(number.c_str(), &end);
    // An out-of-range number gives the fallback rather than a clamped value.
    if (errno == ERANGE || end != number.c_str() + number.size()) return fallback;
    return value;
  }
  return fallback;
}

uint32_t dimensionFromMeta(const std::string& json, const char* key, uint32_t current) {
  const float value = extractNumber(json, key, static_cast<float>(current));
  // Zero, negative and NaN keep the current dimension; fractions are truncated.
  if (!(value > 0.0f)) return current;
  if (value >= 4294967296.0f) return UINT32_MAX;
  return static_cast<uint32_t>(value);
}

void fillIntrinsicsFromMeta(const std::string& metaJson, FrameData& frame) {
  if (metaJson.empty()) return;
  // The frame's current values are the fallbacks, so a key missing here keeps what earlier
  // metadata set.
  frame.width = dimensionFromMeta(metaJson, "depth_width", frame.width);
  frame.height = dimensionFromMeta(metaJson, "depth_height", frame.height);
  frame.fx = extractNumber(metaJson, "fx", frame.fx);
  frame.fy = extractNumber(metaJson, "fy", frame.fy);
  frame.cx = extractNumber(metaJson, "cx", frame.cx);
  frame.cy = extractNumber(metaJson, "cy", frame.cy);
}

// Converts little-endian samples in place on big-endian hosts; a no-op elsewhere.
void samplesFromLittleEndian(std::vector<uint16_t>& samples) {
#if defined(__BYTE_ORDER__) && __BYTE_ORDER__ == __ORDER_BIG_ENDIAN__
  for (uint16_t& sample : samples) sample = static_cast<uint16_t>((sample >> 8) | (sample << 8));
#else
  (void)samples;
#endif
}

// Where a segment's frame offsets are: the file holding them, the first byte, and what they index.
struct IndexLocation {
  const RawFile* file = nullptr;
  uint64_t offsetsAt = 0;
  // dataEnd is where the frames stop: the embedded index's offset, or the segment's size when
  // offsets come from a sidecar.
  uint64_t dataEnd = 0;
  uint32_t count = 0;
};

}  // namespace

// The state behind PcvReader: the segments and frame entries of the last open, its progress and
// limits, and scratch buffers for decoding.
struct PcvReader::Impl {
  std::string path;
  std::vector<SegmentFile> segments;
  std::vector<FrameEntry> frames;
  Progress progress;
  // True only after an open without a frame limit; preview reuses frames and path only then.
  bool complete = false;
  size_t frameLimit = kNoFrameLimit;
  std::string error;
  bool cancelled = false;
  uint64_t totalBytes = 0;
  uint64_t scannedBytes = 0;
  std::string baseMeta;
  std::vector<uint8_t> compressed;  // reused by FRM2 decodes
  std::vector<uint16_t> trialDepth;  // FRM2 blocks tried while recovering
  PcvDamage* damage = nullptr;      // set while opening up to the damage

  void reset() {
    segments.clear();
    frames.clear();
    path.clear();
    baseMeta.clear();
    // Leaves error, progress, cancelled and damage as they are; callers set those themselves.
    complete = false;
  }

  bool failOpen() {
    reset();
    progress = nullptr;
    return false;
  }

  // False when the callback asks to stop; the open is then cancelled.
  bool reportProgress(uint64_t done, size_t segment) {
    // Reports bytes scanned so far against the size of all segments, with a one-based segment
    // number.
    if (!progress || progress(done, totalBytes, segment + 1, segments.size())) return true;
    cancelled = true;
    error = kCancelled;
    return false;
  }

  bool addSegment(const std::string& segmentPath) {
    SegmentFile segment;
    segment.path = segmentPath;
    uint8_t header[kSegmentHeaderLength];
    // The file must be regular, hold at least 16 bytes and start with the segment magic.
    if (!segment.stream.open(segmentPath) || !segment.stream.readExact(0, header, sizeof header) ||
        std::memcmp(header, kSegmentMagic, kSegmentMagicLength) != 0)
      return false;
    segment.size = segment.stream.size();
    totalBytes += segment.size;
    segments.push_back(std::move(segment));
    return true;
  }

  std::vector<uint8_t> readBytes(size_t i, uint64_t offset, uint64_t length) const {
    if (i >= segments.size()) return {};
    const RawFile& file = segments[i].stream;
    // Bounds are checked against the file's size without overflow; an empty vector means the range
    // is outside the file or could not be read.
    if (offset > file.size() || length > file.size() - offset) return {};
    std::vector<uint8_t> bytes(static_cast<size_t>(length));
    if (!file.readExact(offset, bytes.data(), bytes.size())) return {};
    return bytes;
  }

  std::string readText(size_t i, uint64_t offset, uint32_t length) const {
    // A failed read gives a shorter string, which callers detect by comparing lengths.
    const std::vector<uint8_t> bytes = readBytes(i, offset, length);
    return std::string(bytes.begin(), bytes.end());
  }

  bool parseFrameHeaderAt(size_t i, uint64_t offset, FrameEntry& entry, uint64_t nextOffset,
                          bool cutTailCounts = false) const {
    const RawFile& file = segments[i].stream;
    uint8_t head[17];
    // Up to 17 bytes: the longest header of 16 plus the first metadata byte that determinePayload
    // inspects for FRM1.
    const size_t headLength = file.readSome(offset, head, sizeof head);
    FrameEntry parsed;
    if (headLength < 12 || !kindFromMagic(head, parsed.kind)) return false;
    parsed.segment = i;
    parsed.headerOffset = offset;
    parsed.metaLength = u32At(head + 4);
    parsed.depthLength = u32At(head + 8);
    uint64_t headerLength = 0;
    if (!determinePayload(file, offset, head, headLength, nextOffset, cutTailCounts, parsed, headerLength))
      return false;
    if (parsed.metaLength > kMaxMetaLength || parsed.depthLength > kMaxDepthLength ||
        parsed.payloadLength > kMaxPayloadLength ||
        (parsed.kind == Kind::Frm3 && parsed.payloadLength < parsed.depthLength))
      return false;
    parsed.metaOffset = offset + headerLength;
    parsed.payloadOffset = parsed.metaOffset + parsed.metaLength;
    // Metadata and payload must lie inside the file; the tests are ordered so none overflows.
    if (parsed.payloadOffset > file.size() || parsed.payloadLength > file.size() - parsed.payloadOffset) return false;
    entry = parsed;
    return true;
  }

  bool indexDescriptor(size_t segment, IndexLocation& location, RawFile& sidecarStream) const {
    const SegmentFile& file = segments[segment];
    Trailer trailer;
    if (file.size >= 40 && readTrailer(file.stream, trailer) &&
        std::memcmp(trailer.magic, kEmbeddedIndexMagic, sizeof kEmbeddedIndexMagic) == 0 && trailer.count != 0 &&
        trailer.indexOffset > 15 && trailerSpansIndex(trailer, file.size)) {
      location = {&file.stream, trailer.indexOffset, trailer.indexOffset, trailer.count};
      return true;
    }
    uint8_t magic[sizeof kSidecarIndexMagic];
    uint32_t count = 0;
    if (!sidecarStream.open(file.path + ".idx") || !sidecarStream.readExact(0, magic, sizeof magic) ||
        std::memcmp(magic, kSidecarIndexMagic, sizeof magic) != 0 || !readU32(sidecarStream, sizeof magic, count))
      return false;
    if (count == 0 || sidecarStream.size() != uint64_t{count} * 8 + kSidecarHeaderLength) return false;
    location = {&sidecarStream, kSidecarHeaderLength, file.size, count};
    return true;
  }

  bool readOffsets(const IndexLocation& location, std::vector<uint64_t>& offsets) const {
    // The count was checked against the size of the file that holds the offsets.
    std::vector<uint8_t> raw(size_t{location.count} * 8);
    if (!location.file->readExact(location.offsetsAt, raw.data(), raw.size())) return false;
    offsets.resize(location.count);
    for (size_t j = 0; j < offsets.size(); ++j) offsets[j] = u64At(raw.data() + 8 * j);
    return true;
  }

  bool scanSegmentByIndex(size_t i) {
    RawFile sidecar;
    IndexLocation location;
    if (!indexDescriptor(i, location, sidecar)) return false;
    std::vector<uint64_t> offsets;
    if (!readOffsets(location, offsets)) return false;
    for (size_t j = 0; j < offsets.size(); ++j) {
      const uint64_t lowest = j == 0 ? 16 : offsets[j - 1] + 1;
      // Offsets must start after the segment header, rise strictly and stay before dataEnd; any
      // other value rejects the whole index.
      if (offsets[j] < lowest || offsets[j] >= location.dataEnd) return false;
      if (j % kOffsetsPerProgress == 0 && !reportProgress(scannedBytes, i)) return false;
    }
    std::vector<FrameEntry> entries;
    // open scans a segment only while frames.size() < frameLimit, so this subtraction cannot wrap.
    entries.reserve(std::min<size_t>(offsets.size(), frameLimit - frames.size()));
    for (size_t j = 0; j < offsets.size() && frames.size() + entries.size() < frameLimit; ++j) {
      if (j % kFramesPerProgress == 0 && !reportProgress(scannedBytes + offsets[j], i)) return false;
      const uint64_t next = j + 1 < offsets.size() ? offsets[j + 1] : location.dataEnd;
      FrameEntry entry;
      // Each frame must end exactly where the next begins and the last at dataEnd, so the records
      // tile the data.
      if (!parseFrameHeaderAt(i, offsets[j], entry, next) || entry.end() != next) return false;
      entries.push_back(entry);
    }
    // Only an index the ordinary open takes whole is trusted; recovery then ends the recording at
    // its first frame that does not decode.
    const auto undecodable =
        damage ? std::find_if(entries.begin(), entries.end(), [this](const FrameEntry& entry) { return !decodes(entry); })
               : entries.end();
    // Entries join frames only after the whole index passed, so a rejected index leaves frames
    // unchanged.
    frames.insert(frames.end(), entries.begin(), undecodable);
    // noteDamage returns true, so the open goes on with the frames kept so far and stops before
    // the next segment.
    if (undecodable != entries.end()) return noteDamage(i, undecodable->headerOffset);
    return true;
  }

  bool scanSegmentSequential(size_t i) {
    const SegmentFile& file = segments[i];
    uint64_t dataEnd = file.size;
    Trailer trailer;
    if (readTrailer(file.stream, trailer) && std::memcmp(trailer.magic, kEmbeddedIndexMagic, 6) == 0 &&
        trailer.indexOffset >= 16 && trailerSpansIndex(trailer, file.size))
      dataEnd = trailer.indexOffset;
    for (uint64_t pos = kSegmentHeaderLength; pos < dataEnd && frames.size() < frameLimit;) {
      if (!reportProgress(scannedBytes + pos, i)) return false;
      FrameEntry entry;
      // With nextOffset 0, each record's end is judged by isFrameBoundary from the bytes after it.
      if (!parseFrameHeaderAt(i, pos, entry, 0) || entry.end() > dataEnd) {
        // An FRM2 record is told from a legacy one by what follows it, which a cut may have
        // spoilt; when recovering, a cut-short record after it is good enough.
        if (damage && dataEnd == file.size && parseFrameHeaderAt(i, pos, entry, 0, true) &&
            entry.end() < dataEnd && decodes(entry)) {
          frames.push_back(entry);
          return noteDamage(i, entry.end());
        }
        // Recovery gives up everything from this record on; an ordinary open fails with the
        // segment's path in the error.
        if (damage) return noteDamage(i, pos);
        error = kPcvCorruptTail + file.path;
        return false;
      }
      // In recovery a frame must decode to be kept.
      if (damage && !decodes(entry)) return noteDamage(i, pos);
      frames.push_back(entry);
      pos = entry.end();
    }
    return true;
  }

  // Everything from offset of segment i on is given up.
  bool noteDamage(size_t i, uint64_t offset) {
    damage->segmentPath = segments[i].path;
    damage->offset = offset;
    // E.g. a 1000-byte segment damaged at 600, followed by two 500-byte segments, loses 400 + 1000
    // = 1400 bytes.
    damage->bytesLost = segments[i].size - offset;
    for (size_t later = i + 1; later < segments.size(); ++later) damage->bytesLost += segments[later].size;
    return true;
  }

  // Segment files from `first` on that cannot be read as segments end the recording there.
  static PcvDamage unreadableSegments(const std::vector<std::string>& paths, size_t first) {
    PcvDamage lost;
    lost.segmentPath = paths[first];
    for (size_t i = first; i < paths.size(); ++i) {
      std::error_code ignored;
      const uintmax_t size = fs::file_size(paths[i], ignored);
      // A file whose size cannot be read adds nothing.
      if (!ignored) lost.bytesLost += size;
    }
    return lost;
  }

  bool scanSegment(size_t i) {
    const size_t before = frames.size();
    if (scanSegmentByIndex(i)) return true;
    // Drops whatever the index pass left, so the sequential scan starts from the same frame count.
    frames.resize(before);
    // A cancel during the index pass is not followed by a sequential scan.
    if (cancelled) return false;
    return scanSegmentSequential(i);
  }

  bool open(const std::string& openPath, Progress newProgress, size_t newFrameLimit) {
    reset();
    progress = std::move(newProgress);
    frameLimit = newFrameLimit;
    cancelled = false;
    // Any failure below without a more specific message reports this one.
    error = kOpenFailed;
    totalBytes = 0;
    scannedBytes = 0;
    const std::vector<std::string> paths = collectRelatedFiles(openPath);
    if (paths.empty()) return failOpen();
    PcvDamage segmentsLost;
    for (size_t i = 0; i < paths.size(); ++i) {
      if (addSegment(paths[i])) continue;
      // In recovery the first segment must still open; a later unreadable one cuts the recording
      // there.
      if (!damage || i == 0) return failOpen();
      segmentsLost = unreadableSegments(paths, i);
      break;
    }
    for (size_t i = 0; i < segments.size() && frames.size() < frameLimit; ++i) {
      // Once a segment records damage, later segments are not scanned; noteDamage already counted
      // their bytes as lost.
      if (damage && damage->damaged()) break;
      if (!reportProgress(scannedBytes, i)) return failOpen();
      if (!scanSegment(i)) return failOpen();
      scannedBytes += segments[i].size;
    }
    progress = nullptr;
    trialDepth = {};
    // Damage inside a scanned segment takes precedence; otherwise any unreadable segments become
    // the damage.
    if (damage && !damage->damaged()) *damage = segmentsLost;
    if (frames.empty()) {
      if (damage && damage->damaged()) error = kPcvCorruptTail + damage->segmentPath;
      // No frames means failure even in recovery, then with the damaged segment's path in the
      // error.
      return failOpen();
    }
    if (damage) damage->readableFrames = frames.size();
    path = openPath;
    // Frame 0's metadata becomes the base metadata that readFrame uses for default intrinsics.
    baseMeta = readText(frames[0].segment, frames[0].metaOffset, frames[0].metaLength);
    // A limited open knows only part of the recording, so it is never complete.
    complete = frameLimit == kNoFrameLimit;
    error.clear();
    return true;
  }

  bool readMeta(size_t index, std::string& text) const {
    text.clear();
    if (index >= frames.size()) return false;
    const FrameEntry& entry = frames[index];
    text = readText(entry.segment, entry.metaOffset, entry.metaLength);
    // The length test catches a read that fell short.
    return text.size() == entry.metaLength;
  }

  bool failFrameIndex(size_t index) {
    error = kFrameOutOfRange + std::to_string(index);
    return false;
  }

  bool failInSegment(const char* reason, const FrameEntry& entry) {
    error = reason + segments[entry.segment].path;
    return false;
  }

  static bool depthLengthUsable(const FrameEntry& entry) {
    // Samples are 16-bit, so a zero or odd length cannot be depth.
    return entry.depthLength != 0 && entry.depthLength % 2 == 0;
  }

  // Checked before the depth buffer is allocated: a header may claim 64 MiB for a block of a few bytes.
  static bool blockCanHoldDepth(const FrameEntry& entry) {
    return entry.kind != Kind::Frm2 || entry.depthLength <= kLz4MaxExpansion * entry.payloadLength;
  }

  // Reads depthLength bytes of samples into depth.
  bool readDepth(const FrameEntry& entry, uint16_t* depth) {
    const RawFile& file = segments[entry.segment].stream;
    if (entry.kind != Kind::Frm2) {
      if (!file.readExact(entry.payloadOffset, depth, entry.depthLength))
        return failInSegment(kDepthIncomplete, entry);
      return true;
    }
    compressed.resize(entry.payloadLength);
    if (!file.readExact(entry.payloadOffset, compressed.data(), compressed.size()))
      return failInSegment(kDepthIncomplete, entry);
    // The output capacity is depthLength, so a block cannot write past depth; the produced count
    // must then match it exactly.
    const int produced = LZ4_decompress_safe(reinterpret_cast<const char*>(compressed.data()),
                                             reinterpret_cast<char*>(depth), static_cast<int>(compressed.size()),
                                             static_cast<int>(entry.depthLength));
    if (produced < 0) return failInSegment(kLz4Failed, entry);
    if (static_cast<uint32_t>(produced) != entry.depthLength) return failInSegment(kDecompressedLengthWrong, entry);
    return true;
  }

  // Whether readFrame decodes the frame; recovery counts no other. Once the header parsed, its
  // metadata and raw depth lie within the file, so only an FRM2 block has to be tried.
  bool decodes(const FrameEntry& entry) {
    if (!depthLengthUsable(entry) || !blockCanHoldDepth(entry)) return false;
    if (entry.kind != Kind::Frm2) return true;
    // trialDepth only grows here and is released at the end of open, so repeated trials reuse one
    // buffer.
    if (trialDepth.size() < entry.depthLength / 2) trialDepth.resize(entry.depthLength / 2);
    return readDepth(entry, trialDepth.data());
  }

  bool readFrame(size_t index, FrameData& frame, bool withRgb) {
    if (index >= frames.size()) return failFrameIndex(index);
    const FrameEntry& entry = frames[index];
    if (!depthLengthUsable(entry)) return failInSegment(kBadDepthLength, entry);
    // frame is reset only after the index and depth-length checks, so those failures leave the
    // caller's frame untouched.
    frame = FrameData();
    frame.kind = kindName(entry.kind);
    frame.metaJson = readText(entry.segment, entry.metaOffset, entry.metaLength);
    if (frame.metaJson.size() != entry.metaLength) return failInSegment(kMetaUnreadable, entry);
    if (!blockCanHoldDepth(entry)) return failInSegment(kDecompressedLengthWrong, entry);
    std::vector<uint16_t> depth(entry.depthLength / 2);
    if (!readDepth(entry, depth.data())) return false;
    // The bytes after the depth in an FRM3 payload go to rgbJpeg, and only when withRgb is set.
    if (withRgb && entry.kind == Kind::Frm3 && entry.depthLength < entry.payloadLength)
      frame.rgbJpeg = readBytes(entry.segment, entry.payloadOffset + entry.depthLength,
                                entry.payloadLength - entry.depthLength);
    samplesFromLittleEndian(depth);
    frame.depth = std::move(depth);
    // Base metadata first, then the frame's own, so the frame's values win.
    fillIntrinsicsFromMeta(baseMeta, frame);
    fillIntrinsicsFromMeta(frame.metaJson, frame);
    const uint64_t samples = frame.depth.size();
    // When the claimed size disagrees with the samples, 640 columns are assumed: 307200 samples
    // give 640 x 480, and 1000 samples, not a multiple of 640, give 1000 x 1.
    if (samples != uint64_t{frame.width} * frame.height) {
      frame.width = 640;
      frame.height = static_cast<uint32_t>(samples / 640);
      if (samples % 640 != 0) {
        frame.width = static_cast<uint32_t>(samples);
        frame.height = 1;
      }
    }
    error.clear();
    return true;
  }

  // Header of the frame at index position `position` of a located index, required to end by the data end.
  bool parseIndexedFrame(size_t s, const IndexLocation& location, uint32_t position, FrameEntry& entry) const {
    uint64_t offset = 0;
    if (!readU64(*location.file, location.offsetsAt + uint64_t{position} * 8, offset)) return false;
    // Offsets inside the segment header or at or past the data end are rejected.
    if (offset <= 15 || offset >= location.dataEnd) return false;
    return parseFrameHeaderAt(s, offset, entry, 0) && entry.end() <= location.dataEnd;
  }

  bool fail(const char* message) {
    error = message;
    return false;
  }

  bool preview(const std::string& previewPath, size_t index, FrameData& frame, const Progress& previewProgress,
               size_t* totalFrames, std::string* lastMeta) {
    if (totalFrames) *totalFrames = 0;
    if (lastMeta) lastMeta->clear();
    // This path's full index is already in memory, so the frame is read from it directly.
    if (complete && path == previewPath) {
      const size_t n = segments.size();
      if (previewProgress && !previewProgress(1, 1, n, n)) return fail(kCancelled);
      reportWhole(totalFrames, lastMeta);
      return readFrame(index, frame, false);
    }
    // Otherwise the old state is dropped and a one-frame index is built below.
    reset();
    error.clear();
    const std::vector<std::string> paths = collectRelatedFiles(previewPath);
    const size_t n = paths.size();
    size_t framesBefore = 0;
    bool found = false;
    FrameEntry wanted;
    for (size_t s = 0; s < n; ++s) {
      if (previewProgress && !previewProgress(s, n, s + 1, n)) return fail(kCancelled);
      if (!addSegment(paths[s])) return fail(kOpenFailed);
      FrameEntry first;
      // The first record at byte 16 of each segment must parse before its index is trusted;
      // segment 0's supplies the base metadata.
      if (!parseFrameHeaderAt(s, kSegmentHeaderLength, first, 0)) return fail(kOpenFailed);
      if (s == 0) baseMeta = readText(0, first.metaOffset, first.metaLength);
      RawFile sidecar;
      IndexLocation location;
      // Any segment without a usable index sends the whole preview through a normal open.
      if (!indexDescriptor(s, location, sidecar)) return previewByOpening(previewPath, index, frame, previewProgress,
                                                                          totalFrames, lastMeta);
      // Frames are located by subtracting earlier segments' counts: with counts 100 and 50, index
      // 120 is entry 20 of segment 1.
      if (!found && index >= framesBefore && index - framesBefore < location.count) {
        if (!parseIndexedFrame(s, location, static_cast<uint32_t>(index - framesBefore), wanted))
          return fail(kOpenFailed);
        found = true;
      }
      if (lastMeta && s + 1 == n) {
        FrameEntry last;
        if (!parseIndexedFrame(s, location, location.count - 1, last)) return fail(kOpenFailed);
        *lastMeta = readText(s, last.metaOffset, last.metaLength);
      }
      framesBefore += location.count;
    }
    if (totalFrames) *totalFrames = framesBefore;
    if (!found) return failFrameIndex(index);
    // frames then holds only the wanted entry at position 0 and complete stays false, so a later
    // preview of this path does not take the fast path.
    frames.assign(1, wanted);
    path = previewPath;
    return readFrame(0, frame, false);
  }

  bool previewByOpening(const std::string& previewPath, size_t index, FrameData& frame, const Progress& previewProgress,
                        size_t* totalFrames, std::string* lastMeta) {
    // Index 0 needs only the first frame, so the open stops after one; that open is not complete
    // and reports no total or last metadata.
    if (!open(previewPath, previewProgress, index == 0 ? 1 : kNoFrameLimit)) return false;
    if (index >= frames.size()) return failFrameIndex(index);
    if (complete) reportWhole(totalFrames, lastMeta);
    return readFrame(index, frame, false);
  }

  void reportWhole(size_t* totalFrames, std::string* lastMeta) const {
    if (totalFrames) *totalFrames = frames.size();
    if (lastMeta && !frames.empty()) readMeta(frames.size() - 1, *lastMeta);
  }
};

PcvReader::PcvReader() : impl_(std::make_unique<Impl>()) {}
PcvReader::~PcvReader() = default;
// The moved-from reader gets a fresh Impl, so it stays usable.
PcvReader::PcvReader(PcvReader&& other) noexcept : impl_(std::make_unique<Impl>()) { impl_.swap(other.impl_); }
PcvReader& PcvReader::operator=(PcvReader&& other) noexcept {
  impl_.swap(other.impl_);
  return *this;
}

bool PcvReader::open(const std::string& path, Progress progress, size_t frameLimit) {
  try {
    return impl_->open(path, std::move(progress), frameLimit);
  } catch (...) {
    // An exception becomes the generic open error and an empty reader.
    impl_->error = kOpenFailed;
    return impl_->failOpen();
  }
}

bool PcvReader::openReadable(const std::string& path, PcvDamage& damage, Progress progress) {
  damage = PcvDamage();
  // damage is pointed at only for this call, so an ordinary open never records damage.
  impl_->damage = &damage;
  const bool opened = open(path, std::move(progress));
  impl_->damage = nullptr;
  return opened;
}

void PcvReader::reset() { impl_->reset(); }
const std::string& PcvReader::error() const { return impl_->error; }
const std::string& PcvReader::path() const { return impl_->path; }
size_t PcvReader::segmentCount() const { return impl_->segments.size(); }
size_t PcvReader::frameCount() const { return impl_->frames.size(); }
const std::string& PcvReader::baseMetaJson() const { return impl_->baseMeta; }

bool PcvReader::readFrame(size_t index, FrameData& frame, bool withRgb) {
  try {
    return impl_->readFrame(index, frame, withRgb);
  } catch (...) {
    impl_->error = kFrameReadFailed;
    return false;
  }
}

bool PcvReader::readMeta(size_t index, std::string& text) {
  try {
    return impl_->readMeta(index, text);
  } catch (...) {
    text.clear();
    return false;
  }
}

bool PcvReader::hasRgb(size_t index) const {
  if (index >= impl_->frames.size()) return false;
  const FrameEntry& entry = impl_->frames[index];
  // An FRM3 payload longer than its depth carries RGB bytes.
  return entry.kind == Kind::Frm3 && entry.depthLength < entry.payloadLength;
}

bool PcvReader::readFrameRecord(size_t index, std::vector<uint8_t>& bytes) {
  bytes.clear();
  if (index >= impl_->frames.size()) return false;
  const FrameEntry& entry = impl_->frames[index];
  try {
    // The whole record: header, metadata and payload.
    bytes = impl_->readBytes(entry.segment, entry.headerOffset, entry.end() - entry.headerOffset);
  } catch (...) {
    bytes.clear();
  }
  return !bytes.empty();
}

bool PcvReader::readSegmentHeader(std::vector<uint8_t>& bytes) {
  // The header of segment 0; false when no segment is open.
  bytes = impl_->readBytes(0, 0, kSegmentHeaderLength);
  return bytes.size() == kSegmentHeaderLength;
}

bool PcvReader::preview(const std::string& path, size_t index, FrameData& frame, Progress progress,
                        size_t* totalFrames, std::string* lastMeta) {
  try {
    return impl_->preview(path, index, frame, progress, totalFrames, lastMeta);
  } catch (...) {
    impl_->error = kOpenFailed;
    return false;
  }
}

// Splits at the last underscore when only digits follow it: "video_3_12" gives "video_3" and "12".
bool splitNumberedStem(const std::string& name, std::string& prefix, std::string& digits) {
  const size_t underscore = name.rfind('_');
  if (underscore == std::string::npos || !allDigits(name, underscore + 1)) return false;
  // A newline or carriage return before the last underscore rejects the name.
  if (name.find_first_of("\n\r") < underscore) return false;
  prefix = name.substr(0, underscore);
  digits = name.substr(underscore + 1);
  return true;
}

bool isCameraRecordingStem(const std::string& stem) {
  static const std::string kPrefix = "video_";
  // True for "video_" followed only by digits, such as "video_3", and false for "video_3_0".
  return stem.compare(0, kPrefix.size(), kPrefix) == 0 && allDigits(stem, kPrefix.size());
}
