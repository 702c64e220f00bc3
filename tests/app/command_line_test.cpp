#include <gtest/gtest.h>

#include "command_line.h"
#include "test_support.h"
#include "tool_path.h"

namespace tessaline {
namespace {

struct CommandLineCase {
  std::vector<std::string> arguments;
  RunMode mode;
  std::string modeArgument;
  std::string pendingOpenPath;
};

TEST(CommandLine, ModesNeedExactlyOneArgumentAfterTheFlag) {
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
  };
  for (const CommandLineCase& c : cases) {
    const CommandLine parsed = parseCommandLine(c.arguments);
    const std::string label = c.arguments.empty() ? "(none)" : c.arguments.front();
    EXPECT_EQ(parsed.mode, c.mode) << label;
    EXPECT_EQ(parsed.modeArgument, c.modeArgument) << label;
    EXPECT_EQ(parsed.pendingOpenPath, c.pendingOpenPath) << label;
    EXPECT_EQ(parsed.repairOutput, c.mode == RunMode::RepairRecording ? c.arguments[2] : "") << label;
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
  for (const auto& [current, expected] : cases) EXPECT_EQ(extendedToolSearchPath(current), expected) << current;
}

TEST(ToolSearchPath, AppliedToTheEnvironmentOncePerProcess) {
  {
    apptest::EnvOverride unsetPath("PATH", std::nullopt);
    extendToolSearchPathOnce();
    EXPECT_STREQ(std::getenv("PATH"), "/opt/homebrew/bin:/usr/local/bin:/usr/bin:/bin");
  }
  apptest::EnvOverride path("PATH", std::string("/only/here"));
  extendToolSearchPathOnce();
  EXPECT_STREQ(std::getenv("PATH"), "/only/here");
}

}  // namespace
}  // namespace tessaline
