/*
 * Drives the LLM admin routes through an in-process HTTP router, with a real gateway manager on a
 * temporary database, and checks status codes, JSON bodies and error texts. A base fixture builds
 * database, cipher, manager and router in that order, and its request helper is the way in for the
 * parameterized tests. One derived fixture adds a fake model server, so that probes reach scripted
 * answers; another writes call and usage rows straight into the tables, so that statistics have
 * known inputs. The parameterized suites are instantiated once for each database engine. A last
 * plain test registers the routes without a gateway and expects 503.
 */
#include <gtest/gtest.h>

#include <ctime>
#include <regex>

#include <fmt/format.h>
#include <soci/soci.h>

#include "src/api/handlers/handlers.h"
#include "src/db/database.h"
#include "src/db/testing.h"
#include "src/llm/manager.h"
#include "src/models/llm.h"
#include "src/models/record.h"
#include "src/secret/cipher.h"
#include "tests/fakes/fake_model_server.h"

namespace mavrel::handlers {
namespace {

class LLMRoutesTest : public ::testing::TestWithParam<db::Engine> {
 protected:
  // A failed ASSERT here returns early and leaves the later members null. GoogleTest then skips
  // the test body but still runs TearDown, which is why TearDown tests manager_ before using it.
  void SetUp() override {
    database_ = db::testing::OpenTemp(GetParam());
    ASSERT_NE(database_, nullptr);
    cipher_ = std::move(*secret::Cipher::FromKey(std::string(32, 'c')));
    // The manager gets plain pointers to the database and the cipher, so both must outlive it. An
    // hour is far longer than a test runs, which keeps work paced by health_tick from adding calls
    // of its own to those a test counts.
    manager_ = llm::LLMManager::NewManager(
        database_.get(), nullptr, {.cipher = cipher_.get(), .health_tick = std::chrono::hours(1)});
    ASSERT_TRUE(manager_->Initialize(Context::Background()));
    AppDeps d;
    d.db = database_.get();
    d.llm = manager_.get();
    Register(router_, d);
  }
  void TearDown() override {
    if (manager_) manager_->Shutdown();
  }
  // Sends one request through the router and returns the status with the parsed body. Text after
  // '?' is split into query pairs and taken as it stands, with no percent-decoding, so a test can
  // write spaces directly, as in "purpose= odd ". Expectations that hold for all replies, errors
  // included, are checked here once.
  std::pair<int, nlohmann::json> Call(std::string method, std::string path, std::string body = "") {
    ServerRequest req;
    req.method = std::move(method);
    size_t q = path.find('?');
    if (q != std::string::npos) {
      std::string query = path.substr(q + 1);
      size_t start = 0;
      // The bound is <= because an empty query, or one ending in '&', still has a last, empty
      // piece to read; substr accepts a start equal to the size. The loop ends by the break once
      // no further '&' is found.
      while (start <= query.size()) {
        size_t amp = query.find('&', start);
        // When no '&' is left, amp is npos, which as a length means "to the end of the string".
        std::string pair = query.substr(start, amp == std::string::npos ? amp : amp - start);
        size_t eq = pair.find('=');
        req.query.emplace_back(pair.substr(0, eq), pair.substr(eq + 1));
        if (amp == std::string::npos) break;
        start = amp + 1;
      }
      // The query was copied out above, so the path can now be cut back to the part the router
      // matches on.
      path.resize(q);
    }
    req.path = std::move(path);
    req.body = std::move(body);
    ServerResponse resp;
    router_.Serve(req, resp);
    EXPECT_EQ(resp.headers.GetOr("Content-Type"), "application/json");
    EXPECT_TRUE(!resp.body.empty() && resp.body.back() == '\n');
    // With exceptions turned off, a body that is not JSON comes back as a discarded value, so the
    // caller's comparisons fail instead of the test ending in a throw.
    return {resp.status, nlohmann::json::parse(resp.body, nullptr, false)};
  }

