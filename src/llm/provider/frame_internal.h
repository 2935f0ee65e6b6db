// What the four provider adapters share: the HTTP exchange (whole and streamed) under the
// request time-out controller, the server-sent-event line reader, status mapping, the failure
// chunk, and small JSON and text helpers. Not for use outside src/llm/provider.
#ifndef MAVREL_LLM_PROVIDER_FRAME_INTERNAL_H_
#define MAVREL_LLM_PROVIDER_FRAME_INTERNAL_H_

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "src/base/context.h"
#include "src/base/error.h"
#include "src/base/http_client.h"
#include "src/base/task.h"
#include "src/llm/errors.h"
#include "src/llm/provider/timeout_controller.h"
#include "src/llm/types.h"

namespace mavrel::llm::provider::internal {

// A whole answer body larger than this fails as "provider_unavailable" (AnswerTooLarge); so
// does a stream once the text and tool arguments it gathered pass it.
inline constexpr size_t kMaxBodyBytes = kMaxAnswerBytes;
// A server-sent-event line longer than this ends the stream with a failure.
inline constexpr size_t kMaxLineBytes = size_t{8} << 20;
inline constexpr size_t kStreamQueueSize = 16;
// Answer and error bodies quoted in errors are cut to this many bytes.
inline constexpr size_t kBodyQuoteBytes = 800;

// (payload, true) for a "data:" line of at least 5 bytes, its payload trimmed; else nullopt.
std::optional<std::string_view> StripSSEData(std::string_view line);

// Tool-output text: a text as it is; a part list as the parts' texts (or their image or file
// URLs) joined with "\n"; anything else "".
std::string ContentToText(const MessageContent& content);

// Generic text of a message body: text as it is, absent as "", a part list as ContentToText,
// any other JSON value as its compact JSON text (a JSON string as its text).
std::string GenericText(const MessageContent& content);

// The status error of the OpenAI-style adapters: the body cut to 800 bytes (+ "...").
Error LLMErr(int status, std::string_view body);

// `body` cut to 800 bytes on a code-point boundary, with "..." when it was longer.
std::string QuoteBody(std::string_view body);

// The last chunk of a failed stream (Done, Error text, Err).
StreamChunk StreamFailure(const std::optional<Error>& err);

// The last chunk of a stream that ended well: done, finish reason "stop", and `usage`.
StreamChunk StopChunk(std::optional<TokenUsage> usage);

// `base` without trailing "/" characters.
std::string TrimTrailingSlashes(std::string_view base);
// The adapter's base: `api_base`, or `default_base` when it is empty, without trailing "/".
std::string AdapterBase(std::string_view api_base, std::string_view default_base);

// The headers of the OpenAI-style adapters: a JSON body, and the key as a bearer token when
// there is one.
HttpHeaders BearerJSONHeaders(const std::string& api_key);

// Every member of the `extra` object (nothing when it is no object) set on the payload,
// replacing what the payload had, except the keys `skip` refuses.
void SetExtra(const nlohmann::json& extra, nlohmann::json* payload,
              const std::function<bool(std::string_view key)>& skip = nullptr);

// The texts joined with "\n".
std::string JoinLines(const std::vector<std::string>& texts);

// Fails like the JSON encoder does on a value it cannot write (NaN or an infinity).
Status CheckEncodable(const nlohmann::json& v);

// The argument text of a call: its raw text when not empty, else the JSON text of its parsed
// arguments ("null" for none; "" when they cannot be encoded).
std::string CallArguments(const ToolCall& call);

// The tool's JSON schema, or {"type":"object","properties":{}} when it has none.
nlohmann::json ToolSchema(const ToolDefinition& tool);

// Compact JSON text of a value parsed from an answer, with its keys in the order they came
// and without HTML escaping (it stands for the raw bytes of the answer).
std::string RawJSON(const nlohmann::ordered_json& v);

// Strict readers of answer records: a missing or null member gives the zero value; a member
// of another kind makes the record undecodable (`ok` turns false).
class Fields {
 public:
  // `v` must be an object or null; anything else fails at once.
  Fields(const nlohmann::ordered_json* v, bool* ok);
  std::string Str(std::string_view key) const;
  int64_t Int(std::string_view key) const;
  // The member when it is an object; nullptr when missing or null.
  const nlohmann::ordered_json* Obj(std::string_view key) const;
  // The member when it is a list; nullptr when missing or null.
  const nlohmann::ordered_json* Arr(std::string_view key) const;
  // The member of any kind; nullptr when missing.
  const nlohmann::ordered_json* Any(std::string_view key) const;

