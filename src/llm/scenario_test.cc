// The gateway's decisions over time, on a simulated clock and through the real executor: a
// manager over a database runs its own calls, races, settlements, probes and records; only the
// providers are fakes, which answer, refuse or keep silent on the simulated clock. The clock
// moves in lockstep with the gateway: it is moved on only once every thread of the gateway
// (the callers, the attempts raced beside each other, the probes) waits for a time or an
// event, so a row's outcome does not depend on the machine's speed. Each row is a way the
// models behave and the users write; every row checks the same invariants, some their own.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "src/base/clock.h"
#include "src/db/testing.h"
#include "src/llm/call_path_testing.h"
#include "src/llm/errors.h"
#include "src/llm/manager.h"
#include "src/llm/pace.h"
#include "src/llm/race.h"

namespace mavrel::llm {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;
using Duration = std::chrono::steady_clock::duration;
using TimePoint = std::chrono::steady_clock::time_point;

constexpr seconds kHedge(30);
constexpr seconds kPass(5);   // the probe worker's pass
constexpr seconds kRetry(5);  // the brain's pause after a think that failed
constexpr char kSimBrain[] = "brain_thinking";
constexpr char kSimCompress[] = "context_compression";
constexpr char kSimMultimodal[] = "tool_multimodal";
constexpr int64_t kA = 1, kB = 2;

// A simulated clock that knows who waits on it: every wait for one of its times registers,
// and Settle() returns once every thread of the gateway waits and has looked at the clock's
// newest state.
class LockstepClock : public SimulatedClock {
 public:
  bool WaitUntil(std::condition_variable& cv, std::unique_lock<std::mutex>& lock, TimePoint until,
                 const std::function<bool()>& done) const override {
    const uint64_t id = Enter(until);
    bool result = false;
    while (true) {
      const uint64_t gen = Gen();
      if (done()) {
        result = true;
        break;
      }
      if (SteadyNow() >= until) break;
      Checked(id, gen);
      cv.wait_for(lock, std::chrono::microseconds(200));
    }
    Leave(id);
    return result;
  }

  // Waits until every one of the `participants()` threads and the gateway's tasks (`tasks()`,
  // their counts) wait on this clock with nothing left to do at its time. The count of waiters
  // alone does not show it: a thread that waits while no count expects it (one on its way out)
  // could stand in for a participant still between two waits, so each participant is looked
  // for among the waiters by its thread.
  void Settle(const std::function<std::vector<std::thread::id>()>& participants,
              const std::function<LLMManager::TaskCounts()>& tasks) {
    while (true) {
      const LLMManager::TaskCounts before = tasks();
      const uint64_t gen = Gen();
      if (before.finished != finished_) {
        // A task that ended may have handed its result to a waiter: all look again. The
        // count is the one of the last settling, so a task that ended since (between a move
        // of the clock and now) counts too.
        finished_ = before.finished;
        Bump();
        continue;
      }
      const std::vector<std::thread::id> live = participants();
      size_t waiting = 0;
      const bool checked = AllChecked(gen, live, &waiting);
      const size_t expected = live.size() + before.running;
      if (checked && waiting == expected && tasks() == before && Gen() == gen) return;
      std::this_thread::sleep_for(std::chrono::microseconds(100));
    }
  }
  // The earliest time a waiter waits for; nullopt: none waits for a time.
  std::optional<TimePoint> NextWake() const {
    std::lock_guard l(sim_mu_);
    std::optional<TimePoint> out;
    for (const auto& [id, w] : waiters_) {
      if (w.until == TimePoint::max()) continue;
      out = out ? std::min(*out, w.until) : w.until;
    }
    return out;
  }
  void MoveTo(TimePoint t) {
    Advance(t - SteadyNow());
    Bump();
  }
  void Bump() const {
    std::lock_guard l(sim_mu_);
    ++gen_;
  }

 private:
  struct Waiter {
    TimePoint until;
    std::thread::id thread;
    std::optional<uint64_t> checked;
  };
  uint64_t Gen() const {
    std::lock_guard l(sim_mu_);
    return gen_;
  }
  uint64_t Enter(TimePoint until) const {
    std::lock_guard l(sim_mu_);
    ++gen_;
    waiters_[++ids_] = Waiter{.until = until, .thread = std::this_thread::get_id()};
    return ids_;
  }
  void Leave(uint64_t id) const {
    std::lock_guard l(sim_mu_);
    ++gen_;
    waiters_.erase(id);
  }
  void Checked(uint64_t id, uint64_t gen) const {
    std::lock_guard l(sim_mu_);
    waiters_[id].checked = gen;
  }
  // Whether every waiter has looked at `gen` and each of `threads` is among them.
  bool AllChecked(uint64_t gen, const std::vector<std::thread::id>& threads, size_t* n) const {
    std::lock_guard l(sim_mu_);
    *n = waiters_.size();
    for (const std::thread::id& t : threads) {
      if (std::none_of(waiters_.begin(), waiters_.end(),
                       [&](const auto& w) { return w.second.thread == t; })) {
        return false;
      }
    }
    return std::all_of(waiters_.begin(), waiters_.end(),
                       [&](const auto& w) { return w.second.checked == gen; });
  }

