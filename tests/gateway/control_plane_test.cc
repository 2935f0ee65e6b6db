// The gateway's control plane on both database engines: input decoding, the rows built from
// inputs, channels, channel models, groups and routes with their views, errors and cascades,
// and the fixed statement count of the channel list.
#include <atomic>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "src/base/json.h"
#include "src/db/testing.h"
#include "src/llm/call_path_testing.h"
#include "src/llm/control_plane.h"
#include "src/llm/manager.h"
#include "src/secret/cipher.h"
#include "src/secret/vault.h"
#include "tests/gateway/rows_testing.h"

namespace mavrel::llm {
namespace {

using Json = nlohmann::json;

// Surrounding whitespace, tabs and newlines included, is trimmed and letters are lowered before
// the name is compared. Known aliases then fold to one spelling whether they use hyphens or
// underscores. An unknown name comes back trimmed and lowered but with its hyphen intact, so "
// My-Proxy " gives "my-proxy". Blank input gives an empty string, which ChannelFromInput refuses
// as a missing field.
TEST(ControlPlaneInput, NormalizeProtocol) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"openai", "openai"},
      {" OpenAI-Compatible ", "openai"},
      {"openai_chat", "openai"},
      {"OPENAI_COMPATIBLE", "openai"},
      {"Responses", "openai_responses"},
      {"openai-responses", "openai_responses"},
      {"openai_responses", "openai_responses"},
      {"Anthropic", "anthropic"},
      {"\tollama\n", "ollama"},
      {" My-Proxy ", "my-proxy"},
      {"   ", ""},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(NormalizeProtocol(in), want) << in;
}

// An id may arrive as a JSON number or as a string of digits. Null and the empty string both mean
// no id, while 0 is a given id and must not be folded into absence. A sign, a fraction or another
// JSON type is an error that quotes the value without its JSON quotes.
TEST(ControlPlaneInput, FlexUint) {
  struct Case {
    std::string raw;
    std::optional<int64_t> id;
    std::string err;
  };
  const std::vector<Case> cases = {
      {"12", 12, ""},          {"\"12\"", 12, ""},  {"\"\"", std::nullopt, ""},
      {"null", std::nullopt, ""}, {"\"0\"", 0, ""},  {"0", 0, ""},
      {"12.5", std::nullopt, "invalid uint value: 12.5"},
      {"-1", std::nullopt, "invalid uint value: -1"},
      {"\"abc\"", std::nullopt, "invalid uint value: abc"},
      {"\"+7\"", std::nullopt, "invalid uint value: +7"},
      {"true", std::nullopt, "invalid uint value: true"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.raw);
    // The parse result is dereferenced unchecked, so each raw text in the table must itself be
    // valid JSON.
    auto f = DecodeFlexUint(*mavrel::json::Parse(c.raw));
    if (!c.err.empty()) {
      ASSERT_FALSE(f);
      EXPECT_EQ(f.error().message(), c.err);
      continue;
    }
    ASSERT_TRUE(f) << f.error().message();
    // Comparing optionals tells a given 0 from no id: "0" must yield a value holding 0, not
    // nullopt.
    EXPECT_EQ(f->Ptr(), c.id);
  }
  // A bad candidate id fails the whole route body while it is decoded.
  auto bad = DecodeRouteInput(R"({"candidates":[{"target_type":"group","group_id":"x1"}]})");
  // The ASSERT has to come first, because error() is only meaningful on a failed result.
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(), "invalid uint value: x1");
}

// Null is read the same as a missing key, but an empty list or false counts as given. Updates
// depend on this: missing group_ids leave a channel's memberships alone, whereas an empty list
// removes them.
TEST(ControlPlaneInput, OptionalKeysKeepAbsentNullAndGivenApart) {
  auto absent = DecodeChannelInput(R"({"name":"a"})");
  auto null = DecodeChannelInput(R"({"name":"a","enabled":null,"group_ids":null,"extra":null})");
  auto given = DecodeChannelInput(
      R"({"name":"a","enabled":false,"group_ids":[],"extra":{"headers":{"X":"1"}}})");
  ASSERT_TRUE(absent && null && given);
  for (const ChannelInput* in : {&*absent, &*null}) {
    EXPECT_FALSE(in->enabled.has_value());
    EXPECT_FALSE(in->group_ids.has_value());
    EXPECT_FALSE(in->extra.has_value());
  }
  // The comparison is between an optional and a bool, so it fails both on true and on an empty
  // optional. EXPECT_FALSE would only test whether a value is present.
  EXPECT_EQ(given->enabled, false);
  ASSERT_TRUE(given->group_ids.has_value());
  EXPECT_TRUE(given->group_ids->empty());
  EXPECT_EQ((*given->extra)["headers"]["X"], "1");

  auto model = DecodeChannelModelInput(R"({"upstream_model_id":"m","supports_vision":null,
      "supports_streaming":false,"total_timeout_seconds":2.5})");
  ASSERT_TRUE(model);
  EXPECT_FALSE(model->supports_vision.has_value());
  // A given false has to survive decoding as a value, because a missing flag decodes to an empty
  // optional instead.
  EXPECT_EQ(model->supports_streaming, false);
  EXPECT_EQ(model->total_timeout_seconds, 2.5);
  EXPECT_FALSE(model->connect_timeout_seconds.has_value());

  // These bodies are well-formed JSON of the wrong shape: a number as name, a negative group id,
  // an array at the top level and a string where seconds are expected. The lenient reading of
  // numbers in strings belongs to FlexUint ids and does not extend to the interval.
  for (const char* body : {R"({"name":5})", R"({"group_ids":[-1]})", R"([1])",
                           R"({"health_check_interval_seconds":"10"})"}) {
    EXPECT_FALSE(DecodeChannelInput(body)) << body;
  }
  EXPECT_FALSE(DecodeChannelInput(std::string(kMaxControlInputBytes + 1, ' ')));
}

