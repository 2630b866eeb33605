/*
 * Tests configuration loading at two levels: parsing a key=value file into a Config, and building
 * the final settings from the command line, config files and the environment. load_text writes the
 * text to a temporary file and turns any thrown exception into its message, so table cases compare
 * exact wording. settings_from builds a null-terminated argv with a program name in front, and
 * records the resulting config, the help output and any error. The file tests cover accepted
 * syntax, last-line-wins and exact error messages. The argument tests cover the help option, which
 * source overrides which, and how errors are reported.
 */
#include <cstdlib>
#include <functional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "brastel/config.h"
#include "testsupport/tempdir.h"

using brastel::Config;

namespace {

// Loads `text` as a configuration file; returns the error message or "" on success.
std::string load_text(const std::string& text, Config& config) {
  // A new TempDir is made on every call, and the path returned by write goes straight to the
  // loader.
  ambtest::TempDir dir;
  try {
    brastel::load_config_file(config, dir.write("brastel.conf", text));
  } catch (const std::exception& e) {
    // Only exceptions derived from std::exception are turned into text, and an empty return is
    // what success looks like to the callers.
    return e.what();
  }
  return "";
}

// config stays empty when load_settings throws or when help is requested, and help holds whatever
// was written to the stream either way.
struct Settings {
  std::optional<Config> config;
  std::string help;
  std::string error;
};

Settings settings_from(std::vector<std::string> args) {
  // Putting a program name at index 0 gives the parser the same shape as a real command line.
  args.insert(args.begin(), "brastel");
  std::vector<char*> argv;
  // The data() pointers stay valid because args is not resized after this loop, and the trailing
  // nullptr follows the argv convention that argv[argc] is null.
  for (std::string& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  Settings s;
  std::ostringstream help;
  try {
    // The size is taken after the program name was added and does not count the terminating null.
    s.config = brastel::load_settings(static_cast<int>(args.size()), argv.data(), help);
  } catch (const std::exception& e) {
    s.error = e.what();
  }
  // The stream is read after the try, so help written before a throw is still captured.
  s.help = help.str();
  return s;
}

TEST(ConfigFile, LinesToSettings) {
  struct Case {
    std::string text;
    std::function<bool(const Config&)> check;
  };
  // Every case loads into a fresh Config, so each check also sees the defaults for keys the text
  // leaves out. Numbers may carry a leading plus or leading zeros. port takes any int32, so 70000
  // and INT32_MIN are both accepted. chunk_overlap=-1 becomes 2^64-1. Booleans match yes, on, true
  // and off in any letter case. A later line overrides an earlier one, and db and db_path set the
  // same field. String values keep inner '=', '#' and ';' but lose surrounding spaces and a
  // trailing \r.
  const Case cases[] = {
      {"port=+9000", [](const Config& c) { return c.port == 9000; }},
      {"port= 09000", [](const Config& c) { return c.port == 9000; }},
      {"port=-2147483648", [](const Config& c) { return c.port == INT32_MIN; }},
      {"port=70000", [](const Config& c) { return c.port == 70000; }},
      {"chunk_overlap=-1", [](const Config& c) { return c.chunk_overlap == 18446744073709551615u; }},
      {"max_request_bytes=18446744073709551615", [](const Config& c) { return c.max_request_bytes == UINT64_MAX; }},
      {"max_query_bytes=0", [](const Config& c) { return c.max_query_bytes == 0; }},
      {"reranker_enabled=YES", [](const Config& c) { return c.reranker_enabled; }},
      {"reranker_enabled=On", [](const Config& c) { return c.reranker_enabled; }},
      {"reranker_enabled=true\nreranker_enabled=off", [](const Config& c) { return !c.reranker_enabled; }},
      {"db=a.sqlite3\ndb_path=b.sqlite3", [](const Config& c) { return c.db_path == "b.sqlite3"; }},
      {"  listen  =  a=b #c;d  \r\n", [](const Config& c) { return c.listen == "a=b #c;d"; }},
      {"# c\n; c\n\n\t\nllama_url=http://x:1", [](const Config& c) { return c.llama_url == "http://x:1"; }},
      {"llama_api_key=", [](const Config& c) { return c.llama_api_key.empty(); }},
      {"reranker_url=u\nreranker_model=m\nreranker_api_key=k\nembedding_model=e",
       [](const Config& c) {
         return c.reranker_url == "u" && c.reranker_model == "m" && c.reranker_api_key == "k" && c.embedding_model == "e";
       }},
      {"chunk_chars=1\nchunk_max_chars=2\nembedding_batch=3\ndefault_top_k=4\nmax_top_k=5\nhybrid_dense_k=6\n"
       "hybrid_bm25_k=7\nhybrid_rrf_k=8\nreranker_max_bytes=9",
       [](const Config& c) {
         return c.chunk_chars == 1 && c.chunk_max_chars == 2 && c.embedding_batch == 3 && c.default_top_k == 4 &&
                c.max_top_k == 5 && c.hybrid_dense_k == 6 && c.hybrid_bm25_k == 7 && c.hybrid_rrf_k == 8 &&
                c.reranker_max_bytes == 9;
       }},
      {"service_connect_timeout_seconds=2\nservice_read_timeout_seconds=3\nmax_queued_bytes=4\nmax_finished_jobs=5\n"
       "service_total_timeout_seconds=6\nallow_other_accounts=yes",
       [](const Config& c) {
         return c.service_connect_timeout_seconds == 2 && c.service_read_timeout_seconds == 3 &&
                c.max_queued_bytes == 4 && c.max_finished_jobs == 5 && c.service_total_timeout_seconds == 6 &&
                c.allow_other_accounts;
       }},
      // An empty file keeps the built-in bounds and deadlines.
      {"", [](const Config& c) {
         // 32768 is 32 KiB and 67108864 is 64 MiB (64 * 1024 * 1024).
         return c.max_query_bytes == 32768 && c.service_connect_timeout_seconds == 10 &&
                c.service_read_timeout_seconds == 120 && c.max_queued_bytes == 67108864 &&
                c.max_finished_jobs == 1000 && c.service_total_timeout_seconds == 300 && !c.allow_other_accounts;
       }},
  };
  for (const Case& c : cases) {
    Config config;
    // Both expectations stream the case text, so a failure names its input.
    EXPECT_EQ(load_text(c.text, config), "") << c.text;
    EXPECT_TRUE(c.check(config)) << c.text;
  }
}

// Unlike string values, a number gets no comment stripping or inner-space tolerance. Booleans need
// a whole word, and keys are case-sensitive and used byte for byte, so leading bytes become part
// of the reported key.
TEST(ConfigFile, LinesToMessages) {
  const std::pair<std::string, std::string> cases[] = {
      {"port = 9000 # local", "Invalid numeric config value for port"},
      {"port=", "Invalid numeric config value for port"},
      {"port=+", "Invalid numeric config value for port"},
      {"port=0x10", "Invalid numeric config value for port"},
      {"port=4294976083", "Invalid numeric config value for port"},  // would wrap to 8787
      {"port=2147483648", "Invalid numeric config value for port"},
      {"port=99999999999999999999", "Invalid numeric config value for port"},
      {"chunk_chars=1800abc", "Invalid numeric config value for chunk_chars"},
      {"max_query_bytes=32k", "Invalid numeric config value for max_query_bytes"},
      {"hybrid_rrf_k=18446744073709551616", "Invalid numeric config value for hybrid_rrf_k"},
      {"reranker_enabled=y", "Invalid boolean config value for reranker_enabled"},
      {"reranker_enabled=", "Invalid boolean config value for reranker_enabled"},
      {"allow_other_accounts=maybe", "Invalid boolean config value for allow_other_accounts"},
      {"Port=9000", "Unknown config key: Port"},
      {"=x", "Unknown config key: "},
      {"\xEF\xBB\xBFlisten=x", "Unknown config key: \xEF\xBB\xBFlisten"},
      {"# one\n\n; two\n\nlisten\nport=1", "Invalid config line 5"},
  };
  for (const auto& [text, message] : cases) {
    Config config;
    EXPECT_EQ(load_text(text, config), message) << text;
  }
  Config config;
  // The inner catch checks the message and then rethrows, so EXPECT_THROW still sees a
  // runtime_error and checks both the type and the text.
  EXPECT_THROW(
      {
        try {
          brastel::load_config_file(config, "/nonexistent/x.conf");
        } catch (const std::runtime_error& e) {
          EXPECT_STREQ(e.what(), "Cannot open config file: /nonexistent/x.conf");
          throw;
        }
      },
      std::runtime_error);
}

// Help takes precedence even after an unknown argument and before a nonexistent config file. In
// "--db --help" it is not taken as the value of --db.
TEST(ConfigArgs, HelpWinsEverywhere) {
  for (const auto& args : {std::vector<std::string>{"--help"}, {"--port", "9000", "--help"}, {"--db", "--help"},
                           {"--bogus", "--help", "--config", "/nonexistent"}}) {
    const Settings s = settings_from(args);
    EXPECT_EQ(s.error, "");
    EXPECT_FALSE(s.config.has_value());
    EXPECT_EQ(s.help, brastel::kHelpText);
  }
  // 55 is the length of the first line including its newline, so the whole banner line is pinned
  // and nothing after it.
  EXPECT_EQ(std::string(brastel::kHelpText).substr(0, 55), "brastel 0.3.1 - lightweight local RAG retrieval daemon\n");
}

// Config files are applied in command-line order, and keys missing from a later file keep their
// earlier values (db comes from a, port from b). BRASTEL_LLAMA_API_KEY replaces only an empty key
// from a file.
TEST(ConfigArgs, FilesEnvironmentAndOptionsInOrder) {
  ambtest::TempDir dir;
  const std::string a = dir.write("a.conf", "db=a.sqlite3\nport=1000\nllama_api_key=\nlisten=a\n");
  const std::string b = dir.write("b.conf", "port=2000\n");
  const std::string keyed = dir.write("k.conf", "llama_api_key=filekey\n");

  ::setenv("BRASTEL_LLAMA_API_KEY", "envkey", 1);
  Settings s = settings_from({"--config", a, "--config", b});
  ASSERT_EQ(s.error, "");
  EXPECT_EQ(s.config->port, 2000);
  EXPECT_EQ(s.config->db_path, "a.sqlite3");
  EXPECT_EQ(s.config->llama_api_key, "envkey");
  // 1800 is the built-in chunk_chars, untouched by either file.
  EXPECT_EQ(s.config->chunk_chars, 1800u);  // defaults stay

  // A non-empty key from a file beats the environment variable.
  s = settings_from({"--config", keyed});
  EXPECT_EQ(s.config->llama_api_key, "filekey");
  // An explicit option wins over the environment even when its value is empty.
  s = settings_from({"--config", a, "--llama-api-key", ""});
  EXPECT_EQ(s.config->llama_api_key, "");
  ::setenv("BRASTEL_LLAMA_API_KEY", "", 1);
  s = settings_from({"--config", a});
  EXPECT_EQ(s.config->llama_api_key, "");
  ::unsetenv("BRASTEL_LLAMA_API_KEY");

  // --db comes before --config yet still wins, because files are read first and options are
  // applied after them. 70000 passes here as it does in a file.
  s = settings_from({"--db", "c.sqlite3", "--config", a, "--listen", "h", "--port", "70000", "--llama-url", "u",
                     "--embedding-model", "m", "--chunk-chars", "1", "--chunk-max-chars", "2", "--chunk-overlap", "3",
                     "--embedding-batch", "4", "--default-top-k", "5", "--max-top-k", "6"});
  ASSERT_EQ(s.error, "");
  const Config& c = *s.config;
  EXPECT_EQ(c.db_path, "c.sqlite3");
  EXPECT_EQ(c.listen, "h");
  EXPECT_EQ(c.port, 70000);
  EXPECT_EQ(c.llama_url, "u");
  EXPECT_EQ(c.embedding_model, "m");
  EXPECT_EQ(c.chunk_chars, 1u);
  EXPECT_EQ(c.chunk_max_chars, 2u);
  EXPECT_EQ(c.chunk_overlap, 3u);
  EXPECT_EQ(c.embedding_batch, 4u);
  EXPECT_EQ(c.default_top_k, 5u);
  EXPECT_EQ(c.max_top_k, 6u);
}

// Options have no --name=value form, positional arguments are rejected, and --hybrid-dense-k
// exists only as a file key. Numeric errors reuse the file messages and name the underscore key.
TEST(ConfigArgs, ArgumentErrors) {
  ambtest::TempDir dir;
  const std::string a = dir.write("a.conf", "port=1000\n");
  const std::pair<std::vector<std::string>, std::string> cases[] = {
      {{"--config"}, "Missing value for --config"},
      {{"--config", a, "--port"}, "Missing value for --port"},
      {{"--config", a, "--port=9000"}, "Unknown argument: --port=9000"},
      {{"--config", a, "extra"}, "Unknown argument: extra"},
      {{"--config", a, "--hybrid-dense-k", "5"}, "Unknown argument: --hybrid-dense-k"},
      {{"--config", a, "--port", "x"}, "Invalid numeric config value for port"},
      {{"--config", a, "--chunk-chars", "-"}, "Invalid numeric config value for chunk_chars"},
      // The first pass takes every "--config", even as another option's value.
      {{"--db", "--config", a}, "Unknown argument: " + a},
      {{"--config", "/nonexistent/x.conf"}, "Cannot open config file: /nonexistent/x.conf"},
      {{"--config", dir.path(), "--llama-url", "http://127.0.0.1:9"}, "Cannot open config file: " + dir.path()},
  };
  // Only the error text is compared; the config and help output are ignored here.
  for (const auto& [args, message] : cases) EXPECT_EQ(settings_from(args).error, message);
}

}  // namespace
