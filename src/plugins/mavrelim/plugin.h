// The MavrelIM plug-in: connects the agent to the MavrelIM service as the platform "mavrel-im".
// It keeps the service's event stream open through its client, binds clone and group
// conversations to child chains (and keeps those bindings in "state.json"), hands their
// messages to those chains and every other message to the main chain, sends the agent's replies
// (uploading local files first), and mirrors the agent's live activity as each bound
// conversation's status line.
//
// It reaches the runtime only through its in-process host (InProcessHost), built from what the
// application hands to WireAgentRuntime. Every method is safe for concurrent use; `mu_` guards
// the plug-in's fields and is never held during a call to the client, the host, a hub, the
// network or the file system. Lock order: lifecycle, state file, fields.
//
// The persisted "last_seq" is the highest sequence handled, raised to the highest the client
// has received: a restart resumes after it, so no handled message comes back as a new one. An
// event whose handling failed is not handled again.
#ifndef MAVREL_PLUGINS_MAVRELIM_PLUGIN_H_
#define MAVREL_PLUGINS_MAVRELIM_PLUGIN_H_

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "src/base/context.h"
#include "src/base/error.h"
#include "src/base/http_client.h"
#include "src/logging/logging.h"
#include "src/perception/message.h"
#include "src/perception/plugin_proxy.h"
#include "src/plugins/mavrelim/imsdk/client.h"
#include "src/plugins/runtime_plugin.h"
#include "src/spine/event.h"
#include "src/spine/eventbus.h"
#include "src/tools/tool.h"

namespace mavrel::plugins::mavrelim {

inline constexpr char kPlatform[] = "mavrel-im";
inline constexpr char kPluginID[] = "mavrel-im";
// A loopback address none of the runtime's own defaults takes (8000, 8787, 8790).
inline constexpr char kDefaultBaseURL[] = "http://127.0.0.1:8710";
inline constexpr char kDefaultStateDir[] = "~/.mavrel/plugins/mavrel-im";
inline constexpr char kDefaultDownloadDir[] = "~/.mavrel/plugins/mavrel-im/downloads";
// Timeline events waiting for the worker; the oldest go first when more arrive.
inline constexpr size_t kTimelineQueueLimit = 1000;
inline constexpr size_t kSeenNodesLimit = 10000;

// The MavrelIM client as the plug-in uses it.
class IMClient {
 public:
  virtual ~IMClient() = default;
  virtual Status Close() = 0;
  virtual Status Connect(const Context& ctx) = 0;
  virtual Result<imsdk::Conversation> GetConversation(const Context& ctx,
                                                      const std::string& conversation_id) = 0;
  virtual std::optional<imsdk::MavrelIdentity> GetMavrelIdentity() const = 0;
  virtual std::string GetRoutingKey(const std::string& conversation_id) const = 0;
  virtual std::optional<imsdk::MavrelIdentity> GetSelfIdentity(
      const std::string& conversation_id) const = 0;
  virtual uint64_t LastSeq() const = 0;
  virtual Status MarkRead(const Context& ctx, const std::string& conversation_id,
                          uint64_t message_id) = 0;
  virtual void On(const std::string& event_type, imsdk::EventHandler handler) = 0;
  virtual void SetReceiveObserver(imsdk::ReceiveObserver observer) = 0;
  virtual Result<imsdk::Message> SendRestMessage(const Context& ctx,
                                                 const std::string& conversation_id,
                                                 const imsdk::SendMessageRequest& req) = 0;
  virtual Status SendTyping(const Context& ctx, const std::string& conversation_id) = 0;
  virtual void SetLastSeq(uint64_t seq) = 0;
  virtual Status UpdateConversationStatus(const Context& ctx, const std::string& conversation_id,
                                          const imsdk::ConversationStatusUpdate& update) = 0;
  virtual Result<imsdk::UploadedFile> UploadFile(const Context& ctx, const std::string& path,
                                                 const std::string& mime_type) = 0;
};

// IMClient over MavrelClient.
std::shared_ptr<IMClient> NewIMClient(const std::string& base_url, const std::string& token,
                                      imsdk::ClientOptions options = {});

struct ChildChainResult {
  std::string chain_id;
  std::optional<std::string> purpose;
  std::string routing_key;
  bool created = false;
};

// The agent runtime as the plug-in uses it.
class HostRuntime {
 public:
  virtual ~HostRuntime() = default;
  virtual Result<ChildChainResult> CreateChildChain(const Context& ctx, const std::string& purpose,
                                                    const std::string& routing_key) = 0;
  virtual Status EmitPerception(const Context& ctx, perception::IncomingMessage message) = 0;
  virtual Result<tools::ToolResult> ExecuteTool(const Context& ctx, const std::string& name,
                                                const nlohmann::json& args,
                                                tools::ToolContext tool_ctx) = 0;
  virtual void Log(const Context& ctx, std::string_view level, std::string_view message,
                   const nlohmann::json& fields) = 0;
  virtual Result<tools::ToolResult> MutateSkill(const Context& ctx, const std::string& action,
                                                const std::string& names,
                                                const std::string& routing_key) = 0;
  virtual Status PublishEvent(const Context& ctx, const std::string& type,
                              const nlohmann::json& data) = 0;
  virtual Status RoutePerception(const Context& ctx, perception::IncomingMessage message,
                                 const std::string& chain_id) = 0;
  virtual Result<std::string> SubscribeAgentEvents(const Context& ctx, const std::string& pattern,
                                                   spine::Handler handler) = 0;
  virtual void UnsubscribeAgentEvents(const Context& ctx, const std::string& id) = 0;
};

// The host over the runtime's services. None is owned; each may be null (the operations that
// need it then refuse with a "mavrel-im: " error).
class InProcessHost : public HostRuntime {
 public:
  InProcessHost(context::ChainManager* chains, spine::RoutingTable* routing,
                ChildChainSpawner* spawner, spine::EventBus* events,
                InProcessRuntimeCapabilities capabilities, logging::Logger log);

