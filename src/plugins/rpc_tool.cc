/*
 * Turns tool descriptions sent by plug-in processes into entries of the shared tool registry and
 * sends each call of such a tool back over the bus. A registration is decoded into records,
 * checked against the owner table and the tool registry, and stored as a proxy bound to the asking
 * connection. Execution then needs only that proxy, not the owner table. The table, guarded by one
 * mutex, decides who may replace or withdraw a name, so it has to change together with the tool
 * registry on every path.
 */
#include "src/plugins/rpc_tool.h"

#include <chrono>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "src/base/gofmt.h"
#include "src/plugins/bus_util.h"
#include "src/plugins/manifest.h"

namespace mavrel::tools {

void DecodeFields(pluginbus::FieldReader& r, ToolParameter* p) {
  r.Read("name", &p->name);
  r.Read("type", &p->type);
  r.Read("description", &p->description);
  r.Read("required", &p->required);
  r.Read("enum", &p->enum_values);
  // The default may be of any JSON type, so it is copied as it is, without a type check. When the
  // key is not found, default_value stays as it was.
  if (const nlohmann::json* d = r.Find("default")) p->default_value = *d;
  r.Read("items", &p->items);
  r.Read("properties", &p->properties);
}

void DecodeFields(pluginbus::FieldReader& r, ToolResult* res) {
  r.Read("success", &res->success);
  r.Read("output", &res->output);
  r.Read("data", &res->data);
  r.Read("error", &res->error);
  r.Read("token_hint", &res->token_hint);
}

}  // namespace mavrel::tools

