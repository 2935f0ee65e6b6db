/*
 * Drives the chain HTTP routes through a router and checks each reply against the stores behind
 * it. The fixture seeds a fresh database, builds the chain store, routing table, brain and
 * configuration over it, and hands raw pointers to the route registration; tests then send
 * requests with Call and read or change the same objects directly. The fixture's tests are
 * repeated per database engine. The remaining tests cover the call log view helpers, which fill in
 * missing outcome fields, derive a diagnosis, extract the request text and decode stored columns,
 * and they need no database.
 */
#include <set>
#include <thread>

#include <gtest/gtest.h>
#include <soci/soci.h>

#include "src/api/handlers/call_log_view.h"
#include "src/api/handlers/handlers.h"
#include "src/api/handlers/route_testing.h"
#include "src/base/uuid.h"
#include "src/brain/brain.h"
#include "src/config/manager.h"
#include "src/context/chain_store.h"
#include "src/context/context_builder.h"
#include "src/db/database.h"
#include "src/db/reset.h"
#include "src/db/testing.h"
#include "src/models/llm.h"
#include "src/spine/routing_table.h"

namespace mavrel::handlers {
namespace {

using testing::FlakyRouting;
using testing::Serve;
using Json = nlohmann::json;

// The chain routes over a seeded database, the real chain store, routing table and a brain
// that is not running.
class ChainRoutesTest : public ::testing::TestWithParam<db::Engine> {
 protected:
  // Builds the objects in dependency order: the database first, then the stores that take a
  // pointer to it, then the brain that takes pointers to the stores, and Register last, once the
  // dependency struct is filled. A failed ASSERT here is fatal, so googletest skips the test body
  // instead of running it on half-built members.
  void SetUp() override {
    database_ = db::testing::OpenTemp(GetParam());
    ASSERT_NE(database_, nullptr);
    auto seeded = db::SeedDefaults(ctx_, *database_);
    ASSERT_TRUE(seeded);
    main_ = seeded->main_chain;
    chains_ = context::NewChainManager(database_.get(), nullptr);
    table_ = spine::NewRoutingTable(database_.get());
    // The wrapper sits between the routes and the real table, so a test can make binding fail
    // through fail_set while the other tests work with stored keys. The brain gets the wrapper
    // too, so both sides see the same bindings.
    routing_ = std::make_unique<FlakyRouting>(table_.get());
    builder_ = context::NewContextBuilder(4096);
    brain_ = std::make_unique<brain::Brain>(
        brain::BrainOptions{.chains = chains_.get(), .builder = builder_.get(), .routing = routing_.get()});
    // The main chain is given to the brain here and to the dependency struct below. Both must name
    // the seeded chain, because the tests compare replies and parent ids with main_.id.
    brain_->SetMainChain(main_);
    config_ = config::Manager::New(database_.get(), nullptr);
    AppDeps d;
    d.db = database_.get();
    d.config = config_.get();
    d.chains = chains_.get();
    d.brain = brain_.get();
    d.routing = routing_.get();
    d.SetMainChain(main_);
    Register(router_, d);
  }

  // Returns an empty id when creation fails. EXPECT is used because ASSERT returns from the
  // function without a value, which does not compile in one that returns a string; the failure is
  // recorded and the test goes on with the empty id.
  std::string Child(const std::string& parent, const std::string& purpose = "child") {
    auto c = chains_->CreateChain(ctx_, {.parent_id = parent, .purpose = purpose});
    EXPECT_TRUE(c);
    return c ? c->id : "";
  }
  testing::Reply Call(std::string method, std::string target, std::string body = "") {
    return Serve(router_, std::move(method), std::move(target), std::move(body));
  }
  // Returns -1 when the listing fails, which keeps an unreadable store apart from one with no
  // chains.
  int64_t CountChains() {
    auto all = chains_->ListChains(ctx_, "");
    return all ? static_cast<int64_t>(all->size()) : -1;
  }

