/*
 * Drives the memory HTTP routes end to end, from request to JSON reply, on each database engine
 * the test helper lists. The fixture wires a temporary database, config, a memory system and a
 * tool registry into one AppDeps and registers the routes on a router. The listing tests write
 * rows straight to the database and read them back through the routes. The recall test instead
 * ends in a fake tool, whose recorded arguments and context show what the route passed on. A last
 * test registers the routes with empty dependencies and checks the error replies.
 */
#include <mutex>

#include <gtest/gtest.h>
#include <soci/soci.h>

#include "src/api/handlers/handlers.h"
#include "src/api/handlers/route_testing.h"
#include "src/base/uuid.h"
#include "src/config/manager.h"
#include "src/db/database.h"
#include "src/db/testing.h"
#include "src/memory/memory_system.h"
#include "src/memory/sensory_buffer.h"
#include "src/models/memory.h"
#include "src/secret/cipher.h"
#include "src/tools/registry.h"

namespace mavrel::handlers {
namespace {

using testing::Serve;
using Json = nlohmann::json;
using std::chrono::seconds;

// Stands in for the agent's recall tool: records what it is given and answers as told.
class RecallTool final : public tools::Tool {
 public:
  // The recall route reports this name in its reply, and the test disables and unregisters the
  // tool by it, so all of them must agree.
  tools::ToolDefinition Definition() const override {
    return {.name = "recall_memory", .description = "test recall"};
  }
  // Records the call before looking at `fail`, so a refused call leaves its arguments and context
  // behind as well.
  Outcome Execute(const Context&, const tools::Args& args, const tools::ToolContext& tc) override {
    std::lock_guard lock(mu);
    last_args = args;
    last_context = tc;
    if (fail) return {.result = tools::Failed("nothing found")};
    return {.result = tools::Succeeded("recalled", {{"count", 2}})};
  }
  // Held while Execute writes the two records. A test that locks it to read them must let go
  // before its next recall request, because Execute locks it again and std::mutex is not
  // recursive.
  std::mutex mu;
  Json last_args;
  tools::ToolContext last_context;
  bool fail = false;
};

// Runs every case against a newly opened database, one engine per parameter. Exact totals such as
// 205 memories or 4 nodes hold only because no rows are there at the start.
class MemoryRoutesTest : public ::testing::TestWithParam<db::Engine> {
 protected:
  // Builds things in the order they depend on each other: config needs the database and cipher,
  // and the memory system needs the database and config. Register comes last so that the handlers
  // are made from a complete AppDeps; a handler that copies it would not see a field filled in
  // later.
  void SetUp() override {
    database_ = db::testing::OpenTemp(GetParam());
    ASSERT_NE(database_, nullptr);
    cipher_ = std::move(*secret::Cipher::FromKey(std::string(32, 'm')));
    config_ = config::Manager::New(database_.get(), cipher_.get());
    ASSERT_TRUE(config_->RegisterAllDefaults(ctx_, "/data/.mavrel"));
    auto m = memory::MemorySystem::New(ctx_, database_.get(), nullptr, config_.get(), nullptr, nullptr);
    ASSERT_TRUE(m) << m.error().message();
    memory_ = std::move(*m);
    tool_ = std::make_shared<RecallTool>();
    ASSERT_TRUE(registry_.Register(tool_));
    deps_.config = config_.get();
    deps_.memory = memory_.get();
    deps_.tools = &registry_;
    // The chain needs no more than an id here: the recall test compares it with the chain id the
    // tool receives.
    models::Chain main;
    main.id = NewUUID();
    deps_.SetMainChain(main);
    Register(router_, deps_);
  }
  testing::Reply Call(std::string method, std::string target, std::string body = "") {
    return Serve(router_, std::move(method), std::move(target), std::move(body));
  }
  // ASSERT_TRUE may be used only in a function returning void, which is why this helper returns
  // nothing. A failed insert is recorded and ends Insert alone, so Node and Edge still return
  // their id and the test goes on.
  template <typename R>
  void Insert(R& row) {
    ASSERT_TRUE(database_->With([&](soci::session& s) { return models::Insert(s, row); }));
  }
  // Despite its name, `age_s` is added to the base time, so a larger value makes a newer node: 4
  // sorts ahead of 1 in a newest-first list. The content repeats the title after "content of ",
  // which gives searches a phrase shared by all nodes but absent from the titles.
  std::string Node(const std::string& type, const std::string& title, int age_s = 0) {
    models::CognitiveNode n;
    n.id = NewUUID();
    n.node_type = type;
    n.title = title;
    n.content = "content of " + title;
    // The same value for all nodes makes the expected average exactly 0.5, whatever their number.
    n.confidence = 0.5;
    n.created_at = base_ + seconds(age_s);
    n.updated_at = base_ + seconds(age_s);
    Insert(n);
    return n.id;
  }
  std::string Edge(const std::string& from, const std::string& to, const std::string& relation) {
    models::CognitiveEdge e;
    e.id = NewUUID();
    e.source_id = from;
    e.target_id = to;
    e.relation = relation;
    // Counting up first gives every edge its own second, so no two edges of a test tie on creation
    // time.
    e.created_at = base_ + seconds(++edges_);
    Insert(e);
    return e.id;
  }

