// The flat legacy model configuration on both database engines: the one-time migration run by
// Initialize, and the older model configuration API over channel models and direct routes.
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "src/base/json.h"
#include "src/db/testing.h"
#include "src/llm/call_path_testing.h"
#include "src/llm/errors.h"
#include "src/llm/manager.h"
#include "src/secret/cipher.h"
#include "src/secret/vault.h"
#include "tests/gateway/rows_testing.h"

namespace mavrel::llm {
namespace {

using models::ModelAssignment;
using models::ModelConfig;

ModelConfig Record(std::string provider, std::string base, std::string key, std::string model,
                   bool enabled = true, std::string extra = "{}") {
  ModelConfig r;
  r.provider = std::move(provider);
  r.api_base = std::move(base);
  r.api_key = std::move(key);
  r.model_id = std::move(model);
  r.enabled = enabled;
  r.supports_tools = true;
  r.extra = std::move(extra);
  return r;
}

class LegacyConfigTest : public testing::ManagerFixture {
 protected:
  void SetUp() override {
    ManagerFixture::SetUp();
    if (HasFatalFailure()) return;
    cipher_ = std::move(*secret::Cipher::FromKey(std::string(32, 'l')));
  }
  void TearDown() override {
    if (manager_) manager_->Shutdown();
    manager_.reset();
  }
  void Start() {
    if (manager_) manager_->Shutdown();
    manager_.reset();
    StartManager({.cipher = cipher_.get(),
                  .providers = fakes_.Lookup(),
                  .legacy_migration = LLMManager::LegacyMigrationOf(&manager_)});
  }
  Context ctx() const { return Context::Background(); }
  ModelConfig Legacy(ModelConfig r) { return testing::Put(*database_, std::move(r)); }
  void Assign(std::string purpose, int64_t model, std::optional<int64_t> fallback,
              int64_t priority, bool streaming = false, bool enabled = true) {
    ModelAssignment a;
    a.purpose = std::move(purpose);
    a.model_config_id = model;
    a.fallback_id = fallback;
    a.priority = priority;
    a.use_streaming = streaming;
    a.enabled = enabled;
    testing::Put(*database_, a);
  }
  template <typename R>
  std::vector<R> All(std::string where = "", std::vector<models::Value> args = {}) {
    return testing::AllRows<R>(*database_, std::move(where), std::move(args));
  }
  models::LLMChannelModel ModelOf(int64_t legacy_id) {
    auto rows = All<models::LLMChannelModel>("\"legacy_model_config_id\" = ?", {legacy_id});
    EXPECT_EQ(rows.size(), 1u) << legacy_id;
    return rows.empty() ? models::LLMChannelModel{} : rows[0];
  }
  models::LLMChannel ChannelOf(int64_t channel_id) {
    auto rows = All<models::LLMChannel>("\"id\" = ?", {channel_id});
    EXPECT_EQ(rows.size(), 1u);
    return rows.empty() ? models::LLMChannel{} : rows[0];
  }
  std::vector<int64_t> RouteModels(const std::string& purpose) {
    std::vector<int64_t> out;
    auto routes = All<models::LLMPurposeRoute>("\"purpose\" = ?", {purpose});
    if (routes.empty()) return out;
    for (const auto& c : All<models::LLMRouteCandidate>("\"purpose_route_id\" = ?",
                                                        {routes[0].id})) {
      out.push_back(c.channel_model_id.value_or(-1));
    }
    return out;
  }
  std::string Vault(const std::string& name) {
    auto v = secret::Vault(database_.get(), cipher_.get()).Get(ctx(), name);
    return v ? *v : "<error>";
  }

