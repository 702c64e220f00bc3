#pragma once
// Seed inputs for the fuzzers of the stored documents (preview cache, project file, photo sidecar,
// export job, batch settings, recent files), made with the program's own writers where it has them,
// and the small capture files those fuzzers load beside their input.
#include <string>
#include <vector>

#include "fuzz_input.h"

namespace pcvfuzz {

// The cache key the preview cache fuzzer reads its input as.
extern const char* const kPreviewKey;
// The recording fingerprint that export records in the project file seeds are made for.
extern const char* const kSeedFingerprint;

// A two-frame recording with an embedded index, and a small photo with a colour picture.
bool writeSeedRecording(const std::string& path);
bool writeSeedPhoto(const std::string& path);

std::vector<Bytes> previewCacheSeedCorpus();
std::vector<Bytes> projectFileSeedCorpus();
std::vector<Bytes> photoSidecarSeedCorpus();
std::vector<Bytes> exportJobSeedCorpus();
std::vector<Bytes> batchSettingsSeedCorpus();
// The first byte chooses the file (bit 0: the legacy one); the list follows.
std::vector<Bytes> recentFilesSeedCorpus();

}  // namespace pcvfuzz
