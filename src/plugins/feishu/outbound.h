// The outbound text of a message: its format (that of the message's first text part), the
// Feishu message type and content of a text, and the Markdown rewriting that turns a line
// holding only a link into a Markdown link. Pure functions; safe from any thread.
#ifndef MAVREL_PLUGINS_FEISHU_OUTBOUND_H_
#define MAVREL_PLUGINS_FEISHU_OUTBOUND_H_

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "src/perception/message.h"

namespace mavrel::plugins::feishu {

// "plain" for "plain" and "html" (any case, trimmed), "markdown" for everything else.
std::string NormalizeFeishuTextFormat(std::string_view format);
// The format of the first text part, "markdown" when there is none.
std::string FeishuTextFormat(const std::vector<perception::MessagePart>& parts);
// The message type ("text" or "post") and the content JSON text of one text.
std::pair<std::string, std::string> FeishuOutboundTextPayload(
    const std::vector<perception::MessagePart>& parts, const std::string& text);
std::string FeishuNormalizeMarkdownText(std::string_view text);
// `line` itself unless `trimmed` is a bare http(s) link; then "[link](link)" with a trailing
// "#fragment" cut off.
std::string FeishuLinkifyStandaloneURL(std::string_view trimmed, std::string_view line);

}  // namespace mavrel::plugins::feishu

#endif  // MAVREL_PLUGINS_FEISHU_OUTBOUND_H_
