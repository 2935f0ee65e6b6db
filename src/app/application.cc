#include "src/app/application.h"

#include <signal.h>
#include <string.h>

#include <utility>
#include <vector>

#include "src/app/application_internal.h"
#include "src/config/defaults.h"
#include "src/config/manager.h"
#include "src/context/chain_store.h"
#include "src/context/context_builder.h"
#include "src/context/node_cache.h"
#include "src/db/database.h"
#include "src/db/reset.h"
#include "src/hook/dispatcher.h"
#include "src/hook/loader.h"
#include "src/lifecycle/lifecycle.h"
#include "src/logging/logging.h"
#include "src/persona/manager.h"
#include "src/platform/platform.h"
#include "src/processlock/processlock.h"
#include "src/secret/cipher.h"
#include "src/skills/registry.h"
#include "src/spine/agent_events.h"
#include "src/spine/eventbus.h"
#include "src/spine/routing_table.h"

namespace mavrel::app {

Error SignalError(int signal_number) {
  std::string name;
  switch (signal_number) {
    case SIGINT:
      name = "interrupt";
      break;
    case SIGTERM:
      name = "terminated";
      break;
    default:
      name = ::strsignal(signal_number) != nullptr ? ::strsignal(signal_number) : "signal";
  }
  std::string text = "received signal " + name;
  return Error::WithPayload(std::move(text), OSSignal{signal_number, std::move(name)});
}

namespace internal {

AppCore::AppCore(config::Bootstrap bootstrap)
    : boot(std::move(bootstrap)), log(logging::Component("app")) {}

AppCore::~AppCore() = default;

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

}  // namespace

void RegisterCorePhases(AppCore& app, lifecycle::Manager& lm) {
  AppCore* a = &app;
  lifecycle::Manager* life = &lm;

  lm.OnStartup("database", [a, life](const Context& ctx) -> Status {
    MAVREL_ASSIGN_OR_RETURN(a->db, db::Init(ctx, a->boot.database_url, a->boot.log_level,
                                            a->boot.data_dir, DatabaseLog()));
    life->OnShutdown("database", [a](const Context&) -> Status {
      Status st = db::Close(a->db.get());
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
    MAVREL_ASSIGN_OR_RETURN(a->cipher, secret::Cipher::LoadOrCreate(a->boot.data_dir));
    a->config = config::Manager::New(a->db.get(), a->cipher.get());
    config::BootstrapDefaults from_boot{
        .vector_store_backend = a->boot.vector_store.backend,
        .milvus_uri = a->boot.milvus_uri,
        .searxng_url = a->boot.searxng_url,
    };
    MAVREL_RETURN_IF_ERROR(a->config->RegisterAllDefaults(ctx, platform::MavrelDir(), &from_boot));

    a->hooks = hook::Dispatcher::New();
    config::Manager* cfg = a->config.get();
    a->hooks->SetConfigGetter([cfg](const Context& c, std::string_view key,
                                    const nlohmann::json& def) { return cfg->Get(c, key, def); });
    a->hooks->RegisterBuiltinPolicies();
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
    return OK();
  });
}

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

}  // namespace internal

namespace {

class ApplicationImpl final : public Application {
 public:
  explicit ApplicationImpl(config::Bootstrap bootstrap) : core_(std::move(bootstrap)) {
    internal::RegisterCorePhases(core_, lifecycle_);
    internal::RegisterChainPhases(core_, lifecycle_);
    internal::RegisterSkillsPhase(core_, lifecycle_);
  }

  std::vector<std::string> PhaseNames() const override { return lifecycle_.Names(); }

  Status Run(const Context& ctx) override;

 private:
  // Holds the instance lock: the lock file, and on PostgreSQL also the database's advisory lock.
  struct InstanceLock {
    std::unique_ptr<processlock::Lock> file;
    std::unique_ptr<db::AdvisoryLock> advisory;
  };
  Result<InstanceLock> AcquireInstanceLock(const std::string& path);
  void ReleaseInstanceLock(InstanceLock& lock);

  internal::AppCore core_;
  lifecycle::Manager lifecycle_;
};

Result<ApplicationImpl::InstanceLock> ApplicationImpl::AcquireInstanceLock(
    const std::string& path) {
  InstanceLock lock;
  MAVREL_ASSIGN_OR_RETURN(lock.file, processlock::Lock::Acquire(path));
  if (db::EngineForURL(core_.boot.database_url) == db::Engine::kPostgres) {
    // A second runtime on another host or data directory uses another lock file; the
    // database's own advisory lock refuses it the same way.
    Result<std::unique_ptr<db::AdvisoryLock>> advisory =
        db::AcquireAdvisoryLock(core_.boot.database_url);
    if (!advisory) {
      (void)lock.file->Release();
      if (Is(advisory.error(), db::kAdvisoryLockHeld)) {
        return Fail(
            Error::Wrapped(fmt::format("{}: {}", processlock::kAlreadyRunning.message(), path),
                           processlock::kAlreadyRunning));
      }
      return Fail(advisory.error());
    }
    lock.advisory = std::move(*advisory);
  }
  return lock;
}

void ApplicationImpl::ReleaseInstanceLock(InstanceLock& lock) {
  lock.advisory.reset();
  if (lock.file) {
    Status st = lock.file->Release();
    if (!st) {
      core_.log.Warn("app.instance_lock_release_failed",
                     {{"path", lock.file->path()}, {"err", st.error()}});
    }
  }
}

Status ApplicationImpl::Run(const Context& ctx) {
  Result<std::string> path = db::LockPath(core_.boot.database_url, core_.boot.data_dir);
  if (!path) return Fail(Wrap(path.error(), "resolve instance lock"));

  Result<InstanceLock> lock = AcquireInstanceLock(*path);
  if (!lock) return Fail(Wrap(lock.error(), "acquire instance lock"));
  core_.log.Info("app.instance_lock_acquired", {{"path", *path}});

  auto [run_ctx, cancel_run] = WithCancel(ctx);
  core_.run_ctx = run_ctx;

  Status started = lifecycle_.Startup(run_ctx);
  if (!started) {
    // Whatever the phases before the failure built (open database, running dispatcher, child
    // processes) is torn down before the error goes back, so nothing outlives a failed start.
    cancel_run();
    (void)lifecycle_.Shutdown(WithoutCancel(ctx));
    ReleaseInstanceLock(*lock);
    return Fail(Wrap(started.error(), "startup"));
  }

  core_.log.Info("app.started",
                 {{"main_chain", core_.main_chain.id}, {"phases", lifecycle_.Names()}});

  ctx.Wait();
  std::optional<Error> cause = ctx.Cause();
  const OSSignal* sig = cause ? cause->As<OSSignal>() : nullptr;
  if (sig != nullptr) {
    core_.log.Info("app.shutdown.signal", {{"signal", sig->name}, {"source", "os_signal"}});
  } else {
    std::optional<Error> err = ctx.Err();
    core_.log.Info("app.shutdown.signal",
                   {{"source", "context_done"}, {"err", err ? *err : Error("context done")}});
  }

  cancel_run();
  (void)lifecycle_.Shutdown(WithoutCancel(ctx));
  ReleaseInstanceLock(*lock);
  return OK();
}

}  // namespace

std::unique_ptr<Application> Application::New(config::Bootstrap bootstrap) {
  return std::make_unique<ApplicationImpl>(std::move(bootstrap));
}

}  // namespace mavrel::app
