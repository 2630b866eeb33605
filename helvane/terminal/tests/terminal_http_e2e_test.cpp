// The terminal tools through the real helvane binary over HTTP, driving real programs on real PTYs:
// bash, python3, a full-screen pager, and failures an agent must be told about.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "runtime/JsonText.h"
#include "testsupport/elf_program.h"
#include "testsupport/net.h"
#include "testsupport/process.h"
#include "testsupport/tempdir.h"
#include "testsupport/wait.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Each test starts its own helvane process on a free port. Its config sets the bearer token, a
// workspace under the temporary directory, terminal tools limited to four sessions with a 500 ms
// termination grace, and a log file.
class TerminalHttp : public testing::Test {
 protected:
  void SetUp() override {
    port_ = ambtest::free_port();
    workspace_ = dir_.path() + "/ws";
    std::string config = R"({ "server" : { "port" : )" + std::to_string(port_) +
                         R"( }, "authentication" : { "bearer_token" : "e2e-token" }, "filesystem" : { "workspace_root" : ")" +
                         workspace_ + R"(" }, "terminal" : { "enabled" : true, "termination_grace_ms" : 500, "maximum_sessions" : 4 }, "logging" : { "file" : ")" +
                         dir_.path() + R"(/helvane.log" } })";
    ambtest::SpawnOptions options;
    // The written config file's path is the server's only argument, and the server runs in the
    // temporary directory's root rather than the workspace.
    options.args = {dir_.write("helvane.json", config)};
    options.cwd = dir_.path();
    server_ = std::make_unique<ambtest::Process>(HELVANE_BIN, options);
    // If the port never opens, the test stops here; TearDown still signals the process that was
    // started.
    ASSERT_TRUE(ambtest::wait_for_port(port_, 10s));
  }

  // An orderly stop with sessions still open: the server closes them and exits, and no terminal
  // program keeps its output pipes open.
  void TearDown() override {
    // The check covers a SetUp that failed before the process existed.
    if (!server_) return;
    server_->signal(SIGTERM);
    auto status = server_->wait(20s);
    ASSERT_TRUE(status.has_value()) << "helvane did not stop";
    server_->join_output();
  }

  // Calls a tool; returns the JSON-RPC result object.
  TJson Call(const std::string& tool, const TJson& arguments) {
    // Every call takes the next id, starting from 1, and goes out as a JSON-RPC tools/call
    // request.
    TJson request = {{"jsonrpc", "2.0"}, {"id", ++id_}, {"method", "tools/call"},
                     {"params", {{"name", tool}, {"arguments", arguments}}}};
    // The 90 s limit exceeds any single wait the tests request.
    auto reply = ambtest::http_request(port_, "POST", "/mcp", JsonToText(request),
                                       {{"Authorization", "Bearer e2e-token"},
                                        {"Content-Type", "application/json"},
                                        {"Accept", "application/json, text/event-stream"}},
                                       90s);
    EXPECT_EQ(reply.status, 200) << reply.raw;
    auto parsed = ParseJsonText(reply.body);
    // A reply without a result records a failure and yields an empty object instead of aborting.
    if (!parsed || !parsed->contains("result")) {
      ADD_FAILURE() << reply.body;
      return TJson::object();
    }
    return (*parsed)["result"];
  }
  // Tool errors arrive as ordinary results with isError set, so their message is read from the
  // same place as success text.
  static std::string Text(const TJson& result) { return result["content"][0]["text"].get<std::string>(); }

  // Observes until the text of an observation contains needle; returns that observation.
  TJson ObserveUntil(const std::string& id, const std::string& needle, std::chrono::seconds timeout = 20s) {
    // The deadline is checked only between calls, so a search can overrun it by up to one observe
    // wait.
    auto deadline = Clock::now() + timeout;
    TJson last;
    while (Clock::now() < deadline) {
      last = Call("terminal_observe", {{"session_id", id}, {"wait_ms", 2000}, {"quiet_ms", 100}});
      if (Text(last).find(needle) != std::string::npos) return last;
    }
    ADD_FAILURE() << "never saw " << needle << "; last: " << Text(last);
    return last;
  }
  // The status once the session's program has ended.
  TJson StatusWhenEnded(const std::string& id) {
    TJson status;
    EXPECT_TRUE(ambtest::WaitUntil(
        [&] {
          status = Call("terminal_status", {{"session_id", id}});
          return !status["structuredContent"]["running"].get<bool>();
        },
        20s, 20ms))
        << id << " is still running";
    return status;
  }

  // Members are destroyed in reverse order, so server_ goes before dir_ and the directory outlives
  // the process object.
  ambtest::TempDir dir_;
  std::string workspace_;
  int port_ = 0;
  int id_ = 0;
  std::unique_ptr<ambtest::Process> server_;
};

