// The runtime services with real plug-in processes: event publishing, subscriptions with the
// agent-event gate, deliveries that end with the connection and never wait on a peer that stops
// reading, chain reads and appends, and secret reads decided for the connection's bound id.
#include <algorithm>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <set>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "src/context/chain_store.h"
#include "src/db/testing.h"
#include "src/plugins/manager.h"
#include "src/plugins/runtime_bus.h"
#include "src/spine/eventbus.h"
#include "tests/host/bus_fixture.h"

namespace mavrel::plugins {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using ::testing::StartsWith;

// The real event bus, counting the subscriptions that are live.
class CountingBus : public spine::EventBus {
 public:
  // The bus runs from construction on, so a test may publish at once. TearDown and the destructor
  // both call Stop, and both discard its status.
  CountingBus() : bus_(spine::NewEventBus()) { (void)bus_->Start(Context::Background()); }
  ~CountingBus() override { (void)bus_->Stop(Context::Background()); }
  Status Publish(const Context& ctx, spine::Event e) override { return bus_->Publish(ctx, e); }
  Status Start(const Context& ctx) override { return bus_->Start(ctx); }
  Status Stop(const Context& ctx) override { return bus_->Stop(ctx); }
  spine::UnsubscribeFunc Subscribe(std::string pattern, spine::Handler h) override {
    // total counts subscriptions ever made and does not go down, while live falls again as they
    // are cancelled. Reading both tells "never subscribed" (0 and 0) from "subscribed and then
    // cancelled" (1 and 0).
    ++total;
    ++live;
    auto cancel = bus_->Subscribe(std::move(pattern), std::move(h));
    // The flag is shared so that copies of the returned function agree on whether the cancel has
    // run. exchange returns the previous value: with live at 1, a first call brings it to 0 and a
    // second call returns early instead of bringing it to -1.
    auto once = std::make_shared<std::atomic<bool>>(false);
    // The function captures this object, so it must not be called after the bus has been
    // destroyed.
    return [this, cancel, once] {
      if (once->exchange(true)) return;
      cancel();
      --live;
    };
  }
  // Atomic because the test thread polls the counters while connections may be ending on other
  // threads.
  std::atomic<int> total{0};
  std::atomic<int> live{0};

 private:
  std::unique_ptr<spine::EventBus> bus_;
};

// Joins the base fixture's server to a counting event bus and a chain store on a temporary SQLite
// database. Tests start peers, send requests through HostCall and then look at the answers, the
// envelopes the peers received or the bus counters.
class RuntimeBusTest : public testhost::BusFixture {
 protected:
  void SetUp() override {
    BusFixture::SetUp();
    database_ = db::testing::OpenTemp(db::Engine::kSQLite);
    ASSERT_NE(database_, nullptr);
    chain_store_ = std::make_unique<context::ChainManager>(database_.get(), nullptr);
    // The chain tests need a main chain to exist, because "main", an empty id and absent params
    // all resolve to it.
    auto main = chain_store_->CreateChain(Context::Background(), {.is_main = true});
    ASSERT_TRUE(main);
    main_id_ = main->id;
    chains_ = std::make_unique<ChainManagerService>(chain_store_.get());
    // The last two arguments are the secret lookup and the secret policy, which SecretGetTest
    // supplies instead. Registration happens here, before a test body starts its first peer.
    RegisterRuntimeBusHandlersWithPolicy(server_.get(), &events_, chains_.get(), nullptr, nullptr);
  }
  // The base fixture goes down first, while the bus that the handlers point to is still running.
  void TearDown() override {
    BusFixture::TearDown();
    (void)events_.Stop(Context::Background());
  }

