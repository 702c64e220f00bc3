#pragma once
#include <ostream>
#include <string>

namespace tessaline {

// "--repair-recording IN OUT": the readable frames of IN into the new recording OUT. Prints what
// was kept and exits 0, or prints the reason and exits 1.
int repairRecordingCommand(const std::string& source, const std::string& output, std::ostream& out,
                           std::ostream& err);

}  // namespace tessaline