TEST_F(TerminalHttp, AgentDrivesBash) {
  TJson open = Call("terminal_open", {{"executable", "bash"}, {"arguments", {"--norc", "--noprofile", "-i"}},
                                      {"session_id", "sh1"}, {"columns", 80}, {"rows", 24}});
  ASSERT_FALSE(open["isError"].get<bool>()) << Text(open);
  // The shell must evaluate the arithmetic for "result=42" to appear; the echoed input shows only
  // the unexpanded expression. The printf octal escapes produce the two-byte letter twice.
  Call("terminal_write", {{"session_id", "sh1"}, {"data", "echo result=$((6*7)); printf '\\303\\251t\\303\\251\\n'"},
                          {"press_enter", true}});
  TJson seen = ObserveUntil("sh1", "result=42");
  EXPECT_NE(Text(seen).find("\xC3\xA9t\xC3\xA9"), std::string::npos) << Text(seen);
  // Raw output by sequence number, from the start, in small windows that never split a character.
  std::string raw;
  // Each read resumes at next_seq and takes at most 7 bytes, stopping when more_available is false
  // or after 200 reads.
  uint64_t seq = 0;
  for (int i = 0; i < 200; ++i) {
    TJson r = Call("terminal_read", {{"session_id", "sh1"}, {"after_seq", seq}, {"wait_ms", 0}, {"max_bytes", 7},
                                     {"include_raw", true}});
    auto& sc = r["structuredContent"];
    raw += sc["output"].get<std::string>();
    seq = sc["next_seq"].get<uint64_t>();
    if (!sc["more_available"].get<bool>()) break;
  }
  EXPECT_NE(raw.find("result=42"), std::string::npos);
  EXPECT_NE(raw.find("\xC3\xA9t\xC3\xA9"), std::string::npos);
  EXPECT_EQ(raw.find("\xEF\xBF\xBD"), std::string::npos);  // no character was cut in two

  // stty size prints rows, then columns, so 80x24 shows "24 80" and the resize to 100x30 shows "30
  // 100".
  Call("terminal_write", {{"session_id", "sh1"}, {"data", "stty size"}, {"press_enter", true}});
  ObserveUntil("sh1", "24 80");
  TJson resized = Call("terminal_resize", {{"session_id", "sh1"}, {"columns", 100}, {"rows", 30}});
  EXPECT_EQ(Text(resized), "Terminal resized.");
  Call("terminal_write", {{"session_id", "sh1"}, {"data", "stty size"}, {"press_enter", true}});
  ObserveUntil("sh1", "30 100");

  TJson list = Call("terminal_list", TJson::object());
  EXPECT_NE(Text(list).find("sh1 pid="), std::string::npos);
  TJson closed = Call("terminal_close", {{"session_id", "sh1"}});
  EXPECT_EQ(Text(closed), "Terminal session closed.");
  EXPECT_TRUE(closed["structuredContent"]["closed"].get<bool>());
  EXPECT_FALSE(closed["structuredContent"]["running"].get<bool>());
  // Closed sessions stay readable.
  TJson after = Call("terminal_read", {{"session_id", "sh1"}, {"after_seq", 0}, {"wait_ms", 0}});
  EXPECT_NE(Text(after).find("(process exited)"), std::string::npos);
}

