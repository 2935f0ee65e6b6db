/*
 * Turns outbound text into a pair of converted text and parse mode. OutboundText picks the mode;
 * Markdown is parsed by cmark-gfm and its tree written out by TgHTMLRenderer, while HTML is parsed
 * by gumbo and its tree filtered by WriteTelegramHTMLNode. Both paths build their tags themselves
 * and escape the text between them, so source markup gets through only where a writer has a rule
 * for it. If a conversion leaves nothing of input that was not blank, the escaped source is sent
 * instead. The parse trees belong to C libraries and are freed by hand once the output string is
 * complete.
 */
#include "src/plugins/telegrambot/html.h"

#include <cmark-gfm-core-extensions.h>
#include <cmark-gfm-extension_api.h>
#include <cmark-gfm.h>
#include <gumbo.h>

#include <cstring>
#include <mutex>
#include <unordered_map>

#include <fmt/format.h>

#include "src/base/markup.h"
#include "src/plugins/telegrambot/update.h"

namespace mavrel::plugins::telegrambot {
namespace {

// These are the names the extensions are registered under; a new entry also needs a branch in
// TgHTMLRenderer::Walk if its nodes are to get markup.
constexpr const char* kExtensions[] = {"table", "strikethrough", "autolink", "tasklist"};

// Must run before cmark_find_syntax_extension, which finds nothing until the extensions are
// registered. The registry is global to the process, so call_once keeps concurrent first calls
// from filling it together.
void EnsureMarkdown() {
  static std::once_flag once;
  std::call_once(once, [] { cmark_gfm_core_extensions_ensure_registered(); });
}

bool IsBlank(std::string_view s) { return TrimSpace(s).empty(); }

void AppendEscaped(std::string& out, std::string_view text) {
  AppendEscapedMarkup(out, text, MarkupQuotes::kDouble);
}

// The cast matters because isxdigit is undefined for negative values, which a plain char can hold
// for non-ASCII bytes.
bool IsHex(char c) { return std::isxdigit(static_cast<unsigned char>(c)) != 0; }

// Percent-encodes a link destination the way CommonMark renderers normalise it.
std::string NormalizeURL(std::string_view url) {
  static constexpr std::string_view kSafe = ";/?:@&=+$,-_.!~*'()#";
  std::string out;
  for (size_t i = 0; i < url.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(url[i]);
    // An escape already present is copied whole, so %41 stays %41. A % without two hex digits
    // after it falls through and is encoded itself: "100%" becomes "100%25".
    if (c == '%' && i + 2 < url.size() &&
        i + 2 <= url.size() && IsHex(url[i + 1]) && IsHex(url[i + 2])) {
      out.append(url.substr(i, 3));
      i += 2;
    } else if (std::isalnum(c) || kSafe.find(static_cast<char>(c)) != std::string_view::npos) {
      out.push_back(static_cast<char>(c));
    } else {
      // Works byte by byte, so a UTF-8 character gives one escape per byte: ü is C3 BC and becomes
      // %C3%BC.
      out += fmt::format("%{:02X}", c);
    }
  }
  return out;
}

// A null name becomes an empty view, since building a string_view from a null pointer is
// undefined.
std::string_view TypeString(cmark_node* node) {
  const char* s = cmark_node_get_type_string(node);
  return s == nullptr ? std::string_view() : std::string_view(s);
}

// True for the paragraph of a tight list item, which adds no line end of its own.
bool IsTightItemText(cmark_node* paragraph) {
  // Tightness is a property of the list, two levels above the paragraph.
  cmark_node* parent = cmark_node_parent(paragraph);
  if (parent == nullptr || cmark_node_get_type(parent) != CMARK_NODE_ITEM) return false;
  cmark_node* list = cmark_node_parent(parent);
  return list != nullptr && cmark_node_get_list_tight(list) != 0;
}

// Writes a cmark tree as Telegram HTML by reacting to enter and exit events. Use one object per
// document: Render moves the output away, and the counters are keyed by that tree's node
// addresses.
class TgHTMLRenderer {
 public:
  std::string Render(cmark_node* root) {
    cmark_iter* iter = cmark_iter_new(root);
    cmark_event_type ev;
    while ((ev = cmark_iter_next(iter)) != CMARK_EVENT_DONE) {
      cmark_node* node = cmark_iter_get_node(iter);
      bool skip = Walk(node, ev == CMARK_EVENT_ENTER);
      // Moves the iterator to the node's own exit, so the next step delivers whatever follows it.
      // A skipped node therefore gets no exit call, and its markup has to be complete on entry.
      if (skip && ev == CMARK_EVENT_ENTER) cmark_iter_reset(iter, node, CMARK_EVENT_EXIT);
    }
    cmark_iter_free(iter);
    return std::move(out_);
  }