  // A failed ASSERT returns from this helper and not from the calling test, so the test carries on
  // after a publish error.
  void Publish(const std::string& type, json data = json::object()) {
    ASSERT_TRUE(events_.Publish(Context::Background(),
                                spine::Event{.type = type, .data = std::move(data), .source = "t"}));
  }
  // The "event.deliver" envelopes a peer has received, up to and including the event of type
  // `marker` (which must arrive).
  std::vector<json> DeliveredUntil(testplugins::BusPeer& p, const std::string& marker) {
    std::vector<json> got;
    EXPECT_TRUE(WaitFor([&] {
      // The predicate may run many times and rebuilds the list from the peer's envelopes on each
      // pass, so without the clear a retry would add the same deliveries again.
      got.clear();
      for (auto& e : PeerEvents(p)) {
        if (e.value("method", "") != "event.deliver") continue;
        got.push_back(e);
        // Collection stops at the first envelope of the marker type, so a marker name used twice
        // on one peer would end the wait at its earlier delivery. If the marker does not come, the
        // test records a failure and the caller gets what the last pass collected.
        if (e["params"]["event"]["type"] == marker) return true;
      }
      return false;
    })) << marker;
    return got;
  }
  static std::vector<std::string> Types(const std::vector<json>& delivered) {
    std::vector<std::string> out;
    for (const auto& e : delivered) out.push_back(e["params"]["event"]["type"]);
    return out;
  }

