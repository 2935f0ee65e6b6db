// Reset and seed: emptying chosen groups of tables, and making sure the main chain and a
// persona version exist. Both run on the caller's thread and lock nothing of their own; the
// reset is meant for a stopped brain.
#ifndef MAVREL_DB_RESET_H_
#define MAVREL_DB_RESET_H_

#include <utility>

#include <nlohmann/json.hpp>

#include "src/base/context.h"
#include "src/base/error.h"
#include "src/db/database.h"
#include "src/models/chain.h"
#include "src/models/persona.h"

namespace mavrel::db {

// The groups of tables a reset empties (JSON keys of the control API in brackets).
struct ResetTargets {
  bool chains = false;   // "chains": chain_nodes, chains, memory_learning_state
  bool memory = false;   // "memory": episodic_memories, cognitive_edges, cognitive_nodes,
                         //   vector_sync_states, sensory_buffer
  bool runtime = false;  // "runtime": sensory_buffer, perception_routes
  bool persona = false;  // "persona": persona_versions
  bool config = false;   // "config": mavrel_config
  bool models = false;   // "models": the fourteen LLM gateway tables
  bool plugins = false;  // "plugins": plugin_storage, plugin_states
};

// Reads the seven keys of a request body (missing keys are false; non-boolean values too).
ResetTargets ResetTargetsFromJSON(const nlohmann::json& body);
nlohmann::json ResetTargetsToJSON(const ResetTargets& targets);

// The tables a reset of `targets` empties, in execution order (sensory_buffer twice when both
// memory and runtime are chosen).
std::vector<std::string> ResetTables(const ResetTargets& targets);

// Deletes every row of the chosen tables one statement at a time, without a transaction. A
// failing table does not stop the rest; the failures come back as
// "reset errors: <table>: <cause>; <table>: <cause>".
Status ResetPersistentState(const Context& ctx, Database& database, const ResetTargets& targets);

struct Seeded {
  models::Chain main_chain;
  models::PersonaVersion persona;
};

// Finds or creates the main chain (status "active", purpose "main") and the current persona
// version ("Mavrel", changed_by "bootstrap"). On an error after the chain step the error is
// returned; `chain_out`, when given, still receives the main chain.
Result<Seeded> SeedDefaults(const Context& ctx, Database& database,
                            models::Chain* chain_out = nullptr);

}  // namespace mavrel::db

#endif  // MAVREL_DB_RESET_H_