namespace mavrel::plugins {

using nlohmann::json;

namespace {

// One tool as the plug-in describes it. The source is only a claim: it ends up in the definition
// but has no say in who owns the name.
struct RegistrationRecord {
  std::string name;
  std::string description;
  std::vector<tools::ToolParameter> parameters;
  std::optional<std::string> parallel_group;
  bool internal = false;
  std::string source;
  bool cleanup_supported = false;
};
void DecodeFields(pluginbus::FieldReader& r, RegistrationRecord* rec) {
  r.Read("name", &rec->name);
  r.Read("description", &rec->description);
  ReadRecords(r, "parameters", &rec->parameters);
  r.Read("parallel_group", &rec->parallel_group);
  r.Read("internal", &rec->internal);
  r.Read("source", &rec->source);
  r.Read("cleanup_supported", &rec->cleanup_supported);
}

struct RegisterRequest {
  std::vector<RegistrationRecord> tools;
};
void DecodeFields(pluginbus::FieldReader& r, RegisterRequest* req) {
  ReadRecords(r, "tools", &req->tools);
}

struct UnregisterRequest {
  std::vector<std::string> names;
};
void DecodeFields(pluginbus::FieldReader& r, UnregisterRequest* req) {
  r.Read("names", &req->names);
}

constexpr char kRegistryUnavailable[] = "tool registry unavailable";

}  // namespace

// The nested braces become JSON objects because each inner pair starts with a string; an entry of
// another shape would turn the whole list into an array. The peer gets the timeout as the same
// number of seconds that Execute applies to the bus call.
json ToolExecuteParams(const std::string& name, const tools::Args& args,
                       const tools::ToolContext& tc) {
  return json{{"name", name},
              {"args", args.is_null() ? json() : args},
              {"ctx",
               {{"chain_id", tc.chain_id},
                {"caller", tc.caller},
                {"timeout", tc.timeout},
                {"working_directory", tc.working_directory},
                {"node_id", tc.node_id},
                {"call_id", tc.call_id},
                {"trace_id", tc.trace_id},
                {"tool_format", tc.tool_format}}}};
}

RPCToolProxy::RPCToolProxy(std::shared_ptr<pluginbus::Conn> conn, tools::ToolDefinition def)
    : conn_(std::move(conn)), def_(std::move(def)) {}

// A failure is reported twice in the outcome: as a failed tool result carrying the text, and as
// the error itself.
tools::Tool::Outcome RPCToolProxy::Execute(const Context& ctx, const tools::Args& args,
                                           const tools::ToolContext& tc) {
  if (conn_ == nullptr) {
    return {tools::Failed("rpc plugin unavailable"), pluginbus::kConnClosed};
  }
  // Zero is passed when the context sets no positive timeout: 30 gives 30 seconds, while 0 and -5
  // both give zero.
  std::chrono::nanoseconds timeout(0);
  if (tc.timeout > 0) timeout = std::chrono::seconds(tc.timeout);
  auto answer = conn_->Call(ctx, "tool.execute", ToolExecuteParams(def_.name, args, tc), timeout);
  if (!answer) return {tools::Failed(answer.error().message()), answer.error()};
  // An answer without a result counts as a call without error and yields a default tool result.
  if (!answer->result.has_value()) return {tools::ToolResult{}, std::nullopt};
  tools::ToolResult result;
  if (auto st = pluginbus::DecodeEnvelopePayload(answer->result, &result); !st) {
    return {tools::Failed(st.error().message()), st.error()};
  }
  return {std::move(result), std::nullopt};
}

RPCRegistry::RPCRegistry(tools::Registry* tools) : tools_(tools) {}

void RPCRegistry::RegisterHandlers(pluginbus::Server* server) {
  if (server == nullptr || tools_ == nullptr) return;
  server->Handle("tool.register", [this](const Context&, const std::shared_ptr<pluginbus::Conn>& c,
                                         const pluginbus::Envelope& env) {
    return HandleRegister(c, env);
  });
  server->Handle("tool.unregister",
                 [this](const Context&, const std::shared_ptr<pluginbus::Conn>& c,
                        const pluginbus::Envelope& env) { return HandleUnregister(c, env); });
  server->OnDisconnect([this](const std::shared_ptr<pluginbus::Conn>& c) { Disconnect(c); });
}

// Handles the records in order, and each takes effect before the next is looked at. If the third
// is refused, the first two stay registered and owned although the answer is only the error.
BusResult RPCRegistry::HandleRegister(const std::shared_ptr<pluginbus::Conn>& conn,
                                      const pluginbus::Envelope& env) {
  if (tools_ == nullptr) return Fail(UnavailableError(kRegistryUnavailable));
  RegisterRequest req;
  MAVREL_RETURN_IF_ERROR(DecodeParams(env.params, &req));
  const std::string conn_id = conn == nullptr ? "" : conn->ID();
  json registered = json::array();
  for (auto& rec : req.tools) {
    if (rec.name.empty()) return Fail(ValidationError(tools::kErrMissingName));
    // One hold of the lock covers the owner check, the registration and the owner entry, so two
    // connections cannot both find the same name free.
    std::lock_guard<std::mutex> lock(mu_);
    auto owner = owners_.find(rec.name);
    if (owner != owners_.end() && owner->second != conn_id) {
      return Fail(ValidationError("tool already registered by another connection"));
    }
    if (owner == owners_.end()) {
      // A name no connection owns but the registry holds belongs to a built-in, MCP or
      // application tool: the plug-in's claimed source does not let it take the name over.
      if (auto existing = tools_->Get(rec.name); existing != nullptr) {
        return Fail(ValidationError(fmt::format("tool {} is already registered by source {}",
                                                rec.name,
                                                gofmt::Quote(existing->Definition().source))));
      }
    }
    // A blank source is replaced by kSourceRPC; any other is stored as sent, untrimmed.
    tools::ToolDefinition def{
        .name = rec.name,
        .description = rec.description,
        .parameters = rec.parameters,
        .parallel_group = rec.parallel_group,
        .internal = rec.internal,
        .source = Trim(rec.source).empty() ? std::string(tools::kSourceRPC) : rec.source,
        .cleanup_supported = rec.cleanup_supported,
    };
    if (owner != owners_.end()) {
      // The owner replaces its own tool, whatever source it claimed the first time.
      tools_->Unregister(rec.name);
    }
    if (auto st = tools_->Register(std::make_shared<RPCToolProxy>(conn, std::move(def))); !st) {
      // The owner's earlier tool has already been withdrawn at this point, so its entry must go
      // too, or the table would name an owner for a tool that no longer exists.
      if (owner != owners_.end()) owners_.erase(owner);
      return Fail(ValidationError(st.error().message()));
    }
    // Ownership is written only after the tool registry has accepted the tool.
    owners_[rec.name] = conn_id;
    registered.push_back(rec.name);
  }
  return std::optional<json>(json{{"registered", registered}});
}

BusResult RPCRegistry::HandleUnregister(const std::shared_ptr<pluginbus::Conn>& conn,
                                        const pluginbus::Envelope& env) {
  if (tools_ == nullptr) return Fail(UnavailableError(kRegistryUnavailable));
  UnregisterRequest req;
  MAVREL_RETURN_IF_ERROR(DecodeParams(env.params, &req));
  const std::string conn_id = conn == nullptr ? "" : conn->ID();
  std::lock_guard<std::mutex> lock(mu_);
  for (const auto& name : req.names) {
    auto it = owners_.find(name);
    // Names that are unknown or owned by someone else are skipped without an error, so a repeated
    // request still succeeds. A null connection is excluded explicitly because its empty id would
    // match tools registered without a connection.
    if (it == owners_.end() || conn == nullptr || it->second != conn_id) continue;
    owners_.erase(it);
    tools_->Unregister(name);
  }
  return std::optional<json>(json::object());
}

// Once the lock is released, a collected name has no owner but is still in the tool registry. A
// newcomer asking for it in that gap is refused by the lookup in HandleRegister, so the removals
// below cannot hit another connection's new tool.
void RPCRegistry::Disconnect(const std::shared_ptr<pluginbus::Conn>& conn) {
  if (tools_ == nullptr || conn == nullptr) return;
  std::vector<std::string> names;
  {
    std::lock_guard<std::mutex> lock(mu_);
    for (auto it = owners_.begin(); it != owners_.end();) {
      if (it->second == conn->ID()) {
        names.push_back(it->first);
        // erase returns the next position, so only the other branch advances the iterator.
        it = owners_.erase(it);
      } else {
        ++it;
      }
    }
  }
  for (const auto& n : names) tools_->Unregister(n);
}

std::string RPCRegistry::Owner(const std::string& name) const {
  std::lock_guard<std::mutex> lock(mu_);
  auto it = owners_.find(name);
  return it == owners_.end() ? "" : it->second;
}

}  // namespace mavrel::plugins
