// A fake iLink bot API and a fake media CDN on 127.0.0.1 for tests, each on a port of its own
// (api_base(), cdn_origin()), sharing one state.
//
// The API: "ilink/bot/get_bot_qrcode" hands out a fresh code per call; "get_qrcode_status"
// answers from a script (then "wait"); "getupdates" serves the queued messages by cursor: the
// cursor "c<N>" stands for the first N messages, so a request with an old cursor gets its batch
// again, and an empty batch waits for new messages (or stalls until the server stops or the
// stall is lifted); "sendmessage" and "getuploadurl" answer from scripts. Each path can be made
// to fail with a scripted status and body. Every request is recorded with its headers, query
// and body.
//
// The CDN: "/c2c/upload" decrypts the body with the AES key that "getuploadurl" was given for
// its upload parameter, keeps the plain bytes, and answers "x-encrypted-param" (or a scripted
// failure); "/c2c/download" serves encrypted fixtures and uploaded files.
//
// Thread-safe: the servers' handler threads and the test thread share it.
#ifndef MAVREL_TESTS_FAKES_WECHAT_FAKE_WECHAT_SERVER_H_
#define MAVREL_TESTS_FAKES_WECHAT_FAKE_WECHAT_SERVER_H_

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

class FakeWeChatServer {
 public:
  struct Request {
    std::string server;  // "api" or "cdn"
    std::string method;  // HTTP method
    std::string path;    // decoded, from "/ilink/" on (any prefix of the API base dropped)
    std::string raw_path;  // as received
    std::map<std::string, std::string> query;
    HttpHeaders headers;
    std::string body;
    nlohmann::json json;  // the parsed body (null when it is not JSON)
  };
  // A scripted answer: a status and raw body, or a JSON body (when `json` is set).
  struct Answer {
    int status = 200;
    std::string body;
    nlohmann::json json;
    std::map<std::string, std::string> headers;
  };
  // A medium the CDN serves, with its key in both of the platform's encodings.
  struct Media {
    std::string param;           // the "encrypt_query_param"
    std::string key;             // 16 raw bytes
    std::string key_b64_of_hex;  // Base64 of the key's 32 hex digits
    std::string key_b64_raw;     // Base64 of the 16 raw bytes
  };
  enum class UploadMode { kOK, kTooLarge, kNoParam };

  static Result<std::unique_ptr<FakeWeChatServer>> Start();
  ~FakeWeChatServer();

  std::string api_base() const;    // "http://127.0.0.1:<port>"
  std::string cdn_origin() const;  // "http://127.0.0.1:<port>"

  // The next answers of `path` (e.g. "/ilink/bot/get_qrcode_status"), in order; afterwards the
  // path's default behaviour.
  void Script(const std::string& path, Answer answer);
  // Queues a message for getupdates.
  void AddMessage(nlohmann::json message);
  // Empty batches stall until StopStalling() or the server stops (instead of a short wait).
  void StallEmptyPolls(bool stall);
  void StopStalling();
  // How long an empty getupdates waits for a message before answering (default 20 ms).
  void SetMaxPollWait(std::chrono::milliseconds wait);
  // Encrypts `plain` under a fresh key and serves it under a fresh parameter.
  Media AddMedia(const std::string& plain);
  void SetUploadMode(UploadMode mode);
  // The plain bytes of the uploads, by the download parameter handed out for them.
  std::map<std::string, std::string> Uploads() const;

  std::vector<Request> Requests() const;
  std::vector<Request> Requests(const std::string& path) const;
  bool WaitForRequests(const std::string& path, size_t n,
                       std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;

 private:
  FakeWeChatServer() = default;
  void HandleAPI(ServerRequest& req, ServerResponse& resp);
  void HandleCDN(ServerRequest& req, ServerResponse& resp);
  Request Record(const std::string& server, const ServerRequest& req);
  bool TakeScripted(const std::string& path, ServerResponse& resp);  // REQUIRES: mu_ held

  std::unique_ptr<HttpServer> api_;
  std::unique_ptr<HttpServer> cdn_;
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  std::map<std::string, std::deque<Answer>> scripts_;
  std::vector<nlohmann::json> messages_;
  bool stall_ = false;
  bool stopping_ = false;
  std::chrono::milliseconds max_poll_wait_{20};
  std::map<std::string, std::string> upload_keys_;  // upload param -> raw key
  std::map<std::string, std::string> downloads_;    // download param -> encrypted bytes
  std::map<std::string, std::string> uploads_;      // download param -> plain bytes
  UploadMode upload_mode_ = UploadMode::kOK;
  int64_t next_id_ = 1;
  std::vector<Request> requests_;
};

}  // namespace mavrel::fakes

#endif  // MAVREL_TESTS_FAKES_WECHAT_FAKE_WECHAT_SERVER_H_