// Interval and time-out follow one rule with two sets of numbers. Zero or less takes the stored
// value, or 300 and 15 when there is no stored row; a positive value below the floor is raised to
// 10 or 3; anything else is kept. So 5 becomes 10, -4 becomes 300 and 60 stays 60.
TEST(ControlPlaneInput, ChannelRowFromInput) {
  struct Case {
    std::string name, protocol, base;
    int64_t interval, timeout;
    std::string err;
    int64_t want_interval, want_timeout;
  };
  // Required fields are checked after trimming, so a name of one space counts as missing. The base
  // loses blanks and trailing slashes too, which leaves nothing of " / " and makes it a missing
  // base.
  const std::vector<Case> cases = {
      {"a", "openai", "http://h/v1//", 5, 1, "", 10, 3},
      {"a", "openai", "http://h", 0, 0, "", 300, 15},
      {"a", "openai", "http://h", -4, -1, "", 300, 15},
      {"a", "openai", "http://h", 60, 20, "", 60, 20},
      {" ", "openai", "http://h", 0, 0, std::string(kErrChannelRequired), 0, 0},
      {"a", "  ", "http://h", 0, 0, std::string(kErrChannelRequired), 0, 0},
      {"a", "openai", " / ", 0, 0, std::string(kErrChannelRequired), 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name + "|" + c.protocol + "|" + c.base);
    ChannelInput in{.name = c.name, .protocol = c.protocol, .api_base = c.base,
                    .health_check_interval_seconds = c.interval,
                    .health_check_timeout_seconds = c.timeout};
    // The null second argument means a create: with no stored row to fall back on, the built-in
    // defaults apply.
    auto row = ChannelFromInput(in, nullptr);
    if (!c.err.empty()) {
      ASSERT_FALSE(row);
      EXPECT_EQ(row.error().message(), c.err);
      continue;
    }
    ASSERT_TRUE(row);
    EXPECT_EQ(row->health_check_interval_seconds, c.want_interval);
    EXPECT_EQ(row->health_check_timeout_seconds, c.want_timeout);
    EXPECT_EQ(row->provider, "custom");
    EXPECT_TRUE(row->enabled);
    EXPECT_NE(row->api_base.back(), '/');
  }
  // Over a stored row: floors keep the stored values, a blank provider becomes "custom".
  models::LLMChannel stored;
  stored.provider = "vendor";
  stored.health_check_interval_seconds = 77;
  stored.health_check_timeout_seconds = 9;
  stored.enabled = false;
  stored.extra = R"({"k":1})";
  // The input leaves out enabled and extra, so the stored false and {"k":1} carry over. Without a
  // stored row the same omission gives an enabled channel. The provider does not follow this rule,
  // as the stored "vendor" is not kept.
  auto row = ChannelFromInput({.name = "b", .protocol = "ollama", .api_base = "http://o"}, &stored);
  ASSERT_TRUE(row);
  EXPECT_EQ(row->provider, "custom");
  EXPECT_EQ(row->health_check_interval_seconds, 77);
  EXPECT_EQ(row->health_check_timeout_seconds, 9);
  EXPECT_FALSE(row->enabled);
  EXPECT_EQ(row->extra, R"({"k":1})");
}

// The upstream id is the one required field and the source of the others: it is trimmed, then
// stands in for a blank model key and a missing display name. A key alone cannot replace it, so
// the input holding only "k" is refused.
TEST(ControlPlaneInput, ChannelModelRowFromInput) {
  auto blank_key = ChannelModelFromInput(3, {.upstream_model_id = " gpt-x ", .model_key = " "},
                                         nullptr);
  ASSERT_TRUE(blank_key);
  EXPECT_EQ(blank_key->model_key, "gpt-x");
  EXPECT_EQ(blank_key->display_name, "gpt-x");
  EXPECT_EQ(blank_key->source, "manual");
  auto missing = ChannelModelFromInput(3, {.model_key = "k"}, nullptr);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), kErrModelRequired);

  // The stored row starts as a copy of the created one, so its channel_id is 3. The update below
  // passes 77 as the channel to show that the stored channel wins.
  models::LLMChannelModel stored = *blank_key;
  stored.id = 9;
  stored.source = "discovered";
  stored.supports_tools = true;
  stored.supports_vision = true;
  stored.context_window = 4096;
  stored.total_timeout_seconds = 30;
  stored.legacy_model_config_id = 4;
  stored.stale = true;
  // An update of a model is a replacement for its settings but not for its origin. Capabilities
  // and time-outs left out of the input fall back to false or unset, even if the stored row had
  // them. The channel, source, legacy id and stale mark come from the stored row. Negative sizes
  // become 0, as -5 does for the context window.
  auto updated = ChannelModelFromInput(
      77, {.upstream_model_id = "gpt-x", .context_window = -5, .max_output_tokens = -1}, &stored);
  ASSERT_TRUE(updated);
  EXPECT_FALSE(updated->supports_tools);
  EXPECT_FALSE(updated->supports_vision.has_value());
  EXPECT_EQ(updated->context_window, 0);
  EXPECT_EQ(updated->max_output_tokens, 0);
  EXPECT_FALSE(updated->total_timeout_seconds.has_value());
  EXPECT_EQ(updated->channel_id, 3);
  EXPECT_EQ(updated->source, "discovered");
  EXPECT_EQ(updated->legacy_model_config_id, 4);
  EXPECT_TRUE(updated->stale);
}

TEST(ControlPlaneInput, LegacyNamesAndReferences) {
  models::ModelConfig r;
  r.provider = "openai";
  r.api_base = "https://api.example.com:8443/v1";
  r.api_key = "sk-1";
  std::string ref = LegacyCredentialRef(r);
  // The reference is an 11-character prefix and a 16-character suffix. The size must be asserted
  // before substr(11) is taken below, since that call throws on a string shorter than 11.
  ASSERT_EQ(ref.size(), std::string("llm.legacy.").size() + 16);
  EXPECT_TRUE(ref.starts_with("llm.legacy."));
  // The name is built from the provider, the host without port or path, and the suffix of the
  // reference, so a channel's name and its reference can be matched by eye.
  EXPECT_EQ(LegacyChannelName(r), "openai \u00b7 api.example.com \u00b7 " + ref.substr(11));
  models::ModelConfig other = r;
  // Only the key differs between the two configs, so the suffix has to depend on it. Two configs
  // for the same host with different keys get separate references.
  other.api_key = "sk-2";
  EXPECT_NE(LegacyCredentialRef(other), ref);
  models::ModelConfig bare;
  bare.provider = " ";
  bare.api_base = "/just/a/path";
  // A blank provider is named "custom", and a base without a host is named "default".
  EXPECT_TRUE(LegacyChannelName(bare).starts_with("custom \u00b7 default \u00b7 "));
}

