// EpisodicMemoryPG: the agent's remembered events. Rows of "episodic_memories" are the record;
// each is mirrored into the vector store (collection "mavrel_episodic_memory", a content and a
// name vector) so that recall can search by meaning and by person, and falls back to keywords
// in the database when vectors are unavailable. Recall counts every returned memory as
// recalled once more, in a background task per recall.
//
// Thread safety: safe for concurrent use; it keeps no mutable state. The collaborators are not
// owned, may be absent (nullptr) and must outlive it; the destructor waits for the running
// access bumps.
#ifndef MAVREL_MEMORY_EPISODIC_H_
#define MAVREL_MEMORY_EPISODIC_H_

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "src/base/clock.h"
#include "src/base/context.h"
#include "src/base/error.h"
#include "src/base/task.h"
#include "src/logging/logging.h"
#include "src/memory/embedding.h"
#include "src/memory/recall_result.h"
#include "src/memory/reranker.h"
#include "src/memory/vectorstore/vector_store.h"
#include "src/models/memory.h"

namespace mavrel::db {
class Database;
}
namespace mavrel::config {
class Manager;
}

namespace mavrel::memory {

// The canonical lower-case 36-character form of any UUID form the parser accepts (after
// trimming white space), else "".
std::string NormalizeUUID(std::string_view text);
// Whether `s` is in that form already: 36 characters, lower-case hex digits and four dashes.
bool IsCanonicalUUID(std::string_view s);
// Invalid UTF-8 removed, then cut to at most `max_bytes` on a character boundary; "" for a
// limit of 0 or less.
std::string TruncateStr(std::string_view text, int max_bytes);

struct EpisodicOptions {
  Clock* clock = nullptr;  // nullptr: the real clock
};

class EpisodicMemoryPG {
 public:
  EpisodicMemoryPG(db::Database* database, EmbeddingService* embedder,
                   vectorstore::VectorStore* store, const MemoryRerankerLLM* reranker,
                   config::Manager* settings, EpisodicOptions options = {});
  ~EpisodicMemoryPG();
  EpisodicMemoryPG(const EpisodicMemoryPG&) = delete;
  EpisodicMemoryPG& operator=(const EpisodicMemoryPG&) = delete;

  // Stores a memory and returns its id. Only the database insert can fail the call; vector
  // failures leave the row unsynced. An importance of exactly 0 becomes 0.5, a user id that is
  // not a UUID is dropped, a zero event time becomes now, a blank user name stores none.
  Result<std::string> Store(const Context& ctx, std::string_view content, std::string_view user_id,
                            std::string_view user_name, double importance, models::Time event_time,
                            std::optional<std::string> source_chain_id);

  // Memories for the query, best first; minimum strength 0.1. Never fails.
  std::vector<MemoryRecallResult> Recall(const Context& ctx, std::string_view query, int top_k);
  // One user's memories for the query; minimum strength 0.05. A user id that is not a UUID
  // gives an empty list at once.
  std::vector<MemoryRecallResult> SearchEpisodic(const Context& ctx, std::string_view user_id,
                                                 std::string_view query, int top_k);
  // Memories about a person by content and name vectors; nullopt when no candidate was found,
  // else a possibly empty list.
  std::optional<std::vector<MemoryRecallResult>> SearchSocialMemories(
      const Context& ctx, std::string_view query, std::string_view name, int top_k,
      double name_weight, double content_weight);

  // Waits until every access bump started so far has ended (for tests).
  void TEST_WaitForBumps();

 private:
  struct Candidate {
    std::string memory_id;
    double similarity = 0;
    double vector_score = 0;
  };
  struct CandidateMap {
    std::vector<Candidate> in_order;  // first-hit order
    std::map<std::string, size_t> index;
  };

  std::vector<MemoryRecallResult> Common(const Context& ctx, std::string_view user_id,
                                         std::string_view query, int top_k, double min_strength);
  static void Merge(CandidateMap& map, const std::vector<vectorstore::VectorHit>& hits, double weight);
  std::optional<std::vector<MemoryRecallResult>> Rank(const Context& ctx, const CandidateMap& map,
                                                      std::string_view query, int k,
                                                      double min_strength,
                                                      const std::string& only_user);
  std::optional<std::vector<MemoryRecallResult>> Keyword(const Context& ctx, std::string_view query,
                                                         const std::string& user_id, int k,
                                                         double min_strength);
  void WriteVectorRow(const Context& ctx, const models::EpisodicMemoryRecord& row);
  void StartBump(std::vector<std::string> ids);
  void RefreshRecordCopies(const std::vector<std::string>& ids);
  Result<std::vector<models::EpisodicMemoryRecord>> RowsByID(const Context& ctx,
                                                             const std::vector<std::string>& ids);
  models::Time Now() const;

  db::Database* const db_;
  EmbeddingService* const embedder_;
  vectorstore::VectorStore* const store_;
  const MemoryRerankerLLM* const reranker_;
  config::Manager* const settings_;
  Clock* const clock_;
  const logging::Logger log_;
  TaskGroup bumps_;  // last: stops first
};

}  // namespace mavrel::memory

#endif  // MAVREL_MEMORY_EPISODIC_H_
