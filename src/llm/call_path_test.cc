/*
 * Checks the helpers for extras, vision, cache keys, error wrapping and limits on literal inputs,
 * then drives whole calls through the manager. The fixture tests seed a route with channels and
 * models, start a manager over that database, queue steps on fake clients and read back the
 * answer, the requests the fakes saw and the log rows. Seeding comes before the start in these
 * tests. Two tests build their own manager, because they need settings that can stall the log
 * writer or count reads of the settings table.
 */
#include "src/llm/call_path.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>

#include "src/base/json.h"
#include "src/base/uuid.h"
#include "src/config/database_store.h"
#include "src/config/manager.h"
#include "src/db/testing.h"
#include "src/llm/call_path_testing.h"
#include "src/llm/manager.h"
#include "src/secret/cipher.h"

namespace mavrel::llm {
namespace {

using Json = nlohmann::json;
using testing::Hello;

TEST(MergeExtraTest, DropsGatewayKeysAndLetsTheCallWin) {
  // Traced through the merge: the model gives top_p 0.9 and seed 3 while its context_window is
  // dropped; the call then adds mine, loses supports_vision and replaces top_p with 0.5.
  Json call = {{"mine", 1}, {"supports_vision", true}, {"top_p", 0.5}};
  Json out = MergeExtra(R"({"top_p":0.9,"context_window":8000,"seed":3})", call);
  EXPECT_EQ(out, Json({{"mine", 1}, {"top_p", 0.5}, {"seed", 3}}));
  // A JSON array is valid JSON but no object, so it is skipped like unparsable text. A null call
  // extra adds nothing, and the result is still an empty object rather than null.
  EXPECT_EQ(MergeExtra("[1,2]", nullptr), Json::object());
  EXPECT_EQ(MergeExtra("not json", {{"a", 1}}), Json({{"a", 1}}));
  // Both snake_case and camelCase spellings count as gateway keys, and so do the timeout
  // overrides.
  for (const char* k : {"vision", "streaming", "contextWindow", "supportsMultimodal",
                        "request_timeout_seconds", "first_token_timeout_seconds"}) {
    EXPECT_TRUE(IsInternalModelExtra(k)) << k;
  }
  EXPECT_FALSE(IsInternalModelExtra("temperature"));
}

TEST(FlagReadingTest, BoolValueAndPositiveInt) {
  struct B {
    Json v;
    std::optional<bool> want;
  };
  // Numbers count by value, not by JSON type: 1.0 is a flag like 1, while 0.5 and 2 are none. An
  // unreadable value gives nullopt rather than false, which lets the vision filter tell
  // "undeclared" from "declared unable".
  const B bools[] = {{true, true},     {0, false},      {1, true},       {2, std::nullopt},
                     {1.0, true},      {0.5, std::nullopt}, {" Yes ", true}, {"off", false},
                     {"maybe", std::nullopt}, {Json::array(), std::nullopt}};
  for (const auto& b : bools) EXPECT_EQ(BoolValue(b.v), b.want) << b.v;
  struct P {
    Json v;
    std::optional<int64_t> want;
  };
  // The sign of a float is tested before truncation, so 0.5 passes as positive and then becomes 0,
  // a present value, whereas the integer 0 gives nullopt. Texts must be plain decimal digits after
  // trimming, which rules out "1e3", and a JSON true is not taken as 1.
  const P ints[] = {{128000, 128000}, {"128000", 128000}, {" 42 ", 42}, {0, std::nullopt},
                    {0.5, 0}, {7.9, 7}, {"-3", std::nullopt}, {"1e3", std::nullopt},
                    {true, std::nullopt}};
  for (const auto& p : ints) EXPECT_EQ(PositiveInt(p.v), p.want) << p.v;
}

// Builds a candidate from its extra text alone; the id is what the filter tests use to see which
// candidates survived and in what order.
models::ModelConfig ExtraModel(std::string extra, int64_t id = 1) {
  models::ModelConfig c;
  c.id = id;
  c.extra = std::move(extra);
  return c;
}

TEST(VisionFilterTest, Rules) {
  ModelMessage image;
  image.role = "user";
  image.content = std::vector<ContentPart>{{.type = "text", .text = "look"},
                                           {.type = "image_url",
                                            .image_url = ImageURLPart{"http://x/a.png", ""}}};
  ModelMessage text;
  text.role = "user";
  text.content = std::string("hi");
  EXPECT_TRUE(RequestNeedsVision("p", {image}));
  EXPECT_FALSE(RequestNeedsVision("p", {text}));
  // The purpose alone is enough here: the message is plain text.
  EXPECT_TRUE(RequestNeedsVision("tool_multimodal", {text}));

  // Dereferences the result without checking it, so it may be used only on a result that holds a
  // value.
  auto ids = [](const Result<std::vector<models::ModelConfig>>& r) {
    std::vector<int64_t> out;
    for (const auto& c : *r) out.push_back(c.id);
    return out;
  };
  // No flags at all: every candidate stays.
  auto r = FilterVision("p", {image}, {ExtraModel("{}", 1), ExtraModel("{}", 2)});
  ASSERT_TRUE(r);
  EXPECT_EQ(ids(r), (std::vector<int64_t>{1, 2}));
  // One capable: only it.
  r = FilterVision("p", {image},
                   {ExtraModel(R"({"supports_vision":false})", 1),
                    ExtraModel(R"({"supports_vision":true})", 2),
                    ExtraModel(R"({"supports_vision":false})", 3)});
  // One candidate that declares vision is enough to remove those that declared they lack it.
  EXPECT_EQ(ids(r), (std::vector<int64_t>{2}));
  // A text that is no flag under "vision" makes the model undeclared; later keys are not read.
  r = FilterVision("p", {image},
                   {ExtraModel(R"({"vision":"perhaps","supports_multimodal":true})", 1),
                    ExtraModel(R"({"supports_vision":false})", 2)});
  // Nobody declares vision here, but candidate 1 is undeclared, so the filter has no proof that
  // the call is hopeless. It then keeps the whole list, including candidate 2, which declared
  // false.
  EXPECT_EQ(ids(r), (std::vector<int64_t>{1, 2}));
  // All declared false: no_compatible naming the purpose.
  r = FilterVision("tool_multimodal", {text}, {ExtraModel(R"({"supportsVision":0})", 1)});
  // The number 0 reads as a declared false under the camelCase key. With no other candidate left,
  // the call is refused here instead of being sent to a model that cannot see.
  ASSERT_FALSE(r);
  EXPECT_EQ(AsLLMError(r.error())->code, "no_compatible");
  EXPECT_EQ(r.error().message(),
            "llm error no_compatible: no vision-capable model assigned for purpose "
            "tool_multimodal; set extra.supports_vision=true on a model in this purpose's "
            "candidate list");
  // Text calls keep everything.
  r = FilterVision("p", {text}, {ExtraModel(R"({"supports_vision":false})", 1)});
  EXPECT_EQ(ids(r), (std::vector<int64_t>{1}));
}

TEST(ModelContextWindowTest, FirstPresentKey) {
  // 0.5 reads as a window of 0, so the key after it is not consulted.
  EXPECT_EQ(ModelContextWindow(ExtraModel(R"({"context_window":0.5,"contextWindow":9000})")), 0);
  // The first key is absent, so the second spelling is read, and its decimal text converts as in
  // PositiveInt.
  EXPECT_EQ(ModelContextWindow(ExtraModel(R"({"contextWindow":"9000"})")), 9000);
}

TEST(ClientCacheKeyTest, Forms) {
  models::ModelConfig c;
  c.provider = "openai";
  c.api_base = "http://h/v1";
  c.api_key = "sk-abcdef";
  // Two hex digits per byte: 's', 'k', '-', 'a' are 73, 6b, 2d, 61. A credential shorter than four
  // bytes yields a shorter hash without padding, as "ab" shows.
  EXPECT_EQ(HashKey("sk-abcdef"), "736b2d61");
  EXPECT_EQ(HashKey("ab"), "6162");
  EXPECT_EQ(ClientCacheKey(c), "openai|http://h/v1|736b2d61");
  c.channel_id = 4;
  EXPECT_EQ(ClientCacheKey(c), "channel:4|openai|http://h/v1|736b2d61");
  // The cache key carries the hashed prefix, so the rest of the credential does not appear in it.
  EXPECT_EQ(ClientCacheKey(c).find("abcdef"), std::string::npos);
}

TEST(ModelCallErrorTest, WrapsKeepingTheCause) {
  models::ModelConfig c;
  c.id = 12;
  // The surrounding blanks are trimmed before the name goes into the message. Further down, an
  // upstream id of blanks only counts as empty and falls back to "#12".
  c.provider = "  anthropic ";
  c.model_id = "claude-x";
  Error e = ModelCallError(ErrServer, c);
  EXPECT_EQ(e.message(), "model anthropic/claude-x failed: llm error server: server error");
  // The wrapped error must still match its cause, since callers tell failures apart with Is, as
  // the call tests below do.
  EXPECT_TRUE(Is(e, ErrServer));
  c.provider = "";
  c.model_id = " ";
  EXPECT_EQ(ModelCallError(Error("boom"), c).message(), "model unknown/#12 failed: boom");
}

TEST(AttemptLimitsTest, ModelThenCall) {
  LLMTimeoutConfig resolved{.connect_timeout_seconds = 5, .total_timeout_seconds = 60};
  models::ModelConfig c;
  c.total_timeout_seconds = 0;  // switches the total limit off
  c.extra = R"({"first_token_timeout_seconds":"12"})";
  // Without call limits, the model's 0 beats the resolved 60, the text "12" is read from the
  // extra, and the connect limit of 5 passes through because the model does not set it.
  auto l = AttemptLimits(resolved, c, std::nullopt);
  EXPECT_EQ(l.total_timeout_seconds, 0);
  EXPECT_EQ(l.first_token_timeout_seconds, 12);
  EXPECT_EQ(l.connect_timeout_seconds, 5);
  // A positive call limit wins even over a total limit the model switched off. The connect limit
  // that the call leaves unset does not erase the resolved 5.
  l = AttemptLimits(resolved, c, LLMTimeoutConfig{.total_timeout_seconds = 10});
  EXPECT_EQ(l.total_timeout_seconds, 10);
  EXPECT_EQ(l.connect_timeout_seconds, 5);
}

// --- The plain call over a seeded database and scripted clients ------------------------------

class CallPathTest : public testing::ManagerFixture {
 protected:
  // Tests that seed rows do so before calling this. The fakes' lookup stands in for the real
  // providers, so no request leaves the process.
  void Start() { StartManager({.providers = fakes_.Lookup()}); }
  // Three channels "a", "b", "c" with one model each on one route of `purpose`.
  void ThreeCandidates(const std::string& purpose, bool streaming = false,
                       std::vector<std::string> protocols = {"fake", "fake", "fake"}) {
    testing::Seeder seed(database_.get());
    int64_t route = seed.Route(purpose, streaming);
    for (int i = 0; i < 3; ++i) {
      // Gives "a", "b", "c" for i = 0, 1, 2. The same text is also passed as the channel's last
      // argument, which is the key by which fakes_.For finds the channel's scripted client.
      std::string name(1, static_cast<char>('a' + i));
      int64_t ch = seed.Channel(name, protocols[i], name);
      model_ids_.push_back(seed.Model(ch, "m-" + name));
      channel_ids_.push_back(ch);
      // The loop index is the candidate's position, so a call tries "a" first, then "b", then "c".
      seed.Candidate(route, i, ch, model_ids_.back());
    }
    // The seeder keeps its error until asked, so one check covers the whole loop. A failed ASSERT
    // here returns from this helper only, not from the calling test.
    ASSERT_FALSE(seed.error().has_value()) << seed.error()->message();
  }

