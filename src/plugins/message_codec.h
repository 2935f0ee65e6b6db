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

// Makes a raw-data object name `platform` alone: its "platform" and "source", where present,
// are set to it. Returns the other platform its "platform" named before (non-blank and
// different), if any. A value that is not an object is left alone.
std::optional<std::string> PinRawDataPlatform(nlohmann::json* raw, std::string_view platform);
// The same for a visible payload: "platform" and "source" are always set, and a nested
// "raw_data" object is pinned as above.
std::optional<std::string> PinPayloadPlatform(nlohmann::json* payload, std::string_view platform);

// The visible payload is what the model reads to pick where to answer, so it is pinned to the
// message's platform; one that names another platform (or raw data that does) is refused.
Result<perception::IncomingMessage> IncomingFromMap(const nlohmann::json& message);
Result<perception::UnifiedMessage> UnifiedFromAny(const nlohmann::json* value);
Result<perception::MessagePart> PartFromMap(const nlohmann::json& part);
nlohmann::json UnifiedToMap(const perception::UnifiedMessage& message);
perception::SendResult SendResultFromAny(const nlohmann::json* value);
std::optional<perception::ChatContext> ChatContextFromAny(const nlohmann::json* value);
std::optional<perception::RoutingHint> RoutingHintFromAny(const nlohmann::json* value);

}  // namespace mavrel::plugins

#endif  // MAVREL_PLUGINS_MESSAGE_CODEC_H_
