/*
 * Parses filters of the shape field == "text" and evaluates them against one row. ParseFilter
 * walks a shrinking string_view over the input: identifier, the two equals signs, then a literal
 * that UnquoteGo decodes into bytes. Whatever follows the operator must be that one literal, so a
 * compound expression ends as an error rather than as a partial match. FilterMatches then compares
 * the decoded text with a row's field and keeps no state.
 */
#include "src/memory/vectorstore/filter.h"

#include <cctype>
#include <string>

#include "src/base/gofmt.h"
#include "src/base/utf8.h"

namespace mavrel::vectorstore {
namespace {

// Returns -1 for a character that is no hex digit; callers test for a negative result before they
// use the value.
int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The cast matters because isalpha has undefined behaviour for a negative char, which bytes of
// 0x80 and above can be.
bool IdentStart(char c) { return std::isalpha(static_cast<unsigned char>(c)) || c == '_'; }
bool IdentChar(char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '_'; }

void SkipSpace(std::string_view& s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t' || s.front() == '\n' ||
                        s.front() == '\r')) {
    s.remove_prefix(1);
  }
}

}  // namespace

Result<std::string> UnquoteGo(std::string_view q) {
  const Error bad("invalid quoted string");
  // The length test stops a lone quote from counting as both the opening and the closing one.
  if (q.size() < 2 || q.front() != '"' || q.back() != '"') return Fail(bad);
  q = q.substr(1, q.size() - 2);
  std::string out;
  while (!q.empty()) {
    char c = q.front();
    // An unescaped quote inside the body is what rejects a == "x" or b == "y": that text starts
    // and ends with a quote, but the body holds another.
    if (c == '"' || c == '\n') return Fail(bad);
    if (c != '\\') {
      out.push_back(c);
      q.remove_prefix(1);
      continue;
    }
    // A body ending in a single backslash, as in "abc\", has escaped its own closing quote.
    if (q.size() < 2) return Fail(bad);
    char e = q[1];
    q.remove_prefix(2);
    switch (e) {
      case 'a': out.push_back('\a'); break;
      case 'b': out.push_back('\b'); break;
      case 'f': out.push_back('\f'); break;
      case 'n': out.push_back('\n'); break;
      case 'r': out.push_back('\r'); break;
      case 't': out.push_back('\t'); break;
      case 'v': out.push_back('\v'); break;
      case '\\': out.push_back('\\'); break;
      case '"': out.push_back('"'); break;
      case 'x': {
        if (q.size() < 2 || HexDigit(q[0]) < 0 || HexDigit(q[1]) < 0) return Fail(bad);
        // Appends one raw byte, not a code point, so \xff adds the byte 255 alone.
        out.push_back(static_cast<char>(HexDigit(q[0]) * 16 + HexDigit(q[1])));
        q.remove_prefix(2);
        break;
      }
      case 'u':
      case 'U': {
        size_t n = e == 'u' ? 4 : 8;
        if (q.size() < n) return Fail(bad);
        char32_t r = 0;
        for (size_t i = 0; i < n; ++i) {
          int d = HexDigit(q[i]);
          if (d < 0) return Fail(bad);
          // Eight hex digits fill exactly 32 bits, so this cannot overflow.
          r = r * 16 + static_cast<char32_t>(d);
        }
        if (!utf8::ValidRune(r)) return Fail(bad);
        utf8::AppendRune(r, &out);
        q.remove_prefix(n);
        break;
      }
      // Octal escapes take exactly three digits: \101 gives 1*64 + 0*8 + 1 = 65, the letter A,
      // while \400 gives 256 and is refused. Any other unknown escape fails here too.
      default: {
        if (e < '0' || e > '7' || q.size() < 2) return Fail(bad);
        int v = e - '0';
        for (int i = 0; i < 2; ++i) {
          if (q[i] < '0' || q[i] > '7') return Fail(bad);
          v = v * 8 + (q[i] - '0');
        }
        if (v > 255) return Fail(bad);
        out.push_back(static_cast<char>(v));
        q.remove_prefix(2);
      }
    }
  }
  return out;
}

Result<std::optional<EqualityFilter>> ParseFilter(std::string_view expr) {
  std::string_view s = expr;
  SkipSpace(s);
  if (s.empty()) return std::optional<EqualityFilter>();
  // Quotes the whole original expr, not s, which has already lost its front by the time most
  // errors arise.
  auto unsupported = [&] {
    return Fail(Errorf("unsupported filter expression {}", gofmt::Quote(expr)));
  };
  if (!IdentStart(s.front())) return unsupported();
  size_t n = 1;
  while (n < s.size() && IdentChar(s[n])) ++n;
  EqualityFilter f{.field = std::string(s.substr(0, n))};
  s.remove_prefix(n);
  SkipSpace(s);
  if (!s.starts_with("==")) return unsupported();
  s.remove_prefix(2);
  SkipSpace(s);
  // UnquoteGo needs the closing quote as the very last character, so trailing white space has to
  // go first.
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\n' || s.back() == '\r')) {
    s.remove_suffix(1);
  }
  Result<std::string> value = UnquoteGo(s);
  if (!value) return unsupported();
  f.value = std::move(*value);
  return std::optional<EqualityFilter>(std::move(f));
}

bool FilterMatches(const EqualityFilter& filter, const Fields& fields) {
  auto it = fields.find(filter.field);
  if (it == fields.end()) return false;
  const std::string* text = std::get_if<std::string>(&it->second);
  return text != nullptr && *text == filter.value;
}

}  // namespace mavrel::vectorstore