  // Parallel lists: index i in both belongs to the same channel, with 0 for "a".
  std::vector<int64_t> model_ids_, channel_ids_;
};

TEST_P(CallPathTest, FailsOverOnServerErrorAndLogsEachAttempt) {
  ThreeCandidates("brain_thinking");
  Start();
  fakes_.For("a")->Enqueue({.error = ErrServer});
  testing::FakeStep ok;
  ok.response.content = "from b";
  fakes_.For("b")->Enqueue(ok);
  auto r = manager_->Complete(Context::Background(), "brain_thinking", Hello());
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->content, "from b");
  EXPECT_EQ(fakes_.For("c")->Requests().size(), 0u);
  auto rows = Rows();
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0].attempt_number, 1);
  EXPECT_EQ(rows[1].attempt_number, 2);
  EXPECT_EQ(rows[0].candidate_position, 0);
  EXPECT_EQ(rows[1].candidate_position, 1);
  // Rows of one call share a route_call_id, which ties a failed attempt to the one that answered
  // in its place.
  EXPECT_EQ(rows[0].route_call_id, rows[1].route_call_id);
  EXPECT_TRUE(rows[0].route_call_id.has_value());
  EXPECT_EQ(rows[0].outcome, "error");
  EXPECT_EQ(rows[0].error_code, "server");
  // The stored text carries the ModelCallError prefix, while error_code comes from the wrapped
  // cause.
  EXPECT_EQ(*rows[0].error, "model fake/m-a failed: llm error server: server error");
  EXPECT_EQ(rows[1].outcome, "success");
  EXPECT_EQ(rows[1].response_content, "from b");
  // The server error cooled channel "a": a second call skips it silently.
  fakes_.For("b")->Enqueue(ok);
  ASSERT_TRUE(manager_->Call(Context::Background(), "brain_thinking", Hello()));
  EXPECT_EQ(fakes_.For("a")->Requests().size(), 1u);
}

