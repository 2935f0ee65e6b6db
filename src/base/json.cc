/*
 * Turns nlohmann values into text and text into values. Writing lays a Sink over the result
 * string, lets a Writer walk the tree recursively, and trims the string at the end. Parse measures
 * nesting with a scan before it builds anything, while ParseBounded counts values and levels as
 * the reader reports them. Both try the text as it stands first, and go over it a second time, on
 * a sanitized copy, only if it failed and is not valid UTF-8. Failures come back as Result errors
 * with the library's exception tag cut off.
 */
#include "src/base/json.h"
#include "src/base/json_bounded.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <exception>
#include <memory>
#include <string_view>
#include <type_traits>
#include <unordered_map>
#include <utility>
#include <vector>

#include "src/base/gofmt.h"
#include "src/base/utf8.h"

namespace mavrel::json {
namespace {

constexpr char kHex[] = "0123456789abcdef";

// Bytes below 0x80 that go out unchanged, without and with HTML escaping.
constexpr std::array<bool, 128> MakeSafeSet(bool html) {
  // Starts all false, so the control bytes 0x00 to 0x1F stay unsafe without being named; 0x7F is
  // in the loop's range and goes out as it is.
  std::array<bool, 128> set{};
  for (int c = 0x20; c < 0x80; ++c) set[c] = true;
  set['"'] = false;
  set['\\'] = false;
  if (html) {
    set['<'] = false;
    set['>'] = false;
    set['&'] = false;
  }
  return set;
}
constexpr std::array<bool, 128> kSafeSet = MakeSafeSet(false);
constexpr std::array<bool, 128> kHtmlSafeSet = MakeSafeSet(true);

// Nesting deeper than this is refused by Parse, which keeps the recursive writer's stack small.
constexpr int kMaxDepth = 10000;

// An append-only byte buffer over one std::string, with inline appends; Finish() trims it.
class Sink {
 public:
  // The string's whole size is treated as writable room and p_ marks where the real text ends.
  // Whatever the string held before is overwritten, and until Finish() its tail is filler.
  explicit Sink(std::string* s) : s_(s) {
    s_->resize(s_->capacity() < 256 ? 256 : s_->capacity());
    p_ = s_->data();
    end_ = p_ + s_->size();
  }
  void Put(char c) {
    if (p_ == end_) Grow(1);
    *p_++ = c;
  }
  void Append(const char* d, size_t n) {
    if (static_cast<size_t>(end_ - p_) < n) Grow(n);
    std::memcpy(p_, d, n);
    p_ += n;
  }
  void Append(std::string_view v) { Append(v.data(), v.size()); }
  template <size_t N>
  void Literal(const char (&lit)[N]) {
    // N counts the literal's terminating NUL, which must not reach the output.
    Append(lit, N - 1);
  }
  // Comes last: the resize leaves p_ and end_ as they were, so nothing may be appended after it.
  void Finish() { s_->resize(static_cast<size_t>(p_ - s_->data())); }

 private:
  void Grow(size_t n) {
    // The length is taken before the resize, which may move the buffer and leave p_ and end_
    // dangling; both are then set again from the new address.
    size_t len = static_cast<size_t>(p_ - s_->data());
    // Doubling keeps the cost of many small appends linear, and the second term covers one large
    // append. With 250 bytes used of 256, a request for 10 gives 512, while a request for 1000
    // gives 250 + 1000 + 64 = 1314.
    s_->resize(std::max(s_->size() * 2, len + n + 64));
    p_ = s_->data() + len;
    end_ = s_->data() + s_->size();
  }

  std::string* s_;
  char* p_;
  char* end_;
};

class Writer {
 public:
  // Keeps only a pointer to the sink and views of prefix and indent, so all three must outlive the
  // writer.
  Writer(Sink* out, bool escape_html, bool pretty, std::string_view prefix,
         std::string_view indent)
      : out_(out),
        safe_(escape_html ? kHtmlSafeSet.data() : kSafeSet.data()),
        pretty_(pretty),
        prefix_(prefix),
        indent_(indent) {}

