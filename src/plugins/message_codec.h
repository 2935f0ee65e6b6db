// The messaging bridge's codec between the loose JSON objects that plug-ins send and the typed
// messages of the perception hubs. It accepts aliases, converts values between texts, numbers
// and flags, and fills defaults. Stateless and thread-safe.
#ifndef MAVREL_PLUGINS_MESSAGE_CODEC_H_
#define MAVREL_PLUGINS_MESSAGE_CODEC_H_

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "src/base/error.h"
#include "src/perception/message.h"
#include "src/perception/plugin_proxy.h"

namespace mavrel::plugins {

// The value as an object, or null when it is missing or does not convert to one.
nlohmann::json MapAny(const nlohmann::json* value);
// The text form of a value ("" when missing): texts unchanged, numbers in Go's %v form.
std::string ToStr(const nlohmann::json* value);
std::optional<std::string> OptionalString(const nlohmann::json* value);
bool BoolValueDefault(const nlohmann::json* value, bool def);
double FloatValueDefault(const nlohmann::json* value, double def);
std::optional<int64_t> CountValue(const nlohmann::json* value);
std::optional<std::vector<std::string>> StringSliceAny(const nlohmann::json* value);
std::chrono::system_clock::time_point TimeFromAny(const nlohmann::json* value);

// The member `key` of an object, or nullptr when absent or null.
const nlohmann::json* Member(const nlohmann::json& obj, std::string_view key);

Result<perception::IncomingMessage> IncomingFromMap(const nlohmann::json& message);
Result<perception::UnifiedMessage> UnifiedFromAny(const nlohmann::json* value);
Result<perception::MessagePart> PartFromMap(const nlohmann::json& part);
nlohmann::json UnifiedToMap(const perception::UnifiedMessage& message);
perception::SendResult SendResultFromAny(const nlohmann::json* value);
std::optional<perception::ChatContext> ChatContextFromAny(const nlohmann::json* value);
std::optional<perception::RoutingHint> RoutingHintFromAny(const nlohmann::json* value);

}  // namespace mavrel::plugins

#endif  // MAVREL_PLUGINS_MESSAGE_CODEC_H_