TEST_P(CallPathTest, StopsOnBadRequestAndOnEndedCaller) {
  ThreeCandidates("p");
  Start();
  // A bad request ends the call without failover, unlike the server error above: "b" must see no
  // request.
  fakes_.For("a")->Enqueue({.error = ErrBadRequest});
  auto r = manager_->Call(Context::Background(), "p", Hello());
  ASSERT_FALSE(r);
  EXPECT_TRUE(Is(r.error(), ErrBadRequest));
  EXPECT_EQ(fakes_.For("b")->Requests().size(), 0u);

  auto [ctx, cancel] = WithCancel(Context::Background());
  // The step is queued on "a" again, which works because the bad request did not cool that
  // channel. The fake then holds the call until its context ends.
  fakes_.For("a")->Enqueue({.block_until_done = true});
  // Call blocks this thread, so the cancel has to come from another one. The delay gives the
  // request time to reach the fake.
  std::thread t([c = cancel] {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    c();
  });
  r = manager_->Call(ctx, "p", Hello());
  // Joined before any assertion: an ASSERT that returned early would destroy a joinable
  // std::thread, which terminates the process.
  t.join();
  ASSERT_FALSE(r);
  EXPECT_TRUE(Is(r.error(), kCanceled));
  EXPECT_EQ(fakes_.For("b")->Requests().size(), 0u);
  auto rows = Rows();
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[1].outcome, "canceled");
  EXPECT_EQ(rows[1].error_code, "canceled");
  EXPECT_FALSE(rows[1].success);
}

