/*
 * Keeps the versions of a capture's editing parameters in a JSON file beside the .pcv file. load
 * derives "<stem>_projects.json" from the .pcv path and parses it into root, and write dumps root
 * back through writeVersionedFile; a failed load leaves error set, which then makes write refuse.
 * validVersion checks version entries, versions lists them by number with the highest first, and
 * versionTitle and savedCalendarTime label and date them for display. saveProjectVersion reuses a
 * stored version whose tracks compare equal under projectParametersForComparison, and otherwise
 * adds prefix_N, with N one above the largest number in use. The free entry points report errors
 * through the shared projectErrorText.
 */
#include "project_file.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <ctime>
#include <limits>

#include "frame_rate.h"
#include "utf8_text.h"
#include "versioned_write.h"

// Listed first by scanProjectVersions and skipped by versions; matchingProjectVersion can return
// it for empty tracks even though root holds no entry of that name.
const char* const kOriginalVersionName = "原始版本";

namespace {

using nlohmann::json;

// Appended to the .pcv stem to name the project file, and stripped again by prefixOfProjectFile.
const char* const kProjectSuffix = "_projects";
// Exact form a string timestamp must have; candidateSeconds rejects any trailing text, and timegm
// reads the fields as UTC.
const char* const kUtcTimeFormat = "%Y-%m-%dT%H:%M:%SZ";

// The number after prefix + "_" at the start of name, read up to the first non-digit and
// saturating at the largest value; nullopt when the name does not start that way or no digit follows.
std::optional<uint64_t> versionNumber(const std::string& name, const std::string& prefix) {
  const std::string start = prefix + "_";
  // Example: with prefix "clip", "clip_12b" gives 12, while "clip_x" and "clip" give nullopt.
  if (name.compare(0, start.size(), start) != 0) return std::nullopt;
  size_t i = start.size();
  if (i == name.size() || name[i] < '0' || name[i] > '9') return std::nullopt;
  uint64_t number = 0;
  constexpr uint64_t kMax = std::numeric_limits<uint64_t>::max();
  for (; i < name.size() && name[i] >= '0' && name[i] <= '9'; ++i) {
    const uint64_t digit = static_cast<uint64_t>(name[i] - '0');
    // number*10+digit would pass kMax exactly when number > (kMax-digit)/10, so an oversized
    // number reads as kMax, which largestVersionNumber then reports and saveProjectVersion treats
    // as exhausted.
    number = number > (kMax - digit) / 10 ? kMax : number * 10 + digit;
  }
  return number;
}

// Drops the suffix length from the stem without checking that the suffix is there; for a path made
// by load, "clip_projects.json" gives "clip". A stem shorter than the suffix gives an empty
// prefix.
std::string prefixOfProjectFile(const std::filesystem::path& projectPath) {
  const std::string stem = projectPath.stem().string();
  const size_t suffixLength = std::char_traits<char>::length(kProjectSuffix);
  return stem.size() >= suffixLength ? stem.substr(0, stem.size() - suffixLength) : std::string();
}

// Accepts only decimal digits, at most ten of them so stoll cannot overflow, and a value no larger
// than the int32 maximum; leading zeros pass, so "007" is accepted.
bool isDecimalFrameName(const std::string& name) {
  if (name.empty() || name.size() > 10) return false;
  for (const char c : name) {
    if (c < '0' || c > '9') return false;
  }
  return std::stoll(name) <= std::numeric_limits<int32_t>::max();
}

// A key is valid when its frame name passes isDecimalFrameName, it is an object, v is a finite
// number, and m, when present, is an integer from 0 to 4, the five InterpolationMode values.
bool validKey(const std::string& name, const json& key) {
  if (!isDecimalFrameName(name) || !key.is_object()) return false;
  const auto v = key.find("v");
  if (v == key.end() || !v->is_number() || !std::isfinite(v->get<double>())) return false;
  const auto m = key.find("m");
  if (m == key.end()) return true;
  if (!m->is_number_integer()) return false;
  // Unsigned integers are compared as uint64_t directly; signed ones, which can be negative, are
  // range-checked as int64_t.
  if (m->is_number_unsigned()) return m->get<uint64_t>() <= 4;
  const int64_t mode = m->get<int64_t>();
  return mode >= 0 && mode <= 4;
}

// nullptr when any step of the path is missing or not an object.
const json* member(const json& object, const char* name) {
  if (!object.is_object()) return nullptr;
  const auto found = object.find(name);
  return found == object.end() ? nullptr : &*found;
}

// Follows entry, then editor_0930, then last_successful_export; nullptr when either member is
// absent or a level is not an object.
const json* lastExport(const json& entry) {
  const json* editor = member(entry, "editor_0930");
  return editor ? member(*editor, "last_successful_export") : nullptr;
}

// Whole seconds since 1970 of a saved-time candidate; nullopt when it is not usable.
std::optional<int64_t> candidateSeconds(const json* candidate) {
  if (!candidate) return std::nullopt;
  // Numbers must be finite, positive and below a fixed ceiling, and are truncated toward zero, so
  // 12.9 gives 12. Strings must match kUtcTimeFormat in full. Any other JSON type gives nullopt.
  if (candidate->is_number()) {
    const double seconds = candidate->get<double>();
    if (!(std::isfinite(seconds) && seconds > 0 && seconds < 253402300800.0)) return std::nullopt;
    return static_cast<int64_t>(seconds);
  }
  if (candidate->is_string()) {
    const std::string text = candidate->get<std::string>();
    std::tm utc{};
    const char* end = strptime(text.c_str(), kUtcTimeFormat, &utc);
    if (!end || *end != '\0' || end != text.c_str() + text.size()) return std::nullopt;
    return static_cast<int64_t>(timegm(&utc));
  }
  return std::nullopt;
}

// Builds the digits least significant first and reverses them at the end. Remainders of a negative
// value are negative and only their absolute value is taken, so the value itself is never negated;
// -12 yields -2, then -1, giving "21-", which reverses to "-12".
std::string int128ToDecimal(__int128 value) {
  const bool negative = value < 0;
  std::string digits;
  do {
    const int digit = static_cast<int>(value % 10);
    digits.push_back(static_cast<char>('0' + (digit < 0 ? -digit : digit)));
    value /= 10;
  } while (value != 0);
  if (negative) digits.push_back('-');
  return std::string(digits.rbegin(), digits.rend());
}

// libstdc++ counts file times from 2174-01-01 00:00:00 UTC; fingerprints count from 1970.
constexpr int64_t kFileClockEpochAfter1970Seconds = 6437664000;

// __int128 is used because the file-clock count plus the epoch offset in nanoseconds can exceed
// the int64_t range.
std::string nanosecondsSince1970(std::filesystem::file_time_type time) {
  const int64_t sinceFileEpoch =
      std::chrono::duration_cast<std::chrono::nanoseconds>(time.time_since_epoch()).count();
  return int128ToDecimal(__int128{sinceFileEpoch} + __int128{kFileClockEpochAfter1970Seconds} * 1000000000);
}

// Lowercase hex without leading zeros, built by prepending one nibble at a time; 0 gives "0" and
// 255 gives "ff".
std::string toHex(uint64_t value) {
  static const char kDigits[] = "0123456789abcdef";
  std::string text;
  do {
    text.insert(text.begin(), kDigits[value & 15]);
    value >>= 4;
  } while (value != 0);
  return text;
}

}  // namespace

