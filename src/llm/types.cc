/*
 * Supplies the behavior behind the model call types: building options, passing stream chunks
 * between threads, and converting messages, tools and responses to and from JSON. Options are
 * functions that ApplyCallOptions runs in order on one settings object. ChunkQueue is the only
 * part with shared state, guarded by one mutex and one condition variable. The writers leave out
 * most empty fields and the readers turn missing fields into defaults, so the two sides have to be
 * changed together.
 */
#include "src/llm/types.h"

#include <chrono>

#include "src/base/json.h"
#include "src/llm/text_util.h"

namespace mavrel::llm {

using ojson = nlohmann::ordered_json;

// Each option owns its captured value and copies it on use rather than moving it, so the same
// option can be applied to several calls.
CallOption WithTools(std::vector<ToolDefinition> tools) {
  return [tools = std::move(tools)](CallOptions& o) { o.tools = tools; };
}
CallOption WithTemperature(double value) {
  return [value](CallOptions& o) { o.temperature = value; };
}
CallOption WithMaxTokens(int n) {
  return [n](CallOptions& o) { o.max_tokens = n; };
}
CallOption WithStop(std::vector<std::string> stop) {
  return [stop = std::move(stop)](CallOptions& o) { o.stop = stop; };
}
CallOption WithToolFormat(std::string format) {
  return [format = std::move(format)](CallOptions& o) { o.tool_format = format; };
}
// Replaces the extra settings as a whole; two such options in one list are not merged.
CallOption WithExtra(nlohmann::json extra) {
  return [extra = std::move(extra)](CallOptions& o) { o.extra = extra; };
}
CallOption WithTimeout(LLMTimeoutConfig config) {
  return [config](CallOptions& o) { o.timeout = config; };
}
CallOption WithChainContext(std::string chain_id, std::string node_id) {
  return [chain_id = std::move(chain_id), node_id = std::move(node_id)](CallOptions& o) {
    o.chain_id = chain_id;
    o.node_id = node_id;
  };
}

// Later options overwrite earlier ones for the same field: temperatures 0.2 and then 0.7 leave
// 0.7. Fields that no option touches keep their initial values, and an empty option is skipped.
CallOptions ApplyCallOptions(const std::vector<CallOption>& opts) {
  CallOptions o;
  for (const auto& fn : opts) {
    if (fn) fn(o);
  }
  return o;
}

// Blocks while the queue is full and returns false if it is closed or the context ends during the
// wait. With a capacity of 2, a third chunk waits until Pop takes one out. When there is room the
// context is not consulted, so the chunk goes in even after cancellation.
bool ChunkQueue::Push(const Context& ctx, StreamChunk chunk) {
  std::unique_lock lock(mu_);
  while (!closed_ && items_.size() >= capacity_) {
    if (ctx.Done()) return false;
    // The wait releases the mutex so that Pop can make room. It is limited to 20 ms because the
    // end of the context is noticed only by asking again in this loop.
    cv_.wait_for(lock, std::chrono::milliseconds(20));
  }
  // The loop also ends when Close runs during the wait, so the flag must be tested again before
  // adding anything.
  if (closed_) return false;
  items_.push_back(std::move(chunk));
  // Producers and consumers wait on the same condition variable. Waking a single thread could pick
  // one that cannot proceed, so all of them are woken.
  cv_.notify_all();
  return true;
}

// The variant that does not wait for room: a full queue and a closed one both give false, and the
// caller cannot tell which it was.
bool ChunkQueue::TryPush(StreamChunk chunk) {
  std::lock_guard lock(mu_);
  if (closed_ || items_.size() >= capacity_) return false;
  items_.push_back(std::move(chunk));
  cv_.notify_all();
  return true;
}

// Stops further pushes but keeps the chunks already queued, so readers can still drain them.
// Calling it again changes nothing.
void ChunkQueue::Close() {
  std::lock_guard lock(mu_);
  closed_ = true;
  cv_.notify_all();
}

// Queued chunks come first, even after Close or cancellation. An empty result therefore means
// either closed and drained, or cancelled while empty; a reader that cares must check its context.
std::optional<StreamChunk> ChunkQueue::Pop(const Context& ctx) {
  std::unique_lock lock(mu_);
  while (items_.empty() && !closed_) {
    if (ctx.Done()) return std::nullopt;
    cv_.wait_for(lock, std::chrono::milliseconds(20));
  }
  if (items_.empty()) return std::nullopt;
  StreamChunk c = std::move(items_.front());
  items_.pop_front();
  // A slot has become free, so producers blocked in Push are woken.
  cv_.notify_all();
  return c;
}

// Content of only whitespace counts as empty, but a response with tool calls passes without any
// text. A null response gives the same error as an empty one.
Status ValidateResponse(const ModelResponse* response) {
  if (response != nullptr &&
      (!TrimSpace(response->content).empty() || !response->tool_calls.empty())) {
    return OK();
  }
  return Fail(ErrEmptyResponse);
}

// The ordered JSON type keeps members in the order they are assigned, so the assignments in these
// writers fix the layout of the output.
ojson ToJSON(const ContentPart& p) {
  ojson j = ojson::object();
  j["type"] = p.type;
  if (!p.text.empty()) j["text"] = p.text;
  if (p.image_url) {
    ojson u = ojson::object();
    u["url"] = p.image_url->url;
    if (!p.image_url->detail.empty()) u["detail"] = p.image_url->detail;
    j["image_url"] = u;
  }
  if (p.file_url) {
    ojson u = ojson::object();
    u["url"] = p.file_url->url;
    j["file_url"] = u;
  }
  return j;
}

ojson ToJSON(const ToolCall& c) {
  ojson j = ojson::object();
  if (!c.id.empty()) j["id"] = c.id;
  j["name"] = c.name;
  // Written unconditionally, unlike the optional fields around it, so a call without parsed
  // arguments still has the key.
  j["args"] = mavrel::json::ToOrdered(c.args);
  if (!c.args_raw.empty()) j["args_raw"] = c.args_raw;
  if (!c.parallel_group.empty()) j["parallel_group"] = c.parallel_group;
  return j;
}

ojson ToJSON(const ModelMessage& m) {
  ojson j = ojson::object();
  j["role"] = m.role;
  // Content takes one of three forms. An empty string is still written, as is an empty list of
  // parts, while null JSON leaves the key out; the reader treats a missing key and null alike.
  if (const auto* s = std::get_if<std::string>(&m.content)) {
    j["content"] = *s;
  } else if (const auto* parts = std::get_if<std::vector<ContentPart>>(&m.content)) {
    ojson a = ojson::array();
    for (const auto& p : *parts) a.push_back(ToJSON(p));
    j["content"] = a;
  } else if (const auto* other = std::get_if<nlohmann::json>(&m.content)) {
    if (!other->is_null()) j["content"] = mavrel::json::ToOrdered(*other);
  }
  if (!m.name.empty()) j["name"] = m.name;
  if (!m.tool_call_id.empty()) j["tool_call_id"] = m.tool_call_id;
  if (!m.tool_calls.empty()) {
    ojson a = ojson::array();
    for (const auto& c : m.tool_calls) a.push_back(ToJSON(c));
    j["tool_calls"] = a;
  }
  return j;
}

ojson ToJSON(const ToolDefinition& t) {
  ojson j = ojson::object();
  j["name"] = t.name;
  j["description"] = t.description;
  if (t.parameters) j["parameters"] = mavrel::json::ToOrdered(*t.parameters);
  // Presence decides here, not emptiness: a group set to the empty string is still written.
  if (t.parallel_group) j["parallel_group"] = *t.parallel_group;
  return j;
}

ojson ToJSON(const TokenUsage& u) {
  ojson j = ojson::object();
  j["input_tokens"] = u.input_tokens;
  j["output_tokens"] = u.output_tokens;
  j["total_tokens"] = u.total_tokens;
  // Zero is omitted for these two counters, and IntField reads a missing counter as 0, so nothing
  // is lost on the way back.
  if (u.cached_input_tokens != 0) j["cached_input_tokens"] = u.cached_input_tokens;
  if (u.reasoning_tokens != 0) j["reasoning_tokens"] = u.reasoning_tokens;
  return j;
}

ojson ToJSON(const ModelResponse& r) {
  ojson j = ojson::object();
  if (!r.content.empty()) j["content"] = r.content;
  if (!r.tool_calls.empty()) {
    ojson a = ojson::array();
    for (const auto& c : r.tool_calls) a.push_back(ToJSON(c));
    j["tool_calls"] = a;
  }
  if (!r.finish_reason.empty()) j["finish_reason"] = r.finish_reason;
  if (r.usage) j["usage"] = ToJSON(*r.usage);
  if (!r.raw_model_id.empty()) j["model_id"] = r.raw_model_id;
  if (!r.raw_response.empty()) {
    // The raw text is embedded as a JSON value, not as a quoted string. Text that does not parse
    // is left out, and the rest of the response is still written.
    auto raw = mavrel::json::ParseOrdered(r.raw_response);
    if (raw) j["raw_response"] = *raw;
  }
  return j;
}

ojson ToJSON(const StreamChunk& c) {
  ojson j = ojson::object();
  if (!c.content.empty()) j["content"] = c.content;
  if (!c.tool_calls.empty()) {
    ojson a = ojson::array();
    for (const auto& t : c.tool_calls) a.push_back(ToJSON(t));
    j["tool_calls"] = a;
  }
  if (c.usage) j["usage"] = ToJSON(*c.usage);
  if (!c.model_id.empty()) j["model_id"] = c.model_id;
  if (!c.finish_reason.empty()) j["finish_reason"] = c.finish_reason;
  if (c.done) j["done"] = true;
  if (!c.error.empty()) j["error"] = c.error;
  return j;
}

namespace {

// Missing and null both read as an empty string, so callers cannot tell them from an empty value.
// Any other type is an error that names the key.
Result<std::string> StringField(const nlohmann::json& j, const char* key) {
  auto it = j.find(key);
  if (it == j.end() || it->is_null()) return std::string();
  if (!it->is_string()) return Fail(Errorf("field {}: not a string", key));
  return it->get<std::string>();
}

Result<int64_t> IntField(const nlohmann::json& j, const char* key) {
  auto it = j.find(key);
  if (it == j.end() || it->is_null()) return 0;
  if (it->is_number_integer() || it->is_number_unsigned()) return it->get<int64_t>();
  if (it->is_number_float()) {
    double d = it->get<double>();
    // Accepts a float whose value is whole: 12.0 becomes 12, while 2.5 is cut to 2, no longer
    // compares equal and ends in the error.
    if (d == static_cast<double>(static_cast<int64_t>(d))) return static_cast<int64_t>(d);
  }
  return Fail(Errorf("field {}: not an integer", key));
}

}  // namespace

Result<ToolCall> ToolCallFromJSON(const nlohmann::json& j) {
  if (!j.is_object()) return Fail("tool call: not an object");
  ToolCall c;
  MAVREL_ASSIGN_OR_RETURN(c.id, StringField(j, "id"));
  MAVREL_ASSIGN_OR_RETURN(c.name, StringField(j, "name"));
  // Arguments are taken as any JSON type, without a check; only the string fields around them can
  // fail the call.
  if (auto it = j.find("args"); it != j.end()) c.args = *it;
  MAVREL_ASSIGN_OR_RETURN(c.args_raw, StringField(j, "args_raw"));
  MAVREL_ASSIGN_OR_RETURN(c.parallel_group, StringField(j, "parallel_group"));
  return c;
}

Result<ModelMessage> ModelMessageFromJSON(const nlohmann::json& j) {
  if (!j.is_object()) return Fail("message: not an object");
  ModelMessage m;
  MAVREL_ASSIGN_OR_RETURN(m.role, StringField(j, "role"));
  if (auto it = j.find("content"); it != j.end() && !it->is_null()) {
    if (it->is_string()) {
      m.content = it->get<std::string>();
    } else if (it->is_array()) {
      std::vector<ContentPart> parts;
      // An array becomes content parts only if every item is an object. For [{"type":"text"}, 5]
      // the second item clears the flag, the part already built is dropped, and the whole array is
      // kept as plain JSON. An empty array gives an empty list of parts.
      bool all_parts = true;
      for (const auto& item : *it) {
        if (!item.is_object()) {
          all_parts = false;
          break;
        }
        ContentPart p;
        // A field of the wrong type inside an object item fails the whole message instead of
        // falling back to plain JSON.
        MAVREL_ASSIGN_OR_RETURN(p.type, StringField(item, "type"));
        MAVREL_ASSIGN_OR_RETURN(p.text, StringField(item, "text"));
        if (auto u = item.find("image_url"); u != item.end() && u->is_object()) {
          ImageURLPart iu;
          MAVREL_ASSIGN_OR_RETURN(iu.url, StringField(*u, "url"));
          MAVREL_ASSIGN_OR_RETURN(iu.detail, StringField(*u, "detail"));
          p.image_url = iu;
        }
        if (auto u = item.find("file_url"); u != item.end() && u->is_object()) {
          FileURLPart fu;
          MAVREL_ASSIGN_OR_RETURN(fu.url, StringField(*u, "url"));
          p.file_url = fu;
        }
        parts.push_back(std::move(p));
      }
      if (all_parts) {
        m.content = std::move(parts);
      } else {
        m.content = *it;
      }
    } else {
      m.content = *it;
    }
  }
  MAVREL_ASSIGN_OR_RETURN(m.name, StringField(j, "name"));
  MAVREL_ASSIGN_OR_RETURN(m.tool_call_id, StringField(j, "tool_call_id"));
  // A value that is not an array is ignored, but one bad entry inside an array fails the message.
  if (auto it = j.find("tool_calls"); it != j.end() && it->is_array()) {
    for (const auto& item : *it) {
      MAVREL_ASSIGN_OR_RETURN(ToolCall c, ToolCallFromJSON(item));
      m.tool_calls.push_back(std::move(c));
    }
  }
  return m;
}

Result<ToolDefinition> ToolDefinitionFromJSON(const nlohmann::json& j) {
  if (!j.is_object()) return Fail("tool definition: not an object");
  ToolDefinition t;
  MAVREL_ASSIGN_OR_RETURN(t.name, StringField(j, "name"));
  MAVREL_ASSIGN_OR_RETURN(t.description, StringField(j, "description"));
  if (auto it = j.find("parameters"); it != j.end() && !it->is_null()) {
    // Parameters are strict, since a schema must be an object, while a parallel group of the wrong
    // type below is simply left unset.
    if (!it->is_object()) return Fail("field parameters: not an object");
    t.parameters = *it;
  }
  if (auto it = j.find("parallel_group"); it != j.end() && it->is_string()) {
    t.parallel_group = it->get<std::string>();
  }
  return t;
}

Result<ModelResponse> ModelResponseFromJSON(const nlohmann::json& j) {
  if (!j.is_object()) return Fail("response: not an object");
  ModelResponse r;
  MAVREL_ASSIGN_OR_RETURN(r.content, StringField(j, "content"));
  if (auto it = j.find("tool_calls"); it != j.end() && it->is_array()) {
    for (const auto& item : *it) {
      MAVREL_ASSIGN_OR_RETURN(ToolCall c, ToolCallFromJSON(item));
      r.tool_calls.push_back(std::move(c));
    }
  }
  MAVREL_ASSIGN_OR_RETURN(r.finish_reason, StringField(j, "finish_reason"));
  // Usage stays unset unless an object is present, which keeps "not reported" apart from counters
  // that are all zero.
  if (auto it = j.find("usage"); it != j.end() && it->is_object()) {
    TokenUsage u;
    MAVREL_ASSIGN_OR_RETURN(u.input_tokens, IntField(*it, "input_tokens"));
    MAVREL_ASSIGN_OR_RETURN(u.output_tokens, IntField(*it, "output_tokens"));
    MAVREL_ASSIGN_OR_RETURN(u.total_tokens, IntField(*it, "total_tokens"));
    MAVREL_ASSIGN_OR_RETURN(u.cached_input_tokens, IntField(*it, "cached_input_tokens"));
    MAVREL_ASSIGN_OR_RETURN(u.reasoning_tokens, IntField(*it, "reasoning_tokens"));
    r.usage = u;
  }
  MAVREL_ASSIGN_OR_RETURN(r.raw_model_id, StringField(j, "model_id"));
  if (auto it = j.find("raw_response"); it != j.end() && !it->is_null()) {
    // Serialized anew from the parsed value, so spacing and key order may differ from the text
    // first received.
    r.raw_response = mavrel::json::Marshal(*it);
  }
  return r;
}

}  // namespace mavrel::llm
