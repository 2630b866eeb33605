// The process tools through the real helvane binary over HTTP, with real child processes.
#include <signal.h>

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "helvane/tests/process_probes.h"
#include "runtime/JsonText.h"
#include "testsupport/elf_program.h"
#include "testsupport/net.h"
#include "testsupport/process.h"
#include "testsupport/tempdir.h"

namespace {

using namespace std::chrono_literals;

using proctest::process_gone;
using proctest::ReadIfPresent;
using proctest::WaitUntil;

class ProcessToolsE2E : public ::testing::Test {
 protected:
  // Every test ends with an orderly shutdown, which also stops the jobs it left running.
  void TearDown() override {
    if (!server_) return;
    if (server_->running()) {
      server_->signal(SIGTERM);
      EXPECT_TRUE(server_->wait(10s).has_value());
    }
    server_->join_output();
  }

  void StartServer(const std::string& processesExtra = "") {
    port_ = ambtest::free_port();
    dir_.write("workspace/.keep", "");
    const std::string config = R"({
  "server": { "address": "127.0.0.1", "port": )" + std::to_string(port_) + R"( },
  "authentication": { "bearer_token": "t0ken" },
  "filesystem": { "workspace_root": "workspace" },
  "processes": { "termination_grace_ms": 300, "maximum_tracked_jobs": 8, "maximum_output_bytes": 4096,
                 "console_output_mode": "prefixed" )" + processesExtra + R"( },
  "logging": { "file": "helvane.log" }
})";
    dir_.write("helvane.json", config);
    ambtest::SpawnOptions options;
    options.args = {dir_.file("helvane.json")};
    options.cwd = dir_.path();
    server_ = std::make_unique<ambtest::Process>(HELVANE_BIN, options);
    ASSERT_TRUE(ambtest::wait_for_port(port_, 10s)) << server_->stderr_text();
  }

  TJson Rpc(const std::string& method, const TJson& params) {
    const TJson request = {{"jsonrpc", "2.0"}, {"id", ++id_}, {"method", method}, {"params", params}};
    const ambtest::HttpReply reply =
        ambtest::http_request(port_, "POST", "/mcp", JsonToText(request),
                              {{"Authorization", "Bearer t0ken"}, {"Content-Type", "application/json"}});
    EXPECT_EQ(reply.status, 200) << reply.body;
    const std::optional<TJson> body = ParseJsonText(reply.body);
    return body ? *body : TJson();
  }

  // A tools/call; returns the tool result.
  TJson Tool(const std::string& name, const TJson& arguments) {
    const TJson reply = Rpc("tools/call", {{"name", name}, {"arguments", arguments}});
    EXPECT_TRUE(reply.contains("result")) << JsonToText(reply);
    return reply.contains("result") ? reply["result"] : TJson::object();
  }
  static std::string Text(const TJson& r) { return r["content"][0]["text"].get<std::string>(); }

  std::string Workspace(const std::string& name) const { return dir_.file("workspace/" + name); }

  ambtest::TempDir dir_;
  int port_ = 0;
  int id_ = 0;
  std::unique_ptr<ambtest::Process> server_;
};

