/*
 * Tests PcvReader, which opens a depth recording made of one or more ".pcv" segments, builds a
 * frame index across them, and decodes single frames on demand. Opening finds sibling segments by
 * name, orders them by number, and indexes each one with its embedded index, then a ".idx"
 * sidecar, then a sequential scan of frame headers. A damaged tail fails the open unless a frame
 * limit stops the scan earlier. readFrame, readMeta and hasRgb answer from the held index, and
 * error() keeps the last fault's message. preview opens only as much as one frame needs. Segment
 * bytes come from the pcvwrite helpers or from hand-built records.
 */
#include "common_test_support.h"
#include "pcv_reader.h"

#include <gtest/gtest.h>
#include <lz4.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>
#include <tuple>
#include <vector>

#include "pcv_writer.h"

namespace fs = std::filesystem;
using pcvwrite::FrameKind;
using pcvwrite::IndexStyle;
using Bytes = std::vector<uint8_t>;

namespace {

// These are the exact strings error() must return. The corrupt-tail, metadata, depth and LZ4
// messages are followed by the segment path, the out-of-range message by the frame index, and the
// open-failure and cancel messages stand alone.
const std::string kOpenFailed = "无法打开录像或分卷";
const std::string kCancelled = "加载已取消";
const std::string kCorruptTail = "帧数据损坏或录制尾部不完整：";
const std::string kFrameOutOfRange = "帧序号超出范围：";
const std::string kBadDepthLength = "深度数据长度无效：";
const std::string kMetaUnreadable = "无法读取帧元数据：";
const std::string kDepthIncomplete = "深度数据不完整：";
const std::string kLz4Failed = "LZ4 解压失败：";
const std::string kDecompressedLengthWrong = "解压后的深度数据长度不符：";
using testsupport::TempFolder;

// Samples run 1000, 1001, … so decoded depth can be compared sample by sample. The last sample,
// 1000 + samples − 1, shows how many samples were decoded.
pcvwrite::Frame makeFrame(FrameKind kind, const std::string& meta, size_t samples = 8, Bytes rgb = {}) {
  pcvwrite::Frame frame;
  frame.kind = kind;
  frame.metaJson = meta;
  for (size_t i = 0; i < samples; ++i) frame.depth.push_back(static_cast<uint16_t>(1000 + i));
  frame.rgbJpeg = std::move(rgb);
  return frame;
}

// Metadata such as {"i":3} names each frame, so the list of metas shows which frames an index or
// scan found and in what order.
std::string indexMeta(size_t i) { return "{\"i\":" + std::to_string(i) + "}"; }

std::vector<pcvwrite::Frame> numberedFrames(size_t count, FrameKind kind = FrameKind::Frm1) {
  std::vector<pcvwrite::Frame> frames;
  for (size_t i = 0; i < count; ++i) frames.push_back(makeFrame(kind, indexMeta(i)));
  return frames;
}

Bytes concat(Bytes a, const Bytes& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// Four magic characters followed by each field written through appendU32. This lets tests write
// frame headers that the writer would never produce.
Bytes header(const char* magic, std::vector<uint32_t> fields) {
  Bytes out(magic, magic + 4);
  for (uint32_t field : fields) pcvwrite::appendU32(out, field);
  return out;
}

// Each sample is the two bytes i and 0x10. Read low byte first, sample 1 is 0x1001, which the
// legacy-header test checks to confirm where depth starts and its byte order.
Bytes depthBytes(size_t samples) {
  Bytes out;
  for (size_t i = 0; i < samples; ++i) {
    out.push_back(static_cast<uint8_t>(i));
    out.push_back(0x10);
  }
  return out;
}

Bytes text(const std::string& s) { return Bytes(s.begin(), s.end()); }

// A segment of the given records, each at its own offset.
pcvwrite::Segment segmentOf(const std::vector<Bytes>& records) {
  pcvwrite::Segment segment;
  for (const Bytes& record : records) segment.addRaw(record);
  return segment;
}

// A failed readMeta is flagged, but its string is still appended, so positions in the result stay
// aligned with frame indexes.
std::vector<std::string> metasOf(PcvReader& reader) {
  std::vector<std::string> metas;
  for (size_t i = 0; i < reader.frameCount(); ++i) {
    std::string meta;
    EXPECT_TRUE(reader.readMeta(i, meta));
    metas.push_back(meta);
  }
  return metas;
}

// ---------------------------------------------------------------------------------------------
// Segment discovery

struct DiscoveryCase {
  const char* name;
  std::vector<std::string> files;  // each gets one frame whose metadata is its own file name
  // The file passed to open. In the camera cases it does not exist; it only selects the
  // camera-style segments.
  std::string opened;
  std::vector<std::string> expectedOrder;  // empty: refused
};

TEST(PcvReaderDiscovery, FindsAndOrdersSegmentsOrRefusesTheRecording) {
  // Numbers are compared as integers, so r_10 follows r_9. The numbers must run on without a gap
  // or a repeat, or the whole recording is refused, and name_01 counts as 1. Files that do not
  // match base_digits.pcv in lower case are ignored, and a number too large for 32 bits is skipped
  // rather than failing. video_N names may start at number 0 with no main file, but every other
  // name needs its main file.
  const std::vector<DiscoveryCase> cases = {
      {"any segment opens the whole recording", {"name.pcv", "name_1.pcv", "name_2.pcv"}, "name_1.pcv",
       {"name.pcv", "name_1.pcv", "name_2.pcv"}},
      {"numbers sort as numbers",
       {"r.pcv", "r_1.pcv", "r_2.pcv", "r_3.pcv", "r_4.pcv", "r_5.pcv", "r_6.pcv", "r_7.pcv", "r_8.pcv", "r_9.pcv",
        "r_10.pcv"},
       "r.pcv",
       {"r.pcv", "r_1.pcv", "r_2.pcv", "r_3.pcv", "r_4.pcv", "r_5.pcv", "r_6.pcv", "r_7.pcv", "r_8.pcv", "r_9.pcv",
        "r_10.pcv"}},
      {"gap", {"name.pcv", "name_2.pcv"}, "name.pcv", {}},
      {"name_01 beside name_1 repeats number 1", {"name.pcv", "name_1.pcv", "name_01.pcv"}, "name.pcv", {}},
      {"name_01 alone is number 1", {"name.pcv", "name_01.pcv"}, "name_01.pcv", {"name.pcv", "name_01.pcv"}},
      {"lone name_2 is its own recording", {"name_2.pcv"}, "name_2.pcv", {"name_2.pcv"}},
      {"unrelated files are ignored", {"name.pcv", "name_1.pcv", "name_x.pcv", "other.pcv", "name_1_2.pcv"},
       "name.pcv", {"name.pcv", "name_1.pcv"}},
      {"upper-case extension", {"X.PCV"}, "X.PCV", {}},
      {"number too large for 32 bits is skipped", {"big.pcv", "big_99999999999.pcv"}, "big.pcv", {"big.pcv"}},
      {"camera segments open under their listed name", {"video_3_1.pcv", "video_3_0.pcv", "video_3_2.pcv"},
       "video_3.pcv", {"video_3_0.pcv", "video_3_1.pcv", "video_3_2.pcv"}},
      {"camera segments with a gap", {"video_3_0.pcv", "video_3_2.pcv"}, "video_3.pcv", {}},
      {"camera segments without number 0", {"video_3_1.pcv", "video_3_2.pcv"}, "video_3.pcv", {}},
      {"camera segment opened by its own name", {"video_3_0.pcv", "video_3_1.pcv"}, "video_3_0.pcv",
       {"video_3_0.pcv"}},
      {"other names need their main file", {"take_0.pcv", "take_1.pcv"}, "take.pcv", {}},
      {"camera name with a suffix", {"video_3x_0.pcv"}, "video_3x.pcv", {}},
  };
  // A fresh folder per case keeps one case's files out of the next case's discovery. Each file's
  // single frame carries its own name as metadata, so metasOf shows the order in which segments
  // were joined.
  for (const DiscoveryCase& c : cases) {
    SCOPED_TRACE(c.name);
    TempFolder folder;
    for (const std::string& file : c.files) {
      pcvwrite::Segment segment;
      segment.add(makeFrame(FrameKind::Frm1, file));
      ASSERT_TRUE(pcvwrite::writeFile(folder.file(file), segment.bytes));
    }
    PcvReader reader;
    const bool opened = reader.open(folder.file(c.opened));
    // Every kind of refusal gives the same open-failure message and leaves no segments.
    if (c.expectedOrder.empty()) {
      EXPECT_FALSE(opened);
      EXPECT_EQ(reader.error(), kOpenFailed);
      EXPECT_EQ(reader.segmentCount(), 0u);
      continue;
    }
    ASSERT_TRUE(opened) << reader.error();
    EXPECT_EQ(reader.error(), "");
    // path() reports the name that was opened, even in the camera cases where that file does not
    // exist.
    EXPECT_EQ(reader.path(), folder.file(c.opened));
    EXPECT_EQ(reader.segmentCount(), c.expectedOrder.size());
    EXPECT_EQ(metasOf(reader), c.expectedOrder);
    // baseMetaJson is the metadata of frame 0 of the first segment in order.
    EXPECT_EQ(reader.baseMetaJson(), c.expectedOrder.front());
  }
}

TEST(PcvReaderDiscovery, RefusesWhatIsNotARecording) {
  TempFolder folder;
  pcvwrite::Segment good;
  good.add(makeFrame(FrameKind::Frm1, "{}"));
  Bytes wrongMagic = good.bytes;
  // Changes one byte of the segment's magic.
  wrongMagic[3] = 'x';
  ASSERT_TRUE(pcvwrite::writeFile(folder.file("magic.pcv"), wrongMagic));
  // Frames start at offset 16, so 15 bytes leave even the segment header incomplete.
  ASSERT_TRUE(pcvwrite::writeFile(folder.file("short.pcv"), Bytes(good.bytes.begin(), good.bytes.begin() + 15)));
  // A segment header with no frames is refused.
  ASSERT_TRUE(pcvwrite::writeFile(folder.file("empty.pcv"), pcvwrite::segmentHeader()));
  ASSERT_TRUE(fs::create_directory(folder.file("folder.pcv")));
  // bad.pcv is valid on its own, but its sibling bad_1.pcv has a broken magic, so the whole
  // recording is refused.
  ASSERT_TRUE(pcvwrite::writeFile(folder.file("bad.pcv"), good.bytes));
  ASSERT_TRUE(pcvwrite::writeFile(folder.file("bad_1.pcv"), wrongMagic));

  // missing.pcv was never created.
  for (const char* name : {"magic.pcv", "short.pcv", "empty.pcv", "folder.pcv", "missing.pcv", "bad.pcv"}) {
    SCOPED_TRACE(name);
    PcvReader reader;
    EXPECT_FALSE(reader.open(folder.file(name)));
    EXPECT_EQ(reader.error(), kOpenFailed);
    EXPECT_EQ(reader.segmentCount(), 0u);
    EXPECT_EQ(reader.frameCount(), 0u);
  }
}

TEST(PcvReaderDiscovery, RefusesAnUnreadableSegment) {
  if (geteuid() == 0) GTEST_SKIP() << "root reads files whatever their mode";
  TempFolder folder;
  pcvwrite::Segment segment;
  segment.add(makeFrame(FrameKind::Frm1, "{}"));
  const std::string path = folder.file("locked.pcv");
  ASSERT_TRUE(pcvwrite::writeFile(path, segment.bytes));
  // Mode 0 leaves the segment visible to discovery but unreadable to this user, so the open must
  // fail.
  ASSERT_EQ(chmod(path.c_str(), 0), 0);
  PcvReader reader;
  EXPECT_FALSE(reader.open(path));
  EXPECT_EQ(reader.error(), kOpenFailed);
}

// ---------------------------------------------------------------------------------------------
// Indexes and the sequential scan

struct IndexCase {
  const char* name;
  // Builds the segment bytes and (when non-empty) the sidecar bytes.
  std::function<void(Bytes& segment, Bytes& sidecar)> build;
  size_t expectedFrames;  // 0: the open fails with the corrupt-tail message
};

// Three frames whose embedded index lists only the last two, so an accepted index shows as two frames.
void embeddedSkippingFirst(Bytes& bytes, Bytes&) {
  pcvwrite::Segment segment;
  for (const auto& frame : numberedFrames(3)) segment.add(frame);
  // Drops frame 0's offset. A reader that used this index finds 2 frames, while a scan would find
  // all 3.
  const std::vector<uint64_t> offsets(segment.frameOffsets.begin() + 1, segment.frameOffsets.end());
  // The trailer is given the offset where the frame data ends and the index begins.
  bytes = concat(segment.bytes, pcvwrite::embeddedIndex(offsets, segment.bytes.size()));
}

// The sidecar counterpart: an accepted sidecar shows as two frames.
void sidecarSkippingFirst(Bytes& bytes, Bytes& sidecar) {
  pcvwrite::Segment segment;
  for (const auto& frame : numberedFrames(3)) segment.add(frame);
  sidecar = pcvwrite::sidecarIndex({segment.frameOffsets.begin() + 1, segment.frameOffsets.end()});
  bytes = segment.bytes;
}

void patchU64(Bytes& bytes, size_t at, uint64_t value) {
  for (int i = 0; i < 8; ++i) bytes[at + i] = static_cast<uint8_t>(value >> (8 * i));
}

uint64_t u64At(const Bytes& bytes, size_t at) {
  uint64_t value = 0;
  for (int i = 7; i >= 0; --i) value = value << 8 | bytes[at + i];
  return value;
}

TEST(PcvReaderIndex, UsesValidIndexesAndScansWhenTheyFail) {
  // The expected count shows which path ran: 2 means the index was used, 3 means it was refused
  // and the frames were scanned, and 0 means the open failed with the corrupt-tail message. The
  // embedded index ends in a 24-byte trailer, and the two listed offsets sit just before it. The
  // sidecar has 12 header bytes, with a count at byte 8, followed by 8 bytes per offset starting
  // at byte 12.
  const std::vector<IndexCase> cases = {
      {"valid embedded index", embeddedSkippingFirst, 2},
      {"embedded magic off by one byte: sequential scan up to the trailer",
       [](Bytes& b, Bytes& s) {
         embeddedSkippingFirst(b, s);
         // Changes the byte just before the last 16. The case name calls this the magic, and the
         // scan must still stop at the trailer and find 3 frames.
         b[b.size() - 17] = 1;
       },
       3},
      {"embedded indexOffset off by one: nothing marks the data end",
       [](Bytes& b, Bytes& s) {
         embeddedSkippingFirst(b, s);
         // The u64 in the trailer that the case calls indexOffset no longer matches where the
         // frames end. The scan then runs into the index bytes, and the open fails.
         patchU64(b, b.size() - 16, u64At(b, b.size() - 16) + 1);
       },
       0},
      {"embedded offsets not increasing",
       [](Bytes& b, Bytes& s) {
         embeddedSkippingFirst(b, s);
         // Swaps the two listed offsets so they decrease, which must make the index unusable.
         const size_t first = b.size() - 24 - 16;
         const uint64_t a = u64At(b, first), c = u64At(b, first + 8);
         patchU64(b, first, c);
         patchU64(b, first + 8, a);
       },
       3},
      {"embedded offset pointing one byte into a frame",
       [](Bytes& b, Bytes& s) {
         embeddedSkippingFirst(b, s);
         // Moves the second listed offset one byte past a frame start, so it no longer points at a
         // frame header.
         const size_t second = b.size() - 24 - 8;
         patchU64(b, second, u64At(b, second) + 1);
       },
       3},
      {"embedded offset before the frames",
       [](Bytes& b, Bytes& s) {
         embeddedSkippingFirst(b, s);
         // Offset 15 lies inside the segment header, before the first frame at 16.
         patchU64(b, b.size() - 24 - 16, 15);
       },
       3},
      {"embedded count 0: sequential scan up to the trailer",
       [](Bytes& b, Bytes&) {
         pcvwrite::Segment segment;
         for (const auto& frame : numberedFrames(3)) segment.add(frame);
         // An index with no offsets is not used, but the scan still ends at its trailer.
         b = concat(segment.bytes, pcvwrite::embeddedIndex({}, segment.bytes.size()));
       },
       3},
      {"embedded index wins over the sidecar",
       [](Bytes& b, Bytes& s) {
         embeddedSkippingFirst(b, s);
         // A sidecar listing one frame at 16. The reader still reports the embedded index's 2
         // frames, so the embedded index wins.
         s = pcvwrite::sidecarIndex({16});
       },
       2},
      {"valid sidecar", sidecarSkippingFirst, 2},
      {"sidecar one byte too long",
       [](Bytes& b, Bytes& s) {
         sidecarSkippingFirst(b, s);
         // One extra byte, so the length is no longer 12 + 8 × count.
         s.push_back(0);
       },
       3},
      {"sidecar count larger than its offsets",
       [](Bytes& b, Bytes& s) {
         sidecarSkippingFirst(b, s);
         // The count claims 3 offsets, but only two follow.
         s[8] = 3;
       },
       3},
      {"sidecar count 0",
       [](Bytes& b, Bytes& s) {
         sidecarSkippingFirst(b, s);
         // Only the 12 header bytes remain, with a count of 0.
         s = Bytes(s.begin(), s.begin() + 12);
         s[8] = 0;
       },
       3},
      {"sidecar wrong magic",
       [](Bytes& b, Bytes& s) {
         sidecarSkippingFirst(b, s);
         // Alters a byte in the sidecar's leading magic.
         s[5] = '2';
       },
       3},
      {"sidecar offsets repeating",
       [](Bytes& b, Bytes& s) {
         sidecarSkippingFirst(b, s);
         // The second offset is set equal to the first, so the offsets no longer strictly
         // increase.
         patchU64(s, 20, u64At(s, 12));
       },
       3},
  };
  for (const IndexCase& c : cases) {
    SCOPED_TRACE(c.name);
    TempFolder folder;
    Bytes bytes, sidecar;
    c.build(bytes, sidecar);
    const std::string path = folder.file("rec.pcv");
    ASSERT_TRUE(pcvwrite::writeFile(path, bytes));
    // Builders that write no sidecar leave it empty, and then no ".idx" file is created.
    if (!sidecar.empty()) {
      ASSERT_TRUE(pcvwrite::writeFile(path + ".idx", sidecar));
    }
    PcvReader reader;
    const bool opened = reader.open(path);
    if (c.expectedFrames == 0) {
      EXPECT_FALSE(opened);
      // The corrupt-tail message ends with the path of the failing segment.
      EXPECT_EQ(reader.error(), kCorruptTail + path);
      EXPECT_EQ(reader.frameCount(), 0u);
      continue;
    }
    ASSERT_TRUE(opened) << reader.error();
    ASSERT_EQ(reader.frameCount(), c.expectedFrames);
    // Indexes in these cases omit leading frames, so the expected metas start at 3 −
    // expectedFrames. A count of 2 expects {"i":1} and {"i":2}.
    const size_t firstListed = 3 - c.expectedFrames;
    std::vector<std::string> expected;
    for (size_t i = firstListed; i < 3; ++i) expected.push_back(indexMeta(i));
    EXPECT_EQ(metasOf(reader), expected);
    EXPECT_EQ(reader.baseMetaJson(), expected.front());
  }
}

TEST(PcvReaderIndex, MultiSegmentRecordingsOfEveryIndexStyleAndKind) {
  for (IndexStyle style : {IndexStyle::None, IndexStyle::Embedded, IndexStyle::Sidecar}) {
    for (FrameKind kind : {FrameKind::Frm1, FrameKind::Frm2, FrameKind::Frm3}) {
      SCOPED_TRACE(testing::Message() << "style " << static_cast<int>(style) << " kind " << static_cast<int>(kind));
      TempFolder folder;
      const std::string base = folder.file("walk");
      // Seven frames at 3 per segment give segments of 3, 3 and 1.
      ASSERT_TRUE(pcvwrite::writeRecording(base, numberedFrames(7, kind), 3, style));
      PcvReader reader;
      // Opening the last segment finds all three segments.
      ASSERT_TRUE(reader.open(base + "_2.pcv")) << reader.error();
      EXPECT_EQ(reader.segmentCount(), 3u);
      ASSERT_EQ(reader.frameCount(), 7u);
      for (size_t i = 0; i < 7; ++i) {
        FrameData frame;
        ASSERT_TRUE(reader.readFrame(i, frame, true));
        EXPECT_EQ(frame.metaJson, indexMeta(i));
        // The expected kind takes Frm1, Frm2 and Frm3 as 0, 1 and 2, giving "FRM1" to "FRM3".
        EXPECT_EQ(frame.kind, std::string("FRM") + char('1' + static_cast<int>(kind)));
        EXPECT_EQ(frame.depth, makeFrame(kind, "").depth);
      }
    }
  }
}

// Segments named video_N_0.pcv, video_N_1.pcv, ... with no video_N.pcv, each holding frames
// [first, first + count) and the given index style.
void writeCameraSegments(const TempFolder& folder, IndexStyle style, const std::vector<size_t>& counts) {
  // first carries frame numbers across segments, so counts {3, 3, 1} give frames {"i":0} to
  // {"i":6}.
  size_t first = 0;
  for (size_t s = 0; s < counts.size(); ++s) {
    pcvwrite::Segment segment;
    for (size_t i = 0; i < counts[s]; ++i) {
      segment.add(makeFrame(FrameKind::Frm3, indexMeta(first + i), 8, text("rgb")));
    }
    first += counts[s];
    // finish returns the sidecar bytes for the style, empty when the style writes none.
    const Bytes sidecar = segment.finish(style);
    const std::string path = folder.file("video_3_" + std::to_string(s) + ".pcv");
    ASSERT_TRUE(pcvwrite::writeFile(path, segment.bytes));
    if (!sidecar.empty()) {
      ASSERT_TRUE(pcvwrite::writeFile(path + ".idx", sidecar));
    }
  }
}

TEST(PcvReaderIndex, CameraSegmentsWithoutAMainFileIndexLikeAnyRecording) {
  for (IndexStyle style : {IndexStyle::None, IndexStyle::Embedded, IndexStyle::Sidecar}) {
    SCOPED_TRACE(testing::Message() << "style " << static_cast<int>(style));
    TempFolder folder;
    writeCameraSegments(folder, style, {3, 3, 1});
    PcvReader reader;
    // No video_3.pcv exists; that name only selects video_3_0.pcv onward.
    ASSERT_TRUE(reader.open(folder.file("video_3.pcv"))) << reader.error();
    EXPECT_EQ(reader.segmentCount(), 3u);
    ASSERT_EQ(reader.frameCount(), 7u);
    EXPECT_EQ(reader.baseMetaJson(), indexMeta(0));
    for (size_t i = 0; i < 7; ++i) {
      FrameData frame;
      ASSERT_TRUE(reader.readFrame(i, frame, true));
      EXPECT_EQ(frame.metaJson, indexMeta(i));
      // Every frame is FRM3 with a 3-byte "rgb" picture, so each one reports RGB.
      EXPECT_TRUE(reader.hasRgb(i));
    }
    FrameData preview;
    size_t total = 0;
    // A fresh reader previews frame 5, which lies in the second segment, and reports the total of
    // 7 across all segments.
    ASSERT_TRUE(PcvReader().preview(folder.file("video_3.pcv"), 5, preview, {}, &total, nullptr));
    EXPECT_EQ(preview.metaJson, indexMeta(5));
    EXPECT_EQ(total, 7u);
  }

  TempFolder damaged;
  writeCameraSegments(damaged, IndexStyle::None, {2, 2});
  const std::string last = damaged.file("video_3_1.pcv");
  // Cutting 3 bytes leaves the last frame of the last segment incomplete. With no index, the scan
  // fails and the message names that segment, not the name that was opened.
  fs::resize_file(last, fs::file_size(last) - 3);
  PcvReader reader;
  EXPECT_FALSE(reader.open(damaged.file("video_3.pcv")));
  EXPECT_EQ(reader.error(), kCorruptTail + last);
  EXPECT_EQ(reader.segmentCount(), 0u);
}

TEST(PcvReaderIndex, TruncatedTailFailsUnlessAFrameLimitStopsFirst) {
  TempFolder folder;
  pcvwrite::Segment segment;
  for (const auto& frame : numberedFrames(2, FrameKind::Frm2)) segment.add(frame);
  // A third frame is appended one byte short, giving a tail that no frame header can account for.
  const Bytes partial = pcvwrite::encodeFrame(makeFrame(FrameKind::Frm2, indexMeta(2)));
  const std::string path = folder.file("cut.pcv");
  ASSERT_TRUE(pcvwrite::writeFile(path, concat(segment.bytes, Bytes(partial.begin(), partial.end() - 1))));

  PcvReader reader;
  EXPECT_FALSE(reader.open(path));
  EXPECT_EQ(reader.error(), kCorruptTail + path);
  EXPECT_EQ(reader.frameCount(), 0u);

  // A limit of 1 stops the scan before the broken third frame, so the open succeeds. It also
  // clears the error left by the failed open above.
  ASSERT_TRUE(reader.open(path, {}, 1));
  EXPECT_EQ(reader.frameCount(), 1u);
  EXPECT_EQ(reader.error(), "");
  // A limit of 2 still stops before the partial frame.
  ASSERT_TRUE(reader.open(path, {}, 2));
  EXPECT_EQ(reader.frameCount(), 2u);
}

// ---------------------------------------------------------------------------------------------
// Payload determination and header limits

struct DisguiseCase {
  const char* name;
  Bytes record;
  const char* expectedKind;  // nullptr: the frame is rejected
  size_t samples;
  Bytes rgb;
};

TEST(PcvReaderPayload, RecognisesLegacyDisguisesWhereverTheFrameEnds) {
  // The metadata gives 4×2, so 8 samples (16 depth bytes). The header's second field of 16 matches
  // this.
  const std::string meta = "{\"depth_width\":4,\"depth_height\":2}";
  const Bytes rgb = {0xff, 0xd8, 0xff, 0xd9, 0x42};
  const uint32_t metaLength = static_cast<uint32_t>(meta.size());
  // The FRM1 and FRM2 records whose third field sizes the following picture (5 bytes or 0) decode
  // as FRM3 with that picture. The record with 9 samples writes 18 depth bytes against a declared
  // 16. No reading of it ends where the next frame, index or file end begins, so the open fails. A
  // plain 12-byte FRM1 stays FRM1.
  const std::vector<DisguiseCase> cases = {
      {"FRM1 with a 16-byte FRM3 header",
       concat(concat(concat(header("FRM1", {metaLength, 16, 5}), text(meta)), depthBytes(8)), rgb), "FRM3", 8, rgb},
      {"FRM1 with a 16-byte header and no picture",
       concat(concat(header("FRM1", {metaLength, 16, 0}), text(meta)), depthBytes(8)), "FRM3", 8, {}},
      {"FRM2 whose third field is 0",
       concat(concat(header("FRM2", {metaLength, 16, 0}), text(meta)), depthBytes(8)), "FRM3", 8, {}},
      {"FRM2 that lines up only as FRM3",
       concat(concat(concat(header("FRM2", {metaLength, 16, 5}), text(meta)), depthBytes(8)), rgb), "FRM3", 8, rgb},
      {"FRM2 whose third field is 0 and lines up nowhere",
       concat(concat(header("FRM2", {metaLength, 16, 0}), text(meta)), depthBytes(9)), nullptr, 0, {}},
      {"plain FRM1", concat(concat(header("FRM1", {metaLength, 16}), text(meta)), depthBytes(8)), "FRM1", 8, {}},
  };
  struct Placement {
    const char* name;
    bool followedByFrame;
    IndexStyle style;
  };
  // Detection must hold wherever the frame ends: at the file's end, before another frame, before
  // an embedded index, or when located through a sidecar.
  const Placement placements[] = {{"last in file", false, IndexStyle::None},
                                  {"followed by a frame", true, IndexStyle::None},
                                  {"before an embedded index", false, IndexStyle::Embedded},
                                  {"with a sidecar", true, IndexStyle::Sidecar}};
  for (const DisguiseCase& c : cases) {
    for (const Placement& placement : placements) {
      SCOPED_TRACE(testing::Message() << c.name << ", " << placement.name);
      TempFolder folder;
      pcvwrite::Segment segment = segmentOf({c.record});
      // The following frame must still be found at its offset, which confirms the legacy frame's
      // length was judged right.
      if (placement.followedByFrame) segment.add(makeFrame(FrameKind::Frm1, "{\"next\":1}"));
      const Bytes sidecar = segment.finish(placement.style);
      const std::string path = folder.file("legacy.pcv");
      ASSERT_TRUE(pcvwrite::writeFile(path, segment.bytes));
      if (!sidecar.empty()) {
      ASSERT_TRUE(pcvwrite::writeFile(path + ".idx", sidecar));
    }
      PcvReader reader;
      const bool opened = reader.open(path);
      if (c.expectedKind == nullptr) {
        EXPECT_FALSE(opened);
        continue;
      }
      ASSERT_TRUE(opened) << reader.error();
      ASSERT_EQ(reader.frameCount(), placement.followedByFrame ? 2u : 1u);
      FrameData frame;
      ASSERT_TRUE(reader.readFrame(0, frame, true));
      EXPECT_EQ(frame.kind, c.expectedKind);
      EXPECT_EQ(frame.metaJson, meta);
      EXPECT_EQ(frame.depth.size(), c.samples);
      // depth[1] is 0x1001 only if depth starts right after the metadata and is read low byte
      // first.
      EXPECT_EQ(frame.depth[1], 0x1001);
      EXPECT_EQ(frame.rgbJpeg, c.rgb);
      EXPECT_EQ(reader.hasRgb(0), !c.rgb.empty());
      if (placement.followedByFrame) {
        std::string next;
        EXPECT_TRUE(reader.readMeta(1, next));
        EXPECT_EQ(next, "{\"next\":1}");
      }
    }
  }
}

// The legacy 16-byte header is told by the first byte of its metadata; a frame without metadata
// has none, and a depth byte that happens to open like JSON must not turn it into one.
TEST(PcvReaderPayload, AFrameWithoutMetadataIsNeverALegacyHeader) {
  TempFolder folder;
  // metaLength 0 and depthLength 6. A 16-byte reading would treat bytes 12 to 15 as a third field
  // and expect metadata at byte 16, which is '{'. With no metadata, the 12-byte reading must win,
  // giving samples 1, 2 and '{'.
  pcvwrite::Segment segment = segmentOf({concat(header("FRM1", {0, 6}), Bytes{1, 0, 2, 0, '{', 0})});
  segment.add(makeFrame(FrameKind::Frm1, "{\"next\":1}"));
  const std::string path = folder.file("plain.pcv");
  ASSERT_TRUE(pcvwrite::writeFile(path, segment.bytes));
  PcvReader reader;
  ASSERT_TRUE(reader.open(path)) << reader.error();
  ASSERT_EQ(reader.frameCount(), 2u);
  FrameData frame;
  ASSERT_TRUE(reader.readFrame(0, frame, true));
  EXPECT_EQ(frame.kind, "FRM1");
  EXPECT_EQ(frame.metaJson, "");
  EXPECT_EQ(frame.depth, (std::vector<uint16_t>{1, 2, '{'}));
}

TEST(PcvReaderPayload, RejectsHeadersBeyondTheLimits) {
  const Bytes meta = text("{}");
  // The limits are metaLength up to 16 MiB, depthLength up to 64 MiB, and an FRM2 or FRM3 payload
  // up to 128 MiB. In the overflow case, 8 + 0xfffffffc would wrap to 4 in 32 bits, so the sum
  // must not look small. FRM4 is not a known magic.
  const std::vector<std::pair<const char*, Bytes>> cases = {
      {"metaLength above 16 MiB", header("FRM1", {0x1000001, 8})},
      {"depthLength above 64 MiB", header("FRM3", {2, 0x4000002, 0})},
      {"FRM2 payload above 128 MiB", header("FRM2", {2, 8, 0x8000001})},
      {"FRM3 payload above 128 MiB", header("FRM3", {2, 0x4000000, 0x4000002})},
      {"FRM3 rgbLength overflowing 32 bits", header("FRM3", {2, 8, 0xfffffffc})},
      {"frame ending beyond the file", header("FRM3", {2, 8, 100})},
      {"unknown frame magic", header("FRM4", {2, 8, 0})},
  };
  for (const auto& [name, record] : cases) {
    SCOPED_TRACE(name);
    TempFolder folder;
    pcvwrite::Segment segment;
    segment.add(makeFrame(FrameKind::Frm1, "{}"));
    // The bad record comes after a good frame, so the scan rejects it only on reaching the second
    // frame.
    segment.addRaw(concat(concat(record, meta), depthBytes(8)));
    const std::string path = folder.file("limits.pcv");
    ASSERT_TRUE(pcvwrite::writeFile(path, segment.bytes));
    PcvReader reader;
    EXPECT_FALSE(reader.open(path));
    EXPECT_EQ(reader.error(), kCorruptTail + path);
    EXPECT_TRUE(reader.open(path, {}, 1)) << "the good first frame stays readable";
  }
}

// ---------------------------------------------------------------------------------------------
// Progress and cancellation

struct ProgressCall {
  uint64_t done, total;
  size_t segment, segments;
};

TEST(PcvReaderProgress, ReportsThinnedOutProgressPerSegment) {
  for (IndexStyle style : {IndexStyle::Embedded, IndexStyle::None}) {
    SCOPED_TRACE(static_cast<int>(style));
    TempFolder folder;
    const std::string base = folder.file("long");
    // 4200 frames at 4100 per segment give segments of 4100 and 100 frames.
    ASSERT_TRUE(pcvwrite::writeRecording(base, numberedFrames(4200), 4100, style));
    std::vector<ProgressCall> calls;
    PcvReader reader;
    ASSERT_TRUE(reader.open(base + ".pcv", [&](uint64_t done, uint64_t total, size_t segment, size_t segments) {
      calls.push_back({done, total, segment, segments});
      return true;
    }));
    ASSERT_EQ(reader.frameCount(), 4200u);
    const uint64_t total = fs::file_size(base + ".pcv") + fs::file_size(base + "_1.pcv");
    // Indexed: per segment one call before the scan, one per 4096 offsets read, one per 128 frames.
    // Sequential: one before the scan and one per frame.
    const size_t expected = style == IndexStyle::Embedded ? (1 + 2 + 33) + (1 + 1 + 1) : (1 + 4100) + (1 + 100);
    ASSERT_EQ(calls.size(), expected);
    uint64_t previous = 0;
    for (const ProgressCall& call : calls) {
      EXPECT_EQ(call.total, total);
      EXPECT_EQ(call.segments, 2u);
      EXPECT_GE(call.done, previous);
      // done stays below total, so no call reports the load as finished, and it never goes
      // backwards.
      EXPECT_LT(call.done, total);
      previous = call.done;
    }
    // Segment numbers in progress calls start at 1.
    EXPECT_EQ(calls.front().segment, 1u);
    EXPECT_EQ(calls.back().segment, 2u);
    EXPECT_EQ(calls.front().done, 0u);
  }
}

TEST(PcvReaderProgress, CancelLeavesAnEmptyReaderAtAnyPoint) {
  for (IndexStyle style : {IndexStyle::Embedded, IndexStyle::None}) {
    TempFolder folder;
    const std::string base = folder.file("c");
    ASSERT_TRUE(pcvwrite::writeRecording(base, numberedFrames(300), 200, style));
    // The callback returns false on its cancelAt-th call, so cancelling is checked at several
    // points during the open.
    for (size_t cancelAt : {1, 2, 3, 6}) {
      SCOPED_TRACE(testing::Message() << "style " << static_cast<int>(style) << " cancel at call " << cancelAt);
      PcvReader reader;
      // A first successful open fills the reader, so the checks below show that a cancelled reopen
      // also discards the earlier recording.
      ASSERT_TRUE(reader.open(base + ".pcv"));
      size_t calls = 0;
      EXPECT_FALSE(reader.open(base + ".pcv", [&](uint64_t, uint64_t, size_t, size_t) { return ++calls < cancelAt; }));
      // No further calls come after the callback returns false.
      EXPECT_EQ(calls, cancelAt);
      EXPECT_EQ(reader.error(), kCancelled);
      EXPECT_EQ(reader.frameCount(), 0u);
      EXPECT_EQ(reader.segmentCount(), 0u);
      EXPECT_EQ(reader.path(), "");
      EXPECT_EQ(reader.baseMetaJson(), "");
    }
  }
}

// ---------------------------------------------------------------------------------------------
// Frame decoding

struct SizeCase {
  const char* name;
  std::string meta;
  size_t samples;
  uint32_t width, height;
};

TEST(PcvReaderDecode, TakesTheImageSizeFromMetadataAndRepairsIt) {
  // With no usable size in the metadata, width is 640 when the sample count is a multiple of 640,
  // and otherwise it equals the count with height 1 (1000 gives 1000×1). When metadata 320×288
  // (92160) disagrees with 368640 samples, the size becomes 640×576. A width of 0 or below is
  // ignored, 4.9 is cut to 4, a nested key is still found, and "depth_width=4" is not read as a
  // size.
  const std::vector<SizeCase> cases = {
      {"size from metadata", "{\"depth_width\": 320, \"depth_height\": 288}", 92160, 320, 288},
      {"wrong size in metadata", "{\"depth_width\": 320, \"depth_height\": 288}", 368640, 640, 576},
      {"1000 samples", "{}", 1000, 1000, 1},
      {"128 samples", "{}", 128, 128, 1},
      {"multiple of 640", "{}", 1280, 640, 2},
      {"depth_width 0 keeps the default", "{\"depth_width\":0,\"depth_height\":1}", 640, 640, 1},
      {"negative depth_width keeps the default", "{\"depth_width\":-4,\"depth_height\":1}", 640, 640, 1},
      {"fraction dropped", "{\"depth_width\":4.9,\"depth_height\":2e0}", 8, 4, 2},
      {"nested key counts", "{\"cam\":{\"depth_width\":2,\"depth_height\":4}}", 8, 2, 4},
      {"metadata that is not JSON", "depth_width=4", 8, 8, 1},
  };
  for (const SizeCase& c : cases) {
    SCOPED_TRACE(c.name);
    TempFolder folder;
    const std::string base = folder.file("size");
    // Each case is a single FRM2 frame in one segment.
    ASSERT_TRUE(pcvwrite::writeRecording(base, {makeFrame(FrameKind::Frm2, c.meta, c.samples)}, 0, IndexStyle::None));
    PcvReader reader;
    ASSERT_TRUE(reader.open(base + ".pcv")) << reader.error();
    FrameData frame;
    ASSERT_TRUE(reader.readFrame(0, frame, true));
    EXPECT_EQ(frame.width, c.width);
    EXPECT_EQ(frame.height, c.height);
    EXPECT_EQ(frame.depth.size(), c.samples);
    EXPECT_EQ(frame.depth.back(), static_cast<uint16_t>(1000 + c.samples - 1));
  }
}

TEST(PcvReaderDecode, IntrinsicsComeFromFrameZeroAndTheFrameItself) {
  TempFolder folder;
  const std::string base = folder.file("cam");
  ASSERT_TRUE(pcvwrite::writeRecording(
      base,
      {makeFrame(FrameKind::Frm1, "{\"fx\": 600.5, \"cy\": 1.5e2}"), makeFrame(FrameKind::Frm1, "{\"other\":1}"),
       makeFrame(FrameKind::Frm1, "{\"fx\":-7,\"fy\":\"no\",\"cx\" : 12}"), makeFrame(FrameKind::Frm1, "")},
      0, IndexStyle::Embedded));
  PcvReader reader;
  ASSERT_TRUE(reader.open(base + ".pcv"));
  struct Expected {
    float fx, fy, cx, cy;
  };
  // Frame 0 sets fx 600.5 and cy 150, and frames without their own values take frame 0's. The
  // values nobody gives default to fy 500 and cx 320. Frame 2's fx of −7 is used, its fy of "no"
  // is ignored, and its cx of 12 is read despite the spaces around the colon.
  const Expected expected[] = {{600.5f, 500, 320, 150}, {600.5f, 500, 320, 150}, {-7, 500, 12, 150},
                               {600.5f, 500, 320, 150}};
  for (size_t i = 0; i < 4; ++i) {
    SCOPED_TRACE(i);
    FrameData frame;
    ASSERT_TRUE(reader.readFrame(i, frame, true));
    EXPECT_FLOAT_EQ(frame.fx, expected[i].fx);
    EXPECT_FLOAT_EQ(frame.fy, expected[i].fy);
    EXPECT_FLOAT_EQ(frame.cx, expected[i].cx);
    EXPECT_FLOAT_EQ(frame.cy, expected[i].cy);
  }
}

TEST(PcvReaderDecode, SurvivesHugeRunsInMetadata) {
  TempFolder folder;
  const std::string base = folder.file("runs");
  // fx is followed by two million spaces and then "x", fy is a run of two million 7s, and cx is
  // 1e99999. All three must fall back to their defaults.
  const std::string meta =
      "{\"fx\":" + std::string(2000000, ' ') + "x, \"fy\":" + std::string(2000000, '7') + ", \"cx\":1e99999}";
  ASSERT_TRUE(pcvwrite::writeRecording(base, {makeFrame(FrameKind::Frm1, meta)}, 0, IndexStyle::None));
  PcvReader reader;
  ASSERT_TRUE(reader.open(base + ".pcv"));
  FrameData frame;
  ASSERT_TRUE(reader.readFrame(0, frame, true));
  EXPECT_FLOAT_EQ(frame.fx, 500);
  EXPECT_FLOAT_EQ(frame.fy, 500) << "a number too large for a float falls back";
  EXPECT_FLOAT_EQ(frame.cx, 320);
}

// An LZ4 block of the first `byteCount` bytes of `raw`.
Bytes lz4Block(const Bytes& raw, int byteCount) {
  // LZ4_compressBound gives the largest possible output size. The block is then shrunk to what
  // LZ4_compress_default wrote, which is 0 if compression failed.
  Bytes block(static_cast<size_t>(LZ4_compressBound(byteCount)));
  block.resize(static_cast<size_t>(LZ4_compress_default(reinterpret_cast<const char*>(raw.data()),
                                                        reinterpret_cast<char*>(block.data()), byteCount,
                                                        static_cast<int>(block.size()))));
  return block;
}

// metaLength is 2 for "{}", depthLength is the declared decompressed size, and the third field is
// the compressed block's size.
Bytes frm2Record(uint32_t depthLength, const Bytes& block) {
  return concat(concat(header("FRM2", {2, depthLength, static_cast<uint32_t>(block.size())}), text("{}")), block);
}

TEST(PcvReaderDecode, RejectsUnusableDepthNamingTheFault) {
  const Bytes raw = depthBytes(16);
  // An odd length cannot hold whole 16-bit samples, and zero holds none. A block of 14 raw bytes
  // decompresses cleanly but falls short of 16. A block of 32 bytes overflows the 16-byte output,
  // which LZ4 reports as a failure.
  const std::vector<std::tuple<const char*, Bytes, std::string>> cases = {
      {"odd depthLength", concat(concat(header("FRM1", {2, 7}), text("{}")), Bytes(7, 1)), kBadDepthLength},
      {"zero depthLength", concat(header("FRM1", {2, 0}), text("{}")), kBadDepthLength},
      {"LZ4 block shorter than depthLength", frm2Record(16, lz4Block(raw, 14)), kDecompressedLengthWrong},
      {"LZ4 block longer than depthLength", frm2Record(16, lz4Block(raw, 32)), kLz4Failed},
      {"LZ4 garbage", frm2Record(16, {0xff, 0xff, 0xff, 0xff, 0x00, 0x01}), kLz4Failed},
  };
  for (const auto& [name, record, reason] : cases) {
    SCOPED_TRACE(name);
    TempFolder folder;
    pcvwrite::Segment segment = segmentOf({record});
    const std::string path = folder.file("bad.pcv");
    ASSERT_TRUE(pcvwrite::writeFile(path, segment.bytes));
    PcvReader reader;
    // These faults appear only when decoding; the open scan accepts the headers.
    ASSERT_TRUE(reader.open(path)) << reader.error();
    FrameData frame;
    EXPECT_FALSE(reader.readFrame(0, frame, true));
    EXPECT_EQ(reader.error(), reason + path);
    std::string readBack;
    // A frame whose depth cannot be decoded still yields its metadata.
    EXPECT_TRUE(reader.readMeta(0, readBack));
    EXPECT_EQ(readBack, "{}");
  }
}

// LZ4 expands a block at most 255 times; 4 MiB of zeros comes close (about 254.8). A header that
// claims more depth than its block could hold is refused before a buffer of that size is made.
TEST(PcvReaderDecode, DepthIsBoundByWhatItsBlockCouldHold) {
  const Bytes zeros(4 << 20, 0);
  const Bytes block = lz4Block(zeros, static_cast<int>(zeros.size()));
  // (255 × n / 2 + 1) × 2 is the smallest even number above 255 × n. That keeps the value past the
  // odd-length check while claiming more than the block could expand to.
  const uint32_t beyond = static_cast<uint32_t>((255 * block.size() / 2 + 1) * 2);  // even, above 255 times
  TempFolder folder;
  pcvwrite::Segment segment =
      segmentOf({frm2Record(static_cast<uint32_t>(zeros.size()), block), frm2Record(beyond, block)});
  const std::string path = folder.file("zeros.pcv");
  ASSERT_TRUE(pcvwrite::writeFile(path, segment.bytes));
  PcvReader reader;
  ASSERT_TRUE(reader.open(path)) << reader.error();
  ASSERT_EQ(reader.frameCount(), 2u);
  FrameData frame;
  ASSERT_TRUE(reader.readFrame(0, frame, true)) << reader.error();
  // The first frame, whose depthLength is honest, decodes to 2 Mi zero samples.
  EXPECT_EQ(frame.depth, std::vector<uint16_t>(zeros.size() / 2, 0));
  EXPECT_FALSE(reader.readFrame(1, frame, true));
  // The second frame fails with the length message rather than an LZ4 failure, so it is refused
  // before any decompression.
  EXPECT_EQ(reader.error(), kDecompressedLengthWrong + path);
}

struct DamageAfterOpenCase {
  const char* name;
  FrameKind kind;
  // Damages the open recording's only segment; frame 1 starts at secondFrame.
  std::function<void(const std::string& path, uint64_t secondFrame)> damage;
  std::string reason;  // empty: frame 1 still decodes
};

TEST(PcvReaderDecode, DamageAfterOpenFailsTheFrameWithItsReason) {
  // Truncates the segment at an offset measured from frame 1's start.
  const auto cutAt = [](uint64_t offset) {
    return [offset](const std::string& path, uint64_t secondFrame) { fs::resize_file(path, secondFrame + offset); };
  };
  const uint64_t metaLength = indexMeta(1).size();
  // FRM1 headers are 12 bytes and FRM2/FRM3 headers 16, and {"i":1} has 7 metadata bytes. The cuts
  // are: one metadata byte short; 3 of the raw depth bytes kept; 1 byte of the LZ4 block kept; and
  // 2 of the 4 picture bytes kept after 16 depth bytes. A removed file still reads through the
  // descriptor opened earlier.
  const std::vector<DamageAfterOpenCase> cases = {
      {"metadata cut", FrameKind::Frm1, cutAt(12 + metaLength - 1), kMetaUnreadable},
      {"raw depth cut", FrameKind::Frm1, cutAt(12 + metaLength + 3), kDepthIncomplete},
      {"compressed depth cut", FrameKind::Frm2, cutAt(16 + metaLength + 1), kDepthIncomplete},
      {"RGB picture cut is no failure", FrameKind::Frm3, cutAt(16 + metaLength + 16 + 2), ""},
      {"file removed: the open descriptor still reads", FrameKind::Frm2,
       [](const std::string& path, uint64_t) { fs::remove(path); }, ""},
  };
  for (const DamageAfterOpenCase& c : cases) {
    SCOPED_TRACE(c.name);
    TempFolder folder;
    pcvwrite::Segment segment;
    segment.add(makeFrame(c.kind, indexMeta(0), 8, {0xff, 0xd8, 0xff, 0xd9}));
    segment.add(makeFrame(c.kind, indexMeta(1), 8, {0xff, 0xd8, 0xff, 0xd9}));
    const std::string path = folder.file("damaged.pcv");
    ASSERT_TRUE(pcvwrite::writeFile(path, segment.bytes));
    PcvReader reader;
    ASSERT_TRUE(reader.open(path)) << reader.error();
    // frameOffsets[1] is where frame 1 starts in the segment.
    c.damage(path, segment.frameOffsets[1]);
    FrameData frame;
    EXPECT_EQ(reader.readFrame(1, frame, true), c.reason.empty());
    EXPECT_EQ(reader.error(), c.reason.empty() ? "" : c.reason + path);
    if (c.reason.empty()) {
      EXPECT_EQ(frame.metaJson, indexMeta(1));
      // A cut picture gives an empty rgbJpeg instead of failing the frame.
      EXPECT_TRUE(frame.rgbJpeg.empty());
    }
    ASSERT_TRUE(reader.readFrame(0, frame, true)) << "frame 0 lies before the damage";
    EXPECT_EQ(reader.error(), "") << "a successful read clears the reason";
  }
}

TEST(PcvReaderDecode, IndexOutOfRangeLeavesTheFrameAndNamesTheIndex) {
  TempFolder folder;
  const std::string base = folder.file("two");
  ASSERT_TRUE(pcvwrite::writeRecording(base, numberedFrames(2), 0, IndexStyle::Embedded));
  PcvReader reader;
  ASSERT_TRUE(reader.open(base + ".pcv"));
  FrameData frame;
  // A marker value, so the checks can see that a failed read leaves the frame unchanged.
  frame.kind = "untouched";
  EXPECT_FALSE(reader.readFrame(2, frame, true));
  EXPECT_EQ(reader.error(), kFrameOutOfRange + "2");
  EXPECT_EQ(frame.kind, "untouched");
  // kNoFrameLimit passed as an index is just another out-of-range index.
  EXPECT_FALSE(reader.readFrame(PcvReader::kNoFrameLimit, frame, true));
  EXPECT_EQ(reader.error(), kFrameOutOfRange + std::to_string(PcvReader::kNoFrameLimit));

  // A reader that was never opened has no frames, so index 0 is out of range.
  PcvReader empty;
  EXPECT_FALSE(empty.readFrame(0, frame, true));
  EXPECT_EQ(empty.error(), kFrameOutOfRange + "0");
}

TEST(PcvReaderDecode, MetadataAndRgbPresence) {
  TempFolder folder;
  const std::string base = folder.file("rgb");
  const Bytes jpeg = {0xff, 0xd8, 1, 2, 3, 0xff, 0xd9};
  // Four frames at 2 per segment, indexed by sidecars. Only frame 2 carries a picture.
  ASSERT_TRUE(pcvwrite::writeRecording(base,
                                       {makeFrame(FrameKind::Frm1, "a"), makeFrame(FrameKind::Frm2, "b"),
                                        makeFrame(FrameKind::Frm3, "c", 8, jpeg), makeFrame(FrameKind::Frm3, "")},
                                       2, IndexStyle::Sidecar));
  PcvReader reader;
  ASSERT_TRUE(reader.open(base + ".pcv"));
  // Empty metadata reads back as an empty string, not as a failure.
  EXPECT_EQ(metasOf(reader), (std::vector<std::string>{"a", "b", "c", ""}));
  const bool rgbExpected[] = {false, false, true, false};
  for (size_t i = 0; i < 4; ++i) EXPECT_EQ(reader.hasRgb(i), rgbExpected[i]) << i;
  EXPECT_FALSE(reader.hasRgb(4));
  std::string meta = "stale";
  // An out-of-range readMeta returns false and clears the output string.
  EXPECT_FALSE(reader.readMeta(4, meta));
  EXPECT_EQ(meta, "");

  FrameData frame;
  ASSERT_TRUE(reader.readFrame(2, frame, true));
  EXPECT_EQ(frame.rgbJpeg, jpeg);
  // Passing false skips the picture, so rgbJpeg comes back empty even though the previous read
  // filled it.
  ASSERT_TRUE(reader.readFrame(2, frame, false));
  EXPECT_TRUE(frame.rgbJpeg.empty());
  frame.kind = "untouched";
  EXPECT_FALSE(reader.readFrame(4, frame, true));
  EXPECT_EQ(frame.kind, "untouched");

  // After a move, the source has no frames and the target keeps the whole index and can still
  // decode frames.
  PcvReader moved(std::move(reader));
  EXPECT_EQ(moved.frameCount(), 4u);
  EXPECT_EQ(reader.frameCount(), 0u);
  ASSERT_TRUE(moved.readFrame(3, frame, true));
  EXPECT_EQ(frame.kind, "FRM3");
}

// ---------------------------------------------------------------------------------------------
// Preview

struct PreviewCase {
  IndexStyle style;
  size_t index;
  bool expectedOk;
  size_t expectedTotal;
  bool expectLastMeta;
};

TEST(PcvReaderPreview, DecodesOneFrameThroughTheIndexes) {
  const std::vector<PreviewCase> cases = {
      {IndexStyle::Embedded, 3, true, 7, true},  {IndexStyle::Sidecar, 6, true, 7, true},
      {IndexStyle::Embedded, 0, true, 7, true},  {IndexStyle::Sidecar, 7, false, 7, true},
      {IndexStyle::Embedded, 99, false, 7, true}, {IndexStyle::None, 4, true, 7, true},
      {IndexStyle::None, 0, true, 0, false},  // limit of one frame: the count stays unknown
      {IndexStyle::None, 7, false, 0, false},
  };
  for (const PreviewCase& c : cases) {
    SCOPED_TRACE(testing::Message() << "style " << static_cast<int>(c.style) << " index " << c.index);
    TempFolder folder;
    const std::string base = folder.file("p");
    ASSERT_TRUE(pcvwrite::writeRecording(base, numberedFrames(7, FrameKind::Frm2), 3, c.style));
    PcvReader reader;
    FrameData frame;
    // The starting values 123 and "stale" show that preview overwrites both outputs, even when it
    // fails.
    size_t total = 123;
    std::string lastMeta = "stale";
    size_t calls = 0;
    // Opened through the middle segment, p_1.pcv.
    const bool ok = reader.preview(
        base + "_1.pcv", c.index, frame,
        [&](uint64_t, uint64_t, size_t, size_t) {
          ++calls;
          return true;
        },
        &total, &lastMeta);
    EXPECT_EQ(ok, c.expectedOk);
    EXPECT_EQ(total, c.expectedTotal);
    EXPECT_EQ(lastMeta, c.expectLastMeta ? indexMeta(6) : "");
    // Every case reports progress at least once.
    EXPECT_GT(calls, 0u);
    if (!ok) {
      // A failed preview names the requested index.
      EXPECT_EQ(reader.error(), kFrameOutOfRange + std::to_string(c.index));
      continue;
    }
    EXPECT_EQ(frame.metaJson, indexMeta(c.index));
    EXPECT_EQ(frame.kind, "FRM2");
    EXPECT_EQ(frame.depth, makeFrame(FrameKind::Frm2, "").depth);
    EXPECT_EQ(reader.baseMetaJson(), indexMeta(0));
    EXPECT_EQ(reader.segmentCount(), 3u);
  }
}

TEST(PcvReaderPreview, FrameZeroOfATruncatedRecordingWithoutIndex) {
  TempFolder folder;
  pcvwrite::Segment segment;
  for (const auto& frame : numberedFrames(2)) segment.add(frame);
  const std::string path = folder.file("cut.pcv");
  // Two bytes cut from the end damage only frame 1. Frame 0 can still be previewed with no index,
  // but frame 1 cannot.
  ASSERT_TRUE(pcvwrite::writeFile(path, Bytes(segment.bytes.begin(), segment.bytes.end() - 2)));
  PcvReader reader;
  FrameData frame;
  EXPECT_TRUE(reader.preview(path, 0, frame, {}, nullptr, nullptr));
  EXPECT_EQ(frame.metaJson, indexMeta(0));
  EXPECT_FALSE(reader.preview(path, 1, frame, {}, nullptr, nullptr));
}

TEST(PcvReaderPreview, UsesTheCompleteIndexItAlreadyHolds) {
  TempFolder folder;
  const std::string base = folder.file("held");
  ASSERT_TRUE(pcvwrite::writeRecording(base, numberedFrames(5, FrameKind::Frm3), 2, IndexStyle::None));
  PcvReader reader;
  ASSERT_TRUE(reader.open(base + ".pcv"));
  // The open files stay readable after removal, so only the held index can answer.
  for (size_t s = 0; s < 3; ++s) ASSERT_TRUE(fs::remove(pcvwrite::segmentPath(base, s)));
  std::vector<ProgressCall> calls;
  FrameData frame;
  size_t total = 0;
  std::string lastMeta;
  ASSERT_TRUE(reader.preview(
      base + ".pcv", 3, frame,
      [&](uint64_t done, uint64_t all, size_t segment, size_t segments) {
        calls.push_back({done, all, segment, segments});
        return true;
      },
      &total, &lastMeta));
  EXPECT_EQ(frame.metaJson, indexMeta(3));
  EXPECT_EQ(total, 5u);
  EXPECT_EQ(lastMeta, indexMeta(4));
  // With the index already held, preview makes exactly one progress call, reported as 1 of 1 in
  // segment 3 of 3.
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].done, 1u);
  EXPECT_EQ(calls[0].total, 1u);
  EXPECT_EQ(calls[0].segment, 3u);
  EXPECT_EQ(calls[0].segments, 3u);

