/*
 * Assembles and swaps the memory back ends, gathers memories before a think and renders them as
 * prompt text. One atomic pointer holds an immutable record of the members; a reload builds a
 * complete new record and exchanges it, while a BeforeThink call works throughout on the one
 * record it took. Leases shared between records decide when a store or embedder closes, so a
 * record replaced in the middle of a search stays usable. The result of BeforeThink goes to
 * FormatForPrompt, which needs no MemorySystem.
 */
#include "src/memory/memory_system.h"

#include <utility>

#include "src/config/manager.h"
#include "src/llm/manager.h"

namespace mavrel::memory {

Result<std::unique_ptr<MemorySystem>> MemorySystem::New(const Context& ctx, db::Database* database,
                                                        llm::LLMManager* llm, config::Manager* cfg,
                                                        std::shared_ptr<vectorstore::VectorStore> vec,
                                                        std::shared_ptr<EmbeddingService> embed) {
  MAVREL_ASSIGN_OR_RETURN(auto users, UserManager::New(ctx, database));
  // The constructor is private, so std::make_unique cannot reach it.
  std::unique_ptr<MemorySystem> m(new MemorySystem(database, llm, cfg, std::move(users)));
  m->ReloadBackends(std::move(vec), std::move(embed));
  return m;
}

// Starts with an empty record, because ReloadBackends reads the current record's leases without a
// null check.
MemorySystem::MemorySystem(db::Database* database, llm::LLMManager* llm, config::Manager* cfg,
                           std::unique_ptr<UserManager> users)
    : DB(database),
      LLM(llm),
      Cfg(cfg),
      sensory_(std::make_unique<SensoryMemory>()),
      users_(std::move(users)),
      model_(ModelFromManager(llm)),
      backends_(std::make_shared<const MemoryBackends>()) {}

// Members go in reverse order of declaration: the helper pool, the record, then the model that the
// record's learning engine and summary point to.
MemorySystem::~MemorySystem() = default;

namespace {

// The lease of `object`: the previous record's when it is over the same, still open object.
template <typename T>
std::shared_ptr<internal::BackendLease<T>> LeaseFor(const std::shared_ptr<T>& object,
                                                    const std::shared_ptr<internal::BackendLease<T>>& before) {
  if (!object) return nullptr;
  // Sharing the lease keeps the object open when the older record goes; a second lease would close
  // it under the new record. After Close the old lease is spent, so the same object given again
  // gets a fresh one.
  if (before && before->object() == object && !before->closed()) return before;
  return std::make_shared<internal::BackendLease<T>>(object);
}

}  // namespace

void MemorySystem::ReloadBackends(std::shared_ptr<vectorstore::VectorStore> vec,
                                  std::shared_ptr<EmbeddingService> embed) {
  std::shared_ptr<const MemoryBackends> current = backends_.load();
  auto next = std::make_shared<MemoryBackends>();
  next->vec_lease_ = LeaseFor(vec, current->vec_lease_);
  next->embed_lease_ = LeaseFor(embed, current->embed_lease_);
  next->Vec = vec;
  next->Embed = embed;
  if (embed) next->Reranker = std::make_shared<const MemoryRerankerLLM>(Cfg);
  // The members take raw pointers; the record's leases keep both objects alive, even in the copy
  // that Close makes without Vec and Embed.
  next->Episodic = std::make_shared<EpisodicMemoryPG>(DB, embed.get(), vec.get(), next->Reranker.get(), Cfg);
  next->Cognition = std::make_shared<CognitionMemoryPG>(DB, embed.get(), vec.get());
  next->Learning = std::make_shared<LearningEngine>(DB, model_.get(), Cfg, next->Episodic.get(),
                                                    next->Cognition.get());
  next->RecallSummary = std::make_shared<RecallMemorySummary>(model_.get());
  // Drops this call's own hold, so that the exchange can release the previous record.
  current.reset();
  // Letting go of the previous record closes what only it held, now or when its last reader
  // lets go.
  (void)backends_.exchange(std::move(next));
}

Status MemorySystem::Close() {
  std::shared_ptr<const MemoryBackends> cur = backends_.load();
  // A failed exchange loads the newer record into cur and the copy is made again from that, so a
  // racing reload is not overwritten.
  for (;;) {
    auto cleared = std::make_shared<MemoryBackends>(*cur);
    cleared->Vec.reset();
    cleared->Embed.reset();
    if (backends_.compare_exchange_weak(cur, std::shared_ptr<const MemoryBackends>(std::move(cleared)))) break;
  }
  std::string failures;
  // cur is still the record from before the clearing: an empty Vec means there was no store, or an
  // earlier Close has dealt with it.
  if (cur->Vec && cur->vec_lease_) {
    if (Status st = cur->vec_lease_->CloseNow(); !st) failures += st.error().message();
  }
  if (cur->Embed && cur->embed_lease_) {
    if (Status st = cur->embed_lease_->CloseNow(); !st) {
      if (!failures.empty()) failures += "\n";
      failures += st.error().message();
    }
  }
  if (!failures.empty()) return Fail(failures);
  return OK();
}

MemoryContext MemorySystem::BeforeThink(const Context& ctx, std::string_view query,
                                        std::string_view user_id) {
  int64_t episodic_k = 5, cognition_k = 5, depth = 2;
  bool semantic = true;
  if (Cfg != nullptr) {
    episodic_k = Cfg->GetInt(ctx, "brain.recall.episodic_top_k", 5);
    cognition_k = Cfg->GetInt(ctx, "brain.recall.cognition_top_k", 5);
    depth = Cfg->GetInt(ctx, "brain.recall.cognition_max_depth", 2);
    semantic = Cfg->GetBool(ctx, "memory.semantic.enabled", true);
  }
  // Zero and negative settings fall back to the defaults: a top k of 0 gives 5, a depth of -1
  // gives 2.
  if (episodic_k <= 0) episodic_k = 5;
  if (cognition_k <= 0) cognition_k = 5;
  if (depth <= 0) depth = 2;
  std::shared_ptr<const MemoryBackends> b = Backends();
  MemoryContext out;
  auto episodic = [&] {
    if (!b->Episodic) return;
    out.Episodic = user_id.empty()
                       ? b->Episodic->Recall(ctx, query, static_cast<int>(episodic_k))
                       : b->Episodic->SearchEpisodic(ctx, user_id, query, static_cast<int>(episodic_k));
  };
  auto cognition = [&] {
    out.Cognition = b->Cognition->SearchCognition(ctx, query, static_cast<int>(cognition_k),
                                                  static_cast<int>(depth));
  };
  // Cognition stays nullopt on this path, so the prompt gets no cognition block.
  if (!b->Cognition || !semantic) {
    episodic();
    return out;
  }
  if (!b->Episodic) {
    cognition();
    return out;
  }
  // The two searches read different stores and write different members: they run side by
  // side, one of them on the helper (or both on this thread when the helper is busy).
  branches_.RunPair(cognition, episodic);
  return out;
}

std::string FormatForPrompt(const MemoryContext* c) {
  if (c == nullptr) return "";
  std::vector<std::string> blocks;
  if (!c->Episodic.empty()) {
    std::string block = kEpisodicHeading;
    for (size_t i = 0; i < c->Episodic.size() && i < 5; ++i) {
      const MemoryRecallResult& r = c->Episodic[i];
      if (i > 0) block += "\n";
      block += "- (";
      // Strictly above: 0.5 is still 模糊, 0.51 is 清晰.
      block += r.strength > 0.5 ? "清晰" : "模糊";
      block += ") " + r.content;
      if (!r.user_name.empty()) block += " @ " + r.user_name;
    }
    blocks.push_back(std::move(block));
  }
  // A context without lines counts as none, so the heading never stands alone.
  if (c->Cognition && !c->Cognition->context_lines.empty()) {
    std::string block = kCognitionHeading;
    const auto& lines = c->Cognition->context_lines;
    for (size_t i = 0; i < lines.size() && i < 12; ++i) {
      if (i > 0) block += "\n";
      block += lines[i];
    }
    blocks.push_back(std::move(block));
  }
  std::string out;
  for (size_t i = 0; i < blocks.size(); ++i) {
    if (i > 0) out += "\n";
    out += blocks[i];
  }
  return out;
}

}  // namespace mavrel::memory
