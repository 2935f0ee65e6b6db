/*
 * Exercises the HTTP handlers for data reset, brain control, module switches and the brain event
 * stream. Most tests fill an AppDeps, register its routes on an HttpRouter and serve hand-built
 * requests in process, then compare the reply with the state left in the database, settings
 * manager or brain. The stream tests instead start an event bus and a real HttpServer, and follow
 * events from Publish through the WebSocket to a client. Tests that touch the database are
 * parameterized by engine. Dependencies are owned by the test body, so they are created before the
 * routes that point to them.
 */
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>
#include <soci/soci.h>

#include "src/api/handlers/handlers.h"
#include "src/api/handlers/internal.h"
#include "src/base/websocket_client.h"
#include "src/brain/brain.h"
#include "src/config/manager.h"
#include "src/db/database.h"
#include "src/db/testing.h"
#include "src/memory/memory_system.h"
#include "src/memory/vectorstore/vector_store.h"
#include "src/models/chain.h"
#include "src/models/record.h"
#include "src/spine/eventbus.h"

namespace mavrel::handlers {
namespace {

// Serves one POST directly through the router, with no server or socket, so the handler has
// finished and its effects can be checked when this returns. The request keeps its default
// context; ServeBrainRoute is the variant that lets the caller choose one.
ServerResponse Post(const HttpRouter& router, std::string path, std::string body = "") {
  ServerRequest req;
  req.method = "POST";
  req.path = std::move(path);
  req.body = std::move(body);
  ServerResponse resp;
  router.Serve(req, resp);
  return resp;
}

// The parameter is the database engine; each test opens its own temporary database with it, so no
// rows carry over between tests or engines.
class ResetTest : public ::testing::TestWithParam<db::Engine> {};

// Sends each body to both route prefixes and checks the reply, then compares the main chain held
// in AppDeps with the chain table. The cases run in order on one database, so each starts from the
// chain the previous one left.
TEST_P(ResetTest, TargetsMessagesAndTheReseededMainChain) {
  auto database = db::testing::OpenTemp(GetParam());
  ASSERT_TRUE(database);
  auto seeded = db::SeedDefaults(Context::Background(), *database);
  ASSERT_TRUE(seeded);
  AppDeps d;
  d.db = database.get();
  // The reset replaces this chain, and the test reads the new id back through d, so the starting
  // value has to be the chain that was really seeded.
  d.SetMainChain(seeded->main_chain);
  HttpRouter router;
  Register(router, d);

  struct Case {
    const char* body;
    int status;
    const char* message;
    bool new_main;  // the chains were emptied, so a new main chain is seeded
  };
  // An absent chains, memory or runtime key counts as true, while config and persona must be asked
  // for: an empty body selects three targets, and persona set to true gives four. delete_files is
  // no target by itself, so with the three defaults off it still reports that nothing was
  // selected. Unknown keys are ignored, but a value of the wrong type, such as "yes" for chains,
  // is refused like malformed JSON.
  const Case cases[] = {
      {"", 200, "Reset completed for: chains, memory, runtime", true},
      {R"({"config": true})", 200, "Reset completed for: chains, memory, runtime, config", true},
      {R"({"chains":false,"memory":false,"runtime":false})", 200, "No reset targets were selected",
       false},
      {R"({"chains":false,"memory":false,"runtime":false,"delete_files":true})", 200,
       "No reset targets were selected", false},
      {R"({"persona":true,"delete_files":true,"unknown":1})", 200,
       "Reset completed for: chains, memory, runtime, persona (file deletion is not implemented in "
       "this runtime)",
       true},
      {"{not json", 400, nullptr, false},
      {R"({"chains":"yes"})", 400, nullptr, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body);
    // Taken before both prefixes are posted, so the comparison below covers two resets in a row.
    std::string before = d.MainChain().id;
    for (const char* prefix : {"/api/reset-data", "/api/status/reset-data"}) {
      ServerResponse r = Post(router, prefix, c.body);
      ASSERT_EQ(r.status, c.status) << r.body;
      auto j = nlohmann::json::parse(r.body);
      EXPECT_EQ(j["ok"], c.status == 200);
      // The 400 cases carry no message, so for them just the status and the ok flag are checked.
      if (c.message != nullptr) {
        EXPECT_EQ(j["message"], c.message);
      }
      if (c.status == 200) {
        // The reply lists all seven targets whatever was selected, even when the reset did
        // nothing.
        EXPECT_EQ(j["targets"].size(), 7u);
      }
    }
    std::string after = d.MainChain().id;
    EXPECT_EQ(after != before, c.new_main);
    // The main chain known to the API is the one in the table.
    ASSERT_TRUE(database->With([&](soci::session& s) -> Status {
      MAVREL_ASSIGN_OR_RETURN(auto rows, models::List<models::Chain>(s));
      // After two resets that each seed a chain, a single row shows that the old chain was removed
      // rather than joined by a new one. EXPECT is used because the lambda returns a Status, which
      // ASSERT's bare return would not fit; hence the check for empty rows before the first is
      // read.
      EXPECT_EQ(rows.size(), 1u);
      if (!rows.empty()) {
        EXPECT_EQ(rows[0].id, after);
      }
      return OK();
    }));
  }
}

// A vector store that counts its resets and fails them when told.
class CountingStore : public vectorstore::VectorStore {
 public:
  std::atomic<int> resets{0};
  // Set by the test before each request; when it holds a text, Reset returns that text as its
  // error.
  std::optional<std::string> fail;
  Status Close() override { return OK(); }
  Status Connect(const Context&) override { return OK(); }
  Status Delete(const Context&, std::string_view, std::string_view,
                const std::vector<std::string>&) override {
    return OK();
  }
  Status EnsureCollections(const Context&) override { return OK(); }
  bool Ready() const override { return true; }
  Status Reset(const Context&) override {
    // Counted before the failure check, so a failing reset also shows as one attempt.
    ++resets;
    if (fail) return Fail(Error(*fail));
    return OK();
  }
  Result<std::vector<vectorstore::VectorHit>> Search(const Context&, std::string_view,
                                                     const std::vector<float>&, int,
                                                     std::string_view, std::string_view,
                                                     const std::vector<std::string>&) override {
    return std::vector<vectorstore::VectorHit>{};
  }
  Status Upsert(const Context&, std::string_view, const std::vector<vectorstore::VectorRow>&) override {
    return OK();
  }
};

// Runs resets against a counting vector store and a running brain. The last case proves the order
// of work: its empty body selects the chains too, yet the main chain id stays the same, so the
// store must have been tried before the chains were replaced.
TEST_P(ResetTest, MemoryResetEmptiesTheVectorStoreFirst) {
  auto database = db::testing::OpenTemp(GetParam());
  ASSERT_TRUE(database);
  auto seeded = db::SeedDefaults(Context::Background(), *database);
  ASSERT_TRUE(seeded);
  // Shared with the memory system, so the test can change the failure and read the count on the
  // very object the reset reaches.
  auto store = std::make_shared<CountingStore>();
  auto memory = memory::MemorySystem::New(Context::Background(), database.get(), nullptr, nullptr,
                                          store, nullptr);
  ASSERT_TRUE(memory) << memory.error().message();
  // A brain whose loop idles (thinking switched off), running when each reset comes.
  auto cfg = config::Manager::New(database.get(), nullptr, {});
  ASSERT_TRUE(cfg);
  ASSERT_TRUE(cfg->Set(Context::Background(), "brain.enabled", false, "test"));
  // The brain keeps a pointer to the settings manager, so it is declared after cfg and destroyed
  // before it.
  brain::Brain b(brain::BrainOptions{.cfg = cfg.get()});
  AppDeps d;
  d.db = database.get();
  d.memory = memory->get();
  d.brain = &b;
  d.SetMainChain(seeded->main_chain);
  HttpRouter router;
  Register(router, d);

  struct Case {
    const char* body;
    std::optional<std::string> fail;
    int status;
    // Expected calls to the store's Reset for this one request; the counter goes back to zero
    // before each case.
    int resets;
    bool chains_reset;
    const char* message;  // nullptr: not checked
  };
  const Case cases[] = {
      {"", std::nullopt, 200, 1, true, nullptr},
      {R"({"memory": false})", std::nullopt, 200, 0, true, nullptr},
      {R"({"chains": false, "runtime": false})", std::nullopt, 200, 1, false, nullptr},
      // A store that cannot be emptied stops the reset before any table is touched.
      {"", "store is down", 500, 1, false, "reset vector memory: store is down"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body);
    store->resets = 0;
    store->fail = c.fail;
    const std::string before = d.MainChain().id;
    // Started afresh for each case and stopped after the check, so IsRunning speaks for this
    // request alone and not for a restart made by an earlier one.
    ASSERT_TRUE(b.Start(Context::Background()));
    ServerResponse r = Post(router, "/api/reset-data", c.body);
    // Whether the reset went through or stopped half-way, the brain runs again.
    EXPECT_TRUE(b.IsRunning());
    b.Stop();
    EXPECT_EQ(r.status, c.status) << r.body;
    EXPECT_EQ(store->resets.load(), c.resets);
    EXPECT_EQ(d.MainChain().id != before, c.chains_reset);
    if (c.message != nullptr) {
      EXPECT_EQ(nlohmann::json::parse(r.body),
                nlohmann::json({{"ok", false}, {"message", c.message}}));
    }
  }
  (void)(*memory)->Close();
}

// A reset of the settings empties the table behind the settings cache: the next look-up of
// every key, cached as set or as unset, sees what the table holds after it.
TEST_P(ResetTest, SettingsResetIsSeenAtTheNextLookUp) {
  // Two keys cover both ways back: brain.t.d has a registered default of 1 and is overridden with
  // 9, while brain.t.s has no default and can only fall back to the caller's value.
  auto database = db::testing::OpenTemp(GetParam());
  ASSERT_TRUE(database);
  auto seeded = db::SeedDefaults(Context::Background(), *database);
  ASSERT_TRUE(seeded);
  auto cfg = config::Manager::New(database.get(), nullptr);
  ASSERT_NE(cfg, nullptr);
  Context ctx = Context::Background();
  ASSERT_TRUE(cfg->RegisterDefaults(ctx, "t", {{"brain.t.d", {nlohmann::json(1), "integer", false}}}));
  ASSERT_TRUE(cfg->Set(ctx, "brain.t.d", 9, "api"));
  ASSERT_TRUE(cfg->Set(ctx, "brain.t.s", "set", "api"));
  // These look-ups matter beyond their own checks: they read both values through the manager
  // before the reset, so a cache that outlived the reset would still answer 9 and "set" below.
  EXPECT_EQ(cfg->GetInt(ctx, "brain.t.d", -1), 9);
  EXPECT_EQ(cfg->GetString(ctx, "brain.t.s", "fb"), "set");
  AppDeps d;
  d.db = database.get();
  d.config = cfg.get();
  d.SetMainChain(seeded->main_chain);
  HttpRouter router;
  Register(router, d);
  ServerResponse r = Post(router, "/api/reset-data", R"({"config": true})");
  ASSERT_EQ(r.status, 200) << r.body;
  // The result is 1 and not the caller's fallback of -1, so the registered default survives the
  // reset of the stored settings.
  EXPECT_EQ(cfg->GetInt(ctx, "brain.t.d", -1), 1) << "back to the default";
  EXPECT_EQ(cfg->GetString(ctx, "brain.t.s", "fb"), "fb");
  // Tells a missing stored value apart from a default that was written back: GetInt answers 1 in
  // both cases, this look-up does not.
  EXPECT_EQ(cfg->GetStoredOK(ctx, "brain.t.d"), std::nullopt);
}

INSTANTIATE_TEST_SUITE_P(Engines, ResetTest, ::testing::ValuesIn(db::testing::Engines()),
                         [](const auto& info) { return db::testing::EngineName(info); });

// With empty dependencies each route must answer instead of crashing. Starting, stopping and
// restarting need a brain and give 500, while pausing and resuming the main chain succeed without
// one.
TEST(BrainRoutesTest, WithoutABrain) {
  HttpRouter router;
  Register(router, AppDeps{});
  for (const char* p : {"/api/brain/start", "/api/status/brain/stop", "/api/brain/restart"}) {
    ServerResponse r = Post(router, p);
    EXPECT_EQ(r.status, 500) << p;
    EXPECT_EQ(r.body, "{\"ok\":false,\"message\":\"brain not available\"}\n");
  }
  EXPECT_EQ(Post(router, "/api/status/brain/main-chain/pause").body,
            "{\"ok\":true,\"paused\":true}\n");
  EXPECT_EQ(Post(router, "/api/brain/main-chain/resume").body, "{\"ok\":true,\"paused\":false}\n");
  EXPECT_EQ(Post(router, "/api/reset-data").body,
            "{\"ok\":false,\"message\":\"database not available\"}\n");
}

// Like Post, but with a free choice of method and context, which lets a test send a request whose
// context is already cancelled.
ServerResponse ServeBrainRoute(const HttpRouter& router, const char* method, std::string path,
                     Context ctx = Context::Background()) {
  ServerRequest req;
  req.method = method;
  req.path = std::move(path);
  req.context = std::move(ctx);
  ServerResponse resp;
  router.Serve(req, resp);
  return resp;
}

// The module switches: the stored setting, the brain's flag, and the listing of both prefixes.
class ModuleRoutesTest : public ::testing::TestWithParam<db::Engine> {};

// Follows a switch through its three traces: the reply, the stored setting and the brain's own
// flag. Later steps build on the flags left by earlier ones, so their order matters.
TEST_P(ModuleRoutesTest, SwitchesStoreTheSettingThenSetTheFlag) {
  auto database = db::testing::OpenTemp(GetParam());
  ASSERT_TRUE(database);
  auto cfg = config::Manager::New(database.get(), nullptr, {});
  ASSERT_TRUE(cfg);
  brain::Brain b(brain::BrainOptions{.cfg = cfg.get()});
  AppDeps d;
  d.config = cfg.get();
  d.brain = &b;
  HttpRouter router;
  Register(router, d);

  struct Case {
    const char* method;
    const char* path;
    int status;
    const char* body;
  };
  // The cases form one sequence on one brain. The first listing shows all modules off;
  // cognition_learning is started and then stopped, and the two refused names change nothing, so
  // the last listing has the first two modules on and the third off.
  const Case cases[] = {
      {"GET", "/api/modules", 200,
       R"({"brain_running":false,"modules":[{"name":"maintenance","enabled":false},)"
       R"({"name":"episodic_learning","enabled":false},{"name":"cognition_learning","enabled":false}]})"},
      {"POST", "/api/modules/maintenance/start", 200,
       R"({"ok":true,"name":"maintenance","enabled":true})"},
      {"POST", "/api/status/modules/episodic_learning/start", 200,
       R"({"ok":true,"name":"episodic_learning","enabled":true})"},
      {"POST", "/api/modules/cognition_learning/start", 200,
       R"({"ok":true,"name":"cognition_learning","enabled":true})"},
      {"POST", "/api/status/modules/cognition_learning/stop", 200,
       R"({"ok":true,"name":"cognition_learning","enabled":false})"},
      // Names are taken as written: another letter case is no module, and nothing is stored.
      {"POST", "/api/modules/Maintenance/stop", 400, R"({"ok":false,"error":"unknown module"})"},
      {"POST", "/api/status/modules/nope/start", 400, R"({"ok":false,"error":"unknown module"})"},
      {"GET", "/api/status/modules", 200,
       R"({"brain_running":false,"modules":[{"name":"maintenance","enabled":true},)"
       R"({"name":"episodic_learning","enabled":true},{"name":"cognition_learning","enabled":false}]})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    ServerResponse r = ServeBrainRoute(router, c.method, c.path);
    EXPECT_EQ(r.status, c.status);
    // Compared as exact text, so the order of the keys and the closing newline are part of what is
    // checked.
    EXPECT_EQ(r.body, std::string(c.body) + "\n");
  }
  const Context bg = Context::Background();
  // Each module name has its own settings key, and the names differ: episodic_learning, for
  // example, is stored under memory.periodic_learning.episodic_enabled.
  EXPECT_EQ(cfg->GetExplicit(bg, "brain.maintenance_enabled"), true);
  EXPECT_EQ(cfg->GetExplicit(bg, "memory.periodic_learning.episodic_enabled"), true);
  EXPECT_EQ(cfg->GetExplicit(bg, "memory.periodic_learning.cognition_enabled"), false);
  EXPECT_TRUE(b.ModuleEnabled("maintenance"));
  // The status reply reads the same flags.
  auto status = nlohmann::json::parse(ServeBrainRoute(router, "GET", "/api/status").body);
  EXPECT_EQ(status["modules"], (nlohmann::json{{"maintenance", true},
                                               {"episodic_learning", true},
                                               {"cognition_learning", false}}));

  // A setting that cannot be stored is reported before the brain is touched.
  auto [cancelled, cancel] = WithCancel(bg);
  // Cancelled before the request is served, so storing the setting fails. The error must name the
  // key, and both the flag and the stored value must still be true afterwards.
  cancel();
  ServerResponse r = ServeBrainRoute(router, "POST", "/api/modules/maintenance/stop", cancelled);
  EXPECT_EQ(r.status, 500);
  auto j = nlohmann::json::parse(r.body);
  EXPECT_EQ(j["ok"], false);
  EXPECT_NE(j["error"].get<std::string>().find("brain.maintenance_enabled"), std::string::npos)
      << r.body;
  EXPECT_TRUE(b.ModuleEnabled("maintenance"));
  EXPECT_EQ(cfg->GetExplicit(bg, "brain.maintenance_enabled"), true);

  // Without a run-time applier, the settings route switches the module its key enables (the
  // route takes only keys with a registered default, as the runtime registers them all).
  ASSERT_TRUE(cfg->RegisterDefaults(
      bg, "brain",
      {{"brain.maintenance_enabled", {false, "boolean", false}},
       {"memory.periodic_learning.cognition_enabled", {false, "boolean", false}},
       {"memory.periodic_learning.episodic_enabled", {true, "boolean", false}}}));
  struct Put {
    const char* key;
    const char* value;
    const char* module;
    bool want;
  };
  // Each value is the opposite of the flag's present state (maintenance on, cognition off,
  // episodic on), so a route that stored the setting without switching the module would fail here.
  for (const Put& p : {Put{"brain.maintenance_enabled", "false", "maintenance", false},
                       Put{"memory.periodic_learning.cognition_enabled", "true",
                           "cognition_learning", true},
                       Put{"memory.periodic_learning.episodic_enabled", "false",
                           "episodic_learning", false}}) {
    SCOPED_TRACE(p.key);
    ServerRequest req;
    req.method = "PUT";
    req.path = std::string("/api/config/") + p.key;
    // The value goes in without quotes, giving {"value":false}, because the keys are registered as
    // booleans.
    req.body = std::string(R"({"value":)") + p.value + "}";
    req.context = bg;
    ServerResponse put;
    router.Serve(req, put);
    EXPECT_EQ(put.status, 200) << put.body;
    EXPECT_EQ(b.ModuleEnabled(p.module), p.want);
  }
}

INSTANTIATE_TEST_SUITE_P(Engines, ModuleRoutesTest, ::testing::ValuesIn(db::testing::Engines()),
                         [](const auto& info) { return db::testing::EngineName(info); });

// The listing still names the modules, all of them off, since it has no brain to ask; a switch is
// refused with 500 because there is no flag to set.
TEST(ModuleRoutesWithoutBrainTest, ListsAllOffAndRefusesSwitches) {
  HttpRouter router;
  Register(router, AppDeps{});
  EXPECT_EQ(ServeBrainRoute(router, "GET", "/api/modules").body,
            R"({"brain_running":false,"modules":[{"name":"maintenance","enabled":false},)"
            R"({"name":"episodic_learning","enabled":false},)"
            R"({"name":"cognition_learning","enabled":false}]})"
            "\n");
  ServerResponse r = ServeBrainRoute(router, "POST", "/api/modules/maintenance/start");
  EXPECT_EQ(r.status, 500);
  EXPECT_EQ(r.body, "{\"ok\":false,\"error\":\"brain not available\"}\n");
}

// The event stream over a real server and client.
class StreamTest : public ::testing::Test {
 protected:
  void SetUp() override {
    bus_ = spine::NewEventBus();
    ASSERT_TRUE(bus_->Start(Context::Background()));
    AppDeps d;
    d.event_bus = bus_.get();
    Register(router_, d);
    // A small send queue: a client that stops reading overflows it soon after its socket.
    auto s = HttpServer::New({.port = 0, .websocket_send_queue_bytes = 256 << 10}, router_.Handler());
    ASSERT_TRUE(s);
    server_ = std::move(*s);
    ASSERT_TRUE(server_->Start());
  }
  void TearDown() override {
    // The server goes first, so its connections are ended while the bus they are fed from still
    // exists.
    server_->Stop(std::chrono::seconds(1));
    (void)bus_->Stop(Context::Background());
  }
  // Returns null after recording a failure, because a fatal assertion cannot be used in a function
  // that returns a value. Callers must check the pointer before reading.
  std::unique_ptr<WebSocketClient> Connect() {
    std::string url = "ws://127.0.0.1:" + std::to_string(server_->port()) + "/ws/brain";
    auto c = WebSocketClient::Connect(Context::Background(), url);
    EXPECT_TRUE(c) << (c ? "" : c.error().message());
    return c ? std::move(*c) : nullptr;
  }
  void Publish(const std::string& type) {
    spine::Event e;
    e.type = type;
    // The keys are given out of order and the text holds angle brackets, so the stream test can
    // check both sorting and escaping in the JSON that is sent.
    e.data = {{"b", 1}, {"a", "<x>"}};
    ASSERT_TRUE(bus_->Publish(Context::Background(), e));
  }
  // Members are destroyed in reverse order: the server, then the router whose handler it runs,
  // then the bus the routes point to.
  std::unique_ptr<spine::EventBus> bus_;
  HttpRouter router_;
  std::unique_ptr<HttpServer> server_;
};

TEST_F(StreamTest, SendsTheFivePrefixesInOrderAndClosesOnData) {
  auto ws = Connect();
  ASSERT_TRUE(ws);
  // Subscriptions are in place once the open callback ran; a marker event shows it.
  for (int i = 0; i < 100; ++i) {
    Publish("brain.marker");
    auto [ctx, cancel] = WithTimeout(Context::Background(), std::chrono::milliseconds(200));
    auto m = ws->Read(ctx);
    if (m) break;
    // A read that times out ends the client, so each new attempt needs a new connection.
    ws = Connect();
    ASSERT_TRUE(ws);
  }
  // Types that must be dropped are mixed in. "brainy" shows that starting with "brain" is not
  // enough, and "agent.chain.node.appended" that a prefix counts only at the start of the type.
  const char* types[] = {"agent.chain.node.appended", "brain.tick", "perception.message.routed",
                         "hook.x", "chain.created", "plugin.loaded", "mavrel_im.x",
                         "application.runtime.output", "brainy"};
  for (const char* t : types) Publish(t);
  Publish("brain.end");
  std::vector<std::string> got;
  while (true) {
    auto [ctx, cancel] = WithTimeout(Context::Background(), std::chrono::seconds(10));
    auto m = ws->Read(ctx);
    ASSERT_TRUE(m) << m.error().message();
    auto j = nlohmann::ordered_json::parse(m->data);
    // A marker that arrives late is skipped, as it is not part of the expected list.
    if (j["type"] == "brain.marker") continue;
    got.push_back(j["type"]);
    if (j["type"] == "brain.end") {
      // The long literal begins with the short one, so equal positions mean that the data member
      // has exactly this form: keys sorted and angle brackets escaped. The raw string keeps the
      // backslashes, so the escapes themselves are compared and not the characters they stand for.
      EXPECT_EQ(m->data.find(R"("data":{"a":"\u003cx\u003e","b":1})"), m->data.find("\"data\""));
      break;
    }
  }
  EXPECT_EQ(got, (std::vector<std::string>{"brain.tick", "perception.message.routed",
                                           "chain.created", "plugin.loaded",
                                           "application.runtime.output", "brain.end"}));
  ASSERT_TRUE(ws->SendText("hello"));
  auto [ctx, cancel] = WithTimeout(Context::Background(), std::chrono::seconds(10));
  // Reads until the connection ends, as the peer's close code is looked at after that. 1008 is the
  // WebSocket code for a policy violation.
  while (ws->Read(ctx)) {
  }
  ASSERT_TRUE(ws->PeerClose().has_value());
  EXPECT_EQ(ws->PeerClose()->code, 1008);
  EXPECT_EQ(ws->PeerClose()->reason, "unexpected data message");
}

// One client never reads while another follows the whole stream. The reader must get all events in
// order, and the stalled one must be cut off instead of slowing the bus or the reader.
TEST_F(StreamTest, AStalledClientDoesNotHoldBackTheOthers) {
  auto stalled = Connect();
  auto reader = Connect();
  ASSERT_TRUE(stalled && reader);
  for (int i = 0; i < 500 && OpenEventStreamCount() < 2; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  // Both streams must be registered before the first event; otherwise a client could miss the
  // start and its numbering would not begin at 0.
  ASSERT_EQ(OpenEventStreamCount(), 2u);

  // Far more than the stalled client's socket buffers and send queue together hold.
  constexpr int kEvents = 1000;
  // Filled by the reading thread without the lock, so it may be read here only after the join.
  // read_count is the guarded copy of its progress that the publishing loop waits on.
  std::vector<int> got;
  std::mutex mu;
  std::condition_variable cv;
  int read_count = 0;
  bool reader_done = false;
  std::string reader_end;  // why the reading client stopped before the end, if it did
  std::thread reading([&] {
    // Sets the flag under the lock and wakes the publisher, which can then leave its wait at once
    // when the reader has stopped early. An empty text means that the end event was reached.
    auto done = [&](std::string why) {
      std::lock_guard lock(mu);
      reader_done = true;
      reader_end = std::move(why);
      cv.notify_all();
    };
    while (true) {
      auto [ctx, cancel] = WithTimeout(Context::Background(), std::chrono::seconds(60));
      auto m = reader->Read(ctx);
      if (!m) {
        done(m.error().message() +
             (reader->PeerClose() ? " (closed " + std::to_string(reader->PeerClose()->code) + ")" : ""));
        return;
      }
      auto j = nlohmann::json::parse(m->data);
      if (j["type"] == "brain.end") return done("");
      got.push_back(j["data"]["n"]);
      std::lock_guard lock(mu);
      ++read_count;
      cv.notify_all();
    }
  });
  const std::string pad(16 << 10, 'p');
  for (int i = 0; i < kEvents; ++i) {
    spine::Event e;
    e.type = "brain.flood";
    e.data = {{"n", i}, {"pad", pad}};
    ASSERT_TRUE(bus_->Publish(Context::Background(), e));
    // The reading client keeps up with the stream: at most four events (64 KiB) ahead of it,
    // well inside its 256 KiB queue, however slowly a loaded machine lets it read (a burst
    // faster than any reader would fill its queue as well). The stalled one does not read.
    std::unique_lock lock(mu);
    // For i up to 4 the bound is zero or less and the wait ends at once; at i = 10 it needs six
    // events read. Waiting releases the lock, which the reader needs to raise the count.
    cv.wait_for(lock, std::chrono::seconds(30), [&] { return read_count >= i - 4 || reader_done; });
    if (reader_done) break;
  }
  Publish("brain.end");
  reading.join();
  EXPECT_EQ(reader_end, "") << "after " << got.size() << " events";
  ASSERT_EQ(got.size(), static_cast<size_t>(kEvents));
  for (int i = 0; i < kEvents; ++i) ASSERT_EQ(got[i], i);

  // The stalled one, read at last, finds a gapless start of the stream and its end: 1013, or,
  // when it kept still past the server's grace time, the connection closed under it.
  int next = 0;
  auto [ctx, cancel] = WithTimeout(Context::Background(), std::chrono::seconds(60));
  while (auto m = stalled->Read(ctx)) {
    // Each event must carry the next number, so events may be missing at the end of what this
    // client received but not in the middle.
    ASSERT_EQ(nlohmann::json::parse(m->data)["data"]["n"], next);
    ++next;
  }
  // Fewer than all events proves that this client really was cut off, so the test did put a
  // stalled stream beside the reading one.
  EXPECT_LT(next, kEvents);
  // The close code exists only if the server's close frame got through; a connection dropped
  // without one leaves nothing to compare.
  if (stalled->PeerClose().has_value()) {
    EXPECT_EQ(stalled->PeerClose()->code, 1013);
  }
}

TEST_F(StreamTest, ServerShutdownClosesWith1001) {
  auto ws = Connect();
  ASSERT_TRUE(ws);
  // The stream is registered once the upgrade completed on the server's side; a read that
  // times out ends the client, so the test waits for the registration instead.
  for (int i = 0; i < 500 && OpenEventStreamCount() == 0; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  ASSERT_EQ(OpenEventStreamCount(), 1u);
  // The code given here must reach the client unchanged; 1001 is the WebSocket code for an
  // endpoint that is going away. The stream has to be registered by now, or there would be nothing
  // to close and the reads below would run into their time limit.
  CloseEventStreams(1001);
  auto [ctx, cancel] = WithTimeout(Context::Background(), std::chrono::seconds(30));
  while (ws->Read(ctx)) {
  }
  ASSERT_TRUE(ws->PeerClose().has_value());
  EXPECT_EQ(ws->PeerClose()->code, 1001);
}

}  // namespace
}  // namespace mavrel::handlers
