#pragma once
// Copies the readable frames of a recording, which may be cut short or split into segments, into
// one new segment file with an embedded index. The frames' bytes are copied unchanged.
#include <cstdint>
#include <string>

#include "pcv_reader.h"

struct RepairResult {
  size_t framesKept = 0;
  uint64_t bytesDropped = 0;
  PcvDamage damage;
};

// Never touches the source and never replaces an existing output: the copy is written under a
// temporary name beside `output` and linked into place only when complete. False with `error`.
bool repairRecording(const std::string& source, const std::string& output, RepairResult& result,
                     std::string& error);