  template <typename J>
  void Value(const J& v, int depth) {
    using Type = nlohmann::detail::value_t;
    switch (v.type()) {
      case Type::null:
      case Type::discarded:
        out_->Literal("null");
        return;
      case Type::boolean:
        if (*v.template get_ptr<const typename J::boolean_t*>()) {
          out_->Literal("true");
        } else {
          out_->Literal("false");
        }
        return;
      case Type::number_integer:
        Integer(*v.template get_ptr<const typename J::number_integer_t*>());
        return;
      // Unsigned values need their own case: 18446744073709551615 does not fit the signed type.
      case Type::number_unsigned:
        Integer(*v.template get_ptr<const typename J::number_unsigned_t*>());
        return;
      case Type::number_float:
        Float(*v.template get_ptr<const typename J::number_float_t*>());
        return;
      case Type::string:
        String(*v.template get_ptr<const typename J::string_t*>());
        return;
      case Type::binary:
        Binary(v.get_binary());
        return;
      case Type::array: {
        const auto& arr = *v.template get_ptr<const typename J::array_t*>();
        // An empty array is closed at once, also in the indented form, where the general path
        // would put a line break between the brackets.
        if (arr.empty()) {
          out_->Literal("[]");
          return;
        }
        out_->Put('[');
        bool first = true;
        for (const auto& e : arr) {
          if (!first) out_->Put(',');
          first = false;
          Newline(depth + 1);
          Value(e, depth + 1);
        }
        // The closing bracket stands at the container's own depth, one level less than its
        // elements.
        Newline(depth);
        out_->Put(']');
        return;
      }
      case Type::object: {
        const auto& obj = *v.template get_ptr<const typename J::object_t*>();
        if (obj.empty()) {
          out_->Literal("{}");
          return;
        }
        out_->Put('{');
        bool first = true;
        // Members come out in the container's own order: sorted by key for json, as inserted for
        // ordered_json. Nothing is sorted here.
        for (const auto& [key, value] : obj) {
          if (!first) out_->Put(',');
          first = false;
          Newline(depth + 1);
          String(key);
          out_->Put(':');
          if (pretty_) out_->Put(' ');
          Value(value, depth + 1);
        }
        Newline(depth);
        out_->Put('}');
        return;
      }
    }
  }

 private:
  // In compact form this does nothing, so callers need not test pretty_ themselves. Otherwise,
  // with prefix ">" and a tab as indent, depth 1 gives a line break, ">" and one tab.
  void Newline(int depth) {
    if (!pretty_) return;
    out_->Put('\n');
    out_->Append(prefix_);
    for (int i = 0; i < depth; ++i) out_->Append(indent_);
  }

  template <typename I>
  void Integer(I v) {
    // The longest 64-bit integer, -9223372036854775808, takes 20 characters, so to_chars cannot
    // run out of room and its error code needs no check.
    char buf[24];
    auto r = std::to_chars(buf, buf + sizeof(buf), v);
    out_->Append(buf, static_cast<size_t>(r.ptr - buf));
  }

  void Float(double f) {
    // Not representable in JSON; written as null rather than failing the whole document.
    if (!std::isfinite(f)) {
      out_->Literal("null");
      return;
    }
    double abs = std::fabs(f);
    // Zero is excluded by name because it is also below 1e-6 and would otherwise be written with
    // an exponent.
    bool exp_form = abs != 0 && (abs < 1e-6 || abs >= 1e21);
    scratch_.clear();
    gofmt::AppendFloat(&scratch_, f, exp_form ? 'e' : 'f', -1);
    if (exp_form) {
      // "e-07" becomes "e-7".
      size_t n = scratch_.size();
      char* b = scratch_.data();
      // Only a two-digit negative exponent with a leading zero matches. In "1e-07" the 7 moves
      // over the 0 and the last byte is dropped, giving "1e-7"; "1e-10" has a 1 in that place and
      // stays. Positive exponents start at 21 and have no leading zero to remove.
      if (n >= 4 && b[n - 4] == 'e' && b[n - 3] == '-' && b[n - 2] == '0') {
        b[n - 2] = b[n - 1];
        scratch_.pop_back();
      }
    }
    out_->Append(scratch_);
  }

