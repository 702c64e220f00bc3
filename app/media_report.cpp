#include "media_report.h"

#include <exception>
#include <filesystem>
#include <optional>
#include <system_error>

#include <nlohmann/json.hpp>

#include "clock_index.h"
#include "directory_listing.h"
#include "pcv_reader.h"
#include "photo_document.h"
#include "utf8_text.h"

namespace tessaline {

namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// The failure to report; none while the inspection goes on.
using Failure = std::optional<std::string>;

Failure describeRecording(const std::string& path, json& document) {
  PcvReader reader;
  if (!reader.open(path)) return reader.error();
  pcv0930::ClockIndex clocks;
  if (!clocks.build(reader, [](size_t, size_t) { return true; })) return "时间索引错误";
  const auto last = static_cast<int64_t>(reader.frameCount()) - 1;
  document["frames"] = reader.frameCount();
  document["parameters"] = json{{"tracks", json::object()}};
  document["first_time"] = clocks.text(0);
  document["last_time"] = clocks.text(last);
  document["rgb_frames"] = clocks.rgbCount(0, last);
  return std::nullopt;
}

Failure describePhoto(const std::string& path, json& document) {
  media::PhotoDocument photo;
  if (!photo.load(path)) return photo.error;
  // What the photo editor opens for the unedited version: the photo's JSON is the metadata, so its
  // "D1", "D2" and "D3" place the mapping nodes.
  document["parameters"] = media::PhotoParams::read(photo.json, json::object()).json();
  document["versions"] = photo.versionNames;
  return std::nullopt;
}

// warning: what standard error says beside a summary that had to show a path in its printable form.
Failure inspect(const std::string& argument, std::string& text, std::string& warning) {
  // Joined by hand: fs::absolute refuses an empty path, which names the current folder.
  const fs::path given(argument);
  std::error_code error;
  const fs::path absolute = given.is_absolute() ? given : fs::current_path(error) / given;
  if (error) return error.message();
  const fs::path target = absolute.lexically_normal();
  const std::string folder = target.parent_path().string();

  const pcv0930::CancelCheck neverCancel = [] { return false; };
  pcv0930::Directory directory = pcv0930::listDirectory(folder, neverCancel);
  if (!directory.error.empty()) return directory.error;
  media::appendPhotos(directory, folder, neverCancel);

  const pcv0930::MediaItem* item = nullptr;
  for (const pcv0930::MediaItem& listed : directory.items) {
    if (listed.path == target.string()) item = &listed;
  }
  if (!item) return "素材未找到";

  json document = {{"source", target.string()},
                   {"photo", item->photo},
                   {"fingerprint", item->fingerprint},
                   {"error", item->error}};
  const Failure failure = item->photo ? describePhoto(target.string(), document)
                                      : describeRecording(target.string(), document);
  if (failure) return failure;
  // A capture in a folder whose name is not UTF-8 is still inspected; JSON cannot hold that path
  // as bytes, so "source" holds its printable form and standard error says so.
  if (!pcv0930::jsonText(document, 2, text, warning)) text = pcv0930::printableJson(document).dump(2, ' ', false);
  return std::nullopt;
}

}  // namespace

int inspectMedia(const std::string& path, std::ostream& out, std::ostream& err) {
  std::string text;
  std::string warning;
  Failure failure;
  try {
    failure = inspect(path, text, warning);
  } catch (const std::exception& e) {
    failure = e.what();
  }
  if (!failure) {
    out << text << '\n' << std::flush;
    if (out) {
      if (!warning.empty()) err << warning << '\n' << std::flush;
      return 0;
    }
    // A summary that did not reach its reader (a full disk, a closed pipe) is no success.
    failure = "无法写出结果";
  }
  err << *failure << '\n' << std::flush;
  return 1;
}

}  // namespace tessaline
