// What the brastel benchmarks share: a clock, synthetic documents and an embedder that costs
// next to nothing, so that the figures are the daemon's own work.
#pragma once

#include <chrono>
#include <cstdint>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "brastel/app.h"
#include "brastel/http/client.h"

namespace brastel_bench {

using Clock = std::chrono::steady_clock;

double ms_since(Clock::time_point start);

// A made-up word for the number: distinct numbers give distinct words.
std::string synthetic_word(std::uint32_t n);

// `paragraphs` paragraphs of synthetic words, each a little longer than 140 bytes, so that each
// makes one chunk with the benchmarks' chunk sizes.
std::string make_document(std::mt19937& rng, std::size_t paragraphs);

// The daemons a benchmark of the real binary runs, by name: this build's ("current") and, when
// BRASTEL_BASELINE_BIN names one, an earlier build ("baseline"), measured in the same run.
std::vector<std::pair<std::string, std::string>> daemon_binaries();

// One request through the application's router, as the server would hand it over.
brastel::http::Response call(brastel::App& app, const std::string& method, const std::string& target,
                             const std::string& body = "");

// Every text gets one of a pool of precomputed random vectors, picked by the text's hash.
class InstantEmbedder {
 public:
  InstantEmbedder(std::size_t dimension, std::size_t pool_size);

  brastel::http::Transport transport();

 private:
  std::vector<std::string> pool_;
};

}  // namespace brastel_bench
