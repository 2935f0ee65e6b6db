/*
 * Drives the perception hub and its router against fake collaborators, a routing table on a
 * temporary SQLite database and a running event bus. A fixture wires these to one hand-moved clock
 * and installs a main handler that records what it is given, so a test emits a message and then
 * compares four traces: recorded messages, pushed sensory events, routing-table rows and published
 * events. The fakes and the recording handler lock their own state, because messages may be
 * emitted from several threads. Tests that need other collaborators build a second hub on the
 * fixture's router and bus, so its events still reach the fixture's recorder.
 */
#include "src/perception/perception_manager.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "src/base/clock.h"
#include "src/db/testing.h"
#include "src/perception/hub_test_support.h"
#include "src/spine/eventbus.h"
#include "src/spine/routing_table.h"

namespace mavrel::perception {
namespace {

using nlohmann::json;
using std::chrono::seconds;
using testing::EventRecorder;
using testing::FakePlatform;
using testing::LogCapture;

// UUID text in lower case, the form in which chain ids are expected back from the routing table.
// The routing cases pass the child chain in upper case as well and expect this spelling to be
// stored.
constexpr char kMainChain[] = "0b5c8a3e-1111-4000-8000-000000000001";
constexpr char kChildChain[] = "0b5c8a3e-2222-4000-8000-000000000002";
constexpr char kUserID[] = "0b5c8a3e-3333-4000-8000-000000000003";

// Shared error values: the fakes return them, and the tests recognise them by Is or by their exact
// text, which also shows up in the expected log lines.
const Error kBrainBusy("brain busy");
const Error kChildFailed("child chain unavailable");
const Error kUsersDown("users table locked");

// Resolves each account to kUserID, or fails on demand, and logs the calls as "platform/account".
class FakeUsers : public UserResolver {
 public:
  Result<std::string> ResolveUserID(const Context&, std::string_view platform,
                                    std::string_view platform_user_id) override {
    // UserResolver requires implementations to be safe for concurrent use, so the flag and the
    // call list share one lock.
    std::lock_guard lock(mu_);
    // Recorded before the failure check, so a failed resolution still counts as a call; the
    // failing cases of SenderResolution expect one call for that reason.
    calls_.push_back(std::string(platform) + "/" + std::string(platform_user_id));
    if (fail_) return Fail(kUsersDown);
    return std::string(kUserID);
  }
  void SetFail(bool fail) {
    std::lock_guard lock(mu_);
    fail_ = fail;
  }
  std::vector<std::string> Calls() {
    std::lock_guard lock(mu_);
    return calls_;
  }

 private:
  std::mutex mu_;
  bool fail_ = false;
  std::vector<std::string> calls_;
};

// Keeps each pushed event with its key, in push order, and hands out copies so that a test can
// inspect them without holding the lock.
class FakeSensory : public SensorySink {
 public:
  void Push(const Context&, std::string_view key, memory::SensoryEvent event) override {
    std::lock_guard lock(mu_);
    // The key arrives as a view, so it is copied into a string that can outlive the call.
    pushed_.emplace_back(std::string(key), std::move(event));
  }
  std::vector<std::pair<std::string, memory::SensoryEvent>> Pushed() {
    std::lock_guard lock(mu_);
    return pushed_;
  }

 private:
  std::mutex mu_;
  std::vector<std::pair<std::string, memory::SensoryEvent>> pushed_;
};

// Leaves timestamp, visible payload and routing hint unset, so whatever a test finds there was
// added by the hub or by the test itself. An empty uid opts out of de-duplication, which lets a
// test emit several such messages without moving the clock.
IncomingMessage Message(std::string uid, std::string text = "hello") {
  return IncomingMessage{.platform = "telegram",
                         .platform_user_id = "7",
                         .platform_chat_id = "42",
                         .message_type = "text",
                         .content = {.parts = {TextPart{.text = std::move(text)}}},
                         .message_uid = std::move(uid)};
}

// One hub with all its collaborators, rebuilt for each test, so uids, routes and handlers don't
// carry over from one test to the next.
class PerceptionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    database_ = db::testing::OpenTemp(db::Engine::kSQLite);
    // A fatal failure here ends SetUp and skips the test body, so the null database is not
    // dereferenced below.
    ASSERT_NE(database_, nullptr);
    table_ = spine::NewRoutingTable(database_.get(), &clock_);
    router_ = std::make_unique<PerceptionRouter>(table_.get(), kMainChain);
    ASSERT_TRUE(bus_->Start(Context::Background()));
    // Subscribed on the started bus before the hub exists, so no hub event can precede the
    // recorder. The pattern limits it to perception events.
    recorder_ = std::make_unique<EventRecorder>(bus_.get(), "perception.*");
    hub_ = std::make_unique<PerceptionManager>(PerceptionManagerOptions{.users = &users_,
                                                                        .sensory = &sensory_,
                                                                        .router = router_.get(),
                                                                        .event_bus = bus_.get(),
                                                                        .clock = &clock_});
    // Stands in for the brain. The message is stored before the error is looked at, so
    // MainMessages counts handler calls, including those that end in an error.
    hub_->SetMainHandler([this](const Context&, const IncomingMessage& m) -> Status {
      std::lock_guard lock(mu_);
      main_messages_.push_back(m);
      if (main_error_) return Fail(*main_error_);
      return OK();
    });
  }
  void TearDown() override {
    // The recorder was built on a raw pointer to the bus, so it is released while the bus is still
    // running and alive.
    recorder_.reset();
    (void)bus_->Stop(Context::Background());
  }

