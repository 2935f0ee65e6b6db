// Run-time reconfiguration: a setting stored while the runtime runs reaches the one service it
// concerns, without a restart. Every change runs under the application's runtime lock, so two
// changes never interleave; once shutdown has begun, nothing is applied any more.
#include <string>
#include <string_view>

#include "src/app/application_internal.h"
#include "src/applications/manager.h"
#include "src/base/json.h"
#include "src/base/utf8.h"
#include "src/brain/brain.h"
#include "src/config/manager.h"
#include "src/llm/manager.h"
#include "src/tools/builtin.h"
#include "src/tools/multimodal.h"
#include "src/tools/registry.h"

namespace mavrel::app::internal {

namespace {

constexpr std::string_view kInProcess = "in-process";

// The brain's background modules and the setting that switches each.
struct ModuleSwitch {
  std::string_view key;
  const char* module;
};
constexpr ModuleSwitch kModuleSwitches[] = {
    {"brain.maintenance_enabled", "maintenance"},
    {"memory.periodic_learning.episodic_enabled", "episodic_learning"},
    {"memory.periodic_learning.cognition_enabled", "cognition_learning"},
};

constexpr std::string_view kLoopIntervalKeys[] = {
    "brain.maintenance_interval_seconds",
    "memory.periodic_learning.episodic_interval_seconds",
    "memory.periodic_learning.cognition_interval_seconds",
};

bool IsLoopIntervalKey(std::string_view key) {
  for (std::string_view k : kLoopIntervalKeys) {
    if (key == k) return true;
  }
  return false;
}

// The rows after the module switches, tested in order; the first that matches decides.
Status ApplyRow(AppCore& a, const Context& ctx, std::string_view key) {
  config::Manager& cfg = *a.config;
  brain::Brain* b = a.live_brain.load();
  if (key == "brain.enabled") return ApplyBrainEnabled(a, ctx);
  if (key == "brain.main_paused") {
    if (b == nullptr) return OK();
    if (cfg.GetBool(ctx, key, false)) {
      b->SetMainPaused(true);
    } else {
      b->ResumeMain(ctx);
    }
    return OK();
  }
  if (key == "brain.idle_chain_states") {
    if (b != nullptr) b->RestorePersistedIdleStates(ctx);
    return OK();
  }
  if (IsLoopIntervalKey(key)) {
    // False only while no run is active; the next run reads the interval anyway.
    if (b != nullptr) (void)b->ReloadBackgroundLoopForConfigKey(std::string(key));
    return OK();
  }
  if (key == tools::kDisabledToolsKey) {
    if (a.tools != nullptr) tools::ApplyDisabledTools(*a.tools, cfg.GetString(ctx, key, ""));
    return OK();
  }
  if (key.starts_with("tools.terminal.")) {
    if (a.tools != nullptr) ApplyTerminalConfig(ctx, *a.tools, cfg);
    return OK();
  }
  if (key == tools::kMultimodalPurposeKey) {
    ReloadMultimodalTool(a, ctx);
    return OK();
  }
  // The limits on what a server registers and shows apply to the servers started anew.
  if (key == "mcp.enabled" || key == "mcp.servers_json" || key == mcpadapter::kMaxToolsPerServerKey ||
      key == mcpadapter::kMaxShownSchemaBytesKey) {
    return ReloadMCPAdapter(a, ctx);
  }
  if (key.starts_with("applications.")) {
    if (a.applications == nullptr) return OK();
    a.applications->ApplyRuntimeConfig(ctx, ApplicationRuntimeConfig(ctx, cfg));
    if (key == "applications.search.backend" && a.memory != nullptr) {
      return ReloadApplicationSearchWithEmbedding(a, ctx);
    }
    return OK();
  }
  if (key == "vector_store.backend" || key.starts_with("memory.embedding.") ||
      key.starts_with("memory.milvus.")) {
    return ReloadMemoryBackends(a, ctx);
  }
  if (key.starts_with("spine.")) return ApplySpineConfig(a, ctx, key);
  if (key == "skill.active_chain_skills") return RestoreActiveSkills(a, ctx);
  return OK();
}

}  // namespace

Status ApplyBrainEnabled(AppCore& a, const Context& ctx) {
  brain::Brain* b = a.live_brain.load();
  if (b == nullptr) return OK();
  if (!a.config->GetBool(ctx, "brain.enabled", true)) {
    b->Stop();
    return OK();
  }
  // Not the caller's context: the brain outlives the request that switched it on. Shutdown
  // stops it like any run.
  Result<bool> restarted = b->Restart(Context::Background());
  if (!restarted) return Fail(restarted.error());
  return OK();
}

void ReloadMultimodalTool(AppCore& a, const Context& ctx) {
  if (a.tools == nullptr) return;
  std::shared_ptr<tools::MultimodalCompleter> completer;
  if (a.llm != nullptr) {
    completer = std::make_shared<tools::GatewayCompleter<llm::LLMManager>>(a.llm.get());
  }
  const std::string purpose =
      tools::MultimodalPurpose(a.config->Get(ctx, tools::kMultimodalPurposeKey, ""));
  // The registry hands every call its own reference, so calls under way finish on the old
  // tool. The new one has the built-in name and source, which the registry always accepts.
  (void)a.tools->Register(std::make_shared<tools::MultimodalAnalyzeTool>(std::move(completer), purpose));
}

Status ApplySpineConfig(AppCore& a, const Context& ctx, std::string_view key) {
  if (key != "spine.event_bus_backend" && key != "spine.node_cache_backend") return OK();
  const std::string value = a.config->GetString(ctx, key, kInProcess);
  const std::string_view backend = utf8::TrimSpace(value);
  if (backend.empty() || backend == kInProcess) return OK();
  // Only the in-process back ends exist while running; the stored value says so again. A
  // failed store leaves the refusal standing.
  (void)a.config->Set(ctx, key, std::string(kInProcess), "spine");
  return Fail(Errorf("{} only supports in-process at runtime", key));
}

Status ApplyConfigChange(AppCore& a, const Context& caller_ctx, std::string_view key) {
  std::lock_guard lock(a.runtime_mu);
  if (a.stopping.load()) return Fail(kRuntimeShuttingDown);
  if (a.config == nullptr) return OK();
  // A change once begun is carried through: a caller that goes away half-way would otherwise
  // leave a service stopped and not started again, or read its settings as their fallbacks.
  const Context ctx = WithoutCancel(caller_ctx);
  // The row may have been written by another manager over the same table.
  a.config->Invalidate(key);
  for (const ModuleSwitch& m : kModuleSwitches) {
    if (key != m.key) continue;
    brain::Brain* b = a.live_brain.load();
    // The switch's own error (an unknown module) is no answer to the caller.
    if (b != nullptr) (void)b->SetModule(m.module, a.config->GetBool(ctx, key, false));
    return OK();
  }
  Status applied = ApplyRow(a, ctx, key);
  if (applied) return OK();
  // A server list's error may quote a key from a server's environment.
  std::string message = json::WithoutInputEcho(applied.error().message());
  if (message == applied.error().message()) return applied;
  // The cause stays reachable for what it carries (how each MCP server went).
  return Fail(Error::Wrapped(std::move(message), applied.error()));
}

void BeginShutdown(AppCore& a) {
  a.stopping.store(true);
  // Waits for a change under way; every later one sees the mark and changes nothing.
  std::lock_guard lock(a.runtime_mu);
}

}  // namespace mavrel::app::internal
