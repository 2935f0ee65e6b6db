/*
 * Tests the layering of the time limits and the errors that expired or cancelled contexts produce.
 * The settings tests run on an in-memory FakeSettings whose defaults and stored rows are separate
 * maps, because the resolution treats the two differently. The context tests use real clocks and
 * short waits, and check which error comes out of NormalizeContextError.
 */
#include "src/llm/timeouts.h"

#include <limits>
#include <map>
#include <string>
#include <thread>

#include <gtest/gtest.h>

namespace mavrel::llm {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

// Settings with registered defaults and stored rows kept apart, as the real store does.
class FakeSettings : public SettingsReader {
 public:
  std::map<std::string, json, std::less<>> defaults;
  std::map<std::string, json, std::less<>> stored;

  // A stored row wins over a default, so the effective value and the explicit one agree whenever a
  // row exists.
  std::optional<json> Get(std::string_view key) const override {
    if (auto it = stored.find(key); it != stored.end()) return it->second;
    if (auto it = defaults.find(key); it != defaults.end()) return it->second;
    return std::nullopt;
  }
  // Leaves `defaults` out; this is what lets the resolution tell a configured 0 from a registered
  // one.
  std::optional<json> GetExplicit(std::string_view key) const override {
    if (auto it = stored.find(key); it != stored.end()) return it->second;
    return std::nullopt;
  }
};

// Registers 0 for each limit, both globally and for "brain_thinking". The legacy key gets no
// default, so it counts only in tests that store it.
FakeSettings WithRegisteredDefaults() {
  FakeSettings s;
  for (const char* k : {"brain.llm_connect_timeout_seconds", "brain.llm_first_token_timeout_seconds",
                        "brain.llm_read_idle_timeout_seconds", "brain.llm_total_timeout_seconds"}) {
    s.defaults[k] = 0.0;
    s.defaults[std::string(k) + ".brain_thinking"] = 0.0;
  }
  return s;
}

TEST(NonNegativeFloatTest, Table) {
  struct Row {
    json v;
    std::optional<double> want;
  };
  // Covers each JSON kind: numbers and numeric text pass, with spaces trimmed, while booleans,
  // arrays, objects and null give no value. Zero is a value, not a refusal.
  const Row rows[] = {
      {json(60.0), 60.0}, {json(45), 45.0},         {json(" 45 "), 45.0}, {json("1.5e1"), 15.0},
      {json(-1), {}},     {json("-3"), {}},         {json("abc"), {}},    {json(""), {}},
      {json(true), {}},   {json::array({1}), {}},   {json::object(), {}}, {json(nullptr), {}},
      {json(0), 0.0},
  };
  // Printing the JSON on failure identifies the row, as the rows have no names.
  for (const Row& r : rows) EXPECT_EQ(NonNegativeFloat(r.v), r.want) << r.v.dump();
}

TEST(ResolveTimeoutTest, GlobalBeatsPerPurposeAndDefaultsOfPerPurposeKeysDoNothing) {
  FakeSettings s = WithRegisteredDefaults();
  s.defaults["brain.llm_total_timeout_seconds.brain_thinking"] = 999.0;  // ignored: a default
  // The global default of 0 is the answer; the purpose key is looked up among stored rows only, so
  // 999 is not seen.
  EXPECT_EQ(ResolveTimeout(s, "brain_thinking").total_timeout_seconds, 0);

  s.stored["brain.llm_total_timeout_seconds.brain_thinking"] = 120.0;
  EXPECT_EQ(ResolveTimeout(s, "brain_thinking").total_timeout_seconds, 120);
  // The 120 is stored under another purpose, so this one still gets the global default.
  EXPECT_EQ(ResolveTimeout(s, "memory_learning").total_timeout_seconds, 0);

  s.stored["brain.llm_total_timeout_seconds"] = 60.0;
  // The purpose row of 120 is still stored here, yet the global 60 wins.
  EXPECT_EQ(ResolveTimeout(s, "brain_thinking").total_timeout_seconds, 60);
  EXPECT_EQ(ResolveTimeout(s, "memory_learning").total_timeout_seconds, 60);
}

TEST(ResolveTimeoutTest, InvalidStoredGlobalFallsBackToPerPurpose) {
  FakeSettings s = WithRegisteredDefaults();
  // "soon" is not a number, so the global row counts as absent and the search reaches the purpose
  // row, whose text "7" reads as 7.
  s.stored["brain.llm_connect_timeout_seconds"] = "soon";
  s.stored["brain.llm_connect_timeout_seconds.default"] = "7";
  EXPECT_EQ(ResolveTimeout(s, "default").connect_timeout_seconds, 7);
}

TEST(ResolveTimeoutTest, LegacyTotal) {
  FakeSettings s = WithRegisteredDefaults();
  s.stored["brain.llm_timeout_seconds"] = 90;
  EXPECT_EQ(ResolveTimeout(s, "default").total_timeout_seconds, 90);
  // The global legacy row has to go first, since it would win over the purpose row just as the
  // newer keys do.
  s.stored.erase("brain.llm_timeout_seconds");
  s.stored["brain.llm_timeout_seconds.default"] = 33;
  EXPECT_EQ(ResolveTimeout(s, "default").total_timeout_seconds, 33);
  // A stored total (even per purpose) hides the legacy key.
  s.stored["brain.llm_total_timeout_seconds.default"] = 0;
  // The legacy 33 is still stored; the result is 0 because the purpose row marks the total as
  // stored before the legacy key is tried.
  EXPECT_EQ(ResolveTimeout(s, "default").total_timeout_seconds, 0);
}

TEST(ModelTimeoutTest, ColumnsThenExtra) {
  // In order: connect, first token, read idle, total. A row's expected value repeats these numbers
  // wherever the model names nothing usable.
  LLMTimeoutConfig global{5, 30, 60, 60};
  struct Row {
    const char* name;
    ModelTimeoutSource model;
    LLMTimeoutConfig want;
  };
  const Row rows[] = {
      {"column zero disables", {.total_timeout_seconds = 0.0}, {5, 30, 60, 0}},
      {"text extra", {.extra_json = R"({"request_timeout_seconds":"45"})"}, {5, 30, 60, 45}},
      {"total key first",
       {.extra_json = R"({"total_timeout_seconds":12,"request_timeout_seconds":45})"},
       {5, 30, 60, 12}},
      {"negative column hides extra",
       {.connect_timeout_seconds = -1.0, .extra_json = R"({"connect_timeout_seconds":9})"},
       {5, 30, 60, 60}},
      {"bad extra ignored", {.extra_json = "{not json"}, {5, 30, 60, 60}},
      {"extra not an object", {.extra_json = "[1,2]"}, {5, 30, 60, 60}},
      {"negative extra skipped",
       {.extra_json = R"({"total_timeout_seconds":-5,"request_timeout_seconds":8})"},
       {5, 30, 60, 8}},
      {"columns", {.first_token_timeout_seconds = 3.0, .read_idle_timeout_seconds = 4.0},
       {5, 3, 4, 60}},
  };
  // Compares the whole config, so a value written to the wrong limit fails as well.
  for (const Row& r : rows) EXPECT_EQ(ModelTimeout(global, r.model), r.want) << r.name;
}

// The built-in limits stand in only where nothing named a limit: a stored 0 (global or per
// purpose), a model's 0 and a call's own limit all keep theirs.
TEST(DefaultLimitsTest, OnlyWhereNothingNamedALimit) {
  const LLMTimeoutConfig all_defaults = kDefaultLimits;
  struct Case {
    std::string name;
    std::map<std::string, json, std::less<>> stored;
    ModelTimeoutSource model;
    LLMTimeoutConfig want;
  };
  // The expected numbers mix the sources: in "stored 0 means no limit", 7 and 0 come from stored
  // rows, while 300 and 120 are built-in limits.
  const Case cases[] = {
      {"nothing stored", {}, {}, all_defaults},
      {"stored 0 means no limit",
       {{"brain.llm_total_timeout_seconds", 0.0}, {"brain.llm_connect_timeout_seconds", 7.0}},
       {},
       {.connect_timeout_seconds = 7, .first_token_timeout_seconds = 300,
        .read_idle_timeout_seconds = 120, .total_timeout_seconds = 0}},
      {"per-purpose 0", {{"brain.llm_read_idle_timeout_seconds.brain_thinking", 0.0}}, {},
       {.connect_timeout_seconds = 30, .first_token_timeout_seconds = 300,
        .read_idle_timeout_seconds = 0, .total_timeout_seconds = 900}},
      {"legacy total", {{"brain.llm_timeout_seconds", 0.0}}, {},
       {.connect_timeout_seconds = 30, .first_token_timeout_seconds = 300,
        .read_idle_timeout_seconds = 120, .total_timeout_seconds = 0}},
      {"model column and extra",
       {},
       {.first_token_timeout_seconds = 0.0, .extra_json = R"({"read_idle_timeout_seconds":"5"})"},
       {.connect_timeout_seconds = 30, .first_token_timeout_seconds = 0,
        .read_idle_timeout_seconds = 5, .total_timeout_seconds = 900}},
      {"invalid stored value is no value", {{"brain.llm_total_timeout_seconds", -4.0}}, {},
       all_defaults},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    FakeSettings s = WithRegisteredDefaults();
    // Replaces the stored rows only. The registered zeros stay, so each case also checks that a
    // default does not count as naming a limit.
    s.stored = tc.stored;
    // One object goes through both calls in this order: ResolveTimeout overwrites it, ModelTimeout
    // adds to it. Swapped, the model's flags would be lost.
    NamedLimits named;
    LLMTimeoutConfig resolved = ResolveTimeout(s, "brain_thinking", &named);
    LLMTimeoutConfig limits = ModelTimeout(resolved, tc.model, &named);
    EXPECT_EQ(WithDefaultLimits(limits, named, kDefaultLimits), tc.want);
  }
  // A call's own limit is positive, so it is kept as it is.
  EXPECT_EQ(WithDefaultLimits({.total_timeout_seconds = 10}, {}, kDefaultLimits).total_timeout_seconds, 10);
}

TEST(ModelTimeoutTest, CallOptionReplacesOnlyPositiveValues) {
  LLMTimeoutConfig resolved{5, 30, 60, 60};
  // The zeros leave 5, 30 and 60 alone; only the 10 takes effect, in place of the total of 60.
  EXPECT_EQ(resolved.Merged(LLMTimeoutConfig{0, 0, 0, 10}), (LLMTimeoutConfig{5, 30, 60, 10}));
}

TEST(CallContextTest, DeadlineSurfacesAsTotalTimeout) {
  auto [ctx, cancel] = CallContext(Context::Background(), 20ms);
  ctx.Wait();
  // An unrelated read error goes in, as a caller may hold one when the deadline ends its call; the
  // time-out must replace it.
  auto err = NormalizeContextError(ctx, Error("read: connection reset"));
  ASSERT_TRUE(err);
  // The "20ms" shows that the error is the one CallContext prepared, since a bare deadline error
  // would not carry the limit.
  EXPECT_EQ(err->message(), "llm error timeout: total timeout after 20ms");
  EXPECT_TRUE(Is(*err, kDeadlineExceeded));
  cancel();
}

TEST(CallContextTest, OuterBudgetTimesOutInsideAttempt) {
  auto [budget, cancel_budget] = CallContext(Context::Background(), 20ms);
  // The inner limit is far longer, so the budget's deadline is the one that ends the attempt.
  auto [attempt, cancel_attempt] = CallContext(budget, 10min);
  attempt.Wait();
  // No error goes in this time: an ended context supplies one by itself.
  auto err = NormalizeContextError(attempt, std::nullopt);
  ASSERT_TRUE(err);
  EXPECT_EQ(err->message(), "llm error timeout: total timeout after 20ms");
  cancel_attempt();
  cancel_budget();
}

TEST(CallContextTest, ALimitPastTheClockRangeLeavesTheCallRunning) {
  // 1e10 seconds is 1e19 nanoseconds, more than the roughly 9.22e18 a signed 64-bit count can
  // hold; infinity has no integer form at all. An overflow could give a deadline already past.
  for (double seconds : {1e10, std::numeric_limits<double>::infinity()}) {
    auto [ctx, cancel] = CallContext(Context::Background(), LLMTimeoutConfig{0, 0, 0, seconds}.TotalTimeout());
    EXPECT_FALSE(ctx.Done()) << seconds;
    // Must be an ASSERT, as the next check dereferences the deadline.
    ASSERT_TRUE(ctx.Deadline()) << seconds;
    EXPECT_GT(*ctx.Deadline(), std::chrono::steady_clock::now() + 24h) << seconds;
    cancel();
  }
}

TEST(CallContextTest, CancellationAndLiveContexts) {
  // A limit of 0 sets no deadline but still gives a context that can be cancelled, which the
  // second half needs.
  auto [ctx, cancel] = CallContext(Context::Background(), 0ns);
  EXPECT_FALSE(ctx.Deadline());
  Error given("provider said no");
  auto same = NormalizeContextError(ctx, given);
  ASSERT_TRUE(same);
  EXPECT_TRUE(Is(*same, given));
  // While the context is live, an empty error stays empty, so a successful call is not turned into
  // a failure.
  EXPECT_FALSE(NormalizeContextError(ctx, std::nullopt));
  cancel();
  // The same error that passed through unchanged above is now replaced, because the context has
  // ended by cancellation.
  auto canceled = NormalizeContextError(ctx, given);
  ASSERT_TRUE(canceled);
  EXPECT_TRUE(Is(*canceled, kCanceled));
}

}  // namespace
}  // namespace mavrel::llm
