#pragma once
// PLY files as an independent reader sees them: Open3D (Debian's python3-open3d, installed by the
// test command) run on them through tests/support/ply_read_open3d.py.
#include <gtest/gtest.h>

#include <array>
#include <map>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "child_process.h"

namespace plytest {

struct Cloud {
  std::vector<std::string> comments;
  std::vector<std::array<double, 3>> points;
  std::vector<std::array<int, 3>> colors;  // 0..255
  bool hasColors = false;
};

// Debian's interpreter, which sees the packaged Open3D whatever python3 comes first on PATH.
inline constexpr const char* kSystemPython = "/usr/bin/python3";

// Every file read by Open3D, by path; a failure to run the reader fails the test.
inline std::map<std::string, Cloud> readWithOpen3d(const std::vector<std::string>& paths) {
  std::vector<std::string> command = {kSystemPython, TESSALINE_PLY_READER};
  command.insert(command.end(), paths.begin(), paths.end());
  std::string output;
  const bool ran = platform::runForOutput(command, output);
  std::map<std::string, Cloud> clouds;
  const nlohmann::json found = nlohmann::json::parse(output, nullptr, false);
  if (!ran || !found.is_object()) {
    ADD_FAILURE() << "Open3D could not read the files (python3-open3d is installed by scripts/tessaline.sh test): "
                  << output;
    return clouds;
  }
  for (const auto& [path, entry] : found.items()) {
    Cloud& cloud = clouds[path];
    cloud.comments = entry["comments"].get<std::vector<std::string>>();
    cloud.points = entry["points"].get<std::vector<std::array<double, 3>>>();
    cloud.colors = entry["colors"].get<std::vector<std::array<int, 3>>>();
    cloud.hasColors = entry["has_colors"].get<bool>();
  }
  return clouds;
}

inline Cloud readWithOpen3d(const std::string& path) { return readWithOpen3d(std::vector<std::string>{path})[path]; }

}  // namespace plytest
