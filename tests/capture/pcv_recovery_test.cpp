// Recordings cut short: opening the frames before the damage, and copying them into a new
// recording that opens like any other.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "common_test_support.h"
#include "pcv_reader.h"
#include "pcv_repair.h"
#include "pcv_writer.h"

namespace fs = std::filesystem;
using pcvwrite::FrameKind;
using pcvwrite::IndexStyle;
using Bytes = std::vector<uint8_t>;
using testsupport::TempFolder;

namespace {

// Expected error text for a recording that cannot be opened whole; the tests append the path of
// the segment holding the damage, which is not always the segment that was opened.
const std::string kCorruptTail = "帧数据损坏或录制尾部不完整：";
// With 3 segments, 12 frames are written and 11 stay readable, because the last frame of the last
// segment is cut.
constexpr size_t kFramesPerSegment = 4;

// Reads a whole file as raw bytes so tests can compare files before and after a repair.
Bytes fileBytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Builds frame n of a given kind with contents unique to n, so a frame read back at the wrong
// index fails the comparisons.
pcvwrite::Frame frameNumber(FrameKind kind, size_t n) {
  pcvwrite::Frame frame;
  frame.kind = kind;
  // The timecode keeps only the last digit of n, so frame 13 gets "01:00:00:03"; capture_index
  // keeps the full number.
  frame.metaJson = R"({"capture_index":)" + std::to_string(n) + R"(,"timecode":"01:00:00:0)" + std::to_string(n % 10) +
                   R"(","pad":"metadata long enough to be cut in its middle"})";
  // Depth samples run from 900 + 7n to 947 + 7n; for n = 2 that is 914 to 961.
  for (size_t i = 0; i < 48; ++i) frame.depth.push_back(static_cast<uint16_t>(900 + 7 * n + i));
  // Only Frm3 frames carry a picture: 40 bytes, each equal to n truncated to a byte.
  if (kind == FrameKind::Frm3) frame.rgbJpeg = Bytes(40, static_cast<uint8_t>(n));
  return frame;
}

// Where in the last frame's record the file ends.
enum class Cut { Header, Metadata, Depth, Picture };

// The files written for one test recording, plus what a reader should report about them.
struct Recording {
  // Segment paths in order; element 0 is the one named after the base name.
  std::vector<std::string> segments;
  // Frames expected to read back, which excludes the cut frame.
  std::vector<pcvwrite::Frame> frames;
  uint64_t cutOffset = 0;  // header offset of the damaged frame in the last segment
  // Bytes of the cut frame left in the file, from its header to the end of the file.
  uint64_t lostBytes = 0;
};

// segmentCount segments of kFramesPerSegment frames; the last segment ends inside its last frame.
Recording writeCutRecording(const TempFolder& folder, FrameKind kind, Cut cut, size_t segmentCount,
                            IndexStyle index) {
  Recording recording;
  for (size_t s = 0; s < segmentCount; ++s) {
    pcvwrite::Segment segment;
    for (size_t n = 0; n < kFramesPerSegment; ++n) {
      recording.frames.push_back(frameNumber(kind, s * kFramesPerSegment + n));
      segment.add(recording.frames.back());
    }
    // segment.bytes is taken after finish, so whatever finish leaves in it is what gets written;
    // the returned sidecar is used only for IndexStyle::Sidecar.
    const Bytes sidecar = segment.finish(index);
    Bytes bytes = segment.bytes;
    const std::string path = pcvwrite::segmentPath(folder.file("take"), s);
    if (s + 1 == segmentCount) {
      const pcvwrite::Frame& last = recording.frames.back();
      const uint64_t start = segment.frameOffsets.back();
      // Frm1 headers are 12 bytes and the other kinds 16.
      const uint64_t header = kind == FrameKind::Frm1 ? 12 : 16;
      const uint64_t meta = last.metaJson.size();
      // Frm2 depth is stored encoded, so its stored length comes from the encoded record minus
      // header and metadata; the other kinds store 2 bytes per sample, 96 bytes for 48 samples.
      const uint64_t depth = kind == FrameKind::Frm2 ? pcvwrite::encodeFrame(last).size() - header - meta
                                                     : last.depth.size() * 2;
      // Each cut lands halfway through the named part. For example, Cut::Header keeps 6 bytes: the
      // 4-byte magic and 2 bytes of the first field, so lostBytes is 6.
      const uint64_t end = cut == Cut::Header     ? start + 6
                           : cut == Cut::Metadata ? start + header + meta / 2
                           : cut == Cut::Depth    ? start + header + meta + depth / 2
                                                  : start + header + meta + depth + last.rgbJpeg.size() / 2;
      // Drops every byte after the cut, whatever finish put there.
      bytes.resize(end);
      recording.cutOffset = start;
      recording.lostBytes = end - start;
      // The cut frame is no longer expected to read back.
      recording.frames.pop_back();
    }
    EXPECT_TRUE(pcvwrite::writeFile(path, bytes));
    if (index == IndexStyle::Sidecar) {
      EXPECT_TRUE(pcvwrite::writeFile(path + ".idx", sidecar));
    }
    recording.segments.push_back(path);
  }
  return recording;
}