  size_t finished_ = 0;  // the gateway's finished tasks as the last Settle() saw them
  mutable std::mutex sim_mu_;
  mutable uint64_t gen_ = 0;                    // GUARDED_BY(sim_mu_)
  mutable uint64_t ids_ = 0;                    // GUARDED_BY(sim_mu_)
  mutable std::map<uint64_t, Waiter> waiters_;  // GUARDED_BY(sim_mu_)
};

// What a model does with one request that reaches it at `t` (since the start of the row).
struct Reply {
  std::optional<Duration> answer_after;  // an answer after this; nullopt: never
  std::optional<Error> refuse;           // at once, this error
  // The provider closes the request then (a dropped connection) unless it answered before.
  std::optional<Duration> closed_at;  // since the start of the row
};
using Behaviour = std::function<Reply(Duration t, std::string_view purpose, bool probe)>;

Reply Answers(Duration after) { return {.answer_after = after}; }
Reply Silent() { return {}; }

// One request a fake provider saw.
struct Request {
  int64_t model = 0;
  Duration at{0};
  bool probe = false;
  std::string purpose;
};

// The fake provider of every model: protocol "sim", one client per model ("sim://<id>").
class SimProviders {
 public:
  SimProviders(const LockstepClock& clock, TimePoint t0, const std::map<int64_t, Behaviour>& models)
      : clock_(clock), t0_(t0), models_(models) {}

  ProviderLookup Lookup() {
    return [this](std::string_view protocol) -> ProviderFactory {
      if (protocol != "sim") return nullptr;
      return [this](const std::string& base, const std::string&, const nlohmann::json&) {
        return std::unique_ptr<ModelClient>(new Client(this, std::stoll(base.substr(6))));
      };
    };
  }
  std::vector<Request> Requests() const {
    std::lock_guard l(mu_);
    return requests_;
  }

 private:
  class Client : public ModelClient {
   public:
    Client(SimProviders* p, int64_t model) : p_(p), model_(model) {}
    Status Close() override { return OK(); }
    Result<ModelResponse> Complete(const Context& ctx, const CompleteRequest& req) override {
      return p_->Serve(model_, ctx, req);
    }
    Result<std::shared_ptr<ChunkQueue>> Stream(const Context&, const CompleteRequest&) override {
      return Fail(Error("the simulated providers answer plain calls only"));
    }

   private:
    SimProviders* p_;
    int64_t model_;
  };

  Result<ModelResponse> Serve(int64_t model, const Context& ctx, const CompleteRequest& req) {
    const TimePoint start = clock_.SteadyNow();
    const auto* text = std::get_if<std::string>(&req.messages.back().content);
    const std::string purpose = text != nullptr ? *text : "";
    const bool probe = purpose == "hello";
    const Reply reply = models_.at(model)(start - t0_, purpose, probe);
    {
      std::lock_guard l(mu_);
      requests_.push_back(
          {.model = model, .at = start - t0_, .probe = probe, .purpose = probe ? "" : purpose});
    }
    if (reply.refuse) return Fail(*reply.refuse);
    // The request's own limits, as the adapters keep them.
    std::optional<TimePoint> first, total, answer, closed;
    if (req.timeout.first_token_timeout_seconds > 0) {
      first = start + req.timeout.FirstTokenTimeout();
    }
    if (req.timeout.total_timeout_seconds > 0) total = start + req.timeout.TotalTimeout();
    if (reply.answer_after) answer = start + *reply.answer_after;
    if (reply.closed_at && t0_ + *reply.closed_at > start) closed = t0_ + *reply.closed_at;
    TimePoint until = TimePoint::max();
    for (const auto& t : {first, total, answer, closed}) {
      if (t) until = std::min(until, *t);
    }
    std::unique_lock l(mu_);
    if (clock_.WaitUntil(cv_, l, until, [&] { return ctx.Done(); })) {
      return Fail(ctx.Err().value_or(kCanceled));
    }
    const TimePoint now = clock_.SteadyNow();
    if (answer && *answer <= now) {
      ModelResponse r;
      r.content = fmt::format("m{} answers", model);
      return r;
    }
    if (closed && *closed <= now) return Fail(Error("connection reset by peer"));
    if (first && *first <= now) {
      return Fail(NewTimeoutError(kPhaseFirstToken, req.timeout.FirstTokenTimeout()));
    }
    return Fail(NewTimeoutError(kPhaseTotal, req.timeout.TotalTimeout()));
  }

