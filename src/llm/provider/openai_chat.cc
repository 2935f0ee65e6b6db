/*
 * Translates between the program's request and answer types and chat completions JSON, for whole
 * answers and for streams. A request passes through BuildChatPayload; a whole answer goes to
 * ParseChatResponse, and a stream goes event by event into a ChatStreamParser. Both readers decode
 * with DecodeChatResp and use the first choice only. The parser gathers tool-call pieces until a
 * finish reason arrives and holds the usage until EndChunk, so it has state and belongs to one
 * stream. ChatCompletionsClient plugs these steps into HttpAdapter, with a ChatDialect settling
 * how answers are read.
 */
#include <optional>
#include <utility>
#include <vector>

#include "src/base/json.h"
#include "src/llm/provider/openai_chat_internal.h"
#include "src/llm/provider/provider.h"
#include "src/llm/text_util.h"

namespace mavrel::llm::provider {
namespace internal {

namespace {

using ojson = nlohmann::ordered_json;

struct ChatToolCall {
  int64_t index = 0;
  std::string id;
  std::string type;
  std::string name;
  std::string arguments;
};

struct ChatMessage {
  std::string content;
  std::vector<ChatToolCall> tool_calls;
  bool reasoning = false;  // a reasoning text that is not blank came with it
};

// Whether the member is a text that is not blank. Other kinds are left alone: a provider's
// own reasoning records must not make the message undecodable.
bool NonBlankText(const ojson* v) {
  return v != nullptr && v->is_string() && !TrimSpace(v->get_ref<const std::string&>()).empty();
}

struct ChatChoice {
  std::optional<ChatMessage> message;
  std::optional<ChatMessage> delta;
  std::string finish_reason;
};

struct ChatResp {
  std::string model;
  std::vector<ChatChoice> choices;
  std::optional<TokenUsage> usage;
};

// An absent object gives nullopt, which keeps "no message" apart from a message with empty
// content. Decoding errors are reported through ok alone; the returned message is then not to be
// used.
std::optional<ChatMessage> DecodeMessage(const ojson* v, bool* ok) {
  if (v == nullptr) return std::nullopt;
  Fields f(v, ok);
  ChatMessage m;
  // The value is dropped; the read can matter only through ok.
  f.Str("role");
  m.content = f.Str("content");
  // Reasoning deltas in the names the compatible servers use; read for the race, never kept.
  m.reasoning = NonBlankText(f.Any("reasoning_content")) || NonBlankText(f.Any("reasoning")) ||
                NonBlankText(f.Any("thinking"));
  if (const ojson* calls = f.Arr("tool_calls")) {
    for (const ojson& c : *calls) {
      Fields cf(&c, ok);
      ChatToolCall tc;
      tc.index = cf.Int("index");
      tc.id = cf.Str("id");
      tc.type = cf.Str("type");
      Fields fn(cf.Obj("function"), ok);
      tc.name = fn.Str("name");
      tc.arguments = fn.Str("arguments");
      m.tool_calls.push_back(std::move(tc));
    }
  }
  return m;
}

std::optional<TokenUsage> DecodeChatUsage(const ojson* v, bool detailed, bool* ok) {
  if (v == nullptr) return std::nullopt;
  Fields f(v, ok);
  TokenUsage u;
  u.input_tokens = f.Int("prompt_tokens");
  u.output_tokens = f.Int("completion_tokens");
  u.total_tokens = f.Int("total_tokens");
  const ojson* prompt_details = f.Obj("prompt_tokens_details");
  const ojson* completion_details = f.Obj("completion_tokens_details");
  // The details are read even when the dialect does not want them, so what counts as decodable
  // does not depend on detailed_usage. An absent details object reads as 0.
  int64_t cached = Fields(prompt_details, ok).Int("cached_tokens");
  int64_t reasoning = Fields(completion_details, ok).Int("reasoning_tokens");
  if (detailed) {
    if (prompt_details != nullptr) u.cached_input_tokens = cached;
    if (completion_details != nullptr) u.reasoning_tokens = reasoning;
  }
  return u;
}

// Fills out as it goes and returns false if a read cleared ok, so on false out may be half filled
// and has to be thrown away. All choices are decoded although callers use the first, which means a
// mistyped field in a later one fails the whole answer too.
bool DecodeChatResp(const ojson& v, bool detailed, ChatResp* out) {
  bool ok = true;
  Fields f(&v, &ok);
  f.Str("id");
  out->model = f.Str("model");
  if (const ojson* choices = f.Arr("choices")) {
    for (const ojson& c : *choices) {
      Fields cf(&c, &ok);
      ChatChoice choice;
      cf.Int("index");
      choice.message = DecodeMessage(cf.Obj("message"), &ok);
      choice.delta = DecodeMessage(cf.Obj("delta"), &ok);
      choice.finish_reason = cf.Str("finish_reason");
      out->choices.push_back(std::move(choice));
    }
  }
  out->usage = DecodeChatUsage(f.Obj("usage"), detailed, &ok);
  return ok;
}

// Optional members are left out rather than sent empty. A detail of "  high " goes out as "high",
// and one of blanks only is omitted. The type is passed on as given, so a "video_url" part still
// carries its address under image_url.
nlohmann::json FormatPart(const ContentPart& p) {
  nlohmann::json j = {{"type", p.type}};
  if (!p.text.empty()) j["text"] = p.text;
  if (p.image_url) {
    nlohmann::json img = {{"url", p.image_url->url}};
    std::string detail(TrimSpace(p.image_url->detail));
    if (!detail.empty()) img["detail"] = detail;
    j["image_url"] = std::move(img);
  }
  if (p.file_url) j["file_url"] = {{"url", p.file_url->url}};
  return j;
}

class ChatStreamParser : public StreamParser {
 public:
  explicit ChatStreamParser(const ChatDialect& dialect) : dialect_(dialect) {}

