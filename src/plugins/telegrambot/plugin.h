// The Telegram plug-in: connects the agent to one Telegram bot. It long-polls the Bot API for
// updates, turns each admitted update into an IncomingMessage for the perception hub, carries
// the agent's outbound messages to Telegram (SendMessage), and offers the tool
// "download_telegram_file".
//
// The host drives it through the in-process plug-in contract: Manifest, SetRuntimeConfig, Start,
// Stop, Wire and SetToolRegistry. Every method is safe for concurrent use; one mutex guards the
// plug-in's state, and no network call runs under it. The poll task is a thread owned by the
// plug-in: Stop cancels it and waits (bounded), the destructor joins it.
//
// Create with NewInProcess (the hubs and the registry keep shared references to the plug-in and
// its tool). The hubs and the registry handed in are not owned and must outlive the plug-in's
// registration with them.
#ifndef MAVREL_PLUGINS_TELEGRAMBOT_PLUGIN_H_
#define MAVREL_PLUGINS_TELEGRAMBOT_PLUGIN_H_

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "src/base/context.h"
#include "src/base/error.h"
#include "src/logging/logging.h"
#include "src/perception/perception_manager.h"
#include "src/perception/plugin_proxy.h"
#include "src/perception/transmission_manager.h"
#include "src/plugins/loop_task.h"
#include "src/plugins/runtime_plugin.h"
#include "src/plugins/telegrambot/api.h"
#include "src/plugins/telegrambot/update.h"
#include "src/tools/registry.h"
#include "src/tools/tool.h"

