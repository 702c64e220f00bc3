// Fuzz entry: one input is an export job document, run as the job child runs it. Where the input is
// a JSON object, its source, directory and fingerprint (when they are strings) are pointed at a small
// recording, a small photo and an output folder of this process, and sizes above 64 are folded down,
// so that documents get past the source checks to the parameters and ranges without writing anywhere
// else. Every run must end in a final state; a failed run leaves nothing in the output folder.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>

#include <nlohmann/json.hpp>

#include "directory_listing.h"
#include "document_seed_corpus.h"
#include "export_job.h"
#include "fuzz_input.h"
#include "offscreen_gl.h"
#include "pcv_writer.h"
#include "photo_document.h"
#include "video_program.h"
#include "versioned_write.h"

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

constexpr int64_t kLargestSide = 64;

struct Sandbox {
  pcvfuzz::ProcessFolder folder;
  std::string recording = folder.file("take.pcv");
  std::string photo = folder.file("photo.pcp");
  std::string output = folder.file("out");
  std::string job = folder.file("job.json");
  std::string recordingFingerprint;
  std::string photoFingerprint;
  std::unique_ptr<platform::OffscreenGlContext> gl;

  Sandbox() {
    std::string error;
    gl = platform::OffscreenGlContext::create(error);
    std::string status;
    if (!gl || !initVideoPointProgram(status) || !pcvfuzz::writeSeedRecording(recording) ||
        !pcvfuzz::writeSeedPhoto(photo) || !fs::create_directory(output)) {
      std::fprintf(stderr, "export job sandbox: %s%s\n", error.c_str(), status.c_str());
      std::abort();
    }
    for (const pcv0930::MediaItem& item : pcv0930::listDirectory(folder.file(""), [] { return false; }).items) {
      if (item.path == recording) recordingFingerprint = item.fingerprint;
    }
    media::PhotoDocument document;
    if (recordingFingerprint.empty() || !document.load(photo)) std::abort();
    photoFingerprint = media::photoFingerprint(document);
  }

  // The files a run may leave: its outputs, its state and the versions it recorded.
  void clear() const {
    std::error_code ignored;
    for (const fs::directory_entry& entry : fs::directory_iterator(output, ignored)) fs::remove_all(entry.path(), ignored);
    for (const std::string& file : {job + ".state", job + ".state.tmp", folder.file("take_projects.json"),
                                    media::photoSidecar(photo).string()})
      fs::remove(file, ignored);
  }
};

void pin(json& document, const char* key, const std::string& value) {
  const auto found = document.find(key);
  if (found != document.end() && found->is_string()) *found = value;
}

void foldSize(json& document, const char* key) {
  const auto found = document.find(key);
  if (found == document.end() || !found->is_number_integer()) return;
  const int64_t side = found->get<int64_t>();
  if (side > kLargestSide) *found = 1 + side % kLargestSide;
}

std::string sandboxed(const Sandbox& sandbox, const uint8_t* data, size_t size) {
  json document = json::parse(data, data + size, nullptr, false);
  if (!document.is_object()) return std::string(reinterpret_cast<const char*>(data), size);
  const auto photoFlag = document.find("photo");
  const bool photo = photoFlag != document.end() && photoFlag->is_boolean() && photoFlag->get<bool>();
  pin(document, "source", photo ? sandbox.photo : sandbox.recording);
  pin(document, "directory", sandbox.output);
  pin(document, "fingerprint", photo ? sandbox.photoFingerprint : sandbox.recordingFingerprint);
  foldSize(document, "width");
  foldSize(document, "height");
  return document.dump(-1, ' ', false, json::error_handler_t::replace);
}

json readState(const std::string& path) {
  std::string text;
  if (pcv0930::readWholeFile(path, text) != pcv0930::ReadStatus::Ok) return json();
  return json::parse(text, nullptr, false);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const Sandbox sandbox;
  const std::string text = sandboxed(sandbox, data, size);
  if (!pcvwrite::writeFile(sandbox.job, pcvfuzz::Bytes(text.begin(), text.end()))) return 0;

  const int status = media::runExportJob(sandbox.job);
  const json state = readState(sandbox.job + ".state");
  if (!state.is_object() || state.value("finished", false) != true) std::abort();
  const bool success = state.value("success", false);
  if (success != (status == 0)) std::abort();
  std::error_code ignored;
  if (success && !fs::exists(state.value("output", std::string()), ignored)) std::abort();
  if (!success && !fs::is_empty(sandbox.output, ignored)) std::abort();
  sandbox.clear();
  return 0;
}
