/*
 * Checks how command-line arguments choose a run mode, then runs the real executable in a shell to
 * check help, version and the refusal to start the editor without a display, and finally checks
 * how the tool search path is extended. Parsing is tested directly through parseCommandLine
 * against a table of rows. Each run goes through runProgram, which strips the display and XDG
 * variables and points HOME at a temporary folder. The tests then require that folder to stay
 * empty, so these modes must not create settings or cache files.
 */
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <algorithm>
#include <cstdio>

#include "command_line.h"
#include "test_support.h"
#include "tool_path.h"

namespace tessaline {
namespace {

// One table row: the arguments that follow the program name, and the mode, mode argument and
// pending open path the parser must produce; the expected repair output is derived in the loop
// instead of stored.
struct CommandLineCase {
  std::vector<std::string> arguments;
  RunMode mode;
  std::string modeArgument;
  std::string pendingOpenPath;
};

TEST(CommandLine, ModesNeedExactlyOneArgumentAfterTheFlag) {
  // Rows show the rules: a mode flag counts only with exactly its arguments (one, or two for
  // "--repair-recording"), otherwise the mode stays Interactive and the first argument becomes the
  // pending path; a first argument starting "-psn_" is dropped together with anything after it,
  // while "-ps" is kept as a path; "--help" or "--version" followed by anything is also just a
  // path.
  const std::vector<CommandLineCase> cases{
      {{}, RunMode::Interactive, "", ""},
      {{"--inspect-media", "/data/take.pcv"}, RunMode::InspectMedia, "/data/take.pcv", ""},
      {{"--media-export-job", "/jobs/1.json"}, RunMode::ExportJob, "/jobs/1.json", ""},
      {{"--inspect-media"}, RunMode::Interactive, "", "--inspect-media"},
      {{"--inspect-media", "a.pcv", "b.pcv"}, RunMode::Interactive, "", "--inspect-media"},
      {{"--media-export-job"}, RunMode::Interactive, "", "--media-export-job"},
      {{"--inspect-mediaX", "a.pcv"}, RunMode::Interactive, "", "--inspect-mediaX"},
      {{"--inspect", "a.pcv"}, RunMode::Interactive, "", "--inspect"},
      {{"/data/take.pcv", "ignored"}, RunMode::Interactive, "", "/data/take.pcv"},
      {{"-psn_0_12345"}, RunMode::Interactive, "", ""},
      {{"-psn_0_1", "/data/take.pcv"}, RunMode::Interactive, "", ""},
      {{"-ps"}, RunMode::Interactive, "", "-ps"},
      {{"--repair-recording", "cut.pcv", "out.pcv"}, RunMode::RepairRecording, "cut.pcv", ""},
      {{"--repair-recording", "cut.pcv"}, RunMode::Interactive, "", "--repair-recording"},
      {{"--repair-recording", "cut.pcv", "out.pcv", "more"}, RunMode::Interactive, "", "--repair-recording"},
      {{"--help"}, RunMode::Help, "", ""},
      {{"-h"}, RunMode::Help, "", ""},
      {{"--version"}, RunMode::Version, "", ""},
      {{"--help", "/data"}, RunMode::Interactive, "", "--help"},
      {{"/data", "--help"}, RunMode::Interactive, "", "/data"},
      {{"--version", "x"}, RunMode::Interactive, "", "--version"},
      {{"-help"}, RunMode::Interactive, "", "-help"},
  };
  for (const CommandLineCase& c : cases) {
    const CommandLine parsed = parseCommandLine(c.arguments);
    // Failure messages name the row by its first argument, or by "(none)" for the empty row.
    const std::string label = c.arguments.empty() ? "(none)" : c.arguments.front();
    EXPECT_EQ(parsed.mode, c.mode) << label;
    EXPECT_EQ(parsed.modeArgument, c.modeArgument) << label;
    EXPECT_EQ(parsed.pendingOpenPath, c.pendingOpenPath) << label;
    // Only RepairRecording rows expect a repair output, the third argument; the one such row has
    // exactly three arguments, so index 2 is in range, and every other row expects it empty.
    EXPECT_EQ(parsed.repairOutput, c.mode == RunMode::RepairRecording ? c.arguments[2] : "") << label;
  }
}

// The real program in a shell whose environment has no display unless `environment` names one;
// HOME points into an empty folder, which must stay empty.
struct ProgramRun {
  // Stays -1 unless the shell exited normally.
  int exitCode = -1;
  std::string output;
  std::string standardError;
};

// `environment` and `arguments` are pasted into the shell text unquoted, so callers quote their
// own values; HOME, the executable and the error file are wrapped in single quotes. Standard
// output comes back through commandOutput, and standard error is read from a file after the
// command ends.
ProgramRun runProgram(const apptest::TempFolder& home, const std::string& environment, const std::string& arguments) {
  // A separate folder holds the error file so that writing it cannot make `home` non-empty.
  const apptest::TempFolder logs;
  const std::string errorFile = logs.file("stderr");
  const std::string command = "env -u DISPLAY -u WAYLAND_DISPLAY -u XDG_CONFIG_HOME -u XDG_CACHE_HOME HOME='" +
                              home.path().string() + "' " + environment + " '" + TESSALINE_EXECUTABLE + "' " +
                              arguments + " 2>'" + errorFile + "'";
  int status = -1;
  ProgramRun run;
  run.output = testsupport::commandOutput(command, &status);
  // WIFEXITED and WEXITSTATUS read `status` as a wait status.
  run.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  run.standardError = apptest::readText(errorFile);
  return run;
}

bool isEmptyFolder(const std::filesystem::path& folder) {
  // False for a missing folder too, so a deleted home fails the check as well.
  return std::filesystem::is_directory(folder) && std::filesystem::is_empty(folder);
}

TEST(CommandLine, HelpAndVersionPrintWithoutADisplayAndWriteNothing) {
  apptest::TempFolder home;
  for (const char* flag : {"--help", "-h"}) {
    const ProgramRun help = runProgram(home, "", flag);
    EXPECT_EQ(help.exitCode, 0) << flag;
    EXPECT_EQ(help.output, usageText()) << flag;
    EXPECT_EQ(help.standardError, "") << flag;
  }
  // Each mode's synopsis must appear somewhere in the usage text.
  for (const char* named : {"tessaline [FOLDER | CAPTURE]", "--inspect-media PATH", "--media-export-job JOBFILE",
                            "--repair-recording IN OUT"}) {
    EXPECT_NE(usageText().find(named), std::string::npos) << named;
  }

  const ProgramRun version = runProgram(home, "", "--version");
  EXPECT_EQ(version.exitCode, 0);
  EXPECT_EQ(version.output, versionText());
  unsigned major = 0, minor = 0, patch = 0;
  char end = 0;
  // sscanf returns 4 only if three numbers and one more character follow "tessaline "; for
  // "tessaline 1.2.3\n" it yields 1, 2, 3 and '\n', and the next check requires that character to
  // be the newline.
  EXPECT_EQ(std::sscanf(version.output.c_str(), "tessaline %u.%u.%u%c", &major, &minor, &patch, &end), 4)
      << version.output;
  EXPECT_EQ(end, '\n');
  EXPECT_TRUE(isEmptyFolder(home.path()));
}

// The editor asked for where no display can be opened: one line that says so and names the modes
// that need none, and no settings folder.
TEST(CommandLine, EditorWithoutADisplayExplainsAndExits) {
  apptest::TempFolder home;
  // Three ways of lacking a display: none named, an X display number with no server, and a Wayland
  // socket name in a runtime folder (home itself) that holds no socket, so nothing may be created
  // there either.
  const std::vector<std::pair<std::string, std::string>> cases{
      {"no display named", ""},
      {"an X display that is not there", "DISPLAY=:987"},
      {"a Wayland display that is not there",
       "XDG_RUNTIME_DIR='" + home.path().string() + "' WAYLAND_DISPLAY=wayland-987"},
  };
  for (const auto& [what, environment] : cases) {
    SCOPED_TRACE(what);
    // Each environment is run with no arguments and with a folder argument, so naming a folder
    // must not skip the display check.
    for (const std::string& arguments : {std::string(), "'" + home.path().string() + "'"}) {
      const ProgramRun run = runProgram(home, environment, arguments);
      EXPECT_EQ(run.exitCode, 1);
      EXPECT_EQ(run.output, "");
      // rfind at position 0 is a prefix test; with the newline count, standard error must be this
      // single line.
      EXPECT_EQ(run.standardError.rfind("tessaline: the editor needs a graphical session", 0), 0u) << run.standardError;
      EXPECT_EQ(std::count(run.standardError.begin(), run.standardError.end(), '\n'), 1) << run.standardError;
      // The line must name every mode that runs without a display, including "--farm-export-job",
      // which the parser table does not cover.
      for (const char* mode : {"--inspect-media", "--media-export-job", "--farm-export-job", "--repair-recording", "--help"}) {
        EXPECT_NE(run.standardError.find(mode), std::string::npos) << mode;
      }
      EXPECT_TRUE(isEmptyFolder(home.path()));
    }
  }
}

TEST(ToolSearchPath, AppendsMissingFoldersBySubstringTest) {
  const std::vector<std::pair<std::string, std::string>> cases{
      {"", "/opt/homebrew/bin:/usr/local/bin:/usr/bin:/bin"},
      {"/usr/bin:/bin", "/usr/bin:/bin:/opt/homebrew/bin:/usr/local/bin"},
      {"/usr/local/bin/extra", "/usr/local/bin/extra:/opt/homebrew/bin:/usr/bin"},
      {"/home/u/bin", "/home/u/bin:/opt/homebrew/bin:/usr/local/bin:/usr/bin"},
      {"/opt/homebrew/bin:/usr/local/bin:/usr/bin:/bin", "/opt/homebrew/bin:/usr/local/bin:/usr/bin:/bin"},
  };
  // Each of /opt/homebrew/bin, /usr/local/bin, /usr/bin and /bin is appended in that order unless
  // it already occurs as a substring: "/usr/local/bin/extra" contains "/usr/local/bin" and "/bin",
  // so only /opt/homebrew/bin and /usr/bin are added; an empty value gets all four with no leading
  // colon.
  for (const auto& [current, expected] : cases) EXPECT_EQ(extendedToolSearchPath(current), expected) << current;
}

TEST(ToolSearchPath, AppliedToTheEnvironmentOncePerProcess) {
  {
    apptest::EnvOverride unsetPath("PATH", std::nullopt);
    // With PATH unset the first call sets it to the four folders; this relies on no earlier call
    // of extendToolSearchPathOnce in the same test process.
    extendToolSearchPathOnce();
    EXPECT_STREQ(std::getenv("PATH"), "/opt/homebrew/bin:/usr/local/bin:/usr/bin:/bin");
  }
  apptest::EnvOverride path("PATH", std::string("/only/here"));
  // A second call leaves the new PATH untouched, so the extension happens once only.
  extendToolSearchPathOnce();
  EXPECT_STREQ(std::getenv("PATH"), "/only/here");
}

}  // namespace
}  // namespace tessaline
