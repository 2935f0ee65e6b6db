// The control plane end to end: channels, models and routes made through the manager serve the
// next model call of real provider adapters against the fake model server on 127.0.0.1; edits
// reach the next call, also while a stream is open; model discovery against the server's model
// lists; the health views over seeded states, events and call logs.
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "src/base/json.h"
#include "src/db/testing.h"
#include "src/llm/call_path_testing.h"
#include "src/llm/errors.h"
#include "src/llm/manager.h"
#include "src/secret/cipher.h"
#include "src/secret/vault.h"
#include "tests/fakes/fake_model_server.h"

namespace mavrel::llm {
namespace {

using Json = nlohmann::json;
using fakes::ModelList;
using fakes::ModelListShape;
using testing::Hello;

// Two different keys, so the Authorization header shows which version of a channel served a call
// and a text search shows whether a key leaked.
constexpr char kKey1[] = "sk-control-first-0123456789";
constexpr char kKey2[] = "sk-control-second-9876543210";

// Puts a manager in front of a fake model server. Each channel gets a path prefix of its own on
// that server, so the path of the last request tells which channel the router picked.
class ControlE2ETest : public testing::ManagerFixture {
 protected:
  void SetUp() override {
    ManagerFixture::SetUp();
    // A fatal assertion in the base SetUp only returns from that function, so the failure has to
    // be checked here before going on.
    if (HasFatalFailure()) return;
    auto fake = fakes::FakeModelServer::Start();
    ASSERT_TRUE(fake) << fake.error().message();
    fake_ = std::move(*fake);
    cipher_ = std::move(*secret::Cipher::FromKey(std::string(32, 'e')));
    // The manager gets a plain pointer, so cipher_ has to outlive it.
    StartManager({.cipher = cipher_.get()});
  }
  // The manager goes first, while the server and the cipher it uses still exist. manager_ belongs
  // to the base class, whose members are destroyed after cipher_, so it must be reset here. The
  // null checks cover a SetUp that stopped halfway.
  void TearDown() override {
    if (manager_) manager_->Shutdown();
    manager_.reset();
    if (fake_) fake_->Stop();
  }
  Context ctx() const { return Context::Background(); }

  // Creates a channel named `name` whose base is "/<name>/v1/" on the fake, or "/<name>/" for
  // "anthropic". The trailing slash is deliberate input: the tests expect paths such as
  // "/a/v1/chat/completions" with no doubled slash. On failure it records a test failure and
  // returns an empty view, because ASSERT cannot be used in a function that returns a value.
  ChannelView Channel(const std::string& name, const std::string& protocol,
                      const std::string& key, std::optional<Json> extra = std::nullopt) {
    std::string base = fake_->BaseURL() + "/" + name + (protocol == "anthropic" ? "" : "/v1");
    auto c = manager_->CreateChannel(
        ctx(), {.name = name, .protocol = protocol, .api_base = base + "/", .api_key = key,
                .extra = std::move(extra)});
    EXPECT_TRUE(c) << c.error().message();
    return c ? *c : ChannelView{};
  }
  // Returns the new row's id, or 0 after recording a failure.
  int64_t Model(int64_t channel, const std::string& upstream) {
    auto m = manager_->CreateChannelModel(ctx(), channel,
                                          {.upstream_model_id = upstream, .supports_tools = true});
    EXPECT_TRUE(m) << m.error().message();
    return m ? m->row.id : 0;
  }
  // Saves the route with its candidates in the order given as (channel id, model id) pairs; the
  // tests rely on the first usable one being called. The ASSERT ends only this helper, so a failed
  // save does not stop the calling test.
  void RouteTo(const std::string& purpose, const std::vector<std::pair<int64_t, int64_t>>& to,
               bool streaming = false) {
    RouteInput in{.use_streaming = streaming};
    for (const auto& [channel, model] : to) {
      in.candidates.push_back({.target_type = "channel",
                               .channel_id = {static_cast<uint64_t>(channel)},
                               .channel_model_id = {static_cast<uint64_t>(model)}});
    }
    auto r = manager_->SaveRoute(ctx(), purpose, in);
    ASSERT_TRUE(r) << r.error().message();
  }
  std::string LastPath() { return fake_->LastRequest().path; }
  std::string LastAuth() { return fake_->LastRequest().headers.GetOr("Authorization"); }