  // Members are destroyed in reverse order of declaration, so the router goes first and the
  // database outlives the stores, brain and configuration that were given its pointer or pointers
  // to each other. Keep that order when adding a member that refers to another one.
  Context ctx_ = Context::Background();
  std::unique_ptr<db::Database> database_;
  models::Chain main_;
  std::unique_ptr<context::ChainManager> chains_;
  std::unique_ptr<spine::RoutingTable> table_;
  std::unique_ptr<FlakyRouting> routing_;
  std::unique_ptr<context::ContextBuilder> builder_;
  std::unique_ptr<brain::Brain> brain_;
  std::unique_ptr<config::Manager> config_;
  HttpRouter router_;
};

TEST_P(ChainRoutesTest, EnrichedPagingPutsTheMainChainFirst) {
  std::vector<std::string> children;
  // Eleven children plus the seeded main chain give the total of 12 that the cases below expect.
  for (int i = 0; i < 11; ++i) children.push_back(Child(main_.id, "c" + std::to_string(i)));
  ASSERT_TRUE(routing_->Set(ctx_, "telegram:42", children[3]));
  // The three calls cover the clean-up of skill names: "writer" stays, " coder " is trimmed, and
  // the blank name does not show up. The reply lists them sorted, as coder then writer, although
  // writer was set first.
  brain_->ChainState(children[3])->SetActiveSkill("writer", "body");
  brain_->ChainState(children[3])->SetActiveSkill(" coder ", "body");
  brain_->ChainState(children[3])->SetActiveSkill("  ", "body");
  ASSERT_TRUE(chains_->AppendNode(ctx_, {.chain_id = children[3], .node_type = "system",
                                         .role = "system", .content = {{"event", "x"}}}));

  struct Case {
    std::string query;
    size_t items;
    int64_t offset, limit;
  };
  // A limit of 0 or "abc" falls back to 50, 999 comes down to 200, and a negative offset becomes
  // 0. The total counts matches before paging: offset 10 with limit 5 returns 12 - 10 = 2 items,
  // and offset 1000 returns none, yet both still report 12.
  const Case cases[] = {
      {"", 12, 0, 50},         {"?offset=1000", 0, 12, 50}, {"?limit=0", 12, 0, 50},
      {"?limit=999", 12, 0, 200}, {"?limit=5", 5, 0, 5},    {"?offset=10&limit=5", 2, 10, 5},
      {"?offset=-3&limit=abc", 12, 0, 50},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.query);
    auto r = Call("GET", "/api/chains/enriched" + c.query);
    ASSERT_EQ(r.status, 200) << r.raw;
    EXPECT_EQ(r.body["items"].size(), c.items);
    EXPECT_EQ(r.body["total"], 12);
    EXPECT_EQ(r.body["offset"], c.offset);
    EXPECT_EQ(r.body["limit"], c.limit);
    // The main chain leads the whole list, not each page, so its position is checked just on pages
    // that start at offset 0.
    if (c.offset == 0) {
      EXPECT_EQ(r.body["items"][0]["id"], main_.id);
      EXPECT_EQ(r.body["items"][0]["is_main"], true);
    }
  }
  auto all = Call("GET", "/api/chains/enriched");
  // The else branch also takes in the main chain, which has neither a key nor a skill here. A
  // chain without a key shows null, whereas one without skills shows an empty array.
  for (const auto& item : all.body["items"]) {
    if (item["id"] == children[3]) {
      EXPECT_EQ(item["routing_key"], "telegram:42");
      EXPECT_EQ(item["active_skills"], Json::array({"coder", "writer"}));
      EXPECT_EQ(item["node_count"], 1);
      EXPECT_EQ(item["parent_chain_id"], main_.id);
    } else {
      EXPECT_TRUE(item["routing_key"].is_null());
      EXPECT_EQ(item["active_skills"], Json::array());
    }
  }
  // No chain in this test has been completed, so the total falls from 12 to 0. This shows that the
  // total is counted after the status filter.
  auto filtered = Call("GET", "/api/chains/enriched?status=%20completed%20");
  EXPECT_EQ(filtered.body["total"], 0);
}

TEST_P(ChainRoutesTest, TreeMainAndNodes) {
  std::string a = Child(main_.id, "a");
  std::string b = Child(main_.id, "b");
  // The grandchild is there to be left out: the tree's children array holds the two direct
  // children of the main chain, while the flat list further down counts 4 chains, this one
  // included.
  Child(a, "grandchild");
  auto tree = Call("GET", "/api/chains/tree");
  ASSERT_EQ(tree.status, 200);
  EXPECT_EQ(tree.body["main"]["id"], main_.id);
  // ASSERT rather than EXPECT, since the next lines index into the array. The children are
  // expected in the order they were created.
  ASSERT_EQ(tree.body["children"].size(), 2u);
  EXPECT_EQ(tree.body["children"][0]["id"], a);
  EXPECT_EQ(tree.body["children"][1]["id"], b);

  auto main = Call("GET", "/api/chains/main");
  EXPECT_EQ(main.status, 200);
  EXPECT_EQ(main.body["id"], main_.id);
  // The counters are read when asked, not kept from the start.
  const int64_t count = main.body["node_count"].get<int64_t>();
  ASSERT_TRUE(chains_->AppendNode(ctx_, {.chain_id = main_.id, .node_type = "system", .role = "system",
                                         .content = {{"i", 1}}}));
  EXPECT_EQ(Call("GET", "/api/chains/main").body["node_count"], count + 1);
  EXPECT_EQ(Call("GET", "/api/chains/" + a).body["purpose"], "a");
  EXPECT_EQ(Call("GET", "/api/chains").body.size(), 4u);

  std::vector<std::string> ids;
  // 205 nodes exceed the default page of 200, so a fallback to the default can be told from a full
  // listing. With three compressed, 202 stay visible, which separates the two cases that ask for
  // 1000.
  for (int i = 0; i < 205; ++i) {
    auto n = chains_->AppendNode(ctx_, {.chain_id = b, .node_type = "system", .role = "system",
                                        .content = {{"i", i}}});
    ASSERT_TRUE(n);
    ids.push_back(n->id);
  }
  // Compresses the last three nodes, ids[202] to ids[204], so the newest nodes are the hidden ones
  // and the checks at the end can tell the two listings apart.
  ASSERT_TRUE(chains_->MarkNodesCompressedWithoutSummary(ctx_, b, {ids.end() - 3, ids.end()}));
  struct Case {
    std::string query;
    size_t count;
  };
  // An out-of-range or unreadable limit falls back to 200 here: 1001 gives 200 nodes, not 1000.
  // The query "%205" is an encoded space followed by 5, so it shows that the number is trimmed
  // before it is parsed.
  const Case cases[] = {{"", 200},           {"?limit=0", 200},  {"?limit=1001", 200},
                        {"?limit=abc", 200}, {"?limit=%205", 5}, {"?limit=5&include_compressed=YES", 5},
                        {"?limit=1000", 202}, {"?limit=1000&include_compressed=1", 205}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.query);
    auto r = Call("GET", "/api/chains/" + b + "/nodes" + c.query);
    ASSERT_EQ(r.status, 200);
    EXPECT_EQ(r.body.size(), c.count);
  }
  // Raw nodes include the compressed ones, which are the newest here.
  auto raw = Call("GET", "/api/chains/" + b + "/nodes?limit=2&include_compressed=YES");
  // A page holds the newest nodes but lists them oldest first, so with limit 2 the last node
  // appended is at index 1.
  EXPECT_EQ(raw.body[1]["id"], ids.back());
  auto visible = Call("GET", "/api/chains/" + b + "/nodes?limit=1");
  // With three of the 205 nodes compressed, the newest visible one is ids[205 - 4], that is
  // ids[201].
  EXPECT_EQ(visible.body[0]["id"], ids[ids.size() - 4]);
}