TEST_F(TerminalHttp, SmallReadWindowsNeverSplitACharacter) {
  // CJK (3 bytes), an emoji (4 bytes) and an accented letter (2 bytes), read on with the server's
  // cursor in windows shorter than the characters: every read returns whole characters.
  const std::string text = "\xE4\xB8\xAD\xE6\x96\x87\xF0\x9F\x98\x80\xC3\xA9";
  for (int maxBytes : {1, 2, 3}) {
    SCOPED_TRACE("max_bytes " + std::to_string(maxBytes));
    const std::string id = "utf" + std::to_string(maxBytes);
    const std::string command = "printf '\\344\\270\\255\\346\\226\\207\\360\\237\\230\\200\\303\\251\\n'";
    // Each window size gets its own session. Its program prints and exits, and the test waits for
    // the exit so that every byte is already buffered before reading.
    Call("terminal_open", {{"executable", "sh"}, {"arguments", {"-c", command}}, {"session_id", id}});
    ASSERT_FALSE(StatusWhenEnded(id)["structuredContent"]["running"].get<bool>());
    std::string raw, shown;
    for (int i = 0; i < 50; ++i) {
      TJson r = Call("terminal_read",
                     {{"session_id", id}, {"wait_ms", 0}, {"max_bytes", maxBytes}, {"include_raw", true}});
      const TJson& sc = r["structuredContent"];
      // Even a 1-byte window must return something, so a read shorter than the next character
      // returns that whole character instead of stalling.
      ASSERT_GT(sc["returned_bytes"].get<int>(), 0) << Text(r);
      raw += sc["output"].get<std::string>();
      // The visible text: what follows the header line, without the note about more bytes.
      std::string t = Text(r);
      // The header ends at the first ":\n"; the tail note about remaining raw bytes is cut off
      // when present.
      t = t.substr(t.find(":\n") + 2);
      t = t.substr(0, t.find("\n[raw debug transcript has more bytes"));
      shown += t;
      if (!sc["more_available"].get<bool>()) break;
    }
    // The terminal delivers printf's newline as CR LF, which is what the raw transcript holds.
    EXPECT_EQ(raw, text + "\r\n");
    EXPECT_EQ(shown.substr(0, text.size()), text);  // (a CR read apart from its LF shows as a line end too)
    EXPECT_EQ(shown.find("\xEF\xBF\xBD"), std::string::npos);
  }
}

// Closed sessions still fill the table until the opens reuse their slots; the list afterwards
// counts only the four new, running sessions.
TEST_F(TerminalHttp, ConcurrentOpensMakeRoomFromClosedSessions) {
  // The table (4 sessions) is full of closed sessions; 4 opens at once all find room.
  for (int i = 0; i < 4; ++i) {
    const std::string id = "old" + std::to_string(i);
    Call("terminal_open", {{"executable", "sh"}, {"arguments", {"-c", "sleep 30"}}, {"session_id", id}});
    EXPECT_EQ(Text(Call("terminal_close", {{"session_id", id}})), "Terminal session closed.");
  }
  std::vector<std::string> texts(4);
  std::vector<std::thread> openers;
  for (int i = 0; i < 4; ++i) {
    // Each thread sends its own request with ids from 1000 up, bypassing Call so that no shared
    // fixture counter is touched.
    openers.emplace_back([&, i] {
      TJson request = {{"jsonrpc", "2.0"}, {"id", 1000 + i}, {"method", "tools/call"},
                       {"params", {{"name", "terminal_open"},
                                   {"arguments", {{"executable", "sh"}, {"arguments", {"-c", "sleep 30"}},
                                                  {"session_id", "new" + std::to_string(i)}}}}}};
      auto reply = ambtest::http_request(port_, "POST", "/mcp", JsonToText(request),
                                         {{"Authorization", "Bearer e2e-token"}, {"Content-Type", "application/json"}},
                                         90s);
      auto parsed = ParseJsonText(reply.body);
      // When the body is not JSON, the raw reply is kept so the failure message shows what came
      // back.
      texts[static_cast<size_t>(i)] = parsed ? Text((*parsed)["result"]) : reply.raw;
    });
  }
  for (auto& t : openers) t.join();
  for (int i = 0; i < 4; ++i) {
    // rfind at position 0 tests only that the reply text starts with the expected line.
    EXPECT_EQ(texts[static_cast<size_t>(i)].rfind("INTERACTIVE TERMINAL OPENED AS new" + std::to_string(i), 0), 0u)
        << texts[static_cast<size_t>(i)];
  }
  TJson list = Call("terminal_list", TJson::object());
  EXPECT_EQ(list["structuredContent"]["count"], 4);
  EXPECT_EQ(list["structuredContent"]["running_count"], 4);
}

