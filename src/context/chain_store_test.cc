/*
 * Exercises the chain store on real databases, for the most part once per engine that the test
 * support lists, and compares what it returns with the rows, chain counters and cached lists it
 * leaves behind. The fixture opens a temporary database and puts two managers over it, one with a
 * node cache and one without, so a read through the second shows the tables as they are. Tests
 * append and mark through a manager, then check with raw row reads, or change rows by SQL to see
 * whether a later read came from the cache. The fixture's clock is simulated, so tests decide how
 * rows are ordered by time. The threaded tests check their main rules after the appending threads
 * have been joined, when counters and rows have come to rest.
 */
#include "src/context/chain_store.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "src/base/clock.h"
#include "src/base/json.h"
#include "src/base/uuid.h"
#include "src/db/testing.h"
#include "src/logging/logging.h"
#include "src/models/record.h"

namespace mavrel::context {
namespace {

using models::Chain;
using models::ChainNode;

// A well-formed UUID that names no row here, so a lookup gets as far as the missing row. Texts
// such as "nope" and "not-a-uuid" cover the other way to miss, an id that is no UUID at all.
constexpr char kMissingChain[] = "5b0e3a55-0000-4000-8000-00000000dead";

// Keeps the order of the list, so comparing the result with an expected sequence list checks
// ascending order as well as which nodes came back.
std::vector<int64_t> Seqs(const std::vector<Node>& nodes) {
  std::vector<int64_t> out;
  for (const Node& n : nodes) out.push_back(n.sequence);
  return out;
}

// Both ends are included: Range(3, 502) holds 500 numbers. It is empty when `from` is greater than
// `to`.
std::vector<int64_t> Range(int64_t from, int64_t to) {
  std::vector<int64_t> out;
  for (int64_t i = from; i <= to; ++i) out.push_back(i);
  return out;
}

// Both managers work on the same tables and clock, but only `manager_` feeds and drops `cache_`.
// When their answers to one read differ, the cached list is out of step with the rows.
class ChainStoreTest : public ::testing::TestWithParam<db::Engine> {
 protected:
  // Runs before each test, so none sees another's fixture objects. A failed ASSERT here makes
  // gtest skip the test body, which would otherwise use a null database.
  void SetUp() override {
    db::testing::TempOptions options;
    options.log_statements = true;
    // Statements are logged from whichever thread runs them, including several appending threads
    // at once, hence the lock around the shared list.
    options.log = [this](std::string_view, std::string_view msg, const db::LogAttrs&) {
      std::lock_guard lock(statements_mu_);
      statements_.emplace_back(msg);
    };
    database_ = db::testing::OpenTemp(GetParam(), options);
    ASSERT_NE(database_, nullptr);
    cache_ = NewInProcessNodeCache();
    manager_ = NewChainManager(database_.get(), cache_, &clock_);
    // The same tables without a cache: every read goes to the database.
    uncached_ = NewChainManager(database_.get(), nullptr, &clock_);
  }

  // Moves the clock on by a second before creating, so that chains made one after another have
  // distinct creation times. The newest-first and oldest-first list checks depend on that; with
  // equal stamps their order would not be settled. A failure is recorded and an empty Chain
  // returned.
  Chain NewChain(std::optional<std::string> parent = std::nullopt, bool is_main = false,
                 std::string purpose = "") {
    clock_.Advance(std::chrono::seconds(1));
    auto chain = manager_->CreateChain(ctx_, {std::move(parent), is_main, std::move(purpose)});
    EXPECT_TRUE(chain) << chain.error().message();
    return chain ? *chain : Chain{};
  }

  // The default null content stands for "no content" and is stored as an empty object. The check
  // is EXPECT because gtest's ASSERT macros need a function returning void; after a failure the
  // caller carries on with an empty Node.
  Node Append(const std::string& chain_id, nlohmann::json content = nullptr,
              std::string node_type = "thinking") {
    AppendNodeRequest req;
    req.chain_id = chain_id;
    req.node_type = std::move(node_type);
    req.content = std::move(content);
    auto node = manager_->AppendNode(ctx_, req);
    EXPECT_TRUE(node) << node.error().message();
    return node ? *node : Node{};
  }

  // Goes through the model layer instead of a manager, so the result owes nothing to the cache,
  // includes compressed nodes, and holds content and metadata as stored JSON text. Rows come in
  // ascending sequence order, so rows[i] belongs to the append number i + 1 in a chain without
  // gaps.
  std::vector<ChainNode> RawRows(const std::string& chain_id) {
    std::vector<ChainNode> rows;
    auto st = database_->With([&](soci::session& s) -> Status {
      models::Query q;
      q.where = "\"chain_id\" = ?";
      q.args = {models::Value{chain_id}};
      q.order_by = "\"sequence\" ASC";
      MAVREL_ASSIGN_OR_RETURN(rows, models::List<ChainNode>(s, q));
      return OK();
    });
    EXPECT_TRUE(st) << st.error().message();
    return rows;
  }

  // Runs a statement without telling any manager, so a cached list stays as it was. The ASSERT
  // leaves only this helper; the calling test goes on after a failure, though it is marked failed.
  void Exec(const std::string& sql, std::vector<models::Value> args) {
    auto st = database_->With([&](soci::session& s) -> Status {
      MAVREL_ASSIGN_OR_RETURN(int64_t n, models::Exec(s, sql, args));
      (void)n;
      return OK();
    });
    ASSERT_TRUE(st) << st.error().message();
  }

  // Rewrites a node's content behind the store's back, to tell cached reads from database reads.
  void Scribble(const std::string& node_id, const std::string& text) {
    Exec("UPDATE chain_nodes SET content = ? WHERE id = ?",
         {models::Value{mavrel::json::Marshal(nlohmann::json{{"text", text}})}, models::Value{node_id}});
  }

  // Useful as a difference between two calls: creating chains and appending nodes log statements
  // too, so the absolute number says little.
  size_t StatementCount() {
    std::lock_guard lock(statements_mu_);
    return statements_.size();
  }

