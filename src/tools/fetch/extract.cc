// Turning a fetched body into text by its kind, and the saved copies of the fetch cache.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <mutex>
#include <set>
#include <sstream>
#include <unordered_map>

#include <fmt/format.h>
#include <pugixml.hpp>

#include "src/base/crypto.h"
#include "src/base/files.h"
#include "src/base/json.h"
#include "src/base/utf8.h"
#include "src/tools/fetch/fetch.h"

namespace mavrel::tools::fetch {

namespace {

// Appended after the cut, so a shortened text can exceed the caller's limit by the 14 bytes of
// this marker.
constexpr char kTruncated[] = "...(truncated)";

// Only the bytes A to Z change, whatever the locale, so the bytes of multi-byte UTF-8 characters
// pass through untouched.
std::string ToLowerASCII(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

bool EndsWith(std::string_view s, std::string_view suffix) {
  return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

// The media type of a Content-Type value: up to the first ";", trimmed, lower-cased.
std::string MediaType(std::string_view content_type) {
  return ToLowerASCII(utf8::TrimSpace(content_type.substr(0, content_type.find(';'))));
}

// The limit counts bytes, and zero or a negative `max` means no limit.
std::string Cut(std::string text, int64_t max) {
  if (max > 0 && text.size() > static_cast<size_t>(max)) {
    return utf8::CutBytes(text, static_cast<size_t>(max)) + kTruncated;
  }
  return text;
}

// Every number becomes a double, as the page's JSON would read into a generic value.
void NumbersAsDoubles(nlohmann::json& root) {
  // An explicit stack replaces recursion, so deeply nested input cannot exhaust the call stack.
  // The stored pointers stay valid because values are only replaced in place; adding or removing
  // elements during the walk would break that. Integers beyond 2^53 may be rounded:
  // 9007199254740993 becomes 9007199254740992.
  std::vector<nlohmann::json*> stack = {&root};
  while (!stack.empty()) {
    nlohmann::json* v = stack.back();
    stack.pop_back();
    if (v->is_number_integer() || v->is_number_unsigned()) {
      *v = v->get<double>();
    } else if (v->is_structured()) {
      for (auto& child : *v) stack.push_back(&child);
    }
  }
}

char LowerASCII(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

// ---- MIME table ----

// The system table is small (tens of kilobytes); a larger file is not a MIME table.
constexpr std::streamsize kMimeTableMaxBytes = 4 << 20;

using MimeTable = std::unordered_map<std::string, std::set<std::string>>;

// Each line holds a type followed by its extensions: "text/html html htm" yields {".htm", ".html"}
// under "text/html". A type without extensions gets no entry, and an unreadable file gives an
// empty table, which makes ExtensionForType fall back to ".txt".
MimeTable LoadMimeTable(const char* path) {
  MimeTable table;
  std::ifstream in(path, std::ios::binary);
  if (!in) return table;
  std::string text(static_cast<size_t>(kMimeTableMaxBytes), '\0');
  in.read(text.data(), kMimeTableMaxBytes);
  // A file shorter than the buffer puts the stream in a failed state, but gcount() still tells how
  // many bytes arrived; without the resize the padding zeros would be parsed as text.
  text.resize(static_cast<size_t>(in.gcount()));
  std::istringstream lines(text);
  std::string line;
  while (std::getline(lines, line)) {
    if (const size_t hash = line.find('#'); hash != std::string::npos) line.resize(hash);
    std::istringstream fields(line);
    std::string type;
    if (!(fields >> type)) continue;
    type = ToLowerASCII(type);
    std::string ext;
    while (fields >> ext) table[type].insert("." + ToLowerASCII(ext));
  }
  return table;
}

const MimeTable& SystemMimeTable() {
  // Loaded once, on first use, with the thread-safe initialization of a local static. The table is
  // deliberately never deleted, so code running during process exit can still read it; later
  // changes to the file are not noticed.
  static const MimeTable* table = new MimeTable(LoadMimeTable("/etc/mime.types"));
  return *table;
}

// Accepts one half of a media type: non-empty, printable ASCII, no separators. As "/" is among the
// separators, a value with a second slash such as "text/a/b" fails on its second half.
bool TypeToken(std::string_view s) {
  if (s.empty()) return false;
  for (unsigned char c : s) {
    if (c <= ' ' || c >= 0x7f || std::strchr("()<>@,;:\\\"/[]?=", c) != nullptr) return false;
  }
  return true;
}

// Escapes `s` as one URL path segment: the unreserved characters and ":@&=+$" stay.
std::string PathEscape(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (unsigned char c : s) {
    const bool keep = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                      std::strchr("-_.~:@&=+$", c) != nullptr;
    // strchr also finds the terminating zero of its string, so a zero byte would count as kept
    // without the extra test.
    if (keep && c != 0) {
      out.push_back(static_cast<char>(c));
    } else {
      // Works byte by byte, so "é" in UTF-8 becomes "%C3%A9". A "/" becomes "%2F", which keeps a
      // whole URL within a single file name.
      out += fmt::format("%{:02X}", c);
    }
  }
  return out;
}

}  // namespace

// The order of the tests decides. PDF comes first, so a ".pdf" URL or a body starting with "%PDF-"
// overrides the declared type. XHTML must be tested before the "+xml" suffix and "text/xml" before
// the "text/" prefix, or they would land in the wrong kind. An empty type ends as "binary" unless
// a PDF test hits.
std::string ClassifyContentType(std::string_view content_type, std::string_view url,
                                std::string_view body) {
  const std::string mt = MediaType(content_type);
  if (mt == "application/pdf" || EndsWith(ToLowerASCII(url), ".pdf") ||
      (body.size() >= 5 && body.substr(0, 5) == "%PDF-")) {
    return "pdf";
  }
  if (mt == "application/json" || mt == "application/problem+json" || EndsWith(mt, "+json")) {
    return "json";
  }
  if (mt == "text/html" || mt == "application/xhtml+xml") return "html";
  if (mt == "application/xml" || mt == "text/xml" || EndsWith(mt, "+xml")) return "xml";
  if (mt.starts_with("text/")) return "text";
  return "binary";
}

// An empty or "auto" mode is first resolved from the kind. The modes "json", "xml" and "binary"
// then apply whatever the kind is, while "text" and "markdown" still go by the kind and differ
// only in how an HTML title is written.
std::string ExtractContent(std::string_view body, std::string_view content_type,
                           std::string_view url, int64_t max, std::string_view mode,
                           std::string_view handling) {
  const std::string kind = ClassifyContentType(content_type, url, body);
  std::string m(mode);
  if (m.empty() || m == "auto") {
    if (kind == "html") {
      m = "markdown";
    } else if (kind == "json" || kind == "xml" || kind == "binary") {
      m = kind;
    } else {
      m = "text";
    }
  }
  if (m == "json") return ExtractJSON(body, max);
  if (m == "xml") return ExtractXML(body, max);
  if (m == "binary") return ExtractBinary(body, content_type, max, handling);
  if (m == "text" || m == "markdown") {
    // The kind may come from the URL or the leading bytes while the header says something else, so
    // the PDF type is passed instead of `content_type`.
    if (kind == "pdf") return ExtractBinary(body, "application/pdf", max, handling);
    if (kind == "json") return ExtractJSON(body, max);
    if (kind == "xml") return ExtractXML(body, max);
    if (kind == "html") return ExtractHTML(body, max, m == "markdown");
    if (kind == "binary") return ExtractBinary(body, content_type, max, handling);
  }
  // Reached by plain text and by unrecognized modes, which return the body unconverted.
  return Cut(std::string(body), max);
}

// The title is read from the raw body, since HtmlToText removes the tags that mark it. It is
// prepended before the cut and so counts towards `max`.
std::string ExtractHTML(std::string_view body, int64_t max, bool markdown) {
  const std::string title = ExtractTitle(body);
  std::string text = HtmlToText(body);
  if (!title.empty()) text = (markdown ? "# " : "Title: ") + title + "\n\n" + text;
  return Cut(std::move(text), max);
}

// A body that does not parse is returned as it came, only cut, so a wrongly labelled response
// still shows its content.
std::string ExtractJSON(std::string_view body, int64_t max) {
  Result<nlohmann::json> parsed = mavrel::json::Parse(body);
  if (!parsed) return Cut(std::string(body), max);
  NumbersAsDoubles(*parsed);
  return Cut(mavrel::json::MarshalIndent(*parsed, "", "  "), max);
}

std::string ExtractXML(std::string_view body, int64_t max) {
  pugi::xml_document doc;
  // parse_default drops the declaration, comments, doctype and processing instructions; the added
  // flags keep them in the output.
  const pugi::xml_parse_result parsed =
      doc.load_buffer(body.data(), body.size(),
                      pugi::parse_default | pugi::parse_declaration | pugi::parse_comments |
                          pugi::parse_doctype | pugi::parse_pi);
  if (!parsed || doc.document_element().empty()) return Cut(std::string(body), max);
  std::ostringstream out;
  // format_no_declaration only stops pugixml from adding a default declaration; one parsed from
  // the body is still written.
  doc.save(out, "  ", pugi::format_indent | pugi::format_no_declaration);
  return Cut(std::string(utf8::TrimSpace(out.str())), max);
}

// Size and digest describe the whole body even if the text is cut afterwards. The payload comes
// last, so a cut shortens it before it touches the header lines.
std::string ExtractBinary(std::string_view body, std::string_view content_type, int64_t max,
                          std::string_view handling) {
  const std::string digest = crypto::Sha256Hex(body);
  std::string text;
  if (handling == "base64") {
    text = fmt::format("Binary content (base64)\nContent-Type: {}\nSize: {}\nSHA256: {}\n\n{}",
                       content_type, body.size(), digest, crypto::Base64Encode(body));
  } else {
    text = fmt::format(
        "Binary content\nContent-Type: {}\nSize: {}\nSHA256: {}\nTip: set "
        "binary_handling='base64' to include inline payload.",
        content_type, body.size(), digest);
  }
  return Cut(std::move(text), max);
}

// These blocks must go before StripTags, which removes only the tags and would leave script and
// style code behind as text. White space is collapsed last because removed markup leaves gaps.
// Entities such as "&amp;" are not decoded.
std::string HtmlToText(std::string_view html) {
  std::string text = StripTagBlock(html, "script");
  text = StripTagBlock(text, "style");
  text = StripTagBlock(text, "noscript");
  return CollapseWhitespace(StripTags(text));
}

int64_t IndexASCIIInsensitive(std::string_view text, std::string_view needle) {
  if (needle.empty()) return 0;
  // Keeps the unsigned subtraction for `last` from wrapping around.
  if (needle.size() > text.size()) return -1;
  const char first = LowerASCII(needle[0]);
  const char first_upper = first >= 'a' && first <= 'z' ? static_cast<char>(first - 'a' + 'A')
                                                         : first;
  const size_t last = text.size() - needle.size();
  for (size_t i = 0; i <= last; ++i) {
    if (first == first_upper) {
      // No case to fold in the first byte (every tag marker starts with "<"): let memchr skip.
      const void* hit = std::memchr(text.data() + i, first, last - i + 1);
      if (hit == nullptr) return -1;
      // The search range ends at `last`, so a hit always leaves room for the whole needle, and the
      // comparison below stays within the text.
      i = static_cast<size_t>(static_cast<const char*>(hit) - text.data());
    } else if (text[i] != first && text[i] != first_upper) {
      continue;
    }
    size_t j = 1;
    while (j < needle.size() && LowerASCII(text[i + j]) == LowerASCII(needle[j])) ++j;
    if (j == needle.size()) return static_cast<int64_t>(i);
  }
  return -1;
}

std::string StripTagBlock(std::string_view text, std::string_view tag) {
  // Without the closing ">" the marker also matches tags with attributes, such as "<script
  // src=...>".
  const std::string open = "<" + std::string(tag);
  const std::string close = "</" + std::string(tag) + ">";
  std::string out;
  out.reserve(text.size());
  std::string_view rest = text;
  for (;;) {
    const int64_t i = IndexASCIIInsensitive(rest, open);
    if (i < 0) {
      out.append(rest);
      break;
    }
    out.append(rest.substr(0, static_cast<size_t>(i)));
    rest = rest.substr(static_cast<size_t>(i));
    const int64_t j = IndexASCIIInsensitive(rest, close);
    // A block that is never closed swallows the rest of the text.
    if (j < 0) break;
    rest = rest.substr(static_cast<size_t>(j) + close.size());
  }
  return out;
}

// Drops everything from "<" to the next ">", as well as the brackets themselves, even where they
// are not markup: "a < b > c" becomes "a  c". After a "<" without a ">" nothing more is kept.
std::string StripTags(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  bool in_tag = false;
  size_t i = 0;
  while (i < text.size()) {
    const unsigned char c = static_cast<unsigned char>(text[i]);
    if (c < 0x80) {
      if (c == '<') {
        in_tag = true;
      } else if (c == '>') {
        in_tag = false;
      } else if (!in_tag) {
        out.push_back(static_cast<char>(c));
      }
      ++i;
      continue;
    }
    const utf8::Decoded d = utf8::DecodeRune(text.substr(i));
    if (!in_tag) {
      // The size tells a malformed byte, which is replaced by U+FFFD, from a properly encoded
      // U+FFFD, which takes three bytes and is copied.
      if (d.rune == utf8::kRuneError && d.size == 1) {
        utf8::AppendRune(utf8::kRuneError, &out);
      } else {
        out.append(text.substr(i, static_cast<size_t>(d.size)));
      }
    }
    i += static_cast<size_t>(d.size);
  }
  return out;
}

std::string CollapseWhitespace(std::string_view text) {
  // Replacing "  " by " " until none is left leaves one space of every run.
  std::string spaces;
  spaces.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == ' ' && !spaces.empty() && spaces.back() == ' ') continue;
    spaces.push_back(text[i]);
  }
  // One left-to-right pass of "\n\n\n" -> "\n\n".
  std::string out;
  out.reserve(spaces.size());
  // The output is not scanned again, so longer runs shrink without ending at two: four line feeds
  // become three, six become four. A space between line feeds breaks the run.
  for (size_t i = 0; i < spaces.size();) {
    if (spaces.compare(i, 3, "\n\n\n") == 0) {
      out += "\n\n";
      i += 3;
    } else {
      out.push_back(spaces[i]);
      ++i;
    }
  }
  return std::string(utf8::TrimSpace(out));
}

std::string ExtractTitle(std::string_view text) {
  const int64_t open = IndexASCIIInsensitive(text, "<title>");
  if (open < 0) return "";
  // 7 is the length of "<title>". The opening tag must match without attributes; otherwise the
  // title is empty.
  const std::string_view after = text.substr(static_cast<size_t>(open) + 7);
  const int64_t close = IndexASCIIInsensitive(after, "</title>");
  if (close < 0) return "";
  return std::string(utf8::TrimSpace(after.substr(0, static_cast<size_t>(close))));
}

std::string ExtensionForType(std::string_view content_type) {
  const std::string mt = MediaType(content_type);
  const size_t slash = mt.find('/');
  if (slash == std::string::npos || !TypeToken(mt.substr(0, slash)) ||
      !TypeToken(mt.substr(slash + 1))) {
    return ".txt";
  }
  const MimeTable& table = SystemMimeTable();
  auto it = table.find(mt);
  if (it == table.end() || it->second.empty()) return ".txt";
  // The set is sorted, so the choice does not depend on the order in the file: with ".htm" and
  // ".html" it is ".htm".
  return *it->second.begin();
}

std::string CacheFileName(std::string_view url, std::string_view content_type) {
  std::string name = PathEscape(url);
  // Long names shrink to 80 + 1 + 12 = 93 bytes plus the extension. The digest covers the full
  // unescaped URL, so addresses that share their first 80 escaped bytes still get different names.
  // The cut may fall inside a "%XX" escape.
  if (name.size() > 80) {
    name.resize(80);
    name += "-" + crypto::Sha256Hex(url).substr(0, 12);
  }
  return name + ExtensionForType(content_type);
}

// The directory must exist before the file is written; a failure of either step is returned at
// once. On success the result is the path of the copy, which is the same for the same directory,
// URL and extension.
Result<std::string> SaveContent(const std::string& dir, std::string_view url,
                                std::string_view content, std::string_view content_type) {
  // A fetched page is kept for the model alone, as the runtime's other saved texts are.
  MAVREL_RETURN_IF_ERROR(MakePrivateDirs(dir));
  std::string path = dir;
  // An empty `dir` gets no slash, as that would turn a relative path into one at the file system
  // root.
  if (!path.empty() && path.back() != '/') path.push_back('/');
  path += CacheFileName(url, content_type);
  MAVREL_RETURN_IF_ERROR(WritePrivateFile(path, content));
  return path;
}

}  // namespace mavrel::tools::fetch
