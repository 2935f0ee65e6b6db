// Tool definitions per chain and the execution policy of active skills.
#include <set>

#include <fmt/format.h>

#include "src/base/utf8.h"
#include "src/brain/brain.h"
#include "src/context/chain_store.h"
#include "src/tools/registry.h"

namespace mavrel::brain {

namespace {

// Trims each entry and drops blank ones, so lookups must use trimmed names; {" a ", ""} gives
// {"a"}.
std::set<std::string> StringSet(const std::vector<std::string>& v) {
  std::set<std::string> s;
  for (const auto& e : v) {
    std::string t(utf8::TrimSpace(e));
    if (!t.empty()) s.insert(t);
  }
  return s;
}

// Appends the trimmed, non-blank entries of `more` that `cur` lacks, keeping first-seen order.
// Entries already in `cur` stay as they are: {"a"} with {" a ", "b", "b"} gives {"a", "b"}.
std::vector<std::string> AppendUnique(std::vector<std::string> cur,
                                      const std::vector<std::string>& more) {
  std::set<std::string> seen(cur.begin(), cur.end());
  for (const auto& e : more) {
    std::string t(utf8::TrimSpace(e));
    if (!t.empty() && seen.insert(t).second) cur.push_back(t);
  }
  return cur;
}

// `set_yet` tells "no list so far" from "a list that has become empty". {"a", "b"} with {"b", "c"}
// gives {"b"}; a further {"c"} gives an empty list, and it must stay empty rather than start again
// from the next list.
std::vector<std::string> IntersectOrSet(const std::vector<std::string>& cur, bool set_yet,
                                        const std::vector<std::string>& next) {
  std::vector<std::string> cleaned = AppendUnique({}, next);
  if (!set_yet) return cleaned;
  std::set<std::string> n(cleaned.begin(), cleaned.end());
  std::vector<std::string> out;
  for (const auto& e : cur) {
    if (n.count(e) != 0) out.push_back(e);
  }
  return out;
}

// A metadata or content field read as text; anything but a string reads as "".
std::string TextField(const nlohmann::json& obj, const char* key) {
  if (!obj.is_object()) return "";
  auto it = obj.find(key);
  return it != obj.end() && it->is_string() ? it->get<std::string>() : "";
}

}  // namespace

void Brain::RestoreForkedSkillPolicy(const std::string& chain_id, ChainRunState& state) {
  if (o_.chains == nullptr || chain_id.empty() || chain_id == MainChain().id) return;
  {
    // The lock covers only the lookup and is released before the store is read.
    std::lock_guard l(fork_policy_mu_);
    if (chains_without_fork_task_.count(chain_id) != 0) return;
  }
  // The task node follows the chain's creation node, so the first few nodes hold it.
  constexpr int kTaskNodeWindow = 8;
  auto nodes = o_.chains->GetRawNodes(Context::Background(), chain_id, 0, kTaskNodeWindow);
  if (!nodes) return;  // unknown: asked again next time
  for (const auto& n : *nodes) {
    // Nodes can come from plug-ins with metadata of any shape: a field of another type is
    // simply not the mark.
    if (TextField(n.metadata, "event") != "skill_fork_initial_prompt") continue;
    std::string name = TextField(n.content, "skill_name");
    state.SetActiveSkillPolicy(name, SkillExecutionPolicyFromMetadata(name, n.metadata));
    return;
  }
  // Reached only when the read succeeded and no node in the window had the mark. A failed read
  // returns earlier, so it is never remembered as "no fork task".
  std::lock_guard l(fork_policy_mu_);
  chains_without_fork_task_.insert(chain_id);
}

// Combines the active policies so that each can only tighten the result: allow lists are
// intersected, deny lists are united.
SkillExecutionPolicy Brain::EffectiveSkillPolicy(const std::string& chain_id) {
  SkillExecutionPolicy merged;
  bool allow_set = false;
  auto state = states_.Get(chain_id);
  // A forked chain never runs without its skill's limits: after a restart or a clearing of
  // the active skills they come back from its task node.
  if (state->ActiveSkillPolicies().empty()) RestoreForkedSkillPolicy(chain_id, *state);
  for (const auto& [name, p] : state->ActiveSkillPolicies()) {
    // The first non-empty name stands for the whole merge, so a refusal reports one skill even if
    // several contributed limits.
    if (merged.skill_name.empty()) merged.skill_name = p.skill_name;
    // A list that is empty or holds only blanks sets no limit. Intersecting with it would forbid
    // every tool.
    if (!AppendUnique({}, p.allowed_tools).empty()) {
      merged.allowed_tools = IntersectOrSet(merged.allowed_tools, allow_set, p.allowed_tools);
      allow_set = true;
    }
    merged.disallowed_tools = AppendUnique(merged.disallowed_tools, p.disallowed_tools);
  }
  // With this flag set, an empty `allowed_tools` means that nothing is allowed; without it, that
  // there is no allow list.
  merged.allow_list = allow_set;
  return merged;
}

std::vector<tools::ToolDefinition> Brain::ToolDefsForChain(const std::string& chain_id) {
  if (o_.tools == nullptr) return {};
  return FilterToolDefsForChain(o_.tools->List(), chain_id);
}

int64_t Brain::ToolWindowShare(const Context& ctx, int64_t window) {
  double ratio = CfgFloat(ctx, kToolWindowRatioKey, kDefaultToolWindowRatio);
  // Written as !(ratio > 0) so that NaN also falls back to the default. A ratio of 0.25 and a
  // window of 1000 give 250.
  if (!(ratio > 0) || ratio > 1) ratio = kDefaultToolWindowRatio;
  return static_cast<int64_t>(ratio * static_cast<double>(window));
}

size_t Brain::ToolsOfferedPerServer(const Context& ctx) {
  const int64_t n = CfgInt(ctx, kToolsPerServerKey, kDefaultToolsPerServer);
  // A negative setting becomes 0 here; cast directly to size_t it would turn into a huge count.
  return n > 0 ? static_cast<size_t>(n) : 0;
}

std::vector<tools::ToolDefinition> Brain::FilterToolDefsForChain(
    const std::vector<tools::ToolDefinition>& defs, const std::string& chain_id) {
  auto policy = EffectiveSkillPolicy(chain_id);
  auto allow = StringSet(policy.allowed_tools);
  auto deny = StringSet(policy.disallowed_tools);
  std::vector<tools::ToolDefinition> out;
  // A tool must pass all three checks, so a name on both lists is dropped. The order of `defs` is
  // kept.
  for (const auto& d : defs) {
    std::string name(utf8::TrimSpace(d.name));
    if (o_.tool_visible && !o_.tool_visible(chain_id, d)) continue;
    if (policy.allow_list && allow.count(name) == 0) continue;
    if (deny.count(name) != 0) continue;
    out.push_back(d);
  }
  return out;
}

// Applies the chain's limits to a single call by name; nullopt means no objection, otherwise the
// result is the refusal to hand back.
std::optional<tools::ToolResult> Brain::CheckToolAllowedForChain(const std::string& name,
                                                                 const std::string& chain_id) {
  auto not_visible = [&] {
    return tools::Failed(fmt::format("tool {} is not visible to this chain", name));
  };
  // A name the registry does not know passes this check, as only a registered but disabled tool is
  // refused here.
  if (o_.tools != nullptr && o_.tools->Get(name) != nullptr && !o_.tools->IsEnabled(name)) {
    return not_visible();
  }
  // The visibility hook needs a definition to judge, so while it is set a missing registry or an
  // unknown tool is refused.
  if (o_.tool_visible) {
    if (o_.tools == nullptr) return tools::Failed("tool registry unavailable");
    auto t = o_.tools->Get(name);
    if (t == nullptr || !o_.tool_visible(chain_id, t->Definition())) return not_visible();
  }
  auto policy = EffectiveSkillPolicy(chain_id);
  // An empty allow list is no reason to return here when `allow_list` is set, since it then
  // forbids everything.
  if (!policy.allow_list && policy.disallowed_tools.empty()) return std::nullopt;
  auto allow = StringSet(policy.allowed_tools);
  auto deny = StringSet(policy.disallowed_tools);
  if (policy.allow_list && allow.count(name) == 0) {
    auto r = tools::Failed(fmt::format("tool {} is not allowed by active skill policy", name));
    r.data = {{"skill_policy", policy.skill_name}, {"allowed_tools", policy.allowed_tools}};
    return r;
  }
  if (deny.count(name) != 0) {
    auto r = tools::Failed(fmt::format("tool {} is disallowed by active skill policy", name));
    r.data = {{"skill_policy", policy.skill_name}, {"disallowed_tools", policy.disallowed_tools}};
    return r;
  }
  return std::nullopt;
}

}  // namespace mavrel::brain
