#include "src/llm/bpe.h"

#ifndef PCRE2_CODE_UNIT_WIDTH
#define PCRE2_CODE_UNIT_WIDTH 8
#endif
#include <pcre2.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cstring>
#include <limits>
#include <queue>
#include <unordered_map>

#include "src/llm/tiktoken_data.h"

namespace mavrel::llm {

namespace {

constexpr uint32_t kNoRank = std::numeric_limits<uint32_t>::max();

constexpr std::string_view kO200kPattern =
    R"([^\r\n\p{L}\p{N}]?[\p{Lu}\p{Lt}\p{Lm}\p{Lo}\p{M}]*[\p{Ll}\p{Lm}\p{Lo}\p{M}]+(?i:'s|'t|'re|'ve|'m|'ll|'d)?)"
    R"(|[^\r\n\p{L}\p{N}]?[\p{Lu}\p{Lt}\p{Lm}\p{Lo}\p{M}]+[\p{Ll}\p{Lm}\p{Lo}\p{M}]*(?i:'s|'t|'re|'ve|'m|'ll|'d)?)"
    R"(|\p{N}{1,3}| ?[^\s\p{L}\p{N}]+[\r\n/]*|\s*[\r\n]+|\s+(?!\S)|\s+)";
constexpr std::string_view kCl100kPattern =
    R"((?i:'s|'t|'re|'ve|'m|'ll|'d)|[^\r\n\p{L}\p{N}]?\p{L}+|\p{N}{1,3}| ?[^\s\p{L}\p{N}]+[\r\n]*|\s*[\r\n]+|\s+(?!\S)|\s+)";

int Base64Value(unsigned char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

bool DecodeBase64(std::string_view in, std::string* out) {
  uint32_t acc = 0;
  int bits = 0;
  for (char ch : in) {
    if (ch == '=') break;
    int v = Base64Value(static_cast<unsigned char>(ch));
    if (v < 0) return false;
    acc = (acc << 6) | static_cast<uint32_t>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out->push_back(static_cast<char>((acc >> bits) & 0xFF));
    }
  }
  return true;
}

uint64_t HashBytes(const char* p, size_t n) {
  // FNV-1a over 8-byte words, then a final mix: fast for the short keys of a rank table.
  uint64_t h = 0xcbf29ce484222325ULL ^ (n * 0x9E3779B97F4A7C15ULL);
  while (n >= 8) {
    uint64_t w;
    std::memcpy(&w, p, 8);
    h = (h ^ w) * 0x100000001b3ULL;
    h ^= h >> 29;
    p += 8;
    n -= 8;
  }
  uint64_t tail = 0;
  std::memcpy(&tail, p, n);
  h = (h ^ tail) * 0x100000001b3ULL;
  h ^= h >> 32;
  h *= 0xD6E8FEB86659FD93ULL;
  h ^= h >> 32;
  return h;
}

// An open-addressing map from byte strings to ranks. It lives as long as the process, so it is
// kept small: the keys lie back to back in one arena and a slot packs a key's offset, length,
// rank and eight bits of its hash into 8 bytes; the hash bits spare most probes a look at the
// arena. Slots are picked by multiply-shift rather than by a power-of-two mask, so the table
// stays about 60% full whatever the vocabulary's size.
class RankTable {
 public:
  // Limits of the packed slot; the published encodings stay far below all three.
  static constexpr size_t kMaxKey = 255;
  static constexpr size_t kMaxArena = size_t{1} << 24;
  static constexpr uint64_t kMaxRank = (uint64_t{1} << 24) - 1;

  void Reserve(size_t keys, size_t key_bytes) {
    slots_.assign(keys + keys * 2 / 3 + 1, Slot{});
    arena_.reserve(key_bytes);
  }
  // The arena the caller decodes the next key into, at its end.
  std::string* arena() { return &arena_; }
  // Files the key that was decoded at `off` to the arena's end.
  void InsertTail(size_t off, uint32_t rank) {
    const char* key = arena_.data() + off;
    const size_t n = arena_.size() - off;
    const uint64_t h = HashBytes(key, n);
    for (size_t i = Home(h);; i = Next(i)) {
      if (slots_[i].off_len == 0) {
        slots_[i] = Slot{static_cast<uint32_t>(off << 8 | n), rank << 8 | Tag(h)};
        return;
      }
    }
  }
  uint32_t Find(const char* p, size_t n) const {
    if (n == 0 || n > kMaxKey) return kNoRank;
    const uint64_t h = HashBytes(p, n);
    const uint32_t tag = Tag(h);
    for (size_t i = Home(h);; i = Next(i)) {
      const Slot& s = slots_[i];
      if (s.off_len == 0) return kNoRank;
      if ((s.rank_tag & 0xFF) == tag && (s.off_len & 0xFF) == n &&
          std::memcmp(arena_.data() + (s.off_len >> 8), p, n) == 0) {
        return s.rank_tag >> 8;
      }
    }
  }

