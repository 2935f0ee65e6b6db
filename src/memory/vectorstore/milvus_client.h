// The client of the vector-database server that MilvusVectorStore uses: an interface with the
// operations the store needs, columns in and out, and its implementation on the server's REST
// API (POST with JSON bodies under "<base>/v2/vectordb/") through the base HTTP client.
//
// Thread-safe: one client serves concurrent calls.
#ifndef MAVREL_MEMORY_VECTORSTORE_MILVUS_CLIENT_H_
#define MAVREL_MEMORY_VECTORSTORE_MILVUS_CLIENT_H_

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "src/base/context.h"
#include "src/base/error.h"

namespace mavrel::vectorstore {

// One column of an upsert: every row's value of one field. Only the vector of the column's
// kind is used.
struct MilvusColumn {
  enum class Kind { kVarChar, kInt64, kFloat, kJSON, kFloatVector };
  std::string name;
  Kind kind = Kind::kVarChar;
  std::vector<std::string> texts;  // kVarChar, and kJSON (raw JSON bytes; empty: null)
  std::vector<int64_t> ints;
  std::vector<float> floats;
  std::vector<std::vector<float>> vectors;
  int dim = 0;  // kFloatVector

  size_t size() const;
};

// One column of a search or query answer, values as the server sent them.
struct MilvusResultColumn {
  std::string name;
  std::vector<nlohmann::json> values;
};

struct MilvusFieldSchema {
  std::string name;
  std::string data_type;  // "VarChar", "Int64", "Float", "JSON", "FloatVector"
  bool primary = false;
  int64_t max_length = 0;  // VarChar
  int64_t dim = 0;         // FloatVector
};

// A field as the server describes it: name, type and type parameters as texts.
struct MilvusFieldInfo {
  std::string name;
  std::string data_type;
  std::map<std::string, std::string> params;
};

struct MilvusSearchRequest {
  std::vector<float> vector;
  std::string anns_field;
  std::string key_field;  // read back as each hit's id
  int top_k = 0;
  std::string filter;
  std::vector<std::string> output_fields;
  int nprobe = 16;
};

struct MilvusSearchResult {
  std::vector<nlohmann::json> ids;  // the key field per hit, best first
  std::vector<float> scores;
  std::vector<MilvusResultColumn> fields;  // the requested output fields that came back
};

struct MilvusConnectConfig {
  std::string uri;
  std::string username;
  std::string password;
  std::string api_key;
  std::string db_name;
  bool tls = false;
  // A hung server must not hold a caller for good.
  std::chrono::milliseconds connect_timeout{std::chrono::seconds(10)};
  std::chrono::milliseconds first_byte_timeout{std::chrono::seconds(60)};
  std::chrono::milliseconds read_idle_timeout{std::chrono::seconds(60)};
  std::chrono::milliseconds index_wait{std::chrono::minutes(10)};
  std::chrono::milliseconds index_poll{std::chrono::milliseconds(100)};
};

class MilvusClient {
 public:
  virtual ~MilvusClient() = default;
  virtual Status Close() = 0;
  virtual Result<bool> HasCollection(const Context& ctx, const std::string& name) = 0;
  virtual Result<std::vector<MilvusFieldInfo>> DescribeCollection(const Context& ctx,
                                                                  const std::string& name) = 0;
  // Dynamic fields off, no automatic ids.
  virtual Status CreateCollection(const Context& ctx, const std::string& name,
                                  const std::vector<MilvusFieldSchema>& fields, int shards) = 0;
  virtual Status DropCollection(const Context& ctx, const std::string& name) = 0;
  // Asks for the load and returns without waiting for it.
  virtual Status LoadCollection(const Context& ctx, const std::string& name) = 0;
  // Creates an IVF_FLAT index with metric "COSINE" and `nlist` on the field and waits until the
  // server reports it built.
  virtual Status CreateIndex(const Context& ctx, const std::string& collection,
                             const std::string& field, int nlist) = 0;
  // All columns must have the same length.
  virtual Status Upsert(const Context& ctx, const std::string& collection,
                        const std::string& partition, const std::vector<MilvusColumn>& columns) = 0;
  virtual Result<MilvusSearchResult> Search(const Context& ctx, const std::string& collection,
                                            const MilvusSearchRequest& req) = 0;
  // Strong consistency; `limit` 0 sends none.
  virtual Result<std::vector<MilvusResultColumn>> Query(
      const Context& ctx, const std::string& collection, const std::string& filter,
      const std::vector<std::string>& output_fields, int64_t limit) = 0;
  virtual Status Delete(const Context& ctx, const std::string& collection,
                        const std::string& partition, const std::string& expr) = 0;
};

// Opens a client; the store is given one of these so that tests can count the opens.
using MilvusClientOpener = std::function<Result<std::unique_ptr<MilvusClient>>(
    const Context& ctx, const MilvusConnectConfig& config)>;

// The REST client. The base address is the URI when it carries a scheme, else "https://" (with
// TLS) or "http://" before it.
Result<std::unique_ptr<MilvusClient>> OpenMilvusRESTClient(const Context& ctx,
                                                           const MilvusConnectConfig& config);

// The URI with any "user:password@" removed, for logs and errors.
std::string RedactMilvusURI(std::string_view uri);

}  // namespace mavrel::vectorstore

#endif  // MAVREL_MEMORY_VECTORSTORE_MILVUS_CLIENT_H_