// Runs the manager from the shared fixture with a real cipher and fake providers, so keys pass
// through encryption and tests can read them back from the vault. The helpers report failure
// without stopping the test and return 0 or an empty view, so a broken setup step shows up at its
// own line first.
class ControlPlaneTest : public testing::ManagerFixture {
 protected:
  void SetUp() override {
    ManagerFixture::SetUp();
    // A fatal failure in the base SetUp only returns from that function, so it has to be checked
    // here before its members are used.
    if (HasFatalFailure()) return;
    // The manager gets a raw pointer to the cipher, so the cipher must exist before StartManager
    // and stay alive until the manager is gone.
    cipher_ = std::move(*secret::Cipher::FromKey(std::string(32, 'c')));
    StartManager({.cipher = cipher_.get(), .providers = fakes_.Lookup()});
  }
  // The manager belongs to the base class and cipher_ to this one, and derived members are
  // destroyed first. Without the explicit reset the manager would outlive the cipher it points to.
  void TearDown() override {
    if (manager_) manager_->Shutdown();
    manager_.reset();
  }
  Context ctx() const { return Context::Background(); }
  std::string Vault(const std::string& name) {
    secret::Vault v(database_.get(), cipher_.get());
    auto got = v.Get(ctx(), name);
    // The marker keeps a failed read apart from an empty key, which reads as "".
    return got ? *got : "<error>";
  }
  int64_t Group(const std::string& name) {
    auto g = manager_->SaveGroup(ctx(), std::nullopt, {.name = name});
    EXPECT_TRUE(g) << g.error().message();
    return g ? g->row.id : 0;
  }
  ChannelView Channel(const std::string& name, std::string key = "") {
    auto c = manager_->CreateChannel(
        ctx(), {.name = name, .protocol = "fake", .api_base = "http://" + name, .api_key = key});
    EXPECT_TRUE(c) << c.error().message();
    return c ? *c : ChannelView{};
  }
  int64_t Model(int64_t channel, const std::string& upstream, std::optional<bool> enabled = {}) {
    auto m = manager_->CreateChannelModel(ctx(), channel,
                                          {.upstream_model_id = upstream, .enabled = enabled});
    EXPECT_TRUE(m) << m.error().message();
    return m ? m->row.id : 0;
  }
  template <typename R>
  std::vector<R> All(std::string where = "", std::vector<models::Value> args = {}) {
    // An empty condition returns the whole table. Values are bound to the question marks in the
    // condition in order.
    return testing::AllRows<R>(*database_, std::move(where), std::move(args));
  }
  std::vector<int64_t> GroupsOf(int64_t channel) {
    std::vector<int64_t> out;
    for (const auto& m : All<models::LLMChannelGroupMembership>("\"channel_id\" = ?", {channel})) {
      out.push_back(m.group_id);
    }
    // Sorting makes comparisons independent of the order in which an engine returns rows.
    std::sort(out.begin(), out.end());
    return out;
  }

  std::unique_ptr<secret::Cipher> cipher_;
};