 private:
  struct Slot {
    uint32_t off_len = 0;   // offset << 8 | length; 0 marks an empty slot (keys are not empty)
    uint32_t rank_tag = 0;  // rank << 8 | the hash's low eight bits
  };
  size_t Home(uint64_t h) const {
    __extension__ using Wide = unsigned __int128;
    return static_cast<size_t>((static_cast<Wide>(h) * slots_.size()) >> 64);
  }
  // The home slot comes from the hash's high bits, the tag from its low ones: the two vary
  // independently, so keys that meet in one run of slots still differ in their tags.
  static uint32_t Tag(uint64_t h) { return static_cast<uint32_t>(h) & 0xFF; }
  size_t Next(size_t i) const { return i + 1 == slots_.size() ? 0 : i + 1; }

  std::vector<Slot> slots_;
  std::string arena_;
};

// The decoded length of a base64 text, exact for well-formed input.
size_t Base64DecodedSize(std::string_view in) {
  size_t n = in.size();
  while (n > 0 && in[n - 1] == '=') --n;
  return n * 6 / 8;
}

std::atomic<uint64_t> next_tokenizer_id{1};

// Hashes texts and views alike, so that a cache keyed by std::string can be searched by view.
struct PieceHash {
  using is_transparent = void;
  size_t operator()(std::string_view s) const { return HashBytes(s.data(), s.size()); }
};

// The ASCII bytes by what the o200k split pattern asks of them.
enum AsciiClass : uint8_t {
  kLower = 1,    // a-z: \p{Ll}
  kUpper = 2,    // A-Z: \p{Lu}
  kDigit = 4,    // 0-9: \p{N}
  kSpace = 8,    // \t \n \v \f \r and space: \s
  kNewline = 16  // \r \n
};
constexpr std::array<uint8_t, 128> kAscii = [] {
  std::array<uint8_t, 128> t{};
  for (int c = 'a'; c <= 'z'; ++c) t[c] = kLower;
  for (int c = 'A'; c <= 'Z'; ++c) t[c] = kUpper;
  for (int c = '0'; c <= '9'; ++c) t[c] = kDigit;
  for (int c : {'\t', '\n', '\v', '\f', '\r', ' '}) t[c] = kSpace;
  t['\r'] |= kNewline;
  t['\n'] |= kNewline;
  return t;
}();

// The range of CJK ideographs that the fast split knows (their class is still asked of PCRE2,
// once per character).
constexpr uint32_t kIdeographFirst = 0x4E00;
constexpr uint32_t kIdeographLast = 0x9FFF;

}  // namespace

struct BPETokenizer::Impl {
  RankTable ranks;
  size_t vocab = 0;
  pcre2_code* code = nullptr;
  bool jit = false;
  uint64_t id = 0;
  // With the o200k pattern, the common pieces are cut without PCRE2 (FastPiece).
  bool fast_split = false;
  pcre2_code* letter_other = nullptr;  // \A\p{Lo}\z: the class of an ideograph, asked once
  // Per ideograph of the known range: 0 not yet asked, 1 \p{Lo}, 2 anything else.
  std::unique_ptr<std::atomic<uint8_t>[]> ideographs;

  ~Impl() {
    if (code != nullptr) pcre2_code_free(code);
    if (letter_other != nullptr) pcre2_code_free(letter_other);
  }