  const Context ctx_ = Context::Background();
  // Starts at 2025-03-01T08:05:09Z, the second that the exact JSON test expects in created_at.
  // Tests move it with Advance or Set.
  SimulatedClock clock_{std::chrono::system_clock::time_point(std::chrono::seconds(1740816309))};
  // Declared before `database_`, whose log callback uses both the mutex and the list. Members are
  // destroyed in reverse order, so these two outlive the database.
  std::mutex statements_mu_;
  std::vector<std::string> statements_;
  std::unique_ptr<db::Database> database_;
  std::shared_ptr<NodeCache> cache_;
  // The managers keep raw pointers to the database and the clock, so they must be declared after
  // both: they are then destroyed first, and their destructor can still commit what is queued.
  std::unique_ptr<ChainManager> manager_;
  std::unique_ptr<ChainManager> uncached_;
};

// Walks through the chain reads with one main chain and two children, then changes a status and
// checks the lists again.
TEST_P(ChainStoreTest, CreateAndReadChains) {
  const Chain main = NewChain(std::nullopt, /*is_main=*/true, "main");
  const Chain child1 = NewChain(main.id, false, "first");
  const Chain child2 = NewChain(main.id, false, "");
  EXPECT_EQ(main.status, "active");
  // The counter holds the last sequence handed out, so 0 means none yet and the first append gets
  // 1.
  EXPECT_EQ(main.next_sequence, 0);
  EXPECT_EQ(child1.parent_chain_id, main.id);
  // An empty purpose given at creation is stored as no purpose. SetPurpose differs: there an empty
  // text is kept as an empty text.
  EXPECT_FALSE(child2.purpose.has_value());

  auto got = manager_->GetChain(ctx_, child1.id);
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(got->purpose, "first");
  EXPECT_FALSE(got->is_main);

  // Upper-case hex digits are another accepted form of the same UUID, so the lookup must still
  // find the row that was stored under the returned spelling.
  auto upper = child1.id;
  std::transform(upper.begin(), upper.end(), upper.begin(), ::toupper);
  EXPECT_TRUE(manager_->GetChain(ctx_, upper));

  // An unknown UUID and a text that is no UUID must give the same error, so callers need not tell
  // the two apart. The count and last-sequence reads fail as well, where a 0 could be taken for an
  // empty chain.
  for (const char* id : {kMissingChain, "not-a-uuid"}) {
    SCOPED_TRACE(id);
    auto missing = manager_->GetChain(ctx_, id);
    ASSERT_FALSE(missing);
    EXPECT_TRUE(Is(missing.error(), db::kRecordNotFound));
    EXPECT_TRUE(Is(manager_->GetNodeCount(ctx_, id).error(), db::kRecordNotFound));
    EXPECT_TRUE(Is(manager_->GetLastSequence(ctx_, id).error(), db::kRecordNotFound));
  }

  auto main_got = manager_->GetMainChain(ctx_);
  ASSERT_TRUE(main_got) << main_got.error().message();
  EXPECT_EQ(main_got->id, main.id);

  auto children = manager_->ListChildChains(ctx_, main.id);
  ASSERT_TRUE(children);
  ASSERT_EQ(children->size(), 2u);
  EXPECT_EQ((*children)[0].id, child1.id);  // oldest first
  EXPECT_EQ((*children)[1].id, child2.id);

  ASSERT_TRUE(manager_->SetStatus(ctx_, child1.id, "completed"));
  // Succeeds although no row matches; the list checks below show that no chain was added by it.
  ASSERT_TRUE(manager_->SetStatus(ctx_, kMissingChain, "completed"));
  auto all = manager_->ListChains(ctx_, "");
  ASSERT_TRUE(all);
  ASSERT_EQ(all->size(), 3u);
  EXPECT_EQ((*all)[0].id, child2.id);  // newest first
  EXPECT_EQ((*all)[2].id, main.id);
  auto completed = manager_->ListChains(ctx_, "completed");
  ASSERT_TRUE(completed);
  ASSERT_EQ(completed->size(), 1u);
  EXPECT_EQ((*completed)[0].id, child1.id);
}

// The store accepts a second main chain, so the choice between them has to be stable. Ids are
// random, so the winner may be the older or the newer one; comparing the texts gives the same
// order as the database because both ids have the same canonical form and length.
TEST_P(ChainStoreTest, MainChainIsTheFirstById) {
  auto none = manager_->GetMainChain(ctx_);
  ASSERT_FALSE(none);
  EXPECT_TRUE(Is(none.error(), db::kRecordNotFound));
  const Chain a = NewChain(std::nullopt, true);
  const Chain b = NewChain(std::nullopt, true);
  auto main = manager_->GetMainChain(ctx_);
  ASSERT_TRUE(main);
  EXPECT_EQ(main->id, std::min(a.id, b.id));
}

TEST_P(ChainStoreTest, SetPurposeStoresTextsAsGivenAndMovesUpdatedAt) {
  const Chain chain = NewChain(std::nullopt, false, "old");
  // Without this step the creation and the update would carry the same stamp and the strict
  // comparison of updated_at below would fail.
  clock_.Advance(std::chrono::seconds(5));
  ASSERT_TRUE(manager_->SetPurpose(ctx_, chain.id, ""));
  auto got = manager_->GetChain(ctx_, chain.id);
  ASSERT_TRUE(got);
  // The expected value is a present but empty text. A purpose that had been set to null would
  // compare unequal to it.
  EXPECT_EQ(got->purpose, std::optional<std::string>(""));
  EXPECT_GT(got->updated_at, chain.updated_at);
}

// Follows the three counters of the chain row through the first appends. After one append
// next_sequence, node_count and last_sequence are all 1: despite its name, next_sequence is the
// number last given out, and an append first raises it and then uses the result.
TEST_P(ChainStoreTest, FirstAppendGetsSequenceOneAndCountersFollow) {
  const Chain chain = NewChain();
  const Node first = Append(chain.id);
  EXPECT_EQ(first.sequence, 1);
  auto row = manager_->GetChain(ctx_, chain.id);
  ASSERT_TRUE(row);
  EXPECT_EQ(row->next_sequence, 1);
  EXPECT_EQ(row->node_count, 1);
  EXPECT_EQ(row->last_sequence, 1);

  Append(chain.id);
  EXPECT_EQ(*manager_->GetNodeCount(ctx_, chain.id), 2);
  EXPECT_EQ(*manager_->GetLastSequence(ctx_, chain.id), 2);
}

// An empty role becomes "assistant" and an importance of 0 becomes 0.5, so an explicit score of 0
// cannot be told from one left out. Negative zero equals zero and takes the default too, while
// -0.2 is a real score and is kept.
TEST_P(ChainStoreTest, AppendAppliesRoleAndImportanceDefaults) {
  const Chain chain = NewChain();
  struct Case {
    std::string role;
    double importance;
    std::string want_role;
    double want_importance;
  };
  const Case cases[] = {
      {"", 0, "assistant", 0.5},
      {"user", -0.2, "user", -0.2},
      {"tool", 0.9, "tool", 0.9},
      {"", -0.0, "assistant", 0.5},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.role + " " + std::to_string(c.importance));
    AppendNodeRequest req;
    req.chain_id = chain.id;
    req.node_type = "perception";
    req.role = c.role;
    req.importance_score = c.importance;
    auto node = manager_->AppendNode(ctx_, req);
    ASSERT_TRUE(node) << node.error().message();
    EXPECT_EQ(node->role, c.want_role);
    EXPECT_EQ(node->importance_score, c.want_importance);
    auto stored = manager_->GetNode(ctx_, node->id);
    ASSERT_TRUE(stored) << stored.error().message();
    EXPECT_EQ(stored->role, c.want_role);
    // Allows for a few units of rounding in the last place, as this value has been through the
    // database column. The returned node above is compared exactly.
    EXPECT_DOUBLE_EQ(stored->importance_score, c.want_importance);
  }
}

// The node type and role columns hold 30 and 20 characters: longer texts are cut there, never
// inside a character, and the returned node is the stored one.
TEST_P(ChainStoreTest, LongNodeTypesAndRolesAreCutToTheirColumns) {
  const Chain chain = NewChain();
  auto repeat = [](std::string_view unit, size_t n) {
    std::string out;
    for (size_t i = 0; i < n; ++i) out += unit;
    return out;
  };
  struct Case {
    std::string node_type, role, want_type, want_role;
  };
  // The limits count characters, not bytes. 31 copies of a three-byte character are 93 bytes and
  // are cut to 30 characters, 90 bytes. In the last case 29 letters, "é" and "!" make 31
  // characters: the cut drops the "!", while a cut after 30 bytes would split the two-byte "é".
  const Case cases[] = {
      {std::string(30, 't'), std::string(20, 'r'), std::string(30, 't'), std::string(20, 'r')},
      {std::string(31, 't'), std::string(21, 'r'), std::string(30, 't'), std::string(20, 'r')},
      {repeat("类", 31), repeat("角", 21), repeat("类", 30), repeat("角", 20)},
      {std::string(29, 't') + "é!", std::string(19, 'r') + "é!", std::string(29, 't') + "é",
       std::string(19, 'r') + "é"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.node_type + " " + c.role);
    auto node = manager_->AppendNode(ctx_, {.chain_id = chain.id, .node_type = c.node_type,
                                            .role = c.role});
    ASSERT_TRUE(node) << node.error().message();
    EXPECT_EQ(node->node_type, c.want_type);
    EXPECT_EQ(node->role, c.want_role);
    auto stored = manager_->GetNode(ctx_, node->id);
    ASSERT_TRUE(stored) << stored.error().message();
    // Compares whole nodes, so the append must hand back the shortened texts and not the ones from
    // the request.
    EXPECT_EQ(*stored, *node);
  }
}

TEST_P(ChainStoreTest, AppendStoresEmptyMapsAndStripsNulFromValuesOnly) {
  const Chain chain = NewChain();
  const Node empty = Append(chain.id);
  EXPECT_EQ(empty.content, nlohmann::json::object());
  EXPECT_EQ(empty.metadata, nlohmann::json::object());

  // The explicit lengths matter: built from the bare literal, the string would end at its first
  // NUL and "a\0b" would be just "a". The nested list puts a NUL inside an object within the map
  // and inside an array, so the cleaning has to reach every depth used here, and numbers, true and
  // null stand next to it.
  nlohmann::json content = {
      {"text", std::string("a\0b", 3)},
      {"nested", {{"list", {std::string("\0x\0", 3), 1, true, nullptr}}}},
  };
  const Node cleaned = Append(chain.id, content);

  const std::vector<ChainNode> rows = RawRows(chain.id);
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(mavrel::json::Parse(rows[0].content).value(), nlohmann::json::object());
  EXPECT_EQ(mavrel::json::Parse(rows[0].metadata).value(), nlohmann::json::object());
  const nlohmann::json stored = mavrel::json::Parse(rows[1].content).value();
  EXPECT_EQ(stored["text"], "ab");
  EXPECT_EQ(stored["nested"]["list"][0], "x");
  // The caller gets the cleaned text back, so its copy agrees with the row.
  EXPECT_EQ(cleaned.content["text"], "ab");
}

// Covers the limit of the cleaning: a NUL is removed from a value but left in a key. What happens
// next depends on the engine, hence the two endings.
TEST_P(ChainStoreTest, KeysKeepTheirNul) {
  const Chain chain = NewChain();
  const std::string nul_key = std::string("k\0ey", 4);
  AppendNodeRequest req;
  req.chain_id = chain.id;
  req.node_type = "thinking";
  req.content = {{nul_key, std::string("v\0", 2)}};
  auto node = manager_->AppendNode(ctx_, req);
  if (GetParam() == db::Engine::kPostgres) {
    // A JSON document column cannot hold U+0000 at all: the append fails and writes nothing.
    ASSERT_FALSE(node);
    EXPECT_TRUE(RawRows(chain.id).empty());
    // The counter is back at 0 as well, since its update and the refused insert share one
    // transaction. A later append would still get sequence 1.
    EXPECT_EQ(manager_->GetChain(ctx_, chain.id)->next_sequence, 0);
    return;
  }
  ASSERT_TRUE(node) << node.error().message();
  // The key is found with its NUL in place, while the value "v\0" has lost its own.
  EXPECT_EQ(node->content[nul_key], "v");
  const std::vector<ChainNode> rows = RawRows(chain.id);
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(mavrel::json::Parse(rows[0].content).value()[nul_key], "v");
}

// Encoding comes before the counter update, so a map that cannot be written as JSON costs no
// sequence. The messages are compared in full because they name the map at fault, content or
// metadata, and the reason.
TEST_P(ChainStoreTest, UnencodableMapsFailBeforeAnythingIsWritten) {
  const Chain chain = NewChain();
  struct Case {
    const char* label;
    nlohmann::json content;
    nlohmann::json metadata;
    const char* want;
  };
  // The map that is not under test is null, which is accepted as empty, so the error can only come
  // from the other one. The NaN sits inside an array, so the check must look below the top level;
  // the third case is valid JSON but an array where an object is needed.
  const Case cases[] = {
      {"NaN in content", {{"x", {1.0, std::nan("")}}}, nullptr,
       "marshal content: json: unsupported value: NaN"},
      {"infinity in metadata", nullptr, {{"x", -HUGE_VAL}},
       "marshal metadata: json: unsupported value: -Inf"},
      {"content not an object", nlohmann::json::array({1}), nullptr,
       "marshal content: content is not a JSON object"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    AppendNodeRequest req;
    req.chain_id = chain.id;
    req.node_type = "thinking";
    req.content = c.content;
    req.metadata = c.metadata;
    auto node = manager_->AppendNode(ctx_, req);
    ASSERT_FALSE(node);
    EXPECT_EQ(node.error().message(), c.want);
  }
  EXPECT_TRUE(RawRows(chain.id).empty());
  EXPECT_EQ(manager_->GetChain(ctx_, chain.id)->next_sequence, 0);
}

TEST_P(ChainStoreTest, AppendToAMissingChainFailsWithNotFoundAndInsertsNothing) {
  for (const char* id : {kMissingChain, "nope"}) {
    SCOPED_TRACE(id);
    AppendNodeRequest req;
    req.chain_id = id;
    req.node_type = "thinking";
    auto node = manager_->AppendNode(ctx_, req);
    ASSERT_FALSE(node);
    EXPECT_TRUE(Is(node.error(), db::kRecordNotFound));
  }
  // Starts at -1 so that a count that was never assigned cannot pass for 0. The count takes in the
  // whole table, so a row stored under some other chain id would be noticed too.
  int64_t rows = -1;
  ASSERT_TRUE(database_->With([&](soci::session& s) -> Status {
    MAVREL_ASSIGN_OR_RETURN(rows, models::Count<ChainNode>(s));
    return OK();
  }));
  EXPECT_EQ(rows, 0);
}

// Pins the exact text of a node: field order, keys, number format, escapes and time. The same text
// must come from the node returned by the append and from the one read back, so consumers cannot
// tell which of the two they were given.
TEST_P(ChainStoreTest, AppendedNodeIsTheStoredJSONWithExactText) {
  const Chain chain = NewChain();
  // Adds 42.917 milliseconds. The text shows .042, so the time is cut to milliseconds; rounding
  // would give .043.
  clock_.Set(std::chrono::system_clock::time_point(std::chrono::seconds(1740816309)) +
             std::chrono::microseconds(42917));
  const Node node = Append(chain.id, {{"text", "hi <b>"}, {"n", 3}, {"args", {{"z", 1}, {"a", 2}}}},
                           "tool_call");
  EXPECT_TRUE(node.content["n"].is_number_float());  // re-decoded, not the caller's map
  // The id and chain id are spliced in, as they differ from run to run. In the content the keys
  // come out sorted ("a" before "z", though given the other way round), 3 is printed without a
  // fraction although it was decoded as a float, and the angle brackets are escaped.
  const std::string want =
      R"({"id":")" + node.id + R"(","chain_id":")" + chain.id +
      R"(","sequence":1,"node_type":"tool_call","role":"assistant",)"
      R"("content":{"args":{"a":2,"z":1},"n":3,"text":"hi \u003cb\u003e"},"metadata":{},)"
      R"("importance_score":0.5,"is_compressed":false,"created_at":"2025-03-01T08:05:09.042Z"})";
  EXPECT_EQ(NodeJSONText(node), want);