TEST_P(ControlPlaneTest, ChannelKeysReferencesAndViews) {
  ChannelView keyless = Channel("keyless");
  // The reference is derived from the row id, so it stays the same when the name, address or key
  // changes.
  std::string ref = "llm.channel." + std::to_string(keyless.row.id) + ".api_key";
  EXPECT_EQ(keyless.row.credential_ref, ref);
  EXPECT_FALSE(keyless.credential_configured);
  // A channel without a key still has a reference, and reading it yields an empty text rather than
  // an error. Whether a key is configured must therefore be judged by the value, not by the
  // presence of a reference.
  EXPECT_EQ(Vault(ref), "");
  Json view = Json::parse(mavrel::json::Marshal(ToJSON(keyless)));
  EXPECT_EQ(view["group_ids"], Json::array());
  EXPECT_EQ(view["model_count"], 0);
  // Optional parts without a value are left out of the JSON altogether instead of being written as
  // null.
  EXPECT_FALSE(view.contains("runtime"));
  EXPECT_FALSE(view.contains("recent_success_rate"));
  EXPECT_FALSE(view.contains("api_key"));

  ChannelView keyed = Channel("keyed", "sk-first");
  EXPECT_TRUE(keyed.credential_configured);
  EXPECT_EQ(Vault(keyed.row.credential_ref), "sk-first");

  // An empty key keeps the stored one; a new key replaces it under the same reference.
  ChannelInput again{.name = "keyed", .protocol = "fake", .api_base = "http://keyed"};
  auto kept = manager_->UpdateChannel(ctx(), keyed.row.id, again);
  ASSERT_TRUE(kept) << kept.error().message();
  EXPECT_TRUE(kept->credential_configured);
  EXPECT_EQ(Vault(keyed.row.credential_ref), "sk-first");
  again.api_key = "sk-second";
  ASSERT_TRUE(manager_->UpdateChannel(ctx(), keyed.row.id, again));
  EXPECT_EQ(Vault(keyed.row.credential_ref), "sk-second");

  auto list = manager_->ListChannels(ctx());
  ASSERT_TRUE(list);
  ASSERT_EQ(list->size(), 2u);
  // The order is by name, and "keyed" sorts before "keyless", so index 1 below is the channel
  // without a key.
  EXPECT_EQ((*list)[0].row.name, "keyed");  // by name
  EXPECT_TRUE((*list)[0].credential_configured);
  EXPECT_FALSE((*list)[1].credential_configured);
  Json listed = Json::parse(mavrel::json::Marshal(ToJSON((*list)[1])));
  // In the list a channel without groups is written with null, while the view returned by the
  // create above had an empty array. Clients have to accept both.
  EXPECT_TRUE(listed["group_ids"].is_null());
  for (const auto& v : *list) {
    // Both test keys start with "sk-", so searching the whole text finds a key in whichever field
    // it might appear.
    EXPECT_EQ(mavrel::json::Marshal(ToJSON(v)).find("sk-"), std::string::npos);
  }

  // The floors as stored: interval 5 is 10, time-out 1 is 3; 0 keeps what is stored.
  auto floored = manager_->UpdateChannel(
      ctx(), keyed.row.id,
      {.name = "keyed", .protocol = "fake", .api_base = "http://keyed",
       .health_check_interval_seconds = 5, .health_check_timeout_seconds = 1});
  ASSERT_TRUE(floored);
  // This input names no interval or time-out, so the 10 and 3 stored by the previous update must
  // survive it.
  auto kept_floor = manager_->UpdateChannel(ctx(), keyed.row.id, again);
  ASSERT_TRUE(kept_floor);
  // The row is read from the table itself, which proves that the raised values were stored and not
  // just shown in the view.
  auto stored = All<models::LLMChannel>("\"id\" = ?", {keyed.row.id});
  ASSERT_EQ(stored.size(), 1u);
  EXPECT_EQ(stored[0].health_check_interval_seconds, 10);
  EXPECT_EQ(stored[0].health_check_timeout_seconds, 3);
  EXPECT_EQ(keyless.row.health_check_interval_seconds, 300);
  EXPECT_EQ(keyless.row.health_check_timeout_seconds, 15);

  auto missing = manager_->UpdateChannel(ctx(), 9999, again);
  ASSERT_FALSE(missing);
  EXPECT_TRUE(Is(missing.error(), db::kRecordNotFound));
  auto invalid = manager_->CreateChannel(ctx(), {.name = "x", .protocol = "fake"});
  ASSERT_FALSE(invalid);
  EXPECT_EQ(invalid.error().message(), kErrChannelRequired);
  // The refused create must leave no row behind, so just the two channels from above remain.
  EXPECT_EQ(All<models::LLMChannel>().size(), 2u);
}

TEST_P(ControlPlaneTest, ChannelGroupMemberships) {
  int64_t g1 = Group("g1");
  int64_t g3 = Group("g3");
  ChannelView c = Channel("c");
  // An update takes the whole channel, and the name, protocol and base are required each time.
  // Only the group list varies between steps.
  auto set = [&](std::optional<std::vector<int64_t>> ids) {
    return manager_->UpdateChannel(
        ctx(), c.row.id,
        {.name = "c", .protocol = "fake", .api_base = "http://c", .group_ids = std::move(ids)});
  };
  struct Step {
    std::string name;
    std::optional<std::vector<int64_t>> ids;
    std::vector<int64_t> want;
    std::string err;
  };
  // The steps run in order, each starting from the memberships the previous one left. In the
  // fourth, {0, g3, g3} drops the zero and folds the repeat into one row. In the last, the unknown
  // group fails the whole update, so g1 is not added and the channel is still in g3 alone.
  const std::vector<Step> steps = {
      {"both", std::vector<int64_t>{g1, g3}, {g1, g3}, ""},
      {"absent keeps", std::nullopt, {g1, g3}, ""},
      {"empty removes", std::vector<int64_t>{}, {}, ""},
      {"zero and repeats", std::vector<int64_t>{0, g3, g3}, {g3}, ""},
      {"missing group", std::vector<int64_t>{g1, 4242}, {g3}, std::string(kErrGroupsMissing)},
  };
  for (const Step& st : steps) {
    SCOPED_TRACE(st.name);
    auto r = set(st.ids);
    if (st.err.empty()) {
      ASSERT_TRUE(r) << r.error().message();
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().message(), st.err);
    }
    // Checked after failures as well, because a refused update must not leave part of its list
    // applied.
    EXPECT_EQ(GroupsOf(c.row.id), st.want);
  }
  // The decoded null list leaves memberships too.
  auto null_ids = DecodeChannelInput(
      R"({"name":"c","protocol":"fake","api_base":"http://c","group_ids":null})");
  ASSERT_TRUE(null_ids);
  ASSERT_TRUE(manager_->UpdateChannel(ctx(), c.row.id, *null_ids));
  EXPECT_EQ(GroupsOf(c.row.id), std::vector<int64_t>{g3});

  // A create with a missing group leaves no channel.
  auto failed = manager_->CreateChannel(
      ctx(), {.name = "d", .protocol = "fake", .api_base = "http://d", .group_ids = {{4242}}});
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message(), kErrGroupsMissing);
  EXPECT_EQ(All<models::LLMChannel>("\"name\" = ?", {std::string("d")}).size(), 0u);

  // Re-adding a channel to a group whose membership was disabled enables it again and keeps
  // its priority and weight.
  auto m = All<models::LLMChannelGroupMembership>("\"channel_id\" = ?", {c.row.id});
  ASSERT_EQ(m.size(), 1u);
  // The row is changed directly in the table, since the group list of a channel update carries
  // neither priority nor weight.
  m[0].enabled = false;
  m[0].priority = 7;
  m[0].weight = 40;
  testing::Save(*database_, m[0]);
  ASSERT_TRUE(set(std::vector<int64_t>{g3}));
  auto after = All<models::LLMChannelGroupMembership>("\"channel_id\" = ?", {c.row.id});
  ASSERT_EQ(after.size(), 1u);
  EXPECT_TRUE(after[0].enabled);
  EXPECT_EQ(after[0].priority, 7);
  EXPECT_EQ(after[0].weight, 40);
  // The same id shows that the row was updated in place. Deleting and inserting it again would
  // lose the priority and weight set above.
  EXPECT_EQ(after[0].id, m[0].id);
}

