#include "src/pluginbus/worker_pool.h"

#include <atomic>
#include <chrono>
#include <latch>
#include <mutex>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "src/base/task.h"

namespace mavrel::pluginbus {
namespace {

using std::chrono::milliseconds;

// Waits (bounded) until `cond` holds; the pool's threads park or end right after their jobs.
template <typename F>
bool Eventually(F cond) {
  for (int i = 0; i < 2000; ++i) {
    if (cond()) return true;
    std::this_thread::sleep_for(milliseconds(5));
  }
  return cond();
}

// Jobs that block do not hold up later ones, however few threads are kept parked: the 12 jobs
// only get past the latch when all of them run at the same time.
TEST(WorkerPoolTest, EveryJobStartsAtOnce) {
  for (size_t max_parked : {size_t{0}, size_t{1}, size_t{4}}) {
    WorkerPool pool("test.pool", max_parked);
    constexpr int kJobs = 12;
    std::latch all_running(kJobs);
    std::latch finished(kJobs);
    for (int i = 0; i < kJobs; ++i) {
      ASSERT_TRUE(pool.Run([&] {
        all_running.arrive_and_wait();
        finished.count_down();
      }));
    }
    finished.wait();
    EXPECT_TRUE(Eventually([&] { return pool.Threads() <= max_parked; }))
        << "max_parked " << max_parked << ": " << pool.Threads() << " threads left";
    EXPECT_LE(pool.Parked(), max_parked);
  }
}

// At the cap a job is refused, not queued; a thread that finished takes the next one.
TEST(WorkerPoolTest, CapRefusesJobsBeyondTheLivingThreads) {
  WorkerPool pool("test.pool", 2, 2);
  std::latch running(2);
  std::latch release(1);
  for (int i = 0; i < 2; ++i) {
    ASSERT_TRUE(pool.Run([&] {
      running.count_down();
      release.wait();
    }));
  }
  running.wait();
  std::atomic<bool> ran{false};
  EXPECT_FALSE(pool.Run([&] { ran = true; }));
  release.count_down();
  ASSERT_TRUE(Eventually([&] { return pool.Parked() == 2; }));
  std::latch done(1);
  EXPECT_TRUE(pool.Run([&] { done.count_down(); }));
  done.wait();
  EXPECT_FALSE(ran.load());
}

TEST(WorkerPoolTest, SequentialJobsReuseOneThread) {
  WorkerPool pool("test.pool", 4);
  std::mutex mu;
  std::set<std::thread::id> ids;
  for (int i = 0; i < 50; ++i) {
    std::latch done(1);
    ASSERT_TRUE(pool.Run([&] {
      {
        std::lock_guard<std::mutex> lock(mu);
        ids.insert(std::this_thread::get_id());
      }
      done.count_down();
    }));
    done.wait();
    // The thread parks right after the job; wait for it so that the next job finds it.
    ASSERT_TRUE(Eventually([&] { return pool.Parked() == 1; }));
  }
  EXPECT_EQ(ids.size(), 1u);
  EXPECT_EQ(pool.Threads(), 1u);
}

TEST(WorkerPoolTest, StopWaitsForRunningJobsAndRefusesNewOnes) {
  WorkerPool pool("test.pool", 2);
  std::atomic<bool> release{false};
  std::atomic<int> finished{0};
  std::latch started(3);
  for (int i = 0; i < 3; ++i) {
    ASSERT_TRUE(pool.Run([&] {
      started.count_down();
      while (!release.load()) std::this_thread::sleep_for(milliseconds(1));
      finished.fetch_add(1);
    }));
  }
  started.wait();
  std::thread stopper([&] { pool.Stop(); });
  std::this_thread::sleep_for(milliseconds(20));
  EXPECT_EQ(finished.load(), 0);
  release = true;
  stopper.join();
  EXPECT_EQ(finished.load(), 3);
  EXPECT_EQ(pool.Threads(), 0u);

  std::atomic<bool> ran{false};
  EXPECT_FALSE(pool.Run([&] { ran = true; }));
  pool.Stop();  // idempotent
  EXPECT_FALSE(ran.load());
}

TEST(WorkerPoolTest, ThrowingJobIsReportedAndTheThreadGoesOn) {
  std::mutex mu;
  std::vector<std::string> panics;
  SetPanicHandler([&](std::string_view component, std::string_view what, std::string_view) {
    std::lock_guard<std::mutex> lock(mu);
    panics.push_back(std::string(component) + ": " + std::string(what));
  });
  {
    WorkerPool pool("test.pool", 1);
    std::latch thrown(1);
    ASSERT_TRUE(pool.Run([&] {
      thrown.count_down();
      throw std::runtime_error("boom");
    }));
    thrown.wait();
    ASSERT_TRUE(Eventually([&] { return pool.Parked() == 1; }));
    std::latch second(1);
    ASSERT_TRUE(pool.Run([&] { second.count_down(); }));
    second.wait();
    EXPECT_EQ(pool.Threads(), 1u);
  }
  SetPanicHandler(nullptr);
  ASSERT_EQ(panics.size(), 1u);
  EXPECT_EQ(panics[0], "test.pool: boom");
}

}  // namespace
}  // namespace mavrel::pluginbus
