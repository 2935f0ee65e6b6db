// The tool "manage_skill": lists the registered skills and switches skills on and off for the
// calling chain. Activating renders the skill's body (shell injections under the "skill."
// settings) into the chain's run state with its execution policy and registers the skill's
// hooks under "skill:<chain>:<name>"; a skill whose context is "fork" runs in a new child chain
// instead. Deactivating removes body, policy and hooks.
//
// The chain's run state and the fork are reached through functions that the application sets;
// the tool itself stores only the hook scope of each active skill. Thread-safe.
#ifndef MAVREL_TOOLS_SKILL_MANAGER_H_
#define MAVREL_TOOLS_SKILL_MANAGER_H_

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "src/base/context.h"
#include "src/base/error.h"
#include "src/hook/hook.h"
#include "src/tools/tool.h"

namespace mavrel::hook {
class Dispatcher;
}
namespace mavrel::skills {
class Registry;
}

namespace mavrel::tools {

// An active skill's execution policy on a chain.
struct SkillsExecutionPolicy {
  std::string skill_name;
  std::string model;
  std::string effort;
  std::vector<std::string> allowed_tools;
  std::vector<std::string> disallowed_tools;
  bool disable_model_invocation = false;
  std::string context;
};

// One chain's active skills (a copy) and the setters bound to its run state; made afresh for
// each call. A missing setter skips its step.
struct SkillsChainStateView {
  std::map<std::string, std::string> active_skills;  // name -> rendered body
  std::function<void(const std::string& name, const std::string& body)> set;
  std::function<void(const std::string& name)> del;
  std::function<void(const std::string& name, const SkillsExecutionPolicy& policy)> set_policy;
  std::function<void(const std::string& name)> del_policy;
};

// The view of a chain (the main chain for an empty or invalid id); nullopt without a brain.
using SkillStateGetter = std::function<std::optional<SkillsChainStateView>(const std::string& chain_id)>;
// Runs a "fork" skill in a new child chain of `chain_id`; gives the child chain's id.
using SkillForkRunner = std::function<Result<std::string>(
    const Context& ctx, const std::string& chain_id, const std::string& skill_name,
    const std::string& purpose, const std::string& body, const nlohmann::json& metadata)>;
using SkillSettingGetter =
    std::function<nlohmann::json(const Context& ctx, std::string_view key, const nlohmann::json& def)>;

// What the tool needs of the hook dispatcher.
class SkillHookDispatcher {
 public:
  virtual ~SkillHookDispatcher() = default;
  virtual void EmitAfter(const Context& ctx, const hook::Event& event) = 0;
  virtual hook::Decision EmitBefore(const Context& ctx, const hook::Event& event) = 0;
  virtual void Register(hook::HookSpec spec) = 0;
  virtual Status UnregisterScope(std::string_view scope) = 0;
};
// The dispatcher as the tool sees it; null for a null dispatcher (which must outlive the result).
std::shared_ptr<SkillHookDispatcher> SkillHooksFromDispatcher(hook::Dispatcher* dispatcher);

// "skill:<chain id trimmed, or main>:<name>".
std::string SkillScope(std::string_view chain_id, std::string_view name);

class SkillManagerTool : public Tool {
 public:
  // Every collaborator may be missing; `registry` is not owned and must outlive the tool.
  SkillManagerTool(skills::Registry* registry, SkillStateGetter state, SkillSettingGetter settings,
                   std::shared_ptr<SkillHookDispatcher> hooks);

  void SetForkRunner(SkillForkRunner runner);

  ToolDefinition Definition() const override;
  Outcome Execute(const Context& ctx, const Args& args, const ToolContext& tc) override;

 private:
  ToolResult List(const ToolContext& tc) const;
  ToolResult Activate(const Context& ctx, const std::string& names, const ToolContext& tc);
  ToolResult Deactivate(const std::string& names, const ToolContext& tc);
  int64_t CfgInt(const Context& ctx, std::string_view key, int64_t def) const;
  bool CfgBool(const Context& ctx, std::string_view key, bool def) const;
  void ReplaceSkillHooks(const std::string& chain_id, const std::string& name,
                         const std::vector<hook::HookSpec>& specs);
  void RemoveSkillHooks(const std::string& chain_id, const std::string& name);
  SkillForkRunner ForkRunner() const;

  skills::Registry* const registry_;
  const SkillStateGetter state_;
  const SkillSettingGetter settings_;
  const std::shared_ptr<SkillHookDispatcher> hooks_;

  mutable std::mutex fork_mu_;
  SkillForkRunner fork_runner_;  // GUARDED_BY(fork_mu_)

  std::mutex hook_mu_;
  // chain id -> skill name -> hook scope
  std::map<std::string, std::map<std::string, std::string>> active_hook_scopes_;  // GUARDED_BY(hook_mu_)
};

}  // namespace mavrel::tools

#endif  // MAVREL_TOOLS_SKILL_MANAGER_H_