  std::unique_ptr<secret::Cipher> cipher_;
};

TEST_P(LegacyConfigTest, MigrationRunsOnceAtInitialize) {
  const std::string base = "https://api.example.com:8443/v1/";
  ModelConfig a = Legacy(Record("openai", base, "sk-a", "m1", true,
                                R"({"supportsVision":"Yes","vision":false,"contextWindow":"9000",)"
                                R"("streaming":"maybe"})"));
  ModelConfig b = Legacy(Record("openai", base, "sk-a", "m2"));
  ModelConfig c = Legacy(Record("openai", base, "sk-c", "m1"));
  ASSERT_TRUE(secret::Vault(database_.get(), cipher_.get()).Set(ctx(), "shared.key", "sk-shared"));
  ModelConfig d = Legacy(Record("anthropic", "https://x.example/", "secret:shared.key", "claude"));
  ModelConfig e = Legacy(Record(" ", "/bare/path", "", "local", /*enabled=*/false));
  ModelConfig dup = Legacy(Record("openai", base, "sk-a", "m1"));  // same channel and model as a
  Assign("P", a.id, b.id, 10, /*streaming=*/true);
  Assign("P", b.id, std::nullopt, 5);
  Assign("P", c.id, std::nullopt, 50, false, /*enabled=*/false);
  Assign("Q", 9999, std::nullopt, 1);
  testing::Seeder seed(database_.get());
  int64_t q_route = seed.Route("Q");
  int64_t q_channel = seed.Channel("q", "fake", "http://q");
  int64_t q_model = seed.Model(q_channel, "q-model");
  seed.Candidate(q_route, 0, q_channel, q_model);
  ASSERT_FALSE(seed.error().has_value());

  Start();
  auto ma = ModelOf(a.id), mb = ModelOf(b.id), mc = ModelOf(c.id), md = ModelOf(d.id),
       me = ModelOf(e.id);
  // One channel for a and b; another key gives another channel whose name differs at the end.
  EXPECT_EQ(ma.channel_id, mb.channel_id);
  EXPECT_NE(ma.channel_id, mc.channel_id);
  auto cha = ChannelOf(ma.channel_id), chc = ChannelOf(mc.channel_id), chd = ChannelOf(md.channel_id),
       che = ChannelOf(me.channel_id);
  std::string ref_a = LegacyCredentialRef(a);
  EXPECT_EQ(cha.name, "openai \u00b7 api.example.com \u00b7 " + ref_a.substr(11));
  EXPECT_EQ(cha.name.substr(0, cha.name.size() - 16), chc.name.substr(0, chc.name.size() - 16));
  EXPECT_NE(cha.name, chc.name);
  EXPECT_EQ(cha.protocol, "openai");
  EXPECT_EQ(cha.api_base, "https://api.example.com:8443/v1");
  EXPECT_EQ(cha.credential_ref, ref_a);
  EXPECT_EQ(Vault(ref_a), "sk-a");
  EXPECT_EQ(chd.credential_ref, "shared.key");
  EXPECT_EQ(Vault("shared.key"), "sk-shared");
  EXPECT_TRUE(che.name.starts_with("custom \u00b7 default \u00b7 ")) << che.name;
  EXPECT_EQ(che.provider, "custom");
  EXPECT_FALSE(che.enabled);
  EXPECT_FALSE(me.enabled);
  EXPECT_TRUE(che.credential_ref.empty());
  EXPECT_EQ(ma.source, "legacy");
  EXPECT_EQ(ma.supports_vision, true);
  EXPECT_FALSE(ma.supports_streaming.has_value());
  EXPECT_EQ(ma.context_window, 9000);
  EXPECT_TRUE(ma.supports_tools);
  // The duplicate record maps to a's model: one pair of rows does not fail every start.
  EXPECT_EQ(All<models::LLMChannelModel>("\"channel_id\" = ?", {ma.channel_id}).size(), 2u);
  (void)dup;

  // Routes in assignment order, the fallback once, the first assignment's streaming flag.
  EXPECT_EQ(RouteModels("P"), (std::vector<int64_t>{ma.id, mb.id}));
  auto p = All<models::LLMPurposeRoute>("\"purpose\" = ?", {std::string("P")});
  ASSERT_EQ(p.size(), 1u);
  EXPECT_TRUE(p[0].use_streaming);
  EXPECT_EQ(p[0].max_attempts, 8);
  EXPECT_EQ(RouteModels("Q"), std::vector<int64_t>{q_model});
  ASSERT_EQ(All<models::LLMMigration>().size(), 1u);
  EXPECT_EQ(All<models::LLMMigration>()[0].key, "legacy_model_configs_v1");

  // No key stays in clear: rows whose key went to the vault name it instead.
  for (const auto& r : All<ModelConfig>()) {
    EXPECT_FALSE(r.api_key.starts_with("sk-")) << r.id << " " << r.api_key;
  }
  EXPECT_EQ(All<ModelConfig>("\"id\" = ?", {a.id})[0].api_key, "secret:" + ref_a);

  // A second start changes nothing, even with a legacy row added since.
  size_t channels = All<models::LLMChannel>().size();
  size_t models_n = All<models::LLMChannelModel>().size();
  Legacy(Record("ollama", "http://new", "", "late"));
  Start();
  EXPECT_EQ(All<models::LLMChannel>().size(), channels);
  EXPECT_EQ(All<models::LLMChannelModel>().size(), models_n);
  EXPECT_EQ(All<models::LLMMigration>().size(), 1u);
}

TEST_P(LegacyConfigTest, FacadeMapsLegacyIds) {
  // A model made by hand takes channel-model id 1 before legacy row 1 is migrated.
  testing::Seeder seed(database_.get());
  int64_t hand_channel = seed.Channel("hand", "fake", "http://hand");
  int64_t hand = seed.Model(hand_channel, "hand-model");
  ModelConfig first = Legacy(Record("fake", "http://legacy", "sk-l", "legacy-model"));
  ModelConfig later = Legacy(Record("fake", "http://legacy", "sk-l", "later-model"));
  ASSERT_EQ(first.id, hand);  // both id spaces start at 1
  Start();
  auto lm = ModelOf(first.id);
  ASSERT_NE(lm.id, hand);

  // Id 1 names the migrated model and the hand-made one: refused before anything changes.
  for (auto op : std::vector<std::function<Status()>>{
           [&] { return manager_->DeleteModelConfig(ctx(), first.id); },
           [&] {
             auto r = manager_->UpdateModelConfig(ctx(), first.id, Record("fake", "http://z", "",
                                                                          "z"));
             return r ? OK() : Status(Fail(r.error()));
           },
           [&] { return manager_->SetAssignmentListWithStreaming(ctx(), "p", {first.id}, {}); }}) {
    Status st = op();
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().message(), "ambiguous legacy model id " + std::to_string(first.id));
  }
  EXPECT_EQ(All<models::LLMChannelModel>().size(), 3u);

