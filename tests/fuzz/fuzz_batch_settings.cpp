// Fuzz entry: one input is the batch queue's settings file. A queue made over it must hold settings
// that are valid and that survive being written and read again.
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "batch_queue.h"
#include "fuzz_input.h"
#include "pcv_writer.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const pcvfuzz::ProcessFolder folder;
  static const bool configured = setenv("XDG_CONFIG_HOME", folder.file("config").c_str(), 1) == 0;
  if (!configured) return 0;
  const std::filesystem::path settings = media::BatchQueue::settingsPath();
  std::error_code ignored;
  std::filesystem::create_directories(settings.parent_path(), ignored);
  if (!pcvwrite::writeFile(settings.string(), pcvfuzz::Bytes(data, data + size))) return 0;

  const media::BatchQueue queue;
  if (!queue.globals.valid()) std::abort();
  const media::BatchGlobals reread = media::BatchGlobals::read(queue.globals.json());
  if (reread.json() != queue.globals.json()) std::abort();
  return 0;
}
