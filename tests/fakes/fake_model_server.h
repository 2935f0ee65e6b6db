// FakeModelServer: a scriptable model service on 127.0.0.1 for tests. It speaks the OpenAI
// chat completions format (any path ending in "/chat/completions", which also serves the
// Ollama adapter), the OpenAI responses format ("/responses") and the Anthropic messages format
// ("/messages"), each as a whole JSON answer or, when the request body has "stream": true, as
// server-sent events in that format. Paths ending in "/embeddings" answer the embeddings format
// (each input from a per-test table of vectors, else a deterministic hash vector) and paths
// ending in "/rerank" the rerank format ("results" with "index" and "relevance_score"). A GET of
// a path ending in "/models" answers a scripted model list. Every request is recorded; each call takes the next
// enqueued Script, or the default one when the queue is empty.
//
//   MAVREL_ASSIGN_OR_RETURN(auto fake, fakes::FakeModelServer::Start());
//   fake->Enqueue({.text = "hello", .tool_calls = {{"call_1", "lookup", R"({"q":"x"})"}}});
//   fake->Enqueue({.status = 429});
//   fake->Enqueue({.stall_before_headers = true});
//   client = NewOpenAIClient(fake->BaseURL() + "/v1", "key");
//   ... fake->Requests()[0].json["model"] ...
//
// Stalls end at once when the server stops (Stop or the destructor), when the request's
// context is cancelled, or after Script::max_stall; the connection is then dropped, so a
// stalled call never looks like a complete answer.
//
// Thread-safe: every method may be called from any thread while requests are served.
#ifndef MAVREL_TESTS_FAKES_FAKE_MODEL_SERVER_H_
#define MAVREL_TESTS_FAKES_FAKE_MODEL_SERVER_H_

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "src/base/context.h"
#include "src/base/error.h"
#include "src/base/http_client.h"
#include "src/base/http_server.h"

namespace mavrel::fakes {

// A native tool call of a scripted answer; `arguments` is JSON text.
struct FakeToolCall {
  std::string id;
  std::string name;
  std::string arguments;
};

// What the server does for one call. The defaults give a plain 200 answer "ok".
struct Script {
  // The answer text (may hold a text-protocol tool call: it is just text).
  std::string text = "ok";
  // Native tool calls, in the format of the wire (Anthropic gets parsed "input" objects).
  std::vector<FakeToolCall> tool_calls;
  // Stream: the text in these pieces (default: pieces of at most 16 bytes).
  std::vector<std::string> text_chunks;
  // The finish reason in the wire's own words ("" = "stop"/"tool_calls", "completed",
  // "end_turn"/"tool_use" as the answer has tool calls). For responses, "incomplete" sets
  // the answer's status.
  std::string finish_reason;
  // The model reported back ("" = the request's "model").
  std::string model;
  // "/rerank": the relevance score of each document in input order (default: 1 - i/n).
  std::vector<double> rerank_scores;
  int64_t input_tokens = 11;
  int64_t output_tokens = 7;

  // A status other than 200 answers with `error_body` (default: the wire's error object).
  int status = 200;
  std::string error_body;
  // Sent with the answer besides the generated fields (a "Location" for a redirect, say).
  HttpHeaders headers;
  // Whole answer: this body verbatim instead of the generated one (with `status`).
  std::optional<std::string> raw_body;
  // Stream: these lines verbatim instead of the generated events, each followed by "\n"
  // (write "data: {...}", "event: x", ": comment", "data: [DONE]" as needed).
  std::optional<std::vector<std::string>> raw_lines;

  // Wait this long before answering (interruptible like a stall).
  std::chrono::milliseconds latency{0};
  // Never send the headers.
  bool stall_before_headers = false;
  // After this many body lines (0: right after the headers), send nothing more. A whole
  // answer counts its body as one line: 0 stalls before the body, 1 after the first half of it.
  std::optional<int> stall_after_lines;
  // After this many body lines, drop the connection (0: right after the headers; a whole
  // answer sends the first half of its body when this is 1).
  std::optional<int> close_after_lines;
  // Stream: pause between two lines.
  std::chrono::milliseconds line_delay{0};
  // While stalled after the headers: this text every `trickle_every` (SSE keep-alive comments,
  // spaces), so that the connection never goes quiet though no content comes.
  std::string trickle;
  std::chrono::milliseconds trickle_every{0};
  // Upper bound of any stall or latency.
  std::chrono::milliseconds max_stall{std::chrono::seconds(20)};
};

// What a GET ".../models" answers (model discovery), in each provider's list format.
enum class ModelListShape {
  kOpenAI,     // {"object":"list","data":[{"id":...,"object":"model",...}]}
  kAnthropic,  // {"data":[{"type":"model","id":...}],"has_more":false,...}; 401 without the
               // "x-api-key" and "anthropic-version" headers
  kOllama,     // {"models":[{"name":...,"model":...}]}
};
struct ModelList {
  ModelListShape shape = ModelListShape::kOpenAI;
  std::vector<std::string> ids;
  // A status other than 200 answers with `error_body` (default: an OpenAI-style error object).
  int status = 200;
  std::string error_body;
  // This body verbatim instead of the generated one (with `status`).
  std::optional<std::string> raw_body;
};

// A request as received.
struct RecordedRequest {
  std::string method;
  std::string path;
  HttpHeaders headers;
  std::string body;
  nlohmann::json json;  // the parsed body, or null when it is not JSON
};

class FakeModelServer {
 public:
  struct Options {
    int threads = 16;  // handlers that stall hold a thread each
    size_t max_body_bytes = 32 << 20;  // larger request bodies: 413
  };

