// The agent's side of the manager: the six catalogue operations behind the application tools,
// the brain's tool filter and the prompt block of a chain's open instances.
#include <algorithm>

#include <fmt/format.h>

#include "src/applications/instance_internal.h"
#include "src/applications/manager.h"
#include "src/base/json.h"
#include "src/base/utf8.h"
#include "src/plugins/runtime_console.h"
#include "src/tools/registry.h"

namespace mavrel::applications {

using nlohmann::json;
using nlohmann::ordered_json;

namespace {

constexpr char kOpenUsage[] =
    "The instance tool schemas will appear in the next dynamic context. Call them through "
    "CallApplicationTool using the full AppID.Instance.ToolName.";
constexpr char kContextHeading[] = "## 已打开 App 实例工具";
constexpr char kContextInstruction[] =
    "以下 Schema 仅属于当前思维链。调用时必须使用 CallApplicationTool(name=完整工具名, "
    "arguments=参数对象)，不要把完整工具名当作顶层工具直接调用。";

// The agent never sees the values of sensitive configuration keys; the instance still gets the
// real configuration when it is loaded.
ordered_json MaskedForAgent(ordered_json info) {
  auto it = info.find("config");
  if (it == info.end()) return info;
  // The redaction works on the unordered JSON type, so only the config is converted there and
  // back; the outer fields keep their insertion order. An info without a config has already been
  // returned unchanged.
  json config = mavrel::json::ToUnordered(*it);
  plugins::RedactRuntimeValue(&config, {});
  *it = mavrel::json::ToOrdered(config);
  return info;
}

}  // namespace

// Folds each run of ASCII whitespace into one space and drops it at both ends. A run is only
// remembered when seen and written ahead of the next other character, so "a\n  b" becomes "a b"
// and a trailing run is never written. Bytes of multi-byte UTF-8 characters do not match these
// values and pass through unchanged.
std::string OneLineApplicationText(std::string_view text) {
  std::string out;
  bool space = false;
  for (char c : text) {
    if (c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f') {
      space = true;
      continue;
    }
    if (space && !out.empty()) out += ' ';
    space = false;
    out += c;
  }
  return out;
}

// Optional fields are left out when empty, so a reader has to test for their presence; id, name,
// description, source and is_enabled are always written. The config is written as it stands here:
// masking is the job of the Agent* callers.
ordered_json Info::ToOrderedJSON() const {
  ordered_json out = ordered_json::object();
  out["id"] = id;
  out["name"] = name;
  if (!version.empty()) out["version"] = version;
  out["description"] = description;
  if (!keywords.empty()) out["keywords"] = keywords;
  if (!use_cases.empty()) out["use_cases"] = use_cases;
  if (!runtime.empty()) out["runtime"] = runtime;
  out["source"] = source;
  out["is_enabled"] = is_enabled;
  if (config.is_object() && !config.empty()) out["config"] = mavrel::json::ToOrdered(config);
  if (!open_instances.empty()) {
    ordered_json list = ordered_json::array();
    for (const auto& i : open_instances) list.push_back(i.ToJSON());
    out["open_instances"] = std::move(list);
  }
  return out;
}

ordered_json SearchResult::ToOrderedJSON() const {
  ordered_json out = info.ToOrderedJSON();
  out["score"] = score;
  return out;
}

// Does not fail when applications are switched off; the agent then gets an empty array, where the
// other operations return an error.
Result<ordered_json> Manager::AgentList(const Context&, std::string_view chain_id) {
  ordered_json out = ordered_json::array();
  for (const Info& info : ListForChain(chain_id)) out.push_back(MaskedForAgent(info.ToOrderedJSON()));
  return out;
}

Result<ordered_json> Manager::AgentSearch(const Context& ctx, std::string_view chain_id,
                                          std::string_view query, int limit) {
  MAVREL_ASSIGN_OR_RETURN(auto results, SearchForChain(ctx, chain_id, query, limit));
  ordered_json out = ordered_json::array();
  for (const SearchResult& r : results) out.push_back(MaskedForAgent(r.ToOrderedJSON()));
  return out;
}

Result<ordered_json> Manager::AgentInstall(const Context& ctx, std::string_view path) {
  if (!IsEnabled()) return Fail(kErrApplicationsDisabled);
  MAVREL_ASSIGN_OR_RETURN(Info info, InstallFromDirectory(ctx, path));
  return MaskedForAgent(info.ToOrderedJSON());
}

// An absent configuration is passed on as an empty object. The reply holds no tool schemas, only
// the hint that they follow; ContextForChain renders them from the registry.
Result<ordered_json> Manager::AgentOpen(const Context& ctx, std::string_view chain_id,
                                        std::string_view application,
                                        const std::optional<json>& config) {
  MAVREL_ASSIGN_OR_RETURN(InstanceInfo info,
                          Open(ctx, application, chain_id, config.value_or(json::object())));
  ordered_json out = ordered_json::object();
  out["instance"] = info.ToJSON();
  out["usage"] = kOpenUsage;
  return out;
}

Result<ordered_json> Manager::AgentClose(const Context& ctx, std::string_view chain_id,
                                         std::string_view instance_id) {
  if (!IsEnabled()) return Fail(kErrApplicationsDisabled);
  MAVREL_ASSIGN_OR_RETURN(InstanceInfo info, Close(ctx, instance_id, chain_id));
  return info.ToJSON();
}

// Runs one instance tool by its full name: ownership first, then the registry lookup, then the
// arguments, and the proxy last. Refusals made here are failed results with no error value beside
// them, unlike a failed bus call in the proxy, which carries both.
tools::Tool::Outcome Manager::AgentCall(const Context& ctx, std::string_view raw_chain,
                                        std::string_view raw_name, const tools::Args& args,
                                        const tools::ToolContext& tc) {
  if (!IsEnabled()) return {tools::Failed(kErrApplicationsDisabled.message()), std::nullopt};
  const std::string name = utf8::TrimSpaceCopy(raw_name);
  const std::string chain = utf8::TrimSpaceCopy(raw_chain);
  if (name.empty()) return {tools::Failed("application tool name is required"), std::nullopt};
  {
    // The lock covers the ownership check alone. It must be released before Execute, because the
    // proxy calls TouchAndAuthorize, which takes mu_ exclusively and would deadlock against a
    // shared lock held by this thread.
    std::shared_lock lock(mu_);
    auto owner = owner_by_tool_.find(name);
    auto inst = owner == owner_by_tool_.end() ? instances_.end() : instances_.find(owner->second);
    // An unknown name, an instance of another chain and one that is not open all get the same
    // answer, so the reply does not reveal which it was.
    if (inst == instances_.end() || inst->second->chain_id != chain ||
        inst->second->status != kStatusOpen) {
      return {tools::Failed(fmt::format("application tool {} is not open for this chain", name)),
              std::nullopt};
    }
  }
  std::shared_ptr<tools::Tool> tool = tools_ == nullptr ? nullptr : tools_->Get(name);
  // The instance may have closed since the lock was released, so the tool can be gone by now. The
  // source test keeps this path from running an ordinary tool registered under that name.
  if (tool == nullptr || tool->Definition().source != tools::kSourceApplication) {
    return {tools::Failed("application tool unavailable: " + name), std::nullopt};
  }
  if (auto refusal = tools_->ArgumentsRefusal(name, args)) {
    return {tools::Failed(*refusal), std::nullopt};
  }
  tools::ToolContext inner = tc;
  // The proxy authorises against the chain in the tool context, so the chain checked above
  // replaces whatever the caller put there.
  inner.chain_id = chain;
  return tool->Execute(ctx, args, inner);
}

// Instance tools stay hidden from the top-level list even while open, since they are called
// through CallApplicationTool. The application tools themselves disappear only while applications
// are off. The chain plays no part in the answer.
bool Manager::IsToolVisible(std::string_view, const tools::ToolDefinition& def) const {
  if (def.source == tools::kSourceApplication) return false;
  if (!IsEnabled()) {
    for (std::string_view n : tools::kApplicationToolNames) {
      if (def.name == n) return false;
    }
  }
  return true;
}

// Works in two phases: names are copied and sorted under the lock, then definitions are fetched
// from the registry without it. An empty result means that no block is needed, not even the
// heading.
std::string Manager::ContextForChain(std::string_view raw_chain) const {
  const std::string chain = utf8::TrimSpaceCopy(raw_chain);
  if (chain.empty()) return "";
  struct Open {
    std::string key;
    std::string name;
    std::vector<std::string> tools;
  };
  std::vector<Open> open;
  {
    std::shared_lock lock(mu_);
    for (const auto& [key, inst] : instances_) {
      if (inst->chain_id != chain || inst->status != kStatusOpen) continue;
      Open o{key, inst->manifest.name, {}};
      for (const auto& [own, qualified] : inst->tool_names) o.tools.push_back(qualified);
      // Sorting keeps the block's text independent of the order in which the instance registered
      // its tools.
      std::sort(o.tools.begin(), o.tools.end());
      open.push_back(std::move(o));
    }
  }
  if (open.empty()) return "";
  std::string out = std::string(kContextHeading) + "\n\n" + kContextInstruction;
  for (const Open& o : open) {
    std::string block = fmt::format("### {} ({})", o.key, o.name);
    for (const auto& name : o.tools) {
      std::shared_ptr<tools::Tool> tool = tools_ == nullptr ? nullptr : tools_->Get(name);
      // A tool can be unregistered between the two phases; its line is dropped and the rest of the
      // block still stands.
      if (tool == nullptr) continue;
      tools::ToolDefinition def = tool->Definition();
      std::string schema = mavrel::json::Marshal(tools::ParametersSchema(def.parameters));
      block += fmt::format("\n- {}: {}\n  arguments_schema: {}", name,
                           OneLineApplicationText(def.description), schema);
    }
    out += "\n\n" + block;
  }
  return out;
}

}  // namespace mavrel::applications
