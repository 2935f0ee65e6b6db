// The model-call contract: the vocabulary every model call speaks, from the messages that go in
// to the answer and stream chunks that come back, the per-call options and the interface of a
// provider adapter. The JSON forms (ToJSON/FromJSON) are those stored in the call log and sent
// to plug-in processes. Plain value types: not synchronised, copy freely.
#ifndef MAVREL_LLM_TYPES_H_
#define MAVREL_LLM_TYPES_H_

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "src/base/context.h"
#include "src/base/error.h"
#include "src/llm/errors.h"

namespace mavrel::llm {

struct ImageURLPart {
  std::string url;
  std::string detail;
};

struct FileURLPart {
  std::string url;
};

// One part of a multimodal message: "text", "image_url", "video_url" or "file_url".
struct ContentPart {
  std::string type;
  std::string text;
  std::optional<ImageURLPart> image_url;  // also the reference of a "video_url" part
  std::optional<FileURLPart> file_url;
};

// A message body: absent, a text, a list of parts, or any other JSON value (tolerated).
using MessageContent =
    std::variant<std::monostate, std::string, std::vector<ContentPart>, nlohmann::json>;

struct ToolCall {
  std::string id;
  std::string name;
  nlohmann::json args;  // decoded arguments; null when not decoded
  std::string args_raw;
  std::string parallel_group;
};

struct ModelMessage {
  std::string role;  // "system", "user", "assistant" or "tool"
  MessageContent content;
  std::string name;
  std::string tool_call_id;
  std::vector<ToolCall> tool_calls;

  // The content when it is a text, else nullptr.
  const std::string* TextContent() const { return std::get_if<std::string>(&content); }
};

struct ToolDefinition {
  std::string name;
  std::string description;
  std::optional<nlohmann::json> parameters;  // a JSON-schema object
  std::optional<std::string> parallel_group;
  bool internal = false;  // never serialised
};

struct TokenUsage {
  int64_t input_tokens = 0;
  int64_t output_tokens = 0;
  int64_t total_tokens = 0;
  int64_t cached_input_tokens = 0;
  int64_t reasoning_tokens = 0;
};

struct ModelResponse {
  std::string content;
  std::vector<ToolCall> tool_calls;
  std::string finish_reason;
  std::optional<TokenUsage> usage;
  std::string raw_model_id;  // JSON "model_id"
  std::string raw_response;  // raw JSON bytes, embedded as they are
  // When the request connected, first answered and last sent data, measured from its start,
  // and the longest it was allowed as a whole (timeout_ms); filled by an adapter that knows,
  // for the call log. Never serialised.
  std::optional<TimeoutDiagnostics> timing;
};

struct StreamChunk {
  std::string content;
  std::vector<ToolCall> tool_calls;
  std::optional<TokenUsage> usage;
  std::string model_id;
  std::string finish_reason;
  bool done = false;
  std::string error;
  std::optional<Error> err;  // never serialised
  // The chunk shows the model at work on the answer without carrying any of it: reasoning or
  // thinking text, tool-call arguments an adapter gathers for the final chunk. It counts as
  // content for the race of a call's candidates and goes no further. Never serialised.
  bool working = false;
  // On a provider's final chunk: the request's times as ModelResponse::timing holds them.
  // Never serialised.
  std::optional<TimeoutDiagnostics> timing;
};

// What the gateway hands to an adapter for one attempt (no JSON form).
struct CompleteRequest {
  std::vector<ModelMessage> messages;
  std::string model_id;
  std::vector<ToolDefinition> tools;
  std::optional<double> temperature;
  std::optional<int> max_tokens;
  std::vector<std::string> stop;
  bool stream = false;
  LLMTimeoutConfig timeout;
  nlohmann::json extra = nlohmann::json::object();
  std::string tool_format;  // "native", "json" or "xml"
  std::string api_base;
  std::string api_key;
};

// The per-call option record that CallOption functions fill.
struct CallOptions {
  std::vector<ToolDefinition> tools;
  std::optional<double> temperature;
  std::optional<int> max_tokens;
  std::vector<std::string> stop;
  bool stream = false;
  std::optional<LLMTimeoutConfig> timeout;
  nlohmann::json extra;  // null when not given
  std::string tool_format;
  std::string chain_id;
  std::string node_id;
  std::string route_call_id;
  int attempt_number = 0;
  int candidate_position = 0;
  std::string trigger;
};

using CallOption = std::function<void(CallOptions&)>;

CallOption WithTools(std::vector<ToolDefinition> tools);
CallOption WithTemperature(double value);
CallOption WithMaxTokens(int n);
CallOption WithStop(std::vector<std::string> stop);
CallOption WithToolFormat(std::string format);
CallOption WithExtra(nlohmann::json extra);
CallOption WithTimeout(LLMTimeoutConfig config);
CallOption WithChainContext(std::string chain_id, std::string node_id);

// Applies the options in order; a later option of one kind replaces an earlier one.
CallOptions ApplyCallOptions(const std::vector<CallOption>& opts);

// A bounded queue of stream chunks: the adapter's reader task pushes and closes it, the
// consumer pops until it is closed and drained. Thread-safe; shared by both ends.
class ChunkQueue {
 public:
  explicit ChunkQueue(size_t capacity) : capacity_(capacity == 0 ? 1 : capacity) {}
  // Blocks while the queue is full; false when the queue is closed or `ctx` ends first.
  bool Push(const Context& ctx, StreamChunk chunk);
  // Non-blocking; false when full or closed.
  bool TryPush(StreamChunk chunk);
  // No more pushes; consumers drain what is left.
  void Close();
  // The next chunk; nullopt once closed and drained (or when `ctx` ends first).
  std::optional<StreamChunk> Pop(const Context& ctx);

