// The services the application owns, shared by the start-up phases. Used only inside the app
// package and its tests.
#ifndef MAVREL_APP_APPLICATION_INTERNAL_H_
#define MAVREL_APP_APPLICATION_INTERNAL_H_

#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "src/base/context.h"
#include "src/base/private_files.h"
#include "src/base/task.h"
#include "src/config/bootstrap.h"
#include "src/hook/dispatcher.h"
#include "src/mcpadapter/adapter.h"
#include "src/logging/logging.h"
#include "src/models/chain.h"
#include "src/models/persona.h"
#include "src/plugins/runtime_plugin.h"

namespace mavrel {
namespace brain {
class Brain;
class ThinkModel;
}  // namespace brain
namespace config {
class Manager;
}
namespace context {
class ChainManager;
class Completer;
class CompressorChainStore;
class CompressorSettings;
class ContextBuilder;
class ContextCompressor;
class ImportanceAssessor;
class NodeCache;
}  // namespace context
namespace llm {
class LLMManager;
class SettingsReader;
}  // namespace llm
namespace applications {
class Manager;
struct RuntimeConfig;
}
namespace memory {
class EmbeddingService;
class MemorySystem;
}  // namespace memory
namespace vectorstore {
class MilvusVectorStore;
class VectorStore;
}  // namespace vectorstore
namespace perception {
class PerceptionManager;
class PerceptionRouter;
class SensorySink;
class TransmissionManager;
class UserResolver;
}  // namespace perception
namespace persona {
class Manager;
}
namespace pluginbus {
class Server;
}
namespace plugins {
class Manager;
}
namespace tools {
class ChainNodeReader;
struct SkillsChainStateView;
struct ToolResult;
struct ToolContext;
class MessageSender;
class PersonaStore;
class Registry;
struct TerminalSessionConfig;
}  // namespace tools
namespace db {
class Database;
}
namespace hook {
class Dispatcher;
class Loader;
}  // namespace hook
namespace lifecycle {
class Manager;
}
namespace secret {
class Cipher;
}
namespace skills {
class Registry;
}
namespace spine {
class EventBus;
class RoutingTable;
}  // namespace spine
}  // namespace mavrel

namespace mavrel {
class HttpRouter;
class HttpServer;
namespace handlers {
class RuntimeConfigApplier;
}
}  // namespace mavrel

namespace mavrel::app {
class Application;
class StoreWatch;
}

namespace mavrel::app::internal {

struct PluginHostServices;
class APIAuth;
class APIAuthHolder;

// Fields are filled by the phase that builds them; they stay empty until then. Members are
// declared in dependency order, so destruction runs from the last service to the database.
struct AppCore {
  explicit AppCore(config::Bootstrap bootstrap);
  ~AppCore();

  config::Bootstrap boot;
  logging::Logger log;
  // In-process messaging plug-ins, in registration order; filled before Run, read by phases.
  std::vector<std::shared_ptr<plugins::RuntimePTPlugin>> pt_plugins;
  // The files no tool opens for the model (built with the tools, shared with the transmission
  // hub and the application installer).
  std::shared_ptr<const PrivateFiles> private_files;
  Context run_ctx;  // cancelled by Run before the shutdown steps
  // Done once start-up has completed and "app.started" is logged, or once the run ends: what a
  // background task started by a phase waits for before it reports on its own. Unset where
  // phases run without Run (tests of single phases).
  std::optional<Context> started;
  CancelFunc mark_started;

