// The start-up phases of the services above the spine, in phase order.
#include <chrono>
#include <filesystem>
#include <functional>
#include <iterator>
#include <map>
#include <memory>
#include <string_view>
#include <utility>
#include <vector>

#include "src/api/handlers/config_schema.h"
#include "src/app/adapters.h"
#include "src/app/api_server.h"
#include "src/app/application_internal.h"
#include "src/app/plugin_host.h"
#include "src/applications/manager.h"
#include "src/base/clock.h"
#include "src/base/crypto.h"
#include "src/base/duration.h"
#include "src/base/files.h"
#include "src/base/utf8.h"
#include "src/brain/brain.h"
#include "src/brain/terminal_notifier.h"
#include "src/config/manager.h"
#include "src/context/assessor.h"
#include "src/context/chain_store.h"
#include "src/context/compressor.h"
#include "src/context/context_builder.h"
#include "src/context/node_cache.h"
#include "src/hook/dispatcher.h"
#include "src/lifecycle/lifecycle.h"
#include "src/llm/manager.h"
#include "src/logging/logging.h"
#include "src/memory/embedding.h"
#include "src/memory/memory_system.h"
#include "src/memory/vectorstore/inproc_store.h"
#include "src/memory/vectorstore/milvus_store.h"
#include "src/memory/vectorstore/text.h"
#include "src/models/memory.h"
#include "src/models/record.h"
#include "src/perception/perception_manager.h"
#include "src/perception/transmission_manager.h"
#include "src/persona/manager.h"
#include "src/platform/platform.h"
#include "src/pluginbus/server.h"
#include "src/plugins/agent_control_bus.h"
#include "src/plugins/manager.h"
#include "src/plugins/resource_bus.h"
#include "src/plugins/rpc_pt.h"
#include "src/plugins/runtime_plugin.h"
#include "src/plugins/runtime_bus.h"
#include "src/plugins/skill_bus.h"
#include "src/db/database.h"
#include "src/secret/cipher.h"
#include "src/skills/registry.h"
#include "src/spine/eventbus.h"
#include "src/tools/application_tools.h"
#include "src/tools/builtin.h"
#include "src/tools/persona_tool.h"
#include "src/tools/recall_memory.h"
#include "src/tools/registry.h"
#include "src/tools/send_message.h"
#include "src/tools/skill_manager.h"
#include "src/tools/terminal_session.h"

