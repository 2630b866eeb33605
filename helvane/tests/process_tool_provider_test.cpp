/*
 * Exercises TProcessToolProvider directly, without a server: the fixture points the workspace root
 * at a fresh temporary folder and turns console mirroring off, and each test builds a provider
 * from that config and calls tools by name with one fixed request id. Tool results are checked as
 * JSON, with the human text under content[0] and the details under structuredContent, while bad
 * arguments surface as thrown exceptions. Other tests call the static helpers ProcessResultToJson,
 * ResultText, ResultIsError and ParseCardinal on hand-built values to pin status precedence,
 * member order and number parsing. The full tool catalogue is compared against a text file.
 */
#include "helvane/process/ProcessToolProvider.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include "helvane/ServerConfig.h"
#include "helvane/ServerLog.h"
#include "runtime/JsonText.h"
#include "testsupport/tempdir.h"

namespace {

class ProcessToolProviderTest : public ::testing::Test {
 protected:
  ProcessToolProviderTest() : logger_("", 0) {
    config_.filesystem.workspace_root = dir_.path();
    config_.processes.mirror_output_to_console = false;
    // Cancellation in StartStatusCancel runs with this 200 ms grace setting.
    config_.processes.termination_grace_ms = 200;
  }

  // Every call uses the same request id, and a job without an explicit job_id takes it as its id,
  // so tests that run several jobs on one provider give the later calls their own job_id.
  TJson Call(TProcessToolProvider& p, const std::string& tool, const TJson& args) {
    return p.CallTool(tool, args, "REQ-00000042");
  }
  static std::string Text(const TJson& result) { return result["content"][0]["text"].get<std::string>(); }

  // Returns the thrown message, or a sentinel that never equals an expected message, so a call
  // that wrongly succeeds shows up as a readable mismatch.
  std::string CallError(TProcessToolProvider& p, const std::string& tool, const TJson& args) {
    try {
      Call(p, tool, args);
    } catch (const std::exception& e) {
      return e.what();
    }
    return "(no error)";
  }

