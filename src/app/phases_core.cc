// The start-up phases of storage, the spine and settings: "database", "seed", "redis", "spine"
// and "config".
#include <chrono>
#include <nlohmann/json.hpp>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "src/app/api_server.h"
#include "src/app/application_internal.h"
#include "src/app/store_watch.h"
#include "src/config/defaults.h"
#include "src/config/manager.h"
#include "src/db/database.h"
#include "src/db/reset.h"
#include "src/hook/dispatcher.h"
#include "src/hook/loader.h"
#include "src/lifecycle/lifecycle.h"
#include "src/logging/logging.h"
#include "src/secret/cipher.h"
#include "src/spine/agent_events.h"
#include "src/spine/eventbus.h"
#include "src/spine/routing_table.h"

namespace mavrel::app {

namespace internal {

namespace {

// The storage layer logs through a plain callback; records go to the process logger with
// component="db".
db::LogFunc DatabaseLog() {
  logging::Logger log = logging::Component("db");
  return [log](std::string_view level, std::string_view msg, const db::LogAttrs& attrs) {
    std::vector<logging::Attr> list;
    list.reserve(attrs.size());
    for (const auto& [k, v] : attrs) list.push_back(logging::Attr{k, logging::Value(v)});
    log.Log(logging::ParseLevel(level), msg, std::span<const logging::Attr>(list));
  };
}

// Lets the lifecycle manager announce phases to the hook dispatcher.
class LifecycleHooks final : public lifecycle::HookRunner {
 public:
  explicit LifecycleHooks(hook::Dispatcher* d) : d_(d) {}

  lifecycle::HookDecision EmitBefore(const Context& ctx,
                                     const lifecycle::HookEvent& event) override {
    hook::Decision d = d_->EmitBefore(ctx, ToHookEvent(event, hook::Phase::kBefore));
    lifecycle::HookDecision out;
    out.reason = d.reason;
    switch (d.action) {
      case hook::Action::kAllow:
        out.action = lifecycle::HookAction::kAllow;
        break;
      case hook::Action::kDeny:
        out.action = lifecycle::HookAction::kDeny;
        break;
      case hook::Action::kAbort:
        out.action = lifecycle::HookAction::kAbort;
        break;
      case hook::Action::kDefer:
        out.action = lifecycle::HookAction::kDefer;
        break;
      case hook::Action::kModify:
        out.action = lifecycle::HookAction::kModify;
        break;
    }
    return out;
  }

  void EmitAfter(const Context& ctx, const lifecycle::HookEvent& event) override {
    d_->EmitAfter(ctx, ToHookEvent(event, hook::Phase::kAfter));
  }

 private:
  static hook::Event ToHookEvent(const lifecycle::HookEvent& e, hook::Phase phase) {
    hook::Event out;
    out.name = e.name;
    out.phase = phase;
    out.payload = e.payload;
    return out;
  }

