/*
 * Checks how the config manager finds a setting (cache, stored row, registered default, caller's
 * fallback) and how it writes, seals and converts values. The parameterised manager tests run once
 * per backend name: SetUp opens that backend and builds a manager on one of its stores. PutRaw and
 * RawRow reach the same table without going through the manager, so a test can tell a cached
 * answer from a stored one. Cache expiry is driven by advancing a simulated clock. The tests after
 * them inject failures, count loads and interleave a writer through a fake table, or check the
 * conversion functions directly.
 */
#include "src/config/manager.h"

#include <atomic>
#include <cmath>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "src/base/clock.h"
#include "src/config/database_store.h"
#include "src/db/testing.h"
#include "src/models/config_entry.h"
#include "src/models/record.h"
#include "src/logging/logging.h"
#include "src/secret/cipher.h"
#include "src/secret/vault.h"

namespace mavrel::config {
namespace {

using nlohmann::json;
using testing::HasSubstr;
using testing::Not;

// Shared by the fixture's cipher and those built in the standalone tests. The test with a foreign
// key builds its cipher from 32 'o' characters instead, so the two cannot open each other's
// documents.
const std::string kKey(32, 'k');

// The tables the manager is tested on: an in-memory fake and the real database engines.
namespace testing_backends {

// The fake table: rows by key, a count of Load calls and an optional injected failure.
struct FakeTable {
  // Held by the store's methods and by MemoryBackend::RawRow while they touch the table. Tests
  // that poke the fields directly do so without it, which works because they run on a single
  // thread.
  std::mutex mu;
  // The transparent comparator lets find() take the string_view keys of the Store interface
  // without building a std::string first.
  std::map<std::string, StoredRow, std::less<>> rows;
  // Counts attempts, not successes: Load increments it before it looks at fail_with.
  int loads = 0;
  // Stays in force until a test resets it, and makes Load, Upsert, Delete and List all fail with
  // the same error.
  std::optional<Error> fail_with;
  // Runs after a Load has read its row, outside the table's lock (to interleave a writer).
  std::function<void()> after_load;
};

// Several stores can share one table through the shared_ptr, so a row written by one is seen by
// the others. The context argument is ignored throughout: whatever a cancelled context changes in
// a test on this store is the manager's own doing.
class FakeStore : public Store {
 public:
  explicit FakeStore(std::shared_ptr<FakeTable> t) : t_(std::move(t)) {}
  Result<std::optional<StoredValue>> Load(const Context&, std::string_view key) override {
    std::lock_guard lock(t_->mu);
    ++t_->loads;
    if (t_->fail_with) return Fail(*t_->fail_with);
    auto it = t_->rows.find(key);
    std::optional<StoredValue> out;
    // The value is copied out before the hook runs, so a write made by the hook cannot change what
    // this Load returns. A missing row is a successful, empty result, distinct from the error
    // above.
    if (it != t_->rows.end()) out = StoredValue(it->second.value);
    // Taking the hook out of the table makes it run once. The loads made after it, including any
    // made inside the hook, find it empty and do not recurse.
    if (auto hook = std::exchange(t_->after_load, nullptr)) {
      // The hook writes through the manager, whose Upsert or Delete takes this same mutex.
      // std::mutex is not recursive, so keeping it locked here would deadlock.
      t_->mu.unlock();
      hook();
      // Locked again because the lock_guard unlocks the mutex when it is destroyed, and it must
      // own it at that point. The iterator is not used after this, since the hook may have erased
      // its row.
      t_->mu.lock();
    }
    return out;
  }
  Status Upsert(const Context&, const StoredRow& row) override {
    std::lock_guard lock(t_->mu);
    if (t_->fail_with) return Fail(*t_->fail_with);
    // Replaces the whole row, type, module and secret flag included, so repeated writes of one key
    // leave a single row.
    t_->rows.insert_or_assign(row.key, row);
    return OK();
  }
  Status Delete(const Context&, std::string_view key) override {
    std::lock_guard lock(t_->mu);
    if (t_->fail_with) return Fail(*t_->fail_with);
    auto it = t_->rows.find(key);
    // Deleting an absent key still succeeds, which the Unset of a key without a row relies on.
    if (it != t_->rows.end()) t_->rows.erase(it);
    return OK();
  }
  Result<std::vector<std::pair<std::string, StoredValue>>> List(const Context&) override {
    std::lock_guard lock(t_->mu);
    if (t_->fail_with) return Fail(*t_->fail_with);
    std::vector<std::pair<std::string, StoredValue>> out;
    for (const auto& [k, r] : t_->rows) out.emplace_back(k, r.value);
    return out;
  }

 private:
  std::shared_ptr<FakeTable> t_;
};

std::shared_ptr<FakeTable> NewFakeTable() { return std::make_shared<FakeTable>(); }
std::unique_ptr<Store> NewFakeStore(std::shared_ptr<FakeTable> t) {
  return std::make_unique<FakeStore>(std::move(t));
}

// What a test needs from a table besides the manager: stores to build managers on, and a way to
// read and write rows with no manager cache in between.
class Backend {
 public:
  virtual ~Backend() = default;
  // Each call gives another store over the same table, so two managers built from one backend
  // share rows but not caches. A database store borrows the backend's database, so the backend has
  // to outlive the stores it made.
  virtual std::unique_ptr<Store> MakeStore() = 0;
  // Every column of the row with `key`, read straight from the table.
  virtual std::optional<StoredRow> RawRow(const std::string& key) = 0;
  // False where the value column is of a JSON type, which refuses text such as abc that is not a
  // JSON document.
  virtual bool AcceptsNonJSONValues() const = 0;
  // Whether the value column gives back the exact text written (PostgreSQL's JSON type
  // re-formats documents).
  virtual bool KeepsDocumentText() const = 0;
  // Stores a row through a store of its own, so no manager learns of the write. The type column
  // says "string" whatever the value is: a row holding {"v":5} must still read as the integer 5,
  // which shows that decoding follows the document and not that column.
  bool PutRaw(const std::string& key, const std::string& value, bool is_secret) {
    StoredRow row{key, value, "string", "test", is_secret, std::chrono::system_clock::now()};
    return MakeStore()->Upsert(Context::Background(), row).has_value();
  }
};

class MemoryBackend : public Backend {
 public:
  std::unique_ptr<Store> MakeStore() override { return NewFakeStore(t_); }
  std::optional<StoredRow> RawRow(const std::string& key) override {
    // RawRow goes to the map directly, not through Load, so it neither adds to the load count nor
    // triggers an injected failure.
    std::lock_guard lock(t_->mu);
    auto it = t_->rows.find(key);
    if (it == t_->rows.end()) return std::nullopt;
    return it->second;
  }
  bool AcceptsNonJSONValues() const override { return true; }
  bool KeepsDocumentText() const override { return true; }

 private:
  // One table per backend object. SetUp makes a new backend for each test, so no rows carry over
  // from one test to the next.
  std::shared_ptr<FakeTable> t_ = NewFakeTable();
};

class DatabaseBackend : public Backend {
 public:
  explicit DatabaseBackend(std::unique_ptr<db::Database> database) : db_(std::move(database)) {}
  std::unique_ptr<Store> MakeStore() override { return std::make_unique<DatabaseStore>(db_.get()); }
  std::optional<StoredRow> RawRow(const std::string& key) override {
    std::optional<StoredRow> out;
    // The callback can only report a status, so the row travels out through the captured optional.
    auto st = db_->With([&](soci::session& s) -> Status {
      // The column name is quoted because KEY is an SQL keyword. The key itself is bound as an
      // argument and never becomes part of the SQL text.
      auto e = models::First<models::ConfigEntry>(
          s, models::Query{.where = "\"key\" = ?", .args = {key}});
      // A missing row is turned into success with the optional left empty, so the caller sees "no
      // row". Other errors are passed on and fail the expectation below.
      if (!e) return Is(e.error(), models::kRecordNotFound) ? OK() : Fail(e.error());
      out = StoredRow{e->key, e->value, e->value_type, e->module, e->is_secret, e->updated_at};
      return OK();
    });
    // The streamed message is evaluated only when the expectation fails, so error() is not called
    // on a success. The same holds for the other assertions here that print an error.
    EXPECT_TRUE(st) << st.error().message();
    return out;
  }
  bool AcceptsNonJSONValues() const override { return db_->engine() == db::Engine::kSQLite; }
  bool KeepsDocumentText() const override { return db_->engine() == db::Engine::kSQLite; }

