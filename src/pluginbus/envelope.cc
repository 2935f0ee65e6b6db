/*
 * Turns envelopes into JSON text and back. Encoding checks the payload values first and then
 * appends the members in a fixed order, with kind and method ahead of the payloads. Whole decoding
 * parses the text into a tree and moves the payloads out of it into the envelope.
 * EnvelopeHeadReader instead walks the text in place: it can tell kind and method early, and
 * builds flags, meta and payloads from their own stretches of text only when it is finished. It
 * yields nothing for a text it does not take, and the caller then decodes the whole text. Its
 * finishing calls move the envelope out, so they come last and once.
 */
#include "src/pluginbus/envelope.h"

#include <array>
#include <cctype>
#include <charconv>
#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include "src/base/gofmt.h"
#include "src/base/json.h"
#include "src/base/json_bounded.h"
#include "src/base/utf8.h"

namespace mavrel::pluginbus {

using Json = nlohmann::json;

Error NewEnvelopeError(std::string_view code, std::string_view message, bool retryable) {
  EnvelopeError e{std::string(code), std::string(message), retryable};
  // The text is taken before `e` is moved into the payload; inside one call the move could come
  // first and leave nothing to format.
  std::string text = e.Text();
  return Error::WithPayload(std::move(text), std::move(e));
}

namespace {

// The first value that JSON cannot represent, as the encoder names it, or empty.
std::string Unencodable(const Json& v) {
  // Walks depth first and stops at the first number that is infinite or not a number. The
  // recursion goes as deep as the value nests.
  switch (v.type()) {
    case Json::value_t::number_float: {
      double d = v.get<double>();
      if (!std::isfinite(d)) return "json: unsupported value: " + gofmt::FormatFloatV(d);
      return {};
    }
    case Json::value_t::array:
    case Json::value_t::object:
      for (const auto& item : v) {
        if (std::string bad = Unencodable(item); !bad.empty()) return bad;
      }
      return {};
    default:
      return {};
  }
}

// What a byte is inside a JSON text, for the loops that run over texts byte by byte.
enum ByteClass : uint8_t {
  kPlainByte,    // written and read as itself
  kQuoteByte,    // '"'
  kEscapeByte,   // '\\'
  kControlByte,  // below 0x20: never bare inside a text
  kOtherByte,    // above 0x7f, or written escaped ('<', '>', '&')
};
constexpr std::array<uint8_t, 256> MakeByteClass() {
  std::array<uint8_t, 256> t{};
  for (int c = 0; c < 256; ++c) {
    // The ranges are laid down first and the single characters below overwrite their entries, so
    // this loop must stay ahead of them: '"' is 0x22 and would otherwise remain a plain byte.
    t[c] = c < 0x20 ? kControlByte : c >= 0x80 ? kOtherByte : kPlainByte;
  }
  t['"'] = kQuoteByte;
  t['\\'] = kEscapeByte;
  // Marshal writes these three escaped, so PlainText must refuse them, or AppendString would write
  // a different text than Marshal does. The readers still accept them bare.
  t['<'] = t['>'] = t['&'] = kOtherByte;
  return t;
}
constexpr std::array<uint8_t, 256> kByteClass = MakeByteClass();

// True when the JSON text of `s` is `s` between quotes (as json::Marshal writes it): ids,
// kinds, subjects and plug-in ids almost always are.
bool PlainText(std::string_view s) {
  for (unsigned char c : s) {
    if (kByteClass[c] != kPlainByte) return false;
  }
  return true;
}

// The key is written as it stands, without escaping, so it must be plain text itself. A value such
// as "a<b" is not plain and takes the slower way through Marshal.
void AppendString(std::string& out, std::string_view key, std::string_view value) {
  out += '"';
  out += key;
  out += "\":";
  if (PlainText(value)) {
    out += '"';
    out += value;
    out += '"';
    return;
  }
  out += mavrel::json::Marshal(Json(std::string(value)));
}

void AppendKey(std::string& out, std::string_view key) {
  out += '"';
  out += key;
  out += "\":";
}

// Only flags that are set are written: one_way and urgent give {"one_way":true,"urgent":true}, and
// none at all gives {}, which EnvelopeHeadReader::Read skips without parsing.
void AppendFlags(std::string& out, const Flags& f) {
  out += '{';
  bool first = true;
  auto flag = [&](std::string_view key, bool on) {
    if (!on) return;
    if (!first) out += ',';
    first = false;
    AppendKey(out, key);
    out += "true";
  };
  flag("one_way", f.one_way);
  flag("needs_ack", f.needs_ack);
  flag("compress", f.compress);
  flag("urgent", f.urgent);
  out += '}';
}

// Empty texts, an empty caps list and a seq of 0 are left out, so the reader of the text cannot
// tell a seq of 0 from one that was never set.
void AppendMeta(std::string& out, const Meta& m) {
  out += '{';
  bool first = true;
  auto sep = [&] {
    if (!first) out += ',';
    first = false;
  };
  auto text = [&](std::string_view key, const std::string& v) {
    if (v.empty()) return;
    sep();
    AppendString(out, key, v);
  };
  text("plugin_id", m.plugin_id);
  text("trace_id", m.trace_id);
  if (m.seq != 0) {
    sep();
    AppendKey(out, "seq");
    out += std::to_string(m.seq);
  }
  text("deadline", m.deadline);
  if (!m.caps.empty()) {
    sep();
    AppendKey(out, "caps");
    out += mavrel::json::Marshal(Json(m.caps));
  }
  text("idem_key", m.idem_key);
  out += '}';
}

// A payload holding JSON null counts as absent. The decoders agree: they leave the optional unset
// for a null member.
bool Present(const std::optional<Json>& v) { return v.has_value() && !v->is_null(); }

}  // namespace

Status EncodeEnvelopeTo(const Envelope& env, std::string& out) {
  // Both checks run before the first byte is appended, so on an error `out` is exactly what the
  // caller passed in, including whatever it already held.
  for (const auto* v : {&env.result, &env.params}) {
    if (Present(*v)) {
      if (std::string bad = Unencodable(**v); !bad.empty()) {
        return Fail("encode envelope: " + bad);
      }
    }
  }
  if (env.error && env.error->details) {
    if (std::string bad = Unencodable(*env.error->details); !bad.empty()) {
      return Fail("encode envelope: " + bad);
    }
  }
  out.reserve(out.size() + 128);
  // The version is a constant; env.jsonrpc is not consulted. From here on each further member
  // writes its own comma first, which works because this member is always there.
  out += "{\"jsonrpc\":\"2.0\"";
  if (!env.id.empty()) {
    out += ',';
    AppendString(out, "id", env.id);
  }
  if (!env.reply_to.empty()) {
    out += ',';
    AppendString(out, "reply_to", env.reply_to);
  }
  out += ',';
  // Kind is written even when empty, unlike id, reply_to and method. These four stand ahead of
  // result and params so that a head reader can stop before it reaches a large payload.
  AppendString(out, "kind", env.kind);
  if (!env.method.empty()) {
    out += ',';
    AppendString(out, "method", env.method);
  }
  if (Present(env.result)) {
    out += ',';
    AppendKey(out, "result");
    out += mavrel::json::Marshal(*env.result);
  }
  if (env.error) {
    const EnvelopeErrorPayload& e = *env.error;
    out += ",\"error\":{";
    AppendString(out, "code", e.code);
    out += ',';
    AppendString(out, "message", e.message);
    out += ",\"retryable\":";
    out += e.retryable ? "true" : "false";
    // Details that are not an object, or are an empty one, are dropped without an error; the
    // decoder would refuse a non-object here.
    if (e.details && e.details->is_object() && !e.details->empty()) {
      out += ',';
      AppendKey(out, "details");
      out += mavrel::json::Marshal(*e.details);
    }
    out += '}';
  }
  if (Present(env.params)) {
    out += ',';
    AppendKey(out, "params");
    out += mavrel::json::Marshal(*env.params);
  }
  // Flags and meta are written even when they hold nothing, as {}.
  out += ',';
  AppendKey(out, "flags");
  AppendFlags(out, env.flags);
  out += ',';
  AppendKey(out, "meta");
  AppendMeta(out, env.meta);
  out += '}';
  return OK();
}

Result<std::string> EncodeEnvelope(const Envelope& env) {
  std::string out;
  MAVREL_RETURN_IF_ERROR(EncodeEnvelopeTo(env, out));
  return out;
}

namespace {

std::string TypeName(const Json& v) {
  switch (v.type()) {
    case Json::value_t::string:
      return "string";
    case Json::value_t::boolean:
      return "bool";
    // The three number kinds share one name, since a peer sees only "number". A wrong seq reads
    // "cannot unmarshal number into field meta.seq of type uint64".
    case Json::value_t::number_integer:
    case Json::value_t::number_unsigned:
    case Json::value_t::number_float:
      return "number";
    case Json::value_t::array:
      return "array";
    case Json::value_t::object:
      return "object";
    default:
      return "null";
  }
}

Error TypeError(const Json& v, std::string_view field, std::string_view want) {
  return Error(fmt::format("cannot unmarshal {} into field {} of type {}", TypeName(v), field,
                           want));
}

Status ReadText(const Json& obj, const char* key, std::string_view field, std::string* out) {
  auto it = obj.find(key);
  // An absent or null member leaves `*out` untouched, so whatever the caller put there stands as
  // the default. `field` is only the dotted path for the error text.
  if (it == obj.end() || it->is_null()) return OK();
  if (!it->is_string()) return Fail(TypeError(*it, field, "string"));
  *out = it->get<std::string>();
  return OK();
}

Status ReadBool(const Json& obj, const char* key, std::string_view field, bool* out) {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return OK();
  // There is no conversion: 1 or "true" is refused, not read as true.
  if (!it->is_boolean()) return Fail(TypeError(*it, field, "bool"));
  *out = it->get<bool>();
  return OK();
}

Status DecodeFlags(const Json& v, Flags* f) {
  if (v.is_null()) return OK();
  if (!v.is_object()) return Fail(TypeError(v, "flags", "object"));
  MAVREL_RETURN_IF_ERROR(ReadBool(v, "one_way", "flags.one_way", &f->one_way));
  MAVREL_RETURN_IF_ERROR(ReadBool(v, "needs_ack", "flags.needs_ack", &f->needs_ack));
  MAVREL_RETURN_IF_ERROR(ReadBool(v, "compress", "flags.compress", &f->compress));
  MAVREL_RETURN_IF_ERROR(ReadBool(v, "urgent", "flags.urgent", &f->urgent));
  return OK();
}

Status DecodeMeta(const Json& v, Meta* m) {
  if (v.is_null()) return OK();
  if (!v.is_object()) return Fail(TypeError(v, "meta", "object"));
  MAVREL_RETURN_IF_ERROR(ReadText(v, "plugin_id", "meta.plugin_id", &m->plugin_id));
  MAVREL_RETURN_IF_ERROR(ReadText(v, "trace_id", "meta.trace_id", &m->trace_id));
  if (auto it = v.find("seq"); it != v.end() && !it->is_null()) {
    // A 7 is taken, while -1, 1.5 and "7" are refused. The unsigned branch comes first because
    // values above the int64 range fit only there.
    if (it->is_number_unsigned()) {
      m->seq = it->get<uint64_t>();
    } else if (it->is_number_integer() && it->get<int64_t>() >= 0) {
      m->seq = static_cast<uint64_t>(it->get<int64_t>());
    } else {
      return Fail(TypeError(*it, "meta.seq", "uint64"));
    }
  }
  MAVREL_RETURN_IF_ERROR(ReadText(v, "deadline", "meta.deadline", &m->deadline));
  // The deadline stays a text; it is parsed only to refuse a malformed one, which fails the whole
  // envelope. An empty one counts as no deadline.
  if (!m->deadline.empty() && !gofmt::ParseRFC3339(m->deadline)) {
    return Fail(Errorf("parsing time {} as RFC 3339 in field meta.deadline",
                       gofmt::Quote(m->deadline)));
  }
  if (auto it = v.find("caps"); it != v.end() && !it->is_null()) {
    if (!it->is_array()) return Fail(TypeError(*it, "meta.caps", "[]string"));
    for (const auto& c : *it) {
      // A null list is the same as no list, but a null inside the list is refused like any other
      // entry that is not text.
      if (!c.is_string()) return Fail(TypeError(c, "meta.caps", "string"));
      m->caps.push_back(c.get<std::string>());
    }
  }
  MAVREL_RETURN_IF_ERROR(ReadText(v, "idem_key", "meta.idem_key", &m->idem_key));
  return OK();
}

Status DecodeErrorPayload(const Json& v, std::optional<EnvelopeErrorPayload>* out) {
  // A null error leaves the optional unset, whereas {} sets it to a payload with empty code and
  // message, so the envelope then counts as an error answer.
  if (v.is_null()) return OK();
  if (!v.is_object()) return Fail(TypeError(v, "error", "object"));
  // Filled aside and moved over only when complete, so a failure halfway does not leave a partial
  // error in `*out`.
  EnvelopeErrorPayload e;
  MAVREL_RETURN_IF_ERROR(ReadText(v, "code", "error.code", &e.code));
  MAVREL_RETURN_IF_ERROR(ReadText(v, "message", "error.message", &e.message));
  MAVREL_RETURN_IF_ERROR(ReadBool(v, "retryable", "error.retryable", &e.retryable));
  if (auto it = v.find("details"); it != v.end() && !it->is_null()) {
    if (!it->is_object()) return Fail(TypeError(*it, "error.details", "object"));
    e.details = *it;
  }
  *out = std::move(e);
  return OK();
}

// Takes the payloads out of `v` (moved, not copied: they may be large).
Status DecodeObject(Json& v, Envelope* env) {
  // Members with other keys are ignored. No member is required and the jsonrpc text is not
  // compared with a version, so checks of that kind are left to the caller.
  if (!v.is_object()) return Fail(Errorf("cannot unmarshal {} into an envelope", TypeName(v)));
  MAVREL_RETURN_IF_ERROR(ReadText(v, "jsonrpc", "jsonrpc", &env->jsonrpc));
  MAVREL_RETURN_IF_ERROR(ReadText(v, "id", "id", &env->id));
  MAVREL_RETURN_IF_ERROR(ReadText(v, "reply_to", "reply_to", &env->reply_to));
  MAVREL_RETURN_IF_ERROR(ReadText(v, "kind", "kind", &env->kind));
  MAVREL_RETURN_IF_ERROR(ReadText(v, "method", "method", &env->method));
  // The move leaves a null in the tree, so `v` must not be used for this payload again. A null
  // member keeps the optional unset.
  if (auto it = v.find("result"); it != v.end() && !it->is_null()) env->result = std::move(*it);
  if (auto it = v.find("error"); it != v.end()) {
    MAVREL_RETURN_IF_ERROR(DecodeErrorPayload(*it, &env->error));
  }
  if (auto it = v.find("params"); it != v.end() && !it->is_null()) env->params = std::move(*it);
  if (auto it = v.find("flags"); it != v.end()) MAVREL_RETURN_IF_ERROR(DecodeFlags(*it, &env->flags));
  if (auto it = v.find("meta"); it != v.end()) MAVREL_RETURN_IF_ERROR(DecodeMeta(*it, &env->meta));
  return OK();
}

}  // namespace

Result<Envelope> DecodeEnvelope(std::string_view text) {
  auto parsed = mavrel::json::Parse(text);
  if (!parsed) return Fail(Wrap(parsed.error(), "decode envelope"));
  Envelope env;
  // A text without a jsonrpc member must give an empty one, not whatever a fresh Envelope starts
  // with, since ReadText leaves its target alone when the member is absent.
  env.jsonrpc.clear();
  if (auto st = DecodeObject(*parsed, &env); !st) return Fail(Wrap(st.error(), "decode envelope"));
  return env;
}

Result<Envelope> DecodeEnvelopeBounded(std::string_view text, size_t max_values,
                                       size_t max_depth, size_t* values) {
  auto parsed = mavrel::json::ParseBounded(
      text, mavrel::json::ParseBounds{.max_depth = max_depth, .max_values = max_values}, values);
  if (!parsed) {
    // A passed bound goes back without the "decode envelope" prefix, so the caller gets the
    // parser's own error that names it; malformed text and wrong types get the prefix.
    if (Is(parsed.error(), mavrel::json::kParseBoundExceeded)) return Fail(parsed.error());
    return Fail(Wrap(parsed.error(), "decode envelope"));
  }
  Envelope env;
  env.jsonrpc.clear();
  if (auto st = DecodeObject(*parsed, &env); !st) return Fail(Wrap(st.error(), "decode envelope"));
  return env;
}

namespace {

// Builds the tree of a JSON text that the head reader has checked already, without the
// general parser's lexer: texts of valid UTF-8 with their escapes, integers of up to 18
// digits, finite decimals, literals, lists and objects, up to a modest depth. Numbers take the
// parser's kinds (a non-negative integer unsigned, a negative one signed, any other a double,
// read with the same correct rounding); a repeated key keeps its last value. What it does not
// take it gives up on (false), and the parser decides.
class PlainBuilder {
 public:
  explicit PlainBuilder(std::string_view text) : p_(text.data()), end_(text.data() + text.size()) {}

