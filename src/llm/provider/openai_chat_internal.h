// The chat completions wire format shared by the OpenAI chat adapter and the Ollama adapter:
// message formatting, the request body, the answer records and the stream event handling.
// Not for use outside src/llm/provider. Pure functions; the parser is per stream.
#ifndef MAVREL_LLM_PROVIDER_OPENAI_CHAT_INTERNAL_H_
#define MAVREL_LLM_PROVIDER_OPENAI_CHAT_INTERNAL_H_

#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "src/llm/provider/frame_internal.h"
#include "src/llm/types.h"

namespace mavrel::llm::provider::internal {

// A streamed tool-call delta with an index above this is ignored (it would make the
// assembly list grow without bound).
inline constexpr int64_t kMaxStreamToolIndex = 1023;

// The "messages" list of a chat completions request.
nlohmann::json FormatChatMessages(const std::vector<ModelMessage>& messages);

// The request body; `stream_options` adds {"include_usage": true} when streaming.
nlohmann::json BuildChatPayload(const CompleteRequest& req, bool stream, bool stream_options);

// How the two adapters differ in reading answers.
struct ChatDialect {
  std::string_view decode_what;  // "response" or "ollama response"
  bool detailed_usage;           // cached and reasoning counts are read
  bool stop_on_context_end;      // a refused send ends the reader with the context's cause
};

Result<ModelResponse> ParseChatResponse(std::string body, const ChatDialect& dialect);
std::unique_ptr<StreamParser> NewChatStreamParser(const ChatDialect& dialect);
// An adapter of the chat-completions format over `http` (OpenAI-compatible servers, Ollama).
std::unique_ptr<ModelClient> NewChatCompletionsClient(std::string api_base, std::string api_key,
                                                      std::unique_ptr<HttpClient> http,
                                                      const ChatDialect& dialect,
                                                      bool stream_options);

}  // namespace mavrel::llm::provider::internal

#endif  // MAVREL_LLM_PROVIDER_OPENAI_CHAT_INTERNAL_H_
