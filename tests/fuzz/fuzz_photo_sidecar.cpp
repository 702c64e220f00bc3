// Fuzz entry: one input is the sidecar of a small valid photo. The photo is loaded as the editor and
// the export job load it; every listed version's parameters must read as valid ones.
#include <cstdint>
#include <cstdlib>
#include <stdexcept>
#include <string>

#include "document_seed_corpus.h"
#include "fuzz_input.h"
#include "pcv_writer.h"
#include "photo_document.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const pcvfuzz::ProcessFolder folder;
  static const bool written = pcvfuzz::writeSeedPhoto(folder.file("photo.pcp"));
  if (!written) std::abort();
  const std::string photo = folder.file("photo.pcp");
  if (!pcvwrite::writeFile(media::photoSidecar(photo).string(), pcvfuzz::Bytes(data, data + size))) return 0;

  media::PhotoDocument document;
  if (!document.load(photo)) return 0;
  for (const std::string& name : document.versionNames) {
    try {
      const media::PhotoParams params = media::PhotoParams::read(document.json, document.version(name));
      if (!media::validPhotoParams(params.json())) std::abort();
      document.note(name);
    } catch (const std::runtime_error&) {
      // A listed name without its entry is reported by version(), not a crash.
    }
  }
  try {
    document.nextVersion();
  } catch (const std::runtime_error&) {
  }
  media::photoFingerprint(document);
  document.matchingVersion(media::PhotoParams::read(document.json, nullptr), "", std::nullopt);
  return 0;
}