  const LockstepClock& clock_;
  const TimePoint t0_;
  const std::map<int64_t, Behaviour>& models_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::vector<Request> requests_;  // GUARDED_BY(mu_)
};

// Someone who asks the gateway: at each of `at` (or every `every` from `from` to `until`) a
// message comes; with `preempts` a new message cancels the call under way (the brain) and the
// next call starts at once; otherwise each message waits for the last. A call that fails is
// made again kRetry later while messages wait.
struct Writer {
  std::string purpose = kSimBrain;
  std::vector<Duration> at;
  Duration every{0}, from{0}, until{0};
  bool preempts = true;
};

// The operator probes a model by hand at `at`.
struct OperatorProbe {
  int64_t model = 0;
  Duration at{0};
};

struct World;

struct Row {
  std::string name;
  std::map<int64_t, Behaviour> models;
  // Candidates per purpose, in route order.
  std::map<std::string, std::vector<int64_t>> routes;
  std::vector<Writer> writers;
  Duration length;
  Duration hedge = kHedge;
  // The first-response limit saved on every model (0: the defaults').
  int64_t first_token_seconds = 0;
  // The first-response limit of the brain's purpose in the settings (0: none): models that
  // save none of their own take it for the brain's calls alone.
  int64_t brain_first_token_seconds = 0;
  std::vector<OperatorProbe> operator_probes;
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

// One call the gateway was asked to make.
struct CallRecord {
  std::string purpose;
  Duration start{0}, end{0};
  std::optional<std::string> error;
};

struct World {
  const Row* row = nullptr;
  std::vector<Message> messages;
  std::vector<CallRecord> calls;
  std::vector<Request> requests;
  std::map<int64_t, std::string> final_state;  // model record states at the end
  std::map<int64_t, bool> available;           // at the end
  std::vector<std::string> logs;
};

// A thread of the row's own (a caller, the operator) that the clock counts as a participant.
struct Participant {
  std::thread thread;
  std::atomic<bool> done{false};
  std::optional<Result<ModelResponse>> result;
  CancelFunc cancel;
  Duration start{0};
};

class Simulation {
 public:
  explicit Simulation(const Row& row)
      : row_(row), t0_(clock_.SteadyNow()), providers_(clock_, t0_, row.models) {}

  World Run() {
    World w;
    w.row = &row_;
    database_ = db::testing::OpenTemp(db::Engine::kSQLite);
    EXPECT_NE(database_, nullptr);
    if (database_ == nullptr) return w;
    Seed();
    if (row_.brain_first_token_seconds > 0) {
      settings_.Set(std::string(kFirstTokenTimeoutKey) + "." + kSimBrain,
                    row_.brain_first_token_seconds);
    }
    manager_ = LLMManager::NewManager(
        database_.get(), &settings_,
        {.clock = &clock_,
         .providers = providers_.Lookup(),
         .health_tick = std::chrono::hours(1),
         .default_hedge_delay = std::chrono::duration_cast<milliseconds>(row_.hedge)});
    EXPECT_TRUE(manager_->Initialize(Context::Background()));

    const size_t n = row_.writers.size();
    std::vector<std::unique_ptr<Participant>> calls(n);
    std::vector<std::vector<size_t>> pending(n);
    std::vector<std::optional<Duration>> retry_at(n);
    std::vector<std::unique_ptr<Participant>> operators;
    std::set<size_t> operators_started;
    Duration next_pass = kPass;
    std::vector<Duration> last_message(n, Duration(-1));

    while (true) {
      Settle(calls, operators);
      const Duration t = T();
      bool changed = false;
      // Calls that ended.
      for (size_t i = 0; i < n; ++i) {
        if (!calls[i] || !calls[i]->done) continue;
        calls[i]->thread.join();
        const Result<ModelResponse>& r = *calls[i]->result;
        w.calls.push_back({.purpose = row_.writers[i].purpose,
                           .start = calls[i]->start,
                           .end = t,
                           .error = r ? std::nullopt : std::optional(r.error().message())});
        if (r) {
          for (size_t m : pending[i]) w.messages[m].answered = t;
          pending[i].clear();
        } else if (!Is(r.error(), kCanceled)) {
          retry_at[i] = t + kRetry;
        }
        calls[i].reset();
        changed = true;
      }
      if (t > row_.length) break;
      // Messages that come now.
      for (size_t i = 0; i < n; ++i) {
        const Writer& wr = row_.writers[i];
        if (!MessageAt(wr, t) || last_message[i] == t) continue;
        last_message[i] = t;
        w.messages.push_back({.purpose = wr.purpose, .sent = t});
        pending[i].push_back(w.messages.size() - 1);
        if (calls[i] && wr.preempts) {
          calls[i]->cancel();
          // A cancel is news to every waiter: none may count as settled before it has looked.
          clock_.Bump();
        }
        changed = true;
      }
      if (t >= next_pass) {
        // Only probes of held models start in a pass here (no channel has auto-health), and
        // each on a task of its own. The pass comes before the calls of the same moment, and
        // settles first, so that who asks for a probe first does not depend on the threads.
        manager_->prober().RunDueHealthChecks(Context::Background());
        next_pass += kPass;
        continue;
      }
      // Calls that start now.
      for (size_t i = 0; i < n; ++i) {
        if (calls[i] || pending[i].empty() || (retry_at[i] && t < *retry_at[i])) continue;
        retry_at[i].reset();
        calls[i] = StartCall(row_.writers[i].purpose, t);
        changed = true;
      }
      for (size_t k = 0; k < row_.operator_probes.size(); ++k) {
        const OperatorProbe& op = row_.operator_probes[k];
        if (t < op.at || operators_started.contains(k)) continue;
        operators_started.insert(k);
        operators.push_back(StartOperatorProbe(op.model, t));
        changed = true;
      }
      if (changed) continue;
      // Nothing happens before the next time a thread waits for, a message or a pass.
      Duration next = std::min(next_pass, row_.length + milliseconds(1));
      if (std::optional<TimePoint> wake = clock_.NextWake()) next = std::min(next, *wake - t0_);
      for (size_t i = 0; i < n; ++i) {
        if (std::optional<Duration> m = NextMessage(row_.writers[i], t)) next = std::min(next, *m);
        if (retry_at[i]) next = std::min(next, *retry_at[i]);
      }
      for (const OperatorProbe& op : row_.operator_probes) {
        if (op.at > t) next = std::min(next, op.at);
      }
      clock_.MoveTo(t0_ + std::max(next, t + milliseconds(1)));
    }
    // Stop what still runs: cancelled calls end at once.
    for (auto& c : calls) {
      if (c) c->cancel();
    }
    for (auto& c : calls) {
      if (c) c->thread.join();
    }
    for (auto& o : operators) o->thread.join();
    manager_->Shutdown();
    w.requests = providers_.Requests();
    for (const auto& [id, b] : row_.models) {
      auto s = manager_->health().ModelState(model_ids_.at(id));
      w.final_state[id] = s ? s->state : "";
      w.available[id] = manager_->health().Available(channel_ids_.at(id), model_ids_.at(id),
                                                     /*auto_health=*/false);
    }
    manager_.reset();
    return w;
  }

