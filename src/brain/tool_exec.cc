// Tool-call execution: preparation, tool_call / tool_result / transmission nodes, and the
// background task that runs a batch group by group.
#include <algorithm>
#include <atomic>
#include <cerrno>
#include <functional>
#include <mutex>
#include <set>
#include <system_error>
#include <thread>

#include <fmt/format.h>

#include "src/base/gofmt.h"
#include "src/base/json.h"
#include "src/base/utf8.h"
#include "src/brain/brain.h"
#include "src/brain/run_handles.h"
#include "src/context/chain_store.h"
#include "src/llm/call_objects.h"
#include "src/tools/registry.h"

namespace mavrel::brain {

struct Brain::PreparedCall {
  llm::ToolCall call;
  nlohmann::json args = nlohmann::json::object();
  std::optional<tools::ToolResult> result;
  std::vector<std::string> knowledge_node_ids;
  std::optional<std::string> tool_call_node_id;
  // The chain's follow-up version once the batch was handed over.
  uint64_t batch_version = 0;
  // The tool returned after the brain had gone: nothing more is done for the call.
  bool abandoned = false;
  // The tool ran: the call was neither refused (its arguments, the chain's limits, a dropped
  // send, a hook, a disabled tool, the tool itself) nor failed before it could run (an unknown
  // tool, no thread).
  bool ran = false;
  // Shared by the calls of one batch: the calls not completed yet, whether one ran, and what
  // each did (its name, arguments and result), by its place in the batch.
  struct Tally {
    std::atomic<size_t> left{0};
    std::atomic<bool> ran{false};
    std::mutex mu;
    std::vector<std::string> outcomes;  // guarded by mu
  };
  std::shared_ptr<Tally> tally;
  size_t place = 0;  // in the batch
};

namespace {

// What one call did, for telling a batch that repeats the one before it.
std::string CallOutcome(const std::string& name, const nlohmann::json& args,
                        const std::optional<tools::ToolResult>& result) {
  std::string out = name + '\x1f' + args.dump() + '\x1f';
  if (result) {
    out += result->success ? "ok" : "failed";
    out += '\x1f' + result->output + '\x1f' + result->error;
  }
  return out;
}

bool ReservedName(const std::string& lower) {
  static const std::set<std::string> kReserved = {
      "args",       "node",      "payload",     "thinking",    "arguments",     "assistant",
      "tool_call",  "parameters", "tool_group", "tool_result", "assistant_turn"};
  return kReserved.count(lower) != 0;
}

std::string RecoverFromValue(const nlohmann::json& v);

std::string PlausibleOrEmpty(const std::string& s) {
  std::string t(utf8::TrimSpace(s));
  return IsPlausibleBrainToolName(t) ? t : "";
}

std::string RecoverFromValue(const nlohmann::json& v) {
  if (v.is_string()) {
    std::string t(utf8::TrimSpace(v.get<std::string>()));
    if (IsPlausibleBrainToolName(t)) return t;
    if (!t.empty() && (t[0] == '{' || t[0] == '[' || t[0] == '"')) {
      auto parsed = mavrel::json::Parse(t);
      if (parsed) return RecoverFromValue(*parsed);
    }
    return "";
  }
  if (v.is_array()) {
    for (const auto& e : v) {
      if (auto r = RecoverFromValue(e); !r.empty()) return r;
    }
    return "";
  }
  if (v.is_object()) {
    if (v.contains("function") && v["function"].is_object()) {
      const auto& f = v["function"];
      if (f.contains("name")) {
        if (auto r = PlausibleOrEmpty(gofmt::FormatValue(f["name"])); !r.empty()) return r;
      }
      if (f.contains("arguments")) {
        if (auto r = RecoverFromValue(f["arguments"]); !r.empty()) return r;
      }
    }
    for (const char* k : {"tool_name", "name", "tool", "toolName", "action"}) {
      if (!v.contains(k)) continue;
      const auto& x = v[k];
      if (auto r = PlausibleOrEmpty(x.is_string() ? x.get<std::string>() : gofmt::FormatValue(x));
          !r.empty()) {
        return r;
      }
    }
    if (v.contains("tool_calls") && v["tool_calls"].is_array()) {
      for (const auto& e : v["tool_calls"]) {
        if (auto r = RecoverFromValue(e); !r.empty()) return r;
      }
    }
    for (const char* k : {"arguments", "args", "parameters", "payload"}) {
      if (v.contains(k)) {
        if (auto r = RecoverFromValue(v[k]); !r.empty()) return r;
      }
    }
    return "";
  }
  if (v.is_null()) return "";
  return PlausibleOrEmpty(gofmt::FormatValue(v));
}

}  // namespace

bool IsPlausibleBrainToolName(std::string_view text) {
  std::string t(utf8::TrimSpace(text));
  if (t.empty() || ReservedName(utf8::ToLower(t))) return false;
  for (char c : t) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
              c == '_' || c == '-' || c == '.';
    if (!ok) return false;
  }
  return true;
}

