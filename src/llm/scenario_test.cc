// The gateway's decisions over time, on a simulated clock: the availability record (PaceBoard),
// the race of each call (CallRace), the health store and the probe rule (SettleProbe) are the
// real ones; the models, the users who write to them, the call loop and the probe worker
// around them are simulated in steps of 100 ms. Each row of the table is a way a model
// behaves, and each checks the same invariants.
#include <algorithm>
#include <chrono>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "src/base/clock.h"
#include "src/llm/call_end.h"
#include "src/llm/errors.h"
#include "src/llm/health.h"
#include "src/llm/health_probe.h"
#include "src/llm/pace.h"
#include "src/llm/race.h"

namespace mavrel::llm {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;
using Duration = std::chrono::steady_clock::duration;
using TimePoint = std::chrono::steady_clock::time_point;

constexpr milliseconds kTick(100);
constexpr seconds kHedge(30);
constexpr seconds kPass(5);         // the probe worker's pass
constexpr seconds kCheckLimit(15);  // a probe's health-check limit
constexpr char kSimBrain[] = "brain_thinking";
constexpr char kSimCompress[] = "context_compression";
constexpr int64_t kA = 1, kB = 2;

// What a model does with one request that reaches it at `t` (since the start of the row).
struct Reply {
  std::optional<Duration> answer_after;  // content after this; nullopt: never
  std::vector<Duration> work;            // pieces of work (reasoning) at these offsets
  Duration work_every{0};                // then more every this, without end (0: none)
};
using Behaviour = std::function<Reply(Duration t, std::string_view purpose, bool probe)>;

Reply Answers(Duration after) { return {.answer_after = after}; }
Reply Silent() { return {}; }

// Someone who asks the gateway: at each of `at` (or every `every` from `from` to `until`) a
// message comes; with `preempts` a new message cancels the call under way (the brain) and the
// next call starts at once; otherwise each message waits for the last.
struct Writer {
  std::string purpose = kSimBrain;
  std::vector<Duration> at;
  Duration every{0}, from{0}, until{0};
  bool preempts = true;
  std::function<std::vector<int64_t>(Duration t)> route;  // the candidates then
};

struct Limits {
  Duration first_token = seconds(300);
  Duration read_idle = seconds(120);
  Duration total = seconds(900);
};

struct World;

struct Row {
  std::string name;
  std::map<int64_t, Behaviour> models;
  std::vector<Writer> writers;
  Duration length;
  Limits limits;
  Duration hedge = kHedge;
  // The longest a message may wait (checked for messages from `bound_from` on).
  Duration bound;
  Duration bound_from{0};
  // Checks of the row's own.
  std::function<void(const World&)> also;
};

// One message and when it was answered.
struct Message {
  std::string purpose;
  Duration sent{0};
  std::optional<Duration> answered;
};

struct ProbeRecord {
  int64_t model = 0;
  TimePoint start{}, end{};
  ProbeResult result = ProbeResult::kAnswered;
  int64_t misses_before = 0;  // misses in a row when it started
};

struct World {
  explicit World(const Row& r)
      : row(r),
        clock(),
        pace({.first_rung = seconds(30), .clock = &clock}),
        health({.clock = &clock, .timeout_cooldown = seconds(30)}),
        t0(clock.SteadyNow()) {}

  models::ModelConfig Candidate(int64_t id) const {
    models::ModelConfig c;
    c.channel_id = id * 10;  // one channel per model
    c.channel_model_id = id;
    c.model_id = fmt::format("m{}", id);
    return c;
  }
  Duration T() const { return clock.SteadyNow() - t0; }
  TimePoint Now() const { return clock.SteadyNow(); }

