/*
 * Builds requests for the OpenAI responses protocol and turns its answers, whole or streamed, into
 * the gateway's own types. A request goes out through BuildPayload, which flattens the messages
 * into one list of input items. A whole answer comes back through ParseResponse. A stream gets its
 * own parser object, which takes one decoded event at a time and passes chunks to a sink. Both
 * decoding paths read fields through Fields objects that share one ok flag, and act on the result
 * only after that flag has been checked.
 */
#include <map>
#include <optional>
#include <utility>
#include <vector>

#include "src/llm/provider/frame_internal.h"
#include "src/llm/provider/provider.h"
#include "src/llm/text_util.h"

namespace mavrel::llm::provider {
namespace internal {
namespace {

using ojson = nlohmann::ordered_json;

// Shared by both failure paths of ParseResponse, so a body that is not JSON and a field of the
// wrong type name the same payload in their errors.
constexpr std::string_view kDecodeWhat = "responses payload";

// Text entries of the assistant's own history are output text; the service refuses input
// text for that role.
nlohmann::json TextEntry(std::string_view text_type, const std::string& text) {
  // Each inner pair starts with a string, which makes nlohmann build an object here and not an
  // array of arrays.
  return {{"type", text_type}, {"text", text}};
}

// Only the text type depends on the role; media entries look the same for every role. The result
// is never an empty array.
nlohmann::json FormatResponsesContent(const MessageContent& content, bool assistant) {
  const std::string_view text_type = assistant ? "output_text" : "input_text";
  nlohmann::json entries = nlohmann::json::array();
  if (const auto* text = std::get_if<std::string>(&content)) {
    entries.push_back(TextEntry(text_type, *text));
    return entries;
  }
  if (const auto* parts = std::get_if<std::vector<ContentPart>>(&content)) {
    for (const ContentPart& p : *parts) {
      // Media parts stay in this branch even when their reference is missing. Falling through
      // would send such a part as a text entry.
      if (p.type == "image_url" || p.type == "video_url" || p.type == "file_url") {
        if (p.type == "image_url" && p.image_url) {
          entries.push_back({{"type", "input_image"}, {"image_url", p.image_url->url}});
        } else if (p.type == "video_url" && p.image_url) {
          // A video part carries its address in the image_url field, so that is the field tested
          // and read.
          entries.push_back({{"type", "input_video"}, {"video_url", p.image_url->url}});
        } else if (p.type == "file_url" && p.file_url) {
          entries.push_back({{"type", "input_file"}, {"file_data", p.file_url->url}});
        }
        continue;
      }
      // Any other part type is sent as text: {"custom", "other"} becomes a text entry holding
      // "other".
      entries.push_back(TextEntry(text_type, p.text));
    }
  }
  // Reached with no parts, or with nothing but media parts that lack a reference. One empty text
  // entry then stands in, so the item keeps its content.
  if (entries.empty()) entries.push_back(TextEntry(text_type, ""));
  return entries;
}

// One message can yield several items. An assistant message with two tool calls gives three: its
// content, then one function_call per call in order. Tool results become items without a role,
// tied to their call by call_id.
nlohmann::json FormatMessagesForResponses(const std::vector<ModelMessage>& messages) {
  nlohmann::json items = nlohmann::json::array();
  for (const ModelMessage& m : messages) {
    if (m.role == "tool") {
      items.push_back({{"type", "function_call_output"},
                       {"call_id", m.tool_call_id},
                       {"output", ContentToText(m.content)}});
      continue;
    }
    const bool assistant = m.role == "assistant";
    nlohmann::json item = {{"role", m.role},
                           {"content", FormatResponsesContent(m.content, assistant)}};
    if (!m.name.empty()) item["name"] = m.name;
    items.push_back(std::move(item));
    // Calls are taken from assistant messages only; tool_calls on any other role are left out.
    if (!assistant) continue;
    for (const ToolCall& c : m.tool_calls) {
      items.push_back({{"type", "function_call"},
                       {"call_id", c.id},
                       {"name", c.name},
                       {"arguments", CallArguments(c)}});
    }
  }
  return items;
}

// Returns no value when the usage object is absent, which keeps "not reported" apart from reported
// zeros. The total is taken as sent, not summed from the other two.
std::optional<TokenUsage> DecodeResponsesUsage(const ojson* v, bool* ok) {
  if (v == nullptr) return std::nullopt;
  Fields f(v, ok);
  TokenUsage u;
  u.input_tokens = f.Int("input_tokens");
  u.output_tokens = f.Int("output_tokens");
  u.total_tokens = f.Int("total_tokens");
  return u;
}

// Holds the state of one stream, so it must not be shared between streams. OnEvent returns true
// once the answer is complete, false to go on to the next event, and an error when the sink
// refuses a charge or a chunk.
class ResponsesStreamParser : public StreamParser {
 public:
  Result<bool> OnEvent(const ojson& event, StreamSink& sink) override {
    bool ok = true;
    Fields f(&event, &ok);
    std::string type = f.Str("type");
    std::string delta = f.Str("delta");
    std::string call_id = f.Str("call_id");
    std::string name = f.Str("name");
    std::string arguments = f.Str("arguments");
    // The fields of every handled event kind are read before the type is looked at. The single ok
    // check below therefore covers them all, and no event is half applied.
    Fields item(f.Obj("item"), &ok);
    std::string item_call_id = item.Str("call_id");
    std::string item_name = item.Str("name");
    // The value is dropped; the read counts only through the ok flag.
    item.Str("arguments");
    Fields response(f.Obj("response"), &ok);
    std::optional<TokenUsage> usage = DecodeResponsesUsage(response.Obj("usage"), &ok);
    if (!ok) return false;  // an event that does not decode is skipped

    if (type == "response.output_item.added") {
      if (!item_call_id.empty() && !item_name.empty()) {
        MAVREL_RETURN_IF_ERROR(sink.Charge(item_call_id.size()));
        // Creates the entry or empties an existing one, so arguments gathered earlier under the
        // same id do not run into the new call's.
        args_[item_call_id].clear();
      }
    } else if (type == "response.output_text.delta") {
      if (!delta.empty()) {
        MAVREL_RETURN_IF_ERROR(sink.Charge(delta.size()));
        StreamChunk c;
        c.content = delta;
        if (!sink.Send(std::move(c))) return Fail(sink.ContextCause());
      }
    } else if (type == "response.function_call_arguments.delta") {
      MAVREL_RETURN_IF_ERROR(sink.Charge(call_id.size() + delta.size()));
      // Works without a preceding "added" event too, since the map creates an empty string for an
      // unknown id.
      args_[call_id] += delta;
      if (!sink.Send(Working())) return Fail(sink.ContextCause());
    } else if (type == "response.reasoning_text.delta" ||
               type == "response.reasoning_summary_text.delta") {
      // The model's reasoning: read for the race, never into the answer.
      if (!TrimSpace(delta).empty() && !sink.Send(Working())) return Fail(sink.ContextCause());
    } else if (type == "response.function_call_arguments.done") {
      MAVREL_RETURN_IF_ERROR(sink.Charge(call_id.size() + name.size() + arguments.size()));
      StreamChunk c;
      // The final arguments win when present. Otherwise the gathered pieces are used, or an empty
      // string when there were none.
      c.tool_calls.push_back({.id = call_id,
                              .name = name,
                              .args_raw = arguments.empty() ? args_[call_id] : arguments});
      if (!sink.Send(std::move(c))) return Fail(sink.ContextCause());
    } else if (type == "response.completed") {
      // Usage counts only if input or output is above zero: 0 and 0 is treated as not reported, 0
      // and 3 is passed on.
      bool counted = usage && (usage->input_tokens > 0 || usage->output_tokens > 0);
      if (!sink.Send(StopChunk(counted ? usage : std::nullopt))) return Fail(sink.ContextCause());
      return true;
    }
    return false;
  }

