// Provider adapters of the LLM gateway: one ModelClient per wire protocol (OpenAI chat
// completions and compatible servers, OpenAI responses, Anthropic messages, Ollama through its
// OpenAI-compatible endpoint), and the registry that maps a channel's protocol name to the
// factory of its adapter.
//
//   provider::Registry registry;
//   provider::RegisterBuiltinProviders(registry);
//   std::unique_ptr<ModelClient> client = registry.New("anthropic", base, key, extra);
//   if (client == nullptr) ...  // unknown protocol
//
// Every adapter sends one HTTP request per call under the connect, first-token and read-idle
// limits of the request's Timeout (the total limit is the deadline of the caller's context),
// and reports every failure as an LLMError (src/llm/errors.h). API keys travel only in request
// headers; no error text carries one.
//
// Thread safety: adapters hold no per-call state and are safe for concurrent calls; Close()
// only drops idle pooled connections. An adapter must outlive no stream it started: its
// destructor cancels and joins the reader tasks of open streams (their queues then end with a
// failure chunk, or are closed). Registry is safe for concurrent use.
#ifndef MAVREL_LLM_PROVIDER_PROVIDER_H_
#define MAVREL_LLM_PROVIDER_PROVIDER_H_

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "src/base/error.h"
#include "src/base/http_client.h"
#include "src/llm/types.h"

namespace mavrel::llm::provider {

// Base URLs used when a channel gives none.
inline constexpr std::string_view kDefaultOpenAIBase = "https://api.openai.com/v1";
inline constexpr std::string_view kDefaultAnthropicBase = "https://api.anthropic.com";
inline constexpr std::string_view kDefaultOllamaBase = "http://127.0.0.1:11434/v1";

// Protocol names of the built-in adapters.
inline constexpr std::string_view kProtocolOpenAI = "openai";
inline constexpr std::string_view kProtocolOpenAICompatible = "openai-compatible";
inline constexpr std::string_view kProtocolOpenAIResponses = "openai_responses";
inline constexpr std::string_view kProtocolAnthropic = "anthropic";
inline constexpr std::string_view kProtocolOllama = "ollama";

// The adapters. An empty base takes the default above; trailing "/" are removed (the Ollama
// base also gets "/v1" when it neither ends with "/v1" nor contains "/v1/"). Posts go to
// <base>/chat/completions, <base>/responses, <base>/v1/messages and <base>/chat/completions.
// Fails only when the HTTP client cannot be made.
Result<std::unique_ptr<ModelClient>> NewOpenAIClient(std::string_view api_base,
                                                     std::string_view api_key);
Result<std::unique_ptr<ModelClient>> NewOpenAIResponsesClient(std::string_view api_base,
                                                              std::string_view api_key);
Result<std::unique_ptr<ModelClient>> NewAnthropicClient(std::string_view api_base,
                                                        std::string_view api_key);
Result<std::unique_ptr<ModelClient>> NewOllamaClient(std::string_view api_base,
                                                     std::string_view api_key);

// The Ollama base rule on its own (for callers that show the effective address).
std::string OllamaBase(std::string_view api_base);

// Maps protocol names to adapter factories. Filled explicitly at start-up
// (RegisterBuiltinProviders), then read by the gateway's client cache and health probes.
class Registry {
 public:
  // Adds or replaces the factory of `protocol`.
  void Register(std::string protocol, ProviderFactory factory);
  // The factory of `protocol`, or nullptr when none is registered (a copy, safe to call
  // after the registry changes).
  ProviderFactory Lookup(std::string_view protocol) const;
  // A new client for `protocol`; nullptr when the protocol is unknown or the factory fails.
  std::unique_ptr<ModelClient> New(std::string_view protocol, const std::string& api_base,
                                   const std::string& api_key, const nlohmann::json& extra) const;
  // Registered names, sorted.
  std::vector<std::string> Protocols() const;

 private:
  mutable std::mutex mu_;
  std::map<std::string, ProviderFactory, std::less<>> factories_;  // GUARDED_BY(mu_)
};

// Registers "openai", "openai-compatible", "openai_responses", "anthropic" and "ollama".
// The adapters ignore the extra channel settings.
void RegisterBuiltinProviders(Registry& registry);

}  // namespace mavrel::llm::provider

#endif  // MAVREL_LLM_PROVIDER_PROVIDER_H_
