#pragma once
// A private temporary folder for one benchmark run, removed with the object, and the recording
// the export benchmarks render.
#include <stdlib.h>

#include <cstddef>
#include <filesystem>
#include <string>
#include <system_error>
#include <vector>

#include "pcv_writer.h"
#include "sample_library.h"

namespace benchsupport {

class TemporaryFolder {
 public:
  TemporaryFolder() {
    std::string pattern = (std::filesystem::temp_directory_path() / "tessaline-bench-XXXXXX").string();
    if (mkdtemp(pattern.data()) != nullptr) path_ = pattern;
  }
  ~TemporaryFolder() {
    std::error_code ignored;
    if (!path_.empty()) std::filesystem::remove_all(path_, ignored);
  }
  TemporaryFolder(const TemporaryFolder&) = delete;
  TemporaryFolder& operator=(const TemporaryFolder&) = delete;

  // Empty when the folder could not be made.
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

// A walk of the sample library as frameCount FRM1 frames, so every frame has a room full of
// points, written as folder/name.pcv. Returns that path, empty on failure.
inline std::string writeLibraryWalk(const std::filesystem::path& folder, const std::string& name, size_t frameCount) {
  samples::RecordingPlan plan = samples::libraryPlan().front();
  plan.kind = pcvwrite::FrameKind::Frm1;
  plan.frameCount = frameCount;
  std::vector<pcvwrite::Frame> frames;
  for (size_t i = 0; i < frameCount; ++i) frames.push_back(samples::renderFrame(plan, i));
  if (!pcvwrite::writeRecording((folder / name).string(), frames, 0, pcvwrite::IndexStyle::None)) return {};
  return (folder / (name + ".pcv")).string();
}

}  // namespace benchsupport
