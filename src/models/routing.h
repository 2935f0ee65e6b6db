// Record of the persistent routing table (table perception_routes): a routing key bound to a
// chain.
#ifndef MAVREL_MODELS_ROUTING_H_
#define MAVREL_MODELS_ROUTING_H_

#include "src/models/record.h"

namespace mavrel::models {

struct RoutingEntry {
  std::string key;
  std::string chain_id;
  Time updated_at{};

  static const Mapping<RoutingEntry>& Schema();
};

}  // namespace mavrel::models

#endif  // MAVREL_MODELS_ROUTING_H_
