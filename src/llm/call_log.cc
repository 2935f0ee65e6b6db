/*
 * Turns one attempt at a model call into a row with size-bounded excerpts and gets it into the
 * database, by way of a queue where possible. BuildCallLogRow fills the columns and cuts the large
 * texts to the limits in CallLogSettings. CallLogWriter queues the row, and its single task
 * inserts it and prunes the table when due. The queue, its two counters and the start and stop
 * flags share one mutex, while the time of the last pruning has its own. The link functions set
 * the node id on a stored row, so they can find a row only once it has been inserted.
 */
#include "src/llm/call_log.h"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <utility>

#include "src/base/duration.h"
#include "src/base/gofmt.h"
#include "src/base/json.h"
#include "src/base/utf8.h"
#include "src/base/uuid.h"
#include "src/db/database.h"
#include "src/llm/errors.h"
#include "src/llm/text_util.h"
#include "src/models/record.h"

namespace mavrel::llm {
namespace {

using ojson = nlohmann::ordered_json;

// BuildCallLogRow treats this id like an empty one and leaves route_call_id unset.
constexpr std::string_view kNilUUID = "00000000-0000-0000-0000-000000000000";
constexpr int64_t kMinPartBudget = 80;

// Signed on purpose: limits may be negative, and differences such as limit minus size must not
// wrap around as size_t would.
int64_t Size(std::string_view s) { return static_cast<int64_t>(s.size()); }

// Built on the plain json type, which sorts its keys, so the members come out in alphabetical
// order whatever the order of assignment.
nlohmann::json PreviewObject(int64_t original_bytes, std::string preview) {
  nlohmann::json obj = nlohmann::json::object();
  obj["truncated"] = true;
  obj["original_bytes"] = original_bytes;
  obj["preview"] = std::move(preview);
  return obj;
}

// Uses the ordered json type, so each message keeps the member order that ToJSON gave it.
ojson MessagesToJSON(const std::vector<ModelMessage>& messages) {
  ojson a = ojson::array();
  for (const auto& m : messages) a.push_back(ToJSON(m));
  return a;
}

// A JSON string holding `text` cut to limit-2 bytes, or "\"\"" when even that does not fit.
std::string TruncateJSONBytes(std::string_view text, int64_t limit) {
  // Two bytes are set aside for the quotes. Escaping can still lengthen the text, which is why the
  // encoded size is checked again below.
  size_t room = limit > 2 ? static_cast<size_t>(limit - 2) : 0;
  std::string s = mavrel::json::Marshal(nlohmann::json(ValidUTF8Prefix(text, room)));
  if (Size(s) <= limit) return s;
  return "\"\"";
}

// Even share of `total` per part, with a floor: 1000 over 8 parts gives 125, while 300 over 8
// gives 37 and is raised to 80. Because of the floor the shares can add up to more than `total`
// (640 in the second case), so a caller with a hard limit must measure the result. Zero parts
// would divide by zero and is handled first; a negative total also ends at 80.
int64_t Budget(int64_t total, size_t parts) {
  if (parts == 0) return std::max(total, kMinPartBudget);
  return std::max(total / static_cast<int64_t>(parts), kMinPartBudget);
}

// Works on a copy and splits the budget over the calls. The raw and the parsed arguments of a call
// are each held to the full share, so one call can take about twice that.
std::vector<ToolCall> CompactToolCalls(const std::vector<ToolCall>& calls, int64_t budget) {
  std::vector<ToolCall> out = calls;
  int64_t each = Budget(budget, calls.size());
  for (auto& c : out) {
    c.args_raw = TruncateStringBytes(c.args_raw, each);
    if (!c.args.is_null()) {
      std::string enc = mavrel::json::Marshal(c.args);
      // Parsed arguments cannot be cut and stay JSON, so the start of their encoded text goes into
      // a preview object as a string. The members around the preview come on top of `each`.
      if (Size(enc) > each) c.args = PreviewObject(Size(enc), TruncateStringBytes(enc, each));
    }
  }
  return out;
}

// Cuts a content according to the alternative it holds. Parts share the budget and keep their
// number and kind; other JSON that is too long changes into a plain string holding the start of
// its encoding. Whatever fits comes back unchanged.
MessageContent CompactContent(const MessageContent& content, int64_t budget) {
  if (const auto* s = std::get_if<std::string>(&content)) {
    return TruncateStringBytes(*s, budget);
  }
  if (const auto* parts = std::get_if<std::vector<ContentPart>>(&content)) {
    std::vector<ContentPart> out = *parts;
    int64_t each = Budget(budget, parts->size());
    for (auto& p : out) {
      // The text and each url of a part get the whole share separately, not a fraction of it.
      p.text = TruncateStringBytes(p.text, each);
      if (p.image_url) p.image_url->url = TruncateStringBytes(p.image_url->url, each);
      if (p.file_url) p.file_url->url = TruncateStringBytes(p.file_url->url, each);
    }
    return out;
  }
  if (const auto* other = std::get_if<nlohmann::json>(&content)) {
    std::string enc = mavrel::json::Marshal(*other);
    if (Size(enc) > budget) return TruncateStringBytes(enc, budget);
  }
  return content;
}

// A numeric prefix ("42 x" -> 42, "3.7" -> 3, "-5" -> -5).
std::optional<int64_t> IntPrefix(std::string_view s) {
  s = TrimSpace(s);
  size_t i = 0;
  bool neg = false;
  if (i < s.size() && (s[i] == '-' || s[i] == '+')) neg = s[i++] == '-';
  size_t start = i;
  int64_t v = 0;
  while (i < s.size() && s[i] >= '0' && s[i] <= '9') {
    // Tests before multiplying, so `v` cannot overflow. 9223372036854775807 passes, and one more
    // gives nullopt. The sign is applied at the end, so the lowest int64 value, whose magnitude is
    // one above the maximum, gives nullopt too.
    if (v > (INT64_MAX - (s[i] - '0')) / 10) return std::nullopt;
    v = v * 10 + (s[i] - '0');
    ++i;
  }
  // No digit after the optional sign, as in "-" or "abc", is no number rather than 0.
  if (i == start) return std::nullopt;
  return neg ? -v : v;
}

// Drops the parse error and leaves just "no id". Chain ids pass through here both when a row is
// built and when it is looked up, so that the stored and the searched text agree.
std::optional<std::string> CanonicalUUID(std::string_view text) {
  auto r = ParseUUID(text);
  if (!r) return std::nullopt;
  return *r;
}

}  // namespace

// The byte cut may land inside a rune. The incomplete rest then decodes as an error and the loop
// stops before it: "aé" is 3 bytes, and with max_bytes 2 the result is "a". An invalid byte
// further forward ends the prefix there as well.
std::string ValidUTF8Prefix(std::string_view text, size_t max_bytes) {
  std::string_view s = text.substr(0, std::min(max_bytes, text.size()));
  size_t pos = 0;
  while (pos < s.size()) {
    utf8::Decoded d = utf8::DecodeRune(s.substr(pos));
    // An invalid byte decodes as U+FFFD with width 1; a real U+FFFD has width 3.
    if (d.rune == utf8::kRuneError && d.size <= 1) break;
    pos += static_cast<size_t>(d.size);
  }
  return std::string(s.substr(0, pos));
}

std::string TruncateStringBytes(std::string_view text, int64_t limit) {
  if (limit <= 0 || text.empty()) return "";
  if (Size(text) <= limit) return std::string(text);
  // The figure is the excess over the limit, and the suffix itself counts towards the limit. For
  // 100 bytes and limit 50 the suffix says 50 and takes 21 bytes, which leaves 29 for the text.
  std::string suffix = fmt::format("\n[truncated {} bytes]", Size(text) - limit);
  // A limit too small for the suffix and at least one byte of text gives the bare prefix without a
  // notice.
  if (Size(suffix) < limit) {
    return ValidUTF8Prefix(text, static_cast<size_t>(limit - Size(suffix))) + suffix;
  }
  return ValidUTF8Prefix(text, static_cast<size_t>(limit));
}

std::string LogString(std::string_view text, int64_t limit) {
  if (limit == 0) return "";
  // Must be handled before the call below, since TruncateStringBytes returns "" for a negative
  // limit.
  if (limit < 0) return std::string(text);
  return TruncateStringBytes(text, limit);
}

namespace {

// The preview object of `json_text` with the members of `extra` beside its own; the preview is
// shrunk until the object fits `limit` (or is empty).
std::string PreviewWithin(std::string_view json_text, int64_t limit, const nlohmann::json& extra) {
  // First guess for the preview: the limit less 96 bytes for the object's own members and less the
  // encoded `extra`. With limit 2048 and no extra that is 1952 bytes.
  int64_t size = std::max<int64_t>(limit - 96 - (extra.empty() ? 0 : Size(mavrel::json::Marshal(extra))), 0);
  while (true) {
    nlohmann::json obj = PreviewObject(Size(json_text), TruncateStringBytes(json_text, size));
    for (auto it = extra.begin(); it != extra.end(); ++it) obj[it.key()] = it.value();
    std::string enc = mavrel::json::Marshal(obj);
    // Escaping quotes and line breaks makes the encoded preview longer than `size`, so the real
    // length decides. At size 0 the object is returned even if it is over the limit; LogToolsJSON
    // relies on this and checks the length itself.
    if (Size(enc) <= limit || size <= 0) return enc;
    // Steps of 128 bytes, with anything below 128 going straight to 0, so the loop ends.
    size = size < 128 ? 0 : size - 128;
  }
}

}  // namespace

std::string TruncatedJSONPreview(std::string_view json_text, int64_t limit) {
  return PreviewWithin(json_text, limit, nlohmann::json::object());
}

std::string LogToolsJSON(const std::vector<ToolDefinition>& tools, int64_t limit) {
  ojson list = ojson::array();
  for (const auto& t : tools) list.push_back(ToJSON(t));
  if (limit == 0) return "";
  std::string enc = mavrel::json::Marshal(list);
  if (limit < 0 || Size(enc) <= limit) return enc;
  // Which tools a call offered matters more than the start of their schemas: the console shows
  // their count and names beside the standard preview members.
  nlohmann::json extra = {{"count", tools.size()}, {"names", nlohmann::json::array()}};
  for (const auto& t : tools) extra["names"].push_back(t.name);
  std::string out = PreviewWithin(enc, limit, extra);
  // Still too long here means that the names alone fill the limit with the preview already empty.
  // The second try keeps the count and gives the freed room to the preview.
  if (Size(out) <= limit) return out;
  extra.erase("names");
  return PreviewWithin(enc, limit, extra);
}

std::string LogJSON(const ojson& value, int64_t limit) {
  if (limit == 0) return "";
  std::string enc = mavrel::json::Marshal(value);
  if (limit < 0 || Size(enc) <= limit) return enc;
  return TruncatedJSONPreview(enc, limit);
}

std::string LogRawJSON(std::string_view raw, int64_t limit) {
  if (limit == 0) return "";
  // Length is tested before validity, so a text over the limit becomes a preview whether or not it
  // is JSON.
  if (limit >= 0 && Size(raw) > limit) return TruncatedJSONPreview(raw, limit);
  if (mavrel::json::Valid(raw)) return std::string(raw);
  // Quotes and escapes can push a text that did fit over the limit, hence the second check inside
  // LogJSON.
  return LogJSON(ojson(std::string(raw)), limit);
}

std::vector<ModelMessage> CompactMessagesForLog(const std::vector<ModelMessage>& messages,
                                                int64_t limit) {
  // The kept messages are pointed at, not copied: each is copied once, already cut.
  std::vector<const ModelMessage*> picked;
  // Declared outside the branch because `picked` may hold its address until the copying loop is
  // done.
  ModelMessage notice;
  if (messages.size() > 8) {
    picked.push_back(&messages.front());
    notice.role = "system";
    // The count leaves out the first message and the last 6. For 9 messages it says 2, and 8
    // entries are kept: the first, this notice and 6 more.
    notice.content = fmt::format("[mavrel] omitted {} earlier messages from llm_call_logs",
                                 messages.size() - 7);
    picked.push_back(&notice);
    for (auto it = messages.end() - 6; it != messages.end(); ++it) picked.push_back(&*it);
  } else {
    for (const ModelMessage& m : messages) picked.push_back(&m);
  }
  // Keeps 256 bytes back from the shares. For a limit of 262144 and 8 entries each gets (262144 -
  // 256) / 8 = 32736 bytes.
  int64_t budget = Budget(limit - 256, picked.size());
  std::vector<ModelMessage> out;
  out.reserve(picked.size());
  for (const ModelMessage* m : picked) {
    out.push_back({.role = m->role,
                   .content = CompactContent(m->content, budget),
                   .name = m->name,
                   .tool_call_id = m->tool_call_id,
                   .tool_calls = m->tool_calls.empty() ? std::vector<ToolCall>{}
                                                       : CompactToolCalls(m->tool_calls, budget)});
  }
  return out;
}

namespace {

// What the texts of `messages` alone take in their JSON: encoding never makes a text shorter,
// so a list whose texts pass a limit is known to pass it without being encoded.
int64_t TextBytes(const std::vector<ModelMessage>& messages) {
  // Urls of parts and contents held as other JSON are not counted. A sum that is too low does no
  // harm: the list is then encoded whole and measured exactly.
  size_t n = 0;
  for (const ModelMessage& m : messages) {
    if (const auto* s = std::get_if<std::string>(&m.content)) {
      n += s->size();
    } else if (const auto* parts = std::get_if<std::vector<ContentPart>>(&m.content)) {
      for (const ContentPart& p : *parts) n += p.text.size();
    }
    for (const ToolCall& c : m.tool_calls) n += c.args_raw.size();
  }
  return static_cast<int64_t>(n);
}

}  // namespace

// Tries ever smaller forms and returns the first that fits: the whole list, the compacted list, a
// single notice, and last that notice as a cut JSON string. Past the first block the limit is
// positive, since zero and negative limits have returned by then.
std::string LogMessagesJSON(const std::vector<ModelMessage>& messages, int64_t limit) {
  if (limit == 0) return "";
  // A prompt far over the limit (the usual case) is not encoded whole only to be measured.
  std::string full;
  const bool over = limit > 0 && TextBytes(messages) > limit;
  if (!over) {
    full = mavrel::json::Marshal(MessagesToJSON(messages));
    if (limit < 0 || Size(full) <= limit) return full;
  }
  std::string compact = mavrel::json::Marshal(MessagesToJSON(CompactMessagesForLog(messages, limit)));
  if (Size(compact) <= limit) return compact;
  // The notice reports the encoded size of the whole list, so the encoding skipped earlier is made
  // up for here, once compaction has failed to fit.
  if (over) full = mavrel::json::Marshal(MessagesToJSON(messages));
  ModelMessage notice;
  notice.role = "system";
  notice.content = fmt::format(
      "[mavrel] request_messages truncated in llm_call_logs: original_bytes={} messages={}",
      full.size(), messages.size());
  std::string list = mavrel::json::Marshal(MessagesToJSON({notice}));
  if (Size(list) <= limit) return list;
  return TruncateJSONBytes(list, limit);
}

int64_t SettingInt(const SettingsReader* settings, std::string_view key, int64_t fallback) {
  if (settings == nullptr) return fallback;
  std::optional<nlohmann::json> v = settings->Get(key);
  if (!v) return fallback;
  if (v->is_number_integer()) return v->get<int64_t>();
  if (v->is_number_unsigned()) {
    uint64_t u = v->get<uint64_t>();
    return u > static_cast<uint64_t>(INT64_MAX) ? INT64_MAX : static_cast<int64_t>(u);
  }
  if (v->is_number_float()) {
    double d = v->get<double>();
    // NaN and infinity have no integer value, and casting them would be undefined.
    if (!std::isfinite(d)) return fallback;
    return static_cast<int64_t>(std::trunc(d));
  }
  if (v->is_string()) return IntPrefix(v->get<std::string>()).value_or(fallback);
  return fallback;
}

// Unlike SettingInt, a text must be a number from end to end: "300s" gives the fallback here,
// whereas SettingInt reads 300.
double SettingFloat(const SettingsReader* settings, std::string_view key, double fallback) {
  if (settings == nullptr) return fallback;
  std::optional<nlohmann::json> v = settings->Get(key);
  if (!v) return fallback;
  if (v->is_number()) return v->get<double>();
  if (v->is_string()) {
    std::string s(TrimSpace(v->get<std::string>()));
    char* end = nullptr;
    double d = std::strtod(s.c_str(), &end);
    // The end pointer must reach the end of the text, which refuses trailing characters; the check
    // for an empty text is needed because strtod then stops at the start, which is also the end.
    if (!s.empty() && end == s.c_str() + s.size()) return d;
  }
  return fallback;
}

// Any number but 0 is true. A text outside the six accepted words, compared without regard to case
// or outer spaces, gives the fallback and not false.
bool SettingBool(const SettingsReader* settings, std::string_view key, bool fallback) {
  if (settings == nullptr) return fallback;
  std::optional<nlohmann::json> v = settings->Get(key);
  if (!v) return fallback;
  if (v->is_boolean()) return v->get<bool>();
  if (v->is_number()) return v->get<double>() != 0;
  if (v->is_string()) {
    std::string s = AsciiLower(TrimSpace(v->get<std::string>()));
    if (s == "true" || s == "1" || s == "yes") return true;
    if (s == "false" || s == "0" || s == "no") return false;
  }
  return fallback;
}

// Without a reader every getter returns its fallback, so the result equals the default member
// values. Nothing is cached: each call reads the settings anew.
CallLogSettings CallLogSettings::Read(const SettingsReader* settings) {
  CallLogSettings s;
  s.enabled = SettingBool(settings, kLogEnabledKey, true);
  s.max_request_messages_bytes =
      SettingInt(settings, kLogMaxRequestMessagesKey, kDefaultRequestMessagesLogLimit);
  s.max_request_tools_bytes = SettingInt(settings, kLogMaxRequestToolsKey, kDefaultLogLimit);
  s.max_response_content_bytes = SettingInt(settings, kLogMaxResponseContentKey, kDefaultLogLimit);
  s.max_response_tool_calls_bytes =
      SettingInt(settings, kLogMaxResponseToolCallsKey, kDefaultLogLimit);
  s.max_response_raw_bytes = SettingInt(settings, kLogMaxResponseRawKey, kDefaultLogLimit);
  s.max_error_bytes = SettingInt(settings, kLogMaxErrorBytesKey, kDefaultLogLimit);
  return s;
}

// Starts from "error" and then narrows it. A time-out is tested before a cancellation, so an error
// that matches both is logged as "timeout". The diagnostics are optional, and without them the
// time-out columns other than the phase stay as they were.
void PopulateCallOutcome(const Error& err, models::LLMCallLog* row) {
  row->outcome = "error";
  if (const LLMError* e = AsLLMError(err)) row->error_code = e->code;
  if (std::optional<std::string> phase = TimeoutPhaseOf(err)) {
    row->outcome = "timeout";
    row->timeout_phase = *phase;
    if (std::optional<TimeoutDiagnostics> d = TimeoutDiagnosticsOf(err)) {
      row->timeout_ms = d->timeout_ms;
      row->connected = d->connected;
      row->connect_ms = d->connect_ms;
      row->response_started = d->response_started;
      row->first_response_ms = d->first_response_ms;
      row->last_activity_ms = d->last_activity_ms;
      row->received_bytes = d->received_bytes;
    }
  } else if (Is(err, kCanceled)) {
    row->outcome = "canceled";
    // A code already taken from the LLMError is more specific and is kept.
    if (row->error_code.empty()) row->error_code = "canceled";
  }
}

models::LLMCallLog BuildCallLogRow(std::string_view purpose, const ModelResponse* answer,
                                   const std::optional<Error>& err, const CallOptions& options,
                                   const CallAttempt& attempt, const CallLogSettings& limits) {
  // Both pointers are dereferenced unchecked; the caller must set them.
  const models::ModelConfig& c = *attempt.candidate;
  const CompleteRequest& req = *attempt.request;
  models::LLMCallLog row;
  row.purpose = std::string(purpose);
  row.model_config_id = c.id;
  row.channel_id = c.channel_id;
  row.channel_model_id = c.channel_model_id;
  if (!options.route_call_id.empty() && options.route_call_id != kNilUUID) {
    row.route_call_id = options.route_call_id;
  }
  row.candidate_position = options.candidate_position;
  row.attempt_number = options.attempt_number;
  std::string_view trigger = TrimSpace(options.trigger);
  // Trimming serves the test for blank alone; a trigger with content is stored with its outer
  // spaces.
  row.trigger = trigger.empty() ? "traffic" : std::string(options.trigger);
  row.target_type = c.route_target_type;
  row.group_id = c.route_group_id;
  row.group_name = c.route_group_name;
  row.model_name = c.model_id;
  row.latency_ms = attempt.latency_ms;
  // Depends on the error alone: a partial answer that came with an error still counts as a
  // failure.
  row.success = !err.has_value();
  row.tool_format = req.tool_format;
  row.request_mode = req.stream ? "stream" : "non_stream";
  if (err) {
    // Must run before the answer is looked at, because the code below fills just those times that
    // are still unset and raises received_bytes by maximum.
    PopulateCallOutcome(*err, &row);
  } else {
    row.outcome = "success";
  }

  row.request_messages = LogMessagesJSON(req.messages, limits.max_request_messages_bytes);
  if (!req.tools.empty()) row.request_tools = LogToolsJSON(req.tools, limits.max_request_tools_bytes);

  if (answer != nullptr) {
    // An answer came back over a connection: at least its raw bytes were received.
    row.connected = true;
    row.response_started = true;
    // Takes the largest known figure, so a count from the time-out diagnostics is never lowered by
    // a shorter answer.
    row.received_bytes = std::max(row.received_bytes, Size(answer->raw_response));
    if (!answer->content.empty()) {
      row.received_bytes = std::max(row.received_bytes, Size(answer->content));
      std::string content = LogString(answer->content, limits.max_response_content_bytes);
      if (!content.empty()) row.response_content = std::move(content);
    }
    if (!answer->tool_calls.empty()) {
      ojson calls = ojson::array();
      for (const auto& tc : answer->tool_calls) calls.push_back(ToJSON(tc));
      row.response_tool_calls = LogJSON(calls, limits.max_response_tool_calls_bytes);
    }
    if (!answer->raw_response.empty()) {
      // Redaction comes before the cut, since a key split by the cut could no longer be matched as
      // a whole. The same order is used for the error text below.
      row.response_raw = LogRawJSON(RedactCredentials(answer->raw_response, req.api_key),
                                    limits.max_response_raw_bytes);
    }
    // The times of every answered attempt, not only of one that timed out; a time-out's own
    // figures, taken above, stay.
    if (const std::optional<TimeoutDiagnostics>& t = answer->timing) {
      if (!row.connect_ms) row.connect_ms = t->connect_ms;
      if (!row.first_response_ms) row.first_response_ms = t->first_response_ms;
      if (!row.last_activity_ms) row.last_activity_ms = t->last_activity_ms;
      if (row.timeout_ms == 0) row.timeout_ms = t->timeout_ms;
      row.received_bytes = std::max(row.received_bytes, t->received_bytes);
    }
    if (answer->usage) {
      row.input_tokens = answer->usage->input_tokens;
      row.output_tokens = answer->usage->output_tokens;
      row.cached_input_tokens = answer->usage->cached_input_tokens;
      row.reasoning_tokens = answer->usage->reasoning_tokens;
      row.token_usage = mavrel::json::Marshal(ToJSON(*answer->usage));
    }
  }

  if (err) {
    std::string text =
        LogString(RedactCredentials(err->message(), req.api_key), limits.max_error_bytes);
    if (!text.empty()) row.error = std::move(text);
  }
  // Text that is no UUID leaves the column null. LinkLatestCallLog depends on that for both ids:
  // it looks for a matching chain id and a null node id.
  row.chain_id = CanonicalUUID(options.chain_id);
  row.node_id = CanonicalUUID(options.node_id);
  return row;
}

CallLogWriter::CallLogWriter(db::Database* database, const SettingsReader* settings,
                             Options options)
    : db_(database),
      settings_(settings),
      clock_(options.clock != nullptr ? options.clock : Clock::Real()),
      capacity_(options.queue_capacity == 0 ? 1 : options.queue_capacity),
      log_(logging::Component("llm")) {}

CallLogWriter::~CallLogWriter() { Stop(); }

// The task is launched while mu_ is held. Stop needs the same mutex to set stopping_, so it either
// sees a task already handed to tasks_ or prevents the launch altogether.
void CallLogWriter::Start() {
  std::lock_guard<std::mutex> lock(mu_);
  if (started_ || stopping_) return;
  started_ = true;
  tasks_.GoSafe("llm.call_log", [this](const Context& ctx) { Run(ctx); });
}

bool CallLogWriter::Enqueue(models::LLMCallLog row) {
  if (db_ == nullptr) return false;
  // Starts the task on first use. Start takes mu_ itself, so it has to be called before the lock
  // below.
  Start();
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (stopping_) return false;
    if (queue_.size() < capacity_) {
      queue_.push_back(std::move(row));
      ++enqueued_;
      // Wakes all waiters because Flush waits on the same variable; a single wake-up could go to
      // it instead of the writer task.
      cv_.notify_all();
      return true;
    }
  }
  log_.Warn("llm.log_queue_full", {{"purpose", row.purpose}});
  return false;
}

