// The LLM services of the bus: "llm.complete" answers one model reply through the runtime's
// gateway, "llm.stream" sends the reply as "llm.stream.chunk" events (each with "reply_to" set
// to the request's id) and then answers {"ok": true}. Every purpose and option is taken as the
// caller gives it; the grant of the connection is the only check.
#ifndef MAVREL_PLUGINS_LLM_BUS_H_
#define MAVREL_PLUGINS_LLM_BUS_H_

#include <memory>
#include <string_view>
#include <vector>

#include "src/base/context.h"
#include "src/base/error.h"
#include "src/llm/types.h"
#include "src/pluginbus/server.h"

namespace mavrel::llm {
class LLMManager;
}

namespace mavrel::plugins {

// The gateway's two calls. Implementations must be safe for concurrent use.
class LLMService {
 public:
  virtual ~LLMService() = default;
  virtual Result<llm::ModelResponse> Complete(const Context& ctx, std::string_view purpose,
                                              const std::vector<llm::ModelMessage>& messages,
                                              const std::vector<llm::CallOption>& options) = 0;
  virtual Result<std::shared_ptr<llm::ChunkQueue>> Stream(
      const Context& ctx, std::string_view purpose, const std::vector<llm::ModelMessage>& messages,
      const std::vector<llm::CallOption>& options) = 0;
};

// The service over the gateway (not owned; null gives null).
std::unique_ptr<LLMService> LLMServiceOf(llm::LLMManager* manager);

// The request record of both subjects.
struct LLMCompleteRequest {
  std::string purpose;
  std::vector<llm::ModelMessage> messages;
  std::vector<llm::ToolDefinition> tools;
  std::optional<double> temperature;
  std::optional<int64_t> max_tokens;
  std::vector<std::string> stop;
  std::string tool_format;
  std::optional<nlohmann::json> extra;
  std::string chain_id;
  std::string node_id;
  std::optional<double> timeout_seconds;
};
void DecodeFields(pluginbus::FieldReader& r, LLMCompleteRequest* q);

// The purpose: the request's when not blank (untrimmed), else "default".
std::string LLMPurpose(const LLMCompleteRequest& req);
// The gateway options of a request, in the order the gateway applies them.
std::vector<llm::CallOption> MakeLLMCallOptions(const LLMCompleteRequest& req);

// Registers "llm.complete" and "llm.stream" (nothing without a server). Without a service both
// answer "llm manager unavailable". `service` must outlive the server's use of the handlers.
void RegisterLLMBusHandlers(pluginbus::Server* server, LLMService* service);

}  // namespace mavrel::plugins

#endif  // MAVREL_PLUGINS_LLM_BUS_H_
