// send_message: the agent's general way of speaking to people. The model names a platform, a
// destination and the content; the tool builds a one-part outbound message and hands it to the
// transmission side through MessageSender, which runs the send hooks, suppresses duplicates and
// calls the platform's plug-in.
//
// The message records here are the tool's own narrow view of the platform-neutral message: they
// carry exactly the fields this tool sets, and the application adapts them to the transmission
// hub's types. SendMessageTool is stateless and safe for concurrent calls; the sender is not
// owned and must outlive the tool.
#ifndef MAVREL_TOOLS_SEND_MESSAGE_H_
#define MAVREL_TOOLS_SEND_MESSAGE_H_

#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "src/base/context.h"
#include "src/base/error.h"
#include "src/tools/tool.h"

namespace mavrel::tools {

// Where a message goes.
struct OutboundTarget {
  std::string platform;
  std::optional<std::string> platform_user_id;
  std::optional<std::string> platform_chat_id;
};

// The outcome of one send as the transmission side reports it.
struct SendResult {
  bool success = false;
  bool deduplicated = false;
  std::optional<std::string> platform_message_id;
  std::optional<std::string> error;
};

struct TextPart {
  std::string text;
  std::string format;  // "plain", "markdown" or "html"
};
struct ImagePart {
  std::string url, file_path, file_id, caption;
};
struct AudioPart {
  std::string url, file_path, file_id;
  std::optional<int64_t> duration;  // seconds
  std::string caption;
  bool is_voice_note = false;
};
struct VideoPart {
  std::string url, file_path, file_id;
  std::optional<int64_t> duration;
  std::string caption;
};
struct FilePart {
  std::string url, file_path, file_id, file_name;
  std::optional<int64_t> file_size;  // bytes
  std::string caption;
};
struct LocationPart {
  double latitude = 0;
  double longitude = 0;
};
struct ContactPart {
  std::string phone_number, first_name, last_name;
};
struct PollPart {
  std::string question;
  std::vector<std::string> options;
};
struct DicePart {
  std::string emoji;
  int64_t value = 0;
};
struct StickerPart {
  std::string file_id;
};

using OutboundPart = std::variant<TextPart, ImagePart, AudioPart, VideoPart, FilePart,
                                  LocationPart, ContactPart, PollPart, DicePart, StickerPart>;

struct OutboundMessage {
  std::vector<OutboundPart> parts;
  nlohmann::json metadata = nlohmann::json::object();  // always an object
};

// The kind text of a part: "text", "image", "audio", "video", "file", "location", "contact",
// "poll", "dice", "sticker".
std::string_view PartType(const OutboundPart& part);
// A part's own members in declared order (members empty or absent left out as the
// platform-neutral form does), without the kind.
nlohmann::ordered_json PartToJSON(const OutboundPart& part);
// {"parts": [part members plus "type"], "metadata": {...} (left out when empty)}: the record
// form a plug-in process reads back.
nlohmann::ordered_json OutboundMessageToJSON(const OutboundMessage& message);

// The transmission side. Send returns an error only when the platform's plug-in failed with
// one; every other refusal is a result with success false and an error text.
class MessageSender {
 public:
  virtual ~MessageSender() = default;
  virtual Result<SendResult> Send(const Context& ctx, const OutboundTarget& target,
                                  const OutboundMessage& message) = 0;
};

// "html", "markdown" ("markdown", "markdownv2", "markdown_v2", any case, trimmed) or "plain".
std::string NormalizeTextFormat(std::string_view text);
// The first element that is not blank, trimmed; "" when there is none.
std::string FirstNonEmptyToolArg(std::initializer_list<std::string_view> values);
// A number argument: numbers, and texts that trimmed read as a floating-point number.
std::optional<double> NumberArg(const Args& args, std::string_view key);
// A list argument: list elements in text form, trimmed, blanks dropped; a text split at ",".
std::vector<std::string> StringSliceArg(const nlohmann::json& value);
// The message of one call, or the text of the first missing piece.
Result<OutboundMessage> BuildOutboundMessage(const Args& args);

class SendMessageTool final : public Tool {
 public:
  // `sender` may be null: every call then fails with "transmission manager unavailable".
  explicit SendMessageTool(MessageSender* sender) : sender_(sender) {}

  ToolDefinition Definition() const override;
  // Never returns an error. With both target and chat_id given, the message goes to the chat
  // of chat_id and target is passed as the user id, so neither value is lost.
  Outcome Execute(const Context& ctx, const Args& args, const ToolContext& tc) override;

 private:
  MessageSender* const sender_;
};

}  // namespace mavrel::tools

#endif  // MAVREL_TOOLS_SEND_MESSAGE_H_
