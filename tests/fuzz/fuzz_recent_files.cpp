// Fuzz entry: one input is the recent-files list, in its store or (flag byte bit 0) in the legacy
// file. Whatever reads must survive being remembered and read again.
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "fuzz_input.h"
#include "pcv_writer.h"
#include "settings.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const pcvfuzz::ProcessFolder folder;
  const std::string store = folder.file("recent.json");
  const std::string legacy = folder.file("legacy-recent.json");
  if (size == 0) return 0;
  const bool inLegacy = (data[0] & 1) != 0;
  std::error_code ignored;
  std::filesystem::remove(inLegacy ? store : legacy, ignored);
  if (!pcvwrite::writeFile(inLegacy ? legacy : store, pcvfuzz::Bytes(data + 1, data + size))) return 0;

  tessaline::RecentFiles recent(store, legacy);
  recent.read();
  for (const std::string& entry : recent.entries())
    if (entry.empty()) std::abort();
  const std::string opened = "/captures/opened.pcv";
  recent.remember(opened);
  if (recent.entries().empty() || recent.entries().front() != opened ||
      recent.entries().size() > tessaline::RecentFiles::kLimit)
    std::abort();
  tessaline::RecentFiles reread(store, legacy);
  reread.read();
  if (reread.entries() != recent.entries()) std::abort();
  return 0;
}