// Checks the frame count first, so a wrong count stops before any frames are indexed. ASSERT
// failures here leave only this helper, not the calling test.
void expectFramesAsWritten(PcvReader& reader, const std::vector<pcvwrite::Frame>& frames) {
  ASSERT_EQ(reader.frameCount(), frames.size());
  for (size_t i = 0; i < frames.size(); ++i) {
    FrameData frame;
    ASSERT_TRUE(reader.readFrame(i, frame, true)) << reader.error();
    EXPECT_EQ(frame.metaJson, frames[i].metaJson);
    EXPECT_EQ(frame.depth, frames[i].depth);
    EXPECT_EQ(frame.rgbJpeg, frames[i].rgbJpeg);
  }
}

TEST(PcvRecovery, OpensEveryFrameBeforeACutTail) {
  struct Case {
    FrameKind kind;
    Cut cut;
  };
  const std::vector<Case> cuts = {
      {FrameKind::Frm1, Cut::Header}, {FrameKind::Frm1, Cut::Metadata}, {FrameKind::Frm1, Cut::Depth},
      {FrameKind::Frm2, Cut::Header}, {FrameKind::Frm2, Cut::Metadata}, {FrameKind::Frm2, Cut::Depth},
      {FrameKind::Frm3, Cut::Header}, {FrameKind::Frm3, Cut::Metadata}, {FrameKind::Frm3, Cut::Depth},
      {FrameKind::Frm3, Cut::Picture},
  };
  for (const Case& c : cuts) {
    // With one segment, the damaged segment is also the one opened.
    for (size_t segments : {size_t{1}, size_t{3}}) {
      for (IndexStyle index : {IndexStyle::None, IndexStyle::Embedded, IndexStyle::Sidecar}) {
        // Names the failing combination by the enums' integer values.
        SCOPED_TRACE("kind " + std::to_string(static_cast<int>(c.kind)) + " cut " +
                     std::to_string(static_cast<int>(c.cut)) + " segments " + std::to_string(segments) + " index " +
                     std::to_string(static_cast<int>(index)));
        TempFolder folder;
        const Recording recording = writeCutRecording(folder, c.kind, c.cut, segments, index);

        PcvReader whole;
        // Plain open rejects the whole recording even when opened from an undamaged first segment,
        // and names the damaged last segment.
        EXPECT_FALSE(whole.open(recording.segments[0]));
        EXPECT_EQ(whole.error(), kCorruptTail + recording.segments.back());

        PcvReader reader;
        PcvDamage damage;
        // openReadable opens the frames before the damage, leaves no error, and describes where
        // the damage lies and what was lost.
        ASSERT_TRUE(reader.openReadable(recording.segments[0], damage)) << reader.error();
        EXPECT_TRUE(reader.error().empty());
        EXPECT_EQ(damage.segmentPath, recording.segments.back());
        EXPECT_EQ(damage.offset, recording.cutOffset);
        EXPECT_EQ(damage.readableFrames, recording.frames.size());
        EXPECT_EQ(damage.bytesLost, recording.lostBytes);
        EXPECT_EQ(reader.segmentCount(), segments);
        expectFramesAsWritten(reader, recording.frames);
      }
    }
  }
}

