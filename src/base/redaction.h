// Redaction of the runtime's own secrets (admin token, store passwords, vault key, channel keys,
// plug-in secrets) from what tools hand to the model.
//
// The rule: redaction must never change what an ordinary text says, so only values that can be
// told from ordinary words are protected. A configured value is split at white space and each
// piece is judged on its own:
//   - a text piece (valid UTF-8, no control characters) is protected when it has at least 16
//     bytes, at least 8 distinct bytes, and either holds both an ASCII letter and an ASCII digit
//     or mixes at least three of the classes lower-case letter, upper-case letter, digit and
//     other character (punctuation and non-ASCII);
//   - a binary piece (not UTF-8, or holding control bytes, such as a raw key) is protected when
//     it has at least 16 bytes and at least 12 distinct bytes.
// A protected piece is replaced by "[redacted]" wherever it appears, also inside a longer word.
// A protected piece of 32 bytes or more is also protected in parts: any run of 16 bytes or more
// of it that is itself a protected text by the rule above (or, for a binary piece, has 12
// distinct bytes) is replaced, grown to as much of the secret as the text goes on matching. So a
// long key printed in halves, cut by a preview, or read through a terminal cursor shows at most
// 15 of its bytes in one place.
//
// The runtime writes texts into what it sends escaped: XML-escaped (node texts, attributes:
// &amp; &lt; &gt; &quot; &apos; &#39;), JSON-escaped (\" \\ and, as the HTML-safe writer does,
// \u0026 \u003c \u003e) and one form inside the other. A protected text piece is known in each
// of these forms as well, whole and, for a long piece, by the escaped form of each of its
// protected parts; a form that is only longer text of the same piece changes nothing that the
// plain piece would not.
//
// What the rule leaves out is not protected: placeholder keys ("ollama", "lm-studio"), stock
// passwords ("postgres"), dictionary words and short passwords stay readable wherever they occur,
// so files and outputs that mention them are never changed.
//
// SecretMatcher is immutable after construction and safe for concurrent use.
#ifndef MAVREL_BASE_REDACTION_H_
#define MAVREL_BASE_REDACTION_H_

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

namespace mavrel {



// What replaces a protected value.
inline constexpr std::string_view kRedactedMark = "[redacted]";
// The shortest protected piece, and the shortest part of a long one that is redacted alone.
inline constexpr size_t kMinSecretBytes = 16;
// Pieces of this length or more are also protected in parts.
inline constexpr size_t kMinFragmentedSecretBytes = 32;

// True when `piece` (one piece without white space) is protected by the rule above.
bool ProtectableSecret(std::string_view piece);

// A byte range [begin, end) of a text.
struct TextRange {
  size_t begin = 0;
  size_t end = 0;
  bool operator==(const TextRange&) const = default;
};

class SecretMatcher {
 public:
  // Keeps the protected pieces of `values` (each trimmed and split at white space).
  explicit SecretMatcher(const std::vector<std::string>& values);

  // No value was protected: redaction changes nothing.
  bool empty() const { return pieces_.empty(); }
  // The longest protected piece: how far past the end of a text a cut-off match can reach.
  size_t reach() const { return reach_; }

  // The ranges of `text` that are protected pieces or long parts of one, sorted and merged.
  std::vector<TextRange> Find(std::string_view text) const;
  // `text` with each range of Find replaced by "[redacted]".
  std::string Redact(std::string_view text) const;
  // Every string of `v` (keys included) redacted in place; whether any was changed.
  bool RedactJSON(nlohmann::json* v) const;

 private:
  // An 8-byte run of a protected piece and where it stands in that piece. A protected match
  // spans at least kMinSecretBytes bytes, so it holds a whole 8-byte block of the text that
  // begins at a multiple of kGramBytes: looking up only those blocks finds every match.
  static constexpr size_t kGramBytes = 8;
  struct Gram {
    uint64_t bytes;   // the run as loaded from memory
    uint32_t piece;   // index into pieces_
    uint32_t offset;  // where the run begins in that piece
  };
  // A cheap first test of a block before the table of runs is asked: two bits of one array
  // (at least this many bits, more for many runs) that every run sets, so that an ordinary
  // block seldom finds both set.
  static constexpr size_t kMinGramFilterBits = size_t{1} << 17;
  static constexpr size_t kMaxGramFilterBits = size_t{1} << 20;
  static uint64_t GramOf(const char* at);
  size_t FilterBit(uint64_t gram) const;
  size_t SecondFilterBit(uint64_t gram) const;

  // A protected part [begin, end) of a piece: kMinSecretBytes bytes of the secret, or their
  // escaped form in an escaped piece.
  struct Part {
    uint32_t begin;
    uint32_t end;
  };
  void AddPiece(std::string piece, std::vector<Part> parts);

  std::vector<std::string> pieces_;
  // Per piece, its protected parts, sorted by begin (their ends then come in order too). A
  // piece with none is found whole only; any other through its parts, each grown to as much
  // of the piece as the text matches.
  std::vector<std::vector<Part>> parts_;
  int filter_shift_ = 0;
  size_t reach_ = 0;
  // Every 8-byte run of every piece, sorted by bytes.
  std::vector<Gram> grams_;
  // The filter's bits, 64 to a word: bit b is set when some run's FilterBit or
  // SecondFilterBit is b.
  std::vector<uint64_t> maybe_;
};

// `ranges` (any order, overlapping) sorted and merged; touching ranges become one.
std::vector<TextRange> MergeRanges(std::vector<TextRange> ranges);
// `text` with each of the merged `ranges` replaced by "[redacted]".
std::string ReplaceRanges(std::string_view text, const std::vector<TextRange>& ranges);

// `text` with the protected pieces of `secrets` redacted (SecretMatcher(secrets).Redact).
std::string RedactSecrets(std::string_view text, const std::vector<std::string>& secrets);

}  // namespace mavrel

#endif  // MAVREL_BASE_REDACTION_H_