  std::unique_ptr<fakes::FakeModelServer> fake_;
  std::unique_ptr<secret::Cipher> cipher_;
};

// Follows one route with two candidates through edits and reads the effect off the next request:
// "/a/..." while the first candidate is usable, "/b/..." when it is not.
TEST_P(ControlE2ETest, WritesServeTheNextCall) {
  ChannelView a = Channel("a", "OpenAI-Compatible", kKey1);
  ChannelView b = Channel("b", "openai", kKey1);
  // The spelling "OpenAI-Compatible" is stored in its canonical form, "openai".
  EXPECT_EQ(a.row.protocol, "openai");
  int64_t ma = Model(a.row.id, "model-a");
  int64_t mb = Model(b.row.id, "model-b");
  RouteTo("brain_thinking", {{a.row.id, ma}, {b.row.id, mb}});

  auto r = manager_->Complete(ctx(), "brain_thinking", Hello());
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(LastPath(), "/a/v1/chat/completions");
  EXPECT_EQ(LastAuth(), std::string("Bearer ") + kKey1);
  EXPECT_EQ(fake_->LastRequest().json["model"], "model-a");
  EXPECT_GE(manager_->CachedClientCount(), 1u);

  // A new key is used at once: the update drops the cached clients.
  ASSERT_TRUE(manager_->UpdateChannel(ctx(), a.row.id,
                                      {.name = "a", .protocol = "openai",
                                       .api_base = a.row.api_base, .api_key = kKey2}));
  // Checked before the next call, since that call builds a client again and would hide whether the
  // update had dropped the old ones.
  EXPECT_EQ(manager_->CachedClientCount(), 0u);
  ASSERT_TRUE(manager_->Complete(ctx(), "brain_thinking", Hello()));
  EXPECT_EQ(LastPath(), "/a/v1/chat/completions");
  EXPECT_EQ(LastAuth(), std::string("Bearer ") + kKey2);

  // A disabled model leaves the route at the next call; enabled again, it is back.
  ChannelModelInput off{.upstream_model_id = "model-a", .supports_tools = true, .enabled = false};
  ASSERT_TRUE(manager_->UpdateChannelModel(ctx(), ma, off));
  ASSERT_TRUE(manager_->Complete(ctx(), "brain_thinking", Hello()));
  EXPECT_EQ(LastPath(), "/b/v1/chat/completions");
  // Only `enabled` changes between the two updates, so the return to "/a" comes from that flag
  // alone.
  off.enabled = true;
  ASSERT_TRUE(manager_->UpdateChannelModel(ctx(), ma, off));
  ASSERT_TRUE(manager_->Complete(ctx(), "brain_thinking", Hello()));
  EXPECT_EQ(LastPath(), "/a/v1/chat/completions");

  // A deleted model leaves it too.
  ASSERT_TRUE(manager_->DeleteChannelModel(ctx(), ma));
  ASSERT_TRUE(manager_->Complete(ctx(), "brain_thinking", Hello()));
  EXPECT_EQ(LastPath(), "/b/v1/chat/completions");
  for (const auto& row : Rows()) {
    EXPECT_EQ(row.request_messages.find(kKey1), std::string::npos);
    EXPECT_EQ(row.response_raw.find(kKey2), std::string::npos);
  }
}

// Changes a channel's key while its stream is running. The stream may finish whole or end in an
// error; what must hold is that the call log agrees with what the reader saw, and that the next
// call uses the new key.
TEST_P(ControlE2ETest, ChannelEditDuringALiveStream) {
  ChannelView a = Channel("a", "openai", kKey1);
  int64_t ma = Model(a.row.id, "model-a");
  RouteTo("chat", {{a.row.id, ma}}, /*streaming=*/true);
  const std::vector<std::string> pieces = {"one ", "two ", "three ", "four ", "five ", "six"};
  std::string whole;
  for (const auto& p : pieces) whole += p;
  // Spreads the answer over several delayed lines, which leaves the edit time to land before the
  // last piece.
  fake_->Enqueue({.text = whole, .text_chunks = pieces,
                  .line_delay = std::chrono::milliseconds(40)});

  auto q = manager_->Stream(ctx(), "chat", Hello());
  ASSERT_TRUE(q) << q.error().message();
  // Bounds every Pop with one shared 20-second deadline, so a stream that never closes fails the
  // test instead of hanging it.
  auto [wait, cancel] = WithTimeout(ctx(), std::chrono::seconds(20));
  std::vector<StreamChunk> chunks;
  // Waiting for the first chunk proves that the stream is under way before the edit is made.
  auto first = (*q)->Pop(wait);
  ASSERT_TRUE(first.has_value());
  chunks.push_back(std::move(*first));
  // The edit lands while the answer is still coming.
  ASSERT_TRUE(manager_->UpdateChannel(ctx(), a.row.id,
                                      {.name = "a", .protocol = "openai",
                                       .api_base = a.row.api_base, .api_key = kKey2}));
  while (auto c = (*q)->Pop(wait)) chunks.push_back(std::move(*c));
  cancel();
  ASSERT_FALSE(chunks.empty());
  std::string text;
  for (const auto& c : chunks) text += c.content;
  const StreamChunk& last = chunks.back();
  auto rows = Rows();
  // One streamed call leaves one log row, whichever way it ended.
  ASSERT_EQ(rows.size(), 1u);
  // Either way of reporting an error in the last chunk counts as a failed call. Otherwise the last
  // chunk must be marked done and the joined pieces must equal the full text, both for the reader
  // and in the log.
  if (last.err.has_value() || !last.error.empty()) {
    EXPECT_FALSE(rows[0].success);
  } else {
    EXPECT_TRUE(last.done);
    EXPECT_EQ(text, whole);
    EXPECT_TRUE(rows[0].success);
    EXPECT_EQ(rows[0].response_content, whole);
  }
  // Never a success with a cut-off answer.
  if (rows[0].success) {
    EXPECT_EQ(rows[0].response_content, whole);
  }

  ASSERT_TRUE(manager_->Complete(ctx(), "chat", Hello()));
  EXPECT_EQ(LastAuth(), std::string("Bearer ") + kKey2);
}

// Walks one channel through a series of syncs: first discovery, a model that vanishes, the same
// model coming back, and failed exchanges. Each sync consumes the model list queued just before
// it, and later steps build on the rows left by earlier ones.
TEST_P(ControlE2ETest, DiscoverySyncsTheChannelsModels) {
  ChannelView ch = Channel("o", "openai", kKey1);
  // Two hand-made models: the provider will list "hand" but never "mine", which shows what a sync
  // does to manual rows in both cases.
  auto manual = manager_->CreateChannelModel(ctx(), ch.row.id,
                                             {.upstream_model_id = "hand", .model_key = "h"});
  ASSERT_TRUE(manual);
  auto manual_only = manager_->CreateChannelModel(ctx(), ch.row.id, {.upstream_model_id = "mine"});
  ASSERT_TRUE(manual_only);

  // Names are trimmed, blanks dropped and repeats merged: the five entries come down to "a",
  // "hand" and "b". With the unlisted "mine" the channel then has the four models expected below.
  fake_->EnqueueModelList({.ids = {"a", " a ", "", "hand", "b"}});
  auto synced = manager_->SyncChannelModels(ctx(), ch.row.id);
  ASSERT_TRUE(synced) << synced.error().message();
  EXPECT_EQ(fake_->LastRequest().method, "GET");
  EXPECT_EQ(LastPath(), "/o/v1/models");
  EXPECT_EQ(LastAuth(), std::string("Bearer ") + kKey1);
  std::map<std::string, ChannelModelView> by_id;
  for (const auto& v : *synced) by_id[v.row.upstream_model_id] = v;
  ASSERT_EQ(by_id.size(), 4u);
  const auto& a = by_id["a"].row;
  // A discovered model takes its id as its key and starts with these default abilities and this
  // context window, as the list carries nothing but ids.
  EXPECT_EQ(a.source, "discovered");
  EXPECT_EQ(a.model_key, "a");
  EXPECT_TRUE(a.supports_tools);
  EXPECT_EQ(a.supports_vision, true);
  EXPECT_EQ(a.supports_streaming, true);
  EXPECT_EQ(a.context_window, 262144);
  EXPECT_TRUE(a.last_seen_at.has_value());
  // Being listed stamps last_seen_at on a manual row but does not turn it into a discovered one;
  // "mine" was not listed and stays unstamped.
  EXPECT_EQ(by_id["hand"].row.source, "manual");
  EXPECT_TRUE(by_id["hand"].row.last_seen_at.has_value());
  EXPECT_FALSE(by_id["mine"].row.last_seen_at.has_value());

  // Edit "b", then let the provider stop listing it: stale, out of routing; listed again, it
  // is back with the edits kept. A hand-made model is never marked stale.
  ChannelModelInput edit{.upstream_model_id = "b", .supports_tools = false,
                         .total_timeout_seconds = 42, .enabled = false};
  ASSERT_TRUE(manager_->UpdateChannelModel(ctx(), by_id["b"].row.id, edit));
  fake_->EnqueueModelList({.ids = {"a"}});
  synced = manager_->SyncChannelModels(ctx(), ch.row.id);
  ASSERT_TRUE(synced);
  for (const auto& v : *synced) {
    // "hand" and "mine" are missing from this list as well, yet only the discovered "b" may turn
    // stale.
    EXPECT_EQ(v.row.stale, v.row.upstream_model_id == "b") << v.row.upstream_model_id;
  }
  // The router's current snapshot still holds "a", the discovered model that stayed on the list.
  EXPECT_EQ(manager_->router().Current()->models.count(by_id["a"].row.id), 1u);
  fake_->EnqueueModelList({.ids = {"a", "b"}});
  synced = manager_->SyncChannelModels(ctx(), ch.row.id);
  ASSERT_TRUE(synced);
  for (const auto& v : *synced) {
    EXPECT_FALSE(v.row.stale);
    if (v.row.upstream_model_id == "b") {
      // Coming back clears the stale mark only. The disabled flag, the tools setting and the
      // time-out of 42 were set by the edit, and a sync must not reset them to the discovery
      // defaults.
      EXPECT_FALSE(v.row.enabled);
      EXPECT_FALSE(v.row.supports_tools);
      EXPECT_EQ(v.row.total_timeout_seconds, 42);
    }
  }

  // Failures of the exchange: nothing is marked stale.
  struct Case {
    std::string name;
    ModelList list;
    std::string want;  // the error text starts with it
  };
  // Covers a well-formed but empty answer, an unreadable one and an HTTP error. The empty ones
  // matter most: taken at face value, an empty list would turn every discovered model stale. The
  // previous sync left no row stale, so a single stale row afterwards means that the failed sync
  // wrote something.
  const std::vector<Case> cases = {
      {"empty", {.ids = {}}, std::string(kErrNoModels)},
      {"empty lists", {.raw_body = R"({"data":[],"models":[]})"}, std::string(kErrNoModels)},
      {"not json", {.raw_body = "<html>"}, "decode model list: "},
      {"wrong type", {.raw_body = R"({"data":{"id":"x"}})"}, "decode model list: "},
      {"server", {.status = 500}, "llm error server: "},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    fake_->EnqueueModelList(tc.list);
    auto failed = manager_->SyncChannelModels(ctx(), ch.row.id);
    ASSERT_FALSE(failed);
    EXPECT_TRUE(failed.error().message().starts_with(tc.want)) << failed.error().message();
    auto now = manager_->ListChannelModels(ctx(), ch.row.id);
    ASSERT_TRUE(now);
    for (const auto& v : *now) EXPECT_FALSE(v.row.stale);
  }
  // An id without a channel is reported as a missing record, not as a failure of the provider.
  auto missing = manager_->SyncChannelModels(ctx(), 99999);
  ASSERT_FALSE(missing);
  EXPECT_TRUE(Is(missing.error(), db::kRecordNotFound));
}

// A list longer than an engine takes bound values in one statement syncs, and so does the
// next, shorter one that leaves most of it stale.
TEST_P(ControlE2ETest, DiscoveryOfAVeryLongList) {
  ChannelView ch = Channel("o", "openai", kKey1);
  std::vector<std::string> ids;
  for (int i = 0; i < 33000; ++i) ids.push_back("m" + std::to_string(i));
  fake_->EnqueueModelList({.ids = ids});
  auto synced = manager_->SyncChannelModels(ctx(), ch.row.id);
  ASSERT_TRUE(synced) << synced.error().message();
  EXPECT_EQ(synced->size(), ids.size());

  // Only the first 100 ids remain, so 33000 - 100 = 32900 rows must turn stale in one sync.
  fake_->EnqueueModelList({.ids = std::vector<std::string>(ids.begin(), ids.begin() + 100)});
  synced = manager_->SyncChannelModels(ctx(), ch.row.id);
  ASSERT_TRUE(synced) << synced.error().message();
  size_t stale = 0;
  for (const auto& v : *synced) stale += v.row.stale ? 1 : 0;
  EXPECT_EQ(stale, ids.size() - 100);
}

// Checks which headers each protocol sends for discovery and that the different list formats all
// yield plain model ids.
TEST_P(ControlE2ETest, DiscoveryHeadersAndListShapes) {
  ChannelView anthropic = Channel("an", "anthropic", kKey1);
  fake_->EnqueueModelList({.shape = ModelListShape::kAnthropic, .ids = {"claude-x"}});
  auto synced = manager_->SyncChannelModels(ctx(), anthropic.row.id);
  ASSERT_TRUE(synced) << synced.error().message();
  auto req = fake_->LastRequest();
  // There is no "/v1" here because Channel() leaves it out of the base for "anthropic".
  EXPECT_EQ(req.path, "/an/models");
  EXPECT_EQ(req.headers.GetOr("x-api-key"), kKey1);
  EXPECT_EQ(req.headers.GetOr("anthropic-version"), "2023-06-01");
  // The key travels in "x-api-key" for this protocol, so a bearer header as well would send it
  // twice.
  EXPECT_FALSE(req.headers.Has("Authorization"));
  ASSERT_EQ(synced->size(), 1u);
  EXPECT_EQ((*synced)[0].row.upstream_model_id, "claude-x");

  // Extra headers come from the channel's JSON: a number is sent as its text, and an Authorization
  // given here takes the place of the one built from the key.
  ChannelView custom = Channel("cu", "openai", kKey1,
                               Json{{"headers", {{"Authorization", "Token abc"}, {"X-N", 7}}}});
  fake_->EnqueueModelList({.shape = ModelListShape::kOllama, .ids = {"llama3:8b"}});
  synced = manager_->SyncChannelModels(ctx(), custom.row.id);
  ASSERT_TRUE(synced) << synced.error().message();
  req = fake_->LastRequest();
  // Values() returns every header of that name, so the comparison also proves that the bearer
  // header was replaced and not sent alongside.
  EXPECT_EQ(req.headers.Values("Authorization"), std::vector<std::string>{"Token abc"});
  EXPECT_EQ(req.headers.GetOr("X-N"), "7");
  ASSERT_EQ(synced->size(), 1u);
  EXPECT_EQ((*synced)[0].row.upstream_model_id, "llama3:8b");

  // Both lists: every "data" entry first; a "models" entry's "model" before its "name".
  fake_->EnqueueModelList(
      {.raw_body = R"({"models":[{"name":"n1","model":"m1"},{"name":"n2","model":" "}],
                      "data":[{"id":"d1"}]})"});
  synced = manager_->SyncChannelModels(ctx(), custom.row.id);
  ASSERT_TRUE(synced);
  std::vector<std::string> ids;
  for (const auto& v : *synced) ids.push_back(v.row.upstream_model_id);
  // Sorted so that the check does not depend on row order. "m1" wins over "n1", the blank model
  // falls back to "n2", and "llama3:8b" is still there from the previous sync because rows that
  // are no longer listed are kept.
  std::sort(ids.begin(), ids.end());
  EXPECT_EQ(ids, (std::vector<std::string>{"d1", "llama3:8b", "m1", "n2"}));
}

// Lets the provider echo the key back in its error text, then looks for the key in every place
// where that text could surface: the returned error, the JSON of the views and the stored runtime
// state.
TEST_P(ControlE2ETest, DiscoveryFailureIsAHealthEventAndNoViewCarriesTheKey) {
  ChannelView ch = Channel("x", "openai", kKey1);
  std::string echo = std::string(R"({"error":{"message":"Incorrect API key provided: )") + kKey1 +
                     R"(","type":"invalid_request_error"}})";
  fake_->EnqueueModelList({.status = 401, .error_body = echo});
  auto failed = manager_->SyncChannelModels(ctx(), ch.row.id);
  ASSERT_FALSE(failed);
  const LLMError* e = AsLLMError(failed.error());
  ASSERT_NE(e, nullptr) << failed.error().message();
  EXPECT_EQ(e->code, kCodeAuth);
  EXPECT_EQ(failed.error().message().find(kKey1), std::string::npos);
  // A rejected key during discovery puts the channel into cool-down, without any model call having
  // been made.
  EXPECT_EQ(manager_->health().ChannelState(ch.row.id)->state, "cooling");

  auto events = manager_->ListHealthEvents(ctx(), 10);
  ASSERT_TRUE(events);
  ASSERT_EQ(events->size(), 1u);
  EXPECT_EQ((*events)[0].event.source, "discovery");
  EXPECT_EQ((*events)[0].event.to_state, "cooling");
  EXPECT_EQ((*events)[0].channel_name, "x");
  // The failure concerns the channel as a whole, so the event names no model.
  EXPECT_FALSE((*events)[0].model_key.has_value());

  // Collects the JSON of events, channels, health rows, models and the overview, so one loop can
  // search them all; a new view that shows channel data belongs in this list too.
  std::vector<std::string> texts;
  for (const auto& v : *events) texts.push_back(mavrel::json::Marshal(ToJSON(v)));
  auto channels = manager_->ListChannels(ctx());
  auto health = manager_->ListHealth(ctx());
  auto channel_models = manager_->ListChannelModels(ctx(), std::nullopt);
  ASSERT_TRUE(channels && health && channel_models);
  for (const auto& v : *channels) texts.push_back(mavrel::json::Marshal(ToJSON(v)));
  for (const auto& v : *health) texts.push_back(mavrel::json::Marshal(ToJSON(v)));
  for (const auto& v : *channel_models) texts.push_back(mavrel::json::Marshal(ToJSON(v)));
  texts.push_back(mavrel::json::Marshal(ToJSON(*manager_->Overview(ctx()))));
  for (const auto& t : texts) EXPECT_EQ(t.find(kKey1), std::string::npos) << t;
  // Reads the table directly, since a view could hide a key that had been written to the database.
  std::vector<models::LLMChannelRuntimeState> stored;
  ASSERT_TRUE(database_->With([&](soci::session& s) -> Status {
    MAVREL_ASSIGN_OR_RETURN(stored, models::List<models::LLMChannelRuntimeState>(s));
    return OK();
  }));
  ASSERT_EQ(stored.size(), 1u);
  EXPECT_EQ(stored[0].last_error.find(kKey1), std::string::npos);
  EXPECT_EQ(stored[0].last_error_code, "auth");
}