// The file name without its last extension, so "dir/clip.pcv" gives "clip", the same stem that
// load puts before the suffix.
std::string buildProjectPrefixFromPcv(const std::filesystem::path& pcvPath) { return pcvPath.stem().string(); }

namespace pcv0930 {

bool ProjectFile::load(const std::filesystem::path& pcvPath) {
  // "dir/clip.pcv" maps to "dir/clip_projects.json".
  path = pcvPath.parent_path() / (pcvPath.stem().string() + kProjectSuffix + ".json");
  // All state is reset before reading, so a failed load never keeps a previous file's root or
  // text.
  error.clear();
  root = json::object();
  loadedText.clear();

  const ReadStatus status = readWholeFile(path, loadedText);
  // A missing file is not an error: the project starts as an empty object and loadedText stays
  // empty.
  if (status == ReadStatus::Missing) return true;
  if (status == ReadStatus::OpenFailed) error = "无法读取项目文件";
  if (status == ReadStatus::ReadFailed) error = "项目读取失败";
  // A read failure leaves error set, which makes write refuse, so an unreadable file is not
  // overwritten by an empty root.
  if (!error.empty()) return false;

  json parsed;
  try {
    parsed = json::parse(loadedText);
  } catch (const std::exception& e) {
    error = e.what();
    return false;
  }
  // Valid JSON that is not an object, an array for example, is rejected because every lookup
  // treats root as a map of version names.
  if (!parsed.is_object()) {
    error = "项目结构无效";
    return false;
  }
  root = std::move(parsed);
  return true;
}

bool ProjectFile::write() {
  // Refuses while a load error stands; jsonText fails with a message when a string is not UTF-8.
  if (!error.empty()) return false;
  std::string text;
  if (!jsonText(root, 4, text, error)) return false;
  // writeVersionedFile receives the text last loaded or written along with the new text.
  // loadedText is replaced only after the write succeeds, so a failed write keeps the old text for
  // the next attempt.
  if (!writeVersionedFile(path, loadedText, text, error)) return false;
  loadedText = std::move(text);
  return true;
}

std::vector<std::string> ProjectFile::versions() const {
  std::vector<std::string> names;
  if (!error.empty() || !root.is_object()) return names;
  const std::string prefix = prefixOfProjectFile(path);
  std::vector<std::pair<uint64_t, std::string>> numbered;
  for (const auto& [name, entry] : root.items()) {
    // The original-version name and invalid entries are left out.
    if (name == kOriginalVersionName || !validVersion(entry)) continue;
    // Names without a prefix_N number sort as number 0.
    numbered.emplace_back(versionNumber(name, prefix).value_or(0), name);
  }
  // Sorts descending on the pair (number, name): with prefix "clip", clip_2, clip_10 and draft
  // come out as clip_10, clip_2, draft. Equal numbers order by name, also descending.
  std::sort(numbered.begin(), numbered.end(), [](const auto& a, const auto& b) { return a > b; });
  for (auto& [number, name] : numbered) names.push_back(std::move(name));
  return names;
}

// Follows entry, editor_0930 and note; the result is empty when any level is missing or the note
// is not a string, so a missing note looks the same as an empty one.
std::string ProjectFile::note(const std::string& name) const {
  const json* entry = member(root, name.c_str());
  const json* editor = entry ? member(*entry, "editor_0930") : nullptr;
  const json* text = editor ? member(*editor, "note") : nullptr;
  return text && text->is_string() ? text->get<std::string>() : std::string();
}

// A version needs an object tracks member. fps and total_frames may be absent but must be integers
// when present, every track must be an object, and one invalid key rejects the whole version.
bool validVersion(const json& entry) {
  const json* tracks = member(entry, "tracks");
  if (!tracks || !tracks->is_object()) return false;
  for (const char* integerMember : {"fps", "total_frames"}) {
    const json* value = member(entry, integerMember);
    if (value && !value->is_number_integer()) return false;
  }
  for (const auto& [trackName, track] : tracks->items()) {
    if (!track.is_object()) return false;
    for (const auto& [frameName, key] : track.items()) {
      if (!validKey(frameName, key)) return false;
    }
  }
  return true;
}

// XORs each byte, taken as unsigned so bytes above 0x7F are not sign-extended, and then
// multiplies, the FNV-1a order; uint64_t arithmetic wraps modulo 2^64. start lets a caller
// continue an earlier hash.
uint64_t fnv1a64(const std::string& text, uint64_t start) {
  uint64_t hash = start;
  for (const char c : text) {
    hash ^= static_cast<unsigned char>(c);
    hash *= 1099511628211ULL;
  }
  return hash;
}

std::string fingerprintHash(const std::string& text) {
  return toHex(fnv1a64(text, 1469598103934665603ULL));  // stored fingerprints depend on this start value
}

// Each file adds "path:size:nanoseconds since 1970" with no separator between files, so the result
// depends on file order; an empty list hashes the empty text. When weakly_canonical fails, the
// path is used as given.
std::string fingerprint(const std::vector<std::string>& files) {
  std::string text;
  for (const std::string& file : files) {
    std::error_code ec;
    std::filesystem::path canonical = std::filesystem::weakly_canonical(file, ec);
    if (ec) canonical = file;
    const uintmax_t size = std::filesystem::file_size(file, ec);
    const std::filesystem::file_time_type modified = std::filesystem::last_write_time(file, ec);
    text += canonical.string() + ":" + std::to_string(size) + ":" + nanosecondsSince1970(modified);
  }
  return fingerprintHash(text);
}

// With prefix "clip", both "clip_3" and "clip_03" show as 版本 3; other names are shown unchanged.
std::string versionTitle(const std::string& name, const std::string& prefix) {
  const std::optional<uint64_t> number = versionNumber(name, prefix);
  return number ? "版本 " + std::to_string(*number) : name;
}

std::string savedCalendarTime(const json& entry) {
  const json* record = lastExport(entry);
  // The entry's own timestamp is tried before the last export's completed_at. The first one that
  // converts and formats in local time wins; otherwise the not-recorded text is returned.
  for (const json* candidate : {member(entry, "timestamp"), record ? member(*record, "completed_at") : nullptr}) {
    const std::optional<int64_t> seconds = candidateSeconds(candidate);
    if (!seconds || *seconds < 1) continue;
    const std::time_t time = static_cast<std::time_t>(*seconds);
    std::tm local{};
    char text[64];
    if (localtime_r(&time, &local) && std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S", &local) > 0) {
      return text;
    }
  }
  return "保存时间未记录";
}

// record always receives a copy of last_successful_export, or null when it is absent, even when
// false is returned. The record is usable only with numeric start and end where 0 <= start <= end
// (NaN fails the negated test), frame_index_base exactly 0, range_inclusive true, and a
// source_fingerprint equal to the item's.
bool exportRecord(const json& entry, const MediaItem& item, json& record) {
  const json* found = lastExport(entry);
  record = found ? *found : json();
  if (!record.is_object()) return false;
  const json* start = member(record, "start_frame");
  const json* end = member(record, "end_frame");
  if (!start || !end || !start->is_number() || !end->is_number()) return false;
  const double startFrame = start->get<double>();
  const double endFrame = end->get<double>();
  if (!(0 <= startFrame && startFrame <= endFrame)) return false;
  const json* base = member(record, "frame_index_base");
  if (base && !base->is_number()) return false;
  if (!base || base->get<double>() != 0) return false;
  const json* inclusive = member(record, "range_inclusive");
  if (!inclusive || !inclusive->is_boolean() || !inclusive->get<bool>()) return false;
  const json* source = member(record, "source_fingerprint");
  return source && source->is_string() && source->get<std::string>() == item.fingerprint;
}

bool restoreExportSelection(const json& entry, const MediaItem& item, int frameCount, int& start, int& end) {
  // The full range is set first, so a false return leaves 0..frameCount-1, or 0..0 when there are
  // no frames. With frameCount 100, a record of 10..20 gives true; 0..99 is applied but gives
  // false because it is the full range; an end of 100 or more is ignored. Fractional frames are
  // truncated.
  start = 0;
  end = frameCount > 0 ? frameCount - 1 : 0;
  json record;
  if (frameCount <= 0 || !exportRecord(entry, item, record)) return false;
  const double recordEnd = record["end_frame"].get<double>();
  if (!(recordEnd < frameCount)) return false;
  start = static_cast<int>(record["start_frame"].get<double>());
  end = static_cast<int>(recordEnd);
  return !(start == 0 && end == frameCount - 1);
}

}  // namespace pcv0930

