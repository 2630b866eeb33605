// The real binary's start-up: arguments and files → exit code and the exact stderr line.
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "brastel/config.h"
#include "brastel/tests/daemon_process.h"
#include "testsupport/net.h"
#include "testsupport/process.h"
#include "testsupport/tempdir.h"

using namespace std::chrono_literals;

namespace {

struct Outcome {
  int exit_code;
  std::string out;
  std::string err;
};

// Each run removes the API key variable from the child's environment, so the caller's environment
// cannot change the outcome. The run may take at most 20 s.
Outcome run_brastel(const std::vector<std::string>& args, const std::string& cwd) {
  ambtest::SpawnOptions options;
  options.args = args;
  options.cwd = cwd;
  options.env_unset = {"BRASTEL_LLAMA_API_KEY"};
  const ambtest::RunResult r = ambtest::run(BRASTEL_BIN, options, 20s);
  return {r.exit_code, r.out, r.err};
}

TEST(BrastelStartup, FatalLinesAndExitCodes) {
  ambtest::TempDir dir;
  // The database path is absolute inside the scratch folder, so every config that includes it
  // writes the same file whatever the working folder is.
  const std::string db = "db_path=" + dir.file("db.sqlite3") + "\n";
  const std::string good = db + "listen=127.0.0.1\nport=8787\nllama_url=http://127.0.0.1:9\n";
  dir.write("good.conf", good);
  dir.write("unknown.conf", good + "colour=blue\n");
  dir.write("https.conf", db + "llama_url=https://127.0.0.1:9\n");
  dir.write("nourl.conf", db);
  dir.write("reranker.conf", good + "reranker_enabled=yes\n");
  // 4294976083 is 2^32 (4294967296) plus 8787. Wrapped into 32 bits it would become the valid port
  // 8787, so the value must be refused as a number instead.
  dir.write("wrap.conf", good + "port=4294976083\n");
  dir.write("batch.conf", good + "embedding_batch=0\n");
  dir.write("chunks.conf", good + "chunk_overlap=-1\n");
  dir.write("dir/placeholder", "");
  dir.write("badline.conf", "# comment\n\nlisten\n");

  struct Case {
    std::vector<std::string> args;
    std::string message;
  };
  // Config names are relative and resolve against the scratch folder, because every run uses it as
  // its working folder.
  const Case cases[] = {
      {{}, "No config specified and default brastel.conf was not found. Create ./brastel.conf or use --config PATH"},
      {{"--config"}, "Missing value for --config"},
      {{"--config", "missing.conf"}, "Cannot open config file: missing.conf"},
      {{"--config", "badline.conf"}, "Invalid config line 3"},
      {{"--config", "unknown.conf"}, "Unknown config key: colour"},
      {{"--config", "good.conf", "--port", "70000"}, "Invalid listen port"},
      {{"--config", "good.conf", "--port", "0"}, "Invalid listen port"},
      {{"--config", "good.conf", "--port=9000"}, "Unknown argument: --port=9000"},
      {{"--config", "good.conf", "--default-top-k", "65"}, "Invalid top_k configuration"},
      {{"--config", "wrap.conf"}, "Invalid numeric config value for port"},
      {{"--config", "https.conf"}, "Only http:// llama URLs are supported in brastel v0"},
      {{"--config", "nourl.conf"}, "llama_url must be configured (for example http://192.168.1.50:8080)"},
      {{"--config", "good.conf", "--llama-url", "http://h:0"}, "Invalid HTTP URL host/port"},
      {{"--config", "reranker.conf"}, "reranker_url must not be empty when reranker is enabled"},
      {{"--config", "batch.conf"}, "embedding_batch must be > 0"},
      {{"--config", "good.conf", "--db", dir.file("dir")}, "unable to open database file"},
      {{"--config", "good.conf", "--listen", "no-such-host.invalid"}, "getaddrinfo failed for listen address"},
  };
  for (const Case& c : cases) {
    const Outcome o = run_brastel(c.args, dir.path());
    EXPECT_EQ(o.exit_code, 1) << c.message;
    EXPECT_EQ(o.err, "brastel fatal: " + c.message + "\n");  // exactly this one line
    EXPECT_EQ(o.out, "") << c.message;
  }
  // The port is checked after the database was created.
  EXPECT_TRUE(std::ifstream(dir.file("db.sqlite3")).good());
}

TEST(BrastelStartup, HelpNeedsNoConfiguration) {
  ambtest::TempDir dir;
  // --help wins even after other options, and even where it stands in the place of --db's value.
  for (const auto& args : {std::vector<std::string>{"--help"}, {"--port", "9000", "--help"}, {"--db", "--help"}}) {
    const Outcome o = run_brastel(args, dir.path());
    EXPECT_EQ(o.exit_code, 0);
    EXPECT_EQ(o.out, brastel::kHelpText);
    EXPECT_EQ(o.err, "");
  }
}

// The local addresses (as /proc/net/tcp writes them, e.g. "0100007F") listening on `port`.
std::vector<std::string> listening_addresses(int port) {
  char port_hex[8];
  // /proc/net/tcp writes ports as four upper-case hex digits, so 8787 appears as 2253. Eight bytes
  // hold any port up to FFFF plus the NUL.
  std::snprintf(port_hex, sizeof port_hex, "%04X", port);
  std::vector<std::string> found;
  for (const char* table : {"/proc/net/tcp", "/proc/net/tcp6"}) {
    std::ifstream in(table);
    std::string line;
    std::getline(in, line);  // column titles
    while (std::getline(in, line)) {
      std::istringstream fields(line);
      std::string slot, local, remote, state;
      fields >> slot >> local >> remote >> state;
      const std::size_t colon = local.find(':');
      // State 0A is a listening socket in the kernel's table, and only those are collected.
      if (state == "0A" && colon != std::string::npos && local.substr(colon + 1) == port_hex) {
        found.push_back(local.substr(0, colon));
      }
    }
  }
  return found;
}

TEST(BrastelStartup, ListensOnLoopbackUnlessToldOtherwise) {
  // The help says so.
  EXPECT_NE(std::string(brastel::kHelpText).find("  --listen HOST             Listen address (default 127.0.0.1, "
                                                 "loopback only)\n"),
            std::string::npos);
  ambtest::TempDir dir;
  const std::string conf = dir.write("brastel.conf", "llama_url=http://127.0.0.1:9\ndb=db.sqlite3\n");
  struct Case {
    std::vector<std::string> extra;
    std::string address;
  };
  // The expected list has exactly one entry, so a second listener on the same port, such as one on
  // IPv6, would also fail the check.
  for (const Case& c : {Case{{}, "0100007F"}, Case{{"--listen", "0.0.0.0"}, "00000000"}}) {
    const int port = ambtest::free_port();
    ambtest::SpawnOptions options;
    options.args = {"--config", conf, "--port", std::to_string(port)};
    options.args.insert(options.args.end(), c.extra.begin(), c.extra.end());
    options.cwd = dir.path();
    ambtest::Process daemon(BRASTEL_BIN, options);
    ASSERT_TRUE(ambtest::wait_for_port(port, 20s)) << daemon.stderr_text();
    EXPECT_EQ(listening_addresses(port), std::vector<std::string>{c.address});
  }
}

TEST(BrastelStartup, DefaultConfigInWorkingFolderAndPortInUse) {
  ambtest::TempDir dir;
  // ./brastel.conf is read when no --config is given.
  dir.write("brastel.conf", "colour=red\n");
  // Only the unknown key is in the default file, so this message proves that ./brastel.conf was
  // read.
  Outcome o = run_brastel({}, dir.path());
  EXPECT_EQ(o.err, "brastel fatal: Unknown config key: colour\n");

  // A port somebody else listens on.
  int taken_port = 0;
  // Holding this loopback socket open makes the daemon's bind fail. It is closed only after that
  // run.
  const int fd = ambtest::listen_loopback(taken_port, 1);
  dir.write("brastel.conf", "listen=127.0.0.1\nport=" + std::to_string(taken_port) +
                                "\nllama_url=http://127.0.0.1:9\ndb=relative.sqlite3\n");
  o = run_brastel({}, dir.path());
  ::close(fd);
  EXPECT_EQ(o.exit_code, 1);
  EXPECT_EQ(o.err, "brastel fatal: Could not bind HTTP server\n");
  // The relative db path resolves against the working folder, and the file exists even though the
  // bind failed later.
  EXPECT_TRUE(std::ifstream(dir.file("relative.sqlite3")).good());  // relative to the working folder
}

TEST(BrastelStartup, SampleConfigurationIsValid) {
  // The sample as the README starts it from the repository root: the scratch folder holds only
  // what a fresh clone has after a build, so its database path must not need a folder made by hand.
  ambtest::TempDir dir;
  std::ifstream in(std::string(AMB_SOURCE_DIR) + "/brastel/brastel.conf.sample");
  ASSERT_TRUE(in.good());
  std::string sample((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // Only build/ exists, as in a fresh build tree, and the sample's database lands in it as
  // build/brastel.sqlite3.
  dir.write("build/release/.keep", "");
  const std::string conf = dir.write("sample.conf", sample);
  const int port = ambtest::free_port();
  ambtest::SpawnOptions options;
  options.args = {"--config", conf, "--port", std::to_string(port)};
  options.cwd = dir.path();
  ambtest::Process daemon(BRASTEL_BIN, options);
  ASSERT_TRUE(ambtest::wait_for_port(port, 20s)) << daemon.stderr_text();
  // The listening line reaches a pipe while the daemon runs (a log file would otherwise stay empty).
  EXPECT_TRUE(daemon.wait_for_stdout("brastel listening on http://127.0.0.1:" + std::to_string(port) + "\n", 5s))
      << daemon.stdout_text();
  const ambtest::HttpReply health = ambtest::http_request(port, "GET", "/health");
  // The body must match byte for byte, including the version the binary reports.
  EXPECT_EQ(health.body, "{\"ok\":true,\"service\":\"brastel\",\"version\":\"0.3.1\"}");
  const ambtest::HttpReply status = ambtest::http_request(port, "GET", "/v1/status");
  EXPECT_NE(status.body.find("\"llama_url\":\"http://127.0.0.1:8080\""), std::string::npos) << status.body;
  EXPECT_TRUE(std::ifstream(dir.file("build/brastel.sqlite3")).good());
}

}  // namespace