  hook::Dispatcher* d_;
};

// Every hook emission also goes onto the event bus as "agent.<name>".
hook::EventPublisher HookEventPublisher(spine::EventBus* bus) {
  return [bus](const Context& ctx, const hook::Event& e) -> Status {
    spine::AgentHookEvent ev;
    ev.name = e.name;
    ev.phase = std::string(hook::PhaseName(e.phase));
    ev.payload = e.payload.is_null() ? nlohmann::json::object() : e.payload;
    ev.chain_id = e.chain_id;
    ev.trace_id = e.trace_id;
    ev.time = e.time;
    return spine::PublishAgentHookEvent(bus, ctx, ev);
  };
}

constexpr std::chrono::seconds kHooksPollInterval{2};
// How often a PostgreSQL store is asked whether it is there, for the health answers.
constexpr std::chrono::seconds kStoreProbeInterval{2};

}  // namespace

void RegisterCorePhases(AppCore& app, lifecycle::Manager& lm) {
  AppCore* a = &app;
  lifecycle::Manager* life = &lm;

  lm.OnStartup("database", [a, life](const Context& ctx) -> Status {
    MAVREL_ASSIGN_OR_RETURN(a->db, db::Init(ctx, a->boot.database_url, a->boot.log_level,
                                            a->boot.data_dir, DatabaseLog()));
    if (a->db->engine() == db::Engine::kPostgres) {
      a->store_watch = std::make_unique<StoreWatch>(a->db.get(), kStoreProbeInterval);
      a->store_watch->Start();
    }
    life->OnShutdown("database", [a](const Context&) -> Status {
      if (a->store_watch != nullptr) a->store_watch->Stop();
      // Closing the last SQLite connection writes the write-ahead log back into the database
      // file and syncs it, which takes a while on a busy disk: the record after it says how long,
      // so the time between the last step and the exit is not silent.
      const auto start = std::chrono::steady_clock::now();
      Status st = db::Close(a->db.get());
      const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(
          std::chrono::steady_clock::now() - start);
      logging::Component("db").Info("db.closed", {{"took_ms", static_cast<int64_t>(took.count())}});
      return st;
    });
    return OK();
  });

  lm.OnStartup("seed", [a](const Context& ctx) -> Status {
    MAVREL_ASSIGN_OR_RETURN(db::Seeded seeded, db::SeedDefaults(ctx, *a->db));
    a->main_chain = std::move(seeded.main_chain);
    a->persona_version = std::move(seeded.persona);
    return OK();
  });

  lm.OnStartup("redis", [](const Context&) -> Status { return OK(); });

  lm.OnStartup("spine", [a, life](const Context& ctx) -> Status {
    a->event_bus = spine::NewEventBus();
    a->routing = spine::NewRoutingTable(a->db.get());
    MAVREL_RETURN_IF_ERROR(a->event_bus->Start(a->run_ctx));
    life->OnShutdown("spine", [a](const Context& c) -> Status { return a->event_bus->Stop(c); });
    (void)ctx;
    return OK();
  });

  lm.OnStartup("config", [a, life](const Context& ctx) -> Status {
    // The data key of secret settings must be readable before anything reads a setting.
    // Without a data directory the key lives in the working directory, as the database does.
    MAVREL_ASSIGN_OR_RETURN(a->cipher,
                            secret::Cipher::LoadOrCreate(a->boot.data_dir.empty() ? "." : a->boot.data_dir));
    a->config = config::Manager::New(a->db.get(), a->cipher.get());
    config::BootstrapDefaults from_boot{
        .vector_store_backend = a->boot.vector_store.backend,
        .milvus_uri = a->boot.milvus_uri,
        .searxng_url = a->boot.searxng_url,
    };
    // The tools' saved files go where the runtime keeps its other state.
    MAVREL_RETURN_IF_ERROR(a->config->RegisterAllDefaults(
        ctx, a->boot.data_dir.empty() ? "." : a->boot.data_dir, &from_boot));

    a->hooks = hook::Dispatcher::New();
    config::Manager* cfg = a->config.get();
    a->hooks->SetConfigGetter([cfg](const Context& c, std::string_view key,
                                    const nlohmann::json& def) { return cfg->Get(c, key, def); });
    a->hooks->RegisterBuiltinPolicies();
    // Installed before the hooks file loads; each finds its gateway or adapter when called.
    a->hooks->SetAgentRunner(AgentHookRunner(a));
    a->hooks->SetMCPRunner(MCPHookRunner(a));
    a->hooks->SetEventPublisher(HookEventPublisher(a->event_bus.get()));
    life->SetHooks(std::make_shared<LifecycleHooks>(a->hooks.get()));

    a->hook_loader = std::make_unique<hook::Loader>(a->hooks.get());
    if (!a->boot.hooks_config.empty()) {
      Status loaded = a->hook_loader->Load(a->boot.hooks_config);
      if (!loaded) {
        a->log.Warn("app.hooks.load", {{"err", loaded.error()}, {"path", a->boot.hooks_config}});
      }
      // Watches only a file that loaded.
      a->hook_loader->Watch(a->run_ctx, kHooksPollInterval);
    }
    // A stored token wins over the bootstrap one; a bootstrap token is stored on first start.
    MAVREL_RETURN_IF_ERROR(a->api_auth->ResolveAndSeedAPIAuthToken(ctx));
    return OK();
  });
}

}  // namespace internal
}  // namespace mavrel::app