// One process-wide text shared by scanProjectVersions and saveProjectVersion; each call overwrites
// or clears it.
std::string& projectErrorText() {
  static std::string text;
  return text;
}

bool scanProjectVersions(std::vector<std::string>& list, const std::filesystem::path& pcvPath) {
  pcv0930::ProjectFile file;
  const bool loaded = file.load(pcvPath);
  projectErrorText() = file.error;
  list = file.versions();
  // The original version is listed first even when load failed and versions returned nothing; the
  // return value tells the caller whether the file was read.
  list.insert(list.begin(), kOriginalVersionName);
  return loaded;
}

// Only fps and the thirteen named tracks take part, so total_frames, export directories, timestamp
// and notes never affect equality. fps is always kFramesPerSecond, whatever the entry holds, and
// missing or non-object tracks become empty objects.
json projectParametersForComparison(const json& entry) {
  const json* tracks = member(entry, "tracks");
  json canonicalTracks = json::object();
  for (const char* name : trackNames()) {
    const json* track = tracks ? member(*tracks, name) : nullptr;
    canonicalTracks[name] = track && track->is_object() ? *track : json::object();
  }
  json& sampling = canonicalTracks["sampling_ratio"];
  // A sampling_ratio track whose keys are all at 1.0 compares equal to an empty one; an empty
  // track also passes all_of.
  const bool allKeysAtOne = std::all_of(sampling.begin(), sampling.end(), [](const json& key) {
    const json* v = member(key, "v");
    return v && v->is_number() && v->get<double>() == 1.0;
  });
  if (allKeysAtOne) sampling = json::object();
  return json{{"fps", pcv0930::kFramesPerSecond}, {"tracks", std::move(canonicalTracks)}};
}

