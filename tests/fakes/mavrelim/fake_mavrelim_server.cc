/*
 * Plays a scripted MavrelIM service over loopback HTTP and WebSocket and records what its client
 * sends. HandleREST receives the requests and splits them by path into the event stream, media
 * files and the enveloped API. A new stream gets "connected" and a replay from events_ before it
 * joins sessions_, the list AddEvent pushes later events to. The test thread and the server's
 * threads share scripts and records under mu_, and the getters hand out copies.
 */
#include "tests/fakes/mavrelim/fake_mavrelim_server.h"

#include <algorithm>
#include <utility>

namespace mavrel::fakes {
namespace {

using nlohmann::json;

constexpr char kPrefix[] = "/api/v1/mavrel-api";

// A `seq` of 0 means the frame has no number and the key is left out, as in "connected" or a pong
// sent before the first event. Event numbers start at 1, so an event keeps its number.
std::string Frame(const std::string& type, const json& data, uint64_t seq) {
  json f = {{"type", type}, {"data", data}};
  if (seq != 0) f["seq"] = seq;
  return f.dump();
}

std::string Envelope(const json& data) {
  return json{{"success", true}, {"data", data}, {"error", ""}}.dump();
}

std::string ErrorEnvelope(const std::string& detail) {
  return json{{"success", false}, {"data", nullptr}, {"error", detail}}.dump();
}

// The single file part of a multipart body.
FakeMavrelIMServer::Upload ParseUpload(const std::string& content_type, const std::string& body) {
  FakeMavrelIMServer::Upload up;
  size_t b = content_type.find("boundary=");
  // Nothing is stored until the boundary, the header end and the closing delimiter are all found,
  // so a malformed body gives an empty Upload, not a half-filled one.
  if (b == std::string::npos) return up;
  // In the body a delimiter is the declared boundary with two dashes in front: "boundary=XY" is
  // searched for as "--XY".
  std::string boundary = "--" + content_type.substr(b + 9);
  size_t start = body.find(boundary);
  if (start == std::string::npos) return up;
  size_t header_end = body.find("\r\n\r\n", start);
  if (header_end == std::string::npos) return up;
  std::string headers = body.substr(start, header_end - start);
  size_t data_start = header_end + 4;
  // The line break before the closing delimiter belongs to the delimiter. Searching for both
  // together keeps it out of the data, while a line break the file itself ends with stays in.
  size_t end = body.find("\r\n" + boundary, data_start);
  if (end == std::string::npos) return up;
  up.data = body.substr(data_start, end - data_start);
  if (size_t f = headers.find("filename=\""); f != std::string::npos) {
    size_t e = headers.find('"', f + 10);
    up.file_name = headers.substr(f + 10, e - f - 10);
  }
  if (size_t c = headers.find("Content-Type: "); c != std::string::npos) {
    // The header block was cut before its blank line, so its last header has no line break after
    // it. If that is Content-Type, `e` is npos and substr takes the rest.
    size_t e = headers.find("\r\n", c);
    up.content_type = headers.substr(c + 14, e == std::string::npos ? e : e - c - 14);
  }
  return up;
}

}  // namespace

Result<std::unique_ptr<FakeMavrelIMServer>> FakeMavrelIMServer::Start(std::string token) {
  std::unique_ptr<FakeMavrelIMServer> fake(new FakeMavrelIMServer(std::move(token)));
  // The handler keeps this raw pointer. It stays valid when `fake` is returned, because moving the
  // unique_ptr does not move the object.
  FakeMavrelIMServer* raw = fake.get();
  auto server = HttpServer::New({.host = "127.0.0.1", .port = 0, .threads = 8},
                                [raw](ServerRequest& req, ServerResponse& resp) {
                                  raw->HandleREST(req, resp);
                                });
  if (!server) return Fail(server.error());
  fake->server_ = std::move(*server);
  MAVREL_RETURN_IF_ERROR(fake->server_->Start());
  return fake;
}

// server_ is declared before mu_ and the records, so plain member destruction would remove those
// first. Resetting it here makes the server go while they still exist.
FakeMavrelIMServer::~FakeMavrelIMServer() {
  DropConnections();
  server_.reset();
}

std::string FakeMavrelIMServer::base_url() const {
  return "http://127.0.0.1:" + std::to_string(server_->port());
}

void FakeMavrelIMServer::SetConnected(json data) {
  std::lock_guard l(mu_);
  connected_ = std::move(data);
}

uint64_t FakeMavrelIMServer::AddEvent(const std::string& type, json data) {
  std::vector<std::shared_ptr<WebSocketSession>> live;
  std::string text;
  uint64_t seq;
  {
    std::lock_guard l(mu_);
    // Numbering, storing and copying the session list share one lock, so a stream that connects
    // meanwhile either replays this event or is in `live`, not both.
    seq = next_seq_++;
    text = Frame(type, data, seq);
    events_.emplace_back(seq, text);
    live = sessions_;
  }
  for (auto& s : live) (void)s->Send(text);
  return seq;
}

void FakeMavrelIMServer::SetAnswerPings(bool answer) {
  std::lock_guard l(mu_);
  answer_pings_ = answer;
}

void FakeMavrelIMServer::SetRefuseStreams(bool refuse) {
  std::lock_guard l(mu_);
  refuse_streams_ = refuse;
}

void FakeMavrelIMServer::DropConnections() {
  std::vector<std::shared_ptr<WebSocketSession>> live;
  {
    std::lock_guard l(mu_);
    // Swapping empties sessions_ under the lock and leaves the closing for after it. events_ is
    // kept, so a client that reconnects with its last number gets what it missed.
    live.swap(sessions_);
  }
  for (auto& s : live) s->Close(1001, "going away");
}

void FakeMavrelIMServer::AddConversation(const std::string& id, int64_t type) {
  std::lock_guard l(mu_);
  conversations_[id] = type;
}

std::string FakeMavrelIMServer::AddMedia(const std::string& name, std::string content) {
  std::lock_guard l(mu_);
  media_[name] = std::move(content);
  // Calling base_url under mu_ works because it takes no lock itself; mu_ is not recursive.
  return base_url() + "/media/" + name;
}

void FakeMavrelIMServer::SetGetAnswer(const std::string& path, json data) {
  std::lock_guard l(mu_);
  get_answers_[path] = std::move(data);
}

void FakeMavrelIMServer::InjectFailure(const std::string& path, Failure failure) {
  std::lock_guard l(mu_);
  failures_[path].push_back(std::move(failure));
}

std::vector<json> FakeMavrelIMServer::Frames() const {
  std::lock_guard l(mu_);
  return frames_;
}

std::vector<json> FakeMavrelIMServer::Frames(const std::string& type) const {
  std::lock_guard l(mu_);
  std::vector<json> out;
  for (const auto& f : frames_) {
    if (f.value("type", "") == type) out.push_back(f);
  }
  return out;
}

std::vector<FakeMavrelIMServer::RestRequest> FakeMavrelIMServer::Requests() const {
  std::lock_guard l(mu_);
  return requests_;
}

std::vector<FakeMavrelIMServer::Upload> FakeMavrelIMServer::Uploads() const {
  std::lock_guard l(mu_);
  return uploads_;
}

std::vector<uint64_t> FakeMavrelIMServer::HandshakeSeqs() const {
  std::lock_guard l(mu_);
  return handshake_seqs_;
}

std::vector<std::string> FakeMavrelIMServer::StreamQueries() const {
  std::lock_guard l(mu_);
  return stream_queries_;
}

size_t FakeMavrelIMServer::MediaRequests() const {
  std::lock_guard l(mu_);
  return media_requests_;
}

bool FakeMavrelIMServer::WaitFor(const std::function<bool()>& pred,
                                 std::chrono::milliseconds timeout) const {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < deadline) {
    // `pred` runs without mu_ held, so it may call the getters, which lock it.
    if (pred()) return true;
    std::unique_lock l(mu_);
    // A change between the check and this wait would go unnoticed, so the wait is cut to 20 ms and
    // `pred` is tried again.
    cv_.wait_for(l, std::chrono::milliseconds(20));
  }
  return pred();
}

