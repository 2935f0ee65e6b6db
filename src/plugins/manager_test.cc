#include "src/plugins/manager.h"

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "src/db/testing.h"
#include "src/plugins/manifest.h"

namespace mavrel::plugins {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// An in-process plug-in whose start can be made to fail for a given configuration.
class FakePlugin : public RuntimePlugin {
 public:
  explicit FakePlugin(json manifest) : manifest_(std::move(manifest)) {}
  json Manifest() const override { return manifest_; }
  void SetRuntimeConfig(const json& config) override { config_ = config; }
  Status Start(const Context&) override {
    ++starts;
    if (fail_start || (config_.contains("bad") && config_["bad"] == true)) return Fail("start failed");
    return OK();
  }
  Status Stop(const Context&) override {
    ++stops;
    return OK();
  }
  json config_;
  int starts = 0, stops = 0;
  bool fail_start = false;

 private:
  json manifest_;
};

class ManagerTest : public ::testing::TestWithParam<db::Engine> {
 protected:
  void SetUp() override {
    database_ = db::testing::OpenTemp(GetParam());
    ASSERT_NE(database_, nullptr);
    manager_ = Manager::New({.database = database_.get()});
  }
  models::PluginState Row(const std::string& id) { return *manager_->State(Context::Background(), id); }

  std::unique_ptr<db::Database> database_;
  std::unique_ptr<Manager> manager_;
};

TEST_P(ManagerTest, InProcessLifeCycle) {
  Context ctx;
  FakePlugin p({{"id", "fake"}, {"trust", "builtin"},
                {"config_schema", {{"token", {{"secret", true}, {"default", "t0"}}}, {"n", {{"type", "integer"}}}}}});
  ASSERT_TRUE(manager_->RegisterRuntimePlugin(&p).has_value());
  auto row = Row("fake");
  EXPECT_TRUE(row.enabled);
  EXPECT_EQ(row.status, "unloaded");
  EXPECT_EQ(ConfigMap(row.config), json({{"token", "t0"}}));

  ASSERT_TRUE(manager_->LoadEnabled(ctx).has_value());
  EXPECT_EQ(Row("fake").status, "loaded");
  auto cfg = manager_->Config(ctx, "fake");
  EXPECT_EQ((*cfg)["config"]["token"], std::string(kSecretMask));
  EXPECT_EQ((*cfg)["runtime_io"], false);

  // A masked value keeps the stored secret; a start failure rolls back to the old config.
  ASSERT_TRUE(manager_->UpdateConfig(ctx, "fake", {{"token", std::string(kSecretMask)}, {"n", 2}}).has_value());
  EXPECT_EQ(ConfigMap(Row("fake").config), json({{"token", "t0"}, {"n", 2}}));
  auto bad = manager_->UpdateConfig(ctx, "fake", {{"bad", true}});
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().message(), "start failed");
  EXPECT_EQ(Row("fake").status, "loaded");
  EXPECT_EQ(ConfigMap(Row("fake").config), json({{"token", "t0"}, {"n", 2}}));
  EXPECT_FALSE(p.config_.contains("bad"));

  ASSERT_TRUE(manager_->Disable(ctx, "fake").has_value());
  row = Row("fake");
  EXPECT_FALSE(row.enabled);
  EXPECT_EQ(row.status, "unloaded");
  int starts = p.starts;
  ASSERT_TRUE(manager_->LoadEnabled(ctx).has_value());
  EXPECT_EQ(p.starts, starts);  // disabled plug-ins are skipped
  p.fail_start = true;
  auto en = manager_->Enable(ctx, "fake");
  ASSERT_FALSE(en.has_value());
  row = Row("fake");
  EXPECT_TRUE(row.enabled);
  EXPECT_EQ(row.status, "error");
  EXPECT_EQ(row.error_msg, "start failed");
  auto all = manager_->LoadEnabled(ctx);
  ASSERT_FALSE(all.has_value());
  EXPECT_EQ(all.error().message(), "plugin load errors: start failed");
  auto logs = *manager_->RuntimeLogs(ctx, "fake", 0);
  EXPECT_EQ(logs.back().content, "plugin load failed: start failed");
  p.fail_start = false;
  ASSERT_TRUE(manager_->Shutdown(ctx).has_value());
  EXPECT_EQ(Row("fake").status, "unloaded");

  for (auto st : {manager_->Disable(ctx, "nope"), manager_->Enable(ctx, "nope"), manager_->Reload(ctx, "nope")}) {
    ASSERT_FALSE(st.has_value());
    EXPECT_TRUE(Is(st.error(), db::kRecordNotFound));
  }
}

TEST_P(ManagerTest, ScanKeepsFirstDirectory) {
  fs::path root = fs::temp_directory_path() / ("host-scan-" + std::to_string(::getpid()) + db::testing::EngineName(GetParam()));
  fs::remove_all(root);
  auto write = [&](const fs::path& dir, const std::string& text) {
    fs::create_directories(dir);
    std::ofstream(dir / "manifest.json") << text;
  };
  write(root / "a/one", R"({"id":"one","version":"1","config_schema":{"k":{"default":1}}})");
  write(root / "a/broken", "{not json");
  write(root / "a/noid", R"({"name":"x"})");
  write(root / "b/one", R"({"id":"one","version":"2"})");
  write(root / "b/two", R"({"id":"two"})");
  fs::create_directory_symlink(root / "b", root / "a/link");
  ASSERT_TRUE(manager_->ScanAndRegister({(root / "a").string(), (root / "missing").string(),
                                         (root / "b").string()}).has_value());
  auto list = *manager_->List(Context::Background());
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0].id, "one");
  EXPECT_EQ(list[0].version, "1");
  EXPECT_EQ(list[0].config, json({{"k", 1}}));
  EXPECT_EQ(list[0].trust, "external");
  EXPECT_FALSE(list[0].runtime_io);  // no bus: inert
  EXPECT_EQ(manager_->CatalogueErrors().count("one"), 1u);
  // A rescan of the same directories changes nothing.
  ASSERT_TRUE(manager_->ScanAndRegister({(root / "a").string(), (root / "b").string()}).has_value());
  EXPECT_EQ(manager_->List(Context::Background())->at(0).version, "1");
  ASSERT_TRUE(manager_->Reload(Context::Background(), "two").has_value());
  EXPECT_EQ(Row("two").status, "unloaded");
  fs::remove_all(root);
}

INSTANTIATE_TEST_SUITE_P(Engines, ManagerTest, ::testing::ValuesIn(db::testing::Engines()),
                         [](const auto& info) { return db::testing::EngineName(info); });

}  // namespace
}  // namespace mavrel::plugins