TEST_F(ProcessToolsE2E, FiniteRunsAndTheirOutcomes) {
  StartServer();
  const TJson listed = Rpc("tools/list", TJson::object());
  std::string names;
  for (const TJson& t : listed["result"]["tools"]) names += t["name"].get<std::string>() + " ";
  EXPECT_NE(names.find("process_exec shell_exec process_start shell_start process_status process_wait "
                       "process_cancel"),
            std::string::npos)
      << names;

  const TJson echo = Tool("process_exec", {{"executable", "echo"}, {"arguments", {"hi"}}, {"job_id", "echo"}});
  EXPECT_EQ(Text(echo), "PROCESS COMPLETED SUCCESSFULLY. Output is available in structuredContent.");
  EXPECT_EQ(echo["structuredContent"]["stdout"], "hi\n");
  EXPECT_EQ(echo["isError"], false);
  // Output is mirrored on the server's console with the job id, and written to the log file.
  EXPECT_TRUE(server_->wait_for_stdout("[echo stdout] hi\n", 5s));
  EXPECT_NE(ambtest::read_file(dir_.file("helvane.log")).find("process stdout: hi"), std::string::npos);

  struct Case {
    std::string command;
    std::string status;
    int exitCode;
  };
  for (const Case& c : {Case{"exit 3", "failed", 3}, Case{"kill -KILL $$", "failed", 137},
                        Case{"kill -SEGV $$", "failed", 139}}) {
    const TJson r = Tool("shell_exec", {{"command", c.command}});
    EXPECT_EQ(r["structuredContent"]["status"], c.status) << c.command;
    EXPECT_EQ(r["structuredContent"]["exit_code"], c.exitCode) << c.command;
    EXPECT_EQ(r["isError"], true) << c.command;
    EXPECT_EQ(Text(r), "PROCESS FAILED WITH EXIT CODE " + std::to_string(c.exitCode) + ".") << c.command;
  }

  const TJson timeout = Tool("shell_exec", {{"command", "sleep 30"}, {"timeout_ms", 150}});
  EXPECT_EQ(timeout["structuredContent"]["status"], "timeout");
  EXPECT_EQ(Text(timeout), "PROCESS STOPPED BY LIFETIME TIMEOUT. The command did not complete.");

  const TJson capped = Tool("shell_exec", {{"command", "head -c 10000 /dev/zero | tr '\\0' x"}});
  EXPECT_EQ(capped["structuredContent"]["captured_output_bytes"], 4096);
  EXPECT_EQ(capped["structuredContent"]["capture_truncated"], true);
  EXPECT_NE(Text(capped).find("The server capture limit was reached"), std::string::npos);

  const TJson fed = Tool("shell_exec", {{"command", "tr a-z A-Z"}, {"stdin", "quiet please"}});
  EXPECT_EQ(fed["structuredContent"]["stdout"], "QUIET PLEASE");

  const TJson loop = Tool("shell_exec", {{"command", "while :; do echo 'Continue? '; read -r a; done"},
                                         {"timeout_ms", 20000}});
  EXPECT_EQ(loop["structuredContent"]["status"], "interactive_input");
  EXPECT_EQ(loop["structuredContent"]["interactive_prompt"], "Continue?");
  EXPECT_EQ(Text(loop).rfind("PROCESS STOPPED: A REPEATED INTERACTIVE PROMPT WAS DETECTED", 0), 0u);

  // Twelve identical lines ending in ">" from a command that ends on its own are no prompt loop.
  std::string page;
  for (int i = 0; i < 14; ++i) page += "<div>\n";
  for (int i = 0; i < 14; ++i) page += "</div>\n";
  dir_.write("workspace/page.html", page);
  const TJson html = Tool("shell_exec", {{"command", "cat page.html; echo after"}});
  EXPECT_EQ(html["structuredContent"]["status"], "completed") << JsonToText(html);
  EXPECT_EQ(html["structuredContent"]["stdout"], page + "after\n");
  EXPECT_EQ(html["isError"], false);

  // Prompt-like lines, a pause and more work: the detector's verdict is not confirmed.
  std::string nested;
  for (int i = 0; i < 5; ++i) nested += "<div>\n";
  for (int i = 0; i < 20; ++i) nested += "</div>\n";
  dir_.write("workspace/nested.html", nested);
  const TJson paused = Tool("shell_exec", {{"command", "cat nested.html; sleep 3; echo FINISHED"}, {"wait_ms", 20000}});
  EXPECT_EQ(paused["structuredContent"]["status"], "completed") << JsonToText(paused);
  EXPECT_EQ(paused["structuredContent"]["stdout"], nested + "FINISHED\n");

  const TJson escape = Tool("shell_exec", {{"command", "true"}, {"cwd", ".."}});
  EXPECT_EQ(Text(escape), "Path escapes workspace: ..");
  EXPECT_EQ(escape["isError"], true);

}