  // True only when one value and blank space make up the whole text. On false `*out` may be half
  // built and must be thrown away.
  bool Build(Json* out) {
    if (!Value(out, 0)) return false;
    Space();
    return p_ == end_;
  }

 private:
  // Keeps the recursion of Value shallow. The outermost value has depth 0, so 64 lists inside each
  // other are built and the 65th, at depth 64, is left to the parser.
  static constexpr int kMaxDepth = 64;

  void Space() {
    while (p_ < end_ && (*p_ == ' ' || *p_ == '\t' || *p_ == '\n' || *p_ == '\r')) ++p_;
  }
  bool Take(char c) {
    Space();
    if (p_ == end_ || *p_ != c) return false;
    ++p_;
    return true;
  }
  bool Word(std::string_view w) {
    if (static_cast<size_t>(end_ - p_) < w.size() || std::memcmp(p_, w.data(), w.size()) != 0) {
      return false;
    }
    p_ += w.size();
    return true;
  }

  bool Value(Json* out, int depth) {
    Space();
    if (p_ == end_) return false;
    switch (*p_) {
      case '"': {
        ++p_;
        std::string text;
        if (!String(&text)) return false;
        *out = std::move(text);
        return true;
      }
      case '{': {
        if (depth >= kMaxDepth) return false;
        ++p_;
        *out = Json::object();
        auto& members = out->get_ref<Json::object_t&>();
        Space();
        if (p_ < end_ && *p_ == '}') {
          ++p_;
          return true;
        }
        for (;;) {
          if (!Take('"')) return false;
          std::string key;
          if (!String(&key) || !Take(':')) return false;
          // For a repeated key operator[] returns the slot already there and Value overwrites it:
          // {"a":1,"a":2} ends with 2.
          if (!Value(&members[std::move(key)], depth + 1)) return false;
          Space();
          if (p_ == end_) return false;
          if (*p_ == '}') {
            ++p_;
            return true;
          }
          // After a comma the loop demands a new key, so {"a":1,} fails at Take('"').
          if (*p_++ != ',') return false;
        }
      }
      case '[': {
        if (depth >= kMaxDepth) return false;
        ++p_;
        *out = Json::array();
        auto& items = out->get_ref<Json::array_t&>();
        Space();
        if (p_ < end_ && *p_ == ']') {
          ++p_;
          return true;
        }
        for (;;) {
          // The reference to the new slot holds during the recursion because `items` grows again
          // only after it returns. In [1,] the "]" reaches Number, which finds no digit and gives
          // up.
          if (!Value(&items.emplace_back(), depth + 1)) return false;
          Space();
          if (p_ == end_) return false;
          if (*p_ == ']') {
            ++p_;
            return true;
          }
          if (*p_++ != ',') return false;
        }
      }
      case 't':
        *out = true;
        return Word("true");
      case 'f':
        *out = false;
        return Word("false");
      case 'n':
        *out = nullptr;
        return Word("null");
      default:
        return Number(out);
    }
  }

