// Small helpers shared by the daemon's end-to-end tests.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "brastel/chunker.h"
#include "brastel/json/json.h"
#include "brastel/tests/fake_services.h"
#include "brastel/vector_index.h"

namespace brastel_test {

inline brastel::json::Value body_of(const std::string& text) { return brastel::json::parse(text); }

// The body of a document ingest: its id and text, queued for the worker when `async` is set.
inline std::string doc(const std::string& id, const std::string& text, bool async = false) {
  brastel::json::Value body;
  body["id"] = id;
  body["text"] = text;
  if (async) body["async"] = true;
  return brastel::json::dump(body);
}

// Settings that send both embedding (model "m") and reranking (model "r") to the fake.
inline std::string fake_services_settings(const FakeServices& fake) {
  return "llama_url=" + fake.url() + "\nembedding_model=m\nreranker_enabled=true\nreranker_url=" + fake.url() +
         "\nreranker_model=r";
}

// A document of 32 chunks at the default chunk size: 32 paragraphs of some 1700 bytes, the `n`th
// document's text differing from the others'.
inline std::string document_of_32_chunks(int n) {
  std::string text;
  for (int p = 0; p < 32; ++p) {
    if (p > 0) text += "\n\n";
    std::string paragraph = "Paragraph " + std::to_string(p) + " of document " + std::to_string(n) + ":";
    while (paragraph.size() < 1700) paragraph += " River stones gather moss in the slow water.";
    text += paragraph;
  }
  return text;
}

inline std::string fnv1a_hex(const std::string& text) {
  uint64_t h = 0xcbf29ce484222325ULL;
  for (char ch : text) {
    h ^= static_cast<unsigned char>(ch);
    h *= 0x100000001b3ULL;
  }
  char out[17];
  std::snprintf(out, sizeof out, "%016llx", static_cast<unsigned long long>(h));
  return out;
}

// The cosine score the daemon must give `chunk` for `query` with the fake embedder, computed the
// way the daemon does: the client normalises every vector, the index normalises stored vectors on
// loading and the query on searching once more; then a float sum in component order.
inline float expected_score(const FakeServices& fake, const std::string& query, const std::string& chunk) {
  auto q = fake.embed_text(query);
  auto c = fake.embed_text(chunk);
  for (auto* v : {&q, &c}) {
    brastel::normalize_vector(*v);
    brastel::normalize_vector(*v);
  }
  float sum = 0.0f;
  for (size_t i = 0; i < q.size(); ++i) sum += q[i] * c[i];
  return sum;
}

}  // namespace brastel_test
