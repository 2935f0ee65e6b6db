// The applications' runtime console: per application, the newest 500 entries of what its
// instances did (system notes, standard-error lines, bus envelopes with sensitive values masked
// by key name), shared by all instances of the application and readable per instance. Each
// entry is published as "application.runtime.output". Safe for concurrent use; the event bus is
// not owned and must outlive the console.
#ifndef MAVREL_APPLICATIONS_RUNTIME_CONSOLE_H_
#define MAVREL_APPLICATIONS_RUNTIME_CONSOLE_H_

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <map>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "src/pluginbus/envelope.h"
#include "src/spine/eventbus.h"

namespace mavrel::applications {

struct RuntimeLog {
  std::string id;
  std::string application_id;
  std::string instance_id;
  uint64_t sequence = 0;
  std::chrono::system_clock::time_point timestamp{};
  std::string stream;
  std::string content;
  std::string kind;
  std::string method;
};

// JSON keys in declared order; kind and method left out when empty.
nlohmann::ordered_json RuntimeLogToJSON(const RuntimeLog& log);

class RuntimeConsole {
 public:
  explicit RuntimeConsole(spine::EventBus* events) : events_(events) {}

  // Stores and publishes the entry; nothing happens unless both ids are non-blank.
  RuntimeLog Append(RuntimeLog entry);
  // The newest `limit` (1..500, else 500) entries of the application, only those of
  // `instance_id` when it is not empty, oldest first.
  std::vector<RuntimeLog> List(std::string_view application_id, std::string_view instance_id,
                               int limit) const;
  // Records an envelope sent ("out") or received ("in").
  void Envelope(std::string_view application_id, std::string_view instance_id,
                std::string_view direction, const pluginbus::Envelope& env);

 private:
  spine::EventBus* const events_;
  std::atomic<uint64_t> sequence_{0};
  mutable std::shared_mutex mu_;
  std::map<std::string, std::deque<RuntimeLog>, std::less<>> logs_;  // GUARDED_BY(mu_)
};

// The masked, indented rendering of an envelope; "KIND method" when it cannot be encoded. Only
// the key names decide what is masked.
std::string FormatApplicationRuntimeEnvelope(const pluginbus::Envelope& env);

}  // namespace mavrel::applications

#endif  // MAVREL_APPLICATIONS_RUNTIME_CONSOLE_H_
