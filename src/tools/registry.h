// Registry: every tool of the process by name, a set of disabled names, the definitions listed
// for the model and the control API, and the runner of calls, each between the hook events
// "tool.pre_execute", "tool.post_execute" and "tool.failure" with an optional deadline.
//
// Thread safety: every method is safe for concurrent use. One read-write lock guards the tool
// table, the disabled set and the hook dispatcher; Execute holds it only for its look-ups and
// runs hooks and the tool without it, so any number of calls run at once. Tools are held by
// shared pointer, so a call keeps its tool alive when the tool is unregistered meanwhile.
//
//   tools::Registry registry;
//   registry.SetHooks(tools::HooksFromDispatcher(&dispatcher));
//   registry.Register(std::make_shared<MyTool>());
//   Args args = {{"path", "a.txt"}};
//   auto [result, err] = registry.Execute(ctx, "read_file", args, tc);
#ifndef MAVREL_TOOLS_REGISTRY_H_
#define MAVREL_TOOLS_REGISTRY_H_

#include <functional>
#include <map>
#include <optional>
#include <memory>
#include <set>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "src/base/context.h"
#include "src/base/error.h"
#include "src/base/private_files.h"
#include "src/hook/hook.h"
#include "src/logging/logging.h"
#include "src/tools/arg_check.h"
#include "src/tools/redaction.h"
#include "src/tools/tool.h"

namespace mavrel::hook {
class Dispatcher;
}

namespace mavrel::tools {

// The hook side the registry needs. Implementations must be safe for concurrent use.
class ToolHookDispatcher {
 public:
  virtual ~ToolHookDispatcher() = default;
  virtual void EmitAfter(const Context& ctx, const hook::Event& event) = 0;
  virtual hook::Decision EmitBefore(const Context& ctx, const hook::Event& event) = 0;
};

// A ToolHookDispatcher over the process's hook dispatcher. `dispatcher` is not owned and must
// outlive the returned object; null gives null.
std::shared_ptr<ToolHookDispatcher> HooksFromDispatcher(hook::Dispatcher* dispatcher);

// Hook event names of a call.
inline constexpr char kEventPreExecute[] = "tool.pre_execute";
inline constexpr char kEventPostExecute[] = "tool.post_execute";
inline constexpr char kEventFailure[] = "tool.failure";

// The error texts of Register and Execute.
inline constexpr char kErrMissingName[] = "tool missing name";

// The refusal text of a hook decision for the tool `tool_name`: "denied by hook for %s: %s"
// with the trimmed reason, or "blocked by hook" when it is blank.
std::string HookDecisionError(std::string_view tool_name, std::string_view reason);

// Merges a "modify" decision's object into `*args`: its member "args" when that is an object,
// else the whole object; nested objects merge recursively. Null or empty changes nothing; null
// arguments become an object first.
void ApplyToolArgModify(Args* args, const nlohmann::json& modify);

class Registry {
 public:
  Registry();
  Registry(const Registry&) = delete;
  Registry& operator=(const Registry&) = delete;

  // Sets or replaces the hook dispatcher; null removes it.
  void SetHooks(std::shared_ptr<ToolHookDispatcher> hooks);

  // The runtime's known secrets (admin token, database password, keys), asked for at every
  // call: each one that the rule of redaction.h protects, and each long part of a long one,
  // found in a result's output, error or data is replaced by "[redacted]" before the result
  // leaves Execute, so it reaches no hook, chain, model request or log. Values the rule leaves
  // out (short or word-like) are not touched. Null removes the source.
  void SetSecretSource(std::function<std::vector<std::string>()> source);
  // What the secret source gives now; empty without one. For texts that reach a chain without
  // passing through Execute.
  std::vector<std::string> KnownSecrets() const;

  // The runtime's private files, for the tools registered from outside the built-in set that
  // write or read a path from their arguments (a plug-in's download tool). Null removes them.
  void SetPrivateFiles(std::shared_ptr<const PrivateFiles> files);
  // The refusal text when `path` is one of the private files (PrivateFiles::Refusal); nullopt
  // otherwise or when none are set.
  std::optional<std::string> PrivateFileRefusal(const std::string& path) const;

