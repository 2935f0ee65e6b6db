/*
 * Cleans and cuts UTF-8 text, waits under a context and hashes embedding settings into a key.
 * TruncateString relies on SanitizeUTF8; the other functions stand alone.
 */
#include "src/memory/vectorstore/text.h"

#include <string>

#include "src/base/crypto.h"
#include "src/base/utf8.h"

namespace mavrel::vectorstore {

std::string SanitizeUTF8(std::string_view text) {
  if (utf8::ValidUTF8(text)) return std::string(text);
  std::string out;
  out.reserve(text.size());
  while (!text.empty()) {
    utf8::Decoded d = utf8::DecodeRune(text);
    // An invalid byte decodes as U+FFFD of width 1; a real U+FFFD takes three bytes.
    if (!(d.rune == utf8::kRuneError && d.size == 1)) out.append(text.substr(0, d.size));
    text.remove_prefix(d.size);
  }
  return out;
}

std::string TruncateString(std::string_view text, int max_bytes) {
  if (max_bytes < 1) return "";
  // Cleaning comes first so that dropped bytes do not count towards the limit: three letters and
  // one invalid byte fit a maximum of 3 uncut.
  std::string clean = SanitizeUTF8(text);
  if (clean.size() <= static_cast<size_t>(max_bytes)) return clean;
  return utf8::CutBytes(clean, static_cast<size_t>(max_bytes));
}

Status SleepContext(const Context& ctx, std::chrono::nanoseconds d) {
  if (ctx.WaitFor(std::chrono::duration_cast<Context::Duration>(d))) return OK();
  // kCanceled stands in when the context reports no error of its own.
  return Fail(ctx.Err().value_or(kCanceled));
}

std::string EmbeddingKey(std::string_view api_base, std::string_view model, int dimension) {
  std::string_view base = api_base;
  while (base.ends_with('/')) base.remove_suffix(1);
  std::string material(base);
  // The NUL keeps neighbouring parts apart; without it "ab" + "c" and "a" + "bc" would hash alike.
  material.push_back('\0');
  material.append(model);
  material.push_back('\0');
  material.append(std::to_string(dimension));
  return crypto::Sha256Hex(material);
}

}  // namespace mavrel::vectorstore
