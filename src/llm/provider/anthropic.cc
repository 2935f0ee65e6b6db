/*
 * Translates between the program's own chat types and Anthropic's Messages API, in both
 * directions. On the way out, BuildPayload runs the messages through the formatting helpers and
 * adds sampling and cache fields according to what the model name allows. On the way back,
 * ParseResponse reads a whole body, while a stream parser takes one event at a time and gathers
 * tool calls and token counts until message_stop. Errors reach the caller in the same coded form
 * whether they come as an HTTP status or as an event inside a stream.
 */
#include <array>
#include <map>
#include <optional>
#include <utility>
#include <vector>

#include "src/base/json.h"
#include "src/llm/provider/anthropic_internal.h"
#include "src/llm/provider/frame_internal.h"
#include "src/llm/provider/provider.h"
#include "src/llm/text_util.h"

namespace mavrel::llm::provider {
namespace internal {

// Matches on a substring of the lower-cased name, so a prefixed or suffixed id such as
// "vendor/Claude-3-x" still counts. The answer decides whether BuildPayload adds cache_control
// marks.
bool SupportsPromptCaching(std::string_view model) {
  static constexpr std::array<std::string_view, 6> kWords = {"claude-3", "claude-4", "claude-5",
                                                             "sonnet",   "opus",     "haiku"};
  std::string lower = AsciiLower(model);
  for (std::string_view w : kWords) {
    if (lower.find(w) != std::string::npos) return true;
  }
  return false;
}

// Works by exclusion: a model not listed is taken to accept temperature, top_p and top_k. A listed
// name also matches with a suffix behind it, so a new model that refuses these parameters has to
// be added here.
bool SupportsSamplingParameters(std::string_view model) {
  static constexpr std::array<std::string_view, 5> kExcluded = {
      "claude-opus-4-7", "claude-opus-4-8", "claude-opus-5", "claude-sonnet-5", "claude-fable-5"};
  std::string lower = AsciiLower(TrimSpace(model));
  for (std::string_view w : kExcluded) {
    if (lower.find(w) != std::string::npos) return false;
  }
  return true;
}

bool IsSamplingParameter(std::string_view key) {
  std::string k = AsciiLower(TrimSpace(key));
  return k == "top_k" || k == "top_p" || k == "temperature";
}

// Gives {media type, data}. "data:image/jpeg;base64,AAAA" loses its first 5 characters, then
// splits at the 8-character marker into "image/jpeg" and "AAAA". Without the marker, all that is
// left after the prefix is the data and the type falls back to image/png.
std::pair<std::string, std::string> SplitDataURL(std::string_view url) {
  if (url.starts_with("data:")) url.remove_prefix(5);
  size_t sep = url.find(";base64,");
  if (sep == std::string_view::npos) return {"image/png", std::string(url)};
  return {std::string(url.substr(0, sep)), std::string(url.substr(sep + 8))};
}

// A tool_use input has to be a JSON object, so this always returns one. An already parsed object
// wins; otherwise raw is parsed. Text that is broken or holds something else is kept under "_raw",
// so raw "[1]" gives {"_raw": "[1]"}, while an empty raw or "null" gives {}.
nlohmann::json ParseInput(const std::string& raw, const nlohmann::json& parsed) {
  if (parsed.is_object()) return parsed;
  if (!raw.empty()) {
    auto decoded = mavrel::json::Parse(raw);
    if (decoded && decoded->is_object()) return *decoded;
    if (!decoded) return {{"_raw", raw}};
    if (!decoded->is_null()) return {{"_raw", raw}};
  }
  return nlohmann::json::object();
}

namespace {

using ojson = nlohmann::ordered_json;

nlohmann::json Base64Image(std::string_view url) {
  auto [media_type, data] = SplitDataURL(url);
  return {{"type", "image"},
          {"source", {{"type", "base64"}, {"media_type", media_type}, {"data", data}}}};
}

nlohmann::json FormatContentPart(const ContentPart& p) {
  if (p.type == "file_url" && p.file_url) {
    return {{"type", "document"}, {"source", {{"type", "url"}, {"url", p.file_url->url}}}};
  }
  if (p.type == "image_url" && p.image_url) {
    // The service takes no data: URL as an image address; such an image goes inline.
    if (std::string_view(p.image_url->url).starts_with("data:")) {
      return Base64Image(p.image_url->url);
    }
    return {{"type", "image"}, {"source", {{"type", "url"}, {"url", p.image_url->url}}}};
  }
  if (p.type == "image_base64" && p.image_url &&
      std::string_view(p.image_url->url).starts_with("data:")) {
    return Base64Image(p.image_url->url);
  }
  // Every part not matched above goes out as text, whatever its type says.
  return {{"type", "text"}, {"text", p.text}};
}

// The system text is held apart because the API takes it as a top-level field, not as a message
// with a role.
struct FormattedMessages {
  std::string system;
  nlohmann::json messages = nlohmann::json::array();
};

// Keeps the order of the messages. The tool role is tested before the kind of content, so a tool
// result is flattened to text even when its content is a list of parts. A later system message
// replaces the text of an earlier one.
FormattedMessages FormatAnthropicMessages(const std::vector<ModelMessage>& messages) {
  FormattedMessages out;
  for (const ModelMessage& m : messages) {
    if (m.role == "system") {
      out.system = GenericText(m.content);
      continue;
    }
    // The API has no tool role: a tool's result travels in a user message and is tied to its call
    // by tool_use_id.
    nlohmann::json msg = {{"role", m.role == "tool" ? std::string("user") : m.role}};
    if (m.role == "tool") {
      msg["content"] = nlohmann::json::array({{{"type", "tool_result"},
                                               {"tool_use_id", m.tool_call_id},
                                               {"content", GenericText(m.content)}}});
    } else if (const auto* parts = std::get_if<std::vector<ContentPart>>(&m.content)) {
      nlohmann::json blocks = nlohmann::json::array();
      for (const ContentPart& p : *parts) blocks.push_back(FormatContentPart(p));
      msg["content"] = std::move(blocks);
    } else if (std::holds_alternative<nlohmann::json>(m.content)) {
      msg["content"] = GenericText(m.content);
    } else {
      const std::string* text_ptr = m.TextContent();
      std::string text = text_ptr != nullptr ? *text_ptr : std::string();
      if (m.role == "assistant" && !m.tool_calls.empty()) {
        nlohmann::json blocks = nlohmann::json::array();
        // The API refuses empty text blocks, so an assistant turn that only calls tools carries
        // just its tool_use blocks.
        if (!text.empty()) blocks.push_back({{"type", "text"}, {"text", text}});
        for (const ToolCall& c : m.tool_calls) {
          blocks.push_back({{"type", "tool_use"},
                            {"id", c.id},
                            {"name", c.name},
                            {"input", ParseInput(c.args_raw, c.args)}});
        }
        msg["content"] = std::move(blocks);
      } else {
        msg["content"] = text;
      }
    }
    out.messages.push_back(std::move(msg));
  }
  return out;
}

struct Usage {
  int64_t input = 0;
  int64_t output = 0;
};

// No usage object gives nullopt, which Merge and ParseResponse tell apart from counts that were
// read. A decoding problem is reported through the caller's ok, not through the return value.
std::optional<Usage> DecodeAnthropicUsage(const ojson* v, bool* ok) {
  if (v == nullptr) return std::nullopt;
  Fields f(v, ok);
  return Usage{f.Int("input_tokens"), f.Int("output_tokens")};
}

// An "error" event inside a stream: the service gave up part-way.
Error StreamErrorEvent(const ojson* error_obj) {
  // This flag is not looked at afterwards: an error event still has to end in an error, so
  // whatever could be read is used. Type "api_error" with message "busy" gives "api_error: busy";
  // with neither, a fixed text stands in.
  bool ok = true;
  Fields f(error_obj, &ok);
  std::string type = f.Str("type");
  std::string message = f.Str("message");
  std::string text = type.empty() ? message : (message.empty() ? type : type + ": " + message);
  if (text.empty()) text = "stream error event";
  text = QuoteBody(text);
  // The stream was already under way, so each known type is given the status that the same failure
  // has as an HTTP reply. An unknown type counts as a server error with status 0.
  if (type == "overloaded_error") return MakeLLMError(kCodeServer, text, true, 529);
  if (type == "api_error") return MakeLLMError(kCodeServer, text, true, 500);
  if (type == "rate_limit_error") return MakeLLMError(kCodeRateLimit, text, true, 429);
  if (type == "authentication_error") return MakeLLMError(kCodeAuth, text, false, 401);
  if (type == "permission_error") return MakeLLMError(kCodeAuth, text, false, 403);
  if (type == "invalid_request_error") return MakeLLMError(kCodeBadRequest, text, false, 400);
  return MakeLLMError(kCodeServer, text, true, 0);
}

struct ToolUseEntry {
  std::string id;
  std::string name;
  int64_t index = 0;
  std::string args_raw;
};

// Holds the state of one stream: the usage seen so far and the tool calls in the order they
// started. Text goes to the sink at once, but tool calls are held back until message_stop, because
// their arguments arrive in pieces.
class AnthropicStreamParser : public StreamParser {
 public:
  // Returns true for message_stop alone; false means that the stream goes on. The fields of all
  // event types are read up front against one ok flag, and an event that fails it is skipped
  // without ending the stream. Unknown event types pass through without effect.
  Result<bool> OnEvent(const ojson& event, StreamSink& sink) override {
    bool ok = true;
    Fields f(&event, &ok);
    std::string type = f.Str("type");
    int64_t index = f.Int("index");
    const ojson* delta = f.Any("delta");
    Fields message(f.Obj("message"), &ok);
    std::optional<Usage> message_usage = DecodeAnthropicUsage(message.Obj("usage"), &ok);
    Fields block(f.Obj("content_block"), &ok);
    std::string block_type = block.Str("type");
    std::string block_id = block.Str("id");
    std::string block_name = block.Str("name");
    std::optional<Usage> usage = DecodeAnthropicUsage(f.Obj("usage"), &ok);
    if (!ok) return false;

    if (type == "message_start") {
      Merge(message_usage);
    } else if (type == "message_delta") {
      Merge(usage);
    } else if (type == "content_block_start") {
      if (block_type == "redacted_thinking") {
        // Thinking the provider does not show: the model at work all the same.
        StreamChunk c;
        c.working = true;
        if (!sink.Send(std::move(c))) return Fail(sink.ContextCause());
      }
      if (block_type == "tool_use") {
        // The entry itself counts too, so that empty ones are not free.
        MAVREL_RETURN_IF_ERROR(sink.Charge(kToolCallCost + block_id.size() + block_name.size()));
        // The position is noted before the push, so it is the index the new entry is about to get.
        // Positions, unlike pointers, stay valid when calls_ grows.
        by_index_[index].push_back(calls_.size());
        calls_.push_back({block_id, block_name, index, ""});
      }
    } else if (type == "content_block_delta") {
      // The delta has its own flag, so its fields are checked only for this event type.
      bool dok = true;
      Fields d(delta, &dok);
      std::string delta_type = d.Str("type");
      std::string text = d.Str("text");
      std::string partial = d.Str("partial_json");
      std::string thinking = d.Str("thinking");
      if (!dok) return false;
      // Thinking and tool input on its way: read for the race, never into the answer.
      if ((delta_type == "thinking_delta" && !TrimSpace(thinking).empty()) ||
          (delta_type == "input_json_delta" && !partial.empty())) {
        StreamChunk c;
        c.working = true;
        if (!sink.Send(std::move(c))) return Fail(sink.ContextCause());
      }
      if (delta_type == "text_delta" && !text.empty()) {
        MAVREL_RETURN_IF_ERROR(sink.Charge(text.size()));
        StreamChunk c;
        c.content = text;
        if (!sink.Send(std::move(c))) return Fail(sink.ContextCause());
      } else if (delta_type == "input_json_delta" && !partial.empty()) {
        // Pieces for an index that started no tool_use block are dropped. If several entries share
        // an index, each gets the piece and each copy is charged.
        auto it = by_index_.find(index);
        if (it != by_index_.end()) {
          for (size_t at : it->second) {
            MAVREL_RETURN_IF_ERROR(sink.Charge(partial.size()));
            calls_[at].args_raw += partial;
          }
        }
      }
    } else if (type == "message_stop") {
      // Starts from the chunk with the usage and adds the gathered calls, so the consumer gets
      // both together. The arguments go out as raw text, not parsed here.
      StreamChunk c = EndChunk();
      for (const ToolUseEntry& e : calls_) {
        c.tool_calls.push_back({.id = e.id, .name = e.name, .args_raw = e.args_raw});
      }
      if (!sink.Send(std::move(c))) return Fail(sink.ContextCause());
      return true;
    } else if (type == "error") {
      const ojson* err = f.Any("error");
      return Fail(StreamErrorEvent(err != nullptr && err->is_object() ? err : nullptr));
    }
    return false;
  }