// Weights are clamped to the range 1 to 100: 0 and -5 become 1, 50 stays and 500 becomes 100.
// Priorities are stored as given, negative ones included. Unlike a channel update, saving a group
// replaces its member rows, so a save has to name every member that should stay.
TEST_P(ControlPlaneTest, GroupsClampWeightsAndReplaceMembers) {
  ChannelView a = Channel("a");
  ChannelView b = Channel("b");
  ChannelView c = Channel("c");
  ChannelView d = Channel("d");
  auto saved = manager_->SaveGroup(
      ctx(), std::nullopt,
      {.name = " pool ",
       .description = " d ",
       .members = {{a.row.id, 5, 0}, {b.row.id, -3, -5}, {c.row.id, 5, 50}, {d.row.id, 1, 500}}});
  ASSERT_TRUE(saved) << saved.error().message();
  EXPECT_EQ(saved->row.name, "pool");
  EXPECT_EQ(saved->row.description, "d");
  std::vector<std::pair<int64_t, int64_t>> got;  // priority DESC, id ASC
  for (const auto& m : saved->members) got.push_back({m.priority, m.weight});
  // Channels a and c share priority 5 and are ordered by id, so a comes first; d with 1 and b with
  // -3 follow.
  EXPECT_EQ(got, (std::vector<std::pair<int64_t, int64_t>>{{5, 1}, {5, 50}, {1, 100}, {-3, 1}}));

  int64_t old_id = saved->members[0].id;
  auto replaced = manager_->SaveGroup(ctx(), saved->row.id,
                                      {.name = "pool", .members = {{a.row.id, 2, 10}}});
  ASSERT_TRUE(replaced);
  ASSERT_EQ(replaced->members.size(), 1u);
  // A new id for the same channel shows that the old member row was removed and a fresh one
  // inserted.
  EXPECT_NE(replaced->members[0].id, old_id);
  EXPECT_EQ(All<models::LLMChannelGroupMembership>().size(), 1u);

  struct Bad {
    std::string name;
    std::optional<int64_t> id;
    GroupInput in;
    std::string err;  // empty: the database's error
  };
  // The last case aims at the stored group and lists one channel twice, so it fails on a group
  // that has a member to lose. The count after the loop checks that the member survived. Cases
  // without an expected text fail in the database, whose wording can differ between engines.
  const std::vector<Bad> bad = {
      {"blank name", std::nullopt, {.name = "  "}, std::string(kErrGroupName)},
      {"missing id", 777, {.name = "x"}, "record not found"},
      {"duplicate name", std::nullopt, {.name = "pool"}, ""},
      {"channel twice", saved->row.id, {.name = "pool", .members = {{a.row.id}, {a.row.id}}}, ""},
  };
  for (const Bad& tc : bad) {
    SCOPED_TRACE(tc.name);
    auto r = manager_->SaveGroup(ctx(), tc.id, tc.in);
    ASSERT_FALSE(r);
    if (!tc.err.empty()) {
      EXPECT_EQ(r.error().message(), tc.err);
    }
  }
  // The failed replacement rolled back: the one member is still there.
  EXPECT_EQ(All<models::LLMChannelGroupMembership>().size(), 1u);
}

