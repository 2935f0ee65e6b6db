/*
 * Turns the model's tool calls into operations on the brain. An Execute method reads its
 * arguments, brings chain ids to canonical form, applies its own checks and then calls the brain;
 * a failed check or a brain error comes back through Refuse with the reason as text. The caller's
 * identity comes from the ToolContext, and several tools compare it with the target or ask the
 * brain whether it is the main chain. The tools keep no state between calls, so what they know of
 * a chain is asked anew each time. Defaults and enum values appear both in a Definition and in its
 * Execute, and the two have to be changed together.
 */
#include "src/tools/chain_tools.h"

#include <cmath>

#include "src/base/json.h"
#include "src/base/uuid.h"
#include "src/tools/args.h"

namespace mavrel::tools {

namespace {

// Holds the traits the chain tools share: internal, run in-process, no parallel group and no
// cleanup. A tool supplies just its name, description and parameters.
ToolDefinition ChainDefinition(std::string name, std::string description,
                               std::vector<ToolParameter> params) {
  return ToolDefinition{.name = std::move(name),
                        .description = std::move(description),
                        .parameters = std::move(params),
                        .parallel_group = std::nullopt,
                        .internal = true,
                        .source = kSourceInProcess,
                        .cleanup_supported = false};
}

// The chain tool did nothing (a call it cannot make, or an operation that failed).
Tool::Outcome Refuse(std::string text) {
  return {.result = Failed(std::move(text)), .refused = true};
}
// Only the message of the error reaches the result.
Tool::Outcome Refuse(const Error& err) { return Refuse(err.message()); }

// The canonical form of a chain id text, or nullopt when it is not a UUID.
std::optional<std::string> ParseChain(const std::string& text) {
  // An absent argument arrives here as empty text, so "not given" and "not a UUID" look the same
  // to callers; those that need separate messages test for empty text first.
  if (text.empty()) return std::nullopt;
  Result<std::string> id = ParseUUID(text);
  if (!id) return std::nullopt;
  return *id;
}

// Unlike ParseChain this cannot fail: an id that does not parse is passed on unchanged, so it can
// still be reported or compared.
std::string Canonical(const std::string& id) { return ParseChain(id).value_or(id); }

// An integer or a number (truncated toward zero) clamped to lo..hi; `def` for other values.
int64_t ClampedCount(const Args& args, const char* key, int64_t def, int64_t lo, int64_t hi) {
  // With def 20 and the range 1..200: a missing key or the text "50" gives 20, 500 gives 200, -3
  // gives 1 and 7.9 gives 7.
  int64_t n = def;
  if (args.is_object()) {
    if (auto it = args.find(key); it != args.end()) {
      if (it->is_number_integer()) {
        // Unsigned values are compared with hi before the cast, because one above the int64_t
        // maximum would turn negative and end up at lo instead of hi. The cast of hi itself needs
        // hi to be non-negative, which holds for the callers here.
        n = it->is_number_unsigned()
                ? (it->get<uint64_t>() > static_cast<uint64_t>(hi) ? hi
                                                                   : static_cast<int64_t>(it->get<uint64_t>()))
                : it->get<int64_t>();
      } else if (it->is_number_float()) {
        const double d = std::trunc(it->get<double>());
        // NaN compares false with both bounds and would otherwise reach the integer cast, which is
        // undefined for it. Infinities are caught by the bound checks.
        if (std::isnan(d)) {
          n = def;
        } else if (d < static_cast<double>(lo)) {
          n = lo;
        } else if (d > static_cast<double>(hi)) {
          n = hi;
        } else {
          // The value lies within lo..hi here, so the cast cannot overflow.
          n = static_cast<int64_t>(d);
        }
      }
    }
  }
  // Catches signed integers below lo, which the branches above let through, and would also pull in
  // a default outside the range.
  if (n < lo) n = lo;
  if (n > hi) n = hi;
  return n;
}

// Returns a pointer into args, not a copy: it is valid only while args lives unchanged. Null
// covers a missing key, a value of another type and args that are no object.
const nlohmann::json* ObjectArg(const Args& args, const char* key) {
  if (!args.is_object()) return nullptr;
  auto it = args.find(key);
  if (it == args.end() || !it->is_object()) return nullptr;
  return &*it;
}

// Refuses a caller other than the main chain with `refusal`.
std::optional<std::string> RequireMainCaller(BrainAccessor* brain, const Context& ctx,
                                             const ToolContext& tc, const char* refusal) {
  // nullopt means the call may go on; a text is the reason to refuse. The caller is taken from the
  // ToolContext and not from the arguments, so the model cannot name another chain as the source.
  if (tc.chain_id.empty()) return "source chain not found";
  auto source = ParseChain(tc.chain_id);
  if (!source) return "invalid source chain_id";
  // The brain's is_main flag decides here, not a comparison with MainChainID(), so a caller
  // unknown to the brain is refused with the brain's own error.
  Result<ChainInfo> info = brain->ChainInfo(ctx, *source);
  if (!info) return info.error().message();
  if (!info->is_main) return std::string(refusal);
  return std::nullopt;
}

std::string IndentedJSON(const nlohmann::ordered_json& v) { return mavrel::json::MarshalIndent(v, "", "  "); }

}  // namespace

nlohmann::ordered_json ChainSummaryToJSON(const ChainSummary& s) {
  // ordered_json keeps insertion order, so the order of these assignments is the key order of the
  // output.
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  out["id"] = s.id;
  // A chain without a parent has no such key at all, rather than a null.
  if (s.parent_chain_id) out["parent_chain_id"] = *s.parent_chain_id;
  out["is_main"] = s.is_main;
  out["status"] = s.status;
  out["purpose"] = s.purpose;
  out["node_count"] = s.node_count;
  out["children"] = s.children;
  return out;
}

nlohmann::ordered_json ChainNodeSummaryToJSON(const ChainNodeSummary& n) {
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  out["id"] = n.id;
  out["chain_id"] = n.chain_id;
  out["sequence"] = n.sequence;
  out["node_type"] = n.node_type;
  out["role"] = n.role;
  out["created_at"] = n.created_at;
  // The content is a plain json value, whose object keys are already sorted; the conversion keeps
  // that order inside the ordered output.
  out["content_json"] = nlohmann::ordered_json(n.content);
  out["content_preview"] = n.content_text;
  return out;
}

// spawn_chain

ToolDefinition SpawnChainTool::Definition() const {
  return ChainDefinition("spawn_chain", "派生一条子思维链，用于并行/独立的子任务。返回子链 ID。",
                         {Param("purpose", "string", "子链的目的/任务描述", true),
                          Param("parent_chain_id", "string", "父链 ID（可选，默认主链）")});
}

Tool::Outcome SpawnChainTool::Execute(const Context& ctx, const Args& args,
                                      const ToolContext& tc) {
  const std::string purpose = StrArg(args, "purpose");
  // The parent is chosen in rising priority: the main chain, then the calling chain, then the
  // argument. An id that does not parse leaves the earlier choice in place, so a call from chain A
  // with a malformed parent_chain_id spawns under A and is not refused.
  std::string parent = brain_->MainChainID();
  if (auto caller = ParseChain(tc.chain_id)) parent = *caller;
  if (auto given = ParseChain(StrArg(args, "parent_chain_id"))) parent = *given;
  Result<std::string> child = brain_->SpawnChildChain(ctx, parent, purpose);
  if (!child) return Refuse(child.error());
  // The same canonical id goes into the text and the data, so later calls can use either.
  const std::string id = Canonical(*child);
  return {.result = Succeeded("spawned child chain " + id, {{"chain_id", id}})};
}

// close_chain

ToolDefinition CloseChainTool::Definition() const {
  return ChainDefinition("close_chain", "主动关闭一条子思维链（内部工具）。仅主链可调用。",
                         {Param("chain_id", "string", "要关闭的子链 ID", true),
                          Param("reason", "string", "关闭原因"),
                          Param("force", "boolean", "是否强制关闭（默认 false）")});
}

Tool::Outcome CloseChainTool::Execute(const Context& ctx, const Args& args,
                                      const ToolContext& tc) {
  // The caller is checked before the arguments, so a child chain gets this refusal even when its
  // chain_id is malformed.
  if (auto refusal = RequireMainCaller(brain_, ctx, tc, "only main chain can close child chains")) {
    return Refuse(*refusal);
  }
  const std::string chain_text = StrArg(args, "chain_id");
  // The brain receives the canonical id, while the success text repeats the id as the caller wrote
  // it.
  auto target = ParseChain(chain_text);
  if (!target) return Refuse("invalid chain_id");
  Result<ChainInfo> info = brain_->ChainInfo(ctx, *target);
  if (!info) return Refuse(info.error());
  // This holds even with force=true; force lifts only the pending-work checks below.
  if (info->is_main) return Refuse("cannot close main chain");
  const PendingWork pending = brain_->HasPendingWork(*target);
  // Waiting perceptions are tested before the follow-up, so a chain with both is refused for the
  // perceptions. Both texts tell the model that force=true overrides them.
  if (!BoolArg(args, "force", false)) {
    if (pending.perceptions) {
      return Refuse(
          "子链有未处理的感知消息，不应在此时关闭。如果确实需要强制关闭，请设置 force=true。");
    }
    if (pending.follow_up) {
      return Refuse(
          "子链正在执行任务（有待处理的工具调用结果），不应在此时关闭。如果确实需要强制关闭，请设置 "
          "force=true。");
    }
  }
  if (Status st = brain_->CloseChain(ctx, *target, StrArg(args, "reason")); !st) {
    return Refuse(st.error());
  }
  return {.result = Succeeded("closed chain " + chain_text)};
}

// finish_chain

ToolDefinition FinishChainTool::Definition() const {
  // The alias "summary" is declared here, and Execute also reads it by name; a new alias has to be
  // added in both places.
  return ChainDefinition(
      "finish_chain", "标记当前子链已完成任务并退出（内部工具）。仅子链可调用，主链不可调用。",
      {WithAliases(Param("result_summary", "string", "任务完成的结果摘要，会汇报给父链", true),
                   {"summary"})});
}

Tool::Outcome FinishChainTool::Execute(const Context& ctx, const Args& args,
                                       const ToolContext& tc) {
  // The calling chain takes precedence, so a chain finishes itself. The chain_id argument, which
  // the definition does not list, counts only when the context has no chain.
  const std::string chain_text = tc.chain_id.empty() ? StrArg(args, "chain_id") : tc.chain_id;
  auto chain = ParseChain(chain_text);
  if (!chain) return Refuse("invalid chain_id");
  Result<ChainInfo> info = brain_->ChainInfo(ctx, *chain);
  if (!info) return Refuse(info.error());
  if (info->is_main) {
    return Refuse("main chain cannot call finish_chain; this tool is for child chains only");
  }
  // There is no force option as in close_chain: the chain must first process its perceptions or,
  // as the text suggests, go idle. A pending follow-up does not block finishing, since only the
  // perceptions flag is read.
  if (brain_->HasPendingWork(*chain).perceptions) {
    return Refuse(
        "当前有未处理的感知消息，请先处理完再决定是否退出。如果暂时不需要处理，请使用 "
        "set_idle_mode 进入等待状态。");
  }
  // "result_summary" wins over "summary" when both have text; the call is refused when both are
  // empty.
  std::string summary = StrArg(args, "result_summary");
  if (summary.empty()) summary = StrArg(args, "summary");
  if (summary.empty()) return Refuse("result_summary is required");
  if (Status st = brain_->FinishChain(ctx, *chain, summary); !st) return Refuse(st.error());
  return {.result = Succeeded("finished chain " + chain_text)};
}

// resume_chain

ToolDefinition ResumeChainTool::Definition() const {
  return ChainDefinition(
      "resume_chain", "恢复一条已完成的子思维链，使其重新进入活跃状态（内部工具）。仅主链可调用。",
      {Param("chain_id", "string", "链 ID", true), Param("reason", "string", "恢复原因")});
}

Tool::Outcome ResumeChainTool::Execute(const Context& ctx, const Args& args,
                                       const ToolContext& tc) {
  // The same gate as in close_chain, with its own refusal text.
  if (auto refusal =
          RequireMainCaller(brain_, ctx, tc, "only main chain can resume child chains")) {
    return Refuse(*refusal);
  }
  const std::string chain_text = StrArg(args, "chain_id");
  auto target = ParseChain(chain_text);
  if (!target) return Refuse("invalid chain_id");
  Result<ChainInfo> info = brain_->ChainInfo(ctx, *target);
  if (!info) return Refuse(info.error());
  // The chain's status is not looked at here: whether this chain can be resumed is left to the
  // brain, whose error is passed on.
  if (info->is_main) return Refuse("cannot resume main chain");
  if (Status st = brain_->ResumeChain(ctx, *target); !st) return Refuse(st.error());
  return {.result = Succeeded("resumed chain " + chain_text)};
}

// send_to_chain

ToolDefinition SendToChainTool::Definition() const {
  ToolParameter type = Param("message_type", "string", "消息类型：info/request/perception");
  // These values and the default must match the checks in Execute, which tests the type itself.
  type.enum_values = {"info", "request", "perception"};
  type.default_value = "info";
  return ChainDefinition(
      "send_to_chain",
      "向指定思维链发送消息（内部工具）。任何链都可以调用；message_type=perception 时传递原始感知数据。",
      {WithAliases(Param("target_chain_id", "string", "目标链 ID", true), {"chain_id"}),
       WithAliases(Param("message", "string", "要发送的消息内容", true), {"text"}), type,
       Param("perception_data", "object", "仅 message_type=perception 时使用。原始感知对象。")});
}

Tool::Outcome SendToChainTool::Execute(const Context& ctx, const Args& args,
                                       const ToolContext& tc) {
  std::string target_text = StrArg(args, "target_chain_id");
  if (target_text.empty()) target_text = StrArg(args, "chain_id");
  auto target = ParseChain(target_text);
  if (!target) return Refuse("invalid chain_id");
  auto source = ParseChain(tc.chain_id);
  // The source is tested for presence before it is dereferenced; a missing one falls through to
  // the next line. Both ids are canonical, so the same chain written in two ways still counts as
  // self.
  if (source && *source == *target) return Refuse("cannot send message to self");
  if (!source) return Refuse("invalid source chain_id");
  std::string message = StrArg(args, "message");
  if (message.empty()) message = StrArg(args, "text");
  // The message is required for perceptions too, although there it only accompanies the data.
  if (message.empty()) return Refuse("message is required");
  std::string type = StrArg(args, "message_type");
  if (type.empty()) type = "info";
  if (type != "info" && type != "request" && type != "perception") {
    return Refuse("invalid message_type: " + type + ", must be info/request/perception");
  }
  // Perceptions take another brain operation than plain messages: the object is routed as it is,
  // and the message fills the place that route_perception_to_chain uses for its reason.
  if (type == "perception") {
    const nlohmann::json* data = ObjectArg(args, "perception_data");
    if (data == nullptr) return Refuse("perception_data must be an object when message_type is perception");
    Result<nlohmann::json> r = brain_->RoutePerceptionToChain(ctx, *source, *target, *data, message);
    if (!r) return Refuse(r.error());
    // The JSON the brain returned is moved into the result as its data, next to the readable text.
    return {.result = Succeeded("perception routed to chain " + target_text, std::move(*r))};
  }
  Result<nlohmann::json> r = brain_->SendMessageToChain(ctx, *source, *target, message, type);
  if (!r) return Refuse(r.error());
  return {.result = Succeeded("message sent to chain " + target_text, std::move(*r))};
}

// route_perception_to_chain

ToolDefinition RoutePerceptionToChainTool::Definition() const {
  return ChainDefinition(
      "route_perception_to_chain",
      "把一条感知信息注入到指定链（内部工具）。仅主链可调用，用于把感知路由到子链并保留原始信息。",
      {Param("target_chain_id", "string", "目标链 ID（通常是子链）", true),
       Param("perception", "object",
             "感知对象，建议包含 source/user_id/user_name/message_type(or "
             "type)/content/raw_data。会保留原始字段并注入目标链 perception 节点。",
             true),
       Param("reason", "string", "路由理由（可选，写入路由元数据）")});
}

Tool::Outcome RoutePerceptionToChainTool::Execute(const Context& ctx, const Args& args,
                                                  const ToolContext& tc) {
  // Source and target are both needed in canonical form before the self check below can compare
  // them.
  auto source = ParseChain(tc.chain_id);
  if (!source) return Refuse("invalid source chain_id");
  const std::string target_text = StrArg(args, "target_chain_id");
  // Tested apart from the parse so that a missing id and a malformed one get different messages.
  if (target_text.empty()) return Refuse("target_chain_id is required");
  auto target = ParseChain(target_text);
  if (!target) return Refuse("invalid target_chain_id");
  // The calling chain reads its own perceptions elsewhere: one routed to it would wait for ever.
  if (*source == *target) return Refuse("cannot route perception to self");
  const nlohmann::json* perception = ObjectArg(args, "perception");
  if (perception == nullptr) return Refuse("perception must be an object");
  // The perception is handed over unchanged, with no check of its fields. An absent reason goes
  // along as empty text.
  Result<nlohmann::json> r =
      brain_->RoutePerceptionToChain(ctx, *source, *target, *perception, StrArg(args, "reason"));
  if (!r) return Refuse(r.error());
  return {.result = Succeeded("perception routed to chain " + target_text, std::move(*r))};
}

// inspect_chains

ToolDefinition InspectChainsTool::Definition() const {
  ToolParameter mode = Param("mode", "string", "操作模式：list_chains 或 get_top_nodes");
  mode.enum_values = {"list_chains", "get_top_nodes"};
  mode.default_value = "list_chains";
  ToolParameter scope = Param("scope", "string", "list_chains 时生效：children_of_current 或 all");
  scope.enum_values = {"children_of_current", "all"};
  scope.default_value = "children_of_current";
  ToolParameter limit = Param("limit", "integer", "list_chains 的返回数量上限（1-200）");
  // The defaults 20 and 10 and the ranges in the descriptions are repeated in the ClampedCount
  // calls of Execute.
  limit.default_value = 20;
  ToolParameter top_k = Param("top_k", "integer", "get_top_nodes 的节点数量（1-100）");
  top_k.default_value = 10;
  ToolParameter order = Param("order", "string", "get_top_nodes 排序：desc=最新优先，asc=最早优先");
  order.enum_values = {"desc", "asc"};
  order.default_value = "desc";
  return ChainDefinition(
      "inspect_chains", "获取链列表或读取指定链 top-k 节点（内部工具）。用于主链了解子链状态与最近进展。",
      {mode, scope, limit,
       Param("include_all_statuses", "boolean", "list_chains 是否包含全部状态（默认仅 active/completed）"),
       Param("chain_id", "string", "get_top_nodes 的目标链 ID"), top_k, order});
}

Tool::Outcome InspectChainsTool::Execute(const Context& ctx, const Args& args,
                                         const ToolContext& tc) {
  std::string mode = StrArg(args, "mode");
  if (mode.empty()) mode = "list_chains";
  // This mode is complete in itself and returns from within the block; the rest of the method
  // handles "list_chains".
  if (mode == "get_top_nodes") {
    const std::string chain_text = StrArg(args, "chain_id");
    if (chain_text.empty()) return Refuse("chain_id is required for get_top_nodes");
    auto chain = ParseChain(chain_text);
    if (!chain) return Refuse("invalid chain_id");
    std::string order = StrArg(args, "order");
    if (order.empty()) order = "desc";
    if (order != "asc" && order != "desc") return Refuse("order must be asc or desc");
    // Out-of-range counts are corrected, not refused: 500 becomes 100 and 0 becomes 1. The result
    // fits an int for that reason.
    const int top_k = static_cast<int>(ClampedCount(args, "top_k", 10, 1, 100));
    auto nodes = brain_->InspectChainNodes(ctx, *chain, top_k, order);
    if (!nodes) return Refuse(nodes.error());
    nlohmann::ordered_json list = nlohmann::ordered_json::array();
    for (const ChainNodeSummary& n : *nodes) list.push_back(ChainNodeSummaryToJSON(n));
    // Members of the top level in key order.
    nlohmann::ordered_json data = {{"chain_id", chain_text}, {"mode", "get_top_nodes"}, {"nodes", list}};
    // The same data goes out twice: as indented text with the keys in the order above, and as
    // plain JSON for structured use.
    return {.result = Succeeded(IndentedJSON(data), nlohmann::json(data))};
  }
  if (mode != "list_chains") return Refuse("unsupported mode: " + mode);

  std::string scope = StrArg(args, "scope");
  if (scope.empty()) scope = "children_of_current";
  // The lower bound of 1 keeps the value positive for the cast to size_t.
  const size_t limit = static_cast<size_t>(ClampedCount(args, "limit", 20, 1, 200));
  auto chains = brain_->InspectChains(ctx);
  if (!chains) return Refuse(chains.error());
  const std::optional<std::string> current = ParseChain(tc.chain_id);
  const bool all_statuses = BoolArg(args, "include_all_statuses", false);
  nlohmann::ordered_json kept = nlohmann::ordered_json::array();
  for (const ChainSummary& c : *chains) {
    // The limit counts chains that passed the filters, not chains examined. With limit 2 and the
    // first three chains archived, the loop goes on to later ones.
    if (kept.size() >= limit) break;
    // By default this drops archived chains; it applies to the main chain as well.
    if (!all_statuses && c.status != "active" && c.status != "completed") continue;
    if (scope == "children_of_current") {
      // Testing `current` first matters: without it, a call with no valid chain would match each
      // chain whose parent id does not parse, since two empty optionals compare equal.
      const bool child_of_current =
          current && c.parent_chain_id && ParseChain(*c.parent_chain_id) == current;
      // The main chain is kept in this scope too, along with the caller's direct children;
      // grandchildren are left out.
      if (!c.is_main && !child_of_current) continue;
    } else if (scope != "all") {
      return Refuse("unsupported scope: " + scope);
    }
    kept.push_back(ChainSummaryToJSON(c));
  }
  nlohmann::ordered_json data = {{"chains", kept}, {"mode", "list_chains"}, {"scope", scope}};
  return {.result = Succeeded(IndentedJSON(data), nlohmann::json(data))};
}

// set_idle_mode and idle_mode

ToolDefinition IdleModeTool::Definition() const {
  ToolParameter duration =
      Param("duration_seconds", "integer", "启用空闲模式时持续秒数（10-86400）");
  duration.default_value = 300;
  return ChainDefinition(
      "set_idle_mode", "设置是否进入空闲模式（内部工具）。仅当管理员配置的空闲判定条件明确满足时才调用。",
      {WithAliases(Param("enabled", "boolean", "true=进入空闲模式，false=退出空闲模式", true),
                   {"idle"}),
       Param("reason", "string", "进入/退出空闲模式的简短理由"), duration});
}

Tool::Outcome IdleModeTool::Execute(const Context& ctx, const Args& args,
                                    const ToolContext& tc) {
  // Brought to canonical form so that it can be compared with the parsed ids below.
  const std::string main = Canonical(brain_->MainChainID());
  // A context without a valid chain id leaves the caller equal to the main chain, unlike the tools
  // that use RequireMainCaller.
  std::string caller = main;
  if (auto c = ParseChain(tc.chain_id)) caller = *c;
  std::string chain = caller;
  // A chain_id argument that is absent or does not parse means the caller's own chain.
  if (auto given = ParseChain(StrArg(args, "chain_id"))) chain = *given;
  // With main M and children A and B: M may set A, and A may set itself, but A naming B or M is
  // refused.
  if (chain != caller && caller != main) {
    return Refuse("only main chain can change the idle mode of other chains");
  }
  // The optional keeps an explicit false apart from no answer, so enabled=false with idle=true
  // still exits idle mode; "idle" counts only when "enabled" yields nothing. With neither, the
  // call exits idle mode.
  std::optional<bool> enabled = OptionalBoolArg(args, "enabled");
  if (!enabled) enabled = OptionalBoolArg(args, "idle");
  const bool on = enabled.value_or(false);
  // A duration of 5 becomes 10 and 100000 becomes 86400. The value is passed on even when idle
  // mode is switched off.
  const int64_t seconds = ClampedCount(args, "duration_seconds", 300, 10, 86400);
  if (Status st = brain_->SetIdleMode(ctx, chain, on, StrArg(args, "reason"),
                                      std::chrono::seconds(seconds));
      !st) {
    return Refuse(st.error());
  }
  return {.result = Succeeded(std::string(on ? "entered" : "exited") + " idle mode for chain " + chain)};
}

ToolDefinition IdleModeAliasTool::Definition() const {
  // Starts from the inner tool's definition and changes only the name, so later edits to the
  // parameters or defaults of set_idle_mode carry over by themselves.
  ToolDefinition def = inner_->Definition();
  def.name = "idle_mode";
  return def;
}

}  // namespace mavrel::tools
