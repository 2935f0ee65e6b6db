// ManagedSupervisor runs the plug-in processes of the plug-in manager: it prepares the command
// (and a Python environment), starts the child with its standard streams as one bus connection,
// feeds standard error to the log and the runtime console, waits for the handshake, sends
// "lifecycle.load", registers a platform proxy for messaging plug-ins, pushes configuration
// changes and stops processes. A process that exits by itself is dropped from the table (its
// proxy unregistered) and reported through the exit handler, so the next load starts it again.
//
// Thread safety: all methods are safe for concurrent use; Start and Stop of one id are
// serialised here. The bus server, the console and the managers are not owned and must outlive
// the supervisor; connections it made may outlive it, but their callbacks into it and its
// console end with it (within SupervisorTimeouts::close_wait). The lock of the supervisor comes before those of the perception hubs.
#ifndef MAVREL_PLUGINS_SUPERVISOR_H_
#define MAVREL_PLUGINS_SUPERVISOR_H_

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include <nlohmann/json.hpp>

#include "src/base/context.h"
#include "src/base/error.h"
#include "src/base/lifeline.h"
#include "src/base/process.h"
#include "src/base/task.h"
#include "src/logging/logging.h"
#include "src/perception/perception_manager.h"
#include "src/perception/transmission_manager.h"
#include "src/pluginbus/conn.h"
#include "src/pluginbus/server.h"
#include "src/plugins/manifest.h"
#include "src/plugins/rpc_pt.h"
#include "src/plugins/runtime_console.h"
#include "src/plugins/stderr_log.h"

namespace mavrel::plugins {

struct SupervisorTimeouts {
  std::chrono::nanoseconds hello = std::chrono::seconds(15);
  std::chrono::nanoseconds load = std::chrono::seconds(30);
  std::chrono::nanoseconds config_update = std::chrono::seconds(30);
  std::chrono::nanoseconds unload = std::chrono::seconds(5);
  std::chrono::nanoseconds stop_grace = std::chrono::seconds(3);
  // A write to the process's standard input that makes no progress for this long cuts its bus
  // connection: the process is stopped and its row set to "error".
  std::chrono::milliseconds write_stall = std::chrono::seconds(30);
  // A plug-in whose connection was cut is started again after this long, twice as long after
  // each further cut, at most `restart_backoff_max`; a plug-in that ran that long since its
  // last restart starts again from the first wait.
  std::chrono::milliseconds restart_backoff = std::chrono::seconds(1);
  std::chrono::milliseconds restart_backoff_max = std::chrono::seconds(60);
  // How much of a process's standard error reaches the log (the console shows every line but in
  // a burst, where it keeps the newest of each read: ShowStderrBatch).
  StderrLogOptions stderr_log;
  // How long destruction waits for the callbacks it handed out that are still running (an
  // envelope shown in the console, a cut being handled) before it goes anyway.
  std::chrono::milliseconds close_wait = std::chrono::seconds(10);
};

// The longest standard-error line kept (with its line end); a longer one is dropped.
inline constexpr size_t kStderrMaxLine = 1 << 20;

class ManagedSupervisor {
 public:
  // Called after a loaded process exited by itself (on its waiter task), or was stopped because
  // its bus connection was cut (on the connection's writer thread; `cut` is then true).
  using ExitHandler =
      std::function<void(const std::string& plugin_id, const std::string& text, bool cut)>;

  ManagedSupervisor(pluginbus::Server* bus, RuntimeConsole* console,
                    SupervisorTimeouts timeouts = {});
  ~ManagedSupervisor();
  ManagedSupervisor(const ManagedSupervisor&) = delete;
  ManagedSupervisor& operator=(const ManagedSupervisor&) = delete;

  void SetExitHandler(ExitHandler handler);
  void SetManagers(perception::PerceptionManager* perception,
                   perception::TransmissionManager* transmission);
  bool ManagersReady() const;
  bool Running(const std::string& id) const;
  // The platform under which the process's proxy is registered ("" when none).
  std::string RegisteredPlatform(const std::string& id) const;
  Status Start(const Context& ctx, const Manifest& manifest, const nlohmann::json& config);
  Status PushConfig(const Context& ctx, const std::string& id, const nlohmann::json& config);
  Status Stop(const Context& ctx, const std::string& id);
  Status Shutdown(const Context& ctx);

 private:
  struct Record;

  std::shared_ptr<std::mutex> IDLock(const std::string& id);
  Status StartLocked(const Context& ctx, const Manifest& manifest, const nlohmann::json& config);
  // False when no process of `id` was left to stop (its exit was already reported).
  bool StopLocked(const Context& ctx, const std::string& id);
  Status CallLoad(const Context& ctx, const std::shared_ptr<Record>& rec,
                  const nlohmann::json& config);
  void ReadStderr(const std::string& id, Pipe* pipe);
  void WaitProcess(const std::shared_ptr<Record>& rec);
  void EndConnection(const std::shared_ptr<Record>& rec);
  // The host cut the bus connection of a loaded process (it stopped reading): stop it, and
  // report it as a failure. Runs on the connection's writer thread, which exists already: the
  // cut needs no new thread, when threads may be what has run out.
  void OnConnectionCut(const std::weak_ptr<Record>& weak, const Error& why);

  pluginbus::Server* const bus_;
  RuntimeConsole* const console_;
  const SupervisorTimeouts timeouts_;
  const logging::Logger log_;

  mutable std::mutex mu_;
  std::map<std::string, std::shared_ptr<Record>> processes_;  // GUARDED_BY(mu_)
  perception::PerceptionManager* perception_ = nullptr;       // GUARDED_BY(mu_)
  perception::TransmissionManager* transmission_ = nullptr;   // GUARDED_BY(mu_)
  ExitHandler on_exit_;                                       // GUARDED_BY(mu_)
  std::map<std::string, std::shared_ptr<std::mutex>> id_locks_;  // GUARDED_BY(mu_)

  // Entered by what runs on other components' threads (a cut reported on a connection's
  // thread, an envelope shown in the console from whichever thread sent or read it); closed
  // first at destruction, so that none of it outlives us or the console.
  const std::shared_ptr<Lifeline> life_ = Lifeline::Make();
  TaskGroup tasks_;  // stderr readers and process waiters; last member
};

}  // namespace mavrel::plugins

#endif  // MAVREL_PLUGINS_SUPERVISOR_H_