  Status Emit(IncomingMessage m) { return hub_->Emit(Context::Background(), std::move(m)); }
  std::vector<IncomingMessage> MainMessages() {
    std::lock_guard lock(mu_);
    return main_messages_;
  }
  // An error makes the main handler fail from the next message on; nullopt makes it succeed again.
  void SetMainError(std::optional<Error> err) {
    std::lock_guard lock(mu_);
    main_error_ = std::move(err);
  }
  // Reads the whole table as a map from routing key to chain id. A failed read is reported as a
  // test failure and yields an empty map, so the caller can carry on without dereferencing an
  // error.
  std::map<std::string, std::string> Routes() {
    auto routes = table_->List(Context::Background());
    EXPECT_TRUE(routes) << routes.error().message();
    return routes ? *routes : std::map<std::string, std::string>{};
  }

  // Shared by the table, the bus and the hub, so one Advance moves time for all of them. It is
  // declared first because the others hold its address, including the bus initializer below, and
  // members are destroyed in reverse order.
  SimulatedClock clock_;
  std::unique_ptr<db::Database> database_;
  std::unique_ptr<spine::RoutingTable> table_;
  std::unique_ptr<PerceptionRouter> router_;
  std::unique_ptr<spine::EventBus> bus_ = spine::NewEventBus({.clock = &clock_});
  std::unique_ptr<EventRecorder> recorder_;
  FakeUsers users_;
  FakeSensory sensory_;
  // Declared after the router, the bus and both fakes, so it is destroyed before them; the hub
  // doesn't own them and requires that they outlive it.
  std::unique_ptr<PerceptionManager> hub_;

  // Guards the two members below, which the main handler touches on whatever thread called Emit.
  std::mutex mu_;
  std::vector<IncomingMessage> main_messages_;
  std::optional<Error> main_error_;
};

TEST_F(PerceptionTest, AcceptedMessageIsEnrichedHandedOverAndAnnounced) {
  ASSERT_TRUE(Emit(Message("telegram:42:abc")));

  const auto got = MainMessages();
  ASSERT_EQ(got.size(), 1u);
  // The message was sent without a time, so it takes the clock's start, 1700000000 s after the
  // epoch. That is the 2023-11-14T22:13:20Z expected in the payload below.
  EXPECT_EQ(got[0].timestamp, clock_.Now()) << "a zero timestamp is filled in";
  const json& payload = got[0].visible_payload;
  EXPECT_EQ(payload["user_id"], kUserID);
  EXPECT_EQ(payload["sender"], "7");
  EXPECT_EQ(payload["platform_user_id"], "7");
  EXPECT_EQ(payload["text"], "hello");
  EXPECT_EQ(payload["source"], "telegram");
  EXPECT_EQ(payload["timestamp"], "2023-11-14T22:13:20Z");
  EXPECT_EQ(users_.Calls(), std::vector<std::string>{"telegram/7"});
  EXPECT_TRUE(sensory_.Pushed().empty()) << "the main handler takes the message";

  const auto events = recorder_->Drain();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].type, "perception.message.received");
  EXPECT_EQ(events[0].source, "telegram");
  // The extra parentheses keep the preprocessor from splitting the macro argument at the commas
  // inside the braces. Comparing the whole object also proves that no further field, such as a
  // routing key, is published.
  EXPECT_EQ(events[0].data, (json{{"platform", "telegram"},
                                  {"platform_chat_id", "42"},
                                  {"message_type", "text"},
                                  {"message_uid", "telegram:42:abc"},
                                  {"chain_id", kMainChain}}));
}