void CallLogWriter::EnqueueOrWrite(models::LLMCallLog row) {
  if (db_ == nullptr) return;
  Start();
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (!stopping_ && queue_.size() < capacity_) {
      queue_.push_back(std::move(row));
      ++enqueued_;
      cv_.notify_all();
      return;
    }
  }
  // Reached with the lock released, so a slow insert does not block other callers. The row is in
  // neither counter, which keeps Flush's comparison limited to queued rows.
  WriteNow(std::move(row));
}

// The context is ignored, so cancelling it does not cut the loop short: the exit is an empty queue
// after stopping_ was set, and Stop thereby drains what is left.
void CallLogWriter::Run(const Context&) {
  while (true) {
    models::LLMCallLog row;
    {
      std::unique_lock<std::mutex> lock(mu_);
      cv_.wait(lock, [&] { return !queue_.empty() || stopping_; });
      if (queue_.empty()) return;
      row = std::move(queue_.front());
      // The slot is free again before the insert begins, so one row more than the capacity can be
      // pending.
      queue_.pop_front();
    }
    WriteNow(std::move(row));
    {
      std::lock_guard<std::mutex> lock(mu_);
      // Counts the row as handled even if the insert failed; otherwise Flush would wait for it
      // until its context ended.
      ++written_;
    }
    cv_.notify_all();
  }
}

