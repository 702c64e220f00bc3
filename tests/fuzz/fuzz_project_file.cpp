// Fuzz entry: one input is a recording's project file. It is loaded as the editor and the batch queue
// load it: every listed version must validate, and its tracks, note, times and export selection
// must read without breaking their bounds.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "document_seed_corpus.h"
#include "fuzz_input.h"
#include "pcv_writer.h"
#include "project_file.h"

namespace {

constexpr int kFrameCount = 240;

void readVersion(const pcv0930::ProjectFile& file, const std::string& name, const pcv0930::MediaItem& item) {
  const nlohmann::json& entry = file.root.at(name);
  if (!pcv0930::validVersion(entry)) std::abort();
  ProjectTracks tracks;
  jsonToTracks(entry.at("tracks"), tracks);
  // Tracks written back read as the same tracks.
  ProjectTracks reread;
  jsonToTracks(tracksToJson(tracks), reread);
  if (!(reread == tracks)) std::abort();
  file.note(name);
  pcv0930::savedCalendarTime(entry);
  projectParametersForComparison(entry);
  matchingProjectVersion(file, entry, name, std::nullopt);
  int start = 0;
  int end = 0;
  if (pcv0930::restoreExportSelection(entry, item, kFrameCount, start, end) &&
      !(0 <= start && start <= end && end < kFrameCount))
    std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const pcvfuzz::ProcessFolder folder;
  const std::string recording = folder.file("take.pcv");
  if (!pcvwrite::writeFile(folder.file("take_projects.json"), pcvfuzz::Bytes(data, data + size))) return 0;

  pcv0930::ProjectFile file;
  if (!file.load(recording)) return 0;
  pcv0930::MediaItem item;
  item.path = recording;
  item.fingerprint = pcvfuzz::kSeedFingerprint;
  for (const std::string& name : file.versions()) readVersion(file, name, item);
  largestVersionNumber(file.root, buildProjectPrefixFromPcv(recording));
  std::vector<std::string> listed;
  scanProjectVersions(listed, recording);
  return 0;
}
