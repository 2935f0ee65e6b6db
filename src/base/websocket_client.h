// WebSocketClient: one outbound WebSocket connection (ws:// or wss://, TLS through OpenSSL).
//
// Sends block until the frame is written; messages are read either one at a time with
// Read(ctx) or, after StartReceiving(), on a receiver thread that hands each one to a callback
// (which may call Send). Cancelling the Context given to Connect closes the connection; so
// does cancelling the Context of a pending Read.
//
//   MAVREL_ASSIGN_OR_RETURN(auto ws, WebSocketClient::Connect(ctx, "wss://host/ws", {}));
//   MAVREL_RETURN_IF_ERROR(ws->SendText("{\"op\":\"hello\"}"));
//   MAVREL_ASSIGN_OR_RETURN(WebSocketMessage m, ws->Read(ctx));
//   ws->Close();
//
// Thread safety: every method is safe from any thread (sends are serialised). Do not mix
// Read() with StartReceiving(). Callbacks must not destroy the client.
#ifndef MAVREL_BASE_WEBSOCKET_CLIENT_H_
#define MAVREL_BASE_WEBSOCKET_CLIENT_H_

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "src/base/context.h"
#include "src/base/error.h"
#include "src/base/http_client.h"  // HttpHeaders

namespace mavrel {

// The connection has ended (closed by either side, or broken). PeerClose() tells the code and
// reason of the peer's close frame, if one came.
extern const Error kWebSocketClosed;  // "websocket closed"

struct WebSocketCloseInfo {
  int code = 0;
  std::string reason;
};

enum class WebSocketMessageType { kText, kBinary };

struct WebSocketMessage {
  WebSocketMessageType type = WebSocketMessageType::kText;
  std::string data;
};

// The payload of a handshake the server answered with a status other than 101; As<>() finds it.
struct WebSocketHandshakeStatus {
  int status = 0;
};

struct WebSocketOptions {
  // Extra fields of the handshake request (authorisation, origin, ...).
  HttpHeaders headers;
  // An HTTP proxy ("http://[user:pass@]host:port") reached with CONNECT; empty: direct.
  std::string proxy;
  // Accept any server certificate. For tests against self-signed servers only.
  bool insecure_skip_verify = false;
  // Limit for name resolution, connect, TLS and the handshake (the Context may end it sooner).
  std::chrono::milliseconds handshake_timeout{std::chrono::seconds(30)};
  // How long Close() waits for the peer's close frame.
  std::chrono::milliseconds close_timeout{std::chrono::seconds(5)};
  // Largest incoming message accepted.
  size_t max_message_bytes = 64 << 20;
  // Called with the payload of each pong received (on the client's I/O thread: must not block
  // or call the client).
  std::function<void(std::string_view payload)> on_pong;
};

// The proxy for `url` from the environment: HTTPS_PROXY (wss) or HTTP_PROXY (ws), else
// ALL_PROXY, in upper or lower case; "" for a loopback host, a host NO_PROXY names, or a proxy
// that is not an http:// one.
std::string WebSocketProxyFromEnvironment(std::string_view url);

class WebSocketClient {
 public:
  static Result<std::unique_ptr<WebSocketClient>> Connect(const Context& ctx,
                                                          std::string_view url,
                                                          WebSocketOptions options = {});
  // Drops the connection (no close handshake; call Close() first for one).
  ~WebSocketClient();
  WebSocketClient(const WebSocketClient&) = delete;
  WebSocketClient& operator=(const WebSocketClient&) = delete;

  Status SendText(std::string_view data);
  Status SendBinary(std::string_view data);
  Status Ping(std::string_view payload = "");

  // The next message. Pings are answered while reading. Cancelling `ctx` closes the connection
  // and returns an error wrapping the context's cause.
  Result<WebSocketMessage> Read(const Context& ctx);

  // Starts a receiver thread that reads every message into `on_message` and, when the
  // connection ends, calls `on_closed` once with the reason (kWebSocketClosed or the failure).
  Status StartReceiving(std::function<void(WebSocketMessage)> on_message,
                        std::function<void(const Error&)> on_closed = nullptr);

  // Sends a close frame and waits (up to close_timeout) for the peer's answer.
  Status Close(int code = 1000, std::string_view reason = "");

  // The close frame the peer sent, once one has been read.
  std::optional<WebSocketCloseInfo> PeerClose() const;

  class Impl;

 private:
  explicit WebSocketClient(std::shared_ptr<Impl> impl);
  std::shared_ptr<Impl> impl_;
};

}  // namespace mavrel

#endif  // MAVREL_BASE_WEBSOCKET_CLIENT_H_
