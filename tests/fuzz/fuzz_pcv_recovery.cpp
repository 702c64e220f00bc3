// Fuzz entry: one input is written as a one-segment recording (maybe with a sidecar index), opened
// up to its damage, and repaired into a copy that must open whole with the same frames. Recovery
// counts only frames the ordinary reader decodes.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "fuzz_input.h"
#include "pcv_reader.h"
#include "pcv_repair.h"

namespace {

bool sameFrame(const FrameData& a, const FrameData& b) {
  return a.kind == b.kind && a.metaJson == b.metaJson && a.depth == b.depth && a.rgbJpeg == b.rgbJpeg &&
         a.width == b.width && a.height == b.height;
}

// The frames of a whole recording up to the first that does not decode: what recovery must keep.
size_t decodablePrefix(PcvReader& reader) {
  FrameData frame;
  for (size_t i = 0; i < reader.frameCount(); ++i)
    if (!reader.readFrame(i, frame, true)) return i;
  return reader.frameCount();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const pcvfuzz::ProcessFolder folder;
  const std::string path = folder.file("input.pcv");
  if (!pcvfuzz::writeInputFiles(pcvfuzz::splitInput(data, size), path, path + ".idx")) return 0;

  PcvReader whole;
  const bool opened = whole.open(path);
  PcvReader readable;
  PcvDamage damage;
  if (!readable.openReadable(path, damage)) {
    if (opened && decodablePrefix(whole) != 0) std::abort();
    return 0;
  }
  if (damage.readableFrames != readable.frameCount()) std::abort();
  // Where the recording opens whole, recovery keeps its frames up to the first that does not decode.
  if (opened) {
    const size_t decodable = decodablePrefix(whole);
    if (readable.frameCount() != decodable || damage.damaged() != (decodable < whole.frameCount())) std::abort();
  }

  const std::string copy = folder.file("repaired.pcv");
  RepairResult result;
  std::string error;
  if (!repairRecording(path, copy, result, error)) std::abort();
  PcvReader repaired;
  if (!repaired.open(copy) || repaired.frameCount() != readable.frameCount()) std::abort();
  std::vector<uint8_t> original;
  std::vector<uint8_t> copied;
  FrameData recovered;
  FrameData fromCopy;
  for (size_t i = 0; i < readable.frameCount(); ++i) {
    // Frame records are copied unchanged, and every frame recovery counts decodes alike in both.
    if (!readable.readFrameRecord(i, original) || !repaired.readFrameRecord(i, copied) || original != copied)
      std::abort();
    if (!readable.readFrame(i, recovered, true) || !repaired.readFrame(i, fromCopy, true) ||
        !sameFrame(recovered, fromCopy))
      std::abort();
  }
  std::remove(copy.c_str());
  return 0;
}