// The database is opened but not seeded, and the dependency struct carries just the chain store,
// so the tree route has to answer without a main chain or a brain. The raw text is compared to pin
// the key order, the explicit null and the closing newline.
TEST(ChainTreeTest, NoMainChainInTheDatabase) {
  auto database = db::testing::OpenTemp(db::Engine::kSQLite);
  ASSERT_NE(database, nullptr);
  auto chains = context::NewChainManager(database.get(), nullptr);
  AppDeps d;
  d.chains = chains.get();
  HttpRouter router;
  Register(router, d);
  auto r = Serve(router, "GET", "/api/chains/tree");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.raw, "{\"main\":null,\"children\":[]}\n");
}

TEST_P(ChainRoutesTest, EnsureFindsOrCreatesTheChainOfAKey) {
  // The encoded spaces around the key are trimmed before it is bound. The second request, sent
  // without spaces, therefore finds the same chain instead of creating another.
  auto first = Call("POST", "/api/chains/ensure?routing_key=%20wechat:1%20");
  ASSERT_EQ(first.status, 200) << first.raw;
  EXPECT_EQ(first.body["status"], "created");
  EXPECT_EQ(first.body["routing_key"], "wechat:1");
  EXPECT_EQ(first.body["purpose"], "Dedicated chain for wechat:1");
  auto second = Call("POST", "/api/chains/ensure?routing_key=wechat:1&purpose=ignored");
  EXPECT_EQ(second.body["status"], "exists");
  EXPECT_EQ(second.body["chain_id"], first.body["chain_id"]);
  // A purpose sent for a key that already has a chain has no effect, and the "exists" reply leaves
  // the field out rather than echoing it.
  EXPECT_FALSE(second.body.contains("purpose"));
  auto created = chains_->GetChain(ctx_, first.body["chain_id"]);
  ASSERT_TRUE(created);
  EXPECT_EQ(created->parent_chain_id, main_.id);

  // A key whose chain is gone gets a new chain, and the key follows it.
  ASSERT_TRUE(routing_->Set(ctx_, "wechat:2", NewUUID()));
  auto again = Call("POST", "/api/chains/ensure?routing_key=wechat:2&purpose=%20mine%20");
  EXPECT_EQ(again.body["status"], "created");
  EXPECT_EQ(again.body["purpose"], "mine");
  auto bound = routing_->Get(ctx_, "wechat:2");
  // Get has two layers: the outer one tells whether the read worked, the inner one whether the key
  // is bound. Both are checked before the double dereference below.
  ASSERT_TRUE(bound && bound->has_value());
  EXPECT_EQ(**bound, again.body["chain_id"].get<std::string>());

  // A key of blanks is empty after trimming, so it is refused like an absent one.
  auto missing = Call("POST", "/api/chains/ensure?routing_key=%20");
  EXPECT_EQ(missing.status, 400);
  EXPECT_EQ(missing.body["error"], "routing_key is required");
}