// A route is saved as a whole or not at all. Each refused input is sent to a purpose that already
// has a route, and that route must come out unchanged.
TEST_P(ControlPlaneTest, RoutesValidateCandidatesAndKeepTheStoredRouteOnFailure) {
  ChannelView ch = Channel("ch");
  int64_t model = Model(ch.row.id, "m1");
  int64_t group = Group("grp");
  auto channel_to = [&](int64_t m) {
    return RouteCandidateInput{.target_type = "channel",
                               .channel_id = {static_cast<uint64_t>(ch.row.id)},
                               .channel_model_id = {static_cast<uint64_t>(m)}};
  };
  // The purpose is trimmed before it is stored, so the later saves under "brain_thinking" address
  // this same route. The input sets nothing but candidates, which makes the checks below a list of
  // the defaults.
  auto first = manager_->SaveRoute(ctx(), "  brain_thinking ",
                                   {.candidates = {channel_to(model)}});
  ASSERT_TRUE(first) << first.error().message();
  EXPECT_EQ(first->row.purpose, "brain_thinking");
  EXPECT_EQ(first->row.max_attempts, 8);
  EXPECT_EQ(first->row.all_cooling_policy, "fail_fast");
  EXPECT_TRUE(first->row.enabled);
  ASSERT_EQ(first->candidates.size(), 1u);
  // Stored positions count from 0, while error messages count candidates from 1.
  EXPECT_EQ(first->candidates[0].position, 0);

  // The id is optional so that a given 0 can be passed. With a key present, 0 is reported as a
  // group that was not found and not as a missing field.
  auto group_cand = [&](std::optional<uint64_t> id, std::string key) {
    return RouteCandidateInput{.target_type = "group", .group_id = {id}, .model_key = key};
  };
  struct Case {
    std::string name;
    RouteInput in;
    std::string err;
  };
  // Policy and target type are matched exactly, with no trimming or lowering: "FAIL_FAST" and
  // "Group " are both refused, unlike protocol names. Messages name the first bad candidate by its
  // place, so a faulty second entry after a good one reads "candidate 2".
  const std::vector<Case> cases = {
      {"no candidates", {}, std::string(kErrRouteRequired)},
      {"policy in capitals", {.all_cooling_policy = "FAIL_FAST", .candidates = {channel_to(model)}},
       std::string(kErrPolicy)},
      {"group without key",
       {.candidates = {channel_to(model), group_cand(group, " ")}},
       "candidate 2: group target requires group_id and model_key"},
      {"group id zero",
       {.candidates = {group_cand(0, "k")}},
       "candidate 1: group not found"},
      {"missing group",
       {.candidates = {group_cand(9999, "k")}},
       "candidate 1: group not found"},
      {"channel without id",
       {.candidates = {{.target_type = "channel", .model_key = "k"}}},
       "candidate 1: channel target requires channel_id"},
      {"channel without model",
       {.candidates = {{.target_type = "channel",
                        .channel_id = {static_cast<uint64_t>(ch.row.id)}}}},
       "candidate 1: channel target requires channel_model_id or model_key"},
      {"unknown type",
       {.candidates = {{.target_type = "Group ", .group_id = {static_cast<uint64_t>(group)}}}},
       "candidate 1: target_type must be group or channel"},
      {"negative hedge delay", {.hedge_delay_seconds = -1, .candidates = {channel_to(model)}},
       std::string(kErrHedgeDelay)},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    auto r = manager_->SaveRoute(ctx(), "brain_thinking", tc.in);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), tc.err);
    auto routes = manager_->ListRoutes(ctx());
    ASSERT_TRUE(routes);
    ASSERT_EQ(routes->size(), 1u);
    // Comparing the whole view as text catches a change in any field it writes, the candidates
    // included.
    EXPECT_EQ(mavrel::json::Marshal(ToJSON((*routes)[0])), mavrel::json::Marshal(ToJSON(*first)));
  }
  // A purpose that is blank after trimming is refused even though the candidates are valid.
  EXPECT_FALSE(manager_->SaveRoute(ctx(), " ", {.candidates = {channel_to(model)}}));

  // A route created disabled stays disabled; a group candidate by key is accepted.
  auto off = manager_->SaveRoute(
      ctx(), "quiet",
      {.max_attempts = -2, .total_budget_seconds = -1.5, .enabled = false,
       .candidates = {group_cand(group, " m1 "), channel_to(model)}});
  ASSERT_TRUE(off) << off.error().message();
  EXPECT_FALSE(off->row.enabled);
  // A negative total budget is stored as given, whereas a negative hedge delay was refused above.
  EXPECT_EQ(off->row.total_budget_seconds, -1.5);
  EXPECT_FALSE(off->row.hedge_delay_seconds.has_value());  // the gateway's default
  EXPECT_EQ(off->candidates[0].model_key, "m1");
  // Positions follow the order of the input list, so the group comes first and the channel second.
  EXPECT_EQ(off->candidates[1].position, 1);
  auto stored = All<models::LLMPurposeRoute>("\"purpose\" = ?", {std::string("quiet")});
  ASSERT_EQ(stored.size(), 1u);
  EXPECT_FALSE(stored[0].enabled);
  // The router's current set leaves the disabled route out, although its row exists in the table.
  EXPECT_EQ(manager_->router().Current()->routes.count("quiet"), 0u);

  // A client that does not name the hedge delay (an older console) keeps the route's own; an
  // explicit null gives it back to the gateway's default.
  const nlohmann::json cand = {{"target_type", "channel"},
                               {"channel_id", ch.row.id},
                               {"channel_model_id", model}};
  // The input goes through the JSON decoder because the rule under test depends on whether the key
  // is present in the body, which the decoder has to notice and pass on.
  auto save_json = [&](nlohmann::json body) {
    body["candidates"] = nlohmann::json::array({cand});
    auto in = RouteInputFromJSON(body);
    EXPECT_TRUE(in) << in.error().message();
    auto r = manager_->SaveRoute(ctx(), "hedged", *in);
    EXPECT_TRUE(r) << r.error().message();
    // On failure the result is -1, a value that none of the three checks below expects.
    return r ? r->row.hedge_delay_seconds : std::optional<double>(-1);
  };
  // The three saves build on each other: the first stores 0, the second omits the key and must
  // still find 0, the third clears it with null. Zero is a setting of its own here and must not be
  // taken for unset.
  EXPECT_EQ(save_json({{"hedge_delay_seconds", 0}}), std::optional<double>(0));
  EXPECT_EQ(save_json({{"use_streaming", true}}), std::optional<double>(0));
  EXPECT_EQ(save_json({{"hedge_delay_seconds", nullptr}}), std::nullopt);
}

