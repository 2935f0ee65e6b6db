// The WeChat plug-in: connects the agent to one WeChat bot account through the iLink bot HTTP
// API. It logs the bot in by QR code (pushed to a chat on another, already connected platform),
// long-polls "getupdates" with a cursor, turns every received message into an IncomingMessage
// for the perception hub (received media are fetched from the media CDN and decrypted into a
// private temporary directory), and carries the agent's replies, images and files back
// (SendMessage), uploading media encrypted to the CDN. Its login state (bot token, cursor, one
// context token per peer) lives in "state.json" in the state directory, so that a restart
// resumes without a new login.
//
// The host drives it through the in-process plug-in contract: Manifest, SetRuntimeConfig,
// Start, Stop and Wire. Every method is safe for concurrent use; one mutex guards the plug-in's
// state and no network call or wait runs under it. The main loop is a thread owned by the
// plug-in: Stop cancels it and waits (bounded), the destructor joins it.
//
// Create with NewInProcess (the hubs keep shared references to the plug-in). The hubs handed in
// are not owned and must outlive the plug-in's registration with them.
#ifndef MAVREL_PLUGINS_WECHAT_PLUGIN_H_
#define MAVREL_PLUGINS_WECHAT_PLUGIN_H_

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "src/base/clock.h"
#include "src/base/context.h"
#include "src/base/error.h"
#include "src/base/http_client.h"
#include "src/logging/logging.h"
#include "src/perception/perception_manager.h"
#include "src/perception/plugin_proxy.h"
#include "src/perception/transmission_manager.h"
#include "src/plugins/loop_task.h"
#include "src/plugins/runtime_plugin.h"
#include "src/plugins/wechat/wire.h"

namespace mavrel::plugins::wechat {

inline constexpr char kPlatform[] = "wechat";
inline constexpr char kPluginID[] = "wechat";
inline constexpr char kDefaultAPIBase[] = "https://ilinkai.weixin.qq.com";
// The media CDN is fixed by the platform, not configurable.
inline constexpr char kCDNOrigin[] = "https://novac2c.cdn.weixin.qq.com";
inline constexpr char kDefaultStateDir[] = "./data/wechat";
inline constexpr char kStateFile[] = "state.json";
inline constexpr char kQRJSONFile[] = "bind_qr.json";
inline constexpr char kQRPNGFile[] = "bind_qr.png";
// What replaces the bot token wherever a text could carry it.
inline constexpr char kTokenMask[] = "<bot-token>";

// Bounds on what is read into memory.
inline constexpr size_t kMaxAPIAnswerBytes = 8u << 20;
inline constexpr size_t kMaxMediaBytes = 64u << 20;
inline constexpr size_t kMaxStateFileBytes = 8u << 20;
// The most peers' context tokens HeldSecrets names (the newest).
inline constexpr size_t kMaxHeldPeerTokens = 64;

// The active configuration, built from the settings map at Start.
struct RuntimeConfig {
  std::string bot_token;  // secret: never logged
  std::string api_base = kDefaultAPIBase;
  std::string state_dir = kDefaultStateDir;
  std::chrono::seconds request_timeout{60};
  int64_t poll_timeout_sec = 35;
  std::chrono::seconds retry_base{1};
  std::chrono::seconds retry_max{30};
  bool auto_login = true;
  std::string qr_notify_platform = "feishu";
  std::string qr_notify_chat_id;
  std::string channel_version = "1.0.3";
  std::string bot_type = "3";
};

// The plug-in's manifest (a fresh object on every call).
nlohmann::json Manifest();

// Builds the configuration from a settings map; never fails.
RuntimeConfig BuildRuntimeConfig(const nlohmann::json& settings);

// Seams for tests.
struct PluginOptions {
  // Waits `d` or until `ctx` is cancelled; false when cancelled. Default: ctx.WaitFor(d).
  std::function<bool(const Context& ctx, std::chrono::nanoseconds d)> sleep;
  // Origin of the media CDN ("scheme://host[:port]").
  std::string cdn_origin = kCDNOrigin;
  // How long Stop waits for the main loop.
  std::chrono::milliseconds stop_timeout{5000};
  // Time of the login deadline, the state file's stamp and of media names. Not owned.
  Clock* clock = Clock::Real();
  // The largest state file read or written; a save past it drops the oldest peers' tokens.
  size_t max_state_bytes = kMaxStateFileBytes;
};

// Result of one upload to the CDN.
struct UploadedFileInfo {
  std::string download_param;
  std::string aes_key;  // Base64 of the key's hexadecimal text, as media items carry it
  int64_t encrypted_size = 0;
  std::string md5;
  int64_t original_size = 0;
  std::string file_name;
};

class Plugin : public plugins::RuntimePTPlugin,
               public plugins::RuntimeSecretHoldingPlugin,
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

