/*
 * Runs plug-ins as child processes and talks to each over its stdin and stdout as a bus
 * connection. A start stops the old instance, spawns the process, waits for the hello, sends the
 * load call and, for a "pt" plug-in with a platform name, registers a proxy with the managers.
 * Starts and stops of one id are serialised by a mutex per id, while mu_ guards the shared maps
 * and pointers only briefly. Two background tasks per process drain stderr and wait for the exit.
 * Whichever path erases a record from processes_ does its clean-up, so a deliberate stop is not
 * reported as an exit.
 */
#include "src/plugins/supervisor.h"

#include <csignal>
#include <filesystem>
#include <set>

#include "src/base/gofmt.h"
#include "src/base/uuid.h"
#include "src/plugins/command.h"
#include "src/plugins/message_codec.h"
#include "src/pluginbus/stream.h"

namespace mavrel::plugins {

using nlohmann::json;

// State of one started process. It is shared by processes_, the starting thread and the waiter
// task, so it stays valid after StopLocked has taken it out of the map.
struct ManagedSupervisor::Record {
  Manifest manifest;
  std::shared_ptr<Process> proc;
  std::shared_ptr<pluginbus::Conn> conn;
  std::shared_ptr<RPCPTProxy> pt;  // GUARDED_BY(supervisor mu_)
  CancelFunc cancel;
  // Ends the handshake wait when the process exits first.
  CancelFunc hello_cancel;
  // The waiter writes exited and exit_text, the starting thread writes loaded. Holding one mutex
  // for all three lets each side see whether the other came first, which decides who handles an
  // early exit.
  std::mutex state_mu;
  bool exited = false;     // GUARDED_BY(state_mu)
  std::string exit_text;   // GUARDED_BY(state_mu)
  bool loaded = false;     // GUARDED_BY(state_mu)
};

namespace {

// Joins the two lists and keeps only the last entry of each name, so the manifest's values
// override the inherited ones. With base A=1, B=2 and extra A=3, the last index of A is 2 and of B
// is 1, giving B=2, A=3. An entry without "=" counts as a name as a whole.
std::vector<std::string> MergeEnv(std::vector<std::string> base, const std::vector<std::string>& extra) {
  base.insert(base.end(), extra.begin(), extra.end());
  std::map<std::string, size_t> last;
  for (size_t i = 0; i < base.size(); ++i) last[base[i].substr(0, base[i].find('='))] = i;
  std::vector<std::string> out;
  for (size_t i = 0; i < base.size(); ++i) {
    if (last[base[i].substr(0, base[i].find('='))] == i) out.push_back(base[i]);
  }
  return out;
}

}  // namespace

ManagedSupervisor::ManagedSupervisor(pluginbus::Server* bus, RuntimeConsole* console,
                                     SupervisorTimeouts timeouts)
    : bus_(bus),
      console_(console),
      timeouts_(timeouts),
      log_(logging::Component("plugins.supervisor")) {}

ManagedSupervisor::~ManagedSupervisor() {
  // Ending the processes ends the connections whose callbacks may be inside.
  life_->Close(
      timeouts_.close_wait,
      [this](const std::string& inside, int64_t waited_ms) {
        log_.Warn("plugins.supervisor.callbacks_inside",
                  {{"inside", inside}, {"waited_ms", waited_ms}});
      },
      [this] { (void)Shutdown(Context::Background()); });
  (void)Shutdown(Context::Background());
  // The waiter and stderr tasks block on the process and its pipe, so the processes have to be
  // ended before the tasks are stopped.
  tasks_.Stop();
}

// The handler is copied under mu_ when an exit is reported, so a new one applies to later reports
// only.
void ManagedSupervisor::SetExitHandler(ExitHandler handler) {
  std::lock_guard lock(mu_);
  on_exit_ = std::move(handler);
}

// Plug-ins may have loaded before the managers were given, so their proxies are registered now.
// CallLoad reads the managers and sets pt under the same lock, so a proxy is picked up either
// there or here. A conflict is only logged and the plug-in keeps running.
void ManagedSupervisor::SetManagers(perception::PerceptionManager* perception,
                                    perception::TransmissionManager* transmission) {
  std::lock_guard lock(mu_);
  perception_ = perception;
  transmission_ = transmission;
  for (auto& [id, rec] : processes_) {
    if (rec->pt != nullptr && !RegisterPlatformProxy(perception_, transmission_, rec->pt)) {
      log_.Warn("plugins.platform_conflict", {{"plugin_id", id}, {"platform", rec->pt->Platform()}});
    }
  }
}

bool ManagedSupervisor::ManagersReady() const {
  std::lock_guard lock(mu_);
  return perception_ != nullptr && transmission_ != nullptr;
}

bool ManagedSupervisor::Running(const std::string& id) const {
  std::lock_guard lock(mu_);
  return processes_.contains(id);
}

// Empty both when the plug-in is not running and when it runs without a platform proxy.
std::string ManagedSupervisor::RegisteredPlatform(const std::string& id) const {
  std::lock_guard lock(mu_);
  auto it = processes_.find(id);
  if (it == processes_.end() || it->second->pt == nullptr) return "";
  return it->second->pt->Platform();
}

// Returns the mutex unlocked and shared, creating it on first use. Callers lock it after mu_ has
// been released, so a slow start or stop of one plug-in does not hold up lookups or other ids.
std::shared_ptr<std::mutex> ManagedSupervisor::IDLock(const std::string& id) {
  std::lock_guard lock(mu_);
  auto& m = id_locks_[id];
  if (m == nullptr) m = std::make_shared<std::mutex>();
  return m;
}

// The manifest is checked before the id lock is taken, so a rejected manifest leaves a running
// instance untouched. Blank mode and transport mean "managed" and "stdio", and case is ignored.
Status ManagedSupervisor::Start(const Context& ctx, const Manifest& manifest, const json& config) {
  if (bus_ == nullptr) return Fail("plugin supervisor unavailable");
  std::string mode = ToLowerASCII(manifest.mode.empty() ? "managed" : manifest.mode);
  if (mode != "managed") return Fail(Errorf("unsupported plugin mode {}", gofmt::Quote(manifest.mode)));
  std::string transport = ToLowerASCII(manifest.transport.empty() ? "stdio" : manifest.transport);
  if (transport != "stdio") {
    return Fail(Errorf("managed plugin {} uses unsupported transport {}", manifest.id,
                       gofmt::Quote(transport)));
  }
  if (!manifest.HasCommand()) {
    return Fail(Errorf("managed plugin {} has no command/binary/entry_point", manifest.id));
  }
  auto id_lock = IDLock(manifest.id);
  std::lock_guard serial(*id_lock);
  return StartLocked(ctx, manifest, config);
}

// The caller holds the id lock. The running instance is stopped first, so a failure in any later
// step leaves the plug-in stopped rather than on its old process.
Status ManagedSupervisor::StartLocked(const Context& ctx, const Manifest& m, const json& config) {
  StopLocked(ctx, m.id);
  if (m.IsPython()) MAVREL_RETURN_IF_ERROR(EnsurePythonEnvironment(ctx, &log_, m));
  auto argv = BuildPluginCommand(m);
  if (!argv) {
    console_->System(m.id, "failed to build plugin command: " + argv.error().message());
    return Fail(argv.error());
  }
  console_->System(m.id, "starting managed plugin process");
  SpawnOptions opts;
  opts.argv = *argv;
  opts.env = MergeEnv(ScrubbedEnvironment(), m.EnvStrings());
  std::string wd = FirstNonEmpty({m.workdir, m.path});
  if (Trim(wd).empty()) wd = ".";
  std::error_code ec;
  auto abs = std::filesystem::absolute(wd, ec);
  opts.working_dir = ec ? wd : abs.string();
  opts.stdin_mode = StdioMode::kPipe;
  opts.stdout_mode = StdioMode::kPipe;
  opts.stderr_mode = StdioMode::kPipe;
  auto spawned = Process::Spawn(opts);
  if (!spawned) {
    console_->System(m.id, "failed to start process: " + spawned.error().message());
    return Fail(Wrapf(spawned.error(), "start plugin {}", m.id));
  }
  auto rec = std::make_shared<Record>();
  rec->manifest = m;
  rec->proc = std::shared_ptr<Process>(std::move(*spawned));
  console_->System(m.id, fmt::format("process started (pid {})", rec->proc->pid()));

  auto stream = pluginbus::StdioPipe::Take(rec->proc->stdin_pipe(), rec->proc->stdout_pipe(),
                                           {.write_stall_timeout = timeouts_.write_stall});
  // The record is not in processes_ yet, so StopLocked could not find this process and it is
  // killed directly.
  if (!stream) {
    (void)rec->proc->Kill();
    return Fail(stream.error());
  }
  {
    std::shared_ptr<Process> proc = rec->proc;
    std::string id = m.id;
    // Reading starts before the handshake, so a child that writes much to stderr while starting
    // does not block on a full pipe. The task holds the process itself, which keeps the pipe
    // object alive.
    tasks_.GoSafe("plugins.supervisor.stderr", [this, proc, id](const Context&) {
      ReadStderr(id, proc->stderr_pipe());
    });
  }
  rec->conn = pluginbus::Conn::New("conn-" + NewUUID().substr(0, 8), std::move(*stream));
  rec->conn->SetPluginID(m.id);
  // The record owns the connection, so the callback holds it weakly; a shared pointer would make a
  // cycle that keeps both alive.
  rec->conn->SetOnCut([this, life = life_, weak = std::weak_ptr<Record>(rec)](const Error& why) {
    Lifeline::Scope here(life, "plugin connection cut");
    if (here) OnConnectionCut(weak, why);
  });
  {
    // The connection may outlive the console (a dispatch thread answering after the manager
    // has gone): what it shows is shown only while we exist.
    RuntimeConsole* console = console_;
    std::string id = m.id;
    json schema = m.config_schema;
    rec->conn->SetEnvelopeObserver(
        [console, life = life_, id, schema](pluginbus::EnvelopeDirection d,
                                            const pluginbus::Envelope& env) {
          Lifeline::Scope here(life, "plugin console");
          if (here) console->Envelope(id, pluginbus::DirectionName(d), env, schema);
        });
  }
  // Derived from the background context, not from ctx, because the connection must live on after
  // the start call has returned. EndConnection cancels it.
  auto [conn_ctx, conn_cancel] = WithCancel(Context::Background());
  rec->cancel = conn_cancel;
  bus_->AttachConn(conn_ctx, rec->conn);

  auto [hello_ctx, hello_cancel] = WithTimeout(ctx, timeouts_.hello);
  // Set before the waiter task starts, because the waiter calls it without a check. The hello wait
  // thus ends on the caller's cancellation, on the timeout or on the process exit.
  rec->hello_cancel = hello_cancel;
  {
    std::lock_guard lock(mu_);
    // From here on Running() is true and PushConfig finds the connection, although the handshake
    // and load are still to come.
    processes_[m.id] = rec;
  }
  tasks_.GoSafe("plugins.supervisor.wait", [this, rec](const Context&) { WaitProcess(rec); });

  Status hello = rec->conn->WaitHello(hello_ctx);
  hello_cancel();
  if (!hello) {
    // When the process dies first, the waiter cancels the wait and the hello error would only tell
    // of a cancellation. The exit text is the real cause and replaces it.
    Error cause = hello.error();
    {
      std::lock_guard lock(rec->state_mu);
      if (rec->exited) cause = Error("process exited: " + rec->exit_text);
    }
    // Uses the background context because ctx may be the very thing that was cancelled or ran out,
    // and the clean-up must still run.
    StopLocked(Context::Background(), m.id);
    return Fail(Wrapf(cause, "wait hello for plugin {}", m.id));
  }
  if (auto st = CallLoad(ctx, rec, config); !st) {
    StopLocked(Context::Background(), m.id);
    return st;
  }
  {
    std::lock_guard lock(rec->state_mu);
    rec->loaded = true;
    if (rec->exited) {
      // Exited between the load answer and now: report it as a failed start.
      std::string text = rec->exit_text;
      StopLocked(Context::Background(), m.id);
      return Fail(Errorf("load plugin {}: process exited: {}", m.id, text));
    }
  }
  return OK();
}

// Sends the configuration, with an empty object in place of anything that is not an object. A
// platform name in the answer wins over the manifest's. Without a name, or for a type other than
// "pt", loading ends here with success and no proxy.
Status ManagedSupervisor::CallLoad(const Context& ctx, const std::shared_ptr<Record>& rec,
                                   const json& config) {
  const Manifest& m = rec->manifest;
  json params = {{"config", config.is_object() ? config : json::object()}};
  auto reply = rec->conn->Call(ctx, "lifecycle.load", params, timeouts_.load);
  if (!reply) return Fail(Wrapf(reply.error(), "load plugin {}", m.id));
  json result = MapAny(reply->result ? &*reply->result : nullptr);
  std::string from_result = result.is_object() ? ToStr(Member(result, "platform_name")) : "";
  std::string platform = FirstNonEmpty({from_result, m.PlatformName()});
  if (platform.empty() || !EqualFoldASCII(m.type, "pt")) return OK();
  auto proxy = std::make_shared<RPCPTProxy>(m.id, platform, rec->conn, kTransmissionSendTimeout);
  std::lock_guard lock(mu_);
  auto it = processes_.find(m.id);
  if (it == processes_.end() || it->second != rec) {
    return Fail(Errorf("load plugin {}: {}", m.id, pluginbus::kConnClosed.message()));
  }
  if (auto st = RegisterPlatformProxy(perception_, transmission_, proxy); !st) {
    console_->System(m.id, st.error().message());
    return Fail(Wrapf(st.error(), "load plugin {}", m.id));
  }
  // Set only after registration has succeeded, so the clean-up after a refused proxy does not try
  // to unregister it.
  rec->pt = proxy;
  return OK();
}

// Takes no id lock. The connection is copied under mu_ and called after its release, since the
// answer may take up to the config_update timeout.
Status ManagedSupervisor::PushConfig(const Context& ctx, const std::string& id, const json& config) {
  if (bus_ == nullptr) return Fail("plugin supervisor unavailable");
  std::shared_ptr<pluginbus::Conn> conn;
  {
    std::lock_guard lock(mu_);
    auto it = processes_.find(id);
    if (it != processes_.end()) conn = it->second->conn;
  }
  if (conn == nullptr) return Fail(Errorf("plugin {} is not running", id));
  json params = {{"new_config", config.is_object() ? config : json::object()}};
  auto reply = conn->Call(ctx, "lifecycle.config.update", params, timeouts_.config_update);
  if (!reply) return Fail(Wrapf(reply.error(), "push config to plugin {}", id));
  json result = MapAny(reply->result ? &*reply->result : nullptr);
  if (result.is_object()) {
    auto it = result.find("accepted");
    // Only an explicit boolean false is a refusal. An answer without "accepted", or with another
    // type such as the string "no", counts as accepted.
    if (it != result.end() && it->is_boolean() && !it->get<bool>()) {
      return Fail(Errorf("plugin {} rejected config update", id));
    }
  }
  return OK();
}

// Succeeds also when the plug-in is not running.
Status ManagedSupervisor::Stop(const Context& ctx, const std::string& id) {
  auto id_lock = IDLock(id);
  std::lock_guard serial(*id_lock);
  StopLocked(ctx, id);
  return OK();
}

void ManagedSupervisor::EndConnection(const std::shared_ptr<Record>& rec) {
  rec->cancel();
  if (rec->conn != nullptr) (void)rec->conn->Close();
}

// The caller holds the id lock. Returns false when there is no record, which tells OnConnectionCut
// that the waiter was quicker. The steps run from gentle to hard: unload call, closed connection,
// SIGINT, then a kill once stop_grace has passed.
bool ManagedSupervisor::StopLocked(const Context& ctx, const std::string& id) {
  std::shared_ptr<Record> rec;
  perception::PerceptionManager* perception = nullptr;
  perception::TransmissionManager* transmission = nullptr;
  std::shared_ptr<RPCPTProxy> pt;
  {
    std::lock_guard lock(mu_);
    auto it = processes_.find(id);
    if (it == processes_.end()) return false;
    rec = it->second;
    // Erased before the process is ended, so the waiter no longer finds the record and does not
    // report this stop to the exit handler.
    processes_.erase(it);
    perception = perception_;
    transmission = transmission_;
    pt = rec->pt;
  }
  console_->System(id, "stopping managed plugin process");
  UnregisterPlatformProxy(perception, transmission, pt);
  // The answer is ignored: a plug-in that fails to unload or times out is stopped all the same.
  if (rec->conn != nullptr && !rec->conn->closed()) {
    (void)rec->conn->Call(ctx, "lifecycle.unload", json::object(), timeouts_.unload);
  }
  EndConnection(rec);
  if (rec->proc != nullptr) {
    // Once the child is reaped its pid, and so its group id, may belong to another process:
    // a child that Signal() reports finished gets no signal at all, its group included.
    Status interrupted = rec->proc->Signal(SIGINT);
    if (!interrupted && !Is(interrupted.error(), kProcessDone)) (void)rec->proc->Kill();
    if (!rec->proc->WaitFor(timeouts_.stop_grace)) {
      (void)rec->proc->Kill();
      rec->proc->Wait();
    }
  }
  console_->System(id, "managed plugin process stopped");
  return true;
}

Status ManagedSupervisor::Shutdown(const Context& ctx) {
  std::vector<std::string> ids;
  {
    std::lock_guard lock(mu_);
    // The ids are copied because Stop() takes mu_ itself, and std::mutex cannot be locked twice by
    // one thread. The stops run one after another, so their waiting times add up.
    for (const auto& [id, rec] : processes_) ids.push_back(id);
  }
  for (const auto& id : ids) (void)Stop(ctx, id);
  return OK();
}

// Runs as a task for the life of one process and handles an exit nobody asked for.
void ManagedSupervisor::WaitProcess(const std::shared_ptr<Record>& rec) {
  const std::string id = rec->manifest.id;
  ExitStatus st = rec->proc->Wait();
  std::string text = st.Success() ? "" : st.String();
  console_->System(id, text.empty() ? "process exited" : "process exited: " + text);
  bool loaded = false;
  {
    std::lock_guard lock(rec->state_mu);
    rec->exited = true;
    rec->exit_text = text.empty() ? "exit status 0" : text;
    loaded = rec->loaded;
  }
  // Called after exited and exit_text are set, so a start woken by it finds the reason for the
  // exit.
  rec->hello_cancel();
  if (!loaded) return;  // a start in progress sees the exit and cleans up itself
  perception::PerceptionManager* perception = nullptr;
  perception::TransmissionManager* transmission = nullptr;
  std::shared_ptr<RPCPTProxy> pt;
  ExitHandler handler;
  {
    std::lock_guard lock(mu_);
    auto it = processes_.find(id);
    // Comparing the record as well as the id keeps an old waiter from removing a newer process
    // started under the same id.
    if (it == processes_.end() || it->second != rec) return;  // stopped on purpose
    processes_.erase(it);
    perception = perception_;
    transmission = transmission_;
    pt = rec->pt;
    handler = on_exit_;
  }
  UnregisterPlatformProxy(perception, transmission, pt);
  EndConnection(rec);
  // Called with no lock held, so the handler may call back into the supervisor. The last argument
  // is false here and true from OnConnectionCut, which tells the two causes apart.
  if (handler) handler(id, "process exited: " + rec->exit_text, false);
}

void ManagedSupervisor::OnConnectionCut(const std::weak_ptr<Record>& weak, const Error& why) {
  std::shared_ptr<Record> rec = weak.lock();
  if (rec == nullptr) return;
  {
    std::lock_guard lock(rec->state_mu);
    if (!rec->loaded) return;  // a start in progress fails on its own
  }
  const std::string id = rec->manifest.id;
  const std::string text = "bus connection cut: " + why.message();
  ExitHandler handler;
  {
    // The id lock covers the check and the stop, so no start can put in a new process between
    // them. It is released before the handler runs, since a handler that restarts this id needs
    // the same lock.
    auto id_lock = IDLock(id);
    std::lock_guard serial(*id_lock);
    {
      std::lock_guard lock(mu_);
      auto it = processes_.find(id);
      if (it == processes_.end() || it->second != rec) return;  // stopped or replaced
      handler = on_exit_;
    }
    console_->System(id, text);
    // A process that exited meanwhile has had its end reported by its waiter.
    if (!StopLocked(Context::Background(), id)) handler = nullptr;
  }
  if (handler) handler(id, text, true);
}

// Splits the stream into lines until it ends. An unfinished line is carried over to the next read:
// "ab" followed by "c\n" gives the one line "abc".
void ManagedSupervisor::ReadStderr(const std::string& id, Pipe* pipe) {
  if (pipe == nullptr) return;
  std::string line;
  bool dropping = false;
  char buf[65536];
  StderrLog log(log_.With("plugin_id", id), "plugin.stderr", timeouts_.stderr_log);
  std::vector<std::string> batch;  // the lines of one read
  auto emit = [&](const std::string& l) {
    log.Line(l);
    batch.push_back(l);
  };
  auto show = [&] {
    ShowStderrBatch(batch, [&](std::string text, bool system) {
      console_->Append(RuntimeLog{.plugin_id = id, .stream = system ? "system" : "stderr",
                                  .content = std::move(text)});
    });
  };
  for (;;) {
    auto n = pipe->Read(buf, sizeof buf);
    if (!n) {
      console_->System(id, "stderr read error: " + n.error().message());
      // Keep draining so the child never blocks on a full pipe.
      while (true) {
        auto more = pipe->Read(buf, sizeof buf);
        if (!more || *more == 0) return;
      }
    }
    if (*n == 0) break;
    std::string_view chunk(buf, *n);
    while (!chunk.empty()) {
      size_t nl = chunk.find('\n');
      std::string_view piece = chunk.substr(0, nl);
      if (!dropping) {
        // The extra 1 counts the newline. Once a line is too long its held part is discarded and
        // the rest skipped up to the next newline, which bounds the memory used and reports the
        // line once.
        if (line.size() + piece.size() + 1 > kStderrMaxLine) {
          console_->System(id, "stderr read error: line longer than 1048576 bytes dropped");
          line.clear();
          dropping = true;
        } else {
          line.append(piece);
        }
      }
      if (nl == std::string_view::npos) break;
      if (!dropping) {
        if (!line.empty() && line.back() == '\r') line.pop_back();
        emit(line);
      }
      line.clear();
      dropping = false;
      chunk.remove_prefix(nl + 1);
    }
    show();
  }
  // The stream may end without a newline, so the remaining text is emitted as a last line.
  if (!line.empty() && !dropping) emit(line);
  show();
}

}  // namespace mavrel::plugins
