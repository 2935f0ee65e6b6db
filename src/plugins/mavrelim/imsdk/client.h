// MavrelClient: the client of the MavrelIM service. It keeps one WebSocket event stream open
// ("/ws/mavrel", resumed from the last event sequence it saw, kept alive by an application
// heartbeat, re-dialled with back-off when it drops), decodes every inbound frame into a typed
// record, remembers the identities and routing keys the service announces, and hands each event
// to the handlers registered for its type, one task per handler call. Beside the stream it calls
// the REST API under "/api/v1/mavrel-api" (messages, conversations, users, bindings, uploads).
//
// Every method is safe for concurrent use. No lock is held across a network call except the
// write lock, which only the writer of one frame holds. The token never appears in an error:
// stream addresses in errors carry "token=***".
#ifndef MAVREL_PLUGINS_MAVRELIM_IMSDK_CLIENT_H_
#define MAVREL_PLUGINS_MAVRELIM_IMSDK_CLIENT_H_

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <thread>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "src/base/clock.h"
#include "src/base/context.h"
#include "src/base/error.h"
#include "src/base/http_client.h"
#include "src/base/task.h"
#include "src/base/websocket_client.h"

namespace mavrel::plugins::mavrelim::imsdk {

// Every REST failure that the service reported (bad status or "success" false) wraps this.
extern const Error kHTTPRequestFailed;  // "mavrelim: http request failed"
extern const Error kNotConnected;       // "mavrelim: websocket is not connected"

using TimePoint = std::chrono::system_clock::time_point;

struct Actor {
  uint64_t id = 0;
  int64_t type = 0;
  std::string name;
  std::string avatar;
  std::string subtitle;
  std::optional<bool> online;
  std::optional<int64_t> role;
};

struct MavrelIdentity {
  uint64_t id = 0;
  std::string name;
  std::string avatar;
  std::string description;
  std::string routing_key;
};

struct ConnectedEvent {
  std::optional<Actor> actor;
  std::optional<MavrelIdentity> mavrel_identity;
  std::map<std::string, MavrelIdentity> clone_identities;
};

struct ChainBindEvent {
  std::string conversation_id;
  std::string purpose;
  std::string routing_key;
  std::optional<MavrelIdentity> clone_identity;
};

struct TypingEvent {
  std::string conversation_id;
  std::optional<Actor> actor;
};

struct MessageAck {
  uint64_t message_id = 0;
  uint64_t seq = 0;
};

struct ReadState {
  std::string conversation_id;
  uint64_t last_read_msg_id = 0;
};

struct SkillCommand {
  std::string name;
  std::string routing_key;
};

struct ErrorPayload {
  std::string message;
};

struct ConversationRef {
  std::string conversation_id;
};

struct ConversationStatus {
  std::string conversation_id;
  std::optional<Actor> actor;
  std::string kind;
  std::string tool_name;
  std::string text;
  std::string detail;
  std::optional<bool> success;
  std::optional<TimePoint> updated_at;
  bool cleared = false;
};

struct ConversationStatusUpdate {
  std::string kind;
  std::string tool_name;
  std::string text;
  std::string detail;
  std::optional<bool> success;
};

struct Message {
  uint64_t id = 0;
  uint64_t sequence = 0;
  std::string conversation_id;
  int64_t type = 0;
  std::string content;
  std::string file_id;
  std::string media_url;
  std::string file_name;
  int64_t file_size = 0;
  int64_t duration = 0;
  std::optional<uint64_t> reply_to_id;
  std::optional<TimePoint> recalled_at;
  std::optional<TimePoint> created_at;
  std::optional<Actor> sender;
};

struct Conversation {
  std::string id;
  int64_t type = 0;
  std::string name;
  std::string avatar;
  uint64_t owner_id = 0;
  std::string announcement;
  std::optional<TimePoint> updated_at;
  std::optional<Message> last_message;
  int64_t unread_count = 0;
  bool pinned = false;
  bool muted = false;
  std::vector<Actor> members;
  std::vector<ConversationStatus> statuses;
};

struct User {
  uint64_t id = 0;
  std::string username;
  std::string email;
  std::string nickname;
  std::string avatar;
  std::string bio;
  std::optional<int64_t> status;
  std::optional<TimePoint> last_login_at;
  std::optional<TimePoint> created_at;
};

struct PlatformBinding {
  uint64_t id = 0;
  uint64_t mavrel_instance_id = 0;
  std::string platform_token;
  std::string callback_url;
  int64_t status = 0;
  std::optional<TimePoint> created_at;
  std::optional<TimePoint> updated_at;
};

struct UploadedFile {
  std::string file_id;
  std::string url;
  std::string file_name;
  int64_t size = 0;
  std::string mime_type;
};

struct SendMessageRequest {
  int64_t type = 0;
  std::string content;
  std::string file_id;
  std::string media_url;
  std::string file_name;
  int64_t file_size = 0;
  int64_t duration = 0;
  std::optional<uint64_t> reply_to_id;
};

// The decoded payload of an event: nothing, one of the records, or a generic JSON object.
using EventData =
    std::variant<std::monostate, ConnectedEvent, ChainBindEvent, TypingEvent, Message, MessageAck,
                 ReadState, SkillCommand, PlatformBinding, ConversationStatus, ErrorPayload,
                 Conversation, ConversationRef, nlohmann::json>;

struct EventEnvelope {
  std::string type;
  EventData data;
  uint64_t seq = 0;  // 0 when the frame carried none
};

// A handler receives the event and a context that Close cancels.
using EventHandler = std::function<void(const Context& ctx, const EventEnvelope& event)>;
// Called on the read loop, in arrival order, for every decoded event before its handlers start;
// `handlers` is how many handler tasks the event gets.
using ReceiveObserver = std::function<void(const EventEnvelope& event, size_t handlers)>;

// Record decoders and encoders, exposed for tests and the fake service.
Result<EventEnvelope> DecodeEventEnvelope(std::string_view frame);
Result<Message> DecodeMessage(const nlohmann::json& v);
Result<Conversation> DecodeConversation(const nlohmann::json& v);
Result<UploadedFile> DecodeUploadedFile(const nlohmann::json& v);
nlohmann::json ActorToJSON(const Actor& a);
nlohmann::json IdentityToJSON(const MavrelIdentity& i);
// The message body of "message.send" and of the REST send.
nlohmann::json MessageBody(std::string_view conversation_id, const SendMessageRequest& req);
nlohmann::json StatusBody(std::string_view conversation_id, const ConversationStatusUpdate& u);

// Test seams and tunables.
struct ClientOptions {
  std::chrono::nanoseconds heartbeat_interval = std::chrono::seconds(20);
  std::chrono::nanoseconds heartbeat_timeout = std::chrono::seconds(45);
  std::chrono::nanoseconds reconnect_delay = std::chrono::seconds(1);
  std::chrono::milliseconds handshake_timeout{std::chrono::seconds(45)};
  std::chrono::milliseconds request_timeout{std::chrono::seconds(15)};
  // Largest frame and REST reply accepted.
  size_t max_frame_bytes = 8 << 20;
  size_t max_reply_bytes = 16 << 20;
  // Largest file UploadFile reads into memory.
  int64_t max_upload_bytes = int64_t{256} << 20;
  // Staleness of the stream is judged on this clock. Not owned; null means the real clock.
  Clock* clock = nullptr;
  // Waits `d` or until `ctx` ends; false when it ended. Used between reconnection attempts.
  std::function<bool(const Context& ctx, std::chrono::nanoseconds d)> sleep;
};

class MavrelClient {
 public:
  MavrelClient(std::string base_url, std::string token, ClientOptions options = {});
  ~MavrelClient();  // Close()
  MavrelClient(const MavrelClient&) = delete;
  MavrelClient& operator=(const MavrelClient&) = delete;

