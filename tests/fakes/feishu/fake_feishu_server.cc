/*
 * Plays the Feishu HTTP API and its WebSocket event stream on a loopback port, so that client code
 * can be tested without the real service. Requests enter through Handle, which turns an upgrade on
 * "/ws" into a session and otherwise records the request, then answers with an injected failure or
 * a canned reply. Pushed frames go to the open sessions, or wait until one opens; binary frames
 * from the client are decoded and stored. One mutex guards this state, and a condition variable
 * wakes the waiting tests whenever a request, connection or frame arrives. The free functions at
 * the end build encrypted callback events and find a port.
 */
#include "tests/fakes/feishu/fake_feishu_server.h"

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "src/base/crypto.h"
#include "src/base/json.h"

namespace mavrel::fakes {
namespace {

using nlohmann::json;
namespace fe = plugins::feishu;

std::string Reply(const json& value) { return mavrel::json::Marshal(value); }

// Walks the body from delimiter to delimiter and stores each part in `out`. Without a boundary
// nothing is stored; a part with no header end or no following delimiter ends the walk, and the
// parts before it are kept.
void ParseMultipart(const std::string& content_type, const std::string& body,
                    FakeFeishuServer::Request* out) {
  size_t b = content_type.find("boundary=");
  if (b == std::string::npos) return;
  // Everything after "boundary=" (9 characters) is taken as it stands, so the boundary must be the
  // last parameter and unquoted. In the body each delimiter has two more dashes in front.
  std::string boundary = "--" + content_type.substr(b + 9);
  size_t pos = body.find(boundary);
  while (pos != std::string::npos) {
    pos += boundary.size();
    // A delimiter followed by "--" closes the whole body; otherwise a CRLF follows, and the next
    // line skips it.
    if (body.compare(pos, 2, "--") == 0) break;
    pos += 2;
    size_t header_end = body.find("\r\n\r\n", pos);
    if (header_end == std::string::npos) break;
    std::string headers = body.substr(pos, header_end - pos);
    size_t data_start = header_end + 4;
    // The CRLF before a delimiter belongs to the delimiter, so searching for both together keeps
    // it out of the data, while line breaks inside the content survive.
    size_t next = body.find("\r\n" + boundary, data_start);
    if (next == std::string::npos) break;
    std::string data = body.substr(data_start, next - data_start);
    // The leading "; " keeps a search for "name" from matching inside "filename".
    auto attr = [&](const std::string& key) -> std::optional<std::string> {
      size_t k = headers.find("; " + key + "=\"");
      if (k == std::string::npos) return std::nullopt;
      // The 4 covers "; " and the equals sign with its opening quote: for "name" the value starts
      // 8 characters after the match.
      size_t start = k + key.size() + 4;
      return headers.substr(start, headers.find('"', start) - start);
    };
    std::string name = attr("name").value_or("");
    // A part with a file name goes to `files`, where a later part of the same name replaces the
    // earlier one. Plain fields are appended, so repeated names and their order are kept.
    if (auto file_name = attr("filename")) {
      out->files[name] = {*file_name, data};
    } else {
      out->fields.emplace_back(name, data);
    }
    // Skips the CRLF so that `pos` is again at the start of a delimiter, as the top of the loop
    // expects.
    pos = next + 2;
  }
}

}  // namespace

Result<std::unique_ptr<FakeFeishuServer>> FakeFeishuServer::Start() {
  std::unique_ptr<FakeFeishuServer> fake(new FakeFeishuServer());
  // The handler captures the raw pointer because the heap object keeps its address when the
  // unique_ptr is moved out to the caller. Port 0 lets the system choose a free port.
  FakeFeishuServer* self = fake.get();
  MAVREL_ASSIGN_OR_RETURN(
      fake->server_,
      HttpServer::New({.host = "127.0.0.1", .port = 0, .threads = 8},
                      [self](ServerRequest& req, ServerResponse& resp) { self->Handle(req, resp); }));
  MAVREL_RETURN_IF_ERROR(fake->server_->Start());
  return fake;
}

// Sessions are closed before the server stops. `server_` is still null when creating it failed in
// Start, hence the check.
FakeFeishuServer::~FakeFeishuServer() {
  DropConnections();
  if (server_) server_->Stop(std::chrono::milliseconds(200));
}

std::string FakeFeishuServer::base_url() const { return server_->URL(); }

void FakeFeishuServer::SetTokenExpire(int64_t expire) {
  std::lock_guard<std::mutex> l(mu_);
  token_expire_ = expire;
}

void FakeFeishuServer::AddUser(const std::string& open_id, json user) {
  std::lock_guard<std::mutex> l(mu_);
  users_[open_id] = std::move(user);
}

// The joined key must match the one Handle rebuilds from the download path. With `cut` set, the
// download breaks off after half the content.
void FakeFeishuServer::AddResource(const std::string& message_id, const std::string& file_key,
                                   std::string content, bool cut) {
  std::lock_guard<std::mutex> l(mu_);
  resources_[message_id + "/" + file_key] = Resource{std::move(content), cut};
}

// Failures queue up per exact path and are served in order, each for its own number of `times`,
// before the normal answers resume.
void FakeFeishuServer::InjectFailure(const std::string& path, Failure failure) {
  std::lock_guard<std::mutex> l(mu_);
  failures_[path].push_back(std::move(failure));
}

// A negative id leaves "service_id" out of the stream URL.
void FakeFeishuServer::SetServiceID(int32_t id) {
  std::lock_guard<std::mutex> l(mu_);
  service_id_ = id;
}

// Changes only the URL handed out by the endpoint call. Handle upgrades on "/ws" alone, so a path
// such as "/gone" makes the client's connection attempt end in a 404.
void FakeFeishuServer::SetStreamPath(std::string path) {
  std::lock_guard<std::mutex> l(mu_);
  stream_path_ = std::move(path);
}

void FakeFeishuServer::SetClientConfig(json client_config) {
  std::lock_guard<std::mutex> l(mu_);
  client_config_ = std::move(client_config);
}

void FakeFeishuServer::Push(std::string frame) { Send(true, std::move(frame)); }

void FakeFeishuServer::PushText(std::string text) { Send(false, std::move(text)); }

// Sends to every open session, or queues the data when there is none. The session list is copied
// so that the writes happen without `mu_`, which the message callback and Handle also need.
void FakeFeishuServer::Send(bool binary, std::string data) {
  std::vector<std::shared_ptr<WebSocketSession>> sessions;
  {
    std::lock_guard<std::mutex> l(mu_);
    // Closed sessions are removed first; otherwise a dead one would keep the list non-empty and
    // the data would be lost instead of queued.
    std::erase_if(sessions_, [](const auto& s) { return s->closed(); });
    if (sessions_.empty()) {
      pending_.emplace_back(binary, std::move(data));
      return;
    }
    sessions = sessions_;
  }
  for (auto& s : sessions) (void)(binary ? s->SendBinary(data) : s->Send(data));
}

// Empties the list under the lock and closes the sessions outside it. From then on Send queues its
// data until a client connects again.
void FakeFeishuServer::DropConnections() {
  std::vector<std::shared_ptr<WebSocketSession>> sessions;
  {
    std::lock_guard<std::mutex> l(mu_);
    sessions.swap(sessions_);
  }
  for (auto& s : sessions) s->Close(1001, "dropped");
}

// Counts every connection opened so far and does not go down on a drop, so waiting for 2 after one
// drop means waiting for the reconnect.
int FakeFeishuServer::Connections() const {
  std::lock_guard<std::mutex> l(mu_);
  return connections_;
}

bool FakeFeishuServer::WaitForConnections(int n, std::chrono::milliseconds timeout) {
  std::unique_lock<std::mutex> l(mu_);
  return cv_.wait_for(l, timeout, [&] { return connections_ >= n; });
}

std::vector<fe::Frame> FakeFeishuServer::Received() const {
  std::lock_guard<std::mutex> l(mu_);
  return received_;
}

// `pred` runs with `mu_` held, so it must look only at the vector it is given and not call back
// into this object. The result is false if it still fails at the time-out.
bool FakeFeishuServer::WaitForReceived(const std::function<bool(const std::vector<fe::Frame>&)>& pred,
                                       std::chrono::milliseconds timeout) const {
  std::unique_lock<std::mutex> l(mu_);
  return cv_.wait_for(l, timeout, [&] { return pred(received_); });
}

std::vector<FakeFeishuServer::Request> FakeFeishuServer::Requests() const {
  std::lock_guard<std::mutex> l(mu_);
  return requests_;
}

// Filters the copy returned by the other overload, so moving elements out leaves the recorded list
// intact.
std::vector<FakeFeishuServer::Request> FakeFeishuServer::Requests(const std::string& prefix) const {
  std::vector<Request> out;
  for (auto& r : Requests()) {
    if (r.path.starts_with(prefix)) out.push_back(std::move(r));
  }
  return out;
}

// Builds one encoded data frame; `sum` and `seq` are written as given, so a test can split an
// event into pieces or send them out of order. The ids derive from `seq_id`: 3 gives log id 30 and
// "lid-3". An encoding failure yields an empty string.
std::string FakeFeishuServer::EventFrame(const std::string& message_id, const std::string& payload,
                                         int sum, int seq, uint64_t seq_id,
                                         const std::string& type) {
  fe::Frame f{.seq_id = seq_id,
              .log_id = seq_id * 10,
              .service = 7,
              .method = fe::kMethodData,
              .headers = {{"type", type},
                          {"message_id", message_id},
                          {"sum", std::to_string(sum)},
                          {"seq", std::to_string(seq)},
                          {"trace_id", "tr-" + message_id}},
              .payload_encoding = "",
              .payload_type = "",
              .payload = payload,
              .log_id_new = "lid-" + std::to_string(seq_id)};
  return fe::EncodeFrame(f).value_or("");
}

std::string FakeFeishuServer::PongFrame(const json& client_config) {
  fe::Frame f{.service = 7,
              .method = fe::kMethodControl,
              .headers = {{"type", "pong"}},
              .payload = mavrel::json::Marshal(client_config)};
  return fe::EncodeFrame(f).value_or("");
}

// The callback is installed before the connection is counted, so a test woken by
// WaitForConnections can rely on client frames being recorded.
void FakeFeishuServer::OnOpen(std::shared_ptr<WebSocketSession> session) {
  std::deque<std::pair<bool, std::string>> pending;
  session->OnMessage([this](std::string_view data, bool binary) {
    // Text messages and frames that do not decode are ignored, so `received_` holds decoded binary
    // frames only.
    if (!binary) return;
    auto frame = fe::DecodeFrame(data);
    if (!frame) return;
    std::lock_guard<std::mutex> l(mu_);
    received_.push_back(std::move(*frame));
    cv_.notify_all();
  });
  {
    std::lock_guard<std::mutex> l(mu_);
    sessions_.push_back(session);
    ++connections_;
    // Taking the backlog under the same lock that adds the session means data is either in this
    // backlog or sent directly by Send, never lost in between. Only the first session to open gets
    // the backlog.
    pending.swap(pending_);
    cv_.notify_all();
  }
  for (auto& [binary, data] : pending) {
    if (binary) {
      (void)session->SendBinary(std::move(data));
    } else {
      (void)session->Send(std::move(data));
    }
  }
}

void FakeFeishuServer::Handle(ServerRequest& req, ServerResponse& resp) {
  // Upgrades return before the recording below, so they show up in Connections and not in
  // Requests.
  if (req.path == "/ws" && req.IsWebSocketUpgrade()) {
    resp.AcceptWebSocket([this](std::shared_ptr<WebSocketSession> s) { OnOpen(std::move(s)); });
    return;
  }
  Request rec{.method = req.method,
              .path = req.path,
              .raw_query = req.raw_query,
              .headers = req.headers,
              .body = req.body,
              .json = nullptr};
  std::string content_type = req.headers.GetOr("Content-Type");
  if (content_type.starts_with("application/json")) {
    // A body that does not parse leaves `json` null; the raw text is still in `body`.
    if (auto j = mavrel::json::Parse(req.body)) rec.json = std::move(*j);
  } else if (content_type.starts_with("multipart/form-data")) {
    ParseMultipart(content_type, req.body, &rec);
  }
  // Held while the reply is built, since the branches read the tables and advance the counters.
  // Recording comes before any answer, so failed and unknown calls are recorded too.
  std::unique_lock<std::mutex> l(mu_);
  requests_.push_back(rec);
  cv_.notify_all();
  resp.headers.Set("Content-Type", "application/json; charset=utf-8");
  if (auto it = failures_.find(req.path); it != failures_.end() && !it->second.empty()) {
    Failure& f = it->second.front();
    resp.status = f.status;
    resp.body = f.body;
    // With `times` 2 the first answer leaves 1 and the second removes the entry; a value of 0 or
    // less still serves once. The reply is copied before the pop because `f` refers to the removed
    // element.
    if (--f.times <= 0) it->second.pop_front();
    return;
  }
  const std::string& p = req.path;
  if (p == "/open-apis/auth/v3/tenant_access_token/internal") {
    // Each call issues a different token, so a test can tell a refreshed token from a cached one.
    resp.body = Reply({{"code", 0},
                       {"msg", "ok"},
                       {"tenant_access_token", "t-" + std::to_string(++tokens_)},
                       {"expire", token_expire_}});
  } else if (p.starts_with("/open-apis/contact/v3/users/")) {
    auto it = users_.find(p.substr(std::string("/open-apis/contact/v3/users/").size()));
    if (it == users_.end()) {
      // The error is reported by "code" in the body; the HTTP status is left alone.
      resp.body = Reply({{"code", 41050}, {"msg", "no such user"}});
    } else {
      resp.body = Reply({{"code", 0}, {"msg", "ok"}, {"data", {{"user", it->second}}}});
    }
  } else if (p == "/open-apis/im/v1/messages" && req.method == "POST") {
    // Messages, images and files share one counter, so numbers are not consecutive within a kind:
    // "om_5" may be followed by "img_6".
    resp.body = Reply({{"code", 0},
                       {"msg", "ok"},
                       {"data", {{"message_id", "om_" + std::to_string(next_message_++)}}}});
  } else if (p == "/open-apis/im/v1/images") {
    resp.body = Reply({{"code", 0}, {"data", {{"image_key", "img_" + std::to_string(next_message_++)}}}});
  } else if (p == "/open-apis/im/v1/files") {
    resp.body = Reply({{"code", 0}, {"data", {{"file_key", "file_" + std::to_string(next_message_++)}}}});
  } else if (p.starts_with("/open-apis/im/v1/messages/") && p.find("/resources/") != std::string::npos) {
    std::string rest = p.substr(std::string("/open-apis/im/v1/messages/").size());
    size_t r = rest.find("/resources/");
    // "/resources/" is 11 characters long, so "om_1/resources/f1" becomes the key "om_1/f1" used
    // by AddResource.
    auto it = resources_.find(rest.substr(0, r) + "/" + rest.substr(r + 11));
    if (it == resources_.end()) {
      resp.status = 404;
      resp.body = Reply({{"code", 234003}, {"msg", "resource not found"}});
      return;
    }
    // Copied because the lock is released next, after which the map entry may change; the body is
    // then written without blocking other calls.
    Resource res = it->second;
    l.unlock();
    resp.headers.Set("Content-Type", "application/octet-stream");
    if (!res.cut) {
      resp.body = res.content;
      return;
    }
    (void)resp.StartStream();
    (void)resp.Write(res.content.substr(0, res.content.size() / 2));
    // Ends the connection after half the content, 5 of 10 bytes, so the client sees a broken
    // download rather than a short but complete one.
    resp.Abort();
  } else if (p == "/callback/ws/endpoint") {
    std::string url = "ws://127.0.0.1:" + std::to_string(server_->port()) + stream_path_ + "?device_id=d1";
    if (service_id_ >= 0) url += "&service_id=" + std::to_string(service_id_);
    json data = {{"URL", url}};
    if (!client_config_.is_null()) data["ClientConfig"] = client_config_;
    resp.body = Reply({{"code", 0}, {"msg", "ok"}, {"data", data}});
  } else {
    // Also reached by known paths in an unhandled form, such as a GET of the messages path.
    resp.status = 404;
    resp.body = Reply({{"code", 404}, {"msg", "not found"}});
  }
}

// Lets the system pick a port by binding to port 0, reads it back and releases it. Returns 0 on
// failure. The port is not reserved after the close, so another process may take it before the
// caller does.
int FreeLoopbackPort() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) return 0;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof(addr);
  int port = 0;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) == 0 &&
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) == 0) {
    port = ntohs(addr.sin_port);
  }
  ::close(fd);
  return port;
}