  StreamChunk EndChunk() override { return StopChunk(usage_); }

 private:
  // Counts are running totals, so a new one replaces the old instead of being added, and a zero
  // leaves the old one alone. Input 25 and output 1, followed by input 0 and output 15, give 25,
  // 15 and a total of 40.
  void Merge(const std::optional<Usage>& u) {
    if (!u) return;
    TokenUsage cur = usage_.value_or(TokenUsage{});
    if (u->input > 0) cur.input_tokens = u->input;
    if (u->output > 0) cur.output_tokens = u->output;
    cur.total_tokens = cur.input_tokens + cur.output_tokens;
    usage_ = cur;
  }

  std::optional<TokenUsage> usage_;
  std::vector<ToolUseEntry> calls_;
  std::map<int64_t, std::vector<size_t>> by_index_;  // block index -> positions in calls_
};

class AnthropicClient : public HttpAdapter {
 public:
  using HttpAdapter::HttpAdapter;

 protected:
  // Both model checks are made once here and then govern all the optional fields below.
  Result<nlohmann::json> BuildPayload(const CompleteRequest& req, bool stream) const override {
    FormattedMessages fm = FormatAnthropicMessages(req.messages);
    const bool sampling = SupportsSamplingParameters(req.model_id);
    const bool caching = SupportsPromptCaching(req.model_id);
    nlohmann::json p = nlohmann::json::object();
    p["model"] = req.model_id;
    p["messages"] = std::move(fm.messages);
    // The API requires max_tokens, so a request that sets none still needs a value.
    p["max_tokens"] = req.max_tokens.value_or(4096);
    if (req.temperature && sampling) p["temperature"] = *req.temperature;
    if (!req.stop.empty()) p["stop_sequences"] = req.stop;
    if (stream) p["stream"] = true;
    if (!fm.system.empty()) {
      if (caching) {
        p["system"] = nlohmann::json::array({{{"type", "text"},
                                              {"text", fm.system},
                                              {"cache_control", {{"type", "ephemeral"}}}}});
      } else {
        p["system"] = fm.system;
      }
    }
    if (!req.tools.empty()) {
      nlohmann::json tools = nlohmann::json::array();
      for (const ToolDefinition& t : req.tools) {
        tools.push_back(
            {{"name", t.name}, {"description", t.description}, {"input_schema", ToolSchema(t)}});
      }
      // A cache mark covers the prompt up to and including its block, so one on the last tool
      // takes in all the tools before it.
      if (caching) tools.back()["cache_control"] = {{"type", "ephemeral"}};
      p["tools"] = std::move(tools);
    }
    // Extra fields are held to the same rule as temperature above: the filter picks out sampling
    // keys when the model takes none.
    SetExtra(req.extra, &p,
             [sampling](std::string_view key) { return !sampling && IsSamplingParameter(key); });
    return p;
  }

