/*
 * Keeps a capped event list per key in one map, and each method takes the same mutex before
 * touching it. Push adds at the back and RequeueFront at the front, and both trim the front
 * afterwards. Consume hands a list over and RequeueFront can give it back, so events pushed in
 * between end up behind the returned ones.
 */
#include "src/memory/sensory_buffer.h"

#include <iterator>
#include <utility>

namespace mavrel::memory {
namespace {

// Drops events from the front of `list` until at most the cap remain.
void TrimFront(std::vector<SensoryEvent>& list) {
  if (list.size() <= kSensoryCapPerKey) return;
  // With 70 events and a cap of 64 the first 6 go. The early return keeps this unsigned
  // subtraction from wrapping.
  list.erase(list.begin(), list.begin() + static_cast<std::ptrdiff_t>(list.size() - kSensoryCapPerKey));
}

}  // namespace

void SensoryMemory::Push(const Context& /*ctx*/, std::string_view key, SensoryEvent event) {
  std::lock_guard lock(mu_);
  auto it = queues_.find(key);
  if (it == queues_.end()) it = queues_.emplace(std::string(key), std::vector<SensoryEvent>{}).first;
  it->second.push_back(std::move(event));
  TrimFront(it->second);
}

std::vector<SensoryEvent> SensoryMemory::CheckBuffer(const Context& /*ctx*/,
                                                     std::string_view key) const {
  std::lock_guard lock(mu_);
  if (!key.empty()) {
    auto it = queues_.find(key);
    if (it == queues_.end()) return {};
    return it->second;
  }
  std::vector<SensoryEvent> all;
  for (const auto& [k, list] : queues_) all.insert(all.end(), list.begin(), list.end());
  return all;
}

std::vector<SensoryEvent> SensoryMemory::Consume(const Context& /*ctx*/, std::string_view key) {
  std::lock_guard lock(mu_);
  auto it = queues_.find(key);
  if (it == queues_.end()) return {};
  std::vector<SensoryEvent> out = std::move(it->second);
  // Erasing makes the key absent again, instead of leaving it with a moved-from list.
  queues_.erase(it);
  return out;
}

void SensoryMemory::RequeueFront(const Context& /*ctx*/, std::string_view key,
                                 std::vector<SensoryEvent> events) {
  if (events.empty()) return;
  std::lock_guard lock(mu_);
  auto it = queues_.find(key);
  if (it == queues_.end()) it = queues_.emplace(std::string(key), std::vector<SensoryEvent>{}).first;
  std::vector<SensoryEvent>& list = it->second;
  // Held events are moved, not copied, since `list` is overwritten next.
  events.insert(events.end(), std::make_move_iterator(list.begin()),
                std::make_move_iterator(list.end()));
  list = std::move(events);
  TrimFront(list);
}

}  // namespace mavrel::memory
