// Dispatcher: the process's one hook registry. It holds the global specs (replaced whole from
// the hooks manifest) and the local specs (registered and removed by owners and code), the
// named policies, the settings getter, the runners of the "agent", "mcp" and "application"
// handler types and the event publisher. Emitters ask for a decision with EmitBefore and report
// with EmitAfter; every event is published first, matched or not.
//
// Thread safety: every method is safe for concurrent use. One read-write lock guards the spec
// lists, the policies and the installed functions; it is never held while a handler, runner,
// policy, getter or publisher runs, so handlers may register and remove hooks.
// Asynchronous after-hooks run on tasks owned by the dispatcher; its destructor cancels them
// and waits for them.
//
//   auto d = hook::Dispatcher::New();
//   d->RegisterBuiltinPolicies();
//   d->SetEventPublisher([&](const Context& ctx, const hook::Event& e) { return ...; });
//   auto remove = d->On("chain.closed", {}, [](const Context&, const hook::Event& e) {
//     return hook::AllowDecision();
//   });
#ifndef MAVREL_HOOK_DISPATCHER_H_
#define MAVREL_HOOK_DISPATCHER_H_

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "src/base/clock.h"
#include "src/base/context.h"
#include "src/base/error.h"
#include "src/base/task.h"
#include "src/hook/hook.h"
#include "src/logging/logging.h"

namespace mavrel {
class HttpClient;
}

namespace mavrel::hook {

// Reads a setting: the stored value of `key`, else its registered default, else `def`.
using ConfigGetter =
    std::function<nlohmann::json(const Context& ctx, std::string_view key, const nlohmann::json& def)>;
// Runs a hook of the "agent", "mcp" or "application" type. An error makes a before-emission
// apply the spec's on_error action with the error text as reason.
using HookRunner =
    std::function<Result<Decision>(const Context& ctx, const HookSpec& spec, const Event& event)>;
// Hands an emitted event on (the application puts it on the event bus as "agent."+name).
using EventPublisher = std::function<Status(const Context& ctx, const Event& event)>;

// The name under which RegisterBuiltinPolicies registers the destructive-command policy.
inline constexpr char kDestructiveCommandPolicyName[] = "builtin.destructive_command_check";
// The setting that switches command hooks off.
inline constexpr char kDisableHookShellExecutionKey[] = "disable_hook_shell_execution";

// The most bytes kept of each of a command hook's standard output and standard error.
inline constexpr size_t kMaxCommandOutputBytes = 1 << 20;

struct DispatcherOptions {
  // Source of the time given to events emitted without one. Not owned, must outlive the
  // dispatcher. Default: the real clock.
  Clock* clock = Clock::Real();
};

class Dispatcher {
 public:
  explicit Dispatcher(DispatcherOptions options = {});
  static std::unique_ptr<Dispatcher> New(DispatcherOptions options = {});
  ~Dispatcher();
  Dispatcher(const Dispatcher&) = delete;
  Dispatcher& operator=(const Dispatcher&) = delete;

  // Each replaces the function installed before; later uses see the new one.
  void SetConfigGetter(ConfigGetter getter);
  void SetAgentRunner(HookRunner runner);
  void SetMCPRunner(HookRunner runner);
  void SetApplicationRunner(HookRunner runner);
  void SetEventPublisher(EventPublisher publisher);

  // Appends `spec` to the local list with the registration defaults (10 s for a zero time-out).
  // The same id registered twice keeps both specs.
  void Register(HookSpec spec);
  // Removes the local specs with this id (trimmed); false for a blank id or when none matched.
  // Global specs are never removed this way.
  bool Unregister(std::string_view id);
  // The global list becomes `specs` with the registration defaults applied. A spec's enabled
  // flag is kept as given (a manifest entry with enabled false stays disabled).
  void ReplaceGlobalSpecs(std::vector<HookSpec> specs);
  // Removes every spec of both lists whose scope equals `scope`; "scope required" when empty.
  Status UnregisterScope(std::string_view scope);

