// Fuzz entry: one input is written as a one-segment recording (maybe with a sidecar index), opened
// up to its damage, and repaired into a copy that must open whole with the same frame records.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "fuzz_input.h"
#include "pcv_reader.h"
#include "pcv_repair.h"

namespace {

constexpr size_t kFramesCompared = 16;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const pcvfuzz::ProcessFolder folder;
  const std::string path = folder.file("input.pcv");
  if (!pcvfuzz::writeInputFiles(pcvfuzz::splitInput(data, size), path, path + ".idx")) return 0;

  PcvReader whole;
  const bool opened = whole.open(path);
  PcvReader readable;
  PcvDamage damage;
  if (!readable.openReadable(path, damage)) return 0;
  if (damage.readableFrames != readable.frameCount()) std::abort();
  // Where the recording opens whole, recovery must see the same frames and no damage.
  if (opened && (damage.damaged() || readable.frameCount() != whole.frameCount())) std::abort();

  const std::string copy = folder.file("repaired.pcv");
  RepairResult result;
  std::string error;
  if (!repairRecording(path, copy, result, error)) std::abort();
  PcvReader repaired;
  if (!repaired.open(copy) || repaired.frameCount() != readable.frameCount()) std::abort();
  std::vector<uint8_t> original;
  std::vector<uint8_t> copied;
  for (size_t i = 0; i < readable.frameCount() && i < kFramesCompared; ++i) {
    // Frame records are copied unchanged.
    const bool read = readable.readFrameRecord(i, original);
    if (read != repaired.readFrameRecord(i, copied) || (read && original != copied)) std::abort();
  }
  std::remove(copy.c_str());
  return 0;
}