 private:
  std::unique_ptr<db::Database> db_;
};

// The memory table comes first, followed by the engines the database test helper offers. These
// names are both the test parameters and the input of Make, which has to recognise each of them.
std::vector<std::string> Names() {
  std::vector<std::string> names = {"memory"};
  for (db::Engine e : db::testing::Engines()) names.push_back(db::testing::EngineName(e));
  return names;
}

// Turns a name from Names() back into a fresh backend. An engine that cannot be opened, or a name
// that matches nothing, comes back as an error, which SetUp reports as a failed assertion.
Result<std::unique_ptr<Backend>> Make(const std::string& name) {
  if (name == "memory") return std::make_unique<MemoryBackend>();
  for (db::Engine e : db::testing::Engines()) {
    if (name != db::testing::EngineName(e)) continue;
    MAVREL_ASSIGN_OR_RETURN(auto database, db::testing::OpenTempResult(e));
    return std::make_unique<DatabaseBackend>(std::move(database));
  }
  return Fail(Errorf("unknown backend {}", name));
}

}  // namespace testing_backends

// Each test starts with its own backend, cipher, clock and manager, so neither rows nor cache
// entries leak between tests.
class ManagerTest : public testing::TestWithParam<std::string> {
 protected:
  void SetUp() override {
    auto backend = testing_backends::Make(GetParam());
    // Must be an ASSERT: the next step dereferences the result, which holds no backend on failure.
    ASSERT_TRUE(backend) << backend.error().message();
    backend_ = std::move(*backend);
    auto cipher = secret::Cipher::FromKey(kKey);
    ASSERT_TRUE(cipher) << cipher.error().message();
    cipher_ = std::move(*cipher);
    manager_ = NewManager();
  }

  // Builds a manager with an empty cache and no registered defaults over the fixture's table.
  // Tests use a second one to read what is really stored, because the manager that did the writing
  // still has the value in its cache. It shares clock_, so one Advance ages the caches of both.
  std::unique_ptr<Manager> NewManager(const secret::Cipher* cipher = nullptr) {
    return std::make_unique<Manager>(backend_->MakeStore(),
                                     cipher != nullptr ? cipher : cipher_.get(),
                                     ManagerOptions{.clock = &clock_});
  }

  // Writes a row straight into the table, behind the manager's back.
  void PutRaw(const std::string& key, const std::string& value, bool is_secret = false) {
    // An ASSERT in a helper leaves only the helper: the test carries on after a failed write, with
    // the failure recorded.
    ASSERT_TRUE(backend_->PutRaw(key, value, is_secret)) << key;
  }

  Context ctx_ = Context::Background();
  SimulatedClock clock_;
  // Declared before manager_ and therefore destroyed after it. The manager holds raw pointers to
  // the clock and the cipher, and its store may point into the backend's database, so these
  // members have to stay above it.
  std::unique_ptr<testing_backends::Backend> backend_;
  std::unique_ptr<secret::Cipher> cipher_;
  std::unique_ptr<Manager> manager_;
};

// One table for decoding and all four typed reads. {"v":x} yields x, while an object without "v"
// or a bare JSON value is kept whole. Numeric text is read up to the first character that does not
// fit: "1e3" is 1 as an integer, which stops at the e, but 1000 as a float. The twenty nines
// overflow int64, so GetInt gives the fallback where GetFloat gives 1e20.
TEST_P(ManagerTest, StoredValuesDecodeAndConvert) {
  struct Case {
    const char* stored;  // the value column
    json get;            // Get(), after decoding and normalising
    int64_t as_int;      // GetInt with fallback -1
    double as_float;     // GetFloat with fallback -1
    const char* as_str;  // GetString with fallback "fb"
    int as_bool;         // GetBool: 1 true, 0 false, -1 the fallback
  } cases[] = {
      {R"({"v":5})", 5, 5, 5.0, "5", 1},
      {R"({"v":5.0})", 5, 5, 5.0, "5", 1},
      {R"({"v":0.5})", 0.5, 0, 0.5, "0.5", 1},
      {R"({"v":-0.9})", -0.9, 0, -0.9, "-0.9", 1},
      {R"({"v":0})", 0, 0, 0.0, "0", 0},
      {R"({"v":"yes"})", "yes", -1, -1, "yes", 1},
      {R"({"v":" No "})", " No ", -1, -1, " No ", 0},
      {R"({"v":"maybe"})", "maybe", -1, -1, "maybe", -1},
      {R"({"v":"42 apples"})", "42 apples", 42, 42, "42 apples", -1},
      {R"({"v":"3.7"})", "3.7", 3, 3.7, "3.7", -1},
      {R"({"v":"  -17x"})", "  -17x", -17, -17, "  -17x", -1},
      {R"({"v":"1e3"})", "1e3", 1, 1000, "1e3", -1},
      {R"({"v":"99999999999999999999"})", "99999999999999999999", -1, 1e20,
       "99999999999999999999", -1},
      {R"({"v":"inf"})", "inf", -1, -1, "inf", -1},
      {R"({"v":true})", true, -1, -1, "true", 1},
      {R"({"v":1e300})", 1e300, -1, 1e300, "1e+300", 1},
      {R"({"v":null})", nullptr, -1, -1, "fb", -1},
      {R"({"x":1})", json{{"x", 1}}, -1, -1, R"({"x":1})", -1},
      {R"({"v":{"b":[1.0,1.5],"a":2.0}})", json{{"a", 2}, {"b", {1, 1.5}}}, -1, -1,
       R"({"a":2,"b":[1,1.5]})", -1},
      {R"("plain")", "plain", -1, -1, "plain", -1},
      {R"(7)", 7, 7, 7, "7", 1},
  };
  int i = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.stored);
    // A new key for each case, so no case can be answered from the cache entry of the one before
    // it.
    std::string key = "t.case" + std::to_string(i++);
    PutRaw(key, c.stored);
    json got = manager_->Get(ctx_, key, "unused");
    EXPECT_EQ(got, c.get);
    // Needed beside the comparison above because nlohmann::json treats 5 and 5.0 as equal. Only
    // the type shows that a stored 5.0 was normalised to an integer.
    EXPECT_EQ(got.type(), c.get.type()) << got.dump();
    EXPECT_EQ(manager_->GetInt(ctx_, key, -1), c.as_int);
    EXPECT_DOUBLE_EQ(manager_->GetFloat(ctx_, key, -1), c.as_float);
    EXPECT_EQ(manager_->GetString(ctx_, key, "fb"), c.as_str);
    // -1 means that the value has no truth value and the caller's fallback comes back. Reading
    // with both fallbacks tells the two situations apart: "maybe" gives true and then false,
    // whereas " No " gives false both times.
    bool want_true = c.as_bool == -1 ? true : c.as_bool == 1;
    bool want_false = c.as_bool == -1 ? false : c.as_bool == 1;
    EXPECT_EQ(manager_->GetBool(ctx_, key, true), want_true);
    EXPECT_EQ(manager_->GetBool(ctx_, key, false), want_false);
  }
}