  // Copies the text in runs rather than byte by byte. The bytes from start up to i have been
  // checked but not yet written, and everything before start is already out. Each escape therefore
  // flushes the run, writes its replacement and moves start past the bytes it replaced; a missed
  // flush would lose text, and a start left behind would write it twice.
  void String(const std::string& s) {
    out_->Put('"');
    const auto* p = reinterpret_cast<const unsigned char*>(s.data());
    const char* text = s.data();
    const size_t n = s.size();
    size_t start = 0;
    size_t i = 0;
    while (i < n) {
      unsigned char b = p[i];
      if (b < 0x80) {
        if (safe_[b]) {
          ++i;
          continue;
        }
        out_->Append(text + start, i - start);
        switch (b) {
          case '\\':
          case '"': {
            const char esc[2] = {'\\', static_cast<char>(b)};
            out_->Append(esc, 2);
            break;
          }
          case '\n':
            out_->Literal("\\n");
            break;
          case '\r':
            out_->Literal("\\r");
            break;
          case '\t':
            out_->Literal("\\t");
            break;
          default: {
            const char esc[6] = {'\\', 'u', '0', '0', kHex[b >> 4], kHex[b & 0xF]};
            out_->Append(esc, sizeof(esc));
          }
        }
        start = ++i;
        continue;
      }
      // Three-byte sequences without special cases in their lead byte (most CJK text) are
      // checked inline; the rest goes through the general decoder.
      int size;
      char32_t r;
      // Lead bytes E1 to EC form a valid character with any two continuation bytes. E0 is left out
      // because it can start an overlong form, and ED because it can start a surrogate; both need
      // the decoder's closer look. The test of i + 2 < n comes before the reads of the bytes that
      // follow.
      if (b >= 0xE1 && b <= 0xEC && i + 2 < n && (p[i + 1] & 0xC0) == 0x80 &&
          (p[i + 2] & 0xC0) == 0x80) {
        size = 3;
        // For the bytes E2 80 A8 this is 0x2000 | 0 | 0x28 = 0x2028, so the line separator also
        // arrives by this short path and must be tested for below.
        r = static_cast<char32_t>((b & 0x0F) << 12 | (p[i + 1] & 0x3F) << 6 | (p[i + 2] & 0x3F));
      } else {
        utf8::Decoded d = utf8::DecodeRune(std::string_view(s).substr(i));
        size = d.size;
        r = d.rune;
      }
      // ASCII was dealt with above, so a size of one here means a byte that belongs to no valid
      // sequence. It alone is replaced, and the scan goes on at the next byte.
      if (size == 1) {
        out_->Append(text + start, i - start);
        out_->Literal("\\ufffd");
        start = ++i;
        continue;
      }
      // JSON allows both separators unescaped, but they are escaped here whatever table safe_
      // points to.
      if (r == 0x2028 || r == 0x2029) {
        out_->Append(text + start, i - start);
        if (r == 0x2028) {
          out_->Literal("\\u2028");
        } else {
          out_->Literal("\\u2029");
        }
        i += static_cast<size_t>(size);
        start = i;
        continue;
      }
      i += static_cast<size_t>(size);
    }
    // Writes the last run, which is the whole text when nothing needed escaping and empty when the
    // text ended on an escape.
    out_->Append(text + start, n - start);
    out_->Put('"');
  }

  template <typename B>
  void Binary(const B& bytes) {
    static constexpr char kB64[] =
        "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    out_->Put('"');
    size_t i = 0;
    const size_t n = bytes.size();
    for (; i + 3 <= n; i += 3) {
      uint32_t v = static_cast<uint32_t>(bytes[i]) << 16 |
                   static_cast<uint32_t>(bytes[i + 1]) << 8 | bytes[i + 2];
      const char quad[4] = {kB64[v >> 18 & 63], kB64[v >> 12 & 63], kB64[v >> 6 & 63],
                            kB64[v & 63]};
      out_->Append(quad, 4);
    }
    // One leftover byte gives two characters and "==", two give three and "=". For the bytes 1 2 3
    // 4 the loop writes "AQID"; the remaining 4 becomes 0x040000, whose top two groups are 1 and
    // 0, hence "BA==".
    if (i < n) {
      uint32_t v = static_cast<uint32_t>(bytes[i]) << 16;
      if (i + 1 < n) v |= static_cast<uint32_t>(bytes[i + 1]) << 8;
      const char quad[4] = {kB64[v >> 18 & 63], kB64[v >> 12 & 63],
                            i + 1 < n ? kB64[v >> 6 & 63] : '=', '='};
      out_->Append(quad, 4);
    }
    out_->Put('"');
  }

