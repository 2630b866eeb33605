// The process tools of the real helvane binary at the limits of the machine and over the server's
// age: descriptors and memory follow what runs, not what ran.
#include <dirent.h>
#include <signal.h>
#include <sys/resource.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "helvane/tests/HelvaneServer.h"
#include "helvane/tests/process_probes.h"
#include "runtime/JsonText.h"
#include "testsupport/process.h"

namespace {

// The number of descriptors a process has open.
size_t OpenDescriptors(pid_t pid) {
  size_t count = 0;
  DIR* dir = opendir(("/proc/" + std::to_string(pid) + "/fd").c_str());
  if (dir == nullptr) return 0;
  while (const dirent* entry = readdir(dir)) {
    if (entry->d_name[0] != '.') ++count;
  }
  closedir(dir);
  return count;
}

// A line of /proc/<pid>/limits, blanks folded: "Max open files 1024 4096 files".
std::string LimitLine(pid_t pid, const std::string& name) {
  const std::string limits = proctest::ReadProcFile("/proc/" + std::to_string(pid) + "/limits");
  const size_t at = limits.find(name);
  if (at == std::string::npos) return "";
  std::string line = limits.substr(at, limits.find('\n', at) - at);
  std::string folded;
  for (char c : line) {
    if (c != ' ' || (!folded.empty() && folded.back() != ' ')) folded += c;
  }
  while (!folded.empty() && folded.back() == ' ') folded.pop_back();
  return folded;
}

class ProcessLimits : public ::testing::Test {
 protected:
  void StartServer(const TJson& processes = TJson::object()) {
    TJson config = {{"processes", {{"enabled", true}, {"mirror_output_to_console", false}}}};
    config["processes"].merge_patch(processes);
    server = std::make_unique<THelvaneServer>(config);
    ASSERT_TRUE(server->started()) << server->process().stderr_text();
  }
  pid_t Pid() { return server->process().pid(); }

  // Runs `count` shell_exec calls of the command, `parallel` at a time; returns how many failed.
  int RunMany(int count, int parallel, const std::string& command, std::string* lastOutput = nullptr) {
    std::atomic<int> next{0};
    std::atomic<int> failed{0};
    std::vector<std::thread> callers;
    for (int t = 0; t < parallel; ++t) {
      callers.emplace_back([&, t] {
        while (next.fetch_add(1) < count) {
          TJson r = server->CallTool("shell_exec", {{"command", command}, {"wait_ms", 60000}});
          if (!r.is_object() || r["isError"] != false) {
            if (failed.fetch_add(1) == 0) ADD_FAILURE() << JsonToText(r);
          } else if (lastOutput != nullptr && t == 0) {
            *lastOutput = r["structuredContent"]["stdout"].get<std::string>();
          }
        }
      });
    }
    for (std::thread& c : callers) c.join();
    return failed.load();
  }

  std::unique_ptr<THelvaneServer> server;
};

TEST_F(ProcessLimits, AFinishedJobHoldsNoDescriptor) {
  StartServer();
  ASSERT_EQ(RunMany(8, 8, "true"), 0);
  const size_t settled = OpenDescriptors(Pid());
  ASSERT_EQ(RunMany(600, 8, "true"), 0);
  // 512 records are kept; none of them holds a descriptor.
  EXPECT_LE(OpenDescriptors(Pid()), settled + 2);
}

TEST_F(ProcessLimits, ManyJobsAtOnceUnderTheUsualSoftLimit) {
  struct rlimit own;
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &own), 0);
  if (own.rlim_max != RLIM_INFINITY && own.rlim_max < 2048) GTEST_SKIP() << "the hard limit is too low here";
  // The server starts with the soft limit most accounts have.
  struct rlimit usual = {1024, own.rlim_max};
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &usual), 0);
  StartServer();
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &own), 0);
  const std::string hard = own.rlim_max == RLIM_INFINITY ? "unlimited" : std::to_string(own.rlim_max);
  EXPECT_EQ(LimitLine(Pid(), "Max open files"), "Max open files " + hard + " " + hard + " files");

  ASSERT_EQ(RunMany(600, 8, "true"), 0);
  std::string seen;
  EXPECT_EQ(RunMany(150, 150, "sleep 1; ulimit -Sn", &seen), 0);
  // The programs the server starts get the soft limit it was given.
  EXPECT_EQ(seen, "1024\n");
}

// After bursts of jobs that print a lot, the server's memory comes back down to its size after
// start plus the output its records keep, with a margin.
TEST_F(ProcessLimits, MemoryComesBackAfterABurst) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "a sanitized server keeps freed memory in quarantine and shadow memory";
#endif
  StartServer();
  ASSERT_EQ(RunMany(8, 8, "true"), 0);
  const size_t start = ambtest::resident_memory_bytes(Pid());
  constexpr int kRounds = 3;
  constexpr int kJobs = 100;
  constexpr size_t kOutput = 200000;
  for (int round = 0; round < kRounds; ++round) {
    ASSERT_EQ(RunMany(kJobs, kJobs, "head -c " + std::to_string(kOutput) + " /dev/zero | tr '\\0' a"), 0);
  }
  // Every job's output is kept (300 records of the 512 the server keeps).
  const size_t kept = kRounds * kJobs * kOutput;
  const size_t bound = start + kept + 48 * 1024 * 1024;
  size_t now = 0;
  EXPECT_TRUE(proctest::WaitUntil(
      [&] {
        now = ambtest::resident_memory_bytes(Pid());
        return now <= bound;
      },
      std::chrono::seconds(5)))
      << "resident " << now / 1048576 << " MiB; after start " << start / 1048576 << " MiB, kept output "
      << kept / 1048576 << " MiB";
}

