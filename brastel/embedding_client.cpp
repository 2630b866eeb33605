/*
 * Sends every text in one JSON POST to the configured server's /v1/embeddings through a
 * replaceable transport, then checks the reply before using any of it. Each returned item is
 * placed by its own index field rather than by its position, so replies out of order still line up
 * with their texts. Every slot must end up filled exactly once with a finite, non-empty vector,
 * and all vectors must share one dimension. Vectors are scaled to unit length before they are
 * returned. Any mismatch throws std::runtime_error, so a caller gets either every vector or none.
 */
#include "brastel/embedding_client.h"

#include <cmath>
#include <stdexcept>
#include <utility>

#include "brastel/float_conversion.h"
#include "brastel/json/json.h"
#include "brastel/json/utf8.h"
#include "brastel/vector_index.h"

namespace brastel {

EmbeddingClient::EmbeddingClient(std::string base_url, std::string model, std::string api_key,
                                 http::Transport transport, http::ClientLimits limits)
    : model_(std::move(model)), api_key_(std::move(api_key)), transport_(std::move(transport)) {
  if (base_url.empty()) {
    throw std::runtime_error("llama_url must be configured (for example http://192.168.1.50:8080)");
  }
  url_ = http::parse_http_url(base_url);
  if (model_.empty()) throw std::runtime_error("embedding_model must not be empty");
  // Only an empty transport is replaced by the HTTP one built with the given limits; a transport
  // the caller supplies is kept as it is.
  if (!transport_) transport_ = http::post_json_transport(limits);
}

std::vector<std::vector<float>> EmbeddingClient::embed(const std::vector<std::string>& texts) const {
  if (texts.empty()) return {};
  json::Value body;
  // Every text goes out as UTF-8, as in the daemon's own replies (the server would refuse other bytes).
  body["model"] = json::valid_utf8(model_);
  body["encoding_format"] = "float";
  json::Array input;
  input.reserve(texts.size());
  for (const auto& text : texts) input.emplace_back(json::valid_utf8(text));
  body["input"] = std::move(input);
  http::HeaderList headers;
  // The key is sent as a bearer token only when one is set; an empty key sends no Authorization
  // header.
  if (!api_key_.empty()) headers.emplace_back("Authorization", "Bearer " + api_key_);

  const http::ClientResponse reply = transport_(url_, "/v1/embeddings", json::dump(body), headers);
  if (reply.status < 200 || reply.status > 299) {
    throw std::runtime_error("llama-server /v1/embeddings returned HTTP " + std::to_string(reply.status) + ": " +
                             json::valid_utf8(reply.body, 1024));
  }
  const json::Value parsed = json::parse(reply.body);
  const json::Value& data = parsed.at("data");
  if (!data.is_array()) throw std::runtime_error("llama-server embedding response: data must be an array");
  const json::Array& items = data.as_array();
  // With the counts equal, a duplicated index must leave some other slot empty, and the check
  // after the loop catches that.
  if (items.size() != texts.size()) throw std::runtime_error("llama-server returned unexpected embedding count");

  std::vector<std::vector<float>> slots(texts.size());
  size_t previous_length = 0;
  for (const json::Value& item : items) {
    const json::Value& index_value = item.at("index");
    if (!index_value.is_number()) throw std::runtime_error("llama-server embedding response: index must be a number");
    // Truncation toward zero; anything outside the 32-bit range is as invalid as a negative index.
    const double index = std::trunc(index_value.as_number());
    // For example, 2.7 with three texts becomes slot 2, while NaN fails every comparison and is
    // refused.
    if (!(index >= 0.0 && index < static_cast<double>(texts.size()) && index <= 2147483647.0)) {
      throw std::runtime_error("llama-server returned invalid embedding index");
    }
    const json::Value& embedding = item.at("embedding");
    if (!embedding.is_array()) throw std::runtime_error("llama-server embedding response: embedding must be an array");
    const json::Array& numbers = embedding.as_array();
    if (numbers.empty()) throw std::runtime_error("llama-server returned empty embedding");
    std::vector<float> vector(numbers.size());
    for (size_t i = 0; i < numbers.size(); ++i) {
      // A value beyond the float range would become infinite and poison the store and the index.
      if (!numbers[i].is_number() || !to_finite_float(numbers[i].as_number(), vector[i])) {
        throw std::runtime_error("Non-numeric embedding value from llama-server");
      }
    }
    // A previous_length of 0 means no vector has been seen yet; a real vector cannot have length
    // 0, because empty embeddings were refused above.
    if (previous_length != 0 && previous_length != vector.size()) {
      throw std::runtime_error("llama-server returned mixed embedding dimensions");
    }
    previous_length = vector.size();
    normalize_vector(vector);
    slots[static_cast<size_t>(index)] = std::move(vector);
  }
  for (const auto& slot : slots) {
    if (slot.empty()) throw std::runtime_error("llama-server embedding response has missing index");
  }
  return slots;
}

std::vector<float> EmbeddingClient::embed_one(const std::string& text) const {
  // embed returns exactly one vector for one text, or it throws, so front() always exists here.
  return std::move(embed({text}).front());
}

}  // namespace brastel