// A file that is there but cannot run says what it lacks: the interpreter its first line names
// (a carriage return left by Windows line ends shown), its missing loader, or the interpreter of
// its interpreter.
TEST_F(ProcessToolsE2E, AFileThatCannotStartNamesWhatIsMissing) {
  StartServer();
  const std::string tool = dir_.write("workspace/tool.sh", "#!/usr/local/bin/no-such-shell\necho hi\n");
  const std::string crlf = dir_.write("workspace/crlf.sh", "#!/bin/sh\r\necho hi\r\n");
  const std::string outer = dir_.write("workspace/outer.sh", "#!" + tool + "\n");
  for (const std::string& script : {tool, crlf, outer}) ASSERT_EQ(chmod(script.c_str(), 0755), 0);
  const std::string noLoader = Workspace("no-loader");
  ASSERT_TRUE(ambtest::copy_program_with_loader("/bin/true", noLoader, "/nonexistent/ld.so"));
  const std::string crlfMissing =
      "its interpreter /bin/sh\\r was not found (the \"#!\" line ends in a carriage return, as in a file with "
      "Windows line ends)";
  const struct {
    std::string executable, reason;
  } cases[] = {
      {tool, "its interpreter /usr/local/bin/no-such-shell was not found"},
      {crlf, crlfMissing},
      {"./crlf.sh", crlfMissing},
      {noLoader, "its dynamic loader /nonexistent/ld.so was not found"},
      {outer, "its interpreter " + tool + " cannot start: its interpreter /usr/local/bin/no-such-shell was not found"},
  };
  for (const auto& c : cases) {
    const std::string expected = "EChildProcess: cannot start " + c.executable + ": " + c.reason;
    const TJson r = Tool("process_exec", {{"executable", c.executable}});
    EXPECT_EQ(r["structuredContent"]["status"], "failed") << JsonToText(r);
    EXPECT_EQ(r["structuredContent"]["error"], expected);
    EXPECT_EQ(Text(r), "PROCESS EXECUTION FAILED: " + expected);
    EXPECT_EQ(r["isError"], true);
  }
}

TEST_F(ProcessToolsE2E, BackgroundJobLifecycleAndCancelOfTheTree) {
  StartServer();
  const TJson started =
      Tool("shell_start", {{"command", "sleep 1000 & echo $! > child.pid; echo ready; wait"}, {"job_id", "srv"}});
  EXPECT_EQ(started["structuredContent"]["status"], "running");
  EXPECT_EQ(Text(started).rfind("PROCESS IS RUNNING AS MANAGED JOB srv (PID ", 0), 0u);
  const int shellPid = started["structuredContent"]["process_id"].get<int>();
  ASSERT_TRUE(WaitUntil([&] { return ReadIfPresent(Workspace("child.pid")).find('\n') != std::string::npos; }));
  const pid_t grandchild = std::stoi(ambtest::read_file(Workspace("child.pid")));

  ASSERT_TRUE(WaitUntil([&] {
    return Tool("process_status", {{"job_id", "srv"}})["structuredContent"]["stdout"] == "ready\n";
  }));
  const TJson waited = Tool("process_wait", {{"job_id", "srv"}, {"wait_ms", 100}});
  EXPECT_EQ(waited["structuredContent"]["status"], "running");
  EXPECT_FALSE(waited["structuredContent"].contains("stdout"));

  const TJson cancel = Tool("process_cancel", {{"job_id", "srv"}});
  EXPECT_EQ(Text(cancel), "Process cancellation request completed.");
  EXPECT_EQ(cancel["structuredContent"]["termination_succeeded"], true);
  const TJson after = Tool("process_wait", {{"job_id", "srv"}, {"wait_ms", 10000}});
  EXPECT_EQ(after["structuredContent"]["status"], "cancelled");
  EXPECT_TRUE(WaitUntil([&] { return process_gone(shellPid) && process_gone(grandchild); }));

  const TJson unknown = Tool("process_status", {{"job_id", "nope"}});
  EXPECT_EQ(Text(unknown), "Unknown process job_id: nope");
  EXPECT_EQ(unknown["isError"], true);
}