namespace mavrel::plugins::telegrambot {

inline constexpr char kPlatform[] = "telegram";
inline constexpr char kPluginID[] = "telegram-bot";
inline constexpr char kDownloadToolName[] = "download_telegram_file";
// Tries before an update that cannot be decoded is skipped (it comes back with every poll and
// would hold back every update behind it).
inline constexpr int kMaxUndecodableTries = 3;

// The plug-in's manifest (a fresh object on every call).
nlohmann::json Manifest();

// Seams for tests.
struct PluginOptions {
  // Waits `d` or until `ctx` is cancelled; false when cancelled. Default: ctx.WaitFor(d).
  std::function<bool(const Context& ctx, std::chrono::nanoseconds d)> sleep;
  // How long Stop waits for the poll task.
  std::chrono::milliseconds stop_timeout{5000};
};

class Plugin : public plugins::RuntimePTPlugin,
               public plugins::RuntimeToolAwarePlugin,
               public plugins::RuntimeConditionReportingPlugin,
               public perception::PTPluginProxy,
               public std::enable_shared_from_this<Plugin> {
 public:
  static std::shared_ptr<Plugin> NewInProcess(PluginOptions options = {});
  ~Plugin() override;
  Plugin(const Plugin&) = delete;
  Plugin& operator=(const Plugin&) = delete;

  // In-process plug-in contract.
  nlohmann::json Manifest() const override;
  void SetRuntimeConfig(const nlohmann::json& settings) override;
  Status Start(const Context& ctx) override;
  Status Stop(const Context& ctx) override;
  void Wire(perception::PerceptionManager* perception,
            perception::TransmissionManager* transmission) override;
  void SetToolRegistry(tools::Registry* registry) override;
  // Polls of the Bot API that keep failing.
  plugins::RuntimeCondition Condition() const override;

  // Messaging contract. Failures are reported inside the result, never as an error.
  std::string Platform() const override;
  Result<std::optional<perception::SendResult>> SendMessage(
      const Context& ctx, const perception::TransmissionTarget& target,
      const perception::UnifiedMessage& message) override;

  // Fetches a file by its Telegram file id into `save_dir` (default: the download directory,
  // one sub-directory per kind of file) under `file_name` (default: the Bot API's name).
  Result<std::string> DownloadFileByID(const Context& ctx, std::string_view file_id,
                                       std::string_view save_dir, std::string_view file_name);

  // Parses the stored settings into a configuration.
  Result<RuntimeConfig> BuildRuntimeConfig() const;

  // The next update id to ask for.
  int64_t offset() const;

 private:
  explicit Plugin(PluginOptions options);

  struct Snapshot {
    std::shared_ptr<TelegramClient> client;
    perception::PerceptionManager* perception = nullptr;
    bool started = false;
    RuntimeConfig cfg;
  };

  Snapshot TakeSnapshot() const;
  RuntimeConfig CurrentConfig() const;
  // Updates fetched with one bot token.
  struct Batch {
    std::string token;
    std::vector<nlohmann::json> updates;
  };

  Snapshot TakeSnapshotLocked() const;
  void RegisterManagersLocked();
  // Removes only this plug-in's entries, never those another plug-in made under the name since.
  void UnregisterManagersLocked();
  void StartPollingLocked();
  void PollLoop(const Context& ctx);
  Result<Batch> GetUpdates(const Context& ctx);
  // True when every update of the batch was handled (or skipped).
  bool ProcessUpdates(const Context& ctx, const Batch& batch);
  Status HandleUpdate(const Context& ctx, const TelegramUpdate& update);
  // `chat_id` 0: the update names no chat.
  bool Admit(const RuntimeConfig& cfg, int64_t update_id, int64_t chat_id);
  bool OffsetBelongsTo(const std::string& token) const;
  void AdvanceOffset(const std::string& token, int64_t next);
  // Makes the offset that of cfg's token: kept when the token is unchanged, else read from the
  // token's offset file (0 when there is none).
  void LoadOffsetLocked(const RuntimeConfig& cfg);
  Result<std::string> SendPart(const Context& ctx, const TelegramClient& client,
                               const std::string& chat_id, const perception::MessagePart& part,
                               const RuntimeConfig& cfg, const perception::UnifiedMessage& message);
  bool Sleep(const Context& ctx, std::chrono::nanoseconds d) const;
  // A poll that failed counts one more and keeps its error (token masked); `failure` null: the
  // polls work.
  void NotePoll(const Error* failure);

  const PluginOptions options_;
  const logging::Logger log_;

  mutable std::mutex mu_;
  nlohmann::json runtime_cfg_ = nlohmann::json::object();  // GUARDED_BY(mu_)
  RuntimeConfig cfg_;                                      // GUARDED_BY(mu_)
  std::shared_ptr<TelegramClient> client_;                 // GUARDED_BY(mu_)
  perception::PerceptionManager* perception_ = nullptr;    // GUARDED_BY(mu_)
  perception::TransmissionManager* transmission_ = nullptr;  // GUARDED_BY(mu_)
  // The refusal text when a download would write over one of the runtime's private files.
  std::optional<std::string> PrivateFileRefusal(const std::string& path);
  tools::Registry* tool_registry_ = nullptr;               // GUARDED_BY(mu_)
  bool started_ = false;                                   // GUARDED_BY(mu_)
  plugins::RuntimeCondition condition_;                    // GUARDED_BY(mu_)
  bool registered_ = false;                                // GUARDED_BY(mu_); with the hubs
  int64_t offset_ = 0;                                     // GUARDED_BY(mu_)
  std::string offset_token_;                               // GUARDED_BY(mu_); owner of offset_
  std::string offset_file_;                                // GUARDED_BY(mu_)
  std::map<int64_t, int> undecodable_tries_;               // GUARDED_BY(mu_)
  std::shared_ptr<LoopTask> poll_;                         // GUARDED_BY(mu_); the running task
  // Every poll thread started and not yet joined (a task that outlived a timed-out Stop stays
  // here until it ends); joined by the destructor.
  std::vector<std::shared_ptr<LoopTask>> tasks_;           // GUARDED_BY(mu_)
};

// The tool "download_telegram_file", bound to its plug-in.
class DownloadTelegramFileTool : public tools::Tool {
 public:
  explicit DownloadTelegramFileTool(std::weak_ptr<Plugin> plugin) : plugin_(std::move(plugin)) {}
  tools::ToolDefinition Definition() const override;
  Outcome Execute(const Context& ctx, const tools::Args& args,
                  const tools::ToolContext& tc) override;

 private:
  std::weak_ptr<Plugin> plugin_;
};

namespace internal {
// Setting conversions, exposed for tests.
int64_t ToInt(const nlohmann::json* value, int64_t fallback);
std::vector<std::string> StringSet(const nlohmann::json* value, bool normalize_username);
std::string NormalizeUsername(std::string_view name);
}  // namespace internal

}  // namespace mavrel::plugins::telegrambot

#endif  // MAVREL_PLUGINS_TELEGRAMBOT_PLUGIN_H_
