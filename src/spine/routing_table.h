// RoutingTable: maps a routing key (a text chosen by whoever sets it) to the id of the chain that
// serves it, so that the messages of one conversation reach one child chain. Every operation is
// one statement on the database; nothing is cached, so entries survive restarts.
// Safe for concurrent use (the database handle is); concurrent Set calls for one key leave the
// row of whichever statement ran last. The table does not own the database handle, which must
// outlive it.
#ifndef MAVREL_SPINE_ROUTING_TABLE_H_
#define MAVREL_SPINE_ROUTING_TABLE_H_

#include <map>
#include <memory>
#include <optional>
#include <string>

#include "src/base/clock.h"
#include "src/base/context.h"
#include "src/base/error.h"
#include "src/db/database.h"

namespace mavrel::spine {

class RoutingTable {
 public:
  virtual ~RoutingTable() = default;

  // Deletes the entry of `key`; an absent key succeeds.
  virtual Status Del(const Context& ctx, const std::string& key) = 0;
  // The chain id of `key`, or nullopt when the key has no entry (not an error).
  virtual Result<std::optional<std::string>> Get(const Context& ctx, const std::string& key) = 0;
  // Every entry, key to chain id.
  virtual Result<std::map<std::string, std::string>> List(const Context& ctx) = 0;
  // Binds `key` to `chain_id` (a UUID text), replacing an earlier binding.
  virtual Status Set(const Context& ctx, const std::string& key, const std::string& chain_id) = 0;
};

// The routing table over `db` (table perception_routes). `clock` stamps "updated_at" (nullptr:
// the real clock). Neither is owned.
std::unique_ptr<RoutingTable> NewRoutingTable(db::Database* db, const Clock* clock = nullptr);

}  // namespace mavrel::spine

#endif  // MAVREL_SPINE_ROUTING_TABLE_H_