void CallLogWriter::Flush(const Context& ctx) {
  std::unique_lock<std::mutex> lock(mu_);
  // Fixes the goal at entry, so rows queued during the wait do not prolong it. Rows are handled in
  // queue order by one task, which makes comparing two counters enough.
  uint64_t target = enqueued_;
  while (written_ < target && !ctx.Done()) {
    // The wait is limited to 20 ms because the end of `ctx` does not signal cv_ and has to be
    // polled.
    cv_.wait_for(lock, std::chrono::milliseconds(20));
  }
}

void CallLogWriter::Stop() {
  {
    std::lock_guard<std::mutex> lock(mu_);
    // Set under the lock so that the writer task cannot miss it between testing its condition and
    // going to sleep. From here on Enqueue refuses rows.
    stopping_ = true;
  }
  cv_.notify_all();
  tasks_.Stop();
}

void CallLogWriter::WriteNow(models::LLMCallLog row) {
  if (db_ == nullptr) return;
  // Uses a background context with its own 5 seconds, independent of the call being logged, so a
  // canceled call can still be recorded.
  auto [ctx, cancel] = WithTimeout(Context::Background(), std::chrono::seconds(5));
  Status st = db_->With(ctx, [&](soci::session& s) { return models::Insert(s, row, clock_); });
  cancel();
  if (!st) {
    log_.Warn("llm.log_create_failed", {{"err", st.error()}});
    return;
  }
  // Comes after a successful insert and runs on the same thread, which for EnqueueOrWrite may be
  // the caller's.
  MaybePrune();
}