 private:
  const nlohmann::ordered_json* Member(std::string_view key) const;
  const nlohmann::ordered_json* v_;
  bool* ok_;
};

// Parses an answer body; "decode <what>: <cause> (body: <quoted body>)" on failure.
Result<nlohmann::ordered_json> DecodeBody(std::string_view what, std::string_view body);
Error DecodeError(std::string_view what, std::string_view cause, std::string_view body);
// The DecodeError of an answer whose record had a member of the wrong kind.
Error FieldDecodeError(std::string_view what, std::string_view body);

// Splits a stream body into lines: each line ends at "\n", loses every trailing "\r" and
// "\n", and empty lines are skipped; a last line without "\n" is handed over by Finish(). A
// line longer than `max_line` bytes is an error ("sse line too long"). Not synchronised.
class SseLineReader {
 public:
  explicit SseLineReader(size_t max_line = kMaxLineBytes) : max_line_(max_line) {}
  // Stops at, and returns, the first error of `on_line`.
  Status Feed(std::string_view chunk, const std::function<Status(std::string_view)>& on_line);
  Status Finish(const std::function<Status(std::string_view)>& on_line);

 private:
  Status Emit(std::string_view line, const std::function<Status(std::string_view)>& on_line);
  size_t max_line_;
  std::string pending_;
  size_t scanned_ = 0;  // bytes of pending_ known to hold no "\n"
};

// Where a stream's event handling puts its chunks. Not synchronised (the reader task only).
class StreamSink {
 public:
  StreamSink(ChunkQueue* queue, const Context* request_ctx) : queue_(queue), ctx_(request_ctx) {}
  // With `timing`, the final chunk carries the request's times (StreamChunk::timing), with
  // `limit` as the longest the request was allowed.
  StreamSink(ChunkQueue* queue, const Context* request_ctx, const RequestTimeoutController* timing,
             std::chrono::nanoseconds limit)
      : queue_(queue), ctx_(request_ctx), timing_(timing), limit_(limit) {}
  // Offers a chunk, waiting for room until the request context ends; false when it ended
  // first (the chunk is dropped).
  bool Send(StreamChunk chunk);
  // The cause the request context ended with.
  Error ContextCause() const;
  // Counts bytes of text, tool arguments or tool-call names the stream has gathered for its
  // answer; AnswerTooLarge once they pass kMaxBodyBytes, which ends the stream.
  Status Charge(size_t bytes);

 private:
  ChunkQueue* queue_;
  const Context* ctx_;
  const RequestTimeoutController* timing_ = nullptr;
  std::chrono::nanoseconds limit_{0};
  size_t gathered_ = 0;
};

// The longest a request sent under `ctx` may take as a whole: what is left of the context's
// deadline (the attempt's total limit, or its share of the route's budget), else the total
// limit of `timeouts`; 0 for none.
std::chrono::nanoseconds WholeRequestLimit(const Context& ctx, const LLMTimeoutConfig& timeouts);

// The per-stream event handling of one adapter: one instance per stream, owned by its reader
// task; it must not refer to the adapter.
class StreamParser {
 public:
  virtual ~StreamParser() = default;
  // One decoded data payload. True when the stream has ended successfully (its last chunk
  // sent), false to read on; an error ends the stream with a failure chunk.
  virtual Result<bool> OnEvent(const nlohmann::ordered_json& event, StreamSink& sink) = 0;
  // The chunk sent at "[DONE]" or at the end of the body.
  virtual StreamChunk EndChunk() = 0;
};

// The common frame of an adapter: endpoint, headers and codec come from the subclass.
// Thread-safe: holds no per-call state. Each stream's reader task belongs to the adapter's
// task group, which the destructor cancels and joins.
class HttpAdapter : public ModelClient {
 public:
  ~HttpAdapter() override;

  Status Close() override;
  Result<ModelResponse> Complete(const Context& ctx, const CompleteRequest& req) override;
  Result<std::shared_ptr<ChunkQueue>> Stream(const Context& ctx,
                                             const CompleteRequest& req) override;

  HttpAdapter(std::string api_base, std::string api_key, std::unique_ptr<HttpClient> http);
  const std::string& api_base() const { return api_base_; }

 protected:
  virtual Result<nlohmann::json> BuildPayload(const CompleteRequest& req, bool stream) const = 0;
  virtual std::string Endpoint() const = 0;
  virtual HttpHeaders Headers() const = 0;
  virtual Result<ModelResponse> ParseResponse(std::string body) const = 0;
  // The error of a non-200 whole answer; LLMErr unless overridden.
  virtual Error CompleteStatusError(int status, std::string_view body) const;
  virtual std::unique_ptr<StreamParser> NewStreamParser() const = 0;

  const std::string api_base_;
  const std::string api_key_;

 private:
  Result<HttpRequest> NewRequest(const CompleteRequest& req, bool stream) const;
  // Complete before its error is redacted.
  Result<ModelResponse> CompleteOnce(const Context& ctx, const CompleteRequest& req);

  std::unique_ptr<HttpClient> http_;
  TaskGroup tasks_;  // last: stops before the fields its tasks use go away
};

// The HTTP client of an adapter: its own pool (20 idle, 10 per host, 90 s), no proxy and no
// limits of its own (the controller and the caller's context set them).
Result<std::unique_ptr<HttpClient>> NewAdapterHttpClient();

}  // namespace mavrel::llm::provider::internal

#endif  // MAVREL_LLM_PROVIDER_FRAME_INTERNAL_H_
