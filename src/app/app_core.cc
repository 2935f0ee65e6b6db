// Construction and destruction of the services the application owns. Every owned type is
// complete here, so the members are destroyed in reverse declaration order.
#include <utility>

#include "src/app/adapters.h"
#include "src/app/api_server.h"
#include "src/app/application_internal.h"
#include "src/app/plugin_host.h"
#include "src/app/store_watch.h"
#include "src/applications/manager.h"
#include "src/brain/brain.h"
#include "src/config/manager.h"
#include "src/context/assessor.h"
#include "src/context/chain_store.h"
#include "src/context/compressor.h"
#include "src/context/context_builder.h"
#include "src/context/node_cache.h"
#include "src/db/database.h"
#include "src/hook/dispatcher.h"
#include "src/hook/loader.h"
#include "src/llm/manager.h"
#include "src/memory/memory_system.h"
#include "src/perception/perception_manager.h"
#include "src/perception/transmission_manager.h"
#include "src/persona/manager.h"
#include "src/pluginbus/server.h"
#include "src/plugins/manager.h"
#include "src/secret/cipher.h"
#include "src/skills/registry.h"
#include "src/spine/eventbus.h"
#include "src/spine/routing_table.h"
#include "src/tools/persona_tool.h"
#include "src/tools/recall_memory.h"
#include "src/tools/registry.h"

namespace mavrel::app::internal {

// Sets up only what must exist before any start-up phase runs: the boot settings, the logger, the
// token holder and the APIAuth that works on them.
AppCore::AppCore(config::Bootstrap bootstrap)
    : boot(std::move(bootstrap)), log(logging::Component("app")) {
  // Reads the member, since the parameter has been moved from. Seeding the holder here lets
  // APIAuthToken answer before the database is consulted.
  api_token = std::make_shared<APIAuthHolder>(boot.api_auth_token);
  // APIAuth works through this raw pointer, so it must not outlive the core.
  api_auth = std::make_unique<APIAuth>(this);
}

// Does not run when the application exits with keep_on_exit set: the core is then released to the
// process.
AppCore::~AppCore() = default;

}  // namespace mavrel::app::internal