TEST_F(PerceptionTest, SameUIDWithin30SecondsIsDroppedOnce) {
  ASSERT_TRUE(Emit(Message("u1")));
  // Exactly 30 s is still inside the window: the limit is inclusive, and one millisecond more is
  // needed for the uid to pass.
  clock_.Advance(seconds(30));
  ASSERT_TRUE(Emit(Message("u1", "redelivered")));
  EXPECT_EQ(MainMessages().size(), 1u);
  EXPECT_EQ(recorder_->Drain().size(), 1u) << "a dropped duplicate publishes nothing";

  // The window runs from the first delivery, not from the dropped one.
  clock_.Advance(std::chrono::milliseconds(1));
  // Now 30.001 s after the first delivery but only 1 ms after the dropped one. Had the duplicate
  // restarted the window, this message would be lost too.
  ASSERT_TRUE(Emit(Message("u1", "much later")));
  ASSERT_EQ(MainMessages().size(), 2u);
  EXPECT_EQ(MainMessages()[1].visible_payload["text"], "much later");
  EXPECT_EQ(recorder_->Drain().size(), 1u);
}

// Uids delivered before the hub existed suppress redeliveries until the end of their own
// window; one whose window has already passed is accepted at once.
TEST_F(PerceptionTest, RememberedUIDsKeepTheWindowOfTheirFirstDelivery) {
  const auto now = clock_.Now();
  // The ages straddle the limit: 10 s and exactly 30 s still suppress, 31 s does not. The empty
  // uid must not be remembered, or the message without a uid below would be dropped.
  hub_->RememberDeliveredUIDs({{"fresh", now - seconds(10)},
                               {"edge", now - seconds(30)},
                               {"stale", now - seconds(31)},
                               {"", now}});
  ASSERT_TRUE(Emit(Message("fresh", "resent")));
  ASSERT_TRUE(Emit(Message("edge", "resent")));
  ASSERT_TRUE(Emit(Message("stale", "resent")));
  ASSERT_TRUE(Emit(Message("", "no uid")));
  auto got = MainMessages();
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].message_uid, "stale");
  EXPECT_EQ(got[1].message_uid, "");

  // The age of 10 s plus these 20 s gives exactly 30 s, still a duplicate. The resend at the start
  // of the test did not extend the window, so one more millisecond lets the uid through.
  clock_.Advance(seconds(20));  // 30 s after "fresh" was first delivered
  ASSERT_TRUE(Emit(Message("fresh", "again")));
  EXPECT_EQ(MainMessages().size(), 2u);
  clock_.Advance(std::chrono::milliseconds(1));
  ASSERT_TRUE(Emit(Message("fresh", "much later")));
  EXPECT_EQ(MainMessages().size(), 3u);
}

// Enough uids that the table sweeps expired entries while it grows: an expired uid is new
// again whether or not a sweep removed it, and a live one stays a duplicate across sweeps.
TEST_F(PerceptionTest, ManyUIDsAcrossWindowsKeepTheirOwnExpiry) {
  constexpr int kBatch = 300;
  for (int i = 0; i < kBatch; ++i) ASSERT_TRUE(Emit(Message("old-" + std::to_string(i))));
  // Puts the first batch past its window while the second batch starts a fresh one, so the table
  // holds expired and live uids together.
  clock_.Advance(seconds(31));
  for (int i = 0; i < kBatch; ++i) ASSERT_TRUE(Emit(Message("new-" + std::to_string(i))));
  ASSERT_EQ(MainMessages().size(), 2u * kBatch);
  // Alternates the batches so that readmitted uids are inserted while live ones are being checked.
  // The 300 old uids pass again and the 300 new ones are dropped: 600 messages become 900.
  for (int i = 0; i < kBatch; ++i) {
    ASSERT_TRUE(Emit(Message("old-" + std::to_string(i))));
    ASSERT_TRUE(Emit(Message("new-" + std::to_string(i))));
  }
  EXPECT_EQ(MainMessages().size(), 3u * kBatch) << "only the expired uids pass again";
  for (int i = 0; i < kBatch; ++i) ASSERT_TRUE(Emit(Message("old-" + std::to_string(i))));
  EXPECT_EQ(MainMessages().size(), 3u * kBatch) << "a readmitted uid starts a new window";
}

