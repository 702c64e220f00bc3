/*
 * Finds a runnable ffmpeg and keeps it as one process-wide path, builds the encoder command lines
 * for the job runner and the editor, and runs one encoder at a time through PipeStream. PipeStream
 * starts the shell command, feeds its standard input and waits for it. pid_ is read and cleared
 * only under mutex_, so terminate on another thread never signals a process that was already
 * reaped. Encoder names are probed once from "ffmpeg -encoders"; the command builders embed
 * whatever ffmpegPath holds when they are called, so setFfmpegPath or hasFfmpeg must run first.
 */
#include "ffmpeg.h"

#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <sstream>
#include <thread>

#include "child_process.h"
#include "frame_rate.h"
#include "platform_paths.h"

namespace {

// A function-local static, so the string is built on first use and exists for any caller, even one
// running during another file's static initialization.
std::string& processFfmpegPath() {
  static std::string path;
  return path;
}

// The input frame rate option (" -r 24") of the encoder command lines.
std::string inputRateOption() { return " -r " + std::to_string(pcv0930::kFramesPerSecond); }

// Start of both job video command lines: raw RGB frames from standard input.
std::string rawRgbInput(int width, int height) {
  // The trailing space lets the caller append the encoding options directly.
  return shellQuote(ffmpegPath()) + " -nostdin -y -f rawvideo -pix_fmt rgb24 -s " + std::to_string(width) + "x" +
         std::to_string(height) + inputRateOption() + " -i - ";
}

}  // namespace

std::vector<std::filesystem::path> ffmpegCandidates() {
  std::vector<std::filesystem::path> candidates;
  const std::string executable = platform::executablePath();
  if (!executable.empty()) candidates.push_back(std::filesystem::path(executable).parent_path() / "ffmpeg");
  for (const char* installed : {"/opt/homebrew/bin/ffmpeg", "/usr/local/bin/ffmpeg", "/usr/bin/ffmpeg"}) {
    candidates.emplace_back(installed);
  }
  return candidates;
}

std::string findFfmpegPath() { return findFfmpegPath(ffmpegCandidates()); }

std::string findFfmpegPath(const std::vector<std::filesystem::path>& candidates) {
  for (const std::filesystem::path& candidate : candidates) {
    if (isCompatibleFfmpeg(candidate)) return candidate.string();
  }
  return {};
}

bool isCompatibleFfmpeg(const std::filesystem::path& path) {
  // access() also refuses a missing path; a folder passes it but fails to run.
  if (access(path.c_str(), X_OK) != 0) return false;
  const std::string command = shellQuote(path.string()) + " -hide_banner -version >/dev/null 2>&1";
  // std::system gives 0 only when the shell ran and the command exited with 0; the redirect
  // discards all output.
  return std::system(command.c_str()) == 0;
}

// Each single quote ends the quoted run, adds an escaped quote and reopens it: it's becomes
// 'it'\''s'.
std::string shellQuote(const std::string& text) {
  std::string quoted = "'";
  for (const char c : text) {
    if (c == '\'') {
      quoted += "'\\''";
    } else {
      quoted += c;
    }
  }
  quoted += '\'';
  return quoted;
}

const std::string& ffmpegPath() { return processFfmpegPath(); }

void setFfmpegPath(const std::string& path) { processFfmpegPath() = path; }

bool hasFfmpeg() {
  std::string& path = processFfmpegPath();
  if (path.empty()) path = findFfmpegPath();
  if (path.empty()) return false;
  return isCompatibleFfmpeg(path);
}

// Worked values: raw 0x0100 has low bits 0 and gives exit code 1; a process killed by signal 9 has
// low bits 9 and gives 137; low bits 0x7F mark a stopped process, returned raw.
int decodeExitStatus(int pcloseResult) {
  if (pcloseResult == -1) return -1;
  const int low = pcloseResult & 0x7F;
  if (low == 0x7F) return pcloseResult;
  if (low != 0) return low + 128;
  return (pcloseResult >> 8) & 0xFF;
}

PipeStream::~PipeStream() { close(); }

