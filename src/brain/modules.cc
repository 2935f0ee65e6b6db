// Background modules: the switches of maintenance, episodic and cognition learning, their three
// loops and the reload of one loop when its interval changes.
#include <fmt/format.h>

#include "src/base/uuid.h"
#include "src/brain/brain.h"
#include "src/brain/run_handles.h"
#include "src/config/manager.h"
#include "src/context/chain_store.h"
#include "src/memory/memory_system.h"

namespace mavrel::brain {

using namespace std::chrono_literals;

namespace {

// Runs the periodic work of the brain in up to one loop per row of kModules. A loop sleeps until
// its tick is due, checks the module's switches and then runs its step, which mostly schedules
// incremental learning for a list of chains. A module works only when its in-memory switch is on
// and, if there is a config, its config key is on too. Loops are registered in bg_loops_ under
// run_mu_ and run on the current run's work group; a changed interval cancels the loop and starts
// another.
constexpr char kUnknownModule[] = "unknown module";
// A learning or maintenance step looks at no more chains than this.
constexpr size_t kLearningChainLimit = 200;

struct ModuleSpec {
  const char* name;
  const char* enable_key;
  const char* interval_key;
  std::chrono::nanoseconds default_interval;
};

// The names must match those tested in RunModuleStep; a row with another name would get a loop
// whose ticks do nothing.
constexpr ModuleSpec kModules[] = {
    {"maintenance", "brain.maintenance_enabled", "brain.maintenance_interval_seconds", 60s},
    {"episodic_learning", "memory.periodic_learning.episodic_enabled",
     "memory.periodic_learning.episodic_interval_seconds", 20s},
    {"cognition_learning", "memory.periodic_learning.cognition_enabled",
     "memory.periodic_learning.cognition_interval_seconds", 20s},
};

// The pointer refers to a constant table, so it stays valid for the life of the program.
const ModuleSpec* FindModule(std::string_view name) {
  for (const auto& m : kModules) {
    if (name == m.name) return &m;
  }
  return nullptr;
}

}  // namespace

std::pair<std::string, bool> ModuleConfigKey(std::string_view name) {
  const ModuleSpec* m = FindModule(name);
  if (m == nullptr) return {"", false};
  return {m->enable_key, true};
}

std::chrono::nanoseconds BackgroundLoopInterval(double seconds, std::chrono::nanoseconds fallback) {
  // Truncated like a conversion to whole nanoseconds; out-of-range values take the default.
  const double ns = seconds * 1e9;
  // The test is written as a negation so that NaN also takes the default, as do zero and negative
  // values. The upper bound lies just under the int64 maximum, which keeps the cast from
  // overflowing. For example, 1.5 seconds gives 1500000000 ns.
  if (!(ns >= 1.0) || ns > 9.2e18) return fallback;
  return std::chrono::nanoseconds(static_cast<int64_t>(ns));
}

Status Brain::SetModule(const std::string& name, bool on) {
  if (FindModule(name) == nullptr) return Fail(kUnknownModule);
  std::lock_guard l(run_mu_);
  module_enabled_[name] = on;
  return OK();
}

bool Brain::ModuleEnabled(const std::string& name) const {
  std::lock_guard l(run_mu_);
  auto it = module_enabled_.find(name);
  // A module that was never set counts as off.
  return it != module_enabled_.end() && it->second;
}

// The caller must hold run_mu_. Without a config the switches keep their present values.
void Brain::SyncModulesFromConfigLocked(const Context& ctx) {
  if (o_.cfg == nullptr) return;
  for (const auto& m : kModules) module_enabled_[m.name] = o_.cfg->GetBool(ctx, m.enable_key, false);
}

bool Brain::ModuleEffectiveEnabled(const Context& ctx, const std::string& name) {
  if (!ModuleEnabled(name)) return false;
  if (o_.cfg == nullptr) return true;
  const ModuleSpec* m = FindModule(name);
  return m != nullptr && o_.cfg->GetBool(ctx, m->enable_key, false);
}

bool Brain::LearningKindEnabled(const Context& ctx, const std::string& kind) {
  // Any kind other than "cognition" is treated as episodic.
  return ModuleEffectiveEnabled(ctx, kind == "cognition" ? "cognition_learning" : "episodic_learning");
}

void Brain::StartBackgroundLoops(const Context& ctx) {
  for (const auto& m : kModules) {
    // The interval is read before the lock is taken, so a slow config read doesn't hold up others
    // waiting for run_mu_. A missing setting reads as 0, which selects the module's default.
    auto interval = BackgroundLoopInterval(CfgFloat(ctx, m.interval_key, 0), m.default_interval);
    std::lock_guard l(run_mu_);
    // The lock is released between modules, so the run may have ended since the last round.
    if (run_ == nullptr) return;
    StartBackgroundLoopLocked(ctx, m.name, interval);
  }
}

// The caller must hold run_mu_ and must already have cancelled any loop of the same name, because
// its entry, with the cancel function, is overwritten here.
void Brain::StartBackgroundLoopLocked(const Context& ctx, const std::string& name,
                                      std::chrono::nanoseconds interval) {
  auto [lctx, cancel] = WithCancel(ctx);
  bg_loops_[name] = {.cancel = cancel, .interval = interval};
  const std::string component = "brain." + name;
  // The loop ignores the context it is handed and watches lctx, so one module can be stopped
  // without the others.
  auto body = [this, lctx = lctx, name, component, interval](const Context&) {
    try {
      // Ticks fall due at fixed times; those missed during a long step collapse into one,
      // taken as soon as the step ends.
      auto next = std::chrono::steady_clock::now() + interval;
      while (true) {
        auto left = next - std::chrono::steady_clock::now();
        if (left > 0ns && !lctx.WaitFor(left)) return;
        // When a tick is already overdue there is no wait to notice a cancellation, so it is
        // checked here as well.
        if (lctx.Done()) return;
        // The switches are read at each tick, so turning a module on or off needs no restart of
        // its loop.
        if (ModuleEffectiveEnabled(lctx, name)) {
          RunGuarded(component + ".tick", [&] { RunModuleStep(lctx, name); });
        }
        next += interval;
        auto now = std::chrono::steady_clock::now();
        // With a 20s interval, a step that starts at 20s and ends at 70s leaves the next tick at
        // 40s. It is moved to 70s, runs at once, and the one after is due at 90s.
        if (next < now) next = now;
      }
    } catch (const std::exception& e) {
      ReportPanic(component, e.what());
    } catch (...) {
      ReportPanic(component, "unknown exception");
    }
  };
  // Already holding the run lock: start on the run's group directly.
  if (run_ == nullptr || !run_->work->GoSafe(component, WhileAlive(std::move(body)))) {
    // The loop didn't start, so its entry is taken back; otherwise bg_loops_ would list a loop
    // that isn't running.
    cancel();
    bg_loops_.erase(name);
  }
}

// Returns false if the key isn't a module's interval key or if no run is active; in the latter
// case the new value is read when the loops next start.
bool Brain::ReloadBackgroundLoopForConfigKey(const std::string& key) {
  const ModuleSpec* m = nullptr;
  for (const auto& spec : kModules) {
    if (key == spec.interval_key) m = &spec;
  }
  if (m == nullptr) return false;
  const Context bg = Context::Background();
  auto interval = BackgroundLoopInterval(CfgFloat(bg, m->interval_key, 0), m->default_interval);
  std::lock_guard l(run_mu_);
  if (!running_ || stopping_ || run_ == nullptr) return false;
  auto it = bg_loops_.find(m->name);
  if (it != bg_loops_.end()) it->second.cancel();
  // The new loop hangs on the run's context, not on the background one used for reading the
  // setting, so it ends with the run. Its first tick comes one full new interval from now.
  StartBackgroundLoopLocked(run_->run_ctx, m->name, interval);
  return true;
}

std::map<std::string, std::chrono::nanoseconds> Brain::TEST_BackgroundLoops() const {
  std::lock_guard l(run_mu_);
  std::map<std::string, std::chrono::nanoseconds> out;
  for (const auto& [name, loop] : bg_loops_) out[name] = loop.interval;
  return out;
}

void Brain::TEST_RunModuleStep(const Context& ctx, const std::string& name) {
  RunModuleStep(ctx, name);
}

void Brain::RunModuleStep(const Context& ctx, const std::string& name) {
  if (name == "maintenance") return RunMaintenanceStep(ctx);
  if (name == "episodic_learning") return RunLearningStep(ctx, "episodic");
  if (name == "cognition_learning") return RunLearningStep(ctx, "cognition");
}

void Brain::RunMaintenanceStep(const Context& ctx) {
  if (!CfgBool(ctx, "brain.maintenance_enabled", false)) return;
  log_.Debug("brain.maintenance.tick", {});
  // Without consolidation a maintenance tick does nothing beyond its debug line.
  if (!CfgBool(ctx, "memory.consolidation_enabled", false)) return;
  for (const auto& c : ListChainsForLearning(ctx)) {
    // The switches are checked again for each chain, so one turned off midway stops the rest of
    // the pass.
    if (ModuleEffectiveEnabled(ctx, "episodic_learning")) {
      ScheduleIncrementalLearning(ctx, std::nullopt, std::nullopt, "maintenance_consolidation",
                                  "episodic", c.id);
    }
    if (ModuleEffectiveEnabled(ctx, "cognition_learning") &&
        CfgBool(ctx, "memory.semantic.enabled", true)) {
      ScheduleIncrementalLearning(ctx, std::nullopt, std::nullopt, "maintenance_consolidation",
                                  "cognition", c.id);
    }
  }
}

void Brain::RunLearningStep(const Context& ctx, const std::string& kind) {
  memory::MemorySystem* mem = Memory();
  // Without a learning backend there is nothing to schedule for, so the chains aren't even listed.
  if (mem == nullptr || mem->Backends()->Learning == nullptr) return;
  log_.Debug(kind == "cognition" ? "brain.cognition_learning.tick" : "brain.episodic_learning.tick",
             {});
  const std::string reason = kind + "_background_loop";
  for (const auto& c : ListChainsForLearning(ctx)) {
    ScheduleIncrementalLearning(ctx, std::nullopt, std::nullopt, reason, kind, c.id);
  }
}

std::vector<models::Chain> Brain::ListChainsForLearning(const Context& ctx) {
  std::vector<models::Chain> out;
  if (o_.chains == nullptr) return out;
  // Active chains first, then completed ones, newest first: a full list is the newest chains,
  // and the main chain counts toward it only as one of them.
  std::set<std::string> seen;
  for (const char* status : {"active", "completed"}) {
    auto list = o_.chains->ListChains(ctx, status);
    // If one status can't be listed, the chains of the other are still used.
    if (!list) continue;
    for (auto& c : *list) {
      // A chain may change status between the two reads and appear in both lists; it is kept once,
      // at its first place.
      if (!seen.insert(c.id).second) continue;
      out.push_back(std::move(c));
      // A full list returns at once, so the main chain isn't added below and the limit holds.
      if (out.size() >= kLearningChainLimit) return out;
    }
  }
  // A main chain in neither state still learns, ahead of the others.
  const models::Chain main = MainChain();
  // An empty or nil id means there is no main chain to add. With three active chains, two
  // completed ones and a main chain in another state, the result has six entries, the main chain
  // first.
  if (!main.id.empty() && main.id != kNilUUID && !seen.count(main.id)) {
    out.insert(out.begin(), main);
  }
  return out;
}

}  // namespace mavrel::brain
