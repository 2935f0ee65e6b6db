// The tool bridge: plug-in processes register tools over the bus ("tool.register",
// "tool.unregister"), each wrapped in an RPCToolProxy inside the shared tool registry, where
// the brain runs it like any other tool; a call becomes a "tool.execute" request to the owning
// connection. RPCRegistry remembers which connection owns which name and withdraws a
// connection's tools when it ends.
//
// A plug-in can only register names that no other source holds: a name held by a built-in, MCP
// or application tool is refused (whatever "source" the plug-in claims), and so is a name owned
// by another connection. "tool.unregister" withdraws only names the asking connection owns.
//
// Thread safety: all methods are safe for concurrent use. The owner lock comes before the tool
// registry's lock; disconnect releases it before unregistering. The tool registry and the
// server are not owned and must outlive the registry.
#ifndef MAVREL_PLUGINS_RPC_TOOL_H_
#define MAVREL_PLUGINS_RPC_TOOL_H_

#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "src/pluginbus/conn.h"
#include "src/pluginbus/payload.h"
#include "src/pluginbus/server.h"
#include "src/tools/registry.h"
#include "src/tools/tool.h"

namespace mavrel::tools {
// Bus decoders of the tool records (found by argument-dependent lookup).
void DecodeFields(pluginbus::FieldReader& r, ToolParameter* p);
void DecodeFields(pluginbus::FieldReader& r, ToolResult* res);
}  // namespace mavrel::tools

namespace mavrel::plugins {

// A tool of a plug-in process: every call goes to the registering connection.
class RPCToolProxy : public tools::Tool {
 public:
  RPCToolProxy(std::shared_ptr<pluginbus::Conn> conn, tools::ToolDefinition def);
  tools::ToolDefinition Definition() const override { return def_; }
  Outcome Execute(const Context& ctx, const tools::Args& args,
                  const tools::ToolContext& tc) override;

 private:
  const std::shared_ptr<pluginbus::Conn> conn_;
  const tools::ToolDefinition def_;
};

// The "tool.execute" params of a call.
nlohmann::json ToolExecuteParams(const std::string& name, const tools::Args& args,
                                 const tools::ToolContext& tc);

class RPCRegistry {
 public:
  // `tools` may be null: the subjects then answer "tool registry unavailable".
  explicit RPCRegistry(tools::Registry* tools);
  RPCRegistry(const RPCRegistry&) = delete;
  RPCRegistry& operator=(const RPCRegistry&) = delete;

  // Installs "tool.register" and "tool.unregister" and the disconnect handling. The registry
  // must outlive the server's use of the handlers.
  void RegisterHandlers(pluginbus::Server* server);

  Result<std::optional<nlohmann::json>> HandleRegister(const std::shared_ptr<pluginbus::Conn>& conn,
                                                       const pluginbus::Envelope& env);
  Result<std::optional<nlohmann::json>> HandleUnregister(
      const std::shared_ptr<pluginbus::Conn>& conn, const pluginbus::Envelope& env);
  void Disconnect(const std::shared_ptr<pluginbus::Conn>& conn);

  // The owning connection id of a name ("" when none).
  std::string Owner(const std::string& name) const;

 private:
  tools::Registry* const tools_;
  mutable std::mutex mu_;
  std::map<std::string, std::string> owners_;  // GUARDED_BY(mu_)
};

}  // namespace mavrel::plugins

#endif  // MAVREL_PLUGINS_RPC_TOOL_H_
