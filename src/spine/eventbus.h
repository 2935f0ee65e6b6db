// EventBus: the in-process event bus that carries the runtime's events. Publishers never wait:
// an event joins a bounded queue and one dispatcher task hands it to every subscriber whose
// pattern matches its type; when the queue is full the publisher dispatches the event itself.
//
// Every method is safe for concurrent use. Handlers run outside the bus's locks, on the
// dispatcher thread or on a publisher's thread, so they must be safe to call from several
// threads. Owners of handlers must unsubscribe before they die: after the unsubscribe function
// returns, the handler is not running and is never called again (unless the function is called
// from inside that same handler, which then finishes its current call).
#ifndef MAVREL_SPINE_EVENTBUS_H_
#define MAVREL_SPINE_EVENTBUS_H_

#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "src/base/clock.h"
#include "src/base/context.h"
#include "src/base/error.h"
#include "src/spine/event.h"

namespace mavrel::spine {

// Handles one event. A returned error is logged; a throw is caught and logged. Neither stops
// the handlers after it.
using Handler = std::function<Status(const Context& ctx, const Event& event)>;

// Removes exactly one subscriber; later calls do nothing. Safe to call after the bus is gone.
using UnsubscribeFunc = std::function<void()>;

// Room in the queue; a publish into a full queue dispatches on the publisher's thread.
inline constexpr size_t kEventQueueSize = 1024;

class EventBus {
 public:
  virtual ~EventBus() = default;

  // Queues the event (filling an empty id and a zero timestamp) and returns at once; with the
  // queue full it dispatches the event on this thread under `ctx` first. Always succeeds.
  virtual Status Publish(const Context& ctx, Event event) = 0;
  // Starts the dispatcher the first time; events are dispatched under `ctx`. Always succeeds.
  virtual Status Start(const Context& ctx) = 0;
  // Stops the dispatcher and waits until it has ended; events still queued are dropped.
  // Always succeeds.
  virtual Status Stop(const Context& ctx) = 0;
  // Adds a subscriber. `pattern` is "*", an exact type, or a text where "*" stands for any run
  // of characters (dots included). Subscribers are called in subscription order; subscribing
  // twice under two matching patterns delivers the event twice. A subscription made inside a
  // handler applies from the next event.
  virtual UnsubscribeFunc Subscribe(std::string pattern, Handler handler) = 0;
};

struct EventBusOptions {
  // Time of published events and their ids; nullptr means Clock::Real(). Not owned.
  Clock* clock = nullptr;
};

// A new, stopped bus. The bus stops its dispatcher when destroyed.
std::unique_ptr<EventBus> NewEventBus(const EventBusOptions& options = {});

// True when `pattern` matches `type`: exactly "*", equal texts, or a whole-text match where
// each "*" stands for any run of bytes (empty and dots included) and every other byte for
// itself. Case-sensitive.
bool MatchPattern(std::string_view pattern, std::string_view type);

}  // namespace mavrel::spine

#endif  // MAVREL_SPINE_EVENTBUS_H_
