/*
 * Keeps tools, disabled names and the helpers of a call behind one lock, and runs calls on copies
 * of them. Register builds the argument check from the tool's definition. Execute copies the
 * pointers it needs under a shared lock, lets go, and then goes through the before hook, the
 * argument check, the tool, the redaction and the after hooks, in that order. Setters swap their
 * value under an exclusive lock, so a running call goes on with what it copied and a later one
 * sees the change.
 */
#include "src/tools/registry.h"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <mutex>

#include <fmt/format.h>

#include "src/base/gofmt.h"
#include "src/base/utf8.h"
#include "src/hook/dispatcher.h"

namespace mavrel::tools {

namespace {

void RedactToolOutcome(Tool::Outcome* outcome, const SecretMatcher& secrets) {
  if (secrets.empty()) return;
  if (outcome->result) {
    ToolResult& r = *outcome->result;
    r.output = secrets.Redact(r.output);
    r.error = secrets.Redact(r.error);
    secrets.RedactJSON(&r.data);
  }
  if (outcome->error) {
    std::string message = secrets.Redact(outcome->error->message());
    // Rebuilt only when the text changed, so an error without a secret stays the same object.
    if (message != outcome->error->message()) outcome->error = Error(std::move(message));
  }
}

// Passes both calls straight on and returns the decision unchanged. The bare pointer means that
// the dispatcher has to outlive the registry and each running call that still shares this object.
class DispatcherHooks final : public ToolHookDispatcher {
 public:
  explicit DispatcherHooks(hook::Dispatcher* d) : d_(d) {}
  void EmitAfter(const Context& ctx, const hook::Event& event) override {
    d_->EmitAfter(ctx, event);
  }
  hook::Decision EmitBefore(const Context& ctx, const hook::Event& event) override {
    return d_->EmitBefore(ctx, event);
  }