  // Whether the three bytes at `p` are one ideograph of the known range that is \p{Lo}.
  bool LetterOtherIdeograph(const unsigned char* p) const {
    if (p[0] < 0xE4 || p[0] > 0xE9 || (p[1] & 0xC0) != 0x80 || (p[2] & 0xC0) != 0x80) return false;
    const uint32_t cp =
        (uint32_t{p[0]} & 0x0F) << 12 | (uint32_t{p[1]} & 0x3F) << 6 | (p[2] & 0x3F);
    if (cp < kIdeographFirst || cp > kIdeographLast) return false;
    std::atomic<uint8_t>& known = ideographs[cp - kIdeographFirst];
    uint8_t v = known.load(std::memory_order_relaxed);
    if (v == 0) {
      pcre2_match_data* md = pcre2_match_data_create_from_pattern(letter_other, nullptr);
      const int rc = pcre2_match(letter_other, p, 3, 0, 0, md, nullptr);
      pcre2_match_data_free(md);
      v = rc >= 0 ? 1 : 2;
      known.store(v, std::memory_order_relaxed);
    }
    return v == 1;
  }

  // The end of the piece that the o200k pattern matches at `pos`, worked out without PCRE2 for
  // the shapes that make up most texts: ASCII words, numbers, punctuation and white space, and
  // runs of CJK ideographs. 0 when the piece depends on anything else (a byte past ASCII that
  // is not such an ideograph, an apostrophe that may begin a contraction): PCRE2 then matches
  // it. Each case follows the pattern's alternatives in order, with its backtracking:
  //   1 [^\r\n\p{L}\p{N}]?[Lu Lt Lm Lo M]*[Ll Lm Lo M]+('s|'t|...)?
  //   2 [^\r\n\p{L}\p{N}]?[Lu Lt Lm Lo M]+[Ll Lm Lo M]*('s|'t|...)?
  //   3 \p{N}{1,3}   4 ' ?[^\s\p{L}\p{N}]+[\r\n/]*'   5 \s*[\r\n]+   6 \s+(?!\S)   7 \s+
  size_t FastPiece(std::string_view text, size_t pos) const {
    const auto* t = reinterpret_cast<const unsigned char*>(text.data());
    const size_t n = text.size();
    auto cls = [&](size_t i) -> int { return i < n && t[i] < 0x80 ? kAscii[t[i]] : -1; };
    // A byte that ends a word: the end, or ASCII that is no letter and no apostrophe.
    auto ends_word = [&](size_t i) {
      return i >= n || (t[i] < 0x80 && t[i] != '\'' && (kAscii[t[i]] & (kLower | kUpper)) == 0);
    };
    // The letters from `i` (alternatives 1 and 2 after the optional first character).
    auto letters = [&](size_t i) -> size_t {
      if (i < n && t[i] >= 0x80) {
        // A run of ideographs (in both letter classes): the upper class takes them all and
        // gives the last one back to the lower class; what ends the run must be decided.
        size_t j = i;
        while (j + 2 < n && LetterOtherIdeograph(t + j)) j += 3;
        return j > i && ends_word(j) ? j : 0;
      }
      size_t j = i;
      while (j < n && t[j] < 0x80 && (kAscii[t[j]] & kUpper)) ++j;
      size_t k = j;
      while (k < n && t[k] < 0x80 && (kAscii[t[k]] & kLower)) ++k;
      // After lower-case letters (alternative 1) or an upper-case run alone (alternative 2),
      // the next byte must be ASCII and no apostrophe; an upper-case letter ends the first.
      if (k < n && (t[k] >= 0x80 || t[k] == '\'')) return 0;
      return k;
    };
    const int c = cls(pos);
    if (c < 0) return letters(pos);  // an ideograph run, or PCRE2
    if (c & (kLower | kUpper)) return letters(pos);
    if (c & kDigit) {
      size_t j = pos;
      while (j < n && j - pos < 3 && t[j] < 0x80 && (kAscii[t[j]] & kDigit)) ++j;
      // Fewer than three ASCII digits before a byte past ASCII: that may be a digit too.
      if (j - pos < 3 && j < n && t[j] >= 0x80) return 0;
      return j;
    }
    // Any other first character but \r and \n may stand before the letters of 1 and 2.
    const int next = cls(pos + 1);
    if (!(c & kNewline) && pos + 1 < n) {
      if (next < 0) {
        const size_t e = letters(pos + 1);
        return e;  // ideographs after it, else PCRE2 decides
      }
      if (next & (kLower | kUpper)) return letters(pos + 1);
    }
    const bool space = (c & kSpace) != 0;
    if (!space || (t[pos] == ' ' && pos + 1 < n && next == 0)) {
      // Alternative 4: punctuation (after one optional space), then any \r \n or /.
      size_t j = space ? pos + 1 : pos;
      while (j < n && t[j] < 0x80 && kAscii[t[j]] == 0) ++j;
      if (j < n && t[j] >= 0x80) return 0;
      while (j < n && (t[j] == '\r' || t[j] == '\n' || t[j] == '/')) ++j;
      return j;
    }
    // White space: its run, which must end in ASCII or at the text's end.
    size_t j = pos;
    size_t last_newline = 0;
    while (j < n && t[j] < 0x80 && (kAscii[t[j]] & kSpace)) {
      if (kAscii[t[j]] & kNewline) last_newline = j + 1;
      ++j;
    }
    if (j < n && t[j] >= 0x80) return 0;
    if (last_newline != 0) return last_newline;  // 5: up to the run's last \r or \n
    if (j == n) return j;                        // 6: the whole run before the end
    if (j - pos >= 2) return j - 1;              // 6: all but the last before a non-space
    return j;                                    // 7: one white-space character
  }