  Sink* out_;
  // Points at one of the two static tables of 128 entries, so it may be indexed only after a byte
  // is known to be below 0x80.
  const bool* safe_;
  bool pretty_;
  std::string_view prefix_;
  std::string_view indent_;
  // Reused from number to number, so that an array of floats does not allocate for each one.
  std::string scratch_;
};

template <typename J>
std::string MarshalImpl(const J& v, bool escape_html, bool pretty, std::string_view prefix,
                        std::string_view indent) {
  std::string out;
  Sink sink(&out);
  Writer w(&sink, escape_html, pretty, prefix, indent);
  w.Value(v, 0);
  // Without this the result would carry the sink's unused room after the text.
  sink.Finish();
  return out;
}

// Deepest nesting of arrays and objects in `text`, stopping once it passes kMaxDepth.
int NestingDepth(std::string_view text) {
  // A scan of the raw bytes, not a parse: it does not check that brackets match, and leaves
  // malformed text to the parser. A result of kMaxDepth + 1 means "too deep", not the true depth.
  int depth = 0, max_depth = 0;
  bool in_string = false;
  for (size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (in_string) {
      // Skips the byte after a backslash, so that an escaped quote does not end the string and a
      // doubled backslash does not escape the quote behind it.
      if (c == '\\') ++i;
      else if (c == '"') in_string = false;
      continue;
    }
    switch (c) {
      case '"': in_string = true; break;
      case '[': case '{':
        if (++depth > max_depth) max_depth = depth;
        if (max_depth > kMaxDepth) return max_depth;
        break;
      case ']': case '}': --depth; break;
      default: break;
    }
  }
  return max_depth;
}

// nlohmann's messages start with "[json.exception.parse_error.101] ".
std::string CleanMessage(const char* what) {
  std::string_view m(what);
  if (!m.empty() && m[0] == '[') {
    size_t close = m.find("] ");
    if (close != std::string_view::npos) m.remove_prefix(close + 2);
  }
  return std::string(m);
}

// Builds an ordered_json from parse events. The library's own builder finds each new key by a
// scan of the object's earlier members, which makes a wide object quadratic to read (seconds
// for a hostile reply of some ten thousand members); here an object past a few members keeps a
// hash index of its keys. A repeated key overwrites the earlier value in its first position,
// as the library's builder does.
class OrderedBuilder {
 public:
  using J = nlohmann::ordered_json;
  using Members = std::vector<std::pair<const std::string, J>>;

  // The root is written into directly and not owned, so it must outlive the builder.
  explicit OrderedBuilder(J* root) : root_(root) {}

