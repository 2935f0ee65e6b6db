#include "src/app/adapters.h"

#include <utility>

#include "src/perception/message.h"

namespace mavrel::app::internal {

Result<std::string> UserResolverAdapter::ResolveUserID(const Context& ctx,
                                                       std::string_view platform,
                                                       std::string_view platform_user_id) {
  MAVREL_ASSIGN_OR_RETURN(memory::ResolvedUser resolved,
                          users_->Resolve(ctx, platform, platform_user_id));
  return resolved.user.id;
}

Result<perception::SendResult> MessageSenderAdapter::Send(
    const Context& ctx, const perception::TransmissionTarget& target,
    perception::UnifiedMessage message) {
  perception::SendOutcome outcome = transmission_->Send(ctx, target, std::move(message));
  if (outcome.error) return Fail(*outcome.error);
  return std::move(outcome.result);
}

std::optional<nlohmann::json> SettingsReaderAdapter::Get(std::string_view key) const {
  nlohmann::json v = config_->Get(Context::Background(), key);
  if (v.is_null()) return std::nullopt;
  return v;
}

std::optional<nlohmann::json> SettingsReaderAdapter::GetExplicit(std::string_view key) const {
  return config_->GetExplicitOK(Context::Background(), key);
}

}  // namespace mavrel::app::internal