  auto read = manager_->GetNode(ctx_, node.id);
  ASSERT_TRUE(read) << read.error().message();
  EXPECT_EQ(NodeJSONText(*read), want);
  EXPECT_EQ(*read, node);

  // Any UUID without a node row will do as a node id here, so the missing chain's id is used
  // again.
  auto missing = manager_->GetNode(ctx_, kMissingChain);
  ASSERT_FALSE(missing);
  EXPECT_TRUE(Is(missing.error(), db::kRecordNotFound));
}

TEST_P(ChainStoreTest, PublisherSeesCommittedNodesAndItsFailureIsOnlyLogged) {
  const Chain chain = NewChain();
  std::vector<Node> seen;
  // The size check right after the append also requires that the publisher has run by the time
  // AppendNode returns, not at some later moment.
  manager_->SetEventPublisher([&](const Context&, const Node& n) -> Status {
    // Committed before the publisher runs: another reader finds it.
    EXPECT_TRUE(uncached_->GetNode(ctx_, n.id));
    seen.push_back(n);
    return OK();
  });
  const Node a = Append(chain.id);
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0], a);

  std::vector<std::string> records;
  // Collects log records while the failing publisher is in place. The sink refers to the local
  // `records`, so it must be taken out again before that goes out of scope.
  logging::TEST_SetSink([&](std::string_view r) { records.emplace_back(r); });
  manager_->SetEventPublisher([](const Context&, const Node&) -> Status { return Fail("bus down"); });
  const Node b = Append(chain.id);
  logging::TEST_SetSink(nullptr);
  // The node was committed before the publisher failed, so the append succeeds and keeps its
  // sequence. The failure shows up as one log record that names the chain and the node.
  EXPECT_EQ(b.sequence, 2);
  ASSERT_EQ(records.size(), 1u);
  EXPECT_NE(records[0].find("chain.node_event_publish_failed"), std::string::npos);
  EXPECT_NE(records[0].find("chain_id=" + chain.id), std::string::npos);
  EXPECT_NE(records[0].find("node_id=" + b.id), std::string::npos);
  EXPECT_NE(records[0].find("bus down"), std::string::npos);

  manager_->SetEventPublisher(NodeEventPublisher(nullptr));  // no bus: publishes nothing
  EXPECT_EQ(Append(chain.id).sequence, 3);
}

