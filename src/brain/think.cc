// The think call: one model request for one chain, recorded as a thinking node.
#include <fmt/format.h>

#include <algorithm>
#include <set>
#include <span>
#include <string_view>
#include <unordered_map>
#include <unordered_set>

#include "src/base/gofmt.h"
#include "src/base/task.h"
#include "src/base/utf8.h"
#include "src/brain/brain.h"
#include "src/config/manager.h"
#include "src/context/assessor.h"
#include "src/context/chain_store.h"
#include "src/context/compressor.h"
#include "src/llm/errors.h"
#include "src/llm/tokens.h"

namespace mavrel::brain {

const char kOutputRequirements[] =
    "[内部意识] 输出要求：请直接输出下一个思维链节点（thinking；必要时同时给出 tool_call）。\n"
    "thinking 保持简短，通常一两句话；如果已经有结论或需要回复，不要把行动计划反复写进 "
    "thinking，而要同时给出 tool_call。\n"
    "**目标聚焦**：先回顾上方思维链，识别你当前正在推进的目标或任务——\n"
    "1. 如果有未完成的目标，围绕该目标推进：给出新结论、新行动(tool_call)、或新获取的信息。\n"
    "2. 如果有人跟你说话了还没回复，优先回复。\n"
    "3. 只有当所有目标已完成或明确无法推进时，才可以思考新话题。\n"
    "**严禁重复**：如果你即将输出的内容与最近 thinking 节点高度相似，跳过并推进到下一步行动。\n"
    "不要连续出现\"等待用户回复\"；即使没有新输入，也要围绕已有目标继续推进。";

namespace {

std::vector<std::string> TailThinkingTexts(std::span<const context::Node> nodes, size_t n) {
  std::vector<std::string> out;
  for (auto it = nodes.rbegin(); it != nodes.rend() && out.size() < n; ++it) {
    if (it->node_type != "thinking") break;
    std::string t = FirstNodeString(it->content, {"text", "full_text"});
    if (!t.empty()) out.push_back(t);
  }
  std::reverse(out.begin(), out.end());
  return out;
}

std::u32string Runes(std::string_view s) {
  std::u32string out;
  while (!s.empty()) {
    auto d = utf8::DecodeRune(s);
    out.push_back(d.rune);
    s.remove_prefix(d.size > 0 ? static_cast<size_t>(d.size) : 1);
  }
  return out;
}

bool IsSymbol(char32_t r) {
  // Category S by utf8proc is not exposed; treat printable non-letter, non-number,
  // non-space, non-punct runes as symbols.
  return utf8::IsPrint(r) && !utf8::IsLetter(r) && !utf8::IsNumber(r) && !utf8::IsSpace(r) &&
         !utf8::IsPunct(r) && r != 0x200D;
}

std::u32string NormalizeSimilarity(std::string_view s) {
  std::u32string out;
  for (char32_t r : Runes(utf8::ToLower(s))) {
    if (utf8::IsSpace(r) || utf8::IsPunct(r) || IsSymbol(r)) continue;
    out.push_back(r);
  }
  return out;
}

bool ImpliesOutboundReply(const std::vector<std::string>& texts) {
  std::string joined;
  for (size_t i = 0; i < texts.size(); ++i) joined += (i ? "\n" : "") + texts[i];
  joined = utf8::ToLower(joined);
  static const char* kPhrases[] = {"send_message", "回复用户", "回复给用户", "回复他",
                                   "回复她",       "回复对方", "回应用户",   "回应对方",
                                   "发送给用户",   "发给用户", "告诉用户",   "告知用户",
                                   "发送消息",     "整理报告发送", "把结论发", "给用户一个"};
  for (const char* p : kPhrases) {
    if (joined.find(p) != std::string::npos) return true;
  }
  return false;
}

}  // namespace

std::string FirstNodeString(const nlohmann::json& content, std::initializer_list<const char*> keys) {
  if (!content.is_object()) return "";
  for (const char* k : keys) {
    if (!content.contains(k) || content[k].is_null()) continue;
    const auto& v = content[k];
    std::string s = utf8::TrimSpaceCopy(v.is_string() ? v.get<std::string>() : gofmt::FormatValue(v));
    if (!s.empty()) return s;
  }
  return "";
}

bool SimilarThinkingText(std::string_view a, std::string_view b) {
  auto x = NormalizeSimilarity(a), y = NormalizeSimilarity(b);
  if (x.size() < 12 || y.size() < 12) return !x.empty() && x == y;
  const auto& shorter = x.size() <= y.size() ? x : y;
  const auto& longer = x.size() <= y.size() ? y : x;
  if (longer.find(shorter) != std::u32string::npos &&
      static_cast<double>(shorter.size()) / static_cast<double>(longer.size()) >= 0.55) {
    return true;
  }
  std::set<char32_t> sx(x.begin(), x.end()), sy(y.begin(), y.end()), all = sx;
  all.insert(sy.begin(), sy.end());
  size_t common = 0;
  for (char32_t r : sx) common += sy.count(r);
  return all.empty() ? false : static_cast<double>(common) / static_cast<double>(all.size()) >= 0.7;
}

std::string BuildActionRequiredHint(std::span<const context::Node> nodes, int streak,
                                    const std::vector<llm::ToolDefinition>& defs, bool is_main) {
  int idx = -1;
  for (int i = static_cast<int>(nodes.size()) - 1; i >= 0; --i) {
    if (nodes[static_cast<size_t>(i)].node_type == "perception") {
      idx = i;
      break;
    }
  }
  if (idx < 0) return "";
  for (size_t i = static_cast<size_t>(idx) + 1; i < nodes.size(); ++i) {
    if (nodes[i].node_type == "transmission") return "";
  }
  auto texts = TailThinkingTexts(nodes, 4);
  if (texts.empty()) return "";
  bool repeated = false;
  for (size_t i = 1; i < texts.size(); ++i) repeated |= SimilarThinkingText(texts[i - 1], texts[i]);
  bool fire = texts.size() >= 3 || repeated ||
              (ImpliesOutboundReply(texts) && (texts.size() >= 2 || streak >= 2));
  if (!fire) return "";
  int64_t seq = nodes[static_cast<size_t>(idx)].sequence;
  bool has_send = std::any_of(defs.begin(), defs.end(),
                              [](const auto& d) { return d.name == "send_message"; });
  if (is_main && has_send) {
    return fmt::format(
        "[内部意识] 行动收敛：最新 perception(seq={}) 之后还没有 transmission；最近 thinking "
        "已经在重复或已经判断需要回复。thinking 最多一句话，不要继续复述计划；本轮必须调用 "
        "send_message，把结论发给对方。send_message 的 platform/chat_id/target 等参数应直接从最新 "
        "perception 的 payload/raw_data 中读取。",
        seq);
  }
  return fmt::format(
      "[内部意识] 行动收敛：最新 perception(seq={}) 之后还没有完成外部动作；最近 thinking "
      "已经在重复或已经判断需要行动。thinking 最多一句话，不要继续复述计划；本轮必须调用一个合适工具"
      "推进任务，或明确调用结束/汇报工具。",
      seq);
}

std::string CompactThinkingText(std::string_view text) {
  std::string t = utf8::TrimSpaceCopy(text);
  if (t.empty()) return "";
  std::vector<std::string> lines;
  size_t start = 0;
  for (size_t i = 0; i <= t.size(); ++i) {
    if (i == t.size() || t[i] == '\n' || t[i] == '\r') {
      std::string l = utf8::TrimSpaceCopy(std::string_view(t).substr(start, i - start));
      if (!l.empty()) lines.push_back(l);
      start = i + 1;
    }
  }
  std::string joined = lines.empty() ? "" : lines[0];
  if (lines.size() > 1) joined += " " + lines[1];
  return utf8::TruncateRunes(joined, 180);
}

bool IsMaintenanceText(std::string_view t) {
  for (const char* p : {"定期维护", "维护任务", "episodic learning", "cognition learning"}) {
    if (t.find(p) != std::string_view::npos) return true;
  }
  return false;
}

std::optional<std::string> LLMTimeoutRecoveryHint(const Error& err) {
  auto phase = llm::TimeoutPhaseOf(err);
  if (!phase) return std::nullopt;
  if (*phase == "total") return "上一次模型调用达到总时限。请在本次响应中减少输出量并聚焦核心结果。";
  if (*phase == "connect") return "上一次连接模型服务超时。请直接重试当前任务；连接问题与回答长度无关。";
  if (*phase == "read_idle") {
    return "上一次模型响应在读取过程中长时间无数据而超时。请从当前任务继续，避免重复已经完成的内容。";
  }
  if (*phase == "first_token") return "上一次等待模型开始响应超时。请立即聚焦当前任务的核心处理，避免冗长铺垫。";
  return "上一次模型调用发生网络传输超时。请直接重试当前任务。";
}

std::chrono::seconds ErrorRecoveryDelay(int streak) {
  int n = std::min(std::max(streak, 0), 6);
  return std::chrono::seconds(std::min(1 << n, 60));
}

namespace {
// The most visible nodes one think call reads.
constexpr int kVisibleNodeLimit = 10000;

std::vector<llm::ToolDefinition> ToolDefsToLLM(const std::vector<tools::ToolDefinition>& defs) {
  std::vector<llm::ToolDefinition> out;
  for (const auto& d : defs) {
    out.push_back({.name = d.name,
                   .description = d.description,
                   .parameters = tools::ParametersSchema(d.parameters),
                   .parallel_group = std::nullopt,
                   .internal = d.internal});
  }
  return out;
}
}  // namespace

Status Brain::LLMThink(const Context& ctx, const models::Chain& chain) {
  if (ctx.Done()) return Fail(*ctx.Err());
  if (o_.chains == nullptr || o_.llm == nullptr || o_.builder == nullptr) {
    return Fail("brain collaborators unavailable");
  }
  // While the store is away, the model is not asked for an answer that could not be kept.
  MAVREL_RETURN_IF_ERROR(CheckStoreBack(ctx, chain.id));
  auto sp = states_.Get(chain.id);
  // While this think runs, new input cancels it only if it does not follow a cancelled one.
  sp->BeginThink();
  struct ThinkEnd {
    ChainRunState& s;
    ~ThinkEnd() { s.EndThink(); }
  } think_end{*sp};
  uint64_t version = sp->FollowupVersion();
  // The newest kVisibleNodeLimit visible nodes. While they all fit, that is the all-visible read,
  // which the store serves from its node cache without copying them; a chain known to be longer
  // reads the newest rows directly until its list fits again.
  Result<context::SharedNodes> nodes = context::SharedNodes{};
  if (!sp->visible_read_full) {
    nodes = o_.chains->GetVisibleNodesShared(ctx, chain.id, 0, kVisibleNodeLimit + 1);
  }
  if (sp->visible_read_full || (nodes && nodes->size() > static_cast<size_t>(kVisibleNodeLimit))) {
    auto latest = o_.chains->GetLatestVisibleNodes(ctx, chain.id, kVisibleNodeLimit);
    if (!latest) return Fail(Wrap(latest.error(), "load visible nodes"));
    sp->visible_read_full = latest->size() >= static_cast<size_t>(kVisibleNodeLimit);
    nodes = context::SharedNodes(std::move(*latest));
  }
  if (!nodes) return Fail(Wrap(nodes.error(), "load visible nodes"));
  int64_t window = ThinkingContextWindow(ctx);
  const std::vector<tools::ToolDefinition> all_defs = ToolDefsForChain(chain.id);
  const size_t per_server = ToolsOfferedPerServer(ctx);
  ToolOffer offer = OfferTools(all_defs, ToolWindowShare(ctx, window), per_server);
  std::string app_text;
  bool app_text_read = false;
  std::string recall;
  if (CfgBool(ctx, "brain.before_think_memory_enabled", false)) recall = RecallMemory(ctx, *sp, *nodes);
  auto snap = sp->GetAutoRecall();
  if (!utf8::TrimSpaceCopy(snap.text).empty()) {
    std::string reminder = "## 自动记忆提醒（异步召回，候选灵感，仅供参考）\n" + utf8::TrimSpaceCopy(snap.text);
    recall = recall.empty() ? reminder : recall + "\n\n" + reminder;
  }
  // The options of a request offering `defs`: the system prompt lists the tools, and the
  // final block may depend on them.
  auto options_for = [&](const std::vector<tools::ToolDefinition>& defs) {
    context::BuildOptions opts;
    opts.system_prompt = BuildSystemPrompt(ctx, defs, chain);
    opts.current_time_context = BuildCurrentTimeContext(ctx);
    opts.tool_defs = ToolDefsToLLM(defs);
    std::string app_block;
    if (std::any_of(opts.tool_defs.begin(), opts.tool_defs.end(),
                    [](const auto& d) { return d.name == "CallApplicationTool"; }) &&
        o_.application_context) {
      if (!app_text_read) {
        app_text = utf8::TrimSpaceCopy(o_.application_context(chain.id));
        app_text_read = true;
      }
      app_block = app_text;
    }
    opts.memory_context = recall;
    std::string hint = BuildActionRequiredHint(*nodes, sp->NoActionStreak(), opts.tool_defs,
                                               chain.is_main);
    std::vector<std::string> tail;
    for (const std::string& t : {std::string(kOutputRequirements), hint, app_block}) {
      std::string tt = utf8::TrimSpaceCopy(t);
      if (!tt.empty()) tail.push_back(tt);
    }
    for (size_t i = 0; i < tail.size(); ++i) opts.final_user_context += (i ? "\n\n" : "") + tail[i];
    opts.window_size = window;
    opts.trigger_ratio = CfgFloat(ctx, "brain.compression_trigger_ratio", 0.7);
    auto [out_limit, err_limit] = ToolVisibleLimits(ctx);
    opts.tool_result_limit = out_limit;
    opts.tool_error_limit = err_limit;
    opts.perception_limit = PerceptionVisibleLimit(ctx);
    return opts;
  };
  context::BuildOptions opts = options_for(offer.offered);

  // Read after the nodes: every message among them is in it (a message that came since is
  // not among the nodes).
  auto owed = o_.chains->Owed(ctx, chain.id);
  if (!owed) return Fail(Wrap(owed.error(), "load what the chain owes"));
  std::vector<context::CountedNode> counted;
  // A window over the hard limit is cut and built again, so the whole one is only counted.
  context::BuildOptions whole = opts;
  whole.assemble_up_to = HardLimitTokens(ctx, opts.window_size);
  auto built = o_.builder->Build(*nodes, whole, &counted);
  if (built.compression_needed && o_.compressor != nullptr) {
    TriggerAsyncCompression(*nodes, chain.id, opts);
  }
  // What dropping settled nodes cannot win back is taken from the servers' tools, never from
  // the messages that wait: they are what the request is for.
  NarrowTools narrow = [&](int64_t free) -> std::optional<context::BuildOptions> {
    if (offer.mcp_tokens <= 0) return std::nullopt;
    offer = OfferTools(all_defs, std::max<int64_t>(offer.mcp_tokens - free, 0), per_server);
    return options_for(offer.offered);
  };
  FittedRequest fit =
      FitToHardLimit(ctx, std::move(built), *nodes, *owed, chain.id, opts, &counted, narrow);
  if (ctx.Done()) return Fail(*ctx.Err());
  opts = std::move(fit.opts);
  built = std::move(fit.window);
  if (tools_left_out_.Update(chain.id, offer.left_out)) {
    log_.Log(offer.left_out.empty() ? logging::Level::kInfo : logging::Level::kWarn,
             "brain.tools_left_out",
             {{"chain_id", chain.id},
              {"servers", ToolsLeftOutJSON(offer.left_out)},
              {"tools_offered", offer.offered.size()},
              {"tool_tokens", offer.tokens},
              {"window", window},
              {"setting", kToolWindowRatioKey}});
  }
  // Nothing could be dropped: the whole window goes.
  if (built.messages_left_out) built = o_.builder->Build(*nodes, opts);
  // What this think is shown: every message up to here, except the backlog held for later.
  int64_t seen_through = nodes->empty() ? 0 : (*nodes)[nodes->size() - 1].sequence;
  if (!fit.held.empty()) seen_through = std::min(seen_through, fit.held.front()->sequence - 1);
  const std::vector<const context::Node*> dropped = std::move(fit.dropped);
  const bool owes_more = !fit.held.empty();

  auto answer = o_.llm->Complete(ctx, "brain_thinking", built.messages,
                                 {llm::WithTools(opts.tool_defs), llm::WithTemperature(0.7),
                                  llm::WithChainContext(chain.id, "")});
  // The request left without them, so they are dropped whatever the answer; marking them only
  // now keeps thousands of row updates off the way to the model.
  MarkHardLimitDropped(ctx, chain.id, dropped);
  if (!answer) {
    auto h = LLMTimeoutRecoveryHint(answer.error());
    if (h && !sp->HasTimeoutHint()) {
      sp->SetTimeoutHint();
      (void)o_.chains->AppendNode(WithoutCancel(ctx), {.chain_id = chain.id,
                                                       .node_type = "system",
                                                       .role = "system",
                                                       .content = {{"text", *h}},
                                                       .importance_score = 0.8});
    }
    return Fail(answer.error());
  }
  if (utf8::TrimSpaceCopy(answer->content).empty() && answer->tool_calls.empty()) {
    return Fail(llm::ErrEmptyResponse);
  }
  sp->MarkThinkCompleted();
  std::string compact = CompactThinkingText(answer->content);
  double importance = IsMaintenanceText(compact) ? 0.2 : (compact.size() >= 30 ? 0.4 : 0.3);
  nlohmann::json calls = nlohmann::json::array();
  for (const auto& c : answer->tool_calls) calls.push_back(nlohmann::json(llm::ToJSON(c)));
  Context wctx = WithoutCancel(ctx);
  // What this think was shown: the record of what the chain owes takes every message up to
  // here as seen by a completed think (a restart reads it from the chain too).
  nlohmann::json meta = nlohmann::json::object();
  if (!nodes->empty()) meta[context::kSeenSequenceKey] = seen_through;
  auto node = o_.chains->AppendNode(wctx, {.chain_id = chain.id,
                                           .node_type = "thinking",
                                           .role = "assistant",
                                           .content = {{"text", compact},
                                                       {"full_text", answer->content},
                                                       {"tool_calls", calls},
                                                       {"finish", answer->finish_reason}},
                                           .metadata = std::move(meta),
                                           .importance_score = importance});
  if (!node && context::IsStoreUnavailable(node.error())) {
    // An answer that could not be recorded is not acted on: its tool calls would run unseen
    // by every later think, which would then answer the same input again. The loop waits
    // for the store and asks anew.
    NoteStoreFailure(node.error());
    return Fail(node.error());
  }
  if (node) {
    NoteStoreWritten();
    auto st = o_.llm->LinkLatestCallLog(wctx, "brain_thinking", chain.id, node->id);
    if (!st) {
      log_.Warn("brain.link_llm_log_failed",
                {{"chain_id", chain.id}, {"node_id", node->id}, {"err", st.error()}});
    }
  }
  if (!answer->tool_calls.empty()) {
    // The batch may clear the follow-up only if nothing was raised since this think read its
    // nodes: a perception that came meanwhile is not in the prompt and must be thought about.
    const uint64_t seen = sp->RaiseFollowupSince(version);
    sp->ResetNoAction();
    return ExecuteToolCalls(wctx, answer->tool_calls, chain, seen, owes_more);
  }
  // Messages held back for a later think are owed whatever this answer was.
  if (owes_more) {
    sp->SetPendingFollowup(true);
  } else {
    sp->ClearPendingFollowupIfVersion(version);
  }
  sp->IncNoAction();
  // Text alone does nothing: the chain thinks again, paced from the second in a row.
  sp->NoteTextOnlyAnswer();
  return OK();
}

namespace {

// What goes first when a request is over the hard limit: the tool work, then answered
// messages and sent answers, then summaries. Messages that wait and the newest nodes never.
enum class DropClass { kWork = 0, kConversation = 1, kSummary = 2, kKept = 3 };
// Dropping settled nodes stops this share of the hard limit below it.
constexpr int64_t kHardLimitSlackDivisor = 20;

// The line that tells the model of the messages held back, by chat, oldest chat first.
std::string BacklogLine(const std::vector<const context::Node*>& held) {
  std::vector<std::pair<std::string, size_t>> chats;
  std::map<std::string, size_t> at;
  for (const context::Node* n : held) {
    const context::ReplyAddress from = context::ReplyAddressOf(*n);
    const std::string name = from.empty() ? "未知会话" : from.platform + "/" + from.chat;
    auto [it, fresh] = at.emplace(name, chats.size());
    if (fresh) chats.emplace_back(name, 0);
    ++chats[it->second].second;
  }
  constexpr size_t kChatsNamed = 10;
  std::string list;
  for (size_t i = 0; i < chats.size() && i < kChatsNamed; ++i) {
    list += fmt::format("{}{}（{} 条）", i == 0 ? "" : "、", chats[i].first, chats[i].second);
  }
  if (chats.size() > kChatsNamed) list += fmt::format(" 等 {} 个会话", chats.size());
  return fmt::format(
      "[内部意识] 另有 {} "
      "条消息在等待回复，因上下文窗口已满暂未显示在上方，来自：{}。它们没有丢失，"
      "会在之后的思考中按先后出现；请先回复上方正在等待的消息。",
      held.size(), list);
}

}  // namespace

Brain::FittedRequest Brain::FitToHardLimit(const Context& ctx, context::ContextWindow window,
                                           std::span<const context::Node> nodes,
                                           const context::OwedSnapshot& owed,
                                           const std::string& chain_id, context::BuildOptions opts,
                                           const std::vector<context::CountedNode>* counts,
                                           const NarrowTools& narrow) {
  FittedRequest out;
  const int64_t limit = HardLimitTokens(ctx, opts.window_size);
  if (window.total_tokens <= limit || ctx.Done()) {
    out.window = std::move(window);
    out.opts = std::move(opts);
    return out;
  }
  const auto protect = static_cast<size_t>(context::BoundProtectedRecent(
      CfgInt(ctx, context::kProtectedRecentKey, context::ProtectedRecentDefault())));
  std::vector<context::CountedNode> own_counts;
  if (counts == nullptr) {
    own_counts = o_.builder->CountNodes(nodes, opts);
    counts = &own_counts;
  }
  // A message no completed think has seen waits whatever the record says yet.
  auto waits = [&](const context::Node& n) {
    return n.node_type == "perception" &&
           (owed.Waits(n.sequence) || n.sequence > owed.seen_through);
  };
  // Classes by place in `nodes`: counted nodes point into it.
  std::vector<DropClass> cls(nodes.size(), DropClass::kKept);
  std::vector<bool> waiting(nodes.size(), false);
  int64_t droppable = 0;
  {
    size_t recent = 0;
    for (auto it = counts->rbegin(); it != counts->rend(); ++it) {
      const context::Node& n = *it->node;
      const auto i = static_cast<size_t>(it->node - nodes.data());
      if (waits(n)) {
        waiting[i] = true;
        continue;
      }
      if (recent < protect) {
        ++recent;
        continue;
      }
      if (n.node_type == "summary") {
        cls[i] = DropClass::kSummary;
      } else if (n.node_type == "perception" || n.node_type == "transmission") {
        cls[i] = DropClass::kConversation;
      } else {
        cls[i] = DropClass::kWork;
      }
      droppable += it->tokens;
    }
  }
  int64_t total = window.total_tokens;
  if (total - limit > droppable && narrow) {
    if (std::optional<context::BuildOptions> narrowed = narrow(total - limit - droppable)) {
      opts = std::move(*narrowed);
      context::BuildOptions whole = opts;
      whole.assemble_up_to = limit;
      own_counts.clear();
      total = o_.builder->Build(nodes, whole, &own_counts).total_tokens;
      counts = &own_counts;
    }
  }
  // Settled nodes go a little below the limit: a chain that grows by a node or two a think
  // then fits the next thinks as it is, rather than losing one node each think, and marking
  // it, and reading the chain again.
  const int64_t goal = limit - limit / kHardLimitSlackDivisor;
  std::vector<bool> left_out(nodes.size(), false);
  for (DropClass c : {DropClass::kWork, DropClass::kConversation, DropClass::kSummary}) {
    for (const context::CountedNode& cn : *counts) {
      if (total <= goal) break;
      const auto i = static_cast<size_t>(cn.node - nodes.data());
      if (cls[i] != c) continue;
      left_out[i] = true;
      out.dropped.push_back(cn.node);
      total -= cn.tokens;
    }
  }
  if (total > limit) {
    // The messages that wait pass what is left: the newest wait for later thinks, and one line
    // says how many and from where. The oldest one is always shown.
    std::vector<const context::CountedNode*> shown_waiting;
    for (const context::CountedNode& cn : *counts) {
      if (waiting[static_cast<size_t>(cn.node - nodes.data())]) shown_waiting.push_back(&cn);
    }
    int64_t line_tokens = 0;
    size_t keep = shown_waiting.size();
    int64_t freed = 0;
    for (int round = 0; round < 4; ++round) {
      while (keep > 1 && total - freed + line_tokens > limit)
        freed += shown_waiting[--keep]->tokens;
      std::vector<const context::Node*> held;
      for (size_t k = keep; k < shown_waiting.size(); ++k) held.push_back(shown_waiting[k]->node);
      if (held.empty()) break;
      const int64_t need = static_cast<int64_t>(llm::EstimateTokens(BacklogLine(held))) + 4;
      if (need <= line_tokens) break;
      line_tokens = need;
    }
    for (size_t k = keep; k < shown_waiting.size(); ++k) {
      const context::Node* n = shown_waiting[k]->node;
      left_out[static_cast<size_t>(n - nodes.data())] = true;
      out.held.push_back(n);
    }
    if (!out.held.empty()) {
      opts.final_user_context +=
          (utf8::TrimSpace(opts.final_user_context).empty() ? "" : "\n\n") + BacklogLine(out.held);
    }
  }
  out.opts = std::move(opts);
  if (out.dropped.empty() && out.held.empty()) {
    out.window = o_.builder->Build(nodes, out.opts);
    return out;
  }
  std::vector<context::Node> work;
  work.reserve(nodes.size() - out.dropped.size() - out.held.size());
  for (size_t i = 0; i < nodes.size(); ++i) {
    if (!left_out[i]) work.push_back(nodes[i]);
  }
  out.window = o_.builder->Build(work, out.opts);
  log_.Warn("brain.context_hard_truncated", {{"chain_id", chain_id},
                                             {"nodes_dropped", out.dropped.size()},
                                             {"messages_waiting_later", out.held.size()},
                                             {"remaining_nodes", work.size()},
                                             {"total_tokens", out.window.total_tokens},
                                             {"hard_limit", limit}});
  return out;
}

context::ContextWindow Brain::HardLimitContext(const Context& ctx, context::ContextWindow window,
                                               std::span<const context::Node> nodes,
                                               const std::string& chain_id,
                                               const context::BuildOptions& opts) {
  auto owed = o_.chains->Owed(ctx, chain_id);
  if (!owed) return window;
  FittedRequest fit =
      FitToHardLimit(ctx, std::move(window), nodes, *owed, chain_id, opts, nullptr, nullptr);
  if (!ctx.Done()) MarkHardLimitDropped(ctx, chain_id, fit.dropped);
  return std::move(fit.window);
}

int64_t Brain::HardLimitTokens(const Context& ctx, int64_t window_size) {
  auto limit = static_cast<int64_t>(static_cast<double>(window_size) *
                                    CfgFloat(ctx, "brain.compression_hard_limit_ratio", 0.95));
  if (limit <= 0) limit = window_size - 4096;
  return limit;
}

void Brain::MarkHardLimitDropped(const Context& ctx, const std::string& chain_id,
                                 const std::vector<const context::Node*>& nodes) {
  if (nodes.empty()) return;
  std::vector<std::string> node_ids;
  node_ids.reserve(nodes.size());
  for (const context::Node* n : nodes) node_ids.push_back(n->id);
  auto st = o_.chains->MarkNodesCompressedWithoutSummary(WithoutCancel(ctx), chain_id, node_ids);
  if (!st) log_.Warn("brain.hard_limit_mark_failed", {{"chain_id", chain_id}, {"err", st.error()}});
}

void Brain::TriggerAsyncCompression(std::span<const context::Node> nodes,
                                    const std::string& chain_id,
                                    const context::BuildOptions& opts) {
  // After compressions that folded nothing, the next waits its back-off (or new input).
  auto state = states_.Get(chain_id);
  if (!state->CompressionDue(clock_->SteadyNow())) return;
  std::unique_lock l(compress_mu_);
  if (compress_cancels_.count(chain_id) != 0) return;
  auto [cctx, cancel] = WithCancel(Context::Background());
  compress_cancels_[chain_id] = cancel;
  l.unlock();
  size_t visible = nodes.size();
  auto body = [this, cctx, cancel, chain_id, opts, visible, state](const Context& task_ctx) {
    auto finish = [&] {
      cancel();
      std::lock_guard g(compress_mu_);
      compress_cancels_.erase(chain_id);
    };
    try {
      log_.Info("compressor.async_started", {{"chain_id", chain_id}, {"visible_nodes", visible}});
      auto fresh = o_.chains->GetVisibleNodes(cctx, chain_id, 0, 10000);
      if (!fresh) {
        log_.Warn("compressor.async_visible_nodes_failed", {{"err", fresh.error()}});
      } else if (!cctx.Done() && o_.builder->Build(*fresh, opts).compression_needed) {
        auto r = o_.compressor->CompressIfNeeded(cctx, chain_id, *fresh, opts);
        if (!r.status) log_.Warn("compressor.async_failed", {{"err", r.status.error()}});
        if (!r.compressed) log_.Info("compressor.async_no_change", {{"chain_id", chain_id}});
        // A compression that folded nothing is asked again only after the same back-off as
        // a think whose calls did nothing, from the second in a row.
        if (!cctx.Done()) {
          const int streak = state->NoteCompressionEnded(r.compressed);
          if (streak >= 2) {
            state->HoldCompressionUntil(clock_->SteadyNow() + ErrorRecoveryDelay(streak - 1));
          }
        }
      }
      log_.Info("compressor.async_done", {{"chain_id", chain_id}});
    } catch (const std::exception& e) {
      ReportPanic("brain.compressor", e.what());
    }
    finish();
    if (o_.assessor != nullptr) {
      auto getter = [this](const Context& c, std::string_view key, const nlohmann::json& fb) {
        if (o_.cfg == nullptr) return fb;
        if (fb.is_number_integer()) return nlohmann::json(o_.cfg->GetInt(c, key, fb.get<int64_t>()));
        if (fb.is_boolean()) return nlohmann::json(o_.cfg->GetBool(c, key, fb.get<bool>()));
        if (fb.is_number()) return nlohmann::json(o_.cfg->GetFloat(c, key, fb.get<double>()));
        if (fb.is_string()) return nlohmann::json(o_.cfg->GetString(c, key, fb.get<std::string>()));
        return fb;
      };
      auto n = o_.assessor->AssessChain(task_ctx, chain_id, getter);
      if (!n) {
        log_.Warn("assessor.failed", {{"chain_id", chain_id}, {"err", n.error()}});
      } else if (*n > 0) {
        log_.Info("assessor.done", {{"chain_id", chain_id}, {"assessed", *n}});
      }
    }
  };
  if (!GoWork("brain.compressor", body)) {
    std::lock_guard g(compress_mu_);
    compress_cancels_.erase(chain_id);
  }
}

}  // namespace mavrel::brain
