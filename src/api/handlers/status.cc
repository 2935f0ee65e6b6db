// Health, status and update routes.
#include "src/api/handlers/internal.h"
#include "src/base/gofmt.h"
#include "src/brain/brain.h"
#include "src/buildinfo/buildinfo.h"
#include "src/context/chain_store.h"
#include "src/update/update.h"

namespace mavrel::handlers {

// Writes the store's state into the caller's object, so the health and status routes report it
// under the same keys. The two away keys exist only while the store is away, so a reader has to
// look at "store" first or cope with their absence.
void AddStoreReport(nlohmann::ordered_json& j, const StoreReport& r) {
  j["store"] = r.away ? "away" : "ok";
  if (!r.away) return;
  j["store_away_since"] = gofmt::FormatRFC3339(r.since);
  // Cast to whole seconds, so 2.9 s away reads as 2. The system clock can be set back, which may
  // put now before r.since; the clamp then gives 0 instead of a negative age.
  j["store_away_seconds"] = std::max<int64_t>(0, std::chrono::duration_cast<std::chrono::seconds>(
                                                     std::chrono::system_clock::now() - r.since)
                                                     .count());
}

}  // namespace mavrel::handlers

namespace mavrel::handlers::internal {

namespace {

// Empty and the exact text "unknown" both count as no value.
bool Known(const std::string& v) { return !v.empty() && v != "unknown"; }

// The checker of an update request: the one wired, else a fresh one with every default.
update::Checker UpdateChecker(const AppDeps& d) {
  // Returned by value, so the request works on its own copy of the wired checker.
  if (d.update != nullptr) return *d.update;
  return update::Checker::New({});
}

// The brain's background modules, in their fixed order.
constexpr const char* kModules[] = {"maintenance", "episodic_learning", "cognition_learning"};

}  // namespace

// Each entry is a factory whose handler captures the dependencies by value, since the factory's
// reference need not outlive the call that builds the handler.
void AddStatusHandlers(std::map<std::string, HandlerFactory, std::less<>>& out) {
  out["health"] = [](const AppDeps& d) -> HttpHandler {
    return [d](ServerRequest&, ServerResponse& resp) {
      nlohmann::ordered_json j;
      j["ok"] = true;
      j["main_chain"] = d.MainChain().id;
      j["version"] = buildinfo::Current().version;
      // Alive while it serves, whatever the database does: the store's state is told beside.
      AddStoreReport(j, d.store ? d.store() : StoreReport{});
      handlers::WriteJSON(resp, 200, j);
    };
  };
  out["status"] = [](const AppDeps& d) -> HttpHandler {
    return [d](ServerRequest& req, ServerResponse& resp) {
      models::Chain main = d.MainChain();
      // Stays 0 when no chain store is wired or the count fails, so a 0 does not prove an empty
      // chain.
      int64_t nodes = 0;
      if (d.chains != nullptr) {
        if (auto n = d.chains->GetNodeCount(req.context, main.id)) nodes = *n;
      }
      const buildinfo::Info& info = buildinfo::Current();
      nlohmann::ordered_json j;
      j["ok"] = true;
      j["main_chain"] = main.id;
      j["node_count"] = nodes;
      j["persona"] = d.PersonaVer().name;
      j["version"] = info.version;
      // Off when no brain is wired, as /api/modules reports them.
      nlohmann::ordered_json modules;
      for (const char* m : kModules) modules[m] = d.brain != nullptr && d.brain->ModuleEnabled(m);
      j["modules"] = std::move(modules);
      nlohmann::ordered_json comps;
      comps["runtime"] = info.version;
      std::string tool = info.toolchain_version;
      size_t sp = tool.find(' ');
      if (!tool.empty()) {
        // Split at the first space: "gcc 13.2" gives key "gcc" with value "13.2", while a bare
        // "gcc" serves as both key and value.
        comps[sp == std::string::npos ? tool : tool.substr(0, sp)] =
            sp == std::string::npos ? tool : tool.substr(sp + 1);
      }
      comps["os"] = info.platform;
      if (Known(info.git_commit)) comps["git_commit"] = info.git_commit;
      if (Known(info.build_time)) comps["build_time"] = info.build_time;
      j["components"] = std::move(comps);
      // Repeats the two values at the top level under the same test, so each key is present in
      // both places or in neither.
      if (Known(info.git_commit)) j["git_commit"] = info.git_commit;
      if (Known(info.build_time)) j["build_time"] = info.build_time;
      AddStoreReport(j, d.store ? d.store() : StoreReport{});
      handlers::WriteJSON(resp, 200, j);
    };
  };
  out["checkUpdate"] = [](const AppDeps& d) -> HttpHandler {
    return [d](ServerRequest& req, ServerResponse& resp) {
      handlers::WriteJSON(resp, 200, update::ToJSON(UpdateChecker(d).Check(req.context)));
    };
  };
  out["applyUpdate"] = [](const AppDeps& d) -> HttpHandler {
    return [d](ServerRequest& req, ServerResponse& resp) {
      // The status is 501 whatever the guidance holds, so a client has to read the body of a
      // non-2xx answer.
      handlers::WriteJSON(resp, 501, update::ToJSON(UpdateChecker(d).ApplyGuidance(req.context)));
    };
  };
}

}  // namespace mavrel::handlers::internal