  StreamChunk EndChunk() override { return StopChunk(std::nullopt); }

 private:
  // A chunk with no content that only shows the model is busy, sent for argument deltas and
  // non-blank reasoning.
  static StreamChunk Working() {
    StreamChunk c;
    c.working = true;
    return c;
  }
  std::map<std::string, std::string> args_;  // call id -> arguments gathered so far
};

class OpenAIResponsesClient : public HttpAdapter {
 public:
  using HttpAdapter::HttpAdapter;

 protected:
  Result<nlohmann::json> BuildPayload(const CompleteRequest& req, bool stream) const override {
    nlohmann::json p = nlohmann::json::object();
    p["model"] = req.model_id;
    p["input"] = FormatMessagesForResponses(req.messages);
    // Always sent, with 0.7 when the caller gave none. The limit, stop list and tools below are
    // left out when unset or empty.
    p["temperature"] = req.temperature.value_or(0.7);
    if (stream) p["stream"] = true;
    if (req.max_tokens) p["max_output_tokens"] = *req.max_tokens;
    if (!req.stop.empty()) p["stop"] = req.stop;
    if (!req.tools.empty()) {
      nlohmann::json tools = nlohmann::json::array();
      for (const ToolDefinition& t : req.tools) {
        tools.push_back({{"type", "function"},
                         {"name", t.name},
                         {"description", t.description},
                         {"parameters", ToolSchema(t)}});
      }
      p["tools"] = std::move(tools);
    }
    // Must come after the settings above, because extra values replace them: a temperature of 0.1
    // with an extra of 1.5 goes out as 1.5.
    SetExtra(req.extra, &p);
    return p;
  }