  void On(const std::string& event_type, EventHandler handler);
  void SetReceiveObserver(ReceiveObserver observer);
  void SetLastSeq(uint64_t seq) { last_seq_.store(seq); }
  uint64_t LastSeq() const { return last_seq_.load(); }
  std::optional<MavrelIdentity> GetMavrelIdentity() const;
  std::optional<MavrelIdentity> GetSelfIdentity(const std::string& conversation_id) const;
  std::string GetRoutingKey(const std::string& conversation_id) const;

  Status Connect(const Context& ctx);
  Status Close();
  bool running() const { return running_.load(); }

  // The stream address for the current last sequence (with the token in it).
  Result<std::string> BuildWSURL() const;

  Status SendTyping(const Context& ctx, const std::string& conversation_id);
  Status MarkRead(const Context& ctx, const std::string& conversation_id, uint64_t message_id);
  Status UpdateConversationStatus(const Context& ctx, const std::string& conversation_id,
                                  const ConversationStatusUpdate& update);
  Status SendMessageWS(const Context& ctx, const std::string& conversation_id,
                       const SendMessageRequest& req);
  // Shortcuts through SendMessageWS; the last argument is the message replied to, if any.
  Status SendText(const Context& ctx, const std::string& conversation_id,
                  const std::string& content, std::optional<uint64_t> reply_to = std::nullopt);
  Status SendMarkdown(const Context& ctx, const std::string& conversation_id,
                      const std::string& content, std::optional<uint64_t> reply_to = std::nullopt);
  Status SendImage(const Context& ctx, const std::string& conversation_id,
                   const std::string& media_url, const std::string& caption,
                   const std::string& file_name, int64_t file_size,
                   std::optional<uint64_t> reply_to = std::nullopt);
  Status SendImageByFileID(const Context& ctx, const std::string& conversation_id,
                           const std::string& file_id, const std::string& caption,
                           std::optional<uint64_t> reply_to = std::nullopt);
  Status SendFile(const Context& ctx, const std::string& conversation_id,
                  const std::string& media_url, const std::string& caption,
                  const std::string& file_name, int64_t file_size,
                  std::optional<uint64_t> reply_to = std::nullopt);
  Status SendFileByFileID(const Context& ctx, const std::string& conversation_id,
                          const std::string& file_id, const std::string& caption,
                          std::optional<uint64_t> reply_to = std::nullopt);
  Status SendVoice(const Context& ctx, const std::string& conversation_id,
                   const std::string& media_url, const std::string& file_name, int64_t file_size,
                   int64_t duration, std::optional<uint64_t> reply_to = std::nullopt);
  Status SendVoiceByFileID(const Context& ctx, const std::string& conversation_id,
                           const std::string& file_id, int64_t duration,
                           std::optional<uint64_t> reply_to = std::nullopt);
  Status SendVideo(const Context& ctx, const std::string& conversation_id,
                   const std::string& media_url, const std::string& caption,
                   const std::string& file_name, int64_t file_size, int64_t duration,
                   std::optional<uint64_t> reply_to = std::nullopt);
  Status SendVideoByFileID(const Context& ctx, const std::string& conversation_id,
                           const std::string& file_id, const std::string& caption,
                           int64_t duration, std::optional<uint64_t> reply_to = std::nullopt);