 private:
  void WriteEscaped(std::string_view s) { AppendEscaped(out_, s); }
  static std::string_view Literal(cmark_node* node) {
    const char* s = cmark_node_get_literal(node);
    return s == nullptr ? std::string_view() : std::string_view(s);
  }

  // Returns true when the node's children are to be skipped.
  bool Walk(cmark_node* node, bool entering) {
    switch (cmark_node_get_type(node)) {
      case CMARK_NODE_PARAGRAPH:
        // The line end is written only between siblings: "first", blank line, "second" gives
        // "first\nsecond". In a tight list the item itself ends the line.
        if (!entering && !IsTightItemText(node) && cmark_node_next(node) != nullptr) out_ += "\n";
        return false;
      case CMARK_NODE_HEADING:
        out_ += entering ? "<b>" : "</b>\n";
        return false;
      case CMARK_NODE_THEMATIC_BREAK:
        if (entering) out_ += "\u2014\n";
        return true;
      case CMARK_NODE_BLOCK_QUOTE:
        out_ += entering ? "<blockquote>" : "</blockquote>\n";
        return false;
      case CMARK_NODE_CODE_BLOCK:
        if (entering) {
          out_ += "<pre><code>";
          // The literal keeps its final line end inside the code element, and the fence's language
          // word is not written.
          WriteEscaped(Literal(node));
          out_ += "</code></pre>\n";
        }
        return true;
      case CMARK_NODE_LIST: {
        cmark_node* parent = cmark_node_parent(node);
        // Text of a tight item has no line end yet when a nested list starts, so without this the
        // inner bullet would continue the outer item's line.
        if (entering && parent != nullptr && cmark_node_get_type(parent) == CMARK_NODE_ITEM &&
            !out_.empty() && out_.back() != '\n') {
          out_ += "\n";
        }
        return false;
      }
      case CMARK_NODE_ITEM: {
        if (!entering) {
          // A nested list has already ended the line, so a second line end here would leave a
          // blank line after it.
          if (out_.empty() || out_.back() != '\n') out_ += "\n";
          return false;
        }
        cmark_node* list = cmark_node_parent(node);
        if (list != nullptr && cmark_node_get_list_type(list) == CMARK_ORDERED_LIST) {
          // The list's start number is stored at its first item and counted up from there; the
          // numbers on later items are ignored. Source items 7, 8, 1 come out as 7, 8, 9. Keying
          // by list node lets a nested list count on its own.
          auto [it, fresh] = counters_.try_emplace(list, cmark_node_get_list_start(list));
          out_ += std::to_string(it->second) + ". ";
          ++it->second;
        } else {
          out_ += "\u2022 ";
        }
        if (TypeString(node) == "tasklist") {
          out_ += cmark_gfm_extensions_get_tasklist_item_checked(node) ? "\u2611 " : "\u2610 ";
        }
        return false;
      }
      case CMARK_NODE_HTML_BLOCK:
        if (entering) {
          // HTML inside Markdown is shown as text, here and for inline HTML below; it is not
          // handed to the sanitiser.
          WriteEscaped(Literal(node));
          out_ += "\n";
        }
        return true;
      case CMARK_NODE_TEXT:
        if (entering) WriteEscaped(Literal(node));
        return true;
      case CMARK_NODE_SOFTBREAK:
        if (entering) out_ += "\n";
        return true;
      case CMARK_NODE_LINEBREAK:
        if (entering) out_ += "<br>";
        return true;
      case CMARK_NODE_CODE:
        if (entering) {
          out_ += "<code>";
          WriteEscaped(Literal(node));
          out_ += "</code>";
        }
        return true;
      case CMARK_NODE_HTML_INLINE:
        if (entering) WriteEscaped(Literal(node));
        return true;
      case CMARK_NODE_EMPH:
        out_ += entering ? "<i>" : "</i>";
        return false;
      case CMARK_NODE_STRONG:
        out_ += entering ? "<b>" : "</b>";
        return false;
      case CMARK_NODE_LINK:
        if (entering) {
          const char* url = cmark_node_get_url(node);
          out_ += "<a href=\"";
          // Two encodings in this order: NormalizeURL leaves & alone, then escaping makes it fit
          // the attribute, so ?a=1&b=2 ends as ?a=1&amp;b=2.
          WriteEscaped(NormalizeURL(url == nullptr ? "" : url));
          out_ += "\">";
        } else {
          out_ += "</a>";
        }
        return false;
      case CMARK_NODE_IMAGE:
        if (entering) {
          const char* title = cmark_node_get_title(node);
          // Only the title survives, as the alt text sits in the skipped children. An image
          // without a title writes nothing, which can leave a whole message empty and trigger the
          // fallback in RenderMarkdownToTelegramHTML.
          if (title != nullptr) WriteEscaped(title);
        }
        return true;
      default:
        break;
    }
    // Extension nodes are recognised by name because the switch has no cases for them. Any other
    // node, such as the document root, adds nothing but still has its children visited.
    std::string_view type = TypeString(node);
    if (type == "strikethrough") {
      out_ += entering ? "<s>" : "</s>";
    } else if (type == "table") {
      if (!entering) out_ += "\n";
    } else if (type == "table_row" || type == "table_header") {
      if (!entering && cmark_node_next(node) != nullptr) out_ += "\n";
    } else if (type == "table_cell") {
      // The separator follows the last cell of a row too, so a row of 1 and 2 reads "1 | 2 | ".
      if (!entering) out_ += " | ";
    }
    return false;
  }

