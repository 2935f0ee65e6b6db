// A fake MavrelIM service on 127.0.0.1 for tests. It speaks the service's wire format:
// - the event stream "/ws/mavrel?token=…&last_seq=…": the token is checked (401 otherwise),
//   every connection first gets "connected" (actor, main identity, clone identities), then
//   every scripted event whose sequence number is above "last_seq", and later events as they
//   are added; "ping" is answered with "pong" (unless pings are switched off, for staleness
//   tests); every frame a client sends is recorded;
// - the REST API under "/api/v1/mavrel-api" with the {success, data, error} envelope: send,
//   conversations (with their type), upload (multipart, recorded), messages;
// - media files over plain HTTP under "/media/".
//
// Thread-safe: the server's threads and the test thread share it.
#ifndef MAVREL_TESTS_FAKES_MAVRELIM_FAKE_MAVRELIM_SERVER_H_
#define MAVREL_TESTS_FAKES_MAVRELIM_FAKE_MAVRELIM_SERVER_H_

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "src/base/error.h"
#include "src/base/http_server.h"

namespace mavrel::fakes {

class FakeMavrelIMServer {
 public:
  struct Upload {
    std::string file_name;
    std::string content_type;  // of the file part
    std::string data;
  };
  struct RestRequest {
    std::string method;
    std::string path;       // below the API prefix, decoded
    std::string raw_query;
    std::string authorization;
    std::string content_type;
    nlohmann::json body;  // the JSON body, null for others
  };
  struct Failure {
    int status = 500;
    std::string body;  // sent as is
    int times = 1;
  };

  static Result<std::unique_ptr<FakeMavrelIMServer>> Start(std::string token);
  ~FakeMavrelIMServer();

  std::string base_url() const;  // "http://127.0.0.1:<port>"

  // What "connected" carries: the data object of the event.
  void SetConnected(nlohmann::json data);
  // Adds an event with the next sequence number (from 1) and pushes it to live streams;
  // returns the number.
  uint64_t AddEvent(const std::string& type, nlohmann::json data);
  // Answers "ping" with "pong" (the default) or stays silent.
  void SetAnswerPings(bool answer);
  // Closes every live stream.
  void DropConnections();
  // Refuses new stream handshakes (503) while set.
  void SetRefuseStreams(bool refuse);

  // Conversations GET /conversations/{id} knows, with their type (2: group).
  void AddConversation(const std::string& id, int64_t type);
  // Serves `content` at "/media/<name>"; returns the full URL.
  std::string AddMedia(const std::string& name, std::string content);
  // GET `path` (below the API prefix, decoded, without the query) answers `data` in a success envelope,
  // before any built-in answer.
  void SetGetAnswer(const std::string& path, nlohmann::json data);
  // The next `times` calls to `path` (below the API prefix) answer with the failure.
  void InjectFailure(const std::string& path, Failure failure);

  // Frames the clients sent, decoded (type, data, seq).
  std::vector<nlohmann::json> Frames() const;
  std::vector<nlohmann::json> Frames(const std::string& type) const;
  std::vector<RestRequest> Requests() const;
  std::vector<Upload> Uploads() const;
  // The "last_seq" of every accepted handshake, in order.
  std::vector<uint64_t> HandshakeSeqs() const;
  // Every stream address asked for, in order (query included).
  std::vector<std::string> StreamQueries() const;
  size_t MediaRequests() const;

  // Waits until `pred` holds (checked on every change); false on time-out.
  bool WaitFor(const std::function<bool()>& pred,
               std::chrono::milliseconds timeout = std::chrono::seconds(15)) const;

 private:
  explicit FakeMavrelIMServer(std::string token) : token_(std::move(token)) {}
  void HandleREST(ServerRequest& req, ServerResponse& resp);
  void Notify() const { cv_.notify_all(); }

  const std::string token_;
  std::unique_ptr<HttpServer> server_;
  HttpRouter router_;

  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  nlohmann::json connected_ = nlohmann::json::object();
  std::map<std::string, nlohmann::json> get_answers_;  // GUARDED_BY(mu_)
  std::vector<std::pair<uint64_t, std::string>> events_;  // seq, frame text
  uint64_t next_seq_ = 1;
  bool answer_pings_ = true;
  bool refuse_streams_ = false;
  std::vector<std::shared_ptr<WebSocketSession>> sessions_;
  std::map<std::string, int64_t> conversations_;
  std::map<std::string, std::string> media_;
  std::map<std::string, std::deque<Failure>> failures_;
  std::vector<nlohmann::json> frames_;
  std::vector<RestRequest> requests_;
  std::vector<Upload> uploads_;
  std::vector<uint64_t> handshake_seqs_;
  std::vector<std::string> stream_queries_;
  size_t media_requests_ = 0;
  uint64_t next_message_id_ = 5000;
};

}  // namespace mavrel::fakes

#endif  // MAVREL_TESTS_FAKES_MAVRELIM_FAKE_MAVRELIM_SERVER_H_
