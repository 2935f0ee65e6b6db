// send_message: the agent's general way of speaking to people. The model names a platform, a
// destination and the content; the tool builds a one-part platform-neutral message and hands it
// to the transmission side through MessageSender, which runs the send hooks, suppresses
// duplicates and calls the platform's plug-in.
//
// SendMessageTool is stateless and safe for concurrent calls; the sender is not owned and must
// outlive the tool.
#ifndef MAVREL_TOOLS_SEND_MESSAGE_H_
#define MAVREL_TOOLS_SEND_MESSAGE_H_

#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "src/base/context.h"
#include "src/base/error.h"
#include "src/perception/message.h"
#include "src/perception/plugin_proxy.h"
#include "src/tools/tool.h"

namespace mavrel::tools {

// The transmission side. Send returns an error only when the platform's plug-in failed with
// one; every other refusal is a result with success false and an error text.
class MessageSender {
 public:
  virtual ~MessageSender() = default;
  virtual Result<perception::SendResult> Send(const Context& ctx,
                                              const perception::TransmissionTarget& target,
                                              perception::UnifiedMessage message) = 0;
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
Result<perception::UnifiedMessage> BuildOutboundMessage(const Args& args);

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