  bool null() { return Put(J(nullptr)); }
  bool boolean(bool v) { return Put(J(v)); }
  bool number_integer(J::number_integer_t v) { return Put(J(v)); }
  bool number_unsigned(J::number_unsigned_t v) { return Put(J(v)); }
  bool number_float(J::number_float_t v, const std::string&) { return Put(J(v)); }
  bool string(std::string& v) { return Put(J(std::move(v))); }
  bool binary(J::binary_t& v) { return Put(J(std::move(v))); }
  bool start_object(std::size_t) {
    J* obj = Put(J(J::value_t::object));
    // The frame points at the container where it lives in the tree. That address holds while the
    // frame is open, because the parent takes no new element or key until this container has been
    // closed and its frame popped.
    stack_.push_back(Frame{.value = obj});
    return true;
  }
  // Finds or adds the member and leaves its slot in pending, where the next value event puts the
  // value.
  bool key(std::string& k) {
    Frame& f = stack_.back();
    Members& members = f.value->get_ref<J::object_t&>();
    // Up to 16 members are searched one by one. The 17th key finds 16 members in place and builds
    // the index from them; from then on each key costs one lookup.
    if (f.index == nullptr && members.size() >= kIndexFrom) {
      f.index = std::make_unique<std::unordered_map<std::string_view, size_t>>();
      f.index->reserve(members.size() * 2);
      for (size_t i = 0; i < members.size(); ++i) f.index->emplace(members[i].first, i);
    }
    size_t at = members.size();
    if (f.index != nullptr) {
      if (auto it = f.index->find(k); it != f.index->end()) at = it->second;
    } else {
      for (size_t i = 0; i < members.size(); ++i) {
        if (members[i].first == k) {
          at = i;
          break;
        }
      }
    }
    if (at == members.size()) {
      // The index holds views of the keys, which stay put only while the member vector does
      // not reallocate: rebuild it when it would.
      const bool moves = members.size() == members.capacity();
      // The null value is a placeholder that the value event after this key overwrites.
      members.emplace_back(std::move(k), J());
      if (f.index != nullptr) {
        // Reallocation copies the const keys to new addresses, so every view in the index would
        // dangle. The vector grows geometrically, so these rebuilds are rare enough to keep the
        // total cost linear on average.
        if (moves) {
          f.index->clear();
          for (size_t i = 0; i < members.size(); ++i) f.index->emplace(members[i].first, i);
        } else {
          f.index->emplace(members.back().first, at);
        }
      }
    }
    // Valid until the next key of this object, the only step that can grow the vector. A repeated
    // key gets the earlier slot and its old value is replaced, not merged: {"a":{"x":1},"a":{}}
    // reads as {"a":{}}.
    f.pending = &members[at].second;
    return true;
  }
  bool end_object() {
    stack_.pop_back();
    return true;
  }
  bool start_array(std::size_t) {
    J* arr = Put(J(J::value_t::array));
    stack_.push_back(Frame{.value = arr});
    return true;
  }
  bool end_array() {
    stack_.pop_back();
    return true;
  }
  template <typename Exception>
  bool parse_error(std::size_t, const std::string&, const Exception& e) {
    // Returning false ends the parse, and ParseOnce then picks the message up through error().
    error_ = CleanMessage(e.what());
    return false;
  }

  const std::string& error() const { return error_; }

 private:
  static constexpr size_t kIndexFrom = 16;
  struct Frame {
    J* value = nullptr;
    J* pending = nullptr;  // an object's slot for the value after its key
    std::unique_ptr<std::unordered_map<std::string_view, size_t>> index;
  };

  // Places a value where the parse stands and returns where it lives.
  J* Put(J&& v) {
    // No open container means that this value is the document's root.
    if (stack_.empty()) {
      *root_ = std::move(v);
      return root_;
    }
    Frame& f = stack_.back();
    if (f.value->is_array()) {
      f.value->get_ref<J::array_t&>().push_back(std::move(v));
      return &f.value->get_ref<J::array_t&>().back();
    }
    *f.pending = std::move(v);
    return f.pending;
  }

  J* root_;
  std::vector<Frame> stack_;
  std::string error_;
};

template <typename J>
Result<J> ParseOnce(std::string_view text) {
  // The ordered type reports failure through the builder's return values, the sorted one through
  // exceptions caught below. Both give the message without the "parse json: " prefix, which
  // ParseImpl adds.
  if constexpr (std::is_same_v<J, nlohmann::ordered_json>) {
    J out;
    OrderedBuilder builder(&out);
    if (!J::sax_parse(text.begin(), text.end(), &builder)) return Fail(builder.error());
    return out;
  } else {
    try {
      return J::parse(text.begin(), text.end());
    } catch (const std::exception& e) {
      return Fail(CleanMessage(e.what()));
    }
  }
}

template <typename J>
Result<J> ParseImpl(std::string_view text) {
  // Runs before any tree is built, so text that is too deep is refused without one.
  if (NestingDepth(text) > kMaxDepth) return Fail("parse json: exceeded max depth");
  Result<J> first = ParseOnce<J>(text);
  if (first) return first;
  // Invalid UTF-8 inside strings is accepted and read as U+FFFD.
  if (!utf8::ValidUTF8(text)) {
    std::string clean = utf8::SanitizeUTF8(text);
    Result<J> again = ParseOnce<J>(clean);
    if (again) return again;
    // Reports the second attempt's error, since the first may only have tripped over the bad
    // bytes. "[\xff]" still fails here, because U+FFFD is no JSON token outside a string.
    return Fail("parse json: " + again.error().message());
  }
  return Fail("parse json: " + first.error().message());
}

// Counts the values and the nesting of a text as the library's tree builder takes them in, and
// stops the reader at the first bound passed (the builder's tree is then dropped whole).
class BoundedBuilder {
 public:
  using J = nlohmann::json;
  // The false turns off exceptions in the library's builder.
  BoundedBuilder(J* root, size_t max_depth, size_t max_values)
      : dom_(*root, false), max_depth_(max_depth), max_values_(max_values) {}

