// WebSocketReceiver: the long connection of the open platform. It asks for a connection
// address, keeps one WebSocket open, pings at the platform's interval, joins events split over
// several frames, suppresses events it handled in the last 30 s, hands each event to the
// plug-in's intake and acknowledges it with a status and the handling time. It reconnects with
// a delay that doubles from 5 s to 120 s.
//
// Thread safety: Run runs on one thread (with one ping thread per connection); Stop may be
// called from any other. `mu_` guards the connection, the service id and the duplicate table;
// `write_mu_` keeps writes of the ping thread and the read loop apart. The fragment table
// belongs to the read loop.
#ifndef MAVREL_PLUGINS_FEISHU_RECEIVER_H_
#define MAVREL_PLUGINS_FEISHU_RECEIVER_H_

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "src/base/context.h"
#include "src/base/error.h"
#include "src/base/http_client.h"
#include "src/base/websocket_client.h"
#include "src/logging/logging.h"
#include "src/plugins/feishu/frame.h"
#include "src/plugins/feishu/settings.h"

namespace mavrel::plugins::feishu {

class Plugin;

// A data frame announcing more fragments than this is dropped like any bad fragment.
inline constexpr int64_t kMaxFragments = 64;

class WebSocketReceiver {
 public:
  // `plugin` is not owned and must outlive the receiver.
  WebSocketReceiver(Plugin* plugin, std::shared_ptr<HttpClient> client, RuntimeConfig cfg);
  ~WebSocketReceiver();
  WebSocketReceiver(const WebSocketReceiver&) = delete;
  WebSocketReceiver& operator=(const WebSocketReceiver&) = delete;

  // Connects and reconnects until `ctx` ends; returns the context's error.
  Status Run(const Context& ctx);
  // Closes the current connection, if any, and forgets it.
  void Stop();

  // Writes one encoded frame to the peer.
  using Writer = std::function<Status(std::string_view frame)>;
  // Handles one binary message; its acknowledgement, if any, goes through `write`.
  Status HandleFrame(std::string_view data, const Writer& write);

  std::chrono::seconds ping_interval() const;
  std::chrono::seconds reconnect_interval() const;

 private:
  struct Endpoint {
    std::string url;
    nlohmann::json client_config;  // null when absent
  };
  struct Fragments {
    std::vector<std::string> chunks;
    size_t seen = 0;
    std::chrono::steady_clock::time_point expires;
  };

  Status ConnectAndServe(const Context& ctx);
  Result<Endpoint> GetEndpoint(const Context& ctx);
  void ApplyClientConfig(const nlohmann::json& client_config);
  void PingLoop(const Context& ctx, std::chrono::seconds interval);
  std::optional<std::string> Combine(const std::string& message_id, int64_t sum, int64_t seq,
                                     const std::string& data);
  bool SeenMessage(const std::string& id);
  void MarkSeen(const std::string& id);
  Status WriteAck(const Frame& frame, int status, int64_t elapsed_ms, const Writer& write);
  Status HandleEventPayload(std::string_view payload);

  Plugin* const plugin_;
  const std::shared_ptr<HttpClient> client_;
  const RuntimeConfig cfg_;
  const logging::Logger log_;

  mutable std::mutex mu_;
  std::shared_ptr<WebSocketClient> conn_;  // GUARDED_BY(mu_)
  CancelFunc conn_cancel_;                 // GUARDED_BY(mu_); ends conn_
  int32_t service_id_ = 0;                 // GUARDED_BY(mu_)
  std::map<std::string, std::chrono::steady_clock::time_point> recent_;  // GUARDED_BY(mu_)
  std::chrono::seconds ping_interval_{120};                              // GUARDED_BY(mu_)
  std::chrono::seconds reconnect_interval_{5};                           // GUARDED_BY(mu_)

  std::mutex write_mu_;
  std::map<std::string, Fragments> fragments_;  // read loop only
};

}  // namespace mavrel::plugins::feishu

#endif  // MAVREL_PLUGINS_FEISHU_RECEIVER_H_