void CallLogWriter::MaybePrune() {
  if (db_ == nullptr) return;
  double seconds = std::trunc(SettingFloat(settings_, kLogPruneIntervalKey, 300));
  // Written as a negation so that NaN is caught as well. Fractions are cut first, so 0.5 becomes 0
  // and turns this periodic pruning off.
  if (!(seconds > 0)) return;
  const std::chrono::nanoseconds interval = SecondsToDuration(seconds);
  {
    std::lock_guard<std::mutex> lock(prune_mu_);
    auto now = clock_->SteadyNow();
    if (last_prune_ && now - *last_prune_ < interval) return;
    // Recorded before the work, under the lock: of several threads arriving together one goes on,
    // and a failed pruning is not retried until the next interval. The steady clock keeps changes
    // of the wall clock out of the comparison.
    last_prune_ = now;
  }
  auto [ctx, cancel] = WithTimeout(Context::Background(), std::chrono::seconds(5));
  Status st = Prune(ctx);
  cancel();
  if (!st) log_.Warn("llm.log_prune_failed", {{"err", st.error()}});
}

// The two rules are independent, and a setting of 0 or less switches off its own rule. The age
// rule deletes without a batch limit; the row rule is applied to what remains after it.
Status CallLogWriter::Prune(const Context& ctx) {
  if (db_ == nullptr) return OK();
  int64_t days = SettingInt(settings_, kLogRetentionDaysKey, 3);
  int64_t max_rows = SettingInt(settings_, kLogMaxRowsKey, 2000);
  int64_t batch = SettingInt(settings_, kLogMaxPruneBatchRowsKey, 1000);
  if (batch <= 0) batch = 1000;
  return db_->With(ctx, [&](soci::session& s) -> Status {
    // A retention longer than the clock can count back keeps every row, however old.
    if (days > 0 && days <= kForever / std::chrono::hours(24)) {
      models::Time cutoff = AddSaturating(clock_->Now(), -CountToDuration(days, std::chrono::hours(24)));
      MAVREL_RETURN_IF_ERROR(models::Delete<models::LLMCallLog>(
          s, {.where = "\"created_at\" < ?", .args = {cutoff}}));
    }
    if (max_rows > 0) {
      MAVREL_ASSIGN_OR_RETURN(int64_t count, models::Count<models::LLMCallLog>(s));
      if (count > max_rows) {
        // With 5000 rows, a maximum of 2000 and a batch of 1000, this deletes 1000 and leaves
        // 4000; later prunings remove the rest. Oldest rows go first, and the id settles equal
        // times.
        int64_t n = std::min(count - max_rows, batch);
        MAVREL_RETURN_IF_ERROR(models::Delete<models::LLMCallLog>(
            s, {.where = "\"id\" IN (SELECT \"id\" FROM \"llm_call_logs\" "
                         "ORDER BY \"created_at\" ASC, \"id\" ASC LIMIT ?)",
                .args = {n}}));
      }
    }
    return OK();
  });
}