  // Relies on Scan::Number having checked the text: taken alone, this would read "01" as 1 and let
  // "1." pass.
  bool Number(Json* out) {
    const char* start = p_;
    const bool negative = *p_ == '-';
    if (negative) ++p_;
    const char* digits = p_;
    while (p_ < end_ && *p_ >= '0' && *p_ <= '9') ++p_;
    const size_t count = static_cast<size_t>(p_ - digits);
    if (count == 0) return false;
    if (p_ == end_ || (*p_ != '.' && *p_ != 'e' && *p_ != 'E')) {
      // Eighteen digits stay below 10^18, which fits both int64 and uint64, so neither the sum
      // below nor the negation can overflow. Longer integers go to the parser.
      if (count > 18) return false;
      uint64_t v = 0;
      for (const char* d = digits; d < p_; ++d) v = v * 10 + static_cast<uint64_t>(*d - '0');
      // The kind follows the sign: 17 is stored unsigned and -17 signed, which decides whether
      // is_number_unsigned() holds later, as in DecodeMeta.
      if (negative) {
        *out = -static_cast<int64_t>(v);
      } else {
        *out = v;
      }
      return true;
    }
    if (*p_ == '.') {
      ++p_;
      while (p_ < end_ && *p_ >= '0' && *p_ <= '9') ++p_;
    }
    if (p_ < end_ && (*p_ == 'e' || *p_ == 'E')) {
      ++p_;
      if (p_ < end_ && (*p_ == '+' || *p_ == '-')) ++p_;
      while (p_ < end_ && *p_ >= '0' && *p_ <= '9') ++p_;
    }
    double d = 0;
    const auto [ptr, ec] = std::from_chars(start, p_, d);
    // The conversion must use up exactly the text scanned above. A number out of range, such as
    // 1e999, gives up here and the parser decides about it.
    if (ec != std::errc() || ptr != p_ || !std::isfinite(d)) return false;
    *out = d;
    return true;
  }