  CountingBus events_;
  // Each of these three is built over a raw pointer to the one before it. Members are destroyed in
  // reverse order, so the declaration order keeps a pointer's target alive until its user is gone.
  std::unique_ptr<db::Database> database_;
  std::unique_ptr<context::ChainManager> chain_store_;
  std::unique_ptr<ChainManagerService> chains_;
  std::string main_id_;
};

TEST_F(RuntimeBusTest, AgentEventsReachOnlyConnectionsHoldingTheCapability) {
  auto& agent = Start("agent-peer", "*");
  // This peer may unsubscribe from agent events but lacks agent.event.subscribe, the one
  // capability whose absence the test is about.
  auto& plain = Start("plain-peer", "event.subscribe,event.unsubscribe,agent.event.unsubscribe");
  // Both peers use the same "*" pattern, so a difference in what they receive comes from their
  // capabilities and not from the match.
  for (auto* p : {&agent, &plain}) {
    EXPECT_EQ(Ok(HostCall(*p, "event.subscribe", {{"pattern", "*"}})).value("subscription_id", "")
                  .substr(0, 4),
              "sub-");
  }
  // "agent.*" without the capability subscribes but never delivers.
  Ok(HostCall(plain, "event.subscribe", {{"pattern", "agent.*"}}));
  // This refusal names the subject and has a different text from the one the handler gives below,
  // which tells the two checks apart.
  EXPECT_EQ(Err(HostCall(plain, "agent.event.subscribe", json::object())),
            "UNAUTHORIZED|unauthorized subject: agent.event.subscribe");
  // Without a handshake (open server) the subject is reached, and it finds no capability.
  auto& anon = Start("anon-peer", "", "no-hello");
  EXPECT_EQ(Err(HostCall(anon, "agent.event.subscribe", json::object())),
            "UNAUTHORIZED|UNAUTHORIZED: agent.event.subscribe capability is required");
  EXPECT_EQ(Err(HostCall(anon, "agent.event.unsubscribe", json::object())),
            "UNAUTHORIZED|UNAUTHORIZED: agent.event.unsubscribe capability is required");
  // The agent event goes out before the marker. Had it been delivered to the plain peer, it would
  // stand before "demo.done" in the list, so a list with the marker alone shows that it was
  // withheld.
  Publish("agent.chain.node.appended");
  Publish("demo.done");
  EXPECT_EQ(Types(DeliveredUntil(agent, "demo.done")),
            (std::vector<std::string>{"agent.chain.node.appended", "demo.done"}));
  auto plain_got = DeliveredUntil(plain, "demo.done");
  EXPECT_EQ(Types(plain_got), (std::vector<std::string>{"demo.done"}));
  // Deliveries carry the connection id as their metadata.
  EXPECT_EQ(plain_got[0]["meta"]["plugin_id"], plain.conn->ID());

  struct Case {
    std::string pattern;
    std::string want;
  };
  // The answer reports the pattern actually used, which stays inside "agent.": an empty pattern
  // and "*" become "agent.*", a bare name gains the prefix, and a name that already has it is left
  // as it is.
  for (const Case& c : {Case{"", "agent.*"}, Case{"*", "agent.*"},
                        Case{"chain.node.appended", "agent.chain.node.appended"},
                        Case{"agent.chain.node.appended", "agent.chain.node.appended"}}) {
    SCOPED_TRACE(c.pattern);
    EXPECT_EQ(Ok(HostCall(agent, "agent.event.subscribe", {{"pattern", c.pattern}}))["pattern"],
              c.want);
  }
}

TEST_F(RuntimeBusTest, TwoMatchingSubscriptionsDeliverTwiceAndUnsubscribeIsPerConnection) {
  auto& a = Start("peer-a");
  auto& b = Start("peer-b");
  // Both patterns match "demo.x", so one publish has to yield two deliveries with different
  // subscription ids.
  std::string wide = Ok(HostCall(a, "event.subscribe", {{"pattern", "demo.*"}}))["subscription_id"];
  std::string exact = Ok(HostCall(a, "event.subscribe", {{"pattern", "demo.x"}}))["subscription_id"];
  EXPECT_NE(wide, exact);
  // Another connection, an unknown id and an empty id change nothing and answer ok.
  for (const json& params : {json{{"subscription_id", wide}}, json{{"subscription_id", "sub-999"}},
                             json{{"subscription_id", ""}}, json()}) {
    EXPECT_EQ(Ok(HostCall(b, "event.unsubscribe", params)), (json{{"ok", true}}));
  }
  // Nothing is subscribed to "other.*" yet, so the first marker reaches no peer. The one published
  // after the subscription below ends the wait.
  Publish("demo.x");
  Publish("other.marker");
  Ok(HostCall(a, "event.subscribe", {{"pattern", "other.*"}}));
  Publish("other.marker");
  auto got = DeliveredUntil(a, "other.marker");
  // Two copies of "demo.x" and one marker make 3. If peer-b's request had removed the wide
  // subscription, the count would be 2.
  ASSERT_EQ(got.size(), 3u);
  // A set, because the order of the two copies is not part of what is checked.
  std::set<std::string> ids = {got[0]["params"]["subscription_id"],
                               got[1]["params"]["subscription_id"]};
  EXPECT_EQ(ids, (std::set<std::string>{wide, exact}));

  // Either form removes any of the asker's own subscriptions.
  EXPECT_EQ(Ok(HostCall(a, "agent.event.unsubscribe", {{"subscription_id", wide}})),
            (json{{"ok", true}}));
  Ok(HostCall(a, "event.unsubscribe", {{"subscription_id", exact}}));
  // Three subscriptions less the two removed leaves "other.*". The counter is read without
  // waiting, so an unsubscribe has to be complete by the time its answer arrives.
  EXPECT_EQ(events_.live.load(), 1);
}

TEST_F(RuntimeBusTest, PublishChecksAndSource) {
  auto& p = Start("pub-peer");
  // Guards seen, which the bus handler fills while the test thread searches it.
  std::mutex mu;
  std::vector<spine::Event> seen;
  // This listens on the bus directly and not through a peer, so it sees the event with the source
  // that the publish handler gave it.
  auto cancel = events_.Subscribe("*", [&](const Context&, const spine::Event& e) {
    std::lock_guard lock(mu);
    seen.push_back(e);
    return OK();
  });
  struct Case {
    json params;
    json meta;
    std::string want;  // "" ok, else "<code>|<message>"
    std::string source;
  };
  // The leading space in " agent.chain.x" does not get round the reserved prefix, while
  // "agentx.ok" passes because the prefix includes the dot. The source is the one in the params if
  // given, or the plugin_id label from the metadata, or the connection id when neither is present.
  const Case cases[] = {
      {json{{"type", "  "}}, nullptr, "VALIDATION_ERROR|VALIDATION_ERROR: event type is required", ""},
      {json{{"type", " agent.chain.x"}}, nullptr,
       "UNAUTHORIZED|UNAUTHORIZED: agent.* event types are runtime-owned", ""},
      {json{{"type", "agentx.ok"}}, nullptr, "", "conn"},
      {json{{"type", "with.meta"}}, json{{"plugin_id", "label"}}, "", "label"},
      {json{{"type", "with.source"}, {"source", "mine"}, {"data", {{"k", 1}}}}, nullptr, "", "mine"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.params.dump());
    json ans = HostCall(p, "event.publish", c.params, c.meta);
    if (!c.want.empty()) {
      EXPECT_EQ(Err(ans), c.want);
      continue;
    }
    EXPECT_EQ(Ok(ans), (json{{"ok", true}}));
    std::string type = c.params["type"];
    ASSERT_TRUE(WaitFor([&] {
      std::lock_guard lock(mu);
      for (const auto& e : seen) {
        if (e.type == type) return true;
      }
      return false;
    }));
    std::lock_guard lock(mu);
    for (const auto& e : seen) {
      // The accepted cases use distinct types, so the type alone picks out the event of the
      // current case among those of earlier ones.
      if (e.type != type) continue;
      EXPECT_EQ(e.source, c.source == "conn" ? p.conn->ID() : c.source);
      // The request carries no event id, so a non-empty one was assigned on the way to the
      // subscriber.
      EXPECT_FALSE(e.event_id.empty());
    }
  }
  // Ends the handler's use of mu and seen, which it holds by reference, before they go out of
  // scope.
  cancel();
}

TEST_F(RuntimeBusTest, DisconnectEndsDeliveriesAndAStuckPeerDelaysNoOne) {
  auto& stuck = Start("stuck-peer");
  auto& fine = Start("fine-peer");
  Ok(HostCall(stuck, "event.subscribe", {{"pattern", "flood.*"}}));
  Ok(HostCall(fine, "event.subscribe", {{"pattern", "flood.*"}}));
  // This has to follow the subscription, since a peer that has stopped reading could not take part
  // in another call.
  ASSERT_TRUE(stuck.conn->Call(Context::Background(), "test.stop_reading", json::object(),
                               std::chrono::seconds(20)));
  auto delivered = [](testplugins::BusPeer& p) {
    // The count comes from the peer process itself. A failed call gives -1, which never equals
    // sent, so the wait below simply polls again.
    auto r = p.conn->Call(Context::Background(), "test.event_count",
                          json{{"method", "event.deliver"}}, std::chrono::seconds(20));
    return r && r->result ? r->result->value("count", -1) : -1;
  };
  // Far more than a pipe and the stuck peer's queue hold, in batches that the other subscriber
  // receives in full while the stuck one reads nothing; the stuck connection ends.
  const std::string pad(4096, 'x');
  // sent runs on across batches, so the expected count is 100 after the first and 1300 after the
  // last. By then the padding alone comes to 1300 x 4096 = 5,324,800 bytes for each subscriber.
  int sent = 0;
  for (int batch = 0; batch < 13; ++batch) {
    for (int i = 0; i < 100; ++i, ++sent) Publish("flood.item", json{{"pad", pad}});
    // Waiting after each batch keeps the healthy peer's own backlog to 100 events at most, so it
    // does not fall behind in the way the stuck one does.
    ASSERT_TRUE(WaitFor([&] { return delivered(fine) == sent; })) << "batch " << batch;
  }
  EXPECT_TRUE(WaitFor([&] { return stuck.conn->closed(); }));
  EXPECT_FALSE(fine.conn->closed());
  // Each connection's subscriptions end with it.
  Stop(stuck);
  // There were two subscriptions, one per peer. Exactly 1 left shows that the stuck peer's was
  // cancelled and the healthy one's was kept.
  ASSERT_TRUE(WaitFor([&] { return events_.live.load() == 1; }));
  Stop(fine);
  EXPECT_TRUE(WaitFor([&] { return events_.live.load() == 0; }));
}

TEST_F(RuntimeBusTest, SubscriptionOfAnEndedConnectionIsNeverStored) {
  auto& p = Start("late-peer");
  Stop(p);
  ASSERT_TRUE(WaitFor([&] { return p.conn->closed(); }));
  // A stopped peer cannot send a request, so the envelope is built by hand and dispatched on the
  // connection object, which p still holds after the close.
  pluginbus::Envelope env;
  env.kind = "REQUEST";
  env.id = "late-1";
  env.method = "event.subscribe";
  env.params = json{{"pattern", "*"}};
  server_->TEST_Dispatch(Context::Background(), p.conn, env);
  // live is 0 even before the request, so on its own it would prove nothing. total at 1 shows that
  // the handler did get as far as subscribing.
  ASSERT_TRUE(WaitFor([&] { return events_.total.load() == 1 && events_.live.load() == 0; }));
}

TEST_F(RuntimeBusTest, ConsoleEventsAreNotDeliveredOverTheBus) {
  auto& a = Start("peer-a");
  auto& b = Start("peer-b");
  Ok(HostCall(a, "event.subscribe", {{"pattern", "*"}}));
  Ok(HostCall(b, "event.subscribe", {{"pattern", "*"}}));
  struct Case {
    const char* type;
    json data;
    bool to_a;
    bool to_b;
  };
  // A console entry about a plug-in, another plug-in or an application, whatever it renders,
  // reaches no subscriber; an ordinary event of the same shape reaches both.
  const Case cases[] = {
      {"plugin.runtime.output", {{"plugin_id", "peer-a"}, {"method", "system.log"}}, false, false},
      {"plugin.runtime.output", {{"plugin_id", "peer-b"}, {"stream", "stderr"}}, false, false},
      {"plugin.runtime.output", {{"plugin_id", "other"}, {"method", "event.publish"}}, false, false},
      {"plugin.runtime.output", {{"plugin_id", "peer-a"}, {"method", "event.deliver"}}, false, false},
      {"application.runtime.output", {{"application_id", "notes"}, {"method", "tool.register"}},
       false, false},
      {"application.runtime.output", {{"application_id", "notes"}, {"stream", "system"}}, false,
       false},
      {"plugin.runtime", {{"plugin_id", "peer-a"}, {"method", "system.log"}}, true, true},
  };
  // Each case ends with a marker of its own; a peer's deliveries of a case follow the marker
  // of the case before.
  auto since = [](std::vector<std::string> types, const std::string& previous) {
    // If previous is not in the list, nothing is cut. For case 1 the list marker.0, marker.1
    // becomes just marker.1, which is what a withheld event should leave.
    auto at = std::find(types.begin(), types.end(), previous);
    if (at != types.end()) types.erase(types.begin(), at + 1);
    return types;
  };
  for (size_t i = 0; i < std::size(cases); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.data.dump());
    const std::string marker = "marker." + std::to_string(i);
    // For i = 0 the unsigned subtraction wraps to the largest size_t, giving a marker name that is
    // never published, so since() keeps the whole list for the first case.
    const std::string previous = "marker." + std::to_string(i - 1);
    Publish(c.type, c.data);
    // The marker follows the event under test, so once it has arrived a missing event was withheld
    // and is not merely late.
    Publish(marker);
    auto expect = [&](bool got) {
      return got ? std::vector<std::string>{c.type, marker} : std::vector<std::string>{marker};
    };
    EXPECT_EQ(since(Types(DeliveredUntil(a, marker)), previous), expect(c.to_a));
    EXPECT_EQ(since(Types(DeliveredUntil(b, marker)), previous), expect(c.to_b));
  }
}

