// The agent-control services over the bus with a fake brain (spawner and life-cycle
// controller) on the real chain store and routing table, with faults put into both.
#include <mutex>
#include <set>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "src/context/chain_store.h"
#include "src/db/testing.h"
#include "src/plugins/agent_control_bus.h"
#include "tests/host/bus_fixture.h"

namespace mavrel::plugins {
namespace {

using nlohmann::json;
using ::testing::StartsWith;

// Stands in for the brain by writing straight to the chain store, and keeps a journal of the
// life-cycle calls so that tests can check which step ran last. Spawning a child is not recorded.
class FakeBrain : public ChildChainSpawner, public ChainLifecycleController {
 public:
  FakeBrain(context::ChainManager* chains, std::string main) : chains_(chains), main_(std::move(main)) {}
  std::string MainChainID() const override { return main_; }
  Result<std::string> SpawnChildChain(const Context& ctx, const std::string& parent,
                                      const std::string& purpose) override {
    MAVREL_ASSIGN_OR_RETURN(auto c, chains_->CreateChain(ctx, {.parent_id = parent, .purpose = purpose}));
    return c.id;
  }
  // Recorded before the store is touched, so the call shows in the journal even when the status
  // change fails. The text "close <id> <reason>" is compared literally by the tests.
  Status CloseChain(const Context& ctx, const std::string& id, const std::string& reason) override {
    Record("close " + id + " " + reason);
    return chains_->SetStatus(ctx, id, "completed");
  }
  // Leaves the chain's status alone; a later "resume" entry is what shows that a failed deletion
  // was rolled back.
  Status PrepareChainDeletion(const Context&, const std::string& id) override {
    Record("prepare " + id);
    return OK();
  }
  Status ResumeChain(const Context& ctx, const std::string& id) override {
    Record("resume " + id);
    return chains_->SetStatus(ctx, id, "active");
  }
  // Returns a copy taken under the lock, so a test never walks the vector while a handler appends
  // to it.
  std::vector<std::string> Calls() {
    std::lock_guard lock(mu_);
    return calls_;
  }

 private:
  void Record(std::string s) {
    std::lock_guard lock(mu_);
    calls_.push_back(std::move(s));
  }
  context::ChainManager* chains_;
  std::string main_;
  std::mutex mu_;
  std::vector<std::string> calls_;
};

// A spawner that offers no life-cycle operations.
class SpawnOnly : public ChildChainSpawner {
 public:
  // Forwards to the fake brain but implements the spawner interface alone, so a registration given
  // this object finds no life-cycle controller. The pointer is borrowed and must outlive it.
  explicit SpawnOnly(FakeBrain* b) : b_(b) {}
  std::string MainChainID() const override { return b_->MainChainID(); }
  Result<std::string> SpawnChildChain(const Context& ctx, const std::string& p,
                                      const std::string& purpose) override {
    return b_->SpawnChildChain(ctx, p, purpose);
  }
  FakeBrain* b_;
};

// The real chain service with a switch that makes deletion fail.
class FaultyChains : public ChainManagerService {
 public:
  using ChainManagerService::ChainManagerService;
  Result<context::DeleteChainResult> DeleteChain(const Context& ctx, const std::string& id) override {
    // Checked before the base call, so a refused deletion leaves the stored chain as it was and
    // the rollback has something to resume.
    if (fail_delete) return Fail("delete refused by the store");
    return ChainManagerService::DeleteChain(ctx, id);
  }
  bool fail_delete = false;
};

// Passes everything to the real table, except that Set and Del fail for the keys in `failing`. Get
// and List still work for those keys, so a handler can find a key and then fail to change it.
class FaultyRouting : public spine::RoutingTable {
 public:
  explicit FaultyRouting(spine::RoutingTable* real) : real_(real) {}
  Status Del(const Context& ctx, const std::string& key) override {
    if (failing.count(key)) return Fail("routing store down for " + key);
    return real_->Del(ctx, key);
  }
  Result<std::optional<std::string>> Get(const Context& ctx, const std::string& key) override {
    return real_->Get(ctx, key);
  }
  Result<std::map<std::string, std::string>> List(const Context& ctx) override {
    return real_->List(ctx);
  }
  Status Set(const Context& ctx, const std::string& key, const std::string& id) override {
    if (failing.count(key)) return Fail("routing store down for " + key);
    return real_->Set(ctx, key, id);
  }
  // Stays in force until changed; a test that goes on using such a key has to clear the set first.
  std::set<std::string> failing;

