// The timeline mirror: nodes appended to a bound chain become the conversation's status line.
// The bus's dispatcher only queues; one worker does the network calls, in arrival order.
#include <utility>

#include "src/base/json.h"
#include "src/base/task.h"
#include "src/base/utf8.h"
#include "src/plugins/mavrelim/plugin.h"
#include "src/plugins/runtime_console.h"

namespace mavrel::plugins::mavrelim {

using namespace ::mavrel::utf8;  // NOLINT

using nlohmann::json;

namespace {

// Added after the cut, so a shortened text runs 13 code points past its limit: a limit of 220
// gives up to 233.
constexpr char kTruncated[] = "\n\n[truncated]";
constexpr char kSeparator[] = " \xC2\xB7 ";  // space, U+00B7, space

std::string TextOf(const json& o, const char* key) {
  if (!o.is_object()) return "";
  auto it = o.find(key);
  return it == o.end() ? std::string() : internal::StringValue(&*it);
}

// The value comes back as stored, with the blanks around it; trimming serves just the test.
std::string FirstNonBlank(const json& o, std::initializer_list<const char*> keys) {
  for (const char* k : keys) {
    std::string v = TextOf(o, k);
    if (!TrimSpace(v).empty()) return v;
  }
  return "";
}

// The first `limit` code points and the marker, when the text is longer.
std::string Cut(std::string_view s, size_t limit) {
  // A limit of 0 turns the cut off.
  if (limit == 0 || RuneCount(s) <= limit) return std::string(s);
  return TruncateRunes(s, limit) + kTruncated;
}

}  // namespace

namespace internal {

// Runs of whitespace become one space and those at either end vanish, because the space is held
// back until the next visible character and is not written before the first: "  a   b " gives "a
// b".
std::string CompactStatusText(std::string_view s, size_t limit) {
  std::string out;
  bool space = false;
  std::string_view in = s;
  while (!in.empty()) {
    auto d = DecodeRune(in);
    // Stepping at least one byte keeps the loop moving when nothing decodes.
    size_t n = d.size == 0 ? 1 : d.size;
    if (d.size != 0 && IsSpace(d.rune)) {
      space = true;
    } else {
      if (space && !out.empty()) out.push_back(' ');
      space = false;
      out.append(in.substr(0, n));
    }
    in.remove_prefix(n);
  }
  return Cut(out, limit);
}

std::string CompactStatusValue(const json& v, size_t limit) {
  if (v.is_string()) return CompactStatusText(v.get_ref<const std::string&>(), limit);
  // Values other than strings are shown as JSON. Null and an empty object count as nothing to
  // show.
  std::string text = ::mavrel::json::Marshal(v);
  if (text == "null" || text == "{}") return "";
  return CompactStatusText(text, limit);
}

std::string SummarizeToolArguments(const json& args) {
  json obj = MapValue(&args);
  // The order is the priority: {"path":"/a","command":"ls"} gives "ls". Blank and non-string
  // values are passed over; with no hit, the arguments are shown as a whole.
  for (const char* key : {"command", "query", "url", "path", "prompt", "task", "text", "action"}) {
    auto it = obj.find(key);
    if (it == obj.end() || !it->is_string()) continue;
    std::string s = CompactStatusText(it->get_ref<const std::string&>(), 180);
    if (!s.empty()) return s;
  }
  return CompactStatusValue(args, 180);
}

// Gives nullopt when the node's type is not mirrored or a thinking node has no text. The text is
// the short line and the detail the longer body, whose final bound is set in ProcessTimelineEvent.
std::optional<imsdk::ConversationStatusUpdate> RenderTimelineStatus(const std::string& node_type,
                                                                    const json& content,
                                                                    const PluginConfig& cfg) {
  std::string tool = FirstNonBlank(content, {"tool_name", "name"});
  if (tool.empty()) tool = "unknown";
  if (node_type == "thinking" && cfg.mirror_thinking) {
    std::string text = FirstNonBlank(content, {"full_text", "text"});
    if (text.empty()) return std::nullopt;
    return imsdk::ConversationStatusUpdate{
        .kind = "thinking", .text = CompactStatusText(text, 220), .detail = text};
  }
  if (node_type == "tool_call" && cfg.mirror_tool_calls) {
    // Redaction works on this copy, so the event stays as it was, and it must come before both the
    // summary and the detail are built. The contains() test is needed because operator[] on a
    // const object requires the key to exist.
    json args = content.is_object() && content.contains("args") ? content["args"] : json();
    // Secrets in the arguments never reach the conversation.
    RedactRuntimeValue(&args, {});
    std::string summary = SummarizeToolArguments(args);
    std::string text = summary.empty() ? tool : tool + kSeparator + summary;
    // Compacting again also folds the line breaks of a marker left by the summary's cut into one
    // space.
    return imsdk::ConversationStatusUpdate{.kind = "tool_call",
                                           .tool_name = tool,
                                           .text = CompactStatusText(text, 220),
                                           .detail = CompactStatusValue(args, 2000)};
  }
  if (node_type == "tool_result" && cfg.mirror_tool_results) {
    // A missing or non-boolean flag counts as success.
    bool success = true;
    if (content.is_object()) {
      if (auto it = content.find("success"); it != content.end() && it->is_boolean()) {
        success = it->get<bool>();
      }
    }
    // Output wins over error, and data is tried when both are blank: {"output":"","error":"boom"}
    // gives "boom".
    std::string outcome = FirstNonBlank(content, {"output", "error"});
    if (outcome.empty() && content.is_object()) {
      if (auto it = content.find("data"); it != content.end() && !it->is_null()) {
        outcome = CompactStatusValue(*it, 2000);
      }
    }
    std::string text;
    if (!outcome.empty()) {
      text = tool + kSeparator + CompactStatusText(outcome, 180);
    } else {
      // Without an outcome the line itself has to tell of the failure; otherwise the success field
      // carries it.
      text = success ? tool : tool + kSeparator + "执行失败";
    }
    return imsdk::ConversationStatusUpdate{.kind = "tool_result",
                                           .tool_name = tool,
                                           .text = text,
                                           .detail = outcome,
                                           .success = success};
  }
  return std::nullopt;
}

}  // namespace internal

void Plugin::EnqueueTimelineEvent(spine::Event event) {
  {
    std::lock_guard l(timeline_mu_);
    // It only feeds status lines: under a slow service the oldest events go first rather than
    // memory growing without end.
    while (timeline_queue_.size() >= kTimelineQueueLimit) timeline_queue_.pop_front();
    timeline_queue_.push_back(std::move(event));
    // Set under timeline_mu_, the mutex the worker waits with, so the wake-up cannot be lost.
    timeline_signal_ = true;
  }
  timeline_cv_.notify_one();
}

// Brings the subscription into line with config_.mirror_timeline and does nothing when they
// already agree. mu_ is not held during the host calls, so a slow host does not block other users
// of the plugin's state.
Status Plugin::UpdateAgentSubscription(const Context& ctx) {
  std::shared_ptr<HostRuntime> host = Host();
  if (!host) return Fail("mavrel runtime is unavailable");
  bool mirror;
  std::string sub;
  {
    std::shared_lock l(mu_);
    mirror = config_.mirror_timeline;
    sub = agent_subscription_;
  }
  if (mirror && sub.empty()) {
    // The callback must not keep the plugin alive; events that arrive after its end are dropped.
    std::weak_ptr<Plugin> weak = weak_from_this();
    // On failure agent_subscription_ stays empty, so a later call tries again.
    MAVREL_ASSIGN_OR_RETURN(
        std::string id,
        host->SubscribeAgentEvents(ctx, "chain.node.appended",
                                   [weak](const Context&, const spine::Event& ev) -> Status {
                                     if (auto self = weak.lock()) self->EnqueueTimelineEvent(ev);
                                     return OK();
                                   }));
    std::unique_lock l(mu_);
    agent_subscription_ = id;
  } else if (!mirror && !sub.empty()) {
    host->UnsubscribeAgentEvents(ctx, sub);
    std::unique_lock l(mu_);
    agent_subscription_.clear();
  }
  return OK();
}

void Plugin::StartTimelineWorker() {
  auto task = std::make_shared<Task>();
  auto [ctx, cancel] = WithCancel(Context::Background());
  task->cancel = cancel;
  {
    std::unique_lock l(mu_);
    // A repeated call ends here, before a second thread is started.
    if (timeline_task_) return;
    timeline_task_ = task;
  }
  {
    std::lock_guard l(timeline_mu_);
    // Set in advance so that the first pass takes events queued before the worker ran.
    timeline_signal_ = true;
  }
  std::weak_ptr<Plugin> weak = weak_from_this();
  // Taking the lock before the notify closes the gap between the worker's test of ctx.Done() and
  // its sleep. Cancel while a shared_ptr still holds the plugin, or lock() yields null and no
  // wake-up is sent.
  ctx.OnCancel([weak] {
    if (auto self = weak.lock()) {
      std::lock_guard l(self->timeline_mu_);
      self->timeline_cv_.notify_all();
    }
  });
  // The thread uses a plain this, so it must have ended before the plugin is destroyed.
  task->thread = std::thread([this, c = ctx] {
    RunGuarded("plugin.mavrel-im.timeline", [&] { TimelineWorker(c); });
  });
}

void Plugin::TimelineWorker(const Context& ctx) {
  while (!ctx.Done()) {
    {
      std::unique_lock l(timeline_mu_);
      timeline_cv_.wait(l, [&] { return timeline_signal_ || ctx.Done(); });
      // Cleared before the queue is drained: an event arriving meanwhile sets it again and costs
      // at most an empty pass, whereas clearing afterwards could leave that event waiting.
      timeline_signal_ = false;
    }
    while (!ctx.Done()) {
      spine::Event ev;
      {
        // Held just to take one event, so that a slow send does not block EnqueueTimelineEvent.
        std::lock_guard l(timeline_mu_);
        if (timeline_queue_.empty()) break;
        ev = std::move(timeline_queue_.front());
        timeline_queue_.pop_front();
      }
      RunGuarded("plugin.mavrel-im.timeline.event", [&] { ProcessTimelineEvent(ctx, ev); });
      if (options_.on_timeline_event_done) options_.on_timeline_event_done();
    }
  }
}

void Plugin::ProcessTimelineEvent(const Context& ctx, const spine::Event& event) {
  if (event.type != "agent.chain.node.appended") return;
  const json& data = event.data;
  std::string chain_id = TextOf(data, "chain_id");
  std::string node_id = TextOf(data, "node_id");
  std::string node_type = TextOf(data, "node_type");
  json content;
  if (data.is_object()) {
    if (auto it = data.find("content"); it != data.end()) content = internal::MapValue(&*it);
  }
  if (!content.is_object()) content = json::object();
  std::string conv;
  PluginConfig cfg;
  std::shared_ptr<IMClient> client;
  {
    std::unique_lock l(mu_);
    // A node is marked as seen before its chain is looked up, so a repeat is dropped even if the
    // first came while the chain was unbound. Nodes without an id cannot be told apart and go
    // through.
    if (!node_id.empty()) {
      if (seen_nodes_.contains(node_id)) return;
      // Emptying the set bounds its memory; a node repeated after that is shown again.
      if (seen_nodes_.size() >= kSeenNodesLimit) seen_nodes_.clear();
      seen_nodes_.insert(node_id);
    }
    if (auto it = active_conversation_.find(chain_id); it != active_conversation_.end()) {
      conv = it->second;
    }
    // Copies taken under the lock let the send run without mu_, and the shared_ptr keeps the
    // client alive if client_ is replaced.
    cfg = config_;
    client = client_;
  }
  if (conv.empty() || !client || !cfg.mirror_timeline) return;
  auto status = internal::RenderTimelineStatus(node_type, content, cfg);
  if (!status) return;
  // Bounds the raw thinking and output texts. A detail already cut at 2000 comes out the same,
  // since its old marker is cut off and added again.
  if (RuneCount(status->detail) > 2000) status->detail = TruncateRunes(status->detail, 2000) + kTruncated;
  auto [c, cancel] = WithTimeout(ctx, std::chrono::seconds(10));
  Status st = client->UpdateConversationStatus(c, conv, *status);
  cancel();
  // A failed send is logged and not retried.
  if (!st) {
    LogEvent("warn", "mavrel_im.status_send_failed",
             {{"chain_id", chain_id}, {"conversation_id", conv}, {"error", st.error().message()}});
  }
}

}  // namespace mavrel::plugins::mavrelim