  // After the opening quote.
  bool String(std::string* out) {
    for (;;) {
      // Each pass copies one run of bytes up to the next quote or backslash, then handles that
      // byte. Text without escapes is thus appended in one piece.
      const char* run = p_;
      bool high = false;
      while (p_ < end_) {
        const uint8_t c = kByteClass[static_cast<unsigned char>(*p_)];
        if (c == kQuoteByte || c == kEscapeByte) break;
        if (c == kControlByte) return false;
        // Also set by '<', '>' and '&', which costs a needless UTF-8 check but does not change the
        // result.
        high |= c == kOtherByte;
        ++p_;
      }
      if (p_ == end_) return false;
      const std::string_view part(run, static_cast<size_t>(p_ - run));
      // An escape is plain ASCII, so no character of several bytes straddles one ('<', '>'
      // and '&' are ASCII as well).
      if (high && !utf8::ValidUTF8(part)) return false;
      out->append(part);
      // The scan stops only on a quote or a backslash, so anything but a quote here begins an
      // escape.
      if (*p_++ == '"') return true;
      if (p_ == end_) return false;
      const char escaped = *p_++;
      // The escapes of one character stand for that character, the letters for a control.
      constexpr std::string_view kEscaped = "\"\\/bfnrt", kMeant = "\"\\/\b\f\n\r\t";
      // The two lists match by position: for "\n" `at` is 5, and kMeant[5] is the line feed.
      if (const size_t at = kEscaped.find(escaped); at != std::string_view::npos) {
        out->push_back(kMeant[at]);
        continue;
      }
      if (escaped != 'u') return false;
      uint32_t unit = 0;
      // A low surrogate may only follow a high one, so one that comes first is refused.
      if (!Hex4(&unit) || (unit >= 0xDC00 && unit <= 0xDFFF)) return false;
      if (unit >= 0xD800 && unit <= 0xDBFF) {
        uint32_t low = 0;
        if (!Word("\\u") || !Hex4(&low) || low < 0xDC00 || low > 0xDFFF) return false;
        // Each half carries ten bits: D83D DE00 gives 0x10000 + (0x3D << 10) + 0x200 = 0x1F600.
        unit = 0x10000 + ((unit - 0xD800) << 10) + (low - 0xDC00);
      }
      utf8::AppendRune(static_cast<char32_t>(unit), out);
    }
  }
  bool Hex4(uint32_t* unit) {
    // On success `p_` stands past the fourth digit, whereas Scan::Hex4 stops on it. The two are
    // not interchangeable in their callers.
    if (end_ - p_ < 4) return false;
    *unit = 0;
    for (int i = 0; i < 4; ++i, ++p_) {
      const char c = *p_;
      uint32_t v;
      if (c >= '0' && c <= '9') {
        v = static_cast<uint32_t>(c - '0');
      } else if ((c | 0x20) >= 'a' && (c | 0x20) <= 'f') {
        v = static_cast<uint32_t>((c | 0x20) - 'a' + 10);
      } else {
        return false;
      }
      *unit = *unit * 16 + v;
    }
    return true;
  }
  const char* p_;
  const char* end_;
};

// The tree of a text that the head reader has checked: built directly where it can be, else by
// the parser.
std::optional<Json> BuildChecked(std::string_view text) {
  Json v;
  // When the builder gives up, its half-built tree is dropped and the parser starts again from the
  // beginning of the text. Nullopt means that the parser refused it too.
  if (PlainBuilder(text).Build(&v)) return v;
  auto parsed = mavrel::json::Parse(text);
  if (!parsed) return std::nullopt;
  return std::move(*parsed);
}

}  // namespace

// A JSON reader that checks the text without building anything; texts are taken only when
// plain (no escapes, printable ASCII), as anything else might differ from what the decoder
// reads of them.
struct EnvelopeHeadReader::Scan {
  // Points into the caller's text, as do the views below; nothing is copied, so that text must
  // outlive the reader.
  const char* p;
  const char* end;
  size_t max_values;
  size_t max_depth;
  // Keys are not counted, the top-level object is: {"kind":"x","params":[1,2]} comes to 5, for the
  // object, the text, the list and two numbers.
  size_t values = 0;
  size_t depth = 0;
  // Once set it stays set: Member returns false at once, and both ways of reading a result yield
  // nothing.
  bool failed = false;
  bool object_open = false;  // inside the top-level object, before its closing brace
  bool first_member = true;
  bool have_kind = false;
  bool have_method = false;
  Envelope env;
  std::string_view params_text, result_text, flags_text, meta_text;