// Lookup order: when a note is given and the preferred version's note differs, nothing matches;
// then comes the preferred name; then, for tracks equal to empty ones, the original version if its
// note matches; then the first match in root's member order. An empty string means no match.
std::string matchingProjectVersion(const pcv0930::ProjectFile& file, const json& entry,
                                   const std::string& preferredName, const std::optional<std::string>& note) {
  const json canonical = projectParametersForComparison(entry);
  auto matches = [&](const std::string& name) {
    const json* candidate = member(file.root, name.c_str());
    return candidate && pcv0930::validVersion(*candidate) &&
           projectParametersForComparison(*candidate) == canonical && (!note || file.note(name) == *note);
  };
  if (note && file.note(preferredName) != *note) return {};
  if (matches(preferredName)) return preferredName;
  if (canonical == projectParametersForComparison(json{{"tracks", json::object()}})) {
    return !note || file.note(kOriginalVersionName) == *note ? kOriginalVersionName : std::string();
  }
  if (!file.root.is_object()) return {};
  for (const auto& [name, candidate] : file.root.items()) {
    if (matches(name)) return name;
  }
  return {};
}

const char* const kVersionNumbersExhausted = "版本编号已用尽";

// Names without prefix_N count as 0. A saturated number comes back as the uint64_t maximum, which
// saveProjectVersion treats as exhausted.
uint64_t largestVersionNumber(const json& root, const std::string& prefix) {
  uint64_t largest = 0;
  if (!root.is_object()) return largest;
  for (const auto& [name, value] : root.items()) largest = std::max(largest, versionNumber(name, prefix).value_or(0));
  return largest;
}