namespace mavrel::app::internal {

// Output tokens the context builder keeps free in every model window.
constexpr int kContextOutputReserve = 4096;

namespace {

// The registry's terminal session tool, or null.
tools::TerminalSessionTool* TerminalTool(tools::Registry& registry) {
  return dynamic_cast<tools::TerminalSessionTool*>(registry.Get("terminal").get());
}

}  // namespace

tools::TerminalSessionConfig TerminalConfig(const Context& ctx, config::Manager& cfg) {
  // The settings route refuses seconds past the runtime's longest wait; a value written
  // around it is held there.
  auto secs = [&](std::string_view key, double fallback) {
    return SecondsToDuration(cfg.GetFloat(ctx, key, fallback));
  };
  return tools::TerminalSessionConfig{
      .save_dir = cfg.GetString(ctx, "tools.terminal.default_save_dir",
                                platform::MavrelPath({"terminal_output"})),
      .preview_chars = cfg.GetDeclaredInt(ctx, "tools.terminal.default_preview_chars"),
      .max_output_bytes = cfg.GetDeclaredInt(ctx, "tools.terminal.default_max_output_bytes"),
      .session_ttl = secs("tools.terminal.session_ttl_seconds", 1800),
      .default_timeout = secs("tools.terminal.default_timeout_seconds", 120),
      .quick_wait = secs("tools.terminal.quick_wait_seconds", 5),
  };
}

void ApplyTerminalConfig(const Context& ctx, tools::Registry& registry, config::Manager& cfg) {
  if (tools::TerminalSessionTool* term = TerminalTool(registry)) {
    term->UpdateConfig(TerminalConfig(ctx, cfg));
  }
}

void MoveStoredPluginSettings(const Context& ctx, config::Manager& cfg, plugins::Manager& pm,
                              const logging::Logger& log) {
  std::map<std::string, nlohmann::json> all;  // read once, only when a family is present
  bool read = false;
  for (const config::FreeSetting& family : config::FreeSettings()) {
    if (family.member != config::FreeMember::kPluginSetting) continue;
    const std::string plugin(family.plugin);
    Result<nlohmann::json> current = pm.Config(ctx, plugin);
    if (!current) continue;  // a plug-in this runtime does not have
    if (!read) {
      all = cfg.All(ctx);
      read = true;
    }
    const nlohmann::json& schema = (*current)["config_schema"];
    const nlohmann::json& shown = (*current)["config"];
    const std::string prefix = std::string(family.stem) + ".";
    nlohmann::json patch = nlohmann::json::object();
    std::vector<std::string> moved, kept;
    for (auto it = all.lower_bound(prefix); it != all.end() && it->first.starts_with(prefix);
         ++it) {
      const std::string name = it->first.substr(prefix.size());
      if (!schema.is_object() || !schema.contains(name) || !schema[name].is_object()) continue;
      const nlohmann::json& entry = schema[name];
      // A value set through the plug-in's own route is what ran; it stays.
      const bool at_default =
          !shown.contains(name) || shown[name] == entry.value("default", nlohmann::json());
      if (!at_default || it->second.is_null() ||
          handlers::PluginSettingError(it->first, entry, it->second)) {
        kept.push_back(it->first);
        continue;
      }
      patch[name] = it->second;
      moved.push_back(it->first);
    }
    if (moved.empty() && kept.empty()) continue;
    if (!moved.empty()) {
      if (Status st = pm.MergeStoredConfig(ctx, plugin, patch); !st) {
        log.Warn("app.plugin_settings.move_failed", {{"plugin", plugin}, {"err", st.error()}});
        continue;
      }
      for (const std::string& key : moved) {
        if (Status st = cfg.Unset(ctx, key); !st) {
          log.Warn("app.plugin_settings.unset_failed", {{"key", key}, {"err", st.error()}});
        }
      }
    }
    // Names only: some of the values are credentials.
    log.Info("app.plugin_settings.moved", {{"plugin", plugin},
                                           {"moved", nlohmann::json(moved).dump()},
                                           {"left_unread", nlohmann::json(kept).dump()}});
  }
}

std::vector<std::string> PluginDirs(const std::string& setting) {
  std::vector<std::string> dirs;
  size_t start = 0;
  while (start <= setting.size()) {
    size_t comma = setting.find(',', start);
    if (comma == std::string::npos) comma = setting.size();
    if (comma > start) dirs.push_back(setting.substr(start, comma - start));
    start = comma + 1;
  }
  if (dirs.empty()) dirs.push_back("plugins/builtin");
  return dirs;
}

namespace {

void PersonaPhase(AppCore* a, lifecycle::Manager& lm) {
  lm.OnStartup("persona", [a](const Context&) -> Status {
    a->persona = persona::NewManager(a->db.get());
    return OK();
  });
}

void LLMPhase(AppCore* a, lifecycle::Manager& lm) {
  lifecycle::Manager* life = &lm;
  lm.OnStartup("llm", [a, life](const Context& ctx) -> Status {
    a->llm_settings = std::make_unique<SettingsReaderAdapter>(a->config.get());
    a->llm = llm::LLMManager::NewManager(a->db.get(), a->llm_settings.get(),
                                         {.cipher = a->cipher.get(),
                                          // The flat legacy model tables are taken over once.
                                          .legacy_migration =
                                              llm::LLMManager::LegacyMigrationOf(&a->llm),
                                          // The same secrets that tool results never carry
                                          // (the registry is built in a later phase, before
                                          // any model call).
                                          .secrets = [a] {
                                            return a->tools != nullptr
                                                       ? a->tools->KnownSecrets()
                                                       : std::vector<std::string>{};
                                          }});
    MAVREL_RETURN_IF_ERROR(a->llm->Initialize(ctx));
    if (Status st = a->llm->EnsureDefaultAssignments(ctx); !st) {
      a->log.Warn("app.llm.ensure_defaults", {{"err", st.error()}});
    }
    life->OnShutdown("llm", [a](const Context&) -> Status {
      a->llm->Shutdown();
      return OK();
    });
    return OK();
  });
}

// The password of a URL's user part ("scheme://user:password@host..."), or "".
std::string StoreURLPassword(std::string_view url) {
  const size_t scheme = url.find("://");
  if (scheme == std::string_view::npos) return "";
  std::string_view rest = url.substr(scheme + 3);
  const size_t at = rest.find('@');
  if (at == std::string_view::npos) return "";
  const std::string_view user = rest.substr(0, at);
  const size_t colon = user.find(':');
  return colon == std::string_view::npos ? "" : std::string(user.substr(colon + 1));
}

// The directory the runtime keeps its state in ("." without a data directory, as the key and
// the database use), joined with `name`: where its saved texts go.
std::string StatePath(const AppCore& a, std::string_view name) {
  return (std::filesystem::path(a.boot.data_dir.empty() ? "." : a.boot.data_dir) / name)
      .lexically_normal()
      .string();
}

// The runtime's private files, which no tool opens for the model: the vault key, the admin
// token it writes, the files of an embedded database, and (asked at each check, since their
// folders come from settings) the files the plug-ins keep their logins in.
std::vector<std::string> PrivateFilePaths(const AppCore& a) {
  std::vector<std::string> out = {StatePath(a, secret::kKeyFileName),
                                  StatePath(a, "api_auth_token"),
                                  StatePath(a, "api_auth_token.tmp")};
  if (db::EngineForURL(a.boot.database_url) == db::Engine::kSQLite) {
    std::string dsn = db::SQLiteDSN(a.boot.database_url, a.boot.data_dir);
    if (!db::IsMemorySQLiteDSN(dsn)) {
      if (dsn.starts_with("file:")) dsn.erase(0, 5);
      dsn = dsn.substr(0, dsn.find('?'));
      for (const char* suffix : {"", "-wal", "-shm", "-journal"}) out.push_back(dsn + suffix);
    }
  }
  return out;
}

// What the in-process plug-ins that hold logins answer to `what` (their tokens or their
// files), appended to `out`.
void AddFromSecretHolders(const AppCore& a,
                          std::vector<std::string> (plugins::RuntimeSecretHoldingPlugin::*what)()
                              const,
                          std::vector<std::string>* out) {
  for (const auto& plugin : a.pt_plugins) {
    if (const auto* h = dynamic_cast<const plugins::RuntimeSecretHoldingPlugin*>(plugin.get())) {
      std::vector<std::string> values = (h->*what)();
      out->insert(out->end(), std::make_move_iterator(values.begin()),
                  std::make_move_iterator(values.end()));
    }
  }
}

std::shared_ptr<const PrivateFiles> RuntimePrivateFiles(const AppCore& a) {
  const AppCore* core = &a;
  return std::make_shared<const PrivateFiles>(PrivateFilePaths(a), [core] {
    std::vector<std::string> out;
    AddFromSecretHolders(*core, &plugins::RuntimeSecretHoldingPlugin::SecretFiles, &out);
    return out;
  });
}

// What tool results must never carry: the live admin token, the passwords of the stores, the
// vault key (its text as the key file holds it, with and without the line end, the raw key and
// its hex, and the base64 of the whole file), the keys of the enabled model channels and the
// secret settings of the plug-ins (`plugins`, when given). The token, the channel keys and the
// plug-in settings are read at each call, so a key configured later is covered too: the
// channel keys from the routing snapshot (rebuilt at every channel write), the plug-in
// settings from the plug-in manager, which reads its rows again only after they changed, and
// the logins the in-process plug-ins hold (a QR login counts from the moment it is stored).
std::function<std::vector<std::string>()> RuntimeSecretSource(AppCore* a,
                                                              plugins::Manager* plugins = nullptr) {
  std::vector<std::string> fixed;
  for (const std::string* url : {&a->boot.database_url, &a->boot.redis_url, &a->boot.milvus_uri}) {
    if (std::string pw = StoreURLPassword(*url); !pw.empty()) fixed.push_back(std::move(pw));
  }
  const std::string key_path = (std::filesystem::path(a->boot.data_dir) / secret::kKeyFileName).string();
  if (Result<RegularFile> key = ReadRegularFile(Context::Background(), key_path, 4096);
      key && !key->bytes.empty()) {
    const std::string text(utf8::TrimSpace(key->bytes));
    fixed.push_back(text);
    fixed.push_back(crypto::Base64Encode(key->bytes));
    if (Result<std::string> raw = crypto::Base64Decode(text); raw && !raw->empty()) {
      fixed.push_back(crypto::HexEncode(*raw));
      fixed.push_back(std::move(*raw));
    }
  }
  llm::LLMManager* llm = a->llm.get();
  return [a, llm, plugins, fixed = std::move(fixed)] {
    std::vector<std::string> out = fixed;
    if (a->api_token != nullptr) {
      if (std::string t(utf8::TrimSpace(a->api_token->Load())); !t.empty()) out.push_back(std::move(t));
    }
    if (llm != nullptr) {
      if (std::shared_ptr<const llm::RoutingSnapshot> snap = llm->router().Current()) {
        for (const auto& [id, channel] : snap->channels) {
          std::string key(utf8::TrimSpace(channel.api_key));
          if (!key.empty()) out.push_back(std::move(key));
        }
      }
    }
    if (plugins != nullptr) {
      std::vector<std::string> values = plugins->SecretValues(Context::Background());
      out.insert(out.end(), std::make_move_iterator(values.begin()),
                 std::make_move_iterator(values.end()));
    }
    AddFromSecretHolders(*a, &plugins::RuntimeSecretHoldingPlugin::HeldSecrets, &out);
    return out;
  };
}

void ToolsPhase(AppCore* a, lifecycle::Manager& lm) {
  lm.OnStartup("tools", [a](const Context& ctx) -> Status {
    a->private_files = RuntimePrivateFiles(*a);
    a->tools = std::make_unique<tools::Registry>();
    a->tools->SetHooks(tools::HooksFromDispatcher(a->hooks.get()));
    a->tools->SetSecretSource(RuntimeSecretSource(a));
    a->tools->SetPrivateFiles(a->private_files);
    a->persona_store = tools::PersonaStoreFor(a->persona.get());
    config::Manager* cfg = a->config.get();
    MAVREL_RETURN_IF_ERROR(tools::RegisterBuiltinTools(
        *a->tools,
        {.terminal = TerminalConfig(ctx, *a->config),
         .persona = a->persona_store.get(),
         .multimodal = std::make_shared<tools::GatewayCompleter<llm::LLMManager>>(a->llm.get()),
         .settings = [cfg](const Context& c, std::string_view key, const nlohmann::json& def) {
           return cfg->Get(c, key, def);
         },
         .private_files = a->private_files}));
    tools::ApplyDisabledTools(*a->tools, a->config->GetString(ctx, tools::kDisabledToolsKey, ""));
    return OK();
  });
}

void ContextPhase(AppCore* a, lifecycle::Manager& lm) {
  lm.OnStartup("context", [a](const Context& ctx) -> Status {
    // Read once: the cache's bound holds for the whole run.
    const int64_t cache_nodes = a->config->GetDeclaredInt(ctx, "spine.node_cache_max_nodes");
    a->node_cache = context::NewInProcessNodeCache(static_cast<size_t>(std::max<int64_t>(cache_nodes, 1)));
    a->chains = context::NewChainManager(a->db.get(), a->node_cache);
    a->chains->SetEventPublisher(context::NodeEventPublisher(a->event_bus.get()));
    a->builder = context::NewContextBuilder(kContextOutputReserve);
    a->completer = std::make_unique<CompleterAdapter>(a->llm.get());
    a->compressor_chains = context::ChainStoreView(a->chains.get());
    a->compressor_settings = context::SettingsView(a->config.get());
    a->compressor = std::make_unique<context::ContextCompressor>(
        a->compressor_chains.get(), a->builder.get(), a->completer.get(),
        a->compressor_settings.get());
    a->assessor = std::make_unique<context::ImportanceAssessor>(a->db.get(), a->completer.get(),
                                                                a->chains.get());
    return OK();
  });
}

void SkillsPhase(AppCore* a, lifecycle::Manager& lm) {
  lifecycle::Manager* life = &lm;
  lm.OnStartup("skills", [a, life](const Context&) -> Status {
    // A rendered body carries what its commands printed into every later prompt: it holds
    // no secret that tool results may not hold.
    a->skills = skills::Registry::New(
        {a->boot.skills_dir}, {.secrets = [a] { return a->tools->KnownSecrets(); }});
    a->skills->SetHooks(a->hooks.get());
    // The brain's skill listing follows every reload once the brain exists. Set once, before
    // the watcher runs: the watcher's thread calls it, so it is never replaced later.
    skills::Registry* reg = a->skills.get();
    a->skills->SetOnReload([a, reg] {
      if (brain::Brain* b = a->live_brain.load()) b->SetSkillsListing(reg->ListingText());
    });
    if (Status st = a->skills->ScanAndRegister(); !st) {
      a->log.Warn("app.skills.scan", {{"err", st.error()}});
    }
    if (Status st = a->skills->StartWatcher(); !st) {
      a->log.Warn("app.skills.watcher", {{"err", st.error()}});
    }
    life->OnShutdown("skills", [a](const Context&) -> Status {
      a->skills->Stop();
      return OK();
    });
    return OK();
  });
}


// The skill subjects of a bus. The lookup and the executor find the brain when called.
void RegisterSkillSubjects(AppCore* a, pluginbus::Server* bus) {
  plugins::RegisterSkillBusHandlers(
      bus, a->skills.get(), a->host_services->chains.get(),
      [a](const std::string& chain_id) { return ActiveSkillNames(*a, chain_id); },
      [a](const Context& c, const nlohmann::json& args, const tools::ToolContext& tc) {
        return SkillManagerExecute(*a, c, args, tc);
      });
}

void PluginsPhase(AppCore* a, lifecycle::Manager& lm) {
  lifecycle::Manager* life = &lm;
  lm.OnStartup("plugins", [a, life](const Context& ctx) -> Status {
    a->plugin_bus = pluginbus::Server::New();
    a->host_services = std::make_unique<PluginHostServices>();
    PluginHostServices* hs = a->host_services.get();
    hs->rpc_tools = std::make_unique<plugins::RPCRegistry>(a->tools.get());
    hs->rpc_tools->RegisterHandlers(a->plugin_bus.get());
    hs->llm = plugins::LLMServiceOf(a->llm.get());
    plugins::RegisterLLMBusHandlers(a->plugin_bus.get(), hs->llm.get());
    // With the database: the storage subjects.
    a->plugin_manager = plugins::Manager::New({.database = a->db.get(),
                                               .event_bus = a->event_bus.get(),
                                               .hooks = a->hooks.get(),
                                               .bus = a->plugin_bus.get(),
                                               .cipher = a->cipher.get()});
    // From now on the plug-ins' secret settings are kept out of tool results as well.
    a->tools->SetSecretSource(RuntimeSecretSource(a, a->plugin_manager.get()));
    if (a->chains != nullptr) hs->chains = std::make_unique<plugins::ChainManagerService>(a->chains.get());
    if (a->skills != nullptr) {
      plugins::RegisterResourceBusHandlers(a->plugin_bus.get(), a->skills.get());
      RegisterSkillSubjects(a, a->plugin_bus.get());
    }
    if (hs->chains != nullptr) {
      hs->vault = std::make_unique<secret::Vault>(a->db.get(), a->cipher.get());
      plugins::Manager* pm = a->plugin_manager.get();
      plugins::RegisterRuntimeBusHandlersWithPolicy(
          a->plugin_bus.get(), a->event_bus.get(), hs->chains.get(),
          plugins::VaultReader(hs->vault.get()),
          [pm](const Context& c, const std::string& id, const std::string& name) {
            return pm->AuthorizeSecretRead(c, id, name);
          });
    }
    for (const auto& plugin : a->pt_plugins) {
      if (auto* aware = dynamic_cast<plugins::RuntimeToolAwarePlugin*>(plugin.get())) {
        aware->SetToolRegistry(a->tools.get());
      }
      MAVREL_RETURN_IF_ERROR(a->plugin_manager->RegisterRuntimePlugin(plugin.get()));
    }
    MoveStoredPluginSettings(ctx, *a->config, *a->plugin_manager, a->log);
    if (Status st = a->plugin_manager->ScanAndRegister(PluginDirs(a->boot.plugins_dir)); !st) {
      a->log.Warn("app.plugins.scan", {{"err", st.error()}});
    }
    // MCP servers: start-up goes on without the ones that failed.
    if (Status st = StartMCPAdapter(*a, ctx); !st) a->log.Warn("app.mcp.start", {{"err", st.error()}});
    life->OnShutdown("plugins", [a](const Context& c) -> Status {
      StopMCPAdapter(*a);
      return a->plugin_manager->Shutdown(c);
    });
    return OK();
  });
}

// Memory: the facade over the configured vector back end, with the users behind platform
// accounts and the sensory buffer in front of the brain.
void MemoryPhase(AppCore* a, lifecycle::Manager& lm) {
  lifecycle::Manager* life = &lm;
  lm.OnStartup("memory", [a, life](const Context& ctx) -> Status {
    VectorBackend backend = BuildVectorBackend(*a, ctx);
    MAVREL_ASSIGN_OR_RETURN(a->memory, memory::MemorySystem::New(ctx, a->db.get(), a->llm.get(), a->config.get(),
                                                                 backend.store, backend.embed));
    if (Status st = PrepareVectorBackend(*a, ctx, backend.store.get(), backend.embed.get(), false); !st) {
      auto* named = dynamic_cast<vectorstore::BackendDescriptor*>(backend.store.get());
      a->log.Warn("app.vector.prepare_failed",
                  {{"backend", named != nullptr ? named->BackendName() : "unknown"}, {"err", st.error()}});
    }
    life->OnShutdown("memory", [a](const Context&) -> Status { return a->memory->Close(); });
    // The memory subjects of the plug-in bus over the facade's parts. The episodic and
    // cognition services read the facade's current back ends at each call, so a reload of
    // the back ends needs no new parts here.
    auto parts = std::make_shared<plugins::MemoryParts>();
    parts->episodic = std::make_shared<EpisodicServiceAdapter>(a->memory.get());
    parts->cognition = std::make_shared<CognitionServiceAdapter>(a->memory.get());
    parts->sensory = plugins::SensoryServiceOf(&a->memory->Sensory());
    parts->users = plugins::UserServiceOf(&a->memory->Users());
    a->host_services->memory.Set(parts);
    plugins::RegisterMemoryBusHandlers(a->plugin_bus.get(), &a->host_services->memory);
    if (a->skills != nullptr) plugins::RegisterResourceBusHandlers(a->plugin_bus.get(), a->skills.get());
    // recall_memory over the facade and the chain store.
    a->node_reader = tools::ChainNodeReaderOf(a->chains.get());
    config::Manager* cfg = a->config.get();
    MAVREL_RETURN_IF_ERROR(a->tools->Register(std::make_shared<tools::RecallMemoryTool>(
        a->memory.get(), a->node_reader.get(),
        [cfg](const Context& c, std::string_view key, const nlohmann::json& def) { return cfg->Get(c, key, def); })));
    // manage_skill, whose chain views and forks reach the brain once it exists.
    if (a->skills != nullptr) {
      auto manager = std::make_shared<tools::SkillManagerTool>(
          a->skills.get(), [a](const std::string& chain_id) { return SkillStateView(*a, chain_id); },
          [cfg](const Context& c, std::string_view key, const nlohmann::json& def) { return cfg->Get(c, key, def); },
          tools::SkillHooksFromDispatcher(a->hooks.get()));
      manager->SetForkRunner([a](const Context& c, const std::string& chain_id, const std::string& name,
                                 const std::string& purpose, const std::string& body,
                                 const nlohmann::json& metadata) {
        return SkillForkRun(*a, c, chain_id, name, purpose, body, metadata);
      });
      MAVREL_RETURN_IF_ERROR(a->tools->Register(manager));
    }
    return OK();
  });
}

}  // namespace

// Applications: the manager of application packages and their instances, with its own bus
// (carrying the host's model, memory, resource, skill and runtime subjects, the runtime ones
// without secrets), the chain-close hooks that end a chain's instances and the agent's six
// application tools. The search index also lives in the vector database when the settings ask
// for it and it can be reached; otherwise it is the built-in one.
applications::RuntimeConfig ApplicationRuntimeConfig(const Context& ctx, config::Manager& cfg) {
  auto seconds = [&](std::string_view key, double def) {
    return SecondsToDuration(cfg.GetFloat(ctx, key, def));
  };
  // 0 or less keeps instances for ever, and so does an idle time past the longest wait.
  const double ttl = cfg.GetFloat(ctx, "applications.instance_idle_ttl_seconds", 1800);
  return {.enabled = cfg.GetBool(ctx, "applications.enabled", true),
          .open_timeout = seconds("applications.open_timeout_seconds", 30),
          .tool_timeout = seconds("applications.tool_timeout_seconds", 120),
          .instance_ttl = SecondsFit(ttl) ? SecondsToDuration(ttl) : std::chrono::nanoseconds(0),
          .default_limit =
              static_cast<int>(cfg.GetDeclaredInt(ctx, "applications.search.default_limit"))};
}

namespace {

std::unique_ptr<applications::Manager> NewApplicationManager(
    AppCore* a, const Context& ctx, std::shared_ptr<vectorstore::VectorStore> vector_store) {
  config::Manager& cfg = *a->config;
  applications::RuntimeConfig rc = ApplicationRuntimeConfig(ctx, cfg);
  applications::ManagerOptions o;
  o.db = a->db.get();
  o.tools = a->tools.get();
  o.embedding = a->application_embed.get();
  o.embedding_key = ApplicationEmbeddingKey(ctx, cfg);
  o.vector_store = std::move(vector_store);
  o.roots = {{a->boot.applications_dir, "builtin"}, {a->boot.user_applications_dir, "user"}};
  o.user_root = a->boot.user_applications_dir;
  o.open_timeout = rc.open_timeout;
  o.tool_timeout = rc.tool_timeout;
  o.instance_ttl = rc.instance_ttl;
  o.default_limit = rc.default_limit;
  o.disabled = !rc.enabled;
  o.logger = logging::Component("applications");
  o.events = a->event_bus.get();
  o.hooks = a->hooks.get();
  o.private_files = a->private_files;
  auto m = std::make_unique<applications::Manager>(std::move(o));
  pluginbus::Server* bus = m->Bus();
  PluginHostServices* hs = a->host_services.get();
  plugins::RegisterLLMBusHandlers(bus, hs->llm.get());
  plugins::RegisterMemoryBusHandlers(bus, &hs->memory);
  if (a->skills != nullptr) {
    plugins::RegisterResourceBusHandlers(bus, a->skills.get());
    // As on the plug-in bus: an instance that activates a skill for its chain sees it active
    // and persisted like a plug-in does.
    RegisterSkillSubjects(a, bus);
  }
  plugins::RegisterRuntimeBusHandlersWithPolicy(bus, a->event_bus.get(), hs->chains.get(), nullptr,
                                                nullptr);
  return m;
}

// The brain's filter and prompt tail over the manager; none without one.
std::function<bool(const std::string&, const tools::ToolDefinition&)> ApplicationToolFilter(
    applications::Manager* apps) {
  if (apps == nullptr) return nullptr;
  return [apps](const std::string& chain, const tools::ToolDefinition& def) {
    return apps->IsToolVisible(chain, def);
  };
}
std::function<std::string(const std::string&)> ApplicationPromptBlock(applications::Manager* apps) {
  if (apps == nullptr) return nullptr;
  return [apps](const std::string& chain) { return apps->ContextForChain(chain); };
}

void ApplicationsPhase(AppCore* a, lifecycle::Manager& lm) {
  lifecycle::Manager* life = &lm;
  lm.OnStartup("applications", [a, life](const Context& ctx) -> Status {
    a->application_embed = a->memory->Backends()->Embed;
    a->application_tasks = std::make_unique<TaskGroup>();
    std::shared_ptr<vectorstore::VectorStore> store = BuildApplicationVectorBackend(*a, ctx);
    const bool with_store = store != nullptr;
    auto manager = NewApplicationManager(a, ctx, std::move(store));
    Status started = manager->Start(ctx);
    if (!started && with_store) {
      // An unreachable vector database leaves the search on the built-in index. The first
      // manager goes before the second is built: it detaches the hook runner when destroyed.
      a->log.Warn("app.applications.vector_fallback", {{"err", started.error()}});
      (void)manager->Shutdown(ctx);
      manager.reset();
      manager = NewApplicationManager(a, ctx, nullptr);
      started = manager->Start(ctx);
    }
    MAVREL_RETURN_IF_ERROR(started);
    a->applications = std::move(manager);
    std::vector<std::function<void()>> removers;
    for (const char* event : {"chain.closed", "chain.finished"}) {
      removers.push_back(a->hooks->On(event, {}, [a](const Context&, const hook::Event& e) {
        const std::string chain = e.chain_id;
        a->application_tasks->GoSafe("app.applications.close_chain", [a, chain](const Context&) {
          if (Status st = a->applications->CloseChain(Context::Background(), chain); !st) {
            a->log.Warn("app.applications.close_chain_failed",
                        {{"chain_id", chain}, {"err", st.error()}});
          }
        });
        return hook::AllowDecision();
      }));
    }
    for (auto& tool : tools::NewApplicationTools(a->applications.get())) {
      MAVREL_RETURN_IF_ERROR(a->tools->Register(std::move(tool)));
    }
    life->OnShutdown("applications", [a, removers](const Context& c) -> Status {
      for (const auto& remove : removers) remove();
      a->application_tasks->Stop();
      return a->applications->Shutdown(c);
    });
    return OK();
  });
}

// A plug-in node that hands tailnet connections to the host's loopback (Tailscale in userspace
// mode) makes loopback no proof of a local caller. While one may be on a tailnet, the control
// API keeps a token (one is created before the node joins when none is stored) and the
// loopback-only admission of the other plug-ins stops.
void WireLoopbackExposure(AppCore* a) {
  std::vector<std::weak_ptr<plugins::RuntimePTPlugin>> exposers;
  for (const auto& plugin : a->pt_plugins) {
    if (auto* e = dynamic_cast<plugins::RuntimeLoopbackExposingPlugin*>(plugin.get())) {
      exposers.push_back(plugin);
      e->SetJoinGuard([a](const Context& ctx) { return a->api_auth->EnsureAPIAuthTokenForExposure(ctx); });
    }
  }
  auto exposed = [exposers] {
    for (const auto& weak : exposers) {
      auto plugin = weak.lock();
      auto* e = dynamic_cast<plugins::RuntimeLoopbackExposingPlugin*>(plugin.get());
      if (e != nullptr && e->ExposesLoopback()) return true;
    }
    return false;
  };
  a->api_auth->SetLoopbackExposure(exposed);
  for (const auto& plugin : a->pt_plugins) {
    if (auto* t = dynamic_cast<plugins::RuntimeLoopbackTrustingPlugin*>(plugin.get())) {
      t->SetLoopbackExposure(exposed);
    }
  }
}

void PerceptionPhase(AppCore* a, lifecycle::Manager& lm) {
  lm.OnStartup("perception", [a](const Context& ctx) -> Status {
    a->router = std::make_unique<perception::PerceptionRouter>(a->routing.get(), a->main_chain.id);
    a->user_resolver = std::make_unique<UserResolverAdapter>(&a->memory->Users());
    a->sensory_sink = std::make_unique<SensorySinkAdapter>(&a->memory->Sensory());
    a->perception = std::make_unique<perception::PerceptionManager>(
        perception::PerceptionManagerOptions{.users = a->user_resolver.get(),
                                             .sensory = a->sensory_sink.get(),
                                             .router = a->router.get(),
                                             .event_bus = a->event_bus.get()});
    // Messages stored shortly before the last stop are still inside their de-duplication
    // window: a client that re-sends them after a crash must not store them twice.
    auto delivered = brain::RecentPerceptionUIDs(
        ctx, *a->chains, Clock::Real()->Now() - perception::kInboundDedupWindow);
    if (delivered) {
      a->perception->RememberDeliveredUIDs(*delivered);
    } else {
      a->log.Warn("app.perception.dedup_seed_failed", {{"err", delivered.error()}});
    }
    a->transmission = std::make_unique<perception::TransmissionManager>(
        perception::TransmissionManagerOptions{.event_bus = a->event_bus.get(),
                                               .private_files = a->private_files});
    a->transmission->SetHooks(a->hooks.get());

    plugins::Manager* pm = a->plugin_manager.get();
    plugins::RegisterBusHandlers(a->plugin_bus.get(), a->perception.get(), a->transmission.get(),
                                 [pm](const std::string& id, const std::string& platform) {
                                   return pm->PlatformAllowed(id, platform);
                                 });
    if (a->applications != nullptr) {
      // An application owns no platform: it may not post as a user of a messaging platform.
      perception::PerceptionManager* hub = a->perception.get();
      plugins::RegisterBusHandlers(a->applications->Bus(), hub, nullptr,
                                   [pm, hub](const std::string&, const std::string& platform) {
                                     return !pm->PlatformClaimed(platform) && hub->Plugin(platform) == nullptr;
                                   });
    }
    pm->WireManagers(a->perception.get(), a->transmission.get());
    WireLoopbackExposure(a);
    for (const auto& plugin : a->pt_plugins) {
      plugin->Wire(a->perception.get(), a->transmission.get());
      if (dynamic_cast<plugins::RuntimeAgentAwarePlugin*>(plugin.get()) != nullptr) continue;
      const std::string id = plugins::RuntimePluginID(*plugin);
      if (Status st = pm->StartRuntimePlugin(ctx, id); !st) {
        a->log.Warn("app.pt_plugin.start_failed", {{"plugin", id}, {"err", st.error()}});
      }
    }

    a->message_sender = std::make_unique<MessageSenderAdapter>(a->transmission.get());
    return a->tools->Register(std::make_shared<tools::SendMessageTool>(a->message_sender.get()));
  });
}

// The brain as the plug-in host's child-chain spawner.
class BrainChildSpawner : public plugins::ChildChainSpawner {
 public:
  explicit BrainChildSpawner(brain::Brain* brain) : brain_(brain) {}
  std::string MainChainID() const override { return brain_->MainChainID(); }
  Result<std::string> SpawnChildChain(const Context& ctx, const std::string& parent_id,
                                      const std::string& purpose) override {
    return brain_->SpawnChildChain(ctx, parent_id, purpose);
  }

