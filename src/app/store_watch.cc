/*
 * Runs a cancellable background loop that sends a trivial query to the database at a fixed
 * interval and keeps the outcome in one report under a mutex. Start launches the loop, Stop ends
 * it, and Report copies the state out without waiting for a query in progress, because the lock is
 * taken after the query has ended. Only a change between answering and away is logged.
 */
#include "src/app/store_watch.h"

#include <soci/soci.h>

#include "src/logging/logging.h"

namespace mavrel::app {

namespace {

// A probe that the server neither answers nor refuses counts as away after this.
constexpr std::chrono::seconds kProbeTimeout{5};

}  // namespace

StoreWatch::StoreWatch(db::Database* db, std::chrono::milliseconds every)
    : db_(db), every_(every) {}

StoreWatch::~StoreWatch() { Stop(); }

void StoreWatch::Start() {
  if (db_ == nullptr || tasks_ != nullptr) return;
  tasks_ = std::make_unique<TaskGroup>();
  tasks_->GoSafe("db.store_watch", [this](const Context& ctx) {
    while (ctx.WaitFor(every_)) (void)ProbeOnce(ctx);
  });
}

void StoreWatch::Stop() {
  if (tasks_ != nullptr) tasks_->Stop();
}

bool StoreWatch::ProbeOnce(const Context& ctx) {
  if (db_ == nullptr) return true;
  auto [pctx, cancel] = WithTimeout(ctx, kProbeTimeout);
  Status st = db_->With(pctx, [](soci::session& s) -> Status {
    int one = 0;
    s << "SELECT 1", soci::into(one);
    return OK();
  });
  cancel();
  if (!st && ctx.Done()) return false;  // the watch itself is stopping: nothing learnt
  const logging::Logger log = logging::Component("db");
  std::lock_guard lock(mu_);
  if (!st) {
    // Only the first failure of an outage sets the start times; later failures leave them alone,
    // so away_ms covers the whole outage.
    if (!report_.away) {
      report_.away = true;
      report_.since = std::chrono::system_clock::now();
      // Kept beside the wall-clock time because a clock adjustment must not distort the measured
      // length.
      away_began_ = std::chrono::steady_clock::now();
      log.Warn("db.store_away", {{"err", st.error()}});
    }
    return false;
  }
  if (report_.away) {
    report_.away = false;
    log.Info(
        "db.store_back",
        {{"away_ms", static_cast<int64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                              std::chrono::steady_clock::now() - away_began_)
                                              .count())}});
  }
  return true;
}

StoreReport StoreWatch::Report() const {
  std::lock_guard lock(mu_);
  return report_;
}

}  // namespace mavrel::app