TEST_F(ProcessToolsE2E, JobLimitAndShutdownOnSigterm) {
  StartServer();
  std::vector<int> pids;
  std::string firstJob;
  for (int i = 0; i < 8; ++i) {
    const TJson r = Tool("process_start", {{"executable", "sleep"}, {"arguments", {"1000"}}});
    ASSERT_EQ(r["structuredContent"]["status"], "running") << JsonToText(r);
    pids.push_back(r["structuredContent"]["process_id"].get<int>());
    if (firstJob.empty()) firstJob = r["structuredContent"]["job_id"].get<std::string>();
  }
  const TJson ninth = Tool("process_start", {{"executable", "sleep"}, {"arguments", {"1000"}}});
  EXPECT_EQ(Text(ninth), "Maximum number of tracked process jobs reached");
  EXPECT_EQ(ninth["isError"], true);

  // A call that waits for a job is released by the shutdown and still gets its answer.
  const std::string waitBody = JsonToText(TJson{{"jsonrpc", "2.0"}, {"id", 99}, {"method", "tools/call"},
      {"params", {{"name", "process_wait"}, {"arguments", {{"job_id", firstJob},
                                                          {"wait_ms", 60000}}}}}});
  ambtest::HttpReply waitReply;
  std::thread waiter([&] {
    waitReply = ambtest::http_request(port_, "POST", "/mcp", waitBody,
                                      {{"Authorization", "Bearer t0ken"}, {"Content-Type", "application/json"}});
  });
  std::this_thread::sleep_for(200ms);
  const auto before = std::chrono::steady_clock::now();
  server_->signal(SIGTERM);
  ASSERT_TRUE(server_->wait(10s).has_value());
  waiter.join();
  EXPECT_LT(std::chrono::steady_clock::now() - before, 5s);
  EXPECT_EQ(server_->exit_code(), 0);
  EXPECT_EQ(waitReply.status, 200);
  EXPECT_NE(waitReply.body.find("\"job_id\" : \"" + firstJob + "\""), std::string::npos) << waitReply.body;
  for (const int pid : pids) EXPECT_TRUE(WaitUntil([&] { return process_gone(pid); })) << pid;
}

// Descendants outside the job's group (GNU timeout) or session (setsid, deaf to SIGTERM) end with
// the job on a cancel, on the time limit and when the server is told to stop; /proc must list
// none of them afterwards.
TEST_F(ProcessToolsE2E, CancelTimeoutAndShutdownEndDescendantsOutsideTheGroup) {
  StartServer();
  int slot = 0;
  auto timeoutCase = [&](std::vector<std::string>& watched) {
    const std::string n = proctest::UniqueSleepSeconds(slot++);
    watched.push_back("timeout 600 sleep " + n);
    watched.push_back("sleep " + n);
    return "timeout 600 sleep " + n;
  };
  auto setsidCase = [&](std::vector<std::string>& watched) {
    const std::string n = proctest::UniqueSleepSeconds(slot++);
    watched.push_back("sleep " + n);
    return "setsid bash -c 'trap \"\" TERM; sleep " + n + "' & wait";
  };
  auto running = [](const std::vector<std::string>& watched) {
    for (const std::string& w : watched) {
      if (proctest::ProcessesRunning(w).empty()) return false;
    }
    return true;
  };
  auto gone = [](const std::vector<std::string>& watched) {
    for (const std::string& w : watched) {
      if (!proctest::ProcessesRunning(w).empty()) return false;
    }
    return true;
  };
  auto cleanUp = [](const std::vector<std::string>& watched) {
    for (const std::string& w : watched) {
      for (const pid_t left : proctest::ProcessesRunning(w)) kill(left, SIGKILL);
    }
  };

  // Cancel.
  std::vector<std::string> cancelled;
  const std::string cancelCommands[] = {timeoutCase(cancelled), setsidCase(cancelled)};
  for (int i = 0; i < 2; ++i) {
    const std::string id = "cancel" + std::to_string(i);
    const TJson started = Tool("shell_start", {{"command", cancelCommands[i]}, {"job_id", id}});
    ASSERT_EQ(started["structuredContent"]["status"], "running") << JsonToText(started);
  }
  ASSERT_TRUE(WaitUntil([&] { return running(cancelled); }));
  for (int i = 0; i < 2; ++i) {
    const std::string id = "cancel" + std::to_string(i);
    EXPECT_EQ(Tool("process_cancel", {{"job_id", id}})["structuredContent"]["termination_succeeded"], true);
    EXPECT_EQ(Tool("process_wait", {{"job_id", id}, {"wait_ms", 10000}})["structuredContent"]["status"],
              "cancelled");
  }
  EXPECT_TRUE(WaitUntil([&] { return gone(cancelled); }));
  cleanUp(cancelled);

  // The total time limit (the grace is 300 ms).
  std::vector<std::string> timedOut;
  for (const std::string& command : {timeoutCase(timedOut), setsidCase(timedOut)}) {
    const TJson r = Tool("shell_exec", {{"command", command}, {"timeout_ms", 500}, {"wait_ms", 20000}});
    EXPECT_EQ(r["structuredContent"]["status"], "timeout") << JsonToText(r);
  }
  EXPECT_TRUE(WaitUntil([&] { return gone(timedOut); }));
  cleanUp(timedOut);

  // SIGTERM to the server.
  std::vector<std::string> atShutdown;
  const std::string shutdownCommands[] = {timeoutCase(atShutdown), setsidCase(atShutdown)};
  for (const std::string& command : shutdownCommands) {
    ASSERT_EQ(Tool("shell_start", {{"command", command}})["structuredContent"]["status"], "running");
  }
  ASSERT_TRUE(WaitUntil([&] { return running(atShutdown); }));
  server_->signal(SIGTERM);
  ASSERT_TRUE(server_->wait(10s).has_value());
  EXPECT_EQ(server_->exit_code(), 0);
  EXPECT_TRUE(WaitUntil([&] { return gone(atShutdown); }));
  cleanUp(atShutdown);
}

