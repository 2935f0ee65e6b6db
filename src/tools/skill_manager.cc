/*
 * Serves one manage_skill call: Execute normalizes the action word and hands the names to List,
 * Activate or Deactivate, which each ask the state getter for a view of the chain. Activate takes
 * the names one by one through the already-active check, the pre hook and the rendering, then
 * either forks a child chain or stores body, policy and hooks on the calling chain. A name that
 * fails adds an error text and the loop goes on with the next. The hook scopes are the memory that
 * activation and deactivation share, guarded by hook_mu_. The fork runner has its own mutex and is
 * copied out before use.
 */
#include "src/tools/skill_manager.h"

#include <chrono>
#include <cmath>
#include <utility>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "src/base/duration.h"
#include "src/base/utf8.h"
#include "src/hook/dispatcher.h"
#include "src/skills/registry.h"
#include "src/skills/skill.h"
#include "src/tools/args.h"

namespace mavrel::tools {

namespace {

using nlohmann::json;

// Texts of the tool definition, as the model reads them.
constexpr char kSkillToolDescription[] =
    "管理技能的激活与停用（内部工具）。**你必须高频、主动使用此工具：每次收到用户消息、开始新任务、任务方向变化或发现子任务时，都要检查可用技能，并在用户请求或当前任务与任何尚未激活的技能的 description、when_to_use 或关键词可能相关时第一时间激活。宁可多激活可能有帮助的技能，也不要跳过相关技能；多个相关且尚未激活的技能应一次性用逗号分隔传入 names，例如 names=\"a,b,c\"。不要等待用户点名 skill，不要尝试在未激活匹配技能的情况下手动完成技能覆盖的任务。已经出现在“已激活技能指令”中的技能就是 active 状态，不要重复调用 activate；重复激活会被视为 no-op。**激活后技能的完整指令会注入到你的上下文中指导你行动；若激活结果列出 must_read 文档，必须先读取这些文档。你也可以用此工具查看所有已注册技能的详情，或在任务完成后停用明显不再需要的技能。";
constexpr char kActionDescription[] =
    "执行的操作。list=查看所有已注册技能及其状态；activate=激活尚未 active 的指定技能（加载完整指令到上下文；已 active 的技能不要重复激活）；deactivate=停用指定技能（从上下文中移除指令）";
constexpr char kNamesDescription[] =
    "要操作的技能名称，多个用逗号分隔。多个尚未激活的技能可能相关时应一次性全部激活；已经 active 的技能不要再传入。action=list 时可省略。示例: \"weather-visualizer\" 或 \"codebase-investigation,change-planning\"";
constexpr char kNoSkills[] = "当前没有已注册的技能。";

// Forwards to a dispatcher it does not own. The pointer is used unchecked, so it must not be null;
// SkillHooksFromDispatcher sees to that.
class SkillDispatcherHooks : public SkillHookDispatcher {
 public:
  explicit SkillDispatcherHooks(hook::Dispatcher* d) : d_(d) {}
  void EmitAfter(const Context& ctx, const hook::Event& event) override { d_->EmitAfter(ctx, event); }
  hook::Decision EmitBefore(const Context& ctx, const hook::Event& event) override {
    return d_->EmitBefore(ctx, event);
  }
  void Register(hook::HookSpec spec) override { d_->Register(std::move(spec)); }
  Status UnregisterScope(std::string_view scope) override { return d_->UnregisterScope(scope); }