std::string RecoverBrainToolName(const nlohmann::json& args, const std::string& raw) {
  std::string r = RecoverFromValue(args);
  if (r.empty() && !raw.empty()) {
    auto parsed = mavrel::json::Parse(raw);
    if (parsed) r = RecoverFromValue(*parsed);
  }
  return r;
}

std::string FirstStringArg(const nlohmann::json& args, const std::string& key) {
  if (!args.is_object() || !args.contains(key) || args[key].is_null()) return "";
  const auto& v = args[key];
  return v.is_string() ? v.get<std::string>() : gofmt::FormatValue(v);
}

bool IsDeduplicatedToolResult(const std::optional<tools::ToolResult>& r) {
  if (!r || !r->success || !r->data.is_object() || !r->data.contains("deduplicated")) return false;
  const auto& d = r->data["deduplicated"];
  if (d.is_boolean()) return d.get<bool>();
  if (d.is_string()) {
    std::string s = utf8::ToLower(utf8::TrimSpace(d.get<std::string>()));
    return s == "1" || s == "y" || s == "true" || s == "yes";
  }
  return false;
}

// Second and later send_message calls to one destination in a batch. They are not run; the
// caller records a result telling the model that they were dropped.
static std::string SendKey(const llm::ToolCall& c) {
  if (c.args.is_object()) {
    return FirstStringArg(c.args, "platform") + "|" + FirstStringArg(c.args, "chat_id") + "|" +
           FirstStringArg(c.args, "target");
  }
  return c.args_raw;
}

std::vector<llm::ToolCall> DedupSendMessages(const std::vector<llm::ToolCall>& calls) {
  if (calls.size() < 2) return calls;
  std::set<std::string> seen;
  std::vector<llm::ToolCall> out;
  for (const auto& c : calls) {
    if (c.name == "send_message" && !seen.insert(SendKey(c)).second) continue;
    out.push_back(c);
  }
  return out;
}

std::vector<std::vector<llm::ToolCall>> GroupToolCalls(const std::vector<llm::ToolCall>& calls) {
  std::vector<std::vector<llm::ToolCall>> groups;
  for (const auto& c : calls) {
    if (!c.parallel_group.empty() && !groups.empty() &&
        groups.back().front().parallel_group == c.parallel_group) {
      groups.back().push_back(c);
    } else {
      groups.push_back({c});
    }
  }
  return groups;
}

bool Brain::IsUsableToolName(const std::string& name) {
  if (o_.tools != nullptr) return o_.tools->Get(name) != nullptr;
  return IsPlausibleBrainToolName(name);
}

llm::ToolCall Brain::NormalizeBrainToolCall(const llm::ToolCall& call) {
  llm::ToolCall out = call;
  if (IsUsableToolName(call.name)) return out;
  std::string r = RecoverBrainToolName(call.args, call.args_raw);
  if (!r.empty() && IsUsableToolName(r)) out.name = r;
  return out;
}

Context Brain::ToolExecutionContext(const Context& ctx) {
  if (auto rc = CurrentRunContext()) return *rc;
  return WithoutCancel(ctx);
}

void Brain::PrepareOneToolCall(const Context& ctx, PreparedCall& p, const models::Chain& chain) {
  p.call = NormalizeBrainToolCall(p.call);
  p.args = llm::ParseArgs(p.call);
  if (!p.args.is_object()) p.args = nlohmann::json::object();
  if (o_.tools == nullptr) {
    p.result = tools::Failed("tool registry unavailable");
    return;
  }
  auto [args, knowledge] = CorrectToolArgs(ctx, p.call.name, p.args);
  p.args = args.is_object() ? std::move(args) : nlohmann::json::object();
  p.knowledge_node_ids = std::move(knowledge);
  // A tool that does not exist is named as such, not as one this chain may not see.
  if (o_.tools->Get(p.call.name) == nullptr) {
    p.result = tools::Failed(fmt::format("unknown tool: {}", p.call.name));
    return;
  }
  if (auto refusal = CheckToolAllowedForChain(p.call.name, chain.id)) p.result = *refusal;
}

