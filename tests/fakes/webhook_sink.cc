/*
 * Runs a loopback HTTP server that records the requests it receives and answers with the currently
 * set reply. Tests read the requests back through Requests or block in WaitForRequests; mu_ guards
 * the shared state and cv_ wakes the waiters.
 */
#include "tests/fakes/webhook_sink.h"

#include <utility>

namespace mavrel::fakes {

Result<std::unique_ptr<WebhookSink>> WebhookSink::Start() {
  std::unique_ptr<WebhookSink> sink(new WebhookSink());
  WebhookSink* raw = sink.get();
  MAVREL_ASSIGN_OR_RETURN(
      sink->server_,
      HttpServer::New({.host = "127.0.0.1", .port = 0},
                      [raw](ServerRequest& req, ServerResponse& resp) { raw->Handle(req, resp); }));
  MAVREL_RETURN_IF_ERROR(sink->server_->Start());
  return sink;
}

WebhookSink::~WebhookSink() {
  if (server_) server_->Stop(std::chrono::milliseconds(0));
}

std::string WebhookSink::URL() const { return server_->URL(); }

void WebhookSink::SetReply(WebhookReply reply) {
  std::lock_guard lock(mu_);
  reply_ = std::move(reply);
}

std::vector<WebhookRequest> WebhookSink::Requests() const {
  std::lock_guard lock(mu_);
  return requests_;
}

bool WebhookSink::WaitForRequests(size_t n, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(mu_);
  return cv_.wait_for(lock, timeout, [&] { return requests_.size() >= n; });
}

void WebhookSink::Handle(ServerRequest& req, ServerResponse& resp) {
  WebhookReply reply;
  {
    std::lock_guard lock(mu_);
    requests_.push_back({req.method, req.path, req.headers, req.body});
    // Copied under the lock, so a later SetReply does not alter an answer in progress and the
    // delay below runs unlocked.
    reply = reply_;
  }
  // Waiters wake before the delay, so a test can see a request whose answer is still held back.
  cv_.notify_all();
  if (reply.delay.count() > 0) req.context.WaitFor(reply.delay);
  resp.status = reply.status;
  if (!reply.body.empty()) {
    resp.headers.Set("Content-Type", reply.content_type);
    resp.body = reply.body;
  }
}

}  // namespace mavrel::fakes
