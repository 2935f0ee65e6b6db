// The agent-control services of the bus: child chains of the main chain, routing keys bound to
// child chains, and closing, archiving and deleting child chains. Any existing chain but the
// main chain may be named, whoever created it.
//
// Thread safety: one lock serialises child creation, the read-then-write of bind and unbind,
// resolve and the table read of list; close, archive and delete take none. The collaborators
// are not owned and must outlive the server's use of the handlers.
#ifndef MAVREL_PLUGINS_AGENT_CONTROL_BUS_H_
#define MAVREL_PLUGINS_AGENT_CONTROL_BUS_H_

#include <string>

#include "src/base/context.h"
#include "src/base/error.h"
#include "src/pluginbus/server.h"
#include "src/plugins/chain_service.h"
#include "src/plugins/runtime_plugin.h"
#include "src/spine/routing_table.h"

namespace mavrel::plugins {

// The brain's chain life-cycle as these services see it. A spawner that also implements this
// interface serves as the controller.
class ChainLifecycleController {
 public:
  virtual ~ChainLifecycleController() = default;
  virtual Status CloseChain(const Context& ctx, const std::string& chain_id,
                            const std::string& reason) = 0;
  virtual Status PrepareChainDeletion(const Context& ctx, const std::string& chain_id) = 0;
  virtual Status ResumeChain(const Context& ctx, const std::string& chain_id) = 0;
};

// Nothing without all four; "chain.close", "chain.archive" and "chain.delete" only when the
// spawner is also a ChainLifecycleController.
void RegisterAgentControlBusHandlers(pluginbus::Server* server, ChainService* chains,
                                     spine::RoutingTable* routing, ChildChainSpawner* spawner);

}  // namespace mavrel::plugins

#endif  // MAVREL_PLUGINS_AGENT_CONTROL_BUS_H_