  Result<bool> OnEvent(const ojson& event, StreamSink& sink) override {
    ChatResp resp;
    if (!DecodeChatResp(event, dialect_.detailed_usage, &resp)) return false;  // skipped
    // This must come before the check for empty choices: a usage event can arrive with
    // "choices":[] and would otherwise be lost. A later usage replaces an earlier one.
    if (resp.usage) usage_ = resp.usage;
    if (resp.choices.empty()) return false;
    const ChatChoice& choice = resp.choices.front();
    if (choice.delta) {
      if (!choice.delta->content.empty()) {
        MAVREL_RETURN_IF_ERROR(sink.Charge(choice.delta->content.size()));
        StreamChunk c;
        c.content = choice.delta->content;
        // Without stop_on_context_end a refused send is ignored here and the rest of the event is
        // still handled. The two sends below follow the same rule.
        if (!sink.Send(std::move(c)) && dialect_.stop_on_context_end) {
          return Fail(sink.ContextCause());
        }
      }
      bool working = choice.delta->reasoning;
      for (const ChatToolCall& d : choice.delta->tool_calls) {
        // A delta with just an id or type is skipped and cannot change a call that is already
        // under way.
        if (d.name.empty() && d.arguments.empty()) continue;
        if (d.index < 0 || d.index > kMaxStreamToolIndex) continue;
        working = true;
        // Grows the list until the index exists, keeping position equal to index. A first delta at
        // index 2 adds entries 0, 1 and 2 and is charged three times kToolCallCost.
        while (static_cast<int64_t>(calls_.size()) <= d.index) {
          // Each entry, the blanks an index gap makes included, counts against the cap.
          MAVREL_RETURN_IF_ERROR(sink.Charge(kToolCallCost));
          ChatToolCall blank;
          blank.index = static_cast<int64_t>(calls_.size());
          calls_.push_back(std::move(blank));
        }
        MAVREL_RETURN_IF_ERROR(sink.Charge(d.id.size() + d.name.size() + d.arguments.size()));
        ChatToolCall& call = calls_[static_cast<size_t>(d.index)];
        // Id, type and name are replaced when present, while arguments are pieces of one text and
        // are joined in order of arrival: "{\"y\"" and then ":1}" give "{\"y\":1}".
        if (!d.id.empty()) call.id = d.id;
        if (!d.type.empty()) call.type = d.type;
        if (!d.name.empty()) call.name = d.name;
        call.arguments += d.arguments;
      }
      // Tells the consumer that the model is busy although there is no text to show. When the same
      // event finishes the answer, the done chunk below already says more.
      if (working && choice.finish_reason.empty()) {
        StreamChunk c;
        c.working = true;
        if (!sink.Send(std::move(c)) && dialect_.stop_on_context_end) {
          return Fail(sink.ContextCause());
        }
      }
    }
    // This stands outside the delta block, so a finish reason counts even when its choice has no
    // delta. Usage is not attached here, since it may come in a later event.
    if (!choice.finish_reason.empty()) {
      StreamChunk c;
      c.done = true;
      c.finish_reason = choice.finish_reason;
      // The calls go out with the first finish only: a provider that repeats its finish
      // must not have them run twice.
      for (const ChatToolCall& call : calls_) {
        c.tool_calls.push_back({.id = call.id, .name = call.name, .args_raw = call.arguments});
      }
      calls_.clear();
      if (!sink.Send(std::move(c)) && dialect_.stop_on_context_end) {
        return Fail(sink.ContextCause());
      }
    }
    return false;
  }

