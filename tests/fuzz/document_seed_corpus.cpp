/*
 * Writes small valid documents with the program's own writers into a ProcessFolder, reads their
 * bytes back, and adds damaged copies and hand-written edge cases to form each fuzzer's seed
 * corpus. Each corpus function makes its own ProcessFolder, so writers that put a sidecar or
 * project file beside their input stay apart. The order matters: a document must be saved before
 * fileBytes reads it, and damage is applied only to those read-back bytes. The hand-written texts
 * cover wrong JSON types, out-of-range numbers and empty objects or arrays.
 */
#include "document_seed_corpus.h"

#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>

#include <nlohmann/json.hpp>

#include "batch_queue.h"
#include "pcp_writer.h"
#include "pcv_writer.h"
#include "photo_document.h"
#include "preview_cache.h"
#include "project_file.h"
#include "versioned_write.h"

namespace pcvfuzz {

const char* const kPreviewKey = "fuzz-preview";
const char* const kSeedFingerprint = "0123456789abcdef";

namespace {

using nlohmann::json;

// A file that cannot be opened reads as an empty Bytes, because the stream iterator then equals
// its end at once.
Bytes fileBytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return Bytes{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

Bytes textBytes(const std::string& text) { return Bytes(text.begin(), text.end()); }

// The valid input, then copies cut short and with one byte flipped.
void addWithDamage(const Bytes& valid, std::vector<Bytes>& corpus) {
  corpus.push_back(valid);
  // Keeps the first half and all but the last byte, so a 10-byte input adds copies of 5 and 9
  // bytes. On empty input size()-1 wraps around, and the keep < size check drops both lengths.
  for (size_t keep : {valid.size() / 2, valid.size() - 1}) {
    if (keep < valid.size()) corpus.emplace_back(valid.begin(), valid.begin() + static_cast<std::ptrdiff_t>(keep));
  }
  // Flips bits 0 and 5 at offset 0, offset 3 and a third of the way in. Offsets past the end are
  // skipped, so a 2-byte input is flipped only at offset 0.
  for (size_t at : {size_t{0}, size_t{3}, valid.size() / 3}) {
    if (at >= valid.size()) continue;
    Bytes flipped = valid;
    flipped[at] ^= 0x21;
    corpus.push_back(flipped);
  }
}

void addTexts(const std::vector<std::string>& texts, std::vector<Bytes>& corpus) {
  for (const std::string& text : texts) corpus.push_back(textBytes(text));
}

// Twelve values fill the 4 by 3 depth grid. Indices 0, 5 and 10 are zero, so the readers meet
// holes. The rest rise as 600 + 90i, so index 1 is 690 and index 11 is 1590.
std::vector<uint16_t> seedDepth() {
  std::vector<uint16_t> depth;
  for (uint16_t i = 0; i < 12; ++i) depth.push_back(static_cast<uint16_t>(i % 5 == 0 ? 0 : 600 + 90 * i));
  return depth;
}

// Point size has keys at frames 0 and 12, beyond the two frames of the seed recording, and slider
// 1 has a key at frame 3.
json videoVersion() {
  ProjectTracks tracks;
  tracks.pointSize.keys[0] = {4.0f, 0};
  tracks.pointSize.keys[12] = {9.0f, 2};
  tracks.sliderPos[1].keys[3] = {0.5f, 4};
  return {{"fps", 24}, {"total_frames", 2}, {"tracks", tracksToJson(tracks)}};
}

json photoVersion(const std::string& note) {
  json entry = {{"current_point_size", 4.0},
                {"sampling_ratio", 0.5},
                {"grayscale_sliders", {{{"position", 0.1}, {"grayscale", 0.2}}, {{"position", 0.9}, {"grayscale", 1.0}}}}};
  // An empty note leaves out editor_media altogether, so seeds both with and without it are made.
  if (!note.empty()) entry["editor_media"] = {{"schema_version", 1}, {"note", note}};
  return entry;
}

}  // namespace

bool writeSeedRecording(const std::string& path) {
  std::vector<pcvwrite::Frame> frames;
  for (uint16_t number = 0; number < 2; ++number) {
    pcvwrite::Frame frame;
    frame.metaJson = "{\"depth_width\":4,\"depth_height\":3,\"fx\":3.5,\"fy\":3.5,\"cx\":2,\"cy\":1.5}";
    frame.depth = seedDepth();
    // Frame 0 zeroes depth index 1 and frame 1 zeroes index 2, so the two frames differ.
    frame.depth[number + 1] = 0;
    frames.push_back(frame);
  }
  // The writer takes the path without its extension, so path must end in ".pcv".
  const std::string base = path.substr(0, path.size() - std::string(".pcv").size());
  return pcvwrite::writeRecording(base, frames, 0, pcvwrite::IndexStyle::Embedded);
}

bool writeSeedPhoto(const std::string& path) {
  std::vector<uint8_t> rgb;
  // 36 bytes make a 4 by 3 RGB picture. 29 * i wraps modulo 256 in the cast.
  for (uint32_t i = 0; i < 4 * 3 * 3; ++i) rgb.push_back(static_cast<uint8_t>(29 * i));
  return pcpwrite::writePcp(path, {"{\"depth_width\":4,\"depth_height\":3,\"fx\":3.5,\"cy\":1.5,\"D2\":3}", seedDepth(),
                                   pcpwrite::encodePng(rgb, 4, 3)});
}

// The same key is written twice. The full preview with metadata gets damaged copies, and the 1 by
// 1 preview with null metadata is added only as written.
std::vector<Bytes> previewCacheSeedCorpus() {
  const ProcessFolder folder;
  pcv0930::PreviewCache cache(folder.file("previews"));
  std::error_code ignored;
  std::filesystem::create_directories(cache.root(), ignored);
  std::vector<Bytes> corpus;
  pcv0930::CachedPreview preview;
  preview.width = 3;
  preview.height = 2;
  // 18 bytes are 3 by 2 pixels of three bytes each.
  for (uint8_t i = 0; i < 18; ++i) preview.pixels.push_back(static_cast<uint8_t>(i * 13));
  preview.metadata = {{"frame", 1}, {"fingerprint", kSeedFingerprint}, {"versions", {"1", "2"}}};
  cache.write(kPreviewKey, preview);
  addWithDamage(fileBytes(cache.path(kPreviewKey).string()), corpus);
  preview.width = 1;
  preview.height = 1;
  preview.pixels.resize(3);
  preview.metadata = nullptr;
  cache.write(kPreviewKey, preview);
  corpus.push_back(fileBytes(cache.path(kPreviewKey).string()));
  return corpus;
}

std::vector<Bytes> projectFileSeedCorpus() {
  const ProcessFolder folder;
  const std::string recording = folder.file("take.pcv");
  std::vector<Bytes> corpus;
  ProjectTracks tracks;
  jsonToTracks(videoVersion()["tracks"], tracks);
  std::string parameters;
  std::string name;
  saveProjectVersion(recording, "take", tracks, "/out/video", "/out/png", 240, parameters, name, "_2-9", "",
                     std::string("第一版"));
  tracks.camZ.keys[100] = {-1.5f, 1};
  // A second version with an extra camZ key, empty output folders and no note makes the project
  // hold two entries.
  saveProjectVersion(recording, "take", tracks, "", "", 240, parameters, name, "", "", std::nullopt);
  const std::string projectPath = folder.file("take_projects.json");
  addWithDamage(fileBytes(projectPath), corpus);

  std::string text;
  pcv0930::readWholeFile(projectPath, text);
  // Parsing does not throw here. An unreadable or non-object file skips the hand edit below.
  json project = json::parse(text, nullptr, false);
  if (project.is_object() && !project.empty()) {
    json& first = project.begin().value();
    // Puts a completed export record into the first entry, so the last-export reading path is
    // seeded.
    first["timestamp"] = 1780000000;
    first["editor_0930"]["last_successful_export"] = {{"start_frame", 2},        {"end_frame", 9},
                                                      {"frame_index_base", 0},   {"range_inclusive", true},
                                                      {"source_fingerprint", kSeedFingerprint},
                                                      {"completed_at", 1780000100.5}};
    corpus.push_back(textBytes(project.dump(2)));
  }
  // Covers a take number too large for 64 bits, a negative frame key, a value beyond float range,
  // an unknown mode, a fractional fps, and tracks or note of the wrong type.
  addTexts({"{}", "[]", "{\"take_1\":{\"tracks\":{}}}", "{\"take_18446744073709551616\":{\"tracks\":{}}}",
            "{\"take_2\":{\"tracks\":{\"point_size\":{\"-4\":{\"value\":1e39,\"mode\":9}}},\"fps\":2.5}}",
            "{\"take_3\":{\"tracks\":[],\"editor_0930\":{\"note\":7}}}"},
           corpus);
  return corpus;
}

std::vector<Bytes> photoSidecarSeedCorpus() {
  const ProcessFolder folder;
  const std::string photo = folder.file("photo.pcp");
  std::vector<Bytes> corpus;
  media::PhotoDocument document;
  // The saved sidecar is added only when the seed photo both writes and loads. The texts below are
  // added either way.
  if (writeSeedPhoto(photo) && document.load(photo)) {
    std::string name;
    media::PhotoParams params = media::PhotoParams::read(document.json, photoVersion(""));
    document.saveVersion(params, "", std::string("照片备注"), "photo_1.jpg", name);
    // The added node makes the second saved version differ from the first.
    params.nodes.push_back({0.5f, 0.4f, 3});
    document.saveVersion(params, "", std::nullopt, "", name);
    addWithDamage(fileBytes(media::photoSidecar(photo).string()), corpus);
  }
  addTexts({"{}", "[]", "{\"versions\":[]}", "{\"versions\":{\"1\":{\"grayscale_sliders\":[]}}}",
            "{\"versions\":{\"2\":" + photoVersion("n").dump() + ",\"x\":{}},\"depth_width\":-1}",
            "{\"versions\":{\"99999999999999999999\":" + photoVersion("").dump() + "}}",
            "{\"high_res_texture\":\"../photo.pcp\",\"color_mode\":true}"},
           corpus);
  return corpus;
}

// The video and photo jobs go in unchanged. The variants switch format, move the range to start 1
// with end -1, and empty the photo parameters.
std::vector<Bytes> exportJobSeedCorpus() {
  const json video = {{"source", "take.pcv"}, {"photo", false},   {"width", 32},      {"height", 24},
                      {"directory", "out"},   {"fingerprint", "f"}, {"parameters", videoVersion()},
                      {"version", ""},        {"format", 0},        {"start", 0},        {"end", 1},
                      {"note", "备注"},       {"rgb", false},       {"bitrate", 100}};
  const json photo = {{"source", "photo.pcp"}, {"photo", true},       {"width", 40},
                      {"height", 30},          {"directory", "out"},  {"fingerprint", "f"},
                      {"parameters", photoVersion("")}, {"version", ""}, {"format", 0}};
  std::vector<Bytes> corpus;
  for (const json& job : {video, photo}) corpus.push_back(textBytes(job.dump()));
  json variant = video;
  variant["format"] = 1;
  variant["start"] = 1;
  variant["end"] = -1;
  corpus.push_back(textBytes(variant.dump()));
  variant = photo;
  variant["format"] = 1;
  variant["parameters"] = json::object();
  corpus.push_back(textBytes(variant.dump()));
  addTexts({"{}", "[]", "{\"source\":7}", "{\"photo\":true,\"source\":\"s\",\"width\":-1,\"height\":1}"}, corpus);
  return corpus;
}

std::vector<Bytes> batchSettingsSeedCorpus() {
  std::vector<Bytes> corpus;
  media::BatchGlobals globals;
  // The default settings come first, then a copy with every field changed.
  corpus.push_back(textBytes(globals.json().dump(2)));
  globals.concurrency = 4;
  globals.output = 1;
  globals.directory = "/exports/共同";
  globals.videoFormat = 2;
  globals.photoFormat = 1;
  globals.bitrate = 250;
  corpus.push_back(textBytes(globals.json().dump()));
  addTexts({"{}", "[]", "{\"concurrency\":0}", "{\"concurrency\":1.5,\"directory\":null}"}, corpus);
  return corpus;
}

std::vector<Bytes> recentFilesSeedCorpus() {
  std::vector<Bytes> corpus;
  // The byte 0 or 1 leads each of the four lists, so every list is seeded for both files.
  for (char file : {'\0', '\1'}) {
    for (const std::string& list : {std::string("[\"/captures/a.pcv\",\"/captures/照片.pcp\"]"), std::string("[]"),
                                    std::string("[1,\"\",\"/x.pcv\",null]"), std::string("{\"a\":1}")}) {
      // A char plus a std::string gives a new string with the byte in front, even when that byte
      // is zero.
      corpus.push_back(textBytes(file + list));
    }
  }
  return corpus;
}

}  // namespace pcvfuzz