  // The listing shows routable models only, by legacy id, without keys.
  auto list = manager_->ListModelConfigs(ctx());
  ASSERT_TRUE(list);
  ASSERT_EQ(list->size(), 3u);
  for (const auto& v : *list) {
    EXPECT_TRUE(v.api_key.empty());
    EXPECT_EQ(mavrel::json::Marshal(models::ToJSON(v)).find("sk-l"), std::string::npos);
  }
  EXPECT_EQ((*list)[1].id, first.id);  // the migrated model, by its legacy id
  EXPECT_EQ((*list)[1].channel_model_id, lm.id);

  // Assigning: 0 and 0 is no model; repeats are dropped.
  Status none = manager_->SetAssignmentListWithStreaming(ctx(), "p", {0, 0}, {});
  ASSERT_FALSE(none);
  const LLMError* e = AsLLMError(none.error());
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(e->code, kCodeNoModel);
  EXPECT_TRUE(RouteModels("p").empty());
  auto lm_later = ModelOf(later.id);
  ASSERT_TRUE(manager_->SetAssignmentListWithStreaming(ctx(), "p", {later.id, 0, later.id},
                                                       true));
  EXPECT_EQ(RouteModels("p"), std::vector<int64_t>{lm_later.id});
  auto assignments = manager_->ListAssignments(ctx());
  ASSERT_TRUE(assignments);
  bool found = false;
  for (const auto& a : *assignments) {
    if (a.purpose != "p") continue;
    found = true;
    EXPECT_EQ(a.model_config_id, later.id);
    EXPECT_EQ(a.priority, 1);
    EXPECT_TRUE(a.use_streaming);
  }
  EXPECT_TRUE(found);

  // Updating through the legacy id changes the model and its channel, keeps an empty key,
  // and drops the cached clients.
  ASSERT_TRUE(manager_->Complete(ctx(), "p", testing::Hello()));
  EXPECT_GE(manager_->CachedClientCount(), 1u);
  ModelConfig change = Record("fake", "http://legacy//", "", "renamed");
  change.supports_tools = false;
  auto updated = manager_->UpdateModelConfig(ctx(), later.id, change);
  ASSERT_TRUE(updated) << updated.error().message();
  EXPECT_EQ(manager_->CachedClientCount(), 0u);
  EXPECT_EQ(updated->model_id, "renamed");
  EXPECT_EQ(updated->id, later.id);
  auto ch = ChannelOf(lm_later.channel_id);
  EXPECT_EQ(ch.api_base, "http://legacy");
  EXPECT_EQ(Vault(ch.credential_ref), "sk-l");

