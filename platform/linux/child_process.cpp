/*
 * Starts child programs with posix_spawn and no shell, except for one entry that runs /bin/sh.
 * runCollecting is the shared path for both collecting entries: it makes a close-on-exec pipe and
 * wires the child's standard streams through spawn file actions. It reads the pipe to end of file
 * and only then reaps the child, so the exit code is taken after all output is read. findOnPath
 * walks PATH by hand. startShellWithInput hands the pipe's write end and the child to the caller,
 * who owns both from then on.
 */
#include "child_process.h"

#include <cerrno>
#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>

extern char** environ;

namespace platform {
namespace {

// The regular-file test comes first so that a directory with execute permission is not reported as
// a program.
bool isExecutableFile(const std::string& path) {
  struct stat info {};
  return stat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode) && access(path.c_str(), X_OK) == 0;
}

void closeIgnoringErrors(int descriptor) {
  if (descriptor >= 0) close(descriptor);
}

// Reads until end of file; false on a read error.
bool readAll(int descriptor, std::string& output) {
  char buffer[4096];
  for (;;) {
    const ssize_t count = read(descriptor, buffer, sizeof buffer);
    if (count == 0) return true;
    if (count < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    output.append(buffer, static_cast<size_t>(count));
  }
}

// The decoded way the child ended: its exit code, or -1 when it did not exit normally.
int waitForExit(pid_t child) {
  int status = 0;
  while (waitpid(child, &status, 0) < 0) {
    if (errno != EINTR) return -1;
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Runs arguments[0] with standard input on /dev/null and standard output (and, with
// `withErrors`, standard error) collected; -1 when it cannot be started or does not exit normally.
int runCollecting(const std::vector<std::string>& arguments, bool withErrors, std::string& output) {
  output.clear();
  if (arguments.empty()) return -1;
  int pipeEnds[2];
  // Both ends are close-on-exec so that neither one leaks into the child or into any other program
  // this process starts.
  if (pipe2(pipeEnds, O_CLOEXEC) != 0) return -1;
  const int readEnd = pipeEnds[0];
  const int writeEnd = pipeEnds[1];

  std::vector<char*> argv;
  argv.reserve(arguments.size() + 1);
  // posix_spawn takes non-const char pointers but leaves the strings as they are; the list must
  // end with a null pointer.
  for (const std::string& argument : arguments) argv.push_back(const_cast<char*>(argument.c_str()));
  argv.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // dup2 clears close-on-exec on the copy, so only the collected outputs reach the child.
  posix_spawn_file_actions_adddup2(&actions, writeEnd, STDOUT_FILENO);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  if (withErrors) {
    posix_spawn_file_actions_adddup2(&actions, writeEnd, STDERR_FILENO);
  } else {
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
  }
  pid_t child = 0;
  const int spawnResult = posix_spawn(&child, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  // The parent's copy of the write end is closed before reading; while this process still held a
  // writer, read would never see end of file.
  closeIgnoringErrors(writeEnd);
  if (spawnResult != 0) {
    closeIgnoringErrors(readEnd);
    return -1;
  }
  // Reading to the end before waiting lets the child write more than a pipe buffer's worth without
  // stalling on a full pipe.
  const bool readOk = readAll(readEnd, output);
  closeIgnoringErrors(readEnd);
  const int status = waitForExit(child);
  // A read error makes the whole run fail, even when the child exited with 0.
  return readOk ? status : -1;
}

}  // namespace

std::string findOnPath(const std::string& name) {
  const char* path = std::getenv("PATH");
  // A name containing a slash is already a path, so PATH is not consulted for it.
  if (path == nullptr || name.empty() || name.find('/') != std::string::npos) return {};
  const std::string folders = path;
  size_t begin = 0;
  // The <= lets the piece after the last colon be checked. For example, "/usr/bin:" (size 9)
  // yields "/usr/bin", then an empty piece at 9 that is skipped, and begin becomes 10, which ends
  // the loop.
  while (begin <= folders.size()) {
    size_t end = folders.find(':', begin);
    if (end == std::string::npos) end = folders.size();
    const std::string folder = folders.substr(begin, end - begin);
    if (!folder.empty() && folder.front() == '/') {
      // This avoids a double slash when the entry already ends in one.
      const std::string candidate = folder.back() == '/' ? folder + name : folder + "/" + name;
      if (isExecutableFile(candidate)) return candidate;
    }
    begin = end + 1;
  }
  return {};
}

bool runForOutput(const std::vector<std::string>& arguments, std::string& output) {
  if (runCollecting(arguments, false, output) == 0) return true;
  // Output from a failed run is dropped, so callers never act on partial text.
  output.clear();
  return false;
}

int runWithOutput(const std::vector<std::string>& arguments, std::string& output) {
  return runCollecting(arguments, true, output);
}

bool startShellWithInput(const std::string& command, pid_t& child, int& input) {
  child = 0;
  input = -1;
  int pipeEnds[2];
  if (pipe2(pipeEnds, O_CLOEXEC) != 0) return false;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, pipeEnds[0], STDIN_FILENO);
  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  // Process group 0 makes the child's own pid its group id.
  posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETPGROUP);
  posix_spawnattr_setpgroup(&attributes, 0);
  std::string shell = "/bin/sh";
  std::string option = "-c";
  std::string text = command;
  char* argv[] = {shell.data(), option.data(), text.data(), nullptr};
  const int spawnResult = posix_spawn(&child, argv[0], &actions, &attributes, argv, environ);
  posix_spawnattr_destroy(&attributes);
  posix_spawn_file_actions_destroy(&actions);
  // The read end now belongs to the child alone; the parent keeps only the write end.
  closeIgnoringErrors(pipeEnds[0]);
  if (spawnResult != 0) {
    child = 0;
    closeIgnoringErrors(pipeEnds[1]);
    return false;
  }
  input = pipeEnds[1];
  return true;
}

}  // namespace platform