// A process the job started that then left its tree (its parent ended after setsid, so it was
// adopted by the server) is still the job's: a cancel and a time limit end it too.
TEST_F(ProcessToolsE2E, CancelAndTimeoutReachAProcessThatLeftTheTree) {
  StartServer();
  int slot = 10;
  auto leaver = [&](std::string& watched) {
    watched = "sleep " + proctest::UniqueSleepSeconds(slot++);
    return "(setsid " + watched + " &); sleep 600";
  };
  std::string cancelled;
  const TJson started = Tool("shell_start", {{"command", leaver(cancelled)}, {"job_id", "leaver"}});
  ASSERT_EQ(started["structuredContent"]["status"], "running") << JsonToText(started);
  ASSERT_TRUE(WaitUntil([&] { return !proctest::ProcessesRunning(cancelled).empty(); }));
  EXPECT_EQ(Tool("process_cancel", {{"job_id", "leaver"}})["structuredContent"]["termination_succeeded"], true);
  EXPECT_EQ(Tool("process_wait", {{"job_id", "leaver"}, {"wait_ms", 10000}})["structuredContent"]["status"],
            "cancelled");
  EXPECT_TRUE(WaitUntil([&] { return proctest::ProcessesRunning(cancelled).empty(); })) << cancelled;

  std::string timedOut;
  const TJson r = Tool("shell_exec", {{"command", leaver(timedOut)}, {"timeout_ms", 1000}, {"wait_ms", 20000}});
  EXPECT_EQ(r["structuredContent"]["status"], "timeout") << JsonToText(r);
  EXPECT_TRUE(WaitUntil([&] { return proctest::ProcessesRunning(timedOut).empty(); })) << timedOut;
  for (const std::string& w : {cancelled, timedOut}) {
    for (const pid_t left : proctest::ProcessesRunning(w)) kill(left, SIGKILL);
  }
}

// A call that is waiting for a job when the server is told to stop answers with the job's final
// state (its tree is killed by the shutdown), never that the job goes on.
TEST_F(ProcessToolsE2E, WaitCutShortByShutdownGivesTheFinalState) {
  StartServer();
  const TJson started = Tool("shell_start", {{"command", "sleep 1000"}, {"job_id", "long"}});
  ASSERT_EQ(started["structuredContent"]["status"], "running") << JsonToText(started);
  const int startedPid = started["structuredContent"]["process_id"].get<int>();

  auto call = [&](const std::string& name, const TJson& arguments) {
    const TJson request = {{"jsonrpc", "2.0"}, {"id", 7}, {"method", "tools/call"},
                           {"params", {{"name", name}, {"arguments", arguments}}}};
    return ambtest::http_request(port_, "POST", "/mcp", JsonToText(request),
                                 {{"Authorization", "Bearer t0ken"}, {"Content-Type", "application/json"}});
  };
  ambtest::HttpReply waitReply;
  ambtest::HttpReply execReply;
  std::thread waiter([&] { waitReply = call("process_wait", {{"job_id", "long"}, {"wait_ms", 60000}}); });
  std::thread executor([&] {
    execReply = call("shell_exec", {{"command", "sleep 1000"}, {"job_id", "exec"}, {"wait_ms", 60000}});
  });
  // Both calls have arrived (requests 2 and 3) and the exec's child runs.
  ASSERT_TRUE(WaitUntil([&] {
    const std::string log = ambtest::read_file(dir_.file("helvane.log"));
    size_t posts = 0;
    for (size_t at = log.find(" POST /mcp "); at != std::string::npos; at = log.find(" POST /mcp ", at + 1)) ++posts;
    return posts >= 3 && log.find("job_id=exec pid=") != std::string::npos;
  }));
  std::this_thread::sleep_for(100ms);
  server_->signal(SIGTERM);
  ASSERT_TRUE(server_->wait(10s).has_value());
  waiter.join();
  executor.join();
  EXPECT_EQ(server_->exit_code(), 0);
  for (const auto* reply : {&waitReply, &execReply}) {
    ASSERT_EQ(reply->status, 200) << reply->raw;
    const std::optional<TJson> body = ParseJsonText(reply->body);
    ASSERT_TRUE(body && body->contains("result")) << reply->body;
    const TJson& result = (*body)["result"];
    ASSERT_TRUE(result.contains("structuredContent") && result.contains("content")) << reply->body;
    EXPECT_EQ(Text(result).find("continues"), std::string::npos) << reply->body;
    EXPECT_EQ(result["structuredContent"]["running"], false) << reply->body;
    EXPECT_EQ(result["structuredContent"]["status"], "cancelled") << reply->body;
    EXPECT_EQ(result["isError"], true) << reply->body;
  }
  EXPECT_TRUE(WaitUntil([&] { return process_gone(startedPid); }));
}

