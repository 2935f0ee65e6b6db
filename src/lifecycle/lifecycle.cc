/*
 * Keeps two lists of named callbacks and runs them on request, start-up entries forwards and
 * shutdown entries backwards. Both loops log the entry, send a "pre" event through Emit, call the
 * function and send a "post" event. Startup stops at the first veto or failure and undoes nothing
 * itself, while Shutdown ignores vetoes and carries on after failures.
 */
#include "src/lifecycle/lifecycle.h"

#include <utility>

namespace mavrel::lifecycle {

Manager::Manager() : Manager(logging::Component("lifecycle")) {}

Manager::Manager(logging::Logger log) : log_(std::move(log)) {}

void Manager::OnStartup(std::string name, PhaseFunc fn) {
  startups_.push_back(Entry{std::move(name), std::move(fn)});
}

void Manager::OnShutdown(std::string name, PhaseFunc fn) {
  shutdowns_.push_back(Entry{std::move(name), std::move(fn)});
}

void Manager::SetHooks(std::shared_ptr<HookRunner> hooks) { hooks_ = std::move(hooks); }

std::vector<std::string> Manager::Names() const {
  std::vector<std::string> names;
  names.reserve(startups_.size());
  for (const Entry& e : startups_) names.push_back(e.name);
  return names;
}

void Manager::Emit(const Context& ctx, std::string_view event, std::string_view phase,
                   const std::string& name, bool before, HookDecision* decision) {
  // Hold a reference: a hook may replace the runner while it runs.
  std::shared_ptr<HookRunner> hooks = hooks_;
  // Without a runner, `decision` keeps the caller's default of kAllow, so the phase goes ahead.
  if (!hooks) return;
  HookEvent ev{.name = std::string(event),
               .phase = std::string(phase),
               .payload = nlohmann::json{{"phase_name", name}}};
  if (before) {
    HookDecision d = hooks->EmitBefore(ctx, ev);
    if (decision != nullptr) *decision = std::move(d);
  } else {
    hooks->EmitAfter(ctx, ev);
  }
}

Status Manager::Startup(const Context& ctx) {
  // Indexes, not iterators: a phase may register further entries while it runs.
  for (size_t i = 0; i < startups_.size(); ++i) {
    // Copies, not references: fn may call OnStartup, and a growing vector would move the entry,
    // and the function being run, out from under this loop.
    const std::string name = startups_[i].name;
    PhaseFunc fn = startups_[i].fn;
    log_.Info("lifecycle.startup", {{"phase", name}});

    HookDecision decision;
    Emit(ctx, "lifecycle.startup.pre", "before", name, /*before=*/true, &decision);
    if (decision.action == HookAction::kDeny || decision.action == HookAction::kAbort) {
      return Fail(Errorf("startup blocked by hook: {}", name));
    }

    // An entry without a function still sends both events.
    if (fn) {
      Status st = fn(ctx);
      if (!st) {
        log_.Error("lifecycle.startup.failed", {{"phase", name}, {"err", st.error()}});
        // Leaves before the "post" event, so that event means the phase succeeded.
        return st;
      }
    }
    Emit(ctx, "lifecycle.startup.post", "after", name, /*before=*/false, nullptr);
  }
  return OK();
}

Status Manager::Shutdown(const Context& ctx) {
  // Tests before decrementing, so the unsigned index is safe for an empty list; three entries run
  // as 2, 1, 0. Steps added meanwhile land above i and are not run.
  for (size_t i = shutdowns_.size(); i-- > 0;) {
    // Unlike in Startup, an entry without a function is skipped without a log record or events.
    if (!shutdowns_[i].fn) continue;
    const std::string name = shutdowns_[i].name;
    PhaseFunc fn = shutdowns_[i].fn;
    log_.Info("lifecycle.shutdown", {{"phase", name}});
    Emit(ctx, "lifecycle.shutdown.pre", "before", name, /*before=*/true, nullptr);
    Status st = fn(ctx);
    if (!st) log_.Error("lifecycle.shutdown.error", {{"phase", name}, {"err", st.error()}});
    Emit(ctx, "lifecycle.shutdown.post", "after", name, /*before=*/false, nullptr);
  }
  return OK();
}

}  // namespace mavrel::lifecycle
