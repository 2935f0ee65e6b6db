// A fake vector-database server on 127.0.0.1 for tests. It speaks the REST API (POST, JSON
// bodies, under "/v2/vectordb/") for collections (has, describe, create, drop, load), indexes
// (create, describe) and entities (upsert, search, query, delete), and keeps everything in
// memory.
//
// What it checks, as the real server does: collection schemas (field names, data types, one
// primary key, "max_length" of VarChar and "dim" of FloatVector), rows against the schema
// (unknown, missing or over-long fields are refused, vectors must have the schema's dim),
// search and query only on a loaded collection, the "Authorization" header when a token is
// set and "dbName" when a database is set. Search is exact cosine; filters are `f == v`,
// `f in [..]`, `f > v` and the empty filter, with backslash escapes in double-quoted texts;
// "count(*)" counts. Query answers in ascending key order unless unordered pages are switched
// on. Int64 values go out as JSON strings unless the request carries
// "Accept-Type-Allow-Int64: true". A JSON field may be sent as an object or as a string
// holding JSON.
//
// Failures are switched on by tests: refused connections (the listener is closed), stalled
// calls (held until released or the server stops), failing describe, index create and count
// queries, indexes that never finish, the Nth call from now failing. Every request is
// recorded.
//
// Thread-safe: the server's handler threads and the test thread share it.
#ifndef MAVREL_TESTS_FAKES_MILVUS_FAKE_MILVUS_SERVER_H_
#define MAVREL_TESTS_FAKES_MILVUS_FAKE_MILVUS_SERVER_H_

#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "src/base/error.h"
#include "src/base/http_server.h"

namespace mavrel::fakes {

class FakeMilvusServer {
 public:
  struct Request {
    std::string path;  // e.g. "/v2/vectordb/entities/upsert"
    HttpHeaders headers;
    nlohmann::json body;
  };

  static Result<std::unique_ptr<FakeMilvusServer>> Start();
  ~FakeMilvusServer();

  // "http://127.0.0.1:<port>", also after RefuseConnections.
  std::string base_url() const;

  // Requests must carry "Authorization: Bearer <token>" (empty: not checked).
  void SetToken(std::string token);
  // Requests must name this database in "dbName" (empty: "dbName" absent or "default").
  void SetDbName(std::string db_name);

  // Closes the listener: every later connection is refused.
  void RefuseConnections();
  // While set, calls wait (holding their thread) until cleared or the server stops.
  void SetStall(bool stall);
  void SetFailDescribe(bool fail);
  void SetFailIndex(bool fail);
  void SetFailCount(bool fail);
  // Indexes stay "InProgress".
  void SetIndexNeverDone(bool never);
  // Index describe answers "Failed".
  void SetIndexStateFailed(bool failed);
  // The `n`th call from now (1: the next one) answers code 1100 with "injected failure".
  void FailCallN(int n);
  // Query pages come in descending key order.
  void SetUnorderedPages(bool unordered);
  // JSON fields go out as strings holding JSON instead of objects.
  void SetJSONAsString(bool as_string);

  // Creates a collection directly from a "schema" object as the create call takes it
  // (already indexed and loaded), for tests that start from an existing server state.
  Status AddCollection(const std::string& name, const nlohmann::json& schema);
  // Stores rows without any check.
  void PutRows(const std::string& name, const std::vector<nlohmann::json>& rows);

  bool HasCollection(const std::string& name) const;
  // The "fields" of the collection's schema as created, or null.
  nlohmann::json Schema(const std::string& name) const;
  // Rows in ascending key order.
  std::vector<nlohmann::json> Rows(const std::string& name) const;
  size_t RowCount(const std::string& name) const;
  bool Loaded(const std::string& name) const;
  std::vector<Request> Requests() const;
  // Recorded requests whose path ends with `suffix` (e.g. "entities/upsert").
  std::vector<Request> RequestsTo(const std::string& suffix) const;
  void ClearRequests();

 private:
  struct Collection {
    nlohmann::json fields;  // as created
    std::string key_field;
    bool key_is_int = false;
    std::map<std::string, nlohmann::json> rows;  // by key text; int keys zero-padded
    std::map<std::string, std::string> indexes;  // field -> index name
    bool loaded = false;
  };

  FakeMilvusServer() = default;
  void Handle(ServerRequest& req, ServerResponse& resp);
  nlohmann::json Dispatch(const std::string& op, const nlohmann::json& body, bool int64_ok);
  static Result<Collection> BuildCollection(const nlohmann::json& schema);

  mutable std::mutex mu_;
  std::condition_variable stall_cv_;
  std::unique_ptr<HttpServer> server_;
  std::string url_;
  std::string token_;
  std::string db_name_;
  bool stall_ = false;
  bool stopping_ = false;
  bool fail_describe_ = false;
  bool fail_index_ = false;
  bool fail_count_ = false;
  bool index_never_done_ = false;
  bool index_failed_ = false;
  int fail_call_n_ = 0;
  bool unordered_ = false;
  bool json_as_string_ = false;
  std::map<std::string, Collection> collections_;
  std::vector<Request> requests_;
};

}  // namespace mavrel::fakes

#endif  // MAVREL_TESTS_FAKES_MILVUS_FAKE_MILVUS_SERVER_H_
