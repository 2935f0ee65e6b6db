// Deleting a child chain for good: its own rows go, what was learned from it stays and only
// loses the reference to it.
#include <optional>

#include "src/base/uuid.h"
#include "src/context/chain_store.h"
#include "src/models/llm.h"
#include "src/models/memory.h"
#include "src/models/persona.h"
#include "src/models/record.h"
#include "src/models/routing.h"

namespace mavrel::context {
namespace {

using models::Query;
using models::Value;

// The column name is written into the SQL text as a quoted identifier, while the id travels as a
// bound argument and needs no escaping.
Query Where(const std::string& column, const std::string& id) {
  Query q;
  q.where = models::QuoteIdent(column) + " = ?";
  q.args = {Value{id}};
  return q;
}

// Clears source_chain_id of the rows of R that name the chain (their updated_at moves too).
template <typename R>
Result<int64_t> Detach(soci::session& s, const std::string& chain_id, const char* step) {
  Result<int64_t> n = models::UpdateColumns(s, R::Schema().table(), {{"source_chain_id", Value{}}},
                                            Where("source_chain_id", chain_id));
  // The step name is wrapped around the error, so the caller can tell which statement failed.
  if (!n) return Fail(Wrap(n.error(), step));
  return n;
}

// Takes the column as a parameter because dependent rows are matched by chain_id, but the chain
// row itself by id.
template <typename R>
Result<int64_t> DeleteOf(soci::session& s, const std::string& column, const std::string& chain_id,
                         const char* step) {
  Result<int64_t> n = models::Delete<R>(s, Where(column, chain_id));
  if (!n) return Fail(Wrap(n.error(), step));
  return n;
}

}  // namespace

// Runs the checks and all row changes in one transaction, then drops the in-memory traces of the
// chain. A refused or failed delete returns before those traces are touched.
Result<DeleteChainResult> ChainManager::DeleteChain(const Context& ctx,
                                                    const std::string& chain_id) {
  Result<std::string> parsed = ParseUUID(chain_id);
  // Malformed ids get the same error as unknown ones and never reach the database.
  if (!parsed) return Fail(kChainNotFound);
  const std::string id = std::move(*parsed);

  DeleteChainResult result;
  Status st = db_->Transaction(ctx, [&](soci::session& s) -> Status {
    // Resets the counts at the start of the body, so that none from an earlier run survive if the
    // body is run again.
    result = DeleteChainResult{};
    Result<models::Chain> chain = models::Get<models::Chain>(s, {Value{id}});
    if (!chain) {
      // Only a missing row becomes kChainNotFound; other load errors keep their cause.
      if (Is(chain.error(), db::kRecordNotFound)) return Fail(kChainNotFound);
      return Fail(Wrap(chain.error(), "load chain"));
    }
    // Checked before the children, so a main chain that has children is still refused for being
    // main.
    if (chain->is_main) return Fail(kMainChainCannotBeDeleted);

    Result<int64_t> children = models::Count<models::Chain>(s, Where("parent_chain_id", id));
    if (!children) return Fail(Wrap(children.error(), "count child chains"));
    if (*children > 0) {
      // Puts the count in the message, as in "chain has child chains: 2", yet stays matchable as
      // kChainHasChildren.
      return Fail(Error::Wrapped(fmt::format("{}: {}", kChainHasChildren.message(), *children),
                                 kChainHasChildren));
    }

    // From here on, a failing step returns from the body at once, and the transaction undoes the
    // steps before it.
    MAVREL_ASSIGN_OR_RETURN(result.episodic_memories_detached,
                            Detach<models::EpisodicMemoryRecord>(s, id, "detach episodic memories"));
    MAVREL_ASSIGN_OR_RETURN(result.cognitive_nodes_detached,
                            Detach<models::CognitiveNode>(s, id, "detach cognitive nodes"));
    MAVREL_ASSIGN_OR_RETURN(result.persona_versions_detached,
                            Detach<models::PersonaVersion>(s, id, "detach persona versions"));
    MAVREL_ASSIGN_OR_RETURN(result.llm_logs_deleted,
                            DeleteOf<models::LLMCallLog>(s, "chain_id", id, "delete llm logs"));
    MAVREL_ASSIGN_OR_RETURN(
        result.learning_states_deleted,
        DeleteOf<models::MemoryLearningState>(s, "chain_id", id, "delete learning state"));
    MAVREL_ASSIGN_OR_RETURN(
        result.sensory_entries_deleted,
        DeleteOf<models::SensoryBufferEntry>(s, "chain_id", id, "delete sensory entries"));
    MAVREL_ASSIGN_OR_RETURN(
        result.routes_deleted,
        DeleteOf<models::RoutingEntry>(s, "chain_id", id, "delete routing entries"));
    MAVREL_ASSIGN_OR_RETURN(result.nodes_deleted,
                            DeleteOf<models::ChainNode>(s, "chain_id", id, "delete chain nodes"));
    // The chain row goes last, after the rows that refer to it. Its count is not part of the
    // result.
    MAVREL_ASSIGN_OR_RETURN(int64_t deleted,
                            DeleteOf<models::Chain>(s, "id", id, "delete chain"));
    (void)deleted;
    return OK();
  });
  if (!st) return Fail(st.error());
  // The cache is optional. Its outcome is ignored because the rows are already gone by now.
  if (cache_) (void)cache_->RemoveChain(ctx, id);
  {
    // owed_ is changed only under its mutex, which is held just for this erase.
    std::lock_guard lock(owed_mu_);
    owed_.erase(id);
  }
  return result;
}

}  // namespace mavrel::context