  std::string Endpoint() const override { return api_base_ + "/v1/messages"; }

  HttpHeaders Headers() const override {
    HttpHeaders h;
    h.Set("Content-Type", "application/json");
    h.Set("x-api-key", api_key_);
    h.Set("anthropic-version", "2023-06-01");
    h.Set("anthropic-beta", "prompt-caching-2024-07-31");
    return h;
  }

  Result<ModelResponse> ParseResponse(std::string body) const override {
    constexpr std::string_view kWhat = "anthropic response";
    MAVREL_ASSIGN_OR_RETURN(ojson doc, DecodeBody(kWhat, body));
    bool ok = true;
    Fields f(&doc, &ok);
    // The value is not kept; the read only lets a malformed id count against ok.
    f.Str("id");
    ModelResponse out;
    out.raw_model_id = f.Str("model");
    std::vector<std::string> texts;
    if (const ojson* content = f.Arr("content")) {
      for (const ojson& b : *content) {
        // All fields are read before the type is looked at, so a malformed one fails the whole
        // response even in a block that would be passed over.
        Fields bf(&b, &ok);
        std::string type = bf.Str("type");
        std::string text = bf.Str("text");
        std::string id = bf.Str("id");
        std::string name = bf.Str("name");
        const ojson* input = bf.Any("input");
        if (type == "text") {
          texts.push_back(std::move(text));
        } else if (type == "tool_use") {
          ToolCall tc;
          tc.id = std::move(id);
          tc.name = std::move(name);
          if (input != nullptr) {
            // The document is an ordered_json, so the raw arguments keep the provider's key order.
            // Input that is not an object stays in args_raw only.
            tc.args_raw = RawJSON(*input);
            // Read back from the text, so that the map and args_raw agree exactly.
            if (input->is_object()) {
              auto args = mavrel::json::Parse(tc.args_raw);
              if (args) tc.args = std::move(*args);
            }
          }
          out.tool_calls.push_back(std::move(tc));
        }
      }
    }
    std::string stop_reason = f.Str("stop_reason");
    std::optional<Usage> usage = DecodeAnthropicUsage(f.Obj("usage"), &ok);
    if (!ok) return Fail(FieldDecodeError(kWhat, body));
    out.content = JoinLines(texts);
    Usage u = usage.value_or(Usage{});
    out.usage = TokenUsage{u.input, u.output, u.input + u.output, 0, 0};
    // Maps the provider's reasons to the program's own; everything else, "end_turn" or a missing
    // reason included, becomes "stop".
    if (stop_reason == "tool_use") {
      out.finish_reason = "tool_calls";
    } else if (stop_reason == "max_tokens") {
      out.finish_reason = "length";
    } else {
      out.finish_reason = "stop";
    }
    // The body is moved out last because the error path above still quotes it.
    out.raw_response = std::move(body);
    return out;
  }

