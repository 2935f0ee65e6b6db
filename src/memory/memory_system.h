// MemorySystem: the one object through which the rest of the program reaches memory. It owns
// the sensory buffer and the user manager for its whole life, and a record of the back-end
// members (episodic store, cognition graph, learning engine, reranker, recall summary, vector
// store, embedder) that ReloadBackends replaces as a whole when the vector back end or the
// embedding settings change. Before each think the brain asks BeforeThink for the memories
// that fit the moment and puts FormatForPrompt of them into its prompt.
//
//   auto mem = MemorySystem::New(ctx, db, llm, cfg, store, embedder);
//   auto b = (*mem)->Backends();          // take the record once per call ...
//   if (b->cognition) b->cognition->Reinforce(ctx, id, true);   // ... and use it while held
//
// Thread safety: safe for concurrent use. Backends() hands out the current record; a record
// and everything it holds stay alive and open while a reader holds it, and a replaced store or
// embedder closes when the last record holding it goes. Hold the record, not a single member,
// while using a member: the members use the record's store and embedder. The database, gateway
// and settings manager are not owned and must outlive the facade.
#ifndef MAVREL_MEMORY_MEMORY_SYSTEM_H_
#define MAVREL_MEMORY_MEMORY_SYSTEM_H_

#include <atomic>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "src/base/context.h"
#include "src/base/error.h"
#include "src/base/work_pool.h"
#include "src/memory/cognition.h"
#include "src/memory/embedding.h"
#include "src/memory/episodic.h"
#include "src/memory/learning.h"
#include "src/memory/recall_result.h"
#include "src/memory/recall_summary.h"
#include "src/memory/reranker.h"
#include "src/memory/sensory_buffer.h"
#include "src/memory/user_manager.h"
#include "src/memory/vectorstore/vector_store.h"

namespace mavrel::db {
class Database;
}
namespace mavrel::config {
class Manager;
}
namespace mavrel::llm {
class LLMManager;
}

namespace mavrel::memory {

inline constexpr char kEpisodicHeading[] = "你想起了以下相关记忆：\n";
inline constexpr char kCognitionHeading[] = "你知道的相关认知：\n";

namespace internal {

// Holds a store or embedder for every record built over it; the last record to go closes it
// (unless MemorySystem::Close did already), so a call that still runs on a replaced back end
// finishes on it, open.
template <typename T>
class BackendLease {
 public:
  explicit BackendLease(std::shared_ptr<T> object) : object_(std::move(object)) {}
  ~BackendLease() { (void)CloseNow(); }
  BackendLease(const BackendLease&) = delete;
  BackendLease& operator=(const BackendLease&) = delete;

  const std::shared_ptr<T>& object() const { return object_; }
  bool closed() const { return closed_.load(); }
  // Closes the object the first time; later calls do nothing.
  Status CloseNow() {
    if (!object_ || closed_.exchange(true)) return OK();
    return object_->Close();
  }

 private:
  const std::shared_ptr<T> object_;
  std::atomic<bool> closed_{false};
};

// What a record's members were built over. A base, so it goes after every member: the stores'
// background work (the episodic access bumps) ends before the back ends close.
class MemoryBackendLeases {
 protected:
  // Members go in reverse order: the store first (closing it ends its background sync, which
  // embeds with the embedder), then the embedder.
  std::shared_ptr<BackendLease<EmbeddingService>> embed_lease_;
  std::shared_ptr<BackendLease<vectorstore::VectorStore>> vec_lease_;
};

}  // namespace internal

// The back-end members, replaced together. Immutable once published. `Vec` and `Embed` are
// empty after Close (the members built over them keep them alive, closed, until the record
// goes); `Reranker` is empty without an embedder.
struct MemoryBackends : private internal::MemoryBackendLeases {
  std::shared_ptr<vectorstore::VectorStore> Vec;
  std::shared_ptr<EmbeddingService> Embed;
  std::shared_ptr<const MemoryRerankerLLM> Reranker;
  std::shared_ptr<EpisodicMemoryPG> Episodic;
  std::shared_ptr<CognitionMemoryPG> Cognition;
  std::shared_ptr<LearningEngine> Learning;
  std::shared_ptr<RecallMemorySummary> RecallSummary;

 private:
  friend class MemorySystem;
};

// What BeforeThink gathers.
struct MemoryContext {
  std::vector<MemoryRecallResult> Episodic;
  std::optional<CognitionContext> Cognition;
};

class MemorySystem {
 public:
  // An empty sensory buffer, a user manager over the database, then ReloadBackends with the
  // store and embedder (either may be empty). Fails only when the user manager cannot be made.
  static Result<std::unique_ptr<MemorySystem>> New(const Context& ctx, db::Database* database,
                                                   llm::LLMManager* llm, config::Manager* cfg,
                                                   std::shared_ptr<vectorstore::VectorStore> vec,
                                                   std::shared_ptr<EmbeddingService> embed);
  ~MemorySystem();
  MemorySystem(const MemorySystem&) = delete;
  MemorySystem& operator=(const MemorySystem&) = delete;

  db::Database* const DB;
  llm::LLMManager* const LLM;
  config::Manager* const Cfg;
  SensoryMemory& Sensory() { return *sensory_; }
  UserManager& Users() { return *users_; }

  // The current back-end record; never null.
  std::shared_ptr<const MemoryBackends> Backends() const { return backends_.load(); }

  // Builds every back-end member anew over `vec` and `embed` and publishes them as one record.
  // The previous store and embedder, unless they are the same objects, close (errors dropped)
  // when the last reader holding the previous record lets go: at once when none does.
  void ReloadBackends(std::shared_ptr<vectorstore::VectorStore> vec,
                      std::shared_ptr<EmbeddingService> embed);
  // Clears Vec and Embed, then closes the store and the embedder at once (for shutdown, after
  // their users have stopped); the failures joined one per line, the store's first.
  Status Close();

  // Episodic memories (of the user when one is given) and, with "memory.semantic.enabled",
  // the cognition context for the query; the two searches run at once. Never fails.
  MemoryContext BeforeThink(const Context& ctx, std::string_view query, std::string_view user_id);

 private:
  MemorySystem(db::Database* database, llm::LLMManager* llm, config::Manager* cfg,
               std::unique_ptr<UserManager> users);

  std::unique_ptr<SensoryMemory> sensory_;
  std::unique_ptr<UserManager> users_;
  std::unique_ptr<LearningModel> model_;  // the gateway as learning and summary model
  std::atomic<std::shared_ptr<const MemoryBackends>> backends_;
  WorkPool branches_{1};  // BeforeThink's episodic search beside its cognition search
};

// The prompt text of a memory context: the episodic block (first 5 results) and the cognition
// block (first 12 lines), joined by "\n"; "" for none.
std::string FormatForPrompt(const MemoryContext* c);

}  // namespace mavrel::memory

#endif  // MAVREL_MEMORY_MEMORY_SYSTEM_H_