TEST_F(TerminalHttp, PythonReplInterruptAndEof) {
  // The -q flag keeps the banner out of the output, and -i makes python show its prompt.
  Call("terminal_open", {{"executable", "python3"}, {"arguments", {"-q", "-i"}}, {"session_id", "py"}});
  ObserveUntil("py", ">>>");
  Call("terminal_write", {{"session_id", "py"}, {"data", "print(6*7)"}, {"press_enter", true}});
  ObserveUntil("py", "42");
  // The marker is printed (not only echoed) once the command runs: then the interrupt finds it asleep.
  Call("terminal_write",
       {{"session_id", "py"}, {"data", "import time; print('sle' + 'eping'); time.sleep(30)"}, {"press_enter", true}});
  ObserveUntil("py", "sleeping");
  // The interrupt reaches the sleeping command, which prints the exception and returns to the
  // prompt.
  TJson sent = Call("terminal_signal", {{"session_id", "py"}, {"signal", "interrupt"}});
  EXPECT_EQ(Text(sent), "Terminal control action sent.");
  ObserveUntil("py", "KeyboardInterrupt");
  // Ctrl+D is one byte. At an empty prompt it ends python, and the ended status must then carry a
  // numeric exit code.
  TJson key = Call("terminal_key", {{"session_id", "py"}, {"key", "d"}, {"ctrl", true}});
  EXPECT_EQ(Text(key), "TERMINAL KEY [py]: Ctrl+D (1 bytes sent).");
  TJson status = StatusWhenEnded("py");
  EXPECT_FALSE(status["structuredContent"]["running"].get<bool>());
  EXPECT_TRUE(status["structuredContent"]["exit_code"].is_number());
}

TEST_F(TerminalHttp, FullScreenPager) {
  std::string lines;
  for (int i = 1; i <= 200; ++i) lines += "line " + std::to_string(i) + "\n";
  // notes.txt is opened by relative path while the server runs outside the workspace, so the
  // session must start in the workspace.
  dir_.write("ws/notes.txt", lines);
  Call("terminal_open", {{"executable", "less"}, {"arguments", {"notes.txt"}}, {"session_id", "pager"},
                         {"columns", 80}, {"rows", 24}});
  TJson first = ObserveUntil("pager", "line 23");
  EXPECT_NE(Text(first).find("(alternate-screen"), std::string::npos) << Text(first);
  EXPECT_EQ(first["structuredContent"]["screen_mode"], "alternate");
  EXPECT_EQ(Text(first).find("line 24\n"), std::string::npos);
  Call("terminal_key", {{"session_id", "pager"}, {"key", "pagedown"}});
  ObserveUntil("pager", "line 46");
  Call("terminal_key", {{"session_id", "pager"}, {"key", "q"}});
  TJson status = StatusWhenEnded("pager");
  // After the pager quits, the status reports the normal screen again and exit code 0.
  EXPECT_EQ(status["structuredContent"]["screen_mode"], "normal");
  EXPECT_EQ(status["structuredContent"]["exit_code"], 0);
}

TEST_F(TerminalHttp, ProgramThatExitsAndOpensThatFail) {
  Call("terminal_open", {{"executable", "sh"}, {"arguments", {"-c", "echo done here; exit 3"}}, {"session_id", "q"}});
  TJson status = StatusWhenEnded("q");
  EXPECT_EQ(status["structuredContent"]["exit_code"], 3);
  TJson read = Call("terminal_read", {{"session_id", "q"}, {"wait_ms", 0}});
  // The read shows the program's output with its line end as a bare newline, under a header
  // marking the exit.
  EXPECT_EQ(Text(read), "TERMINAL OUTPUT [q] (process exited):\ndone here\n");
  TJson write = Call("terminal_write", {{"session_id", "q"}, {"data", "x"}});
  EXPECT_TRUE(write["isError"].get<bool>());
  EXPECT_EQ(Text(write), "Terminal session is closing or closed");

  // Both failed opens use the id "bad" and leave no session, so only the ended "q" is counted.
  TJson bad = Call("terminal_open", {{"executable", "no-such-program-xyz"}, {"session_id", "bad"}});
  EXPECT_TRUE(bad["isError"].get<bool>());
  EXPECT_EQ(Text(bad), "Could not start no-such-program-xyz: No such file or directory");
  TJson badDir = Call("terminal_open", {{"executable", "sh"}, {"cwd", "missing"}, {"session_id", "bad"}});
  EXPECT_TRUE(badDir["isError"].get<bool>());
  EXPECT_NE(Text(badDir).find("working directory"), std::string::npos);
  TJson list = Call("terminal_list", TJson::object());
  EXPECT_EQ(list["structuredContent"]["count"], 1);
}

