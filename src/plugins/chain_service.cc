/*
 * Passes chain operations to the chain store and shapes chains and nodes into the JSON objects the
 * bus shows. The forwarding methods add no checks, locks or caching, so results and errors reach
 * the caller as the store gives them. ChainStateObject reads its counts through the ChainService
 * interface instead of the store, so a fake or a derived service affects the JSON too. Both JSON
 * builders write the same keys each time, with null for an absent optional value.
 */
#include "src/plugins/chain_service.h"

#include "src/base/gofmt.h"
#include "src/context/chain_store.h"

namespace mavrel::plugins {

using nlohmann::json;

Result<models::Chain> ChainManagerService::GetChain(const Context& ctx, const std::string& id) {
  return chains_->GetChain(ctx, id);
}
Result<models::Chain> ChainManagerService::GetMainChain(const Context& ctx) {
  return chains_->GetMainChain(ctx);
}
Result<std::vector<models::Chain>> ChainManagerService::ListChildChains(const Context& ctx,
                                                                        const std::string& id) {
  return chains_->ListChildChains(ctx, id);
}
Status ChainManagerService::SetStatus(const Context& ctx, const std::string& id,
                                      const std::string& status) {
  return chains_->SetStatus(ctx, id, status);
}
// after_seq and limit go on as given, so a caller that wants a default or a cap applies it
// beforehand.
Result<std::vector<context::Node>> ChainManagerService::GetVisibleNodes(const Context& ctx,
                                                                        const std::string& id,
                                                                        int64_t after_seq,
                                                                        int limit) {
  return chains_->GetVisibleNodes(ctx, id, after_seq, limit);
}
Result<std::vector<context::Node>> ChainManagerService::GetRawNodes(const Context& ctx,
                                                                    const std::string& id,
                                                                    int64_t after_seq,
                                                                    int limit) {
  return chains_->GetRawNodes(ctx, id, after_seq, limit);
}
Result<int64_t> ChainManagerService::GetNodeCount(const Context& ctx, const std::string& id) {
  return chains_->GetNodeCount(ctx, id);
}
Result<int64_t> ChainManagerService::GetLastSequence(const Context& ctx, const std::string& id) {
  return chains_->GetLastSequence(ctx, id);
}
Result<context::Node> ChainManagerService::AppendNode(const Context& ctx,
                                                      const context::AppendNodeRequest& req) {
  return chains_->AppendNode(ctx, req);
}
Result<context::DeleteChainResult> ChainManagerService::DeleteChain(const Context& ctx,
                                                                    const std::string& id) {
  return chains_->DeleteChain(ctx, id);
}

json ChainStateObject(const Context& ctx, ChainService* chains, const models::Chain& c) {
  int64_t node_count = c.node_count;
  int64_t last_sequence = c.last_sequence;
  // A null service is allowed: the object then shows the counts of the row itself.
  if (chains != nullptr) {
    // These are two separate reads made after the row was loaded, so the object is no single
    // snapshot. If the row held 4 and 4 and one node with sequence 5 has been added since, both
    // fields show 5, while next_sequence is still the one loaded with the row.
    if (auto n = chains->GetNodeCount(ctx, c.id)) node_count = *n;
    if (auto s = chains->GetLastSequence(ctx, c.id)) last_sequence = *s;
  }
  // Both arms of each conditional must be json; the default-constructed one is null, which keeps
  // the key in the object.
  return json{{"id", c.id},
              {"is_main", c.is_main},
              {"status", c.status},
              {"node_count", node_count},
              {"last_sequence", last_sequence},
              {"next_sequence", c.next_sequence},
              {"created_at", gofmt::FormatRFC3339Nano(c.created_at)},
              {"updated_at", gofmt::FormatRFC3339Nano(c.updated_at)},
              {"parent_chain_id", c.parent_chain_id ? json(*c.parent_chain_id) : json()},
              {"purpose", c.purpose ? json(*c.purpose) : json()}};
}

json ChainNodeObject(const context::Node& n) {
  // "sequence" and "seq" carry the same number and must stay equal. "created_at" goes out as the
  // node holds it, whereas the chain state object formats its times.
  return json{{"id", n.id},
              {"chain_id", n.chain_id},
              {"sequence", n.sequence},
              {"seq", n.sequence},
              {"node_type", n.node_type},
              {"role", n.role},
              {"content", n.content},
              {"metadata", n.metadata},
              {"importance_score", n.importance_score},
              {"is_compressed", n.is_compressed},
              {"created_at", n.created_at},
              {"compressed_by", n.compressed_by ? json(*n.compressed_by) : json()},
              {"parent_node_id", n.parent_node_id ? json(*n.parent_node_id) : json()}};
}

}  // namespace mavrel::plugins