// What a finished job left running on purpose keeps running while the server runs, and ends with
// the server: SIGTERM or SIGINT ends every process the server still has as a descendant, one deaf
// to SIGTERM included (killed once the 300 ms grace has passed), before the server exits.
TEST_F(ProcessToolsE2E, LeftoversOfFinishedJobsEndWithTheServer) {
  int slot = 20;
  for (const int sig : {SIGTERM, SIGINT}) {
    SCOPED_TRACE(sig == SIGTERM ? "SIGTERM" : "SIGINT");
    StartServer();
    std::vector<std::string> watched;
    auto sleeper = [&] {
      watched.push_back("sleep " + proctest::UniqueSleepSeconds(slot++));
      return watched.back();
    };
    const std::vector<std::string> commands = {
        "setsid " + sleeper() + " >/dev/null 2>&1 &",
        "nohup " + sleeper() + " >/dev/null 2>&1 &",
        "setsid -f " + sleeper() + " >/dev/null 2>&1",
        "( " + sleeper() + " >/dev/null 2>&1 & )",
        "setsid sh -c 'trap \"\" TERM; " + sleeper() + "' >/dev/null 2>&1 &",
    };
    for (const std::string& command : commands) {
      const TJson r = Tool("shell_exec", {{"command", command}});
      EXPECT_EQ(r["structuredContent"]["status"], "completed") << command << "\n" << JsonToText(r);
    }
    for (const std::string& w : watched) {
      EXPECT_TRUE(WaitUntil([&] { return !proctest::ProcessesRunning(w).empty(); })) << w;
    }
    // Still running a while after their jobs ended.
    std::this_thread::sleep_for(300ms);
    for (const std::string& w : watched) EXPECT_FALSE(proctest::ProcessesRunning(w).empty()) << w;

    server_->signal(sig);
    ASSERT_TRUE(server_->wait(10s).has_value());
    EXPECT_EQ(server_->exit_code(), 0);
    server_->join_output();
    for (const std::string& w : watched) {
      // Ended before the server exited; the wait only covers the moment /proc needs to show it.
      EXPECT_TRUE(WaitUntil([&] { return proctest::ProcessesRunning(w).empty(); }, 2s)) << w;
      for (const pid_t left : proctest::ProcessesRunning(w)) kill(left, SIGKILL);
    }
    server_.reset();
  }
}

