// WebhookSink: a loopback HTTP server for tests that records every request posted to it and
// answers each with the current reply (default 200 with an empty JSON object).
//
//   MAVREL_ASSIGN_OR_RETURN(auto sink, fakes::WebhookSink::Start());
//   sink->SetReply({.status = 500});
//   ... post to sink->URL() + "/hook" ...
//   sink->WaitForRequests(1);  sink->Requests()[0].body
//
// Thread-safe: every method may be called from any thread while requests are served.
#ifndef MAVREL_TESTS_FAKES_WEBHOOK_SINK_H_
#define MAVREL_TESTS_FAKES_WEBHOOK_SINK_H_

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "src/base/error.h"
#include "src/base/http_client.h"
#include "src/base/http_server.h"

namespace mavrel::fakes {

// One recorded request.
struct WebhookRequest {
  std::string method;
  std::string path;
  HttpHeaders headers;
  std::string body;
};

// What the sink answers.
struct WebhookReply {
  int status = 200;
  std::string body = "{}";
  std::string content_type = "application/json";
  // Held back this long before answering (ends early when the sink stops).
  std::chrono::milliseconds delay{0};
};

class WebhookSink {
 public:
  // Listens on 127.0.0.1 on a free port.
  static Result<std::unique_ptr<WebhookSink>> Start();
  ~WebhookSink();
  WebhookSink(const WebhookSink&) = delete;
  WebhookSink& operator=(const WebhookSink&) = delete;

  // "http://127.0.0.1:<port>".
  std::string URL() const;
  void SetReply(WebhookReply reply);
  std::vector<WebhookRequest> Requests() const;
  // Waits until at least `n` requests were recorded; false on time-out.
  bool WaitForRequests(size_t n, std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;

 private:
  WebhookSink() = default;
  void Handle(ServerRequest& req, ServerResponse& resp);

  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  std::vector<WebhookRequest> requests_;  // GUARDED_BY(mu_)
  WebhookReply reply_;                    // GUARDED_BY(mu_)
  std::unique_ptr<HttpServer> server_;    // set once by Start
};

}  // namespace mavrel::fakes

#endif  // MAVREL_TESTS_FAKES_WEBHOOK_SINK_H_
