// A fake Feishu open platform on 127.0.0.1 for tests. It answers the tenant token, contact
// user, message send, image and file upload (recording the multipart fields in order) and
// resource download calls; "/callback/ws/endpoint" answers a ws:// address with a service_id,
// and that address is a long-connection server that pushes the frames a test gives it, records
// every frame the client sends (acknowledgements and pings) and can drop its connections.
// Failures can be injected per path. PostCallbackEvent posts a plain or an encrypted event to a
// callback endpoint, as the platform does.
//
// Thread-safe: the server's handler threads and the test thread share it.
#ifndef MAVREL_TESTS_FAKES_FEISHU_FAKE_FEISHU_SERVER_H_
#define MAVREL_TESTS_FAKES_FEISHU_FAKE_FEISHU_SERVER_H_

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "src/base/error.h"
#include "src/base/http_client.h"
#include "src/base/http_server.h"
#include "src/plugins/feishu/frame.h"

namespace mavrel::fakes {

class FakeFeishuServer {
 public:
  struct FilePart {
    std::string file_name;
    std::string data;
  };
  struct Request {
    std::string method;
    std::string path;  // decoded
    std::string raw_query;
    HttpHeaders headers;
    std::string body;
    nlohmann::json json;  // the JSON body, null for others
    std::vector<std::pair<std::string, std::string>> fields;  // multipart text fields, in order
    std::map<std::string, FilePart> files;                    // multipart files by form name
  };
  struct Failure {
    int status = 200;
    std::string body;  // sent as is
    int times = 1;
  };

  static Result<std::unique_ptr<FakeFeishuServer>> Start();
  ~FakeFeishuServer();

  // "http://127.0.0.1:<port>".
  std::string base_url() const;

  // Tokens are "t-1", "t-2", ...; `expire` seconds each (default 7200).
  void SetTokenExpire(int64_t expire);
  // The contact API's record of the user with this open id.
  void AddUser(const std::string& open_id, nlohmann::json user);
  // Serves `content` as the resource `file_key` of `message_id`; with `cut`, the transfer is
  // dropped after half of it.
  void AddResource(const std::string& message_id, const std::string& file_key, std::string content,
                   bool cut = false);
  // The next `times` calls of `path` answer with the failure instead.
  void InjectFailure(const std::string& path, Failure failure);
  // The service id in the long-connection address (default 7; negative: none), the address's
  // path (default "/ws", the only one that upgrades) and the endpoint's ClientConfig.
  void SetServiceID(int32_t id);
  void SetStreamPath(std::string path);
  void SetClientConfig(nlohmann::json client_config);

  // Sends a frame (or a text message) to every open long connection; frames queued while none
  // is open go out to the next one.
  void Push(std::string frame);
  void PushText(std::string text);
  // Closes every open long connection.
  void DropConnections();
  // Long connections accepted so far.
  int Connections() const;
  bool WaitForConnections(int n, std::chrono::milliseconds timeout = std::chrono::seconds(10));

  // Frames the client sent, decoded, in order.
  std::vector<plugins::feishu::Frame> Received() const;
  // Waits until `pred` holds for the received frames; false on time-out.
  bool WaitForReceived(const std::function<bool(const std::vector<plugins::feishu::Frame>&)>& pred,
                       std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;

  std::vector<Request> Requests() const;
  // Requests whose path begins with `prefix`.
  std::vector<Request> Requests(const std::string& prefix) const;

  // Frames as the platform builds them.
  static std::string EventFrame(const std::string& message_id, const std::string& payload,
                                int sum = 1, int seq = 0, uint64_t seq_id = 1,
                                const std::string& type = "event");
  static std::string PongFrame(const nlohmann::json& client_config);

 private:
  FakeFeishuServer() = default;
  void Handle(ServerRequest& req, ServerResponse& resp);
  void Send(bool binary, std::string data);
  void OnOpen(std::shared_ptr<WebSocketSession> session);

  std::unique_ptr<HttpServer> server_;
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  int64_t token_expire_ = 7200;
  int tokens_ = 0;
  int64_t next_message_ = 1;
  int32_t service_id_ = 7;
  std::string stream_path_ = "/ws";
  nlohmann::json client_config_ = nullptr;
  std::map<std::string, nlohmann::json> users_;
  struct Resource {
    std::string content;
    bool cut = false;
  };
  std::map<std::string, Resource> resources_;  // "<message id>/<file key>"
  std::map<std::string, std::deque<Failure>> failures_;
  std::vector<Request> requests_;
  std::vector<std::shared_ptr<WebSocketSession>> sessions_;
  std::deque<std::pair<bool, std::string>> pending_;  // (binary, data)
  int connections_ = 0;
  std::vector<plugins::feishu::Frame> received_;
};

// A port on 127.0.0.1 that was free a moment ago.
int FreeLoopbackPort();

// The "encrypt" text of an event: AES-256-CBC under the SHA-256 of `encrypt_key`, a random IV
// first, PKCS#7 padding, Base64.
Result<std::string> EncryptFeishuEvent(std::string_view encrypt_key, std::string_view plaintext);

// Posts `event` to a callback endpoint; with an encrypt key, as {"encrypt": ...}.
Result<HttpResponse> PostCallbackEvent(HttpClient& client, const std::string& url,
                                       const nlohmann::json& event,
                                       std::string_view encrypt_key = "");

}  // namespace mavrel::fakes

#endif  // MAVREL_TESTS_FAKES_FEISHU_FAKE_FEISHU_SERVER_H_
