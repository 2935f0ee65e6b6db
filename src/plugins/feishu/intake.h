// Event intake without I/O: decryption of encrypted events, the verification-token check, the
// challenge, the event type, the mapping of a message event to an IncomingMessage (with the
// chat rule and the ignored senders), the message parts of each message type, and the sender
// profile helpers. Pure functions; safe from any thread.
#ifndef MAVREL_PLUGINS_FEISHU_INTAKE_H_
#define MAVREL_PLUGINS_FEISHU_INTAKE_H_

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "src/base/error.h"
#include "src/perception/message.h"
#include "src/plugins/feishu/settings.h"

namespace mavrel::plugins::feishu {

// The plaintext of an "encrypt" text: AES-256-CBC under the SHA-256 of the encrypt key, the IV
// in the first 16 bytes. A plaintext whose padding is broken yields its first "{" through its
// last "}". Errors: the Base64 decoder's, "cipher too short", "invalid ciphertext length",
// "invalid decrypted event payload".
Result<std::string> DecryptEventPayload(std::string_view encrypt_key, std::string_view encrypted);
// Errors: "invalid padding size", "invalid padding".
Result<std::string> Pkcs7Unpad(std::string_view data, size_t block_size);

// Decodes `text` as a JSON object and adds its members to `payload`, replacing those of the
// same name. Errors name the decoder's failure.
Status MergeJSONObject(std::string_view text, nlohmann::json* payload);

// True when `configured` is empty, or when the payload's "token" (else the header's) equals
// it; compared in constant time.
bool VerifyToken(const nlohmann::json& payload, std::string_view configured);
// The challenge to answer, or "" when the payload asks for none.
std::string ChallengeValue(const nlohmann::json& payload);
std::string EventTypeOf(const nlohmann::json& payload);
bool IsMessageReceiveEvent(std::string_view type);

// What the mapping made of an event.
struct Intake {
  std::optional<perception::IncomingMessage> message;  // set when accepted
  bool chat_refused = false;  // not accepted because of the chat rule
  std::string chat_id;        // the event's chat id, also when refused
};
// Maps a payload to a message. `now` is the time of receipt (used when the event gives none).
Intake EventToIncoming(const nlohmann::json& payload, const RuntimeConfig& cfg,
                       std::chrono::system_clock::time_point now);

std::vector<perception::MessagePart> FeishuMessageParts(const std::string& message_type,
                                                        const std::string& content);
std::string ExtractTextContent(std::string_view content, std::string_view message_type);
std::string DescribeParts(const std::vector<perception::MessagePart>& parts);
std::string FeishuMentionName(const nlohmann::json& mentions, std::string_view user_id);
std::chrono::system_clock::time_point ParseFeishuTime(std::string_view text,
                                                      std::chrono::system_clock::time_point now);

// The profile keys of a contact user record (those the record carries).
nlohmann::json FeishuUserProfileMap(const nlohmann::json& user);
// `base` with the non-empty members of `extra`: names only where `base` has none; null when
// both are empty.
nlohmann::json MergeFeishuProfile(const nlohmann::json& base, const nlohmann::json& extra);
bool IsEmptyProfileValue(const nlohmann::json& value);

}  // namespace mavrel::plugins::feishu

#endif  // MAVREL_PLUGINS_FEISHU_INTAKE_H_
