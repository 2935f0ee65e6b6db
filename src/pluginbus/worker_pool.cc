#include "src/pluginbus/worker_pool.h"

#include <system_error>
#include <utility>

#include "src/base/process.h"
#include "src/base/task.h"

namespace mavrel::pluginbus {

struct WorkerPool::Worker {
  std::thread thread;
  std::condition_variable cv;
  std::function<void()> job;  // GUARDED_BY(mu_): handed over while parked
  bool exit = false;          // GUARDED_BY(mu_): leave the park without a job
  std::list<std::shared_ptr<Worker>>::iterator pos;  // GUARDED_BY(mu_): place in workers_
};

WorkerPool::WorkerPool(std::string name, size_t max_parked, size_t max_threads)
    : name_(std::move(name)), max_parked_(max_parked), max_threads_(max_threads) {}

WorkerPool::~WorkerPool() { Stop(); }

bool WorkerPool::Run(std::function<void()> job) {
  std::shared_ptr<Worker> parked;
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (stopped_) return false;
    if (!parked_.empty()) {
      parked = std::move(parked_.back());
      parked_.pop_back();
      parked->job = std::move(job);
    } else {
      // Threads that ended on their own have left workers_ already; only the living count.
      if (max_threads_ > 0 && workers_.size() >= max_threads_) return false;
      auto w = std::make_shared<Worker>();
      workers_.push_back(w);
      w->pos = std::prev(workers_.end());
      try {
        // Started under the lock so that Stop() always finds the thread it has to join.
        w->thread = std::thread(
            [this, raw = w.get(), job = std::move(job)]() mutable { Loop(raw, std::move(job)); });
      } catch (const std::system_error& err) {
        workers_.erase(w->pos);
        ReportPanic(name_, std::string("cannot start task: ") + err.what());
        return false;
      }
      return true;
    }
  }
  // The worker stays alive until it is joined, which needs it to have run this job first.
  parked->cv.notify_one();
  return true;
}

void WorkerPool::Loop(Worker* w, std::function<void()> job) {
  // The bus's threads write to peers all the time: each write then costs one call.
  BlockSigpipeOnThisThread();
  std::unique_lock<std::mutex> lock(mu_, std::defer_lock);
  for (;;) {
    RunGuarded(name_, job);
    job = nullptr;  // the job's captures go away outside the lock
    lock.lock();
    if (stopped_ || parked_.size() >= max_parked_) break;
    parked_.push_back(*w->pos);
    w->cv.wait(lock, [w] { return w->job != nullptr || w->exit; });
    if (!w->job) break;
    job = std::move(w->job);
    w->job = nullptr;
    lock.unlock();
  }
  // The lock is held here.
  if (stopped_) return;  // Stop() joins this thread
  // Not needed any more: leave the thread to be joined by the next one that ends (or by
  // Stop()), and join the one that ended before, so that no caller of Run() ever waits for a
  // thread to finish exiting.
  std::shared_ptr<Worker> self = *w->pos;
  workers_.erase(w->pos);
  w->pos = workers_.end();
  std::shared_ptr<Worker> prev = std::exchange(corpse_, std::move(self));
  lock.unlock();
  if (prev) prev->thread.join();
}

void WorkerPool::Stop() {
  std::lock_guard<std::mutex> stop_lock(stop_mu_);
  std::list<std::shared_ptr<Worker>> workers;
  std::shared_ptr<Worker> corpse;
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (stopped_ && workers_.empty() && !corpse_) return;
    stopped_ = true;
    for (auto& w : parked_) {
      w->exit = true;
      w->cv.notify_one();
    }
    parked_.clear();
    workers.swap(workers_);
    corpse = std::move(corpse_);
  }
  if (corpse) workers.push_back(std::move(corpse));
  const auto self = std::this_thread::get_id();
  for (auto& w : workers) {
    if (w->thread.get_id() == self) {
      // Stop() from one of the pool's own jobs: joining would deadlock.
      w->thread.detach();
      continue;
    }
    w->thread.join();
  }
}

size_t WorkerPool::Threads() const {
  std::lock_guard<std::mutex> lock(mu_);
  return workers_.size();
}

size_t WorkerPool::Parked() const {
  std::lock_guard<std::mutex> lock(mu_);
  return parked_.size();
}

}  // namespace mavrel::pluginbus