  // The order matters: members are destroyed in reverse, so the router and the manager go before
  // the cipher and the database they were given pointers to.
  std::unique_ptr<db::Database> database_;
  std::unique_ptr<secret::Cipher> cipher_;
  std::unique_ptr<llm::LLMManager> manager_;
  HttpRouter router_;
};

// Walks a channel, a model and a group through creation and listing, then sends bad and unknown
// ids, then deletes the channel while its model still exists. The error texts are part of the
// contract and differ by route, so they are compared exactly.
TEST_P(LLMRoutesTest, ConfigurationRoutesAndIdTexts) {
  auto [st, created] = Call("POST", "/api/llm/channels",
                            R"({"name":"c1","protocol":"openai","api_base":"http://127.0.0.1:1","api_key":"sk-x"})");
  ASSERT_EQ(st, 200) << created.dump();
  int64_t channel = created["id"];
  // The API key sent in the request must not come back in the reply.
  EXPECT_FALSE(created.dump().find("sk-x") != std::string::npos);

  auto [lst, list] = Call("GET", "/api/llm/channels");
  EXPECT_EQ(lst, 200);
  EXPECT_EQ(list.size(), 1u);

  auto [mst, model] = Call("POST", "/api/llm/channels/" + std::to_string(channel) + "/models",
                           R"({"upstream_model_id":"m1","model_key":"m1"})");
  ASSERT_EQ(mst, 200) << model.dump();
  auto [ml, models] = Call("GET", "/api/llm/models?channel_id=" + std::to_string(channel));
  EXPECT_EQ(ml, 200);
  EXPECT_EQ(models.size(), 1u);

  auto [gst, group] = Call("POST", "/api/llm/groups", R"({"name":"g1"})");
  EXPECT_EQ(gst, 200) << group.dump();
  auto [gl, groups] = Call("GET", "/api/llm/groups");
  EXPECT_EQ(gl, 200);
  EXPECT_EQ(groups.size(), 1u);

  struct Case {
    const char* method;
    const char* path;
    const char* body;
    int status;
    const char* error;  // nullptr: not checked
  };
  // Ids are read as unsigned numbers, so "-1" is refused just like "x". Deleting a model id that
  // does not exist still answers 200, and an unreadable limit on the events route is tolerated,
  // while an unreadable channel_id filter is an error.
  const Case cases[] = {
      {"PUT", "/api/llm/channels/x", "{}", 400, "invalid channel id"},
      {"DELETE", "/api/llm/channels/-1", "", 400, "invalid channel id"},
      {"POST", "/api/llm/channels/x/sync-models", "", 400, "invalid channel id"},
      {"POST", "/api/llm/channels/x/models", "{}", 400, "invalid channel id"},
      {"PUT", "/api/llm/models/x", "{}", 400, "invalid model id"},
      {"DELETE", "/api/llm/models/x", "", 400, "strconv.ParseUint: parsing \"x\": invalid syntax"},
      {"PUT", "/api/llm/groups/x", "{}", 400, "strconv.ParseUint: parsing \"x\": invalid syntax"},
      {"GET", "/api/llm/models?channel_id=x", "", 400, "invalid channel_id"},
      {"POST", "/api/llm/channels", "{broken", 400, nullptr},
      {"DELETE", "/api/llm/models/987654", "", 200, nullptr},
      {"GET", "/api/llm/overview", "", 200, nullptr},
      {"GET", "/api/llm/health", "", 200, nullptr},
      {"GET", "/api/llm/health/events?limit=abc", "", 200, nullptr},
      {"GET", "/api/llm/routes", "", 200, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.method) + " " + c.path);
    auto [status, body] = Call(c.method, c.path, c.body);
    EXPECT_EQ(status, c.status) << body.dump();
    if (c.error != nullptr) {
      EXPECT_EQ(body["error"], c.error);
    }
  }

  auto [ds, deleted] = Call("DELETE", "/api/llm/channels/" + std::to_string(channel));
  EXPECT_EQ(ds, 200);
  EXPECT_EQ(deleted, nlohmann::json({{"ok", true}}));
}

// Channels on the fake model server, each test case on a channel of its own so that one case's
// cooled channel does not colour the next.
class LLMProbeRoutesTest : public LLMRoutesTest {
 protected:
  // The base fixture comes first because Channel and Model go through its router. The fake's
  // address is only needed once a channel is created.
  void SetUp() override {
    LLMRoutesTest::SetUp();
    auto fake = fakes::FakeModelServer::Start();
    ASSERT_TRUE(fake.has_value());
    fake_ = std::move(*fake);
  }
  // Creates a channel whose api_base points at the fake and returns its id, or 0 if the reply has
  // no id. The caller picks the name, so tests that need several channels must vary it.
  int64_t Channel(const std::string& name) {
    auto [st, ch] = Call("POST", "/api/llm/channels",
                         nlohmann::json({{"name", name},
                                         {"protocol", "openai"},
                                         {"api_base", fake_->BaseURL() + "/v1"},
                                         {"api_key", "sk-test"}})
                             .dump());
    EXPECT_EQ(st, 200) << ch.dump();
    return ch.value("id", int64_t{0});
  }
  // The upstream id is the key with "up-" in front, so a test can tell which of the two names was
  // sent to the server: key "a1" must show up there as "up-a1".
  int64_t Model(int64_t channel, const std::string& key, bool enabled = true) {
    auto [st, m] = Call("POST", "/api/llm/channels/" + std::to_string(channel) + "/models",
                        nlohmann::json({{"upstream_model_id", "up-" + key},
                                        {"model_key", key},
                                        {"enabled", enabled}})
                            .dump());
    EXPECT_EQ(st, 200) << m.dump();
    return m.value("id", int64_t{0});
  }
  // The "model" of every chat request the fake received, in order.
  std::vector<std::string> ProbedModels() const {
    std::vector<std::string> out;
    for (const auto& r : fake_->Requests()) {
      // Requests without a "model" in a JSON object body are left out, so fetching the model list
      // does not count as a probe. The discovery cases rely on this when they expect no probed
      // models.
      if (r.json.is_object() && r.json.contains("model")) out.push_back(r.json["model"]);
    }
    return out;
  }
  // Reads the state from the health route, not from the manager, so it checks what a client would
  // see. A model with no health row gives "absent", which matches neither state the tests expect.
  std::string ModelState(int64_t model) {
    auto [st, health] = Call("GET", "/api/llm/health");
    EXPECT_EQ(st, 200);
    for (const auto& h : health) {
      if (h["channel_model_id"] == model) return h["channel_state"]["state"];
    }
    return "absent";
  }