  // Binds 127.0.0.1 on a free port and starts serving.
  static Result<std::unique_ptr<FakeModelServer>> Start(Options options);
  static Result<std::unique_ptr<FakeModelServer>> Start() { return Start(Options{}); }
  ~FakeModelServer();
  FakeModelServer(const FakeModelServer&) = delete;
  FakeModelServer& operator=(const FakeModelServer&) = delete;

  // Ends every stall and stops the server; its port then refuses connections. Idempotent.
  void Stop();

  // "http://127.0.0.1:<port>", without a trailing "/".
  std::string BaseURL() const;
  int port() const;

  // "/embeddings": the vector answered for `text` (instead of the hash vector).
  void SetEmbedding(std::string text, std::vector<float> vector);
  // The length of the hash vectors when the request asks for no "dimensions" (default 8).
  void SetEmbeddingDimensions(int dimensions);
  // The hash vector of `text`: deterministic, never all zero.
  static std::vector<float> HashVector(std::string_view text, int dimensions);

  // Adds a script for a later call (first in, first out).
  void Enqueue(Script script);
  // Adds a script for the first later call whose request `matches` accepts; such a rule is
  // used once and goes before the queue. Several model users (chains thinking in loops of their
  // own) then each get the answer meant for what they were shown, whatever order they call in.
  // `matches` runs under the server's lock: it must not call back into the server.
  void EnqueueWhen(std::function<bool(const RecordedRequest&)> matches, Script script);
  // The script used when the queue is empty.
  void SetDefault(Script script);
  // The script used, instead of the default, for every request that `matches` accepts while
  // the queue is empty (a provider that is always slow, say); the last one given for a request
  // wins. `matches` runs under the server's lock: it must not call back into the server.
  void SetDefaultWhen(std::function<bool(const RecordedRequest&)> matches, Script script);
  // Adds an answer for a later GET ".../models" (first in, first out; its own queue). With
  // none queued, the last one given answers again; before any, such a GET gets a 404.
  void EnqueueModelList(ModelList list);
  // Drops the queued scripts, the rules and the recorded requests.
  void Reset();

  std::vector<RecordedRequest> Requests() const;
  size_t RequestCount() const;
  // The last recorded request; REQUIRES: RequestCount() > 0.
  RecordedRequest LastRequest() const;
  // Waits until at least `n` requests have arrived; false on time-out.
  bool WaitForRequests(size_t n, std::chrono::milliseconds timeout) const;

 private:
  FakeModelServer() = default;
  void Serve(ServerRequest& req, ServerResponse& resp);
  void ServeModelList(ServerRequest& req, ServerResponse& resp);
  // Waits `d` unless the server stops or `ctx` ends first; false when cut short.
  bool Sleep(const Context& ctx, std::chrono::milliseconds d);
  Script NextScript(const RecordedRequest& request);
  std::string EmbeddingsBody(const nlohmann::json& request);

  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  bool stopping_ = false;                 // GUARDED_BY(mu_)
  std::deque<Script> queue_;              // GUARDED_BY(mu_)
  struct Rule {
    std::function<bool(const RecordedRequest&)> matches;
    Script script;
  };
  std::deque<Rule> rules_;                // GUARDED_BY(mu_)
  Script default_script_;                 // GUARDED_BY(mu_)
  std::vector<Rule> defaults_;            // GUARDED_BY(mu_); standing, newest last
  std::vector<RecordedRequest> requests_; // GUARDED_BY(mu_)
  uint64_t next_id_ = 0;                  // GUARDED_BY(mu_)
  std::map<std::string, std::vector<float>> embeddings_;  // GUARDED_BY(mu_)
  std::deque<ModelList> model_lists_;     // GUARDED_BY(mu_)
  std::optional<ModelList> last_model_list_;  // GUARDED_BY(mu_)
  int embedding_dimensions_ = 8;          // GUARDED_BY(mu_)

  int port_ = 0;  // set once by Start
  std::mutex stop_mu_;  // serialises Stop
  std::unique_ptr<HttpRouter> router_;
  std::unique_ptr<HttpServer> server_;  // GUARDED_BY(stop_mu_); last: stops first
};

}  // namespace mavrel::fakes

#endif  // MAVREL_TESTS_FAKES_FAKE_MODEL_SERVER_H_