  // Count() comes first, and && stops there on a refusal, so the value past the bound never
  // reaches the tree. The other value events follow the same order.
  bool null() { return Count() && dom_.null(); }
  bool boolean(bool v) { return Count() && dom_.boolean(v); }
  bool number_integer(J::number_integer_t v) { return Count() && dom_.number_integer(v); }
  bool number_unsigned(J::number_unsigned_t v) { return Count() && dom_.number_unsigned(v); }
  bool number_float(J::number_float_t v, const std::string& s) {
    return Count() && dom_.number_float(v, s);
  }
  bool string(std::string& v) { return Count() && dom_.string(v); }
  bool binary(J::binary_t& v) { return Count() && dom_.binary(v); }
  bool start_object(std::size_t n) { return Open() && dom_.start_object(n); }
  // Keys are not counted: {"a":1} is two values, the object and the 1.
  bool key(std::string& k) { return dom_.key(k); }
  bool end_object() {
    --depth_;
    return dom_.end_object();
  }
  bool start_array(std::size_t n) { return Open() && dom_.start_array(n); }
  bool end_array() {
    --depth_;
    return dom_.end_array();
  }
  template <typename Exception>
  bool parse_error(std::size_t, const std::string&, const Exception& e) {
    error_ = CleanMessage(e.what());
    return false;
  }

  // The bound that stopped the reader, or empty.
  const std::string& refusal() const { return refusal_; }
  size_t values() const { return values_; }
  const std::string& error() const { return error_; }

 private:
  bool Count() {
    // With a bound of 10 the tenth value passes and the eleventh is refused.
    if (++values_ <= max_values_) return true;
    refusal_ = fmt::format("parse json: more than {} values", max_values_);
    return false;
  }
  bool Open() {
    // A container is both a value and a level, and the value bound is tested first. For "[[[["
    // with both bounds at 3, the fourth bracket is refused as "more than 3 values".
    if (!Count()) return false;
    if (++depth_ <= max_depth_) return true;
    refusal_ = fmt::format("parse json: nesting deeper than {} levels", max_depth_);
    return false;
  }