TEST_P(ChainStoreTest, ReadsAreAscendingAndWindowed) {
  const Chain chain = NewChain();
  std::vector<Node> nodes;
  // Odd sequences become "thinking" and even ones "tool_call". Marking nodes[4] then hides
  // sequence 5, leaving 1, 2, 3, 4 and 6 visible.
  for (int i = 0; i < 6; ++i) nodes.push_back(Append(chain.id, nullptr, i % 2 ? "tool_call" : "thinking"));
  ASSERT_TRUE(manager_->MarkNodesCompressedWithoutSummary(ctx_, chain.id, {nodes[4].id}));

  // The limit counts visible nodes: with 5 left out, the newest three reach back to 3. The raw
  // read on the next line counts 5 and stops at 4.
  EXPECT_EQ(Seqs(*manager_->GetLatestVisibleNodes(ctx_, chain.id, 3)), (std::vector<int64_t>{3, 4, 6}));
  EXPECT_EQ(Seqs(*manager_->GetLatestRawNodes(ctx_, chain.id, 3)), (std::vector<int64_t>{4, 5, 6}));
  // The lower bound is exclusive, so reading after 2 starts at 3. The upper bound of
  // GetRawNodesBefore is inclusive: up to 4 with a limit of 2 gives 3 and 4.
  EXPECT_EQ(Seqs(*manager_->GetRawNodes(ctx_, chain.id, 2, 2)), (std::vector<int64_t>{3, 4}));
  EXPECT_EQ(Seqs(*manager_->GetRawNodesBefore(ctx_, chain.id, 4, 2)), (std::vector<int64_t>{3, 4}));
  EXPECT_EQ(Seqs(*manager_->GetRawNodesBefore(ctx_, chain.id, 100, 0)), Range(1, 6));
  EXPECT_EQ(Seqs(*manager_->GetVisibleNodes(ctx_, chain.id, 1, 3)), (std::vector<int64_t>{2, 3, 4}));

  EXPECT_EQ(*manager_->GetLatestNodeSequence(ctx_, chain.id, "tool_call"), 6);
  // Sequence 5 is compressed and still counts, so this lookup covers hidden nodes. A type that
  // does not occur gives 0, and so does a missing chain, where the count reads return an error.
  EXPECT_EQ(*manager_->GetLatestNodeSequence(ctx_, chain.id, "thinking"), 5);
  EXPECT_EQ(*manager_->GetLatestNodeSequence(ctx_, chain.id, "summary"), 0);
  EXPECT_EQ(*manager_->GetLatestNodeSequence(ctx_, kMissingChain, "thinking"), 0);
}

TEST_P(ChainStoreTest, LimitsOfZeroOrLessMeanFiveHundred) {
  const Chain chain = NewChain();
  // Two nodes more than the default limit, so the cut can be seen. A read from the start loses the
  // newest two and gives 1 to 500; a read of the latest loses the oldest two and gives 3 to 502.
  for (int i = 0; i < 502; ++i) Append(chain.id);
  EXPECT_EQ(Seqs(*manager_->GetRawNodes(ctx_, chain.id, 0, 0)), Range(1, 500));
  EXPECT_EQ(Seqs(*manager_->GetLatestRawNodes(ctx_, chain.id, -3)), Range(3, 502));
  EXPECT_EQ(Seqs(*manager_->GetLatestVisibleNodes(ctx_, chain.id, 0)), Range(3, 502));
  EXPECT_EQ(Seqs(*manager_->GetRawNodesBefore(ctx_, chain.id, 502, -1)), Range(3, 502));
  EXPECT_EQ(Seqs(*manager_->GetVisibleNodes(ctx_, chain.id, 0, 0)), Range(1, 500));
  // A cut read is never cached.
  EXPECT_FALSE(cache_->GetVisibleNodes(ctx_, chain.id, 0, 0)->loaded);
}

