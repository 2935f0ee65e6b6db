#include "src/base/work_pool.h"

#include <atomic>
#include <stdexcept>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace mavrel {
namespace {

// Every index runs exactly once, whatever the number of indices against the chunk size and the
// number of threads.
TEST(WorkPoolTest, RunsEveryIndexOnce) {
  for (int workers : {0, 3}) {
    WorkPool pool(workers);
    for (size_t count : {size_t{0}, size_t{1}, WorkPool::kChunk, WorkPool::kChunk + 1,
                         size_t{1000}}) {
      SCOPED_TRACE(testing::Message() << workers << " workers, " << count << " indices");
      std::vector<std::atomic<int>> calls(count);
      pool.Run(count, [&](size_t i) { ++calls[i]; });
      for (size_t i = 0; i < count; ++i) EXPECT_EQ(calls[i].load(), 1) << i;
    }
  }
}

// No helper joins when none may: the whole loop runs on the calling thread.
TEST(WorkPoolTest, NoHelpersRunsOnTheCaller) {
  WorkPool pool(3);
  const std::thread::id caller = std::this_thread::get_id();
  std::atomic<int> elsewhere{0};
  pool.Run(1000, [&](size_t) {
    if (std::this_thread::get_id() != caller) ++elsewhere;
  }, 0);
  EXPECT_EQ(elsewhere.load(), 0);
}

// A throw reaches the caller once the other indices have run, and the pool stays usable.
TEST(WorkPoolTest, ThrowReachesTheCaller) {
  WorkPool pool(3);
  std::atomic<int> calls{0};
  EXPECT_THROW(pool.Run(200, [&](size_t i) {
    ++calls;
    if (i == 57) throw std::runtime_error("boom");
  }), std::runtime_error);
  EXPECT_EQ(calls.load(), 200);
  calls = 0;
  pool.Run(50, [&](size_t) { ++calls; });
  EXPECT_EQ(calls.load(), 50);
}

// Runs from several threads at once share the pool and each gets all of its indices.
TEST(WorkPoolTest, ConcurrentRuns) {
  WorkPool pool(2);
  std::vector<std::atomic<int>> sums(4);
  std::vector<std::thread> callers;
  for (size_t c = 0; c < sums.size(); ++c) {
    callers.emplace_back([&, c] {
      for (int round = 0; round < 20; ++round) pool.Run(100, [&](size_t) { ++sums[c]; });
    });
  }
  for (auto& t : callers) t.join();
  for (auto& s : sums) EXPECT_EQ(s.load(), 2000);
}

}  // namespace
}  // namespace mavrel