  const Row& row;
  SimulatedClock clock;
  PaceBoard pace;
  HealthStore health;
  const TimePoint t0;
  std::vector<Message> messages;
  std::vector<ProbeRecord> probes;
  std::map<int64_t, int64_t> max_streak;
  std::map<int64_t, int> calls_answered;
  std::vector<std::string> violations;
};

// A probe of one model under way.
struct Probe {
  int64_t model = 0;
  TimePoint start{}, end{};
  bool answers = false;
  std::optional<std::string> measured;
  HealthStore::ProbeRecords before;
  int64_t misses_before = 0;
};

// An attempt of a call.
struct Attempt {
  int64_t model = 0;
  TimePoint start{};
  size_t slot = 0;
  Duration delay{0};
  Reply reply;
  size_t work_seen = 0;
  std::optional<TimePoint> last_chunk;
  bool ended = false;
};

// One call of a writer: the gateway's loop over its candidates.
struct Call {
  std::string purpose;
  std::vector<int64_t> candidates;
  size_t next = 0;
  CallRace race{CallRace::Options{.ask_every = kProbeNowInterval}};
  std::vector<Attempt> attempts;
  bool done = false, answered = false;
};

class Simulation {
 public:
  explicit Simulation(const Row& row) : w_(row) {}

  World& Run() {
    const Row& row = w_.row;
    std::vector<std::optional<Call>> calls(row.writers.size());
    std::vector<std::vector<size_t>> pending(row.writers.size());  // unanswered messages
    std::vector<std::optional<TimePoint>> retry_at(row.writers.size());
    TimePoint next_pass = w_.Now() + kPass;
    while (w_.T() <= row.length) {
      const Duration t = w_.T();
      for (size_t i = 0; i < row.writers.size(); ++i) {
        const Writer& wr = row.writers[i];
        if (MessageAt(wr, t)) {
          w_.messages.push_back({.purpose = wr.purpose, .sent = t});
          pending[i].push_back(w_.messages.size() - 1);
          if (calls[i] && wr.preempts) {
            Cancel(*calls[i]);
            calls[i].reset();
          }
        }
        if (!calls[i] && !pending[i].empty() && (!retry_at[i] || w_.Now() >= *retry_at[i])) {
          calls[i].emplace(StartCall(wr.purpose, wr.route(t)));
          retry_at[i].reset();
        }
        if (!calls[i]) continue;
        Step(*calls[i]);
        if (!calls[i]->done) continue;
        if (calls[i]->answered) {
          for (size_t m : pending[i]) w_.messages[m].answered = t;
          pending[i].clear();
        } else {
          retry_at[i] = w_.Now() + seconds(1);  // the caller tries again soon
        }
        calls[i].reset();
      }
      StepProbes();
      if (w_.Now() >= next_pass) {
        ScheduledPass();
        next_pass += kPass;
      }
      for (int64_t id : Models()) {
        if (auto s = w_.health.ModelState(id)) {
          w_.max_streak[id] = std::max(w_.max_streak[id], s->failure_streak);
        }
      }
      w_.clock.Advance(kTick);
    }
    return w_;
  }

 private:
  static bool MessageAt(const Writer& wr, Duration t) {
    for (Duration a : wr.at) {
      if (t >= a && t < a + kTick) return true;
    }
    if (wr.every.count() <= 0 || t < wr.from || t > wr.until) return false;
    return (t - wr.from) % wr.every < kTick;
  }
  std::vector<int64_t> Models() const {
    std::vector<int64_t> out;
    for (const auto& [id, b] : w_.row.models) out.push_back(id);
    return out;
  }
  Reply Ask(int64_t model, std::string_view purpose, bool probe) const {
    return w_.row.models.at(model)(w_.T(), purpose, probe);
  }
  bool Available(int64_t id) const { return w_.health.ModelConfigAvailable(w_.Candidate(id)); }