bool PipeStream::open(const std::string& command) {
  if (attached()) {
    closeInput();
    reap();
  }
  std::lock_guard<std::mutex> lock(mutex_);
  // Reset after the reap above, so the previous encoder's recorded status is dropped.
  exitStatus_ = 0;
  // Ignored for the whole process, so writing to an encoder that has exited fails with EPIPE
  // instead of killing this program.
  std::signal(SIGPIPE, SIG_IGN);
  opened_ = platform::startShellWithInput(command, pid_, input_);
  return opened_;
}

bool PipeStream::write(const void* data, size_t length) {
  if (input_ < 0) return false;
  const char* bytes = static_cast<const char*>(data);
  size_t left = length;
  // Partial writes continue from where they stopped, and EINTR is retried; any other error ends
  // the loop with bytes left over.
  while (left > 0) {
    const ssize_t written = ::write(input_, bytes, left);
    if (written < 0) {
      if (errno == EINTR) continue;
      break;
    }
    bytes += written;
    left -= static_cast<size_t>(written);
  }
  if (left == 0) return true;
  // On failure the encoder is waited for, so exitStatus tells why the pipe broke.
  closeInput();
  reap();
  return false;
}

int PipeStream::close() {
  closeInput();
  reap();
  return exitStatus();
}

void PipeStream::terminate() {
  std::lock_guard<std::mutex> lock(mutex_);
  // The negative pid sends SIGKILL to the process group whose id is pid_, not only to the shell
  // itself.
  if (pid_ > 0) kill(-pid_, SIGKILL);
}

int PipeStream::closeUnless(const std::function<bool()>& stop) {
  closeInput();
  for (;;) {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      if (pid_ <= 0) return exitStatus_;
      int status = 0;
      // WNOHANG keeps the lock from being held while the encoder runs; an error other than EINTR,
      // such as no such child, records -1.
      const pid_t result = waitpid(pid_, &status, WNOHANG);
      if (result == pid_ || (result < 0 && errno != EINTR)) {
        exitStatus_ = result == pid_ ? decodeExitStatus(status) : -1;
        pid_ = 0;
        return exitStatus_;
      }
    }
    // stop is asked outside the lock, so it may call back into this object without deadlock.
    if (stop()) {
      terminate();
      reap();
      return exitStatus();
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

int PipeStream::exitStatus() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return exitStatus_;
}

bool PipeStream::attached() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return pid_ > 0;
}

void PipeStream::closeInput() {
  if (input_ < 0) return;
  ::close(input_);
  input_ = -1;
}

void PipeStream::reap() {
  pid_t pid = 0;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    pid = pid_;
  }
  if (pid <= 0) return;
  // Waited for without reaping, so that the process stays there for terminate until pid_ is
  // cleared under the lock.
  siginfo_t info{};
  while (waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOWAIT) != 0 && errno == EINTR) {
  }
  // The lock is taken only after the process has ended, so this waitpid returns at once, and
  // terminate cannot run between the reap and the clearing of pid_.
  std::lock_guard<std::mutex> lock(mutex_);
  int status = 0;
  pid_t result = 0;
  do {
    result = waitpid(pid, &status, 0);
  } while (result < 0 && errno == EINTR);
  exitStatus_ = result == pid ? decodeExitStatus(status) : -1;
  pid_ = 0;
}

// Example: " V....D libx265  H.265" yields flags "V....D" and name "libx265". Heading lines also
// push a second word, which matters only if it equals a searched name.
VideoEncoderNames videoEncoderNamesFromListing(const std::string& listing) {
  // Each encoder line reads " V....D name   description": the name is the second word.
  std::vector<std::string> listed;
  std::istringstream lines(listing);
  std::string line;
  while (std::getline(lines, line)) {
    std::istringstream words(line);
    std::string flags;
    std::string name;
    if (words >> flags >> name) listed.push_back(name);
  }
  const auto lists = [&](const char* name) { return std::find(listed.begin(), listed.end(), name) != listed.end(); };
  VideoEncoderNames names;
  if (lists("hevc_videotoolbox")) names.hevc = "hevc_videotoolbox";
  if (lists("prores_videotoolbox")) names.prores = "prores_videotoolbox";
  return names;
}

