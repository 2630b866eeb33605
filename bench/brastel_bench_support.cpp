/*
 * Shared helpers for the benchmarks: a millisecond stopwatch on the steady clock, the list of
 * daemon binaries to run, a direct call into the application's router, seeded synthetic text, and
 * an embedder transport that answers without a network. make_document builds paragraphs from
 * synthetic_word. InstantEmbedder fills its pool of vector texts once, in the constructor, so each
 * call of its transport only hashes the inputs and splices pooled text into the reply.
 */
#include "bench/brastel_bench_support.h"

#include <cstdio>
#include <cstdlib>
#include <functional>

#include "brastel/json/json.h"

namespace brastel_bench {

double ms_since(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

std::vector<std::pair<std::string, std::string>> daemon_binaries() {
  std::vector<std::pair<std::string, std::string>> binaries = {{"current", BRASTEL_BIN}};
  if (const char* baseline = std::getenv("BRASTEL_BASELINE_BIN")) binaries.emplace_back("baseline", baseline);
  return binaries;
}

brastel::http::Response call(brastel::App& app, const std::string& method, const std::string& target,
                             const std::string& body) {
  brastel::http::Request request;
  request.method = method;
  request.target = target;
  request.body = body;
  return app.handle(request);
}

// Writes n in base 26, least significant digit first, then appends "x": 27 gives 'b' (27 % 26 =
// 1), then n = 1 gives 'b', so "bbx"; 0 gives "ax".
std::string synthetic_word(std::uint32_t n) {
  std::string word;
  do {
    word.push_back(static_cast<char>('a' + n % 26));
    n /= 26;
  } while (n != 0);
  return word + "x";
}

std::string make_document(std::mt19937& rng, std::size_t paragraphs) {
  std::uniform_int_distribution<std::uint32_t> pick(0, 4999);
  std::string text;
  for (std::size_t p = 0; p < paragraphs; ++p) {
    std::string paragraph;
    while (paragraph.size() < 140) paragraph += synthetic_word(pick(rng)) + " ";
    // The loop always runs at least once, so the paragraph is never empty; the final space becomes
    // a period.
    paragraph.back() = '.';
    text += paragraph + "\n\n";
  }
  return text;
}

InstantEmbedder::InstantEmbedder(std::size_t dimension, std::size_t pool_size) {
  // The fixed seed gives the same pool on every run.
  std::mt19937 rng(7);
  std::normal_distribution<float> dist;
  for (std::size_t v = 0; v < pool_size; ++v) {
    std::string text = "[";
    for (std::size_t i = 0; i < dimension; ++i) {
      char number[32];
      std::snprintf(number, sizeof number, "%s%.5f", i == 0 ? "" : ",", dist(rng));
      text += number;
    }
    pool_.push_back(text + "]");
  }
}

brastel::http::Transport InstantEmbedder::transport() {
  // The function captures this, so the embedder must outlive every transport taken from it.
  return [this](const brastel::http::Url&, const std::string&, const std::string& body,
                const brastel::http::HeaderList&) {
    const brastel::json::Value request = brastel::json::parse(body);
    const brastel::json::Array& input = request.at("input").as_array();
    std::string reply = "{\"data\":[";
    for (std::size_t i = 0; i < input.size(); ++i) {
      // Equal input texts map to the same pooled vector. The reply keeps each input's position as
      // its "index".
      const std::size_t pick = std::hash<std::string>{}(input[i].as_string()) % pool_.size();
      if (i != 0) reply += ",";
      reply += "{\"index\":" + std::to_string(i) + ",\"embedding\":" + pool_[pick] + "}";
    }
    reply += "]}";
    return brastel::http::ClientResponse{200, {}, std::move(reply)};
  };
}

}  // namespace brastel_bench