  Call StartCall(const std::string& purpose, const std::vector<int64_t>& route) {
    std::vector<models::ModelConfig> cs;
    for (int64_t id : route) {
      if (Available(id)) cs.push_back(w_.Candidate(id));
    }
    Call c;
    c.purpose = purpose;
    if (cs.empty()) {
      // No candidate: the unavailable ones are probed at once, when their probe is due.
      for (int64_t id : route) StartProbe(id, HeldForTimeout(id), std::nullopt);
      c.done = true;
      return c;
    }
    for (const auto& m : w_.pace.Order(purpose, cs)) c.candidates.push_back(m.channel_model_id);
    Launch(c);
    return c;
  }
  bool HeldForTimeout(int64_t id) const {
    auto s = w_.health.ModelState(id);
    return s && CooledForTimeout(*s);
  }
  bool LaunchNext(Call& c) {
    while (c.next < c.candidates.size() && !Available(c.candidates[c.next])) ++c.next;
    if (c.next >= c.candidates.size()) return false;
    LaunchOn(c, c.candidates[c.next++]);
    return true;
  }
  void Launch(Call& c) { LaunchNext(c); }
  void LaunchOn(Call& c, int64_t id) {
    Attempt a;
    a.model = id;
    a.start = w_.Now();
    a.delay = w_.pace.RaceDelay(c.purpose, id, w_.row.hedge);
    const TimePoint quiet =
        a.delay.count() > 0 ? w_.pace.SilenceAnchor(c.purpose, id, a.start, a.delay / 2) : a.start;
    a.slot = c.race.Started(c.attempts.size(), quiet, a.delay);
    a.reply = Ask(id, c.purpose, /*probe=*/false);
    c.attempts.push_back(std::move(a));
  }
  void Cancel(Call& c) {
    for (Attempt& a : c.attempts) {
      if (a.ended) continue;
      a.ended = true;
      // The caller's context is done: a cancel of its own.
      auto [cut, cancel] = WithCancel(Context::Background());
      cancel();
      SettleCall(w_.health, w_.pace, cut, c.purpose, w_.Candidate(a.model),
                 {.kind = CallEnd::kFailed, .error = kCanceled, .start = a.start,
                  .end = w_.Now(), .gap = a.delay / 2});
    }
  }
  void Step(Call& c) {
    const TimePoint now = w_.Now();
    for (size_t i = 0; i < c.attempts.size() && !c.done; ++i) {
      Attempt& a = c.attempts[i];
      if (a.ended) continue;
      const Reply& r = a.reply;
      while (a.work_seen < r.work.size() && a.start + r.work[a.work_seen] <= now) {
        a.last_chunk = a.start + r.work[a.work_seen++];
        c.race.Worked(a.slot, *a.last_chunk);
      }
      if (r.work_every.count() > 0 &&
          now - a.start >= (r.work.empty() ? Duration(0) : r.work.back())) {
        const Duration from = r.work.empty() ? Duration(0) : r.work.back();
        const TimePoint latest =
            a.start + from + ((now - a.start - from) / r.work_every) * r.work_every;
        if (latest > a.start && (!a.last_chunk || latest > *a.last_chunk)) {
          a.last_chunk = latest;
          c.race.Worked(a.slot, latest);
        }
      }
      if (r.answer_after && a.start + *r.answer_after <= now) {
        Win(c, i);
        return;
      }
      const Limits& l = w_.row.limits;
      std::optional<std::string_view> phase;
      if (!a.last_chunk && now - a.start >= l.first_token) phase = kPhaseFirstToken;
      if (a.last_chunk && now - *a.last_chunk >= l.read_idle) phase = kPhaseReadIdle;
      if (now - a.start >= l.total) phase = kPhaseTotal;
      if (!phase) continue;
      a.ended = true;
      c.race.Ended(a.slot);
      SettleCall(w_.health, w_.pace, Context::Background(), c.purpose, w_.Candidate(a.model),
                 {.kind = CallEnd::kFailed, .error = NewTimeoutError(*phase, l.first_token),
                  .start = a.start, .end = now, .gap = a.delay / 2});
    }
    if (c.done) return;
    bool live = std::any_of(c.attempts.begin(), c.attempts.end(),
                            [](const Attempt& a) { return !a.ended; });
    if (!live) {
      if (!LaunchNext(c)) c.done = true;
      return;
    }
    bool left = false;
    for (size_t k = c.next; k < c.candidates.size(); ++k) left = left || Available(c.candidates[k]);
    CallRace::Step s = c.race.Decide(now, left);
    if (s.start_next) LaunchNext(c);
    if (s.ask_probes) {
      for (int64_t id : c.candidates) StartProbe(id, HeldForTimeout(id), std::nullopt);
    }
    if (s.stalled) {
      std::vector<size_t> answered;
      for (size_t k = 0; k < c.candidates.size(); ++k) {
        if (recently_answered_.contains(c.candidates[k]) && Available(c.candidates[k])) {
          answered.push_back(k);
        }
      }
      for (size_t k : c.race.Restart(answered)) LaunchOn(c, c.candidates[k]);
    }
  }
  void Win(Call& c, size_t winner) {
    const TimePoint now = w_.Now();
    Attempt& a = c.attempts[winner];
    for (size_t i = 0; i < c.attempts.size(); ++i) {
      Attempt& o = c.attempts[i];
      if (i == winner || o.ended) continue;
      o.ended = true;
      const CallSettled settled =
          SettleCall(w_.health, w_.pace, Context::Background(), c.purpose, w_.Candidate(o.model),
                     {.kind = CallEnd::kLostRace, .overtaken = i < winner, .start = o.start,
                      .end = now, .gap = o.delay / 2});
      if (settled.measure) StartProbe(o.model, /*traffic=*/true, c.purpose);
    }
    a.ended = true;
    const auto took = std::chrono::duration_cast<milliseconds>(now - a.start);
    SettleCall(w_.health, w_.pace, Context::Background(), c.purpose, w_.Candidate(a.model),
               {.kind = CallEnd::kAnswered, .took = took});
    w_.calls_answered[a.model] += 1;
    c.done = c.answered = true;
  }

