/*
 * Turns a configured address into an Ollama client by completing the address with the "/v1"
 * segment and handing it to the shared chat completions client. The dialect given along ignores
 * detailed token counts and ends a stream when a chunk is refused.
 */
#include <utility>

#include "src/llm/provider/openai_chat_internal.h"
#include "src/llm/provider/provider.h"

namespace mavrel::llm::provider {

std::string OllamaBase(std::string_view api_base) {
  std::string base(api_base.empty() ? kDefaultOllamaBase : api_base);
  std::string_view b = base;
  if (!b.ends_with("/v1") && b.find("/v1/") == std::string_view::npos) {
    base = internal::TrimTrailingSlashes(base) + "/v1";
  }
  return internal::TrimTrailingSlashes(base);
}

namespace internal {
namespace {

constexpr ChatDialect kOllamaDialect{"ollama response", false, true};

}  // namespace
}  // namespace internal

Result<std::unique_ptr<ModelClient>> NewOllamaClient(std::string_view api_base,
                                                     std::string_view api_key) {
  MAVREL_ASSIGN_OR_RETURN(auto http, internal::NewAdapterHttpClient());
  // Ollama's OpenAI-compatible endpoint takes no stream_options.
  return internal::NewChatCompletionsClient(OllamaBase(api_base), std::string(api_key),
                                            std::move(http), internal::kOllamaDialect,
                                            /*stream_options=*/false);
}

}  // namespace mavrel::llm::provider