  void SetPerception(perception::PerceptionManager* perception);

  Result<ChildChainResult> CreateChildChain(const Context& ctx, const std::string& purpose,
                                            const std::string& routing_key) override;
  Status EmitPerception(const Context& ctx, perception::IncomingMessage message) override;
  Result<tools::ToolResult> ExecuteTool(const Context& ctx, const std::string& name,
                                        const nlohmann::json& args,
                                        tools::ToolContext tool_ctx) override;
  void Log(const Context& ctx, std::string_view level, std::string_view message,
           const nlohmann::json& fields) override;
  Result<tools::ToolResult> MutateSkill(const Context& ctx, const std::string& action,
                                        const std::string& names,
                                        const std::string& routing_key) override;
  Status PublishEvent(const Context& ctx, const std::string& type,
                      const nlohmann::json& data) override;
  Status RoutePerception(const Context& ctx, perception::IncomingMessage message,
                         const std::string& chain_id) override;
  Result<std::string> SubscribeAgentEvents(const Context& ctx, const std::string& pattern,
                                           spine::Handler handler) override;
  void UnsubscribeAgentEvents(const Context& ctx, const std::string& id) override;

 private:
  // The live child chain bound to the key, if any; stale keys are deleted.
  Result<std::optional<ChildChainResult>> ResolveChild(const Context& ctx, const std::string& key);