TEST_F(PerceptionTest, EmptyUIDIsNeverDeduplicated) {
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(Emit(Message("")));
  EXPECT_EQ(MainMessages().size(), 3u);
}

TEST_F(PerceptionTest, MainHandlerFailureIsReturnedAndTheUIDForgotten) {
  SetMainError(kBrainBusy);
  Status st = Emit(Message("u2"));
  ASSERT_FALSE(st);
  EXPECT_TRUE(Is(st.error(), kBrainBusy));
  EXPECT_EQ(st.error().message(), "brain busy");
  EXPECT_TRUE(recorder_->Drain().empty()) << "no event for a message the brain did not take";

  SetMainError(std::nullopt);
  // The clock has not moved since the failed attempt, so this passes only because the failure made
  // the hub forget the uid. The count of 2 below is the failed call plus this one.
  ASSERT_TRUE(Emit(Message("u2")));
  EXPECT_EQ(MainMessages().size(), 2u) << "the redelivery reaches the main handler again";
  EXPECT_EQ(recorder_->Drain().size(), 1u);
}

TEST_F(PerceptionTest, ConcurrentDeliveriesOfOneUIDLetExactlyOneThrough) {
  std::vector<std::thread> threads;
  for (int i = 0; i < 8; ++i) {
    // Each thread expects success, since a dropped duplicate is not an error for its sender; the
    // single recorded message shows which deliveries were dropped.
    threads.emplace_back([this] { EXPECT_TRUE(Emit(Message("same"))); });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(MainMessages().size(), 1u);
}

TEST_F(PerceptionTest, GivenTimestampIsKept) {
  IncomingMessage m = Message("");
  // Differs from the simulated clock's start of 1700000000 s, so a timestamp overwritten by the
  // hub would be noticed.
  m.timestamp = std::chrono::system_clock::time_point(seconds(1600000000));
  ASSERT_TRUE(Emit(m));
  EXPECT_EQ(MainMessages()[0].timestamp, m.timestamp);
}

// Covers what resolving the sender does to the visible payload, with a fresh hub and a fresh
// resolver per case so that calls are counted from zero.
TEST_F(PerceptionTest, SenderResolution) {
  struct Case {
    const char* name;
    bool fail;
    std::string platform_user_id;
    // What the plug-in supplies before Emit; nullptr is a JSON null, meaning no payload.
    json plugin_payload;
    json want_payload;
    size_t want_calls;
  };
  // In the last case the resolved id replaces the plug-in's own user_id "platform-7", and sender
  // and platform_user_id are added. The plug-in's text "own" wins over the message text "hello",
  // and no source or timestamp is added, unlike in a payload the hub builds from nothing.
  const std::vector<Case> cases = {
      {"failure keeps the plug-in's payload", true, "7", json{{"text", "own"}},
       json{{"text", "own"}}, 1},
      {"failure without payload keeps none", true, "7", nullptr, nullptr, 1},
      {"no sender id: no resolution", false, "", nullptr, nullptr, 0},
      {"plug-in payload enriched", false, "7", json{{"text", "own"}, {"user_id", "platform-7"}},
       json{{"text", "own"}, {"user_id", kUserID}, {"sender", "7"}, {"platform_user_id", "7"}}, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeUsers users;
    users.SetFail(c.fail);
    PerceptionManager hub(
        {.users = &users, .router = router_.get(), .event_bus = bus_.get(), .clock = &clock_});
    IncomingMessage got;
    hub.SetMainHandler([&](const Context&, const IncomingMessage& m) {
      got = m;
      return OK();
    });
    IncomingMessage m = Message("");
    m.platform_user_id = c.platform_user_id;
    m.visible_payload = c.plugin_payload;
    ASSERT_TRUE(hub.Emit(Context::Background(), m)) << "resolution failures never fail Emit";
    EXPECT_EQ(got.visible_payload, c.want_payload);
    EXPECT_EQ(users.Calls().size(), c.want_calls);
  }

  // Without a user manager the message keeps what the plug-in gave it.
  PerceptionManager bare({.router = router_.get(), .event_bus = bus_.get(), .clock = &clock_});
  IncomingMessage got;
  bare.SetMainHandler([&](const Context&, const IncomingMessage& m) {
    got = m;
    return OK();
  });
  ASSERT_TRUE(bare.Emit(Context::Background(), Message("")));
  EXPECT_TRUE(got.visible_payload.is_null());
}

// Follows a routing hint through the route handler, the main handler, the routing table and the
// event. The rule under test: a message routed into a child chain skips the main handler and
// leaves the table alone, and any other outcome falls back to the main chain.
TEST_F(PerceptionTest, Routing) {
  struct Case {
    const char* name;
    RoutingHint hint;
    bool with_route_handler;
    // Used only when with_route_handler is set; the other cases fill it with a placeholder.
    Result<RouteOutcome> route_result;
    int want_route_calls;
    bool want_main;
    // The complete table after the case, so an unexpected extra binding fails as well.
    std::map<std::string, std::string> want_routes;
    const char* want_event;
  };
  const RouteOutcome routed{.chain_id = kChildChain, .routed = true};
  const RouteOutcome main{.chain_id = kMainChain, .routed = false};
  // For example, with "k2" the handler answers routed = false, so the key is bound to the main
  // chain, since the hint names no target, and the main handler gets the message. With "k3" the
  // handler fails: the main handler still gets the message, but nothing is bound.
  const std::vector<Case> cases = {
      {"hint without key or target is ignored",
       RoutingHint{.chain_purpose = "p"},
       true,
       routed,
       0,
       true,
       {},
       "perception.message.received"},
      {"routed into a child chain",
       RoutingHint{.routing_key = "k1"},
       true,
       routed,
       1,
       false,
       {},
       "perception.message.routed"},
      {"not routed: key bound to the main chain",
       RoutingHint{.routing_key = "k2"},
       true,
       main,
       1,
       true,
       {{"k2", kMainChain}},
       "perception.message.received"},
      {"route failure records no hint",
       RoutingHint{.routing_key = "k3"},
       true,
       Fail(kChildFailed),
       1,
       true,
       {},
       "perception.message.received"},
      {"no route handler: key bound to the main chain",
       RoutingHint{.routing_key = "k4"},
       false,
       routed,
       0,
       true,
       {{"k4", kMainChain}},
       "perception.message.received"},
      {"key bound to the target, in canonical form",
       RoutingHint{.routing_key = "k5", .target_chain_id = "0B5C8A3E-2222-4000-8000-000000000002"},
       false,
       routed,
       0,
       true,
       {{"k5", kChildChain}},
       "perception.message.received"},
      {"target that is not a UUID records nothing",
       RoutingHint{.routing_key = "k6", .target_chain_id = "chain-7"},
       false,
       routed,
       0,
       true,
       {},
       "perception.message.received"},
      {"target without key records nothing",
       RoutingHint{.target_chain_id = kChildChain},
       false,
       routed,
       0,
       true,
       {},
       "perception.message.received"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The cases share one table, so bindings left by the previous case are removed first. Routes
    // returns a copy, which makes deleting while iterating harmless.
    for (const auto& [key, chain] : Routes()) ASSERT_TRUE(table_->Del(Context::Background(), key));
    const size_t main_before = MainMessages().size();
    recorder_->Drain();

    int route_calls = 0;
    if (c.with_route_handler) {
      // Captures this iteration's counter by reference, so the handler must be replaced or cleared
      // before the next case emits; both branches do that.
      hub_->SetRouteHandler([&](const Context&, const IncomingMessage& m) {
        ++route_calls;
        EXPECT_EQ(m.visible_payload["user_id"], kUserID) << "handlers see the enriched message";
        return c.route_result;
      });
    } else {
      hub_->SetRouteHandler(nullptr);
    }
    // The uid is empty because all the cases run at the same simulated time, where a repeated uid
    // would be dropped.
    IncomingMessage m = Message("");
    m.routing_hint = c.hint;
    ASSERT_TRUE(Emit(m));

    EXPECT_EQ(route_calls, c.want_route_calls);
    // The recorded messages add up over the cases, so the difference is what counts.
    EXPECT_EQ(MainMessages().size() - main_before, c.want_main ? 1u : 0u);
    EXPECT_EQ(Routes(), c.want_routes);
    const auto events = recorder_->Drain();
    ASSERT_EQ(events.size(), 1u);
    const spine::Event& e = events.back();
    EXPECT_EQ(e.type, c.want_event);
    if (e.type == "perception.message.routed") {
      EXPECT_EQ(e.data["chain_id"], kChildChain);
      EXPECT_EQ(e.data["routing_key"], c.hint.routing_key);
    } else {
      EXPECT_EQ(e.data["chain_id"], kMainChain);
      EXPECT_FALSE(e.data.contains("routing_key"));
    }
  }
}

TEST_F(PerceptionTest, WithoutMainHandlerTheSensoryBufferTakesTheMessage) {
  hub_->SetMainHandler(nullptr);
  IncomingMessage m = Message("u9", "hi there");
  // The image caption joins the text with no separator: "hi there" and "!" are expected as "hi
  // there!", both in the sensory event and in the payload.
  m.content.parts.push_back(ImagePart{.caption = "!"});
  ASSERT_TRUE(Emit(m));

  const auto pushed = sensory_.Pushed();
  ASSERT_EQ(pushed.size(), 1u);
  EXPECT_EQ(pushed[0].first, "main");
  const memory::SensoryEvent& e = pushed[0].second;
  EXPECT_EQ(e.platform, "telegram");
  EXPECT_EQ(e.sender_id, "7");
  EXPECT_EQ(e.chat_id, "42");
  EXPECT_EQ(e.text, "hi there!");
  EXPECT_EQ(e.message_uid, "u9");
  EXPECT_EQ(e.message_type, "text");
  EXPECT_EQ(e.timestamp, clock_.Now());
  // Fatal, because the payload is held through a pointer that the next lines dereference.
  ASSERT_NE(e.visible_payload, nullptr);
  EXPECT_EQ((*e.visible_payload)["user_id"], kUserID);
  EXPECT_EQ((*e.visible_payload)["text"], "hi there!");
  EXPECT_EQ(recorder_->OfType("perception.message.received").size(), 1u);
}

// The event does not depend on anyone taking the message: with no handler, no buffer and no
// resolver, Emit still succeeds and publishes.
TEST_F(PerceptionTest, WithNeitherHandlerNorBufferTheMessageIsOnlyAnnounced) {
  PerceptionManager hub({.router = router_.get(), .event_bus = bus_.get(), .clock = &clock_});
  ASSERT_TRUE(hub.Emit(Context::Background(), Message("u10")));
  EXPECT_EQ(recorder_->OfType("perception.message.received").size(), 1u);
  EXPECT_TRUE(sensory_.Pushed().empty());
}

TEST_F(PerceptionTest, FailuresAlongTheWayAreLoggedAsWarnings) {
  LogCapture logs;
  users_.SetFail(true);
  hub_->SetRouteHandler([](const Context&, const IncomingMessage&) -> Result<RouteOutcome> {
    return Fail(kChildFailed);
  });
  IncomingMessage m = Message("");
  // The first Emit produces two warnings, one from the failing resolver and one from the failing
  // route handler.
  m.routing_hint = RoutingHint{.routing_key = "k"};
  ASSERT_TRUE(Emit(m));
  // Without a route handler the hint goes straight to the router, which rejects the four-character
  // target "nope" as a UUID; hence the length 4 in the last expected line. That failure is logged
  // under the same message name as a failed route handler.
  hub_->SetRouteHandler(nullptr);
  m.routing_hint->target_chain_id = "nope";
  ASSERT_TRUE(Emit(m));

  const std::string text = logs.Text();
  for (const char* want :
       {"level=WARN msg=perception.user_resolve_failed component=perception platform=telegram "
        "err=\"users table locked\"",
        "level=WARN msg=perception.route_child_failed component=perception "
        "err=\"child chain unavailable\"",
        "level=WARN msg=perception.route_child_failed component=perception "
        "err=\"invalid UUID length: 4\""}) {
    EXPECT_NE(text.find(want), std::string::npos) << want << "\n" << text;
  }
  // None of the failures stops a message: both reach the main handler.
  EXPECT_EQ(MainMessages().size(), 2u);
}

// Names match exactly: a different case or a leading space finds nothing, and removing an unknown
// name leaves the registered proxy in place.
TEST_F(PerceptionTest, PluginRegistry) {
  auto first = std::make_shared<FakePlatform>("telegram");
  auto second = std::make_shared<FakePlatform>("telegram");
  hub_->RegisterPlugin(first);
  EXPECT_EQ(hub_->Plugin("telegram"), first);
  hub_->RegisterPlugin(second);
  EXPECT_EQ(hub_->Plugin("telegram"), second) << "a later proxy of the name replaces the first";
  EXPECT_EQ(hub_->Plugin("Telegram"), nullptr);
  EXPECT_EQ(hub_->Plugin(" telegram"), nullptr);
  hub_->UnregisterPlugin("http-api");
  EXPECT_EQ(hub_->Plugin("telegram"), second);
  hub_->UnregisterPlugin("telegram");
  EXPECT_EQ(hub_->Plugin("telegram"), nullptr);
}

}  // namespace
}  // namespace mavrel::perception
