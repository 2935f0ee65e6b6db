// Outbound text for the Bot API: Markdown rendered into the Bot API's HTML subset, HTML
// sanitised down to that subset, or plain text sent as it is.
//
// Pure functions, safe to call from any number of threads; the shared Markdown parser set-up is
// built once.
#ifndef MAVREL_PLUGINS_TELEGRAMBOT_HTML_H_
#define MAVREL_PLUGINS_TELEGRAMBOT_HTML_H_

#include <string>
#include <string_view>
#include <utility>

#include <nlohmann/json.hpp>

namespace mavrel::plugins::telegrambot {

// Chooses the mode (the part's format, then metadata "telegram_text_format", then metadata
// "format", then `default_mode`) and converts the text. Returns the text and the parse mode
// ("HTML" or "").
std::pair<std::string, std::string> OutboundText(std::string_view text, std::string_view format,
                                                 const nlohmann::json& metadata,
                                                 std::string_view default_mode);

std::string RenderMarkdownToTelegramHTML(std::string_view markdown);
std::string SanitizeTelegramHTML(std::string_view html);
// Escapes & < > and the double quote; everything else stays.
std::string TelegramHTMLEscape(std::string_view text);

// Trimmed and lower-cased.
std::string NormalizeParseMode(std::string_view mode);

}  // namespace mavrel::plugins::telegrambot

#endif  // MAVREL_PLUGINS_TELEGRAMBOT_HTML_H_