  // The bot token and the peers' context tokens; the state file and its temporary copy.
  std::vector<std::string> HeldSecrets() const override;
  std::vector<std::string> SecretFiles() const override;
  // Waiting for a QR login, a login that keeps failing, or polls that keep failing.
  plugins::RuntimeCondition Condition() const override;

  // Messaging contract. Failures are reported inside the result, never as an error.
  std::string Platform() const override;
  Result<std::optional<perception::SendResult>> SendMessage(
      const Context& ctx, const perception::TransmissionTarget& target,
      const perception::UnifiedMessage& message) override;

  // Inspection.
  RuntimeConfig CurrentConfig() const;
  std::string CurrentToken() const;
  std::string UpdatesCursor() const;
  std::map<std::string, std::string> ContextTokens() const;

  // Turns one received message into a perception (exposed for tests and the benchmark).
  Status HandleInbound(const Context& ctx, perception::PerceptionManager* perception,
                       const WeixinMessage& message);
  // Fetches and decrypts one medium into the media directory; returns the file's path.
  Result<std::string> DownloadFromCDN(const Context& ctx, const WeixinCDNMedia& media,
                                      std::string_view file_name);
  // Reads, encrypts and uploads one file; `media_type` 1 image, 3 file.
  Result<UploadedFileInfo> UploadFileToCDN(const Context& ctx, const std::string& token,
                                           const std::string& peer, int media_type,
                                           const RuntimeConfig& cfg, const std::string& path);

 private:
  explicit Plugin(PluginOptions options);

  struct Snapshot {
    RuntimeConfig cfg;
    std::shared_ptr<HttpClient> client;
    std::shared_ptr<HttpClient> poll_client;
    std::shared_ptr<HttpClient> status_client;
    perception::PerceptionManager* perception = nullptr;
    perception::TransmissionManager* transmission = nullptr;
    std::string token;
    bool started = false;
  };

  Snapshot TakeSnapshot() const;
  std::string CurrentTokenLocked() const;
  bool SettingTokenSetAsideLocked() const;
  Status RegisterManagersLocked();
  void UnregisterManagersLocked();
  void StartLoopLocked();
  Status LoadStateLocked();
  Status SaveStateLocked();
  // Reads a state file that could not be read before; what was learnt since (a cursor, peers'
  // tokens, the configured token) stays in front of what the file holds. True once read.
  bool RetryStateLoadLocked();
  enum class StateRead { kRead, kReadNow, kUnread };
  // kReadNow: it had not been read before this call.
  StateRead ReadStateIfUnread();
  // A configured token overrides the saved one, unless a poll found it expired.
  void ApplySettingTokenLocked();
  // Records the context token of a peer as its newest.
  void SetContextTokenLocked(const std::string& peer, const std::string& token);
  bool Sleep(const Context& ctx, std::chrono::nanoseconds d) const;
  // Records what the loop does now (`state` empty: it works). A failure counts one more and
  // keeps its error; anything else starts the count again.
  void NoteCondition(std::string state, const Error* failure = nullptr);
  std::string Mask(std::string text) const;

  // The main loop and its steps.
  void MainLoop(const Context& ctx);
  Status PollOnce(const Context& ctx, const std::string& token);
  Status EnsureLogin(const Context& ctx);
  Result<QRCodeResponse> GetBotQRCode(const Context& ctx, const Snapshot& snap);
  Result<QRStatusResponse> GetQRCodeStatus(const Context& ctx, const Snapshot& snap,
                                           const std::string& qrcode);
  Status PersistQRArtifacts(const QRCodeResponse& qr, const RuntimeConfig& cfg);
  Status NotifyQR(const Context& ctx, perception::TransmissionManager* transmission,
                  const QRCodeResponse& qr, const RuntimeConfig& cfg);
  void ClearExpiredToken(const std::string& token);

  // Sending.
  perception::SendResult SendMediaFromMessage(const Context& ctx, const Snapshot& snap,
                                              const std::string& peer,
                                              const std::string& context_token,
                                              const perception::UnifiedMessage& message);
  Status SendMediaMessage(const Context& ctx, const Snapshot& snap, const std::string& peer,
                          const std::string& context_token, nlohmann::ordered_json item);
  Result<GetUploadURLResponse> GetUploadURL(const Context& ctx, HttpClient& client,
                                            const std::string& token,
                                            nlohmann::ordered_json body,
                                            const RuntimeConfig& cfg);
  Result<std::string> MediaDir();
  // The part of HandleInbound that reads a medium into a message part.
  void AddMediaPart(const Context& ctx, const WeixinItem& item, int64_t create_time_ms,
                    std::vector<perception::MessagePart>* parts);

