#include "tests/fakes/telegram/fake_telegram_server.h"

#include <algorithm>
#include <utility>

namespace mavrel::fakes {
namespace {

using nlohmann::json;

std::string Envelope(const json& result) { return json{{"ok", true}, {"result", result}}.dump(); }

// Builds the body only; the caller has to set the matching HTTP status on the response itself.
std::string ErrorEnvelope(int code, const std::string& description) {
  return json{{"ok", false}, {"error_code", code}, {"description", description}}.dump();
}

// Splits a multipart/form-data body into text fields and file parts.
void ParseMultipart(const std::string& content_type, const std::string& body,
                    FakeTelegramServer::Request* out) {
  size_t b = content_type.find("boundary=");
  if (b == std::string::npos) return;
  // Delimiters in the body carry two more dashes than the header's value: "boundary=X" gives
  // "--X", and the closing one reads "--X--", which ends the loop below.
  std::string boundary = "--" + content_type.substr(b + 9);
  size_t pos = body.find(boundary);
  while (pos != std::string::npos) {
    pos += boundary.size();
    if (body.compare(pos, 2, "--") == 0) break;
    pos += 2;  // CRLF
    size_t header_end = body.find("\r\n\r\n", pos);
    if (header_end == std::string::npos) break;
    std::string headers = body.substr(pos, header_end - pos);
    size_t data_start = header_end + 4;
    // The CRLF before a delimiter belongs to the delimiter, so searching for both together keeps
    // it out of the part's data.
    size_t next = body.find("\r\n" + boundary, data_start);
    if (next == std::string::npos) break;
    std::string data = body.substr(data_start, next - data_start);
    auto attr = [&](const std::string& key) -> std::optional<std::string> {
      size_t k = headers.find(key + "=\"");
      if (k == std::string::npos) return std::nullopt;
      size_t start = k + key.size() + 2;
      size_t end = headers.find('"', start);
      return headers.substr(start, end - start);
    };
    std::string name = attr("name").value_or("");
    if (auto filename = attr("filename")) {
      std::string ct;
      if (size_t c = headers.find("Content-Type: "); c != std::string::npos) {
        size_t e = headers.find("\r\n", c);
        // The header block was cut before its final CRLF, so a Content-Type on the last line has
        // no line end and runs to the end of the text.
        ct = headers.substr(c + 14, e == std::string::npos ? std::string::npos : e - c - 14);
      }
      out->files[name] = {*filename, ct, data};
    } else {
      out->fields[name] = data;
    }
    // Skips only the CRLF, leaving pos on the next delimiter, where the loop expects it.
    pos = next + 2;
  }
}

}  // namespace

Result<std::unique_ptr<FakeTelegramServer>> FakeTelegramServer::Start(std::string token) {
  std::unique_ptr<FakeTelegramServer> fake(new FakeTelegramServer(token));
  // Creating the empty queue is what registers a token: Handle accepts just the tokens that are
  // keys of updates_.
  fake->updates_[token];
  FakeTelegramServer* raw = fake.get();
  // Port 0 lets the system choose a free port, which base_url reads back. The handler may keep the
  // raw pointer because moving the unique_ptr does not move the object.
  auto server = HttpServer::New({.host = "127.0.0.1", .port = 0, .threads = 8},
                                [raw](ServerRequest& req, ServerResponse& resp) {
                                  raw->Handle(req, resp);
                                });
  if (!server) return Fail(server.error());
  fake->server_ = std::move(*server);
  MAVREL_RETURN_IF_ERROR(fake->server_->Start());
  return fake;
}

FakeTelegramServer::~FakeTelegramServer() {
  {
    std::lock_guard<std::mutex> l(mu_);
    stopping_ = true;
    cv_.notify_all();
  }
  // Runs after the lock is released, since a handler woken from its long poll needs mu_ again to
  // finish, and while the members that handlers use still exist.
  server_.reset();
}

std::string FakeTelegramServer::base_url() const {
  return "http://127.0.0.1:" + std::to_string(server_->port());
}

void FakeTelegramServer::AddToken(std::string token) {
  std::lock_guard<std::mutex> l(mu_);
  updates_[std::move(token)];
}

void FakeTelegramServer::AddUpdate(json update) { AddUpdate(token_, std::move(update)); }

void FakeTelegramServer::AddUpdate(const std::string& token, json update) {
  std::lock_guard<std::mutex> l(mu_);
  // at() throws for a token that was never registered, rather than adding a queue for it.
  updates_.at(token).push_back(std::move(update));
  cv_.notify_all();
}

void FakeTelegramServer::InjectFailure(const std::string& method, Failure failure) {
  std::lock_guard<std::mutex> l(mu_);
  failures_[method].push_back(std::move(failure));
}

void FakeTelegramServer::SetResult(const std::string& method, json result) {
  std::lock_guard<std::mutex> l(mu_);
  results_[method] = std::move(result);
}

void FakeTelegramServer::AddFile(const std::string& file_id, const std::string& file_path,
                                 std::string content) {
  std::lock_guard<std::mutex> l(mu_);
  file_paths_[file_id] = file_path;
  // Content is keyed without leading slashes, so "/docs/a.txt" is served as "docs/a.txt" after the
  // "/file/bot<token>/" prefix.
  std::string key = file_path;
  while (!key.empty() && key.front() == '/') key.erase(0, 1);
  file_content_[key] = std::move(content);
}

void FakeTelegramServer::SetMaxPollWait(std::chrono::milliseconds wait) {
  std::lock_guard<std::mutex> l(mu_);
  max_poll_wait_ = wait;
}

std::vector<FakeTelegramServer::Request> FakeTelegramServer::Requests() const {
  std::lock_guard<std::mutex> l(mu_);
  return requests_;
}

std::vector<FakeTelegramServer::Request> FakeTelegramServer::Requests(
    const std::string& method) const {
  std::lock_guard<std::mutex> l(mu_);
  std::vector<Request> out;
  for (const auto& r : requests_) {
    if (r.method == method) out.push_back(r);
  }
  return out;
}

bool FakeTelegramServer::WaitForRequests(const std::string& method, size_t n,
                                         std::chrono::milliseconds timeout) const {
  std::unique_lock<std::mutex> l(mu_);
  // Requests recorded before the call count too, so this returns at once if n is already reached;
  // on timeout it returns false.
  return cv_.wait_for(l, timeout, [&] {
    return static_cast<size_t>(std::count_if(requests_.begin(), requests_.end(),
                                             [&](const Request& r) { return r.method == method; })) >= n;
  });
}

void FakeTelegramServer::Handle(ServerRequest& req, ServerResponse& resp) {
  resp.headers.Set("Content-Type", "application/json");
  Request rec;
  rec.http_method = req.method;
  rec.path = req.path;
  rec.content_type = req.headers.GetOr("Content-Type");
  rec.body = req.body;
  std::string bot_prefix, file_prefix;
  bool is_file = false;
  {
    std::lock_guard<std::mutex> l(mu_);
    for (const auto& [token, queue] : updates_) {
      // The trailing slash keeps one token from matching another that it begins: "/bot12/" does
      // not match "/bot123/getMe".
      if (req.path.starts_with("/bot" + token + "/")) {
        rec.token = token;
      } else if (req.path.starts_with("/file/bot" + token + "/")) {
        rec.token = token;
        is_file = true;
      }
    }
  }
  bot_prefix = "/bot" + rec.token + "/";
  file_prefix = "/file/bot" + rec.token + "/";
  if (rec.token.empty()) {
    // Requests without a known token are recorded under this name, and return before injected
    // failures or fixed results are looked at.
    rec.method = "unauthorized";
    {
      std::lock_guard<std::mutex> l(mu_);
      requests_.push_back(rec);
      cv_.notify_all();
    }
    resp.status = 401;
    resp.body = ErrorEnvelope(401, "Unauthorized");
    return;
  }
  // Downloads share the name "file", so a failure injected for "file" hits whichever path is
  // fetched.
  rec.method = is_file ? "file" : req.path.substr(bot_prefix.size());
  if (rec.content_type.starts_with("application/json")) {
    // Parsing without exceptions yields a discarded value for malformed JSON, so the request is
    // still recorded.
    rec.json = json::parse(req.body, nullptr, false);
  } else if (rec.content_type.starts_with("multipart/form-data")) {
    ParseMultipart(rec.content_type, req.body, &rec);
  }
  std::unique_lock<std::mutex> l(mu_);
  requests_.push_back(rec);
  cv_.notify_all();
  if (auto it = failures_.find(rec.method); it != failures_.end() && !it->second.empty()) {
    Failure& f = it->second.front();
    resp.status = f.status;
    resp.body = f.body;
    // With times 2, the first call leaves 1 and the second reaches 0 and removes the entry, so the
    // next queued failure takes over.
    if (--f.times <= 0) it->second.pop_front();
    return;
  }
  if (is_file) {
    auto it = file_content_.find(req.path.substr(file_prefix.size()));
    if (it == file_content_.end()) {
      resp.status = 404;
      resp.body = ErrorEnvelope(404, "Not Found");
      return;
    }
    resp.headers.Set("Content-Type", "application/octet-stream");
    resp.body = it->second;
    return;
  }
  if (auto it = results_.find(rec.method); it != results_.end()) {
    resp.body = Envelope(it->second);
    return;
  }
  if (rec.method == "getUpdates") {
    int64_t offset = rec.json.value("offset", int64_t{0});
    int64_t timeout_s = rec.json.value("timeout", int64_t{0});
    // The shorter limit wins: a timeout of 30 seconds under a 200 ms cap waits 200 ms, and a
    // timeout of 0 does not wait.
    auto wait = std::min<std::chrono::milliseconds>(max_poll_wait_,
                                                    std::chrono::seconds(timeout_s));
    std::deque<json>& updates = updates_.at(rec.token);
    // The offset confirms older updates: with 5, 6, 7 queued, offset 6 drops 5 and returns 6 and
    // 7. Dropping stops at the first id not below the offset, so updates should be queued in
    // ascending order.
    auto forget = [&] {
      while (!updates.empty() && updates.front().value("update_id", int64_t{0}) < offset) {
        updates.pop_front();
      }
    };
    forget();
    if (updates.empty()) {
      // Waiting releases mu_, so AddUpdate and other handlers can proceed. Updates that arrive
      // meanwhile may lie below the offset, hence the second forget.
      cv_.wait_for(l, wait, [&] { return stopping_ || !updates.empty(); });
      forget();
    }
    json batch = json::array();
    // Copied, not removed: the same updates are sent again until a later call's offset passes
    // them.
    for (const auto& u : updates) batch.push_back(u);
    resp.body = Envelope(batch);
    return;
  }
  if (rec.method == "getFile") {
    std::string id = rec.json.value("file_id", "");
    auto it = file_paths_.find(id);
    if (it == file_paths_.end()) {
      resp.status = 400;
      resp.body = ErrorEnvelope(400, "Bad Request: invalid file_id");
      return;
    }
    resp.body = Envelope(json{{"file_id", id}, {"file_unique_id", "u" + id},
                              {"file_size", file_content_[it->second].size()},
                              {"file_path", it->second}});
    return;
  }
  if (rec.method.starts_with("send")) {
    // Ids come from one counter shared by all tokens and all "send" methods, and rise by one per
    // call.
    resp.body = Envelope(json{{"message_id", next_message_id_++}});
    return;
  }
  resp.body = Envelope(true);
}

}  // namespace mavrel::fakes
