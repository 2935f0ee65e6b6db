/*
 * Turns a stored model-call row into the JSON object that the chain routes answer with. The row is
 * normalised first, since the diagnosis is looked up by outcome, timeout phase and response start,
 * and old rows may hold these empty. Stored JSON columns are decoded leniently: text that does not
 * parse shows up as null or as a default, and the view is still built. The prompt text is taken
 * from the decoded messages before they are moved into the result. Nothing is shared between calls
 * except constant tables.
 */
#include "src/api/handlers/call_log_view.h"

#include <optional>
#include <vector>

#include <soci/soci.h>

#include "src/base/json.h"
#include "src/base/utf8.h"
#include "src/db/database.h"
#include "src/models/value.h"

namespace mavrel::handlers {

namespace {

bool Contains(std::string_view text, std::string_view part) {
  return text.find(part) != std::string_view::npos;
}

// A stored JSON column: nothing when empty or undecodable.
std::optional<nlohmann::ordered_json> Decode(std::string_view stored) {
  // Blank text counts as empty. The text "null" does parse, so it gives a JSON null rather than
  // nothing.
  if (utf8::TrimSpace(stored).empty()) return std::nullopt;
  Result<nlohmann::ordered_json> v = mavrel::json::ParseOrdered(stored);
  if (!v) return std::nullopt;
  return std::move(*v);
}

// An absent column and a malformed one both become null, so a reader of the view cannot tell them
// apart.
nlohmann::ordered_json DecodedOrNull(std::string_view stored) {
  auto v = Decode(stored);
  return v ? std::move(*v) : nlohmann::ordered_json(nullptr);
}

// Whether a stored JSON column holds anything: "null", "[]" and "{}" hold nothing.
bool StoredNotEmpty(std::string_view stored) {
  // The trimmed text is compared without being parsed, so malformed JSON counts as content.
  std::string_view t = utf8::TrimSpace(stored);
  return !t.empty() && t != "null" && t != "[]" && t != "{}";
}

template <typename T>
nlohmann::ordered_json OrNull(const std::optional<T>& v) {
  return v ? nlohmann::ordered_json(*v) : nlohmann::ordered_json(nullptr);
}

// A pattern and the answer it gives. The views point at string literals, so a diagnosis stays
// valid after the row it was made for is gone.
struct DiagnosisRow {
  std::string_view outcome;  // empty: any other outcome
  std::string_view phase;    // empty: any phase; "*": any other or empty phase
  int started;               // -1 any, 0 no, 1 yes
  LLMCallDiagnosis diagnosis;
};

// Tried from the top; the first row that matches decides.
constexpr DiagnosisRow kDiagnoses[] = {
    {"success", "", -1, {"success", "模型调用完成。"}},
    {"error", "", -1, {"provider_error", "模型或网关返回错误，具体原因见原始错误信息。"}},
    {"canceled", "", -1,
     {"local_canceled",
      "请求被本地取消，通常是新感知抢占、手动停止或服务重启，不属于模型超时。"}},
    {"timeout", "connect", -1,
     {"service_connect_timeout",
      "连接阶段超时，尚未连接到模型端点，属于网络、网关或服务可用性问题。"}},
    {"timeout", "first_token", -1,
     {"service_no_first_response",
      "已发出请求但未收到首个有效响应，不是输出过长。可能是服务排队、模型内部推理迟迟未开始返回，"
      "或模型服务故障。"}},
    {"timeout", "read_idle", -1,
     {"stream_stalled",
      "模型已经开始返回，但响应流长时间没有新数据，属于生成流或网络传输中途停滞。"}},
    {"timeout", "transport", -1,
     {"transport_timeout", "底层网络传输超时，属于网络或模型服务连接问题。"}},
    {"timeout", "total", 1,
     {"generation_too_long",
      "模型已经开始返回，但完整生成超过总时限，更像思考、生成或输出过长。"}},
    {"timeout", "total", 0,
     {"service_no_response_before_total",
      "达到总时限前仍未收到有效响应，更像服务排队、模型未开始返回或服务异常。"}},
    {"timeout", "*", 1,
     {"timeout_after_response", "超时前已经收到部分响应，生成过程或响应传输未能按时完成。"}},
    {"timeout", "*", 0,
     {"timeout_before_response", "超时前没有收到有效响应，无法归因于输出过长。"}},
};

// Reached only for a stored outcome other than success, error, canceled or timeout: the two "*"
// rows catch every timeout that the rows above them miss.
constexpr LLMCallDiagnosis kUnknown{"unknown", "暂无足够信息判断调用结果。"};

// Searched in this order, so an error that names both a connect and a read_idle timeout gets
// read_idle. The names must be lower case, as the error text is lowered before the search.
constexpr std::string_view kTimeoutPhases[] = {"first_token", "read_idle", "connect", "transport",
                                               "total"};

}  // namespace

// The outcome is settled first because the error code and phase are derived from it. Only empty,
// false or zero fields are filled, so a second run changes nothing.
void NormalizeLLMLogDiagnostics(models::LLMCallLog& row) {
  std::string err = utf8::ToLower(row.error.value_or(""));
  // The success flag wins over any error text, and cancellation is tested before timeout: "context
  // canceled after timeout" becomes canceled.
  if (row.outcome.empty()) {
    if (row.success) {
      row.outcome = "success";
    } else if (Contains(err, "context canceled")) {
      row.outcome = "canceled";
    } else if (Contains(err, "timeout") || Contains(err, "timed out")) {
      row.outcome = "timeout";
    } else {
      row.outcome = "error";
    }
  }
  if (row.error_code.empty()) {
    if (row.outcome == "timeout") row.error_code = "timeout";
    if (row.outcome == "canceled") row.error_code = "canceled";
  }
  if (row.timeout_phase.empty() && row.outcome == "timeout") {
    for (std::string_view phase : kTimeoutPhases) {
      // "first_token timeout" sets the phase, while "request timed out" makes the outcome a
      // timeout but leaves the phase empty, which the "*" rows then diagnose.
      if (Contains(err, std::string(phase) + " timeout")) {
        row.timeout_phase = phase;
        break;
      }
    }
  }
  if (!row.response_started) {
    // A response_content that is present is enough, even if its text is empty.
    row.response_started = row.response_content.has_value() ||
                           StoredNotEmpty(row.response_tool_calls) ||
                           StoredNotEmpty(row.response_raw) || row.output_tokens > 0;
  }
  // This is a length in bytes, not characters: two three-byte UTF-8 characters count as 6.
  if (row.received_bytes == 0 && row.response_content) {
    row.received_bytes = static_cast<int64_t>(row.response_content->size());
  }
  if (row.request_mode.empty()) row.request_mode = "unknown";
}

// Walks the table and returns the first row whose three conditions hold. Timeout, total, true
// passes over the rows of other phases and gives generation_too_long; timeout with an empty phase
// and false gives timeout_before_response.
LLMCallDiagnosis DiagnoseLLMCall(std::string_view outcome, std::string_view phase,
                                 bool response_started) {
  static constexpr std::string_view kNamedPhases[] = {"connect", "first_token", "read_idle",
                                                      "transport", "total"};
  bool named = false;
  for (std::string_view p : kNamedPhases) named = named || p == phase;
  for (const DiagnosisRow& r : kDiagnoses) {
    if (r.outcome != outcome) continue;
    // A "*" row is skipped for a named phase, an empty phase in the row accepts anything, and any
    // other value must be equal.
    if (r.phase == "*" ? named : (!r.phase.empty() && r.phase != phase)) continue;
    if (r.started >= 0 && (r.started == 1) != response_started) continue;
    return r.diagnosis;
  }
  return kUnknown;
}

// Null gives empty text, a string is returned as it is, and any other value that is not an array
// is written as JSON. Array elements are joined by line breaks, and those that are not objects are
// dropped.
std::string RequestMessageContentText(const nlohmann::json& content) {
  if (content.is_null()) return "";
  if (content.is_string()) return content.get<std::string>();
  if (!content.is_array()) return mavrel::json::Marshal(content);
  std::string out;
  bool first = true;
  for (const auto& el : content) {
    if (!el.is_object()) continue;
    std::string part;
    auto text = el.find("text");
    // An element without usable text is shown as its whole JSON, so
    // [{"text":"hi"},{"type":"image"}] gives hi and, on the next line, {"type":"image"}.
    if (text != el.end() && text->is_string() && !utf8::TrimSpace(text->get<std::string>()).empty()) {
      part = text->get<std::string>();
    } else {
      part = mavrel::json::Marshal(el);
    }
    if (!first) out += '\n';
    out += part;
    first = false;
  }
  return out;
}

std::string ExtractRequestXML(const nlohmann::json& messages) {
  if (!messages.is_array()) return "";
  std::vector<std::string> users;
  for (const auto& m : messages) {
    if (!m.is_object()) continue;
    auto c = m.find("content");
    // A message without content is read as null, gives empty text and is skipped below.
    std::string text = RequestMessageContentText(c == m.end() ? nlohmann::json() : *c);
    if (utf8::TrimSpace(text).empty()) continue;
    // The role is not looked at here: the first message with markup is returned at once, and user
    // texts gathered so far are dropped.
    if (Contains(text, "<chain_context") || Contains(text, "<node ") ||
        Contains(text, "<assistant_turn")) {
      return text;
    }
    auto role = m.find("role");
    if (role != m.end() && role->is_string() && role->get<std::string>() == "user") {
      users.push_back(std::move(text));
    }
  }
  std::string out;
  for (size_t i = 0; i < users.size(); ++i) out += (i ? "\n\n" : "") + users[i];
  return out;
}

// The row is taken by value, so normalising it leaves the caller's row as it was.
nlohmann::ordered_json LLMLogInfo(const Context& ctx, const AppDeps& deps, models::LLMCallLog row) {
  NormalizeLLMLogDiagnostics(row);
  std::string model_name = row.model_name;
  if (deps.db != nullptr && row.model_config_id != 0) {
    std::optional<std::string> legacy;
    (void)deps.db->With(ctx, [&](soci::session& s) -> Status {
      auto cfg = models::Get<models::ModelConfig>(s, {row.model_config_id});
      if (cfg) legacy = cfg->model_id;
      return OK();
    });
    // A failed lookup is not an error for the view; the name then just stays empty.
    if (model_name.empty() && legacy) model_name = *legacy;
  }
  nlohmann::ordered_json request = nlohmann::ordered_json::array();
  if (auto m = Decode(row.request_messages)) request = std::move(*m);
  nlohmann::ordered_json usage;
  usage["input_tokens"] = row.input_tokens;
  usage["output_tokens"] = row.output_tokens;
  usage["total_tokens"] = row.input_tokens + row.output_tokens;
  // Stored members are laid over the computed ones, so a stored total_tokens replaces the sum. The
  // top-level token counts below still come from the columns.
  if (auto stored = Decode(row.token_usage); stored && stored->is_object()) {
    for (auto it = stored->begin(); it != stored->end(); ++it) usage[it.key()] = it.value();
  }
  LLMCallDiagnosis diag = DiagnoseLLMCall(row.outcome, row.timeout_phase, row.response_started);

  nlohmann::ordered_json j;
  j["id"] = row.id;
  j["chain_id"] = OrNull(row.chain_id);
  j["node_id"] = OrNull(row.node_id);
  j["chain_node_id"] = OrNull(row.node_id);
  j["purpose"] = row.purpose;
  j["model_name"] = model_name;
  j["model_config_id"] = row.model_config_id;
  j["tool_format"] = row.tool_format;
  // Sorted members, as an object element of a content list is written compactly.
  std::string xml = ExtractRequestXML(nlohmann::json(request));
  // Moving the messages empties the local, which is why the prompt text is extracted before this.
  j["request_messages"] = std::move(request);
  j["request_xml"] = std::move(xml);
  j["request_tools"] = DecodedOrNull(row.request_tools);
  j["response_content"] = OrNull(row.response_content);
  j["response_tool_calls"] = DecodedOrNull(row.response_tool_calls);
  j["response_raw"] = DecodedOrNull(row.response_raw);
  j["token_usage"] = std::move(usage);
  j["input_tokens"] = row.input_tokens;
  j["output_tokens"] = row.output_tokens;
  j["duration_ms"] = row.latency_ms;
  j["latency_ms"] = row.latency_ms;
  j["success"] = row.success;
  j["error"] = OrNull(row.error);
  j["outcome"] = row.outcome;
  j["error_code"] = row.error_code;
  j["timeout_phase"] = row.timeout_phase;
  j["timeout_ms"] = row.timeout_ms;
  j["request_mode"] = row.request_mode;
  j["connected"] = row.connected;
  j["connect_ms"] = OrNull(row.connect_ms);
  j["first_response_ms"] = OrNull(row.first_response_ms);
  j["last_activity_ms"] = OrNull(row.last_activity_ms);
  j["response_started"] = row.response_started;
  j["received_bytes"] = row.received_bytes;
  j["diagnosis_code"] = std::string(diag.code);
  j["diagnosis"] = std::string(diag.text);
  j["created_at"] = models::FormatRFC3339Nano(row.created_at);
  return j;
}

}  // namespace mavrel::handlers