  std::string out_;
  // Next number to print for each ordered list.
  std::unordered_map<cmark_node*, int> counters_;
};

// ---- HTML sanitising ----

constexpr int kMaxHTMLDepth = 512;

// Expects a lower-case name and matches it exactly; relatives such as strong are not listed and
// are shown as text.
bool AllowedTag(std::string_view tag) {
  static constexpr std::string_view kAllowed[] = {"a",    "b",   "blockquote", "br",
                                                  "code", "i",   "pre",        "s",
                                                  "span", "tg-emoji", "u"};
  for (auto t : kAllowed) {
    if (t == tag) return true;
  }
  return false;
}

std::string TagName(const GumboElement& el) {
  // Gumbo has no tag constant for names it does not know, such as tg-emoji, so those are read from
  // the source text. That piece points into the caller's input, which must outlive the tree.
  if (el.tag != GUMBO_TAG_UNKNOWN) return gumbo_normalized_tagname(el.tag);
  GumboStringPiece piece = el.original_tag;
  // Narrows the piece from the whole tag, brackets and attributes included, to the bare name.
  gumbo_tag_from_original_text(&piece);
  return ToLowerASCII(std::string_view(piece.data == nullptr ? "" : piece.data, piece.length));
}

// Returns null when nothing matches. The result belongs to the gumbo tree and must not be kept
// beyond it.
const GumboAttribute* FirstAttr(const GumboVector& attrs, std::string_view name) {
  for (unsigned i = 0; i < attrs.length; ++i) {
    auto* a = static_cast<const GumboAttribute*>(attrs.data[i]);
    if (ToLowerASCII(a->name) == name) return a;
  }
  return nullptr;
}

// Keeps at most one attribute, for a, span and tg-emoji only, and drops the others. Values arrive
// with entities decoded, so they must be escaped again: &amp; in an href is read as & and written
// back as &amp;.
void WriteTelegramHTMLAttrs(std::string& out, std::string_view tag, const GumboVector& attrs) {
  if (tag == "a") {
    if (const GumboAttribute* a = FirstAttr(attrs, "href"); a != nullptr && *a->value != '\0') {
      out += " href=\"";
      AppendEscaped(out, a->value);
      out += "\"";
    }
  } else if (tag == "span") {
    // The whole value must equal tg-spoiler; with a second class beside it the attribute is
    // dropped and a bare span remains.
    if (const GumboAttribute* a = FirstAttr(attrs, "class");
        a != nullptr && std::strcmp(a->value, "tg-spoiler") == 0) {
      out += " class=\"tg-spoiler\"";
    }
  } else if (tag == "tg-emoji") {
    if (const GumboAttribute* a = FirstAttr(attrs, "emoji-id"); a != nullptr && *a->value != '\0') {
      out += " emoji-id=\"";
      AppendEscaped(out, a->value);
      out += "\"";
    }
  }
}

// Rebuilds source text from the tree without escaping anything. The caller must escape the whole
// result once; escaping here as well would turn < into &amp;lt;.
void RenderPlainHTMLNodeInto(std::string& out, const GumboNode* node, int depth) {
  // Bounds the recursion on deeply nested input: a node more than 512 levels down is left out
  // together with its children.
  if (depth > kMaxHTMLDepth) return;
  switch (node->type) {
    case GUMBO_NODE_TEXT:
    case GUMBO_NODE_WHITESPACE:
    case GUMBO_NODE_CDATA:
      out += node->v.text.text;
      return;
    case GUMBO_NODE_ELEMENT:
    case GUMBO_NODE_TEMPLATE: {
      const GumboElement& el = node->v.element;
      std::string tag = TagName(el);
      out += "<" + tag;
      for (unsigned i = 0; i < el.attributes.length; ++i) {
        auto* a = static_cast<const GumboAttribute*>(el.attributes.data[i]);
        out += std::string(" ") + a->name + "=\"" + a->value + "\"";
      }
      out += ">";
      for (unsigned i = 0; i < el.children.length; ++i) {
        RenderPlainHTMLNodeInto(out, static_cast<const GumboNode*>(el.children.data[i]), depth + 1);
      }
      out += "</" + tag + ">";
      return;
    }
    case GUMBO_NODE_DOCUMENT: {
      const GumboVector& children = node->v.document.children;
      for (unsigned i = 0; i < children.length; ++i) {
        RenderPlainHTMLNodeInto(out, static_cast<const GumboNode*>(children.data[i]), depth + 1);
      }
      return;
    }
    default:
      return;  // comments have no source form here
  }
}

void WriteTelegramHTMLNode(std::string& out, const GumboNode* node, int depth) {
  if (depth > kMaxHTMLDepth) return;
  switch (node->type) {
    case GUMBO_NODE_TEXT:
    case GUMBO_NODE_WHITESPACE:
    case GUMBO_NODE_CDATA:
      AppendEscaped(out, node->v.text.text);
      return;
    case GUMBO_NODE_DOCUMENT: {
      const GumboVector& children = node->v.document.children;
      for (unsigned i = 0; i < children.length; ++i) {
        WriteTelegramHTMLNode(out, static_cast<const GumboNode*>(children.data[i]), depth + 1);
      }
      return;
    }
    case GUMBO_NODE_ELEMENT:
    case GUMBO_NODE_TEMPLATE: {
      const GumboElement& el = node->v.element;
      std::string tag = TagName(el);
      auto children = [&] {
        for (unsigned i = 0; i < el.children.length; ++i) {
          WriteTelegramHTMLNode(out, static_cast<const GumboNode*>(el.children.data[i]), depth + 1);
        }
      };
      // Gumbo adds html and body around any input, so they are passed through without being
      // written.
      if (tag == "html" || tag == "body") {
        children();
      } else if (tag == "head") {
        // dropped with its content
      } else if (tag == "br") {
        // Has to be tested before AllowedTag, which lists br too and would give it a closing tag.
        out += "<br>";
      } else if (AllowedTag(tag)) {
        out += "<" + tag;
        WriteTelegramHTMLAttrs(out, tag, el.attributes);
        out += ">";
        children();
        // Written whether or not the source closed the tag, so "<b>x" becomes "<b>x</b>".
        out += "</" + tag + ">";
      } else {
        // The whole subtree becomes text, allowed tags within it included: <div><b>x</b></div>
        // shows both pairs of tags. The depth is carried on so that the limit spans both
        // functions.
        std::string source;
        RenderPlainHTMLNodeInto(source, node, depth);
        AppendEscaped(out, source);
      }
      return;
    }
    default:
      return;  // comments and the like vanish
  }
}

}  // namespace

std::string TelegramHTMLEscape(std::string_view text) {
  if (text.find_first_of("&<>\"") == std::string_view::npos) return std::string(text);
  std::string out;
  out.reserve(text.size() + 16);
  AppendEscaped(out, text);
  return out;
}

std::string NormalizeParseMode(std::string_view mode) { return ToLowerASCII(TrimSpace(mode)); }

// Blank input comes back unchanged; for the rest, trailing line ends are cut before the result is
// checked for being empty.
std::string RenderMarkdownToTelegramHTML(std::string_view markdown) {
  if (IsBlank(markdown)) return std::string(markdown);
  EnsureMarkdown();
  std::string out;
  cmark_parser* parser = cmark_parser_new(CMARK_OPT_DEFAULT);
  if (parser == nullptr) return TelegramHTMLEscape(markdown);
  for (const char* name : kExtensions) {
    if (cmark_syntax_extension* ext = cmark_find_syntax_extension(name)) {
      // An extension that is not found is skipped, and its syntax then stays ordinary text.
      cmark_parser_attach_syntax_extension(parser, ext);
    }
  }
  cmark_parser_feed(parser, markdown.data(), markdown.size());
  cmark_node* doc = cmark_parser_finish(parser);
  if (doc != nullptr) {
    // The tree and parser are C objects without destructors, so an exception must not get past the
    // calls that free them. Clearing the output leads to the escaped source below.
    try {
      out = TgHTMLRenderer().Render(doc);
    } catch (...) {
      out.clear();
    }
    cmark_node_free(doc);
  }
  cmark_parser_free(parser);
  while (!out.empty() && out.back() == '\n') out.pop_back();
  if (out.empty()) return TelegramHTMLEscape(markdown);
  return out;
}

std::string SanitizeTelegramHTML(std::string_view html) {
  GumboOutput* output =
      gumbo_parse_with_options(&kGumboDefaultOptions, html.data(), html.size());
  if (output == nullptr) return TelegramHTMLEscape(html);
  std::string out;
  WriteTelegramHTMLNode(out, output->document, 0);
  // The output holds its own copies, so the tree can go before the trimming.
  gumbo_destroy_output(&kGumboDefaultOptions, output);
  std::string trimmed = TrimSpace(out);
  // Blank input gives an empty string, but input that vanished, such as a lone comment, is shown
  // escaped.
  if (!trimmed.empty() || IsBlank(html)) return trimmed;
  return TelegramHTMLEscape(html);
}

std::pair<std::string, std::string> OutboundText(std::string_view text, std::string_view format,
                                                 const nlohmann::json& metadata,
                                                 std::string_view default_mode) {
  // Metadata that is not an object, such as null, counts as having no keys. Other values are
  // turned into text, so a format of 1 still counts as a choice.
  auto meta = [&](const char* key) -> std::string {
    if (!metadata.is_object()) return "";
    auto it = metadata.find(key);
    if (it == metadata.end()) return "";
    return ToString(*it);
  };
  std::string mode;
  for (const std::string& candidate :
       {std::string(format), meta("telegram_text_format"), meta("format"),
        std::string(default_mode)}) {
    // The first candidate that is not blank ends the search even if it names no known mode:
    // "plain" in the part's format overrides a Markdown default.
    if (!IsBlank(candidate)) {
      mode = NormalizeParseMode(candidate);
      break;
    }
  }
  if (mode == "html") return {SanitizeTelegramHTML(text), "HTML"};
  if (mode == "markdown" || mode == "markdownv2" || mode == "markdown_v2") {
    return {RenderMarkdownToTelegramHTML(text), "HTML"};
  }
  // Any other word, known or not, means plain text with an empty parse mode; it is not an error.
  return {std::string(text), ""};
}

}  // namespace mavrel::plugins::telegrambot
