// The plug-in runtime console: per plug-in, the newest 500 entries of what happened to it
// (system notes, standard-error lines, bus envelopes rendered with sensitive values masked).
// Each entry is published as "plugin.runtime.output". Safe for concurrent use; the event bus is
// not owned and must outlive the console.
#ifndef MAVREL_PLUGINS_RUNTIME_CONSOLE_H_
#define MAVREL_PLUGINS_RUNTIME_CONSOLE_H_

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <map>
#include <set>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "src/pluginbus/envelope.h"
#include "src/spine/eventbus.h"

namespace mavrel::plugins {

inline constexpr size_t kRuntimeLogLimit = 500;
inline constexpr size_t kRuntimeLogMaxRunes = 12000;
inline constexpr std::string_view kRuntimeLogTruncated = "\n... [truncated]";

struct RuntimeLog {
  std::string id;
  std::string plugin_id;
  uint64_t sequence = 0;
  std::chrono::system_clock::time_point timestamp{};
  std::string stream;
  std::string content;
  std::string kind;
  std::string method;
};

// JSON keys in declared order; kind and method left out when empty. Local-time RFC 3339 stamp.
nlohmann::ordered_json RuntimeLogToJSON(const RuntimeLog& log);

class RuntimeConsole {
 public:
  explicit RuntimeConsole(spine::EventBus* events) : events_(events) {}

  // Stores and publishes the entry; a blank plug-in id stores nothing.
  RuntimeLog Append(RuntimeLog entry);
  void System(std::string_view plugin_id, std::string_view text);
  // The newest `limit` entries (1..500, else 500), oldest first.
  std::vector<RuntimeLog> List(std::string_view plugin_id, int limit) const;
  // Records an envelope sent ("out") or received ("in").
  void Envelope(std::string_view plugin_id, std::string_view direction,
                const pluginbus::Envelope& env, const nlohmann::json& secret_schema);

 private:
  spine::EventBus* const events_;
  std::atomic<uint64_t> sequence_{0};
  mutable std::shared_mutex mu_;
  std::map<std::string, std::deque<RuntimeLog>, std::less<>> logs_;  // GUARDED_BY(mu_)
};

// The masked, indented rendering of an envelope; "KIND method" when it cannot be encoded.
std::string FormatRuntimeEnvelope(const pluginbus::Envelope& env,
                                  const nlohmann::json& secret_schema);
// Masks, in place, every value under a sensitive key or one of `secret_names` (lower-case).
void RedactRuntimeValue(nlohmann::json* value, const std::set<std::string>& secret_names);
bool IsSensitiveRuntimeKey(std::string_view key);

}  // namespace mavrel::plugins

#endif  // MAVREL_PLUGINS_RUNTIME_CONSOLE_H_
