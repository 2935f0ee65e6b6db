// Brain control, module switches, data reset and the event stream.
#include <mutex>
#include <set>
#include <vector>

#include "src/api/handlers/internal.h"
#include "src/base/json.h"
#include "src/brain/brain.h"
#include "src/config/manager.h"
#include "src/db/database.h"
#include "src/db/reset.h"
#include "src/llm/manager.h"
#include "src/memory/memory_system.h"
#include "src/spine/event.h"
#include "src/spine/eventbus.h"

namespace mavrel::handlers {

namespace {

void Reply(ServerResponse& resp, int status, bool ok, std::string_view message) {
  nlohmann::ordered_json j;
  j["ok"] = ok;
  j["message"] = std::string(message);
  handlers::WriteJSON(resp, status, j);
}

// A setting of the brain's, stored before the brain is touched.
bool StoreSetting(const AppDeps& d, const ServerRequest& req, ServerResponse& resp,
                  std::string_view key, bool value) {
  // Without a config manager there is nothing to store, and the switch still goes ahead.
  if (d.config == nullptr) return true;
  Status st = d.config->Set(req.context, key, value, "brain");
  if (st) return true;
  // The reply is written here, so a caller that gets false must return without writing another.
  Reply(resp, 500, false, st.error().message());
  return false;
}

enum class Switch { kStart, kStop, kRestart };

HttpHandler BrainSwitch(const AppDeps& d, Switch which) {
  return [d, which](ServerRequest& req, ServerResponse& resp) {
    if (d.brain == nullptr) return Reply(resp, 500, false, "brain not available");
    // Start and restart both store true, stop stores false. When storing fails the brain is left
    // as it was, so it never runs in a state the settings do not show.
    if (!StoreSetting(d, req, resp, "brain.enabled", which != Switch::kStop)) return;
    // The same mutex is held by ResetData, so a start or stop cannot fall into the middle of a
    // reset.
    std::lock_guard control(d.rows->control_mu);
    if (which == Switch::kStop) {
      bool was = d.brain->Stop();
      // Stopping a brain that does not run is no HTTP error: the status is 200 and `ok` is false.
      // Starting a running one is reported the same way, so clients must read `ok`.
      return Reply(resp, 200, was, was ? "brain stopped" : "brain not running");
    }
    // The run outlives the request.
    Result<bool> started = which == Switch::kStart ? d.brain->Start(Context::Background())
                                                   : d.brain->Restart(Context::Background());
    if (!started) return Reply(resp, 500, false, started.error().message());
    if (which == Switch::kStart) {
      return Reply(resp, 200, *started, *started ? "brain started" : "brain already running");
    }
    Reply(resp, 200, *started, *started ? "brain restarted" : "brain restart skipped");
  };
}

// Works without a brain as well: the flag is stored if there is a config manager, and the reply is
// still ok. As with the switch above, a failed store returns before the brain is touched.
HttpHandler BrainPause(const AppDeps& d, bool pause) {
  return [d, pause](ServerRequest& req, ServerResponse& resp) {
    if (d.config != nullptr) {
      Status st = d.config->Set(req.context, "brain.main_paused", pause, "brain");
      if (!st) return Reply(resp, 500, false, st.error().message());
    }
    if (d.brain != nullptr) {
      if (pause) {
        d.brain->SetMainPaused(true);
      } else {
        d.brain->ResumeMain(req.context);
      }
    }
    nlohmann::ordered_json j;
    j["ok"] = true;
    j["paused"] = pause;
    handlers::WriteJSON(resp, 200, j);
  };
}

// The module names in the order the console lists them.
constexpr const char* kModuleNames[] = {"maintenance", "episodic_learning", "cognition_learning"};

// Module routes put their text under `error`, where Reply uses `message`.
void ReplyModuleError(ServerResponse& resp, int status, std::string_view error) {
  nlohmann::ordered_json j;
  j["ok"] = false;
  j["error"] = std::string(error);
  handlers::WriteJSON(resp, status, j);
}

HttpHandler ModulesStatus(const AppDeps& d) {
  return [d](ServerRequest&, ServerResponse& resp) {
    nlohmann::ordered_json modules = nlohmann::ordered_json::array();
    for (const char* name : kModuleNames) {
      nlohmann::ordered_json m;
      m["name"] = name;
      // Without a brain the modules are still listed, each as disabled, and the status stays 200.
      m["enabled"] = d.brain != nullptr && d.brain->ModuleEnabled(name);
      modules.push_back(std::move(m));
    }
    nlohmann::ordered_json j;
    j["brain_running"] = d.brain != nullptr && d.brain->IsRunning();
    j["modules"] = std::move(modules);
    handlers::WriteJSON(resp, 200, j);
  };
}

HttpHandler ModuleSwitch(const AppDeps& d, bool on) {
  return [d, on](ServerRequest& req, ServerResponse& resp) {
    if (d.brain == nullptr) return ReplyModuleError(resp, 500, "brain not available");
    const std::string name = req.Param("name");
    // The operator's choice outlives the run: the flag is read again from it at the next start.
    if (auto [key, known] = brain::ModuleConfigKey(name); known && d.config != nullptr) {
      Status st = d.config->Set(req.context, key, on, "api");
      if (!st) return ReplyModuleError(resp, 500, st.error().message());
    }
    // A name that ModuleConfigKey does not know has stored nothing above but still reaches this
    // call, whose failure becomes the 400.
    if (Status st = d.brain->SetModule(name, on); !st) {
      return ReplyModuleError(resp, 400, st.error().message());
    }
    nlohmann::ordered_json j;
    j["ok"] = true;
    j["name"] = name;
    j["enabled"] = on;
    handlers::WriteJSON(resp, 200, j);
  };
}

// The initial values are what a reset without a body does: chains, memory and runtime are cleared.
// Targets not named here keep the defaults of db::ResetTargets.
struct ResetRequest {
  db::ResetTargets targets{.chains = true, .memory = true, .runtime = true};
  bool delete_files = false;
};

// Overwrites only the flags the body names, so `r` must come in holding the defaults. For example
// {"memory": false, "config": true} still resets chains and runtime, spares memory and adds
// config. After a failure some flags may already be changed, so the caller must drop `r`.
Status DecodeReset(std::string_view body, ResetRequest& r) {
  MAVREL_ASSIGN_OR_RETURN(nlohmann::json v, mavrel::json::Parse(body));
  if (!v.is_object()) return Fail(Error("json: cannot unmarshal into the reset request"));
  auto flag = [&v](const char* key, bool& out) -> Status {
    auto it = v.find(key);
    if (it == v.end() || it->is_null()) return OK();
    // Nothing is converted: 1 or "true" is refused, so a badly typed flag cannot start or widen a
    // reset.
    if (!it->is_boolean()) {
      return Fail(Errorf("json: cannot unmarshal {} into Go struct field of type bool", it->type_name()));
    }
    out = it->get<bool>();
    return OK();
  };
  MAVREL_RETURN_IF_ERROR(flag("chains", r.targets.chains));
  MAVREL_RETURN_IF_ERROR(flag("memory", r.targets.memory));
  MAVREL_RETURN_IF_ERROR(flag("runtime", r.targets.runtime));
  MAVREL_RETURN_IF_ERROR(flag("persona", r.targets.persona));
  MAVREL_RETURN_IF_ERROR(flag("config", r.targets.config));
  MAVREL_RETURN_IF_ERROR(flag("models", r.targets.models));
  MAVREL_RETURN_IF_ERROR(flag("plugins", r.targets.plugins));
  MAVREL_RETURN_IF_ERROR(flag("delete_files", r.delete_files));
  return OK();
}

// Lists the targets with true or false, chosen or not, so the reply also shows what was spared.
nlohmann::ordered_json TargetsJSON(const db::ResetTargets& t) {
  nlohmann::ordered_json j;
  j["chains"] = t.chains;
  j["memory"] = t.memory;
  j["runtime"] = t.runtime;
  j["persona"] = t.persona;
  j["config"] = t.config;
  j["models"] = t.models;
  j["plugins"] = t.plugins;
  return j;
}

}  // namespace

// The names come out in this fixed order, whatever the order in the request, and ResetMessage
// prints them as they come.
std::vector<std::string> ResetSelectedTargets(const db::ResetTargets& t) {
  std::vector<std::string> out;
  if (t.chains) out.push_back("chains");
  if (t.memory) out.push_back("memory");
  if (t.runtime) out.push_back("runtime");
  if (t.persona) out.push_back("persona");
  if (t.config) out.push_back("config");
  if (t.models) out.push_back("models");
  if (t.plugins) out.push_back("plugins");
  return out;
}

std::string ResetMessage(const std::vector<std::string>& names, bool delete_files) {
  if (names.empty()) return "No reset targets were selected";
  std::string out = "Reset completed for: ";
  // The separator goes before each name but the first: chains and memory give "Reset completed
  // for: chains, memory".
  for (size_t i = 0; i < names.size(); ++i) out += (i ? ", " : "") + names[i];
  if (delete_files) out += " (file deletion is not implemented in this runtime)";
  return out;
}

namespace {

HttpHandler ResetData(const AppDeps& d) {
  return [d](ServerRequest& req, ServerResponse& resp) {
    if (d.db == nullptr) return Reply(resp, 500, false, "database not available");
    ResetRequest r;
    // No body at all means the defaults of ResetRequest; any other text, even {}, goes through the
    // decoder.
    if (!req.body.empty()) {
      if (Status st = DecodeReset(req.body, r); !st) return Reply(resp, 400, false, st.error().message());
    }
    // Held until the handler returns, so the brain cannot be started by another request between
    // the stop below and the restart at the end.
    std::lock_guard control(d.rows->control_mu);
    // Remembered because only a brain that was running is started again. It is stopped before rows
    // are deleted, so that it does not work on data that is going away.
    bool was_running = d.brain != nullptr && d.brain->IsRunning();
    if (was_running) d.brain->Stop();
    // The stored vectors go first: memories whose rows are gone must not be recalled.
    if (r.targets.memory && d.memory != nullptr) {
      if (auto vec = d.memory->Backends()->Vec; vec != nullptr) {
        if (Status st = vec->Reset(req.context); !st) {
          return Reply(resp, 500, false, "reset vector memory: " + st.error().message());
        }
      }
    }
    Status reset = db::ResetPersistentState(req.context, *d.db, r.targets);
    // The cognition searches keep the graph in memory: they read it again, also after a reset
    // that stopped half-way.
    if (r.targets.memory) memory::CognitionTablesChanged(d.db);
    if (!reset) return Reply(resp, 500, false, reset.error().message());
    // The settings cache would otherwise serve values of the rows just deleted.
    if (r.targets.config && d.config != nullptr) d.config->InvalidateAll();
    // Routing works from a snapshot held by the llm manager, so it is loaded again after the model
    // rows were reset.
    if (r.targets.models && d.llm != nullptr) {
      if (Status st = d.llm->ReloadRoutingSnapshot(req.context); !st) {
        return Reply(resp, 500, false, st.error().message());
      }
    }
    // Runs after each reset that gets this far, whatever the targets.
    Result<db::Seeded> seeded = db::SeedDefaults(req.context, *d.db);
    if (!seeded) return Reply(resp, 500, false, seeded.error().message());
    // An empty id means that seeding returned no main chain, and the one in use stays. Otherwise
    // both the shared dependencies and the brain are told, before the brain starts again.
    if (!seeded->main_chain.id.empty()) {
      d.SetMainChain(seeded->main_chain);
      if (d.brain != nullptr) d.brain->SetMainChain(seeded->main_chain);
    }
    if (!seeded->persona.id.empty()) d.SetPersonaVer(seeded->persona);
    if (was_running) {
      // Uses a background context, since the request's own would end the new run together with the
      // request.
      Result<bool> again = d.brain->Start(Context::Background());
      if (!again) {
        return Reply(resp, 500, false,
                     "reset completed but brain restart failed: " + again.error().message());
      }
    }
    nlohmann::ordered_json j;
    j["ok"] = true;
    j["message"] = ResetMessage(ResetSelectedTargets(r.targets), r.delete_files);
    j["targets"] = TargetsJSON(r.targets);
    j["delete_files"] = r.delete_files;
    handlers::WriteJSON(resp, 200, j);
  };
}

// Open event streams, closed together when the server goes away.
struct Streams {
  // Guards `open`. The set owns its sessions: one stays alive at least until its close handler
  // erases it.
  std::mutex mu;
  std::set<std::shared_ptr<WebSocketSession>> open;
};
Streams& OpenStreams() {
  static Streams* s = new Streams();  // used until exit
  return *s;
}

constexpr const char* kStreamPatterns[] = {"brain.*", "perception.*", "chain.*", "plugin.*",
                                           "application.*"};

HttpHandler WSBrain(const AppDeps& d) {
  return [d](ServerRequest& req, ServerResponse& resp) {
    // Refuses a plain GET before the timeout context is made.
    if (!req.IsWebSocketUpgrade()) {
      return WriteError(resp, 400, "Bad Request");
    }
    // The stream lives at most as long as any request of the server.
    auto [limit, cancel] = WithTimeout(Context::Background(), std::chrono::seconds(120));
    resp.AcceptWebSocket([d, limit, cancel](std::shared_ptr<WebSocketSession> ws) {
      // What the close handler has to clean up. It is shared because the callback that sets it up
      // returns while the stream is still open.
      struct State {
        std::mutex mu;
        std::vector<spine::UnsubscribeFunc> unsubs;
        Context limit;
        CancelFunc cancel;
      };
      auto state = std::make_shared<State>();
      state->limit = limit;
      state->cancel = cancel;
      {
        std::lock_guard lock(OpenStreams().mu);
        OpenStreams().open.insert(ws);
      }
      // The callbacks below hold the session weakly. A shared pointer kept in the session's own
      // handlers would be a cycle, and one kept by the bus would hold a dead session until it is
      // unsubscribed.
      std::weak_ptr<WebSocketSession> weak = ws;
      if (d.event_bus != nullptr) {
        std::lock_guard lock(state->mu);
        for (const char* pattern : kStreamPatterns) {
          // Only queues the frame: the session writes from its own queue, so a slow console
          // never holds up the bus.
          state->unsubs.push_back(d.event_bus->Subscribe(
              pattern, [weak](const Context&, const spine::Event& e) -> Status {
                auto s = weak.lock();
                // A session that is gone or closed is no failure of the subscriber, so the event
                // is dropped and the bus gets OK.
                if (!s || s->closed()) return OK();
                return s->Send(spine::MarshalEvent(e));
              }));
        }
      }
      // The stream runs one way: any data message from the client closes it with 1008, the
      // WebSocket code for a policy violation.
      ws->OnMessage([weak](std::string_view, bool) {
        if (auto s = weak.lock()) s->Close(1008, "unexpected data message");
      });
      // When the 120 seconds are over the stream ends with 1000, a normal closure.
      limit.OnCancel([weak] {
        if (auto s = weak.lock()) s->Close(1000, "");
      });
      ws->OnClose([state, weak] {
        // The list is taken out under the lock and run after it is released, so an unsubscribe
        // call never waits on or meets the state's own mutex.
        std::vector<spine::UnsubscribeFunc> unsubs;
        {
          std::lock_guard lock(state->mu);
          unsubs.swap(state->unsubs);
        }
        for (auto it = unsubs.rbegin(); it != unsubs.rend(); ++it) (*it)();
        state->cancel();
        // Taken out of the set last; until then OpenEventStreamCount still counts the session.
        if (auto s = weak.lock()) {
          std::lock_guard lock(OpenStreams().mu);
          OpenStreams().open.erase(s);
        }
      });
    });
  };
}

}  // namespace

void CloseEventStreams(int code) {
  std::set<std::shared_ptr<WebSocketSession>> open;
  {
    std::lock_guard lock(OpenStreams().mu);
    // Works on a copy because closing can run the close handler, which locks the same mutex and
    // erases from the same set. Calling Close under the lock could deadlock, and looping over the
    // live set could break the iteration. The copy also keeps the sessions alive during the loop.
    open = OpenStreams().open;
  }
  for (const auto& s : open) s->Close(code, "");
}

size_t OpenEventStreamCount() {
  std::lock_guard lock(OpenStreams().mu);
  return OpenStreams().open.size();
}

namespace internal {

// The lambdas bind the fixed second argument, so one handler function serves a pair or a trio of
// routes, such as pause and resume.
void AddBrainHandlers(std::map<std::string, HandlerFactory, std::less<>>& out) {
  out["brainStart"] = [](const AppDeps& d) { return BrainSwitch(d, Switch::kStart); };
  out["brainStop"] = [](const AppDeps& d) { return BrainSwitch(d, Switch::kStop); };
  out["brainRestart"] = [](const AppDeps& d) { return BrainSwitch(d, Switch::kRestart); };
  out["brainPause"] = [](const AppDeps& d) { return BrainPause(d, true); };
  out["brainResume"] = [](const AppDeps& d) { return BrainPause(d, false); };
  out["resetData"] = [](const AppDeps& d) { return ResetData(d); };
  out["wsBrain"] = [](const AppDeps& d) { return WSBrain(d); };
  out["modulesStatus"] = [](const AppDeps& d) { return ModulesStatus(d); };
  out["moduleStart"] = [](const AppDeps& d) { return ModuleSwitch(d, true); };
  out["moduleStop"] = [](const AppDeps& d) { return ModuleSwitch(d, false); };
}

}  // namespace internal

}  // namespace mavrel::handlers