 private:
  spine::RoutingTable* real_;
};

// The handlers see the faulty wrappers and the fake brain, while tests seed and inspect through
// store_ and real_routing_ beneath them. A seeded key or chain thus bypasses both the injected
// faults and the brain's journal.
class AgentControlTest : public testhost::BusFixture {
 protected:
  void SetUp() override {
    BusFixture::SetUp();
    database_ = db::testing::OpenTemp(db::Engine::kSQLite);
    store_ = std::make_unique<context::ChainManager>(database_.get(), nullptr);
    auto main = store_->CreateChain(Context::Background(), {.is_main = true});
    ASSERT_TRUE(main);
    main_ = main->id;
    real_routing_ = spine::NewRoutingTable(database_.get());
    routing_ = std::make_unique<FaultyRouting>(real_routing_.get());
    chains_ = std::make_unique<FaultyChains>(store_.get());
    brain_ = std::make_unique<FakeBrain>(store_.get(), main_);
    // The handlers get raw pointers to objects the fixture owns. They are registered before the
    // peer starts, so its first call already finds them.
    RegisterAgentControlBusHandlers(server_.get(), chains_.get(), routing_.get(), brain_.get());
    peer_ = &Start("controller");
  }
  // Creates the chain directly in the store, under the main chain unless a parent is given. A
  // failure is reported and returns an empty id.
  std::string Child(const std::string& purpose, const std::string& parent = "") {
    auto c = store_->CreateChain(Context::Background(),
                                 {.parent_id = parent.empty() ? main_ : parent, .purpose = purpose});
    EXPECT_TRUE(c);
    return c ? c->id : "";
  }
  // Any failed read counts as "missing", which is how a deleted chain is recognised. Inside this
  // class the name hides the result type Status.
  std::string Status(const std::string& id) {
    auto c = store_->GetChain(Context::Background(), id);
    return c ? c->status : "missing";
  }
  json Call(const std::string& subject, json params) { return HostCall(*peer_, subject, params); }

