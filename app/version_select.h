#pragma once
// The texts of the version choice screen, composed from the application state and the browser's
// preview entries. No GUI.
#include <functional>
#include <string>
#include <vector>

#include "app_state.h"

namespace tessaline {

inline constexpr const char* kVersionSelectTitle = "选择编辑版本";
inline constexpr const char* kVersionListChild = "版本列表";
inline constexpr const char* kVersionDetailsChild = "版本详情";
inline constexpr const char* kBackToBrowserButton = "< 返回文件浏览";
inline constexpr const char* kStartEditingButton = "进入编辑  >";

// The browser's preview entry of a version of the current capture; null when none was asked for.
const pcv0930::PreviewTexture* versionPreview(const AppState& state, const std::string& version);

// What a version's preview is made from: its record, or null when the capture has none for it.
nlohmann::json versionPreviewParams(const AppState& state, const std::string& version);

// "name  ·  n 个已保存版本".
std::string versionSelectHeader(const AppState& state);
std::string versionRowTitle(const AppState& state, const std::string& version);

struct VersionRowText {
  std::vector<std::string> lines;
  bool dimmed = false;
};
VersionRowText versionRowText(const AppState& state, const std::string& version,
                              const pcv0930::PreviewTexture* preview);

struct VersionDetails {
  std::string selection;           // "当前选择  ..."
  std::vector<std::string> facts;  // kind, duration or sizes, export range, total size
  std::string note;                // or "暂无备注"
  std::vector<std::string> strayExports;  // exported photos whose parameters are lost
};
VersionDetails versionDetails(const AppState& state, const pcv0930::PreviewTexture* preview);

// text, or its longest start that fits maxWidth with "…" appended (whole UTF-8 characters).
std::string ellipsize(const std::string& text, float maxWidth, const std::function<float(const std::string&)>& width);

}  // namespace tessaline
