/*
 * Keeps recent output of running applications in memory, in a bounded log for each application,
 * and publishes accepted entries as events. Append cleans up an entry, gives it a number and an
 * id, stores it under the lock and then publishes it. Envelope turns a bus message into redacted
 * text and goes through Append, and List copies out the newest entries under a shared lock.
 */
#include "src/applications/runtime_console.h"

#include <mutex>

#include "src/base/gofmt.h"
#include "src/base/json.h"
#include "src/base/utf8.h"
#include "src/base/uuid.h"
#include "src/plugins/runtime_console.h"

namespace mavrel::applications {

namespace {

std::string Trim(std::string_view s) { return std::string(utf8::TrimSpace(s)); }

}  // namespace

nlohmann::ordered_json RuntimeLogToJSON(const RuntimeLog& log) {
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  out["id"] = log.id;
  out["application_id"] = log.application_id;
  out["instance_id"] = log.instance_id;
  out["sequence"] = log.sequence;
  out["timestamp"] = gofmt::FormatRFC3339Nano(log.timestamp, false);
  out["stream"] = log.stream;
  out["content"] = log.content;
  // Empty kind and method are left out, so readers of the JSON must not expect these two keys.
  if (!log.kind.empty()) out["kind"] = log.kind;
  if (!log.method.empty()) out["method"] = log.method;
  return out;
}

RuntimeLog RuntimeConsole::Append(RuntimeLog entry) {
  std::string app = Trim(entry.application_id);
  std::string instance = Trim(entry.instance_id);
  // An entry without an application or instance is handed back unchanged: no sequence or id,
  // nothing stored and no event.
  if (app.empty() || instance.empty()) return entry;
  entry.application_id = std::move(app);
  entry.instance_id = std::move(instance);
  entry.stream = Trim(entry.stream);
  if (entry.stream.empty()) entry.stream = "system";
  // A timestamp at the clock's epoch is taken as not set.
  if (entry.timestamp == std::chrono::system_clock::time_point{}) {
    entry.timestamp = std::chrono::system_clock::now();
  }
  // fetch_add returns the old value, hence the +1; the counter is shared by all applications, so
  // numbers within one log can have gaps.
  entry.sequence = sequence_.fetch_add(1) + 1;
  entry.id = NewUUID();
  // The limit counts runes, not bytes, and the marker is added after the cut, so shortened text
  // can exceed the limit by the marker's length.
  if (utf8::RuneCount(entry.content) > plugins::kRuntimeLogMaxRunes) {
    entry.content = utf8::TruncateRunes(entry.content, plugins::kRuntimeLogMaxRunes) +
                    std::string(plugins::kRuntimeLogTruncated);
  }
  {
    // The inner block releases the lock before publishing, so event handling does not hold up
    // other users of the log.
    std::unique_lock lock(mu_);
    auto& list = logs_[entry.application_id];
    list.push_back(entry);
    while (list.size() > plugins::kRuntimeLogLimit) list.pop_front();
  }
  if (events_ != nullptr) {
    nlohmann::json data = mavrel::json::ToUnordered(RuntimeLogToJSON(entry));
    (void)events_->Publish(Context::Background(),
                           spine::Event{.type = "application.runtime.output",
                                        .data = std::move(data),
                                        .source = "application_runtime"});
  }
  return entry;
}

std::vector<RuntimeLog> RuntimeConsole::List(std::string_view application_id,
                                             std::string_view instance_id, int limit) const {
  // A limit of zero, a negative one or one above the maximum all mean the maximum.
  const size_t n = (limit >= 1 && limit <= static_cast<int>(plugins::kRuntimeLogLimit))
                       ? static_cast<size_t>(limit)
                       : plugins::kRuntimeLogLimit;
  std::vector<RuntimeLog> out;
  std::shared_lock lock(mu_);
  auto it = logs_.find(Trim(application_id));
  if (it == logs_.end()) return out;
  // Walking from the newest end makes the limit keep the latest matches: of entries 1 to 5 with
  // limit 2 it collects 5 and 4, and the return puts them back as 4, 5.
  for (auto e = it->second.rbegin(); e != it->second.rend() && out.size() < n; ++e) {
    if (instance_id.empty() || e->instance_id == instance_id) out.push_back(*e);
  }
  return std::vector<RuntimeLog>(out.rbegin(), out.rend());
}

void RuntimeConsole::Envelope(std::string_view application_id, std::string_view instance_id,
                              std::string_view direction, const pluginbus::Envelope& env) {
  Append(RuntimeLog{.application_id = std::string(application_id),
                    .instance_id = std::string(instance_id),
                    .stream = "bus." + std::string(direction),
                    .content = FormatApplicationRuntimeEnvelope(env),
                    .kind = env.kind,
                    .method = env.method});
}

std::string FormatApplicationRuntimeEnvelope(const pluginbus::Envelope& env) {
  const std::string fallback = env.kind + " " + env.method;
  auto text = pluginbus::EncodeEnvelope(env);
  // Both failure paths fall back to kind and method alone, so content that could not be redacted
  // stays out of the log.
  if (!text) return fallback;
  auto value = mavrel::json::Parse(*text);
  if (!value) return fallback;
  plugins::RedactRuntimeValue(&*value, {});
  return mavrel::json::MarshalIndent(*value, "", "  ");
}

}  // namespace mavrel::applications