 private:
  const size_t capacity_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<StreamChunk> items_;  // GUARDED_BY(mu_)
  bool closed_ = false;            // GUARDED_BY(mu_)
};

// The interface of a provider adapter. Implementations are safe for concurrent calls.
class ModelClient {
 public:
  virtual ~ModelClient() = default;
  // Releases idle connections.
  virtual Status Close() = 0;
  virtual Result<ModelResponse> Complete(const Context& ctx, const CompleteRequest& req) = 0;
  // The chunk queue of a streamed answer; an error means that no queue exists.
  virtual Result<std::shared_ptr<ChunkQueue>> Stream(const Context& ctx,
                                                     const CompleteRequest& req) = 0;
};

// Makes an adapter for a channel; nullptr when it cannot.
using ProviderFactory = std::function<std::unique_ptr<ModelClient>(
    const std::string& api_base, const std::string& api_key, const nlohmann::json& extra)>;

// ErrEmptyResponse unless the answer exists and has non-blank content or a tool call.
Status ValidateResponse(const ModelResponse* response);

// JSON forms. Objects keep the declared field order (ordered_json).
nlohmann::ordered_json ToJSON(const ContentPart& p);
nlohmann::ordered_json ToJSON(const ToolCall& c);
nlohmann::ordered_json ToJSON(const ModelMessage& m);
nlohmann::ordered_json ToJSON(const ToolDefinition& t);
nlohmann::ordered_json ToJSON(const TokenUsage& u);
nlohmann::ordered_json ToJSON(const ModelResponse& r);
nlohmann::ordered_json ToJSON(const StreamChunk& c);

// Readers of the same forms; unknown keys are ignored, wrong kinds give an error.
Result<ModelMessage> ModelMessageFromJSON(const nlohmann::json& j);
Result<ToolDefinition> ToolDefinitionFromJSON(const nlohmann::json& j);
Result<ToolCall> ToolCallFromJSON(const nlohmann::json& j);
Result<ModelResponse> ModelResponseFromJSON(const nlohmann::json& j);

}  // namespace mavrel::llm

#endif  // MAVREL_LLM_TYPES_H_
