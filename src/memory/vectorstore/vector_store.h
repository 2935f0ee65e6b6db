// The vector-store contract: named collections of rows that carry one or more vector fields
// beside scalar fields, searched by cosine similarity. Episodic memory, the cognition graph and
// the application catalogue write and search through it; the in-process store and the Milvus
// store implement it.
//
// Implementations are safe for concurrent use. Rows handed to Upsert are copied; hits own
// their field values (the in-process store shares immutable values with its stored rows).
#ifndef MAVREL_MEMORY_VECTORSTORE_VECTOR_STORE_H_
#define MAVREL_MEMORY_VECTORSTORE_VECTOR_STORE_H_

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "src/base/context.h"
#include "src/base/error.h"

namespace mavrel::vectorstore {

// The collections that memory and the applications index write.
inline constexpr char kEpisodicCollection[] = "mavrel_episodic_memory";
inline constexpr char kCognitionCollection[] = "mavrel_cognition_nodes";
inline constexpr char kApplicationsCollection[] = "mavrel_applications";

// One field value of a row. A list of 32-bit floats is a vector; every other value (a list of
// 64-bit floats included) is a scalar field.
using FieldValue = std::variant<std::string, int64_t, float, double, std::vector<float>,
                                std::vector<double>>;
using Fields = std::map<std::string, FieldValue, std::less<>>;

// A row as callers pass it to Upsert: field name to value, the key field among them.
using VectorRow = Fields;

// One search result. `distance` is the cosine similarity to the query (-1..1, higher is
// closer); `fields` holds the output fields the caller asked for.
struct VectorHit {
  std::string id;
  double distance = 0;
  Fields fields;
};

class VectorStore {
 public:
  virtual ~VectorStore() = default;

  // Stops the store's background jobs and waits for them, releases its resources and leaves it
  // not ready.
  virtual Status Close() = 0;
  // Makes the store usable; Ready() is true afterwards.
  virtual Status Connect(const Context& ctx) = 0;
  // Removes every row of `collection` whose `id_field` holds one of `ids`.
  virtual Status Delete(const Context& ctx, std::string_view collection,
                        std::string_view id_field, const std::vector<std::string>& ids) = 0;
  // Makes sure the collections that memory writes exist.
  virtual Status EnsureCollections(const Context& ctx) = 0;
  virtual bool Ready() const = 0;
  // Removes the stored vectors of memory.
  virtual Status Reset(const Context& ctx) = 0;
  // The best `top_k` rows of `collection` by the similarity of `vector_field` to `query`, best
  // first, each with the named output fields (all of them when `output_fields` is empty).
  // `filter` is an expression of the forms `field == "text"` (Go-quoted) or empty.
  virtual Result<std::vector<VectorHit>> Search(const Context& ctx, std::string_view collection,
                                                const std::vector<float>& query, int top_k,
                                                std::string_view vector_field,
                                                std::string_view filter,
                                                const std::vector<std::string>& output_fields) = 0;
  // Inserts each row, or replaces the stored row with the same key.
  virtual Status Upsert(const Context& ctx, std::string_view collection,
                        const std::vector<VectorRow>& rows) = 0;
};

// What a back end says about itself; found on a VectorStore with dynamic_cast.
class BackendDescriptor {
 public:
  virtual ~BackendDescriptor() = default;
  // "in-process" or "milvus".
  virtual std::string BackendName() const = 0;
  // Whether what is upserted survives a restart.
  virtual bool Persistent() const = 0;
};

// Whether `store` says it is persistent (false for a store without a descriptor or nullptr).
bool IsPersistent(const VectorStore* store);

// The payload of an embedding error for which the endpoint answered, with the status and the
// start of the body it answered (Error::As<EmbeddingAnswer>()). An error without it never
// reached an answer (no connection, a time-out, an unreadable body).
struct EmbeddingAnswer {
  int status = 0;
  std::string body;
};

// The embedder handed to background jobs. Safe for concurrent use.
class RebuildEmbedder {
 public:
  virtual ~RebuildEmbedder() = default;
  virtual int Dimensions() = 0;
  // One vector per text, in order.
  virtual Result<std::vector<std::vector<float>>> EmbedBatch(
      const Context& ctx, const std::vector<std::string>& texts) = 0;
  // Names the settings that decide the vectors (endpoint, model, dimension, no secret): a text
  // the endpoint refused is asked for again at once when it changes.
  virtual std::string SettingsKey() { return ""; }
};

}  // namespace mavrel::vectorstore

#endif  // MAVREL_MEMORY_VECTORSTORE_VECTOR_STORE_H_
