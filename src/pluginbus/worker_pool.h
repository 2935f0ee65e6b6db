// WorkerPool: runs each submitted job at once on a thread of its own, reusing parked threads
// instead of starting a new one per job. A job never waits for another: when no parked thread
// is free a new one is started, up to a cap on the threads alive; beyond it the job is refused
// and the caller answers for it. The number of threads kept parked between jobs is bounded as
// well. The server uses it to dispatch incoming envelopes.
//
// Thread safety: Run() and Stop() are safe for concurrent use. Stop() joins every thread; it
// must not be called from one of the pool's own jobs (that thread is then detached instead).
#ifndef MAVREL_PLUGINBUS_WORKER_POOL_H_
#define MAVREL_PLUGINBUS_WORKER_POOL_H_

#include <condition_variable>
#include <cstddef>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace mavrel::pluginbus {

class WorkerPool {
 public:
  // `name` labels the panics of jobs (an exception that escapes a job is reported through
  // ReportPanic and the thread goes on). At most `max_parked` idle threads are kept, and at
  // most `max_threads` are alive (0: no cap).
  WorkerPool(std::string name, size_t max_parked, size_t max_threads = 0);
  ~WorkerPool();  // calls Stop()
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;

  // Starts `job` at once on a parked thread or on a new one. False after Stop(), when the cap
  // is reached or when no thread can be started (the job is then not run).
  bool Run(std::function<void()> job);

  // Refuses further jobs, waits for the running ones and joins every thread. Idempotent.
  void Stop();

  // Threads alive (running a job or parked).
  size_t Threads() const;
  // Threads parked and waiting for a job.
  size_t Parked() const;

 private:
  struct Worker;
  void Loop(Worker* w, std::function<void()> job);

  const std::string name_;
  const size_t max_parked_;
  const size_t max_threads_;

  mutable std::mutex mu_;
  bool stopped_ = false;                       // GUARDED_BY(mu_)
  std::list<std::shared_ptr<Worker>> workers_;  // GUARDED_BY(mu_): threads that have not ended
  std::vector<std::shared_ptr<Worker>> parked_;  // GUARDED_BY(mu_): most recently parked last
  // GUARDED_BY(mu_): the last thread that ended on its own; it is joined by the next one that
  // ends or by Stop().
  std::shared_ptr<Worker> corpse_;
  std::mutex stop_mu_;                         // held for the whole of Stop()
};

}  // namespace mavrel::pluginbus

#endif  // MAVREL_PLUGINBUS_WORKER_POOL_H_
