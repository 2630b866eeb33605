/*
 * Builds the daemon's Config from a key=value file, then the BRASTEL_LLAMA_API_KEY environment
 * variable, then command-line flags, so a later source overrides an earlier one. load_settings
 * drives the order: it answers --help before reading any file, loads each --config file (or
 * ./brastel.conf when none is named), fills the embedding key from the environment only if it is
 * still empty, and then applies the flags. Files and flags both go through apply_config_kv, which
 * maps each key to a field, parses numbers with parse_whole_decimal and booleans with parse_bool,
 * and throws std::runtime_error on any unknown key or bad value.
 */
#include "brastel/config.h"

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <limits>
#include <stdexcept>

#include "brastel/http/text.h"

namespace brastel {

// Written to help_out by load_settings when --help appears, after which no Config is returned.
const char* const kHelpText =
    "brastel 0.3.1 - lightweight local RAG retrieval daemon\n"
    "\n"
    "Usage:\n"
    "  brastel [--config brastel.conf] [options]\n"
    "\n"
    "Options:\n"
    "  --listen HOST             Listen address (default 127.0.0.1, loopback only)\n"
    "  --port N                  Listen port (default 8787)\n"
    "  --db PATH                 SQLite database path\n"
    "  --llama-url URL           llama-server base URL (http://)\n"
    "  --embedding-model NAME    Model id/alias routed by llama-server\n"
    "  --llama-api-key KEY       Optional bearer token (otherwise BRASTEL_LLAMA_API_KEY)\n"
    "  --chunk-chars N           Target chunk size in UTF-8 bytes\n"
    "  --chunk-max-chars N       Maximum chunk size\n"
    "  --chunk-overlap N         Approximate textual overlap\n"
    "  --embedding-batch N       Chunks per /v1/embeddings request\n"
    "  --default-top-k N         Default retrieval count\n"
    "  --max-top-k N             Maximum final retrieval count\n"
    "  --help                    Show this help\n"
    "\n"
    "Config file uses key=value with the same names using underscores.\n"
    "Lines beginning with # or ; are comments.\n"
    "If --config is omitted, ./brastel.conf is required and loaded automatically.\n"
    "If llama_api_key is empty/not set, BRASTEL_LLAMA_API_KEY is used as a fallback.\n"
    "Hybrid and reranker settings are configured in brastel.conf. Reranker connection data has no CLI flags.\n"
    "max_query_bytes (default 32768, 0 = no bound) refuses longer search queries with 422.\n"
    "Calls to the embedding and reranker servers fail (HTTP 502) after service_connect_timeout_seconds\n"
    "(default 10) without a connection, service_read_timeout_seconds (default 120) without progress\n"
    "or service_total_timeout_seconds (default 300) in all, and when their reply grows too large.\n"
    "Async ingests are refused (HTTP 503) beyond max_queued_bytes (default 67108864) of queued\n"
    "documents; the newest max_finished_jobs (default 1000) finished jobs stay readable.\n"
    "On a loopback address only connections of the daemon's own account (or root) are served, others get\n"
    "HTTP 403; allow_other_accounts=true serves every account on the machine.\n"
    "There is no authentication: --listen 0.0.0.0 lets anyone on the network ingest, search and delete.\n";

namespace {

// Whole-value decimal: blanks, an optional sign, digits and nothing else. The magnitude must not
// exceed `limit`. Returns false on any violation.
bool parse_whole_decimal(const std::string& value, std::uint64_t limit, std::uint64_t& magnitude,
                         bool& negative) {
  // Leading blanks are skipped but trailing ones are not, so "12 " fails. Values from the config
  // file arrive trimmed, while command-line values arrive as given.
  std::size_t i = 0;
  while (i < value.size() && http::is_space(value[i])) ++i;
  negative = false;
  if (i < value.size() && (value[i] == '+' || value[i] == '-')) {
    negative = value[i] == '-';
    ++i;
  }
  // An empty or blank string, or a bare sign, has no digits and fails.
  if (i == value.size()) return false;
  magnitude = 0;
  for (; i < value.size(); ++i) {
    if (value[i] < '0' || value[i] > '9') return false;
    const std::uint64_t digit = static_cast<std::uint64_t>(value[i] - '0');
    // Checks that magnitude * 10 + digit stays within limit before computing it, so nothing
    // overflows. With limit 2147483648, magnitude 214748364 and digit 8 pass because (2147483648 -
    // 8) / 10 = 214748364, and they give exactly the limit; digit 9 fails.
    if (magnitude > (limit - digit) / 10) return false;
    magnitude = magnitude * 10 + digit;
  }
  return true;
}

std::int32_t parse_port(const std::string& value) {
  std::uint64_t magnitude = 0;
  bool negative = false;
  // The port field is 32 bits wide; a larger value is refused rather than wrapped into range.
  const std::uint64_t limit = static_cast<std::uint64_t>(std::numeric_limits<std::int32_t>::max()) + 1;
  // The limit is 2^31, so "-2147483648" fits while the same magnitude without a minus sign is
  // refused. The accepted range is therefore that of int32_t, and no narrower port range is
  // checked here.
  if (!parse_whole_decimal(value, limit, magnitude, negative) ||
      (!negative && magnitude == limit)) {
    throw std::runtime_error("Invalid numeric config value for port");
  }
  // Negating in 64 bits keeps -2^31 from overflowing before the narrowing cast.
  const std::int64_t signed_value = negative ? -static_cast<std::int64_t>(magnitude) : static_cast<std::int64_t>(magnitude);
  return static_cast<std::int32_t>(signed_value);
}

// The only flags accepted besides --config and --help. Hybrid, reranker, timeout and queue
// settings can be set only in a config file.
struct CliOption {
  const char* option;
  const char* key;
};

constexpr CliOption kCliOptions[] = {
    {"--listen", "listen"},
    {"--port", "port"},
    {"--db", "db"},
    {"--llama-url", "llama_url"},
    {"--embedding-model", "embedding_model"},
    {"--llama-api-key", "llama_api_key"},
    {"--chunk-chars", "chunk_chars"},
    {"--chunk-max-chars", "chunk_max_chars"},
    {"--chunk-overlap", "chunk_overlap"},
    {"--embedding-batch", "embedding_batch"},
    {"--default-top-k", "default_top_k"},
    {"--max-top-k", "max_top_k"},
};

}  // namespace

// Moves index onto the value so the caller's loop steps past it. Throws, naming the option, when
// the option is the last argument.
std::string require_value(int& index, int argc, char** argv) {
  if (index + 1 >= argc) throw std::runtime_error(std::string("Missing value for ") + argv[index]);
  ++index;
  return argv[index];
}

std::uint64_t parse_size(const std::string& value, const std::string& key) {
  std::uint64_t magnitude = 0;
  bool negative = false;
  if (!parse_whole_decimal(value, std::numeric_limits<std::uint64_t>::max(), magnitude, negative)) {
    throw std::runtime_error("Invalid numeric config value for " + key);
  }
  // A negative value wraps modulo 2^64 in unsigned arithmetic, so "-1" becomes the largest
  // uint64_t.
  return negative ? 0 - magnitude : magnitude;
}

bool parse_bool(const std::string& value, const std::string& key) {
  // Matching ignores case, so "TRUE" and "On" are accepted as well.
  const std::string lower = http::to_lower(value);
  if (lower == "1" || lower == "true" || lower == "yes" || lower == "on") return true;
  if (lower == "0" || lower == "false" || lower == "no" || lower == "off") return false;
  throw std::runtime_error("Invalid boolean config value for " + key);
}

void apply_config_kv(Config& config, const std::string& key, const std::string& value) {
  struct SizeKey {
    const char* key;
    std::uint64_t Config::*field;
  };
  // Every numeric key shares parse_size through a member pointer. The table is static, so it is
  // built on the first call.
  static const SizeKey kSizeKeys[] = {
      {"chunk_chars", &Config::chunk_chars},
      {"chunk_max_chars", &Config::chunk_max_chars},
      {"chunk_overlap", &Config::chunk_overlap},
      {"embedding_batch", &Config::embedding_batch},
      {"default_top_k", &Config::default_top_k},
      {"max_top_k", &Config::max_top_k},
      {"hybrid_dense_k", &Config::hybrid_dense_k},
      {"hybrid_bm25_k", &Config::hybrid_bm25_k},
      {"hybrid_rrf_k", &Config::hybrid_rrf_k},
      {"reranker_max_bytes", &Config::reranker_max_bytes},
      {"max_request_bytes", &Config::max_request_bytes},
      {"max_query_bytes", &Config::max_query_bytes},
      {"service_connect_timeout_seconds", &Config::service_connect_timeout_seconds},
      {"service_read_timeout_seconds", &Config::service_read_timeout_seconds},
      {"service_total_timeout_seconds", &Config::service_total_timeout_seconds},
      {"max_queued_bytes", &Config::max_queued_bytes},
      {"max_finished_jobs", &Config::max_finished_jobs},
  };
  if (key == "listen") {
    config.listen = value;
  } else if (key == "port") {
    config.port = parse_port(value);
  } else if (key == "db_path" || key == "db") {
    config.db_path = value;
  } else if (key == "llama_url") {
    config.llama_url = value;
  } else if (key == "embedding_model") {
    config.embedding_model = value;
  } else if (key == "llama_api_key") {
    config.llama_api_key = value;
  } else if (key == "reranker_enabled") {
    config.reranker_enabled = parse_bool(value, key);
  } else if (key == "allow_other_accounts") {
    config.allow_other_accounts = parse_bool(value, key);
  } else if (key == "reranker_url") {
    config.reranker_url = value;
  } else if (key == "reranker_model") {
    config.reranker_model = value;
  } else if (key == "reranker_api_key") {
    config.reranker_api_key = value;
  } else {
    for (const SizeKey& size_key : kSizeKeys) {
      if (key == size_key.key) {
        config.*size_key.field = parse_size(value, key);
        return;
      }
    }
    // An empty key, as in a file line "=5", also ends up here.
    throw std::runtime_error("Unknown config key: " + key);
  }
}

void apply_environment_fallbacks(Config& config) {
  // Runs after the files and before the flags. A key set in a file therefore wins over the
  // environment, and --llama-api-key wins over both.
  if (!config.llama_api_key.empty()) return;
  const char* value = std::getenv("BRASTEL_LLAMA_API_KEY");
  // An environment variable that is set but empty is ignored.
  if (value != nullptr && *value != '\0') config.llama_api_key = value;
}

void load_config_file(Config& config, const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  // A folder opens but reads as nothing, which would leave every setting at its default.
  std::error_code error;
  // The error_code overload keeps is_directory from throwing. Its failure then counts as "not a
  // directory", and an open stream is still required.
  if (!in || std::filesystem::is_directory(path, error)) throw std::runtime_error("Cannot open config file: " + path);
  std::string line;
  std::uint64_t number = 0;
  // Every line is counted, blank and comment lines too, so the number in the error message matches
  // the file.
  while (std::getline(in, line)) {
    ++number;
    const std::string trimmed = http::trim(line);
    if (trimmed.empty() || trimmed[0] == '#' || trimmed[0] == ';') continue;
    // Splits at the first '=' only, so a value may itself contain '='. Key and value are each
    // trimmed.
    const std::size_t eq = trimmed.find('=');
    if (eq == std::string::npos) throw std::runtime_error("Invalid config line " + std::to_string(number));
    apply_config_kv(config, http::trim(trimmed.substr(0, eq)), http::trim(trimmed.substr(eq + 1)));
  }
}

std::optional<Config> load_settings(int argc, char** argv, std::ostream& help_out) {
  // All arguments are scanned before anything else, so --help anywhere wins, even as another
  // option's value, and no file is read.
  for (int i = 1; i < argc; ++i) {
    if (std::string(argv[i]) == "--help") {
      help_out << kHelpText;
      return std::nullopt;
    }
  }
  Config config;
  bool any_config = false;
  // Each --config is loaded in turn, so a later file overrides keys set by an earlier one.
  for (int i = 1; i < argc; ++i) {
    if (std::string(argv[i]) == "--config") {
      const std::string path = require_value(i, argc, argv);
      load_config_file(config, path);
      any_config = true;
    }
  }
  if (!any_config) {
    // Only checks that the file opens. A directory of that name is then refused by
    // load_config_file.
    if (!std::ifstream("brastel.conf")) {
      throw std::runtime_error(
          "No config specified and default brastel.conf was not found. Create ./brastel.conf or use --config PATH");
    }
    load_config_file(config, "brastel.conf");
  }
  apply_environment_fallbacks(config);
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--config") {
      // Steps over the path that the earlier pass has already loaded.
      require_value(i, argc, argv);
      continue;
    }
    bool known = false;
    for (const CliOption& option : kCliOptions) {
      if (arg == option.option) {
        const std::string value = require_value(i, argc, argv);
        apply_config_kv(config, option.key, value);
        known = true;
        break;
      }
    }
    // Also reached by a stray positional argument that follows no option.
    if (!known) throw std::runtime_error("Unknown argument: " + arg);
  }
  return config;
}

}  // namespace brastel
