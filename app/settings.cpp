/*
 * Finds and creates the settings folder, and keeps the recent-files list as a JSON array of path
 * strings. read loads the store, or the legacy file when the store cannot be opened. remember puts
 * a path first, drops its older copy, caps the list at kLimit and rewrites the whole store.
 */
#include "settings.h"

#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <system_error>

#include "platform_paths.h"
#include "utf8_text.h"

namespace fs = std::filesystem;

namespace tessaline {

namespace {

// An existing folder counts as success: the result needs only no error and a directory at the
// path.
bool createFolder(const std::string& folder) {
  std::error_code error;
  fs::create_directories(folder, error);
  return !error && fs::is_directory(folder, error);
}

std::vector<std::string> parseRecentFiles(std::ifstream& in) {
  std::vector<std::string> entries;
  // Parsing with exceptions off turns bad JSON into a value that is not an array, so the list
  // comes back empty. Non-string and empty entries are skipped.
  const nlohmann::json document = nlohmann::json::parse(in, nullptr, false);
  if (!document.is_array()) return entries;
  for (const nlohmann::json& element : document) {
    if (element.is_string() && !element.get_ref<const std::string&>().empty()) {
      entries.push_back(element.get<std::string>());
    }
  }
  return entries;
}

}  // namespace

std::string prepareSettingsFolder() {
  const std::string folder = platform::settingsFolder();
  if (folder.empty() || !createFolder(folder)) return {};
  return folder;
}

std::string layoutFilePath(const std::string& settingsFolder) {
  if (settingsFolder.empty()) return {};
  return (fs::path(settingsFolder) / "imgui.ini").string();
}

std::string recentFilesStorePath() {
  const std::string folder = platform::settingsFolder();
  if (folder.empty()) return ".pcv_editor_recent.json";
  createFolder(folder);
  return (fs::path(folder) / "recent.json").string();
}

std::string legacyRecentFilesPath() {
  const std::string home = platform::homeFolder();
  if (home.empty()) return {};
  return (fs::path(home) / ".pcv_editor_recent.json").string();
}

RecentFiles::RecentFiles(std::string storePath, std::string legacyPath)
    : storePath_(std::move(storePath)), legacyPath_(std::move(legacyPath)) {}

void RecentFiles::read() {
  entries_.clear();
  std::ifstream in(storePath_, std::ios::binary);
  if (!in && !legacyPath_.empty()) in.open(legacyPath_, std::ios::binary);
  if (in) entries_ = parseRecentFiles(in);
}

void RecentFiles::remember(const std::string& path) {
  // The list's document cannot hold a path that is not UTF-8: that one is left out.
  if (path.empty() || !pcv0930::validUtf8(path)) return;
  // Remembering b in [a, b, c] gives [b, a, c]. With 12 entries and a new path, only the first 11
  // old ones are kept.
  std::vector<std::string> updated{path};
  for (const std::string& entry : entries_) {
    if (updated.size() == kLimit) break;
    if (entry != path) updated.push_back(entry);
  }
  entries_ = std::move(updated);
  std::string text;
  std::string error;
  // If serialising fails, the store file is left as it was while entries_ already holds the new
  // order.
  if (!pcv0930::jsonText(nlohmann::json(entries_), 2, text, error)) return;
  std::ofstream out(storePath_, std::ios::binary | std::ios::trunc);
  if (out) out << text;
}

}  // namespace tessaline