// Time limits end each job close to its limit also when hundreds of jobs run and stop at once.
TEST_F(ProcessLimits, TimeLimitsHoldWithManyJobs) {
  StartServer();
  constexpr int kJobs = 200;
  const struct {
    const char* limit;
    int64_t ms;
    const char* status;
  } kinds[] = {{"timeout_ms", 2000, "timeout"}, {"idle_timeout_ms", 1500, "idle_timeout"}};
  for (const auto& kind : kinds) {
    std::vector<int64_t> durations(kJobs, -1);
    std::vector<std::string> statuses(kJobs);
    std::vector<std::thread> callers;
    for (int i = 0; i < kJobs; ++i) {
      callers.emplace_back([&, i] {
        TJson r = server->CallTool("shell_exec", {{"command", "sleep 30"}, {kind.limit, kind.ms}, {"wait_ms", 60000}});
        if (!r.is_object() || !r["structuredContent"].is_object()) return;
        statuses[i] = r["structuredContent"]["status"].get<std::string>();
        durations[i] = r["structuredContent"]["duration_ms"].get<int64_t>();
      });
    }
    for (std::thread& c : callers) c.join();
    std::vector<int64_t> sorted = durations;
    std::sort(sorted.begin(), sorted.end());
    const std::string figures = std::string(kind.limit) + " " + std::to_string(kind.ms) + ": median " +
                                std::to_string(sorted[kJobs / 2]) + " ms, max " + std::to_string(sorted.back()) + " ms";
    for (int i = 0; i < kJobs; ++i) EXPECT_EQ(statuses[i], kind.status) << figures;
    EXPECT_GE(sorted.front(), kind.ms) << figures;
    // The goal is half a second; the margin is for a loaded machine.
    EXPECT_LE(sorted.back(), kind.ms + 1000) << figures;
  }
}

// A job whose SIGTERM trap starts a process in a session of its own and then exits: the time limit
// that ends the job ends that process too, also when a hundred and fifty such jobs stop at once on
// a busy machine, and so does a cancel. A job is reported ended only once none of its processes
// (they all carry its marker) is left.
TEST_F(ProcessLimits, ATimeLimitOrACancelEndsWhatAJobsTrapStarts) {
  StartServer();
  // Two busy loops per core beside the jobs, each ending by itself after five minutes at most.
  std::vector<std::unique_ptr<ambtest::Process>> busy;
  const unsigned cores = std::max(1u, std::thread::hardware_concurrency());
  for (unsigned i = 0; i < 2 * cores; ++i) {
    ambtest::SpawnOptions options;
    options.args = {"300", "sh", "-c", "while :; do :; done"};
    busy.push_back(std::make_unique<ambtest::Process>("/usr/bin/timeout", options));
  }
  const std::string marker = "HELVANE_JOB=" + std::to_string(Pid()) + ".";
  const std::string command =
      "trap 'setsid sleep " + proctest::UniqueSleepSeconds(0) + " & exit 0' TERM; sleep 30 & wait";
  constexpr int kJobs = 150;
  // The processes of this server's jobs still running once every job has been reported ended
  // (waited for a moment, as a kill takes effect when the process next runs); they are ended here.
  auto survivors = [&] {
    std::vector<pid_t> left;
    proctest::WaitUntil(
        [&] {
          left = proctest::ProcessesWithEnvironment(marker);
          return left.empty();
        },
        std::chrono::seconds(3));
    for (const pid_t pid : left) kill(pid, SIGKILL);
    return left.size();
  };
  auto parallel = [&](const std::function<void(int)>& call) {
    std::vector<std::thread> callers;
    for (int i = 0; i < kJobs; ++i) callers.emplace_back(call, i);
    for (std::thread& c : callers) c.join();
  };

  std::vector<std::string> statuses(kJobs);
  parallel([&](int i) {
    const TJson r =
        server->CallTool("shell_exec", {{"command", command}, {"timeout_ms", 1000}, {"wait_ms", 60000}});
    if (r.is_object() && r["structuredContent"].is_object()) statuses[i] = r["structuredContent"]["status"].get<std::string>();
  });
  EXPECT_EQ(std::count(statuses.begin(), statuses.end(), "timeout"), kJobs);
  EXPECT_EQ(survivors(), 0u) << "processes outlived their jobs' time limit";

  std::fill(statuses.begin(), statuses.end(), "");
  parallel([&](int i) {
    const std::string id = "trap-" + std::to_string(i);
    if (server->CallTool("shell_start", {{"command", command}, {"job_id", id}})["structuredContent"]["status"] !=
        "running") {
      return;
    }
    // The trap is set once the shell waits.
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    server->CallTool("process_cancel", {{"job_id", id}});
    const TJson r = server->CallTool("process_wait", {{"job_id", id}, {"wait_ms", 60000}});
    if (r.is_object() && r["structuredContent"].is_object()) statuses[i] = r["structuredContent"]["status"].get<std::string>();
  });
  EXPECT_EQ(std::count(statuses.begin(), statuses.end(), "cancelled"), kJobs);
  EXPECT_EQ(survivors(), 0u) << "processes outlived their jobs' cancel";
}

}  // namespace
