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

class OllamaClient : public HttpAdapter {
 public:
  using HttpAdapter::HttpAdapter;

 protected:
  Result<nlohmann::json> BuildPayload(const CompleteRequest& req, bool stream) const override {
    return BuildChatPayload(req, stream, /*stream_options=*/false);
  }
  std::string Endpoint() const override { return api_base_ + "/chat/completions"; }
  HttpHeaders Headers() const override {
    HttpHeaders h;
    h.Set("Content-Type", "application/json");
    if (!api_key_.empty()) h.Set("Authorization", "Bearer " + api_key_);
    return h;
  }
  Result<ModelResponse> ParseResponse(std::string body) const override {
    return ParseChatResponse(std::move(body), kOllamaDialect);
  }
  std::unique_ptr<StreamParser> NewStreamParser() const override {
    return NewChatStreamParser(kOllamaDialect);
  }
};

}  // namespace
}  // namespace internal

Result<std::unique_ptr<ModelClient>> NewOllamaClient(std::string_view api_base,
                                                     std::string_view api_key) {
  MAVREL_ASSIGN_OR_RETURN(auto http, internal::NewAdapterHttpClient());
  return std::unique_ptr<ModelClient>(
      new internal::OllamaClient(OllamaBase(api_base), std::string(api_key), std::move(http)));
}

}  // namespace mavrel::llm::provider
