// StoreWatch: whether the database takes connections now, as a probe every few seconds finds
// it, for the health and status answers. It changes nothing else: each writer still handles
// its own failures.
//
// Thread safety: every method is safe for concurrent use.
#ifndef MAVREL_APP_STORE_WATCH_H_
#define MAVREL_APP_STORE_WATCH_H_

#include <chrono>
#include <memory>
#include <mutex>

#include "src/base/task.h"
#include "src/api/handlers/handlers.h"
#include "src/db/database.h"

namespace mavrel::app {

using handlers::StoreReport;

class StoreWatch {
 public:
  // Probes `db` every `every` once Start() is called. `db` must outlive Stop().
  StoreWatch(db::Database* db, std::chrono::milliseconds every);
  ~StoreWatch();  // calls Stop()
  StoreWatch(const StoreWatch&) = delete;
  StoreWatch& operator=(const StoreWatch&) = delete;

  void Start();
  void Stop();
  // One probe now; records and returns whether the store answered.
  bool ProbeOnce(const Context& ctx);
  StoreReport Report() const;

 private:
  db::Database* const db_;
  const std::chrono::milliseconds every_;
  mutable std::mutex mu_;
  StoreReport report_;                                // GUARDED_BY(mu_)
  std::chrono::steady_clock::time_point away_began_;  // GUARDED_BY(mu_)
  std::unique_ptr<TaskGroup> tasks_;
};

}  // namespace mavrel::app

#endif  // MAVREL_APP_STORE_WATCH_H_