// A partial list in the cache would later be served as if it were complete. So the list may be
// kept only when a read began at the start of the chain and its limit did not cut it.
TEST_P(ChainStoreTest, OnlyAWholeVisibleReadFillsTheCache) {
  const Chain chain = NewChain();
  std::vector<Node> nodes;
  for (int i = 0; i < 12; ++i) nodes.push_back(Append(chain.id));

  // After a restart the cache knows nothing; appends leave it so.
  EXPECT_FALSE(cache_->GetVisibleNodes(ctx_, chain.id, 0, 0)->loaded);

  // Starts after sequence 10, so the result is right for the caller but lacks 1 to 10 and must not
  // be kept.
  EXPECT_EQ(Seqs(*manager_->GetVisibleNodes(ctx_, chain.id, 10, 100)), Range(11, 12));
  EXPECT_FALSE(cache_->GetVisibleNodes(ctx_, chain.id, 0, 0)->loaded);

  // Begins at 0 and returns 12 nodes for a limit of 10000, which shows that nothing was left out.
  EXPECT_EQ(Seqs(*manager_->GetVisibleNodes(ctx_, chain.id, 0, 10000)), Range(1, 12));
  EXPECT_TRUE(cache_->GetVisibleNodes(ctx_, chain.id, 0, 0)->loaded);

  // Later reads, with any after-sequence, come from the cache.
  Scribble(nodes[10].id, "changed behind the store");
  auto cached = manager_->GetVisibleNodes(ctx_, chain.id, 10, 100);
  ASSERT_TRUE(cached);
  ASSERT_EQ(Seqs(*cached), Range(11, 12));
  // nodes[10] has sequence 11 and is therefore the first node after 10. Its old content proves
  // that the changed row was not read.
  EXPECT_EQ((*cached)[0].content, nodes[10].content);

  // Appends after the fill join the cached list.
  const Node next = Append(chain.id);
  auto after = manager_->GetVisibleNodes(ctx_, chain.id, 0, 10000);
  ASSERT_TRUE(after);
  EXPECT_EQ(after->back(), next);
}

// The shared visible read gives what the copied one gives, with the cache loaded or not and
// without a cache, fills the cache the same way, and a view taken before an append keeps its
// nodes while later reads show the new one.
TEST_P(ChainStoreTest, SharedVisibleReadsGiveTheCopiedReads) {
  const Chain chain = NewChain();
  std::vector<Node> nodes;
  for (int i = 0; i < 6; ++i) nodes.push_back(Append(chain.id));
  ASSERT_TRUE(manager_->MarkNodesCompressedWithoutSummary(ctx_, chain.id, {nodes[2].id}));
  // With sequence 3 hidden, the chain shows 1, 2, 4, 5 and 6. {1, 3} gives 2, 4, 5; {10, 100}
  // gives nothing; {2, 2} gives 4, 5. The first two reads cannot fill the cache, so on the first
  // pass they run against an unloaded list; {0, 10000} then loads it for the reads after it.
  const std::pair<int64_t, int> reads[] = {{1, 3}, {10, 100}, {0, 10000}, {0, 0}, {2, 2}};
  for (ChainManager* m : {uncached_.get(), manager_.get()}) {
    for (int pass = 0; pass < 2; ++pass) {  // the cache's list not yet loaded, then loaded
      for (const auto& [after, limit] : reads) {
        SCOPED_TRACE(testing::Message() << (m == manager_.get() ? "cached" : "uncached")
                                        << " pass=" << pass << " after=" << after
                                        << " limit=" << limit);
        auto shared = m->GetVisibleNodesShared(ctx_, chain.id, after, limit);
        auto copied = m->GetVisibleNodes(ctx_, chain.id, after, limit);
        ASSERT_TRUE(shared && copied);
        EXPECT_EQ(shared->Copy(), *copied);
      }
    }
  }
  EXPECT_TRUE(cache_->GetVisibleNodes(ctx_, chain.id, 0, 0)->loaded);
  // In the loop a copied read follows each shared one, so either could have loaded the list.
  // Dropping it and making one shared read shows that this kind fills the cache by itself.
  ASSERT_TRUE(cache_->InvalidateVisible(ctx_, chain.id));
  ASSERT_TRUE(manager_->GetVisibleNodesShared(ctx_, chain.id, 0, 10000));
  EXPECT_TRUE(cache_->GetVisibleNodes(ctx_, chain.id, 0, 0)->loaded);

  auto before = manager_->GetVisibleNodesShared(ctx_, chain.id, 0, 10000);
  ASSERT_TRUE(before);
  // A deep copy taken before the append, to compare with what the shared view holds afterwards. If
  // the append changed the nodes under the view, the two would differ.
  const std::vector<Node> want = before->Copy();
  const Node next = Append(chain.id);
  EXPECT_EQ(before->Copy(), want);
  auto after = manager_->GetVisibleNodesShared(ctx_, chain.id, 0, 10000);
  ASSERT_TRUE(after);
  ASSERT_EQ(after->size(), want.size() + 1);
  EXPECT_EQ((*after)[after->size() - 1], next);
  // For a list of visible nodes an unknown chain is an empty result and not an error.
  for (const char* id : {kMissingChain, "not-a-uuid"}) {
    auto none = manager_->GetVisibleNodesShared(ctx_, id, 0, 10000);
    ASSERT_TRUE(none);
    EXPECT_TRUE(none->empty());
  }
}

TEST_P(ChainStoreTest, MarkingCompressedSetsTheRowsAndDropsTheCachedList) {
  const Chain chain = NewChain();
  std::vector<Node> nodes;
  for (int i = 0; i < 5; ++i) nodes.push_back(Append(chain.id));
  // Besides counting, this read loads the cached list; without it there would be nothing for the
  // marks below to drop.
  ASSERT_EQ(manager_->GetVisibleNodes(ctx_, chain.id, 0, 10000)->size(), 5u);

  // An empty id list must end before the database is reached: the number of statements stays the
  // same and the loaded list survives, so callers may pass on an empty selection at no cost.
  const size_t before = StatementCount();
  ASSERT_TRUE(manager_->MarkNodesCompressed(ctx_, chain.id, {}, nodes[4].id));
  ASSERT_TRUE(manager_->MarkNodesCompressedWithoutSummary(ctx_, chain.id, {}));
  EXPECT_EQ(StatementCount(), before);
  EXPECT_TRUE(cache_->GetVisibleNodes(ctx_, chain.id, 0, 0)->loaded);

  ASSERT_TRUE(manager_->MarkNodesCompressed(ctx_, chain.id, {nodes[1].id, nodes[2].id}, nodes[4].id));
  ASSERT_TRUE(manager_->MarkNodesCompressedWithoutSummary(ctx_, chain.id, {nodes[3].id}));
  EXPECT_FALSE(cache_->GetVisibleNodes(ctx_, chain.id, 0, 0)->loaded);

  const std::vector<ChainNode> rows = RawRows(chain.id);
  ASSERT_EQ(rows.size(), 5u);
  // Index i is sequence i + 1. Sequences 2 and 3 name the summary node, sequence 5, as what
  // compressed them; sequence 4 was marked without a summary and has no such id, though it is
  // hidden just the same.
  EXPECT_FALSE(rows[0].is_compressed);
  EXPECT_TRUE(rows[1].is_compressed);
  EXPECT_EQ(rows[1].compressed_by, nodes[4].id);
  EXPECT_EQ(rows[2].compressed_by, nodes[4].id);
  EXPECT_TRUE(rows[3].is_compressed);
  EXPECT_FALSE(rows[3].compressed_by.has_value());

  // The next read goes to the database.
  Scribble(nodes[0].id, "fresh");
  auto visible = manager_->GetVisibleNodes(ctx_, chain.id, 0, 10000);
  ASSERT_TRUE(visible);
  EXPECT_EQ(Seqs(*visible), (std::vector<int64_t>{1, 5}));
  EXPECT_EQ((*visible)[0].content["text"], "fresh");
  // A compressed node can still be fetched by its id, and its JSON then carries the summary's id.
  auto raw = manager_->GetNode(ctx_, nodes[1].id);
  ASSERT_TRUE(raw);
  EXPECT_TRUE(raw->is_compressed);
  EXPECT_NE(NodeJSONText(*raw).find(R"("compressed_by":")" + nodes[4].id + "\""), std::string::npos);
}