// A whole third segment follows a damaged second one; reading stops at the damage, and the third
// segment's bytes count as lost too.
TEST(PcvRecovery, DamageInAnEarlierSegmentGivesUpTheLaterOnes) {
  TempFolder folder;
  Recording recording = writeCutRecording(folder, FrameKind::Frm2, Cut::Depth, 2, IndexStyle::Embedded);
  pcvwrite::Segment third;
  third.add(frameNumber(FrameKind::Frm2, 99));
  // An embedded index needs no sidecar, so the returned bytes are ignored.
  third.finish(IndexStyle::Embedded);
  const std::string thirdPath = pcvwrite::segmentPath(folder.file("take"), 2);
  ASSERT_TRUE(pcvwrite::writeFile(thirdPath, third.bytes));

  PcvReader reader;
  PcvDamage damage;
  // Opened from the damaged middle segment, the reader still reaches the first segment's frames.
  ASSERT_TRUE(reader.openReadable(recording.segments[1], damage)) << reader.error();
  EXPECT_EQ(damage.segmentPath, recording.segments[1]);
  EXPECT_EQ(damage.bytesLost, recording.lostBytes + third.bytes.size());
  expectFramesAsWritten(reader, recording.frames);
}

// With one frame per segment, the second segment is overwritten with 10 bytes that are not a
// segment at all.
TEST(PcvRecovery, ASegmentThatIsNotASegmentEndsTheReadablePart) {
  TempFolder folder;
  std::vector<pcvwrite::Frame> frames = {frameNumber(FrameKind::Frm1, 0), frameNumber(FrameKind::Frm1, 1)};
  ASSERT_TRUE(pcvwrite::writeRecording(folder.file("take"), frames, 1, IndexStyle::Embedded));
  const std::string second = pcvwrite::segmentPath(folder.file("take"), 1);
  ASSERT_TRUE(pcvwrite::writeFile(second, Bytes(10, 'x')));

  PcvReader reader;
  EXPECT_FALSE(reader.open(folder.file("take.pcv")));
  PcvDamage damage;
  ASSERT_TRUE(reader.openReadable(folder.file("take.pcv"), damage));
  EXPECT_EQ(damage.segmentPath, second);
  // The damage starts at the beginning of the bad segment, so all 10 bytes are lost.
  EXPECT_EQ(damage.offset, 0u);
  EXPECT_EQ(damage.bytesLost, 10u);
  expectFramesAsWritten(reader, {frames[0]});
}

// Six frames at two per segment make three segments, opened here from the middle one, take_1.pcv.
TEST(PcvRecovery, WholeRecordingsOpenAsWithOpenAndNothingReadableFails) {
  TempFolder folder;
  std::vector<pcvwrite::Frame> frames;
  for (size_t n = 0; n < 6; ++n) frames.push_back(frameNumber(FrameKind::Frm3, n));
  ASSERT_TRUE(pcvwrite::writeRecording(folder.file("take"), frames, 2, IndexStyle::None));
  PcvReader reader;
  PcvDamage damage;
  ASSERT_TRUE(reader.openReadable(folder.file("take_1.pcv"), damage));
  EXPECT_FALSE(damage.damaged());
  EXPECT_EQ(damage.bytesLost, 0u);
  EXPECT_EQ(damage.readableFrames, 6u);
  EXPECT_EQ(reader.segmentCount(), 3u);
  expectFramesAsWritten(reader, frames);

  // A single unfinished segment whose only frame loses its last 5 bytes leaves no readable frame,
  // so openReadable fails with the same message open gives.
  pcvwrite::Segment lone;
  lone.add(frameNumber(FrameKind::Frm1, 0));
  Bytes bytes = lone.bytes;
  bytes.resize(bytes.size() - 5);
  ASSERT_TRUE(pcvwrite::writeFile(folder.file("lone.pcv"), bytes));
  EXPECT_FALSE(reader.openReadable(folder.file("lone.pcv"), damage));
  EXPECT_EQ(reader.error(), kCorruptTail + folder.file("lone.pcv"));
  EXPECT_EQ(damage.readableFrames, 0u);
}

// Builds a raw header from a 4-byte magic followed by each field appended with appendU32.
Bytes frameHeader(const char* magic, std::vector<uint32_t> fields) {
  Bytes out(magic, magic + 4);
  for (uint32_t field : fields) pcvwrite::appendU32(out, field);
  return out;
}

Bytes joined(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes& part : parts) out.insert(out.end(), part.begin(), part.end());
  return out;
}

Bytes text(const std::string& s) { return Bytes(s.begin(), s.end()); }