TEST_P(CallPathTest, MissingProviderEmptyAnswersAndUnavailableCandidates) {
  // Channel "a" names a protocol with no registered provider, so no client can be made for it and
  // the call moves on to "b".
  ThreeCandidates("p", false, {"nosuch", "fake", "fake"});
  Start();
  fakes_.For("b")->Enqueue({.response = {.content = "  "}});  // empty after trimming
  testing::FakeStep ok;
  ok.response.content = "c answers";
  fakes_.For("c")->Enqueue(ok);
  auto r = manager_->Call(Context::Background(), "p", Hello());
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->content, "c answers");
  auto rows = Rows();
  // No row for the missing provider; the empty answer is an attempt of its own.
  ASSERT_EQ(rows.size(), 2u);
  // The missing provider used up attempt number 1 without leaving a row, so the logged numbers
  // start at 2.
  EXPECT_EQ(rows[0].attempt_number, 2);
  EXPECT_EQ(rows[0].error_code, "empty_response");
  EXPECT_EQ(rows[1].attempt_number, 3);

  // Cool every channel, then nothing is attempted.
  for (int i = 0; i < 3; ++i) {
    models::ModelConfig c;
    c.channel_id = channel_ids_[i];
    c.channel_model_id = model_ids_[i];
    // Reports the failure straight to the health tracker, which cools each channel without
    // scripting three failing calls.
    manager_->health().HandleModelFailure(Context::Background(), ErrServer, "traffic", c);
  }
  r = manager_->Call(Context::Background(), "p", Hello());
  ASSERT_FALSE(r);
  // Every candidate was skipped as cooling, so there is no attempt error to wrap and the call
  // returns this error of its own.
  EXPECT_TRUE(Is(r.error(), ErrNoHealthyCandidate)) << r.error().message();
}