namespace {

// A bad node id is reported as an error, while a bad chain or row id counts as "no such row" in
// the callers.
Result<std::string> LinkNodeID(std::string_view node_id) {
  std::optional<std::string> node = CanonicalUUID(node_id);
  if (!node) {
    return Fail(Errorf("link llm call log: node id {} is not a UUID", gofmt::Quote(node_id)));
  }
  return *node;
}

}  // namespace

// Searches the table, not the writer's queue: a row still queued is not found and the call
// succeeds without a change. Calling CallLogWriter::Flush first closes that gap.
Status LinkLatestCallLog(db::Database* database, const Context& ctx, std::string_view chain_id,
                         std::string_view node_id, std::string_view purpose) {
  if (database == nullptr) return OK();
  MAVREL_ASSIGN_OR_RETURN(std::string node, LinkNodeID(node_id));
  std::optional<std::string> chain = CanonicalUUID(chain_id);
  if (!chain) return OK();  // such a row cannot exist: chain ids are stored only when they parse
  return database->With(ctx, [&](soci::session& s) -> Status {
    auto latest = models::First<models::LLMCallLog>(
        s, {.where = "\"chain_id\" = ? AND \"node_id\" IS NULL AND \"purpose\" = ?",
            .args = {*chain, std::string(purpose)},
            .order_by = "\"created_at\" DESC, \"id\" DESC"});
    if (!latest) {
      // A missing row is normal, as it may have been dropped by a full queue or pruned. Other
      // database errors are passed on.
      if (Is(latest.error(), models::kRecordNotFound)) return OK();
      return Fail(latest.error());
    }
    latest->node_id = node;
    return models::Update(s, *latest);
  });
}

// The null test on node_id is part of the query, so a row that is already linked looks the same as
// a missing one: both return OK and the first link stays.
Status LinkCallLog(db::Database* database, const Context& ctx, std::string_view row_id,
                   std::string_view node_id) {
  if (database == nullptr) return OK();
  MAVREL_ASSIGN_OR_RETURN(std::string node, LinkNodeID(node_id));
  std::optional<std::string> id = CanonicalUUID(row_id);
  if (!id) return OK();
  return database->With(ctx, [&](soci::session& s) -> Status {
    auto row = models::First<models::LLMCallLog>(
        s, {.where = "\"id\" = ? AND \"node_id\" IS NULL", .args = {*id}});
    if (!row) {
      if (Is(row.error(), models::kRecordNotFound)) return OK();
      return Fail(row.error());
    }
    row->node_id = node;
    return models::Update(s, *row);
  });
}

}  // namespace mavrel::llm
