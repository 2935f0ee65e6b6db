// Plug-in storage over the bus on both engines: the limits and paging as one table, entries
// kept apart per plug-in, and puts of two connections of one plug-in against a quota.
#include <filesystem>
#include <fstream>
#include <thread>

#include <soci/soci.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "src/base/json.h"
#include "src/db/testing.h"
#include "src/models/plugin.h"
#include "src/models/rows.h"
#include "src/plugins/manager.h"
#include "src/plugins/storage_bus.h"
#include "tests/host/bus_fixture.h"

namespace mavrel::plugins {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using ::testing::StartsWith;

// Every TEST_P runs once per engine on a fresh database. Requests go through the bus, while Seed
// and some tests touch the table directly.
class StorageBusTest : public testhost::BusFixture,
                       public ::testing::WithParamInterface<db::Engine> {
 protected:
  void SetUp() override {
    BusFixture::SetUp();
    database_ = db::testing::OpenTemp(GetParam());
    ASSERT_NE(database_, nullptr);
    storage_ = std::make_unique<PluginStorage>(database_.get());
    RegisterStorageBusHandlers(server_.get(), storage_.get());
  }
  void TearDown() override {
    // The base is torn down before the storage that its handlers point to. The database outlives
    // both, as it is released with the members.
    BusFixture::TearDown();
    storage_.reset();
  }
  // Writes rows straight into the table (for quotas that take many entries to reach).
  void Seed(const std::string& plugin, const std::string& ns, int n, const std::string& value_text) {
    // All rows go in through one transaction, which saves a commit per row and leaves nothing
    // behind if an insert fails. The storage object is bypassed, so it is not told about these
    // rows.
    ASSERT_TRUE(database_->Transaction([&](soci::session& s) -> Status {
      for (int i = 0; i < n; ++i) {
        // `value_text` must already be JSON text, as it is stored unencoded. Zero padding makes
        // text order equal number order: k00099 sorts right before k00100.
        models::PluginStorageEntry e{.plugin_id = plugin, .namespace_ = ns,
                                     .key = fmt::format("k{:05d}", i), .value = value_text};
        models::Row r = models::PluginStorageEntry::Schema().ToRow(e);
        MAVREL_RETURN_IF_ERROR(
            models::InsertRow(s, models::PluginStorageEntry::Schema().table(), r));
      }
      return OK();
    }));
  }
  std::unique_ptr<db::Database> database_;
  std::unique_ptr<PluginStorage> storage_;
};

// A JSON text value whose compact encoding is exactly `bytes` long.
json TextOfEncodedSize(size_t bytes) { return json(std::string(bytes - 2, 'v')); }

TEST_P(StorageBusTest, KeysNamespacesAndValues) {
  auto& p = Start("store-a");
  const std::string ok_key(512, 'k');
  const std::string long_key(513, 'k');
  // `what` only labels a failure; the outcome is judged by `want`.
  struct Case {
    const char* what;
    json params;
    std::string want;  // "ok" or "<code>|<message>"
  };
  const std::string v = "VALIDATION_ERROR|VALIDATION_ERROR: ";
  // The limit applies to the encoded value: TextOfEncodedSize(1048576) is 1048574 letters and two
  // quotes, just allowed. The accepted puts also leave the entries that the reads below expect, so
  // their keys and namespaces matter.
  const Case cases[] = {
      {"512-byte key", {{"key", ok_key}, {"value", 1}}, "ok"},
      {"513-byte key", {{"key", long_key}, {"value", 1}}, v + "key exceeds 512 bytes"},
      {"empty key", {{"key", ""}, {"value", 1}}, v + "key is required"},
      {"value of 1 MiB", {{"key", "big"}, {"value", TextOfEncodedSize(1048576)}}, "ok"},
      {"one byte more", {{"key", "big2"}, {"value", TextOfEncodedSize(1048577)}},
       v + "value exceeds 1048576 bytes"},
      {"namespace of blanks", {{"namespace", "   "}, {"key", "n"}, {"value", "d"}}, "ok"},
      {"namespace with a slash", {{"namespace", "a/b"}, {"key", "n"}},
       v + "namespace may contain only letters, digits, '.', '_', and '-'"},
      {"namespace not ASCII", {{"namespace", "caf\xc3\xa9"}, {"key", "n"}},
       v + "namespace may contain only letters, digits, '.', '_', and '-'"},
      {"namespace of 129 bytes", {{"namespace", std::string(129, 'n')}, {"key", "n"}},
       v + "namespace exceeds 128 bytes"},
      {"no value stores null", {{"namespace", "x"}, {"key", "nothing"}}, "ok"},
      {"key with a blank", {{"namespace", "x"}, {"key", " nothing"}, {"value", 2}}, "ok"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    json ans = HostCall(p, "plugin.storage.put", c.params);
    if (c.want == "ok") {
      EXPECT_EQ(Ok(ans)["stored"], true);
    } else {
      EXPECT_EQ(Err(ans), c.want);
    }
  }
  // The namespace of blanks was stored as "default", which is also what a request without a
  // namespace reads.
  json got = Ok(HostCall(p, "plugin.storage.get", {{"key", "n"}}));
  EXPECT_EQ(got["entry"]["namespace"], "default");
  EXPECT_EQ(got["entry"]["value"], "d");
  got = Ok(HostCall(p, "plugin.storage.get", {{"namespace", "x"}, {"key", "nothing"}}));
  EXPECT_EQ(got["found"], true);
  // A stored null is found with a null value, whereas an absent key gives found false and a null
  // entry.
  EXPECT_TRUE(got["entry"]["value"].is_null());
  // Keys are not trimmed: " nothing" and "nothing" are two entries with their own values.
  EXPECT_EQ(Ok(HostCall(p, "plugin.storage.get", {{"namespace", "x"}, {"key", " nothing"}}))
                ["entry"]["value"],
            2);
  EXPECT_EQ(Ok(HostCall(p, "plugin.storage.get", {{"key", "absent"}})),
            (json{{"found", false}, {"entry", nullptr}}));

  // Replacing keeps created_at and moves updated_at; another plug-in sees nothing of it.
  json first = Ok(HostCall(p, "plugin.storage.put", {{"key", "t"}, {"value", 1}}))["entry"];
  // Lets the clock move on, so that the two updated_at values cannot come out equal.
  std::this_thread::sleep_for(std::chrono::milliseconds(5));
  json second = Ok(HostCall(p, "plugin.storage.put", {{"key", "t"}, {"value", 2}}))["entry"];
  EXPECT_EQ(second["created_at"], first["created_at"]);
  EXPECT_NE(second["updated_at"], first["updated_at"]);
  EXPECT_EQ(std::string(second["updated_at"]).back(), 'Z');
  auto& other = Start("store-b");
  EXPECT_EQ(Ok(HostCall(other, "plugin.storage.get", {{"key", "t"}}))["found"], false);
  // Deleting what the plug-in does not have is an ordinary answer, and it leaves the other
  // plug-in's entry alone, as the next line shows.
  EXPECT_EQ(Ok(HostCall(other, "plugin.storage.delete", {{"key", "t"}})), (json{{"deleted", false}}));
  EXPECT_EQ(Ok(HostCall(p, "plugin.storage.delete", {{"key", "t"}})), (json{{"deleted", true}}));

  // An unbound connection is refused.
  auto& anon = Start("", "", "no-hello");
  EXPECT_EQ(Err(HostCall(anon, "plugin.storage.get", {{"key", "t"}})),
            "UNAUTHORIZED|UNAUTHORIZED: identified plugin connection is required");
}

// Frames carry valid UTF-8 only, so the UTF-8 check is reached in-process.
TEST(StorageKeyTest, Utf8IsCheckedBeforeTheLength) {
  // The key breaks both rules, with 600 bytes and a byte that UTF-8 does not allow, so the message
  // shows which check runs first.
  std::string bad(600, 'k');
  bad[10] = '\xff';
  auto st = ValidateStorageKeyText(bad);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "VALIDATION_ERROR: key must be valid UTF-8");
  // A leading blank is part of the key and no reason to refuse it.
  EXPECT_TRUE(ValidateStorageKeyText(" lead"));
}

TEST_P(StorageBusTest, QuotasOfEntriesAndTotalSize) {
  auto& p = Start("quota");
  // Fills the entry quota exactly. The put that follows uses another namespace and is still
  // refused, so the limit covers the plug-in as a whole.
  Seed("quota", "bulk", 10000, "1");
  EXPECT_EQ(Err(HostCall(p, "plugin.storage.put", {{"key", "new"}, {"value", 1}})),
            "OVERLOADED|OVERLOADED: plugin storage entry limit reached (10000)");
  // Replacing adds no entry, so it works even at the limit.
  EXPECT_EQ(Ok(HostCall(p, "plugin.storage.put",
                        {{"namespace", "bulk"}, {"key", "k00001"}, {"value", "replaced"}}))["stored"],
            true);

  // Paging over many entries: limit 0 gives 100, 1000 gives 500; the cursor is exclusive.
  json page = Ok(HostCall(p, "plugin.storage.list", {{"namespace", "bulk"}, {"limit", 0}}));
  EXPECT_EQ(page["entries"].size(), 100u);
  // The cursor is the last key of the page, so 100 entries from k00000 end at k00099.
  EXPECT_EQ(page["next_cursor"], "k00099");
  page = Ok(HostCall(p, "plugin.storage.list",
                     {{"namespace", "bulk"}, {"limit", 1000}, {"cursor", "k00099"}}));
  ASSERT_EQ(page["entries"].size(), 500u);
  EXPECT_EQ(page["entries"][0]["key"], "k00100");
  // Starting after k00099, 500 entries run from k00100 to k00599.
  EXPECT_EQ(page["next_cursor"], "k00599");
  // A cursor is checked by the same rules as a key, so 513 bytes are one too many.
  EXPECT_EQ(Err(HostCall(p, "plugin.storage.list", {{"cursor", std::string(513, 'c')}})),
            "VALIDATION_ERROR|VALIDATION_ERROR: invalid cursor: key exceeds 512 bytes");

  // The total: 64 values of exactly 1 MiB fill 64 MiB; growing fails, shrinking works.
  auto& q = Start("total");
  // Seed stores text as it is, so the value is encoded here, quotes included, to make each row
  // exactly 1048576 bytes.
  const std::string mib = mavrel::json::Marshal(TextOfEncodedSize(1048576));
  Seed("total", "big", 64, mib);
  // 64 times 1048576 is 67108864, so even a value of one byte goes over.
  EXPECT_EQ(Err(HostCall(q, "plugin.storage.put", {{"key", "one-more"}, {"value", 1}})),
            "OVERLOADED|OVERLOADED: plugin storage exceeds 67108864 total bytes");
  // Replacing a value with one of the same size keeps the total at the limit, not over it.
  EXPECT_EQ(Ok(HostCall(q, "plugin.storage.put",
                        {{"namespace", "big"}, {"key", "k00001"},
                         {"value", TextOfEncodedSize(1048576)}}))["stored"],
            true);
  // "small" encodes to 7 bytes and frees 1048569, which leaves ample room for the one-byte value
  // put next.
  EXPECT_EQ(Ok(HostCall(q, "plugin.storage.put",
                        {{"namespace", "big"}, {"key", "k00000"}, {"value", "small"}}))["stored"],
            true);
  EXPECT_EQ(Ok(HostCall(q, "plugin.storage.put", {{"key", "fits-now"}, {"value", 1}}))["stored"],
            true);
  // A page stops at the size budget: eleven of the 1 MiB values fit in 12 MiB.
  page = Ok(HostCall(q, "plugin.storage.list", {{"namespace", "big"}, {"limit", 500}}));
  // The 7-byte value and eleven full ones make 11534343 bytes. One more would give 12582919, over
  // the budget of 12582912.
  ASSERT_EQ(page["entries"].size(), 12u);  // the shrunk first value leaves room for one more
  // A page cut short by size still names its last key, so the next request can carry on from
  // there.
  EXPECT_EQ(page["next_cursor"], page["entries"].back()["key"]);
}

TEST_P(StorageBusTest, SmallPagesAndConcurrentPutsOfOnePlugIn) {
  // Two processes identify as the same plug-in, so they share one set of entries and one quota.
  auto& a = Start("shared-id");
  auto& b = Start("shared-id");
  // Stored out of order on purpose: the listing must return them sorted by key. They also count as
  // three entries in the quota race below.
  for (const char* k : {"c", "a", "b"}) {
    Ok(HostCall(a, "plugin.storage.put", {{"namespace", "p"}, {"key", k}, {"value", k}}));
  }
  json page = Ok(HostCall(b, "plugin.storage.list", {{"namespace", "p"}, {"limit", 2}}));
  ASSERT_EQ(page["entries"].size(), 2u);
  EXPECT_EQ(page["entries"][0]["key"], "a");
  EXPECT_EQ(page["next_cursor"], "b");
  page = Ok(HostCall(b, "plugin.storage.list", {{"namespace", "p"}, {"limit", 2}, {"cursor", "b"}}));
  ASSERT_EQ(page["entries"].size(), 1u);
  // An empty cursor marks the end; the page before it was cut by its limit and gave "b".
  EXPECT_EQ(page["next_cursor"], "");
  EXPECT_EQ(Ok(HostCall(b, "plugin.storage.list", {{"namespace", "none"}})),
            (json{{"entries", json::array()}, {"next_cursor", ""}}));

  // 9,995 entries and two connections racing with five new keys each: exactly five get in.
  Seed("shared-id", "bulk", 9992, "0");
  // The 9992 seeded rows and the three above make 9995. The counters are atomic because both
  // threads raise them.
  std::atomic<int> stored{0}, refused{0};
  // The prefixes keep the ten keys distinct, so each put needs a place of its own. An error other
  // than OVERLOADED raises neither counter, and the sums below would then fail.
  auto racer = [&](testplugins::BusPeer* peer, const std::string& prefix) {
    for (int i = 0; i < 5; ++i) {
      json ans = HostCall(*peer, "plugin.storage.put",
                          {{"key", prefix + std::to_string(i)}, {"value", i}});
      if (ans.value("kind", "") == "RESPONSE") {
        ++stored;
      } else if (Err(ans).starts_with("OVERLOADED|")) {
        ++refused;
      }
    }
  };
  std::thread t1(racer, &a, "a");
  std::thread t2(racer, &b, "b");
  // Both threads hold references to locals of this test, so they are joined before the counters
  // are read and before anything goes out of scope.
  t1.join();
  t2.join();
  EXPECT_EQ(stored.load(), 5);
  EXPECT_EQ(refused.load(), 5);
  long long rows = 0;
  ASSERT_TRUE(database_->With([&](soci::session& s) -> Status {
    // Counted in the table itself, so the result does not rest on the storage's own idea of its
    // size: 9995 plus 5.
    s << "SELECT COUNT(*) FROM plugin_storage WHERE plugin_id = 'shared-id'", soci::into(rows);
    return OK();
  }));
  EXPECT_EQ(rows, 10000);
}

// The quota stays exact across replacing, deleting, refused puts and rows written or removed
// by something other than the storage subjects (another connection, a reset of the table).
TEST_P(StorageBusTest, QuotaEdgesStayExactAcrossWritesOfEveryKind) {
  const std::string entry_limit = "OVERLOADED|OVERLOADED: plugin storage entry limit reached (10000)";
  const std::string byte_limit = "OVERLOADED|OVERLOADED: plugin storage exceeds 67108864 total bytes";
  const std::string mib = mavrel::json::Marshal(TextOfEncodedSize(1048576));
  // The steps of a list build on each other. One that goes wrong can make later ones fail as well,
  // so the first failure is the one to look at.
  struct Step {
    const char* what;
    const char* op;  // "put", "delete", "seed" (one row beside the bus), "drop" (a table row)
    json params;
    std::string want;  // "ok", "deleted", "missing" or "<code>|<message>"
  };
  // A failed ASSERT in here leaves only this lambda: the rest of the list is skipped, but the test
  // goes on with the next one.
  auto run = [&](testplugins::BusPeer& p, const std::string& plugin, const std::vector<Step>& steps) {
    for (const Step& st : steps) {
      SCOPED_TRACE(std::string(plugin) + ": " + st.what);
      const std::string op = st.op;
      // Writes through the database, past the storage object, in namespace "side". The value is
      // raw JSON text, so "7" takes one byte.
      if (op == "seed") {
        ASSERT_TRUE(database_->With([&](soci::session& s) -> Status {
          models::PluginStorageEntry e{.plugin_id = plugin, .namespace_ = "side",
                                       .key = st.params["key"], .value = st.params["value"]};
          models::Row r = models::PluginStorageEntry::Schema().ToRow(e);
          return models::InsertRow(s, models::PluginStorageEntry::Schema().table(), r);
        }));
        continue;
      }
      // Matches the key in every namespace of the plug-in and does not check that a row was there,
      // so the key in the step must be right.
      if (op == "drop") {
        ASSERT_TRUE(database_->With([&](soci::session& s) -> Status {
          MAVREL_RETURN_IF_ERROR(
              models::Exec(s, "DELETE FROM plugin_storage WHERE plugin_id = ? AND \"key\" = ?",
                           {plugin, std::string(st.params["key"])}));
          return OK();
        }));
        continue;
      }
      json ans = HostCall(p, "plugin.storage." + op, st.params);
      if (st.want == "ok") {
        EXPECT_EQ(Ok(ans)["stored"], true);
      } else if (st.want == "deleted" || st.want == "missing") {
        // Both outcomes are successful answers; they differ only in the flag.
        EXPECT_EQ(Ok(ans)["deleted"], st.want == "deleted");
      } else {
        EXPECT_EQ(Err(ans), st.want);
      }
    }
  };

  // Entries: 9,998 rows, then the last two places. A change beside the bus comes right after
  // a put that succeeded, when the storage could still rely on what that put left.
  auto& count = Start("edge-count");
  Seed("edge-count", "bulk", 9998, "1");
  // Traced in rows: a and b bring 9998 to 10000, so c is refused until a is deleted. Dropping
  // k00000 leaves 9999 and lets d in; deleting d frees that place, the side row takes it, and e is
  // refused. The puts just before each outside change matter, since a count kept from them would
  // be out of date by one.
  run(count, "edge-count",
      {
          {"a new key", "put", {{"key", "a"}, {"value", 1}}, "ok"},
          {"replacing it takes no second place", "put", {{"key", "a"}, {"value", 2}}, "ok"},
          {"the last place", "put", {{"key", "b"}, {"value", 1}}, "ok"},
          {"one over", "put", {{"key", "c"}, {"value", 1}}, entry_limit},
          {"replacing at the limit", "put", {{"key", "b"}, {"value", 3}}, "ok"},
          {"deleting frees a place", "delete", {{"key", "a"}}, "deleted"},
          {"which a new key takes", "put", {{"key", "c"}, {"value", 1}}, "ok"},
          {"full again", "put", {{"key", "d"}, {"value", 1}}, entry_limit},
          {"deleting a missing key frees nothing", "delete", {{"key", "zz"}}, "missing"},
          {"still full", "put", {{"key", "d"}, {"value", 1}}, entry_limit},
          {"a replacement at the limit", "put", {{"key", "c"}, {"value", 2}}, "ok"},
          {"then a row removed beside the bus", "drop", {{"key", "k00000"}}, ""},
          {"frees a place", "put", {{"key", "d"}, {"value", 1}}, "ok"},
          {"deleted again", "delete", {{"key", "d"}}, "deleted"},
          {"a replacement one below the limit", "put", {{"key", "c"}, {"value", 3}}, "ok"},
          {"then a row added beside the bus", "seed", {{"key", "side-1"}, {"value", "1"}}, ""},
          {"takes the last place", "put", {{"key", "e"}, {"value", 1}}, entry_limit},
          {"a replacement at the limit once more", "put", {{"key", "c"}, {"value", 4}}, "ok"},
      });

  // Bytes: 63 values of 1 MiB leave exactly 1 MiB.
  auto& bytes = Start("edge-bytes");
  // 63 times 1048576 is 66060288, which leaves 1048576 of the 67108864 bytes.
  Seed("edge-bytes", "big", 63, mib);
  // x fills the rest, and shrinking it to 1048575 frees one byte for y. Changing y from 1 to 12
  // needs a second byte and is refused, while 2 still fits. Dropping k00000 makes room for z.
  // Deleting y frees a byte that the side row takes, so w is refused until that row is dropped.
  run(bytes, "edge-bytes",
      {
          {"up to the limit exactly", "put", {{"key", "x"}, {"value", TextOfEncodedSize(1048576)}}, "ok"},
          {"one byte over", "put", {{"key", "y"}, {"value", 1}}, byte_limit},
          {"shrinking by one byte", "put", {{"key", "x"}, {"value", TextOfEncodedSize(1048575)}}, "ok"},
          {"that byte is free", "put", {{"key", "y"}, {"value", 1}}, "ok"},
          {"growing a replaced value past the limit", "put", {{"key", "y"}, {"value", 12}}, byte_limit},
          {"the refused value was not counted", "put", {{"key", "y"}, {"value", 2}}, "ok"},
          {"then a value removed beside the bus", "drop", {{"key", "k00000"}}, ""},
          {"frees its bytes", "put", {{"key", "z"}, {"value", TextOfEncodedSize(1048576)}}, "ok"},
          {"full again", "put", {{"key", "w"}, {"value", 1}}, byte_limit},
          {"deleting frees its byte", "delete", {{"key", "y"}}, "deleted"},
          {"a replacement one byte below the limit", "put",
           {{"key", "x"}, {"value", TextOfEncodedSize(1048575)}}, "ok"},
          {"then a value added beside the bus", "seed", {{"key", "side-1"}, {"value", "7"}}, ""},
          {"takes that byte", "put", {{"key", "w"}, {"value", 1}}, byte_limit},
          {"removed again", "drop", {{"key", "side-1"}}, ""},
          {"the byte is free", "put", {{"key", "w"}, {"value", 3}}, "ok"},
      });

  // A reset of the whole table right after a put at the byte limit frees both plug-ins.
  ASSERT_TRUE(database_->With([&](soci::session& s) -> Status {
    MAVREL_RETURN_IF_ERROR(models::Exec(s, "DELETE FROM plugin_storage"));
    return OK();
  }));
  // A full 1 MiB fits only if the total is taken afresh, as the plug-in stood at its byte limit
  // before the reset.
  run(bytes, "edge-bytes",
      {{"after a reset", "put", {{"key", "w"}, {"value", TextOfEncodedSize(1048576)}}, "ok"}});
  // This key was refused earlier for lack of a place, so its success shows that the entry count
  // was renewed too.
  run(count, "edge-count", {{"after a reset", "put", {{"key", "e"}, {"value", 1}}, "ok"}});
}

// Names each run after its engine, so a failure shows at once which database it belongs to.
INSTANTIATE_TEST_SUITE_P(Engines, StorageBusTest, ::testing::ValuesIn(db::testing::Engines()),
                         [](const auto& info) { return db::testing::EngineName(info); });

// The manager installs the subjects on its bus, and the grant decides who reaches them.
TEST(StorageManagerTest, ManagerWithBusServesStorage) {
  // Works without the fixture, as the manager has to install the handlers itself. The process id
  // keeps parallel runs apart.
  fs::path root = fs::temp_directory_path() / ("storage-mgr-" + std::to_string(::getpid()));
  fs::remove_all(root);
  fs::create_directories(root / "keeper");
  std::ofstream(root / "keeper/manifest.json")
      << R"({"id":"keeper","trust":"builtin","capabilities":{"wants":["plugin.storage.*"]}})";
  auto database = db::testing::OpenTemp(db::Engine::kSQLite);
  auto server = pluginbus::Server::New();
  // The manager gets plain pointers to the database and the server, both owned by this test, so
  // they must be created before it.
  auto manager = Manager::New({.database = database.get(), .bus = server.get()});
  ASSERT_TRUE(manager->ScanAndRegister({root.string()}));
  // The id has to match the one in the manifest, which is where the grant for the storage subjects
  // comes from.
  auto peer = testplugins::StartBusPeer({"normal", "--id", "keeper", "--caps", "plugin.storage.*"},
                                        "keeper");
  ASSERT_TRUE(peer);
  server->AttachConn(Context::Background(), peer->conn);
  // Limits the wait for the hello, so a peer that stays silent fails the test after 20 seconds
  // instead of hanging it.
  auto [ctx, cancel] = WithTimeout(Context::Background(), std::chrono::seconds(20));
  ASSERT_TRUE(peer->conn->WaitHello(ctx));
  cancel();
  // The value is the array [1,2], which has to come back as JSON and not as its text.
  json ans = testhost::BusFixture::HostCall(*peer, "plugin.storage.put", {{"key", "k"}, {"value", {1, 2}}});
  EXPECT_EQ(ans["result"]["entry"]["value"], (json{1, 2}));
  // This subject lies outside plugin.storage.*, so the request must end in an error.
  ans = testhost::BusFixture::HostCall(*peer, "plugin.config.update", json::object());
  EXPECT_EQ(ans.value("kind", ""), "ERROR");  // not granted
  (void)peer->conn->Close();
  // The peer is ended before the server goes away, and the wait collects the child so that no
  // zombie process is left.
  peer->process->Kill();
  peer->process->Wait();
  // The server goes before the manager, which installed subjects on it, so no request can reach
  // them once the manager is gone. The database is released last, at the end of the scope.
  server.reset();
  manager.reset();
  fs::remove_all(root);
}

}  // namespace
}  // namespace mavrel::plugins
