/*
 * Implements the parent side of an export job with the C++ and POSIX libraries: the job is written
 * as compact JSON, the child is started with posix_spawn with its output redirected through spawn
 * file actions, and the state file it writes is parsed and queried without throwing. A cancel file
 * is the only message sent to the child, and cleanup sweeps the job's folder by name prefix.
 */
#include "job_files.h"

#include <fcntl.h>
#include <spawn.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <system_error>
#include <vector>

#include "utf8_text.h"

// Passed to posix_spawn, so the child inherits this process's environment.
extern char** environ;

namespace media {
namespace {

namespace fs = std::filesystem;

// The file-actions object is initialised in the constructor and destroyed in the destructor, so a
// throw from sendOutputTo or from the spawn still releases it.
class SpawnFileActions {
 public:
  SpawnFileActions() {
    const int error = posix_spawn_file_actions_init(&actions_);
    if (error != 0) throw std::runtime_error(std::strerror(error));
  }
  ~SpawnFileActions() { posix_spawn_file_actions_destroy(&actions_); }
  SpawnFileActions(const SpawnFileActions&) = delete;
  SpawnFileActions& operator=(const SpawnFileActions&) = delete;

  // Standard output and standard error both go to the log, which only this user may read.
  void sendOutputTo(const std::string& logPath) {
    int error = posix_spawn_file_actions_addopen(&actions_, STDOUT_FILENO, logPath.c_str(),
                                                 O_WRONLY | O_CREAT | O_TRUNC, 0600);
    // The open must come first: the actions run in order in the child, so standard error becomes a
    // copy of the already-redirected output descriptor.
    if (error == 0) error = posix_spawn_file_actions_adddup2(&actions_, STDOUT_FILENO, STDERR_FILENO);
    if (error != 0) throw std::runtime_error(std::strerror(error));
  }
  const posix_spawn_file_actions_t* get() const { return &actions_; }

 private:
  posix_spawn_file_actions_t actions_;
};

}  // namespace

void writeJobDocument(const std::string& jobPath, const nlohmann::json& job) {
  std::string text;
  std::string reason;
  if (!pcv0930::jsonText(job, -1, text, reason)) throw std::runtime_error(reason);
  std::ofstream file(jobPath, std::ios::binary | std::ios::trunc);
  file << text;
  file.flush();
  // Flushing before the check lets a failed write set the stream state that is then tested.
  if (!file) throw std::runtime_error("无法写入导出任务");
}

pid_t startJobProcess(const std::string& program, const std::string& jobPath) {
  SpawnFileActions actions;
  actions.sendOutputTo(jobPath + ".log");
  std::string executable = program;
  std::string mode = "--media-export-job";
  std::string job = jobPath;
  // posix_spawn takes non-const char* arguments, hence the local copies; the first entry is the
  // program path and the list ends with a null pointer. posix_spawn returns its error number
  // instead of setting errno.
  std::vector<char*> arguments = {executable.data(), mode.data(), job.data(), nullptr};
  pid_t child = 0;
  const int error = posix_spawn(&child, executable.c_str(), actions.get(), nullptr, arguments.data(), environ);
  if (error != 0) throw std::runtime_error(std::string("无法启动导出进程：") + std::strerror(error));
  return child;
}

nlohmann::json readJobState(const std::string& jobPath) {
  std::ifstream file(jobPath + ".state", std::ios::binary);
  if (!file) return nullptr;
  // Parsing without exceptions yields a discarded value on malformed or truncated text, which
  // is_object rejects, so such a state also reads as null.
  nlohmann::json state = nlohmann::json::parse(file, nullptr, false);
  return state.is_object() ? state : nlohmann::json();
}

void writeCancelFile(const std::string& jobPath) {
  std::ofstream(jobPath + ".cancel", std::ios::binary | std::ios::trunc) << "cancel";
}

void removeJobFiles(const std::string& jobPath) {
  // Everything beside J is named after its stem: J.state (and the temporary a child killed while
  // replacing it leaves), J.cancel, J.log, and the pieces, join and cluster script of a split export.
  const fs::path job(jobPath);
  const std::string named = job.stem().string() + ".";
  std::error_code listing;
  // For J = job7.json the prefix is job7., so job7.json and job7.json.state both match. A listing
  // error ends the loop; a failed removal is ignored.
  for (fs::directory_iterator entry(job.parent_path(), listing), end; !listing && entry != end;
       entry.increment(listing)) {
    std::error_code ignored;
    if (entry->path().filename().string().rfind(named, 0) == 0) fs::remove(entry->path(), ignored);
  }
}

bool stateFlag(const nlohmann::json& state, const char* key) {
  if (!state.is_object()) return false;
  const auto found = state.find(key);
  // A member that is present but not a boolean counts as false.
  return found != state.end() && found->is_boolean() && found->get<bool>();
}

std::string stateText(const nlohmann::json& state, const char* key) {
  if (!state.is_object()) return {};
  const auto found = state.find(key);
  return found != state.end() && found->is_string() ? found->get<std::string>() : std::string();
}

double stateNumber(const nlohmann::json& state, const char* key) {
  if (!state.is_object()) return 0.0;
  const auto found = state.find(key);
  return found != state.end() && found->is_number() ? found->get<double>() : 0.0;
}

}  // namespace media