TEST_P(ChainStoreTest, NewImportanceScoresReachTheCachedList) {
  const Chain chain = NewChain();
  for (int i = 0; i < 3; ++i) Append(chain.id);
  // Loads the list first. Otherwise the read after the refresh would go to the database and find
  // the new score there whatever the refresh had done.
  ASSERT_TRUE(manager_->GetVisibleNodes(ctx_, chain.id, 0, 10000));
  // What the importance assessor writes to the rows.
  Exec("UPDATE chain_nodes SET importance_score = ? WHERE chain_id = ? AND sequence = ?",
       {models::Value{0.875}, models::Value{chain.id}, models::Value{int64_t{2}}});
  // Scores are matched by sequence. The comparison with the uncached read covers whole nodes, so
  // nodes 1 and 3 must stay as they were. 0.875 is exact in binary, which allows comparing with
  // plain equality after the trip through the database.
  manager_->RefreshCachedImportance(ctx_, chain.id, {{2, 0.875}});
  auto cached = manager_->GetVisibleNodes(ctx_, chain.id, 0, 10000);
  auto fresh = uncached_->GetVisibleNodes(ctx_, chain.id, 0, 10000);
  ASSERT_TRUE(cached && fresh);
  EXPECT_EQ(*cached, *fresh);
  EXPECT_EQ((*cached)[1].importance_score, 0.875);
}

// Eight threads append to one chain so that their requests pile up and share groups. Whatever the
// grouping, the 8000 results must be the numbers 1 to 8000, each once.
TEST_P(ChainStoreTest, ConcurrentAppendsGetGapFreeSequences) {
  const Chain chain = NewChain();
  constexpr int kThreads = 8;
  constexpr int kPerThread = 1000;
  // One list per thread, all made before the threads start, so each thread adds to its own list
  // without a lock.
  std::vector<std::vector<int64_t>> got(kThreads);
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kPerThread; ++i) {
        AppendNodeRequest req;
        req.chain_id = chain.id;
        req.node_type = "thinking";
        req.content = {{"thread", t}, {"i", i}};
        auto node = manager_->AppendNode(ctx_, req);
        if (!node) {
          ++failures;
          ADD_FAILURE() << node.error().message();
          return;
        }
        got[static_cast<size_t>(t)].push_back(node->sequence);
      }
    });
  }
  for (auto& th : threads) th.join();
  ASSERT_EQ(failures.load(), 0);

  std::vector<int64_t> all;
  for (const auto& seqs : got) {
    // A thread asks for its next append after it has the result of the last, so its own sequences
    // must rise even though other threads' numbers fall in between.
    EXPECT_TRUE(std::is_sorted(seqs.begin(), seqs.end()));
    all.insert(all.end(), seqs.begin(), seqs.end());
  }
  std::sort(all.begin(), all.end());
  // Equality with the full range after sorting rules out duplicates and gaps in one comparison.
  EXPECT_EQ(all, Range(1, kThreads * kPerThread));

  const std::vector<ChainNode> rows = RawRows(chain.id);
  ASSERT_EQ(rows.size(), static_cast<size_t>(kThreads * kPerThread));
  for (size_t i = 0; i < rows.size(); ++i) ASSERT_EQ(rows[i].sequence, static_cast<int64_t>(i + 1));
  auto row = manager_->GetChain(ctx_, chain.id);
  ASSERT_TRUE(row);
  EXPECT_EQ(row->next_sequence, kThreads * kPerThread);
  EXPECT_EQ(row->node_count, kThreads * kPerThread);
  EXPECT_EQ(row->last_sequence, kThreads * kPerThread);
}

// Appenders, a compressor-like marker and readers of the all-visible list at once: whenever the
// store is quiet, the cached list equals a database read.
// Appends made at the same moment are committed together; one that fails (a missing chain, or
// an insert the database refuses after its chain counter moved) must fail alone and leave no
// gap in the sequences of the others, on each of the chains the group touches.
TEST_P(ChainStoreTest, AFailingAppendInAGroupFailsAloneAndLeavesNoGap) {
  // Both triggers refuse a row of type "boom" at the insert, after the chain's counter has been
  // raised. The engines differ in what is left: an error in PostgreSQL aborts the whole
  // transaction, while RAISE(ABORT) in SQLite undoes the current statement and leaves the
  // transaction open. In either case the counter must end up as if the append had not been tried.
  if (GetParam() == db::Engine::kPostgres) {
    Exec("CREATE FUNCTION refuse_boom() RETURNS trigger AS $$ BEGIN "
         "RAISE EXCEPTION 'boom refused'; END $$ LANGUAGE plpgsql",
         {});
    Exec("CREATE TRIGGER refuse_boom BEFORE INSERT ON chain_nodes FOR EACH ROW "
         "WHEN (NEW.node_type = 'boom') EXECUTE FUNCTION refuse_boom()",
         {});
  } else {
    Exec("CREATE TRIGGER refuse_boom BEFORE INSERT ON chain_nodes "
         "WHEN NEW.node_type = 'boom' BEGIN SELECT RAISE(ABORT, 'boom refused'); END",
         {});
  }
  const Chain chains[] = {NewChain(), NewChain()};
  constexpr int kThreads = 8;
  constexpr int kPerThread = 60;
  enum Kind { kGood, kMissing, kRefused };
  // Of four appends in a row one goes to a missing chain, one is refused and two are good. Over 60
  // appends a thread makes 15, 15 and 30. Adding the thread number shifts the pattern, so that
  // threads at the same step send different kinds and a group is likely to mix them.
  auto kind_of = [](int t, int i) {
    switch ((t + i) % 4) {
      case 0:
        return kMissing;
      case 1:
        return kRefused;
      default:
        return kGood;
    }
  };
  std::atomic<int> good[2] = {0, 0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kPerThread; ++i) {
        const Kind kind = kind_of(t, i);
        // Moves to the other chain after every four appends: thread 0 uses chain 0 for i = 0 to 3
        // and chain 1 for 4 to 7, while odd threads do the reverse. Groups can thus touch both
        // chains.
        const int which = (t + i / 4) % 2;
        AppendNodeRequest req;
        req.chain_id = kind == kMissing ? kMissingChain : chains[which].id;
        req.node_type = kind == kRefused ? "boom" : "thinking";
        req.content = {{"thread", t}, {"i", i}};
        auto node = manager_->AppendNode(ctx_, req);
        if (kind == kGood) {
          EXPECT_TRUE(node) << node.error().message();
          if (node) ++good[which];
        } else {
          ASSERT_FALSE(node);
          if (kind == kMissing) {
            EXPECT_TRUE(Is(node.error(), db::kRecordNotFound)) << node.error().message();
          } else {
            // The database's own message must still be in the error, which shows that the caller
            // got the reason for its own append and not one for the group.
            EXPECT_NE(node.error().message().find("boom refused"), std::string::npos)
                << node.error().message();
          }
        }
      }
    });
  }
  for (auto& th : threads) th.join();
  for (int which = 0; which < 2; ++which) {
    SCOPED_TRACE(which);
    const std::vector<ChainNode> rows = RawRows(chains[which].id);
    // As many rows as successful calls, numbered from 1 without a gap and none of type "boom": no
    // failed append left a row or used up a sequence, and no good one was lost with its group.
    ASSERT_EQ(rows.size(), static_cast<size_t>(good[which].load()));
    for (size_t i = 0; i < rows.size(); ++i) {
      ASSERT_EQ(rows[i].sequence, static_cast<int64_t>(i + 1));
      EXPECT_EQ(rows[i].node_type, "thinking");
    }
    auto row = manager_->GetChain(ctx_, chains[which].id);
    ASSERT_TRUE(row);
    EXPECT_EQ(row->next_sequence, good[which].load());
    EXPECT_EQ(row->node_count, good[which].load());
    EXPECT_EQ(row->last_sequence, good[which].load());
  }
}