  std::mutex mu_;  // the whole of CreateChildChain; the subscription table
  std::shared_mutex perception_mu_;
  context::ChainManager* const chains_;
  spine::RoutingTable* const routing_;
  ChildChainSpawner* const spawner_;
  spine::EventBus* const events_;
  const InProcessRuntimeCapabilities capabilities_;
  perception::PerceptionManager* perception_ = nullptr;  // GUARDED_BY(perception_mu_)
  const logging::Logger log_;
  uint64_t next_sub_id_ = 0;                                    // GUARDED_BY(mu_)
  std::map<std::string, spine::UnsubscribeFunc> subscriptions_;  // GUARDED_BY(mu_)
};

struct PluginConfig {
  std::string base_url;
  std::string token;
  std::string state_dir;
  std::string download_dir;
  bool mirror_timeline = true;
  bool mirror_thinking = true;
  bool mirror_tool_calls = true;
  bool mirror_tool_results = true;
};

struct ConversationBinding {
  std::string conversation_id;
  std::string routing_key;
  std::string chain_id;
  std::string purpose;
};

struct PluginOptions {
  // Client factory; default: NewIMClient.
  std::function<std::shared_ptr<IMClient>(const std::string& base_url, const std::string& token)>
      new_client;
  // Waits between connection attempts; false when `ctx` ended. Default: ctx.WaitFor(d).
  std::function<bool(const Context& ctx, std::chrono::nanoseconds d)> sleep;
  // Largest inbound media file fetched.
  int64_t max_download_bytes = int64_t{256} << 20;
  // Called by the timeline worker after each event it took (for tests and benchmarks).
  std::function<void()> on_timeline_event_done;
};

class Plugin : public RuntimePTPlugin,
               public RuntimeAgentAwarePlugin,
               public perception::PTPluginProxy,
               public std::enable_shared_from_this<Plugin> {
 public:
  static std::shared_ptr<Plugin> NewInProcess(PluginOptions options = {});
  ~Plugin() override;
  Plugin(const Plugin&) = delete;
  Plugin& operator=(const Plugin&) = delete;

  nlohmann::json Manifest() const override;
  void SetRuntimeConfig(const nlohmann::json& settings) override;
  Status Start(const Context& ctx) override;
  Status Stop(const Context& ctx) override;
  void Wire(perception::PerceptionManager* perception,
            perception::TransmissionManager* transmission) override;
  void WireAgentRuntime(context::ChainManager* chains, spine::RoutingTable* routing,
                        ChildChainSpawner* spawner, spine::EventBus* events,
                        InProcessRuntimeCapabilities capabilities) override;

  std::string Platform() const override { return kPlatform; }
  Result<std::optional<perception::SendResult>> SendMessage(
      const Context& ctx, const perception::TransmissionTarget& target,
      const perception::UnifiedMessage& message) override;
  Status SendTyping(const Context& ctx, const perception::TransmissionTarget& target);

  // For tests: replaces the host (the in-process one is made by WireAgentRuntime).
  void TEST_SetHost(std::shared_ptr<HostRuntime> host);
  PluginConfig config() const;
  std::map<std::string, ConversationBinding> bindings() const;
  uint64_t last_seq() const;
  std::string state_path() const;
  // Queues one spine event for the timeline worker, as the agent-event subscription does.
  void EnqueueTimelineEvent(spine::Event event);

 private:
  explicit Plugin(PluginOptions options);

  std::shared_ptr<HostRuntime> Host() const;
  std::shared_ptr<IMClient> Client() const;
  void LogEvent(std::string_view level, std::string_view key, nlohmann::json fields) const;

  // Life cycle.
  Status Load(const Context& ctx, const nlohmann::json& settings);
  Status Unload(const Context& ctx);
  Status Configure(const nlohmann::json& settings);
  void RegisterManagers();
  void UnregisterManagers();
  void StartClient(const Context& ctx);
  Status StopClient();
  void ConnectWithRetry(const Context& ctx, std::shared_ptr<IMClient> client);
  Status WriteState();

  // Sequence bookkeeping.
  void OnEventReceived(const imsdk::EventEnvelope& ev, size_t handlers);
  // The event was handled (or ignored for good): the mark rises to it, or to the client's
  // higher one, and is written.
  void PersistLastSeq(uint64_t seq);

  // Inbound.
  void RegisterIMHandlers(IMClient& client);
  void HandleConnected(const Context& ctx, const imsdk::EventEnvelope& ev);
  void HandleChainBind(const Context& ctx, const imsdk::EventEnvelope& ev);
  void HandleIncomingMessage(const Context& ctx, const imsdk::EventEnvelope& ev);
  void HandleTyping(const imsdk::EventEnvelope& ev);
  void HandleReadSync(const imsdk::EventEnvelope& ev);
  void HandleSkillCommand(const Context& ctx, const imsdk::EventEnvelope& ev,
                          const std::string& action);
  void HandlePlatformBinding(const Context& ctx, const imsdk::EventEnvelope& ev);
  Result<ConversationBinding> EnsureBinding(const Context& ctx, const std::string& conversation_id,
                                            const std::string& purpose,
                                            const std::string& routing_key);
  Status RestoreBindings(const Context& ctx);
  std::optional<ConversationBinding> BindingFor(const std::string& conversation_id) const;
  void SetActiveConversation(const std::string& chain_id, const std::string& conversation_id);
  int64_t ResolveConversationType(const Context& ctx, IMClient& client,
                                  const std::string& conversation_id);
  perception::IncomingMessage IncomingPayload(IMClient& client, const imsdk::Message& m);
  void AttachDownloadedFiles(const Context& ctx, perception::IncomingMessage* msg,
                             const imsdk::Message& m);
  Status DownloadMediaURL(const Context& ctx, const std::string& url, const std::string& path);
  void PublishEvent(const std::string& type, const nlohmann::json& data);

  // Sending.
  Result<std::optional<imsdk::SendMessageRequest>> RequestFromPart(
      const Context& ctx, IMClient& client, const perception::MessagePart& part,
      std::optional<uint64_t> reply_to);

  // Timeline.
  Status UpdateAgentSubscription(const Context& ctx);
  void StartTimelineWorker();
  void TimelineWorker(const Context& ctx);
  void ProcessTimelineEvent(const Context& ctx, const spine::Event& event);

  const PluginOptions options_;
  const logging::Logger log_;
  std::unique_ptr<HttpClient> http_;  // media downloads

  mutable std::shared_mutex mu_;
  std::mutex lifecycle_mu_;
  std::mutex state_mu_;

  std::shared_ptr<HostRuntime> host_;                        // GUARDED_BY(mu_)
  std::shared_ptr<InProcessHost> in_process_host_;           // GUARDED_BY(mu_)
  PluginConfig config_;                                      // GUARDED_BY(mu_)
  nlohmann::json runtime_cfg_ = nlohmann::json::object();    // GUARDED_BY(mu_)
  std::shared_ptr<IMClient> client_;                         // GUARDED_BY(mu_)
  perception::PerceptionManager* perception_ = nullptr;      // GUARDED_BY(mu_)
  perception::TransmissionManager* transmission_ = nullptr;  // GUARDED_BY(mu_)
  std::map<std::string, ConversationBinding> bindings_;      // GUARDED_BY(mu_)
  std::map<std::string, std::string> active_conversation_;   // GUARDED_BY(mu_)
  std::map<std::string, int64_t> conversation_types_;        // GUARDED_BY(mu_)
  uint64_t self_actor_id_ = 0;                               // GUARDED_BY(mu_)
  uint64_t last_seq_ = 0;                                    // GUARDED_BY(mu_)
  std::string state_path_;                                   // GUARDED_BY(mu_)
  bool started_ = false;                                     // GUARDED_BY(mu_)
  std::string agent_subscription_;                           // GUARDED_BY(mu_)
  std::set<std::string> seen_nodes_;                         // GUARDED_BY(mu_)

  // The connect task and the timeline worker, each with its own stop handle.
  struct Task {
    CancelFunc cancel;
    std::thread thread;
  };
  std::shared_ptr<Task> connect_task_;   // GUARDED_BY(mu_)
  std::shared_ptr<Task> timeline_task_;  // GUARDED_BY(mu_)
  std::vector<std::shared_ptr<Task>> finished_tasks_;  // GUARDED_BY(mu_); joined later

  std::mutex timeline_mu_;
  std::condition_variable timeline_cv_;
  std::deque<spine::Event> timeline_queue_;  // GUARDED_BY(timeline_mu_)
  bool timeline_signal_ = false;             // GUARDED_BY(timeline_mu_)
};

namespace internal {
// Exposed for tests.
std::string StringValue(const nlohmann::json* v);
std::string StringConfig(const nlohmann::json& settings, const char* key, std::string_view def);
bool BoolConfig(const nlohmann::json& settings, const char* key, bool def);
int64_t Int64Value(const nlohmann::json* v);
nlohmann::json MapValue(const nlohmann::json* v);
std::string NormalizeRoutingKey(std::string_view key);
Result<std::string> NormalizeStateDir(std::string_view raw);
Result<std::string> NormalizeMavrelPath(std::string_view raw, std::string_view def);
bool IsLegacyStateDir(std::string_view raw);
std::vector<std::string> LegacyStateCandidates(std::string_view raw, const std::string& state_dir);
// The part of a message and its kind text.
std::pair<perception::MessagePart, std::string> IncomingPart(const imsdk::Message& m);
std::string SanitizePathComponent(std::string_view s);
std::string SanitizeExtension(std::string_view s);
Result<std::string> BuildDownloadPath(const std::string& dir, const std::string& conversation_id,
                                      const std::string& kind, const std::string& file_name,
                                      uint64_t message_id, const std::string& url);
std::string SafeURLForLog(std::string_view url);
std::string MaskSecret(std::string_view s);
std::string TargetID(const perception::TransmissionTarget& target);

std::optional<imsdk::ConversationStatusUpdate> RenderTimelineStatus(const std::string& node_type,
                                                                    const nlohmann::json& content,
                                                                    const PluginConfig& cfg);
std::string SummarizeToolArguments(const nlohmann::json& args);
std::string CompactStatusValue(const nlohmann::json& v, size_t limit);
std::string CompactStatusText(std::string_view s, size_t limit);
}  // namespace internal

}  // namespace mavrel::plugins::mavrelim

#endif  // MAVREL_PLUGINS_MAVRELIM_PLUGIN_H_