  ambtest::TempDir dir_;
  TServerConfig config_;
  TServerLogger logger_;
};

TEST_F(ProcessToolProviderTest, ExecEchoCompletes) {
  TProcessToolProvider p(config_, logger_);
  const TJson r = Call(p, "process_exec", {{"executable", "echo"}, {"arguments", {"hi"}}});
  EXPECT_EQ(Text(r), "PROCESS COMPLETED SUCCESSFULLY. Output is available in structuredContent.");
  EXPECT_FALSE(r["isError"].get<bool>());
  const TJson& s = r["structuredContent"];
  EXPECT_EQ(s["job_id"], "REQ-00000042");  // the request id when no job id is given
  EXPECT_EQ(s["status"], "completed");
  EXPECT_EQ(s["success"], true);
  EXPECT_EQ(s["exit_code"], 0);
  EXPECT_EQ(s["stdout"], "hi\n");
  EXPECT_EQ(s["complete_captured_output_returned"], true);
  // With no maximum_output_bytes set, the default capture limit is 4194304 bytes (4 MiB).
  EXPECT_EQ(s["capture_limit_bytes"], 4194304);
  EXPECT_FALSE(s.contains("error"));
  EXPECT_FALSE(s.contains("interactive_prompt"));
}

TEST_F(ProcessToolProviderTest, FailuresOfTheChild) {
  struct Case {
    std::string command;
    std::string status;
    std::string text;
  };
  // A shell killing itself with SIGTERM (15) is reported as exit code 128 + 15 = 143, the same way
  // as a plain non-zero exit.
  const std::vector<Case> cases = {
      {"exit 3", "failed", "PROCESS FAILED WITH EXIT CODE 3."},
      {"kill -TERM $$", "failed", "PROCESS FAILED WITH EXIT CODE 143."},
  };
  TProcessToolProvider p(config_, logger_);
  int n = 0;
  for (const Case& c : cases) {
    // Distinct job ids f1 and f2 keep the two runs from sharing the default request id.
    const TJson r = Call(p, "shell_exec", {{"command", c.command}, {"job_id", "f" + std::to_string(++n)}});
    EXPECT_EQ(Text(r), c.text) << c.command;
    EXPECT_TRUE(r["isError"].get<bool>()) << c.command;
    EXPECT_EQ(r["structuredContent"]["status"], c.status) << c.command;
    EXPECT_EQ(r["structuredContent"]["success"], false) << c.command;
  }

  // A program that cannot be started comes back as a failed result with an error member, not as an
  // exception.
  const TJson missing = Call(p, "process_exec", {{"executable", "no-such-program-here"}});
  EXPECT_EQ(Text(missing).rfind("PROCESS EXECUTION FAILED: EChildProcess: ", 0), 0u) << Text(missing);
  EXPECT_TRUE(missing["isError"].get<bool>());
  EXPECT_EQ(missing["structuredContent"]["status"], "failed");
  EXPECT_TRUE(missing["structuredContent"].contains("error"));
}

TEST_F(ProcessToolProviderTest, RunningJobIsContinuedByItsId) {
  TProcessToolProvider p(config_, logger_);
  // wait_ms 100 ends the call well before the 0.5 s sleep finishes, so the job is still running
  // when the result is built.
  const TJson r = Call(p, "shell_exec", {{"command", "sleep 0.5; echo later"}, {"wait_ms", 100}, {"job_id", "slow"}});
  const TJson& s = r["structuredContent"];
  EXPECT_EQ(s["status"], "running");
  EXPECT_EQ(s["continuation_required"], true);
  EXPECT_TRUE(s["exit_code"].is_null());
  EXPECT_FALSE(s.contains("stdout"));
  EXPECT_FALSE(r["isError"].get<bool>());
  EXPECT_EQ(Text(r), "PROCESS IS RUNNING AS MANAGED JOB slow (PID " + std::to_string(s["process_id"].get<int>()) +
                         "). The HTTP request has ended but the process continues. Do not start the command again. "
                         "Use process_wait or process_status with this job_id.");

  // process_status shows output also while the job runs; process_wait only once it ended.
  const TJson status = Call(p, "process_status", {{"job_id", "SLOW"}});
  EXPECT_TRUE(status["structuredContent"].contains("stdout"));
  // wait_ms 0 returns at once while the job still runs, and then no output is included.
  const TJson waiting = Call(p, "process_wait", {{"job_id", "slow"}, {"wait_ms", 0}});
  EXPECT_FALSE(waiting["structuredContent"].contains("stdout"));
  // max_output_chars 3 keeps the last three characters of "later\n", giving "er\n", while
  // captured_stdout_bytes still counts all 6 captured bytes.
  const TJson done = Call(p, "process_wait", {{"job_id", "slow"}, {"max_output_chars", 3}});
  EXPECT_EQ(done["structuredContent"]["status"], "completed");
  EXPECT_EQ(done["structuredContent"]["stdout"], "er\n");
  EXPECT_EQ(done["structuredContent"]["response_output_truncated"], true);
  EXPECT_EQ(done["structuredContent"]["complete_captured_output_returned"], false);
  EXPECT_EQ(done["structuredContent"]["captured_stdout_bytes"], 6);
}

TEST_F(ProcessToolProviderTest, StartStatusCancel) {
  TProcessToolProvider p(config_, logger_);
  const TJson started =
      Call(p, "process_start", {{"executable", "sleep"}, {"arguments", {"1000"}}, {"hidden", true}, {"job_id", "bg"}});
  EXPECT_EQ(started["structuredContent"]["status"], "running");
  EXPECT_FALSE(started["structuredContent"].contains("stdout"));

  // Cancelling a job that is still running reports success here rather than through process_wait.
  const TJson cancel = Call(p, "process_cancel", {{"job_id", "bg"}});
  EXPECT_EQ(Text(cancel), "Process cancellation request completed.");
  EXPECT_FALSE(cancel["isError"].get<bool>());
  // Compared as text, so both the members and their order are fixed.
  EXPECT_EQ(JsonToText(cancel["structuredContent"]),
            "{ \"job_id\" : \"bg\", \"found\" : true, \"process_id\" : " +
                std::to_string(started["structuredContent"]["process_id"].get<int>()) +
                ", \"cancellation_requested\" : true, \"termination_attempted\" : true, \"termination_succeeded\" : "
                "true }");

  // After a cancel, process_wait reports the job as cancelled and as an error.
  const TJson after = Call(p, "process_wait", {{"job_id", "bg"}});
  EXPECT_EQ(after["structuredContent"]["status"], "cancelled");
  EXPECT_EQ(Text(after), "PROCESS CANCELLED BY THE USER. The command did not complete. Partial side effects may remain.");
  EXPECT_TRUE(after["isError"].get<bool>());

  // An unknown job id makes process_cancel return a not-found result, whereas process_status and
  // process_wait throw for one (see ArgumentErrors).
  const TJson unknown = Call(p, "process_cancel", {{"job_id", "nobody"}});
  EXPECT_EQ(Text(unknown), "PROCESS JOB NOT FOUND.");
  EXPECT_TRUE(unknown["isError"].get<bool>());
  EXPECT_EQ(unknown["structuredContent"]["found"], false);
}

TEST_F(ProcessToolProviderTest, ArgumentErrors) {
  TProcessToolProvider p(config_, logger_);
  struct Case {
    std::string tool;
    TJson args;
    std::string error;
  };
  // 4294967296 is 2^32, one past the uint32 range, so it is refused rather than clamped; the
  // string "-5" is parsed as a number and then rejected.
  const std::vector<Case> cases = {
      {"process_exec", {{"executable", "  "}}, "executable must not be empty"},
      {"process_start", TJson::object(), "executable must not be empty"},
      {"shell_exec", {{"command", ""}}, "command must not be empty"},
      {"shell_exec", {{"command", "true"}, {"wait_ms", -1}}, "wait_ms must be >= 0"},
      {"shell_exec", {{"command", "true"}, {"timeout_ms", 4294967296LL}}, "timeout_ms is too large"},
      {"shell_start", {{"command", "true"}, {"idle_timeout_ms", "-5"}}, "idle_timeout_ms must be >= 0"},
      {"shell_exec", {{"command", ""}, {"cwd", ".."}}, "Path escapes workspace: .."},  // cwd is checked first
      {"shell_exec", {{"command", "true"}, {"job_id", "a b"}}, "job_id contains an invalid character"},
      {"process_status", {{"job_id", " "}}, "job_id must not be empty"},
      {"process_status", {{"job_id", "ghost"}}, "Unknown process job_id: ghost"},
      {"process_wait", {{"job_id", "ghost"}}, "Unknown process job_id: ghost"},
      {"process_status", {{"job_id", "x"}, {"max_output_chars", -1}}, "max_output_chars must be >= 0"},
      {"process_cancel", TJson::object(), "job_id must not be empty"},
      // exec would cut these at the NUL and run only the part before it.
      {"shell_exec", {{"command", std::string("touch ran\0; touch hidden", 25)}}, "command must not contain a NUL byte"},
      {"shell_start", {{"command", std::string("touch ran\0", 10)}}, "command must not contain a NUL byte"},
      {"process_exec", {{"executable", std::string("touch\0x", 7)}, {"arguments", {"ran"}}},
       "executable must not contain a NUL byte"},
      {"process_start", {{"executable", "touch"}, {"arguments", {"ran", std::string("a\0b", 3)}}},
       "arguments must not contain a NUL byte"},
  };
  // Each call must fail with exactly its message; the job_id cases show the id is validated before
  // any process starts.
  for (const Case& c : cases) EXPECT_EQ(CallError(p, c.tool, c.args), c.error) << c.tool << " " << JsonToText(c.args);
  // None of the NUL cases may run touch, so the marker file must not exist afterwards.
  EXPECT_FALSE(std::filesystem::exists(dir_.file("ran")));
}

TEST_F(ProcessToolProviderTest, ParseCardinalDefaultsAndClamping) {
  struct Case {
    TJson args;
    uint32_t defaultValue;
    uint32_t maximum;
    uint32_t expected;
  };
  // A maximum of 0 means no upper bound. A numeric string is parsed, a boolean falls back to the
  // default, and 4294967295 (the uint32 maximum) is accepted.
  const std::vector<Case> cases = {
      {TJson::object(), 3000, 60000, 3000},
      {{{"v", 999999}}, 3000, 60000, 60000},
      {{{"v", 999999}}, 0, 0, 999999},  // no upper bound
      {{{"v", "250"}}, 0, 0, 250},
      {{{"v", true}}, 7, 0, 7},
      {{{"v", 4294967295LL}}, 0, 0, 4294967295u},
  };
  for (const Case& c : cases) {
    // The third field is the lower bound 0, and it produces the ">= 0" messages below.
    EXPECT_EQ(ParseCardinal(c.args, TIntegerArgument{"v", c.defaultValue, 0, c.maximum}), c.expected)
        << JsonToText(c.args);
  }

  // Values beyond any integer are refused like other out-of-range ones, never replaced by the default.
  struct Refused {
    TJson value;
    std::string error;
  };
  // -0.6 is refused, not rounded to 0, and a string too long for any integer still gets the range
  // message.
  const std::vector<Refused> refused = {
      {1e30, "v is too large"},
      {18446744073709551615ULL, "v is too large"},
      {"99999999999999999999", "v is too large"},
      {-1e30, "v must be >= 0"},
      {"-99999999999999999999", "v must be >= 0"},
      {-0.6, "v must be >= 0"},
  };
  for (const Refused& c : refused) {
    try {
      ParseCardinal({{"v", c.value}}, TIntegerArgument{"v", 7, 0, 0});
      ADD_FAILURE() << "accepted " << JsonToText(c.value);
    } catch (const EToolArgument& e) {
      EXPECT_EQ(std::string(e.what()), c.error) << JsonToText(c.value);
    }
  }
}

TEST_F(ProcessToolProviderTest, ShellSelection) {
  TProcessToolProvider p(config_, logger_);
  // The probe prints "bash" only when BASH_VERSION is set, so its output shows whether bash ran.
  const std::string probe = "echo \"${BASH_VERSION:+bash}\"";
  // "Bash" selects bash, so shell names are matched regardless of case.
  EXPECT_EQ(Call(p, "shell_exec", {{"command", probe}, {"shell", "Bash"}})["structuredContent"]["stdout"], "bash\n");
  // Both "auto" and "pwsh" print an empty line here, so neither ran bash.
  EXPECT_EQ(Call(p, "shell_exec", {{"command", probe}, {"shell", "auto"}, {"job_id", "j2"}})["structuredContent"]["stdout"],
            "\n");
  EXPECT_EQ(Call(p, "shell_exec", {{"command", probe}, {"shell", "pwsh"}, {"job_id", "j3"}})["structuredContent"]["stdout"],
            "\n");
}

TEST_F(ProcessToolProviderTest, WorkingFolderAndCaptureNotice) {
  dir_.write("sub/marker.txt", "m");
  // With a 5-byte capture limit, ls prints "marker.txt" first and only "marke" is kept; the later
  // echo is dropped entirely.
  config_.processes.maximum_output_bytes = 5;
  TProcessToolProvider p(config_, logger_);
  // cwd is resolved under the workspace root, so "sub" is the folder written just above.
  const TJson r = Call(p, "shell_exec", {{"command", "ls; echo 0123456789"}, {"cwd", "sub"}});
  EXPECT_EQ(r["structuredContent"]["stdout"], "marke");
  EXPECT_EQ(r["structuredContent"]["capture_truncated"], true);
  EXPECT_EQ(r["structuredContent"]["capture_limit_bytes"], 5);
  EXPECT_EQ(Text(r),
            "PROCESS COMPLETED SUCCESSFULLY. Output is available in structuredContent. The server capture limit was "
            "reached; later bytes were not retained. Increase processes.maximum_output_bytes if the complete output "
            "is required.");
}

TEST_F(ProcessToolProviderTest, ResultStatusAndTextPrecedence) {
  struct Case {
    const char* name;
    void (*set)(TProcessRunResult&);
    std::string status;
    std::string textStart;
    bool isError;
  };
  // Status and text use different precedence: an error outranks a cancel in status but not in
  // text, an idle timeout outranks a prompt, a prompt outranks a lifetime timeout, and a running
  // job hides every other flag.
  const std::vector<Case> cases = {
      {"completed", [](TProcessRunResult&) {}, "completed", "PROCESS COMPLETED SUCCESSFULLY.", false},
      {"exit", [](TProcessRunResult& r) { r.exit_code = 2; }, "failed", "PROCESS FAILED WITH EXIT CODE 2.", true},
      {"error beats cancel in status, not in text",
       [](TProcessRunResult& r) {
         r.error = "E: x";
         r.cancelled = true;
       },
       "failed", "PROCESS CANCELLED BY THE USER.", true},
      {"timeout with exit code",
       [](TProcessRunResult& r) {
         r.timed_out = true;
         r.exit_code = 143;
       },
       "timeout", "PROCESS STOPPED BY LIFETIME TIMEOUT.", true},
      {"idle beats prompt",
       [](TProcessRunResult& r) {
         r.idle_timed_out = true;
         r.interactive_input_detected = true;
       },
       "idle_timeout", "PROCESS STOPPED BY IDLE TIMEOUT.", true},
      {"prompt beats timeout",
       [](TProcessRunResult& r) {
         r.interactive_input_detected = true;
         r.timed_out = true;
       },
       "interactive_input", "PROCESS STOPPED: A REPEATED INTERACTIVE PROMPT", true},
      {"error", [](TProcessRunResult& r) { r.error = "E: y"; }, "failed", "PROCESS EXECUTION FAILED: E: y", true},
      {"running hides everything",
       [](TProcessRunResult& r) {
         r.running = true;
         r.timed_out = true;
         r.exit_code = -1;
       },
       "running", "PROCESS IS RUNNING AS MANAGED JOB j (PID 9).", false},
  };
  for (const Case& c : cases) {
    TProcessRunResult r;
    r.job_id = "j";
    r.process_id = 9;
    // Starting each case from exit code 0 means only the fields set by the case decide the
    // outcome.
    r.exit_code = 0;
    c.set(r);
    // The last argument becomes capture_limit_bytes, as ResultMemberOrder shows with 64.
    const TJson j = TProcessToolProvider::ProcessResultToJson(r, true, 100);
    EXPECT_EQ(j["status"], c.status) << c.name;
    EXPECT_EQ(TProcessToolProvider::ResultText(r).rfind(c.textStart, 0), 0u) << c.name;
    EXPECT_EQ(TProcessToolProvider::ResultIsError(r), c.isError) << c.name;
  }
}

TEST_F(ProcessToolProviderTest, ResultMemberOrder) {
  TProcessRunResult r;
  r.job_id = "j";
  r.process_id = 7;
  r.started = true;
  r.exit_code = 1;
  r.stdout_ = "o";
  r.stderr_ = "e";
  r.interactive_input_detected = true;
  r.interactive_prompt = ">>>";
  r.captured_stdout_bytes = 1;
  r.captured_stderr_bytes = 1;
  r.requested_timeout_ms = 5;
  r.duration_ms = 12;
  r.error = "E: z";
  // Status is "failed" because error is set, even though the exit code alone would also fail.
  // captured_output_bytes is the sum 1 + 1 = 2, and an unset idle timeout appears as 0.
  EXPECT_EQ(JsonToText(TProcessToolProvider::ProcessResultToJson(r, true, 64)),
            "{ \"job_id\" : \"j\", \"process_id\" : 7, \"status\" : \"failed\", \"success\" : false, \"started\" : "
            "true, \"running\" : false, \"continuation_required\" : false, \"exit_code\" : 1, \"stdout\" : \"o\", "
            "\"stderr\" : \"e\", \"response_output_truncated\" : false, \"complete_captured_output_returned\" : true, "
            "\"timed_out\" : false, \"idle_timed_out\" : false, \"interactive_input_detected\" : true, "
            "\"interactive_prompt\" : \">>>\", \"cancelled\" : false, \"capture_truncated\" : false, "
            "\"captured_stdout_bytes\" : 1, \"captured_stderr_bytes\" : 1, \"captured_output_bytes\" : 2, "
            "\"capture_limit_bytes\" : 64, \"requested_timeout_ms\" : 5, \"requested_idle_timeout_ms\" : 0, "
            "\"duration_ms\" : 12, \"error\" : \"E: z\" }");
}

// The whole catalogue, byte for byte: names, descriptions, every property in order with its type,
// default, bounds and description. One tool per line of the expected file.
TEST_F(ProcessToolProviderTest, CatalogueMatchesItsPublishedText) {
  config_.processes.maximum_idle_timeout_ms = 7000;  // a bound is shown; the unbounded lifetime shows none
  TProcessToolProvider p(config_, logger_);
  TJson tools = TJson::array();
  p.AddTools(tools);
  // Each line of the data file is the exact JSON text of one tool, in catalogue order.
  std::istringstream expected(ambtest::read_file(std::string(AMB_TESTS_DIR) + "/testdata/process_tools_catalogue.txt"));
  std::string line;
  size_t i = 0;
  while (std::getline(expected, line)) {
    // Stops before indexing past the array when the file has more lines than there are tools.
    ASSERT_LT(i, tools.size());
    EXPECT_EQ(JsonToText(tools[i]), line) << "tool " << i;
    ++i;
  }
  // Catches tools that are missing from the end of the file.
  EXPECT_EQ(i, tools.size());
}

std::vector<std::string> ToolNames(const TJson& tools) {
  std::vector<std::string> names;
  for (const TJson& t : tools) names.push_back(t["name"].get<std::string>());
  return names;
}

TEST_F(ProcessToolProviderTest, ListedToolsFollowTheSwitches) {
  {
    TProcessToolProvider p(config_, logger_);
    TJson tools = TJson::array();
    p.AddTools(tools);
    EXPECT_EQ(ToolNames(tools), (std::vector<std::string>{"process_exec", "shell_exec", "process_start", "shell_start",
                                                          "process_status", "process_wait", "process_cancel"}));
    // A time limit without a maximum advertises none; the wait always has one.
    const TJson& timeout = tools[0]["inputSchema"]["properties"]["timeout_ms"];
    EXPECT_FALSE(timeout.contains("maximum"));
    // The inline wait in process_exec is capped at 60000 ms, and process_wait defaults to a 10000
    // ms wait.
    EXPECT_EQ(tools[0]["inputSchema"]["properties"]["wait_ms"]["maximum"], 60000);
    EXPECT_EQ(tools[5]["inputSchema"]["properties"]["wait_ms"]["default"], 10000);
    EXPECT_EQ(JsonToText(tools[6]),
              "{ \"name\" : \"process_cancel\", \"description\" : \"Cancel a running managed process and its child "
              "process tree by job ID.\", \"inputSchema\" : { \"type\" : \"object\", \"properties\" : { \"job_id\" : { "
              "\"type\" : \"string\", \"description\" : \"Job ID returned by a process tool\" } }, \"required\" : "
              "[\"job_id\"], \"additionalProperties\" : false } }");
    EXPECT_TRUE(p.HandlesTool("process_exec"));
    // Tool names are matched exactly, unlike job ids and shell names.
    EXPECT_FALSE(p.HandlesTool("Process_exec"));
  }
  // These three switches drop process_exec, shell_exec and process_start, but shell_start stays
  // listed; setting maximum_timeout_ms makes a bound appear in the schema.
  config_.processes.allow_process_exec = false;
  config_.processes.allow_shell_exec = false;
  config_.processes.allow_process_start = false;
  config_.processes.maximum_timeout_ms = 9000;
  {
    TProcessToolProvider p(config_, logger_);
    TJson tools = TJson::array();
    p.AddTools(tools);
    EXPECT_EQ(ToolNames(tools),
              (std::vector<std::string>{"shell_start", "process_status", "process_wait", "process_cancel"}));
    // tools[0] is now shell_start, and its timeout_ms advertises the configured 9000 ms maximum.
    EXPECT_EQ(tools[0]["inputSchema"]["properties"]["timeout_ms"]["maximum"], 9000);
    EXPECT_FALSE(p.HandlesTool("shell_exec"));
    // A tool that is switched off is also no longer handled, while the job tools stay available.
    EXPECT_TRUE(p.HandlesTool("process_wait"));
  }
}

}  // namespace
