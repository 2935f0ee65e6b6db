/*
 * Turns plug-in activity into log entries, keeps them in memory per plug-in and publishes them on
 * the event bus. System notes and bus envelopes both pass through Append, which normalizes,
 * numbers and cuts an entry, stores it under the lock and publishes it once the lock is released.
 * Envelopes are rendered to indented JSON first: long texts are cut, then values are masked by key
 * name, by the secret schema and by method. List copies entries out under a shared lock, so a
 * later Append cannot change what a caller holds.
 */
#include "src/plugins/runtime_console.h"

#include <mutex>
#include <vector>

#include "src/base/gofmt.h"
#include "src/base/json.h"
#include "src/base/utf8.h"
#include "src/base/uuid.h"
#include "src/plugins/manifest.h"

namespace mavrel::plugins {

nlohmann::ordered_json RuntimeLogToJSON(const RuntimeLog& log) {
  nlohmann::ordered_json out;
  out["id"] = log.id;
  out["plugin_id"] = log.plugin_id;
  out["sequence"] = log.sequence;
  out["timestamp"] = gofmt::FormatRFC3339Nano(log.timestamp, /*utc=*/false);
  out["stream"] = log.stream;
  out["content"] = log.content;
  if (!log.kind.empty()) out["kind"] = log.kind;
  if (!log.method.empty()) out["method"] = log.method;
  return out;
}

RuntimeLog RuntimeConsole::Append(RuntimeLog entry) {
  std::string id = Trim(entry.plugin_id);
  // Returns the entry as given: no sequence is drawn, no id is made and nothing is published.
  if (id.empty()) return entry;
  entry.plugin_id = id;
  entry.stream = Trim(entry.stream);
  if (entry.stream.empty()) entry.stream = "system";
  // A default time point counts as "not set", so a caller can pass the moment something really
  // happened.
  if (entry.timestamp == std::chrono::system_clock::time_point{}) {
    entry.timestamp = std::chrono::system_clock::now();
  }
  // fetch_add returns the old value, so the first entry gets 1. All plug-ins share the counter, so
  // the numbers within one plug-in's list may have gaps.
  entry.sequence = sequence_.fetch_add(1) + 1;
  entry.id = NewUUID();
  // The limit counts runes, not bytes, and the marker comes on top of it, so a cut entry is
  // slightly longer than the limit.
  if (utf8::RuneCount(entry.content) > kRuntimeLogMaxRunes) {
    entry.content = utf8::TruncateRunes(entry.content, kRuntimeLogMaxRunes) + std::string(kRuntimeLogTruncated);
  }
  {
    std::unique_lock lock(mu_);
    auto& list = logs_[entry.plugin_id];
    list.push_back(entry);
    // One in, one out: a full ring costs the same per line as an empty one.
    while (list.size() > kRuntimeLogLimit) list.pop_front();
  }
  // The lock's scope has ended here, so a subscriber that calls back into the console does not
  // block on mu_.
  if (events_ != nullptr) {
    nlohmann::json data = {{"id", entry.id},
                           {"plugin_id", entry.plugin_id},
                           {"sequence", entry.sequence},
                           {"timestamp", gofmt::FormatRFC3339Nano(entry.timestamp, false)},
                           {"stream", entry.stream},
                           {"content", entry.content}};
    if (!entry.kind.empty()) data["kind"] = entry.kind;
    if (!entry.method.empty()) data["method"] = entry.method;
    (void)events_->Publish(Context::Background(),
                           spine::Event{.type = "plugin.runtime.output",
                                        .data = std::move(data),
                                        .source = "plugin_runtime"});
  }
  return entry;
}

void RuntimeConsole::System(std::string_view plugin_id, std::string_view text) {
  Append(RuntimeLog{.plugin_id = std::string(plugin_id), .stream = "system",
                    .content = std::string(text)});
}

std::vector<RuntimeLog> RuntimeConsole::List(std::string_view plugin_id, int limit) const {
  size_t n = (limit >= 1 && limit <= static_cast<int>(kRuntimeLogLimit)) ? static_cast<size_t>(limit)
                                                                        : kRuntimeLogLimit;
  std::shared_lock lock(mu_);
  // Trimmed because Append stores under the trimmed id.
  auto it = logs_.find(Trim(plugin_id));
  if (it == logs_.end()) return {};
  const auto& list = it->second;
  // With 500 entries and n = 3 the copy starts at 497; with 2 entries it starts at 0, as the
  // unsigned subtraction would otherwise wrap.
  size_t start = list.size() > n ? list.size() - n : 0;
  return {list.begin() + static_cast<std::ptrdiff_t>(start), list.end()};
}

void RuntimeConsole::Envelope(std::string_view plugin_id, std::string_view direction,
                              const pluginbus::Envelope& env, const nlohmann::json& secret_schema) {
  // Masking happens before Append, so the stored entry and the published event carry the same
  // masked text.
  Append(RuntimeLog{.plugin_id = std::string(plugin_id),
                    .stream = "bus." + std::string(direction),
                    .content = FormatRuntimeEnvelope(env, secret_schema),
                    .kind = env.kind,
                    .method = env.method});
}

bool IsSensitiveRuntimeKey(std::string_view key) {
  std::string k = ToLowerASCII(Trim(key));
  for (char& c : k) {
    if (c == '-' || c == '.') c = '_';
  }
  // These three must match in full, while the parts below match anywhere: "X-Api-Key" becomes
  // "x_api_key" and matches "api_key".
  if (k == "authorization" || k == "cookie" || k == "set_cookie") return true;
  static constexpr std::string_view kParts[] = {"password", "passwd",     "secret",
                                                "token",    "api_key",    "apikey",
                                                "credential", "private_key", "access_key"};
  for (std::string_view p : kParts) {
    if (k.find(p) != std::string::npos) return true;
  }
  return false;
}

void RedactRuntimeValue(nlohmann::json* value, const std::set<std::string>& secret_names) {
  if (value->is_object()) {
    for (auto& [k, v] : value->items()) {
      if (IsSensitiveRuntimeKey(k) || secret_names.contains(ToLowerASCII(k))) {
        // Replaces the whole value, even an object or array, so nothing nested under a sensitive
        // key survives.
        v = std::string(kSecretMask);
      } else {
        RedactRuntimeValue(&v, secret_names);
      }
    }
  } else if (value->is_array()) {
    for (auto& v : *value) RedactRuntimeValue(&v, secret_names);
  }
}

namespace {

// Cuts, in place, every text of `root` longer than `runes`. Iterative: payloads may nest deeply.
void CutLongTexts(nlohmann::json* root, size_t runes) {
  std::vector<nlohmann::json*> todo{root};
  while (!todo.empty()) {
    nlohmann::json* v = todo.back();
    todo.pop_back();
    if (v->is_string()) {
      const std::string& s = v->get_ref<const std::string&>();
      // The byte size is never below the rune count, so this cheap test lets no overlong text
      // through.
      if (s.size() > runes) *v = utf8::TruncateRunes(s, runes);
    } else if (v->is_structured()) {
      // The pointers stay valid because only strings are replaced; no container is resized during
      // the walk.
      for (auto& e : *v) todo.push_back(&e);
    }
  }
}

}  // namespace

std::string FormatRuntimeEnvelope(const pluginbus::Envelope& original,
                                  const nlohmann::json& secret_schema) {
  const std::string fallback = original.kind + " " + original.method;
  // An entry keeps kRuntimeLogMaxRunes of the rendering at most, so a text longer than that is
  // cut before it is rendered: a large payload then costs little more than a small one.
  pluginbus::Envelope env = original;
  if (env.params) CutLongTexts(&*env.params, kRuntimeLogMaxRunes);
  if (env.result) CutLongTexts(&*env.result, kRuntimeLogMaxRunes);
  auto text = pluginbus::EncodeEnvelope(env);
  // The fallback holds just the kind and method, so a failed rendering puts no unmasked params or
  // result in the log.
  if (!text) return fallback;
  auto value = mavrel::json::Parse(*text);
  if (!value) return fallback;
  std::set<std::string> names;
  if (secret_schema.is_object()) {
    for (const auto& [k, v] : secret_schema.items()) {
      if (!v.is_object()) continue;
      auto s = v.find("secret");
      // A schema of {"Bot_Key": {"secret": true}} adds "bot_key"; a "secret" that is not a boolean
      // adds nothing.
      if (s != v.end() && s->is_boolean() && s->get<bool>()) names.insert(ToLowerASCII(k));
    }
  }
  // "value" is not a sensitive key by itself, so it is masked for just these methods, which carry
  // stored data or a secret under it.
  if (env.method.starts_with("plugin.storage.") || env.method == "secret.get") names.insert("value");
  RedactRuntimeValue(&*value, names);
  return mavrel::json::MarshalIndent(*value, "", "  ");
}

}  // namespace mavrel::plugins
