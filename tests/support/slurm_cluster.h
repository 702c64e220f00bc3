#pragma once
// A single-node Slurm cluster of the test's own (tests/scripts/slurm_cluster.sh), for the life of the
// object: the constructor starts it and points SLURM_CONF, so sbatch, squeue and scancel run by this
// process or its children (and the jobs they submit), at it; the destructor stops it, leaving no
// process of it, and gives SLURM_CONF back. Should the test process die first, the cluster stops by
// itself a second later. Where it cannot run, running() is false and problem() says why:
//
//   testsupport::SlurmCluster cluster;
//   if (!cluster.running()) GTEST_SKIP() << cluster.problem();
//
// Jobs go to its only partition, partition(), by default. The target is declared with
// tessaline_test(... SLURM_CLUSTER ...), which names the script and runs its tests one at a time.
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <vector>

#include "common_test_support.h"

#ifndef TESSALINE_SLURM_CLUSTER_SCRIPT
#error "declare the test with tessaline_test(... SLURM_CLUSTER ...)"
#endif

extern char** environ;

namespace testsupport {

class SlurmCluster {
 public:
  SlurmCluster() {
    if (folder_.path().empty()) {
      problem_ = "no temporary folder for the Slurm cluster";
      return;
    }
    const int status = runScript("start", std::to_string(getpid()));
    if (status == 0) {
      conf_.emplace("SLURM_CONF", (dir() / "slurm.conf").string());
      running_ = true;
    } else if (status == 77) {
      problem_ = "Slurm is not installed here: " + startLog();
    } else {
      problem_ = "the local Slurm cluster did not start: " + startLog();
    }
  }
  ~SlurmCluster() { runScript("stop"); }
  SlurmCluster(const SlurmCluster&) = delete;
  SlurmCluster& operator=(const SlurmCluster&) = delete;

  bool running() const { return running_; }
  const std::string& problem() const { return problem_; }
  // The cluster's folder: slurm.conf, and in log/ the daemons' logs and jobcomp.txt, a line for
  // every job that ended with its JobState and ExitCode.
  std::filesystem::path dir() const { return folder_ / "cluster"; }
  static std::string partition() { return "tessaline"; }

 private:
  // bash SCRIPT ACTION DIR [ARG], its output in the folder's log; the script's exit status.
  int runScript(const char* action, const std::string& arg = {}) const {
    const std::string script = TESSALINE_SLURM_CLUSTER_SCRIPT;
    const std::string cluster = dir().string();
    const std::string log = folder_.file(std::string(action) + ".log");
    std::vector<const char*> argv = {"bash", script.c_str(), action, cluster.c_str()};
    if (!arg.empty()) argv.push_back(arg.c_str());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
    pid_t pid = 0;
    const int spawned =
        posix_spawnp(&pid, "bash", &actions, nullptr, const_cast<char* const*>(argv.data()), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (spawned != 0) return -1;
    int status = 0;
    while (waitpid(pid, &status, 0) < 0) {
      if (errno != EINTR) return -1;
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }

  std::string startLog() const {
    std::ifstream in(folder_.file("start.log"));
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }

  TempFolder folder_;
  std::optional<ScopedEnv> conf_;
  std::string problem_;
  bool running_ = false;
};

}  // namespace testsupport
