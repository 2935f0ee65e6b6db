// Recall: the memory the think call puts before a chain's nodes, and the auto-recall loop that
// keeps a short reminder ready for each active chain.
#include <fmt/format.h>

#include "src/base/gofmt.h"
#include "src/base/utf8.h"
#include "src/base/uuid.h"
#include "src/brain/brain.h"
#include "src/config/manager.h"
#include "src/context/chain_store.h"
#include "src/db/database.h"
#include "src/memory/memory_system.h"

namespace mavrel::brain {

using namespace std::chrono_literals;

namespace {

// Upper age of a cached recall. The stored memories can change while the chain's nodes stay the
// same, so an unchanged chain still asks again after this time.
constexpr auto kRecallCacheFor = 8s;

bool Contains(std::string_view text, std::string_view part) {
  return text.find(part) != std::string_view::npos;
}

// Nodes are ordered oldest first, so the search runs from the back. The result points into the
// caller's nodes and is valid only as long as they are; it is null when there is no perception.
const context::Node* NewestPerception(std::span<const context::Node> nodes) {
  for (auto it = nodes.rbegin(); it != nodes.rend(); ++it) {
    if (it->node_type == "perception") return &*it;
  }
  return nullptr;
}

// Picks the text of a node for the auto-recall prompt from keys that depend on the node type. An
// empty result makes FormatAutoRecallNearby leave the node out.
std::string AutoRecallNodeText(const context::Node& n) {
  const auto& c = n.content;
  if (n.node_type == "summary") return FirstNodeString(c, {"text", "summary", "content"});
  if (n.node_type == "thinking") {
    std::string t = FirstNodeString(c, {"text", "full_text", "content"});
    // Maintenance and system notes are the program's own entries among the thoughts; they are
    // dropped so that they do not steer the memory query.
    if (IsMaintenanceText(t) || t.starts_with("[系统]")) return "";
    return t;
  }
  if (n.node_type == "perception" || n.node_type == "transmission") {
    return FirstNodeString(c, {"content", "text", "message"});
  }
  if (n.node_type == "tool_result") {
    std::string t = FirstNodeString(c, {"result", "summary", "error"});
    if (!t.empty()) return t;
    // A tool result without text still leaves its tool name as a trace of what the chain was
    // doing.
    std::string name = FirstNodeString(c, {"tool_name"});
    return name.empty() ? "" : "tool=" + name;
  }
  return FirstNodeString(c, {"text", "content", "message", "summary"});
}

}  // namespace

// ---- Before-think recall ----

bool SuppressBeforeThinkMemory(std::span<const context::Node> nodes) {
  const context::Node* p = NewestPerception(nodes);
  if (p == nullptr) return false;
  const std::string text = FirstNodeString(p->content, {"content", "text", "message"});
  if (text.empty()) return false;
  // Words that ask about the past are tested first and win over everything below: "继续上次的" also
  // contains "继续", which alone would suppress the recall, but "上次" keeps it.
  for (const char* k : {"上次", "以前", "历史", "回忆"}) {
    if (Contains(text, k)) return false;
  }
  const std::string lower = utf8::ToLower(text);
  if (Contains(lower, "last time") || Contains(lower, "previous")) return false;
  for (const char* k : {"刚刚", "刚才", "当前", "现在", "继续", "好了", "为什么", "怎么"}) {
    if (Contains(text, k)) return true;
  }
  // A short message is taken as part of the running talk. The length is in characters, not bytes:
  // "好的" counts as 2, although it takes 6 bytes in UTF-8.
  return utf8::RuneCount(text) <= 12;
}

// Builds the search text from recent messages, with thoughts filling the places left over. The
// three kinds are kept apart so that perceptions come first, then transmissions, then thoughts,
// whatever their order in the chain.
std::string BuildRecallQuery(std::span<const context::Node> nodes) {
  std::vector<std::string> perceptions, transmissions, thinking;
  for (auto it = nodes.rbegin(); it != nodes.rend(); ++it) {
    const auto& n = *it;
    if (n.node_type == "perception" || n.node_type == "transmission") {
      std::string t = FirstNodeString(n.content, {"content", "text", "message"});
      if (!t.empty()) {
        bool is_p = n.node_type == "perception";
        (is_p ? perceptions : transmissions).push_back(utf8::TruncateRunes(t, is_p ? 200 : 100));
      }
    } else if (n.node_type == "thinking") {
      std::string t = FirstNodeString(n.content, {"text"});
      if (!t.empty() && !IsMaintenanceText(t) && !t.starts_with("[系统]")) {
        thinking.push_back(utf8::TruncateRunes(t, 150));
      }
    }
    // Only messages count toward this limit; thoughts met on the way are collected without one,
    // and the choice below limits the total to five pieces.
    if (perceptions.size() + transmissions.size() >= 5) break;
  }
  std::vector<std::string> picked;
  for (auto* list : {&perceptions, &transmissions, &thinking}) {
    // Collected newest first; taken oldest first.
    for (auto it = list->rbegin(); it != list->rend() && picked.size() < 5; ++it) {
      picked.push_back(*it);
    }
  }
  std::string q;
  for (size_t i = 0; i < picked.size(); ++i) q += (i ? " " : "") + picked[i];
  // Five perceptions of 200 characters would give 1004 with their spaces, so the joined text needs
  // a limit of its own.
  return utf8::TruncateRunes(q, 500);
}

// Looks only at the newest perception and does not search further back when that one has no user.
// An id that is not a UUID becomes empty, which makes the auto-recall round search without a user.
std::string ExtractRecentUserID(std::span<const context::Node> nodes) {
  const context::Node* p = NewestPerception(nodes);
  if (p == nullptr) return "";
  std::string id = FirstNodeString(p->content, {"user_id"});
  return ParseUUID(id) ? id : "";
}

// Returns the memory text for the next prompt, or an empty string when there is no memory system
// or the recall is suppressed. The last result is kept in the chain's run state and used again
// while query, newest sequence and user are unchanged and it is recent enough.
std::string Brain::RecallMemory(const Context& ctx, ChainRunState& s,
                                std::span<const context::Node> nodes) {
  memory::MemorySystem* mem = Memory();
  if (mem == nullptr) return "";
  const int64_t seq = nodes.empty() ? 0 : nodes.back().sequence;
  const std::string user = ExtractRecentUserID(nodes);
  // Steady time, so setting the system clock neither extends nor ends the life of a cached recall.
  const auto now = clock_->SteadyNow();
  if (SuppressBeforeThinkMemory(nodes)) {
    // The old summary is cleared here, so a later call that is not suppressed cannot reuse it and
    // has to search again.
    s.mem_cache_summary.clear();
    s.mem_cache_query.clear();
    s.mem_cache_last_seq = seq;
    s.mem_cache_user_id = user;
    s.mem_cache_at = now;
    return "";
  }
  const std::string query = BuildRecallQuery(nodes);
  // The sequence is compared too, because a new node may leave the query text unchanged. An empty
  // summary is never a hit, so a recall that found nothing is repeated on the next call.
  if (query == s.mem_cache_query && seq == s.mem_cache_last_seq && user == s.mem_cache_user_id &&
      !s.mem_cache_summary.empty() && now - s.mem_cache_at <= kRecallCacheFor) {
    return s.mem_cache_summary;
  }
  memory::MemoryContext mc = mem->BeforeThink(ctx, query, user);
  s.mem_cache_query = query;
  s.mem_cache_last_seq = seq;
  s.mem_cache_user_id = user;
  s.mem_cache_at = now;
  s.mem_cache_summary = memory::FormatForPrompt(&mc);
  return s.mem_cache_summary;
}

// ---- Auto-recall ----

std::chrono::milliseconds AutoRecallMinInterval(int64_t ms) {
  return std::chrono::milliseconds(std::clamp<int64_t>(ms, 200, 60000));
}

// The value is limited while it still has 64 bits, so a huge setting becomes 50 rather than
// overflowing in the conversion to int.
int AutoRecallNearbyLimit(int64_t n) {
  return static_cast<int>(std::clamp<int64_t>(n, 1, 50));
}

// Writes entries such as "[seq=63 type=thinking] text", each text cut to 240 characters. If no
// node has usable text the result is empty, and the round then ends before any model call.
std::string FormatAutoRecallNearby(std::span<const context::Node> nodes) {
  std::string out;
  for (const auto& n : nodes) {
    std::string t = AutoRecallNodeText(n);
    if (t.empty()) continue;
    out += fmt::format("[seq={} type={}] {}\n", n.sequence, n.node_type,
                       utf8::TruncateRunes(t, 240));
  }
  return utf8::TrimSpaceCopy(out);
}

// Gives an empty string when neither source has anything to show, which the round takes as
// "nothing found". The cognition pointer may be null.
std::string FormatAutoRecallHits(const std::vector<memory::MemoryRecallResult>& episodic,
                                 const memory::CognitionContext* cognition) {
  std::vector<std::string> blocks;
  std::string lines;
  for (size_t i = 0; i < episodic.size() && i < 12; ++i) {
    std::string content = utf8::TrimSpaceCopy(episodic[i].content);
    if (content.empty()) continue;
    std::string user = episodic[i].user_name.empty() ? "" : " @" + episodic[i].user_name;
    // The number is the position in the results, so a blank entry leaves a gap: with three results
    // and the second one blank, the lines are E1 and E3. Blank entries also use up one of the 12
    // places.
    lines += (lines.empty() ? "" : "\n") +
             fmt::format("- [E{}]{} {}", i + 1, user, utf8::TruncateRunes(content, 280));
  }
  if (!lines.empty()) blocks.push_back("情景记忆：\n" + lines);
  if (cognition != nullptr && !cognition->context_lines.empty()) {
    std::string c = "认知：";
    for (size_t i = 0; i < cognition->context_lines.size() && i < 12; ++i) {
      c += "\n" + cognition->context_lines[i];
    }
    blocks.push_back(std::move(c));
  }
  std::string out;
  for (size_t i = 0; i < blocks.size(); ++i) out += (i ? "\n\n" : "") + blocks[i];
  return out;
}

bool Brain::AutoRecallRunning(const std::string& chain_id) {
  std::lock_guard l(auto_recall_mu_);
  return auto_recall_cancels_.count(chain_id) != 0;
}

// May be called repeatedly for a chain: it starts a loop only if the feature is on, the chain is
// not idle and none is registered. The entry in the cancel map is what marks a chain as having a
// loop.
void Brain::EnsureAutoRecall(const std::string& chain_id) {
  if (chain_id.empty() || chain_id == kNilUUID || o_.cfg == nullptr) return;
  if (!o_.cfg->GetBool(Context::Background(), "brain.auto_recall.enabled", false)) return;
  if (states_.Get(chain_id)->IsIdle()) return;
  std::unique_lock l(auto_recall_mu_);
  // The check and the insertion below happen under one lock, so two callers at the same moment
  // cannot both start a loop for the chain.
  if (auto_recall_cancels_.count(chain_id) != 0) return;
  auto [actx, cancel] = WithCancel(Context::Background());
  auto_recall_cancels_[chain_id] = cancel;
  // Released before the work is handed over, since both the end of the loop and the failure path
  // below take this mutex again.
  l.unlock();
  bool started = GoWork("brain.auto_recall", [this, actx = actx, cancel = cancel,
                                              chain_id](const Context& task_ctx) {
    // The end of the run's task group ends the loop too, so a loop started while the run was
    // ending never outlives the join of that group.
    uint64_t on_end = task_ctx.OnCancel([cancel] { cancel(); });
    RunAutoRecallLoop(actx, cancel, chain_id);
    // Once the loop is over, its callback must not stay behind on the run's context, which other
    // tasks share.
    task_ctx.RemoveCallback(on_end);
  });
  // A loop that never ran cannot remove its own entry. If the entry stayed, the chain would count
  // as having a loop and later calls would do nothing.
  if (!started) {
    cancel();
    std::lock_guard g(auto_recall_mu_);
    auto_recall_cancels_.erase(chain_id);
  }
}

// Repeats rounds until it is cancelled, the run stops, the feature is switched off, or the chain
// goes idle, inactive or missing. Settings are read anew on each turn, so changes apply without a
// restart of the loop.
void Brain::RunAutoRecallLoop(const Context& ctx, CancelFunc cancel, const std::string& chain_id) {
  // Its destructor runs on every way out, including after a caught exception, and removes the map
  // entry so that EnsureAutoRecall can start a new loop. It holds a reference to the chain id,
  // which is valid because the object lives inside this call.
  struct Finish {
    Brain* b;
    CancelFunc cancel;
    const std::string& id;
    ~Finish() {
      cancel();
      {
        std::lock_guard l(b->auto_recall_mu_);
        b->auto_recall_cancels_.erase(id);
      }
      b->log_.Info("auto_recall.loop_stopped", {{"chain_id", id}});
    }
  } finish{this, cancel, chain_id};
  try {
    log_.Info("auto_recall.loop_started", {{"chain_id", chain_id}});
    // Lower than the 0 used for an empty chain, so the first turn always runs a round.
    int64_t last = -1;
    while (true) {
      if (ctx.Done() || IsStopSignalled()) return;
      if (o_.cfg == nullptr || !o_.cfg->GetBool(ctx, "brain.auto_recall.enabled", false)) return;
      auto s = states_.Get(chain_id);
      if (s->IsIdle()) return;
      if (o_.chains == nullptr) return;
      // A failed read of the chain does not end the loop; a missing or inactive chain does.
      auto chain = o_.chains->GetChain(ctx, chain_id);
      if (chain && chain->status != "active") return;
      if (!chain && chain.error().Is(db::kRecordNotFound)) return;
      const auto pause = AutoRecallMinInterval(CfgInt(ctx, "brain.auto_recall.min_interval_ms", 2000));
      const int limit = AutoRecallNearbyLimit(CfgInt(ctx, "brain.auto_recall.nearby_nodes", 12));
      auto nodes = o_.chains->GetLatestVisibleNodes(ctx, chain_id, limit);
      if (!nodes) {
        log_.Warn("auto_recall.nodes_failed", {{"chain_id", chain_id}, {"err", nodes.error()}});
        if (!ctx.WaitFor(pause)) return;
        continue;
      }
      const int64_t seq = nodes->empty() ? 0 : nodes->back().sequence;
      // Nothing new since the last successful round, so the model calls are saved and the loop
      // only waits.
      if (seq == last) {
        if (!ctx.WaitFor(pause)) return;
        continue;
      }
      const auto began = std::chrono::steady_clock::now();
      auto st = RunAutoRecallRound(ctx, *s, *nodes, seq, chain_id);
      if (!st) {
        // A failure caused by cancelling is expected and is not logged.
        if (ctx.Done()) return;
        log_.Warn("auto_recall.round_failed",
                  {{"chain_id", chain_id}, {"seq", seq}, {"err", st.error()}});
      } else {
        // Set only after success, so a failed round is tried again for the same newest node after
        // the pause.
        last = seq;
      }
      // The interval counts from the start of a round: with a pause of 2000 ms, a round of 1500 ms
      // is followed by a wait of 500 ms, and a round of 3 s by none.
      auto left = pause - (std::chrono::steady_clock::now() - began);
      if (left > 0ns && !ctx.WaitFor(std::chrono::duration_cast<std::chrono::nanoseconds>(left))) {
        return;
      }
      if (ctx.Done()) return;
    }
  } catch (const std::exception& e) {
    ReportPanic("brain.auto_recall", e.what());
  } catch (...) {
    ReportPanic("brain.auto_recall", "unknown exception");
  }
}

// Sends one system and one user message and returns the trimmed answer. An empty answer is not an
// error; both callers read it as "nothing to recall".
Result<std::string> Brain::AutoRecallComplete(const Context& ctx, std::string_view purpose,
                                              int max_tokens, std::string system,
                                              std::string user, const std::string& chain_id) {
  std::vector<llm::ModelMessage> msgs = {
      llm::ModelMessage{.role = "system", .content = std::move(system)},
      llm::ModelMessage{.role = "user", .content = std::move(user)}};
  MAVREL_ASSIGN_OR_RETURN(auto answer,
                          o_.llm->Complete(ctx, purpose, msgs,
                                           {llm::WithTemperature(0.2), llm::WithMaxTokens(max_tokens),
                                            llm::WithChainContext(chain_id, "")}));
  return utf8::TrimSpaceCopy(answer.content);
}

// Turns nearby nodes into a query, the query into hits and the hits into a short reminder, with a
// model call at the first and last step. When a step yields nothing, the old reminder is cleared
// and the round counts as done, so it is not repeated until a new node arrives. A returned failure
// leaves the old reminder in place and leads to another try.
Status Brain::RunAutoRecallRound(const Context& ctx, ChainRunState& s,
                                 std::span<const context::Node> nodes, int64_t seq,
                                 const std::string& chain_id) {
  if (o_.llm == nullptr) return Fail("llm unavailable");
  memory::MemorySystem* mem = Memory();
  if (mem == nullptr) return Fail("memory unavailable");
  const std::string nearby = FormatAutoRecallNearby(nodes);
  if (utf8::TrimSpaceCopy(nearby).empty()) {
    s.ClearAutoRecall();
    return OK();
  }
  auto query = AutoRecallComplete(
      ctx, "auto_recall_query", 256,
      "你是 Mavrel 的自动记忆召回查询生成器。根据当前思维链附近节点，生成一条详细、可检索的记忆查询。\n"
      "\n"
      "要求：\n"
      "1. 只输出最终 query 文本，不要解释、不要 JSON、不要前后缀。\n"
      "2. query 要具体：包含当前任务/话题、用户偏好/约定/决定/点子相关线索，便于情景与认知检索。\n"
      "3. 优先浮出“现在可能需要”的记忆线索，而不是空泛关键词。\n"
      "4. 用中文为主，必要时混用英文专有名词。\n"
      "5. 控制在 30–120 个字左右。",
      "当前附近思维链节点：\n" + nearby + "\n\n请生成详细 recall query：", chain_id);
  if (!query) return Fail(Wrap(query.error(), "query"));
  if (query->empty()) {
    s.ClearAutoRecall();
    return OK();
  }
  // Zero and negative settings mean the default here, so a limit of 0 gives 8 results and does not
  // switch the search off.
  auto top_k = [&](const char* key, int64_t fb) {
    int64_t v = CfgInt(ctx, key, fb);
    return static_cast<int>(v <= 0 ? fb : v);
  };
  const int episodic_k = top_k("brain.auto_recall.episodic_top_k", 8);
  const int cognition_k = top_k("brain.auto_recall.cognition_top_k", 8);
  const int depth = top_k("brain.auto_recall.cognition_max_depth", 2);
  const std::string user = ExtractRecentUserID(nodes);
  auto backends = mem->Backends();
  std::vector<memory::MemoryRecallResult> episodic;
  // Either backend may be absent; its part of the hits then stays empty and the other one still
  // counts. With a known user, the episodic search is given that user's id.
  if (backends->Episodic != nullptr) {
    episodic = user.empty() ? backends->Episodic->Recall(ctx, *query, episodic_k)
                            : backends->Episodic->SearchEpisodic(ctx, user, *query, episodic_k);
  }
  std::optional<memory::CognitionContext> cognition;
  if (backends->Cognition != nullptr) {
    cognition = backends->Cognition->SearchCognition(ctx, *query, cognition_k, depth);
  }
  const std::string hits = FormatAutoRecallHits(episodic, cognition ? &*cognition : nullptr);
  if (utf8::TrimSpaceCopy(hits).empty()) {
    s.ClearAutoRecall();
    return OK();
  }
  auto reminder = AutoRecallComplete(
      ctx, "auto_recall_refine", 512,
      "你是 Mavrel 的自动记忆精炼器。把检索结果压成「现在需要的记忆」候选提醒。\n"
      "\n"
      "要求：\n"
      "1. 只输出精炼后的记忆提醒正文，不要解释过程，不要 JSON。\n"
      "2. 这是灵机一动式候选提醒，不硬塞：用简短条目列出可能有用的用户偏好/约定/决定/点子/相关事实。\n"
      "3. 事实只能源自检索结果；不确定就略过，不要编造。\n"
      "4. 优先与当前附近上下文最相关的 3–8 条；每条一行，简洁。\n"
      "5. 若检索结果都不相关，输出空字符串。\n"
      "6. 不要写成命令，不要要求模型必须遵守；语气像“也许可以想起…”。",
      "当前附近上下文：\n" + nearby + "\n\n召回 query：\n" + *query + "\n\n检索结果：\n" + hits +
          "\n\n请精炼成现在需要的记忆提醒：",
      chain_id);
  if (!reminder) return Fail(Wrap(reminder.error(), "refine"));
  // The instructions ask for an empty answer when no hit is relevant, so this is a normal outcome
  // and removes a reminder that no longer fits.
  if (reminder->empty()) {
    s.ClearAutoRecall();
    return OK();
  }
  // The reminder is stored with its query and the sequence of the newest node it was built from,
  // which ties it to a point in the chain.
  s.SetAutoRecall(*reminder, *query, seq);
  log_.Info("auto_recall.buffer_updated", {{"chain_id", chain_id},
                                           {"seq", seq},
                                           {"query_len", query->size()},
                                           {"text_len", reminder->size()}});
  return OK();
}

}  // namespace mavrel::brain
