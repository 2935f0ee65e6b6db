/*
 * Folds a chain's nodes one by one into the set of messages still waiting for an answer. Apply
 * adds a perception unless a threshold already covers its sequence; thinking nodes, transmissions
 * and idle calls raise the thresholds and release what they cover. The rest threshold holds for
 * the whole chain, the answered one for a single platform and chat, and the seen one only for
 * messages that name no chat. Apply and Snapshot take the mutex, and the private methods keep
 * waiting_ in step with its two indexes, by_chat_ and without_chat_.
 */
#include "src/context/owed.h"

#include <algorithm>

#include "src/config/defaults.h"

namespace mavrel::context {
namespace {

using nlohmann::json;

// Thinking nodes kept for telling what a later answer covers: a chain thinks again only once
// the calls of its last think are done, so an answer follows one of the last few.
constexpr size_t kThinksKept = 256;

// A value that is not a string comes back as its JSON text, so an integer chat_id 42 reads as
// "42"; missing and null both read as empty.
std::string TextField(const Node& n, const char* key) {
  if (!n.content.is_object()) return "";
  auto it = n.content.find(key);
  if (it == n.content.end() || it->is_null()) return "";
  return it->is_string() ? it->get<std::string>() : it->dump();
}

std::optional<int64_t> IntOf(const json& v) {
  // The store gives numbers back in floating form.
  if (v.is_number_integer()) return v.get<int64_t>();
  if (v.is_number_float()) return static_cast<int64_t>(v.get<double>());
  return std::nullopt;
}

bool TruthyArg(const json& v) {
  if (v.is_boolean()) return v.get<bool>();
  if (v.is_string()) {
    const std::string& s = v.get_ref<const std::string&>();
    return s == "true" || s == "1" || s == "yes";
  }
  if (v.is_number()) return v.get<double>() != 0;
  return false;
}

// A call that puts the chain to rest.
bool IsIdleCall(const Node& n) {
  if (n.node_type != "tool_call" || !n.content.is_object()) return false;
  const std::string name = TextField(n, "name");
  if (name != "idle_mode" && name != "set_idle_mode") return false;
  auto args = n.content.find("args");
  if (args == n.content.end() || !args->is_object()) return false;
  // The first key present decides: enabled=false with idle=true is not an idle call.
  for (const char* key : {"enabled", "idle"}) {
    auto it = args->find(key);
    if (it != args->end()) return TruthyArg(*it);
  }
  return false;
}

// Content without a usable tool_calls array counts as calling no tool, so Apply treats such a
// think as a rest.
bool CalledNoTool(const Node& thinking) {
  if (!thinking.content.is_object()) return true;
  auto it = thinking.content.find("tool_calls");
  return it == thinking.content.end() || !it->is_array() || it->empty();
}

const config::ConfigDefault& ProtectedRecentDeclaration() {
  static const config::ConfigDefault decl = [] {
    const config::DefaultMap brain = config::BrainDefaults();
    auto it = brain.find(kProtectedRecentKey);
    return it != brain.end() ? it->second : config::IntSetting(5).Min(1);
  }();
  return decl;
}

}  // namespace

int64_t ProtectedRecentDefault() {
  const json& v = ProtectedRecentDeclaration().value;
  return v.is_number() ? v.get<int64_t>() : 5;
}

int64_t ProtectedRecentFloor() {
  const auto& min = ProtectedRecentDeclaration().rule.minimum;
  return min ? static_cast<int64_t>(*min) : 0;
}

int64_t BoundProtectedRecent(int64_t stored) { return std::max(stored, ProtectedRecentFloor()); }

ReplyAddress ReplyAddressOf(const Node& perception) {
  ReplyAddress a;
  a.platform = TextField(perception, "platform");
  if (a.platform.empty()) a.platform = TextField(perception, "source");
  for (const char* key : {"chat_id", "user_id", "sender"}) {
    a.chat = TextField(perception, key);
    if (!a.chat.empty()) break;
  }
  // Half an address is returned as a blank one, so no message carries a platform without a chat.
  if (a.empty()) return {};
  return a;
}

bool OwedSnapshot::Waits(int64_t sequence) const {
  // The binary search needs `waiting` sorted by sequence, which Snapshot gets from the map's
  // order.
  auto it = std::lower_bound(waiting.begin(), waiting.end(), sequence,
                             [](const WaitingMessage& w, int64_t s) { return w.sequence < s; });
  return it != waiting.end() && it->sequence == sequence;
}

std::set<std::string> OwedSnapshot::WaitingIds() const {
  std::set<std::string> out;
  for (const WaitingMessage& w : waiting) out.insert(w.node_id);
  return out;
}

int64_t ThinkSeenThrough(const Node& thinking) {
  if (thinking.metadata.is_object()) {
    auto it = thinking.metadata.find(kSeenSequenceKey);
    if (it != thinking.metadata.end()) {
      if (auto v = IntOf(*it)) return *v;
    }
  }
  return thinking.sequence - 1;
}

int64_t SeenThrough(std::span<const Node> nodes) {
  int64_t seen = 0;
  for (const Node& n : nodes) {
    if (n.node_type == "thinking") seen = std::max(seen, ThinkSeenThrough(n));
  }
  return seen;
}

void OwedLedger::Apply(const Node& n) {
  std::lock_guard lock(mu_);
  if (n.node_type == "perception") {
    if (waiting_.count(n.sequence) != 0) return;
    ReplyAddress from = ReplyAddressOf(n);
    // Released messages are gone from waiting_, so only the thresholds keep a node applied again
    // from waiting anew.
    if (n.sequence <= rested_through_) return;
    if (from.empty()) {
      if (n.sequence <= seen_through_) return;
      without_chat_.insert(n.sequence);
    } else {
      auto it = answered_through_.find(from.Key());
      if (it != answered_through_.end() && n.sequence <= it->second) return;
      by_chat_[from.Key()].insert(n.sequence);
    }
    // `from` is moved here, so its key has to be used before this point.
    waiting_[n.sequence] = {
        .sequence = n.sequence, .node_id = n.id, .from = std::move(from), .since = n.created_at};
    return;
  }
  if (n.node_type == "thinking") {
    const int64_t seen = ThinkSeenThrough(n);
    // Recorded even when it raises no threshold, because SeenBefore needs it for later answers and
    // idle calls.
    thinks_[n.sequence] = seen;
    while (thinks_.size() > kThinksKept) thinks_.erase(thinks_.begin());
    if (seen > seen_through_) {
      seen_through_ = seen;
      while (!without_chat_.empty() && *without_chat_.begin() <= seen) {
        Release(*without_chat_.begin());
      }
    }
    if (CalledNoTool(n)) ReleaseThrough(seen);
    return;
  }
  if (n.node_type == "transmission") {
    const std::string platform = TextField(n, "platform");
    if (platform.empty()) return;
    // An answer covers what the last think before it saw, not all that precedes it: with message
    // 1, a think at 2 that saw 1, message 3 and an answer at 4, this is 1 and message 3 still
    // waits.
    const int64_t saw = SeenBefore(n.sequence);
    for (const char* key : {"chat_id", "target"}) {
      const std::string to = TextField(n, key);
      if (!to.empty()) ReleaseChatThrough(platform + "\n" + to, saw);
    }
    return;
  }
  if (IsIdleCall(n)) ReleaseThrough(SeenBefore(n.sequence));
}

OwedSnapshot OwedLedger::Snapshot() const {
  std::lock_guard lock(mu_);
  OwedSnapshot out;
  out.seen_through = seen_through_;
  out.waiting.reserve(waiting_.size());
  for (const auto& [seq, w] : waiting_) out.waiting.push_back(w);
  return out;
}

int64_t OwedLedger::SeenBefore(int64_t sequence) const {
  auto it = thinks_.lower_bound(sequence);
  // Without a kept think before `sequence` the result is 0, which moves no threshold, since they
  // all start at 0.
  if (it == thinks_.begin()) return 0;
  return std::prev(it)->second;
}

void OwedLedger::Release(int64_t sequence) {
  auto it = waiting_.find(sequence);
  if (it == waiting_.end()) return;
  if (it->second.from.empty()) {
    without_chat_.erase(sequence);
  } else {
    auto chat = by_chat_.find(it->second.from.Key());
    if (chat != by_chat_.end()) {
      chat->second.erase(sequence);
      if (chat->second.empty()) by_chat_.erase(chat);
    }
  }
  // Erased last, because the entry holds the address that finds its place in by_chat_.
  waiting_.erase(it);
}

void OwedLedger::ReleaseThrough(int64_t sequence) {
  if (sequence <= rested_through_) return;
  rested_through_ = sequence;
  while (!waiting_.empty() && waiting_.begin()->first <= sequence) Release(waiting_.begin()->first);
}

void OwedLedger::ReleaseChatThrough(const std::string& key, int64_t sequence) {
  // Creates the entry even when nothing waits in this chat, so a covered message applied later is
  // still recognised as answered.
  int64_t& through = answered_through_[key];
  if (sequence <= through) return;
  through = sequence;
  auto chat = by_chat_.find(key);
  if (chat == by_chat_.end()) return;
  // Collected first because Release erases from this very set, and drops the set once it is empty,
  // which would break a loop running over it.
  std::vector<int64_t> done;
  for (int64_t s : chat->second) {
    if (s > sequence) break;
    done.push_back(s);
  }
  for (int64_t s : done) Release(s);
}

}  // namespace mavrel::context
