/*
 * Turns a message's text into a Feishu message type and JSON content. Plain formats become a
 * "text" message holding the string as given; every other format becomes a "post" with one
 * Markdown element. Only the Markdown path runs the line rewriter, which keeps line breaks and
 * leaves fenced code alone. The first text part decides the format for the whole text.
 */
#include "src/plugins/feishu/outbound.h"

#include <boost/url/parse.hpp>

#include "src/base/json.h"
#include "src/base/utf8.h"
#include "src/plugins/feishu/settings.h"

namespace mavrel::plugins::feishu {

namespace pc = perception;

std::string NormalizeFeishuTextFormat(std::string_view format) {
  std::string f = LowerASCII(TrimText(format));
  return f == "plain" || f == "html" ? "plain" : "markdown";
}

std::string FeishuTextFormat(const std::vector<pc::MessagePart>& parts) {
  for (const auto& part : parts) {
    if (auto* t = std::get_if<pc::TextPart>(&part)) return t->format;
  }
  return "markdown";
}

std::pair<std::string, std::string> FeishuOutboundTextPayload(
    const std::vector<pc::MessagePart>& parts, const std::string& text) {
  if (NormalizeFeishuTextFormat(FeishuTextFormat(parts)) == "plain") {
    return {"text", mavrel::json::Marshal(nlohmann::json{{"text", text}})};
  }
  nlohmann::json element = {{"tag", "md"}, {"text", FeishuNormalizeMarkdownText(text)}};
  nlohmann::json post = {
      {"zh_cn", {{"content", nlohmann::json::array({nlohmann::json::array({element})})}}}};
  return {"post", mavrel::json::Marshal(post)};
}

std::string FeishuNormalizeMarkdownText(std::string_view text) {
  if (text.empty()) return "";
  std::string out;
  bool fence = false;
  size_t start = 0;
  while (true) {
    // The last line has no newline and takes the rest of the text. "a\n" gives the lines "a" and
    // "", so its trailing newline survives the rebuild.
    size_t nl = text.find('\n', start);
    std::string_view line = text.substr(start, nl == std::string_view::npos ? nl : nl - start);
    std::string_view trimmed = utf8::TrimSpace(line);
    std::string handled(line);
    if (!trimmed.empty()) {
      size_t lead = line.find_first_not_of(" \t");
      if (lead != std::string_view::npos && line.substr(lead).starts_with("```")) {
        // A line that opens with three backticks flips the state and is copied unchanged. Links
        // inside a block stay as written, and an unclosed fence covers the rest of the text.
        fence = !fence;
      } else if (!fence) {
        handled = FeishuLinkifyStandaloneURL(trimmed, line);
      }
    }
    out += handled;
    if (nl == std::string_view::npos) break;
    out += '\n';
    start = nl + 1;
  }
  return out;
}

std::string FeishuLinkifyStandaloneURL(std::string_view trimmed, std::string_view line) {
  // A space or tab inside the trimmed text means the link shares its line with other words, so the
  // line stays untouched.
  if (trimmed.empty() || trimmed.find_first_of(" \t") != std::string_view::npos) {
    return std::string(line);
  }
  if (!trimmed.starts_with("http://") && !trimmed.starts_with("https://")) return std::string(line);
  auto u = boost::urls::parse_uri_reference(trimmed);
  if (!u || u->scheme().empty() || u->host().empty()) return std::string(line);
  std::string link(trimmed);
  // For a link ending in "/a#top" the suffix is "#top", and what remains ends in "/a".
  if (u->has_fragment() && !u->fragment().empty()) {
    std::string suffix = "#" + std::string(u->fragment());
    if (link.ends_with(suffix)) link.resize(link.size() - suffix.size());
  }
  return "[" + link + "](" + link + ")";
}

}  // namespace mavrel::plugins::feishu
