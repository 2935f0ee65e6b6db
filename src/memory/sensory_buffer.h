// SensoryMemory: the short in-memory queues of perceptions in front of the brain, one queue per
// routing key ("main" for the main chain). Each key holds at most kSensoryCapPerKey events; the
// oldest are dropped first. Nothing is stored in the database, so the queues are empty after a
// restart.
//
// Thread safety: every method is safe for concurrent use; one mutex guards the whole map and is
// held for the full length of each operation. Results are copies of the lists; the visible
// payloads inside the events are shared (immutable), not copied.
//
//   SensoryMemory buffer;
//   buffer.Push(ctx, kMainSensoryKey, event);
//   std::vector<SensoryEvent> events = buffer.Consume(ctx, kMainSensoryKey);
//   buffer.RequeueFront(ctx, kMainSensoryKey, failed);
#ifndef MAVREL_MEMORY_SENSORY_BUFFER_H_
#define MAVREL_MEMORY_SENSORY_BUFFER_H_

#include <chrono>
#include <cstddef>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "src/base/context.h"

namespace mavrel::memory {

// The routing key of the main chain.
inline constexpr char kMainSensoryKey[] = "main";
// The most events one key holds.
inline constexpr size_t kSensoryCapPerKey = 64;

// One buffered perception.
struct SensoryEvent {
  std::string platform;      // platform name of the plug-in that received the message
  std::string sender_id;     // the sender's user id on that platform
  std::string chat_id;       // the chat's id on that platform
  std::string text;          // plain text of the message
  std::string message_uid;   // the inbound message uid
  std::string message_type;  // the message type as the plug-in gave it
  std::chrono::system_clock::time_point timestamp{};  // when the message was received
  // The fields of the message that the model may see (a JSON object); nullptr when absent.
  std::shared_ptr<const nlohmann::json> visible_payload;
};

class SensoryMemory {
 public:
  SensoryMemory() = default;
  SensoryMemory(const SensoryMemory&) = delete;
  SensoryMemory& operator=(const SensoryMemory&) = delete;

  // Appends `event` to the key's list, then drops the oldest events beyond the cap.
  void Push(const Context& ctx, std::string_view key, SensoryEvent event);

  // A copy of the key's events in order (empty, and no key created, when absent). An empty key
  // gives the events of every key, each key's events in order, the keys one after another.
  std::vector<SensoryEvent> CheckBuffer(const Context& ctx, std::string_view key) const;

  // Removes the key and returns its events in order (empty for an absent key).
  std::vector<SensoryEvent> Consume(const Context& ctx, std::string_view key);

  // Puts `events` in front of what the key holds now (creating the key when absent), then drops
  // from the front until the cap is met, so the oldest requeued events go first. An empty list
  // changes nothing.
  void RequeueFront(const Context& ctx, std::string_view key, std::vector<SensoryEvent> events);

 private:
  mutable std::mutex mu_;
  std::map<std::string, std::vector<SensoryEvent>, std::less<>> queues_;  // GUARDED_BY(mu_)
};

}  // namespace mavrel::memory

#endif  // MAVREL_MEMORY_SENSORY_BUFFER_H_
