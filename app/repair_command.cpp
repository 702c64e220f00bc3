/*
 * Runs the recording repair for the command line. On failure it prints the error, prefixed with
 * the option name, to err and returns 1. On success it reports frames kept, bytes dropped, any
 * damage location and the output path, and returns 0.
 */
#include "repair_command.h"

#include "pcv_repair.h"

namespace tessaline {

int repairRecordingCommand(const std::string& source, const std::string& output, std::ostream& out,
                           std::ostream& err) {
  RepairResult result;
  std::string error;
  if (!repairRecording(source, output, result, error)) {
    err << "--repair-recording: " << error << "\n";
    return 1;
  }
  out << result.framesKept << " frames kept, " << result.bytesDropped << " bytes dropped\n";
  if (result.damage.damaged()) {
    out << "damage: " << result.damage.segmentPath << " at byte " << result.damage.offset << "\n";
  }
  out << output << "\n";
  return 0;
}

}  // namespace tessaline