  std::unique_ptr<db::Database> db;
  // Probes a PostgreSQL store for the health answers; stops before the database closes.
  std::unique_ptr<StoreWatch> store_watch;
  models::Chain main_chain;
  models::PersonaVersion persona_version;
  std::unique_ptr<spine::EventBus> event_bus;
  std::unique_ptr<spine::RoutingTable> routing;
  std::unique_ptr<secret::Cipher> cipher;
  std::unique_ptr<config::Manager> config;
  std::unique_ptr<hook::Dispatcher> hooks;
  std::unique_ptr<hook::Loader> hook_loader;  // its poll task stops before the dispatcher goes
  std::unique_ptr<persona::Manager> persona;
  std::unique_ptr<llm::SettingsReader> llm_settings;
  std::unique_ptr<llm::LLMManager> llm;
  std::shared_ptr<context::NodeCache> node_cache;
  std::unique_ptr<context::ChainManager> chains;
  std::unique_ptr<context::ContextBuilder> builder;
  std::unique_ptr<context::Completer> completer;
  std::unique_ptr<context::CompressorChainStore> compressor_chains;
  std::unique_ptr<context::CompressorSettings> compressor_settings;
  std::unique_ptr<context::ContextCompressor> compressor;
  std::unique_ptr<context::ImportanceAssessor> assessor;
  std::unique_ptr<skills::Registry> skills;
  std::unique_ptr<PluginHostServices> host_services;  // outlives the bus that calls into it
  std::unique_ptr<pluginbus::Server> plugin_bus;
  std::unique_ptr<plugins::Manager> plugin_manager;
  // Owns the users and the sensory buffer that perception and the brain use.
  std::unique_ptr<memory::MemorySystem> memory;
  std::unique_ptr<perception::UserResolver> user_resolver;
  std::unique_ptr<perception::SensorySink> sensory_sink;
  std::unique_ptr<perception::PerceptionRouter> router;
  std::unique_ptr<perception::PerceptionManager> perception;
  std::unique_ptr<perception::TransmissionManager> transmission;
  // The tool registry holds tools that use the two adapters below, so it is declared after
  // them and destroyed before them.
  std::unique_ptr<tools::MessageSender> message_sender;
  std::unique_ptr<tools::PersonaStore> persona_store;
  std::unique_ptr<tools::ChainNodeReader> node_reader;  // recall_memory's view of the chains
  std::unique_ptr<tools::Registry> tools;
  // The application manager (phase "applications") unregisters its instances' tools when it
  // goes, so it comes after the registry; the brain calls into it, so it comes before the
  // brain. The embedder it searches with is kept here, and its chain-close tasks go first.
  std::shared_ptr<memory::EmbeddingService> application_embed;
  std::unique_ptr<applications::Manager> applications;
  std::unique_ptr<TaskGroup> application_tasks;
  // MCP servers (phase "plugins"), replaced by a reload; the "mcp" hook runner takes the
  // adapter of the moment under the lock. Declared after the registry, whose MCP tools share
  // ownership of the adapter they came from.
  std::mutex mcp_mu;
  std::shared_ptr<mcpadapter::Adapter> mcp_adapter;  // GUARDED_BY(mcp_mu)
  mcpadapter::AdapterOptions mcp_options;
  // The brain uses nearly every service above; it is destroyed first.
  std::unique_ptr<brain::ThinkModel> think_model;
  std::unique_ptr<brain::Brain> brain;
  // The brain once it is built, for the skill glue that bus connections call at any time.
  std::atomic<brain::Brain*> live_brain{nullptr};
  // Serialises the writers of the persisted active skills.
  std::mutex skill_persist_mu;
  // The brain as agent-aware plug-ins see it (phase "brain").
  std::unique_ptr<plugins::ChildChainSpawner> child_spawner;

