// What a chain owes: the messages (perception nodes) that still wait for their answer, from
// which chat and since when. The record is kept from the whole chain, folded nodes included,
// and brought up to date by each appended node rather than derived again from what is shown,
// so compression and hard truncation, which edit the shown chain, cannot change it.
//
// A message stops waiting on a fact, never on a count:
//   - its chat was answered (a "transmission" node to its platform and chat) after a completed
//     think that had seen it;
//   - a completed think saw it and the agent then came to rest without answering it (the
//     think's answer called no tool, or it called idle_mode): the agent let it pass;
//   - it names no chat to answer and a completed think has seen it.
// "Seen" is the thinking node's "seen_sequence" metadata: the newest sequence of the messages
// the think was shown (a think that showed only the oldest of a long backlog records the last
// one it showed); a thinking node without it counts as having seen every node before it.
//
// Each rule only moves a threshold forward, so applying a node twice, or out of order with a
// node it does not follow from, gives the same record. Thread-safe.
#ifndef MAVREL_CONTEXT_OWED_H_
#define MAVREL_CONTEXT_OWED_H_

#include <cstdint>
#include <map>
#include <mutex>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "src/context/chain_node.h"

namespace mavrel::context {

// The metadata key of a thinking node: the newest sequence among the messages its think was
// shown.
inline constexpr char kSeenSequenceKey[] = "seen_sequence";

// The setting that protects the newest shown nodes from compression and hard truncation, and
// the floor and default its declaration gives it.
inline constexpr char kProtectedRecentKey[] = "brain.compression_protected_recent";
int64_t ProtectedRecentDefault();
int64_t ProtectedRecentFloor();
// `stored` (what the settings store answered) within the declaration's floor.
int64_t BoundProtectedRecent(int64_t stored);

// Where an answer to a perception goes: its platform and chat (empty when it names none).
struct ReplyAddress {
  std::string platform;
  std::string chat;
  bool empty() const { return platform.empty() || chat.empty(); }
  std::string Key() const { return platform + "\n" + chat; }
};
ReplyAddress ReplyAddressOf(const Node& perception);

struct WaitingMessage {
  int64_t sequence = 0;
  std::string node_id;
  ReplyAddress from;
  std::string since;  // the node's creation time
};

// One reading of the record.
struct OwedSnapshot {
  std::vector<WaitingMessage> waiting;  // by sequence
  int64_t seen_through = 0;             // the newest sequence a completed think has seen
  bool Waits(int64_t sequence) const;
  std::set<std::string> WaitingIds() const;
};

// The newest sequence a completed think has seen by one thinking node (its "seen_sequence",
// else the node before it).
int64_t ThinkSeenThrough(const Node& thinking);
// The largest over the thinking nodes among `nodes`; 0 without one.
int64_t SeenThrough(std::span<const Node> nodes);

// The record of one chain.
class OwedLedger {
 public:
  // Takes one node into the record (any type; the ones that change nothing are ignored).
  void Apply(const Node& node);
  OwedSnapshot Snapshot() const;

 private:
  void ReleaseThrough(int64_t sequence);                         // REQUIRES: mu_
  void ReleaseChatThrough(const std::string& key, int64_t seq);  // REQUIRES: mu_
  void Release(int64_t sequence);                                // REQUIRES: mu_
  int64_t SeenBefore(int64_t sequence) const;                    // REQUIRES: mu_

  mutable std::mutex mu_;
  std::map<int64_t, WaitingMessage> waiting_;
  std::map<std::string, std::set<int64_t>> by_chat_;  // address key -> waiting sequences
  std::set<int64_t> without_chat_;
  std::map<std::string, int64_t> answered_through_;  // address key -> answered up to
  int64_t rested_through_ = 0;
  int64_t seen_through_ = 0;
  // The newest thinking nodes: sequence -> what their think had seen, to tell what an answer
  // or an idle call after them covers.
  std::map<int64_t, int64_t> thinks_;
};

}  // namespace mavrel::context

#endif  // MAVREL_CONTEXT_OWED_H_