  // The probe worker: the spaced probes, on demand and on schedule alike.
  void StartProbe(int64_t id, bool traffic, std::optional<std::string> measured) {
    const int64_t misses = w_.pace.ProbeMisses(id);
    if (!w_.pace.StartProbe(id)) return;
    Probe p;
    p.model = id;
    p.start = w_.Now();
    p.measured = std::move(measured);
    p.misses_before = misses;
    p.before = w_.health.MarkProbing(kSourceScheduler, w_.Candidate(id));
    const Duration limit = traffic ? w_.row.limits.first_token : Duration(kCheckLimit);
    Reply r = Ask(id, "", /*probe=*/true);
    p.answers = r.answer_after && *r.answer_after <= limit;
    p.end = p.start + (p.answers ? *r.answer_after : limit);
    probes_.push_back(std::move(p));
  }
  void StepProbes() {
    recently_answered_.clear();
    const TimePoint now = w_.Now();
    for (auto it = probes_.begin(); it != probes_.end();) {
      if (it->end > now) {
        ++it;
        continue;
      }
      const models::ModelConfig c = w_.Candidate(it->model);
      const int64_t streak_before = w_.health.ModelState(it->model)->failure_streak;
      std::optional<Error> err;
      if (!it->answers) err = NewTimeoutError(kPhaseTotal, kCheckLimit);
      const auto took = std::chrono::duration_cast<milliseconds>(it->end - it->start);
      ProbeResult result = SettleProbe(
          w_.health, w_.pace, Context::Background(), kSourceScheduler, c, it->before, err, took,
          it->measured ? std::optional<std::string_view>(*it->measured) : std::nullopt,
          w_.clock.Now());
      w_.pace.ProbeReleased(it->model);
      if (result == ProbeResult::kAnswered) recently_answered_.insert(it->model);
      if (w_.health.ModelState(it->model)->failure_streak < streak_before) {
        w_.violations.push_back(fmt::format("a probe of {} at {} s undid a charge", it->model,
                                            std::chrono::duration<double>(w_.T()).count()));
      }
      w_.probes.push_back({.model = it->model, .start = it->start, .end = it->end,
                           .result = result, .misses_before = it->misses_before});
      it = probes_.erase(it);
    }
  }
  void ScheduledPass() {
    const auto now = w_.clock.Now();
    for (int64_t id : Models()) {
      auto m = w_.health.ModelState(id);
      auto ch = w_.health.ChannelState(id * 10);
      auto due = [&](const auto& r) {
        return r && (r->state == kStateCooling || r->state == kStateProbing) &&
               (!r->next_probe_at || *r->next_probe_at <= now);
      };
      // No auto-health: only a model held for a time-out is probed on schedule.
      if (!HeldForTimeout(id) || !(due(m) || due(ch))) continue;
      StartProbe(id, /*traffic=*/true, std::nullopt);
    }
  }