TEST_P(CallPathTest, OnlyAMissingProviderNamesIt) {
  testing::Seeder seed(database_.get());
  int64_t route = seed.Route("p");
  int64_t ch = seed.Channel("a", "nosuch", "a");
  seed.Candidate(route, 0, ch, seed.Model(ch, "m-a"));
  Start();
  auto r = manager_->Call(Context::Background(), "p", Hello());
  ASSERT_FALSE(r);
  // When no attempt reached a client, the error of the missing provider is what the caller gets,
  // in the usual ModelCallError form. No row is logged.
  EXPECT_EQ(r.error().message(), "model nosuch/m-a failed: no provider nosuch");
  EXPECT_EQ(Rows().size(), 0u);
}

TEST_P(CallPathTest, NoRouteNoModelNoRow) {
  Start();
  auto r = manager_->Complete(Context::Background(), "p", Hello());
  ASSERT_FALSE(r);
  // A purpose without a route gives ErrNoModel, distinct from ErrNoHealthyCandidate, where
  // candidates exist but are all cooling.
  EXPECT_TRUE(Is(r.error(), ErrNoModel)) << r.error().message();
  EXPECT_EQ(Rows().size(), 0u);
}

TEST_P(CallPathTest, RequestCarriesMergedExtraAndToolsByMode) {
  testing::Seeder seed(database_.get());
  int64_t route = seed.Route("p");
  int64_t ch = seed.Channel("a", "fake", "a");
  // The true marks the model as taking tools natively, which later shows as tool_format "native"
  // on the request.
  int64_t native = seed.Model(ch, "native", true, R"({"top_k":3,"supports_vision":true})");
  int64_t text = seed.Model(ch, "text", false);
  seed.Candidate(route, 0, ch, native);
  seed.Candidate(route, 1, ch, text);
  Start();
  auto fake = fakes_.For("a");
  ToolDefinition tool{.name = "lookup", .description = "find", .parameters = Json::object()};
  auto r = manager_->Call(Context::Background(), "p", Hello(),
                          std::vector<CallOption>{WithTools(std::vector<ToolDefinition>{tool}),
                                                  WithExtra(Json({{"mine", true}, {"vision", 1}}))});
  ASSERT_TRUE(r) << r.error().message();
  auto reqs = fake->Requests();
  ASSERT_EQ(reqs.size(), 1u);
  // The model's supports_vision and the call's vision are both dropped, leaving top_k from the
  // model and mine from the call.
  EXPECT_EQ(reqs[0].extra, Json({{"top_k", 3}, {"mine", true}}));
  EXPECT_EQ(reqs[0].tool_format, "native");
  EXPECT_EQ(reqs[0].tools.size(), 1u);
  // Neither model declares a context window, so the caller's fallback of 4096 comes back.
  EXPECT_EQ(manager_->ContextWindowForPurpose(Context::Background(), "p", 4096), 4096);
}

TEST_P(CallPathTest, ClientCacheSharesPerChannel) {
  testing::Seeder seed(database_.get());
  int64_t route = seed.Route("p");
  // Both channels share protocol and base, so the channel id is the only part of the cache key
  // that separates their clients.
  int64_t a = seed.Channel("a", "fake", "same");
  int64_t b = seed.Channel("b", "fake", "same");
  int64_t m1 = seed.Model(a, "m1");
  int64_t m2 = seed.Model(a, "m2", true, R"({"context_window":"128000"})");
  int64_t m3 = seed.Model(b, "m3");
  seed.Candidate(route, 0, a, m2);
  seed.Candidate(route, 1, a, m1);
  seed.Candidate(route, 2, b, m3);
  Start();
  EXPECT_EQ(manager_->ContextWindowForPurpose(Context::Background(), "p", 4096), 128000);
  // Sets just the fields the client cache needs; the model id differs between views but is not
  // part of ClientCacheKey.
  auto view = [&](int64_t ch, int64_t m) {
    models::ModelConfig c;
    c.provider = "fake";
    c.api_base = "same";
    c.channel_id = ch;
    c.channel_model_id = m;
    return c;
  };
  auto c1 = manager_->GetOrCreateClient(view(a, m1));
  auto c2 = manager_->GetOrCreateClient(view(a, m2));
  auto c3 = manager_->GetOrCreateClient(view(b, m3));
  // m1 and m2 sit on one channel and share a client; m3 on the other channel gets its own, which
  // makes two in the cache.
  EXPECT_EQ(c1, c2);
  EXPECT_NE(c1, c3);
  EXPECT_EQ(manager_->CachedClientCount(), 2u);
  models::ModelConfig unknown = view(a, m1);
  unknown.provider = "nosuch";
  EXPECT_EQ(manager_->GetOrCreateClient(unknown), nullptr);
  manager_->InvalidateAllClients();
  EXPECT_EQ(manager_->CachedClientCount(), 0u);
  // Invalidation closes the clients besides emptying the cache. Both closes are counted on one
  // fake because the two channels have the same base.
  EXPECT_EQ(fakes_.For("same")->closes(), 2);
}