TEST_P(ControlPlaneTest, DeletesCascade) {
  ChannelView a = Channel("a");
  ChannelView b = Channel("b");
  int64_t a1 = Model(a.row.id, "a1");
  int64_t a2 = Model(a.row.id, "a2");
  int64_t b1 = Model(b.row.id, "b1");
  int64_t g = Group("g");
  // The group has to contain both channels, so that deleting channel a and later the group each
  // have a membership to remove.
  ASSERT_TRUE(manager_->SaveGroup(ctx(), g, {.name = "g", .members = {{a.row.id}, {b.row.id}}}));
  auto cid = [](int64_t v) { return FlexUint{static_cast<uint64_t>(v)}; };
  // The four candidates cover the ways to point at a target, and each delete below hits a
  // different one. Deleting model b1 takes the fourth, deleting channel a takes the first, and
  // deleting group g takes the third. The second names its model by key and is not removed by the
  // channel's delete.
  auto route = manager_->SaveRoute(
      ctx(), "p",
      {.candidates = {{.target_type = "channel", .channel_id = cid(a.row.id),
                       .channel_model_id = cid(a1)},
                      {.target_type = "channel", .channel_id = cid(a.row.id), .model_key = "a2"},
                      {.target_type = "group", .group_id = cid(g), .model_key = "b1"},
                      {.target_type = "channel", .channel_id = cid(b.row.id),
                       .channel_model_id = cid(b1)}}});
  ASSERT_TRUE(route) << route.error().message();
  // Each channel gets a runtime state and an event of its own, so the checks can tell what goes
  // with channel a from what must stay with b.
  for (int64_t ch : {a.row.id, b.row.id}) {
    models::LLMChannelRuntimeState st{.channel_id = ch, .state = "cooling"};
    testing::Put(*database_, st);
    models::LLMHealthEvent ev{.channel_id = ch, .source = "traffic", .to_state = "cooling"};
    testing::Put(*database_, ev);
  }
  for (int64_t m : {a1, a2, b1}) {
    testing::Put(*database_, models::LLMModelRuntimeState{.channel_model_id = m, .state = "cooling"});
    // A model's event carries the channel id as well. That is why it can outlive its model and
    // still be removed together with its channel.
    models::LLMHealthEvent ev{.channel_id = m == b1 ? b.row.id : a.row.id, .channel_model_id = m,
                              .source = "traffic", .to_state = "cooling"};
    testing::Put(*database_, ev);
  }

  // Deleting a model keeps its health events and drops its candidates and state.
  ASSERT_TRUE(manager_->DeleteChannelModel(ctx(), b1));
  EXPECT_EQ(All<models::LLMHealthEvent>("\"channel_model_id\" = ?", {b1}).size(), 1u);
  EXPECT_EQ(All<models::LLMModelRuntimeState>("\"channel_model_id\" = ?", {b1}).size(), 0u);
  EXPECT_EQ(All<models::LLMRouteCandidate>("\"channel_model_id\" = ?", {b1}).size(), 0u);

  // Deleting a channel drops what hangs on it; the candidate naming it by key stays.
  ASSERT_TRUE(manager_->DeleteChannel(ctx(), a.row.id));
  EXPECT_EQ(manager_->CachedClientCount(), 0u);
  EXPECT_EQ(All<models::LLMChannelModel>("\"channel_id\" = ?", {a.row.id}).size(), 0u);
  EXPECT_EQ(All<models::LLMHealthEvent>("\"channel_id\" = ?", {a.row.id}).size(), 0u);
  EXPECT_EQ(All<models::LLMChannelRuntimeState>("\"channel_id\" = ?", {a.row.id}).size(), 0u);
  // The whole table is empty: the state of b1 went with its model earlier, those of a1 and a2 with
  // their channel.
  EXPECT_EQ(All<models::LLMModelRuntimeState>().size(), 0u);
  EXPECT_EQ(GroupsOf(a.row.id), std::vector<int64_t>{});
  // The two events are channel b's own and the one for the deleted model b1, which shows that
  // deleting channel a does not reach into b.
  EXPECT_EQ(All<models::LLMHealthEvent>("\"channel_id\" = ?", {b.row.id}).size(), 2u);
  auto cands = All<models::LLMRouteCandidate>();
  ASSERT_EQ(cands.size(), 2u);
  EXPECT_EQ(cands[0].model_key, "a2");
  EXPECT_EQ(cands[1].target_type, "group");
  EXPECT_TRUE(manager_->DeleteChannel(ctx(), 424242));  // nothing there, no error

  // Deleting the group drops its candidates; the route stays even without candidates left.
  ASSERT_TRUE(manager_->DeleteGroup(ctx(), g));
  EXPECT_EQ(All<models::LLMRouteCandidate>("\"group_id\" = ?", {g}).size(), 0u);
  // The membership of channel a went with the channel, and that of b goes with the group.
  EXPECT_EQ(All<models::LLMChannelGroupMembership>().size(), 0u);
  EXPECT_EQ(All<models::LLMPurposeRoute>().size(), 1u);
  EXPECT_TRUE(manager_->DeleteGroup(ctx(), 424242));
}

TEST_P(ControlPlaneTest, ModelsCreatedDisabledStayDisabledAndViewsCarryLabels) {
  ChannelView ch = Channel("ch");
  int64_t off = Model(ch.row.id, "off", false);
  int64_t on = Model(ch.row.id, "on");
  auto dup = manager_->CreateChannelModel(ctx(), ch.row.id, {.upstream_model_id = "on"});
  ASSERT_FALSE(dup);
  // Both engines must report the collision as the same error kind, so callers can test for it
  // without reading engine messages.
  EXPECT_TRUE(Is(dup.error(), db::kDuplicateKey)) << dup.error().message();
  auto stored = All<models::LLMChannelModel>("\"id\" = ?", {off});
  ASSERT_EQ(stored.size(), 1u);
  EXPECT_FALSE(stored[0].enabled);
  // The disabled model is stored but missing from the router's current set, while the enabled one
  // is in it.
  EXPECT_EQ(manager_->router().Current()->models.count(off), 0u);
  EXPECT_EQ(manager_->router().Current()->models.count(on), 1u);

  // An update without "enabled" keeps it; with it, it changes.
  auto kept = manager_->UpdateChannelModel(ctx(), off, {.upstream_model_id = "off"});
  ASSERT_TRUE(kept);
  // The enabled flag is an exception to the replacement rule for model settings: left out, it
  // keeps the stored value.
  EXPECT_FALSE(kept->row.enabled);
  EXPECT_FALSE(manager_->UpdateChannelModel(ctx(), 9999, {.upstream_model_id = "x"}));

  // The views carry the runtime states under their labels.
  models::ModelConfig scope;
  // Failures are charged to the channel and model ids in this config, so both must be set for the
  // two states to appear.
  scope.channel_id = ch.row.id;
  scope.channel_model_id = on;
  // Between them, the two failures leave both the channel and the model "on" cooling, which the
  // views below have to show.
  manager_->health().HandleModelFailure(ctx(), ErrServer, "traffic", scope);
  manager_->health().HandleModelFailure(ctx(), MakeLLMError("http", "gone", true, 404), "traffic",
                                        scope);
  auto views = manager_->ListChannelModels(ctx(), ch.row.id);
  ASSERT_TRUE(views);
  ASSERT_EQ(views->size(), 2u);
  const ChannelModelView& v = (*views)[1];  // "on" after "off" by key
  EXPECT_EQ(v.row.id, on);
  EXPECT_EQ(v.channel_name, "ch");
  EXPECT_EQ(v.protocol, "fake");
  EXPECT_EQ(v.channel_state, "cooling");
  ASSERT_TRUE(v.runtime.has_value());
  EXPECT_EQ(v.runtime->state, "cooling");
  // This is the model "off", which had no failure of its own. It still shows the cooling of the
  // channel it shares with "on", but has no runtime part.
  Json j = Json::parse(mavrel::json::Marshal(ToJSON((*views)[0])));
  EXPECT_EQ(j["channel_state"], "cooling");
  EXPECT_FALSE(j.contains("runtime"));
  EXPECT_FALSE(j.contains("supports_vision"));
  EXPECT_FALSE(j.contains("legacy_model_config_id"));
}

