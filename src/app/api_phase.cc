// The last start-up phase, "api": the control API's server on the bootstrap address.
#include <utility>

#include "src/api/handlers/handlers.h"
#include "src/app/api_server.h"
#include "src/app/application_internal.h"
#include "src/app/store_watch.h"
#include "src/base/task.h"
#include "src/base/utf8.h"
#include "src/lifecycle/lifecycle.h"
#include "src/logging/http_shed.h"
#include "src/mcpadapter/adapter.h"

namespace mavrel::app::internal {

namespace {

// Enough threads that long requests (streams of calls, probes) never starve the health probe.
constexpr int kAPIServerThreads = 32;

handlers::AppDeps FillDeps(AppCore& a) {
  handlers::AppDeps d;
  d.db = a.db.get();
  d.config = a.config.get();
  d.llm = a.llm.get();
  d.memory = a.memory.get();
  d.chains = a.chains.get();
  d.brain = a.brain.get();
  d.tools = a.tools.get();
  d.perception = a.perception.get();
  d.transmission = a.transmission.get();
  d.persona = a.persona.get();
  d.plugins = a.plugin_manager.get();
  d.applications = a.applications.get();
  d.skills = a.skills.get();
  d.skill_persist_mu = &a.skill_persist_mu;
  d.routing = a.routing.get();
  d.event_bus = a.event_bus.get();
  d.hooks = a.hooks.get();
  d.api_auth = a.api_auth.get();
  d.runtime = a.config_applier;
  // The adapter of the moment: a settings change replaces it.
  AppCore* core = &a;
  d.mcp_servers = [core] {
    std::shared_ptr<mcpadapter::Adapter> adapter = CurrentMCPAdapter(*core);
    return adapter ? adapter->ServerStatuses() : std::vector<mcpadapter::ServerStatus>{};
  };
  StoreWatch* watch = a.store_watch.get();
  if (watch != nullptr) d.store = [watch] { return watch->Report(); };
  d.SetMainChain(a.main_chain);
  d.SetPersonaVer(a.persona_version);
  return d;
}

std::string ServerHost(std::string_view host) {
  if (host.starts_with('[') && host.ends_with(']')) return std::string(host.substr(1, host.size() - 2));
  return std::string(host);
}

}  // namespace

void RegisterAPIPhase(AppCore& app, lifecycle::Manager& lm) {
  AppCore* a = &app;
  lifecycle::Manager* life = &lm;
  lm.OnStartup("api", [a, life](const Context&) -> Status {
    // The check and the server's middleware see one token: the live one. A bootstrap token
    // that is not live yet is made live first.
    std::string token = a->api_auth->APIAuthToken();
    if (token.empty()) {
      std::string boot(utf8::TrimSpace(a->boot.api_auth_token));
      if (!boot.empty()) {
        a->api_auth->ApplyLiveAPIAuthToken(boot);
        token = a->api_auth->APIAuthToken();
      }
    }
    MAVREL_RETURN_IF_ERROR(ValidateAPIAuthConfig(a->boot.api_host, token));
    if (!a->api_token) a->api_token = std::make_shared<APIAuthHolder>(token);

    a->api_router = std::make_unique<HttpRouter>();
    UseAPIMiddlewares(*a->api_router, a->api_token, logging::Component("api"));
    handlers::Register(*a->api_router, FillDeps(*a));
    MAVREL_RETURN_IF_ERROR(MountFrontend(*a->api_router, &FrontendDist()));

    HttpServerOptions opts;
    opts.host = ServerHost(a->boot.api_host);
    opts.port = a->boot.api_port;
    opts.threads = kAPIServerThreads;
    opts.on_shed = logging::HttpShedLogger(logging::Component("api"));
    MAVREL_ASSIGN_OR_RETURN(a->api_server, HttpServer::New(opts, a->api_router->Handler()));
    // Listening happens in the background: a taken port or an address that cannot be bound is
    // logged there, after start-up has completed and said so, and the runtime goes on without
    // its control API.
    a->api_tasks = std::make_unique<TaskGroup>(a->run_ctx);
    a->api_tasks->GoSafe("api.listen", [a](const Context&) {
      Status st = a->api_server->Start();
      if (!st) {
        if (a->started) a->started->Wait();
        a->log.Error("api.listen_error", {{"addr", ListenAddress(a->boot.api_host, a->boot.api_port)},
                                          {"err", st.error()}});
        return;
      }
      a->log.Info("api.listen", {{"addr", ListenAddress(a->boot.api_host, a->api_server->port())}});
    });
    life->OnShutdown("api", [a](const Context&) -> Status {
      if (a->api_tasks) a->api_tasks->Stop();  // the listener is up (or has failed) after this
      // No request is taken from the moment the streams say goodbye: a console told the
      // runtime goes away and asking at once must not find it still answering.
      if (a->api_server) a->api_server->StopTaking();
      // Open event streams would otherwise hold the graceful stop for its whole length.
      handlers::CloseEventStreams(1001);
      return a->api_server ? a->api_server->Stop(kAPIShutdownGrace) : OK();
    });
    return OK();
  });
}

}  // namespace mavrel::app::internal