// Settings whose first read of the prune interval (by the call log's writer, after its first
// insert) waits until the test opens the gate: the writer is then stuck with a full queue.
class GatedSettings : public testing::MapSettings {
 public:
  std::optional<nlohmann::json> Get(std::string_view key) const override {
    if (key == kLogPruneIntervalKey) {
      std::unique_lock<std::mutex> l(mu_);
      // Only the first read is held. The flag is set before the wait, and the wait releases the
      // mutex, so later reads of the interval pass straight through.
      if (!passed_first_) {
        passed_first_ = true;
        waiting_ = true;
        cv_.notify_all();
        // The predicate covers spurious wakeups and an Open that came before the wait.
        cv_.wait(l, [&] { return open_; });
      }
    }
    return MapSettings::Get(key);
  }
  // Returns false after ten seconds, so a writer that never reaches the gate fails the test rather
  // than hanging it.
  bool WaitUntilHeld() {
    std::unique_lock<std::mutex> l(mu_);
    return cv_.wait_for(l, std::chrono::seconds(10), [&] { return waiting_; });
  }
  void Open() {
    std::lock_guard<std::mutex> l(mu_);
    open_ = true;
    cv_.notify_all();
  }

 private:
  // Get is const, so the state it changes while holding the writer must be mutable.
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  mutable bool passed_first_ = false;
  mutable bool waiting_ = false;
  bool open_ = false;
};

TEST_P(CallPathTest, LinkNamesTheAttemptThatAnswered) {
  ThreeCandidates("brain_thinking");
  GatedSettings gated;
  auto manager = LLMManager::NewManager(
      database_.get(), &gated,
      {.providers = fakes_.Lookup(), .health_tick = std::chrono::hours(1), .call_log_queue = 1});
  ASSERT_TRUE(manager->Initialize(Context::Background()));
  // Hold the writer on its first row, so that the queue (room for one) fills.
  models::LLMCallLog warm;
  warm.purpose = "warm";
  warm.outcome = "success";
  // The writer takes this row out of the queue, inserts it and then stops at the gate, leaving the
  // single queue place empty for the call below.
  ASSERT_TRUE(manager->call_log().Enqueue(warm));
  ASSERT_TRUE(gated.WaitUntilHeld());

  std::string chain = NewUUID();
  // With the writer held, the failed attempt's row from "a" takes the only queue place, so the
  // successful row from "b" meets a full queue.
  fakes_.For("a")->Enqueue({.error = ErrServer});
  testing::FakeStep ok;
  ok.response.content = "from b";
  fakes_.For("b")->Enqueue(ok);
  auto r = manager->Complete(Context::Background(), "brain_thinking", Hello(),
                             {WithChainContext(chain, "")});
  ASSERT_TRUE(r) << r.error().message();
  // Opened only after the call has returned, so both rows were handed over while the writer was
  // stuck. The writer can now drain the failed row.
  gated.Open();
  std::string node = NewUUID();
  ASSERT_TRUE(manager->LinkLatestCallLog(Context::Background(), chain, node, "brain_thinking"));

  std::vector<models::LLMCallLog> rows;
  ASSERT_TRUE(database_->With([&](soci::session& s) -> Status {
    // Sorted by attempt number and not by insertion, because the answering row can reach the table
    // before the failed one.
    MAVREL_ASSIGN_OR_RETURN(
        rows, models::List<models::LLMCallLog>(s, {.where = "\"purpose\" = ?",
                                                   .args = {std::string("brain_thinking")},
                                                   .order_by = "\"attempt_number\""}));
    return OK();
  }));
  ASSERT_EQ(rows.size(), 2u) << "the answering attempt's row is never dropped";
  EXPECT_FALSE(rows[0].success);
  EXPECT_FALSE(rows[0].node_id.has_value()) << "the failed attempt written after it stays unlinked";
  EXPECT_TRUE(rows[1].success);
  // The link goes to the attempt that answered, not simply to the row written last.
  EXPECT_EQ(rows[1].node_id, node);
  manager.reset();
}

