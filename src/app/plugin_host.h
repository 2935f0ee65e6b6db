// The objects behind the host's bus services that the composition root owns: the tool bridge,
// the gateway, chain-store and brain adapters, the secret vault and the memory parts. They are
// destroyed after the plug-in bus server that calls into them.
#ifndef MAVREL_APP_PLUGIN_HOST_H_
#define MAVREL_APP_PLUGIN_HOST_H_

#include <memory>
#include <string>

#include "src/brain/brain.h"
#include "src/plugins/agent_control_bus.h"
#include "src/plugins/chain_service.h"
#include "src/plugins/llm_bus.h"
#include "src/plugins/memory_bus.h"
#include "src/plugins/rpc_tool.h"
#include "src/plugins/runtime_plugin.h"
#include "src/secret/vault.h"

namespace mavrel::app::internal {

// The brain as the spawner of child chains and as their life-cycle controller, so that
// chain.close, archive and delete are offered on the plug-in bus.
class BrainSpawner : public plugins::ChildChainSpawner, public plugins::ChainLifecycleController {
 public:
  explicit BrainSpawner(brain::Brain* brain) : brain_(brain) {}
  std::string MainChainID() const override { return brain_->MainChainID(); }
  Result<std::string> SpawnChildChain(const Context& ctx, const std::string& parent,
                                      const std::string& purpose) override {
    return brain_->SpawnChildChain(ctx, parent, purpose);
  }
  Status CloseChain(const Context& ctx, const std::string& chain_id,
                    const std::string& reason) override {
    return brain_->CloseChain(ctx, chain_id, reason);
  }
  Status PrepareChainDeletion(const Context& ctx, const std::string& chain_id) override {
    return brain_->PrepareChainDeletion(ctx, chain_id);
  }
  Status ResumeChain(const Context& ctx, const std::string& chain_id) override {
    return brain_->ResumeChain(ctx, chain_id);
  }

 private:
  brain::Brain* const brain_;
};

struct PluginHostServices {
  std::unique_ptr<plugins::RPCRegistry> rpc_tools;
  std::unique_ptr<plugins::LLMService> llm;
  std::unique_ptr<plugins::ChainManagerService> chains;
  std::unique_ptr<secret::Vault> vault;
  plugins::MemoryPartsHolder memory;
  std::unique_ptr<BrainSpawner> spawner;
};

}  // namespace mavrel::app::internal

#endif  // MAVREL_APP_PLUGIN_HOST_H_
