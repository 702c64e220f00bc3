/*
 * Builds fuzz inputs with the fixture writers. Each of three frame kinds and three index styles
 * gets a valid three-frame recording. Three hand-built legacy records each get a segment holding
 * the record followed by one ordinary frame. Every valid input is followed by damaged copies from
 * addMutations: copies cut short, copies with one byte XORed, and copies with a 32-bit
 * little-endian value patched at fixed offsets of the segment, near its end, or in the sidecar.
 * namedSeedCorpus maps a target name to the function that builds its corpus.
 */
#include "seed_corpus.h"

#include <map>
#include <string>

#include "document_seed_corpus.h"
#include "pcv_writer.h"

namespace pcvfuzz {

namespace {

// Frames differ by number: fx is 400 + number and the timecode's seconds digit is number, so frame
// 2 gets fx 402 and timecode "00:00:02:00".
pcvwrite::Frame frameOf(pcvwrite::FrameKind kind, size_t number) {
  pcvwrite::Frame frame;
  frame.kind = kind;
  frame.metaJson = "{\"depth_width\":4,\"depth_height\":3,\"fx\":" + std::to_string(400 + number) +
                   ",\"timecode\":\"00:00:0" + std::to_string(number) + ":00\"}";
  // Twelve samples fill the declared 4x3 depth size, and sample i is 500 + 7i + number, so frame 1
  // runs 501, 508, … 578.
  for (uint16_t i = 0; i < 12; ++i) frame.depth.push_back(static_cast<uint16_t>(500 + 7 * i + number));
  // Only even-numbered Frm3 frames carry an RGB payload, so a three-frame Frm3 recording has it in
  // frames 0 and 2 but not in frame 1.
  if (kind == pcvwrite::FrameKind::Frm3 && number % 2 == 0) frame.rgbJpeg = {0xff, 0xd8, 0x01, 0x02, 0xff, 0xd9};
  return frame;
}

RecordingFiles recording(pcvwrite::FrameKind kind, pcvwrite::IndexStyle style, size_t frames) {
  pcvwrite::Segment segment;
  for (size_t i = 0; i < frames; ++i) segment.add(frameOf(kind, i));
  RecordingFiles files;
  // The bytes are copied only after finish, so the copy holds whatever finish writes into the
  // segment.
  files.sidecar = segment.finish(style);
  files.hasSidecar = style == pcvwrite::IndexStyle::Sidecar;
  files.segment = segment.bytes;
  return files;
}

// Record layout: four magic bytes, three 32-bit fields (metadata length, 8, third), the 34-byte
// metadata, eight bytes 0 to 7, then rgbBytes bytes of 0xab. ("FRM1", 4, 4) gives 4 + 12 + 34 + 8
// + 4 = 62 bytes.
Bytes legacyRecord(const char* magic, uint32_t third, size_t rgbBytes) {
  const std::string meta = "{\"depth_width\":2,\"depth_height\":2}";
  Bytes record(magic, magic + 4);
  pcvwrite::appendU32(record, static_cast<uint32_t>(meta.size()));
  pcvwrite::appendU32(record, 8);
  pcvwrite::appendU32(record, third);
  record.insert(record.end(), meta.begin(), meta.end());
  for (uint8_t i = 0; i < 8; ++i) record.push_back(i);
  record.insert(record.end(), rgbBytes, 0xab);
  return record;
}

// Writes the low byte first, so 0x01020304 becomes 04 03 02 01. Bytes that would land past the end
// are dropped, leaving a partial patch near the end.
void patchU32(Bytes& bytes, size_t at, uint32_t value) {
  for (size_t i = 0; i < 4 && at + i < bytes.size(); ++i) bytes[at + i] = static_cast<uint8_t>(value >> (8 * i));
}

void addMutations(const RecordingFiles& valid, std::vector<Bytes>& corpus) {
  const size_t size = valid.segment.size();
  // Each cut removes that many bytes from the end. A cut of at least the whole size is skipped, so
  // no copy is emptied.
  for (size_t cut : {size_t{1}, size_t{2}, size_t{9}, size_t{24}, size / 2}) {
    if (cut >= size) continue;
    RecordingFiles cutShort = valid;
    cutShort.segment.resize(size - cut);
    corpus.push_back(joinInput(cutShort));
  }
  // For segments shorter than 20 or 9 bytes, size - 20 and size - 9 wrap to huge values, and the
  // check below then skips them.
  for (size_t at : {size_t{0}, size_t{13}, size_t{16}, size_t{19}, size_t{24}, size_t{28}, size - 20, size - 9}) {
    if (at >= size) continue;
    RecordingFiles flipped = valid;
    // 0x5a is nonzero, so the XOR always changes the byte.
    flipped.segment[at] ^= 0x5a;
    corpus.push_back(joinInput(flipped));
  }
  // Each value gives four or five inputs: offsets 20, 24 and 28, the four bytes starting 8 from
  // the end, and offset 8 of a sidecar of at least 12 bytes.
  for (uint32_t absurd : {0u, 1u, 0x1000001u, 0x4000001u, 0x8000001u, 0xffffffffu}) {
    for (size_t field : {size_t{20}, size_t{24}, size_t{28}}) {
      RecordingFiles patched = valid;
      patchU32(patched.segment, field, absurd);
      corpus.push_back(joinInput(patched));
    }
    RecordingFiles trailer = valid;
    // A segment under 8 bytes is pushed unpatched, as a repeat of the valid input.
    if (size >= 8) patchU32(trailer.segment, size - 8, absurd);
    corpus.push_back(joinInput(trailer));
    if (valid.hasSidecar && valid.sidecar.size() >= 12) {
      RecordingFiles sidecar = valid;
      patchU32(sidecar.sidecar, 8, absurd);
      corpus.push_back(joinInput(sidecar));
    }
  }
}

}  // namespace

std::vector<Bytes> seedCorpus() {
  using pcvwrite::FrameKind;
  using pcvwrite::IndexStyle;
  std::vector<Bytes> corpus;
  for (FrameKind kind : {FrameKind::Frm1, FrameKind::Frm2, FrameKind::Frm3}) {
    for (IndexStyle style : {IndexStyle::None, IndexStyle::Embedded, IndexStyle::Sidecar}) {
      const RecordingFiles valid = recording(kind, style, 3);
      corpus.push_back(joinInput(valid));
      addMutations(valid, corpus);
    }
  }
  // The sidecar that finish returns is discarded here. Only the None and Embedded styles are used,
  // and the follow-up frame is Frm1 number 1.
  for (const Bytes& legacy : {legacyRecord("FRM1", 4, 4), legacyRecord("FRM2", 0, 0), legacyRecord("FRM2", 4, 4)}) {
    for (IndexStyle style : {IndexStyle::None, IndexStyle::Embedded}) {
      pcvwrite::Segment segment;
      segment.addRaw(legacy);
      segment.add(frameOf(FrameKind::Frm1, 1));
      segment.finish(style);
      RecordingFiles files;
      files.segment = segment.bytes;
      corpus.push_back(joinInput(files));
      addMutations(files, corpus);
    }
  }
  return corpus;
}

// Both PcvReader targets share seedCorpus. For an unknown name, corpus is left as it was and false
// is returned.
bool namedSeedCorpus(const std::string& name, std::vector<Bytes>& corpus) {
  // The static table is built on the first call and shared by later ones.
  static const std::map<std::string, std::vector<Bytes> (*)()> corpora = {
      {"pcv_reader", seedCorpus},
      {"pcv_recovery", seedCorpus},
      {"pcp_capture", pcpSeedCorpus},
      {"preview_cache", previewCacheSeedCorpus},
      {"project_file", projectFileSeedCorpus},
      {"photo_sidecar", photoSidecarSeedCorpus},
      {"export_job", exportJobSeedCorpus},
      {"batch_settings", batchSettingsSeedCorpus},
      {"recent_files", recentFilesSeedCorpus}};
  const auto found = corpora.find(name);
  if (found == corpora.end()) return false;
  corpus = found->second();
  return true;
}

}  // namespace pcvfuzz
