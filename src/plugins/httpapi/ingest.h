// The pure rules of the HTTP API plug-in: reading loosely typed JSON values, turning a posted
// ingest body into an IncomingMessage, the message uid, the presented token and the loopback
// test of the no-token mode, and the JSON body of an outbound webhook call.
//
// Every function is pure and safe to call from any thread. Values come from a decoded JSON
// body, in which every number counts as a 64-bit float (so 1234567 reads "1.234567e+06").
#ifndef MAVREL_PLUGINS_HTTPAPI_INGEST_H_
#define MAVREL_PLUGINS_HTTPAPI_INGEST_H_

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "src/base/http_client.h"
#include "src/perception/message.h"
#include "src/perception/plugin_proxy.h"

namespace mavrel::plugins::httpapi {

inline constexpr char kPlatform[] = "http-api";

namespace internal {

// Texts of the 422 answers.
inline constexpr char kErrNoContent[] = "payload must include text or parts";
inline constexpr char kErrNoAddress[] = "payload must include platform_user_id or platform_chat_id";
inline constexpr char kErrMissingType[] = "message part is missing type";
inline constexpr char kErrEmptyText[] = "text part requires text";
inline constexpr char kErrLocation[] = "location part requires latitude and longitude";

// Null or absent: ""; a text: itself, untrimmed; anything else: its generic value form, with
// every number printed as a float.
std::string ToStr(const nlohmann::json* v);
// ToStr trimmed; nullopt when that is empty.
std::optional<std::string> OptionalStr(const nlohmann::json* v);
// A number truncated toward zero; a text read as a whole decimal integer (untrimmed); else
// nullopt.
std::optional<int64_t> OptionalInt(const nlohmann::json* v);
// Absent: `fallback`; a number: its value; a text read as a decimal float (untrimmed, the
// fallback when it does not read); anything else: `fallback`.
double ToFloat(const nlohmann::json* v, double fallback);
// A number: whole seconds since the epoch; a text: RFC 3339 (a trailing "Z" allowed); anything
// else, and an unreadable text: `now`.
std::chrono::system_clock::time_point ParseTimestamp(const nlohmann::json* v,
                                                     std::chrono::system_clock::time_point now);
// The value, or `fallback` when empty, trimmed (the fallback again when that is empty), with a
// leading "/" added when missing.
std::string NormalizePath(std::string_view value, std::string_view fallback);
// The host part of "host:port" ("[v6]:port" gives "v6"); the whole text when it does not split.
std::string ClientHost(std::string_view remote_address);
// "localhost", "127.0.0.1", "::1" or any address literal in 127.0.0.0/8 or equal to ::1, after
// trimming and removing one pair of enclosing brackets. "" and wildcards are not loopback.
bool IsLoopbackHost(std::string_view host);
// The token a request presents: "Authorization" without a leading "Bearer " (case-sensitive),
// trimmed; when that is empty, "X-Mavrel-Token" trimmed.
std::string PresentedToken(const HttpHeaders& headers);
// Equal length and bytes, compared in time that does not depend on where they differ.
bool TokenEquals(std::string_view presented, std::string_view expected);

// Text of a rejected ingest body (answered 422).
struct Rejection {
  std::string text;
};

// One part object of an ingest body.
std::variant<perception::MessagePart, Rejection> BuildPart(const nlohmann::json& object);
// The parts and metadata of an ingest body (an object or null).
std::variant<perception::UnifiedMessage, Rejection> ParseUnifiedMessage(const nlohmann::json& body);
// The kind word of a part, as a message type.
std::string InferMessageType(const perception::MessagePart& part);
// "message_uid" unchanged; else "http-api:<chat>:<external_message_id or message_id>"; else
// "http-api:<chat>:" and 16 hex digits of a digest over the content.
std::string ResolveMessageUID(const nlohmann::json& body, std::string_view chat,
                              std::string_view user, std::string_view type,
                              const std::optional<std::string>& reply,
                              const perception::UnifiedMessage& content,
                              std::chrono::system_clock::time_point time);

// What the ingest route knows of the request besides its body.
struct RequestInfo {
  std::string method;
  std::string path;
  std::string remote_address;
  std::chrono::system_clock::time_point now;  // time of reception
};

// Turns an ingest body (an object or null) into the message handed to the perception hub.
// The platform is always "http-api": "platform" and "source" keys that the caller put into a
// ready-made visible payload, into its nested "raw_data" or into "raw_data" are overwritten
// with it.
std::variant<perception::IncomingMessage, Rejection> PayloadToIncoming(const RequestInfo& request,
                                                                       const nlohmann::json& body);

// The JSON text posted to the outbound webhook (keys sorted).
std::string SerializeUnified(const perception::TransmissionTarget& target,
                             const perception::UnifiedMessage& message);

}  // namespace internal
}  // namespace mavrel::plugins::httpapi

#endif  // MAVREL_PLUGINS_HTTPAPI_INGEST_H_
