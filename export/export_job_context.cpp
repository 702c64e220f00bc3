/*
 * Implements ExportJobContext and the typed readers of job fields. The state and cancel paths are
 * the job path with ".state" and ".cancel" added, so "/x/job.json" reports to "/x/job.json.state"
 * and watches "/x/job.json.cancel". Reports are paced by the injected clock, the latest one
 * waiting until 80 ms have passed since the last write, and cancel checks flush it. The field
 * readers tell a missing field, a null optional field and a value of the wrong type apart.
 */
#include "export_job_context.h"

#include <limits>
#include <stdexcept>
#include <system_error>

#include "export_job.h"

namespace media {

namespace fs = std::filesystem;

ExportJobContext::ExportJobContext(const fs::path& jobPath, Clock clock)
    : statePath_(jobPath.string() + ".state"), cancelPath_(jobPath.string() + ".cancel"), clock_(std::move(clock)) {}

// The held report goes out first so a long wait that only checks for cancels still shows its
// stage; a write failure there throws from this call.
bool ExportJobContext::cancelled() {
  writeHeldBackReport();
  std::error_code error;
  return fs::exists(cancelPath_, error) && !error;
}

void ExportJobContext::throwIfCancelled() {
  if (cancelled()) throw std::runtime_error("已取消");
}

void ExportJobContext::report(const std::string& stage, double progress) {
  // A newer report replaces a held one, so only the latest stage and progress survive the pacing.
  heldBack_ = {{"progress", progress}, {"stage", stage}, {"finished", false}};
  writeHeldBackReport();
}

void ExportJobContext::writeHeldBackReport() {
  if (heldBack_.is_null()) return;
  const auto now = clock_();
  // The first report is always written. With reports at 0 and 30 ms and a cancel check at 90 ms,
  // the first is written, the second held, and the check writes it since 90 - 0 ≥ 80.
  if (reportedBefore_ && now - lastReport_ < std::chrono::milliseconds(80)) return;
  atomicJson(statePath_, heldBack_);
  // Cleared so later checks do not write the same report again.
  heldBack_ = nullptr;
  reportedBefore_ = true;
  lastReport_ = now;
}

void ExportJobContext::setStaging(const fs::path& staging) { staging_ = staging; }

void ExportJobContext::setPlaced(const std::string& output) {
  placedOutput_ = output;
  placed_ = true;
}

namespace {

// An optional field set to null counts as left out.
const nlohmann::json* presentField(const nlohmann::json& job, const std::string& key) {
  const auto found = job.find(key);
  return found == job.end() || found->is_null() ? nullptr : &*found;
}

[[noreturn]] void invalidField(const std::string& key) { throw std::runtime_error("导出任务字段无效：" + key); }

std::string stringValue(const nlohmann::json& value, const std::string& key) {
  if (!value.is_string()) invalidField(key);
  return value.get<std::string>();
}

// A float such as 1.0 is refused. Unsigned values above the int64 range, such as 2^64 - 1, become
// INT64_MAX, which every range the job checks refuses.
int64_t integerValue(const nlohmann::json& value, const std::string& key) {
  if (!value.is_number_integer()) invalidField(key);
  // Beyond the signed range is out of every range the job checks; clamping keeps it that way.
  if (value.is_number_unsigned() && value.get<uint64_t>() > static_cast<uint64_t>(std::numeric_limits<int64_t>::max()))
    return std::numeric_limits<int64_t>::max();
  return value.get<int64_t>();
}

bool booleanValue(const nlohmann::json& value, const std::string& key) {
  if (!value.is_boolean()) invalidField(key);
  return value.get<bool>();
}

}  // namespace

// A null value is returned as present; the typed readers then refuse it as the wrong type, so null
// stands for absent only in the readers that take a fallback.
const nlohmann::json& jobField(const nlohmann::json& job, const std::string& key) {
  const auto found = job.find(key);
  if (found == job.end()) throw std::runtime_error("导出任务缺少字段：" + key);
  return *found;
}

std::string jobString(const nlohmann::json& job, const std::string& key) {
  return stringValue(jobField(job, key), key);
}

std::string jobString(const nlohmann::json& job, const std::string& key, const std::string& fallback) {
  const nlohmann::json* value = presentField(job, key);
  return value ? stringValue(*value, key) : fallback;
}

int64_t jobInteger(const nlohmann::json& job, const std::string& key) {
  return integerValue(jobField(job, key), key);
}

int64_t jobInteger(const nlohmann::json& job, const std::string& key, int64_t fallback) {
  const nlohmann::json* value = presentField(job, key);
  return value ? integerValue(*value, key) : fallback;
}

bool jobBoolean(const nlohmann::json& job, const std::string& key) { return booleanValue(jobField(job, key), key); }

bool jobBoolean(const nlohmann::json& job, const std::string& key, bool fallback) {
  const nlohmann::json* value = presentField(job, key);
  return value ? booleanValue(*value, key) : fallback;
}

}  // namespace media
