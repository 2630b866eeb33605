// Turns texts into unit-length embedding vectors through the outside server's /v1/embeddings.
#pragma once

#include <string>
#include <vector>

#include "brastel/http/client.h"
#include "brastel/http/url.h"

namespace brastel {

class EmbeddingClient {
 public:
  // Fails with "llama_url must be configured (for example http://192.168.1.50:8080)", a URL
  // error, or "embedding_model must not be empty". An empty transport means http::post_json with
  // the given limits.
  EmbeddingClient(std::string base_url, std::string model, std::string api_key, http::Transport transport,
                  http::ClientLimits limits = {});

  // One request for all texts; the i-th vector belongs to the i-th text. No request for none.
  std::vector<std::vector<float>> embed(const std::vector<std::string>& texts) const;
  std::vector<float> embed_one(const std::string& text) const;

 private:
  http::Url url_;
  std::string model_;
  std::string api_key_;
  http::Transport transport_;
};

}  // namespace brastel
