// ChainService: the operations of the chain store that the host's bus services use, as one
// narrow interface so that the services can be built over fakes; ChainManagerService is the
// one over the real chain store. Also the chain state and node objects the bus shows.
#ifndef MAVREL_PLUGINS_CHAIN_SERVICE_H_
#define MAVREL_PLUGINS_CHAIN_SERVICE_H_

#include <cstdint>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "src/base/context.h"
#include "src/base/error.h"
#include "src/context/chain_node.h"
#include "src/models/chain.h"

namespace mavrel::context {
class ChainManager;
}

namespace mavrel::plugins {

// Implementations must be safe for concurrent use.
class ChainService {
 public:
  virtual ~ChainService() = default;
  virtual Result<models::Chain> GetChain(const Context& ctx, const std::string& id) = 0;
  virtual Result<models::Chain> GetMainChain(const Context& ctx) = 0;
  virtual Result<std::vector<models::Chain>> ListChildChains(const Context& ctx,
                                                             const std::string& id) = 0;
  virtual Status SetStatus(const Context& ctx, const std::string& id,
                           const std::string& status) = 0;
  virtual Result<std::vector<context::Node>> GetVisibleNodes(const Context& ctx,
                                                             const std::string& id,
                                                             int64_t after_seq, int limit) = 0;
  virtual Result<std::vector<context::Node>> GetRawNodes(const Context& ctx,
                                                         const std::string& id,
                                                         int64_t after_seq, int limit) = 0;
  virtual Result<int64_t> GetNodeCount(const Context& ctx, const std::string& id) = 0;
  virtual Result<int64_t> GetLastSequence(const Context& ctx, const std::string& id) = 0;
  virtual Result<context::Node> AppendNode(const Context& ctx,
                                           const context::AppendNodeRequest& req) = 0;
  virtual Result<context::DeleteChainResult> DeleteChain(const Context& ctx,
                                                         const std::string& id) = 0;
};

// The service over a chain store (not owned; must outlive it). Tests derive from it to put
// faults in.
class ChainManagerService : public ChainService {
 public:
  explicit ChainManagerService(context::ChainManager* chains) : chains_(chains) {}
  Result<models::Chain> GetChain(const Context& ctx, const std::string& id) override;
  Result<models::Chain> GetMainChain(const Context& ctx) override;
  Result<std::vector<models::Chain>> ListChildChains(const Context& ctx,
                                                     const std::string& id) override;
  Status SetStatus(const Context& ctx, const std::string& id, const std::string& status) override;
  Result<std::vector<context::Node>> GetVisibleNodes(const Context& ctx, const std::string& id,
                                                     int64_t after_seq, int limit) override;
  Result<std::vector<context::Node>> GetRawNodes(const Context& ctx, const std::string& id,
                                                 int64_t after_seq, int limit) override;
  Result<int64_t> GetNodeCount(const Context& ctx, const std::string& id) override;
  Result<int64_t> GetLastSequence(const Context& ctx, const std::string& id) override;
  Result<context::Node> AppendNode(const Context& ctx,
                                   const context::AppendNodeRequest& req) override;
  Result<context::DeleteChainResult> DeleteChain(const Context& ctx,
                                                 const std::string& id) override;

 private:
  context::ChainManager* const chains_;
};

// The chain state object: the row's fields, with "node_count" and "last_sequence" read again
// through the service (a failed re-read keeps the row's value).
nlohmann::json ChainStateObject(const Context& ctx, ChainService* chains, const models::Chain& c);
// The node object.
nlohmann::json ChainNodeObject(const context::Node& n);

}  // namespace mavrel::plugins

#endif  // MAVREL_PLUGINS_CHAIN_SERVICE_H_