  Context ctx_ = Context::Background();
  // An hour back leaves room for the offsets the tests add, at most 204 seconds, without any row
  // landing in the future.
  models::Time base_ = std::chrono::system_clock::now() - std::chrono::hours(1);
  int edges_ = 0;
  // Members are destroyed in reverse order, so the router and dependencies go first and the
  // database last. An object that keeps a pointer to another must stay declared after it.
  std::unique_ptr<db::Database> database_;
  std::unique_ptr<secret::Cipher> cipher_;
  std::unique_ptr<config::Manager> config_;
  std::unique_ptr<memory::MemorySystem> memory_;
  // The fixture keeps its own reference, so a test can read the records and set `fail` without
  // going through the registry.
  std::shared_ptr<RecallTool> tool_;
  tools::Registry registry_;
  AppDeps deps_;
  HttpRouter router_;
};

// Covers paging, filters, single-memory lookup and the statistics route on one set of 205 rows.
// The number is chosen by the limits: it exceeds the cap of 200 and leaves 5 rows after an offset
// of 200.
TEST_P(MemoryRoutesTest, EpisodicPagesFiltersAndDetail) {
  // The two ids differ only in letter case. Each user filter below must find one row; a comparison
  // that ignored case would find two.
  const std::string upper = "AAAAAAAA-0000-4000-8000-000000000001";
  const std::string lower = "aaaaaaaa-0000-4000-8000-000000000001";
  std::string newest;
  ASSERT_TRUE(database_->With([&](soci::session& s) -> Status {
    for (int i = 0; i < 205; ++i) {
      models::EpisodicMemoryRecord r;
      r.id = NewUUID();
      // Rows 3 and 4 get texts that tell a wildcard from a literal percent sign: "met 100%" taken
      // literally matches the first alone, as a pattern it matches both.
      r.content = i == 3 ? "Met 100% of goals" : i == 4 ? "met 1000 people" : "memory " + std::to_string(i);
      // The other 203 rows keep no user, which is why the newest one later shows a null user_id
      // and user_name.
      if (i < 2) r.user_id = i == 0 ? upper : lower;
      r.importance_score = 0.5;
      r.event_time = base_;
      // Creation times are one second apart while the event time is shared, so row 204 is the
      // newest by creation time alone.
      r.created_at = base_ + seconds(i);
      MAVREL_RETURN_IF_ERROR(models::Insert(s, r));
      newest = r.id;
    }
    return OK();
  }));
  struct Case {
    std::string query;
    size_t count;
  };
  // Limits of zero, below zero or not a number fall back to 50, while one that is too large is cut
  // to 200. A negative offset counts as 0. Spaces around the user id and the search text are
  // dropped, and the search ignores case.
  const Case cases[] = {
      {"", 50},
      {"?limit=0", 50},
      {"?limit=-4", 50},
      {"?limit=5000", 200},
      {"?limit=abc", 50},
      {"?offset=200&limit=10", 5},
      {"?offset=-7&limit=3", 3},
      {"?user_id=" + upper, 1},
      {"?user_id=%20" + lower + "%20", 1},
      {"?search=MEMORY%2019&limit=200", 11},  // "memory 19" and "memory 190" to "memory 199"
      {"?search=%20met%20100%25%20", 2},       // "%" stays a wildcard
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.query);
    auto r = Call("GET", "/api/memory/episodic" + c.query);
    ASSERT_EQ(r.status, 200) << r.raw;
    EXPECT_EQ(r.body.size(), c.count);
  }
  // With a limit of 1 the reply must hold the row inserted last, which proves the newest-first
  // order.
  auto first = Call("GET", "/api/memory/episodic?limit=1");
  EXPECT_EQ(first.body[0]["id"], newest);
  EXPECT_TRUE(first.body[0]["user_id"].is_null());
  EXPECT_TRUE(first.body[0]["user_name"].is_null());
  double strength = first.body[0]["strength"];
  EXPECT_GT(strength, 0);
  EXPECT_LE(strength, 1);
  // The id comes back in the letter case it was stored in, not in a normalized one.
  EXPECT_EQ(Call("GET", "/api/memory/episodic?user_id=" + upper).body[0]["user_id"], upper);
  EXPECT_EQ(Call("GET", "/api/memory/episodic?user_id=nope").body["error"], "Invalid user_id");

