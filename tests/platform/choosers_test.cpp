/*
 * Tests the folder and media-file choosers and the dialog-tool check by putting a shell script
 * named zenity or kdialog into a temporary folder and pointing PATH only at that folder. The
 * script saves the arguments it was given and replies with a prepared answer and exit status. Each
 * test can therefore check what the chooser passed and how it turned the tool's output and status
 * into a result. The cases cover no tool, cancel, failing exit with output, newline stripping,
 * awkward paths, zenity over kdialog, and unusable PATH entries. The Linux open-request functions
 * are also checked to give nothing.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <fstream>

#include "macos_utils.h"
#include "platform_test_support.h"

namespace {

using platform_test::ScopedEnv;
using platform_test::TempFolder;

// A stand-in dialog tool on an otherwise empty PATH: it records its arguments, one a line, then
// prints the prepared answer and exits with the prepared status.
class FakeDialogTool {
 public:
  // folder_ is declared before path_, so the folder exists before PATH is pointed at it.
  // Destruction runs in reverse, so path_ goes before the folder is removed.
  FakeDialogTool(const std::string& toolName, const std::string& answer, int exitStatus)
      : path_("PATH", folder_.path().string()) {
    writeFile(folder_.path() / "answer", answer);
    const std::filesystem::path script = folder_.path() / toolName;
    writeFile(script, "#!/bin/sh\n"
                      "printf '%s\\n' \"$@\" > \"${0%/*}/arguments\"\n"
                      "/bin/cat \"${0%/*}/answer\"\n"
                      "exit " + std::to_string(exitStatus) + "\n");
    // Without execute bits the file is not taken as a tool, as the non-executable test below
    // expects.
    chmod(script.c_str(), 0755);
  }

  // If the tool never ran, the file is missing and the list is empty. An argument holding a
  // newline would come back as two lines.
  std::vector<std::string> arguments() const {
    std::ifstream in(folder_.path() / "arguments");
    std::vector<std::string> lines;
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
  }
  std::string toolPath(const std::string& toolName) const { return (folder_.path() / toolName).string(); }

 private:
  static void writeFile(const std::filesystem::path& path, const std::string& text) {
    std::ofstream(path, std::ios::binary) << text;
  }
  TempFolder folder_;
  ScopedEnv path_;
};

// Spaces, both quote kinds and non-ASCII text are used, so any splitting or quoting of arguments
// shows up as a mismatch in the answer or in the recorded arguments.
const std::string kAwkwardStart = "/tmp/my \"captures\"/it's here";
const std::string kAwkwardAnswer = "/data/a 'b' \"c\"/拍摄 01.pcv";

// Even with no tool, a status pointer is overwritten with kNoChooserStatus, replacing the earlier
// "previous status".
TEST(Choosers, WithoutDialogToolAnswerEmptyAndSayWhyInTheStatus) {
  TempFolder emptyFolder;
  ScopedEnv path("PATH", emptyFolder.path().string());
  EXPECT_FALSE(platform_has_dialog_tool());
  EXPECT_EQ(pcp::chooseFolder("/tmp"), "");
  EXPECT_EQ(macos_choose_media_file("/tmp"), "");

  std::string folderStatus = "previous status";
  std::string fileStatus;
  EXPECT_EQ(pcp::chooseFolder("/tmp", &folderStatus), "");
  EXPECT_EQ(macos_choose_media_file("/tmp", &fileStatus), "");
  EXPECT_EQ(folderStatus, pcp::kNoChooserStatus);
  EXPECT_EQ(fileStatus, pcp::kNoChooserStatus);
}

// Exit status 1 is a cancel. Whether the tool chose or cancelled, a status the tool run does not
// touch keeps the caller's text.
TEST(Choosers, StatusIsLeftAloneWhenAToolRuns) {
  for (const int exitStatus : {0, 1}) {
    SCOPED_TRACE(exitStatus == 0 ? "chosen" : "cancelled");
    FakeDialogTool tool("kdialog", exitStatus == 0 ? "/chosen\n" : "", exitStatus);
    std::string status = "caller's own status";
    EXPECT_EQ(pcp::chooseFolder("/tmp", &status), exitStatus == 0 ? "/chosen" : "");
    EXPECT_EQ(macos_choose_media_file("/tmp", &status), exitStatus == 0 ? "/chosen" : "");
    EXPECT_EQ(status, "caller's own status");
  }
}

struct ChooserCase {
  const char* tool;
  bool folder;
  std::string start;
  std::vector<std::string> expectedArguments;
};

// zenity gets --filename with the start plus a trailing slash. No slash is added when the start
// already ends in one, and the option is omitted for an empty start. kdialog gets the start
// unchanged as its own argument after the mode flag.
TEST(Choosers, PassTitleAndStartAndReturnTheAnswerExactly) {
  const std::vector<ChooserCase> cases = {
      {"zenity", true, kAwkwardStart,
       {"--file-selection", "--directory", "--title=选择文件夹", "--filename=" + kAwkwardStart + "/"}},
      {"zenity", true, "/tmp/", {"--file-selection", "--directory", "--title=选择文件夹", "--filename=/tmp/"}},
      {"zenity", false, kAwkwardStart,
       {"--file-selection", "--title=选择点云照片或视频", "--filename=" + kAwkwardStart + "/"}},
      {"zenity", false, "", {"--file-selection", "--title=选择点云照片或视频"}},
      {"kdialog", true, kAwkwardStart, {"--title", "选择文件夹", "--getexistingdirectory", kAwkwardStart}},
      {"kdialog", false, kAwkwardStart, {"--title", "选择点云照片或视频", "--getopenfilename", kAwkwardStart}},
  };
  for (const ChooserCase& c : cases) {
    SCOPED_TRACE(std::string(c.tool) + (c.folder ? " folder " : " file ") + c.start);
    FakeDialogTool tool(c.tool, kAwkwardAnswer + "\n", 0);
    EXPECT_TRUE(platform_has_dialog_tool());
    const std::string answer = c.folder ? pcp::chooseFolder(c.start) : macos_choose_media_file(c.start);
    // The tool printed the answer plus "\n"; only the answer must come back.
    EXPECT_EQ(answer, kAwkwardAnswer);
    EXPECT_EQ(tool.arguments(), c.expectedArguments);
  }
}

TEST(Choosers, CancelGivesEmptyAnswer) {
  FakeDialogTool tool("zenity", "", 1);
  EXPECT_EQ(pcp::chooseFolder("/tmp"), "");
  EXPECT_EQ(macos_choose_media_file("/tmp"), "");
}

// Status 5 is neither success nor cancel's 1, and the printed path must still be dropped.
TEST(Choosers, FailingToolGivesEmptyAnswerEvenWithOutput) {
  FakeDialogTool tool("zenity", "/tmp/half-chosen\n", 5);
  EXPECT_EQ(pcp::chooseFolder("/tmp"), "");
}

// From " /tmp/ends in space \n\n" only the last newline goes: the spaces and the first newline
// stay.
TEST(Choosers, OnlyTheFinalNewlineIsStripped) {
  FakeDialogTool tool("zenity", " /tmp/ends in space \n\n", 0);
  EXPECT_EQ(pcp::chooseFolder("/tmp"), " /tmp/ends in space \n");
}

// Both scripts sit in the single PATH folder, so only the order of preference decides the answer.
TEST(Choosers, ZenityIsPreferredOverKdialog) {
  FakeDialogTool tool("zenity", "/from/zenity\n", 0);
  // A kdialog in the same folder would answer differently if it were chosen.
  std::ofstream(std::filesystem::path(tool.toolPath("kdialog")), std::ios::binary) << "#!/bin/sh\necho /from/kdialog\n";
  chmod(tool.toolPath("kdialog").c_str(), 0755);
  EXPECT_EQ(pcp::chooseFolder(""), "/from/zenity");
}

// zenity lacks execute bits, and the other entries are relative: "relative/bin" and the empty
// entry between the two colons. No usable tool is left.
TEST(Choosers, NonExecutableAndRelativePathEntriesAreIgnored) {
  TempFolder folder;
  std::ofstream(folder.path() / "zenity", std::ios::binary) << "#!/bin/sh\necho /chosen\n";
  chmod((folder.path() / "zenity").c_str(), 0644);
  ScopedEnv path("PATH", "relative/bin::" + folder.path().string());
  EXPECT_FALSE(platform_has_dialog_tool());
  EXPECT_EQ(pcp::chooseFolder("/tmp"), "");
}

// Taking twice shows that nothing becomes pending after installing the handler.
TEST(OpenRequests, NothingPendingOnLinux) {
  macos_install_media_open_handler();
  EXPECT_EQ(macos_take_open_media(), "");
  EXPECT_EQ(macos_take_open_media(), "");
}

}  // namespace