  World w_;
  std::vector<Probe> probes_;
  std::set<int64_t> recently_answered_;
};

// The invariants every row holds.
void ExpectInvariants(const World& w) {
  const Row& row = w.row;
  for (const std::string& v : w.violations) ADD_FAILURE() << v;
  // Every message from the row's bound on is answered within its bound (those too near the
  // end to be answered yet aside).
  for (const Message& m : w.messages) {
    if (m.sent < row.bound_from) continue;
    const double sent = std::chrono::duration<double>(m.sent).count();
    if (!m.answered) {
      EXPECT_GT(m.sent + row.bound, row.length) << m.purpose << " message at " << sent
                                                << " s never answered";
      continue;
    }
    EXPECT_LE(*m.answered - m.sent, row.bound + kTick)
        << m.purpose << " message at " << sent << " s waited "
        << std::chrono::duration<double>(*m.answered - m.sent).count() << " s";
  }
  // Probes no more often than the ladder: one at a time per model, the next at least the
  // spacing after one that ended, a rung after each one unanswered.
  std::map<int64_t, const ProbeRecord*> last;
  for (const ProbeRecord& p : w.probes) {
    if (const ProbeRecord* before = last[p.model]) {
      const Duration gap = p.start - before->end;
      const Duration want = before->result == ProbeResult::kMissed
                                ? Duration(w.pace.Rung(p.misses_before))
                                : Duration(kProbeSpacing);
      EXPECT_GE(gap, want) << "probe of " << p.model << " at "
                           << std::chrono::duration<double>(p.start - w.t0).count() << " s";
    }
    last[p.model] = &p;
  }
  // A sound model is never held for good: every model that answers at the end of the row can
  // take traffic by then.
  for (const auto& [id, behaviour] : row.models) {
    if (!behaviour(row.length, kSimBrain, false).answer_after) continue;
    if (!behaviour(row.length - seconds(300), kSimBrain, false).answer_after) continue;
    EXPECT_TRUE(w.health.ModelConfigAvailable(w.Candidate(id))) << "model " << id << " held";
  }
  if (row.also) row.also(w);
}

Writer Every(Duration every, Duration from, Duration until, std::vector<int64_t> route,
             std::string purpose = kSimBrain, bool preempts = true) {
  return {.purpose = std::move(purpose),
          .every = every,
          .from = from,
          .until = until,
          .preempts = preempts,
          .route = [route](Duration) { return route; }};
}

Behaviour Sound() {
  return [](Duration, std::string_view, bool) { return Answers(milliseconds(300)); };
}

size_t ProbesOf(const World& w, int64_t model, Duration from = Duration(0)) {
  return std::count_if(w.probes.begin(), w.probes.end(), [&](const ProbeRecord& p) {
    return p.model == model && p.start - w.t0 >= from;
  });
}

TEST(GatewayScenarioTest, EveryRowHoldsTheInvariants) {
  const Duration with_alternative = kHedge * kRaceDelayCap + kHedge;
  std::vector<Row> rows;
  // A answers once in 100 s while it is alone on the route, then falls silent beside B.
  rows.push_back(Row{
      .name = "slow once, then silent",
      .models = {{kA, [](Duration t, std::string_view, bool) {
                    return t < seconds(150) ? Answers(seconds(100)) : Silent();
                  }},
                 {kB, Sound()}},
      .writers = {{.at = {seconds(0), seconds(200), seconds(400), seconds(430)},
                   .route = [](Duration t) {
                     return t < seconds(150) ? std::vector<int64_t>{kA}
                                             : std::vector<int64_t>{kA, kB};
                   }}},
      .length = seconds(600),
      .bound = with_alternative,
      .bound_from = seconds(150)});
  // A answers compression in 90 s (its only model) and never the brain (beside B).
  rows.push_back(Row{
      .name = "slow on one purpose, silent on another",
      .models = {{kA, [](Duration, std::string_view purpose, bool probe) {
                    if (probe) return Answers(seconds(1));
                    return purpose == kSimCompress ? Answers(seconds(90)) : Silent();
                  }},
                 {kB, Sound()}},
      .writers = {Every(seconds(60), seconds(0), seconds(540), {kA}, kSimCompress, false),
                  Every(seconds(60), seconds(95), seconds(540), {kA, kB})},
      .length = seconds(600),
      .bound = with_alternative,
      .bound_from = seconds(95),
      .also = [](const World& w) {
        for (const Message& m : w.messages) {
          if (m.purpose == kSimCompress) continue;
          EXPECT_LE(*m.answered - m.sent, kHedge * kRaceDelayCap + kTick);
        }
      }});
  // Sound, then 60 s per call and probe from 120 s to 300 s, then sound again.
  rows.push_back(Row{
      .name = "a swing",
      .models = {{kA, [](Duration t, std::string_view, bool) {
                    return t >= seconds(120) && t < seconds(300) ? Answers(seconds(60))
                                                                  : Answers(milliseconds(500));
                  }},
                 {kB, Sound()}},
      .writers = {Every(seconds(20), seconds(0), seconds(540), {kA, kB})},
      .length = seconds(600),
      .bound = with_alternative});
  // One piece of reasoning, then nothing: raced a race delay after that piece.
  rows.push_back(Row{
      .name = "reasoning, then silence",
      .models = {{kA, [](Duration, std::string_view, bool probe) {
                    return probe ? Answers(seconds(1)) : Reply{.work = {seconds(1)}};
                  }},
                 {kB, Sound()}},
      .writers = {{.at = {seconds(0)}, .route = [](Duration) {
                     return std::vector<int64_t>{kA, kB};
                   }}},
      .length = seconds(200),
      .bound = kHedge + seconds(2),
      .also = [](const World& w) {
        ASSERT_EQ(w.messages.size(), 1u);
        EXPECT_EQ(w.calls_answered.count(kA), 0u);
      }});
  // Reasoning every 2 s without end: work alone is no answer, so A is raced once it has brought
  // only work for its work bound, and B answers; A lost a race, which charges nothing.
  rows.push_back(Row{
      .name = "endless reasoning",
      .models = {{kA, [](Duration, std::string_view, bool probe) {
                    return probe ? Answers(seconds(1))
                                 : Reply{.work = {seconds(1)}, .work_every = seconds(2)};
                  }},
                 {kB, Sound()}},
      .writers = {{.at = {seconds(0)}, .route = [](Duration) {
                     return std::vector<int64_t>{kA, kB};
                   }}},
      .length = seconds(400),
      .bound = kHedge * kWorkRaceMultiple + kHedge,
      .also = [](const World& w) {
        ASSERT_EQ(w.messages.size(), 1u);
        EXPECT_EQ(w.calls_answered.count(kA), 0u);
        EXPECT_EQ(w.max_streak.count(kA) ? w.max_streak.at(kA) : 0, 0);
      }});
  // Probes answered at once, every call after 60 s.
  rows.push_back(Row{
      .name = "hello-fast, call-slow",
      .models = {{kA, [](Duration, std::string_view, bool probe) {
                    return probe ? Answers(milliseconds(50)) : Answers(seconds(60));
                  }},
                 {kB, Sound()}},
      .writers = {Every(seconds(30), seconds(0), seconds(480), {kA, kB})},
      .length = seconds(540),
      .bound = with_alternative});
  // Both silent from 30 s to 210 s, then sound: the first answers come soon after.
  rows.push_back(Row{
      .name = "outage and recovery",
      .models = {{kA, [](Duration t, std::string_view, bool) {
                    return t >= seconds(30) && t < seconds(210) ? Silent() : Answers(seconds(1));
                  }},
                 {kB, [](Duration t, std::string_view, bool) {
                    return t >= seconds(30) && t < seconds(210) ? Silent() : Answers(seconds(1));
                  }}},
      .writers = {Every(seconds(60), seconds(40), seconds(700), {kA, kB})},
      .length = seconds(900),
      .limits = {.first_token = seconds(60), .read_idle = seconds(60), .total = seconds(120)},
      // The top rung of the probe ladder (ten first rungs) after the recovery, and a call.
      .bound = seconds(210 - 40) + seconds(300) + seconds(70),
      .also = [](const World& w) {
        for (const Message& m : w.messages) {
          if (m.sent <= seconds(300)) continue;
          EXPECT_LE(*m.answered - m.sent, seconds(2)) << "after recovery";
        }
      }});
  // Both silent from 33 s; calls time out at 10 s while probes run: the charges stay, so the
  // streaks grow and the cool-downs with them.
  rows.push_back(Row{
      .name = "a call charged during a probe",
      .models = {{kA, [](Duration t, std::string_view, bool) {
                    return t < seconds(33) ? Answers(seconds(1)) : Silent();
                  }},
                 {kB, [](Duration t, std::string_view, bool) {
                    return t < seconds(33) ? Answers(seconds(1)) : Silent();
                  }}},
      .writers = {Every(seconds(20), seconds(0), seconds(320), {kA, kB})},
      .length = seconds(330),
      .limits = {.first_token = seconds(10), .read_idle = seconds(10), .total = seconds(20)},
      .hedge = seconds(5),
      .bound = seconds(1) + kTick,
      .bound_from = seconds(340),  // nothing can answer in the outage
      .also = [](const World& w) {
        // Charged once each, and held until an answer: no probe that timed out let them
        // take traffic again.
        for (int64_t id : {kA, kB}) {
          EXPECT_GE(w.max_streak.at(id), 1);
          EXPECT_FALSE(w.health.ModelConfigAvailable(w.Candidate(id)));
          EXPECT_EQ(w.health.ModelState(id)->last_error_code, "timeout");
        }
      }});
  // A silent and alone on a route the agent keeps calling: it is probed on the ladder only.
  rows.push_back(Row{
      .name = "a held model on a busy route",
      .models = {{kA, [](Duration, std::string_view, bool) { return Silent(); }}},
      .writers = {Every(seconds(10), seconds(0), seconds(200), {kA})},
      .length = seconds(210),
      .limits = {.first_token = seconds(5), .read_idle = seconds(5), .total = seconds(8)},
      .bound = seconds(1000),
      .bound_from = seconds(1000),
      .also = [](const World& w) {
        // 30, 60, 120 s apart once unanswered: a handful, not one every 10 s.
        EXPECT_LE(ProbesOf(w, kA), 5u);
        EXPECT_GE(ProbesOf(w, kA), 2u);
      }});
  // A sound but answering in 40 s; a message every 10 s pre-empts each think.
  rows.push_back(Row{
      .name = "a user who writes every 10 s",
      .models = {{kA, [](Duration, std::string_view, bool) { return Answers(seconds(40)); }},
                 {kB, Sound()}},
      .writers = {Every(seconds(10), seconds(0), seconds(300), {kA, kB})},
      .length = seconds(360),
      .bound = kHedge + seconds(1)});
  // One candidate that answers in 5 s: never raced, never charged, each message answered.
  rows.push_back(Row{
      .name = "a single candidate",
      .models = {{kA, [](Duration, std::string_view, bool) { return Answers(seconds(5)); }}},
      .writers = {Every(seconds(20), seconds(0), seconds(200), {kA})},
      .length = seconds(240),
      .bound = seconds(5) + kTick,
      .also = [](const World& w) {
        EXPECT_EQ(w.max_streak.count(kA) ? w.max_streak.at(kA) : 0, 0);
        EXPECT_EQ(ProbesOf(w, kA), 0u);
      }});

  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    Simulation sim(row);
    ExpectInvariants(sim.Run());
  }
}

}  // namespace
}  // namespace mavrel::llm