// Each reading of the time is one second after the one before, so rows stamped later
// were written later.
class TickingClock final : public Clock {
 public:
  // The atomic increment gives two threads different seconds even when they ask at once, so no two
  // stamps are equal. The first reading is 1700000001.
  std::chrono::system_clock::time_point Now() const override {
    return std::chrono::system_clock::time_point(std::chrono::seconds(1700000000 + ++ticks_));
  }
  // Reports the present tick without moving it, so reads of the steady time leave no holes between
  // row stamps.
  std::chrono::steady_clock::time_point SteadyNow() const override {
    return std::chrono::steady_clock::time_point(std::chrono::seconds(ticks_.load()));
  }

 private:
  // Mutable because Now() is const in the interface and yet has to count.
  mutable std::atomic<int64_t> ticks_{0};
};

// While one group commits, two appends to a busy chain queue and then two to the priority
// chain: the priority chain's commit first, in their own order; without a priority chain the
// queue is served in arrival order.
TEST_P(ChainStoreTest, PriorityChainAppendsCommitAheadOfQueuedOnes) {
  for (const bool with_priority : {true, false}) {
    SCOPED_TRACE(with_priority);
    TickingClock clock;
    // A manager of its own, stamping with the ticking clock, so created_at tells in which order
    // nodes were stamped. The chains are made new in each pass through the fixture's manager, so
    // their sequences start at 1 again.
    auto manager = NewChainManager(database_.get(), nullptr, &clock);
    const Chain held = NewChain(), busy = NewChain(), main = NewChain(std::nullopt, true);
    if (with_priority) manager->SetPriorityChain(main.id);
    // Polls for up to 30 seconds and returns the final state of the condition, so a stuck store
    // becomes a failed check instead of a hang in this loop.
    auto wait_until = [](const std::function<bool()>& done) {
      const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(30);
      while (!done() && std::chrono::steady_clock::now() < end) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      }
      return done();
    };
    // A transaction holding the first chain's row keeps the first group from committing.
    std::mutex mu;
    std::condition_variable cv;
    bool holding = false, release = false;
    // The update changes no value but takes the write lock: on the row in PostgreSQL, on the whole
    // database in SQLite. The transaction stays open until `release` is set, and until then an
    // append to that chain cannot commit.
    std::thread holder([&] {
      Status st = database_->Transaction(ctx_, [&](soci::session& s) -> Status {
        MAVREL_ASSIGN_OR_RETURN(int64_t n, models::Exec(s, "UPDATE chains SET purpose = purpose WHERE id = ?",
                                                        {models::Value{held.id}}));
        (void)n;
        std::unique_lock lock(mu);
        holding = true;
        cv.notify_all();
        cv.wait(lock, [&] { return release; });
        return OK();
      });
      EXPECT_TRUE(st) << st.error().message();
    });
    {
      // Waits until the lock is really held. If the first append started sooner, it could commit
      // at once and nothing would queue behind it.
      std::unique_lock lock(mu);
      cv.wait(lock, [&] { return holding; });
    }
    // Sized before the threads start, so each one writes its own slot and the vector never moves.
    // The slots are read after the joins.
    std::vector<Node> nodes(5);
    std::vector<std::thread> appenders;
    auto append = [&](size_t slot, const std::string& chain_id) {
      // The slot and chain id are captured by value, since the lambda's parameters are gone by the
      // time the thread may use them.
      appenders.emplace_back([&, slot, chain_id] {
        auto node = manager->AppendNode(ctx_, {.chain_id = chain_id, .node_type = "thinking"});
        ASSERT_TRUE(node) << node.error().message();
        nodes[slot] = *node;
      });
    };
    append(0, held.id);
    // Committing with an empty queue means that the first append has been taken into a group of
    // its own. The next four can no longer join it and have to wait for a later one.
    ASSERT_TRUE(wait_until([&] { return manager->committing_appends() && manager->queued_appends() == 0; }));
    const std::string order[] = {busy.id, busy.id, main.id, main.id};
    for (size_t i = 0; i < 4; ++i) {
      append(i + 1, order[i]);
      // Waiting for the queue to grow after each start fixes the arrival order as busy, busy,
      // main, main. Threads started together could arrive in any order.
      ASSERT_TRUE(wait_until([&] { return manager->queued_appends() == i + 1; }));
    }
    {
      std::lock_guard lock(mu);
      release = true;
    }
    cv.notify_all();
    holder.join();
    for (std::thread& t : appenders) t.join();
    const Node &busy1 = nodes[1], &busy2 = nodes[2], &main1 = nodes[3], &main2 = nodes[4];
    EXPECT_EQ(std::vector<int64_t>({busy1.sequence, busy2.sequence}), std::vector<int64_t>({1, 2}));
    EXPECT_EQ(std::vector<int64_t>({main1.sequence, main2.sequence}), std::vector<int64_t>({1, 2}));
    // Stamps rise with every reading of the clock, so these comparisons show the order in which
    // the groups were worked through, and within a chain they must agree with the sequences.
    EXPECT_LT(nodes[0].created_at, busy1.created_at);
    EXPECT_LT(busy1.created_at, busy2.created_at);
    EXPECT_LT(main1.created_at, main2.created_at);
    if (with_priority) {
      // Together with the two checks above this settles the full order: main1, main2, busy1,
      // busy2. Without a priority chain the other branch gives busy1, busy2, main1, main2.
      EXPECT_LT(main2.created_at, busy1.created_at);
    } else {
      EXPECT_LT(busy2.created_at, main1.created_at);
    }
  }
}

