// Test support for the plug-in's tests: a runtime made of real parts (a database with the chain
// manager and the routing table, an event bus, the perception hub with recording handlers) and a
// spawner that makes child chains the way the brain does.
#ifndef MAVREL_PLUGINS_MAVRELIM_TEST_SUPPORT_H_
#define MAVREL_PLUGINS_MAVRELIM_TEST_SUPPORT_H_

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "src/context/chain_store.h"
#include "src/context/node_cache.h"
#include "src/db/testing.h"
#include "src/perception/perception_manager.h"
#include "src/perception/transmission_manager.h"
#include "src/plugins/runtime_plugin.h"
#include "src/spine/eventbus.h"
#include "src/spine/routing_table.h"

namespace mavrel::plugins::mavrelim::testing {

// Stands in for the brain's spawner. It creates the child chain in the store and runs nothing in
// it.
class TestSpawner : public ChildChainSpawner {
 public:
  // Does not own `chains`, which must outlive the spawner.
  TestSpawner(context::ChainManager* chains, std::string main_id)
      : chains_(chains), main_id_(std::move(main_id)) {}
  std::string MainChainID() const override { return main_id_; }
  Result<std::string> SpawnChildChain(const Context& ctx, const std::string& parent_id,
                                      const std::string& purpose) override {
    // Counts attempts, so a failed creation is included. A test compares the count before and
    // after a restart to see whether a chain was made anew.
    ++spawned;
    // The middle value marks a main chain: false here, true for the one `Runtime` creates.
    auto chain = chains_->CreateChain(ctx, {parent_id, false, purpose});
    if (!chain) return Fail(chain.error());
    return chain->id;
  }
  // Atomic because the plug-in may spawn on its own threads while a test reads.
  std::atomic<int> spawned{0};

 private:
  context::ChainManager* chains_;
  std::string main_id_;
};

// The database, chains, routing table, bus and hubs of one test.
struct Runtime {
  explicit Runtime(db::Engine engine = db::Engine::kSQLite) {
    database = db::testing::OpenTemp(engine);
    // A constructor cannot return the failure, so the other members stay null and tests check
    // `database` before using them.
    if (database == nullptr) return;
    chains = context::NewChainManager(database.get(), context::NewInProcessNodeCache());
    routing = spine::NewRoutingTable(database.get());
    bus = spine::NewEventBus();
    (void)bus->Start(Context::Background());
    // Made before the spawner and the router, as both take its id.
    auto main = chains->CreateChain(Context::Background(), {std::nullopt, true, "main"});
    if (main) main_id = main->id;
    spawner = std::make_unique<TestSpawner>(chains.get(), main_id);
    router = std::make_unique<perception::PerceptionRouter>(routing.get(), main_id);
    perception = std::make_unique<perception::PerceptionManager>(
        perception::PerceptionManagerOptions{.router = router.get(), .event_bus = bus.get()});
    transmission = std::make_unique<perception::TransmissionManager>(
        perception::TransmissionManagerOptions{.event_bus = bus.get()});
    perception->SetMainHandler([this](const Context&, const perception::IncomingMessage& m) -> Status {
      std::lock_guard l(mu);
      // The refusal is counted down under the same lock and the message is not recorded, so
      // `Main()` lists accepted ones only.
      if (fail_deliveries > 0) {
        --fail_deliveries;
        return Fail("agent unavailable");
      }
      main_messages.push_back(m);
      return OK();
    });
    perception->SetRouteHandler([this](const Context&, const perception::IncomingMessage& m)
                                    -> Result<perception::RouteOutcome> {
      std::lock_guard l(mu);
      routed_messages.push_back(m);
      // Reads the hint without checking it, so a message routed here must carry one.
      // `fail_deliveries` has no effect on this path.
      return perception::RouteOutcome{.chain_id = m.routing_hint->target_chain_id, .routed = true};
    });
  }
  ~Runtime() {
    // The bus is null if the database did not open.
    if (bus) (void)bus->Stop(Context::Background());
  }

  // Returns a copy, so the caller can look through it while handlers go on adding.
  std::vector<perception::IncomingMessage> Main() {
    std::lock_guard l(mu);
    return main_messages;
  }
  std::vector<perception::IncomingMessage> Routed() {
    std::lock_guard l(mu);
    return routed_messages;
  }

  // Order matters: members are destroyed from last to first, so the hubs, router and spawner go
  // before the bus, tables and database they point to.
  std::unique_ptr<db::Database> database;
  std::unique_ptr<context::ChainManager> chains;
  std::unique_ptr<spine::RoutingTable> routing;
  std::unique_ptr<spine::EventBus> bus;
  std::string main_id;
  std::unique_ptr<TestSpawner> spawner;
  std::unique_ptr<perception::PerceptionRouter> router;
  std::unique_ptr<perception::PerceptionManager> perception;
  std::unique_ptr<perception::TransmissionManager> transmission;

  std::mutex mu;
  // How many of the next main-chain deliveries to refuse.
  int fail_deliveries = 0;  // GUARDED_BY(mu)
  std::vector<perception::IncomingMessage> main_messages;    // GUARDED_BY(mu)
  std::vector<perception::IncomingMessage> routed_messages;  // GUARDED_BY(mu)
};

}  // namespace mavrel::plugins::mavrelim::testing

#endif  // MAVREL_PLUGINS_MAVRELIM_TEST_SUPPORT_H_
