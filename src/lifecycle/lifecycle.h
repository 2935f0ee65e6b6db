// The lifecycle manager: runs the application's start-up phases in registration order and its
// shutdown steps in reverse order, logging each one and announcing each to the hook dispatcher,
// which may veto a start-up phase.
//
// Not thread-safe: registration, Startup and Shutdown all happen on the thread of the
// application's Run (a phase may register shutdown steps or set the hooks while it runs).
#ifndef MAVREL_LIFECYCLE_LIFECYCLE_H_
#define MAVREL_LIFECYCLE_LIFECYCLE_H_

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "src/base/context.h"
#include "src/base/error.h"
#include "src/logging/logging.h"

namespace mavrel::lifecycle {

using PhaseFunc = std::function<Status(const Context&)>;

// A hook event as the manager emits it; the dispatcher stamps the time.
struct HookEvent {
  std::string name;        // "lifecycle.startup.pre", ...
  std::string phase;       // "before" or "after"
  nlohmann::json payload;  // {"phase_name": <entry name>}
};

enum class HookAction { kAllow, kDeny, kAbort, kModify, kDefer };

struct HookDecision {
  HookAction action = HookAction::kAllow;
  std::string reason;
};

// What the manager needs of the hook dispatcher. The composition root adapts the hook
// subsystem's dispatcher to it. Implementations may be called from the Run thread only.
class HookRunner {
 public:
  virtual ~HookRunner() = default;
  // Runs the matching "before" hooks and returns their merged decision.
  virtual HookDecision EmitBefore(const Context& ctx, const HookEvent& event) = 0;
  // Runs the matching "after" hooks; their results are ignored.
  virtual void EmitAfter(const Context& ctx, const HookEvent& event) = 0;
};

class Manager {
 public:
  // A manager that logs on `log` (by default the process logger with component="lifecycle").
  Manager();
  explicit Manager(logging::Logger log);

  void OnStartup(std::string name, PhaseFunc fn);
  // Start-up phases call this while they run, so the list grows during Startup.
  void OnShutdown(std::string name, PhaseFunc fn);
  // Sets or replaces the hook runner (null: none); the next event uses it.
  void SetHooks(std::shared_ptr<HookRunner> hooks);

  // Runs the start-up entries in order. A hook decision "deny" or "abort" before a phase stops
  // with "startup blocked by hook: <name>"; a failing phase's error is returned unchanged.
  Status Startup(const Context& ctx);
  // Runs the shutdown entries from the last registered to the first; a failing step is logged
  // and the rest still run. Always succeeds.
  Status Shutdown(const Context& ctx);

  // The names of the start-up entries, in order.
  std::vector<std::string> Names() const;

 private:
  struct Entry {
    std::string name;
    PhaseFunc fn;
  };
  void Emit(const Context& ctx, std::string_view event, std::string_view phase,
            const std::string& name, bool before, HookDecision* decision);

  logging::Logger log_;
  std::vector<Entry> startups_;
  std::vector<Entry> shutdowns_;
  std::shared_ptr<HookRunner> hooks_;
};

}  // namespace mavrel::lifecycle

#endif  // MAVREL_LIFECYCLE_LIFECYCLE_H_
