// The tests' Slurm cluster as the C++ tests hold it: jobs submitted by the test run on it, and it goes
// with all its daemons when the object goes or, without a destructor, when the test process dies.
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <iterator>
#include <sstream>

#include <gtest/gtest.h>

#include "common_test_support.h"
#include "slurm_cluster.h"

namespace {

using namespace std::chrono_literals;

// A missing or unreadable file gives an empty string, which callers read as "not written yet".
std::string readFile(const std::filesystem::path& path) {
  std::ifstream in(path);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// A zombie counts as gone: a container's init may reap the daemons late.
bool alive(pid_t pid) {
  // A process that is gone leaves state empty and counts as not alive. The state letter is the
  // token read after a token ending in ')', which closes the command name.
  std::istringstream stat(readFile("/proc/" + std::to_string(pid) + "/stat"));
  std::string field;
  std::string state;
  while (stat >> field) {
    if (field.back() == ')') stat >> state;
  }
  return !state.empty() && state != "Z";
}

// A pid file that is missing is skipped, so the size check of 3 catches a daemon that never wrote
// one.
std::vector<pid_t> daemonPids(const std::filesystem::path& clusterDir) {
  std::vector<pid_t> pids;
  for (const char* name : {"munged", "slurmctld", "slurmd"}) {
    const std::string text = readFile(clusterDir / "run" / (std::string(name) + ".pid"));
    if (!text.empty()) pids.push_back(std::stoi(text));
  }
  return pids;
}

// Space-separated with a trailing space. The same text is parsed back with >> on the parent side
// of the pipe.
std::string pidList(const std::vector<pid_t>& pids) {
  std::string text;
  for (const pid_t pid : pids) text += std::to_string(pid) + " ";
  return text;
}

TEST(SlurmClusterTest, RunsTheTestsJobsAndGoesWithTheObject) {
  // A value that cannot be a real config lets the test see the cluster point SLURM_CONF at its own
  // file and then restore this one.
  testsupport::ScopedEnv outer("SLURM_CONF", "/nonexistent/slurm.conf");
  testsupport::TempFolder out;
  std::filesystem::path clusterDir;
  std::vector<pid_t> daemons;
  {
    testsupport::SlurmCluster cluster;
    if (!cluster.running()) GTEST_SKIP() << cluster.problem();
    clusterDir = cluster.dir();
    EXPECT_EQ(std::getenv("SLURM_CONF"), (clusterDir / "slurm.conf").string());
    const std::string ran = out.file("ran");
    // The job writes its partition name into a file in the test's temp folder.
    testsupport::commandOutput("sbatch --parsable -o /dev/null --wrap 'echo \"$SLURM_JOB_PARTITION\" >" + ran + "'");
    EXPECT_TRUE(testsupport::within(30s, [&] { return !readFile(ran).empty(); }));
    EXPECT_EQ(testsupport::SlurmCluster::partition() + "\n", readFile(ran));
    // The pids are read while the cluster lives, since the pid files go away with its folder.
    daemons = daemonPids(clusterDir);
    ASSERT_EQ(3u, daemons.size());
  }
  EXPECT_STREQ("/nonexistent/slurm.conf", std::getenv("SLURM_CONF"));
  for (const pid_t pid : daemons) EXPECT_FALSE(alive(pid)) << pid;
  EXPECT_FALSE(std::filesystem::exists(clusterDir));
}

TEST(SlurmClusterTest, StopsByItselfWhenTheTestProcessDies) {
  int channel[2];
  // O_CLOEXEC keeps programs the child execs from inheriting the pipe, so the parent reads end of
  // file once the child exits.
  ASSERT_EQ(0, pipe2(channel, O_CLOEXEC));
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    close(channel[0]);
    // Never destroyed: the process ends with its cluster running, as a crashed test would.
    const auto* cluster = new testsupport::SlurmCluster;
    const std::string message =
        cluster->running() ? cluster->dir().string() + "\n" + pidList(daemonPids(cluster->dir())) : "";
    const ssize_t written = write(channel[1], message.data(), message.size());
    // _exit skips destructors and exit handlers, leaving the cluster running.
    _exit(written == static_cast<ssize_t>(message.size()) ? 0 : 1);
  }
  // The parent closes its write end, otherwise read would never see end of file.
  close(channel[1]);
  std::string message;
  char buffer[512];
  ssize_t count = 0;
  while ((count = read(channel[0], buffer, sizeof buffer)) > 0) message.append(buffer, static_cast<size_t>(count));
  close(channel[0]);
  int status = 0;
  waitpid(child, &status, 0);
  if (message.empty()) GTEST_SKIP() << "the local Slurm cluster did not start";

  std::istringstream lines(message);
  std::string clusterDir;
  std::getline(lines, clusterDir);
  std::vector<pid_t> daemons;
  for (pid_t pid = 0; lines >> pid;) daemons.push_back(pid);
  EXPECT_EQ(3u, daemons.size());
  // Gives each daemon up to 15 s to disappear or become a zombie.
  EXPECT_TRUE(testsupport::within(15s, [&] {
    for (const pid_t pid : daemons) {
      if (alive(pid)) return false;
    }
    return true;
  })) << "left: " << pidList(daemons);
  std::error_code ignored;
  // Nothing ever destroyed the cluster, so the test removes the folder that contains it, ignoring
  // any errors.
  std::filesystem::remove_all(std::filesystem::path(clusterDir).parent_path(), ignored);
}

}  // namespace