// Returns base64 of the IV followed by the AES-CBC ciphertext, under the SHA-256 of the key. The
// receiver needs the first 16 bytes as the IV, and since they are random, equal events encrypt
// differently each time.
Result<std::string> EncryptFeishuEvent(std::string_view encrypt_key, std::string_view plaintext) {
  MAVREL_ASSIGN_OR_RETURN(std::string iv, crypto::RandomBytes(16));
  MAVREL_ASSIGN_OR_RETURN(std::string sealed,
                          crypto::AesCbcEncrypt(crypto::Sha256(encrypt_key), iv, plaintext));
  return crypto::Base64Encode(iv + sealed);
}

Result<HttpResponse> PostCallbackEvent(HttpClient& client, const std::string& url,
                                       const json& event, std::string_view encrypt_key) {
  std::string body = mavrel::json::Marshal(event);
  // With a key, the whole event is replaced by an object holding only "encrypt"; with an empty key
  // it is posted as plain JSON.
  if (!encrypt_key.empty()) {
    MAVREL_ASSIGN_OR_RETURN(std::string enc, EncryptFeishuEvent(encrypt_key, body));
    body = mavrel::json::Marshal(json{{"encrypt", enc}});
  }
  return client.Do(Context::Background(),
                   {.method = "POST",
                    .url = url,
                    .headers = {{"Content-Type", "application/json"}},
                    .body = std::move(body)});
}

}  // namespace mavrel::fakes
