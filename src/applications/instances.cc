// Instances: opening (process start, handshake, load), closing, the stop sequence and the
// clean-up that removes an instance with its tools and hooks, the idle janitor and the listings.
#include <algorithm>
#include <charconv>
#include <csignal>

#include <fmt/format.h>

#include "src/applications/instance_internal.h"
#include "src/applications/launch.h"
#include "src/applications/manager.h"
#include "src/base/gofmt.h"
#include "src/base/utf8.h"
#include "src/base/uuid.h"
#include "src/hook/dispatcher.h"
#include "src/pluginbus/stream.h"
#include "src/tools/registry.h"

namespace mavrel::applications {

using nlohmann::json;

namespace {

// Runs application processes as numbered instances tied to a chain. Open reserves a record in
// `instances_` under `mu_`, StartInstance spawns the process, waits for its hello and sends
// `lifecycle.load`, and Open then marks the record open once it has tools. Closing goes the other
// way: CloseInstance marks the record, asks for `lifecycle.unload`, lets StopProcess end the
// process and CleanupInstance drop the record, hooks and tools. Slow steps such as bus calls and
// waits for the process run without `mu_`, so the code looks the record up again after each gap.
constexpr auto kUnloadTimeout = std::chrono::seconds(5);
// How long a process has after the interrupt before StopProcess kills it; this wait follows the
// unload call, which has its own limit of 5 seconds.
constexpr auto kStopGrace = std::chrono::seconds(3);

// %v of a list of texts.
std::string ListText(const std::vector<std::string>& items) {
  // Items are separated by one space and not quoted: "a", "b c" gives "[a b c]", and an empty list
  // gives "[]".
  std::string out = "[";
  for (size_t i = 0; i < items.size(); ++i) {
    if (i > 0) out += " ";
    out += items[i];
  }
  return out + "]";
}

// Joins failure messages for one combined error: "x", "y" gives "x; y", and no texts give an empty
// string.
std::string JoinTexts(const std::vector<std::string>& texts) {
  std::string out;
  for (const auto& t : texts) {
    if (!out.empty()) out += "; ";
    out += t;
  }
  return out;
}

}  // namespace

// `tools` and `pid` are left out when empty or zero, so a reader must treat both as optional; an
// instance whose process has not started yet has neither a pid nor a placeholder for it.
nlohmann::ordered_json InstanceInfo::ToJSON() const {
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  out["application_id"] = application_id;
  out["instance"] = instance;
  out["instance_id"] = instance_id;
  out["chain_id"] = chain_id;
  out["status"] = status;
  if (!tools.empty()) out["tools"] = tools;
  if (pid != 0) out["pid"] = pid;
  out["started_at"] = gofmt::FormatRFC3339Nano(started_at);
  out["last_used_at"] = gofmt::FormatRFC3339Nano(last_used_at);
  return out;
}

// Builds a snapshot that stays valid after the lock is released, since it copies everything out of
// the record. The caller must hold `mu_`.
InstanceInfo Manager::InfoLocked(const Instance& inst) const {
  InstanceInfo info{.application_id = inst.manifest.id,
                    .instance = inst.number,
                    .instance_id = inst.key,
                    .chain_id = inst.chain_id,
                    .status = inst.status,
                    .started_at = inst.started_at,
                    .last_used_at = inst.last_used};
  for (const auto& [own, qualified] : inst.tool_names) info.tools.push_back(qualified);
  // `tool_names` is ordered by the instance's own names, so the qualified names need their own
  // sort to be listed in a stable order.
  std::sort(info.tools.begin(), info.tools.end());
  if (inst.proc != nullptr) info.pid = inst.proc->pid();
  return info;
}

// A null `chain_id` selects the instances of all chains, while a pointer to an empty string is
// still a filter and matches just an empty chain id. The caller must hold `mu_`.
std::vector<InstanceInfo> Manager::InstancesOfLocked(const std::string& app_id,
                                                     const std::string* chain_id) const {
  std::vector<InstanceInfo> out;
  for (const auto& [key, inst] : instances_) {
    if (inst->manifest.id != app_id) continue;
    if (chain_id != nullptr && inst->chain_id != *chain_id) continue;
    out.push_back(InfoLocked(*inst));
  }
  // Sorted by number because the text order of keys would put "app.10" before "app.2".
  std::sort(out.begin(), out.end(),
            [](const InstanceInfo& a, const InstanceInfo& b) { return a.instance < b.instance; });
  return out;
}

std::vector<InstanceInfo> Manager::Instances() const {
  std::shared_lock lock(mu_);
  std::vector<InstanceInfo> out;
  for (const auto& [key, inst] : instances_) out.push_back(InfoLocked(*inst));
  return out;
}

// Null both for an unknown key and for an instance whose process has not been started. The
// returned shared pointer keeps the connection object alive even if the instance is removed right
// after the lock is released.
std::shared_ptr<pluginbus::Conn> Manager::InstanceConn(std::string_view key) const {
  std::shared_lock lock(mu_);
  auto it = instances_.find(std::string(key));
  return it == instances_.end() ? nullptr : it->second->conn;
}

// Reads just the manifest id and the key, which Open fills in before the record is shared, so
// callers may use it without `mu_`, even after the instance has left the map.
void Manager::SystemLine(const Instance& inst, std::string text) {
  console_.Append({.application_id = inst.manifest.id,
                   .instance_id = inst.key,
                   .stream = "system",
                   .content = std::move(text)});
}

// An exact id wins over any name. Otherwise the trimmed text is compared with the manifest names
// without regard to letter case. The result is a copy, so it outlives the lock that the caller
// must hold.
std::optional<Manifest> Manager::ResolveManifestLocked(std::string_view id_or_name) const {
  if (auto it = manifests_.find(std::string(id_or_name)); it != manifests_.end()) {
    return it->second;
  }
  std::string wanted = utf8::ToLower(utf8::TrimSpaceCopy(id_or_name));
  const Manifest* found = nullptr;
  for (const auto& [id, m] : manifests_) {
    if (utf8::ToLower(m.name) != wanted) continue;
    // Two applications with the same name make the name ambiguous; refusing it is better than
    // opening whichever comes first.
    if (found != nullptr) return std::nullopt;
    found = &m;
  }
  if (found == nullptr) return std::nullopt;
  return *found;
}

// Accepts a full key or a bare instance number. Text that is neither is handed back unchanged, and
// a number that fits no instance, or more than one, gives "". Callers look the result up in
// `instances_`, where both cases miss. The caller must hold `mu_`.
std::string Manager::ResolveInstanceKeyLocked(std::string_view id) const {
  if (instances_.contains(std::string(id))) return std::string(id);
  std::string_view digits = id;
  if (!digits.empty() && (digits[0] == '+' || digits[0] == '-')) digits.remove_prefix(1);
  if (digits.empty() || !std::all_of(digits.begin(), digits.end(),
                                     [](char c) { return c >= '0' && c <= '9'; })) {
    return std::string(id);
  }
  int64_t n = 0;
  std::string_view text = id;
  // `std::from_chars` takes a minus sign but not a plus, so "+3" is parsed as "3". Indexing is
  // fine here because the digit check has already ruled out empty text.
  if (text[0] == '+') text.remove_prefix(1);
  auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
  // A number too large for `int64_t` ends here and counts as no match.
  if (ec != std::errc() || ptr != text.data() + text.size()) return "";
  std::string match;
  for (const auto& [key, inst] : instances_) {
    if (inst->number != n) continue;
    // Numbers are counted per application, so with "a.1" and "b.1" open the text "1" names two
    // instances and resolves to neither.
    if (!match.empty()) return "";
    match = key;
  }
  return match;
}

// Works in three steps: reserve the record under the lock, start the process without it, then lock
// again and confirm the record is still there before marking it open. Until that last step the
// status stays opening, and Close refuses the instance.
Result<InstanceInfo> Manager::Open(const Context& ctx, std::string_view raw_app,
                                   std::string_view raw_chain, const json& config) {
  if (!IsEnabled()) return Fail(kErrApplicationsDisabled);
  const std::string app = utf8::TrimSpaceCopy(raw_app);
  const std::string chain = utf8::TrimSpaceCopy(raw_chain);
  if (chain.empty()) return Fail(Error("chain id is required"));
  InstancePtr inst;
  {
    std::unique_lock lock(mu_);
    // Checked again under the lock, since the manager may have been disabled or closed after the
    // first check.
    if (!runtime_.enabled || closed_) return Fail(kErrApplicationsDisabled);
    auto m = ResolveManifestLocked(app);
    if (!m) return Fail(Errorf("application {} is not installed", gofmt::Quote(app)));
    // An application without a settings entry counts as enabled.
    if (auto s = settings_.find(m->id); s != settings_.end() && !s->second.enabled) {
      return Fail(Errorf("application {} is disabled", m->id));
    }
    // The counter moves on even if this open fails later, so a failed attempt does not hand its
    // number, and with it its key, to the next one.
    const int n = ++next_by_app_[m->id];
    inst = std::make_shared<Instance>();
    inst->manifest = std::move(*m);
    inst->number = n;
    inst->key = fmt::format("{}.{}", inst->manifest.id, n);
    inst->chain_id = chain;
    inst->started_at = inst->last_used = clock_->Now();
    // The record goes in before the process starts, because StartInstance refuses to spawn for a
    // record that is no longer in the map.
    instances_[inst->key] = inst;
  }
  const std::string key = inst->key;
  SystemLine(*inst, "opening application instance");
  if (Status st = StartInstance(ctx, inst, config); !st) {
    SystemLine(*inst, "open failed: " + st.error().message());
    // Removing the record is enough here: where StartInstance fails after the spawn, it has
    // already ended the process.
    CleanupInstance(key, "open failed");
    return Fail(st.error());
  }
  InstanceInfo info;
  size_t tool_count = 0;
  {
    std::unique_lock lock(mu_);
    auto it = instances_.find(key);
    // A close or a clean-up may have removed the record while the lock was free; the pointer
    // comparison makes sure the entry is this very instance.
    if (it == instances_.end() || it->second != inst) {
      return Fail(Errorf("application {} disconnected while opening", key));
    }
    if (inst->tool_names.empty()) {
      // CloseInstance takes `mu_` itself, so holding it here would deadlock. It gets a background
      // context so that the unload is still sent when the caller's context has ended.
      lock.unlock();
      (void)CloseInstance(Context::Background(), key, "application registered no tools", chain,
                          false);
      return Fail(Errorf("application {} registered no tools", key));
    }
    inst->status = kStatusOpen;
    inst->last_used = clock_->Now();
    info = InfoLocked(*inst);
    tool_count = inst->tool_names.size();
  }
  SystemLine(*inst, fmt::format("application ready ({} tools registered)", tool_count));
  return info;
}

// Spawns the process, connects its pipes to the bus, waits for the hello and sends the load call.
// It leaves the record in the map on failure; Open removes it. `mu_` must not be held by the
// caller.
Status Manager::StartInstance(const Context& ctx, const InstancePtr& inst, const json& config) {
  const Manifest& m = inst->manifest;
  auto argv = BuildApplicationCommand(inst->number, m);
  if (!argv) {
    SystemLine(*inst, "failed to resolve application command: " + argv.error().message());
    return Fail(argv.error());
  }
  const std::string dir = ApplicationWorkdir(m);
  PlatformBinaryChoice choice = SelectPlatformBinary(inst->number, HostOS(), HostArch(), m);
  std::vector<std::string> keys;
  for (const auto& [k, v] : m.platform_binaries) keys.push_back(k);
  std::vector<std::string> args(argv->begin() + 1, argv->end());
  log_.Info("application.command_resolved",
            {{"instance", inst->key},
             {"manifest_path", m.path},
             {"platform", HostOS() + "-" + HostArch()},
             {"platform_binary_keys", json(keys)},
             {"selected_platform_binary", choice.path},
             {"attempted_platform_binaries", json(choice.examined)},
             {"fallback_command", json(m.command)},
             {"argv", json(*argv)},
             {"path", argv->front()},
             {"dir", dir}});
  SystemLine(*inst, fmt::format("command resolved: path={} argv={} dir={} "
                                "selected_platform_binary={} attempted={} platform_keys={}",
                                gofmt::Quote(argv->front()), ListText(*argv), gofmt::Quote(dir),
                                gofmt::Quote(choice.path), ListText(choice.examined),
                                ListText(keys)));
  SpawnOptions opts;
  opts.argv = *argv;
  opts.env = ApplicationProcessEnv(inst->number, inst->key, m);
  opts.working_dir = dir;
  opts.stdin_mode = StdioMode::kPipe;
  opts.stdout_mode = StdioMode::kPipe;
  opts.stderr_mode = StdioMode::kPipe;

  std::chrono::nanoseconds open_timeout;
  // Copied under the lock so that the merge further down, which runs after the handshake, needs no
  // lock.
  json stored = json::object();
  {
    std::shared_lock lock(mu_);
    open_timeout = runtime_.open_timeout;
    if (auto s = settings_.find(m.id); s != settings_.end() && s->second.config.is_object()) {
      stored = s->second.config;
    }
  }
  // One deadline covers the handshake and the load; the process waiter ends the handshake wait
  // early when the process exits first.
  auto [deadline_ctx, deadline_cancel] = WithTimeout(ctx, open_timeout);
  // A child of the deadline: the waiter can end the handshake wait alone, while the deadline, when
  // it passes, ends both.
  auto [hello_ctx, hello_cancel] = WithCancel(deadline_ctx);
  // Releases the deadline on the early returns too, such as a failed spawn, where no explicit
  // cancel is reached.
  struct CancelOnReturn {
    CancelFunc cancel;
    ~CancelOnReturn() { cancel(); }
  } release_deadline{deadline_cancel};

  Context conn_ctx;
  std::shared_ptr<Process> proc;
  std::shared_ptr<pluginbus::Conn> conn;
  {
    std::unique_lock lock(mu_);
    // The lock was free since Open added the record, so a close or shutdown may have come in
    // between; starting now would leave a process nobody stops.
    auto it = instances_.find(inst->key);
    if (!runtime_.enabled || closed_ || it == instances_.end() || it->second != inst ||
        inst->status == kStatusClosing) {
      return Fail(kErrApplicationsDisabled);
    }
    // Started under the lock, so that a close or shutdown cannot come between the checks and
    // the start and miss the process.
    auto spawned = Process::Spawn(opts);
    if (!spawned) {
      lock.unlock();
      SystemLine(*inst, "failed to start process: " + spawned.error().message());
      return Fail(Wrapf(spawned.error(), "start application {}", inst->key));
    }
    proc = std::shared_ptr<Process>(std::move(*spawned));
    auto stream = pluginbus::StdioPipe::Take(proc->stdin_pipe(), proc->stdout_pipe());
    if (!stream) {
      (void)proc->Kill();
      // Reaps the killed child here, because neither the waiter task nor `inst->proc` is set up
      // yet and StopProcess could not find it.
      proc->Wait();
      lock.unlock();
      SystemLine(*inst, "failed to start process: " + stream.error().message());
      return Fail(Wrapf(stream.error(), "start application {}", inst->key));
    }
    conn = pluginbus::Conn::New("conn-" + NewUUID().substr(0, 8), std::move(*stream));
    conn->SetPluginID(m.id);
    RuntimeConsole* console = &console_;
    conn->SetEnvelopeObserver([console, app = m.id, key = inst->key](
                                  pluginbus::EnvelopeDirection d, const pluginbus::Envelope& env) {
      console->Envelope(app, key, pluginbus::DirectionName(d), env);
    });
    // An instance that does not keep up with what is sent to it is stopped (on the
    // connection's writer thread, which exists already); its end cleans it up as any other.
    conn->SetOnCut([this, life = life_, weak = std::weak_ptr<Instance>(inst)](const Error& why) {
      Lifeline::Scope here(life, "application connection cut");
      // The manager is touched through `this` below, so the callback backs out when the lifeline
      // does not grant the scope.
      if (!here) return;
      if (InstancePtr i = weak.lock()) {
        SystemLine(*i, "bus connection cut: " + why.message());
        StopProcess(i);
      }
    });
    // Based on the background context and not on `ctx`, since the connection has to outlive the
    // request that opened the instance. StopProcess fires the cancel function.
    auto [cctx, ccancel] = WithCancel(Context::Background());
    conn_ctx = cctx;
    inst->proc = proc;
    inst->conn = conn;
    inst->cancel = ccancel;
    inst->done_promise = std::make_shared<std::promise<void>>();
    // Shared because several places look at the same exit: the handshake failure path below and
    // the stop sequence.
    inst->done = inst->done_promise->get_future().share();
    inst->hello_cancel = hello_cancel;
    instance_by_conn_[conn->ID()] = inst->key;
  }
  SystemLine(*inst, fmt::format("process started (pid {})", proc->pid()));
  tasks_.GoSafe("applications.process.stderr",
                [this, proc, app = m.id, key = inst->key](const Context&) {
                  LogApplicationPipe(&log_, &console_, app, key, proc->stderr_pipe());
                });
  bus_->AttachConn(conn_ctx, conn);
  // Must come after the fields above are set, as WaitProcess uses `proc`, `done_promise` and
  // `hello_cancel`. The task holds the instance, so the record survives its removal from the map
  // until the exit is recorded.
  tasks_.GoSafe("applications.process.wait", [this, inst](const Context&) { WaitProcess(inst); });

  // Returns on the hello, on the deadline or when the waiter cancels it because the process has
  // exited.
  Status hello = conn->WaitHello(hello_ctx);
  hello_cancel();
  if (!hello) {
    // Sampled before StopProcess, which itself brings the process to an end; afterwards `done`
    // would be ready in either case and a timeout would look like an early exit.
    bool exited = inst->done.wait_for(std::chrono::seconds(0)) == std::future_status::ready;
    StopProcess(inst);
    deadline_cancel();
    if (exited) {
      return Fail(Errorf("application {} exited before handshake: {}", inst->key,
                         inst->process_err));
    }
    return Fail(Wrapf(deadline_ctx.Err().value_or(hello.error()), "wait hello for application {}",
                      inst->key));
  }
  SystemLine(*inst, "application handshake complete");

  // Later layers win key by key: manifest, then stored settings, then the config of this call.
  // With {"a":1,"b":1}, {"b":2} and {"b":3} the result is {"a":1,"b":3}. The merge is shallow, so
  // a nested object is replaced as a whole.
  json merged = m.config.is_object() ? m.config : json::object();
  for (const auto& [k, v] : stored.items()) merged[k] = v;
  if (config.is_object()) {
    for (const auto& [k, v] : config.items()) merged[k] = v;
  }
  // Written last so that no config layer can replace the instance's identity.
  merged["_mavrel_application"] = {{"application_id", m.id},
                                   {"instance", inst->number},
                                   {"instance_id", inst->key},
                                   {"chain_id", inst->chain_id}};
  // Shares the deadline with the handshake: if the hello took 4 of 10 seconds, 6 remain for the
  // load.
  auto loaded = conn->Call(deadline_ctx, "lifecycle.load", json{{"config", merged}}, open_timeout);
  deadline_cancel();
  if (!loaded) {
    StopProcess(inst);
    return Fail(Wrapf(loaded.error(), "load application {}", inst->key));
  }
  SystemLine(*inst, "application lifecycle loaded");
  return OK();
}

// Blocks in its own task until the process exits. The exit fields are written before the promise
// is set, which is what lets a reader who has seen `done` ready use them without the lock.
void Manager::WaitProcess(const InstancePtr& inst) {
  ExitStatus st = inst->proc->Wait();
  inst->clean_exit = st.Success();
  inst->process_err = st.String();
  SystemLine(*inst, st.Success() ? "process exited" : "process exited: " + st.String());
  // `done` first: the open that wakes up from the cancelled handshake wait reads it.
  inst->done_promise->set_value();
  inst->hello_cancel();
}

// Cancels the connection's context, closes the connection, interrupts the process group and kills
// the process if it outlasts the grace period. Call it without `mu_`, which it takes, and not from
// the waiter task, whose `done` it waits for.
void Manager::StopProcess(const InstancePtr& inst) {
  std::call_once(inst->stop_once, [&] {
    std::shared_ptr<Process> proc;
    std::shared_ptr<pluginbus::Conn> conn;
    CancelFunc cancel;
    std::shared_future<void> done;
    {
      // Held just to copy the handles; waiting for the exit under the lock would stall the whole
      // manager.
      std::shared_lock lock(mu_);
      proc = inst->proc;
      conn = inst->conn;
      cancel = inst->cancel;
      done = inst->done;
    }
    cancel();
    if (conn != nullptr) (void)conn->Close();
    if (proc == nullptr) return;
    // The process leads its own group: the signal reaches whatever it started. Once the group
    // is gone nothing is signalled, so a reused pid is never hit.
    Status interrupted = proc->SignalGroup(SIGINT);
    // A group that is already gone needs nothing more, but any other signalling error means the
    // interrupt may not have arrived, so the kill follows at once.
    if (!interrupted && !Is(interrupted.error(), kProcessDone)) (void)proc->Kill();
    if (!done.valid()) return;
    // A process that exits 1 second after the interrupt is not killed; one still running after 3
    // seconds is.
    if (done.wait_for(kStopGrace) != std::future_status::ready) {
      (void)proc->Kill();
      // Waits for WaitProcess to record the exit, so callers can rely on the process having ended
      // when this returns.
      done.wait();
    }
  });
}

// Takes the record out of the map first, so a second call for the same key finds nothing and
// returns. It does not stop the process; callers do that beforehand.
void Manager::CleanupInstance(const std::string& key, const std::string& reason) {
  std::vector<std::string> names;
  {
    std::unique_lock lock(mu_);
    auto it = instances_.find(key);
    if (it == instances_.end()) return;
    InstancePtr inst = it->second;
    instances_.erase(it);
    if (inst->conn != nullptr) instance_by_conn_.erase(inst->conn->ID());
    for (const auto& [own, qualified] : inst->tool_names) {
      // The owner entry is dropped if it still points at this instance; one that names another
      // instance stays.
      if (auto o = owner_by_tool_.find(qualified); o != owner_by_tool_.end() && o->second == key) {
        owner_by_tool_.erase(o);
      }
      names.push_back(qualified);
    }
  }
  // Hooks go by scope, for example "application:demo.2", so no list of ids is needed. This and the
  // tool removal run after the lock is released.
  if (hooks_ != nullptr) (void)hooks_->UnregisterScope("application:" + key);
  if (tools_ != nullptr) {
    for (const auto& n : names) tools_->Unregister(n);
  }
  log_.Info("applications.instance_closed", {{"instance", key}, {"reason", reason}});
}

// Does the whole teardown and can be repeated: an unknown key or an instance already closing gives
// OK at once, without waiting for the other close to finish. An unload failure is returned, but
// the teardown is completed first.
Status Manager::CloseInstance(const Context& ctx, const std::string& key,
                              const std::string& reason, std::string_view chain_id, bool force) {
  InstancePtr inst;
  std::shared_ptr<pluginbus::Conn> conn;
  {
    std::unique_lock lock(mu_);
    auto it = instances_.find(key);
    if (it == instances_.end()) return OK();
    inst = it->second;
    // The chain check is skipped by `force` and also by an empty `chain_id`, so callers acting for
    // a chain have to pass its id.
    if (!force && !chain_id.empty() && chain_id != inst->chain_id) {
      return Fail(Errorf("application instance {} belongs to another chain", key));
    }
    if (inst->status == kStatusClosing) return OK();
    // Set under the same lock as the check above, so of two concurrent closes one goes on and the
    // other returns.
    inst->status = kStatusClosing;
    conn = inst->conn;
  }
  SystemLine(*inst, "closing application: " + reason);
  Status unload = OK();
  // There is no connection if the process was not started, and then no unload to send.
  if (conn != nullptr) {
    auto [uctx, ucancel] = WithTimeout(ctx, kUnloadTimeout);
    auto answer = conn->Call(uctx, "lifecycle.unload", json{{"reason", reason}}, kUnloadTimeout);
    ucancel();
    if (!answer) unload = Fail(answer.error());
  }
  StopProcess(inst);
  CleanupInstance(key, reason);
  SystemLine(*inst, "application closed");
  // A connection that closed during the unload is no failure, as the instance was going away
  // anyway.
  if (!unload && !Is(unload.error(), pluginbus::kConnClosed)) return unload;
  return OK();
}

// The close an agent asks for. It is stricter than CloseInstance: the instance must be open, and
// an empty `chain_id` does not skip the ownership check.
Result<InstanceInfo> Manager::Close(const Context& ctx, std::string_view raw_id,
                                    std::string_view chain_id) {
  const std::string id = utf8::TrimSpaceCopy(raw_id);
  if (id.empty()) return Fail(Error("instance id is required"));
  InstanceInfo info;
  std::string key;
  {
    std::shared_lock lock(mu_);
    key = ResolveInstanceKeyLocked(id);
    auto it = instances_.find(key);
    if (it == instances_.end()) {
      return Fail(Errorf("application instance {} is not open", gofmt::Quote(id)));
    }
    if (it->second->status != kStatusOpen) {
      return Fail(Errorf("application instance {} is not ready to close", key));
    }
    if (it->second->chain_id != chain_id) {
      return Fail(Errorf("application instance {} belongs to another chain", key));
    }
    // Taken before the close, because the record is gone afterwards; the status is then set by
    // hand.
    info = InfoLocked(*it->second);
  }
  MAVREL_RETURN_IF_ERROR(CloseInstance(ctx, key, "closed by agent", chain_id, false));
  info.status = "closed";
  return info;
}

// Closes each instance of the chain, going on after a failure, and reports the failures as one
// error.
Status Manager::CloseChain(const Context& ctx, std::string_view chain_id) {
  std::vector<std::string> keys;
  {
    // Keys are collected first because CloseInstance locks `mu_` and erases from the map being
    // walked here.
    std::shared_lock lock(mu_);
    for (const auto& [key, inst] : instances_) {
      if (inst->chain_id == chain_id) keys.push_back(key);
    }
  }
  std::vector<std::string> failures;
  for (const auto& key : keys) {
    if (Status st = CloseInstance(ctx, key, "owning chain closed", chain_id, true); !st) {
      failures.push_back(st.error().message());
    }
  }
  if (!failures.empty()) return Fail(Error(JoinTexts(failures)));
  return OK();
}

// Closes one after another with a background context, so an instance that ignores both unload and
// interrupt can hold up the next by about 5 + 3 seconds. Keys that are already gone count as
// closed.
std::vector<std::string> Manager::CloseAll(const std::vector<std::string>& keys,
                                           const std::string& reason) {
  std::vector<std::string> failures;
  for (const auto& key : keys) {
    if (Status st = CloseInstance(Context::Background(), key, reason, "", true); !st) {
      failures.push_back(st.error().message());
    }
  }
  return failures;
}

void Manager::CloseIdleInstances() {
  std::vector<std::string> keys;
  {
    std::shared_lock lock(mu_);
    // A TTL of zero or less turns idle closing off.
    if (!runtime_.enabled || closed_ ||
        runtime_.instance_ttl <= std::chrono::nanoseconds::zero()) {
      return;
    }
    // With a TTL of 10 minutes at 12:00 the cutoff is 11:50: last use at 11:49 is closed, last use
    // at exactly 11:50 is kept.
    const auto cutoff = clock_->Now() - runtime_.instance_ttl;
    for (const auto& [key, inst] : instances_) {
      if (inst->last_used < cutoff) keys.push_back(key);
    }
  }
  (void)CloseAll(keys, "idle TTL expired");
}

// Waits before each sweep, so the first comes one interval after the start; the loop ends when
// WaitFor returns false.
void Manager::JanitorLoop(const Context& ctx) {
  while (ctx.WaitFor(janitor_interval_)) CloseIdleInstances();
}

}  // namespace mavrel::applications