  // Relies on api_base_ having no trailing slash: ".../v1" gives ".../v1/responses".
  std::string Endpoint() const override { return api_base_ + "/responses"; }

  HttpHeaders Headers() const override { return BearerJSONHeaders(api_key_); }

  // Takes the body by value because it is needed twice: for the error text, and at the end as
  // raw_response. The move must stay after the last use.
  Result<ModelResponse> ParseResponse(std::string body) const override {
    MAVREL_ASSIGN_OR_RETURN(ojson doc, DecodeBody(kDecodeWhat, body));
    bool ok = true;
    Fields f(&doc, &ok);
    f.Str("id");
    ModelResponse out;
    out.raw_model_id = f.Str("model");
    std::vector<std::string> texts;
    // Set only by non-empty message text, so a message holding just empty strings still lets
    // "output_text" supply the answer.
    bool message_text = false;
    if (const ojson* output = f.Arr("output")) {
      for (const ojson& item : *output) {
        Fields it(&item, &ok);
        std::string type = it.Str("type");
        std::string call_id = it.Str("call_id");
        it.Str("id");
        std::string name = it.Str("name");
        std::string arguments = it.Str("arguments");
        // Filled for every item type, but used only for "message" items; content of a reasoning
        // item never reaches the answer.
        std::vector<std::string> entry_texts;
        if (const ojson* content = it.Arr("content")) {
          for (const ojson& entry : *content) {
            Fields ef(&entry, &ok);
            ef.Str("type");
            entry_texts.push_back(ef.Str("text"));
          }
        }
        if (type == "message") {
          for (std::string& t : entry_texts) {
            // Skipping empties keeps blank lines out of the join: "a", "", "b" becomes "a\nb".
            if (t.empty()) continue;
            texts.push_back(std::move(t));
            message_text = true;
          }
        } else if (type == "function_call" || type == "tool_call") {
          out.tool_calls.push_back({.id = call_id, .name = name, .args_raw = arguments});
        }
      }
    }
    std::string output_text = f.Str("output_text");
    std::string status = f.Str("status");
    std::optional<TokenUsage> usage = DecodeResponsesUsage(f.Obj("usage"), &ok);
    // Checked once, after the last field has been read. Whatever was put into out before a failed
    // read is dropped with it.
    if (!ok) return Fail(FieldDecodeError(kDecodeWhat, body));
    // "output_text" repeats the message items' text; it counts only when they had none.
    if (!output_text.empty() && !message_text) texts.push_back(output_text);
    out.content = JoinLines(texts);
    // Tool calls take precedence over the status: an incomplete answer that holds a call ends with
    // "tool_calls", not "length".
    if (!out.tool_calls.empty()) {
      out.finish_reason = "tool_calls";
    } else if (status == "incomplete" || status == "incomplete_output") {
      out.finish_reason = "length";
    } else {
      out.finish_reason = "stop";
    }
    out.usage = usage;
    out.raw_response = std::move(body);
    return out;
  }

  // A fresh parser per stream keeps gathered arguments out of the client, which may serve several
  // calls at once.
  std::unique_ptr<StreamParser> NewStreamParser() const override {
    return std::make_unique<ResponsesStreamParser>();
  }
};

}  // namespace
}  // namespace internal

Result<std::unique_ptr<ModelClient>> NewOpenAIResponsesClient(std::string_view api_base,
                                                              std::string_view api_key) {
  std::string base = internal::AdapterBase(api_base, kDefaultOpenAIBase);
  MAVREL_ASSIGN_OR_RETURN(auto http, internal::NewAdapterHttpClient());
  // The key is copied into a string of its own, as the view may not outlive this call.
  return std::unique_ptr<ModelClient>(new internal::OpenAIResponsesClient(
      std::move(base), std::string(api_key), std::move(http)));
}

}  // namespace mavrel::llm::provider