TEST_P(ManagerTest, BareTextThatIsNotJSONReadsAsText) {
  if (!backend_->AcceptsNonJSONValues()) GTEST_SKIP() << "the value column only holds JSON here";
  PutRaw("t.bare", "abc");
  EXPECT_EQ(manager_->GetString(ctx_, "t.bare", "fb"), "abc");
  EXPECT_EQ(manager_->Get(ctx_, "t.bare"), "abc");
}

TEST_P(ManagerTest, StoredNullCountsAsFoundOverADefault) {
  // The default of 3 must not show through. Get returns the stored null itself, and GetInt, which
  // cannot convert a null, gives the caller's -1 and not the default.
  ASSERT_TRUE(manager_->RegisterDefaults(ctx_, "t", {{"t.n", {json(3), "integer", false}}}));
  PutRaw("t.n", R"({"v":null})");
  EXPECT_TRUE(manager_->Get(ctx_, "t.n", "fb").is_null());
  EXPECT_EQ(manager_->GetInt(ctx_, "t.n", -1), -1);
}

// Walks the look-up order from the bottom up: fallback alone, then a default above it, then a row
// above both. Unset goes back one step, to the default and not to the fallback.
TEST_P(ManagerTest, RowThenDefaultThenFallback) {
  EXPECT_EQ(manager_->Get(ctx_, "t.none", "fb"), "fb");
  EXPECT_EQ(manager_->GetInt(ctx_, "t.none", 9), 9);
  EXPECT_EQ(manager_->GetFloat(ctx_, "t.none", 1.5), 1.5);
  EXPECT_EQ(manager_->GetBool(ctx_, "t.none", true), true);
  EXPECT_EQ(manager_->GetString(ctx_, "t.none", "x"), "x");

  ASSERT_TRUE(manager_->RegisterDefaults(ctx_, "t", {{"t.k", {json("def"), "string", false}}}));
  EXPECT_EQ(manager_->GetString(ctx_, "t.k", "fb"), "def");

  ASSERT_TRUE(manager_->Set(ctx_, "t.k", "stored", "api"));
  EXPECT_EQ(manager_->GetString(ctx_, "t.k", "fb"), "stored");

  ASSERT_TRUE(manager_->Unset(ctx_, "t.k"));
  EXPECT_EQ(manager_->GetString(ctx_, "t.k", "fb"), "def");
  EXPECT_FALSE(backend_->RawRow("t.k").has_value());
  // Deleting a key without a row is no error.
  EXPECT_TRUE(manager_->Unset(ctx_, "t.never"));
}

TEST_P(ManagerTest, FoundRowsAreCachedForFiveMinutes) {
  PutRaw("t.c", R"({"v":1})");
  EXPECT_EQ(manager_->GetInt(ctx_, "t.c", -1), 1);
  // Changes the row without the manager's knowledge, so the next read shows whether it came from
  // the cache (1) or the table (2).
  PutRaw("t.c", R"({"v":2})");
  clock_.Advance(std::chrono::seconds(299));
  EXPECT_EQ(manager_->GetInt(ctx_, "t.c", -1), 1) << "served from the cache";
  // 299 + 1 = 300 s after the first read. The read at 299 s did not extend the entry's life, or
  // the old value would still be served here.
  clock_.Advance(std::chrono::seconds(1));
  EXPECT_EQ(manager_->GetInt(ctx_, "t.c", -1), 2) << "the entry expired at 300 s";
}

// An unset key is remembered as unset like a found row, for the same 300 s: a row written
// behind the manager's back (by hand, another process) is seen when the entry expires.
// Explicit reads see the table at once.
TEST_P(ManagerTest, UnsetKeysAreCachedAndExplicitReadsGoToTheTable) {
  ASSERT_TRUE(manager_->RegisterDefaults(ctx_, "t", {{"t.d", {json(1), "integer", false}}}));
  EXPECT_EQ(manager_->GetInt(ctx_, "t.d", -1), 1);
  EXPECT_EQ(manager_->GetString(ctx_, "t.n", "fb"), "fb");
  // Primes t.e through an explicit read while t.d and t.n are primed through ordinary ones. The
  // rows are written after that, so each key starts out as a known absence.
  EXPECT_EQ(manager_->GetExplicitOK(ctx_, "t.e"), std::nullopt);
  PutRaw("t.d", R"({"v":2})");
  PutRaw("t.n", R"({"v":"hand"})");
  PutRaw("t.e", R"({"v":3})");
  // Finds the new row although the absence was noted a moment ago and no time has passed.
  EXPECT_EQ(manager_->GetExplicitOK(ctx_, "t.e"), 3);
  clock_.Advance(kCacheTTL - std::chrono::seconds(1));
  EXPECT_EQ(manager_->GetInt(ctx_, "t.d", -1), 1) << "the absence is served from the cache";
  EXPECT_EQ(manager_->GetString(ctx_, "t.n", "fb"), "fb");
  // GetStoredOK leaves defaults out, as GetExplicitOK does, but goes through the cache: the row
  // with 2 exists, yet the remembered absence still answers.
  EXPECT_EQ(manager_->GetStoredOK(ctx_, "t.d"), std::nullopt);
  clock_.Advance(std::chrono::seconds(1));
  EXPECT_EQ(manager_->GetInt(ctx_, "t.d", -1), 2) << "the entry expired at 300 s";
  EXPECT_EQ(manager_->GetString(ctx_, "t.n", "fb"), "hand");
  EXPECT_EQ(manager_->GetStoredOK(ctx_, "t.d"), 2);

  // A found row likewise; Invalidate drops either at once, and an explicit read, which sees
  // the table, leaves what it saw in the cache.
  PutRaw("t.d", R"({"v":4})");
  // The value 2 was cached by the read at 300 s, so the row now holding 4 stays unseen until
  // Invalidate.
  EXPECT_EQ(manager_->GetInt(ctx_, "t.d", -1), 2);
  manager_->Invalidate("t.d");
  EXPECT_EQ(manager_->GetInt(ctx_, "t.d", -1), 4);
  PutRaw("t.d", R"({"v":5})");
  // The explicit read replaces the cached 4 with 5. The ordinary read after it returns 5 without
  // any Invalidate.
  EXPECT_EQ(manager_->GetExplicit(ctx_, "t.d", -1), 5);
  EXPECT_EQ(manager_->GetInt(ctx_, "t.d", -1), 5);
}

// Every write of the runtime's own is seen by the next look-up, whatever the cache held: a Set
// over a remembered absence, an Unset over a found row, InvalidateAll after a reset.
TEST_P(ManagerTest, OwnWritesAreSeenAtTheNextLookUp) {
  ASSERT_TRUE(manager_->RegisterDefaults(ctx_, "t", {{"t.d", {json(1), "integer", false}}}));
  auto reader = NewManager();  // a second manager over the same table, as a hand edit would be
  EXPECT_EQ(manager_->GetInt(ctx_, "t.d", -1), 1);
  // Both reads leave the manager with "no row" remembered for t.d. Set has to replace that, or the
  // default 1 would hide the stored 7 for up to 300 s.
  EXPECT_EQ(manager_->GetStoredOK(ctx_, "t.d"), std::nullopt);
  ASSERT_TRUE(manager_->Set(ctx_, "t.d", 7, "api"));
  EXPECT_EQ(manager_->GetInt(ctx_, "t.d", -1), 7);
  EXPECT_EQ(manager_->GetStoredOK(ctx_, "t.d"), 7);
  ASSERT_TRUE(manager_->Unset(ctx_, "t.d"));
  EXPECT_EQ(manager_->GetInt(ctx_, "t.d", -1), 1);
  EXPECT_EQ(manager_->GetStoredOK(ctx_, "t.d"), std::nullopt);

  ASSERT_TRUE(manager_->Set(ctx_, "t.s", "kept", "api"));
  // Leaves a remembered absence for t.absent, while the Set above left a found value for t.s.
  // InvalidateAll is thereby tested on both kinds of entry.
  EXPECT_EQ(manager_->GetString(ctx_, "t.absent", "fb"), "fb");
  ASSERT_TRUE(reader->Unset(ctx_, "t.s"));           // the table emptied behind manager_
  ASSERT_TRUE(reader->Set(ctx_, "t.absent", "new", "api"));
  // The other manager's writes touched only its own cache. Without this call manager_ would go on
  // answering "kept" and "fb" from its entries.
  manager_->InvalidateAll();
  EXPECT_EQ(manager_->GetString(ctx_, "t.s", "fb"), "fb");
  EXPECT_EQ(manager_->GetString(ctx_, "t.absent", "fb"), "new");
}