  uint32_t Rank(const char* p, size_t n) const { return ranks.Find(p, n); }

  // Merges the bytes of one piece; calls emit(start, end) for each token in order.
  template <typename Emit>
  void Merge(std::string_view piece, Emit&& emit) const {
    const size_t n = piece.size();
    if (n == 1) {
      emit(0, 1);
      return;
    }
    if (n <= 128) {
      MergeSmall(piece, emit);
    } else {
      MergeLarge(piece, emit);
    }
  }

  // The linear-scan merge: parts[i] is the start of part i and the rank of the pair it begins.
  template <typename Emit>
  void MergeSmall(std::string_view piece, Emit& emit) const {
    struct Part {
      uint32_t start;
      uint32_t rank;
    };
    std::array<Part, 130> parts;
    const size_t n = piece.size();
    size_t count = n + 1;
    for (size_t i = 0; i + 1 < n; ++i) {
      parts[i] = Part{static_cast<uint32_t>(i), Rank(piece.data() + i, 2)};
    }
    parts[n - 1] = Part{static_cast<uint32_t>(n - 1), kNoRank};
    parts[n] = Part{static_cast<uint32_t>(n), kNoRank};
    auto pair_rank = [&](size_t i) -> uint32_t {
      if (i + 3 >= count) return kNoRank;
      return Rank(piece.data() + parts[i].start, parts[i + 3].start - parts[i].start);
    };
    while (count > 2) {
      uint32_t best = kNoRank;
      size_t at = 0;
      for (size_t i = 0; i + 1 < count; ++i) {
        if (parts[i].rank < best) {
          best = parts[i].rank;
          at = i;
        }
      }
      if (best == kNoRank) break;
      // Merge part `at` with the next one; the ranks of the neighbouring pairs change.
      parts[at].rank = pair_rank(at);
      if (at > 0) parts[at - 1].rank = pair_rank(at - 1);
      for (size_t k = at + 1; k + 1 < count; ++k) parts[k] = parts[k + 1];
      --count;
    }
    for (size_t i = 0; i + 1 < count; ++i) emit(parts[i].start, parts[i + 1].start);
  }

  // A heap-driven merge over a linked list, for long pieces (long runs of CJK text).
  template <typename Emit>
  void MergeLarge(std::string_view piece, Emit& emit) const {
    const size_t n = piece.size();
    std::vector<uint32_t> next(n), prev(n), version(n, 0);
    std::vector<bool> alive(n, true);
    for (size_t i = 0; i < n; ++i) {
      next[i] = static_cast<uint32_t>(i + 1);
      prev[i] = i == 0 ? kNoRank : static_cast<uint32_t>(i - 1);
    }
    struct Entry {
      uint32_t rank;
      uint32_t start;
      uint32_t version;
      bool operator>(const Entry& o) const {
        return rank != o.rank ? rank > o.rank : start > o.start;
      }
    };
    std::priority_queue<Entry, std::vector<Entry>, std::greater<Entry>> heap;
    auto end_of = [&](uint32_t i) -> uint32_t { return next[i]; };
    auto push_pair = [&](uint32_t i) {
      uint32_t j = end_of(i);
      if (j >= n) return;
      uint32_t k = end_of(j);
      uint32_t r = Rank(piece.data() + i, k - i);
      if (r != kNoRank) heap.push(Entry{r, i, version[i]});
    };
    for (uint32_t i = 0; i + 1 < n; ++i) push_pair(i);
    while (!heap.empty()) {
      Entry e = heap.top();
      heap.pop();
      if (!alive[e.start] || e.version != version[e.start]) continue;
      uint32_t j = next[e.start];
      if (j >= n) continue;
      // Merge e.start with j.
      alive[j] = false;
      next[e.start] = next[j];
      if (next[j] < n) prev[next[j]] = e.start;
      ++version[e.start];
      push_pair(e.start);
      if (prev[e.start] != kNoRank) {
        uint32_t p = prev[e.start];
        ++version[p];
        push_pair(p);
      }
    }
    for (uint32_t i = 0; i < n; i = next[i]) emit(i, next[i]);
  }