 private:
  hook::Dispatcher* const d_;
};

// A shallow copy of the arguments for a payload: null when there are none.
nlohmann::json ArgsForPayload(const Args& args) {
  // Arrays and plain values become null too, so a hook finds either an object or null under
  // "args".
  if (args.is_object()) return args;
  return nullptr;
}

// The refusal text of arguments that break `check`; nullopt when they fit.
std::optional<std::string> RefusalOf(const ArgsCheck& check, std::string_view name,
                                     const Args& args) {
  std::vector<std::string> faults = check.Faults(args);
  if (faults.empty()) return std::nullopt;
  return InvalidArgumentsError(name, faults);
}

// Gives the text twice, for calls turned away before a hook runs. The initializers run in the
// order written, so the result reads the string before the error takes it by move.
Tool::Outcome FailBoth(std::string text) {
  return Tool::Outcome{.result = Failed(text), .error = Error(std::move(text)), .refused = true};
}

}  // namespace

std::shared_ptr<ToolHookDispatcher> HooksFromDispatcher(hook::Dispatcher* dispatcher) {
  if (dispatcher == nullptr) return nullptr;
  return std::make_shared<DispatcherHooks>(dispatcher);
}

std::string HookDecisionError(std::string_view tool_name, std::string_view reason) {
  // Three spaces as the reason for write_file trim to nothing and give "denied by hook for
  // write_file: blocked by hook".
  std::string_view r = utf8::TrimSpace(reason);
  if (r.empty()) r = "blocked by hook";
  return fmt::format("denied by hook for {}: {}", tool_name, r);
}

void ApplyToolArgModify(Args* args, const nlohmann::json& modify) {
  if (!modify.is_object() || modify.empty()) return;
  auto it = modify.find("args");
  // With {"args": {"path": "b"}, "note": 1} only path is merged and note is ignored. With {"args":
  // "zzz"} the whole object is merged, which sets an argument called args.
  const nlohmann::json& src = (it != modify.end() && it->is_object()) ? *it : modify;
  if (!args->is_object()) *args = nlohmann::json::object();
  hook::DeepMergeMap(args, src);
}

Registry::Registry() : log_(logging::Component("tools")) {}

void Registry::SetHooks(std::shared_ptr<ToolHookDispatcher> hooks) {
  std::unique_lock lock(mu_);
  hooks_ = std::move(hooks);
}

void Registry::SetSecretSource(std::function<std::vector<std::string>()> source) {
  std::unique_lock lock(mu_);
  // An empty function is stored as null, so readers test only the pointer. Sharing it lets a call
  // run the source after the lock is gone, even if it is replaced meanwhile.
  secrets_ = source ? std::make_shared<const std::function<std::vector<std::string>()>>(
                          std::move(source))
                    : nullptr;
}

void Registry::SetPrivateFiles(std::shared_ptr<const PrivateFiles> files) {
  std::unique_lock lock(mu_);
  private_files_ = std::move(files);
}

std::optional<std::string> Registry::PrivateFileRefusal(const std::string& path) const {
  std::shared_ptr<const PrivateFiles> files;
  {
    std::shared_lock lock(mu_);
    files = private_files_;
  }
  if (files == nullptr) return std::nullopt;
  return files->Refusal(path);
}

std::shared_ptr<const SecretMatcher> Registry::MatcherOf(std::vector<std::string> secrets) const {
  {
    std::shared_lock lock(mu_);
    // The lists are compared in order, so the same secrets in another order make a new matcher.
    if (matcher_ != nullptr && matched_secrets_ == secrets) return matcher_;
  }
  // Made outside the lock; two calls that race both make one, and the last is kept.
  auto made = std::make_shared<const SecretMatcher>(secrets);
  std::unique_lock lock(mu_);
  // List and matcher change under one lock because readers rely on the pair: a new list beside an
  // old matcher would leave the new secrets unredacted.
  matched_secrets_ = std::move(secrets);
  matcher_ = made;
  return made;
}

std::vector<std::string> Registry::KnownSecrets() const {
  std::shared_ptr<const std::function<std::vector<std::string>()>> secrets;
  {
    std::shared_lock lock(mu_);
    secrets = secrets_;
  }
  // The source runs with mu_ free, so it may call back into the registry without a deadlock.
  return secrets != nullptr ? (*secrets)() : std::vector<std::string>{};
}

Status Registry::Register(std::shared_ptr<Tool> tool) {
  if (tool == nullptr) return Fail(kErrMissingName);
  const ToolDefinition def = tool->Definition();
  if (def.name.empty()) return Fail(kErrMissingName);
  // Made here, once, so that a call costs only the walk over its arguments.
  Entry entry{.tool = std::move(tool), .check = ArgsCheck::ForDefinition(def)};
  Entry replaced;  // released after the lock
  {
    std::unique_lock lock(mu_);
    auto it = tools_.find(def.name);
    if (it == tools_.end()) {
      tools_.emplace(def.name, std::move(entry));
      return OK();
    }
    // Asking the old tool for its definition under the lock is allowed: Definition never
    // takes registry locks.
    const std::string existing = it->second.tool->Definition().source;
    if (existing != def.source) {
      lock.unlock();
      log_.Warn("tools.register_refused", {{"name", def.name},
                                           {"source", def.source},
                                           {"registered_source", existing}});
      return Fail(fmt::format("tool {} is already registered by source {}", def.name,
                              gofmt::Quote(existing)));
    }
    // If this was the last reference to the old tool, its destructor runs with the lock free.
    replaced = std::exchange(it->second, std::move(entry));
  }
  return OK();
}

void Registry::Unregister(std::string_view name) {
  // Declared before the lock and so destroyed after it, which keeps the tool's destructor out of
  // the locked part.
  Entry removed;
  std::unique_lock lock(mu_);
  if (auto it = tools_.find(name); it != tools_.end()) {
    removed = std::move(it->second);
    tools_.erase(it);
  }
  // Done even when no tool had the name; a tool registered under it later starts enabled.
  if (auto it = disabled_.find(name); it != disabled_.end()) disabled_.erase(it);
}

void Registry::SetDisabled(const std::vector<std::string>& names) {
  std::set<std::string, std::less<>> next;
  for (const std::string& n : names) {
    std::string_view t = utf8::TrimSpace(n);
    if (!t.empty()) next.emplace(t);
  }
  // The set is complete before the lock is taken, so readers see the old one or the new one, not a
  // half-filled one.
  std::unique_lock lock(mu_);
  disabled_ = std::move(next);
}

void Registry::Disable(std::string_view name) {
  std::unique_lock lock(mu_);
  // Taken as given, without the trimming of SetDisabled. The name needs no registered tool; the
  // mark waits for one.
  disabled_.emplace(name);
}

void Registry::Enable(std::string_view name) {
  std::unique_lock lock(mu_);
  if (auto it = disabled_.find(name); it != disabled_.end()) disabled_.erase(it);
}

std::shared_ptr<Tool> Registry::Get(std::string_view name) const {
  std::shared_lock lock(mu_);
  auto it = tools_.find(name);
  // The caller shares ownership, so the tool outlives an Unregister. Running it directly skips the
  // hooks, the argument check and the redaction.
  return it == tools_.end() ? nullptr : it->second.tool;
}

bool Registry::IsEnabled(std::string_view name) const {
  std::shared_lock lock(mu_);
  return tools_.find(name) != tools_.end() && disabled_.find(name) == disabled_.end();
}

std::vector<ToolDefinition> Registry::List() const {
  std::vector<ToolDefinition> out;
  std::shared_lock lock(mu_);
  for (const auto& [name, entry] : tools_) {
    if (disabled_.find(name) != disabled_.end()) continue;
    out.push_back(entry.tool->Definition());
  }
  // The definitions are copies, so sorting needs no lock. The order is by the name each definition
  // gives now, not by the map's key.
  lock.unlock();
  std::stable_sort(out.begin(), out.end(),
                   [](const ToolDefinition& a, const ToolDefinition& b) { return a.name < b.name; });
  return out;
}

std::vector<std::pair<ToolDefinition, bool>> Registry::ListAll() const {
  std::vector<std::pair<ToolDefinition, bool>> out;
  std::shared_lock lock(mu_);
  for (const auto& [name, entry] : tools_) {
    out.emplace_back(entry.tool->Definition(), disabled_.find(name) == disabled_.end());
  }
  lock.unlock();
  std::stable_sort(out.begin(), out.end(),
                   [](const auto& a, const auto& b) { return a.first.name < b.first.name; });
  return out;
}

std::optional<std::string> Registry::ArgumentsRefusal(std::string_view name,
                                                      const Args& args) const {
  std::shared_ptr<const ArgsCheck> check;
  {
    std::shared_lock lock(mu_);
    auto it = tools_.find(name);
    if (it == tools_.end()) return std::nullopt;
    // Shared so that the walk over the arguments runs unlocked and survives an Unregister. A
    // disabled tool's arguments are checked as well.
    check = it->second.check;
  }
  return RefusalOf(*check, name, args);
}

std::vector<std::string> Registry::DisabledNames() const {
  std::shared_lock lock(mu_);
  return {disabled_.begin(), disabled_.end()};
}

Tool::Outcome Registry::Execute(const Context& ctx, std::string_view name, Args& args,
                                const ToolContext& tc) const {
  std::shared_ptr<Tool> tool;
  std::shared_ptr<const ArgsCheck> check;
  std::shared_ptr<ToolHookDispatcher> hooks;
  std::shared_ptr<const std::function<std::vector<std::string>()>> secrets;
  bool disabled = false;
  {
    // One look-up takes all that the call needs from the same moment. Disabling or unregistering
    // the tool after this does not stop the call.
    std::shared_lock lock(mu_);
    if (auto it = tools_.find(name); it != tools_.end()) {
      tool = it->second.tool;
      check = it->second.check;
    }
    disabled = disabled_.find(name) != disabled_.end();
    hooks = hooks_;
    secrets = secrets_;
  }
  // Tested first, so a disabled name without a tool is reported as unknown.
  if (tool == nullptr) return FailBoth(fmt::format("unknown tool: {}", name));
  if (disabled) return FailBoth(fmt::format("tool disabled: {}", name));
  if (hooks != nullptr) {
    const ToolDefinition def = tool->Definition();
    hook::Event pre{.name = kEventPreExecute,
                    .phase = hook::Phase::kBefore,
                    .payload = {{"tool_name", def.name},
                                {"args", ArgsForPayload(args)},
                                {"caller", tc.caller},
                                {"call_id", tc.call_id},
                                {"node_id", tc.node_id}},
                    .chain_id = tc.chain_id,
                    .trace_id = tc.trace_id};
    const hook::Decision decision = hooks->EmitBefore(ctx, pre);
    switch (decision.action) {
      case hook::Action::kDeny:
      case hook::Action::kAbort:
        // Returning here skips the after-call part, so a call stopped by the hook raises neither
        // the post nor the failure event.
        return Tool::Outcome{.result = Failed(HookDecisionError(def.name, decision.reason)),
                             .refused = true};
      case hook::Action::kDefer: {
        ToolResult r = Failed(HookDecisionError(def.name, decision.reason));
        r.data = {{"deferred", true}};
        return Tool::Outcome{.result = std::move(r), .refused = true};
      }
      case hook::Action::kModify:
        ApplyToolArgModify(&args, decision.modify);
        break;
      case hook::Action::kAllow:
        break;
    }
  }

  Context call_ctx = ctx;
  CancelFunc cancel;
  // Zero and negative values leave the caller's context as it is. The clock starts after the
  // before hook, whose time is not counted, while the after hooks share the deadline.
  if (tc.timeout >= 1) {
    std::tie(call_ctx, cancel) = WithTimeout(ctx, std::chrono::seconds(tc.timeout));
  }
  Tool::Outcome outcome;
  // A call that breaks the tool's own schema (checked after a modify hook, on what it made) is
  // the model's mistake, told back to it as a failed call; running it would let the tool's
  // lenient readers guess the rest.
  if (auto refusal = RefusalOf(*check, name, args)) {
    outcome.result = Failed(*refusal);
    outcome.refused = true;
  } else {
    // Changes the caller's arguments, so the dropped blanks are also absent from the after-call
    // payload.
    check->DropBlankOptionals(&args);
    outcome = tool->Execute(call_ctx, args, tc);
    // The source is asked once the tool has finished, so a secret changed during the call is
    // matched in its new form. This has to precede the payload below, or the hooks would see the
    // raw result.
    if (secrets != nullptr) RedactToolOutcome(&outcome, *MatcherOf((*secrets)()));
  }

  if (hooks != nullptr) {
    const ToolDefinition def = tool->Definition();
    nlohmann::json result_json = nullptr;
    if (outcome.result) result_json = nlohmann::json(ToolResultToJSON(*outcome.result));
    nlohmann::json payload = {{"tool_name", def.name},
                              {"args", ArgsForPayload(args)},
                              {"result", std::move(result_json)},
                              {"error", outcome.error ? outcome.error->message() : ""},
                              {"call_id", tc.call_id},
                              {"node_id", tc.node_id}};
    // The payload is copied here and moved only into the failure event, so both events carry the
    // same contents.
    hook::Event post{.name = kEventPostExecute,
                     .phase = hook::Phase::kAfter,
                     .payload = payload,
                     .chain_id = tc.chain_id,
                     .trace_id = tc.trace_id};
    hooks->EmitAfter(call_ctx, post);
    // An error beside a successful result also counts as a failure, and so does a missing result.
    if (!outcome.result || !outcome.result->success || outcome.error) {
      hook::Event failure{.name = kEventFailure,
                          .phase = hook::Phase::kAfter,
                          .payload = std::move(payload),
                          .chain_id = tc.chain_id,
                          .trace_id = tc.trace_id};
      hooks->EmitAfter(call_ctx, failure);
    }
  }
  cancel();
  return outcome;
}

}  // namespace mavrel::tools