  bool Fail() {
    failed = true;
    return false;
  }
  void Space() {
    while (p < end && (*p == ' ' || *p == '\t' || *p == '\n' || *p == '\r')) ++p;
  }
  // The bound itself is still allowed: with max_values 3 the third value passes and the fourth
  // fails.
  bool Count() { return ++values <= max_values || Fail(); }
  // After the opening quote; `*plain` tells whether the text is its bytes unchanged.
  bool String(std::string_view* text, bool* plain) {
    const char* start = p;
    bool simple = true;
    while (p < end) {
      // Runs of plain bytes, nearly all of a text, cost a look-up each.
      while (p < end && kByteClass[static_cast<unsigned char>(*p)] == kPlainByte) ++p;
      if (p == end) break;
      const unsigned char c = static_cast<unsigned char>(*p);
      if (c == '"') {
        if (text != nullptr) *text = std::string_view(start, static_cast<size_t>(p - start));
        if (plain != nullptr) *plain = simple;
        ++p;
        return true;
      }
      if (c < 0x20) return Fail();
      // These bytes do not fail the text. Inside a payload it is still accepted; only Text and
      // Member, which use the bytes as they stand, refuse it.
      if (c >= 0x80 || c == '<' || c == '>' || c == '&') simple = false;
      if (c == '\\') {
        simple = false;
        if (++p == end) return Fail();
        switch (*p) {
          case '"':
          case '\\':
          case '/':
          case 'b':
          case 'f':
          case 'n':
          case 'r':
          case 't':
            break;
          case 'u': {
            // A surrogate half stands only as the first of a pair, as the decoder wants it.
            int unit = 0;
            if (!Hex4(&unit)) return false;
            if (unit >= 0xDC00 && unit <= 0xDFFF) return Fail();
            if (unit >= 0xD800 && unit <= 0xDBFF) {
              // `p` is on the last hex digit, so at least three bytes must remain for p[1] and
              // p[2] to lie inside the text.
              if (end - p < 3 || p[1] != '\\' || p[2] != 'u') return Fail();
              // Puts `p` on the second "u", where Hex4 expects it.
              p += 2;
              if (!Hex4(&unit) || unit < 0xDC00 || unit > 0xDFFF) return Fail();
            }
            break;
          }
          default:
            return Fail();
        }
      }
      // Steps over the last character of an escape, or over the single byte that only made the
      // text not plain.
      ++p;
    }
    return Fail();
  }
  // The four hex digits after "\\u" (`p` on the "u"); `p` ends on the last of them.
  bool Hex4(int* unit) {
    *unit = 0;
    for (int i = 0; i < 4; ++i) {
      if (++p == end || !std::isxdigit(static_cast<unsigned char>(*p))) return Fail();
      const char c = *p;
      // The check above leaves only hex digits, so anything past '9' is a letter, and setting bit
      // 0x20 makes it lower case: 'B' gives 11.
      const int v = c <= '9' ? c - '0' : (c | 0x20) - 'a' + 10;
      *unit = *unit * 16 + v;
    }
    return true;
  }
  bool Digits() {
    if (p == end || *p < '0' || *p > '9') return Fail();
    while (p < end && *p >= '0' && *p <= '9') ++p;
    return true;
  }
  bool Number() {
    if (p < end && *p == '-') ++p;
    // A leading zero ends the integer part. In "01" the 1 is left over, and the caller fails on it
    // because it is neither a comma nor a closing bracket.
    if (p < end && *p == '0') {
      ++p;
    } else if (!Digits()) {
      return false;
    }
    if (p < end && *p == '.') {
      ++p;
      if (!Digits()) return false;
    }
    if (p < end && (*p == 'e' || *p == 'E')) {
      ++p;
      if (p < end && (*p == '+' || *p == '-')) ++p;
      if (!Digits()) return false;
    }
    return true;
  }
  bool Word(std::string_view w) {
    if (static_cast<size_t>(end - p) < w.size() || std::string_view(p, w.size()) != w) {
      return Fail();
    }
    p += w.size();
    return true;
  }
  // Any value, checked whole.
  bool Value() {
    Space();
    if (p == end || !Count()) return Fail();
    switch (*p) {
      case '"':
        ++p;
        return String(nullptr, nullptr);
      case '{':
      case '[': {
        const char close = *p == '{' ? '}' : ']';
        const bool object = close == '}';
        // The top-level object already counts as one level, so this bounds both nesting and the
        // recursion of Value. The level is given back only on success; after a failure nothing
        // reads on.
        if (++depth > max_depth) return Fail();
        ++p;
        Space();
        if (p < end && *p == close) {
          ++p;
          --depth;
          return true;
        }
        for (;;) {
          if (object) {
            Space();
            if (p == end || *p != '"') return Fail();
            ++p;
            if (!String(nullptr, nullptr)) return false;
            Space();
            if (p == end || *p != ':') return Fail();
            ++p;
          }
          // After a comma another value must come: [1,] fails here, since "]" is taken for a
          // number without digits.
          if (!Value()) return false;
          Space();
          if (p == end) return Fail();
          if (*p == ',') {
            ++p;
            continue;
          }
          if (*p != close) return Fail();
          ++p;
          --depth;
          return true;
        }
      }
      case 't':
        return Word("true");
      case 'f':
        return Word("false");
      case 'n':
        return Word("null");
      default:
        return Number();
    }
  }
  // A member's value of text type: a plain text or null (empty).
  bool Text(std::string* out) {
    Space();
    if (p == end || !Count()) return Fail();
    if (*p == 'n') {
      if (!Word("null")) return false;
      // Clears what an earlier member of the same name left, so "id":"a" followed by "id":null
      // ends empty.
      out->clear();
      return true;
    }
    if (*p != '"') return Fail();
    ++p;
    std::string_view text;
    bool plain = false;
    if (!String(&text, &plain)) return false;
    // An escaped or non-ASCII text is not decoded here; the reader gives up and the whole decoder
    // has to read the frame.
    if (!plain) return Fail();
    out->assign(text);
    return true;
  }
  // Reads the next member of the top-level object; false at its end or when giving up.
  bool Member() {
    // Called again after the end or after a failure, it just returns false; `failed` tells the two
    // apart.
    if (failed || !object_open) return false;
    Space();
    if (p == end) return Fail();
    if (first_member) {
      first_member = false;
      if (*p == '}') {
        ++p;
        object_open = false;
        return false;
      }
    } else if (*p == ',') {
      ++p;
      Space();
    } else if (*p == '}') {
      ++p;
      object_open = false;
      return false;
    } else {
      return Fail();
    }
    // Also refuses a trailing comma, as in {"id":"a",}, because a key must follow it.
    if (p == end || *p != '"') return Fail();
    ++p;
    std::string_view key;
    bool plain = false;
    if (!String(&key, &plain)) return false;
    if (!plain) return Fail();
    Space();
    if (p == end || *p != ':') return Fail();
    ++p;
    if (key == "jsonrpc") return Text(&env.jsonrpc);
    if (key == "id") return Text(&env.id);
    if (key == "reply_to") return Text(&env.reply_to);
    if (key == "kind") {
      have_kind = true;
      return Text(&env.kind);
    }
    if (key == "method") {
      have_method = true;
      return Text(&env.method);
    }
    // Blank space goes first so that the kept text starts at the value itself; Read compares it
    // with "{}" and "null".
    Space();
    const char* start = p;
    // Looks only at the first four bytes. Value checks the word, and anything stuck to it, as in
    // nullx, fails at the next member.
    const bool null = end - p >= 4 && std::string_view(p, 4) == "null";
    // An error with content is left to the whole decoder; a null one is the same as none.
    if (key == "error" && !null) return Fail();
    if (!Value()) return false;
    const std::string_view text(start, static_cast<size_t>(p - start));
    // A null sets the view back to empty, so when the key is repeated with null last, the payload
    // stays unset. Members with unknown keys are checked by Value and then dropped.
    if (key == "params") params_text = null ? std::string_view() : text;
    if (key == "result") result_text = null ? std::string_view() : text;
    if (key == "flags") flags_text = text;
    if (key == "meta") meta_text = text;
    return true;
  }
};

EnvelopeHeadReader::EnvelopeHeadReader(std::string_view text, size_t max_values, size_t max_depth)
    : scan_(std::make_unique<Scan>(Scan{.p = text.data(),
                                        .end = text.data() + text.size(),
                                        .max_values = max_values == 0 ? SIZE_MAX : max_values,
                                        .max_depth = max_depth == 0 ? 10000 : max_depth})) {
  // As in DecodeEnvelope, a text without the member must give an empty jsonrpc.
  scan_->env.jsonrpc.clear();
  scan_->Space();
  // A text that does not start with an object is not reported here: the failure is kept, and the
  // later calls yield nothing. The object itself is counted as the first value.
  if (scan_->p == scan_->end || *scan_->p != '{' || !scan_->Count()) {
    scan_->Fail();
    return;
  }
  ++scan_->p;
  if (++scan_->depth > scan_->max_depth) {
    scan_->Fail();
    return;
  }
  scan_->object_open = true;
}

// Defined here because unique_ptr needs the complete Scan to delete it.
EnvelopeHeadReader::~EnvelopeHeadReader() = default;

bool EnvelopeHeadReader::ReadKindAndMethod(std::string_view* kind, std::string_view* method) {
  Scan& s = *scan_;
  // Stops once both have been seen, which for text from EncodeEnvelopeTo is before the payloads. A
  // frame without a method is read to the end of its object.
  while (!(s.have_kind && s.have_method) && s.Member()) {
  }
  if (s.failed) return false;
  *kind = s.env.kind;
  *method = s.env.method;
  return true;
}

std::optional<Envelope> EnvelopeHeadReader::Finish() { return Read(false, nullptr); }

std::optional<Envelope> EnvelopeHeadReader::FinishWithPayloads(size_t* values) {
  return Read(true, values);
}

std::optional<Envelope> EnvelopeHeadReader::Read(bool payloads, size_t* values) {
  Scan& s = *scan_;
  // A key may come twice; the last one holds, as for the decoder.
  while (s.Member()) {
  }
  if (s.failed || s.object_open) return std::nullopt;
  s.Space();
  // Anything but blank space after the closing brace makes the text no envelope.
  if (s.p != s.end) return std::nullopt;
  // Built only now that the whole text has been checked, and from the last flags and meta seen. A
  // wrong type in either yields nullopt, without the error text the whole decoder would give.
  for (auto [text, decode] : {std::pair{s.flags_text, 0}, std::pair{s.meta_text, 1}}) {
    if (text.empty() || text == "{}" || text == "null") continue;
    auto parsed = BuildChecked(text);
    if (!parsed) return std::nullopt;
    Status st = decode == 0 ? DecodeFlags(*parsed, &s.env.flags) : DecodeMeta(*parsed, &s.env.meta);
    if (!st) return std::nullopt;
  }
  if (payloads) {
    // The text is JSON within its bounds: only the payloads are built, each from its own text.
    for (auto [text, out] :
         {std::pair{s.params_text, &s.env.params}, std::pair{s.result_text, &s.env.result}}) {
      // Empty stands for an absent or null payload, which stays unset.
      if (text.empty()) continue;
      auto parsed = BuildChecked(text);
      if (!parsed) return std::nullopt;
      *out = std::move(*parsed);
    }
  }
  // Set only on success, and counts the values of the whole text, whether or not the payloads were
  // built.
  if (values != nullptr) *values = s.values;
  return std::move(s.env);
}

namespace {

// The memory of a JSON tree: a value slot for every value, the bytes of its texts, a map node
// with its key for every member, without recursion (payloads may nest deeply).
size_t ApproxJSONBytes(const nlohmann::json& root) {
  constexpr size_t kValue = sizeof(nlohmann::json);
  constexpr size_t kMember = 64;  // a map node beside its key and value
  size_t total = 0;
  // Holds pointers into `root`, which must not change meanwhile. For {"a":[1,2]} the sum is four
  // value slots plus one member of 64 bytes and a key of 1.
  std::vector<const nlohmann::json*> todo{&root};
  while (!todo.empty()) {
    const nlohmann::json* v = todo.back();
    todo.pop_back();
    total += kValue;
    if (v->is_string()) {
      // Capacity rather than size, since memory reserved beyond the text is held as well.
      total += v->get_ref<const std::string&>().capacity();
    } else if (v->is_object()) {
      for (auto it = v->begin(); it != v->end(); ++it) {
        total += kMember + it.key().size();
        todo.push_back(&*it);
      }
    } else if (v->is_array()) {
      for (const auto& e : *v) todo.push_back(&e);
    } else if (v->is_binary()) {
      total += v->get_binary().size();
    }
  }
  return total;
}

}  // namespace

size_t ApproxEnvelopeBytes(const Envelope& env) {
  // An estimate, not an exact count: the fixed part of the envelope once, then the text lengths,
  // then the trees. A payload that is set but null still adds one value slot.
  size_t total = sizeof(Envelope) + env.id.size() + env.reply_to.size() + env.kind.size() +
                 env.method.size() + env.meta.plugin_id.size() + env.meta.trace_id.size() +
                 env.meta.deadline.size() + env.meta.idem_key.size();
  for (const auto& c : env.meta.caps) total += c.size();
  if (env.params) total += ApproxJSONBytes(*env.params);
  if (env.result) total += ApproxJSONBytes(*env.result);
  if (env.error) {
    total += env.error->code.size() + env.error->message.size();
    if (env.error->details) total += ApproxJSONBytes(*env.error->details);
  }
  return total;
}

}  // namespace mavrel::pluginbus
