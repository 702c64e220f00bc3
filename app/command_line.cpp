/*
 * Turns the arguments after the program name into a run mode and its operands, and supplies the
 * help and version texts. A mode matches only by its exact argument count and first word. Anything
 * else starts the interactive editor, with the first argument, unless it is a "-psn_" launcher
 * argument, as the path to open.
 */
#include "command_line.h"

namespace tessaline {

CommandLine parseCommandLine(const std::vector<std::string>& arguments) {
  CommandLine result;
  // For example, "--inspect-media" given alone has one argument, so it matches no mode and becomes
  // the path to open.
  if (arguments.size() == 1 && (arguments[0] == "--help" || arguments[0] == "-h")) {
    result.mode = RunMode::Help;
  } else if (arguments.size() == 1 && arguments[0] == "--version") {
    result.mode = RunMode::Version;
  } else if (arguments.size() == 2 && arguments[0] == "--inspect-media") {
    result.mode = RunMode::InspectMedia;
    result.modeArgument = arguments[1];
  } else if (arguments.size() == 2 && arguments[0] == "--media-export-job") {
    result.mode = RunMode::ExportJob;
    result.modeArgument = arguments[1];
  } else if (arguments.size() == 2 && arguments[0] == "--farm-export-job") {
    result.mode = RunMode::FarmExportJob;
    result.modeArgument = arguments[1];
  } else if (arguments.size() == 3 && arguments[0] == "--repair-recording") {
    result.mode = RunMode::RepairRecording;
    result.modeArgument = arguments[1];
    result.repairOutput = arguments[2];
  } else if (!arguments.empty() && arguments[0].rfind("-psn_", 0) != 0) {
    // "-psn_..." is the process serial number some launchers add, not a file.
    result.pendingOpenPath = arguments[0];
  }
  return result;
}

std::string usageText() {
  return "Usage:\n"
         "  tessaline [FOLDER | CAPTURE]\n"
         "      Starts the editor, which needs a graphical session. A folder is shown in the media\n"
         "      browser; a capture (a .pcv recording or any of its segments, a .pcp photo) opens as if\n"
         "      chosen there. Exits 0 when its window is closed, 1 when no window can be made.\n"
         "  tessaline --inspect-media PATH\n"
         "      Prints a JSON summary of the capture PATH on standard output and exits 0, or prints\n"
         "      why it cannot be read on standard error and exits 1.\n"
         "  tessaline --media-export-job JOBFILE\n"
         "      Runs the export job JOBFILE without a window. Progress and result go to JOBFILE.state;\n"
         "      JOBFILE.cancel, once it exists, stops the job. Exits 0 after success, 1 after a\n"
         "      failure or a cancel.\n"
         "  tessaline --farm-export-job JOBFILE\n"
         "      Runs the export job JOBFILE split into its \"pieces\", on this machine or, with a\n"
         "      \"cluster\" member, as jobs of a Slurm cluster; prints the progress as it changes, then\n"
         "      the version and the output folder, and exits 0, or prints the reason and exits 1.\n"
         "      Ctrl+C cancels the export.\n"
         "  tessaline --repair-recording IN OUT\n"
         "      Copies the readable frames of the recording IN into the new recording OUT, prints\n"
         "      \"N frames kept, M bytes dropped\" (and where the damage is) and exits 0, or prints\n"
         "      the reason and exits 1. IN is never changed and an existing OUT is refused.\n"
         "  tessaline --help | -h\n"
         "      Prints this text and exits 0.\n"
         "  tessaline --version\n"
         "      Prints the version and exits 0.\n"
         "\n"
         "Every mode but the editor works without a graphical session. A mode is recognised only\n"
         "with exactly the arguments shown; any other command line starts the editor.\n";
}

// TESSALINE_VERSION must be defined at build time as a string.
std::string versionText() { return std::string("tessaline ") + TESSALINE_VERSION + "\n"; }

}  // namespace tessaline
