// The retrieval daemon's configuration file: made once from the bundle's template, later
// completed with documented defaults when the launcher made it.
#include <set>
#include <vector>

#include "launcher/platform/file_system.h"
#include "launcher/platform/launcher_error.h"
#include "launcher/services/services.h"
#include "launcher/text.h"

namespace amb {

namespace {

const char kPlaceholder[] = "__AMB_RAG_DB_PATH__";
const char kMarker[] = "# Embeddings: configure your llama.cpp/OpenAI-compatible endpoint and model.";
const char kHeading[] = "# Additional BRASTEL settings (automatically documented; existing values preserved)";

struct Row {
  const char* key;
  const char* text;
};

const Row kDefaultRows[] = {
    {"chunk_chars", "1800"},       {"chunk_max_chars", "2800"},    {"chunk_overlap", "200"},
    {"embedding_batch", "32"},     {"default_top_k", "8"},         {"max_top_k", "64"},
    {"hybrid_dense_k", "96"},      {"hybrid_bm25_k", "32"},        {"hybrid_rrf_k", "60"},
    {"reranker_max_bytes", "0"},   {"max_request_bytes", "134217728"},
};

const Row kCommentRows[] = {
    {"llama_api_key", "# llama_api_key=your-secret-key"},
    {"reranker_url", "# reranker_url=http://127.0.0.1:8080"},
    {"reranker_model", "# reranker_model=reranker"},
    {"reranker_api_key", "# reranker_api_key=your-secret-key"},
};

std::string readUtf8(const std::string& path) {
  std::string text = fsys::readFile(path);
  if (!validUtf8(text)) throw PlatformError("Cannot read " + path + ": the file is not UTF-8 text", EILSEQ);
  return text;
}

}  // namespace

void Services::ensureRAGConfig() {
  const std::string path = configFile("brastel.conf");
  const std::string dbPath = data() + "/rag/brastel.sqlite3";

  if (!fsys::exists(path)) {
    std::string text = readUtf8(resources() + "/config/brastel.conf.template");
    if (text.find(kPlaceholder) == std::string::npos) throw LauncherError(8, "Invalid bundled RAG config template");
    std::string out;
    size_t pos = 0;
    for (size_t hit; (hit = text.find(kPlaceholder, pos)) != std::string::npos; pos = hit + sizeof kPlaceholder - 1)
      out += text.substr(pos, hit - pos) + dbPath;
    out += text.substr(pos);
    writeOnce(path, out, 0600);
    return;
  }

  std::string text = readUtf8(path);
  std::vector<std::string> lines = splitNonEmpty(text, '\n');
  bool launcherMade = text.find(kMarker) != std::string::npos;
  for (const auto& line : lines) {
    std::string t = trimBlanks(line);
    if (t == "db=" + dbPath || t == "db_path=" + dbPath) launcherMade = true;
  }
  if (!launcherMade) return;

  std::set<std::string> keys;
  for (const auto& line : lines) {
    std::string t = trimBlanks(line);
    if (t.empty() || t[0] == '#' || t[0] == ';') continue;
    auto eq = t.find('=');
    if (eq == std::string::npos) continue;
    keys.insert(trimBlanks(t.substr(0, eq)));
  }
  std::vector<std::string> additions;
  for (const Row& row : kDefaultRows)
    if (!keys.count(row.key)) additions.push_back(std::string(row.key) + "=" + row.text);
  for (const Row& row : kCommentRows)
    if (text.find(std::string(row.key) + "=") == std::string::npos) additions.push_back(row.text);
  if (additions.empty()) return;

  const std::string backup = configFile("brastel.conf.before-full-config.bak");
  if (!fsys::exists(backup)) {
    fsys::copyFile(path, backup);
    fsys::setMode(backup, 0600);
  }
  std::string out = text;
  if (out.empty() || out.back() != '\n') out += "\n";
  out += "\n";
  out += kHeading;
  out += "\n";
  for (size_t i = 0; i < additions.size(); ++i) out += (i ? "\n" : "") + additions[i];
  out += "\n";
  writeAlways(path, out);
}

}  // namespace amb