  // TearDown shuts the manager down before any member is destroyed, so the fake is still there for
  // calls that finish during shutdown.
  std::unique_ptr<fakes::FakeModelServer> fake_;
};

// A channel test tries the channel's models in turn and moves on only when one answers with
// nothing; any other failure ends it. Each case scripts the fake, posts to the test route, then
// compares both the reply and the exact sequence of upstream requests.
TEST_P(LLMProbeRoutesTest, ChannelTestProbesInOrderAndSkipsOnlyEmptyAnswers) {
  struct Case {
    const char* name;
    std::vector<std::pair<std::string, bool>> models;  // key, enabled (listed by key)
    std::vector<fakes::Script> scripts;
    std::optional<fakes::ModelList> listing;
    int status;
    std::vector<std::string> probed;
    int answered_by;  // index into models of the 200 reply's channel_model_id; -1: none
    std::string error;  // the 400 reply's text; "{first}" is the first model's id
  };
  const fakes::Script empty{.text = ""};
  // Scripts are used up one per request, and after that the fake gives a good answer. In the first
  // case the two empty scripts go to the two tries of a1, so a2 gets the normal answer: three
  // requests, and index 1 as the answering model.
  const Case cases[] = {
      // The prober asks a silent model twice before it gives up on it.
      {"empty then answer", {{"a1", true}, {"a2", true}}, {empty, empty}, std::nullopt, 200,
       {"up-a1", "up-a1", "up-a2"}, 1, ""},
      {"first answers", {{"a1", true}, {"a2", true}}, {}, std::nullopt, 200, {"up-a1"}, 0, ""},
      {"other failure ends the test", {{"a1", true}, {"a2", true}}, {{.status = 400}},
       std::nullopt, 400, {"up-a1"}, -1, ""},
      {"all empty gives the last error", {{"a1", true}, {"a2", true}},
       {empty, empty, empty, empty}, std::nullopt, 400, {"up-a1", "up-a1", "up-a2", "up-a2"},
       -1, "llm error empty_response: model returned neither content nor tool calls"},
      {"disabled models are skipped", {{"a1", false}, {"a2", true}}, {}, std::nullopt, 200,
       {"up-a2"}, 1, ""},
      // With none enabled every model is tried in list order; a disabled one is not routable.
      {"all disabled", {{"a1", false}, {"a2", false}}, {}, std::nullopt, 400, {}, -1,
       "channel model {first} not found"},
      {"no models: discovery", {}, {},
       fakes::ModelList{.ids = {"d1", "d2", "d3"}}, 200, {}, -1, ""},
      {"no models: discovery fails", {}, {}, fakes::ModelList{.status = 500}, 400, {}, -1, ""},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Requests and scripts from the previous case must not leak into this one, since the probed
    // list is compared in full.
    fake_->Reset();
    const int64_t channel = Channel(fmt::format("probe-{}", n++));
    std::vector<int64_t> ids;
    for (const auto& [key, enabled] : c.models) ids.push_back(Model(channel, key, enabled));
    for (const auto& s : c.scripts) fake_->Enqueue(s);
    if (c.listing) fake_->EnqueueModelList(*c.listing);

    auto [st, body] = Call("POST", "/api/llm/channels/" + std::to_string(channel) + "/test");
    EXPECT_EQ(st, c.status) << body.dump();
    EXPECT_EQ(ProbedModels(), c.probed);
    if (c.answered_by >= 0) {
      // The latency cannot be predicted, so it is copied from the reply itself. The comparison
      // then still pins the other values and rules out extra keys.
      EXPECT_EQ(body, nlohmann::json({{"ok", true},
                                      {"channel_model_id", ids[c.answered_by]},
                                      {"latency_ms", body["latency_ms"]}}));
      // Needed because the copied latency above always equals itself; a missing or non-numeric
      // value is caught only here.
      EXPECT_TRUE(body["latency_ms"].is_number_integer());
    } else if (c.status == 200) {
      // The only 200 case without an answering model is discovery, and 3 is the number of ids in
      // its scripted listing.
      EXPECT_EQ(body, nlohmann::json({{"ok", true}, {"discovered_models", 3}}));
    } else {
      ASSERT_TRUE(body.contains("error"));
      EXPECT_EQ(body.size(), 1u);
      if (!c.error.empty()) {
        std::string want = c.error;
        // Model ids are known only at run time, so the placeholder, seven characters long, is
        // swapped for the first model's id.
        if (auto at = want.find("{first}"); at != std::string::npos) {
          want.replace(at, 7, std::to_string(ids[0]));
        }
        EXPECT_EQ(body["error"], want);
      }
    }
  }
  auto [bad, body] = Call("POST", "/api/llm/channels/x/test");
  EXPECT_EQ(bad, 400);
  EXPECT_EQ(body["error"], "invalid channel id");
}

// Follows one model from a failed probe into cooling, through the manual clear, to a probe that
// succeeds.
TEST_P(LLMProbeRoutesTest, ProbeAndClearCooldown) {
  const int64_t channel = Channel("one");
  const int64_t model = Model(channel, "m1");
  const std::string path = "/api/llm/models/" + std::to_string(model);

  // A single scripted 500 is enough to fail the probe. If the prober tried again after it, the
  // second request would get the fake's normal answer and the probe would pass.
  fake_->Enqueue({.status = 500});
  auto [failed, failure] = Call("POST", path + "/probe");
  EXPECT_EQ(failed, 400);
  ASSERT_TRUE(failure.contains("error"));
  EXPECT_FALSE(failure.contains("ok"));  // the failed probe's record is not sent
  EXPECT_EQ(ModelState(model), "cooling");

  auto [cleared, ok] = Call("POST", path + "/clear-cooldown");
  EXPECT_EQ(cleared, 200);
  EXPECT_EQ(ok, nlohmann::json({{"ok", true}}));
  EXPECT_EQ(ModelState(model), "healthy");

  // The script queue is empty by now, so the fake answers normally.
  auto [probed, result] = Call("POST", path + "/probe");
  EXPECT_EQ(probed, 200) << result.dump();
  EXPECT_EQ(result["ok"], true);
  EXPECT_EQ(result["channel_model_id"], model);
  EXPECT_FALSE(result.contains("error"));

  // An unknown model is a 400 here, not a 404. "1x" shows that the whole segment must be a number;
  // leading digits are not enough.
  const struct {
    const char* path;
    const char* error;
  } errors[] = {
      {"/api/llm/models/987654/probe", "channel model 987654 not found"},
      {"/api/llm/models/987654/clear-cooldown", "channel model 987654 not found"},
      {"/api/llm/models/x/probe", "strconv.ParseUint: parsing \"x\": invalid syntax"},
      {"/api/llm/models/1x/clear-cooldown", "strconv.ParseUint: parsing \"1x\": invalid syntax"},
  };
  for (const auto& e : errors) {
    SCOPED_TRACE(e.path);
    auto [st, body] = Call("POST", e.path);
    EXPECT_EQ(st, 400);
    EXPECT_EQ(body, nlohmann::json({{"error", e.error}}));
  }
}

// Seeded rows of the call and usage tables, timed at noon UTC of whole days back so that the
// day labels are the same in any server time zone within eleven hours of UTC.
class LLMCallLogRoutesTest : public LLMRoutesTest {
 protected:
  // Flooring to days gives midnight UTC, so the result does not depend on the hour the test runs.
  // At 09:30 UTC on the 10th, one day ago is the 9th at 12:00.
  static models::Time NoonDaysAgo(int days) {
    auto today = std::chrono::floor<std::chrono::days>(std::chrono::system_clock::now());
    return today - std::chrono::days(days) + std::chrono::hours(12);
  }
  // Formats in UTC with gmtime_r to match NoonDaysAgo; local time could name a neighbouring day.
  static std::string DayLabel(models::Time t) {
    std::time_t tt = std::chrono::system_clock::to_time_t(t);
    std::tm tm{};
    gmtime_r(&tt, &tm);
    char buf[16];
    std::strftime(buf, sizeof buf, "%Y-%m-%d", &tm);
    return buf;
  }
  // Rows are written as positional brace lists, so the field order is part of every table below.
  // Five integers stand side by side, and swapping two of them would still compile.
  struct CallRow {
    models::Time at;
    std::string purpose;
    int64_t channel_id;
    int64_t model_id;
    std::string model_name;
    int64_t in, out, cached, reasoning, latency;
    bool success;
    std::string trigger = "";
    std::string outcome = "";
  };
  // Inserts all rows in one transaction, past the manager, so times and outcomes can be chosen
  // freely. The first failing insert returns its status from the lambda and fails the assertion,
  // which leaves only this helper, not the calling test.
  void Seed(const std::vector<CallRow>& calls, const std::vector<models::TokenUsageLog>& usage) {
    ASSERT_TRUE(database_->Transaction([&](soci::session& s) -> Status {
      for (const CallRow& c : calls) {
        models::LLMCallLog row;
        row.created_at = c.at;
        row.purpose = c.purpose;
        row.channel_id = c.channel_id;
        row.channel_model_id = c.model_id;
        row.model_name = c.model_name;
        row.input_tokens = c.in;
        row.output_tokens = c.out;
        row.cached_input_tokens = c.cached;
        row.reasoning_tokens = c.reasoning;
        row.latency_ms = c.latency;
        row.success = c.success;
        row.trigger = c.trigger;
        // An outcome left blank follows the success flag; only rows that need another value, such
        // as "timeout", spell it out.
        row.outcome = c.outcome.empty() ? (c.success ? "success" : "error") : c.outcome;
        MAVREL_RETURN_IF_ERROR(models::Insert(s, row));
      }
      for (models::TokenUsageLog u : usage) MAVREL_RETURN_IF_ERROR(models::Insert(s, u));
      return OK();
    }));
  }
};

// The counts are chosen so that each mistake changes the result. Without the 200-row limit channel
// 7 would show 205 calls, and with the probes counted 3 of its newest 200 would be failures,
// giving 98.5 instead of 100.
TEST_P(LLMCallLogRoutesTest, ChannelStatsCountTheNewest200CallsWithoutProbes) {
  std::vector<CallRow> rows;
  const auto base = std::chrono::system_clock::now() - std::chrono::hours(5);
  // Channel 7: five old failures behind 200 newer successes, and newer probes that fail.
  for (int i = 0; i < 5; ++i) {
    rows.push_back({base + std::chrono::seconds(i), "p", 7, 1, "m", 0, 0, 0, 0, 1, false});
  }
  for (int i = 0; i < 200; ++i) {
    rows.push_back({base + std::chrono::minutes(1) + std::chrono::seconds(i), "p", 7, 1, "m", 0, 0,
                    0, 0, 1, true});
  }
  for (int i = 0; i < 3; ++i) {
    rows.push_back({base + std::chrono::hours(1) + std::chrono::seconds(i), "p", 7, 1, "m", 0, 0,
                    0, 0, 1, false, "health_probe"});
  }
  rows.push_back({base, "p", 8, 2, "m", 0, 0, 0, 0, 1, true});
  rows.push_back({base, "p", 8, 2, "m", 0, 0, 0, 0, 1, false});
  rows.push_back({base, "p", 8, 2, "m", 0, 0, 0, 0, 1, true});
  rows.push_back({base, "p", 8, 2, "m", 0, 0, 0, 0, 1, true});
  Seed(rows, {});

  // The rate is a percentage: 3 of 4 gives 75. The dashboard reports its rates as fractions
  // instead. Channel 9 has no calls and must give zeros, and none of these channels exists in the
  // channel table, so the route answers from the call log alone.
  const struct {
    int64_t channel;
    int64_t total, success;
    double rate;
  } cases[] = {{7, 200, 200, 100}, {8, 4, 3, 75}, {9, 0, 0, 0}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.channel);
    auto [st, body] = Call("GET", fmt::format("/api/llm/channels/{}/stats", c.channel));
    EXPECT_EQ(st, 200);
    EXPECT_EQ(body["channel_id"], c.channel);
    EXPECT_EQ(body["total"], c.total);
    EXPECT_EQ(body["success"], c.success);
    EXPECT_DOUBLE_EQ(body["success_rate"].get<double>(), c.rate);
  }
  auto [bad, body] = Call("GET", "/api/llm/channels/seven/stats");
  EXPECT_EQ(bad, 400);
  EXPECT_EQ(body["error"], "invalid channel id");
}

TEST_P(LLMCallLogRoutesTest, LogListLimitsOffsetsAndFilters) {
  std::vector<CallRow> rows;
  const auto base = std::chrono::system_clock::now() - std::chrono::hours(10);
  // Seeds 520 rows, more than the largest page of 500, one second apart. The input token count
  // holds the row's index, so the first row of a reply shows where the page starts; index 519 is
  // the newest.
  for (int i = 0; i < 520; ++i) {
    rows.push_back({base + std::chrono::seconds(i), i % 2 == 0 ? "even" : "odd", i % 5 == 0 ? 3 : 4,
                    1, "m", i, 0, 0, 0, 1, i % 3 != 0, "", i % 3 != 0 ? "success" : "timeout"});
  }
  Seed(rows, {});

  // A limit of 0, above 500 or unreadable falls back to 100 and is not clamped, and a negative
  // offset counts as 0. Offset 4 starts at 519 - 4 = 515. Timeouts are the multiples of 3 from 0
  // to 519, so 174; channel 3 holds the multiples of 5, so 104, of which the 52 odd ones have
  // purpose "odd".
  const struct {
    const char* query;
    size_t count;
    int64_t first_input;  // input_tokens of the first row: its place in the seeding order
  } cases[] = {
      {"", 100, 519},
      {"limit=0", 100, 519},
      {"limit=501", 100, 519},
      {"limit=x", 100, 519},
      {"limit=500", 500, 519},
      {"limit=7&offset=-3", 7, 519},
      {"limit=2&offset=4", 2, 515},
      {"purpose= odd &limit=500", 260, 519},
      {"purpose=even&limit=500", 260, 518},
      {"outcome=timeout&limit=500", 174, 519},
      {"channel_id=3&limit=500", 104, 515},
      {"channel_id=3&purpose=odd&limit=500", 52, 515},
      {"purpose=none", 0, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.query);
    auto [st, body] = Call("GET", std::string("/api/llm/logs?") + c.query);
    ASSERT_EQ(st, 200) << body.dump();
    ASSERT_EQ(body.size(), c.count);
    if (c.count == 0) continue;
    EXPECT_EQ(body[0]["input_tokens"], c.first_input);
    // Stored form: the row's own keys, newest first.
    EXPECT_TRUE(body[0].contains("id"));
    EXPECT_TRUE(body[0].contains("created_at"));
    // Timestamps in one fixed format sort as text in time order, so comparing strings is enough to
    // check newest first.
    EXPECT_GE(body[0]["created_at"].get<std::string>(), body.back()["created_at"].get<std::string>());
  }
  auto [bad, body] = Call("GET", "/api/llm/logs?channel_id=x");
  EXPECT_EQ(bad, 400);
  EXPECT_EQ(body["error"], "invalid channel_id");
}

// Checks the totals, each grouping and the filters against a small hand-computed data set. Token
// counts come from the call rows and costs from the usage rows, which are matched to models by id.
TEST_P(LLMCallLogRoutesTest, DashboardTotalsGroupsAndBuckets) {
  auto [cst, created] = Call("POST", "/api/llm/channels",
                             R"({"name":"named","protocol":"openai","api_base":"http://127.0.0.1:1"})");
  ASSERT_EQ(cst, 200);
  const int64_t named = created["id"];
  const int64_t gone = 424242;  // a deleted channel
  const auto d1 = NoonDaysAgo(1), d2 = NoonDaysAgo(2), d30 = NoonDaysAgo(30);
  // Two rows are there to be left out of the default view: the health probe, whose 9000s would
  // spoil any sum they reached, and the call from 30 days ago. The blank model name, channel 0 and
  // the missing channel exercise the fallback names.
  Seed(
      {
          {d1, "brain_thinking", named, 11, "gpt-a", 100, 10, 50, 5, 100, true},
          {d1, "brain_thinking", named, 11, "gpt-a", 200, 20, 0, 0, 300, false},
          {d2, "summary", 0, 12, "", 50, 5, 10, 0, 200, true},
          {d2, "summary", gone, 13, "gpt-c", 10, 1, 0, 0, 50, true},
          {d1, "brain_thinking", named, 11, "gpt-a", 9000, 9000, 0, 0, 9000, false, "health_probe"},
          {d30, "brain_thinking", named, 11, "gpt-a", 1000, 100, 0, 0, 10, true},
      },
      {
          {.model_config_id = 11, .purpose = "brain_thinking", .cost = 0.5, .created_at = d1},
          {.model_config_id = 12, .purpose = "summary", .cost = 0.25, .created_at = d2},
          {.model_config_id = 11, .purpose = "brain_thinking", .cost = 4, .created_at = d30},
      });

  auto [st, dash] = Call("GET", "/api/llm/dashboard");
  ASSERT_EQ(st, 200) << dash.dump();
  // Four calls remain. Input is 100 + 200 + 50 + 10 = 360, and total_tokens is 360 + 36 + 5 = 401,
  // so cached tokens are not added again. Latency averages 650 / 4 = 162.5, and three successes in
  // four give 0.75.
  const nlohmann::json& t = dash["totals"];
  EXPECT_EQ(t["total_calls"], 4);
  EXPECT_EQ(t["total_input_tokens"], 360);
  EXPECT_EQ(t["total_output_tokens"], 36);
  EXPECT_EQ(t["total_cached_tokens"], 60);
  EXPECT_EQ(t["total_reasoning_tokens"], 5);
  EXPECT_EQ(t["total_tokens"], 401);
  EXPECT_DOUBLE_EQ(t["total_cost"].get<double>(), 0.75);
  EXPECT_DOUBLE_EQ(t["avg_latency_ms"].get<double>(), 162.5);
  EXPECT_DOUBLE_EQ(t["success_rate"].get<double>(), 0.75);
  EXPECT_DOUBLE_EQ(t["cache_hit_rate"].get<double>(), 60.0 / 360);
  EXPECT_EQ(t.size(), 10u);

  ASSERT_EQ(dash["by_purpose"].size(), 2u);
  // The hit rate is copied from the reply so the rest can be compared as a whole object; the line
  // after it checks the number itself with a tolerance for rounding.
  EXPECT_EQ(dash["by_purpose"][0],
            nlohmann::json({{"purpose", "brain_thinking"}, {"calls", 2}, {"input_tokens", 300},
                            {"output_tokens", 30}, {"cached_tokens", 50}, {"reasoning_tokens", 5},
                            {"cost", 0.5}, {"success_rate", 0.5},
                            {"cache_hit_rate", dash["by_purpose"][0]["cache_hit_rate"]}}));
  EXPECT_DOUBLE_EQ(dash["by_purpose"][0]["cache_hit_rate"].get<double>(), 50.0 / 300);
  EXPECT_EQ(dash["by_purpose"][1]["purpose"], "summary");
  EXPECT_DOUBLE_EQ(dash["by_purpose"][1]["cost"].get<double>(), 0.25);
  EXPECT_DOUBLE_EQ(dash["by_purpose"][1]["success_rate"].get<double>(), 1);

  ASSERT_EQ(dash["by_model"].size(), 3u);
  // A blank model name is shown as "unknown", and model 13, which has no usage row, still appears
  // with cost 0.
  const struct {
    const char* name;
    int64_t id, calls;
    double cost;
  } models_want[] = {{"gpt-a", 11, 2, 0.5}, {"unknown", 12, 1, 0.25}, {"gpt-c", 13, 1, 0}};
  for (size_t i = 0; i < 3; ++i) {
    SCOPED_TRACE(i);
    const auto& m = dash["by_model"][i];
    EXPECT_EQ(m["model_name"], models_want[i].name);
    EXPECT_EQ(m["channel_model_id"], models_want[i].id);
    EXPECT_EQ(m["calls"], models_want[i].calls);
    EXPECT_DOUBLE_EQ(m["cost"].get<double>(), models_want[i].cost);
    EXPECT_FALSE(m.contains("success_count"));
  }

  ASSERT_EQ(dash["by_channel"].size(), 3u);
  // An existing channel shows its name, id 0 shows "unknown", and an id with no channel row shows
  // a label built from the id.
  const struct {
    int64_t id;
    const char* name;
    int64_t calls;
  } channels_want[] = {{named, "named", 2}, {0, "unknown", 1}, {gone, "channel #424242", 1}};
  for (size_t i = 0; i < 3; ++i) {
    SCOPED_TRACE(i);
    const auto& c = dash["by_channel"][i];
    EXPECT_EQ(c["channel_id"], channels_want[i].id);
    EXPECT_EQ(c["channel_name"], channels_want[i].name);
    EXPECT_EQ(c["calls"], channels_want[i].calls);
    // Cost is expected to be zero per channel, although the totals hold 0.75; the daily buckets
    // below expect the same.
    EXPECT_EQ(c["cost"], 0.0);
    EXPECT_FALSE(c.contains("reasoning_tokens"));
  }

  // Buckets run from oldest to newest, and days without calls are left out, so two active days
  // give two entries.
  ASSERT_EQ(dash["daily"].size(), 2u);
  EXPECT_EQ(dash["daily"][0],
            nlohmann::json({{"date", DayLabel(d2)}, {"calls", 2}, {"input_tokens", 60},
                            {"output_tokens", 6}, {"cached_tokens", 10}, {"cost", 0.0},
                            {"cache_hit_rate", dash["daily"][0]["cache_hit_rate"]}}));
  EXPECT_EQ(dash["daily"][1]["date"], DayLabel(d1));

  // Filters and granularities.
  const std::string kDay = R"(\d{4}-\d{2}-\d{2})";
  // Zero or negative days lift the time limit and bring in the 30-day-old row: 5 calls, 0.75 + 4 =
  // 4.75 and a third bucket. Unreadable days keep the default window, and "week" is expected to
  // give day buckets. Purpose and model filters narrow the cost as well as the calls.
  const struct {
    const char* query;
    int64_t calls;
    double cost;
    size_t buckets;
    std::string label;  // pattern of every bucket label
  } cases[] = {
      {"days=0", 5, 4.75, 3, kDay},
      {"days=-2", 5, 4.75, 3, kDay},
      {"days=x", 4, 0.75, 2, kDay},
      {"granularity=week", 4, 0.75, 2, kDay},
      {"granularity=hour", 4, 0.75, 2, kDay + " \\d{2}:00"},
      {"granularity= minute ", 4, 0.75, 2, kDay + " \\d{2}:\\d{2}"},
      {"purpose= summary ", 2, 0.25, 1, kDay},
      {"model_id=11", 2, 0.5, 1, kDay},
      {"purpose=nothing", 0, 0, 0, kDay},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.query);
    auto [qst, q] = Call("GET", std::string("/api/llm/dashboard?") + c.query);
    ASSERT_EQ(qst, 200) << q.dump();
    EXPECT_EQ(q["totals"]["total_calls"], c.calls);
    EXPECT_DOUBLE_EQ(q["totals"]["total_cost"].get<double>(), c.cost);
    ASSERT_EQ(q["daily"].size(), c.buckets);
    for (const auto& b : q["daily"]) {
      EXPECT_TRUE(std::regex_match(b["date"].get<std::string>(), std::regex(c.label))) << b;
    }
    // With nothing matched, the lists must be empty arrays, not null, and the averages must be 0
    // although there is nothing to divide by.
    if (c.calls == 0) {
      for (const char* list : {"by_purpose", "by_model", "by_channel", "daily"}) {
        EXPECT_EQ(q[list], nlohmann::json::array()) << list;
      }
      EXPECT_EQ(q["totals"]["success_rate"], 0.0);
      EXPECT_EQ(q["totals"]["avg_latency_ms"], 0.0);
    }
  }
  // The channel filter does not reach the usage rows.
  auto [chst, ch] = Call("GET", "/api/llm/dashboard?channel_id=" + std::to_string(named));
  ASSERT_EQ(chst, 200);
  EXPECT_EQ(ch["totals"]["total_calls"], 2);
  EXPECT_DOUBLE_EQ(ch["totals"]["total_cost"].get<double>(), 0.75);
  ASSERT_EQ(ch["by_channel"].size(), 1u);

  // Unlike days, an id filter that cannot be read is refused; ignoring it would answer with
  // figures for all models or channels.
  for (const char* bad : {"model_id=x", "channel_id=-1"}) {
    SCOPED_TRACE(bad);
    auto [bst, b] = Call("GET", std::string("/api/llm/dashboard?") + bad);
    EXPECT_EQ(bst, 400);
    EXPECT_TRUE(b.contains("error"));
  }
}

// Default dependencies carry no gateway, yet the routes must still be registered and answer 503.
// No database is needed, so this is a plain test outside the fixtures and runs once, not once per
// engine.
TEST(LLMRoutesAbsentTest, NoGatewayIs503) {
  HttpRouter router;
  Register(router, AppDeps{});
  ServerRequest req;
  req.method = "GET";
  req.path = "/api/llm/channels";
  ServerResponse resp;
  router.Serve(req, resp);
  EXPECT_EQ(resp.status, 503);
}

// A parameterized suite runs only if it is instantiated under its own name. Deriving from
// LLMRoutesTest does not pass its instantiation on, so a new derived fixture needs its own entry
// here.
INSTANTIATE_TEST_SUITE_P(Engines, LLMProbeRoutesTest, ::testing::ValuesIn(db::testing::Engines()),
                         [](const auto& info) { return db::testing::EngineName(info); });
INSTANTIATE_TEST_SUITE_P(Engines, LLMCallLogRoutesTest, ::testing::ValuesIn(db::testing::Engines()),
                         [](const auto& info) { return db::testing::EngineName(info); });
INSTANTIATE_TEST_SUITE_P(Engines, LLMRoutesTest, ::testing::ValuesIn(db::testing::Engines()),
                         [](const auto& info) { return db::testing::EngineName(info); });

}  // namespace
}  // namespace mavrel::handlers