 private:
  hook::Dispatcher* const d_;
};

// Split at ",", each part trimmed, empty parts dropped; order and repetitions kept.
std::vector<std::string> SplitCSV(std::string_view s) {
  std::vector<std::string> out;
  size_t start = 0;
  while (start <= s.size()) {
    size_t comma = s.find(',', start);
    // The last part has no comma after it; taking size() as its end makes the next start size() +
    // 1, which ends the loop. After a trailing comma, as in "a,", start equals size(): substr is
    // still valid there and gives an empty part, which is dropped.
    if (comma == std::string_view::npos) comma = s.size();
    std::string part(utf8::TrimSpace(s.substr(start, comma - start)));
    if (!part.empty()) out.push_back(std::move(part));
    start = comma + 1;
  }
  return out;
}

std::string Join(const std::vector<std::string>& parts, std::string_view sep) {
  return fmt::format("{}", fmt::join(parts, sep));
}

// Anything but an array, null included, gives an empty list. An element that is not a string is
// turned into text instead of being dropped, so the result has as many elements as the array.
std::vector<std::string> AnyStringSlice(const json& v) {
  std::vector<std::string> out;
  if (!v.is_array()) return out;
  for (const auto& e : v) out.push_back(e.is_string() ? e.get<std::string>() : DefaultText(e));
  return out;
}

// The first text that is not blank wins: when_to_use, then description, then the name alone. A
// skill "forky" with when_to_use "on big jobs" gives "Forked skill forky: on big jobs". Trimming
// serves the test for blank only; the text goes in as written.
std::string ForkSkillPurpose(const skills::SkillRecord* rec) {
  if (rec == nullptr) return "Forked skill task";
  if (!utf8::TrimSpace(rec->when_to_use).empty()) return fmt::format("Forked skill {}: {}", rec->name, rec->when_to_use);
  if (!utf8::TrimSpace(rec->description).empty()) return fmt::format("Forked skill {}: {}", rec->name, rec->description);
  return "Forked skill " + rec->name;
}

// The guidance lines of the resources table (skill name -> resources), must-read block first.
std::vector<std::string> RenderSkillResourceGuidance(const json& resources) {
  std::vector<std::string> lines;
  // A json object iterates in key order, so the blocks come out sorted by skill name, not in the
  // order of the call.
  for (auto it = resources.begin(); it != resources.end(); ++it) {
    if (!it->is_object()) continue;
    // A missing key yields the null default, which AnyStringSlice turns into an empty list, so the
    // block is left out. value() throws on anything but an object, hence the check before it.
    const std::vector<std::string> must = AnyStringSlice(it->value("must_read", json()));
    const std::vector<std::string> other = AnyStringSlice(it->value("other", json()));
    if (!must.empty()) {
      lines.push_back(fmt::format("技能 [{}] 包含以下文档，必须使用 file_reader 逐一读取后再执行任务：", it.key()));
      for (const auto& f : must) lines.push_back("  - " + f);
    }
    if (!other.empty()) {
      lines.push_back(fmt::format("技能 [{}] 的其他资源文件（按需使用）：", it.key()));
      for (const auto& f : other) lines.push_back("  - " + f);
    }
  }
  return lines;
}

std::vector<std::string> EntryNames(const json& entries) {
  std::vector<std::string> out;
  for (const auto& e : entries) out.push_back(e.value("name", ""));
  return out;
}

}  // namespace

std::shared_ptr<SkillHookDispatcher> SkillHooksFromDispatcher(hook::Dispatcher* dispatcher) {
  // Null stays null because the tool tests hooks_ against nullptr before it emits or registers; a
  // wrapper around a null dispatcher would pass those tests and crash on the first call.
  if (dispatcher == nullptr) return nullptr;
  return std::make_shared<SkillDispatcherHooks>(dispatcher);
}

std::string SkillScope(std::string_view chain_id, std::string_view name) {
  std::string_view chain = utf8::TrimSpace(chain_id);
  return fmt::format("skill:{}:{}", chain.empty() ? "main" : chain, name);
}

SkillManagerTool::SkillManagerTool(skills::Registry* registry, SkillStateGetter state,
                                   SkillSettingGetter settings, std::shared_ptr<SkillHookDispatcher> hooks)
    : registry_(registry), state_(std::move(state)), settings_(std::move(settings)), hooks_(std::move(hooks)) {}

// The runner may be set or changed while calls are running. An activation already under way keeps
// the copy it took at its start.
void SkillManagerTool::SetForkRunner(SkillForkRunner runner) {
  std::lock_guard<std::mutex> lock(fork_mu_);
  fork_runner_ = std::move(runner);
}

// Returned by value so that the fork runs without the lock. Running it under fork_mu_ would block
// SetForkRunner for as long as the fork takes, and a runner that called back into either method
// would deadlock.
SkillForkRunner SkillManagerTool::ForkRunner() const {
  std::lock_guard<std::mutex> lock(fork_mu_);
  return fork_runner_;
}

ToolDefinition SkillManagerTool::Definition() const {
  ToolParameter action = Param("action", "string", kActionDescription, true);
  action.enum_values = {"list", "activate", "deactivate"};
  // Only the action is marked as required, since list works without names; Activate and Deactivate
  // reject empty names themselves.
  return ToolDefinition{.name = "manage_skill",
                        .description = kSkillToolDescription,
                        .parameters = {action, Param("names", "string", kNamesDescription)},
                        .internal = true,
                        .source = kSourceInProcess};
}

// Gives a positive number or `def`: 0, negative values and values that are not numbers all fall
// back. Fractions are cut off, so 2.9 gives 2, while 0.5 gives 0 and therefore `def`.
int64_t SkillManagerTool::CfgInt(const Context& ctx, std::string_view key, int64_t def) const {
  if (!settings_) return def;
  const json v = settings_(ctx, key, def);
  int64_t n = 0;
  if (v.is_number_integer()) {
    n = v.get<int64_t>();
  } else if (v.is_number_float() && std::isfinite(v.get<double>()) && std::abs(v.get<double>()) < 9.2e18) {
    n = static_cast<int64_t>(v.get<double>());
  } else {
    return def;
  }
  return n > 0 ? n : def;
}

bool SkillManagerTool::CfgBool(const Context& ctx, std::string_view key, bool def) const {
  if (!settings_) return def;
  const json v = settings_(ctx, key, def);
  // No conversion is tried: the string "true" or the number 1 gives `def`.
  return v.is_boolean() ? v.get<bool>() : def;
}

// Case and outer blanks of the action do not matter: " LIST " runs List. Names keep their case.
// Bad calls come back as a failed ToolResult, with the outcome's own error left empty.
Tool::Outcome SkillManagerTool::Execute(const Context& ctx, const Args& args, const ToolContext& tc) {
  const std::string action = utf8::ToLower(utf8::TrimSpace(StrArg(args, "action")));
  const std::string names(utf8::TrimSpace(StrArg(args, "names")));
  ToolResult r;
  if (action == "list") {
    r = List(tc);
  } else if (action == "activate") {
    r = Activate(ctx, names, tc);
  } else if (action == "deactivate") {
    r = Deactivate(names, tc);
  } else {
    r = Failed("unknown action: " + action + ". Use 'list', 'activate', or 'deactivate'.");
  }
  return {.result = std::move(r), .error = {}};
}

ToolResult SkillManagerTool::List(const ToolContext& tc) const {
  if (registry_ == nullptr) return Succeeded(kNoSkills);
  const auto records = registry_->ListAll();
  if (records.empty()) return Succeeded(kNoSkills);
  std::optional<SkillsChainStateView> view = state_ ? state_(tc.chain_id) : std::nullopt;
  std::vector<std::string> lines;
  json entries = json::array();
  for (const auto& rec : records) {
    // Presence alone counts here, so a skill stored with a blank body is shown as active, although
    // Activate would render it again. Without a view, everything is inactive.
    const bool active = view && view->active_skills.contains(rec->name);
    lines.push_back(fmt::format("- **{}**{}: {}\n  path: {}", rec->name, active ? " ✅" : "", rec->description, rec->path));
    entries.push_back({{"name", rec->name},
                       {"description", rec->description},
                       {"path", rec->path},
                       {"status", active ? "Active" : "Inactive"}});
  }
  // Must be read before the move below, which leaves `entries` empty.
  const size_t total = entries.size();
  return Succeeded(Join(lines, "\n"), {{"skills", std::move(entries)}, {"total", total}});
}

// Each name succeeds or fails on its own, and nothing is rolled back. With "ghost,beta" and no
// skill "ghost", beta is active afterwards while the result as a whole is a failure that lists the
// error for ghost.
ToolResult SkillManagerTool::Activate(const Context& ctx, const std::string& names, const ToolContext& tc) {
  if (names.empty()) return Failed("names is required for activate action.");
  if (registry_ == nullptr) return Failed("skill registry unavailable");
  std::optional<SkillsChainStateView> view = state_ ? state_(tc.chain_id) : std::nullopt;
  // The view's map is a snapshot that view->set does not update, so this copy follows what the
  // loop stores. It lets the second "alpha" in "alpha,alpha" be found as already active instead of
  // being rendered twice.
  std::map<std::string, std::string> local = view ? view->active_skills : std::map<std::string, std::string>{};
  json activated = json::array(), already = json::array(), paths = json::object(), resources = json::object();
  std::vector<std::string> errors;
  // Taken once, so that every name of this call meets the same runner even if SetForkRunner is
  // called meanwhile.
  const SkillForkRunner fork = ForkRunner();

  for (const std::string& name : SplitCSV(names)) {
    const std::string dir = registry_->SkillDir(name);
    // A blank body does not count as active, so such a skill goes through the whole activation
    // again. A skill found active skips hooks, rendering and resource lines, but its path is still
    // reported.
    if (auto it = local.find(name); it != local.end() && !utf8::TrimSpace(it->second).empty()) {
      if (!dir.empty()) paths[name] = dir;
      already.push_back({{"name", name}, {"activated", false}, {"already_active", true}, {"body_length", it->second.size()}});
      continue;
    }
    if (hooks_ != nullptr) {
      // Asked before the rendering, because rendering may run the skill's shell injections; a
      // refusal has to come before these. The registry has not judged the name yet, so hooks see
      // unknown names too. Only deny and abort stop the name; a modification in the decision is
      // not applied.
      hook::Decision d = hooks_->EmitBefore(
          ctx, hook::Event{.name = "skill.activate.pre", .phase = hook::Phase::kBefore,
                           .payload = {{"name", name}, {"chain_id", tc.chain_id}}, .chain_id = tc.chain_id});
      if (d.action == hook::Action::kDeny || d.action == hook::Action::kAbort) {
        errors.push_back(fmt::format("{}: denied by hook: {}", name, d.reason));
        continue;
      }
    }
    // Built anew for each name, as the directory differs and the settings are read each time.
    // Without a working directory in the call, the skill's own directory takes its place. The
    // defaults are a timeout of 10 seconds, 8192 bytes of output and shell execution left on.
    skills::RenderArgs render{
        .skill_dir = dir,
        .workdir = tc.working_directory.empty() ? dir : tc.working_directory,
        .shell_timeout = skills::InjectionTimeout(static_cast<double>(CfgInt(ctx, skills::kInjectionTimeoutSecondsKey, 10))),
        .max_output_bytes = CfgInt(ctx, skills::kInjectionMaxOutputBytesKey, 8192),
        .disable_shell_execution = CfgBool(ctx, skills::kDisableShellExecutionKey, false)};
    // Nothing has been stored so far, so a failed rendering leaves an earlier body, policy and
    // hook set of this skill untouched.
    Result<std::string> body = registry_->RenderBody(name, render);
    if (!body) {
      errors.push_back(fmt::format("{}: {}", name, body.error().message()));
      continue;
    }
    // body_length counts bytes, not characters.
    json entry = {{"name", name}, {"activated", true}, {"body_length", body->size()}};
    std::shared_ptr<const skills::SkillRecord> rec = registry_->Get(name);
    // Case and outer blanks are ignored, so " Fork " counts. Without a record the skill is treated
    // as an ordinary one, and the policy and hook steps below are skipped.
    const bool is_fork = rec != nullptr && utf8::EqualFold(utf8::TrimSpace(rec->context), "fork");
    if (is_fork) {
      if (!fork) {
        errors.push_back(fmt::format("{}: context:fork requires brain fork runner", name));
        continue;
      }
      // A fork stores no policy on the calling chain, so the model, effort and tool limits travel
      // to the runner here, beside the skill's identity. The context is passed as written in the
      // record, not in lower case.
      json metadata = {{"skill_name", rec->name},
                       {"skill_dir", dir},
                       {"skill_version", rec->version},
                       {"skill_hash", rec->hash},
                       {"agent", rec->agent},
                       {"model", rec->model},
                       {"effort", rec->effort},
                       {"allowed_tools", rec->allowed_tools},
                       {"disallowed_tools", rec->disallowed_tools},
                       {"disable_model_invocation", rec->disable_model_invocation},
                       {"context", rec->context}};
      Result<std::string> child = fork(ctx, tc.chain_id, name, ForkSkillPurpose(rec.get()), *body, metadata);
      if (!child) {
        errors.push_back(fmt::format("{}: fork child chain: {}", name, child.error().message()));
        continue;
      }
      entry["forked"] = true;
      entry["child_chain_id"] = *child;
    } else {
      if (view && view->set) {
        view->set(name, *body);
        // Mirrors the write just made, for later repetitions of the name in this call. Without a
        // setter nothing is stored, so a repetition is activated again.
        local[name] = *body;
      }
      if (view && view->set_policy && rec != nullptr) {
        view->set_policy(name, SkillsExecutionPolicy{.skill_name = rec->name,
                                                     .model = rec->model,
                                                     .effort = rec->effort,
                                                     .allowed_tools = rec->allowed_tools,
                                                     .disallowed_tools = rec->disallowed_tools,
                                                     .disable_model_invocation = rec->disable_model_invocation,
                                                     .context = rec->context});
      }
      // Also called when the skill declares no hooks, since that clears the set left by an earlier
      // activation.
      if (hooks_ != nullptr && rec != nullptr) ReplaceSkillHooks(tc.chain_id, name, rec->hooks);
    }
    if (hooks_ != nullptr) {
      const std::string context =
          rec != nullptr && !utf8::TrimSpace(rec->context).empty() ? rec->context : std::string("main");
      // Sent for forked and ordinary skills alike, and only once the fork has started or the state
      // is written. Names that failed or were already active send nothing.
      hooks_->EmitAfter(ctx, hook::Event{.name = "skill.activated", .phase = hook::Phase::kAfter,
                                         .payload = {{"name", name}, {"chain_id", tc.chain_id},
                                                     {"skill_dir", dir}, {"context", context}},
                                         .chain_id = tc.chain_id});
    }
    if (!dir.empty()) paths[name] = dir;
    skills::SkillResourceList res = registry_->SkillResources(name);
    if (!res.must_read.empty() || !res.other.empty()) resources[name] = res.ToJSON();
    activated.push_back(std::move(entry));
  }

  // The texts are built before the tables are moved into r.data below; afterwards the tables would
  // be empty.
  std::vector<std::string> lines;
  if (!activated.empty()) lines.push_back("已激活: " + Join(EntryNames(activated), ", "));
  if (!already.empty()) lines.push_back("已处于激活状态，跳过重复激活: " + Join(EntryNames(already), ", "));
  if (!errors.empty()) lines.push_back("失败: " + Join(errors, "; "));
  for (std::string& l : RenderSkillResourceGuidance(resources)) lines.push_back(std::move(l));
  ToolResult r;
  // Only errors make the call a failure. Names made of nothing but commas give a success with
  // empty output and empty tables.
  r.success = errors.empty();
  r.output = Join(lines, "\n");
  r.data = {{"activated", std::move(activated)},
            {"already_active", std::move(already)},
            {"errors", errors},
            {"paths", std::move(paths)},
            {"resources", std::move(resources)}};
  return r;
}

// hooks_ must not be null; Activate checks it. Removing the old set and registering the new one
// happen under one lock, so two activations of the same skill on a chain cannot both leave their
// hooks behind.
void SkillManagerTool::ReplaceSkillHooks(const std::string& chain_id, const std::string& name,
                                         const std::vector<hook::HookSpec>& specs) {
  const std::string scope = SkillScope(chain_id, name);
  std::lock_guard<std::mutex> lock(hook_mu_);
  auto& chain = active_hook_scopes_[chain_id];
  if (auto it = chain.find(name); it != chain.end()) (void)hooks_->UnregisterScope(it->second);
  chain[name] = scope;
  // Each spec is a copy, as the record's own specs are const. The chain id is always overwritten,
  // which ties the hook to this chain, while a match scope that the skill set itself is kept. For
  // alpha on chain-1 the scope is "skill:chain-1:alpha" and the source "skill:alpha".
  for (hook::HookSpec spec : specs) {
    spec.match.chain_id = chain_id;
    if (spec.match.scope.empty()) spec.match.scope = scope;
    spec.scope = scope;
    spec.source = "skill:" + name;
    hooks_->Register(std::move(spec));
  }
}

// Does nothing for a name without a recorded scope, such as a forked skill or one never activated,
// so Deactivate can call it for every name.
void SkillManagerTool::RemoveSkillHooks(const std::string& chain_id, const std::string& name) {
  std::lock_guard<std::mutex> lock(hook_mu_);
  auto chain = active_hook_scopes_.find(chain_id);
  if (chain == active_hook_scopes_.end()) return;
  auto it = chain->second.find(name);
  if (it == chain->second.end()) return;
  if (hooks_ != nullptr) (void)hooks_->UnregisterScope(it->second);
  chain->second.erase(it);
  // Dropping the empty inner map keeps the table from growing with chains that have no hooks left.
  if (chain->second.empty()) active_hook_scopes_.erase(chain);
}

// The registry is not consulted, so a name it does not know is handled like the others. Hooks go
// first, then body and policy, and the event is sent last, when the removal is done.
ToolResult SkillManagerTool::Deactivate(const std::string& names, const ToolContext& tc) {
  if (names.empty()) return Failed("names is required for deactivate action.");
  std::optional<SkillsChainStateView> view = state_ ? state_(tc.chain_id) : std::nullopt;
  int count = 0;
  for (const std::string& name : SplitCSV(names)) {
    RemoveSkillHooks(tc.chain_id, name);
    if (view && view->del) {
      view->del(name);
      // Counts removals asked for, not skills that were active: "alpha,alpha" gives 2. Without a
      // view the count stays 0, yet hooks are removed and the event is sent.
      ++count;
    }
    if (view && view->del_policy) view->del_policy(name);
    if (hooks_ != nullptr) {
      // The call's context may be ending; the notice still goes out.
      hooks_->EmitAfter(Context::Background(),
                        hook::Event{.name = "skill.deactivated", .phase = hook::Phase::kAfter,
                                    .payload = {{"name", name}, {"chain_id", tc.chain_id}},
                                    .chain_id = tc.chain_id});
    }
  }
  return Succeeded(fmt::format("停用 {} 个技能", count));
}

}  // namespace mavrel::tools
