// Records of the thought chain: chains (one main chain, child chains) and their nodes.
// Plain values; see record.h for storage.
#ifndef MAVREL_MODELS_CHAIN_H_
#define MAVREL_MODELS_CHAIN_H_

#include "src/models/record.h"

namespace mavrel::models {

// Table chains: one thought chain, main or child.
struct Chain {
  std::string id;
  std::optional<std::string> parent_chain_id;
  bool is_main = false;
  std::string status;  // default "active"
  std::optional<std::string> purpose;
  int64_t next_sequence = 0;
  int64_t node_count = 0;
  int64_t last_sequence = 0;
  Time created_at{};
  Time updated_at{};

  static const Mapping<Chain>& Schema();
};

// Table chain_nodes: one node of a chain, ordered by sequence within it.
struct ChainNode {
  std::string id;
  std::string chain_id;
  int64_t sequence = 0;
  std::string node_type;
  std::string role;
  std::string content;   // JSON
  std::string metadata;  // JSON, default {}
  double importance_score = 0;  // default 0.5
  std::optional<Time> assessed_at;
  bool is_compressed = false;
  std::optional<std::string> compressed_by;
  std::optional<std::string> parent_node_id;
  Time created_at{};

  static const Mapping<ChainNode>& Schema();
};

}  // namespace mavrel::models

#endif  // MAVREL_MODELS_CHAIN_H_
