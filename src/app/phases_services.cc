// The start-up phases of the services above the spine, in phase order.
#include <memory>
#include <utility>

#include "src/app/application_internal.h"
#include "src/context/chain_store.h"
#include "src/context/context_builder.h"
#include "src/context/node_cache.h"
#include "src/hook/dispatcher.h"
#include "src/lifecycle/lifecycle.h"
#include "src/logging/logging.h"
#include "src/persona/manager.h"
#include "src/skills/registry.h"
#include "src/spine/eventbus.h"

namespace mavrel::app::internal {

// Output tokens the context builder keeps free in every model window.
constexpr int kContextOutputReserve = 4096;

void RegisterChainPhases(AppCore& app, lifecycle::Manager& lm) {
  AppCore* a = &app;
  lm.OnStartup("persona", [a](const Context&) -> Status {
    a->persona = persona::NewManager(a->db.get());
    return OK();
  });
  lm.OnStartup("context", [a](const Context&) -> Status {
    a->node_cache = context::NewInProcessNodeCache();
    a->chains = context::NewChainManager(a->db.get(), a->node_cache);
    a->chains->SetEventPublisher(context::NodeEventPublisher(a->event_bus.get()));
    a->builder = context::NewContextBuilder(kContextOutputReserve);
    return OK();
  });
}

void RegisterSkillsPhase(AppCore& app, lifecycle::Manager& lm) {
  AppCore* a = &app;
  lifecycle::Manager* life = &lm;
  lm.OnStartup("skills", [a, life](const Context&) -> Status {
    a->skills = skills::Registry::New({a->boot.skills_dir});
    a->skills->SetHooks(a->hooks.get());
    // The brain's skill listing follows every reload once the brain exists.
    a->skills->SetOnReload([] {});
    if (Status st = a->skills->ScanAndRegister(); !st) {
      a->log.Warn("app.skills.scan", {{"err", st.error()}});
    }
    if (Status st = a->skills->StartWatcher(); !st) {
      a->log.Warn("app.skills.watcher", {{"err", st.error()}});
    }
    life->OnShutdown("skills", [a](const Context&) -> Status {
      a->skills->Stop();
      return OK();
    });
    return OK();
  });
}

}  // namespace mavrel::app::internal
