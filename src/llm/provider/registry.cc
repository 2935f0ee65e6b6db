/*
 * Keeps a mutex-guarded map from protocol name to client factory and builds model clients through
 * it. New looks a factory up and calls it; RegisterBuiltinProviders fills the map with adapters
 * that turn a constructor's Result into a plain pointer, null on failure.
 */
#include <utility>

#include "src/llm/provider/provider.h"

namespace mavrel::llm::provider {

void Registry::Register(std::string protocol, ProviderFactory factory) {
  std::lock_guard l(mu_);
  // Registering a protocol again replaces its earlier factory.
  factories_[std::move(protocol)] = std::move(factory);
}

ProviderFactory Registry::Lookup(std::string_view protocol) const {
  std::lock_guard l(mu_);
  auto it = factories_.find(protocol);
  if (it == factories_.end()) return nullptr;
  return it->second;
}

std::unique_ptr<ModelClient> Registry::New(std::string_view protocol, const std::string& api_base,
                                           const std::string& api_key,
                                           const nlohmann::json& extra) const {
  // Lookup returns its own copy and has released mu_ by now, so a slow factory doesn't block other
  // users of the registry. A nullptr from New stands for an unknown protocol and a failed
  // construction alike.
  ProviderFactory factory = Lookup(protocol);
  if (!factory) return nullptr;
  return factory(api_base, api_key, extra);
}

std::vector<std::string> Registry::Protocols() const {
  std::lock_guard l(mu_);
  std::vector<std::string> out;
  for (const auto& [name, factory] : factories_) out.push_back(name);
  return out;
}

namespace {

using Constructor = Result<std::unique_ptr<ModelClient>> (*)(std::string_view, std::string_view);

ProviderFactory FactoryOf(Constructor ctor) {
  return [ctor](const std::string& api_base, const std::string& api_key,
                const nlohmann::json& /*extra*/) -> std::unique_ptr<ModelClient> {
    auto client = ctor(api_base, api_key);
    // The constructor's error is dropped here; the caller sees only nullptr.
    if (!client) return nullptr;
    return std::move(*client);
  };
}

}  // namespace

void RegisterBuiltinProviders(Registry& registry) {
  registry.Register(std::string(kProtocolOpenAI), FactoryOf(&NewOpenAIClient));
  registry.Register(std::string(kProtocolOpenAICompatible), FactoryOf(&NewOpenAIClient));
  registry.Register(std::string(kProtocolOpenAIResponses), FactoryOf(&NewOpenAIResponsesClient));
  registry.Register(std::string(kProtocolAnthropic), FactoryOf(&NewAnthropicClient));
  registry.Register(std::string(kProtocolOllama), FactoryOf(&NewOllamaClient));
}

}  // namespace mavrel::llm::provider
