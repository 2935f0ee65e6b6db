// The control API's HTTP front door: the administration token and its rules, the middleware
// stack, the console's serving rules and the "api" start-up phase. Used only inside the app
// package and its tests.
#ifndef MAVREL_APP_API_SERVER_H_
#define MAVREL_APP_API_SERVER_H_

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "src/api/handlers/handlers.h"
#include "src/base/error.h"
#include "src/base/http_server.h"
#include "src/logging/logging.h"

namespace mavrel::lifecycle {
class Manager;
}

namespace mavrel::app::internal {

struct AppCore;

// The live administration token; read once per request without a lock. Writers serialise
// under the application's run-time configuration lock; a change of the token as a whole (stored
// and live) under APIAuth's own lock.
class APIAuthHolder {
 public:
  explicit APIAuthHolder(std::string token = "")
      : token_(std::make_shared<const std::string>(std::move(token))) {}
  std::string Load() const { return *token_.load(); }
  void Store(std::string token) {
    token_.store(std::make_shared<const std::string>(std::move(token)));
  }

 private:
  std::atomic<std::shared_ptr<const std::string>> token_;
};

inline constexpr std::chrono::seconds kAPIRequestLimit{120};
inline constexpr std::chrono::seconds kAPIShutdownGrace{10};

// Token rules.
Status ValidateAPIAuthConfig(std::string_view host, std::string_view token);
bool IsLoopbackBindHost(std::string_view host);
bool RequiresAPIAuth(const ServerRequest& req);
std::string ExtractAPIAuthToken(const ServerRequest& req);
bool AuthorizedAPIRequest(const ServerRequest& req, std::string_view token);
Result<std::string> GenerateAPIAuthToken();
std::string MaskAPIAuthToken(std::string_view token);
// While no token is live: the Host names this machine and a browser's Origin is the same host
// and port, so that a page from elsewhere (or a rebound name) cannot use the open API.
bool LocalRequestAllowed(const ServerRequest& req);

// The middleware stack, outermost first.
HttpMiddleware RequestIDMiddleware();
HttpMiddleware RealIPMiddleware();
HttpMiddleware RecoverMiddleware(logging::Logger log);
HttpMiddleware TimeoutMiddleware(std::chrono::milliseconds limit);
HttpMiddleware CorsMiddleware();
HttpMiddleware LoggingMiddleware(logging::Logger log);
HttpMiddleware APIAuthMiddleware(std::shared_ptr<const APIAuthHolder> holder);
// Installs all of the above on `router`, in order.
void UseAPIMiddlewares(HttpRouter& router, std::shared_ptr<const APIAuthHolder> holder,
                       logging::Logger log);

// The console tree built into the program (index.html and static/...).
const EmbeddedFiles& FrontendDist();
// Registers the console's GET "/*" over `tree`, which must outlive the router.
Status MountFrontend(HttpRouter& router, const EmbeddedFiles* tree);

// "host:port", a bare IPv6 host in brackets.
std::string ListenAddress(std::string_view host, int port);

// The token operations of the application.
class APIAuth final : public handlers::APIAuthManager {
 public:
  explicit APIAuth(AppCore* app) : app_(app) {}
  std::string APIAuthToken() const;
  Result<nlohmann::ordered_json> APIAuthStatus(bool reveal) override;
  Result<nlohmann::ordered_json> RegenerateAPIAuthToken() override;
  Status SetAPIAuthToken(const Context& ctx, std::string_view token);
  Status ResolveAndSeedAPIAuthToken(const Context& ctx);

  // Whether a network node of a plug-in makes the loopback address reachable from elsewhere
  // (set once at start-up, before the plug-ins start). While it does, a token is required as
  // on a bind that is not loopback-only, and it cannot be cleared.
  void SetLoopbackExposure(std::function<bool()> exposed);
  bool LoopbackExposed() const;
  // Run before such a node joins: makes sure a token is live, creating and storing one when
  // none is. A created token is written to "api_auth_token" (mode 0600) in the data directory
  // for the operator, never to the log.
  Status EnsureAPIAuthTokenForExposure(const Context& ctx);

  void ApplyLiveAPIAuthToken(std::string_view token);
  // (token, found).
  Result<std::pair<std::string, bool>> LoadPersistedAPIAuthToken(const Context& ctx);
  Status PersistAPIAuthToken(const Context& ctx, std::string_view token);
  std::string APIAuthTokenSource();
  bool APIAuthPersistAvailable() const;

 private:
  AppCore* app_;
  mutable std::mutex mu_;
  std::function<bool()> exposed_;  // GUARDED_BY(mu_)
  std::mutex ensure_mu_;           // one token creation at a time
  // Held across storing a token and making it live, so that the stored and the live token
  // are the same after any number of changes at once. Taken after ensure_mu_.
  std::mutex change_mu_;
};

// Registers the "api" phase; call it after every other phase so that it runs last (and its
// shutdown step first).
void RegisterAPIPhase(AppCore& app, lifecycle::Manager& lm);

}  // namespace mavrel::app::internal

#endif  // MAVREL_APP_API_SERVER_H_