  // Carries the last usage seen, or none. Calls still in calls_ are not part of it; they leave
  // only with a finish reason.
  StreamChunk EndChunk() override { return StopChunk(usage_); }

 private:
  const ChatDialect dialect_;
  std::optional<TokenUsage> usage_;
  std::vector<ChatToolCall> calls_;
};

}  // namespace

// Writes content for every message, also for an assistant message that has only tool calls. Name,
// tool_call_id and tool_calls appear only when set.
nlohmann::json FormatChatMessages(const std::vector<ModelMessage>& messages) {
  nlohmann::json out = nlohmann::json::array();
  for (const ModelMessage& m : messages) {
    nlohmann::json j = {{"role", m.role}};
    if (!m.name.empty()) j["name"] = m.name;
    if (const auto* text = std::get_if<std::string>(&m.content)) {
      j["content"] = *text;
    } else if (const auto* parts = std::get_if<std::vector<ContentPart>>(&m.content)) {
      nlohmann::json list = nlohmann::json::array();
      for (const ContentPart& p : *parts) list.push_back(FormatPart(p));
      j["content"] = std::move(list);
    } else {
      // Content that is neither text nor a list of parts is sent as an empty string.
      j["content"] = "";
    }
    if (!m.tool_call_id.empty()) j["tool_call_id"] = m.tool_call_id;
    if (!m.tool_calls.empty()) {
      nlohmann::json calls = nlohmann::json::array();
      for (const ToolCall& c : m.tool_calls) {
        calls.push_back({{"id", c.id},
                         {"type", "function"},
                         {"function", {{"name", c.name}, {"arguments", CallArguments(c)}}}});
      }
      j["tool_calls"] = std::move(calls);
    }
    out.push_back(std::move(j));
  }
  return out;
}

nlohmann::json BuildChatPayload(const CompleteRequest& req, bool stream, bool stream_options) {
  nlohmann::json p = nlohmann::json::object();
  p["model"] = req.model_id;
  p["messages"] = FormatChatMessages(req.messages);
  if (req.temperature) p["temperature"] = *req.temperature;
  if (req.max_tokens) p["max_tokens"] = *req.max_tokens;
  if (!req.stop.empty()) p["stop"] = req.stop;
  // The parameter decides about streaming, not req.stream. Unset options are left out, but a
  // temperature of 0 is set and therefore sent.
  if (stream) {
    p["stream"] = true;
    if (stream_options) p["stream_options"] = {{"include_usage", true}};
  }
  if (!req.tools.empty()) {
    nlohmann::json tools = nlohmann::json::array();
    for (const ToolDefinition& t : req.tools) {
      tools.push_back(
          {{"type", "function"},
           {"function",
            {{"name", t.name}, {"description", t.description}, {"parameters", ToolSchema(t)}}}});
    }
    p["tools"] = std::move(tools);
  }
  // Last on purpose: extra members win over the ones built above. With max_tokens 4000 in the
  // request and 100 in extra, 100 is sent.
  SetExtra(req.extra, &p);
  return p;
}

Result<ModelResponse> ParseChatResponse(std::string body, const ChatDialect& dialect) {
  MAVREL_ASSIGN_OR_RETURN(ojson doc, DecodeBody(dialect.decode_what, body));
  ChatResp resp;
  // The text parsed as JSON but a field had the wrong type, such as "content":5. The body is still
  // needed for the error message, so it may not be moved before this point.
  if (!DecodeChatResp(doc, dialect.detailed_usage, &resp)) {
    return Fail(FieldDecodeError(dialect.decode_what, body));
  }
  ModelResponse out;
  out.raw_model_id = resp.model;
  // An answer without choices is no error and gives empty content. Calls get only args_raw; the
  // arguments are not parsed here.
  if (!resp.choices.empty() && resp.choices.front().message) {
    const ChatChoice& c = resp.choices.front();
    out.content = c.message->content;
    for (const ChatToolCall& call : c.message->tool_calls) {
      out.tool_calls.push_back({.id = call.id, .name = call.name, .args_raw = call.arguments});
    }
  }
  if (!resp.choices.empty()) out.finish_reason = resp.choices.front().finish_reason;
  out.usage = resp.usage;
  out.raw_response = std::move(body);
  return out;
}

std::unique_ptr<StreamParser> NewChatStreamParser(const ChatDialect& dialect) {
  return std::make_unique<ChatStreamParser>(dialect);
}

namespace {

// Reads the detailed counts and does not treat a refused send as an error.
constexpr ChatDialect kOpenAIDialect{"response", true, false};

// The chat-completions wire format, spoken by OpenAI-compatible servers and by Ollama; the two
// differ only in their dialect and in stream_options.
class ChatCompletionsClient : public HttpAdapter {
 public:
  ChatCompletionsClient(std::string api_base, std::string api_key, std::unique_ptr<HttpClient> http,
                        const ChatDialect& dialect, bool stream_options)
      : HttpAdapter(std::move(api_base), std::move(api_key), std::move(http)),
        dialect_(dialect),
        stream_options_(stream_options) {}