SaveProjectResult saveProjectVersion(const std::filesystem::path& pcvPath, const std::string& prefix,
                                     const ProjectTracks& tracks, const std::string& videoDir,
                                     const std::string& pngDir, int64_t totalFrames, std::string& parametersText,
                                     std::string& versionName, const std::string& nameSuffix,
                                     const std::string& preferredName, const std::optional<std::string>& note) {
  // Both outputs are cleared first, so versionName stays empty on failure and on the unchanged
  // return after the parametersText check.
  projectErrorText().clear();
  versionName.clear();
  pcv0930::ProjectFile file;
  if (!file.load(pcvPath)) {
    projectErrorText() = file.error;
    return kSaveFailed;
  }

  json entry = {{"total_frames", totalFrames}, {"fps", pcv0930::kFramesPerSecond}, {"export_video_dir", videoDir},
                {"export_png_dir", pngDir},     {"tracks", tracksToJson(tracks)}};
  // An equal stored version is reused: versionName and parametersText are set, and nothing is
  // written.
  const std::string match = matchingProjectVersion(file, entry, preferredName, note);
  if (!match.empty()) {
    versionName = match;
    parametersText = pcv0930::comparisonText(entry);
    return kSaveUnchanged;
  }
  // Without a note or a name suffix, the caller's last parametersText is also compared; unparsable
  // text is discarded and simply does not match.
  if (!note && nameSuffix.empty()) {
    const json loaded = json::parse(parametersText, nullptr, false);
    if (!loaded.is_discarded() && projectParametersForComparison(loaded) == projectParametersForComparison(entry)) {
      return kSaveUnchanged;
    }
  }

  const uint64_t largest = largestVersionNumber(file.root, prefix);
  if (largest == std::numeric_limits<uint64_t>::max()) {
    projectErrorText() = kVersionNumbersExhausted;
    return kSaveFailed;
  }
  // With largest 7 and prefix "clip", the new name is clip_8 followed by nameSuffix.
  const std::string name = prefix + "_" + std::to_string(largest + 1) + nameSuffix;

  const int64_t now = static_cast<int64_t>(std::time(nullptr));
  // The timestamp is added only after the comparisons, which ignore it in any case.
  entry["timestamp"] = now;
  // The note goes under editor_0930, the member that note reads back.
  if (note) entry["editor_0930"] = {{"schema_version", 1}, {"note", *note}, {"note_updated_at", now}};
  file.root[name] = entry;
  // On failure the new entry exists only in this local file object and is dropped with it.
  if (!file.write()) {
    projectErrorText() = file.error;
    return kSaveFailed;
  }
  versionName = name;
  parametersText = pcv0930::comparisonText(entry);
  return kSaveWritten;
}
