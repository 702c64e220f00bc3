/*
 * Composes the version choice screen's texts from AppState without drawing: row titles and row
 * lines per version, and a details block of facts and note for the selected version. Photo
 * captures read photoDocument, and video captures read projectFile and the browser's preview
 * entry. ellipsize cuts a line to a pixel width measured by the caller.
 */
#include "version_select.h"

#include <algorithm>
#include <filesystem>

#include "clock_index.h"
#include "directory_listing.h"

namespace tessaline {

namespace {

using Json = nlohmann::json;

bool isOriginal(const std::string& version) { return version == kOriginalVersionName; }

// Line breaks and tabs would break the one-line note of a row.
std::string oneLine(std::string text) {
  std::replace_if(
      text.begin(), text.end(), [](char c) { return c == '\n' || c == '\r' || c == '\t'; }, ' ');
  return text;
}

bool previewFailed(const pcv0930::PreviewTexture* preview) { return preview && !preview->message.empty(); }

// A range can be shown once the entry has a texture or either time text; a null entry has none.
bool holdsTimeRange(const pcv0930::PreviewTexture* preview) {
  return preview && (preview->texture != 0 || !preview->firstTime.empty() || !preview->lastTime.empty());
}

std::string timeRangeText(const pcv0930::PreviewTexture* preview) {
  // Failure is checked first. Without times, each end falls back to a clock text, e.g. 300 frames
  // give clockText(0) to clockText(299).
  if (previewFailed(preview)) return "时间区间读取失败";
  if (!holdsTimeRange(preview)) return "正在读取…";
  const std::string first = preview->firstTime.empty() ? pcv0930::clockText(0) : preview->firstTime;
  const std::string last = preview->lastTime.empty()
                               ? pcv0930::clockText(static_cast<int64_t>(preview->frameCount) - 1)
                               : preview->lastTime;
  return first + "–" + last;
}

// "start_time" (or "end_time") when it is text, else the clock text of the frame member.
std::string exportEndText(const Json& record, const char* timeMember, const char* frameMember) {
  const auto time = record.find(timeMember);
  // When the time member is missing or not a string, the frame member must exist, since at()
  // throws on a missing key.
  if (time != record.end() && time->is_string()) return time->get<std::string>();
  return pcv0930::clockText(record.at(frameMember).get<int64_t>());
}

std::string exportRangeLine(const AppState& state, const std::string& version) {
  Json record;
  if (pcv0930::exportRecord(versionRecord(state, version), state.currentItem, record)) {
    return "导出区间：" + exportEndText(record, "start_time", "start_frame") + "–" +
           exportEndText(record, "end_time", "end_frame");
  }
  // Without a record, the version named kOriginalVersionName reads as never exported, and any
  // other version as having no stored range.
  return isOriginal(version) ? "导出区间：尚未导出" : "导出区间：历史区间未记录";
}

unsigned depthSize(const Json& document, const char* name, unsigned fallback) {
  const auto found = document.is_object() ? document.find(name) : document.end();
  // Only an unsigned JSON number counts; a missing member, a negative or fractional number or a
  // non-object document gives the fallback, so depth_width of -1 shows 640.
  if (document.is_object() && found != document.end() && found->is_number_unsigned()) {
    return found->get<unsigned>();
  }
  return fallback;
}

void addPhotoFacts(const AppState& state, std::vector<std::string>& facts) {
  const Json& document = state.photoDocument.json;
  const auto colour = document.is_object() ? document.find("color_mode") : document.end();
  // Colour only for a boolean true; a missing member or one of another type reads as monochrome.
  const bool coloured = document.is_object() && colour != document.end() && colour->is_boolean() && colour->get<bool>();
  facts.push_back(coloured ? "彩色点云" : "黑白点云");
  std::string extension = std::filesystem::path(state.currentMediaPath).extension().string();
  // extension() keeps the leading dot, e.g. ".bin", which erase drops; a file without an extension
  // shows an empty type.
  if (!extension.empty()) extension.erase(0, 1);
  facts.push_back("文件类型  " + extension);
  facts.push_back("深度尺寸  " + std::to_string(depthSize(document, "depth_width", 640)) + " × " +
                  std::to_string(depthSize(document, "depth_height", 576)));
  if (state.photoDocument.versionsBroken) facts.push_back("部分历史版本参数不完整，未列为可编辑版本");
}

void addVideoFacts(const AppState& state, const pcv0930::PreviewTexture* preview, std::vector<std::string>& facts) {
  // A summary error fails the duration too; with no preview entry, durationText gets -1 seconds.
  const bool durationFailed = previewFailed(preview) || (preview && !preview->summaryError.empty());
  facts.push_back("素材时长  " + (durationFailed ? std::string("读取失败")
                                                 : pcv0930::durationText(preview ? preview->seconds : -1.0)));
  facts.push_back("录制分卷  " + std::to_string(state.currentItem.files.size()) + " 个文件");
  facts.push_back(exportRangeLine(state, state.selectedVersion));
}

}  // namespace

const pcv0930::PreviewTexture* versionPreview(const AppState& state, const std::string& version) {
  return state.browser.texture(pcv0930::MediaBrowser::key(state.currentItem, version));
}

nlohmann::json versionPreviewParams(const AppState& state, const std::string& version) {
  const Json& root = state.projectFile.root;
  // A non-object root or a missing member gives a null JSON value rather than throwing.
  const auto found = root.is_object() ? root.find(version) : root.end();
  return root.is_object() && found != root.end() ? *found : Json();
}

std::string versionSelectHeader(const AppState& state) {
  // All entries but one count as saved; the empty check keeps size()-1 from wrapping, so three
  // entries give 2 and none give 0.
  const size_t saved = state.versions.empty() ? 0 : state.versions.size() - 1;
  return state.currentItem.name + "  ·  " + std::to_string(saved) + " 个已保存版本";
}

std::string versionRowTitle(const AppState& state, const std::string& version) {
  // Saved photo versions are titled by their raw name; the rest go through versionTitle with
  // projectPrefix.
  if (state.currentItem.photo && !isOriginal(version)) return "版本 " + version;
  return pcv0930::versionTitle(version, state.projectPrefix);
}

VersionRowText versionRowText(const AppState& state, const std::string& version,
                              const pcv0930::PreviewTexture* preview) {
  // The kOriginalVersionName row is not dimmed. Saved rows are dimmed and show the save time and
  // the note flattened to one line.
  if (isOriginal(version)) {
    if (state.currentItem.photo) return {{"原始照片"}, false};
    return {{"时间区间", timeRangeText(preview)}, false};
  }
  const std::string note = state.currentItem.photo ? state.photoDocument.note(version) : state.projectFile.note(version);
  return {{pcv0930::savedCalendarTime(versionRecord(state, version)), "备注：" + oneLine(note)}, true};
}

VersionDetails versionDetails(const AppState& state, const pcv0930::PreviewTexture* preview) {
  VersionDetails details;
  const std::string& version = state.selectedVersion;
  details.selection = "当前选择  " + versionRowTitle(state, version);
  if (state.currentItem.photo) {
    addPhotoFacts(state, details.facts);
    details.strayExports = state.photoDocument.strayExports;
  } else {
    addVideoFacts(state, preview, details.facts);
  }
  details.facts.push_back("总大小  " + pcv0930::sizeText(state.currentItem.size));
  details.note = state.currentItem.photo ? state.photoDocument.note(version) : state.projectFile.note(version);
  if (details.note.empty()) details.note = "暂无备注";
  return details;
}

std::string ellipsize(const std::string& text, float maxWidth, const std::function<float(const std::string&)>& width) {
  // Text that fits is returned whole; otherwise the search below finds the longest cut, assuming
  // width grows with the prefix.
  if (width(text) <= maxWidth) return text;
  static const std::string ellipsis = "…";
  std::vector<size_t> cuts;  // character starts, so that no character is split
  for (size_t i = 0; i < text.size(); ++i) {
    // A byte starts a UTF-8 character unless its top bits are 10, so each cut lands on a character
    // start.
    if ((static_cast<unsigned char>(text[i]) & 0xC0) != 0x80) cuts.push_back(i);
  }
  // Binary search: a note can be long and this runs every frame.
  size_t fitting = 0;  // cuts[0] is 0: the ellipsis alone
  size_t low = 1;
  size_t high = cuts.size();
  // Only cuts[1] to cuts[size-1] are tried, since the whole text already failed: "abcd" at one
  // unit per character, ellipsis included, with maxWidth 3 fits "ab…" (3) at middle 2 but not
  // "abc…" (4) at middle 3, so "ab…" is returned.
  while (low < high) {
    const size_t middle = (low + high) / 2;
    if (width(text.substr(0, cuts[middle]) + ellipsis) <= maxWidth) {
      fitting = middle;
      low = middle + 1;
    } else {
      high = middle;
    }
  }
  return text.substr(0, cuts.empty() ? 0 : cuts[fitting]) + ellipsis;
}

}  // namespace tessaline