  Result<Message> SendRestMessage(const Context& ctx, const std::string& conversation_id,
                                  const SendMessageRequest& req);
  Result<UploadedFile> UploadFile(const Context& ctx, const std::string& path,
                                  const std::string& mime_type);
  Result<std::vector<Message>> GetMessages(const Context& ctx, const std::string& conversation_id,
                                           int limit);
  Result<std::vector<Message>> PullMessages(const Context& ctx, const std::string& conversation_id,
                                            int limit) {
    return GetMessages(ctx, conversation_id, limit);
  }
  Result<std::vector<Conversation>> GetConversations(const Context& ctx);
  Result<Conversation> GetConversation(const Context& ctx, const std::string& conversation_id);
  Result<std::vector<Actor>> GetConversationMembers(const Context& ctx,
                                                    const std::string& conversation_id);
  Result<User> GetUser(const Context& ctx, uint64_t user_id);
  Result<std::vector<PlatformBinding>> GetPlatformBindings(const Context& ctx);

 private:
  struct Conn;
  Result<std::shared_ptr<Conn>> Dial(const Context& ctx);
  void ReadLoop(Context done);
  void HeartbeatLoop(Context done);
  bool HeartbeatStale() const;
  void MarkPong();
  // Re-dials until it succeeds or `done` ends.
  void Reconnect(const Context& done);
  void ApplyEventState(const EventEnvelope& ev);
  void Dispatch(const EventEnvelope& ev);
  Status SendEnvelope(const Context& ctx, const std::string& type, nlohmann::json data);
  std::shared_ptr<Conn> GetConn() const;
  void SetConn(std::shared_ptr<Conn> c);
  void CloseConn();
  Result<nlohmann::json> DoAPI(const Context& ctx, const std::string& method,
                               const std::string& path, const nlohmann::json* body);
  Result<nlohmann::json> DecodeReply(const HttpResponse& resp);
  bool Sleep(const Context& ctx, std::chrono::nanoseconds d) const;
  // The error text with the token masked.
  Error Redact(const Error& err) const;

  const std::string host_;
  const std::string token_;
  const ClientOptions options_;
  std::unique_ptr<HttpClient> http_;

  mutable std::shared_mutex conn_mu_;
  std::shared_ptr<Conn> conn_;  // GUARDED_BY(conn_mu_)
  std::mutex write_mu_;

  mutable std::shared_mutex h_mu_;
  std::map<std::string, std::vector<EventHandler>> handlers_;  // GUARDED_BY(h_mu_)
  ReceiveObserver observer_;                                   // GUARDED_BY(h_mu_)

  mutable std::shared_mutex i_mu_;
  std::optional<MavrelIdentity> identity_;         // GUARDED_BY(i_mu_)
  std::map<std::string, MavrelIdentity> clones_;   // GUARDED_BY(i_mu_)
  std::map<std::string, std::string> routes_;      // GUARDED_BY(i_mu_)

  std::atomic<bool> running_{false};
  std::atomic<bool> manual_close_{false};
  std::atomic<uint64_t> last_seq_{0};
  std::atomic<uint64_t> send_seq_{0};
  std::atomic<int64_t> last_pong_at_{0};

  // Connect and Close one at a time.
  std::mutex life_mu_;
  CancelFunc done_cancel_;                 // GUARDED_BY(life_mu_)
  std::thread read_thread_;                // GUARDED_BY(life_mu_)
  std::thread heartbeat_thread_;           // GUARDED_BY(life_mu_)
  std::unique_ptr<TaskGroup> tasks_;       // handler and writer tasks of one run
  std::shared_mutex tasks_mu_;
};

}  // namespace mavrel::plugins::mavrelim::imsdk

#endif  // MAVREL_PLUGINS_MAVRELIM_IMSDK_CLIENT_H_