TEST_F(RuntimeBusTest, LogAndPing) {
  auto& p = Start("log-peer");
  EXPECT_EQ(Ok(HostCall(p, "system.log", {{"level", "WARNING"}, {"data", {{"k", 1}}}})),
            (json{{"ok", true}}));
  // Null params are accepted here, as the method needs none.
  std::string pong = Ok(HostCall(p, "system.ping", nullptr))["pong"];
  EXPECT_EQ(pong.back(), 'Z');
}

TEST_F(RuntimeBusTest, ChainReadsAndAppend) {
  auto& p = Start("chain-peer");
  for (const char* id : {"main", ""}) {
    SCOPED_TRACE(id);
    json st = Ok(HostCall(p, "chain.state.get", {{"chain_id", id}}));
    EXPECT_EQ(st["id"], main_id_);
    EXPECT_EQ(st["is_main"], true);
    EXPECT_TRUE(st["parent_chain_id"].is_null());
  }
  // The id is not trimmed, unlike the role in the append below, so " main" is an invalid id and
  // not the main chain.
  EXPECT_EQ(Err(HostCall(p, "chain.state.get", {{"chain_id", " main"}})),
            "VALIDATION_ERROR|VALIDATION_ERROR: invalid chain_id");
  // A well-formed id passes validation and fails later because no such chain exists, hence
  // INTERNAL in place of VALIDATION_ERROR. Only the code is compared, not the message.
  EXPECT_THAT(Err(HostCall(p, "chain.state.get",
                           {{"chain_id", "00000000-0000-4000-8000-0000000000ff"}})),
              StartsWith("INTERNAL|"));

  struct Case {
    json params;
    json content;
  };
  // Content is stored as an object. A string is put under both "text" and "content", another
  // scalar such as 42 goes under "value", and an object is kept unchanged. None of the cases names
  // a chain, so the nodes go to the main one.
  const Case cases[] = {
      {json{{"node_type", "note"}, {"content", "hello"}},
       json{{"text", "hello"}, {"content", "hello"}}},
      {json{{"node_type", "note"}, {"content", 42}}, json{{"value", 42}}},
      {json{{"node_type", "note"}, {"content", {{"a", 1}}}, {"role", " user "},
            {"importance_score", 0.9}},
       json{{"a", 1}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.params.dump());
    json ans = Ok(HostCall(p, "chain.node.append", c.params));
    EXPECT_EQ(ans["node"]["content"], c.content);
    EXPECT_EQ(ans["seq"], ans["node"]["seq"]);
  }
  // A node_type of blanks counts as missing. The refused append must leave nothing behind, which
  // the count of 3 nodes below confirms.
  EXPECT_EQ(Err(HostCall(p, "chain.node.append", {{"node_type", " "}})),
            "VALIDATION_ERROR|VALIDATION_ERROR: node_type is required");

  // A limit of 0 does not mean an empty page: all three nodes come back, in the order they were
  // appended.
  json nodes = Ok(HostCall(p, "chain.nodes.list", {{"limit", 0}}));
  ASSERT_EQ(nodes.size(), 3u);
  // The first case gave neither role nor score, so these are the defaults. The third gave " user "
  // and 0.9, and its role comes back trimmed.
  EXPECT_EQ(nodes[0]["role"], "assistant");
  EXPECT_EQ(nodes[0]["importance_score"], 0.5);
  EXPECT_EQ(nodes[2]["role"], "user");
  EXPECT_EQ(nodes[2]["importance_score"], 0.9);
  // from_seq is exclusive: starting from the first node's seq with a limit of 1 returns the second
  // node, so a reader can pass the last seq it has seen to get the next page.
  json after = Ok(HostCall(p, "chain.nodes.list", {{"from_seq", nodes[0]["seq"]}, {"limit", 1}}));
  ASSERT_EQ(after.size(), 1u);
  EXPECT_EQ(after[0]["seq"], nodes[1]["seq"]);
  json st = Ok(HostCall(p, "chain.state.get", nullptr));
  EXPECT_EQ(st["node_count"], 3);
  EXPECT_EQ(st["last_sequence"], nodes[2]["seq"]);
}

// Secret reads decided by the plug-in manager's policy for the connection's bound id.
class SecretGetTest : public testhost::BusFixture {
 protected:
  void SetUp() override {
    BusFixture::SetUp();
    // The process id keeps test processes that run at the same time out of each other's
    // directories, and remove_all clears what an earlier process with the same id may have left.
    root_ = fs::temp_directory_path() / ("secret-get-" + std::to_string(::getpid()));
    fs::remove_all(root_);
    auto write = [&](const std::string& id, json extra) {
      fs::create_directories(root_ / id);
      json m = {{"id", id}};
      m.update(extra);
      // The temporary stream closes at the end of the statement, so the manifest is completely
      // written before the scan reads it.
      std::ofstream(root_ / id / "manifest.json") << m.dump();
    };
    write("llm", {{"capabilities", {{"secrets", {"llm.*"}}}}});
    write("api_auth_token", json::object());
    write("exact", {{"capabilities", {{"secrets", {"llm.channel.1.api_key", "api_auth_token"}}}}});
    write("weather", json::object());
    database_ = db::testing::OpenTemp(db::Engine::kSQLite);
    manager_ = Manager::New({.database = database_.get()});
    // The scan has to follow the write calls, since it is what makes the four plug-ins and their
    // declared secrets known to the policy.
    ASSERT_TRUE(manager_->ScanAndRegister({root_.string()}));
    // The policy lambda keeps this raw pointer, so the manager must outlive the server's use of
    // its handlers. TearDown therefore takes the base fixture down before it resets manager_.
    Manager* m = manager_.get();
    RegisterRuntimeBusHandlersWithPolicy(
        server_.get(), nullptr, nullptr,
        [](const Context&, std::string_view name) -> Result<std::string> {
          if (name == "weather.empty") return std::string();
          return "value-of-" + std::string(name);
        },
        [m](const Context& ctx, const std::string& id, const std::string& name) {
          return m->AuthorizeSecretRead(ctx, id, name);
        });
  }
  void TearDown() override {
    BusFixture::TearDown();
    manager_.reset();
    fs::remove_all(root_);
  }
  fs::path root_;
  std::unique_ptr<db::Database> database_;
  std::unique_ptr<Manager> manager_;
};

TEST_F(SecretGetTest, Table) {
  struct Case {
    std::string plugin;
    json params;
    json meta;
    std::string want;  // "value:<v>", "empty", or "<code>|<message>"
  };
  const std::string refused = "UNAUTHORIZED|UNAUTHORIZED: secret not authorized: ";
  // A "llm.*" wildcard grants nothing, whereas names listed in full do. "weather" reads its own
  // name and names below it without declaring them, but the plug-ins "llm" and "api_auth_token"
  // get no such right to the names tried here. A blank "name" falls back to "key", and a request
  // with neither is a validation error.
  const Case cases[] = {
      {"llm", {{"name", "llm.channel.1.api_key"}}, nullptr, refused + "llm.channel.1.api_key"},
      {"llm", {{"name", "llm.other"}}, nullptr, refused + "llm.other"},
      {"api_auth_token", {{"name", "api_auth_token"}}, nullptr, refused + "api_auth_token"},
      {"exact", {{"name", "llm.channel.1.api_key"}}, nullptr, "value:value-of-llm.channel.1.api_key"},
      {"exact", {{"key", "api_auth_token"}}, nullptr, "value:value-of-api_auth_token"},
      {"weather", {{"name", " "}, {"key", "weather.api_key"}}, nullptr,
       "value:value-of-weather.api_key"},
      {"weather", {{"name", "weather"}}, nullptr, "value:value-of-weather"},
      {"weather", {{"name", "weather.empty"}}, nullptr, "empty"},
      // The id in the envelope's metadata plays no part.
      {"weather", {{"name", "llm.channel.1.api_key"}}, {{"plugin_id", "exact"}},
       refused + "llm.channel.1.api_key"},
      {"weather", {{"name", "exact.token"}}, {{"plugin_id", "exact"}}, refused + "exact.token"},
      {"weather", json::object(), nullptr, "VALIDATION_ERROR|VALIDATION_ERROR: secret name is required"},
  };
  std::map<std::string, testplugins::BusPeer*> peers;
  // Peers are started under the same ids as the manifests, because the connection's bound id is
  // what the policy looks up. One peer per id serves all its cases.
  for (const char* id : {"llm", "api_auth_token", "exact", "weather"}) peers[id] = &Start(id);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.plugin + " " + c.params.dump());
    json ans = HostCall(*peers[c.plugin], "secret.get", c.params, c.meta);
    if (c.want.starts_with("value:")) {
      // substr(6) drops the "value:" tag, so "value:value-of-weather" expects "value-of-weather".
      EXPECT_EQ(Ok(ans), (json{{"value", c.want.substr(6)}, {"found", true}}));
    } else if (c.want == "empty") {
      // An empty stored value is an ok answer with found set to false, not an error, so a caller
      // has to look at found.
      EXPECT_EQ(Ok(ans), (json{{"value", ""}, {"found", false}}));
    } else {
      EXPECT_EQ(Err(ans), c.want);
    }
  }
}

}  // namespace
}  // namespace mavrel::plugins
