// Event: one message on the event bus, and the event id form shared by every bus of the process.
// Events are plain values; the bus moves them in and hands each handler a const reference, so the
// data is shared by every handler and must not be changed once published.
#ifndef MAVREL_SPINE_EVENT_H_
#define MAVREL_SPINE_EVENT_H_

#include <chrono>
#include <string>

#include <nlohmann/json.hpp>

namespace mavrel::spine {

struct Event {
  // Dotted event type, such as "agent.chain.node.appended".
  std::string type;
  // The event's content: a JSON object, or null/empty when there is none.
  nlohmann::json data;
  // Who published it, such as "hook" or "chain"; may be empty.
  std::string source;
  // Unique id; Publish fills an empty one.
  std::string event_id;
  // When it was published; Publish sets the zero (default) time point to the current time.
  std::chrono::system_clock::time_point timestamp{};
};

// The next event id for wall time `now`: local time as "YYYYMMDDTHHMMSS", a point, nine digits of
// nanoseconds, "-" and the next value of a process-wide counter (the first id gets 1).
// Thread-safe.
std::string NewEventID(std::chrono::system_clock::time_point now);

// The event's JSON object, keys in this order: "type", "data" (left out when empty), "source"
// (left out when empty), "event_id" (left out when empty), "timestamp" (RFC 3339 with
// nanoseconds, local zone).
nlohmann::ordered_json EventToJSON(const Event& event);
// Compact JSON text of EventToJSON.
std::string MarshalEvent(const Event& event);

}  // namespace mavrel::spine

#endif  // MAVREL_SPINE_EVENT_H_
