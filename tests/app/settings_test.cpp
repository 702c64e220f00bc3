/*
 * Checks where the settings live and how the recent-files list is read and written.
 * prepareSettingsFolder tries XDG_CONFIG_HOME, then HOME/.config, then gives up, creating the
 * tessaline/1002 folder on the way, and layoutFilePath and recentFilesStorePath derive their files
 * from those same variables. RecentFiles reads a JSON array of path strings from its store, and
 * uses the legacy file only when the store cannot be opened. Each remember moves its path to the
 * front, keeps twelve entries and rewrites the store. Each braced block sets or unsets the
 * variables through EnvOverride for that block alone.
 */
#include <gtest/gtest.h>

#include <algorithm>

#include "settings.h"
#include "test_support.h"

namespace tessaline {
namespace {

namespace fs = std::filesystem;

TEST(SettingsFolder, XdgConfigHomeThenHomeThenNone) {
  apptest::TempFolder home;
  apptest::TempFolder xdg;
  {
    apptest::EnvOverride homeVar("HOME", home.path());
    apptest::EnvOverride xdgVar("XDG_CONFIG_HOME", xdg.path());
    const std::string folder = prepareSettingsFolder();
    // When both variables are set, XDG_CONFIG_HOME wins, and the folder is created, not just
    // named.
    EXPECT_EQ(folder, xdg / "tessaline/1002");
    EXPECT_TRUE(fs::is_directory(folder));
    EXPECT_EQ(layoutFilePath(folder), xdg / "tessaline/1002/imgui.ini");
  }
  {
    apptest::EnvOverride homeVar("HOME", home.path());
    apptest::EnvOverride xdgVar("XDG_CONFIG_HOME", std::nullopt);
    // With XDG_CONFIG_HOME unset, the folder falls back to .config under HOME.
    EXPECT_EQ(prepareSettingsFolder(), home / ".config/tessaline/1002");
    EXPECT_TRUE(fs::is_directory(home / ".config/tessaline/1002"));
  }
  {
    apptest::EnvOverride homeVar("HOME", std::nullopt);
    apptest::EnvOverride xdgVar("XDG_CONFIG_HOME", std::nullopt);
    // With neither variable set the result is empty, and an empty folder in turn gives an empty
    // layout path.
    EXPECT_EQ(prepareSettingsFolder(), "");
    EXPECT_EQ(layoutFilePath(""), "");
  }
}

TEST(SettingsFolder, UncreatableFolderMeansNoLayoutFile) {
  apptest::TempFolder temp;
  apptest::writeText(temp / "not-a-folder", "x");
  apptest::EnvOverride xdgVar("XDG_CONFIG_HOME", temp / "not-a-folder");
  // A regular file sits where the folder must go, so creating the folder fails and the result is
  // empty.
  EXPECT_EQ(prepareSettingsFolder(), "");
  // The recent files still get their path; writing there just fails later.
  EXPECT_EQ(recentFilesStorePath(), temp / "not-a-folder/tessaline/1002/recent.json");
}

TEST(RecentFilesLocation, SettingsFolderOrRelativeFallback) {
  apptest::TempFolder home;
  {
    apptest::EnvOverride homeVar("HOME", home.path());
    apptest::EnvOverride xdgVar("XDG_CONFIG_HOME", std::nullopt);
    EXPECT_EQ(recentFilesStorePath(), home / ".config/tessaline/1002/recent.json");
    EXPECT_TRUE(fs::is_directory(home / ".config/tessaline/1002"));
    // The legacy file sits directly in HOME, not in the settings folder.
    EXPECT_EQ(legacyRecentFilesPath(), home / ".pcv_editor_recent.json");
  }
  apptest::EnvOverride homeVar("HOME", std::nullopt);
  apptest::EnvOverride xdgVar("XDG_CONFIG_HOME", std::nullopt);
  // With no HOME, the store falls back to a bare relative file name, and there is no legacy path
  // at all.
  EXPECT_EQ(recentFilesStorePath(), ".pcv_editor_recent.json");
  EXPECT_EQ(legacyRecentFilesPath(), "");
}

TEST(RecentFiles, ReadKeepsNonEmptyStringsOfAnArray) {
  // Only non-empty strings of a top-level array are kept. An object, numbers, an empty array,
  // truncated JSON and an empty file all give no entries, and UTF-8 paths come back unchanged.
  const std::vector<std::pair<std::string, std::vector<std::string>>> cases{
      {R"(["/a.pcv", "", "/b.pcp", 3, null, ["/x"], "/c.pcv"])", {"/a.pcv", "/b.pcp", "/c.pcv"}},
      {R"({"recent": ["/a.pcv"]})", {}},
      {R"([1, 2, 3])", {}},
      {R"([])", {}},
      {R"(["/a.pcv", )", {}},
      {"", {}},
      {R"(["/中文/拍摄.pcv"])", {"/中文/拍摄.pcv"}},
  };
  apptest::TempFolder temp;
  for (const auto& [document, expected] : cases) {
    apptest::writeText(temp / "recent.json", document);
    // An empty legacy path means there is nothing to fall back to.
    RecentFiles recent(temp / "recent.json", "");
    recent.read();
    EXPECT_EQ(recent.entries(), expected) << document;
  }
}

TEST(RecentFiles, ReadAppliesNoLimit) {
  apptest::TempFolder temp;
  std::string document = "[";
  // The first item gets no leading comma, which gives ["/f0","/f1",…,"/f19"].
  for (int i = 0; i < 20; ++i) document += (i ? ",\"/f" : "\"/f") + std::to_string(i) + "\"";
  apptest::writeText(temp / "recent.json", document + "]");
  RecentFiles recent(temp / "recent.json", "");
  recent.read();
  // All 20 entries survive reading; only remember trims the list to twelve.
  EXPECT_EQ(recent.entries().size(), 20u);
}

TEST(RecentFiles, LegacyFileIsReadOnlyWhenTheStoreCannotBeOpened) {
  apptest::TempFolder temp;
  const std::string store = temp / "recent.json";
  const std::string legacy = temp / ".pcv_editor_recent.json";
  apptest::writeText(legacy, R"(["/old.pcv"])");

  RecentFiles fromLegacy(store, legacy);
  fromLegacy.read();
  EXPECT_EQ(fromLegacy.entries(), std::vector<std::string>{"/old.pcv"});

  // remember writes to the store, never to the legacy file, and puts the new path in front of the
  // entries read from the legacy file.
  fromLegacy.remember("/new.pcv");
  EXPECT_EQ(apptest::readText(legacy), R"(["/old.pcv"])");
  RecentFiles fromStore(store, legacy);
  fromStore.read();
  EXPECT_EQ(fromStore.entries(), (std::vector<std::string>{"/new.pcv", "/old.pcv"}));

  // A store that opens but is malformed does not fall back.
  apptest::writeText(store, "{");
  // The malformed store opens, so reading gives an empty list instead of "/old.pcv" from the
  // legacy file.
  fromStore.read();
  EXPECT_TRUE(fromStore.entries().empty());
}

TEST(RecentFiles, RememberMovesToFrontAndKeepsTwelve) {
  apptest::TempFolder temp;
  const std::string store = temp / "recent.json";
  RecentFiles recent(store, "");
  // An empty path is ignored entirely; no store file is created.
  recent.remember("");
  EXPECT_FALSE(fs::exists(store));

  for (int i = 1; i <= 12; ++i) recent.remember("/f" + std::to_string(i));
  ASSERT_EQ(recent.entries().size(), 12u);
  // Remembering a path already in the list moves it to the front with no duplicate: the order
  // becomes /f5, /f12, /f11 … /f6, /f4 … /f1, and the count stays 12.
  recent.remember("/f5");
  EXPECT_EQ(recent.entries().size(), 12u);
  EXPECT_EQ(recent.entries()[0], "/f5");
  EXPECT_EQ(recent.entries()[1], "/f12");
  EXPECT_EQ(std::count(recent.entries().begin(), recent.entries().end(), "/f5"), 1);

  // The new thirteenth path pushes out the oldest entry, /f1, which leaves /f2 at the end.
  recent.remember("/f13");
  EXPECT_EQ(recent.entries().size(), 12u);
  EXPECT_EQ(recent.entries()[0], "/f13");
  EXPECT_EQ(recent.entries().back(), "/f2");  // "/f1", the oldest, is gone

  // Each remember rewrites the store, so a fresh reader gets the same order.
  RecentFiles reread(store, "");
  reread.read();
  EXPECT_EQ(reread.entries(), recent.entries());
}

TEST(RecentFiles, WrittenAsIndentedUtf8) {
  apptest::TempFolder temp;
  const std::string store = temp / "recent.json";
  RecentFiles recent(store, "");
  recent.remember("/b.pcv");
  recent.remember("/素材/拍摄.pcv");
  // Newest first, two-space indent, non-ASCII characters written raw instead of escaped, and no
  // trailing newline.
  EXPECT_EQ(apptest::readText(store), "[\n  \"/素材/拍摄.pcv\",\n  \"/b.pcv\"\n]");
}

TEST(RecentFiles, UnwritableStoreStillUpdatesTheList) {
  apptest::TempFolder temp;
  // The parent folder does not exist, so writing fails; remember still updates the list in memory
  // and creates no folder.
  RecentFiles recent(temp / "missing-folder/recent.json", "");
  recent.remember("/a.pcv");
  recent.remember("/b.pcv");
  EXPECT_EQ(recent.entries(), (std::vector<std::string>{"/b.pcv", "/a.pcv"}));
  EXPECT_FALSE(fs::exists(temp / "missing-folder"));
}

TEST(RecentFiles, PathThatIsNotUtf8IsLeftOut) {
  apptest::TempFolder temp;
  const std::string store = temp / "recent.json";
  RecentFiles recent(store, "");
  recent.remember("/a.pcv");
  const std::string written = apptest::readText(store);
  // Latin-1: the list's document cannot hold it, and a stand-in character would name another path.
  recent.remember("/caf\xe9.pcv");
  EXPECT_EQ(recent.entries(), std::vector<std::string>{"/a.pcv"});
  EXPECT_EQ(apptest::readText(store), written);
}

}  // namespace
}  // namespace tessaline