  std::unique_ptr<db::Database> database_;
  std::unique_ptr<context::ChainManager> store_;
  std::unique_ptr<spine::RoutingTable> real_routing_;
  std::unique_ptr<FaultyRouting> routing_;
  std::unique_ptr<FaultyChains> chains_;
  std::unique_ptr<FakeBrain> brain_;
  std::string main_;
  testplugins::BusPeer* peer_ = nullptr;
};

// Errors are compared as "code|message", and for validation errors the message repeats the code.
// INTERNAL errors carry no such prefix.
const std::string kV = "VALIDATION_ERROR|VALIDATION_ERROR: ";

TEST_F(AgentControlTest, CreateWithFreshStaleAndMainChainKeys) {
  EXPECT_EQ(Err(Call("chain.child.create", {{"routing_key", "conv"}})),
            kV + "purpose is required when creating a child chain");
  // Blanks around both values are trimmed: " talk " is stored as "talk" and " conv " is bound as
  // "conv".
  json first = Ok(Call("chain.child.create", {{"purpose", " talk "}, {"routing_key", " conv "}}));
  EXPECT_EQ(first["created"], true);
  EXPECT_EQ(first["routing_key"], "conv");
  EXPECT_EQ(first["purpose"], "talk");
  EXPECT_EQ(first["parent_chain_id"], main_);
  // No purpose is needed here because the key already leads to a living child, which is returned
  // unchanged.
  json again = Ok(Call("chain.child.create", {{"routing_key", "conv"}}));
  EXPECT_EQ(again["created"], false);
  EXPECT_EQ(again["chain_id"], first["chain_id"]);

  // A key whose chain is gone is dropped and bound to a new child.
  std::string gone = Child("gone");
  ASSERT_TRUE(real_routing_->Set(Context::Background(), "stale", gone));
  // Deleted in the store directly, because chain.delete would remove the key as well and leave
  // nothing stale.
  ASSERT_TRUE(store_->DeleteChain(Context::Background(), gone));
  json fresh = Ok(Call("chain.child.create", {{"purpose", "new"}, {"routing_key", "stale"}}));
  EXPECT_EQ(fresh["created"], true);
  EXPECT_NE(fresh["chain_id"], gone);
  EXPECT_EQ(*real_routing_->Get(Context::Background(), "stale"), fresh["chain_id"].get<std::string>());

  // A key that leads to the main chain is dropped; without a purpose the request fails.
  ASSERT_TRUE(real_routing_->Set(Context::Background(), "to-main", main_));
  EXPECT_EQ(Err(Call("chain.child.create", {{"routing_key", "to-main"}})),
            kV + "purpose is required when creating a child chain");
  // The key is gone although the request failed: it is dropped before the purpose is checked.
  EXPECT_FALSE(real_routing_->Get(Context::Background(), "to-main")->has_value());

  // A key that cannot be bound leaves the new chain archived.
  routing_->failing = {"broken"};
  EXPECT_EQ(Err(Call("chain.child.create", {{"purpose", "p"}, {"routing_key", "broken"}})),
            "INTERNAL|routing store down for broken");
  // The chain is created before its key is bound, so a failed bind leaves a chain behind. The last
  // child listed is taken to be that one.
  auto children = store_->ListChildChains(Context::Background(), main_);
  ASSERT_TRUE(children);
  EXPECT_EQ(children->back().status, "archived");
}

TEST_F(AgentControlTest, BindResolveUnbind) {
  std::string a = Child("a"), b = Child("b");
  struct Case {
    json params;
    std::string want;
  };
  // An empty key and a malformed id share one message. A well-formed id goes further and is
  // refused either as the main chain or as unknown.
  const Case refusals[] = {
      {{{"routing_key", ""}, {"chain_id", a}}, kV + "routing_key and a valid chain_id are required"},
      {{{"routing_key", "k"}, {"chain_id", "nope"}}, kV + "routing_key and a valid chain_id are required"},
      {{{"routing_key", "k"}, {"chain_id", main_}}, kV + "routing can only bind to a child chain"},
      {{{"routing_key", "k"}, {"chain_id", "00000000-0000-4000-8000-00000000abcd"}},
       kV + "target chain does not exist"},
  };
  for (const auto& c : refusals) EXPECT_EQ(Err(Call("routing.bind", c.params)), c.want);
  EXPECT_EQ(Ok(Call("routing.bind", {{"routing_key", "k"}, {"chain_id", a}})),
            (json{{"routing_key", "k"}, {"chain_id", a}, {"bound", true}, {"replaced", false},
                  {"previous_chain_id", nullptr}}));
  // Binding the same chain again succeeds and still names it as the previous one; `replaced` turns
  // true below, when the key moves from a to b.
  EXPECT_EQ(Ok(Call("routing.bind", {{"routing_key", "k"}, {"chain_id", a}}))["previous_chain_id"], a);
  json moved = Ok(Call("routing.bind", {{"routing_key", "k"}, {"chain_id", " " + b + " "}}));
  EXPECT_EQ(moved["replaced"], true);
  EXPECT_EQ(moved["previous_chain_id"], a);

  json found = Ok(Call("routing.resolve", {{"routing_key", "k"}}));
  EXPECT_EQ(found["found"], true);
  EXPECT_EQ(found["id"], b);
  // An unknown key is a normal answer with found false, whereas a blank key is an error.
  EXPECT_EQ(Ok(Call("routing.resolve", {{"routing_key", "none"}})),
            (json{{"routing_key", "none"}, {"found", false}}));
  EXPECT_EQ(Err(Call("routing.resolve", {{"routing_key", " "}})), kV + "routing_key is required");

  EXPECT_EQ(Err(Call("routing.unbind", {{"routing_key", "k"}, {"expected_chain_id", "x"}})),
            kV + "expected_chain_id must be a valid UUID");
  // The key is bound to b, so expecting a removes nothing and the reply names the actual chain.
  // The next call, expecting b, proves the binding survived.
  EXPECT_EQ(Ok(Call("routing.unbind", {{"routing_key", "k"}, {"expected_chain_id", a}})),
            (json{{"routing_key", "k"}, {"chain_id", b}, {"unbound", false}, {"found", true},
                  {"mismatch", true}}));
  EXPECT_EQ(Ok(Call("routing.unbind", {{"routing_key", "k"}, {"expected_chain_id", b}})),
            (json{{"routing_key", "k"}, {"chain_id", b}, {"unbound", true}, {"found", true}}));
  // Unbinding an absent key is no error, so a repeated request does no harm; the reply then has no
  // chain_id.
  EXPECT_EQ(Ok(Call("routing.unbind", {{"routing_key", "k"}})),
            (json{{"routing_key", "k"}, {"unbound", false}, {"found", false}}));
}

TEST_F(AgentControlTest, ListPagesOver250Keys) {
  std::string c = Child("c");
  for (int i = 0; i < 250; ++i) {
    // Three digits with leading zeros make text order equal number order, so the key at offset 100
    // is key-100.
    ASSERT_TRUE(real_routing_->Set(Context::Background(), fmt::format("key-{:03d}", i), c));
  }
  struct Case {
    std::string cursor;
    size_t routes;
    std::string next;
    std::string first;
  };
  // The cursor is an offset into the sorted keys. From 200 with limit 100, 50 of the 250 remain,
  // so next_cursor is empty; an offset at or past the end gives an empty page, not an error.
  const Case cases[] = {{"", 100, "100", "key-000"}, {"100", 100, "200", "key-100"},
                        {"200", 50, "", "key-200"},  {"250", 0, "", ""},
                        {"999", 0, "", ""}};
  for (const auto& cs : cases) {
    SCOPED_TRACE(cs.cursor);
    json page = Ok(Call("routing.list", {{"cursor", cs.cursor}, {"limit", 100}}));
    ASSERT_EQ(page["routes"].size(), cs.routes);
    EXPECT_EQ(page["next_cursor"], cs.next);
    if (cs.routes > 0) {
      EXPECT_EQ(page["routes"][0]["routing_key"], cs.first);
    }
  }
  EXPECT_EQ(Ok(Call("routing.list", {{"limit", 5000}}))["routes"].size(), 250u);
  for (const char* bad : {"-1", "abc"}) {
    EXPECT_EQ(Err(Call("routing.list", {{"cursor", bad}})), kV + "invalid cursor");
  }
}

TEST_F(AgentControlTest, CloseArchiveAndDeleteWithCompensations) {
  // All three subjects share the same checks on the id: its form, then whether the chain exists
  // and is not the main one.
  for (const char* subject : {"chain.close", "chain.archive", "chain.delete"}) {
    SCOPED_TRACE(subject);
    EXPECT_EQ(Err(Call(subject, {{"chain_id", "x"}})), kV + "chain_id must be a valid UUID");
    EXPECT_EQ(Err(Call(subject, {{"chain_id", "00000000-0000-4000-8000-00000000abcd"}})),
              kV + "chain does not exist");
    EXPECT_EQ(Err(Call(subject, {{"chain_id", main_}})),
              kV + "main chain cannot be modified by this operation");
  }

  // Close: active closes through the brain; completed and archived are left as they are.
  std::string active = Child("active");
  EXPECT_EQ(Ok(Call("chain.close", {{"chain_id", active}}))["closed"], true);
  // "plugin close" is the reason used when the caller gives none.
  EXPECT_EQ(brain_->Calls().back(), "close " + active + " plugin close");
  size_t calls = brain_->Calls().size();
  EXPECT_EQ(Ok(Call("chain.close", {{"chain_id", active}}))["closed"], true);
  // An unchanged count shows that closing a completed chain answers closed without asking the
  // brain again.
  EXPECT_EQ(brain_->Calls().size(), calls);
  std::string archived = Child("archived");
  ASSERT_TRUE(store_->SetStatus(Context::Background(), archived, "archived"));
  EXPECT_EQ(Ok(Call("chain.close", {{"chain_id", archived}}))["closed"], false);

  // Archive removes the chain's keys; a key that fails is reported and the rest go.
  std::string keyed = Child("keyed");
  for (const char* k : {"k1", "k2", "k3"}) ASSERT_TRUE(real_routing_->Set(Context::Background(), k, keyed));
  routing_->failing = {"k3"};
  json arch = Ok(Call("chain.archive", {{"chain_id", keyed}, {"reason", "done"}}));
  routing_->failing.clear();
  EXPECT_EQ(arch["archived"], true);
  EXPECT_EQ(arch["status"], "archived");
  // nlohmann turns a list of plain strings into an array, and a list of pairs that start with a
  // string into an object. So the removed keys form an array and the errors map each key to its
  // message.
  EXPECT_EQ(arch["routing_keys_removed"], (json{"k1", "k2"}));
  EXPECT_EQ(arch["routing_cleanup_errors"], (json{{"k3", "routing store down for k3"}}));
  // Archiving an active chain first closes it through the brain, with the caller's reason passed
  // on.
  EXPECT_EQ(brain_->Calls().back(), "close " + keyed + " done");
  EXPECT_EQ(Ok(Call("routing.resolve", {{"routing_key", "k1"}}))["found"], false);

  // Delete: refused while a child exists (even a completed one).
  std::string parent = Child("parent");
  std::string kid = Child("kid", parent);
  ASSERT_TRUE(store_->SetStatus(Context::Background(), kid, "completed"));
  EXPECT_EQ(Err(Call("chain.delete", {{"chain_id", parent}})),
            kV + "chain has child chains; delete them first");
  EXPECT_EQ(Status(parent), "active");

  // A failed deletion of an active chain resumes it.
  ASSERT_TRUE(real_routing_->Set(Context::Background(), "dk", kid));
  chains_->fail_delete = true;
  EXPECT_EQ(Err(Call("chain.delete", {{"chain_id", active}})),
            "INTERNAL|delete refused by the store");
  // This chain was closed earlier in the test, so after the failure the journal ends at "prepare".
  // The chain `running` below is active, and its failure adds a "resume".
  EXPECT_EQ(brain_->Calls().back(), "prepare " + active);  // completed: not resumed
  std::string running = Child("running");
  EXPECT_EQ(Err(Call("chain.delete", {{"chain_id", running}})), "INTERNAL|delete refused by the store");
  EXPECT_EQ(brain_->Calls().back(), "resume " + running);
  EXPECT_EQ(Status(running), "active");
  chains_->fail_delete = false;

  // The kid has no children of its own, so with the fault switched off it can be deleted, though
  // its parent could not.
  json del = Ok(Call("chain.delete", {{"chain_id", kid}}));
  EXPECT_EQ(del["status"], "deleted");
  EXPECT_EQ(del["memory_preserved"], true);
  EXPECT_EQ(del["routing_keys_removed"], (json{"dk"}));
  EXPECT_TRUE(del["cleanup"].contains("routes_deleted"));
  // The error field is left out when every key was removed, rather than sent empty.
  EXPECT_FALSE(del.contains("routing_cleanup_errors"));
  EXPECT_EQ(Status(kid), "missing");
}

TEST_F(AgentControlTest, WithoutLifecycleTheThreeSubjectsAreMissing) {
  // A second server is needed because the fixture's own already has the handlers registered with
  // the full brain.
  auto server = pluginbus::Server::New();
  SpawnOnly spawner(brain_.get());
  RegisterAgentControlBusHandlers(server.get(), chains_.get(), routing_.get(), &spawner);
  auto peer = testplugins::StartBusPeer({"normal", "--id", "p2", "--caps", "*"}, "p2");
  ASSERT_TRUE(peer);
  server->AttachConn(Context::Background(), peer->conn);
  // Limits the wait for the peer's hello to 20 seconds, so a peer that never connects fails the
  // test instead of hanging it.
  auto [ctx, cancel] = WithTimeout(Context::Background(), std::chrono::seconds(20));
  ASSERT_TRUE(peer->conn->WaitHello(ctx));
  cancel();
  // With a handler registered, the main chain's id would give a validation error; the unknown
  // subject shows that none is there.
  EXPECT_EQ(Err(HostCall(*peer, "chain.close", {{"chain_id", main_}})),
            "SUBJECT_NOT_FOUND|unknown subject: chain.close");
  EXPECT_EQ(Ok(HostCall(*peer, "chain.child.create", {{"purpose", "x"}}))["created"], true);
  (void)peer->conn->Close();
  peer->process->Kill();
  peer->process->Wait();
}

}  // namespace
}  // namespace mavrel::plugins