TEST_P(ManagerTest, SetCachesThePassedValue) {
  ASSERT_TRUE(manager_->Set(ctx_, "t.f", 5.0, "api"));
  // The table now says 7 while the cache holds the 5.0 passed to Set, so the next read tells which
  // of the two is used.
  PutRaw("t.f", R"({"v":7})");
  json got = manager_->Get(ctx_, "t.f");
  EXPECT_TRUE(got.is_number_float()) << "the passed float, not its decoded integer form";
  EXPECT_EQ(got.get<double>(), 5.0);
  EXPECT_EQ(manager_->GetInt(ctx_, "t.f", -1), 5);
  // Advancing by the whole TTL is enough to expire the entry; no extra second is needed.
  clock_.Advance(kCacheTTL);
  EXPECT_EQ(manager_->Get(ctx_, "t.f"), 7);

  ASSERT_TRUE(manager_->Set(ctx_, "t.f", 5.0, "api"));
  clock_.Advance(kCacheTTL);
  got = manager_->Get(ctx_, "t.f");
  EXPECT_TRUE(got.is_number_integer()) << "re-read from the table: whole floats become integers";
}

TEST_P(ManagerTest, UnsetDropsTheCacheEntry) {
  ASSERT_TRUE(manager_->Set(ctx_, "t.u", "a", "api"));
  // No time passes between the Set and the read below, so an entry left in the cache would still
  // answer "a".
  ASSERT_TRUE(manager_->Unset(ctx_, "t.u"));
  EXPECT_EQ(manager_->GetString(ctx_, "t.u", "fb"), "fb");
}

TEST_P(ManagerTest, GetExplicitSeesStoredValuesOnly) {
  ASSERT_TRUE(manager_->RegisterDefaults(ctx_, "t", {{"t.e", {json(1), "integer", false}}}));
  EXPECT_EQ(manager_->GetExplicitOK(ctx_, "t.e"), std::nullopt);
  EXPECT_EQ(manager_->GetExplicit(ctx_, "t.e", "fb"), "fb");

  ASSERT_TRUE(manager_->Set(ctx_, "t.e", 2, "api"));
  EXPECT_EQ(manager_->GetExplicitOK(ctx_, "t.e"), 2) << "a Set is seen at once";
  // Written as 3.0 so that the explicit read has something to normalise. The type check further
  // down is what proves it, since 3 == 3.0 holds in nlohmann::json.
  PutRaw("t.e", R"({"v":3.0})");
  manager_->Invalidate("t.e");
  auto explicit_value = manager_->GetExplicitOK(ctx_, "t.e");
  ASSERT_TRUE(explicit_value.has_value());
  EXPECT_EQ(*explicit_value, 3);
  EXPECT_TRUE(explicit_value->is_number_integer());
  EXPECT_EQ(manager_->GetExplicit(ctx_, "t.e", "fb"), 3);
  ASSERT_TRUE(manager_->Unset(ctx_, "t.e"));
  EXPECT_EQ(manager_->GetExplicitOK(ctx_, "t.e"), std::nullopt) << "an Unset is seen at once";
  // The default is still registered. GetExplicitOK merely ignores it, while an ordinary read falls
  // through to it.
  EXPECT_EQ(manager_->GetInt(ctx_, "t.e", -1), 1);
}

TEST_P(ManagerTest, SetWritesTheRow) {
  struct Case {
    json value;
    const char* type;
    const char* document;
  } cases[] = {
      {true, "boolean", R"({"v":true})"},
      {int64_t{-3}, "integer", R"({"v":-3})"},
      {uint64_t{18446744073709551615u}, "integer", R"({"v":18446744073709551615})"},
      {0.7, "number", R"({"v":0.7})"},
      {"a<b>&c", "string", R"({"v":"a\u003cb\u003e\u0026c"})"},
      {json{{"z", 1}, {"a", {1, 2}}}, "json", R"({"v":{"a":[1,2],"z":1}})"},
      {json::array(), "json", R"({"v":[]})"},
      {nullptr, "json", R"({"v":null})"},
  };
  auto before = clock_.Now();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.document);
    ASSERT_TRUE(manager_->Set(ctx_, "t.row", c.value, "api"));
    auto row = backend_->RawRow("t.row");
    ASSERT_TRUE(row.has_value());
    // An engine that re-formats its JSON column can only be compared by meaning, so there both
    // sides are parsed first. Elsewhere the exact text is checked, escapes included.
    if (backend_->KeepsDocumentText()) {
      EXPECT_EQ(row->value, c.document);
    } else {
      EXPECT_EQ(json::parse(row->value), json::parse(c.document));
    }
    EXPECT_EQ(row->value_type, c.type);
    EXPECT_EQ(row->module, "api");
    EXPECT_FALSE(row->is_secret);
    // The second of slack lets a timestamp that lost its sub-second part on the way through the
    // column still pass.
    EXPECT_GE(row->updated_at, before - std::chrono::seconds(1));
  }
}

TEST_P(ManagerTest, SecretSettingsAreSealedAtRest) {
  ASSERT_TRUE(manager_->RegisterDefaults(
      ctx_, "t", {{"t.api_key", {json(""), "string", true}}, {"t.plain", {json(""), "", false}}}));
  ASSERT_TRUE(manager_->Set(ctx_, "t.api_key", "sk-very-secret", "api"));

  auto row = backend_->RawRow("t.api_key");
  ASSERT_TRUE(row.has_value());
  EXPECT_TRUE(row->is_secret);
  // The type describes the setting's own value, not the sealed document that now fills the value
  // column.
  EXPECT_EQ(row->value_type, "string");
  EXPECT_TRUE(secret::Cipher::IsSealedDocument(row->value)) << row->value;
  // Checked besides the sealed form, so that a document which looks sealed but also carries the
  // plain text would fail.
  EXPECT_THAT(row->value, Not(HasSubstr("sk-very-secret")));

  // A fresh manager (no cache) opens it; so do All and GetExplicit.
  auto fresh = NewManager();
  ASSERT_TRUE(fresh->RegisterDefaults(ctx_, "t", {{"t.api_key", {json(""), "string", true}}}));
  EXPECT_EQ(fresh->GetString(ctx_, "t.api_key", "fb"), "sk-very-secret");
  EXPECT_EQ(fresh->GetExplicit(ctx_, "t.api_key"), "sk-very-secret");
  EXPECT_EQ(fresh->All(ctx_).at("t.api_key"), "sk-very-secret");
}

// A credential without a registered default is sealed when its writer says so, and every read
// opens it as it opens a registered secret.
TEST_P(ManagerTest, SealedSetOfAKeyWithoutDefault) {
  ASSERT_TRUE(manager_->SetSealed(ctx_, "plugin_x.token", "tok-very-secret", "api"));
  auto row = backend_->RawRow("plugin_x.token");
  ASSERT_TRUE(row.has_value());
  EXPECT_TRUE(row->is_secret);
  EXPECT_TRUE(secret::Cipher::IsSealedDocument(row->value)) << row->value;
  EXPECT_THAT(row->value, Not(HasSubstr("tok-very-secret")));
  // This manager has no default registered for the key. That it can still open the value shows
  // that reading a sealed row does not depend on registration.
  auto fresh = NewManager();
  EXPECT_EQ(fresh->GetString(ctx_, "plugin_x.token", "fb"), "tok-very-secret");
  EXPECT_EQ(fresh->All(ctx_).at("plugin_x.token"), "tok-very-secret");
}

