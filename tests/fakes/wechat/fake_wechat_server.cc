/*
 * Runs the two fake servers off one object: handler lambdas on both ports call into it, and mu_
 * guards the state they share with the test thread. A handler first records the request, then lets
 * a scripted answer for its path win, and only then falls back to the built-in behaviour. One
 * condition variable serves both long polls waiting for messages and tests waiting for requests,
 * so each waiter rechecks its own condition. An upload needs getuploadurl first, since that call
 * registers the key the CDN decrypts with; the parameter the upload returns can then be
 * downloaded.
 */
#include "tests/fakes/wechat/fake_wechat_server.h"

#include <algorithm>
#include <utility>

#include "src/base/crypto.h"

namespace mavrel::fakes {
namespace {

using nlohmann::json;

void Write(ServerResponse& resp, const json& body) {
  resp.status = 200;
  resp.headers.Set("Content-Type", "application/json");
  resp.body = body.dump();
}

// The first N messages that a cursor "c<N>" stands for; 0 for anything else.
size_t CursorCount(const std::string& cursor) {
  // A lone "c" or a foreign cursor counts as 0, so such a poll starts again from the first
  // message.
  if (cursor.size() < 2 || cursor[0] != 'c') return 0;
  size_t n = 0;
  for (size_t i = 1; i < cursor.size(); ++i) {
    if (cursor[i] < '0' || cursor[i] > '9') return 0;
    // Builds the number digit by digit: "c12" gives 1, then 1 * 10 + 2 = 12.
    n = n * 10 + static_cast<size_t>(cursor[i] - '0');
  }
  return n;
}

}  // namespace

// If either server cannot be created or started, the error is returned and the half-built object
// is destroyed; the destructor copes with a cdn_ that was never set.
Result<std::unique_ptr<FakeWeChatServer>> FakeWeChatServer::Start() {
  std::unique_ptr<FakeWeChatServer> fake(new FakeWeChatServer());
  // The handlers keep this plain pointer, which stays valid when the unique_ptr is moved out to
  // the caller because the object itself does not move.
  FakeWeChatServer* raw = fake.get();
  // Port 0 lets the system pick a free port. A waiting getupdates occupies its handler, so the API
  // needs several threads to answer other calls meanwhile.
  auto api = HttpServer::New({.host = "127.0.0.1", .port = 0, .threads = 8},
                             [raw](ServerRequest& req, ServerResponse& resp) {
                               raw->HandleAPI(req, resp);
                             });
  if (!api) return Fail(api.error());
  fake->api_ = std::move(*api);
  MAVREL_RETURN_IF_ERROR(fake->api_->Start());
  auto cdn = HttpServer::New({.host = "127.0.0.1", .port = 0, .threads = 4},
                             [raw](ServerRequest& req, ServerResponse& resp) {
                               raw->HandleCDN(req, resp);
                             });
  if (!cdn) return Fail(cdn.error());
  fake->cdn_ = std::move(*cdn);
  MAVREL_RETURN_IF_ERROR(fake->cdn_->Start());
  return fake;
}

// Wakes waiting polls before taking the servers down, so that no handler sits out a stall of up to
// 30 seconds. The explicit resets matter: api_ and cdn_ are declared before mu_, cv_ and the maps,
// so by default they would be destroyed after the state their handlers use.
FakeWeChatServer::~FakeWeChatServer() {
  {
    std::lock_guard<std::mutex> l(mu_);
    stopping_ = true;
    cv_.notify_all();
  }
  api_.reset();
  cdn_.reset();
}

std::string FakeWeChatServer::api_base() const {
  return "http://127.0.0.1:" + std::to_string(api_->port());
}

std::string FakeWeChatServer::cdn_origin() const {
  return "http://127.0.0.1:" + std::to_string(cdn_->port());
}

void FakeWeChatServer::Script(const std::string& path, Answer answer) {
  std::lock_guard<std::mutex> l(mu_);
  scripts_[path].push_back(std::move(answer));
}

void FakeWeChatServer::AddMessage(json message) {
  std::lock_guard<std::mutex> l(mu_);
  messages_.push_back(std::move(message));
  cv_.notify_all();
}

void FakeWeChatServer::StallEmptyPolls(bool stall) {
  std::lock_guard<std::mutex> l(mu_);
  stall_ = stall;
  cv_.notify_all();
}

void FakeWeChatServer::StopStalling() { StallEmptyPolls(false); }

void FakeWeChatServer::SetMaxPollWait(std::chrono::milliseconds wait) {
  std::lock_guard<std::mutex> l(mu_);
  max_poll_wait_ = wait;
}

// Encrypts before taking the lock, which is needed only for the id and the map. The two key forms
// differ in length: 16 raw bytes make 24 Base64 characters, their 32 hex digits make 44.
FakeWeChatServer::Media FakeWeChatServer::AddMedia(const std::string& plain) {
  Media m;
  m.key = crypto::RandomBytes(16).value_or(std::string(16, 'k'));
  m.key_b64_of_hex = crypto::Base64Encode(crypto::HexEncode(m.key));
  m.key_b64_raw = crypto::Base64Encode(m.key);
  std::string enc = crypto::AesEcbEncrypt(m.key, plain).value_or("");
  std::lock_guard<std::mutex> l(mu_);
  // The space and the plus need percent-encoding in a query string, so the fixture exercises the
  // client's escaping; the slash also keeps it apart from the "dl-" names of uploads.
  m.param = "dl/fixture " + std::to_string(next_id_++) + "+x";
  downloads_[m.param] = std::move(enc);
  return m;
}

void FakeWeChatServer::SetUploadMode(UploadMode mode) {
  std::lock_guard<std::mutex> l(mu_);
  upload_mode_ = mode;
}

std::map<std::string, std::string> FakeWeChatServer::Uploads() const {
  std::lock_guard<std::mutex> l(mu_);
  return uploads_;
}

std::vector<FakeWeChatServer::Request> FakeWeChatServer::Requests() const {
  std::lock_guard<std::mutex> l(mu_);
  return requests_;
}

std::vector<FakeWeChatServer::Request> FakeWeChatServer::Requests(const std::string& path) const {
  std::lock_guard<std::mutex> l(mu_);
  std::vector<Request> out;
  for (const auto& r : requests_) {
    if (r.path == path) out.push_back(r);
  }
  return out;
}

// Counts over the whole history, so requests from before the call count towards n. A request is
// recorded before it is answered: true does not mean that the reply has gone out.
bool FakeWeChatServer::WaitForRequests(const std::string& path, size_t n,
                                       std::chrono::milliseconds timeout) const {
  std::unique_lock<std::mutex> l(mu_);
  return cv_.wait_for(l, timeout, [&] {
    return static_cast<size_t>(std::count_if(requests_.begin(), requests_.end(),
                                             [&](const Request& r) { return r.path == path; })) >= n;
  });
}

// Takes mu_ itself, so handlers must call it before they lock; the mutex is not recursive.
FakeWeChatServer::Request FakeWeChatServer::Record(const std::string& server,
                                                   const ServerRequest& req) {
  Request rec;
  rec.server = server;
  rec.method = req.method;
  rec.raw_path = req.path;
  rec.path = req.path;
  // With an API base of "/x", "/x/ilink/bot/getupdates" becomes "/ilink/bot/getupdates", the form
  // that scripts and waits are matched against.
  if (size_t at = req.path.find("/ilink/"); at != std::string::npos) rec.path = req.path.substr(at);
  for (const auto& [k, v] : req.query) rec.query[k] = v;
  rec.headers = req.headers;
  rec.body = req.body;
  // Parses without exceptions; a body that is not JSON comes back as "discarded" and is stored as
  // null instead.
  rec.json = json::parse(req.body, nullptr, false);
  if (rec.json.is_discarded()) rec.json = nullptr;
  std::lock_guard<std::mutex> l(mu_);
  requests_.push_back(rec);
  cv_.notify_all();
  return rec;
}

// Uses up one answer per call, in the order scripted, and returns false once the queue is empty so
// that the caller goes on to its default.
bool FakeWeChatServer::TakeScripted(const std::string& path, ServerResponse& resp) {
  auto it = scripts_.find(path);
  if (it == scripts_.end() || it->second.empty()) return false;
  Answer a = std::move(it->second.front());
  it->second.pop_front();
  resp.status = a.status;
  if (!a.json.is_null()) {
    resp.headers.Set("Content-Type", "application/json");
    resp.body = a.json.dump();
  } else {
    resp.body = a.body;
  }
  // Applied last, so a scripted Content-Type replaces the JSON one set above.
  for (const auto& [k, v] : a.headers) resp.headers.Set(k, v);
  return true;
}

void FakeWeChatServer::HandleAPI(ServerRequest& req, ServerResponse& resp) {
  Request rec = Record("api", req);
  std::unique_lock<std::mutex> l(mu_);
  if (TakeScripted(rec.path, resp)) return;
  if (rec.path == "/ilink/bot/get_bot_qrcode") {
    int64_t n = next_id_++;
    Write(resp, json{{"ret", 0},
                     {"qrcode", "code-" + std::to_string(n)},
                     {"qrcode_img_content", "https://login.example.invalid/qr?code=" + std::to_string(n)},
                     {"errmsg", ""}});
    return;
  }
  if (rec.path == "/ilink/bot/get_qrcode_status") {
    Write(resp, json{{"ret", 0}, {"status", "wait"}});
    return;
  }
  if (rec.path == "/ilink/bot/getupdates") {
    std::string cursor;
    // value() throws on anything but an object, hence the check before it; a missing or non-string
    // cursor reads from the start.
    if (rec.json.is_object() && rec.json.value("get_updates_buf", json()).is_string()) {
      cursor = rec.json["get_updates_buf"].get<std::string>();
    }
    // Clamped, so a cursor beyond the queue waits for the next message. With three messages, "c1"
    // returns the second and third along with "c3"; "c3" and "c9" both wait.
    size_t from = std::min(CursorCount(cursor), messages_.size());
    if (from == messages_.size()) {
      auto more = [&] { return stopping_ || messages_.size() > from; };
      // Waiting releases mu_, so AddMessage can get in. The queue only grows, so `from` stays a
      // valid index; on time-out the batch is empty and the cursor stands still.
      if (stall_) {
        cv_.wait_for(l, std::chrono::seconds(30), [&] { return more() || !stall_; });
      } else {
        cv_.wait_for(l, max_poll_wait_, more);
      }
    }
    json msgs = json::array();
    for (size_t i = from; i < messages_.size(); ++i) msgs.push_back(messages_[i]);
    Write(resp, json{{"ret", 0},
                     {"msgs", std::move(msgs)},
                     {"get_updates_buf", "c" + std::to_string(messages_.size())},
                     {"longpolling_timeout_ms", 35000}});
    return;
  }
  if (rec.path == "/ilink/bot/sendmessage") {
    Write(resp, json{{"ret", 0}});
    return;
  }
  if (rec.path == "/ilink/bot/getuploadurl") {
    std::string param = "up-" + std::to_string(next_id_++);
    // Without a string "aeskey" the parameter is still handed out, but an upload with it gets the
    // 400 for an unknown parameter.
    if (rec.json.is_object() && rec.json.value("aeskey", json()).is_string()) {
      upload_keys_[param] = crypto::HexDecode(rec.json["aeskey"].get<std::string>()).value_or("");
    }
    Write(resp, json{{"ret", 0}, {"upload_param", param}});
    return;
  }
  resp.status = 404;
  resp.body = "not found";
}

void FakeWeChatServer::HandleCDN(ServerRequest& req, ServerResponse& resp) {
  Request rec = Record("cdn", req);
  std::lock_guard<std::mutex> l(mu_);
  if (TakeScripted(rec.path, resp)) return;
  const std::string param = rec.query.count("encrypted_query_param") != 0
                                ? rec.query.at("encrypted_query_param")
                                : "";
  if (rec.path == "/c2c/upload") {
    if (upload_mode_ == UploadMode::kTooLarge) {
      resp.status = 413;
      resp.headers.Set("x-error-message", "file too large for the CDN");
      resp.body = "too large";
      return;
    }
    // A success without the "x-encrypted-param" header, which leaves the client no download
    // parameter.
    if (upload_mode_ == UploadMode::kNoParam) {
      resp.status = 200;
      resp.body = "accepted without a parameter";
      return;
    }
    auto key = upload_keys_.find(param);
    if (key == upload_keys_.end() || rec.query.count("filekey") == 0) {
      resp.status = 400;
      resp.headers.Set("x-error-message", "unknown upload parameter");
      return;
    }
    Result<std::string> plain = crypto::AesEcbDecrypt(key->second, rec.body);
    if (!plain) {
      resp.status = 400;
      resp.headers.Set("x-error-message", "decrypt: " + plain.error().message());
      return;
    }
    std::string dl = "dl-" + std::to_string(next_id_++);
    // Plain bytes go to the test through Uploads(), while the ciphertext is kept as received for
    // later downloads under the same parameter.
    uploads_[dl] = *plain;
    downloads_[dl] = rec.body;
    resp.status = 200;
    resp.headers.Set("x-encrypted-param", dl);
    return;
  }
  if (rec.path == "/c2c/download") {
    auto it = downloads_.find(param);
    if (it == downloads_.end()) {
      resp.status = 404;
      resp.body = "no such medium";
      return;
    }
    resp.status = 200;
    resp.headers.Set("Content-Type", "application/octet-stream");
    resp.body = it->second;
    return;
  }
  resp.status = 404;
  resp.body = "not found";
}

}  // namespace mavrel::fakes
