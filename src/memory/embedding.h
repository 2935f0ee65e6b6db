// The embedding service: texts to vectors through an OpenAI-compatible embeddings endpoint.
// Unconfigured (no base address, key or model) it answers with empty vectors and no error, and
// memory works without vectors.
//
// Thread safety: safe for concurrent use; the service keeps no mutable state after
// construction and reads its settings anew on every call. The settings manager is not owned
// and must outlive the service. The API key is sent only in the Authorization header; it is
// never logged and never part of an error.
//
//   OpenAIEmbeddingService embed(settings);
//   MAVREL_ASSIGN_OR_RETURN(auto vectors, embed.EmbedBatch(ctx, {"a", "b"}));
#ifndef MAVREL_MEMORY_EMBEDDING_H_
#define MAVREL_MEMORY_EMBEDDING_H_

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "src/base/context.h"
#include "src/base/error.h"
#include "src/base/http_client.h"
#include "src/logging/logging.h"
#include "src/memory/vectorstore/vector_store.h"

namespace mavrel::config {
class Manager;
}

namespace mavrel::memory {

inline constexpr char kEmbeddingAPIBaseKey[] = "memory.embedding.api_base";
inline constexpr char kEmbeddingAPIKeyKey[] = "memory.embedding.api_key";
inline constexpr char kEmbeddingModelKey[] = "memory.embedding.model";
inline constexpr char kEmbeddingDimensionsKey[] = "memory.embedding.dimensions";
inline constexpr int kDefaultEmbeddingDimensions = 1536;

// The text embedder shared by memory, the vector-store jobs and the applications index.
// On failure no text has a vector: callers treat an error like empty vectors.
class EmbeddingService : public vectorstore::RebuildEmbedder {
 public:
  virtual Status Close() = 0;
  // The vector of one text; an empty vector when the answer holds none.
  virtual Result<std::vector<float>> Embed(const Context& ctx, std::string_view text) = 0;
  // True for a non-empty vector with at least one element not equal to zero (NaN counts).
  virtual bool IsValid(const std::vector<float>& v) const = 0;
};

// Waits `d` unless `ctx` ends first; false when cut short.
using EmbeddingWait = std::function<bool(const Context& ctx, std::chrono::nanoseconds d)>;

struct OpenAIEmbeddingOptions {
  // The pause before a retry; default: ctx.WaitFor.
  EmbeddingWait wait;
  std::chrono::milliseconds timeout{30000};
};

// The one configuration a call runs with.
struct EmbeddingConfig {
  std::string api_base;  // without trailing "/"
  std::string api_key;
  std::string model;
  int dimensions = kDefaultEmbeddingDimensions;
};

class OpenAIEmbeddingService : public EmbeddingService {
 public:
  // Reads the settings once as the fallbacks of later reads. Without a settings manager the
  // service uses the public OpenAI base, "text-embedding-3-small", 1536 dimensions and no key
  // (and so stays unconfigured).
  explicit OpenAIEmbeddingService(config::Manager* settings, OpenAIEmbeddingOptions options = {});

  Status Close() override { return OK(); }
  int Dimensions() override;
  Result<std::vector<float>> Embed(const Context& ctx, std::string_view text) override;
  // Three attempts; 429 and 5xx are retried after 1 s and then 2 s, other statuses fail at
  // once with "embedding api <status>". A failure the endpoint answered carries
  // vectorstore::EmbeddingAnswer.
  Result<std::vector<std::vector<float>>> EmbedBatch(const Context& ctx,
                                                     const std::vector<std::string>& texts) override;
  bool IsValid(const std::vector<float>& v) const override;
  // "<base>|<model>|<dimensions>" of the live configuration.
  std::string SettingsKey() override;

  // The live configuration.
  EmbeddingConfig Live(const Context& ctx) const;

 private:
  config::Manager* const settings_;
  const EmbeddingConfig initial_;
  const OpenAIEmbeddingOptions options_;
  const logging::Logger log_;
  std::unique_ptr<HttpClient> http_;
};

}  // namespace mavrel::memory

#endif  // MAVREL_MEMORY_EMBEDDING_H_