  auto one = Call("GET", "/api/memory/episodic/" + newest);
  EXPECT_EQ(one.status, 200);
  EXPECT_EQ(one.body["content"], "memory 204");
  EXPECT_EQ(Call("GET", "/api/memory/episodic/" + NewUUID()).body["error"], "Memory not found");
  EXPECT_EQ(Call("GET", "/api/memory/episodic/x").body["error"], "Invalid memory_id");

  auto stats = Call("GET", "/api/memory/stats");
  // Comparing the raw text pins what a parsed comparison would miss: the key order and the closing
  // newline. It also shows that an empty list is written as [] rather than null.
  EXPECT_EQ(stats.raw, "{\"cognitive_edge_count\":0,\"cognitive_node_count\":0,"
                       "\"episodic_count\":205,\"sensory_pending\":0,"
                       "\"vector_refused\":{\"cognitive_nodes\":0,\"episodic\":0,\"rows\":[]}}\n");
  // A memory the embedding endpoint refuses is shown with the reason and its next attempt.
  const models::Time retry = std::chrono::sys_days{std::chrono::year{2030} / 1 / 2};
  // Writes the refusal columns directly, so the test needs no embedding endpoint. The retry time
  // is midnight on a whole day, which makes the expected text exactly 2030-01-02T00:00:00Z on each
  // engine.
  ASSERT_TRUE(database_->With([&](soci::session& s) -> Status {
    MAVREL_ASSIGN_OR_RETURN(int64_t n,
                            models::Exec(s,
                                         "UPDATE \"episodic_memories\" SET \"vector_refused\" = ?, "
                                         "\"vector_retry_at\" = ?, \"vector_refusals\" = ? WHERE \"id\" = ?",
                                         {std::string("embedding api 400: too long"), retry, int64_t{2}, newest}));
    // ASSERT_EQ would not compile here, as it returns nothing from a lambda that must return a
    // Status.
    EXPECT_EQ(n, 1);
    return OK();
  }));
  auto refused = Call("GET", "/api/memory/stats").body["vector_refused"];
  EXPECT_EQ(refused["episodic"], 1);
  ASSERT_EQ(refused["rows"].size(), 1u);
  EXPECT_EQ(refused["rows"][0]["table"], "episodic");
  EXPECT_EQ(refused["rows"][0]["id"], newest);
  EXPECT_EQ(refused["rows"][0]["reason"], "embedding api 400: too long");
  EXPECT_EQ(refused["rows"][0]["retry_at"], "2030-01-02T00:00:00Z");
  EXPECT_EQ(refused["rows"][0]["refusals"], 2);
  // Of the two events, pushed under different keys, the statistics count just the one under
  // "main", hence 1 and not 2.
  memory_->Sensory().Push(ctx_, "main", memory::SensoryEvent{});
  memory_->Sensory().Push(ctx_, "other", memory::SensoryEvent{});
  EXPECT_EQ(Call("GET", "/api/memory/stats").body["sensory_pending"], 1);
}

// Checks the cognition routes on a small graph: a points to b, b to c, a to itself, and one node
// has no edges at all.
TEST_P(MemoryRoutesTest, GraphModesListsAndNodeDetail) {
  // With no rows the lists must be [] and the average 0, not null or the result of dividing by
  // zero.
  auto empty = Call("GET", "/api/memory/cognition/graph");
  EXPECT_EQ(empty.raw, "{\"nodes\":[],\"edges\":[],\"stats\":{\"avg_confidence_score\":0,"
                       "\"node_types\":[],\"total_edges\":0,\"total_nodes\":0}}\n");

  std::string a = Node("concept", "Alpha", 1);
  std::string b = Node("person", "Bravo", 2);
  std::string c = Node("concept", "Charlie 50%", 3);
  std::string lone = Node("concept", "Lone", 4);
  Edge(a, b, "knows");
  Edge(b, c, "likes");
  Edge(a, a, "self");

  // The limit picks the two newest nodes, `lone` and `c`. Edges are then taken if either end is in
  // that set, so a to b and the self-edge are left out.
  auto graph = Call("GET", "/api/memory/cognition/graph?limit=2");
  ASSERT_EQ(graph.status, 200);
  ASSERT_EQ(graph.body["nodes"].size(), 2u);
  EXPECT_EQ(graph.body["nodes"][0]["id"], lone);  // newest first
  EXPECT_EQ(graph.body["nodes"][1]["id"], c);
  EXPECT_EQ(graph.body["edges"].size(), 1u);  // b -> c, naming b outside the set
  // The statistics cover the whole graph, not the two nodes returned. The types are distinct and
  // sorted, so three concept nodes give one entry.
  EXPECT_EQ(graph.body["stats"]["total_nodes"], 4);
  EXPECT_EQ(graph.body["stats"]["total_edges"], 3);
  EXPECT_EQ(graph.body["stats"]["node_types"], Json::array({"concept", "person"}));
  EXPECT_DOUBLE_EQ(graph.body["stats"]["avg_confidence_score"].get<double>(), 0.5);
  EXPECT_EQ(Call("GET", "/api/memory/cognition/graph?limit=0").body["nodes"].size(), 4u);

  // The mode is trimmed before it is compared, and "all" ignores the limit of 1. Counting the
  // members of an entry, 4 for a node and 3 for an edge, makes the test fail if this compact form
  // gains a field.
  auto all = Call("GET", "/api/memory/cognition/graph?mode=%20all%20&limit=1");
  ASSERT_EQ(all.body["nodes"].size(), 4u);
  EXPECT_EQ(all.body["edges"].size(), 3u);
  EXPECT_EQ(all.body["nodes"][0].size(), 4u);
  EXPECT_TRUE(all.body["nodes"][0].contains("confidence_score"));
  EXPECT_EQ(all.body["edges"][0].size(), 3u);
  EXPECT_TRUE(all.body["edges"][0].contains("relation_name"));

  struct Case {
    std::string path;
    size_t count;
  };
  // Filters combine: "content of" matches all four nodes by their content, and the person type
  // narrows that to one. With limit=0 the default applies, so offset 3 leaves one node of four.
  // Source `a` has two edges because its self-edge counts.
  const Case lists[] = {
      {"/api/memory/cognition/nodes", 4},
      {"/api/memory/cognition/nodes?node_type=%20concept", 3},
      {"/api/memory/cognition/nodes?search=BRAVO", 1},
      {"/api/memory/cognition/nodes?search=content%20of&node_type=person", 1},
      {"/api/memory/cognition/nodes?limit=0&offset=3", 1},
      {"/api/memory/cognition/edges", 3},
      {"/api/memory/cognition/edges?relation=%20knows%20", 1},
      {"/api/memory/cognition/edges?source_id=" + a, 2},
      {"/api/memory/cognition/edges?target_id=" + c + "&source_id=" + b, 1},
      {"/api/memory/cognition/edges?limit=501", 3},
  };
  for (const Case& l : lists) {
    SCOPED_TRACE(l.path);
    auto r = Call("GET", l.path);
    ASSERT_EQ(r.status, 200) << r.raw;
    EXPECT_EQ(r.body.size(), l.count);
  }
  auto nodes = Call("GET", "/api/memory/cognition/nodes?limit=1");
  EXPECT_EQ(nodes.body[0]["id"], lone);
  EXPECT_TRUE(nodes.body[0]["event_time"].is_null());
  // Metadata that was never set is shown as an empty object, whereas an unset event time is null.
  EXPECT_EQ(nodes.body[0]["metadata"], Json::object());
  EXPECT_EQ(Call("GET", "/api/memory/cognition/edges?source_id=x").body["error"], "Invalid source_id");
  EXPECT_EQ(Call("GET", "/api/memory/cognition/edges?target_id=x").body["error"], "Invalid target_id");

  // Node `a` has two edges but one neighbor, since a node is not listed as its own neighbor.
  auto detail = Call("GET", "/api/memory/cognition/node/" + a);
  ASSERT_EQ(detail.status, 200);
  EXPECT_EQ(detail.body["node"]["title"], "Alpha");
  EXPECT_EQ(detail.body["edges"].size(), 2u);  // the self-edge is listed
  ASSERT_EQ(detail.body["neighbors"].size(), 1u);
  EXPECT_EQ(detail.body["neighbors"][0]["id"], b);
  auto alone = Call("GET", "/api/memory/cognition/node/" + lone);
  EXPECT_EQ(alone.body["edges"], Json::array());
  EXPECT_EQ(alone.body["neighbors"], Json::array());
  // A well-formed id that matches nothing is a 404; text that is not an id gets its own message.
  EXPECT_EQ(Call("GET", "/api/memory/cognition/node/" + NewUUID()).status, 404);
  EXPECT_EQ(Call("GET", "/api/memory/cognition/node/zz").body["error"], "Invalid node_id");
}

// Sends bad bodies first, then checks how options are normalized, how the time-out is bounded and
// how tool failures are reported. Disabling and unregistering the tool come last because neither
// is undone.
TEST_P(MemoryRoutesTest, RecallBodyRulesAndOptions) {
  std::string exact(1000, 'x');
  std::string han;
  // Each character takes 3 bytes in UTF-8, so 667 of them make 2,001. A limit that counted
  // characters would let this query through.
  for (int i = 0; i < 667; ++i) han += "记";  // 2,001 bytes in 667 characters
  struct Case {
    const char* name;
    std::string body;
    int status;
    std::string error;
  };
  // An empty error means that just the status is checked. The oversized text sits in `category`, a
  // member the route knows, so its size is the reason for the refusal.
  const Case cases[] = {
      {"not JSON", "{", 400, ""},
      {"unknown member", R"({"query":"q","limit":3})", 400,
       "invalid request body: json: unknown field \"limit\""},
      {"number member", R"({"query":1})", 400, ""},
      {"too large", R"({"query":"q","category":")" + std::string(70000, 'c') + "\"}", 400,
       "invalid request body: http: request body too large"},
      {"blank query", R"({"query":"  "})", 400, "query is required"},
      {"2,001 bytes", R"({"query":")" + han + "\"}", 400, "query is too long"},
      {"2,000 bytes", R"({"query":")" + exact + exact + "\"}", 200, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = Call("POST", "/api/memory/recall", c.body);
    EXPECT_EQ(r.status, c.status) << r.raw.substr(0, 200);
    if (!c.error.empty()) {
      EXPECT_EQ(r.body["error"], c.error);
    }
  }

  auto r = Call("POST", "/api/memory/recall",
                R"({"query":" who ","mode":"HYBRID","scope":"","result_mode":"summary",)"
                R"("target_user":" bob ","category":"  "})");
  ASSERT_EQ(r.status, 200) << r.raw;
  EXPECT_EQ(r.raw.find("{\"tool\":\"recall_memory\",\"call_id\":"), 0u);
  // Shows each rule once: the query and user are trimmed, the mode is lower-cased, an empty scope
  // becomes "self", "summary" becomes "config", and a blank category is dropped.
  EXPECT_EQ(r.body["arguments"], Json::parse(R"({"query":"who","mode":"hybrid","scope":"self",
                                                "result_mode":"config","target_user":"bob"})"));
  EXPECT_EQ(r.body["success"], true);
  EXPECT_EQ(r.body["output"], "recalled");
  EXPECT_EQ(r.body["data"]["count"], 2);
  EXPECT_FALSE(r.body.contains("error"));
  {
    std::lock_guard lock(tool_->mu);
    EXPECT_EQ(tool_->last_context.caller, "admin-ui");
    EXPECT_EQ(tool_->last_context.chain_id, deps_.MainChain().id);
    EXPECT_EQ(tool_->last_context.call_id, r.body["call_id"].get<std::string>());
    EXPECT_EQ(tool_->last_context.timeout, 90);
    EXPECT_EQ(tool_->last_args["mode"], "hybrid");
  }
  auto kept = Call("POST", "/api/memory/recall",
                   R"({"query":"q","mode":"social","scope":"all","result_mode":"llm_summary"})");
  EXPECT_EQ(kept.body["arguments"]["mode"], "social");
  EXPECT_EQ(kept.body["arguments"]["scope"], "all");
  EXPECT_EQ(kept.body["arguments"]["result_mode"], "llm_summary");

  // The setting is held between 10 and 115 seconds: 5 is raised to 10, 300 is cut to 115 and 60
  // stays. The lock ends with each pass, before the next request needs it.
  for (auto [setting, want] : {std::pair{5, 10}, {300, 115}, {60, 60}}) {
    ASSERT_TRUE(config_->Set(ctx_, "memory.recall.summary.timeout_seconds", setting, "test"));
    ASSERT_EQ(Call("POST", "/api/memory/recall", R"({"query":"q"})").status, 200);
    std::lock_guard lock(tool_->mu);
    EXPECT_EQ(tool_->last_context.timeout, want) << setting;
  }
  // A tool that fails is still a completed request, so the status stays 200 and the failure shows
  // in the body.
  tool_->fail = true;
  auto failed = Call("POST", "/api/memory/recall", R"({"query":"q"})");
  EXPECT_EQ(failed.status, 200);
  EXPECT_EQ(failed.body["success"], false);
  EXPECT_EQ(failed.body["error"], "nothing found");

  registry_.Disable("recall_memory");
  auto disabled = Call("POST", "/api/memory/recall", R"({"query":"q"})");
  EXPECT_EQ(disabled.status, 409);
  EXPECT_EQ(disabled.body["error"], "recall_memory tool is disabled");
  registry_.Unregister("recall_memory");
  EXPECT_EQ(Call("POST", "/api/memory/recall", R"({"query":"q"})").body["error"],
            "recall_memory tool not available");
}

// Creates the suite once per engine, with the engine's name in the test name so that a failure
// tells which one broke.
INSTANTIATE_TEST_SUITE_P(Engines, MemoryRoutesTest, ::testing::ValuesIn(db::testing::Engines()),
                         [](const auto& info) { return db::testing::EngineName(info); });

// Needs no database, so it stands outside the fixture. The two routes differ on purpose in the
// expected status: 500 without a memory system, 503 without a tool registry.
TEST(MemoryRoutesAbsentTest, MissingServices) {
  HttpRouter router;
  Register(router, AppDeps{});
  auto r = Serve(router, "GET", "/api/memory/stats");
  EXPECT_EQ(r.status, 500);
  EXPECT_EQ(r.body["error"], "memory not available");
  auto recall = Serve(router, "POST", "/api/memory/recall", R"({"query":"q"})");
  EXPECT_EQ(recall.status, 503);
  EXPECT_EQ(recall.body["error"], "tool registry not available");
}

}  // namespace
}  // namespace mavrel::handlers