  // A callback that returns false fails the preview even when the held index could answer it.
  EXPECT_FALSE(reader.preview(base + ".pcv", 3, frame, [](uint64_t, uint64_t, size_t, size_t) { return false; },
                              &total, nullptr));
  EXPECT_FALSE(reader.preview(base + "_1.pcv", 3, frame, {}, &total, nullptr)) << "another path is looked up anew";
}

TEST(PcvReaderPreview, FailsOnCancelAndOnDamagedSegments) {
  TempFolder folder;
  const std::string base = folder.file("d");
  ASSERT_TRUE(pcvwrite::writeRecording(base, numberedFrames(4), 2, IndexStyle::Embedded));
  PcvReader reader;
  FrameData frame;
  // Cancelling at the first progress call fails the preview.
  EXPECT_FALSE(reader.preview(base + ".pcv", 0, frame, [](uint64_t, uint64_t, size_t, size_t) { return false; },
                              nullptr, nullptr));
  Bytes second;
  {
    pcvwrite::Segment segment;
    segment.add(makeFrame(FrameKind::Frm1, "x"));
    second = segment.bytes;
  }
  second[20] = 0xff;  // the first frame's metaLength becomes absurd
  // Replaces segment 1 with a one-frame segment whose frame header is broken and which has no
  // index.
  ASSERT_TRUE(pcvwrite::writeFile(pcvwrite::segmentPath(base, 1), second));
  // Frame 0 lies in segment 0, yet the preview fails, so a damaged later segment is not skipped.
  EXPECT_FALSE(reader.preview(base + ".pcv", 0, frame, {}, nullptr, nullptr));
  EXPECT_FALSE(reader.preview(folder.file("missing.pcv"), 0, frame, {}, nullptr, nullptr));
}

}  // namespace
