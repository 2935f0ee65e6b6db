/*
 * Serves the language-model subjects of the plug-in bus on top of an LLMManager. Each handler
 * decodes the envelope's params into one request record, derives a purpose and a list of call
 * options from it, and passes them with the messages to an LLMService. The complete path turns the
 * single reply into the answer; the stream path pops chunks from a queue and sends each as an
 * event on the caller's connection before it answers. The handlers keep no state between requests
 * beyond the service pointer they capture.
 */
#include "src/plugins/llm_bus.h"

#include <utility>

#include "src/llm/manager.h"
#include "src/plugins/bus_util.h"
#include "src/plugins/manifest.h"

namespace mavrel::plugins {

using nlohmann::json;

namespace {

// Forwards both calls unchanged. The pointer is used without a check, which holds because
// LLMServiceOf builds the object only for a manager that is not null.
class GatewayService : public LLMService {
 public:
  explicit GatewayService(llm::LLMManager* m) : m_(m) {}
  Result<llm::ModelResponse> Complete(const Context& ctx, std::string_view purpose,
                                      const std::vector<llm::ModelMessage>& messages,
                                      const std::vector<llm::CallOption>& options) override {
    return m_->Complete(ctx, purpose, messages, options);
  }
  Result<std::shared_ptr<llm::ChunkQueue>> Stream(
      const Context& ctx, std::string_view purpose, const std::vector<llm::ModelMessage>& messages,
      const std::vector<llm::CallOption>& options) override {
    return m_->Stream(ctx, purpose, messages, options);
  }

 private:
  llm::LLMManager* const m_;
};

constexpr char kUnavailable[] = "llm manager unavailable";

}  // namespace

std::unique_ptr<LLMService> LLMServiceOf(llm::LLMManager* manager) {
  if (manager == nullptr) return nullptr;
  return std::make_unique<GatewayService>(manager);
}

// Reports nothing itself: a bad field is noted in the reader, and reading goes on with the next
// key, so the caller has to ask the reader for the outcome.
void DecodeFields(pluginbus::FieldReader& r, LLMCompleteRequest* q) {
  r.Read("purpose", &q->purpose);
  ReadList<llm::ModelMessage>(r, "messages", &q->messages, &llm::ModelMessageFromJSON);
  ReadList<llm::ToolDefinition>(r, "tools", &q->tools, &llm::ToolDefinitionFromJSON);
  r.Read("temperature", &q->temperature);
  r.Read("max_tokens", &q->max_tokens);
  r.Read("stop", &q->stop);
  r.Read("tool_format", &q->tool_format);
  // An absent "extra" leaves the optional unset, and MakeLLMCallOptions then adds no option. An
  // empty object {} counts as set and is passed on.
  if (const json* e = r.Find("extra")) {
    if (!e->is_object()) {
      r.Fail("extra", "cannot unmarshal a non-object into an object");
    } else {
      q->extra = *e;
    }
  }
  r.Read("chain_id", &q->chain_id);
  r.Read("node_id", &q->node_id);
  r.Read("timeout_seconds", &q->timeout_seconds);
}

std::string LLMPurpose(const LLMCompleteRequest& req) {
  return FirstNonBlank({req.purpose, "default"});
}

// Adds an option only for what the request sets. The optionals are tested for presence, not value,
// so a temperature of 0 is passed on while a missing one is not.
std::vector<llm::CallOption> MakeLLMCallOptions(const LLMCompleteRequest& req) {
  std::vector<llm::CallOption> opts;
  if (!req.tools.empty()) opts.push_back(llm::WithTools(req.tools));
  if (req.temperature) opts.push_back(llm::WithTemperature(*req.temperature));
  if (req.max_tokens) opts.push_back(llm::WithMaxTokens(static_cast<int>(*req.max_tokens)));
  if (!req.stop.empty()) opts.push_back(llm::WithStop(req.stop));
  if (!req.tool_format.empty()) opts.push_back(llm::WithToolFormat(req.tool_format));
  if (req.extra) opts.push_back(llm::WithExtra(*req.extra));
  // One id is enough; the other then goes along as an empty string.
  if (!req.chain_id.empty() || !req.node_id.empty()) {
    opts.push_back(llm::WithChainContext(req.chain_id, req.node_id));
  }
  // A timeout of 0 or below adds no option, just like a missing one. Otherwise only the total is
  // set, and the other fields of the timeout record keep their defaults.
  if (req.timeout_seconds && *req.timeout_seconds > 0) {
    llm::LLMTimeoutConfig t;
    t.total_timeout_seconds = *req.timeout_seconds;
    opts.push_back(llm::WithTimeout(t));
  }
  return opts;
}

void RegisterLLMBusHandlers(pluginbus::Server* server, LLMService* service) {
  if (server == nullptr) return;
  server->Handle("llm.complete", [service](const Context& ctx,
                                           const std::shared_ptr<pluginbus::Conn>&,
                                           const pluginbus::Envelope& env) -> BusResult {
    // Tested per request and not at registration, so the subject exists and its callers get this
    // error instead of an unknown method.
    if (service == nullptr) return Fail(UnavailableError(kUnavailable));
    LLMCompleteRequest req;
    MAVREL_RETURN_IF_ERROR(DecodeParams(env.params, &req));
    MAVREL_ASSIGN_OR_RETURN(auto resp, service->Complete(ctx, LLMPurpose(req), req.messages,
                                                         MakeLLMCallOptions(req)));
    return std::optional<json>(json(llm::ToJSON(resp)));
  });
  server->Handle("llm.stream", [service](const Context& ctx,
                                         const std::shared_ptr<pluginbus::Conn>& conn,
                                         const pluginbus::Envelope& env) -> BusResult {
    if (service == nullptr) return Fail(UnavailableError(kUnavailable));
    // The chunks travel over the connection itself, so there is nowhere to stream to without one.
    // "llm.complete" has no such need.
    if (conn == nullptr) return Fail(UnavailableError("plugin connection unavailable"));
    LLMCompleteRequest req;
    MAVREL_RETURN_IF_ERROR(DecodeParams(env.params, &req));
    MAVREL_ASSIGN_OR_RETURN(auto queue, service->Stream(ctx, LLMPurpose(req), req.messages,
                                                        MakeLLMCallOptions(req)));
    // The id in the envelope's meta goes before the connection's own; it is worked out once
    // because it is the same for each chunk.
    const std::string plugin_id = FirstNonBlank({env.meta.plugin_id, conn->PluginID()});
    while (auto chunk = queue->Pop(ctx)) {
      // A failed chunk ends the stream and becomes the answer instead of an event; chunks sent
      // before it stay sent. The typed error is preferred, and bare text is wrapped as an internal
      // error.
      if (!chunk->error.empty()) {
        if (chunk->err) return Fail(*chunk->err);
        return Fail(pluginbus::NewEnvelopeError(pluginbus::kCodeInternal, chunk->error, true));
      }
      pluginbus::Envelope ev;
      ev.kind = std::string(pluginbus::kKindEvent);
      ev.reply_to = env.id;
      ev.method = "llm.stream.chunk";
      ev.flags.one_way = true;
      ev.meta.plugin_id = plugin_id;
      ev.params = json(llm::ToJSON(*chunk));
      // Written at once on this task, so every chunk precedes the answer.
      MAVREL_RETURN_IF_ERROR(conn->Send(ev));
    }
    // The loop also ends when Pop gives nothing because the context ended. Without this test a
    // stream cut short would be answered as complete.
    if (auto err = ctx.Err()) return Fail(*err);
    return std::optional<json>(json{{"ok", true}});
  });
}

}  // namespace mavrel::plugins