// Records whose headers index but which readFrame refuses: recovery ends the recording at them, and
// the repaired copy opens with exactly the frames before them.
TEST(PcvRecovery, EndsAtTheFirstFrameTheReaderCannotDecode) {
  // Each record indexes by its header but cannot be decoded. The length fields below give 2 bytes
  // of metadata ("{}") and then a depth length of 0, or 7 (not a whole number of 16-bit samples),
  // or, for FRM2, the fields 16 and 6 followed by 6 bytes that do not decode.
  const std::vector<std::pair<const char*, Bytes>> unreadable = {
      // Read once as a legacy 16-byte header because the byte after it (not metadata: there is
      // none) opened like JSON; its copy, followed by other bytes, read as a 12-byte header.
      {"FRM1 without metadata or depth, a space after it",
       joined({frameHeader("FRM1", {0, 0, 0}), text(" \xf9\xf9\xf9 "), Bytes(8, 0)})},
      {"zero depthLength", joined({frameHeader("FRM1", {2, 0}), text("{}")})},
      {"odd depthLength", joined({frameHeader("FRM1", {2, 7}), text("{}"), Bytes(7, 1)})},
      {"LZ4 block that does not decode",
       joined({frameHeader("FRM2", {2, 16, 6}), text("{}"), Bytes{0xff, 0xff, 0xff, 0xff, 0x00, 0x01}})},
  };
  // Two good frames of different kinds come before the bad record, so they are what should
  // survive.
  const std::vector<pcvwrite::Frame> frames = {frameNumber(FrameKind::Frm2, 0), frameNumber(FrameKind::Frm3, 1)};
  // With no index a frame cut short follows; with one, the recording is whole and open accepts it.
  for (const auto& [name, record] : unreadable) {
    for (IndexStyle index : {IndexStyle::None, IndexStyle::Embedded}) {
      SCOPED_TRACE(std::string(name) + (index == IndexStyle::None ? ", cut tail" : ", embedded index"));
      TempFolder folder;
      pcvwrite::Segment segment;
      for (const pcvwrite::Frame& frame : frames) segment.add(frame);
      segment.addRaw(record);
      // After addRaw, the last frame offset is the bad record's, where the damage is expected to
      // be reported.
      const uint64_t badOffset = segment.frameOffsets.back();
      if (index == IndexStyle::None) {
        const Bytes cut = pcvwrite::encodeFrame(frameNumber(FrameKind::Frm1, 2));
        // 20 bytes of a further Frm1 frame leave a partial frame after the bad record.
        segment.bytes.insert(segment.bytes.end(), cut.begin(), cut.begin() + 20);
      }
      segment.finish(index);
      const std::string path = folder.file("take.pcv");
      ASSERT_TRUE(pcvwrite::writeFile(path, segment.bytes));

      PcvReader reader;
      PcvDamage damage;
      ASSERT_TRUE(reader.openReadable(path, damage)) << reader.error();
      EXPECT_EQ(damage.segmentPath, path);
      EXPECT_EQ(damage.offset, badOffset);
      EXPECT_EQ(damage.readableFrames, frames.size());
      expectFramesAsWritten(reader, frames);

      RepairResult result;
      std::string error;
      // Repair reads from the same damaged file and writes a separate output, which must then open
      // with plain open.
      ASSERT_TRUE(repairRecording(path, folder.file("repaired.pcv"), result, error)) << error;
      EXPECT_EQ(result.framesKept, frames.size());
      PcvReader repaired;
      ASSERT_TRUE(repaired.open(folder.file("repaired.pcv"))) << repaired.error();
      expectFramesAsWritten(repaired, frames);

      // First in its segment, it leaves nothing to recover and nothing is written.
      pcvwrite::Segment alone;
      // Alone in its segment, the bad record leaves no readable frame ahead of it.
      alone.addRaw(record);
      alone.finish(index);
      const std::string lonePath = folder.file("alone.pcv");
      ASSERT_TRUE(pcvwrite::writeFile(lonePath, alone.bytes));
      EXPECT_FALSE(reader.openReadable(lonePath, damage));
      EXPECT_EQ(reader.error(), kCorruptTail + lonePath);
      // Repair fails without creating the output file.
      EXPECT_FALSE(repairRecording(lonePath, folder.file("alone-repaired.pcv"), result, error));
      EXPECT_FALSE(fs::exists(folder.file("alone-repaired.pcv")));
    }
  }
}