void FakeMavrelIMServer::HandleREST(ServerRequest& req, ServerResponse& resp) {
  if (req.path == "/ws/mavrel") {
    uint64_t last_seq = 0;
    {
      std::lock_guard l(mu_);
      // Recorded before the checks below, so refused and unauthorized attempts are listed too;
      // handshake_seqs_ gets accepted ones only.
      stream_queries_.push_back(req.raw_query);
      Notify();
      if (refuse_streams_) {
        resp.status = 503;
        resp.body = "unavailable";
        return;
      }
    }
    if (req.Query("token") != token_) {
      resp.status = 401;
      resp.body = "unauthorized";
      return;
    }
    try {
      last_seq = std::stoull(req.Query("last_seq"));
    } catch (...) {
      resp.status = 400;
      resp.body = "bad last_seq";
      return;
    }
    if (!req.IsWebSocketUpgrade()) {
      resp.status = 400;
      return;
    }
    resp.AcceptWebSocket([this, last_seq](std::shared_ptr<WebSocketSession> s) {
      // The handler belongs to the session itself. A shared_ptr captured in it would make the
      // session keep itself alive.
      std::weak_ptr<WebSocketSession> weak = s;
      s->OnMessage([this, weak](std::string_view data, bool) {
        json f = json::parse(data, nullptr, false);
        bool pong = false;
        uint64_t seq = 0;
        {
          std::lock_guard l(mu_);
          frames_.push_back(f);
          // Unparsable text becomes a discarded value and is recorded as well. is_object has to be
          // tested first, because value() throws on other kinds.
          pong = f.is_object() && f.value("type", "") == "ping" && answer_pings_;
          // The pong carries the newest event's number: after three events next_seq_ is 4 and the
          // pong says 3.
          if (pong) seq = next_seq_ - 1;
          Notify();
        }
        if (auto live = weak.lock(); live && pong) {
          (void)live->Send(Frame("pong", json::object(), seq));
        }
      });
      // "connected" and the replay are queued before the session can receive live events.
      std::lock_guard l(mu_);
      // mu_ stays held until the session is listed, so AddEvent cannot slip in between. With
      // `last_seq` 2 and three stored events, only the third is replayed.
      handshake_seqs_.push_back(last_seq);
      (void)s->Send(Frame("connected", connected_, 0));
      for (const auto& [seq, text] : events_) {
        if (seq > last_seq) (void)s->Send(text);
      }
      sessions_.push_back(s);
      Notify();
    });
    return;
  }

  resp.headers.Set("Content-Type", "application/json");
  if (req.path.starts_with("/media/")) {
    std::lock_guard l(mu_);
    ++media_requests_;
    Notify();
    auto it = media_.find(req.path.substr(7));
    if (it == media_.end()) {
      resp.status = 404;
      resp.body = "not found";
      return;
    }
    resp.headers.Set("Content-Type", "application/octet-stream");
    resp.body = it->second;
    return;
  }
  if (!req.path.starts_with(kPrefix)) {
    resp.status = 404;
    resp.body = "404 page not found";
    return;
  }
  RestRequest rec;
  rec.method = req.method;
  rec.path = req.path.substr(sizeof(kPrefix) - 1);
  rec.raw_query = req.raw_query;
  rec.authorization = req.headers.GetOr("Authorization");
  rec.content_type = req.headers.GetOr("Content-Type");
  if (!rec.content_type.starts_with("multipart/")) rec.body = json::parse(req.body, nullptr, false);

  std::lock_guard l(mu_);
  // Recorded before the token check, so Requests() also shows calls answered with 401 or an
  // injected failure.
  requests_.push_back(rec);
  Notify();
  if (rec.authorization != "Bearer " + token_) {
    resp.status = 401;
    resp.body = ErrorEnvelope("unauthorized");
    return;
  }
  // Unauthorized calls have already returned and do not use up a failure. Failures outrank
  // SetGetAnswer, which outranks the built-in answers.
  if (auto it = failures_.find(rec.path); it != failures_.end() && !it->second.empty()) {
    Failure& f = it->second.front();
    resp.status = f.status;
    resp.body = f.body;
    // With `times` 2 the entry serves two calls and is then removed; 0 still serves one. `f`
    // dangles after the pop, so status and body are copied first.
    if (--f.times <= 0) it->second.pop_front();
    return;
  }
  if (auto it = get_answers_.find(rec.path); rec.method == "GET" && it != get_answers_.end()) {
    resp.body = Envelope(it->second);
    return;
  }
  if (rec.method == "POST" && rec.path == "/messages/send") {
    json msg = rec.body;
    if (!msg.is_object()) {
      resp.status = 400;
      resp.body = ErrorEnvelope("invalid body");
      return;
    }
    // The answer is the client's own message with an id added, counting up from 5000.
    msg["id"] = next_message_id_++;
    resp.body = Envelope(msg);
    return;
  }
  if (rec.method == "POST" && rec.path == "/upload") {
    Upload up = ParseUpload(rec.content_type, req.body);
    uploads_.push_back(up);
    // The upload is already in the list, so numbering starts at "file-1" and "up-1".
    resp.body = Envelope(json{{"file_id", "file-" + std::to_string(uploads_.size())},
                              {"url", base_url() + "/media/up-" + std::to_string(uploads_.size())},
                              {"filename", up.file_name},
                              {"size", up.data.size()},
                              {"mime_type", up.content_type}});
    return;
  }
  if (rec.method == "GET" && rec.path == "/conversations") {
    json list = json::array();
    for (const auto& [id, type] : conversations_) list.push_back({{"id", id}, {"type", type}});
    resp.body = Envelope(list);
    return;
  }
  if (rec.method == "GET" && rec.path.starts_with("/conversations/")) {
    std::string id = rec.path.substr(15);
    auto it = conversations_.find(id);
    if (it == conversations_.end()) {
      resp.status = 404;
      resp.body = ErrorEnvelope("not found");
      return;
    }
    resp.body = Envelope(json{{"id", id}, {"type", it->second}, {"name", id}});
    return;
  }
  if (rec.method == "GET" && rec.path == "/messages") {
    resp.body = Envelope(json::array());
    return;
  }
  resp.status = 404;
  resp.body = ErrorEnvelope("not found");
}

}  // namespace mavrel::fakes