// A file that is there but cannot run says what it lacks, as a process job's start does: the
// interpreter of a script with Windows line ends (its carriage return shown), a program's missing
// loader, and the interpreter of a script's interpreter. No session is left behind.
TEST_F(TerminalHttp, AFileThatCannotStartNamesWhatIsMissing) {
  const std::string crlf = dir_.write("ws/crlf.sh", "#!/bin/sh\r\necho hi\r\n");
  ASSERT_EQ(chmod(crlf.c_str(), 0755), 0);
  const std::string noLoader = workspace_ + "/no-loader";
  ASSERT_TRUE(ambtest::copy_program_with_loader("/bin/true", noLoader, "/nonexistent/ld.so"));
  const std::string inner = dir_.write("ws/inner.sh", "#!/nonexistent/bin/interp\n");
  const std::string outer = dir_.write("ws/outer.sh", "#!" + inner + "\n");
  for (const std::string& script : {inner, outer}) ASSERT_EQ(chmod(script.c_str(), 0755), 0);
  // In the message, the carriage return is written as backslash r.
  const std::string crlfMissing =
      "its interpreter /bin/sh\\r was not found (the \"#!\" line ends in a carriage return, as in a file with "
      "Windows line ends)";
  const struct {
    std::string executable, text;
  } cases[] = {
      {crlf, "Could not start " + crlf + ": " + crlfMissing},
      {"./crlf.sh", "Could not start ./crlf.sh: " + crlfMissing},
      {noLoader, "Could not start " + noLoader + ": its dynamic loader /nonexistent/ld.so was not found"},
      {outer, "Could not start " + outer + ": its interpreter " + inner +
                  " cannot start: its interpreter /nonexistent/bin/interp was not found"},
  };
  // Every case reuses the id "x"; since no failed open leaves a session, the count stays 0.
  for (const auto& c : cases) {
    const TJson r = Call("terminal_open", {{"executable", c.executable}, {"cwd", "."}, {"session_id", "x"}});
    EXPECT_TRUE(r["isError"].get<bool>()) << Text(r);
    EXPECT_EQ(Text(r), c.text);
  }
  EXPECT_EQ(Call("terminal_list", TJson::object())["structuredContent"]["count"], 0);
}

TEST_F(TerminalHttp, LineEditingAcrossWideCharactersLandsInPlace) {
  // bash's line editor moves the cursor by columns: two for each CJK character. Inserting in
  // front of one must leave the line as the editor holds it.
  Call("terminal_open", {{"executable", "sh"},
                         {"arguments", {"-c", "LC_ALL=C.UTF-8 PS1='$ ' exec bash --norc --noprofile -i"}},
                         {"session_id", "w"},
                         {"columns", 40},
                         {"rows", 5}});
  ObserveUntil("w", "$");
  // No Enter is sent, so the text stays in bash's line editor.
  Call("terminal_write", {{"session_id", "w"}, {"data", "echo \xE4\xB8\xAD\xE6\x96\x87" "abc"}});
  ObserveUntil("w", "abc");
  // Three lefts cross "abc" and the fourth crosses the second CJK character, putting the cursor
  // between the two; the X must land there.
  for (int i = 0; i < 4; ++i) Call("terminal_key", {{"session_id", "w"}, {"key", "left"}});
  Call("terminal_write", {{"session_id", "w"}, {"data", "X"}});
  TJson edited = ObserveUntil("w", "X");
  EXPECT_NE(Text(edited).find("$ echo \xE4\xB8\xADX\xE6\x96\x87" "abc"), std::string::npos) << Text(edited);
  Call("terminal_key", {{"session_id", "w"}, {"key", "enter"}});
  // Enter runs the echo, whose output appears on its own line followed by a new prompt.
  ObserveUntil("w", "\n\xE4\xB8\xADX\xE6\x96\x87" "abc\n$");
}

}  // namespace