  const PluginOptions options_;
  const logging::Logger log_;
  // CDN downloads use a client of their own.
  std::shared_ptr<HttpClient> download_client_;

  mutable std::mutex mu_;
  nlohmann::json runtime_cfg_ = nlohmann::json::object();    // GUARDED_BY(mu_)
  RuntimeConfig cfg_;                                        // GUARDED_BY(mu_)
  std::shared_ptr<HttpClient> client_;                       // GUARDED_BY(mu_)
  std::shared_ptr<HttpClient> poll_client_;                  // GUARDED_BY(mu_)
  std::shared_ptr<HttpClient> status_client_;                // GUARDED_BY(mu_)
  perception::PerceptionManager* perception_ = nullptr;      // GUARDED_BY(mu_)
  perception::TransmissionManager* transmission_ = nullptr;  // GUARDED_BY(mu_)
  bool started_ = false;                                     // GUARDED_BY(mu_)
  plugins::RuntimeCondition condition_;                      // GUARDED_BY(mu_)
  bool registered_ = false;                                  // GUARDED_BY(mu_)
  std::string bot_token_;                                    // GUARDED_BY(mu_)
  std::string get_updates_buf_;                              // GUARDED_BY(mu_)
  std::map<std::string, std::string> context_tokens_;        // GUARDED_BY(mu_)
  // When each peer's token was last recorded (a counter): the oldest go first when the state
  // file would grow past its bound.
  std::map<std::string, uint64_t> token_recorded_;           // GUARDED_BY(mu_)
  uint64_t token_counter_ = 0;                               // GUARDED_BY(mu_)
  // A state file was read whole and found invalid: the next save moves it aside first.
  bool state_unreadable_ = false;                            // GUARDED_BY(mu_)
  // A state file is there but reading it failed (no access, a read error, something other than
  // a file in its place): it may hold the bot token, so it is read again, never written over,
  // and no QR login starts until it has been read.
  bool state_unread_ = false;                                // GUARDED_BY(mu_)
  bool state_unread_warned_ = false;                         // GUARDED_BY(mu_): this streak
  // SHA-256 (hex) of a configured token that a poll found expired: that setting no longer
  // counts as a token until it changes.
  std::string expired_setting_token_;                        // GUARDED_BY(mu_)
  std::string last_qr_notified_;                             // GUARDED_BY(mu_)
  // Messages of the batch fetched with `emitted_cursor_` that were handed over already; kept
  // only while that batch has not been confirmed in full.
  std::string emitted_cursor_;                               // GUARDED_BY(mu_)
  std::set<std::string> emitted_;                            // GUARDED_BY(mu_)
  std::string media_dir_;                                    // GUARDED_BY(mu_)
  std::shared_ptr<LoopTask> loop_;                           // GUARDED_BY(mu_); the running loop
  // Every loop thread started and not yet joined; joined by the destructor.
  std::vector<std::shared_ptr<LoopTask>> tasks_;             // GUARDED_BY(mu_)
};

namespace internal {
// Value converters for settings and loosely typed answers; nullptr stands for an absent value.
std::string ToString(const nlohmann::json* v);
bool ToBool(const nlohmann::json* v, bool fallback);
int64_t ToInt(const nlohmann::json* v, int64_t fallback);
std::optional<int64_t> AsInt(const nlohmann::json* v);
// True when a poll error means the session expired.
bool IsAuthExpired(const Error& err);
// Base64 of the decimal form of a random unsigned 32-bit number.
std::string RandomWechatUIN();
// URL query component escaping (a space becomes "+").
std::string QueryEscape(std::string_view s);
// `text` cut to `max_bytes` on a code-point boundary, followed by "..." when it was longer.
std::string CutBody(std::string_view text, size_t max_bytes);
// AES-128-ECB with PKCS#7 padding; decryption drops the padding leniently (see the .cc).
Result<std::string> AesECBEncrypt(std::string_view key, std::string_view data);
Result<std::string> AesECBDecrypt(std::string_view key, std::string_view data);
// The 16-byte key of a received medium, from either of the platform's encodings.
Result<std::string> DecodeMediaKey(std::string_view aes_key);
// Text items of the message, trimmed, non-empty ones joined by "\n".
std::string ExtractText(const WeixinMessage& message);
}  // namespace internal

}  // namespace mavrel::plugins::wechat

#endif  // MAVREL_PLUGINS_WECHAT_PLUGIN_H_