 private:
  brain::Brain* const brain_;
};

void BrainPhase(AppCore* a, lifecycle::Manager& lm) {
  lifecycle::Manager* life = &lm;
  lm.OnStartup("brain", [a, life](const Context& ctx) -> Status {
    a->think_model = brain::ModelFromManager(a->llm.get());
    a->brain = std::make_unique<brain::Brain>(brain::BrainOptions{
        .llm = a->think_model.get(),
        .chains = a->chains.get(),
        .builder = a->builder.get(),
        .compressor = a->compressor.get(),
        .assessor = a->assessor.get(),
        .memory = a->memory.get(),
        .tools = a->tools.get(),
        .tool_visible = ApplicationToolFilter(a->applications.get()),
        .application_context = ApplicationPromptBlock(a->applications.get()),
        .perception = a->perception.get(),
        .transmission = a->transmission.get(),
        .persona = a->persona.get(),
        .skills_listing = a->skills != nullptr ? a->skills->ListingText() : std::string(),
        .hooks = a->hooks.get(),
        .events = a->event_bus.get(),
        .routing = a->routing.get(),
        .cfg = a->config.get(),
        .tool_outputs_dir = StatePath(*a, "tool_outputs"),
        .perception_outputs_dir = StatePath(*a, "perception_outputs"),
    });

    a->brain->SetMainChain(a->main_chain);
    brain::Brain* b = a->brain.get();
    a->live_brain.store(b);
    // A new or changed channel, model or route may mend a think that failed: no pause waits.
    if (a->llm != nullptr) a->llm->SetRoutingReloadedHook([b] { b->EndErrorPause(); });
    a->host_services->spawner = std::make_unique<BrainSpawner>(b);
    plugins::RegisterAgentControlBusHandlers(a->plugin_bus.get(), a->host_services->chains.get(),
                                             a->routing.get(), a->host_services->spawner.get());

    if (a->config->GetBool(ctx, "brain.main_paused", false)) b->SetMainPaused(true);
    b->RestorePersistedIdleStates(ctx);
    if (Status st = RestoreActiveSkills(*a, ctx); !st) a->log.Warn("app.skills.restore_active", {{"err", st.error()}});

    a->perception->SetRouteHandler(
        [b](const Context& c,
            const perception::IncomingMessage& m) -> Result<perception::RouteOutcome> {
          MAVREL_ASSIGN_OR_RETURN(auto routed, b->RoutePerception(c, m));
          return perception::RouteOutcome{.chain_id = routed.first, .routed = routed.second};
        });
    a->perception->SetMainHandler([b](const Context& c, const perception::IncomingMessage& m) {
      return b->IngestPerception(c, m);
    });

    // Agent-aware plug-ins get the runtime before the plug-in manager loads them.
    a->child_spawner = std::make_unique<BrainChildSpawner>(b);
    tools::Registry* registry = a->tools.get();
    plugins::InProcessRuntimeCapabilities caps{
        .skill_manager = [a](const Context& c, const nlohmann::json& args, const tools::ToolContext& tc) {
          return SkillManagerExecute(*a, c, args, tc);
        },
        .tool_executor = [registry](const Context& c, const std::string& name,
                                    const nlohmann::json& args,
                                    const tools::ToolContext& tc) -> Result<tools::ToolResult> {
          tools::Args call_args = args;
          tools::Tool::Outcome out = registry->Execute(c, name, call_args, tc);
          if (out.error) return Fail(*out.error);
          if (!out.result) return Fail("tool returned no result");
          return *out.result;
        }};
    for (const auto& plugin : a->pt_plugins) {
      if (auto* aware = dynamic_cast<plugins::RuntimeAgentAwarePlugin*>(plugin.get())) {
        aware->WireAgentRuntime(a->chains.get(), a->routing.get(), a->child_spawner.get(),
                                a->event_bus.get(), caps);
      }
    }

    if (tools::TerminalSessionTool* term = TerminalTool(*a->tools)) {
      term->SetCompletionNotifier(std::make_shared<brain::TerminalCompletionNotifier>(
          a->chains.get(), b, a->log.With("component", "terminal_notifier"),
          [registry] { return registry->KnownSecrets(); }));
    }
    tools::RegisterChainTools(*a->tools, b);

    if (Status st = a->plugin_manager->LoadEnabled(ctx); !st) {
      a->log.Warn("app.plugins.load_enabled", {{"err", st.error()}});
    }
    life->OnShutdown("brain", [a](const Context&) -> Status {
      if (a->llm != nullptr) a->llm->SetRoutingReloadedHook(nullptr);
      // What is still inside the brain (a chain tool's finish held by a hook, a tool result on
      // its way into the chain) ends here, while the hooks, the log and the database it uses
      // are still there. Threads that stay are left their services for the rest of the process.
      if (a->brain->Close() > 0) a->keep_on_exit = true;
      // No completion notice may reach the database after this, and no child outlives us.
      if (tools::TerminalSessionTool* term = TerminalTool(*a->tools)) term->Shutdown();
      return OK();
    });
    return OK();
  });
}

// The plug-in directory watcher, over the directories scanned at start-up.
void WatcherPhase(AppCore* a, lifecycle::Manager& lm) {
  lifecycle::Manager* life = &lm;
  lm.OnStartup("watcher", [a, life](const Context& ctx) -> Status {
    if (a->plugin_manager == nullptr) return OK();
    if (Status st = a->plugin_manager->StartWatcher(ctx, PluginDirs(a->boot.plugins_dir)); !st) {
      a->log.Warn("app.plugins.watcher", {{"err", st.error()}});
    }
    life->OnShutdown("watcher", [a](const Context&) -> Status {
      a->plugin_manager->StopWatcher();
      return OK();
    });
    return OK();
  });
}

}  // namespace

void RegisterServicePhases(AppCore& app, lifecycle::Manager& lm) {
  AppCore* a = &app;
  PersonaPhase(a, lm);
  LLMPhase(a, lm);
  ToolsPhase(a, lm);
  ContextPhase(a, lm);
  SkillsPhase(a, lm);
  PluginsPhase(a, lm);
  MemoryPhase(a, lm);
  ApplicationsPhase(a, lm);
  PerceptionPhase(a, lm);
  BrainPhase(a, lm);
  WatcherPhase(a, lm);
}

}  // namespace mavrel::app::internal