void Brain::ExecutePreparedToolCall(const Context& ctx, PreparedCall& p,
                                    const models::Chain& chain) {
  if (p.result) return;
  tools::ToolContext tc{.chain_id = chain.id,
                        .caller = "brain",
                        .timeout = 120,
                        .node_id = p.tool_call_node_id.value_or(""),
                        .call_id = p.call.id};
  tools::Tool::Outcome out;
  // A tool may ignore its cancellation and outlast the brain: while it runs, nothing of the
  // brain is used.
  tools::Registry* registry = o_.tools;
  const bool back = Presence::Away([&] {
    try {
      nlohmann::json args = p.args;
      out = registry->Execute(ctx, p.call.name, args, tc);
      // The registry and the tool say whether it did anything: a hook's deny, a disabled tool
      // and a tool that refuses the call itself count as refused like bad arguments.
      p.ran = !out.refused;
    } catch (const std::exception& e) {
      out.result = tools::Failed(fmt::format("tool panicked: {}", e.what()));
    } catch (...) {
      out.result = tools::Failed("tool panicked: unknown exception");
    }
  });
  if (!back) {
    p.abandoned = true;
    return;
  }
  if (!out.result && out.error) {
    out.result = tools::Failed(out.error->message());
  } else if (!out.result) {
    out.result = tools::Failed("nil result");
  }
  p.result = CacheToolResultForContext(ctx, p.call.name, *out.result);
}

void Brain::CompletePreparedToolCall(const Context& ctx, PreparedCall& p, bool idle_only,
                                     const models::Chain& chain) {
  auto s = states_.Get(chain.id);
  // The nodes and state writes of a call that ran are kept even while the run is ending: a
  // stop cancels the tools, not the record of what they did.
  const Context wctx = WithoutCancel(ctx);
  // Whatever the tool does, the chain's count, follow-up and wake-up are restored.
  struct Guard {
    Brain* b;
    const Context& ctx;
    std::shared_ptr<ChainRunState> s;
    bool idle_only;
    uint64_t version;
    const bool& abandoned;
    const PreparedCall& p;
    ~Guard() {
      if (abandoned) return;  // the brain and its chain states are gone
      // Before the count falls, so that the think this batch's end lets through sees it.
      if (p.tally != nullptr) {
        if (p.ran) p.tally->ran = true;
        std::string digest;
        {
          std::lock_guard l(p.tally->mu);
          p.tally->outcomes[p.place] = CallOutcome(p.call.name, p.args, p.result);
          if (p.tally->left.fetch_sub(1) == 1) {
            for (const std::string& o : p.tally->outcomes) digest += o + '\x1e';
          }
        }
        if (!digest.empty()) s->NoteBatchEnded(p.tally->ran, std::hash<std::string>{}(digest));
      }
      int left = s->FinishInFlightToolCall();
      // A refused call is answered like any result: the model hears of it at once.
      if (!idle_only || !p.ran) {
        s->SetPendingFollowup(true);
      } else if (left <= 0 && !s->ClearPendingFollowupIfVersion(version)) {
        // Something arrived for the chain while the idle call ran (a perception or another
        // batch's result): its follow-up stands and the chain leaves the idle mode it just
        // entered, or that input would wait for the next wake-up.
        b->ExitChainIdle(ctx, "new perception", s->chain_id());
      }
      s->Wakeup();
    }
  } guard{this, wctx, s, idle_only, p.batch_version, p.abandoned, p};
  ExecutePreparedToolCall(ctx, p, chain);
  if (p.abandoned) return;
  if (IsDeduplicatedToolResult(p.result)) {
    if (p.tool_call_node_id && o_.chains != nullptr) {
      auto st =
          o_.chains->MarkNodesCompressedWithoutSummary(wctx, chain.id, {*p.tool_call_node_id});
      if (!st) {
        log_.Warn("brain.deduplicated_tool_call_suppress_failed",
                  {{"chain_id", chain.id}, {"tool_name", p.call.name},
                   {"node_id", *p.tool_call_node_id}, {"err", st.error()}});
      }
    }
    return;
  }
  const tools::ToolResult r = p.result.value_or(tools::Failed("nil result"));
  nlohmann::json kids = p.knowledge_node_ids;
  // The call ran: its record waits for a store that is away (the chain meanwhile waits for the
  // call), so that no later think takes it for a call that never answered and makes it again.
  auto node = AppendToolRecord(ctx, {.chain_id = chain.id,
                                           .node_type = "tool_result",
                                           .role = "tool",
                                           .content = {{"call_id", p.call.id},
                                                       {"name", p.call.name},
                                                       {"tool_name", p.call.name},
                                                       {"success", r.success},
                                                       {"output", r.output},
                                                       {"error", r.error},
                                                       {"data", r.data},
                                                       {"knowledge_node_ids", kids}},
                                           .importance_score = r.success ? 0.5 : 0.25});
  if (!node) {
    log_.Warn("brain.tool_result_append_failed",
              {{"chain_id", chain.id}, {"tool_name", p.call.name}, {"err", node.error()}});
  }
  if (r.success && p.call.name == "send_message") {
    std::string chat = FirstStringArg(p.args, "chat_id");
    std::string target = FirstStringArg(p.args, "target");
    auto sent = AppendToolRecord(ctx, {.chain_id = chain.id,
                                       .node_type = "transmission",
                                       .role = "assistant",
                                       .content = {{"platform", FirstStringArg(p.args, "platform")},
                                                   {"target", target.empty() ? chat : target},
                                                   {"chat_id", chat},
                                                   {"content", FirstStringArg(p.args, "text")},
                                                   {"format", FirstStringArg(p.args, "format")},
                                                   {"result", r.data}},
                                       .importance_score = 0.8});
    // The answer closes the episode its perception opened.
    int64_t end = sent ? sent->sequence : (node ? node->sequence : 0);
    FinalizeEpisode(wctx, end, "transmission_sent", chain);
  }
  ScheduleKnowledgeReinforcement(p.knowledge_node_ids, r.success);
}