  Error CompleteStatusError(int status, std::string_view body) const override {
    return ClassifyAnthropicError(status, body);
  }

  std::unique_ptr<StreamParser> NewStreamParser() const override {
    return std::make_unique<AnthropicStreamParser>();
  }
};

}  // namespace

// The boolean handed on is true for 429 and for 500 and up, and false for the rest. Statuses
// without a branch of their own, such as 404, end as kCodeHTTP.
Error ClassifyAnthropicError(int status, std::string_view body) {
  std::string message = QuoteBody(body);
  if (status == 429) return MakeLLMError(kCodeRateLimit, std::move(message), true, status);
  if (status == 401 || status == 403) {
    return MakeLLMError(kCodeAuth, std::move(message), false, status);
  }
  if (status == 400 || status == 422) {
    // An over-long prompt has no status of its own, so the wording decides: a 400 saying "Prompt
    // is too long: 210000 tokens" becomes kCodeContextLength, and one with neither word
    // kCodeBadRequest.
    std::string lower = AsciiLower(body);
    bool context = lower.find("context") != std::string::npos ||
                   lower.find("token") != std::string::npos;
    return MakeLLMError(context ? kCodeContextLength : kCodeBadRequest, std::move(message), false,
                        status);
  }
  if (status >= 500) return MakeLLMError(kCodeServer, std::move(message), true, status);
  return MakeLLMError(kCodeHTTP, std::move(message), false, status);
}

}  // namespace internal

Result<std::unique_ptr<ModelClient>> NewAnthropicClient(std::string_view api_base,
                                                        std::string_view api_key) {
  std::string base = internal::AdapterBase(api_base, kDefaultAnthropicBase);
  // A failure to set up the HTTP client is returned here, before any adapter is built.
  MAVREL_ASSIGN_OR_RETURN(auto http, internal::NewAdapterHttpClient());
  return std::unique_ptr<ModelClient>(
      new internal::AnthropicClient(std::move(base), std::string(api_key), std::move(http)));
}

}  // namespace mavrel::llm::provider