  template <typename OnPiece>
  void Split(std::string_view text, OnPiece&& on_piece) const {
    // One match block per thread and tokenizer, made once: Split runs once per counted text.
    struct MatchData {
      uint64_t owner = 0;
      pcre2_match_data* md = nullptr;
      ~MatchData() {
        if (md != nullptr) pcre2_match_data_free(md);
      }
    };
    thread_local MatchData local;
    if (local.owner != id || local.md == nullptr) {
      if (local.md != nullptr) pcre2_match_data_free(local.md);
      local.md = pcre2_match_data_create_from_pattern(code, nullptr);
      local.owner = id;
    }
    pcre2_match_data* md = local.md;
    const auto* subject = reinterpret_cast<PCRE2_SPTR>(text.data());
    size_t pos = 0;
    while (pos < text.size()) {
      if (fast_split) {
        if (const size_t end = FastPiece(text, pos); end > pos) {
          on_piece(text.substr(pos, end - pos));
          pos = end;
          continue;
        }
      }
      int rc = jit ? pcre2_jit_match(code, subject, text.size(), pos, 0, md, nullptr)
                   : pcre2_match(code, subject, text.size(), pos, 0, md, nullptr);
      if (rc < 0) {
        // No further match: only invalid UTF-8 can be left; it is encoded byte by byte.
        on_piece(text.substr(pos));
        break;
      }
      PCRE2_SIZE* ov = pcre2_get_ovector_pointer(md);
      size_t s = ov[0], e = ov[1];
      if (s > pos) on_piece(text.substr(pos, s - pos));
      if (e == s) {
        // An empty match cannot come from these patterns; step over one byte to be safe.
        on_piece(text.substr(s, 1));
        pos = s + 1;
        continue;
      }
      on_piece(text.substr(s, e - s));
      pos = e;
    }
  }
};

BPETokenizer::BPETokenizer(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
BPETokenizer::~BPETokenizer() = default;

std::string_view PatternOf(Encoding encoding) {
  return encoding == Encoding::kO200kBase ? kO200kPattern : kCl100kPattern;
}

Result<std::unique_ptr<BPETokenizer>> BPETokenizer::FromRanks(std::string_view text,
                                                              std::string_view pattern) {
  auto impl = std::make_unique<Impl>();
  // A first pass sizes the table and the key arena exactly: both are kept for the process's life.
  size_t lines = 0, key_bytes = 0;
  for (size_t pos = 0; pos < text.size();) {
    size_t nl = text.find('\n', pos);
    if (nl == std::string_view::npos) nl = text.size();
    std::string_view line = text.substr(pos, nl - pos);
    pos = nl + 1;
    ++lines;
    key_bytes += Base64DecodedSize(line.substr(0, line.find(' ')));
  }
  impl->ranks.Reserve(lines, key_bytes);
  std::string* arena = impl->ranks.arena();
  size_t pos = 0;
  while (pos < text.size()) {
    size_t nl = text.find('\n', pos);
    if (nl == std::string_view::npos) nl = text.size();
    std::string_view line = text.substr(pos, nl - pos);
    pos = nl + 1;
    if (line.empty()) continue;
    size_t sp = line.find(' ');
    if (sp == std::string_view::npos) return Fail("rank file: line without a rank");
    const size_t off = arena->size();
    if (!DecodeBase64(line.substr(0, sp), arena) || arena->size() == off) {
      return Fail("rank file: bad base64 token");
    }
    if (arena->size() - off > RankTable::kMaxKey) return Fail("rank file: token too long");
    if (arena->size() > RankTable::kMaxArena) return Fail("rank file: too large");
    uint64_t rank = 0;
    for (char c : line.substr(sp + 1)) {
      if (c < '0' || c > '9') return Fail("rank file: bad rank");
      rank = rank * 10 + static_cast<uint64_t>(c - '0');
      if (rank > RankTable::kMaxRank) return Fail("rank file: rank out of range");
    }
    impl->ranks.InsertTail(off, static_cast<uint32_t>(rank));
    ++impl->vocab;
  }
  if (impl->vocab < 256) return Fail("rank file: too few tokens");
  int err = 0;
  PCRE2_SIZE err_off = 0;
  impl->code = pcre2_compile(reinterpret_cast<PCRE2_SPTR>(pattern.data()), pattern.size(),
                             PCRE2_UTF | PCRE2_UCP | PCRE2_MATCH_INVALID_UTF, &err, &err_off,
                             nullptr);
  if (impl->code == nullptr) {
    PCRE2_UCHAR msg[256];
    pcre2_get_error_message(err, msg, sizeof msg);
    return Fail(Errorf("compile split pattern: {} at {}", reinterpret_cast<const char*>(msg),
                       err_off));
  }
  impl->jit = pcre2_jit_compile(impl->code, PCRE2_JIT_COMPLETE) == 0;
  if (pattern == kO200kPattern) {
    constexpr std::string_view kLetterOther = R"(\A\p{Lo}\z)";
    impl->letter_other =
        pcre2_compile(reinterpret_cast<PCRE2_SPTR>(kLetterOther.data()), kLetterOther.size(),
                      PCRE2_UTF | PCRE2_UCP, &err, &err_off, nullptr);
    if (impl->letter_other != nullptr) {
      impl->ideographs =
          std::make_unique<std::atomic<uint8_t>[]>(kIdeographLast - kIdeographFirst + 1);
      impl->fast_split = true;
    }
  }
  impl->id = next_tokenizer_id.fetch_add(1);
  return std::unique_ptr<BPETokenizer>(new BPETokenizer(std::move(impl)));
}

Result<std::unique_ptr<BPETokenizer>> BPETokenizer::Create(Encoding encoding) {
  std::string_view ranks = encoding == Encoding::kO200kBase ? internal::O200kBaseRanks()
                                                            : internal::Cl100kBaseRanks();
  auto tokenizer = FromRanks(ranks, PatternOf(encoding));
  internal::ReleaseRanks(ranks);
  return tokenizer;
}

size_t BPETokenizer::vocabulary_size() const { return impl_->vocab; }

std::vector<uint32_t> BPETokenizer::Encode(std::string_view text) const {
  std::vector<uint32_t> out;
  out.reserve(text.size() / 3 + 1);
  const Impl& im = *impl_;
  im.Split(text, [&](std::string_view piece) {
    uint32_t r = im.Rank(piece.data(), piece.size());
    if (r != kNoRank) {
      out.push_back(r);
      return;
    }
    im.Merge(piece, [&](size_t s, size_t e) {
      uint32_t t = im.Rank(piece.data() + s, e - s);
      out.push_back(t);
    });
  });
  return out;
}

size_t BPETokenizer::Count(std::string_view text) const {
  // Per-thread cache of merged pieces' counts: repeated words and phrases skip the merge.
  struct Cache {
    uint64_t owner = 0;
    std::unordered_map<std::string, uint32_t, PieceHash, std::equal_to<>> counts;
  };
  thread_local Cache cache;
  const Impl& im = *impl_;
  if (cache.owner != im.id) {
    cache.counts.clear();
    cache.owner = im.id;
  }
  size_t total = 0;
  im.Split(text, [&](std::string_view piece) {
    if (im.Rank(piece.data(), piece.size()) != kNoRank) {
      ++total;
      return;
    }
    const bool cacheable = piece.size() <= 64;
    if (cacheable) {
      // Looked up by view: a hit copies nothing.
      if (auto it = cache.counts.find(piece); it != cache.counts.end()) {
        total += it->second;
        return;
      }
    }
    uint32_t n = 0;
    im.Merge(piece, [&](size_t, size_t) { ++n; });
    total += n;
    if (cacheable) {
      if (cache.counts.size() >= 65536) cache.counts.clear();
      cache.counts.emplace(piece, n);
    }
  });
  return total;
}

}  // namespace mavrel::llm
