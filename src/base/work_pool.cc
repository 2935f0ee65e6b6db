#include "src/base/work_pool.h"

#include <algorithm>
#include <atomic>
#include <exception>
#include <system_error>

namespace mavrel {

// One Run. A helper that comes late finds no index left and never touches `fn`, which lives on
// the caller's stack only until every index is done.
struct WorkPool::Batch {
  size_t count = 0;
  const std::function<void(size_t)>* fn = nullptr;
  std::atomic<size_t> next{0};
  std::mutex mu;
  std::condition_variable cv;
  size_t done = 0;           // guarded by mu
  std::exception_ptr error;  // guarded by mu; the first throw
};

WorkPool::WorkPool(int workers) : workers_(workers) {}

WorkPool::~WorkPool() {
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
  }
  cv_.notify_all();
  for (std::thread& t : threads_) t.join();
}

void WorkPool::Run(size_t count, const std::function<void(size_t)>& fn, size_t max_helpers) {
  if (count == 0) return;
  auto batch = std::make_shared<Batch>();
  batch->count = count;
  batch->fn = &fn;
  size_t helpers = 0;
  {
    std::lock_guard lock(mu_);
    StartLocked();
    helpers = std::min({threads_.size(), (count - 1) / kChunk, max_helpers});
    for (size_t i = 0; i < helpers; ++i) queue_.push_back(batch);
  }
  for (size_t i = 0; i < helpers; ++i) cv_.notify_one();
  Work(*batch);
  std::unique_lock lock(batch->mu);
  batch->cv.wait(lock, [&] { return batch->done == batch->count; });
  if (batch->error) std::rethrow_exception(batch->error);
}

void WorkPool::Work(Batch& b) {
  size_t finished = 0;
  std::exception_ptr error;
  for (;;) {
    const size_t start = b.next.fetch_add(kChunk, std::memory_order_relaxed);
    if (start >= b.count) break;
    const size_t end = std::min(b.count, start + kChunk);
    for (size_t i = start; i < end; ++i) {
      try {
        (*b.fn)(i);
      } catch (...) {
        if (!error) error = std::current_exception();
      }
    }
    finished += end - start;
  }
  if (finished == 0) return;
  std::lock_guard lock(b.mu);
  if (error && !b.error) b.error = error;
  b.done += finished;
  if (b.done == b.count) b.cv.notify_all();
}

// Without threads (none could be started) the caller does all the work.
void WorkPool::StartLocked() {
  if (started_) return;
  started_ = true;
  for (int i = 0; i < workers_; ++i) {
    try {
      threads_.emplace_back([this] { Loop(); });
    } catch (const std::system_error&) {
      break;
    }
  }
}

void WorkPool::Loop() {
  for (;;) {
    std::shared_ptr<Batch> batch;
    {
      std::unique_lock lock(mu_);
      cv_.wait(lock, [&] { return stopping_ || !queue_.empty(); });
      if (queue_.empty()) return;  // stopping
      batch = std::move(queue_.front());
      queue_.pop_front();
    }
    Work(*batch);
  }
}

}  // namespace mavrel
