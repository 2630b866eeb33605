// The daemon's settings and how they are built from defaults, files, the environment and arguments.
#pragma once

#include <cstdint>
#include <optional>
#include <ostream>
#include <string>

namespace brastel {

struct Config {
  // Loopback unless told otherwise: the daemon has no authentication, so opening it to the
  // network (0.0.0.0 or "*") must be asked for.
  std::string listen = "127.0.0.1";
  std::int32_t port = 8787;
  std::string db_path = "brastel.sqlite3";
  std::string llama_url;
  std::string embedding_model = "embed";
  std::string llama_api_key;
  std::uint64_t chunk_chars = 1800;
  std::uint64_t chunk_max_chars = 2800;
  std::uint64_t chunk_overlap = 200;
  std::uint64_t embedding_batch = 32;
  std::uint64_t default_top_k = 8;
  std::uint64_t max_top_k = 64;
  std::uint64_t hybrid_dense_k = 96;
  std::uint64_t hybrid_bm25_k = 32;
  std::uint64_t hybrid_rrf_k = 60;
  bool reranker_enabled = false;
  std::string reranker_url;
  std::string reranker_model;
  std::string reranker_api_key;
  std::uint64_t reranker_max_bytes = 0;
  std::uint64_t max_request_bytes = 134217728;
  // Longest search query taken, in bytes (0: no bound). A query's full-text search costs more
  // than its length grows, so without a bound one request could hold a core for many seconds.
  std::uint64_t max_query_bytes = 32768;
  // Deadlines of every call to the embedding and reranking servers: to connect, of silence while
  // a request is sent or its reply awaited, and for the whole call.
  std::uint64_t service_connect_timeout_seconds = 10;
  std::uint64_t service_read_timeout_seconds = 120;
  std::uint64_t service_total_timeout_seconds = 300;
  // Bytes that asynchronous ingests may hold in the queue; finished job records kept.
  std::uint64_t max_queued_bytes = 67108864;
  std::uint64_t max_finished_jobs = 1000;
  // On a loopback listen address only connections of the daemon's own account (or root) are
  // served, unless this is set.
  bool allow_other_accounts = false;
};

// The value after the option at `index`; advances `index` past it. Fails with "Missing value for <option>".
std::string require_value(int& index, int argc, char** argv);
// Applies one key=value setting; the same rules for files and the command line.
void apply_config_kv(Config& config, const std::string& key, const std::string& value);
std::uint64_t parse_size(const std::string& value, const std::string& key);
bool parse_bool(const std::string& value, const std::string& key);
// BRASTEL_LLAMA_API_KEY fills an empty llama_api_key.
void apply_environment_fallbacks(Config& config);
void load_config_file(Config& config, const std::string& path);

// Builds the settings from the arguments. Returns nothing when "--help" was asked for (the help text
// has then been written to `help_out`); fails with the message of the first problem.
std::optional<Config> load_settings(int argc, char** argv, std::ostream& help_out);

extern const char* const kHelpText;

}  // namespace brastel