  // A disabled result still answers a view of the stored rows.
  change.enabled = false;
  updated = manager_->UpdateModelConfig(ctx(), later.id, change);
  ASSERT_TRUE(updated);
  EXPECT_EQ(updated->id, later.id);
  EXPECT_EQ(updated->channel_model_id, lm_later.id);
  EXPECT_FALSE(updated->enabled);
  auto added = manager_->AddModelConfig(ctx(), Record("fake", "http://new", "sk-n", "off", false));
  ASSERT_TRUE(added) << added.error().message();
  EXPECT_NE(added->channel_model_id, 0);
  EXPECT_EQ(added->model_id, "off");
  EXPECT_TRUE(added->api_key.empty());

  // An id that only a channel model carries as its own acts on that model.
  auto own = manager_->CompatChannelModelID(ctx(), added->channel_model_id);
  ASSERT_TRUE(own);
  EXPECT_EQ(*own, added->channel_model_id);
  auto missing = manager_->CompatChannelModelID(ctx(), 424242);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "LLM channel model 424242 not found: record not found");

  // A record without id imported twice onto the same channel fails on the unique pair.
  auto twice = manager_->AddModelConfig(ctx(), Record("fake", "http://new", "sk-n", "off"));
  ASSERT_FALSE(twice);
  EXPECT_TRUE(Is(twice.error(), db::kDuplicateKey)) << twice.error().message();
}

TEST_P(LegacyConfigTest, FacadeImportsOnFirstUseAndListsAssignments) {
  Start();  // an empty legacy table: the marker is written at once
  EXPECT_EQ(All<models::LLMMigration>().size(), 1u);
  ModelConfig late = Legacy(Record("fake", "http://late", "sk-late", "late-model"));
  // Deleting a row never imported imports it, then deletes the new model; its channel stays.
  ASSERT_TRUE(manager_->DeleteModelConfig(ctx(), late.id));
  EXPECT_TRUE(All<models::LLMChannelModel>().empty());
  ASSERT_EQ(All<models::LLMChannel>().size(), 1u);
  EXPECT_EQ(Vault(LegacyCredentialRef(late)), "sk-late");

  // Updating with a key on a channel without reference gives it the control plane's name.
  auto keyless = manager_->AddModelConfig(ctx(), Record("fake", "http://k", "", "k-model"));
  ASSERT_TRUE(keyless);
  ModelConfig with_key = Record("fake", "http://k", "sk-new", "k-model");
  ASSERT_TRUE(manager_->UpdateModelConfig(ctx(), keyless->id, with_key));
  auto ch = ChannelOf(keyless->channel_id);
  EXPECT_EQ(ch.credential_ref, "llm.channel." + std::to_string(ch.id) + ".api_key");
  EXPECT_EQ(Vault(ch.credential_ref), "sk-new");

  // Group 4-like candidates count in n but are not shown.
  auto m5 = manager_->AddModelConfig(ctx(), Record("fake", "http://k", "", "five"));
  auto m9 = manager_->AddModelConfig(ctx(), Record("fake", "http://k", "", "nine"));
  ASSERT_TRUE(m5 && m9);
  auto g = manager_->SaveGroup(ctx(), std::nullopt, {.name = "g"});
  ASSERT_TRUE(g);
  auto flex = [](int64_t v) { return FlexUint{static_cast<uint64_t>(v)}; };
  auto route = manager_->SaveRoute(
      ctx(), "mixed",
      {.use_streaming = true,
       .candidates = {{.target_type = "group", .group_id = flex(g->row.id), .model_key = "x"},
                      {.target_type = "channel", .channel_id = flex(m5->channel_id),
                       .channel_model_id = flex(m5->channel_model_id)},
                      {.target_type = "channel", .channel_id = flex(m9->channel_id),
                       .channel_model_id = flex(m9->channel_model_id)}}});
  ASSERT_TRUE(route);
  auto assignments = manager_->ListAssignments(ctx());
  ASSERT_TRUE(assignments);
  std::vector<std::pair<int64_t, int64_t>> got;
  for (const auto& a : *assignments) {
    if (a.purpose == "mixed") got.push_back({a.model_config_id, a.priority});
  }
  EXPECT_EQ(got, (std::vector<std::pair<int64_t, int64_t>>{{m5->id, 2}, {m9->id, 1}}));
}

INSTANTIATE_TEST_SUITE_P(Engines, LegacyConfigTest, ::testing::ValuesIn(db::testing::Engines()),
                         [](const auto& info) { return db::testing::EngineName(info); });

}  // namespace
}  // namespace mavrel::llm