 private:
  Duration T() const { return clock_.SteadyNow() - t0_; }

  void Seed() {
    testing::Seeder seed(database_.get());
    for (const auto& [id, b] : row_.models) {
      const std::string extra =
          row_.first_token_seconds > 0
              ? fmt::format(R"({{"first_token_timeout_seconds": {}}})", row_.first_token_seconds)
              : "{}";
      channel_ids_[id] = seed.Channel(fmt::format("m{}", id), "sim", fmt::format("sim://{}", id));
      model_ids_[id] = seed.Model(channel_ids_[id], fmt::format("m{}", id), true, extra);
    }
    for (const auto& [purpose, route] : row_.routes) {
      const int64_t r = seed.Route(purpose);
      for (size_t i = 0; i < route.size(); ++i) {
        seed.Candidate(r, static_cast<int64_t>(i), channel_ids_.at(route[i]),
                       model_ids_.at(route[i]));
      }
    }
    ASSERT_FALSE(seed.error().has_value()) << seed.error()->message();
    // The operator's probe waits its health-check limit on the real clock as well: far off.
    ASSERT_TRUE(database_->With([&](soci::session& s) -> Status {
      auto n = models::Exec(
          s, "UPDATE \"llm_channels\" SET \"health_check_timeout_seconds\" = 100000", {});
      if (!n) return Fail(n.error());
      return OK();
    }));
  }

  void Settle(const std::vector<std::unique_ptr<Participant>>& calls,
              const std::vector<std::unique_ptr<Participant>>& operators) {
    clock_.Settle(
        [&] {
          std::vector<std::thread::id> live;
          for (const auto& c : calls) {
            if (c && !c->done) live.push_back(c->thread.get_id());
          }
          for (const auto& o : operators) {
            if (!o->done) live.push_back(o->thread.get_id());
          }
          return live;
        },
        [&] { return manager_->Tasks(); });
  }

  std::unique_ptr<Participant> StartCall(const std::string& purpose, Duration t) {
    auto p = std::make_unique<Participant>();
    auto [ctx, cancel] = WithCancel(Context::Background());
    p->cancel = cancel;
    p->start = t;
    Participant* raw = p.get();
    p->thread = std::thread([this, raw, ctx = ctx, purpose] {
      ModelMessage m;
      m.role = "user";
      m.content = purpose;  // the fake providers read the purpose from it
      raw->result = manager_->Call(ctx, purpose, {m});
      raw->done = true;
    });
    return p;
  }

  std::unique_ptr<Participant> StartOperatorProbe(int64_t model, Duration t) {
    auto p = std::make_unique<Participant>();
    p->start = t;
    Participant* raw = p.get();
    p->thread = std::thread([this, raw, id = model_ids_.at(model)] {
      manager_->prober().ProbeModel(Context::Background(), id);
      raw->done = true;
    });
    return p;
  }