void Brain::RunPreparedToolCallGroups(const Context& ctx,
                                      std::vector<std::vector<PreparedCall>>& groups,
                                      bool idle_only, const models::Chain& chain) {
  // Once a call came back to a brain that is gone, the rest of the batch is dropped unrun.
  for (auto& g : groups) {
    if (g.size() == 1) {
      CompletePreparedToolCall(ctx, g[0], idle_only, chain);
      if (!Presence::Alive()) return;
      continue;
    }
    // The group's threads each run brain code of their own; this one only waits for them.
    const std::shared_ptr<Life> life = life_;
    const bool back = Presence::Away([&] {
      RunParallelGroup(g.size(), kMaxParallelToolCalls, [&](size_t i) {
        Presence here(life);
        if (!here) return;
        RunGuarded("brain.tool_call", [&] { CompletePreparedToolCall(ctx, g[i], idle_only, chain); });
      }, [&](size_t i, const std::string& why) {
        Presence here(life);
        if (!here) return;
        // The call never ran: it is recorded as failed, and its in-flight count still falls.
        g[i].result = tools::Failed("tool call could not start: " + why);
        RunGuarded("brain.tool_call", [&] { CompletePreparedToolCall(ctx, g[i], idle_only, chain); });
      });
    });
    if (!back) return;
  }
}

size_t RunParallelGroup(size_t count, size_t max_threads, const std::function<void(size_t)>& run,
                        const std::function<void(size_t, const std::string&)>& refuse,
                        const std::function<bool(size_t)>& may_start) {
  std::atomic<size_t> next{0};
  auto worker = [&] {
    for (size_t i = next.fetch_add(1); i < count; i = next.fetch_add(1)) run(i);
  };
  std::vector<std::thread> threads;
  const size_t want = std::min(count, std::max<size_t>(max_threads, 1));
  threads.reserve(want);
  std::string why;
  for (size_t k = 0; k < want; ++k) {
    try {
      if (may_start && !may_start(k)) throw std::system_error(EAGAIN, std::generic_category());
      threads.emplace_back(worker);
    } catch (const std::system_error& e) {
      why = e.what();
      break;
    }
  }
  if (threads.empty()) {
    // Not one thread: every call of the group is answered without running.
    for (size_t i = next.exchange(count); i < count; ++i) refuse(i, why);
    return 0;
  }
  // The threads that did start share the calls between them.
  for (auto& t : threads) t.join();
  return threads.size();
}