const VideoEncoderNames& videoEncoderNames() {
  // Initialized once, thread-safely. If the path is still empty at the first call, the listing
  // stays empty and the software encoders stay fixed for the rest of the process.
  static const VideoEncoderNames names = [] {
    std::string listing;
    if (!ffmpegPath().empty()) platform::runForOutput({ffmpegPath(), "-hide_banner", "-encoders"}, listing);
    return videoEncoderNamesFromListing(listing);
  }();
  return names;
}

std::string jobVideoCommand(int format, int width, int height, int bitrateMbps, const std::string& videoFile,
                            const std::string& logFile) {
  const VideoEncoderNames& encoders = videoEncoderNames();
  std::string encoding;
  // Any format other than 2 takes the H.265 branch. A bit rate of 0 becomes 1 and 5000 becomes
  // 1000.
  if (format == 2) {
    encoding = "-vf format=yuv422p10le -c:v " + encoders.prores + " -profile:v 3 ";
  } else {
    encoding = "-vf format=gray -c:v " + encoders.hevc + " -b:v " + std::to_string(std::clamp(bitrateMbps, 1, 1000)) +
               "M -tag:v hvc1 -pix_fmt yuv420p ";
  }
  return rawRgbInput(width, height) + encoding + shellQuote(videoFile) + " 2> " + shellQuote(logFile);
}

std::string jobRgbCommand(bool flipX, bool flipY, const std::string& rgbFile, const std::string& logFile) {
  // Without hflip the chain starts with "null", so flipY alone gives "null,vflip", which is still
  // a valid chain.
  std::string filter = flipX ? "hflip" : "null";
  if (flipY) filter += ",vflip";
  return shellQuote(ffmpegPath()) + " -nostdin -y -f mjpeg" + inputRateOption() + " -i - -vf " + shellQuote(filter) +
         " -c:v libx264 -b:v 2M -pix_fmt yuv420p " + shellQuote(rgbFile) + " 2>> " + shellQuote(logFile);
}

std::string editorVideoCommand(int format, int width, int height, int rate, int bitrateMbps,
                               const std::string& partialFile, const std::string& logFile) {
  const VideoEncoderNames& encoders = videoEncoderNames();
  std::string encoding;
  if (format == 2) {
    encoding = "-vf vflip,format=yuv422p10le -threads 0 -c:v " + encoders.prores + " -profile:v 3 ";
  } else {
    // vflip turns the bottom-to-top RGBA rows upright. Unlike the job runner, only the lower bound
    // of 1 applies here.
    encoding = "-vf vflip,format=gray -c:v " + encoders.hevc + " -b:v " + std::to_string(std::max(bitrateMbps, 1)) +
               "M -tag:v hvc1 -pix_fmt yuv420p ";
  }
  return shellQuote(ffmpegPath()) + " -y -f rawvideo -vcodec rawvideo -s " + std::to_string(width) + "x" +
         std::to_string(height) + " -pix_fmt rgba -r " + std::to_string(std::max(rate, 1)) + " -i - " + encoding +
         shellQuote(partialFile) + " 2> " + shellQuote(logFile);
}

std::string editorRgbCommand(bool flipX, bool flipY, int rate, const std::string& rgbPartialFile,
                             const std::string& logFile) {
  std::string filter;
  if (flipX) filter = "hflip";
  if (flipY) filter += filter.empty() ? "vflip" : ",vflip";
  if (filter.empty()) filter = "null";
  // The filter is put in double quotes rather than shellQuote; it holds only the fixed words built
  // above.
  return shellQuote(ffmpegPath()) + " -y -f mjpeg -r " + std::to_string(std::max(rate, 1)) + " -i - -vf \"" + filter +
         "\" -c:v libx264 -b:v 2M -pix_fmt yuv420p " + shellQuote(rgbPartialFile) + " 2>> " + shellQuote(logFile);
}
