// The control API's route table and the services its handlers reach. Register installs every
// route on a router; each handler is a closure over one AppDeps record, filled once when the
// API server is built. Handlers run concurrently; AppDeps is read-only after Register except
// for the main chain and persona rows, which the data reset replaces under their own lock.
#ifndef MAVREL_API_HANDLERS_HANDLERS_H_
#define MAVREL_API_HANDLERS_HANDLERS_H_

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "src/base/context.h"
#include "src/base/error.h"
#include "src/base/http_server.h"
#include "src/models/chain.h"
#include "src/models/persona.h"

namespace mavrel {
namespace applications {
class Manager;
}
namespace brain {
class Brain;
}
namespace config {
class Manager;
}
namespace context {
class ChainManager;
}
namespace db {
class Database;
}
namespace hook {
class Dispatcher;
}
namespace llm {
class LLMManager;
}
namespace mcpadapter {
struct ServerStatus;
}
namespace memory {
class MemorySystem;
}
namespace perception {
class PerceptionManager;
class TransmissionManager;
}  // namespace perception
namespace persona {
class Manager;
}
namespace plugins {
class Manager;
}
namespace skills {
class Registry;
}
namespace spine {
class EventBus;
class RoutingTable;
}  // namespace spine
namespace tools {
class Registry;
}
namespace update {
class Checker;
}
}  // namespace mavrel

namespace mavrel::handlers {

// Applies a changed setting, named by its dotted key, to the running system.
class RuntimeConfigApplier {
 public:
  virtual ~RuntimeConfigApplier() = default;
  virtual Status ApplyConfigChange(const Context& ctx, std::string_view key) = 0;
};

// Token status and renewal, implemented by the application.
class APIAuthManager {
 public:
  virtual ~APIAuthManager() = default;
  virtual Result<nlohmann::ordered_json> APIAuthStatus(bool reveal) = 0;
  virtual Result<nlohmann::ordered_json> RegenerateAPIAuthToken() = 0;
};

// Services a route may need. Absent services are null; a handler tests what it uses.
// Whether the database takes connections, as the runtime's probe last found it.
struct StoreReport {
  bool away = false;
  std::chrono::system_clock::time_point since;  // when it was first found away
};

// Adds the store's state to a health or status answer: "store" "ok" or "away", and while away
// "store_away_since" (RFC 3339) and "store_away_seconds".
void AddStoreReport(nlohmann::ordered_json& j, const StoreReport& r);

struct AppDeps {
  db::Database* db = nullptr;
  config::Manager* config = nullptr;
  llm::LLMManager* llm = nullptr;
  context::ChainManager* chains = nullptr;
  brain::Brain* brain = nullptr;
  memory::MemorySystem* memory = nullptr;
  tools::Registry* tools = nullptr;
  perception::PerceptionManager* perception = nullptr;
  perception::TransmissionManager* transmission = nullptr;
  persona::Manager* persona = nullptr;
  plugins::Manager* plugins = nullptr;
  applications::Manager* applications = nullptr;
  skills::Registry* skills = nullptr;
  // The application's lock over "skill.active_chain_skills", shared with its other writer (the
  // plug-ins' skill changes). Without one the skill routes serialise among themselves.
  std::mutex* skill_persist_mu = nullptr;
  spine::RoutingTable* routing = nullptr;
  spine::EventBus* event_bus = nullptr;
  hook::Dispatcher* hooks = nullptr;
  RuntimeConfigApplier* runtime = nullptr;
  APIAuthManager* api_auth = nullptr;
  update::Checker* update = nullptr;  // never filled: each update request makes its own
  // The MCP servers as the running adapter last started them; none without an adapter.
  std::function<std::vector<mcpadapter::ServerStatus>()> mcp_servers;
  // The store's state; none: it is taken as reachable.
  std::function<StoreReport()> store;

  // The rows as known to the API; the data reset replaces them while other requests read.
  // Copies of AppDeps share one cell.
  models::Chain MainChain() const;
  models::PersonaVersion PersonaVer() const;
  void SetMainChain(models::Chain chain) const;
  void SetPersonaVer(models::PersonaVersion version) const;

  struct Rows {
    mutable std::mutex mu;
    // Serialises data resets with each other and with brain start, stop and restart.
    std::mutex control_mu;
    models::Chain main_chain;
    models::PersonaVersion persona_ver;
  };
  std::shared_ptr<Rows> rows = std::make_shared<Rows>();
};

// One row of the route table.
struct Route {
  std::string_view method;
  std::string_view path;
  std::string_view handler;  // the handler's name, for the table's own tests
};

// The route table in registration order.
const std::vector<Route>& Routes();

// Registers every route of Routes() on `router`, in table order, bound to `deps`. Handlers of
// routes not built yet answer 501 {"error": "not implemented"}.
void Register(HttpRouter& router, const AppDeps& deps);

// Closes every open event stream with `code` (1001 when the server goes away), so that open
// streams do not use up the graceful stop.
void CloseEventStreams(int code);
// How many /ws/brain streams are open now.
size_t OpenEventStreamCount();

// The API's one way of answering: "Content-Type: application/json", the value as JSON with
// "<", ">" and "&" escaped, and a final line break.
void WriteJSON(ServerResponse& resp, int status, const nlohmann::json& value);
void WriteJSON(ServerResponse& resp, int status, const nlohmann::ordered_json& value);
// {"error": message} with `status`.
void WriteJSONError(ServerResponse& resp, int status, std::string_view message);

// Path and query helpers.
Result<std::string> ParseUUID(std::string_view text);  // canonical lower-case form
Result<uint64_t> ParseUint(std::string_view text);
int64_t IntQuery(const ServerRequest& req, std::string_view key, int64_t fallback);

}  // namespace mavrel::handlers

#endif  // MAVREL_API_HANDLERS_HANDLERS_H_
