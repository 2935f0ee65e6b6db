#include "src/applications/manager.h"

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "src/base/temp_dir.h"
#include "src/db/database.h"
#include "src/db/testing.h"
#include "src/logging/log_capture.h"
#include "src/models/application.h"
#include "src/models/record.h"

namespace mavrel::applications {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// Two roots on disk ("builtin" first, "user" second) and helpers to put packages into them.
class CatalogueFixture {
 public:
  CatalogueFixture() {
    fs::create_directories(builtin());
    fs::create_directories(user());
  }
  fs::path builtin() const { return fs::path(tmp_.path()) / "builtin"; }
  fs::path user() const { return fs::path(tmp_.path()) / "user"; }

  void Put(const fs::path& root, const std::string& dir, const std::string& id,
           const std::string& name = "App") {
    fs::create_directories(root / dir);
    std::ofstream(root / dir / "application.json")
        << json{{"id", id}, {"name", name}, {"description", "does " + id},
                {"command", {"python3", "main.py"}}}
               .dump();
  }

  ManagerOptions Options(db::Database* database = nullptr) const {
    ManagerOptions o;
    o.db = database;
    o.roots = {{builtin().string(), "builtin"}, {user().string(), "user"}};
    o.user_root = user().string();
    return o;
  }

 private:
  TempDir tmp_;
};

std::vector<std::string> Names(const std::vector<Info>& infos) {
  std::vector<std::string> out;
  for (const auto& i : infos) out.push_back(i.id + "/" + i.name + "/" + i.source);
  return out;
}

TEST(ManagerScanTest, PrecedenceSkipsAndFailures) {
  CatalogueFixture f;
  f.Put(f.builtin(), "notes", "notes", "Builtin notes");
  f.Put(f.user(), "notes", "notes", "User notes");
  f.Put(f.builtin(), "a", "twin", "from a");
  f.Put(f.builtin(), "b", "twin", "from b");
  f.Put(f.builtin(), "notes.bak", "old", "backup");
  f.Put(f.builtin(), ".hidden", "hidden");
  fs::create_directories(f.builtin() / "empty");
  fs::create_directories(f.builtin() / "broken");
  std::ofstream(f.builtin() / "broken" / "application.json") << R"({"id":"broken"})";
  fs::create_directory_symlink(f.builtin() / "a", f.user() / "linked");
  std::ofstream(f.builtin() / "stray.txt") << "not a package";

  Manager m(f.Options());
  logging::LogCapture logs;
  ASSERT_TRUE(m.Scan(Context::Background()).has_value());
  EXPECT_EQ(Names(m.ListAll()),
            (std::vector<std::string>{"notes/User notes/user", "twin/from b/builtin"}));
  std::string text = logs.Text();
  EXPECT_NE(text.find("applications.scan_skip_backup_dir"), std::string::npos);
  EXPECT_NE(text.find("notes.bak"), std::string::npos);
  EXPECT_NE(text.find("applications.manifest_invalid"), std::string::npos);
  EXPECT_NE(text.find("name is required"), std::string::npos);
  EXPECT_NE(text.find("applications.scanned"), std::string::npos);

  // Removing the user copy brings the built-in one back.
  fs::remove_all(f.user() / "notes");
  ASSERT_TRUE(m.Scan(Context::Background()).has_value());
  EXPECT_EQ(Names(m.ListAll()),
            (std::vector<std::string>{"notes/Builtin notes/builtin", "twin/from b/builtin"}));
  ASSERT_TRUE(m.Lookup(" notes ").has_value());
  EXPECT_EQ(m.Lookup("notes")->path, (f.builtin() / "notes").string());

  // A missing root is no error; a root that names a file is, after the other roots were read.
  ManagerOptions o = f.Options();
  std::string file_root = (f.builtin() / "stray.txt").string();
  o.roots = {{(f.builtin() / "missing").string(), "x"}, {file_root, "x"},
             {f.builtin().string(), "builtin"}};
  Manager bad(o);
  auto st = bad.Scan(Context::Background());
  ASSERT_FALSE(st.has_value());
  EXPECT_TRUE(st.error().message().starts_with(file_root + ": ")) << st.error().message();
  EXPECT_EQ(bad.ListAll().size(), 2u);
}

TEST(ManagerRuntimeConfigTest, DefaultsAndSwitch) {
  struct Case {
    RuntimeConfig in;
    std::chrono::nanoseconds open, tool, ttl;
    int limit;
  } cases[] = {
      {{true, {}, {}, {}, 0}, std::chrono::seconds(30), std::chrono::seconds(120), {}, 5},
      {{true, -std::chrono::seconds(1), -std::chrono::seconds(1), -std::chrono::seconds(1), 51},
       std::chrono::seconds(30), std::chrono::seconds(120), -std::chrono::seconds(1), 5},
      {{true, std::chrono::seconds(3), std::chrono::seconds(4), std::chrono::seconds(5), 50},
       std::chrono::seconds(3), std::chrono::seconds(4), std::chrono::seconds(5), 50},
      {{true, {}, {}, {}, 1}, std::chrono::seconds(30), std::chrono::seconds(120), {}, 1},
  };
  CatalogueFixture f;
  f.Put(f.user(), "notes", "notes");
  Manager m(f.Options());
  ASSERT_TRUE(m.Scan(Context::Background()).has_value());
  for (const auto& c : cases) {
    m.ApplyRuntimeConfig(Context::Background(), c.in);
    RuntimeConfig got = m.CurrentRuntimeConfig();
    EXPECT_EQ(got.open_timeout, c.open);
    EXPECT_EQ(got.tool_timeout, c.tool);
    EXPECT_EQ(got.instance_ttl, c.ttl);
    EXPECT_EQ(got.default_limit, c.limit);
  }
  EXPECT_EQ(m.ListAll().size(), 1u);
  m.ApplyRuntimeConfig(Context::Background(), {.enabled = false});
  EXPECT_FALSE(m.IsEnabled());
  EXPECT_TRUE(m.ListAll().empty());
  EXPECT_TRUE(m.ListForChain("c1").empty());
  // Settings work while switched off.
  EXPECT_TRUE(m.GetSettings("notes").has_value());

  ManagerOptions off = f.Options();
  off.disabled = true;
  EXPECT_FALSE(Manager(off).IsEnabled());
}

TEST(ManagerSettingsTest, WithoutDatabaseLastUntilScan) {
  CatalogueFixture f;
  f.Put(f.user(), "notes", "notes");
  Manager m(f.Options());
  ASSERT_TRUE(m.Scan(Context::Background()).has_value());
  ASSERT_TRUE(m.Disable(Context::Background(), "notes").has_value());
  ASSERT_TRUE(m.UpdateSettingsConfig(Context::Background(), "notes", {{"a", 1}}).has_value());
  EXPECT_FALSE(m.GetSettings("notes")->enabled);
  ASSERT_TRUE(m.Scan(Context::Background()).has_value());
  auto s = m.GetSettings("notes");
  EXPECT_TRUE(s->enabled);
  EXPECT_EQ(s->config, json::object());
}

class ManagerStorageTest : public ::testing::TestWithParam<db::Engine> {};

TEST_P(ManagerStorageTest, SettingsRowsAndListing) {
  auto database = db::testing::OpenTemp(GetParam());
  ASSERT_NE(database, nullptr);
  CatalogueFixture f;
  f.Put(f.user(), "notes", "notes");
  f.Put(f.user(), "calc", "calc");
  Manager m(f.Options(database.get()));
  ASSERT_TRUE(m.Scan(Context::Background()).has_value());

  // The scan created a row per application.
  Status st = database->With([&](soci::session& s) -> Status {
    auto rows = models::List<models::ApplicationState>(s);
    if (!rows) return Fail(rows.error());
    EXPECT_EQ(rows->size(), 2u);
    for (const auto& r : *rows) EXPECT_TRUE(r.enabled) << r.application_id;
    return OK();
  });
  ASSERT_TRUE(st.has_value()) << st.error().message();

  ASSERT_TRUE(m.UpdateSettingsConfig(Context::Background(), "notes",
                                     {{"a", 1}, {"b", 3}, {"n", {{"x", 1}, {"y", 2}}}})
                  .has_value());
  auto merged = m.UpdateSettingsConfig(Context::Background(), " notes ",
                                       {{"a", 2}, {"n", {{"z", 3}}}, {"c", nullptr}});
  ASSERT_TRUE(merged.has_value());
  EXPECT_EQ(merged->config, (json{{"a", 2}, {"b", 3}, {"n", {{"z", 3}}}, {"c", nullptr}}));
  EXPECT_TRUE(merged->enabled);

  auto disabled = m.Disable(Context::Background(), "calc");
  ASSERT_TRUE(disabled.has_value());
  EXPECT_FALSE(disabled->enabled);
  EXPECT_EQ(Names(m.ListForChain("c1")), std::vector<std::string>{"notes/App/user"});
  auto all = m.ListAll();
  ASSERT_EQ(all.size(), 2u);
  EXPECT_FALSE(all[0].is_enabled);
  EXPECT_FALSE(all[0].ToJSON().contains("config"));
  EXPECT_EQ(all[1].ToJSON()["config"]["a"], 2);

  // A fresh manager over the same rows sees the stored settings.
  Manager again(f.Options(database.get()));
  ASSERT_TRUE(again.Scan(Context::Background()).has_value());
  EXPECT_FALSE(again.GetSettings("calc")->enabled);
  EXPECT_EQ(again.GetSettings("notes")->config["b"], 3);
  auto enabled = again.Enable(Context::Background(), "calc");
  ASSERT_TRUE(enabled.has_value());
  EXPECT_TRUE(enabled->enabled);

  for (auto r : {again.GetSettings("nope"), again.Enable(Context::Background(), "nope"),
                 again.Disable(Context::Background(), "nope"),
                 again.UpdateSettingsConfig(Context::Background(), "nope", json::object())}) {
    ASSERT_FALSE(r.has_value());
    EXPECT_TRUE(Is(r.error(), kErrApplicationNotFound));
  }
  EXPECT_FALSE(again.UpdateSettingsConfig(Context::Background(), "notes", json::array()));
}

TEST_P(ManagerStorageTest, UnreadableStoredConfigFailsScanAndKeepsCatalogue) {
  auto database = db::testing::OpenTemp(GetParam());
  ASSERT_NE(database, nullptr);
  CatalogueFixture f;
  f.Put(f.user(), "notes", "notes");
  Manager m(f.Options(database.get()));
  ASSERT_TRUE(m.Scan(Context::Background()).has_value());
  Status st = database->With([&](soci::session& s) -> Status {
    models::ApplicationState row;
    row.application_id = "calc";
    row.config = "[1,2]";
    return models::Insert(s, row);
  });
  ASSERT_TRUE(st.has_value()) << st.error().message();
  f.Put(f.user(), "calc", "calc");
  auto scan = m.Scan(Context::Background());
  ASSERT_FALSE(scan.has_value());
  EXPECT_TRUE(scan.error().message().starts_with("decode application calc settings: "))
      << scan.error().message();
  EXPECT_EQ(Names(m.ListAll()), std::vector<std::string>{"notes/App/user"});
}

INSTANTIATE_TEST_SUITE_P(Engines, ManagerStorageTest, ::testing::ValuesIn(db::testing::Engines()),
                         [](const auto& info) { return db::testing::EngineName(info); });

}  // namespace
}  // namespace mavrel::applications
