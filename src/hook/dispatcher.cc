/*
 * Keeps the registered hook specs and turns an emitted event into handler calls. An emission
 * stamps the event with a time if it has none, publishes it, copies out the enabled specs that
 * match, sorts them by priority and runs their handlers by type. A before-emission merges the
 * answers into one decision, and an after-emission drops them. Specs, policies and installed
 * functions are copied under the lock and used after its release, so a spec added or removed by a
 * handler does not alter the list that the emission is working through.
 */
#include "src/hook/dispatcher.h"

#include <algorithm>
#include <exception>
#include <utility>

#include "src/base/http_client.h"
#include "src/base/utf8.h"
#include "src/hook/destructive_policy.h"

namespace mavrel::hook {

namespace {

void ApplyRegistrationDefaults(HookSpec* spec) {
  if (spec->timeout.count() == 0) spec->timeout = kDefaultHookTimeout;
}

std::string CurrentExceptionText() {
  try {
    // Rethrows the exception being handled to learn its type, so this may only be called from
    // inside a catch block; with none active a bare throw ends the process.
    throw;
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
    return "unknown exception";
  }
}

}  // namespace

Dispatcher::Dispatcher(DispatcherOptions options)
    : options_(options), log_(logging::Component("hook")) {}

std::unique_ptr<Dispatcher> Dispatcher::New(DispatcherOptions options) {
  return std::make_unique<Dispatcher>(options);
}

Dispatcher::~Dispatcher() { async_tasks_.Stop(); }

void Dispatcher::StopAsyncHooks() { async_tasks_.Stop(); }

void Dispatcher::SetConfigGetter(ConfigGetter getter) {
  // A ConfigValue call already under way works on its own copy of the old getter, so whatever that
  // getter refers to must stay alive until such calls are over. The other setters behave alike.
  std::unique_lock lock(mu_);
  config_getter_ = std::move(getter);
}

void Dispatcher::SetAgentRunner(HookRunner runner) {
  std::unique_lock lock(mu_);
  agent_runner_ = std::move(runner);
}

void Dispatcher::SetMCPRunner(HookRunner runner) {
  std::unique_lock lock(mu_);
  mcp_runner_ = std::move(runner);
}

void Dispatcher::SetApplicationRunner(HookRunner runner) {
  std::unique_lock lock(mu_);
  application_runner_ = std::move(runner);
}

void Dispatcher::SetEventPublisher(EventPublisher publisher) {
  std::unique_lock lock(mu_);
  event_publisher_ = std::move(publisher);
}

void Dispatcher::Register(HookSpec spec) {
  ApplyRegistrationDefaults(&spec);
  std::unique_lock lock(mu_);
  local_specs_.push_back(std::move(spec));
}

bool Dispatcher::Unregister(std::string_view id) {
  const std::string_view trimmed = utf8::TrimSpace(id);
  // Hooks made by On have an empty id, so a blank argument must not reach the comparison or it
  // would remove all of them.
  if (trimmed.empty()) return false;
  std::unique_lock lock(mu_);
  const size_t before = local_specs_.size();
  std::erase_if(local_specs_, [&](const HookSpec& s) { return s.id == trimmed; });
  return local_specs_.size() != before;
}

void Dispatcher::ReplaceGlobalSpecs(std::vector<HookSpec> specs) {
  for (HookSpec& s : specs) ApplyRegistrationDefaults(&s);
  std::unique_lock lock(mu_);
  global_specs_ = std::move(specs);
}

Status Dispatcher::UnregisterScope(std::string_view scope) {
  // Specs without a scope hold an empty one, and letting "" through would wipe them from both
  // lists. A scope that matches nothing is still a success.
  if (scope.empty()) return Fail("scope required");
  std::unique_lock lock(mu_);
  auto same = [&](const HookSpec& s) { return s.scope == scope; };
  std::erase_if(global_specs_, same);
  std::erase_if(local_specs_, same);
  return OK();
}

void Dispatcher::RegisterNamedPolicy(std::string name, InlineHandler handler) {
  std::unique_lock lock(mu_);
  policies_[std::move(name)] = std::move(handler);
}

void Dispatcher::RegisterBuiltinPolicies() {
  RegisterNamedPolicy(kDestructiveCommandPolicyName, DestructiveCommandPolicy);
}

std::function<void()> Dispatcher::On(std::string event_pattern, Match match,
                                     InlineHandler handler) {
  HookSpec spec;
  spec.event_pattern = event_pattern;
  spec.match = std::move(match);
  spec.handler.type = kHandlerInline;
  spec.handler.inline_handler = std::move(handler);
  spec.priority = 100;
  spec.enabled = true;
  spec.source = "code";
  Register(std::move(spec));
  // The remover holds a bare `this` and must not be called after the dispatcher is gone.
  return [this, pattern = std::move(event_pattern)] {
    std::unique_lock lock(mu_);
    // A std::function can be compared with nullptr only, so the pattern has to identify the hook;
    // specs that name a policy by "ref" hold no function and stay.
    std::erase_if(local_specs_, [&](const HookSpec& s) {
      return s.event_pattern == pattern && s.handler.inline_handler != nullptr;
    });
  };
}

std::vector<HookSpec> Dispatcher::Specs() const {
  std::shared_lock lock(mu_);
  std::vector<HookSpec> out;
  out.reserve(global_specs_.size() + local_specs_.size());
  out.insert(out.end(), global_specs_.begin(), global_specs_.end());
  out.insert(out.end(), local_specs_.begin(), local_specs_.end());
  return out;
}

nlohmann::json Dispatcher::ConfigValue(const Context& ctx, std::string_view key,
                                       const nlohmann::json& def) const {
  ConfigGetter getter;
  {
    std::shared_lock lock(mu_);
    getter = config_getter_;
  }
  if (!getter) return def;
  return getter(ctx, key, def);
}

std::vector<HookSpec> Dispatcher::SelectSpecs(const Event& event) const {
  std::vector<HookSpec> out;
  {
    std::shared_lock lock(mu_);
    // Global before local is the order that the stable sort keeps between equal priorities: global
    // 100, local 100 and local 5 run as local 5, global 100, local 100.
    for (const auto* list : {&global_specs_, &local_specs_}) {
      for (const HookSpec& s : *list) {
        if (s.enabled && MatchPattern(s.event_pattern, event.name) && MatchEvent(s.match, event)) {
          out.push_back(s);
        }
      }
    }
  }
  std::stable_sort(out.begin(), out.end(),
                   [](const HookSpec& a, const HookSpec& b) { return a.priority < b.priority; });
  return out;
}

void Dispatcher::PublishEvent(const Context& ctx, const Event& event) const {
  EventPublisher publisher;
  {
    std::shared_lock lock(mu_);
    publisher = event_publisher_;
  }
  if (!publisher) return;
  Status st = publisher(ctx, event);
  if (!st) {
    log_.Warn("hook.event_publish_failed", {{"event", event.name}, {"err", st.error()}});
  }
}

void Dispatcher::LogDecision(const Decision& decision, const Event& event) const {
  log_.Debug("hook.decision", {{"event", event.name},
                               {"action", ActionName(decision.action)},
                               {"reason", decision.reason}});
}

HookRunner Dispatcher::GetRunner(HookRunner Dispatcher::*which) const {
  std::shared_lock lock(mu_);
  return this->*which;
}

Result<Decision> Dispatcher::ExecuteRunner(HookRunner Dispatcher::*which, const Context& ctx,
                                           const HookSpec& spec, const Event& event) {
  HookRunner runner = GetRunner(which);
  // Without a runner the hook counts as allowed and on_error plays no part, unlike the application
  // type, which reports an error.
  if (!runner) return AllowDecision();
  return runner(ctx, spec, event);
}

Result<Decision> Dispatcher::ExecuteHandlerRaw(const Context& ctx, const HookSpec& spec,
                                               const Event& event) {
  const std::string& type = spec.handler.type;
  if (type == kHandlerCommand) return ExecuteCommand(ctx, spec, event);
  if (type == kHandlerHTTP) return ExecuteHTTP(ctx, spec, event);
  if (type == kHandlerAgent) return ExecuteRunner(&Dispatcher::agent_runner_, ctx, spec, event);
  if (type == kHandlerMCP) return ExecuteRunner(&Dispatcher::mcp_runner_, ctx, spec, event);
  if (type == kHandlerApplication) {
    HookRunner runner = GetRunner(&Dispatcher::application_runner_);
    if (!runner) return Fail("application hook runner unavailable");
    return runner(ctx, spec, event);
  }
  if (type == kHandlerInline) {
    if (spec.handler.inline_handler) return spec.handler.inline_handler(ctx, event);
    const nlohmann::json& config = spec.handler.config;
    if (config.is_object()) {
      auto ref = config.find("ref");
      if (ref != config.end() && ref->is_string()) {
        InlineHandler policy;
        {
          std::shared_lock lock(mu_);
          // Looked up at each run, so a policy may be registered after the spec that names it; an
          // unknown name falls through to allow.
          auto it = policies_.find(ref->get_ref<const std::string&>());
          if (it != policies_.end()) policy = it->second;
        }
        if (policy) return policy(ctx, event);
      }
    }
    return AllowDecision();
  }
  return AllowDecision();
}

Result<Decision> Dispatcher::ExecuteHandler(const Context& ctx, const HookSpec& spec,
                                            const Event& event) {
  try {
    return ExecuteHandlerRaw(ctx, spec, event);
  } catch (...) {
    return Fail(Errorf("hook handler panic: {}", CurrentExceptionText()));
  }
}

Decision Dispatcher::EmitBefore(const Context& ctx, Event event) {
  if (event.time.time_since_epoch().count() == 0) event.time = options_.clock->Now();
  PublishEvent(ctx, event);
  const std::vector<HookSpec> specs = SelectSpecs(event);
  // This comes before the check for cancellation, so a cancelled context still gets "allow" when
  // no spec matched.
  if (specs.empty()) return AllowDecision();

  Decision merged = AllowDecision();
  for (const HookSpec& spec : specs) {
    if (ctx.Done()) {
      // The merged result of earlier handlers is dropped here, including their modifications.
      return Decision{.action = Action::kAbort, .reason = "ctx canceled before handler"};
    }
    auto [hctx, cancel] = WithTimeout(ctx, spec.timeout);
    // Each handler gets the event as emitted; a modification returned by an earlier one shows only
    // in the merged decision.
    Result<Decision> r = ExecuteHandler(hctx, spec, event);
    cancel();
    // An error becomes the spec's on_error action, so the loop goes on to the next spec unless
    // that action makes the merged result deny or abort.
    Decision d = r ? std::move(*r) : Decision{.action = spec.on_error, .reason = r.error().message()};
    merged = MergeDecision(merged, d);
    if (merged.action == Action::kDeny || merged.action == Action::kAbort) {
      LogDecision(merged, event);
      return merged;
    }
  }
  LogDecision(merged, event);
  return merged;
}

void Dispatcher::StartAsyncAfterHook(const HookSpec& spec, const Event& event) {
  // Spec and event are captured by value because the task can outlive EmitAfter's locals, and the
  // context comes from the task group, so cancelling the caller's does not reach the hook.
  async_tasks_.GoSafe("hook.after." + spec.id, [this, spec, event](const Context& group_ctx) {
    auto [hctx, cancel] = WithTimeout(group_ctx, spec.timeout);
    try {
      (void)ExecuteHandlerRaw(hctx, spec, event);
    } catch (...) {
      log_.Error("hook.after.panic", {{"spec", spec.id}, {"panic", CurrentExceptionText()}});
    }
    cancel();
  });
}

void Dispatcher::EmitAfter(const Context& ctx, Event event) {
  if (event.time.time_since_epoch().count() == 0) event.time = options_.clock->Now();
  PublishEvent(ctx, event);
  const std::vector<HookSpec> specs = SelectSpecs(event);
  for (const HookSpec& spec : specs) {
    // A synchronous spec runs on the caller's thread and context, without the WithTimeout wrapping
    // of the async path; its errors and exceptions are dropped, so later specs still run.
    if (spec.async) {
      StartAsyncAfterHook(spec, event);
    } else {
      (void)ExecuteHandler(ctx, spec, event);
    }
  }
}

}  // namespace mavrel::hook