TEST(PcvRepair, CopiesTheReadableFramesUnchangedIntoOneIndexedSegment) {
  TempFolder folder;
  const Recording recording = writeCutRecording(folder, FrameKind::Frm3, Cut::Picture, 3, IndexStyle::None);
  std::vector<Bytes> sources;
  // Input bytes are saved to show afterwards that repair did not modify them.
  for (const std::string& segment : recording.segments) sources.push_back(fileBytes(segment));

  PcvReader damaged;
  PcvDamage damage;
  // The damaged recording stays open so its raw records can be compared with the repaired ones.
  ASSERT_TRUE(damaged.openReadable(recording.segments[0], damage));
  const std::string output = folder.file("repaired.pcv");
  RepairResult result;
  std::string error;
  // Repair can start from any segment; here it starts from the middle one.
  ASSERT_TRUE(repairRecording(recording.segments[1], output, result, error)) << error;
  EXPECT_EQ(result.framesKept, recording.frames.size());
  EXPECT_EQ(result.bytesDropped, recording.lostBytes);
  EXPECT_EQ(result.damage.offset, recording.cutOffset);

  PcvReader repaired;
  ASSERT_TRUE(repaired.open(output)) << repaired.error();
  EXPECT_EQ(repaired.segmentCount(), 1u);
  expectFramesAsWritten(repaired, recording.frames);
  for (size_t i = 0; i < recording.frames.size(); ++i) {
    Bytes before;
    Bytes after;
    // readFrameRecord returns a frame's stored record, so this compares records byte for byte
    // rather than decoded contents.
    ASSERT_TRUE(damaged.readFrameRecord(i, before));
    ASSERT_TRUE(repaired.readFrameRecord(i, after));
    EXPECT_EQ(before, after) << "frame " << i;
  }
  // Every source segment must be byte-identical to what it was before the repair.
  for (size_t s = 0; s < sources.size(); ++s) EXPECT_EQ(fileBytes(recording.segments[s]), sources[s]);

  // A second repair to the same output is refused and leaves the first one as it was.
  const Bytes first = fileBytes(output);
  // The refusal message is a fixed prefix followed by the output path.
  EXPECT_FALSE(repairRecording(recording.segments[0], output, result, error));
  EXPECT_EQ(error, "输出文件已存在：" + output);
  EXPECT_EQ(fileBytes(output), first);
  // No file whose name contains ".partial-" may remain in the folder after a repair.
  for (const auto& entry : fs::directory_iterator(folder.path()))
    EXPECT_EQ(entry.path().string().find(".partial-"), std::string::npos) << entry.path();
}

// Five frames at two per segment make three segments with sidecar indexes; repair merges them
// losslessly into one output.
TEST(PcvRepair, MergesWholeRecordingsAndRefusesWhatCannotBeRead) {
  TempFolder folder;
  std::vector<pcvwrite::Frame> frames;
  for (size_t n = 0; n < 5; ++n) frames.push_back(frameNumber(FrameKind::Frm2, n));
  ASSERT_TRUE(pcvwrite::writeRecording(folder.file("take"), frames, 2, IndexStyle::Sidecar));
  RepairResult result;
  std::string error;
  ASSERT_TRUE(repairRecording(folder.file("take.pcv"), folder.file("merged.pcv"), result, error)) << error;
  EXPECT_EQ(result.framesKept, 5u);
  EXPECT_EQ(result.bytesDropped, 0u);
  EXPECT_FALSE(result.damage.damaged());
  PcvReader merged;
  ASSERT_TRUE(merged.open(folder.file("merged.pcv")));
  expectFramesAsWritten(merged, frames);

  // A missing input fails with a fixed message and no path.
  EXPECT_FALSE(repairRecording(folder.file("missing.pcv"), folder.file("out.pcv"), result, error));
  EXPECT_EQ(error, "无法打开录像或分卷");
  EXPECT_FALSE(repairRecording(folder.file("take.pcv"), folder.file("no/such/folder/out.pcv"), result, error));
  // rfind at position 0 checks that the error starts with this prefix, whatever text follows it.
  EXPECT_EQ(error.rfind("无法写入输出文件：", 0), 0u) << error;
  // The failed repair from the missing input left no output behind.
  EXPECT_FALSE(fs::exists(folder.file("out.pcv")));
}

}  // namespace