  static bool MessageAt(const Writer& wr, Duration t) {
    for (Duration a : wr.at) {
      if (a == t) return true;
    }
    if (wr.every.count() <= 0 || t < wr.from || t > wr.until) return false;
    return (t - wr.from) % wr.every == Duration(0);
  }
  static std::optional<Duration> NextMessage(const Writer& wr, Duration t) {
    std::optional<Duration> out;
    for (Duration a : wr.at) {
      if (a > t) out = out ? std::min(*out, a) : a;
    }
    if (wr.every.count() > 0 && t < wr.until) {
      Duration n = t < wr.from ? wr.from : wr.from + ((t - wr.from) / wr.every + 1) * wr.every;
      if (n <= wr.until) out = out ? std::min(*out, n) : n;
    }
    return out;
  }

  const Row& row_;
  LockstepClock clock_;
  const TimePoint t0_;
  SimProviders providers_;
  testing::MapSettings settings_;
  std::unique_ptr<db::Database> database_;
  std::unique_ptr<LLMManager> manager_;
  std::map<int64_t, int64_t> channel_ids_, model_ids_;
};

double Secs(Duration d) { return std::chrono::duration<double>(d).count(); }

// The invariants every row holds.
void ExpectInvariants(const World& w) {
  const Row& row = *w.row;
  // Every message from the row's bound on is answered within its bound (those too near the
  // end to be answered yet aside).
  for (const Message& m : w.messages) {
    if (m.sent < row.bound_from) continue;
    if (!m.answered) {
      EXPECT_GT(m.sent + row.bound, row.length)
          << m.purpose << " message at " << Secs(m.sent) << " s never answered";
      continue;
    }
    EXPECT_LE(*m.answered - m.sent, row.bound)
        << m.purpose << " message at " << Secs(m.sent) << " s waited " << Secs(*m.answered - m.sent)
        << " s";
  }
  // Probes of one model start at least kProbeSpacing apart, whoever asked (the operator's
  // aside).
  std::map<int64_t, Duration> last_probe;
  for (const Request& r : w.requests) {
    if (!r.probe) continue;
    bool by_operator = false;
    for (const OperatorProbe& op : row.operator_probes) by_operator |= op.at == r.at;
    if (by_operator) continue;
    if (auto it = last_probe.find(r.model); it != last_probe.end()) {
      EXPECT_GE(r.at - it->second, Duration(kProbeSpacing))
          << "probe of m" << r.model << " at " << Secs(r.at) << " s";
    }
    last_probe[r.model] = r.at;
  }
  // A model that answers at the end of the row (and has for the last 300 s) can take traffic.
  for (const auto& [id, behaviour] : row.models) {
    if (!behaviour(row.length, kSimBrain, false).answer_after) continue;
    if (!behaviour(row.length - seconds(300), kSimBrain, false).answer_after) continue;
    if (behaviour(row.length, kSimBrain, false).refuse) continue;
    EXPECT_TRUE(w.available.at(id)) << "model m" << id << " held (" << w.final_state.at(id) << ")";
  }
  if (row.also) row.also(w);
}

Writer Every(Duration every, Duration from, Duration until, std::string purpose = kSimBrain,
             bool preempts = true) {
  return {.purpose = std::move(purpose),
          .every = every,
          .from = from,
          .until = until,
          .preempts = preempts};
}

Behaviour Sound() {
  return [](Duration, std::string_view, bool) { return Answers(milliseconds(300)); };
}

// Silent from `from` to `to` (calls and probes alike), answering in 1 s otherwise; with
// `close`, the requests held through the outage are closed when it ends.
Behaviour Outage(Duration from, Duration to, bool close) {
  return [=](Duration t, std::string_view, bool) {
    if (t < from || t >= to) return Answers(seconds(1));
    Reply r = Silent();
    if (close) r.closed_at = to;
    return r;
  };
}

size_t ProbesOf(const World& w, int64_t model, Duration from = Duration(0)) {
  return std::count_if(w.requests.begin(), w.requests.end(), [&](const Request& r) {
    return r.probe && r.model == model && r.at >= from;
  });
}

// The first request of a call of `purpose` made at or after `at`, nullptr when there is none.
const Request* FirstCallRequest(const World& w, std::string_view purpose, Duration at) {
  for (const Request& r : w.requests) {
    if (!r.probe && r.purpose == purpose && r.at >= at) return &r;
  }
  return nullptr;
}

// The first time a message sent after `at` was answered, if any was.
std::optional<Duration> FirstAnswerAfter(const World& w, Duration at) {
  std::optional<Duration> out;
  for (const Message& m : w.messages) {
    if (m.answered && *m.answered >= at) out = out ? std::min(*out, *m.answered) : *m.answered;
  }
  return out;
}

// What the providers saw and how each call ended, for a row whose checks failed.
std::string Timeline(const World& w) {
  std::string out;
  for (const Request& r : w.requests) {
    out += fmt::format("  {:8.3f} s  m{} {}\n", Secs(r.at), r.model, r.probe ? "probe" : r.purpose);
  }
  for (const CallRecord& c : w.calls) {
    out += fmt::format("  call {} {:.3f}-{:.3f} s: {}\n", c.purpose, Secs(c.start), Secs(c.end),
                       c.error.value_or("answered"));
  }
  return out;
}

int FailuresSoFar() {
  return ::testing::UnitTest::GetInstance()->current_test_info()->result()->total_part_count();
}

void RunRows(const std::vector<Row>& rows) {
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    Simulation sim(row);
    const World w = sim.Run();
    const int before = FailuresSoFar();
    ExpectInvariants(w);
    if (FailuresSoFar() != before)
      ADD_FAILURE() << "the row's requests and calls:\n" << Timeline(w);
  }
}

const std::map<std::string, std::vector<int64_t>> kBrainAB = {{kSimBrain, {kA, kB}}};

// After an outage of every candidate the waiting message is answered soon after the first
// model answers again: while a call waits and nothing is available, the held models are tried
// ten seconds apart whatever their ladder says, under the waiting purpose's limits (10 s here,
// saved on the models), and a try that the provider keeps open past them holds nothing back.
TEST(GatewayScenarioTest, AfterAnOutageTheWaitingMessageIsAnsweredSoonAfterTheRecovery) {
  std::vector<Row> rows;
  for (Duration outage : {Duration(seconds(70)), Duration(std::chrono::minutes(10))}) {
    for (bool close : {true, false}) {
      const Duration from = seconds(30), to = from + outage;
      rows.push_back(
          Row{.name = fmt::format("outage of {} s, held requests {}", Secs(outage),
                                  close ? "closed" : "held open"),
              .models = {{kA, Outage(from, to, close)}, {kB, Outage(from, to, close)}},
              .routes = kBrainAB,
              .writers = {{.at = {seconds(0), seconds(35), seconds(60)}}},
              .length = to + seconds(120),
              .hedge = seconds(5),
              // Closed: the limit saved on the models. Held open: the purpose's limit, so that a
              // probe that no caller waits for runs under the global one (300 s).
              .first_token_seconds = close ? 10 : 0,
              .brain_first_token_seconds = close ? 0 : 10,
              .bound = outage + seconds(15),
              .also = [to](const World& w) {
                std::optional<Duration> answered = FirstAnswerAfter(w, to);
                ASSERT_TRUE(answered.has_value()) << "nothing answered after the recovery";
                EXPECT_LE(*answered - to, seconds(15))
                    << "answered " << Secs(*answered - to) << " s after the recovery";
                for (const Message& m : w.messages) {
                  EXPECT_TRUE(m.answered.has_value()) << "message at " << Secs(m.sent) << " s";
                }
              }});
    }
  }
  RunRows(rows);
}

// A slow first model and a second that refuses the request: the second is raced after the
// hedge delay, its refusal takes only itself out of the call, and the first answers the call
// in its own time; the call's cancel of its own attempts charges nothing. Both refusing: the
// call ends with the refusal at once, and the caller's retries are paced by the caller.
TEST(GatewayScenarioTest, ARefusingSecondModelNeverSilencesAWorkingFirst) {
  struct Refusal {
    std::string name;
    Error error;
  };
  const std::vector<Refusal> refusals = {
      {"400", MakeLLMError(kCodeBadRequest, "invalid_request_error", false, 400)},
      {"401", MakeLLMError(kCodeAuth, "invalid api key", false, 401)},
      {"404", MakeLLMError(kCodeHTTP, "no such model", false, 404)},
      {"garbage", Error("decode openai chat response: syntax error (body: \"<html>\")")},
  };
  std::vector<Row> rows;
  for (const Refusal& refusal : refusals) {
    rows.push_back(Row{.name = "slow A, B refusing with " + refusal.name,
                       .models = {{kA,
                                   [](Duration, std::string_view, bool probe) {
                                     return probe ? Answers(seconds(1)) : Answers(seconds(40));
                                   }},
                                  {kB,
                                   [e = refusal.error](Duration, std::string_view, bool probe) {
                                     return probe ? Answers(seconds(1)) : Reply{.refuse = e};
                                   }}},
                       .routes = kBrainAB,
                       .writers = {{.at = {seconds(0), seconds(100), seconds(200)}}},
                       .length = seconds(300),
                       .bound = seconds(40),
                       .also = [](const World& w) {
                         for (const CallRecord& c : w.calls) {
                           EXPECT_FALSE(c.error.has_value())
                               << "call at " << Secs(c.start) << " s: " << *c.error;
                         }
                         size_t to_b = 0;
                         for (const Request& r : w.requests)
                           to_b += !r.probe && r.model == kB ? 1 : 0;
                         EXPECT_GE(to_b, 1u);  // it was raced
                         EXPECT_EQ(w.final_state.at(kA), "healthy");
                       }});
  }
  rows.push_back(Row{
      .name = "both refusing",
      .models = {{kA,
                  [](Duration, std::string_view, bool) {
                    return Reply{
                        .refuse = MakeLLMError(kCodeBadRequest, "tools not supported", false, 400)};
                  }},
                 {kB,
                  [](Duration, std::string_view, bool) {
                    return Reply{
                        .refuse = MakeLLMError(kCodeBadRequest, "tools not supported", false, 400)};
                  }}},
      .routes = kBrainAB,
      .writers = {{.at = {seconds(0)}}},
      .length = seconds(60),
      .bound = seconds(1000),
      .bound_from = seconds(1000),
      .also = [](const World& w) {
        ASSERT_FALSE(w.calls.empty());
        for (const CallRecord& c : w.calls) {
          ASSERT_TRUE(c.error.has_value());
          EXPECT_NE(c.error->find("tools not supported"), std::string::npos) << *c.error;
          EXPECT_EQ(c.end, c.start) << "a refusal ends the call at once";
        }
        // One call per retry pause: the refusals do not make the caller spin.
        EXPECT_LE(w.calls.size(), static_cast<size_t>(60 / 5 + 1));
      }});
  RunRows(rows);
}

// A silent first model shared by two purposes: once it has been silent past one purpose's
// race delay it counts as stalled on the other too, so each purpose's first call waits at most
// one race delay and later calls of either are raced at once, also when a demotion ends.
TEST(GatewayScenarioTest, AModelStalledOnOnePurposeIsRacedAtOnceOnAnother) {
  RunRows({Row{
      .name = "silent A on two routes",
      .models = {{kA, [](Duration, std::string_view, bool) { return Silent(); }}, {kB, Sound()}},
      .routes = {{kSimBrain, {kA, kB}}, {kSimMultimodal, {kA, kB}}},
      .writers = {Every(seconds(60), seconds(0), seconds(540)),
                  Every(seconds(60), seconds(40), seconds(540), kSimMultimodal, false)},
      .length = seconds(600),
      .bound = kHedge + seconds(1),
      .also = [](const World& w) {
        for (const Message& m : w.messages) {
          if (m.sent < seconds(60)) continue;
          ASSERT_TRUE(m.answered.has_value());
          EXPECT_LE(*m.answered - m.sent, seconds(1))
              << m.purpose << " message at " << Secs(m.sent) << " s";
        }
      }}});
}

// While a probe of A is in flight, a message goes to B first: the probe's answer tells more
// than the call would wait for. So when A is available (healthy, the operator probing it) and
// when it is held after a time-out (the operator's probe of it running).
TEST(GatewayScenarioTest, AMessageWhileAProbeOfTheFirstModelRunsGoesToTheSecond) {
  std::vector<Row> rows;
  for (bool held : {false, true}) {
    rows.push_back(Row{.name = held ? "A held for a time-out" : "A healthy",
                       .models = {{kA,
                                   [held](Duration t, std::string_view, bool probe) {
                                     if (probe) return Answers(seconds(14));
                                     return held && t < seconds(20) ? Silent()
                                                                    : Answers(seconds(20));
                                   }},
                                  {kB, Sound()}},
                       .routes = kBrainAB,
                       .writers = {{.at = {seconds(0), seconds(35)}}},
                       .length = seconds(120),
                       .first_token_seconds = 20,
                       .operator_probes = {{.model = kA, .at = seconds(26)}},
                       .bound = seconds(30),
                       .also = [](const World& w) {
                         const Request* first = FirstCallRequest(w, kSimBrain, seconds(35));
                         ASSERT_NE(first, nullptr);
                         EXPECT_EQ(first->model, kB) << "asked at " << Secs(first->at) << " s";
                         ASSERT_EQ(w.messages.size(), 2u);
                         ASSERT_TRUE(w.messages[1].answered.has_value());
                         EXPECT_LE(*w.messages[1].answered - w.messages[1].sent, seconds(1));
                       }});
  }
  RunRows(rows);
}

// The rows of the gateway's earlier cases, on the real executor now.
TEST(GatewayScenarioTest, EveryRowHoldsTheInvariants) {
  const Duration with_alternative = kHedge * kRaceDelayCap + kHedge;
  std::vector<Row> rows;
  // A answers once in 100 s while it is alone on the route, then falls silent beside B.
  rows.push_back(
      Row{.name = "slow once, then silent",
          .models = {{kA, [](Duration t, std::string_view,
                             bool) { return t < seconds(150) ? Answers(seconds(100)) : Silent(); }},
                     {kB, Sound()}},
          .routes = {{kSimBrain, {kA, kB}}, {kSimCompress, {kA}}},
          .writers = {{.purpose = kSimCompress, .at = {seconds(0)}},
                      {.at = {seconds(200), seconds(400), seconds(430)}}},
          .length = seconds(600),
          .bound = with_alternative,
          .bound_from = seconds(150)});
  // A answers compression in 90 s (its only model) and never the brain (beside B).
  rows.push_back(Row{.name = "slow on one purpose, silent on another",
                     .models = {{kA,
                                 [](Duration, std::string_view purpose, bool probe) {
                                   if (probe) return Answers(seconds(1));
                                   return purpose == kSimCompress ? Answers(seconds(90)) : Silent();
                                 }},
                                {kB, Sound()}},
                     .routes = {{kSimBrain, {kA, kB}}, {kSimCompress, {kA}}},
                     .writers = {Every(seconds(120), seconds(0), seconds(480), kSimCompress, false),
                                 Every(seconds(60), seconds(95), seconds(540))},
                     .length = seconds(600),
                     .bound = with_alternative,
                     .bound_from = seconds(95),
                     .also = [](const World& w) {
                       for (const Message& m : w.messages) {
                         if (m.purpose == kSimCompress || !m.answered) continue;
                         EXPECT_LE(*m.answered - m.sent, kHedge * kRaceDelayCap + seconds(1));
                       }
                     }});
  // Sound, then 60 s per call and probe from 120 s to 300 s, then sound again.
  rows.push_back(Row{.name = "a swing",
                     .models = {{kA,
                                 [](Duration t, std::string_view, bool) {
                                   return t >= seconds(120) && t < seconds(300)
                                              ? Answers(seconds(60))
                                              : Answers(milliseconds(500));
                                 }},
                                {kB, Sound()}},
                     .routes = kBrainAB,
                     .writers = {Every(seconds(20), seconds(0), seconds(540))},
                     .length = seconds(600),
                     .bound = with_alternative});
  // Probes answered at once, every call after 60 s.
  rows.push_back(Row{.name = "hello-fast, call-slow",
                     .models = {{kA,
                                 [](Duration, std::string_view, bool probe) {
                                   return probe ? Answers(milliseconds(50)) : Answers(seconds(60));
                                 }},
                                {kB, Sound()}},
                     .routes = kBrainAB,
                     .writers = {Every(seconds(30), seconds(0), seconds(480))},
                     .length = seconds(540),
                     .bound = with_alternative});
  // Both silent from 33 s; calls time out at 10 s while probes run: the charges stay, and
  // both are held until an answer.
  rows.push_back(
      Row{.name = "a call charged during a probe",
          .models = {{kA, [](Duration t, std::string_view,
                             bool) { return t < seconds(33) ? Answers(seconds(1)) : Silent(); }},
                     {kB, [](Duration t, std::string_view,
                             bool) { return t < seconds(33) ? Answers(seconds(1)) : Silent(); }}},
          .routes = kBrainAB,
          .writers = {Every(seconds(20), seconds(0), seconds(320))},
          .length = seconds(330),
          .hedge = seconds(5),
          .first_token_seconds = 10,
          .bound = seconds(1000),
          .bound_from = seconds(1000),  // nothing can answer in the outage
          .also = [](const World& w) {
            for (int64_t id : {kA, kB}) {
              EXPECT_FALSE(w.available.at(id));
              EXPECT_NE(w.final_state.at(id), "healthy");
            }
          }});
  // A silent and alone on a route the agent keeps calling: while calls wait, A is tried ten
  // seconds apart, one try at a time, and no call reaches it while it is held.
  rows.push_back(Row{.name = "a held model on a busy route",
                     .models = {{kA, [](Duration, std::string_view, bool) { return Silent(); }}},
                     .routes = {{kSimBrain, {kA}}},
                     .writers = {Every(seconds(10), seconds(0), seconds(200))},
                     .length = seconds(210),
                     .first_token_seconds = 5,
                     .bound = seconds(1000),
                     .bound_from = seconds(1000),
                     .also = [](const World& w) {
                       EXPECT_LE(ProbesOf(w, kA), 21u);
                       EXPECT_GE(ProbesOf(w, kA), 10u);
                       size_t calls = 0;
                       for (const Request& r : w.requests) calls += r.probe ? 0 : 1;
                       EXPECT_EQ(calls, 1u);  // held after its first time-out
                     }});
  // A sound but answering in 40 s; a message every 10 s pre-empts each think.
  rows.push_back(
      Row{.name = "a user who writes every 10 s",
          .models = {{kA, [](Duration, std::string_view, bool) { return Answers(seconds(40)); }},
                     {kB, Sound()}},
          .routes = kBrainAB,
          .writers = {Every(seconds(10), seconds(0), seconds(300))},
          .length = seconds(360),
          .bound = kHedge + seconds(1)});
  // One candidate that answers in 5 s: never raced, never charged, each message answered.
  rows.push_back(
      Row{.name = "a single candidate",
          .models = {{kA, [](Duration, std::string_view, bool) { return Answers(seconds(5)); }}},
          .routes = {{kSimBrain, {kA}}},
          .writers = {Every(seconds(20), seconds(0), seconds(200))},
          .length = seconds(240),
          .bound = seconds(5),
          .also = [](const World& w) {
            EXPECT_EQ(w.final_state.at(kA), "healthy");
            EXPECT_EQ(ProbesOf(w, kA), 0u);
          }});
  RunRows(rows);
}

}  // namespace
}  // namespace mavrel::llm