// Runs each of these tests once per database engine and puts the engine's name into the test name.
INSTANTIATE_TEST_SUITE_P(Engines, ControlE2ETest, ::testing::ValuesIn(db::testing::Engines()),
                         [](const auto& info) { return db::testing::EngineName(info); });

// Health views over states, events and call logs seeded before the manager starts.
class HealthViewsTest : public testing::ManagerFixture {
 protected:
  // Shuts the manager down before the base fixture's own members, such as the database, are
  // destroyed.
  void TearDown() override {
    if (manager_) manager_->Shutdown();
    manager_.reset();
  }
  template <typename R>
  R Put(R row) {
    // The qualified name is needed: a plain Put here would find this member first and never reach
    // the helper.
    return testing::Put(*database_, std::move(row));
  }
};

// Seeds three channels, six models, their states, events and call logs, then compares what the
// health rows, the model list, the event list and the overview make of them. All times derive from
// one `now`, so ages stay exact relative to each other.
TEST_P(HealthViewsTest, RowsEventsAndOverview) {
  const auto now = std::chrono::system_clock::now();
  auto ch = [&](std::string name, bool enabled, bool auto_health) {
    models::LLMChannel c = testing::Channel(std::move(name), auto_health, "openai", "http://h");
    c.enabled = enabled;
    return Put(c).id;
  };
  int64_t healthy = ch("healthy", true, false);
  int64_t off = ch("off", false, false);
  int64_t cooling = ch("cooling", true, false);
  // The letters at the start of the keys keep key order and creation order the same, so the rows
  // can be compared by position further down.
  auto model = [&](int64_t channel, std::string key) {
    return Put(testing::Model(channel, key + "-up", key)).id;
  };
  // Never called nor probed: unknown, whatever its channel's other models did.
  int64_t m_plain = model(healthy, "a-plain");
  int64_t m_probing = model(healthy, "b-probing");    // probing on a healthy channel
  int64_t m_off = model(off, "c-off");                // disabled channel: unknown
  int64_t m_cool = model(cooling, "d-cool");          // cooling channel: cooling
  int64_t m_gone = model(cooling, "e-gone");
  int64_t m_ok = model(healthy, "f-ok");              // answered: healthy
  Put(models::LLMChannelRuntimeState{.channel_id = healthy, .state = "healthy"});
  // The stored state says healthy although the channel is disabled; the health row is expected to
  // show the state as stored.
  Put(models::LLMChannelRuntimeState{.channel_id = off, .state = "healthy"});
  // The cool-down ended five minutes ago but the state still says "cooling", which is the case the
  // two kinds of view label differently.
  Put(models::LLMChannelRuntimeState{.channel_id = cooling, .state = "cooling",
                                     .cooldown_until = now - std::chrono::minutes(5)});
  Put(models::LLMModelRuntimeState{.channel_model_id = m_probing, .state = "probing"});
  Put(models::LLMModelRuntimeState{.channel_model_id = m_cool, .state = "healthy"});
  Put(models::LLMModelRuntimeState{.channel_model_id = m_ok, .state = "healthy"});
  // 520 events are more than the largest accepted limit of 500, so a limit that works can be told
  // from one that is ignored. Event i is 1000 - i seconds old, which makes i = 519 the newest at
  // 481 seconds; it alone names a model.
  for (int i = 0; i < 520; ++i) {
    Put(models::LLMHealthEvent{.channel_id = cooling,
                               .channel_model_id = i == 519 ? std::optional<int64_t>(m_gone)
                                                            : std::nullopt,
                               .source = "traffic",
                               .from_state = "healthy",
                               .to_state = "cooling",
                               .created_at = now - std::chrono::seconds(1000 - i)});
  }
  // Adds one call on the healthy channel. Of the five below, three count for the last 24 hours:
  // the probe is left out by its trigger and the last one by its age of 30 hours, while an empty
  // trigger counts as ordinary traffic.
  auto log = [&](bool success, int64_t latency, std::string trigger, std::chrono::hours age) {
    models::LLMCallLog r;
    r.purpose = "p";
    r.channel_id = healthy;
    r.success = success;
    r.latency_ms = latency;
    r.trigger = std::move(trigger);
    r.created_at = now - age;
    Put(r);
  };
  log(true, 100, "traffic", std::chrono::hours(1));
  log(true, 300, "", std::chrono::hours(2));
  log(false, 200, "traffic", std::chrono::hours(3));
  log(true, 5000, "health_probe", std::chrono::hours(1));
  log(true, 7000, "traffic", std::chrono::hours(30));

  // Started only now, so the manager finds the seeded rows in the database just as it would after
  // a restart.
  StartManager({});
  // The model's row goes; its events keep its id.
  ASSERT_TRUE(manager_->DeleteChannelModel(Context::Background(), m_gone));

  auto rows = manager_->ListHealth(Context::Background());
  ASSERT_TRUE(rows) << rows.error().message();
  // Six models were seeded and one was deleted; the disabled channel's model is still listed.
  ASSERT_EQ(rows->size(), 5u);
  struct Want {
    int64_t model;
    std::string channel_state, model_state;
  };
  const std::vector<Want> want = {{m_plain, "healthy", "unknown"},
                                  {m_probing, "healthy", "probing"},
                                  {m_off, "healthy", "unknown"},
                                  {m_cool, "cooling", "healthy"},
                                  {m_ok, "healthy", "healthy"}};
  // Rows are matched by position: "f-ok" comes last although its channel was created first, so the
  // list is not grouped by channel.
  for (size_t i = 0; i < want.size(); ++i) {
    SCOPED_TRACE(i);
    const HealthModelView& v = (*rows)[i];
    EXPECT_EQ(v.channel_model_id, want[i].model);
    EXPECT_EQ(v.channel_state.state, want[i].channel_state);  // "cooling", never "degraded"
    EXPECT_EQ(v.model_state.state, want[i].model_state);
    // Holds for models without a stored state too: their "unknown" state still carries the model's
    // id.
    EXPECT_EQ(v.model_state.channel_model_id, want[i].model);
    Json j = Json::parse(mavrel::json::Marshal(ToJSON(v)));
    EXPECT_EQ(j["channel_state"]["channel_id"], v.channel_id);
    EXPECT_TRUE(j.contains("auto_health"));
  }
  // The model lists label the passed cool-down "degraded".
  auto listed = manager_->ListChannelModels(Context::Background(), cooling);
  ASSERT_TRUE(listed);
  // The cooling channel had two models, and the deleted one no longer shows up.
  ASSERT_EQ(listed->size(), 1u);
  EXPECT_EQ((*listed)[0].channel_state, "degraded");

  // Limits from 1 to 500 are taken as given. Zero, a negative number and 501 fall back to the
  // default of 100, so too large a limit is not cut down to 500.
  for (auto [limit, n] : std::vector<std::pair<int64_t, size_t>>{
           {0, 100}, {-1, 100}, {501, 100}, {500, 500}, {3, 3}}) {
    SCOPED_TRACE(limit);
    auto events = manager_->ListHealthEvents(Context::Background(), limit);
    ASSERT_TRUE(events);
    EXPECT_EQ(events->size(), n);
  }
  auto newest = manager_->ListHealthEvents(Context::Background(), 2);
  ASSERT_TRUE(newest);
  // The newest event comes first. It is the one that named the deleted model: the id survives, but
  // there is no key left to show.
  EXPECT_EQ((*newest)[0].event.channel_model_id, m_gone);
  EXPECT_FALSE((*newest)[0].model_key.has_value());
  EXPECT_EQ((*newest)[0].channel_name, "cooling");
  Json first = Json::parse(mavrel::json::Marshal(ToJSON((*newest)[0])));
  EXPECT_EQ(first["channel_model_id"], m_gone);
  EXPECT_FALSE(first.contains("model_key"));
  Json second = Json::parse(mavrel::json::Marshal(ToJSON((*newest)[1])));
  // Fields without a value are left out of the JSON altogether instead of appearing as null.
  EXPECT_FALSE(second.contains("channel_model_id"));
  EXPECT_FALSE(second.contains("error_code"));

  auto o = manager_->Overview(Context::Background());
  ASSERT_TRUE(o) << o.error().message();
  // Compares the whole object, so a field added to the overview has to be added here. The healthy
  // model is "f-ok"; "d-cool" counts as cooling through its channel despite its own healthy state.
  // The average is 200 with the failed call, (100 + 300 + 200) / 3, and without it, (100 + 300) /
  // 2; counting the probe would push it far higher.
  EXPECT_EQ(Json::parse(mavrel::json::Marshal(ToJSON(*o))),
            Json({{"channels", 3}, {"models", 5}, {"routes", 0}, {"healthy_models", 1},
                  {"cooling_models", 1}, {"calls_24h", 3}, {"success_24h", 2},
                  {"avg_latency_ms_24h", 200}}));
}

// With no calls logged the average has nothing to divide by and must still come out as 0, and the
// event list is empty rather than an error.
TEST_P(HealthViewsTest, EmptyOverview) {
  StartManager({});
  auto o = manager_->Overview(Context::Background());
  ASSERT_TRUE(o);
  EXPECT_EQ(o->calls_24h, 0);
  EXPECT_EQ(o->success_24h, 0);
  EXPECT_EQ(o->avg_latency_ms_24h, 0);
  auto events = manager_->ListHealthEvents(Context::Background(), 10);
  ASSERT_TRUE(events);
  EXPECT_TRUE(events->empty());
}

// The health views are run against every engine as well, since they depend on how each one stores
// and compares times.
INSTANTIATE_TEST_SUITE_P(Engines, HealthViewsTest, ::testing::ValuesIn(db::testing::Engines()),
                         [](const auto& info) { return db::testing::EngineName(info); });

}  // namespace
}  // namespace mavrel::llm
