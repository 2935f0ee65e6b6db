// Publish-to-dispatch rate of the event bus with trivial handlers, beside a plain
// mutex+condvar queue that hands the same events (stamped the same way) to the same handler on
// one consumer thread. Each iteration publishes a batch from one thread and waits until every
// event of it was handled, so the figure is end-to-end; the ratio comes from interleaved rounds
// of the two.
#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "bench/bench_report.h"
#include "bench/paired.h"
#include "src/base/clock.h"
#include "src/base/context.h"
#include "src/spine/event.h"
#include "src/spine/eventbus.h"

namespace mavrel::spine {
namespace {

constexpr int kBatch = 20000;

struct Counting {
  std::atomic<int64_t> handled{0};
  std::atomic<int64_t> on_publisher{0};
  std::thread::id publisher;

  Handler MakeHandler() {
    return [this](const Context&, const Event& e) -> Status {
      benchmark::DoNotOptimize(e.type.data());
      if (std::this_thread::get_id() == publisher) on_publisher.fetch_add(1, std::memory_order_relaxed);
      handled.fetch_add(1, std::memory_order_release);
      return OK();
    };
  }
  void WaitFor(int64_t n) const {
    while (handled.load(std::memory_order_acquire) < n) std::this_thread::yield();
  }
};

Event BenchEvent() {
  Event e;
  e.type = "agent.bench";
  e.source = "bench";
  return e;
}

void BM_SpinePublishDispatch(benchmark::State& state) {
  const int extra_subscribers = static_cast<int>(state.range(0));
  auto bus = NewEventBus();
  Counting counting;
  counting.publisher = std::this_thread::get_id();
  std::vector<UnsubscribeFunc> unsubs;
  unsubs.push_back(bus->Subscribe("agent.bench", counting.MakeHandler()));
  // Subscribers whose patterns do not match: the cost of looking them over.
  for (int i = 0; i < extra_subscribers; ++i) {
    const std::string pattern = (i % 2 == 0) ? fmt::format("other.{}", i) : fmt::format("other.{}.*", i);
    unsubs.push_back(bus->Subscribe(pattern, [](const Context&, const Event&) { return OK(); }));
  }
  bus->Start(Context::Background());
  int64_t target = 0;
  for (auto _ : state) {
    for (int i = 0; i < kBatch; ++i) bus->Publish(Context::Background(), BenchEvent());
    target += kBatch;
    counting.WaitFor(target);
  }
  state.SetItemsProcessed(target);
  state.counters["on_publisher"] =
      static_cast<double>(counting.on_publisher.load()) / static_cast<double>(target);
  for (auto& u : unsubs) u();
  bus->Stop(Context::Background());
}
BENCHMARK(BM_SpinePublishDispatch)->Arg(0)->Arg(16)->UseRealTime();

// The baseline: an unbounded std::deque under one mutex, a condition variable, and a consumer
// that pops one event per lock.
class MutexCondvarQueue {
 public:
  explicit MutexCondvarQueue(Handler handler)
      : handler_(std::move(handler)), consumer_([this] { Run(); }) {}
  ~MutexCondvarQueue() {
    {
      std::lock_guard<std::mutex> l(mu_);
      stop_ = true;
    }
    cv_.notify_one();
    consumer_.join();
  }
  void Publish(Event e) {
    const auto now = Clock::Real()->Now();
    e.timestamp = now;
    e.event_id = NewEventID(now);
    {
      std::lock_guard<std::mutex> l(mu_);
      q_.push_back(std::move(e));
    }
    cv_.notify_one();
  }

 private:
  void Run() {
    const Context ctx = Context::Background();
    for (;;) {
      Event e;
      {
        std::unique_lock<std::mutex> l(mu_);
        cv_.wait(l, [&] { return stop_ || !q_.empty(); });
        if (q_.empty()) return;
        e = std::move(q_.front());
        q_.pop_front();
      }
      (void)handler_(ctx, e);
    }
  }

  Handler handler_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<Event> q_;
  bool stop_ = false;
  std::thread consumer_;
};

void BM_MutexCondvarQueue(benchmark::State& state) {
  Counting counting;
  counting.publisher = std::this_thread::get_id();
  MutexCondvarQueue queue(counting.MakeHandler());
  int64_t target = 0;
  for (auto _ : state) {
    for (int i = 0; i < kBatch; ++i) queue.Publish(BenchEvent());
    target += kBatch;
    counting.WaitFor(target);
  }
  state.SetItemsProcessed(target);
}
BENCHMARK(BM_MutexCondvarQueue)->UseRealTime();

using CapturingReporter = ::mavrel::bench::SummaryReporter;

// The figure: rounds of one batch through the bus and one through the queue, interleaved
// (bench/paired.h), each side kept running across its rounds. Events per second of each.
mavrel::bench::PairedFigure BusVsQueue() {
  constexpr int kPairs = 11;
  constexpr int kBatchesPerRound = 5;
  auto bus = NewEventBus();
  Counting on_bus, on_queue;
  on_bus.publisher = on_queue.publisher = std::this_thread::get_id();
  UnsubscribeFunc unsub = bus->Subscribe("agent.bench", on_bus.MakeHandler());
  bus->Start(Context::Background());
  MutexCondvarQueue queue(on_queue.MakeHandler());
  int64_t bus_target = 0, queue_target = 0;
  auto rate = [](auto&& batch) {
    const auto start = std::chrono::steady_clock::now();
    for (int b = 0; b < kBatchesPerRound; ++b) batch();
    const std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
    return kBatchesPerRound * kBatch / took.count();
  };
  const auto p = mavrel::bench::InterleavedPairs(
      kPairs, mavrel::bench::Ratio::kOursOverBaseline,
      [&] {
        return rate([&] {
          for (int i = 0; i < kBatch; ++i) bus->Publish(Context::Background(), BenchEvent());
          on_bus.WaitFor(bus_target += kBatch);
        });
      },
      [&] {
        return rate([&] {
          for (int i = 0; i < kBatch; ++i) queue.Publish(BenchEvent());
          on_queue.WaitFor(queue_target += kBatch);
        });
      });
  unsub();
  bus->Stop(Context::Background());
  return p;
}

}  // namespace
}  // namespace mavrel::spine

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  mavrel::spine::CapturingReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();

  const mavrel::bench::PairedFigure p = mavrel::spine::BusVsQueue();
  if (p.ok()) {
    fmt::print("bench: mutex_condvar_queue {:.0f} events/s\n", p.baseline);
    mavrel::bench::PrintPaired("spine_publish_dispatch", p.ours, 0, "events/s",
                               "mutex_condvar_queue", p);
  }
  return 0;
}