// Six threads ask for the same unbound key at once. If looking up the key and creating its chain
// were not kept together, two requests could both find it unbound and make two chains, which the
// set of ids and the chain count would both show.
TEST_P(ChainRoutesTest, ConcurrentEnsuresOfANewKeyMakeOneChain) {
  int64_t before = CountChains();
  constexpr int kRequests = 6;
  // Sized before the threads start, so each thread writes its own element and nothing reallocates
  // meanwhile. The loop index is captured by value because it changes while the threads run.
  std::vector<std::string> ids(kRequests);
  std::vector<std::thread> threads;
  for (int i = 0; i < kRequests; ++i) {
    threads.emplace_back([&, i] {
      auto r = Call("POST", "/api/chains/ensure?routing_key=feishu:chat");
      ids[i] = r.body.value("chain_id", "");
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(std::set<std::string>(ids.begin(), ids.end()).size(), 1u);
  // Needed beside the set check: if each reply lacked a chain_id, the six empty strings would also
  // collapse into a set of size one.
  EXPECT_FALSE(ids[0].empty());
  EXPECT_EQ(CountChains(), before + 1);
}

TEST_P(ChainRoutesTest, AFailedBindingArchivesTheNewChain) {
  // Makes the binding step fail after the chain has been created. The chain cannot be reached by
  // its key then, so the handler archives it and answers with the routing error, leaving no stray
  // active chain.
  routing_->fail_set = true;
  auto r = Call("POST", "/api/chains/ensure?routing_key=feishu:x");
  EXPECT_EQ(r.status, 500);
  EXPECT_EQ(r.body["error"], "routing table is read-only");
  auto archived = chains_->ListChains(ctx_, "archived");
  ASSERT_TRUE(archived);
  ASSERT_EQ(archived->size(), 1u);
  EXPECT_EQ(archived->front().purpose, "Dedicated chain for feishu:x");
  EXPECT_EQ(chains_->ListChains(ctx_, "active")->size(), 1u);  // the main chain only
}

TEST_P(ChainRoutesTest, ArchiveClosesAnActiveChainAndRemovesItsKeys) {
  std::string active = Child(main_.id);
  // Bound as k2 then k1, so the reply's k1, k2 shows that the removed keys are sorted. One chain
  // can carry several keys, and archiving has to release them together.
  ASSERT_TRUE(routing_->Set(ctx_, "k2", active));
  ASSERT_TRUE(routing_->Set(ctx_, "k1", active));
  // A body that is not JSON does not block archiving; the reason falls back to "api archive",
  // which appears both in the reply and in the closing node.
  auto r = Call("DELETE", "/api/chains/" + active, "not json");
  ASSERT_EQ(r.status, 200) << r.raw;
  EXPECT_EQ(r.body["status"], "archived");
  EXPECT_EQ(r.body["message"], "api archive");
  EXPECT_EQ(r.body["chain"]["status"], "archived");
  EXPECT_EQ(r.body["routing_keys_removed"], Json::array({"k1", "k2"}));
  auto nodes = chains_->GetLatestRawNodes(ctx_, active, 10);
  ASSERT_TRUE(nodes);
  ASSERT_EQ(nodes->size(), 1u);
  EXPECT_EQ(nodes->back().node_type, "system");
  EXPECT_EQ(nodes->back().content["event"], "chain_closed");
  EXPECT_EQ(nodes->back().content["reason"], "api archive");
  EXPECT_TRUE(routing_->List(ctx_)->empty());

  // Archiving again, or archiving a completed chain, only sets the status.
  auto twice = Call("DELETE", "/api/chains/" + active, R"({"reason":"  tidy  "})");
  EXPECT_EQ(twice.status, 200);
  EXPECT_EQ(twice.body["message"], "tidy");
  EXPECT_EQ(twice.body["routing_keys_removed"], Json::array());
  std::string done = Child(main_.id);
  ASSERT_TRUE(chains_->SetStatus(ctx_, done, "completed"));
  EXPECT_EQ(Call("DELETE", "/api/chains/" + done).status, 200);
  // A chain that was already completed gets no chain_closed node when archived, so its node list
  // stays empty although its status changes.
  EXPECT_TRUE(chains_->GetLatestRawNodes(ctx_, done, 10)->empty());
  EXPECT_EQ(chains_->GetChain(ctx_, done)->status, "archived");
}

// Permanent deletion works from the leaves up: a chain with children is refused with 409 and their
// number, and stays in the store. A leaf goes together with its nodes and routing keys.
TEST_P(ChainRoutesTest, PermanentDelete) {
  std::string parent = Child(main_.id);
  Child(parent);
  Child(parent);
  auto refused = Call("DELETE", "/api/chains/" + parent + "/permanent");
  EXPECT_EQ(refused.status, 409);
  EXPECT_EQ(refused.body["error"], "chain has child chains; delete them first");
  EXPECT_EQ(refused.body["children_count"], 2);
  EXPECT_TRUE(chains_->GetChain(ctx_, parent));

  std::string leaf = Child(main_.id);
  // The key is stored with its spaces but reported trimmed as "spaced". The empty routing list
  // afterwards proves that the stored key itself was removed, not just looked up under its trimmed
  // form.
  ASSERT_TRUE(routing_->Set(ctx_, " spaced ", leaf));
  ASSERT_TRUE(chains_->AppendNode(ctx_, {.chain_id = leaf, .node_type = "system", .role = "system",
                                         .content = {{"a", 1}}}));
  auto r = Call("DELETE", "/api/chains/" + leaf + "/permanent");
  ASSERT_EQ(r.status, 200) << r.raw;
  EXPECT_EQ(r.body["status"], "deleted");
  EXPECT_EQ(r.body["chain_id"], leaf);
  EXPECT_EQ(r.body["memory_preserved"], true);
  EXPECT_EQ(r.body["cleanup"]["nodes_deleted"], 1);
  EXPECT_EQ(r.body["routing_keys_removed"], Json::array({"spaced"}));
  // The error field is left out when the key clean-up succeeds, so its presence alone signals a
  // partial failure.
  EXPECT_FALSE(r.body.contains("routing_cleanup_errors"));
  EXPECT_TRUE(routing_->List(ctx_)->empty());
  EXPECT_FALSE(chains_->GetChain(ctx_, leaf));
  EXPECT_EQ(Call("DELETE", "/api/chains/" + leaf + "/permanent").status, 404);
}

TEST_P(ChainRoutesTest, RefusalsAndBadIds) {
  std::string child = Child(main_.id);
  std::string node_path = "/api/chains/" + child + "/nodes/x/llm-log";
  struct Case {
    std::string method, path;
    int status;
    std::string error;
  };
  // The shape of an id is checked before the lookup: "nope" gives 400, while a fresh UUID that
  // matches no chain gives 404. Reading and changing word that 404 differently, "record not found"
  // against "chain not found". An empty error in a case means that just the status is compared.
  const Case cases[] = {
      {"DELETE", "/api/chains/" + main_.id, 400, "main chain cannot be archived"},
      {"DELETE", "/api/chains/" + main_.id + "/permanent", 400, "main chain cannot be deleted"},
      {"DELETE", "/api/chains/" + NewUUID(), 404, "chain not found"},
      {"GET", "/api/chains/" + NewUUID(), 404, "record not found"},
      {"GET", "/api/chains/nope", 400, "invalid id"},
      {"GET", "/api/chains/nope/nodes", 400, "invalid id"},
      {"POST", "/api/chains/nope/close", 400, "invalid id"},
      {"POST", "/api/chains/nope/resume", 400, "invalid id"},
      {"DELETE", "/api/chains/nope/permanent", 400, "invalid id"},
      {"GET", "/api/chains/nope/llm-logs", 400, "invalid chain_id"},
      {"GET", node_path, 400, "invalid node_id"},
      // What the main chain cannot do is the caller's to change, not a failure of the runtime.
      {"POST", "/api/chains/" + main_.id + "/close", 400, "main chain cannot be closed"},
      {"POST", "/api/chains/" + main_.id + "/resume", 400,
       "main chain cannot be resumed as child chain"},
      {"POST", "/api/chains/" + NewUUID() + "/close", 404, "chain not found"},
      {"POST", "/api/chains/" + NewUUID() + "/resume", 404, "chain not found"},
      {"POST", "/api/chains/spawn", 400, ""},
      {"POST", "/api/chains/spawn?x=1", 400, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.method + " " + c.path);
    // The x=1 query is a marker that picks the request body. That case sends a purpose of the
    // wrong type, while the plain spawn case sends no body, and both must give 400.
    auto r = Call(c.method, c.path, c.path.ends_with("x=1") ? "{\"purpose\":7}" : "");
    EXPECT_EQ(r.status, c.status) << r.raw;
    if (!c.error.empty()) {
      EXPECT_EQ(r.body["error"], c.error);
    }
  }
  // Close and resume round trip; spawn makes a child of the main chain.
  EXPECT_EQ(Call("POST", "/api/chains/" + child + "/close").raw, "{\"ok\":true}\n");
  EXPECT_EQ(chains_->GetChain(ctx_, child)->status, "completed");
  EXPECT_EQ(Call("POST", "/api/chains/" + child + "/resume").raw, "{\"ok\":true}\n");
  EXPECT_EQ(chains_->GetChain(ctx_, child)->status, "active");
  auto spawned = Call("POST", "/api/chains/spawn", R"({"purpose":"look around"})");
  ASSERT_EQ(spawned.status, 200) << spawned.raw;
  auto row = chains_->GetChain(ctx_, spawned.body["chain_id"]);
  ASSERT_TRUE(row);
  EXPECT_EQ(row->purpose, "look around");
  EXPECT_EQ(row->parent_chain_id, main_.id);

  // With child chains switched off, spawning and ensuring are refused as a conflict with the
  // setting, and no chain is made.
  ASSERT_TRUE(config_->Set(ctx_, "brain.allow_spawn_chain", false, "test"));
  const int64_t before = CountChains();
  for (const std::string target : {"/api/chains/spawn", "/api/chains/ensure?routing_key=k"}) {
    SCOPED_TRACE(target);
    auto refused = Call("POST", target, R"({"purpose":"p"})");
    EXPECT_EQ(refused.status, 409) << refused.raw;
    EXPECT_EQ(refused.body["error"], "spawn_chain disabled by config");
  }
  EXPECT_EQ(CountChains(), before);
}

TEST_P(ChainRoutesTest, CallLogsFiltersAndTheNodeLog) {
  std::string chain = Child(main_.id);
  std::string node = NewUUID();
  struct Row {
    bool success;
    std::optional<std::string> error;
    std::string outcome;
  };
  // Three rows failed and two count as timeouts: the second through its error text, matched
  // regardless of letter case, and the fourth through its stored outcome, with no error text at
  // all. "boom" is a failure but not a timeout.
  const Row rows[] = {
      {true, std::nullopt, ""},
      {false, "Read TIMED OUT", ""},
      {false, "boom", ""},
      {false, std::nullopt, "timeout"},
  };
  // Inserted before the log rows because they refer to it by id.
  models::ModelConfig legacy;
  legacy.provider = "openai";
  legacy.model_id = "legacy-model";
  legacy.extra = "{}";
  ASSERT_TRUE(database_->With([&](soci::session& s) { return models::Insert(s, legacy); }));
  int i = 0;
  for (const Row& r : rows) {
    models::LLMCallLog log;
    log.id = NewUUID();
    log.purpose = "brain_thinking";
    log.chain_id = chain;
    log.node_id = i == 0 ? std::optional<std::string>(node) : std::nullopt;
    log.success = r.success;
    log.error = r.error;
    log.outcome = r.outcome;
    // The legacy configuration names a model only where the row has no name of its own.
    log.model_config_id = legacy.id;
    log.model_name = i == 3 ? "own" : "";
    log.request_messages = R"([{"role":"user","content":"hi"}])";
    // The increment must stay at the last use of i in the loop, as the node and model name choices
    // above read it. Times rise by a second per row, so the newest-first listing reverses the
    // rows: index 0 is the fourth row and index 3 the first.
    log.created_at = std::chrono::system_clock::now() + std::chrono::seconds(i++);
    ASSERT_TRUE(database_->With([&](soci::session& s) { return models::Insert(s, log); }));
  }
  struct Case {
    std::string query;
    size_t count;
  };
  // Both filters together keep the 2 timeouts. "True" with a capital is not read as true, so that
  // filter stays off and the 4 rows come back; a limit of 0 and a negative offset likewise fall
  // back to defaults.
  const Case cases[] = {
      {"", 4},
      {"?timeouts_only=1&failures_only=true", 2},
      {"?timeouts_only=True", 4},
      {"?failures_only=1", 3},
      {"?limit=1&offset=1", 1},
      {"?offset=-5&limit=0", 4},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.query);
    auto r = Call("GET", "/api/chains/" + chain + "/llm-logs" + c.query);
    ASSERT_EQ(r.status, 200) << r.raw;
    EXPECT_EQ(r.body.size(), c.count);
  }
  auto all = Call("GET", "/api/chains/" + chain + "/llm-logs");
  EXPECT_EQ(all.body[0]["outcome"], "timeout");  // newest first
  EXPECT_EQ(all.body[0].size(), 35u);
  EXPECT_EQ(all.body[3]["request_xml"], "hi");
  EXPECT_EQ(all.body[0]["model_name"], "own");
  EXPECT_EQ(all.body[1]["model_name"], "legacy-model");

  auto log = Call("GET", "/api/chains/" + chain + "/nodes/" + node + "/llm-log");
  EXPECT_EQ(log.status, 200);
  EXPECT_EQ(log.body["node_id"], node);
  EXPECT_EQ(log.body["chain_node_id"], node);
  EXPECT_EQ(log.body["diagnosis_code"], "success");
  // A node without a logged call is not an error: the reply is 200 with a JSON null, unlike the
  // 400 for a malformed node id.
  auto none = Call("GET", "/api/chains/" + chain + "/nodes/" + NewUUID() + "/llm-log");
  EXPECT_EQ(none.status, 200);
  EXPECT_EQ(none.raw, "null\n");
}

// Runs the fixture's tests once per engine that Engines() returns and puts the engine's name in
// the test name. The plain TEST cases in between are not repeated.
INSTANTIATE_TEST_SUITE_P(Engines, ChainRoutesTest, ::testing::ValuesIn(db::testing::Engines()),
                         [](const auto& info) { return db::testing::EngineName(info); });

TEST(CallLogViewTest, NormalisationAndDiagnosis) {
  struct Case {
    const char* name;
    bool success;
    std::optional<std::string> error;
    std::string outcome;  // stored
    int64_t output_tokens;
    std::string want_outcome, want_code, want_phase, want_diagnosis;
  };
  // A missing outcome is worked out from the success flag and the error text, and the phase from
  // the words in it. "total timeout; connect timeout" yields connect, so the narrower phase wins
  // over total. Output tokens mark a started response: a total timeout with 5 tokens is
  // generation_too_long, with 0 it is service_no_response_before_total. A stored outcome such as
  // "weird" is kept and diagnosed as unknown.
  const Case cases[] = {
      {"success", true, std::nullopt, "", 0, "success", "", "", "success"},
      {"plain error", false, "bad request", "", 0, "error", "", "", "provider_error"},
      {"canceled", false, "context canceled", "", 0, "canceled", "canceled", "", "local_canceled"},
      {"timeout without phase", false, "request Timeout", "", 0, "timeout", "timeout", "",
       "timeout_before_response"},
      {"timeout without phase, some output", false, "timed out", "", 3, "timeout", "timeout", "",
       "timeout_after_response"},
      {"first token", false, "first_token timeout after 30s", "", 0, "timeout", "timeout",
       "first_token", "service_no_first_response"},
      {"connect before total", false, "total timeout; connect timeout", "", 0, "timeout",
       "timeout", "connect", "service_connect_timeout"},
      {"read idle", false, "read_idle timeout", "", 1, "timeout", "timeout", "read_idle",
       "stream_stalled"},
      {"transport", false, "transport timeout", "", 0, "timeout", "timeout", "transport",
       "transport_timeout"},
      {"total, started", false, "total timeout", "", 5, "timeout", "timeout", "total",
       "generation_too_long"},
      {"total, nothing", false, "total timeout", "", 0, "timeout", "timeout", "total",
       "service_no_response_before_total"},
      {"stored outcome kept", false, "x", "weird", 0, "weird", "", "", "unknown"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    models::LLMCallLog row;
    row.success = c.success;
    row.error = c.error;
    row.outcome = c.outcome;
    row.output_tokens = c.output_tokens;
    // Changes the row in place. The diagnosis below reads the outcome, phase and started flag that
    // this call fills in, so it has to come second.
    NormalizeLLMLogDiagnostics(row);
    EXPECT_EQ(row.outcome, c.want_outcome);
    EXPECT_EQ(row.error_code, c.want_code);
    EXPECT_EQ(row.timeout_phase, c.want_phase);
    EXPECT_EQ(row.request_mode, "unknown");
    EXPECT_EQ(DiagnoseLLMCall(row.outcome, row.timeout_phase, row.response_started).code,
              c.want_diagnosis);
  }
  // Stored fields are kept; the started flag and byte count come from the reply.
  models::LLMCallLog row;
  row.outcome = "timeout";
  row.timeout_phase = "custom";
  row.error_code = "E1";
  row.request_mode = "stream";
  row.response_content = "héllo";
  NormalizeLLMLogDiagnostics(row);
  EXPECT_EQ(row.error_code, "E1");
  EXPECT_EQ(row.request_mode, "stream");
  EXPECT_TRUE(row.response_started);
  // Bytes, not characters: in UTF-8 the é takes two bytes and the other four letters one each,
  // which makes 6.
  EXPECT_EQ(row.received_bytes, 6);
  // A phase without a diagnosis of its own falls back to the general timeout codes, chosen by
  // whether a response had started.
  EXPECT_EQ(DiagnoseLLMCall("timeout", "custom", true).code, "timeout_after_response");
  EXPECT_EQ(DiagnoseLLMCall("success", "", false).text, "模型调用完成。");
}

TEST(CallLogViewTest, RequestXML) {
  struct Case {
    const char* name;
    Json messages;
    std::string want;
  };
  // Content with chain or node markup is returned whole and beats plain user text, even when it
  // comes later. Otherwise user messages are joined by a blank line, and other roles and entries
  // that are not objects are skipped. Within one message, parts are joined by a single newline; an
  // image or a blank text part is written as JSON with sorted keys, and angle brackets in JSON are
  // escaped.
  const Case cases[] = {
      {"not a list", Json::object(), ""},
      {"system markup wins",
       Json::parse(R"([{"role":"system","content":"<chain_context id=\"1\">ctx"},
                       {"role":"user","content":"u"}])"),
       "<chain_context id=\"1\">ctx"},
      {"node markup in a user message",
       Json::parse(R"([{"role":"user","content":"first"},{"role":"user","content":"<node a>"}])"),
       "<node a>"},
      {"user texts joined",
       Json::parse(R"([{"role":"system","content":"sys"},{"role":"user","content":"one"},
                       "skip",{"role":"assistant","content":"a"},{"role":"user","content":"two"}])"),
       "one\n\ntwo"},
      {"content parts",
       Json::parse(R"([{"role":"user","content":[{"type":"text","text":"p1"},{"type":"image","b":2,"a":1},
                       7,{"type":"text","text":"  "}]}])"),
       "p1\n{\"a\":1,\"b\":2,\"type\":\"image\"}\n{\"text\":\"  \",\"type\":\"text\"}"},
      {"blank content skipped", Json::parse(R"([{"role":"user","content":"  "},{"role":"user"}])"), ""},
      {"other content as JSON", Json::parse(R"([{"role":"user","content":{"k":"<v>"}}])"),
       "{\"k\":\"\\u003cv\\u003e\"}"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(ExtractRequestXML(c.messages), c.want);
  }
}