TEST_P(ManagerTest, PlainRowOfASecretKeyStillReads) {
  ASSERT_TRUE(manager_->RegisterDefaults(ctx_, "t", {{"t.api_key", {json(""), "string", true}}}));
  // The row is flagged secret but holds an ordinary document, so the flag alone must not make the
  // manager try to unseal it.
  PutRaw("t.api_key", R"({"v":"old-plain"})", /*is_secret=*/true);
  EXPECT_EQ(manager_->GetString(ctx_, "t.api_key", "fb"), "old-plain");
}

TEST_P(ManagerTest, ValueSealedUnderAnotherKeyIsNotShown) {
  auto other = secret::Cipher::FromKey(std::string(32, 'o'));
  ASSERT_TRUE(other);
  auto sealed = (*other)->SealDocument(R"({"v":"theirs"})");
  ASSERT_TRUE(sealed);
  ASSERT_TRUE(
      manager_->RegisterDefaults(ctx_, "t", {{"t.api_key", {json("dflt"), "string", true}}}));
  // Both rows hold a well-formed sealed document that this manager's cipher cannot open. One key
  // has a default and the other does not, since the two differ in what All returns.
  PutRaw("t.api_key", *sealed, true);
  PutRaw("secret.other", *sealed, true);

  // A value that cannot be opened reads as if there were no row: the default is returned, and
  // neither the sealed text nor an error reaches the caller.
  EXPECT_EQ(manager_->GetString(ctx_, "t.api_key", "fb"), "dflt");
  EXPECT_EQ(manager_->GetExplicitOK(ctx_, "t.api_key"), std::nullopt);
  auto all = manager_->All(ctx_);
  EXPECT_EQ(all.at("t.api_key"), "dflt");
  // Without a default there is nothing to show for this key, so All leaves it out and does not
  // list it with a null or the sealed text.
  EXPECT_FALSE(all.contains("secret.other"));
}

TEST_P(ManagerTest, SetOfAKeyWithoutDefaultIsNotSecret) {
  ASSERT_TRUE(manager_->Set(ctx_, "secret.x", "shown", "api"));
  auto row = backend_->RawRow("secret.x");
  ASSERT_TRUE(row.has_value());
  // The "secret." prefix does not make Set seal a value. That takes a default registered as
  // secret, or SetSealed.
  EXPECT_FALSE(row->is_secret);
  EXPECT_EQ(json::parse(row->value), (json{{"v", "shown"}}));
}

// JSON has no NaN or infinity. The second case buries the infinity in an array inside an object,
// so a check of the top-level value alone would miss it. The refusal comes before the write: no
// row exists afterwards.
TEST_P(ManagerTest, SetRejectsValuesWithoutAJSONForm) {
  struct Case {
    json value;
    const char* error;
  } cases[] = {
      {std::nan(""), "marshal config value: json: unsupported value: NaN"},
      {json{{"a", {1.0, INFINITY}}}, "marshal config value: json: unsupported value: +Inf"},
  };
  for (const Case& c : cases) {
    auto st = manager_->Set(ctx_, "t.bad", c.value, "api");
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().message(), c.error);
  }
  EXPECT_FALSE(backend_->RawRow("t.bad").has_value());
}

TEST_P(ManagerTest, RegisterDefaults) {
  ASSERT_TRUE(manager_->RegisterDefaults(ctx_, "t",
                                         {{"t.a", {json(1), "integer", false}},
                                          {"t.f", {json(60.0), "", false}},
                                          {"t.s", {json("x"), "", true}},
                                          {"t.o", {json::object(), "", false}}}));
  ASSERT_TRUE(manager_->RegisterDefaults(ctx_, "t2", {{"t.a", {json("second"), "", false}}}));
  DefaultMap defaults = manager_->Defaults();
  // The later registration replaces the earlier one completely, type included. Its type was left
  // empty and is inferred from the value, so "integer" becomes "string".
  EXPECT_EQ(defaults.at("t.a"), (ConfigDefault{"second", "string", false}));
  EXPECT_EQ(defaults.at("t.f").value_type, "number");
  EXPECT_EQ(defaults.at("t.s").value_type, "string");
  EXPECT_EQ(defaults.at("t.o").value_type, "json");
  EXPECT_TRUE(manager_->IsSecret("t.s"));
  EXPECT_FALSE(manager_->IsSecret("t.a"));
  EXPECT_FALSE(manager_->IsSecret("t.unknown"));

  // Defaults() hands out a copy.
  defaults.clear();
  // Four keys and not five, because t.a was registered twice. Clearing the returned map had no
  // effect on the manager.
  EXPECT_EQ(manager_->Defaults().size(), 4u);
}

TEST_P(ManagerTest, AllOverlaysRowsOnDefaults) {
  ASSERT_TRUE(manager_->RegisterDefaults(ctx_, "t",
                                         {{"t.a", {json(1), "", false}},
                                          {"t.b", {json(2), "", false}}}));
  PutRaw("t.b", R"({"v":20.0})");
  PutRaw("t.extra", R"({"v":"e"})");
  PutRaw("secret.api_auth_token", *cipher_->SealDocument(R"({"v":"tok"})"), true);

  auto all = manager_->All(ctx_);
  // All four sources in one map: a default without a row, a row over its default, a row without a
  // default, and a sealed row that has been opened.
  EXPECT_EQ(all, (std::map<std::string, json>{
                     {"t.a", 1}, {"t.b", 20}, {"t.extra", "e"}, {"secret.api_auth_token", "tok"}}));
  // All neither uses nor fills the cache.
  PutRaw("t.b", R"({"v":21})");
  // An entry left behind by All would answer with the older 20 here.
  EXPECT_EQ(manager_->GetInt(ctx_, "t.b", -1), 21);
}

TEST_P(ManagerTest, AllDefaultsAndTheirLookUps) {
  ASSERT_TRUE(manager_->RegisterAllDefaults(ctx_, "/home/u/.mavrel"));
  // The total of declared defaults. Adding or removing one means changing this number and the same
  // number in the bootstrap test.
  EXPECT_EQ(manager_->Defaults().size(), 155u);
  EXPECT_DOUBLE_EQ(manager_->GetFloat(ctx_, "brain.compression_trigger_ratio", -1), 0.7);
  EXPECT_EQ(manager_->GetInt(ctx_, "tools.terminal.default_max_output_bytes", -1), 65536);
  EXPECT_EQ(manager_->GetString(ctx_, "brain.timezone", ""), "Asia/Shanghai");
  EXPECT_TRUE(manager_->GetBool(ctx_, "mcp.enabled", false));

  json interval = manager_->Get(ctx_, "brain.maintenance_interval_seconds");
  // A default keeps the number type it was registered with. A 60.0 read from a row would come back
  // as an integer, as the stored 5.0 does in the decoding test.
  EXPECT_TRUE(interval.is_number_float());
  EXPECT_EQ(interval, 60.0);
  json results = manager_->Get(ctx_, "tools.search.default_num_results");
  EXPECT_TRUE(results.is_number_integer());
  EXPECT_EQ(results, 10);
  EXPECT_EQ(manager_->Get(ctx_, "skill.active_chain_skills"), json::object());
  EXPECT_EQ(manager_->Get(ctx_, "brain.idle_chain_states"), json::object());
  EXPECT_EQ(manager_->GetString(ctx_, "tools.fetch.tavily_api_key", "fb"), "");
  EXPECT_TRUE(manager_->IsSecret("tools.fetch.tavily_api_key"));
  // Built from the directory passed to RegisterAllDefaults, so this default differs from one
  // installation to the next.
  EXPECT_EQ(manager_->GetString(ctx_, "tools.fetch.default_save_dir", ""),
            "/home/u/.mavrel/fetch_cache");
  EXPECT_EQ(manager_->GetString(ctx_, "vector_store.backend", ""), "in-process");
}