Status Brain::ExecuteToolCalls(const Context& ctx, std::vector<llm::ToolCall> calls,
                               const models::Chain& chain, uint64_t seen_version, bool owes_more) {
  auto kept = DedupSendMessages(calls);
  auto s = states_.Get(chain.id);
  Context ectx = ToolExecutionContext(ctx);
  // A repeated send to one destination is not sent, but it still gets a tool_call and a
  // failed tool_result, so the model learns that it was dropped.
  std::vector<llm::ToolCall> dropped;
  {
    size_t ki = 0;
    for (const auto& c : calls) {
      if (ki < kept.size() && kept[ki].id == c.id && kept[ki].name == c.name &&
          kept[ki].args_raw == c.args_raw && kept[ki].args == c.args) {
        ++ki;
      } else {
        dropped.push_back(c);
      }
    }
  }
  const size_t n_dropped = dropped.size();
  std::vector<std::vector<PreparedCall>> groups;
  size_t n = 0;
  std::vector<std::string> recorded;  // the tool_call nodes stored so far
  auto raw_groups = GroupToolCalls(kept);
  for (const auto& d : dropped) raw_groups.push_back({d});
  const size_t first_dropped_group = raw_groups.size() - n_dropped;
  for (size_t gi = 0; gi < raw_groups.size(); ++gi) {
    std::vector<PreparedCall> g;
    for (const auto& c : raw_groups[gi]) {
      PreparedCall p;
      p.call = c;
      if (gi >= first_dropped_group) {
        p.args = llm::ParseArgs(c);
        p.result = tools::Failed(
            "send_message dropped: a send to the same destination is already in this batch");
      } else {
        PrepareOneToolCall(ectx, p, chain);
      }
      nlohmann::json content = {{"name", p.call.name},
                                {"tool_name", p.call.name},
                                {"args", p.args},
                                {"call_id", p.call.id},
                                {"parallel_group", p.call.parallel_group},
                                {"status", "in_progress"},
                                {"knowledge_node_ids", p.knowledge_node_ids}};
      auto node =
          o_.chains->AppendNode(WithoutCancel(ectx), {.chain_id = chain.id,
                                                      .node_type = "tool_call",
                                                      .role = "assistant",
                                                      .content = content,
                                                      .importance_score = p.result ? 0.3 : 0.5});
      if (node) {
        NoteStoreWritten();
        p.tool_call_node_id = node->id;
        recorded.push_back(node->id);
      } else {
        log_.Warn("brain.tool_call_append_failed",
                  {{"chain_id", chain.id}, {"tool_name", p.call.name}, {"err", node.error()}});
        if (context::IsStoreUnavailable(node.error())) {
          // A call runs only once it is recorded: with the store away nothing of the batch
          // runs (a reply sent now would be sent again by the think that finds no trace of
          // it). The calls already recorded drop out of sight where the store lets them;
          // the follow-up stays, and the loop asks again once the store is back.
          NoteStoreFailure(node.error());
          if (!recorded.empty()) {
            (void)o_.chains->MarkNodesCompressedWithoutSummary(WithoutCancel(ectx), chain.id,
                                                               recorded);
          }
          return Fail(node.error());
        }
        // The store refused this record alone: the call does not run and its result says so.
        if (!p.result) {
          p.result = tools::Failed("tool call not run: it could not be recorded: " +
                                   node.error().message());
        }
      }
      g.push_back(std::move(p));
      ++n;
    }
    groups.push_back(std::move(g));
  }
  if (n == 0) return OK();
  // A chain that owes messages its think was not shown does not rest on them: the batch's
  // end leaves the follow-up that shows them.
  bool idle_only = std::all_of(kept.begin(), kept.end(),
                               [](const auto& c) {
                                 return c.name == "idle_mode" || c.name == "set_idle_mode";
                               }) &&
                   !kept.empty() && !owes_more;
  s->AddInFlightToolCalls(static_cast<int>(n));
  const uint64_t version = s->RaiseFollowupSince(seen_version);
  auto tally = std::make_shared<PreparedCall::Tally>();
  tally->left = n;
  tally->outcomes.resize(n);
  size_t place = 0;
  for (auto& g : groups) {
    for (auto& p : g) {
      p.batch_version = version;
      p.tally = tally;
      p.place = place++;
    }
  }
  auto shared = std::make_shared<std::vector<std::vector<PreparedCall>>>(std::move(groups));
  auto body = [this, ectx, shared, idle_only, chain](const Context&) {
    RunPreparedToolCallGroups(ectx, *shared, idle_only, chain);
  };
  bool started = GoWork("brain.tool_batch", body);
  if (!started) {
    // No task may run any more (shutdown): release the chain so that it never waits forever.
    for (size_t i = 0; i < n; ++i) s->FinishInFlightToolCall();
    s->Wakeup();
  }
  return OK();
}

}  // namespace mavrel::brain