// A job's default id is its request's id, and a restarted server numbers its requests above the
// ids of the start before: an id kept from before the restart names no job.
// Requests faster than the clock (a burst of pings from many clients) do not push the ids ahead of
// it: the first job after a restart gets an id above every one issued before, and an old id is
// unknown to the new start.
TEST_F(ProcessToolsE2E, AnIdFromBeforeARestartIsNotFound) {
  StartServer();
  std::atomic<int64_t> highest{0};
  std::vector<std::thread> clients;
  for (int c = 0; c < 8; ++c) {
    clients.emplace_back([&] {
      for (int i = 0; i < 400; ++i) {
        const ambtest::HttpReply reply = ambtest::http_request(
            port_, "POST", "/mcp", R"({"jsonrpc":"2.0","id":1,"method":"ping"})",
            {{"Authorization", "Bearer t0ken"}, {"Content-Type", "application/json"}});
        const auto id = reply.headers.find("x-request-id");
        if (id == reply.headers.end()) continue;
        const int64_t number = std::stoll(id->second.substr(4));
        for (int64_t seen = highest.load(); number > seen && !highest.compare_exchange_weak(seen, number);) {
        }
      }
    });
  }
  for (std::thread& c : clients) c.join();
  auto number = [](const TJson& result) {
    return std::stoll(result["structuredContent"]["job_id"].get<std::string>().substr(4));
  };
  const TJson before = Tool("shell_exec", {{"command", "echo before"}});
  ASSERT_EQ(before["structuredContent"]["status"], "completed") << JsonToText(before);
  const std::string oldId = before["structuredContent"]["job_id"].get<std::string>();
  EXPECT_EQ(oldId.rfind("REQ-", 0), 0u) << oldId;
  EXPECT_GT(number(before), highest.load());
  server_->signal(SIGTERM);
  ASSERT_TRUE(server_->wait(10s).has_value());
  server_->join_output();

  StartServer();
  const TJson after = Tool("shell_exec", {{"command", "echo after"}});
  ASSERT_EQ(after["structuredContent"]["status"], "completed") << JsonToText(after);
  EXPECT_GT(number(after), number(before));
  for (const char* tool : {"process_status", "process_wait"}) {
    const TJson old = Tool(tool, {{"job_id", oldId}});
    EXPECT_EQ(Text(old), "Unknown process job_id: " + oldId) << tool;
    EXPECT_EQ(old["isError"], true) << tool;
  }
  EXPECT_EQ(Text(Tool("process_cancel", {{"job_id", oldId}})), "PROCESS JOB NOT FOUND.");
}

// A program that asks 60 times, 20 ms apart, and is given its 60 answers through the tool's own
// stdin argument is answered, not looping: it completes. Once the given answers are used up, a
// program that keeps prompting on the closed input is still stopped as a loop.
TEST_F(ProcessToolsE2E, PromptsAnsweredFromStdinAreNoLoop) {
  StartServer();
  std::string answers;
  for (int i = 0; i < 60; ++i) answers += "y\n";
  const TJson answered = Tool("shell_exec", {{"command",
                                             "i=0; while [ $i -lt 60 ]; do printf 'Overwrite? '; read -r a || exit 9; "
                                             "i=$((i+1)); sleep 0.02; done; echo; echo answered $i"},
                                            {"stdin", answers},
                                            {"wait_ms", 30000}});
  EXPECT_EQ(answered["structuredContent"]["status"], "completed") << JsonToText(answered);
  EXPECT_EQ(answered["structuredContent"]["interactive_input_detected"], false);
  const std::string out = answered["structuredContent"]["stdout"].get<std::string>();
  EXPECT_NE(out.find("answered 60\n"), std::string::npos) << out;

  const TJson looping = Tool("shell_exec", {{"command", "while :; do printf 'Overwrite? '; read -r a; sleep 0.02; done"},
                                            {"stdin", "y\ny\ny\n"},
                                            {"wait_ms", 30000},
                                            {"timeout_ms", 20000}});
  EXPECT_EQ(looping["structuredContent"]["status"], "interactive_input") << JsonToText(looping);
  EXPECT_EQ(looping["structuredContent"]["interactive_prompt"], "Overwrite?");
}

// The server learns of an adopted leftover's end from SIGCHLD and releases it: no zombie stays.
TEST_F(ProcessToolsE2E, AdoptedLeftoverIsReleasedWhenItEnds) {
  StartServer();
  const std::string sleeper = "sleep " + proctest::UniqueSleepSeconds(40);
  const TJson r = Tool("shell_exec", {{"command", "setsid " + sleeper + " >/dev/null 2>&1 &"}});
  ASSERT_EQ(r["structuredContent"]["status"], "completed") << JsonToText(r);
  std::vector<pid_t> left;
  ASSERT_TRUE(WaitUntil([&] { return (left = proctest::ProcessesRunning(sleeper)).size() == 1; }));
  const std::vector<pid_t> adopted = ambtest::children_of(server_->pid());
  EXPECT_NE(std::find(adopted.begin(), adopted.end(), left[0]), adopted.end());
  ASSERT_EQ(kill(left[0], SIGKILL), 0);
  EXPECT_TRUE(WaitUntil([&] { return !proctest::ProcessListed(left[0]); }, 5s));
}

}  // namespace
