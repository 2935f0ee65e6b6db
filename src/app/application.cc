#include "src/app/application.h"

#include <signal.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <utility>
#include <vector>

#include "src/api/handlers/handlers.h"
#include "src/app/api_server.h"
#include "src/app/application_internal.h"
#include "src/base/child_record.h"
#include "src/base/files.h"
#include "src/base/http_server.h"
#include "src/brain/brain.h"
#include "src/config/manager.h"
#include "src/db/database.h"
#include "src/lifecycle/lifecycle.h"
#include "src/logging/logging.h"
#include "src/processlock/processlock.h"

namespace mavrel::app {

Error SignalError(int signal_number) {
  std::string name;
  switch (signal_number) {
    case SIGINT:
      name = "interrupt";
      break;
    case SIGTERM:
      name = "terminated";
      break;
    default:
      name = ::strsignal(signal_number) != nullptr ? ::strsignal(signal_number) : "signal";
  }
  std::string text = "received signal " + name;
  return Error::WithPayload(std::move(text), OSSignal{signal_number, std::move(name)});
}

namespace {

// The services left to threads that stayed in brain code, reachable for the rest of the process.
std::vector<internal::AppCore*>& kept_cores() {
  static auto* kept = new std::vector<internal::AppCore*>();
  return *kept;
}

// The data directory holds the database, the key that seals its secrets and the saved texts, so
// it is the user's alone however it was made: a missing one is made with mode 0700, and one the
// runtime's user owns that others may enter (made by a "mkdir" under the usual umask) is
// tightened to 0700. One owned by someone else is left as it is and said so.
void MakeDataDirPrivate(const std::string& dir, const logging::Logger& log) {
  if (dir.empty()) return;
  if (Status made = MakePrivateDirs(dir); !made) return;  // the lock and the database say why
  struct stat st;
  if (::stat(dir.c_str(), &st) != 0 || (st.st_mode & 077) == 0) return;
  const std::string mode = fmt::format("{:04o}", st.st_mode & 07777);
  if (st.st_uid != ::geteuid()) {
    log.Warn("app.data_dir_not_private", {{"path", dir}, {"mode", mode}});
    return;
  }
  if (::chmod(dir.c_str(), (st.st_mode & 07700) | 0700) != 0) {
    log.Warn("app.data_dir_not_private",
             {{"path", dir}, {"mode", mode}, {"err", std::string(::strerror(errno))}});
    return;
  }
  log.Info("app.data_dir_tightened", {{"path", dir}, {"was", mode}});
}

// Also the settings route's way to apply a change at once.
class ApplicationImpl final : public Application, public handlers::RuntimeConfigApplier {
 public:
  explicit ApplicationImpl(config::Bootstrap bootstrap)
      : core_(std::make_unique<internal::AppCore>(std::move(bootstrap))) {
    core_->config_applier = this;
    internal::RegisterCorePhases(*core_, lifecycle_);
    internal::RegisterServicePhases(*core_, lifecycle_);
    internal::RegisterAPIPhase(*core_, lifecycle_);
  }
  ~ApplicationImpl() override {
    // Threads left in brain code still use the services: they are left to the process. The
    // hooks' own tasks are not: no process of a hook outlives the runtime.
    if (core_->keep_on_exit) {
      if (core_->hooks != nullptr) core_->hooks->StopAsyncHooks();
      kept_cores().push_back(core_.release());
    }
  }

  std::vector<std::string> PhaseNames() const override { return lifecycle_.Names(); }

  void SetHTTPAPIPlugin(std::shared_ptr<plugins::RuntimePTPlugin> plugin) override {
    RegisterRuntimePTPlugin(std::move(plugin));
  }
  void RegisterRuntimePTPlugin(std::shared_ptr<plugins::RuntimePTPlugin> plugin) override {
    if (plugin) core_->pt_plugins.push_back(std::move(plugin));
  }
  std::function<config::Manager*()> ConfigPlaceholder() override {
    internal::AppCore* core = core_.get();
    return [core] { return core->config.get(); };
  }

  Status ApplyConfigChange(const Context& ctx, std::string_view key) override {
    return internal::ApplyConfigChange(*core_, ctx, key);
  }

  Status Run(const Context& ctx) override;

  internal::AppCore& core() { return *core_; }

 private:
  // Holds the instance lock: the lock file, and on PostgreSQL also the database's advisory lock.
  struct InstanceLock {
    std::unique_ptr<processlock::Lock> file;
    std::unique_ptr<db::AdvisoryLock> advisory;
  };
  Result<InstanceLock> AcquireInstanceLock(const Context& ctx, const std::string& path);
  // Waits, with a growing pause, for a PostgreSQL server that does not take connections yet,
  // up to the bootstrap's bound; a login the server refuses is not waited for.
  Status WaitForDatabase(const Context& ctx);
  // Ends what a run that died without its shutdown left running, then records this run's
  // children where the next start looks.
  void EndLeftoversAndRecord(const std::string& lock_path);
  void ReleaseInstanceLock(InstanceLock& lock);

