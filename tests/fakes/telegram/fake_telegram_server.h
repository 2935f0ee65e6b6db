// A fake Telegram Bot API on 127.0.0.1 for tests: "/bot<token>/<method>" and
// "/file/bot<token>/<path>". It serves one bot per known token (the one it starts with and any
// added later), each with its own queue of updates that getUpdates hands out by offset (as
// the real service does, forgetting updates below the offset); it answers send methods with fresh
// message ids, serves registered files, injects failures, and records every request with its
// JSON body or multipart fields.
//
// Thread-safe: the server's handler threads and the test thread share it.
#ifndef MAVREL_TESTS_FAKES_TELEGRAM_FAKE_TELEGRAM_SERVER_H_
#define MAVREL_TESTS_FAKES_TELEGRAM_FAKE_TELEGRAM_SERVER_H_

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "src/base/error.h"
#include "src/base/http_server.h"

namespace mavrel::fakes {

class FakeTelegramServer {
 public:
  struct FilePart {
    std::string file_name;
    std::string content_type;
    std::string data;
  };
  struct Request {
    std::string method;  // Bot API method, or "file" for a download
    std::string token;   // the bot the request was for ("" when unauthorized)
    std::string http_method;
    std::string path;  // as received (decoded)
    std::string content_type;
    std::string body;
    nlohmann::json json;                        // the JSON body (null for others)
    std::map<std::string, std::string> fields;  // multipart text fields
    std::map<std::string, FilePart> files;      // multipart file parts by form name
  };
  struct Failure {
    int status = 500;
    std::string body;  // sent as is
    int times = 1;     // how many calls fail
  };

  static Result<std::unique_ptr<FakeTelegramServer>> Start(std::string token);
  ~FakeTelegramServer();

  // "http://127.0.0.1:<port>".
  std::string base_url() const;

  // Serves a second (third, ...) bot under `token`, with an empty queue of its own.
  void AddToken(std::string token);
  // Queues an update for getUpdates of the first bot, or of the bot of `token`.
  void AddUpdate(nlohmann::json update);
  void AddUpdate(const std::string& token, nlohmann::json update);
  // The next `times` calls of `method` answer with the failure instead.
  void InjectFailure(const std::string& method, Failure failure);
  // The "result" of every later call of `method` (default: {"message_id": n} for send methods,
  // true for others).
  void SetResult(const std::string& method, nlohmann::json result);
  // Makes getFile of `file_id` return `file_path`, and serves `content` at that path.
  void AddFile(const std::string& file_id, const std::string& file_path, std::string content);
  // How long an empty getUpdates waits for an update before answering [] (default 200 ms, also
  // bounded by the request's own "timeout").
  void SetMaxPollWait(std::chrono::milliseconds wait);

  std::vector<Request> Requests() const;
  std::vector<Request> Requests(const std::string& method) const;
  // Waits until at least `n` requests of `method` were received; false on time-out.
  bool WaitForRequests(const std::string& method, size_t n,
                       std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;

 private:
  explicit FakeTelegramServer(std::string token) : token_(std::move(token)) {}
  void Handle(ServerRequest& req, ServerResponse& resp);

  const std::string token_;
  std::unique_ptr<HttpServer> server_;
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  std::map<std::string, std::deque<nlohmann::json>> updates_;  // by token; keys: known tokens
  std::map<std::string, std::deque<Failure>> failures_;
  std::map<std::string, nlohmann::json> results_;
  std::map<std::string, std::string> file_paths_;    // file id -> path
  std::map<std::string, std::string> file_content_;  // path -> bytes
  std::vector<Request> requests_;
  int64_t next_message_id_ = 1000;
  std::chrono::milliseconds max_poll_wait_{200};
  bool stopping_ = false;
};

}  // namespace mavrel::fakes

#endif  // MAVREL_TESTS_FAKES_TELEGRAM_FAKE_TELEGRAM_SERVER_H_