 protected:
  Result<nlohmann::json> BuildPayload(const CompleteRequest& req, bool stream) const override {
    return BuildChatPayload(req, stream, stream_options_);
  }
  std::string Endpoint() const override { return api_base_ + "/chat/completions"; }
  HttpHeaders Headers() const override { return BearerJSONHeaders(api_key_); }
  Result<ModelResponse> ParseResponse(std::string body) const override {
    return ParseChatResponse(std::move(body), dialect_);
  }
  // Each call makes a new parser, because half-built calls and usage from one stream must not
  // reach another.
  std::unique_ptr<StreamParser> NewStreamParser() const override {
    return NewChatStreamParser(dialect_);
  }

 private:
  // Copied, but decode_what is a view, so its text has to outlive the client. The two dialect
  // constants point at string literals.
  const ChatDialect dialect_;
  const bool stream_options_;
};

}  // namespace

std::unique_ptr<ModelClient> NewChatCompletionsClient(std::string api_base, std::string api_key,
                                                      std::unique_ptr<HttpClient> http,
                                                      const ChatDialect& dialect,
                                                      bool stream_options) {
  return std::make_unique<ChatCompletionsClient>(std::move(api_base), std::move(api_key),
                                                 std::move(http), dialect, stream_options);
}

}  // namespace internal

Result<std::unique_ptr<ModelClient>> NewOpenAIClient(std::string_view api_base,
                                                     std::string_view api_key) {
  // Endpoint appends "/chat/completions" directly, so the base must come without trailing slashes.
  std::string base = internal::AdapterBase(api_base, kDefaultOpenAIBase);
  MAVREL_ASSIGN_OR_RETURN(auto http, internal::NewAdapterHttpClient());
  return internal::NewChatCompletionsClient(std::move(base), std::string(api_key), std::move(http),
                                            internal::kOpenAIDialect, /*stream_options=*/true);
}

}  // namespace mavrel::llm::provider