  // Declared first: the lifecycle's steps refer to it.
  std::unique_ptr<internal::AppCore> core_;
  lifecycle::Manager lifecycle_;
};

void ApplicationImpl::EndLeftoversAndRecord(const std::string& lock_path) {
  std::string dir = core_->boot.data_dir;
  if (dir.empty()) {
    const size_t slash = lock_path.rfind('/');
    dir = slash == std::string::npos ? "." : lock_path.substr(0, slash);
  }
  const std::string record = dir + "/mavrel.children";
  for (const LeftoverProcess& p : EndLeftoverChildren(record)) {
    core_->log.Warn("app.leftover_process_ended", {{"pid", static_cast<int64_t>(p.pid)},
                                                   {"group", static_cast<int64_t>(p.group)},
                                                   {"program", p.name}});
  }
  RecordChildrenIn(record);
}

Status ApplicationImpl::WaitForDatabase(const Context& ctx) {
  const std::string& url = core_->boot.database_url;
  if (db::EngineForURL(url) != db::Engine::kPostgres) return OK();
  const auto bound = std::chrono::seconds(std::max(0, core_->boot.database_wait_seconds));
  const auto began = std::chrono::steady_clock::now();
  auto pause = std::chrono::seconds(1);
  bool warned = false;
  for (;;) {
    Status reached = db::CheckReachable(url);
    if (reached) {
      if (warned) {
        core_->log.Info("app.database_reachable",
                        {{"waited_ms", static_cast<int64_t>(
                                           std::chrono::duration_cast<std::chrono::milliseconds>(
                                               std::chrono::steady_clock::now() - began)
                                               .count())}});
      }
      return OK();
    }
    if (db::IsLoginRefused(reached.error())) return reached;
    const auto waited = std::chrono::steady_clock::now() - began;
    if (waited >= bound) {
      return Fail(Error::Wrapped(
          fmt::format("database not reachable within {} s (database_wait_seconds): {}",
                      bound.count(), reached.error().message()),
          reached.error()));
    }
    if (!warned) {
      warned = true;
      core_->log.Warn(
          "app.database_unreachable",
          {{"err", reached.error()}, {"wait_limit_s", static_cast<int64_t>(bound.count())}});
    }
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(bound - waited);
    if (!ctx.WaitFor(std::min<std::chrono::milliseconds>(pause, left))) {
      return Fail(Wrap(ctx.Err().value_or(Error("context done")), "wait for the database"));
    }
    pause = std::min<std::chrono::seconds>(pause * 2, std::chrono::seconds(30));
  }
}

Result<ApplicationImpl::InstanceLock> ApplicationImpl::AcquireInstanceLock(
    const Context& ctx, const std::string& path) {
  InstanceLock lock;
  MAVREL_ASSIGN_OR_RETURN(lock.file, processlock::Lock::Acquire(path));
  // Holding the lock, no other runtime of this database owns what a killed one left.
  EndLeftoversAndRecord(path);
  if (db::EngineForURL(core_->boot.database_url) == db::Engine::kPostgres) {
    if (Status reached = WaitForDatabase(ctx); !reached) {
      (void)lock.file->Release();
      return Fail(reached.error());
    }
    // A second runtime on another host or data directory uses another lock file; the
    // database's own advisory lock refuses it the same way.
    Result<std::unique_ptr<db::AdvisoryLock>> advisory =
        db::AcquireAdvisoryLock(core_->boot.database_url);
    if (!advisory) {
      (void)lock.file->Release();
      if (Is(advisory.error(), db::kAdvisoryLockHeld)) {
        return Fail(
            Error::Wrapped(fmt::format("{}: {}", processlock::kAlreadyRunning.message(), path),
                           processlock::kAlreadyRunning));
      }
      return Fail(advisory.error());
    }
    lock.advisory = std::move(*advisory);
  }
  return lock;
}

void ApplicationImpl::ReleaseInstanceLock(InstanceLock& lock) {
  lock.advisory.reset();
  if (lock.file) {
    Status st = lock.file->Release();
    if (!st) {
      core_->log.Warn("app.instance_lock_release_failed",
                     {{"path", lock.file->path()}, {"err", st.error()}});
    }
  }
}

// The words of a PostgreSQL URL or key=value string that say where the database is and who
// logs in: user, password, host and database name.
std::vector<std::string> DatabaseWords(const std::string& url) {
  std::vector<std::string> words;
  if (db::EngineForURL(url) != db::Engine::kPostgres) return words;
  words.push_back(url);
  const size_t scheme = url.find("://");
  if (scheme != std::string::npos) {
    std::string rest = url.substr(scheme + 3);
    rest = rest.substr(0, rest.find_first_of("?#"));
    const size_t at = rest.rfind('@');
    if (at != std::string::npos) {
      const std::string user_info = rest.substr(0, at);
      const size_t colon = user_info.find(':');
      words.push_back(user_info.substr(0, colon));
      if (colon != std::string::npos) words.push_back(user_info.substr(colon + 1));
      rest = rest.substr(at + 1);
    }
    const size_t slash = rest.find('/');
    const std::string hosts = rest.substr(0, slash);
    if (slash != std::string::npos) words.push_back(rest.substr(slash + 1));
    for (size_t from = 0; from <= hosts.size();) {
      const size_t comma = std::min(hosts.find(',', from), hosts.size());
      std::string host = hosts.substr(from, comma - from);
      if (!host.empty() && host.front() != '[') host = host.substr(0, host.find(':'));
      words.push_back(host);
      words.push_back(hosts.substr(from, comma - from));
      from = comma + 1;
    }
  }
  // Parameters, in the URL's query or as key=value words.
  for (std::string_view key : {"host=", "hostaddr=", "user=", "password=", "dbname="}) {
    for (size_t at = url.find(key); at != std::string::npos; at = url.find(key, at + 1)) {
      const size_t from = at + key.size();
      const size_t end = std::min(url.find_first_of(" &", from), url.size());
      words.push_back(url.substr(from, end - from));
    }
  }
  return words;
}

Status ApplicationImpl::Run(const Context& ctx) {
  SetHiddenFromCallers(DatabaseWords(core_->boot.database_url));
  MakeDataDirPrivate(core_->boot.data_dir, core_->log);
  Result<std::string> path = db::LockPath(core_->boot.database_url, core_->boot.data_dir);
  if (!path) return Fail(Wrap(path.error(), "resolve instance lock"));

  Result<InstanceLock> lock = AcquireInstanceLock(ctx, *path);
  if (!lock) return Fail(Wrap(lock.error(), "acquire instance lock"));
  core_->log.Info("app.instance_lock_acquired", {{"path", *path}});

  auto [run_ctx, cancel_run] = WithCancel(ctx);
  core_->run_ctx = run_ctx;
  auto [started_ctx, mark_started] = WithCancel(run_ctx);
  core_->started = started_ctx;
  core_->mark_started = mark_started;

  Status started = lifecycle_.Startup(run_ctx);
  if (!started) {
    // Whatever the phases before the failure built (open database, running dispatcher, child
    // processes) is torn down before the error goes back, so nothing outlives a failed start.
    internal::BeginShutdown(*core_);
    cancel_run();
    (void)lifecycle_.Shutdown(WithoutCancel(ctx));
    ReleaseInstanceLock(*lock);
    return Fail(Wrap(started.error(), "startup"));
  }

  core_->log.Info("app.started",
                 {{"main_chain", core_->main_chain.id}, {"phases", lifecycle_.Names()}});
  core_->mark_started();

  if (core_->brain != nullptr && core_->config->GetBool(run_ctx, "brain.enabled", true)) {
    Result<bool> brain_started = core_->brain->Start(run_ctx);
    if (!brain_started) {
      internal::BeginShutdown(*core_);
      cancel_run();
      (void)lifecycle_.Shutdown(WithoutCancel(ctx));
      ReleaseInstanceLock(*lock);
      return Fail(Wrap(brain_started.error(), "start brain"));
    }
  }

  ctx.Wait();
  std::optional<Error> cause = ctx.Cause();
  const OSSignal* sig = cause ? cause->As<OSSignal>() : nullptr;
  if (sig != nullptr) {
    core_->log.Info("app.shutdown.signal", {{"signal", sig->name}, {"source", "os_signal"}});
  } else {
    std::optional<Error> err = ctx.Err();
    core_->log.Info("app.shutdown.signal",
                   {{"source", "context_done"}, {"err", err ? *err : Error("context done")}});
  }

  // A setting change under way finishes first; none is applied after this.
  internal::BeginShutdown(*core_);
  cancel_run();
  if (core_->brain != nullptr) core_->brain->Stop();
  (void)lifecycle_.Shutdown(WithoutCancel(ctx));
  ReleaseInstanceLock(*lock);
  return OK();
}

}  // namespace

namespace internal {

AppCore& CoreOf(Application& app) { return static_cast<ApplicationImpl&>(app).core(); }

}  // namespace internal

std::unique_ptr<Application> Application::New(config::Bootstrap bootstrap) {
  return std::make_unique<ApplicationImpl>(std::move(bootstrap));
}

}  // namespace mavrel::app
