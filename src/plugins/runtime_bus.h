// The runtime services of the bus: events published by and delivered to plug-ins, log records,
// a ping, chain reads and appends, and named secrets under a read policy.
//
// Event deliveries go through each connection's own bounded queue and writer (Conn::Notify's
// path), so a plug-in that stops reading never holds up the event bus or other subscribers; a
// full queue ends that connection. A runtime-console event about a plug-in is not delivered to
// that plug-in's own connections (its delivery would be logged to the console again).
//
// Thread safety: the registration's subscription table has one lock, never held while the
// event bus, a cancel function or a send runs. The event bus, chain service and secret reader
// are not owned and must outlive the server's use of the handlers.
#ifndef MAVREL_PLUGINS_RUNTIME_BUS_H_
#define MAVREL_PLUGINS_RUNTIME_BUS_H_

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "src/base/context.h"
#include "src/base/error.h"
#include "src/pluginbus/conn.h"
#include "src/pluginbus/server.h"
#include "src/plugins/chain_service.h"
#include "src/spine/eventbus.h"

namespace mavrel::secret {
class Vault;
}

namespace mavrel::plugins {

// Whether the plug-in `plugin_id` may read the secret `name`.
using SecretAccessPolicy =
    std::function<bool(const Context& ctx, const std::string& plugin_id, const std::string& name)>;
// Reads a named secret ("" when there is none).
using SecretReader = std::function<Result<std::string>(const Context& ctx, std::string_view name)>;
// The reader over a vault (not owned); null gives an empty reader.
SecretReader VaultReader(const secret::Vault* vault);

// Whether the connection has completed its handshake and holds `capability` ("*", the same
// name, or a "*" pattern that matches it).
bool ConnHasCapability(const pluginbus::Conn* conn, std::string_view capability);
// The connection's bound plug-in id ("" without a connection).
std::string ConnPluginID(const pluginbus::Conn* conn);
// "main" or blank: the main chain's id; otherwise the text must be a UUID ("invalid chain_id").
Result<std::string> ResolveChainID(const Context& ctx, ChainService* chains,
                                   const std::string& chain_id);

// "agent." in front unless already there; blank or "*" gives "agent.*".
std::string NormalizeAgentEventPattern(std::string_view pattern);
bool IsAgentEventType(std::string_view type);

// What each connection may write to the process log through "system.log": its connection's
// share of records (pluginbus::ConnOptions, 20 per 10 s, shared with the warnings its envelopes
// cause; the rest counted, see "plugin.log_suppressed"), the message and every text of "data"
// cut to so many bytes, so many entries of "data" (the rest counted as "data_dropped").
inline constexpr size_t kPeerLogMaxTextBytes = 512;
inline constexpr size_t kPeerLogMaxKeyBytes = 64;
inline constexpr size_t kPeerLogMaxDataEntries = 16;

// Registers the subjects on `server` (nothing without one): the event subjects with `events`,
// "system.log" and "system.ping" always, the chain subjects with `chains`, "secret.get" with
// `secrets` (every name readable without a policy).
void RegisterRuntimeBusHandlersWithPolicy(pluginbus::Server* server, spine::EventBus* events,
                                          ChainService* chains, SecretReader secrets,
                                          SecretAccessPolicy policy);

}  // namespace mavrel::plugins

#endif  // MAVREL_PLUGINS_RUNTIME_BUS_H_