  // Stores a policy that "inline" specs name by their config member "ref".
  void RegisterNamedPolicy(std::string name, InlineHandler handler);
  // Registers the destructive-command policy as kDestructiveCommandPolicyName.
  void RegisterBuiltinPolicies();

  // Registers a code hook (empty id, type "inline", priority 100, source "code", no scope) and
  // returns its remover. The remover takes out every local spec with this exact pattern that
  // has an in-process handler, so it also removes other code hooks of the same pattern.
  std::function<void()> On(std::string event_pattern, Match match, InlineHandler handler);

  // Copies of the global specs followed by copies of the local specs.
  std::vector<HookSpec> Specs() const;

  // Publishes the event, then runs the matching specs in priority order on the calling
  // thread, each under its own time-out, stopping at the first deny or abort. Returns the
  // merged decision ("allow" when nothing matched; "abort" with "ctx canceled before handler"
  // when `ctx` is done before a handler runs). Never fails.
  Decision EmitBefore(const Context& ctx, Event event);
  // Publishes the event and runs the matching specs; results are ignored. Async specs run in
  // background tasks on a fresh context with the spec's time-out; the call does not wait for
  // them.
  void EmitAfter(const Context& ctx, Event event);

  // Cancels the asynchronous after-hooks still running (a command's process group is killed)
  // and waits for them; later ones do not start. The destructor does the same.
  void StopAsyncHooks();

  // The settings value of `key` through the getter, or `def` without one.
  nlohmann::json ConfigValue(const Context& ctx, std::string_view key,
                             const nlohmann::json& def) const;

  // Runs the handler of one spec (for tests of the executors).
  Result<Decision> TEST_ExecuteHandler(const Context& ctx, const HookSpec& spec,
                                       const Event& event) {
    return ExecuteHandler(ctx, spec, event);
  }

 private:
  std::vector<HookSpec> SelectSpecs(const Event& event) const;
  void PublishEvent(const Context& ctx, const Event& event) const;
  void LogDecision(const Decision& decision, const Event& event) const;
  // Runs the handler; exceptions of in-process code are turned into errors.
  Result<Decision> ExecuteHandler(const Context& ctx, const HookSpec& spec, const Event& event);
  // As ExecuteHandler, but lets exceptions through (the async path reports them itself).
  Result<Decision> ExecuteHandlerRaw(const Context& ctx, const HookSpec& spec,
                                     const Event& event);
  void StartAsyncAfterHook(const HookSpec& spec, const Event& event);

  // The executors (executors.cc).
  Decision ExecuteCommand(const Context& ctx, const HookSpec& spec, const Event& event);
  Decision ExecuteHTTP(const Context& ctx, const HookSpec& spec, const Event& event);
  Result<Decision> ExecuteRunner(HookRunner Dispatcher::*which, const Context& ctx,
                                 const HookSpec& spec, const Event& event);
  Result<HttpClient*> SharedHttpClient();

  HookRunner GetRunner(HookRunner Dispatcher::*which) const;

  const DispatcherOptions options_;
  const logging::Logger log_;

  mutable std::shared_mutex mu_;
  std::vector<HookSpec> global_specs_;                  // GUARDED_BY(mu_)
  std::vector<HookSpec> local_specs_;                   // GUARDED_BY(mu_)
  std::map<std::string, InlineHandler, std::less<>> policies_;  // GUARDED_BY(mu_)
  ConfigGetter config_getter_;                          // GUARDED_BY(mu_)
  HookRunner agent_runner_;                             // GUARDED_BY(mu_)
  HookRunner mcp_runner_;                               // GUARDED_BY(mu_)
  HookRunner application_runner_;                       // GUARDED_BY(mu_)
  EventPublisher event_publisher_;                      // GUARDED_BY(mu_)

  std::mutex http_mu_;
  std::unique_ptr<HttpClient> http_client_;  // GUARDED_BY(http_mu_); made on first use

  // Last member: stops the async after-hooks before the fields they use go away.
  TaskGroup async_tasks_;
};

}  // namespace mavrel::hook

#endif  // MAVREL_HOOK_DISPATCHER_H_