// A declared count read through GetDeclaredInt: the declared default when nothing is stored,
// and a row outside the declared bounds (written around the settings route, or by an earlier
// version) held within them, so no reader repeats a default or a floor of its own.
TEST_P(ManagerTest, DeclaredReadsHoldRowsWithinTheDeclaration) {
  // Not registered: the declaration is taken from the module tables all the same.
  EXPECT_EQ(manager_->GetDeclaredInt(ctx_, "brain.compression_protected_recent"), 5);
  EXPECT_DOUBLE_EQ(manager_->GetDeclaredFloat(ctx_, "brain.compression_trigger_ratio"), 0.7);
  ASSERT_TRUE(manager_->RegisterAllDefaults(ctx_, "/r"));
  EXPECT_EQ(manager_->GetDeclaredInt(ctx_, "brain.compression_protected_recent"), 5);
  // A key that is declared nowhere reads as 0, as there is no default to return.
  EXPECT_EQ(manager_->GetDeclaredInt(ctx_, "no.such.key"), 0);
  struct Case {
    const char* key;
    json stored;
    double want;
  } cases[] = {
      {"brain.compression_protected_recent", -1, 1},
      {"brain.compression_protected_recent", 0, 1},
      {"brain.compression_protected_recent", 7, 7},
      {"spine.node_cache_max_nodes", 5, 1000},
      {"applications.search.default_limit", 1e12, 50},
      {"brain.compression_trigger_ratio", 3.5, 1},
      {"brain.compression_trigger_ratio", -0.5, 0},
      {"brain.tool_result_visible_ratio", 0.25, 0.25},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.key) + " " + c.stored.dump());
    // The out-of-range value is accepted here. The bounds are applied when the setting is read
    // through the declared getters.
    ASSERT_TRUE(manager_->Set(ctx_, c.key, c.stored, "test"));
    // The declared type picks the getter. The dereference needs a registered default, which
    // RegisterAllDefaults above provides for the keys of the table.
    if (manager_->DefaultOf(c.key)->value_type == "integer") {
      EXPECT_EQ(manager_->GetDeclaredInt(ctx_, c.key), static_cast<int64_t>(c.want));
    } else {
      EXPECT_DOUBLE_EQ(manager_->GetDeclaredFloat(ctx_, c.key), c.want);
    }
  }
  EXPECT_DOUBLE_EQ(manager_->GetDeclaredFloat(ctx_, "brain.compression_hard_limit_ratio"), 0.95);
}