TEST(CallLogViewTest, ViewDecodesStoredColumns) {
  models::LLMCallLog row;
  row.id = NewUUID();
  row.input_tokens = 3;
  row.output_tokens = 4;
  row.token_usage = R"({"total_tokens":9,"cached":1})";
  // A stored column that does not parse must not break the view; the messages become an empty
  // array, while the columns never set here come out as null.
  row.request_messages = "{broken";
  row.response_tool_calls = R"([{"id":"t"}])";
  row.latency_ms = 12;
  auto v = LLMLogInfo(Context::Background(), AppDeps{}, row);
  EXPECT_EQ(v["request_messages"], nlohmann::ordered_json::array());
  EXPECT_TRUE(v["request_tools"].is_null());
  EXPECT_TRUE(v["response_raw"].is_null());
  EXPECT_EQ(v["response_tool_calls"][0]["id"], "t");
  // Compared as text to pin the key order: the two counts from the row's own columns come first,
  // then the stored extras. The stored total of 9 is kept and not recomputed as 3 + 4 = 7.
  EXPECT_EQ(v["token_usage"].dump(),
            R"({"input_tokens":3,"output_tokens":4,"total_tokens":9,"cached":1})");
  EXPECT_EQ(v["duration_ms"], 12);
  EXPECT_EQ(v["response_started"], true);
  EXPECT_TRUE(v["chain_id"].is_null());
}

}  // namespace
}  // namespace mavrel::handlers
