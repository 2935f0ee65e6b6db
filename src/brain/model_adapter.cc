// The model gateway behind the brain's ThinkModel interface (its own unit, so that users of
// the brain that bring their own model do not link the gateway).
#include "src/brain/brain.h"
#include "src/llm/manager.h"

namespace mavrel::brain {
namespace {

class ManagerModel final : public ThinkModel {
 public:
  explicit ManagerModel(llm::LLMManager* m) : m_(m) {}
  Result<llm::ModelResponse> Complete(const Context& ctx, std::string_view purpose,
                                      const std::vector<llm::ModelMessage>& messages,
                                      const std::vector<llm::CallOption>& options) override {
    return m_->Complete(ctx, purpose, messages, options);
  }
  int64_t ContextWindowForPurpose(const Context& ctx, std::string_view purpose,
                                  int64_t fallback) override {
    return m_->ContextWindowForPurpose(ctx, purpose, fallback);
  }
  Status LinkLatestCallLog(const Context& ctx, std::string_view purpose, std::string_view chain_id,
                           std::string_view node_id) override {
    return m_->LinkLatestCallLog(ctx, chain_id, node_id, purpose);
  }

 private:
  llm::LLMManager* const m_;
};

}  // namespace

std::unique_ptr<ThinkModel> ModelFromManager(llm::LLMManager* manager) {
  return std::make_unique<ManagerModel>(manager);
}

}  // namespace mavrel::brain