// The settings manager on the same database: a model call's settings are read from the table
// once, set or unset, and later calls read nothing.
TEST_P(CallPathTest, LaterCallsReadNoSettingsFromTheTable) {
  ThreeCandidates("brain_thinking");
  testing::CountingStore* store = nullptr;
  auto cipher = secret::Cipher::FromKey(std::string(32, 'k'));
  ASSERT_TRUE(cipher);
  auto counting = std::make_unique<testing::CountingStore>(
      std::make_unique<config::DatabaseStore>(database_.get()));
  // The manager takes ownership of the store, so this raw pointer is kept for reading the counter
  // and is valid only while config lives.
  store = counting.get();
  config::Manager config(std::move(counting), cipher->get());
  ASSERT_TRUE(config.RegisterAllDefaults(Context::Background(), "/r"));
  testing::ConfigSettings settings(&config);
  auto manager =
      LLMManager::NewManager(database_.get(), &settings,
                             {.providers = fakes_.Lookup(), .health_tick = std::chrono::hours(1)});
  ASSERT_TRUE(manager->Initialize(Context::Background()));
  ASSERT_TRUE(manager->Call(Context::Background(), "brain_thinking", Hello()));
  // The log writer reads settings too, on its own schedule. Flushing before the counter is taken
  // keeps its reads from being charged to the second call.
  manager->call_log().Flush(Context::Background());
  // Proves that the counter sees reads at all; otherwise the zero difference below would mean
  // nothing.
  EXPECT_GT(store->loads(), 0);
  int after_first = store->loads();
  ASSERT_TRUE(manager->Call(Context::Background(), "brain_thinking", Hello()));
  manager->call_log().Flush(Context::Background());
  // Stored rows and the absence of rows are cached alike.
  EXPECT_EQ(store->loads() - after_first, 0);

  // A setting written through the manager is seen by the next call at once.
  auto rows = [&] {
    manager->call_log().Flush(Context::Background());
    // Starts at -1 so that a failed query cannot pass for an empty table.
    int64_t n = -1;
    EXPECT_TRUE(database_->With([&](soci::session& s) -> Status {
      MAVREL_ASSIGN_OR_RETURN(n, models::Count<models::LLMCallLog>(s));
      return OK();
    }));
    return n;
  };
  ASSERT_TRUE(config.Set(Context::Background(), std::string(kLogEnabledKey), false, "api"));
  ASSERT_TRUE(manager->Call(Context::Background(), "brain_thinking", Hello()));
  // The two earlier calls left one row each, and the third answers without adding one.
  EXPECT_EQ(rows(), 2) << "logging switched off for the third call";
  ASSERT_TRUE(config.Unset(Context::Background(), std::string(kLogEnabledKey)));
  ASSERT_TRUE(manager->Call(Context::Background(), "brain_thinking", Hello()));
  // Unsetting brings back the default, under which calls are logged, so the fourth call makes the
  // count 3.
  EXPECT_EQ(rows(), 3);
  // The manager uses the settings adapter, config and the database, so it is torn down while they
  // are all still alive.
  manager.reset();
}

// Runs each TEST_P above once per database engine, with the engine's name as the suffix of the
// test name.
INSTANTIATE_TEST_SUITE_P(Engines, CallPathTest, ::testing::ValuesIn(db::testing::Engines()),
                         [](const ::testing::TestParamInfo<db::Engine>& info) {
                           return db::testing::EngineName(info);
                         });

}  // namespace
}  // namespace mavrel::llm