// Each test of the fixture runs once per engine, and the name function puts the engine into the
// test name.
INSTANTIATE_TEST_SUITE_P(Engines, ControlPlaneTest, ::testing::ValuesIn(db::testing::Engines()),
                         [](const auto& info) { return db::testing::EngineName(info); });

// The channel list on a database that counts its statements.
class ChannelListTest : public ::testing::TestWithParam<db::Engine> {
 protected:
  // The database is opened with statement logging, and the log callback adds one per call. This
  // turns the log into a counter that ListStatements reads before and after a call.
  void SetUp() override {
    database_ = db::testing::OpenTemp(
        GetParam(), {.log_statements = true,
                     .log = [this](std::string_view, std::string_view, const db::LogAttrs&) {
                       statements_.fetch_add(1);
                     }});
    ASSERT_NE(database_, nullptr);
    cipher_ = std::move(*secret::Cipher::FromKey(std::string(32, 'c')));
    // With an hour between health ticks, a periodic check does not fall into a measurement and add
    // statements to it.
    manager_ = LLMManager::NewManager(database_.get(), nullptr,
                                      {.cipher = cipher_.get(),
                                       .health_tick = std::chrono::hours(1)});
    ASSERT_TRUE(manager_->Initialize(Context::Background()));
  }
  // The manager is shut down while the database and cipher it points to still exist.
  void TearDown() override {
    if (manager_) manager_->Shutdown();
    manager_.reset();
  }
  int ListStatements() {
    // The counter is shared by everything that uses this database, so the difference is only right
    // if nothing else runs statements during the call.
    int before = statements_.load();
    auto list = manager_->ListChannels(Context::Background());
    EXPECT_TRUE(list);
    return statements_.load() - before;
  }
  // Channels are named "c" plus their index, and even indexes get a key. The last check of the
  // test works out from the name whether a key must be configured, so both have to change
  // together. The start index keeps a second call from reusing names.
  void AddChannels(int n, int from) {
    for (int i = from; i < from + n; ++i) {
      auto c = manager_->CreateChannel(
          Context::Background(),
          {.name = "c" + std::to_string(i), .protocol = "openai", .api_base = "http://h",
           .api_key = i % 2 == 0 ? "sk" : "", .group_ids = std::vector<int64_t>{}});
      ASSERT_TRUE(c);
    }
  }

  // Members are destroyed in reverse order, so the manager goes first and the counter last. The
  // counter must outlive the database, whose log callback writes to it.
  std::atomic<int> statements_{0};
  std::unique_ptr<db::Database> database_;
  std::unique_ptr<secret::Cipher> cipher_;
  std::unique_ptr<LLMManager> manager_;
};

// The list must cost the same number of statements for 1 channel and for 100, which rules out a
// query per channel.
TEST_P(ChannelListTest, FixedStatementCountAndRecentSuccessRate) {
  AddChannels(1, 0);
  int one = ListStatements();
  AddChannels(99, 1);
  int hundred = ListStatements();
  // If logging were off, both counts would be 0 and the equality below would hold without proving
  // anything.
  EXPECT_GT(one, 0);
  EXPECT_EQ(one, hundred);

  auto list = manager_->ListChannels(Context::Background());
  ASSERT_TRUE(list);
  ASSERT_EQ(list->size(), 100u);
  int64_t target = (*list)[0].row.id;
  int64_t other = (*list)[1].row.id;
  // 100 old failures, then the newest 200: 150 successes.
  const auto base = std::chrono::system_clock::now() - std::chrono::hours(1);
  std::vector<models::LLMCallLog> rows;
  // Rows are one second apart, so a higher i is newer. The first 100 fail; of the other 200 every
  // fourth fails, which makes 50 failures and 150 successes, or 75 percent. Counting all 300 rows
  // would give 50 percent, so the expected value also proves that only the newest 200 count.
  for (int i = 0; i < 300; ++i) {
    models::LLMCallLog r;
    r.purpose = "p";
    r.channel_id = target;
    r.success = i >= 100 && (i - 100) % 4 != 0;
    r.created_at = base + std::chrono::seconds(i);
    rows.push_back(r);
  }
  // One failed call must give a rate of 0.0, which is different from the missing rate of a channel
  // without calls.
  models::LLMCallLog single;
  single.purpose = "p";
  single.channel_id = other;
  single.success = false;
  single.created_at = base;
  rows.push_back(single);
  // The rows go in within one transaction, and the first failing insert ends it with its error, so
  // the rates are never checked against half the log.
  ASSERT_TRUE(database_->Transaction([&](soci::session& s) -> Status {
    for (auto& r : rows) MAVREL_RETURN_IF_ERROR(models::Insert(s, r));
    return OK();
  }));
  list = manager_->ListChannels(Context::Background());
  ASSERT_TRUE(list);
  for (const auto& v : *list) {
    if (v.row.id == target) {
      ASSERT_TRUE(v.recent_success_rate.has_value());
      EXPECT_DOUBLE_EQ(*v.recent_success_rate, 75.0);
    } else if (v.row.id == other) {
      EXPECT_EQ(v.recent_success_rate, 0.0);
    } else {
      EXPECT_FALSE(v.recent_success_rate.has_value());
    }
    // The index follows the leading "c", so "c42" gives 42, which is even and must have a key. The
    // emptiness test comes first because stoi throws on an empty string.
    EXPECT_EQ(v.credential_configured, v.row.name.substr(1) != "" &&
                                           std::stoi(v.row.name.substr(1)) % 2 == 0);
  }
  // Measured again with call logs present: computing the success rates must not add statements
  // either.
  EXPECT_EQ(one, ListStatements());
}

INSTANTIATE_TEST_SUITE_P(Engines, ChannelListTest, ::testing::ValuesIn(db::testing::Engines()),
                         [](const auto& info) { return db::testing::EngineName(info); });

}  // namespace
}  // namespace mavrel::llm
