#pragma once
#include <string>
#include <vector>

namespace tessaline {

enum class RunMode { Interactive, InspectMedia, ExportJob, FarmExportJob, RepairRecording, Help, Version };

struct CommandLine {
  RunMode mode = RunMode::Interactive;
  std::string modeArgument;     // the capture to inspect, the job file, or the recording to repair
  std::string repairOutput;     // the repaired recording to write
  std::string pendingOpenPath;  // interactive mode: what to open at start, may be empty
};

// arguments: the command line without the program name.
CommandLine parseCommandLine(const std::vector<std::string>& arguments);

// What "--help" prints: every way of starting the program and what each prints and returns.
std::string usageText();
// What "--version" prints: "tessaline X.Y.Z" and a line feed.
std::string versionText();

}  // namespace tessaline