  // The control API: the live token (set from the bootstrap here, from the database in phase
  // "config"), the lock that serialises its writers with run-time reconfiguration, and the
  // server of phase "api", declared last so that it goes first.
  std::mutex runtime_mu;
  // Guards boot.api_auth_token once the API serves: regenerating writes it while status
  // requests read it.
  std::mutex boot_token_mu;
  // Set when shutdown begins, before runtime_mu is taken: no setting is applied afterwards.
  std::atomic<bool> stopping{false};
  // Set when threads stayed in brain code past the brain's close: the services they use are
  // never freed (the process is on its way out).
  bool keep_on_exit = false;
  // The application itself, as the settings route reaches it (null in tests of single phases).
  handlers::RuntimeConfigApplier* config_applier = nullptr;
  std::shared_ptr<APIAuthHolder> api_token;
  std::unique_ptr<APIAuth> api_auth;
  std::unique_ptr<HttpRouter> api_router;
  std::unique_ptr<HttpServer> api_server;
  std::unique_ptr<TaskGroup> api_tasks;  // "api.listen"; goes before the server it starts
};

// The terminal tool's settings from the six "tools.terminal." settings (seconds as durations).
tools::TerminalSessionConfig TerminalConfig(const Context& ctx, config::Manager& cfg);
// Gives the registry's "terminal" tool, when it is the terminal session tool, a fresh
// TerminalConfig; running sessions keep running. Called for every changed "tools.terminal."
// setting.
void ApplyTerminalConfig(const Context& ctx, tools::Registry& registry, config::Manager& cfg);

// The application manager's switchable settings from the five "applications." settings
// (seconds as durations); handed to its ApplyRuntimeConfig when one of them changes.
applications::RuntimeConfig ApplicationRuntimeConfig(const Context& ctx, config::Manager& cfg);

// Settings an earlier version stored in the settings table under a plug-in's prefix
// ("http_api.auth_token") were never read: the plug-in reads its own configuration. Each one
// that its schema takes, for a setting the plug-in's configuration still holds at its default,
// is moved there (and its row removed), so the value the operator saved takes effect; the
// others stay as they are, unread. Runs in the phase "plugins", before any plug-in starts.
void MoveStoredPluginSettings(const Context& ctx, config::Manager& cfg, plugins::Manager& pm,
                              const logging::Logger& log);

// The plug-in directories of the bootstrap: plugins_dir split at ",", empty pieces dropped;
// "plugins/builtin" when nothing is left.
std::vector<std::string> PluginDirs(const std::string& setting);

// The runners of "agent" hooks (a model's decision) and "mcp" hooks (an MCP tool's decision).
// Each finds the gateway or the adapter at call time and allows while there is none.
hook::HookRunner AgentHookRunner(AppCore* a);
hook::HookRunner MCPHookRunner(AppCore* a);

// MCP servers: those of "mcp.servers_json" first, then those of the plug-in directories (less
// the servers of plug-ins held disabled), de-duplicated by trimmed id, the first winning.
Result<std::vector<mcpadapter::ServerConfig>> MCPServers(AppCore& a, const Context& ctx);
std::vector<mcpadapter::ServerConfig> DedupeMCPServers(std::vector<mcpadapter::ServerConfig> servers);
std::shared_ptr<mcpadapter::Adapter> CurrentMCPAdapter(AppCore& a);
// Phase "plugins": starts the servers when "mcp.enabled" holds and the list is not empty.
Status StartMCPAdapter(AppCore& a, const Context& ctx);
// For a changed "mcp.enabled" or "mcp.servers_json": a bad list leaves the running adapter;
// otherwise the old one is taken out of service (it closes once the calls under way on it have
// ended) and a new one started (kept even when Start reports errors).
Status ReloadMCPAdapter(AppCore& a, const Context& ctx);
// Unregisters the adapter's tools, stops its servers and forgets it.
void StopMCPAdapter(AppCore& a);

// The skill glue. Each finds the brain at call time ("brain unavailable" or nothing without
// one); a chain id that is empty or no UUID means the main chain where a chain is needed.
std::optional<tools::SkillsChainStateView> SkillStateView(AppCore& a, const std::string& chain_id);
Result<std::string> SkillForkRun(AppCore& a, const Context& ctx, const std::string& chain_id,
                                 const std::string& skill_name, const std::string& purpose,
                                 const std::string& content, const nlohmann::json& metadata);
// manage_skill through the registry for plug-ins; an activate or deactivate also persists the
// chain's active skills.
Result<tools::ToolResult> SkillManagerExecute(AppCore& a, const Context& ctx, const nlohmann::json& args,
                                              const tools::ToolContext& tc);
Result<std::vector<std::string>> ActiveSkillNames(AppCore& a, const std::string& chain_id);
// "skill.active_chain_skills" as chain id -> skill names.
std::map<std::string, std::vector<std::string>> ActiveSkillStateMap(AppCore& a, const Context& ctx);
// Writes the chain's active skill names, sorted, under its canonical id (the key goes when
// there are none).
Status PersistPluginSkillState(AppCore& a, const Context& ctx, const std::string& chain_id);
// Replaces every chain's active skills with the persisted ones, rendered anew.
Status RestoreActiveSkills(AppCore& a, const Context& ctx);

// The memory back ends after a change of their settings: builds the configured vector store,
// prepares it and hands it to the memory facade, then rebuilds the application search over
// the new embedding settings. The old store closes when its last user lets go.
Status ReloadMemoryBackends(AppCore& a, const Context& ctx);
// The application search index over the current embedding settings and search back end.
Status ReloadApplicationSearchWithEmbedding(AppCore& a, const Context& ctx);
// The same with the embedder the index is to use (none: text ranking only). Nothing without an
// application manager. The manager keeps its previous index when this fails.
Status ReloadApplicationSearchWithEmbedding(AppCore& a, const Context& ctx,
                                            std::shared_ptr<memory::EmbeddingService> embed);

// The vector store of the configured back end (none: memory works without vectors) and a new
// embedding service.
struct VectorBackend {
  std::shared_ptr<vectorstore::VectorStore> store;
  std::shared_ptr<memory::EmbeddingService> embed;
};
// "vector_store.backend" as stored, else the bootstrap's, else the registered default: exactly
// "milvus" (trimmed) picks the vector database, anything else the in-process store, whose index
// lives under the data directory when there is one.
VectorBackend BuildVectorBackend(AppCore& a, const Context& ctx);
// The memory instance of the vector-database store from the "memory.milvus." settings, or
// nullptr when no address is configured (neither the setting nor the bootstrap's). Nothing is
// connected.
std::shared_ptr<vectorstore::MilvusVectorStore> NewMilvusVectorStore(AppCore& a, const Context& ctx, int dim);
// Connects the store, ensures its collections and starts its synchronisation with the
// database, then records it as the active back end. An in-process store that follows a run on
// the vector database first copies the memories kept there into the database (unless
// `imported` says the caller did) and is rebuilt from the database. Nothing without a store.
Status PrepareVectorBackend(AppCore& a, const Context& ctx, vectorstore::VectorStore* store,
                            memory::EmbeddingService* embed, bool imported);
// The store of the application search: a vector-database store when
// "applications.search.backend" is "milvus" in any case and an address is configured, else
// none (the built-in index). Not connected.
std::shared_ptr<vectorstore::VectorStore> BuildApplicationVectorBackend(AppCore& a, const Context& ctx);
// "<embedding base>|<model>|<dimension>", stored with each application index row.
std::string ApplicationEmbeddingKey(const Context& ctx, config::Manager& cfg);

// Run-time reconfiguration. ApplyConfigChange applies the just-stored setting `key` to the one
// service it concerns, under runtime_mu: the brain's module switches first, then the first
// matching row (brain run, pause, idle states, loop intervals, disabled tools, terminal,
// multimodal purpose, MCP servers, applications, memory back ends, spine, active skills); any
// other key changes nothing. Once BeginShutdown ran it changes nothing and fails with
// kRuntimeShuttingDown. Services replaced here are shared, so calls under way finish on the old.
inline const Error kRuntimeShuttingDown{"runtime is shutting down"};
Status ApplyConfigChange(AppCore& a, const Context& ctx, std::string_view key);
// "brain.enabled": true stops and starts the brain again (also when it runs), false stops it.
Status ApplyBrainEnabled(AppCore& a, const Context& ctx);
// A new multimodal tool over the gateway with the purpose of "tools.multimodal.purpose".
void ReloadMultimodalTool(AppCore& a, const Context& ctx);
// The two spine back ends accept only "in-process" (or empty); another value is stored back as
// "in-process" and refused with "<key> only supports in-process at runtime".
Status ApplySpineConfig(AppCore& a, const Context& ctx, std::string_view key);
// Marks the application stopping, then waits for a change under way to finish.
void BeginShutdown(AppCore& a);
// The services of a built application, for the package's tests.
AppCore& CoreOf(Application& app);

// Registers the phases "database", "seed", "redis", "spine" and "config".
void RegisterCorePhases(AppCore& app, lifecycle::Manager& lm);
// Registers the phases from "persona" on, in phase order, for the services that exist.
void RegisterServicePhases(AppCore& app, lifecycle::Manager& lm);

}  // namespace mavrel::app::internal

#endif  // MAVREL_APP_APPLICATION_INTERNAL_H_