  // Comes from the library's internal detail namespace, so a library upgrade may change its
  // constructor or its events.
  nlohmann::detail::json_sax_dom_parser<J> dom_;
  const size_t max_depth_;
  const size_t max_values_;
  size_t values_ = 0;
  size_t depth_ = 0;
  std::string refusal_;
  std::string error_;
};

Result<nlohmann::json> ParseBoundedOnce(std::string_view text, size_t max_depth,
                                        size_t max_values, size_t* values) {
  nlohmann::json out;
  Result<nlohmann::json> result = Fail("parse json: unknown");
  {
    BoundedBuilder builder(&out, max_depth, max_values);
    bool ok = false;
    try {
      ok = nlohmann::json::sax_parse(text.begin(), text.end(), &builder);
    } catch (const std::exception& e) {
      return Fail(CleanMessage(e.what()));
    }
    // Looked at before ok, because a refusal also makes sax_parse return false, but without a
    // parse_error event; error() would then be empty and the bound would go unnamed.
    if (!builder.refusal().empty()) {
      return Fail(Error::Wrapped(builder.refusal(), kParseBoundExceeded));
    }
    if (!ok) return Fail(builder.error().empty() ? std::string("syntax error") : builder.error());
    // Reached only after a successful read, so on failure the caller's count keeps its old value.
    if (values != nullptr) *values = builder.values();
  }
  return out;
}

}  // namespace

// The extern declaration in the header gives this constant external linkage, and lets the
// functions above name it before its definition.
const Error kParseBoundExceeded{"parse json: bound exceeded"};

Result<nlohmann::json> ParseBounded(std::string_view text, const ParseBounds& bounds,
                                    size_t* values) {
  const size_t max_depth = bounds.max_depth == 0 ? size_t{kMaxDepth} : bounds.max_depth;
  const size_t max_values = bounds.max_values == 0 ? SIZE_MAX : bounds.max_values;
  Result<nlohmann::json> first = ParseBoundedOnce(text, max_depth, max_values, values);
  // A refusal is returned at once and as it is: its message already starts with "parse json: ",
  // and wrapping it again would lose the cause that Is() looks for.
  if (first || Is(first.error(), kParseBoundExceeded)) return first;
  // Invalid UTF-8 inside strings is accepted and read as U+FFFD, as by Parse.
  if (!utf8::ValidUTF8(text)) {
    std::string clean = utf8::SanitizeUTF8(text);
    // A new builder counts from zero, so values seen in the failed first attempt are not charged
    // to this one.
    Result<nlohmann::json> again = ParseBoundedOnce(clean, max_depth, max_values, values);
    if (again || Is(again.error(), kParseBoundExceeded)) return again;
    return Fail("parse json: " + again.error().message());
  }
  return Fail("parse json: " + first.error().message());
}

std::string Marshal(const nlohmann::json& v, const MarshalOptions& opts) {
  // Either option alone turns on the indented form. Line breaks with both strings empty can be had
  // only from MarshalIndent, which sets the flag itself.
  return MarshalImpl(v, opts.escape_html, !opts.indent.empty() || !opts.prefix.empty(),
                     opts.prefix, opts.indent);
}

std::string Marshal(const nlohmann::ordered_json& v, const MarshalOptions& opts) {
  return MarshalImpl(v, opts.escape_html, !opts.indent.empty() || !opts.prefix.empty(),
                     opts.prefix, opts.indent);
}

std::string MarshalIndent(const nlohmann::json& v, std::string_view prefix,
                          std::string_view indent) {
  return MarshalImpl(v, true, true, prefix, indent);
}

std::string MarshalIndent(const nlohmann::ordered_json& v, std::string_view prefix,
                          std::string_view indent) {
  return MarshalImpl(v, true, true, prefix, indent);
}

Result<nlohmann::json> Parse(std::string_view text) { return ParseImpl<nlohmann::json>(text); }

std::string WithoutInputEcho(std::string message) {
  constexpr std::string_view kEcho = "; last read: '";
  const size_t at = message.find(kEcho);
  if (at == std::string::npos) return message;
  const size_t end = message.find("'; expected ", at + kEcho.size());
  // Cuts through the closing quote and keeps what was expected: "bad; last read: 'ab'; expected x"
  // becomes "bad; expected x". When no such clause follows, everything from the echo onward goes.
  return end == std::string::npos ? message.erase(at) : message.erase(at, end + 1 - at);
}

Result<nlohmann::ordered_json> ParseOrdered(std::string_view text) {
  return ParseImpl<nlohmann::ordered_json>(text);
}

bool Valid(std::string_view text) {
  // Checks the syntax without building a tree. Nesting is not measured here as it is in Parse.
  if (nlohmann::json::accept(text.begin(), text.end())) return true;
  if (utf8::ValidUTF8(text)) return false;
  std::string clean = utf8::SanitizeUTF8(text);
  return nlohmann::json::accept(clean.begin(), clean.end());
}

// The library's converting constructors copy an object's members as one range: appended in
// order to the ordered map (no search per member), inserted into the sorted one.
nlohmann::ordered_json ToOrdered(const nlohmann::json& v) { return nlohmann::ordered_json(v); }

// The declared order is lost: members z, a come back as a, z.
nlohmann::json ToUnordered(const nlohmann::ordered_json& v) { return nlohmann::json(v); }

}  // namespace mavrel::json
