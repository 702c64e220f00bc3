#pragma once
// The parent's side of the files beside an export job (J): writing J, starting the job as a child
// of this machine with its output in J.log, reading J.state, asking for a stop with J.cancel and
// removing them all once the job has ended.
#include <sys/types.h>

#include <string>

#include <nlohmann/json.hpp>

namespace media {

// Compact JSON; throws "无法写入导出任务" (or why the document cannot hold a text).
void writeJobDocument(const std::string& jobPath, const nlohmann::json& job);
// `program` --media-export-job J with standard output and error in J.log (mode 0600); throws
// "无法启动导出进程：" + the reason.
pid_t startJobProcess(const std::string& program, const std::string& jobPath);
// The job's last state document; null while there is none that can be read.
nlohmann::json readJobState(const std::string& jobPath);
void writeCancelFile(const std::string& jobPath);
// J and every file named after its stem: J.state, J.cancel, J.log, and the pieces, join and
// cluster script of a split export.
void removeJobFiles(const std::string& jobPath);

// Members of a state document, read without throwing.
bool stateFlag(const nlohmann::json& state, const char* key);
std::string stateText(const nlohmann::json& state, const char* key);
// A number member, 0 when it is missing or not a number.
double stateNumber(const nlohmann::json& state, const char* key);

}  // namespace media