TEST_P(ManagerTest, BootstrapValuesReplaceDefaultsButNotRows) {
  // Gives a manager with the defaults as they stand without a bootstrap, used to look up the rule
  // and reader a key is declared with.
  auto BootstrapFree = [&] {
    auto plain = NewManager();
    EXPECT_TRUE(plain->RegisterAllDefaults(ctx_, "/r"));
    return plain;
  };
  struct Case {
    BootstrapDefaults bootstrap;
    const char* key;
    const char* want;
  } cases[] = {
      {{.searxng_url = "http://127.0.0.1:9999"},
       "tools.search.searxng_url",
       "http://127.0.0.1:9999"},
      {{.milvus_uri = "http://milvus:19530"}, "memory.milvus.uri", "http://milvus:19530"},
      {{.vector_store_backend = "milvus"}, "vector_store.backend", "milvus"},
      {{}, "tools.search.searxng_url", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.key);
    auto m = NewManager();
    ASSERT_TRUE(m->RegisterAllDefaults(ctx_, "/r", &c.bootstrap));
    EXPECT_EQ(m->GetString(ctx_, c.key, ""), c.want);
    // A default taken from the bootstrap keeps the rule its key is declared with.
    const ConfigDefault declared = BootstrapFree()->Defaults().at(c.key);
    EXPECT_EQ(m->Defaults().at(c.key),
              (ConfigDefault{c.want, "string", false, declared.rule, declared.reader}));
    // A bootstrap value replaces the default of a declared key and adds none, so the total stays
    // the same.
    EXPECT_EQ(m->Defaults().size(), 155u);
  }
  auto m = NewManager();
  BootstrapDefaults b{.searxng_url = "http://from-bootstrap"};
  ASSERT_TRUE(m->RegisterAllDefaults(ctx_, "/r", &b));
  PutRaw("tools.search.searxng_url", R"({"v":"http://stored"})");
  EXPECT_EQ(m->GetString(ctx_, "tools.search.searxng_url", ""), "http://stored");
}

TEST_P(ManagerTest, CancelledContext) {
  ASSERT_TRUE(manager_->RegisterDefaults(ctx_, "t", {{"t.c", {json(1), "", false}}}));
  PutRaw("t.c", R"({"v":2})");
  auto [ctx, cancel] = WithCancel(Context::Background());
  cancel();
  // The row holds 2, but the default 1 comes back. On the memory backend the store never looks at
  // the context, so the manager has to notice the cancellation itself.
  EXPECT_EQ(manager_->GetInt(ctx, "t.c", -1), 1) << "a read that cannot run reads as no row";
  auto st = manager_->Set(ctx, "t.c", 3, "api");
  ASSERT_FALSE(st);
  EXPECT_TRUE(Is(st.error(), kCanceled));
  EXPECT_EQ(st.error().message(), "save config t.c: context canceled");
  auto unset = manager_->Unset(ctx, "t.c");
  ASSERT_FALSE(unset);
  EXPECT_EQ(unset.error().message(), "delete config t.c: context canceled");
  // Settles three things at once: the cancelled read left no absence in the cache, the failed Set
  // did not cache its 3, and the failed Unset did not delete the row.
  EXPECT_EQ(manager_->GetInt(ctx_, "t.c", -1), 2);
}

TEST_P(ManagerTest, DebugLogNeverShowsSecretValues) {
  std::mutex mu;
  std::string records;
  logging::TEST_SetSink([&](std::string_view record) {
    std::lock_guard lock(mu);
    records.append(record);
  });
  logging::Logger debug = logging::NewLogger(logging::Format::kText, logging::Level::kDebug);
  auto m = std::make_unique<Manager>(backend_->MakeStore(), cipher_.get(),
                                     ManagerOptions{.clock = &clock_, .logger = debug});
  ASSERT_TRUE(m->RegisterAllDefaults(ctx_, "/r"));
  ASSERT_TRUE(m->Set(ctx_, "memory.embedding.api_key", "sk-LOGGED?", "api"));
  // Expires the entry that Set left behind, so the read below has to load the row and open it with
  // debug logging on. A cached answer would skip that path.
  clock_.Advance(kCacheTTL);
  EXPECT_EQ(m->GetString(ctx_, "memory.embedding.api_key", ""), "sk-LOGGED?");
  m->All(ctx_);
  // The sink refers to the local mutex and string, so it is removed before they go out of scope.
  logging::TEST_SetSink(nullptr);
  std::lock_guard lock(mu);
  // Proves that debug records did reach the sink. Without it, the check for the missing secret
  // would also pass on an empty log.
  EXPECT_THAT(records, HasSubstr("config.defaults.registered"));
  EXPECT_THAT(records, Not(HasSubstr("sk-LOGGED?")));
}

TEST_P(ManagerTest, ConcurrentReadersAndWriters) {
  ASSERT_TRUE(manager_->RegisterDefaults(ctx_, "t", {{"t.k", {json(0), "", false}}}));
  // Atomic because several threads may set it; the result is judged once, after they have all been
  // joined.
  std::atomic<bool> bad{false};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    // The thread number is captured by value: the loop variable changes while the threads run.
    // Thread 0 writes 0 to 49 and the other three read.
    threads.emplace_back([&, t] {
      for (int i = 0; i < 50; ++i) {
        if (t == 0) {
          if (!manager_->Set(ctx_, "t.k", i, "api")) bad = true;
        } else if (manager_->GetInt(ctx_, "t.k", -1) < 0) {
          bad = true;
        }
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_FALSE(bad);
  // 49 is the last value written. An older one would mean that a reader had put a stale row back
  // into the cache.
  EXPECT_EQ(manager_->GetInt(ctx_, "t.k", -1), 49);
}

INSTANTIATE_TEST_SUITE_P(Stores, ManagerTest, testing::ValuesIn(testing_backends::Names()),
                         [](const testing::TestParamInfo<std::string>& info) {
                           // The backend name becomes the suffix of the test name, where
                           // GoogleTest accepts only letters, digits and underscores.
                           return info.param;
                         });

// Failures that only an injected store can produce.
TEST(ManagerFailureTest, WriteFailuresAreWrappedAndLeaveTheCache) {
  auto fake = testing_backends::NewFakeTable();
  auto cipher = secret::Cipher::FromKey(kKey);
  ASSERT_TRUE(cipher);
  SimulatedClock clock;
  Manager m(testing_backends::NewFakeStore(fake), cipher->get(), ManagerOptions{.clock = &clock});
  Context ctx = Context::Background();
  ASSERT_TRUE(m.Set(ctx, "t.k", "first", "api"));

  fake->fail_with = Error("disk full");
  auto st = m.Set(ctx, "t.k", "second", "api");
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "save config t.k: disk full");
  // The table is still failing, so "first" comes from the cache. The failed Set neither replaced
  // that entry nor dropped it.
  EXPECT_EQ(m.GetString(ctx, "t.k", ""), "first");

  auto un = m.Unset(ctx, "t.k");
  ASSERT_FALSE(un);
  EXPECT_EQ(un.error().message(), "delete config t.k: disk full");
  // Had the failed Unset dropped the entry, this read would go to the failing table and give an
  // empty string.
  EXPECT_EQ(m.GetString(ctx, "t.k", ""), "first");

  // Reads never fail: a failing table reads as no row, and All keeps the defaults.
  ASSERT_TRUE(m.RegisterDefaults(ctx, "t", {{"t.d", {json("dflt"), "", false}}}));
  EXPECT_EQ(m.GetString(ctx, "t.d", "fb"), "dflt");
  EXPECT_EQ(m.GetExplicitOK(ctx, "t.d"), std::nullopt);
  // t.k is missing although it is still cached, since All builds on the table and the defaults and
  // does not consult the cache.
  EXPECT_EQ(m.All(ctx), (std::map<std::string, json>{{"t.d", "dflt"}}));
}

TEST(ManagerFailureTest, SlowReaderDoesNotCacheOverANewerSet) {
  auto fake = testing_backends::NewFakeTable();
  auto cipher = secret::Cipher::FromKey(kKey);
  ASSERT_TRUE(cipher);
  SimulatedClock clock;
  Manager m(testing_backends::NewFakeStore(fake), cipher->get(), ManagerOptions{.clock = &clock});
  Context ctx = Context::Background();
  fake->rows["t.k"] = StoredRow{"t.k", R"({"v":"old"})", "string", "api", false, {}};

  // The reader has read "old" from the table when a writer sets "new".
  fake->after_load = [&] { ASSERT_TRUE(m.Set(ctx, "t.k", "new", "api")); };
  // Returning the older value is accepted, as it was current when the table was read. What matters
  // is the next line: "old" must not have overwritten the cached "new".
  EXPECT_EQ(m.GetString(ctx, "t.k", ""), "old");
  EXPECT_EQ(m.GetString(ctx, "t.k", ""), "new");

  // The same with Unset: the reader's older value must not come back from the cache.
  fake->after_load = [&] { ASSERT_TRUE(m.Unset(ctx, "t.k")); };
  // Expires the cached "new", so that the next read goes to the table and triggers the hook.
  clock.Advance(kCacheTTL);
  EXPECT_EQ(m.GetString(ctx, "t.k", "fb"), "new");
  // The first read returned the "new" it had loaded before the Unset. Caching it afterwards would
  // bring a deleted value back for 300 s.
  EXPECT_EQ(m.GetString(ctx, "t.k", "fb"), "fb");
}

TEST(ManagerFailureTest, CachedReadsDoNotTouchTheTable) {
  auto fake = testing_backends::NewFakeTable();
  auto cipher = secret::Cipher::FromKey(kKey);
  ASSERT_TRUE(cipher);
  SimulatedClock clock;
  Manager m(testing_backends::NewFakeStore(fake), cipher->get(), ManagerOptions{.clock = &clock});
  Context ctx = Context::Background();
  ASSERT_TRUE(m.RegisterDefaults(ctx, "t", {{"t.d", {json(5), "integer", false}}}));
  ASSERT_TRUE(m.Set(ctx, "t.k", 1, "api"));
  // Taken after the Set, so the counts below measure only the reads that follow.
  int loads = fake->loads;
  for (int i = 0; i < 10; ++i) EXPECT_EQ(m.GetInt(ctx, "t.k", -1), 1);
  EXPECT_EQ(fake->loads, loads);

  // Keys without a row, with or without a default, read the table once per expiry; every
  // explicit read goes to the table.
  for (int i = 0; i < 10; ++i) {
    EXPECT_EQ(m.GetInt(ctx, "t.d", -1), 5);
    EXPECT_EQ(m.GetString(ctx, "t.none", "fb"), "fb");
    EXPECT_EQ(m.GetStoredOK(ctx, "t.none"), std::nullopt);
  }
  // One load for t.d and one for t.none across ten rounds. GetStoredOK adds none, because it
  // shares the absence that GetString has just remembered.
  EXPECT_EQ(fake->loads, loads + 2);
  loads = fake->loads;
  for (int i = 0; i < 10; ++i) {
    EXPECT_EQ(m.GetExplicitOK(ctx, "t.d"), std::nullopt);
    EXPECT_EQ(m.GetExplicit(ctx, "t.other", "fb"), "fb");
  }
  // Ten rounds of two explicit reads make 20 loads, although both keys were known to be absent
  // after the first round.
  EXPECT_EQ(fake->loads, loads + 20);
  clock.Advance(kCacheTTL);
  EXPECT_EQ(m.GetInt(ctx, "t.d", -1), 5);
  EXPECT_EQ(m.GetInt(ctx, "t.d", -1), 5);
  // 20 explicit loads plus one: the first GetInt after the expiry reads the table, and the second
  // is served from what that read cached.
  EXPECT_EQ(fake->loads, loads + 21) << "read again once the entry expired";

  // A set value is served without a read; an unset one falls to its default without one too.
  loads = fake->loads;
  ASSERT_TRUE(m.Set(ctx, "t.d", 6, "api"));
  EXPECT_EQ(m.GetInt(ctx, "t.d", -1), 6);
  EXPECT_EQ(fake->loads, loads);
  EXPECT_EQ(m.GetExplicitOK(ctx, "t.d"), 6);
  ASSERT_TRUE(m.Unset(ctx, "t.d"));
  // Unset leaves the absence in the cache and does not merely drop the entry, so falling back to
  // the default costs no load. The total of 2 below is made up of the two explicit reads.
  EXPECT_EQ(m.GetInt(ctx, "t.d", -1), 5);
  EXPECT_EQ(m.GetExplicitOK(ctx, "t.d"), std::nullopt);
  EXPECT_EQ(fake->loads, loads + 2);
}

TEST(ManagerFailureTest, UncertainAbsencesAreNotCached) {
  auto fake = testing_backends::NewFakeTable();
  auto cipher = secret::Cipher::FromKey(kKey);
  ASSERT_TRUE(cipher);
  SimulatedClock clock;
  Manager m(testing_backends::NewFakeStore(fake), cipher->get(), ManagerOptions{.clock = &clock});
  Context ctx = Context::Background();

  // A failed read is no answer about the row.
  fake->fail_with = Error("connection lost");
  EXPECT_EQ(m.GetString(ctx, "t.k", "fb"), "fb");
  fake->fail_with.reset();
  // The row appears without the clock moving or an Invalidate. If the failed read had been
  // remembered as "no row", the next look-up would still give the fallback.
  fake->rows["t.k"] = StoredRow{"t.k", R"({"v":"stored"})", "string", "api", false, {}};
  EXPECT_EQ(m.GetString(ctx, "t.k", "fb"), "stored");

  // A cancelled read neither.
  auto [cancelled, cancel] = WithCancel(ctx);
  cancel();
  // The fake table ignores the context and has no row at this point, so the manager must not take
  // an empty answer under a cancelled context as a lasting absence.
  EXPECT_EQ(m.GetString(cancelled, "t.c", "fb"), "fb");
  fake->rows["t.c"] = StoredRow{"t.c", R"({"v":"stored"})", "string", "api", false, {}};
  EXPECT_EQ(m.GetString(ctx, "t.c", "fb"), "stored");

  // Vault entries are written by the vault itself: their absence is never remembered.
  EXPECT_EQ(m.GetString(ctx, "secret.x", "fb"), "fb");
  fake->rows["secret.x"] = StoredRow{"secret.x", R"({"v":"s"})", "string", "secret", true, {}};
  EXPECT_EQ(m.GetString(ctx, "secret.x", "fb"), "s");
}

// The vault writes its rows itself: a secret it stores is seen by the manager's next look-up,
// also after the manager looked the key up while it was unset.
class VaultWriteTest : public testing::TestWithParam<db::Engine> {};

// Runs on the real engines only, because the vault takes a database and not a Store.
TEST_P(VaultWriteTest, SecretsStoredByTheVaultAreSeenAtTheNextLookUp) {
  auto database = db::testing::OpenTempResult(GetParam());
  ASSERT_TRUE(database) << database.error().message();
  auto cipher = secret::Cipher::FromKey(kKey);
  ASSERT_TRUE(cipher);
  Manager m(std::make_unique<DatabaseStore>(database->get()), cipher->get());
  secret::Vault vault(database->get(), cipher->get());
  Context ctx = Context::Background();
  // The vault is given the bare name and the manager the full key, prefix included. Both must end
  // up at the same row.
  const std::string key = std::string(secret::kVaultKeyPrefix) + "llm.channel.1.api_key";
  // Looked up once while unset, so that a remembered absence would show as "fb" after the vault's
  // first write.
  EXPECT_EQ(m.GetString(ctx, key, "fb"), "fb");
  ASSERT_TRUE(vault.Set(ctx, "llm.channel.1.api_key", "sk-first"));
  EXPECT_EQ(m.GetString(ctx, key, "fb"), "sk-first");
  ASSERT_TRUE(vault.Set(ctx, "llm.channel.1.api_key", "sk-second"));
  // The row had been found with "sk-first" just before, so a found vault entry must not be served
  // stale either. No Invalidate is called in between.
  EXPECT_EQ(m.GetString(ctx, key, "fb"), "sk-second");
  EXPECT_EQ(m.GetStoredOK(ctx, key), "sk-second");
}

INSTANTIATE_TEST_SUITE_P(Engines, VaultWriteTest, testing::ValuesIn(db::testing::Engines()),
                         [](const auto& info) { return db::testing::EngineName(info); });

// Leading blanks and a sign are accepted, and trailing text is ignored once a number has been
// read. ".5" has no leading digits, so it is 0.5 as a float but no integer at all. "1e999" reads
// as the integer 1, while its float value would be infinite and gives the fallback.
TEST(ConversionTest, Texts) {
  struct Case {
    const char* text;
    // Empty means that the text has no such value and the fallback is expected.
    std::optional<int64_t> as_int;
    std::optional<double> as_float;
  } cases[] = {
      {"42", 42, 42},
      {"  +7 ", 7, 7},
      {"\t-0012", -12, -12},
      {"9223372036854775807", INT64_MAX, 9223372036854775807.0},
      {"-9223372036854775808", INT64_MIN, -9223372036854775808.0},
      {"9223372036854775808", std::nullopt, 9223372036854775808.0},
      {"3.25e2xyz", 3, 325},
      {".5", std::nullopt, 0.5},
      {"-", std::nullopt, std::nullopt},
      {"abc", std::nullopt, std::nullopt},
      {"", std::nullopt, std::nullopt},
      {"nan", std::nullopt, std::nullopt},
      {"1e999", 1, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    // -99 is not the result of any case in the table, so a fallback cannot be mistaken for a
    // parsed number.
    EXPECT_EQ(ToInt(json(c.text), -99), c.as_int.value_or(-99));
    EXPECT_EQ(ToFloat(json(c.text), -99), c.as_float.value_or(-99));
  }
}

TEST(ConversionTest, NonTexts) {
  // INT64_MAX is about 9.22e18, so 1e19 does not fit, and the fallback is returned in place of a
  // clamped or wrapped number.
  EXPECT_EQ(ToInt(json(1e19), -1), -1) << "out of int64 range";
  // The fraction is cut off towards zero; rounding would give -3.
  EXPECT_EQ(ToInt(json(-2.9), -1), -2);
  EXPECT_EQ(ToInt(json(true), -1), -1);
  // 2^63 is one more than INT64_MAX, so this is the smallest unsigned value that must be refused.
  EXPECT_EQ(ToInt(json(uint64_t{1} << 63), -1), -1);
  EXPECT_EQ(ToFloat(json(false), -1), -1);
  EXPECT_EQ(ToFloat(json::object(), -1), -1);
  EXPECT_TRUE(ToBool(json(uint64_t{3}), false));
  EXPECT_FALSE(ToBool(json(0.0), true));
  // An array has no truth value, so the fallback is returned, whether or not the array is empty.
  EXPECT_TRUE(ToBool(json::array(), true));
  EXPECT_EQ(ToStr(json(30.0), ""), "30");
  EXPECT_EQ(ToStr(json(0.7), ""), "0.7");
  // Larger floats come out in exponent form with at least two exponent digits, while 30.0 above
  // loses its fraction part altogether.
  EXPECT_EQ(ToStr(json(1234567.0), ""), "1.234567e+06");
  EXPECT_EQ(ToStr(json(false), ""), "false");
  // The braces build an array here: nlohmann::json makes an object of a list only when each
  // element is a pair that starts with a string.
  EXPECT_EQ(ToStr(json({1, "a"}), ""), R"([1,"a"])");
}

// These are the names that fill value_type when a default is registered without one. 1.0 stays
// "number" even though it is whole, because the type follows how the value is held and not its
// size.
TEST(ConversionTest, InferType) {
  EXPECT_EQ(InferType(true), "boolean");
  EXPECT_EQ(InferType(-1), "integer");
  EXPECT_EQ(InferType(uint64_t{1}), "integer");
  EXPECT_EQ(InferType(1.0), "number");
  EXPECT_EQ(InferType("s"), "string");
  EXPECT_EQ(InferType(json::object()), "json");
  EXPECT_EQ(InferType(json::array()), "json");
  EXPECT_EQ(InferType(nullptr), "json");
}

}  // namespace
}  // namespace mavrel::config