// An append made inside a caller's transaction must share its fate. Handed to another connection
// it would commit by itself, and it could also wait for locks that the caller holds.
TEST_P(ChainStoreTest, AnAppendInsideATransactionBelongsToIt) {
  const Chain chain = NewChain();
  Append(chain.id, {{"n", 1}});
  // Rolled back with the caller's transaction, counter included.
  EXPECT_FALSE(database_->Transaction(ctx_, [&](soci::session&) -> Status {
    auto node = uncached_->AppendNode(ctx_, {.chain_id = chain.id, .node_type = "thinking"});
    EXPECT_TRUE(node) << node.error().message();
    if (node) {
      EXPECT_EQ(node->sequence, 2);
    }
    // Returning an error makes Transaction roll back, which takes the node and the raised counter
    // with it.
    return Fail("stop");
  }));
  // Committed with it.
  ASSERT_TRUE(database_->Transaction(ctx_, [&](soci::session&) -> Status {
    auto node = uncached_->AppendNode(ctx_, {.chain_id = chain.id, .node_type = "thinking"});
    EXPECT_TRUE(node);
    return OK();
  }));
  // The second attempt got sequence 2 again. Had the counter survived the rollback, the chain
  // would now hold 1 and 3.
  EXPECT_EQ(Seqs(*manager_->GetRawNodes(ctx_, chain.id, 0, 0)), Range(1, 2));
}

// An in-memory database has one connection: an append made inside one of its callbacks is
// committed on that connection, not left waiting for it.
TEST(ChainStoreInMemory, AnAppendInsideACallbackOfAnInMemoryDatabaseCompletes) {
  auto database = db::Database::Open({.url = "sqlite://:memory:"});
  ASSERT_TRUE(database) << database.error().message();
  ASSERT_TRUE((*database)->Migrate());
  auto manager = NewChainManager(database->get(), nullptr);
  const Context ctx = Context::Background();
  auto chain = manager->CreateChain(ctx, {});
  ASSERT_TRUE(chain) << chain.error().message();
  // Begins as an error, so the test also fails if the callback is never run.
  Result<Node> inside = Fail("not run");
  ASSERT_TRUE((*database)->With([&](soci::session&) -> Status {
    inside = manager->AppendNode(ctx, {.chain_id = chain->id, .node_type = "thinking"});
    return OK();
  }));
  ASSERT_TRUE(inside) << inside.error().message();
  // Repeats the append outside a callback, to show that the first one left the single connection
  // and the counter in order: it gets 2 after 1.
  auto outside = manager->AppendNode(ctx, {.chain_id = chain->id, .node_type = "thinking"});
  ASSERT_TRUE(outside) << outside.error().message();
  EXPECT_EQ(std::vector<int64_t>({inside->sequence, outside->sequence}),
            std::vector<int64_t>({1, 2}));
}

TEST_P(ChainStoreTest, AnEndedContextFailsTheAppendAndWritesNothing) {
  const Chain chain = NewChain();
  // Canceled before the append starts, so the context has already ended whenever its group comes
  // to be committed. The chain itself is created with the live context of the fixture.
  auto [ctx, cancel] = WithCancel(Context::Background());
  cancel();
  auto node = manager_->AppendNode(ctx, {.chain_id = chain.id, .node_type = "thinking"});
  ASSERT_FALSE(node);
  EXPECT_TRUE(Is(node.error(), kCanceled));
  EXPECT_TRUE(RawRows(chain.id).empty());
}

// Puts appends, marks and cache fills in competition. The risk is a reader that loads rows, loses
// its turn to an append or a mark, and then stores a list that is already out of date. Rounds go
// on with the same chain, so the nodes and the cached list of one round are the start of the next.
TEST_P(ChainStoreTest, CachedReadsEqualDatabaseReadsUnderInterleavedAppendMarkAndRead) {
  const Chain chain = NewChain();
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE(round);
    std::atomic<bool> stop{false};
    std::atomic<int> errors{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 3; ++t) {
      threads.emplace_back([&] {
        for (int i = 0; i < 60; ++i) {
          AppendNodeRequest req;
          req.chain_id = chain.id;
          req.node_type = "thinking";
          if (!manager_->AppendNode(ctx_, req)) ++errors;
        }
      });
    }
    std::thread marker([&] {
      while (!stop.load()) {
        // Reads through the uncached manager, so the marker picks from the rows and does not load
        // the cached list itself. The mark goes through `manager_`, which has to drop that list.
        auto latest = uncached_->GetLatestVisibleNodes(ctx_, chain.id, 6);
        if (!latest) {
          ++errors;
          return;
        }
        // Hides the two oldest of the latest visible nodes and names the fourth as their summary,
        // so at least four are needed. With 1 to 6 visible it marks 1 and 2 by 4; if nothing is
        // appended meanwhile, it next sees 3 to 6 and marks 3 and 4 by 6.
        if (latest->size() >= 4) {
          if (!manager_->MarkNodesCompressed(ctx_, chain.id, {(*latest)[0].id, (*latest)[1].id},
                                             (*latest)[3].id)) {
            ++errors;
          }
        }
        std::this_thread::yield();
      }
    });
    std::vector<std::thread> readers;
    for (int r = 0; r < 3; ++r) {
      readers.emplace_back([&] {
        while (!stop.load()) {
          auto nodes = manager_->GetVisibleNodes(ctx_, chain.id, 0, 10000);
          if (!nodes) {
            ++errors;
            return;
          }
          // Strictly rising sequences rule out disorder and also a node listed twice, for instance
          // once by a fill and once by an append that ran beside it.
          for (size_t i = 1; i < nodes->size(); ++i) {
            if ((*nodes)[i - 1].sequence >= (*nodes)[i].sequence) ++errors;
          }
        }
      });
    }
    // The appenders do a fixed amount of work and are joined first. The marker and the readers run
    // until `stop` is set, so joining them before that would wait for ever.
    for (auto& th : threads) th.join();
    stop.store(true);
    marker.join();
    for (auto& th : readers) th.join();
    ASSERT_EQ(errors.load(), 0);

    // Nothing is writing any more, so the two reads must agree node for node, compression and
    // content included. A stale list left by a lost race would show here.
    auto cached = manager_->GetVisibleNodes(ctx_, chain.id, 0, 10000);
    auto fresh = uncached_->GetVisibleNodes(ctx_, chain.id, 0, 10000);
    ASSERT_TRUE(cached && fresh);
    EXPECT_EQ(Seqs(*cached), Seqs(*fresh));
    EXPECT_EQ(*cached, *fresh);
  }
}

// Runs each test of the fixture once for every engine that Engines() returns, with the engine's
// name in the test name. The PostgreSQL branches above are therefore reached only when that engine
// is in the list.
INSTANTIATE_TEST_SUITE_P(Engines, ChainStoreTest, ::testing::ValuesIn(db::testing::Engines()),
                         [](const auto& info) { return db::testing::EngineName(info); });

}  // namespace
}  // namespace mavrel::context