  // Stores `tool` under its definition's name, replacing a tool of the same name and the same
  // source. A tool of another source under a taken name is refused (logged at WARN, error
  // "tool %s is already registered by source %q"), so that a plug-in or MCP server cannot take
  // over a built-in name. "tool missing name" for an empty name or a null tool. The disabled
  // set is not touched.
  Status Register(std::shared_ptr<Tool> tool);
  // Removes the name from the tool table and from the disabled set; unknown names are no error.
  void Unregister(std::string_view name);

  // Replaces the disabled set with the trimmed, non-empty names.
  void SetDisabled(const std::vector<std::string>& names);
  void Disable(std::string_view name);
  void Enable(std::string_view name);

  // The registered tool, enabled or not; null when there is none.
  std::shared_ptr<Tool> Get(std::string_view name) const;
  // Registered and not disabled.
  bool IsEnabled(std::string_view name) const;
  // The definitions of the enabled tools, sorted by name (byte order).
  std::vector<ToolDefinition> List() const;
  // Every registered tool with its enabled flag, sorted by name.
  std::vector<std::pair<ToolDefinition, bool>> ListAll() const;
  // The disabled set, sorted.
  std::vector<std::string> DisabledNames() const;

  // The refusal of a call of `name` with `args` when they break the tool's declared schema
  // (arg_check.h): InvalidArgumentsError with every fault; nullopt when they fit or the tool is
  // not registered. For callers that run a registered tool themselves.
  std::optional<std::string> ArgumentsRefusal(std::string_view name, const Args& args) const;

  // Runs one call between the hooks. An unknown name gives a failed result "unknown tool: %s"
  // and an error of the same text; a disabled tool "tool disabled: %s" the same way; no hook
  // runs for either. A deny, abort or defer before the call gives a failed result with
  // HookDecisionError (defer adds data {"deferred": true}) and no error. A "modify" is merged
  // into `args`, which the caller therefore sees changed. The arguments are then checked against
  // the tool's declared schema (ArgumentsRefusal): when they break it the tool does not run and
  // the call fails with a result naming each fault and no error, which the after-call hooks see
  // like any failed call ("tool.post_execute", then "tool.failure"). A blank text for an
  // argument that is not required and takes no text is removed before the tool runs. A timeout
  // of 1 s or more bounds the call through its context. The tool's result and error are
  // returned with the known secrets redacted (SetSecretSource), otherwise unchanged.
  Tool::Outcome Execute(const Context& ctx, std::string_view name, Args& args,
                        const ToolContext& tc) const;

 private:
  const logging::Logger log_;

  // A registered tool with the check of its arguments, made when it was registered.
  struct Entry {
    std::shared_ptr<Tool> tool;
    std::shared_ptr<const ArgsCheck> check;
  };

  mutable std::shared_mutex mu_;
  std::map<std::string, Entry, std::less<>> tools_;  // GUARDED_BY(mu_)
  std::set<std::string, std::less<>> disabled_;                      // GUARDED_BY(mu_)
  std::shared_ptr<ToolHookDispatcher> hooks_;
  std::shared_ptr<const std::function<std::vector<std::string>()>> secrets_;                        // GUARDED_BY(mu_)
  // The matcher of the secrets last read from secrets_, kept while they stay the same: a
  // matcher that knows many secrets in all their escaped forms is not cheap to make.
  mutable std::vector<std::string> matched_secrets_;      // GUARDED_BY(mu_)
  mutable std::shared_ptr<const SecretMatcher> matcher_;  // GUARDED_BY(mu_)
  std::shared_ptr<const SecretMatcher> MatcherOf(std::vector<std::string> secrets) const;
  std::shared_ptr<const PrivateFiles> private_files_;  // GUARDED_BY(mu_)
};

}  // namespace mavrel::tools

#endif  // MAVREL_TOOLS_REGISTRY_H_
