/*
 * Makes random version 4 UUIDs and brings the accepted text forms of a UUID to one spelling.
 * NewUUID takes 16-byte slices from a per-thread stock that DrawRandom refills, while ParseUUID
 * strips any wrapper and decodes hex pairs. Both finish in Canonical, so equal ids always have
 * equal text. The threads share only the fork counter, which makes a stock copied into a child
 * process stale.
 */
#include "src/base/uuid.h"

#include <openssl/rand.h>
#include <pthread.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cstdint>
#include <random>

#include "src/base/gofmt.h"
#include "src/base/utf8.h"

namespace mavrel {
namespace {

constexpr char kHex[] = "0123456789abcdef";
// Offsets of the 16 hex pairs in the 36-character form.
constexpr std::array<int, 16> kPairOffsets = {0,  2,  4,  6,  9,  11, 14, 16,
                                              19, 21, 24, 26, 28, 30, 32, 34};

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::string Canonical(const std::array<uint8_t, 16>& b) {
  std::string out;
  out.reserve(36);
  for (size_t i = 0; i < b.size(); ++i) {
    // Dashes go before bytes 4, 6, 8 and 10, which gives groups of 8, 4, 4, 4 and 12 digits.
    if (i == 4 || i == 6 || i == 8 || i == 10) out.push_back('-');
    out.push_back(kHex[b[i] >> 4]);
    out.push_back(kHex[b[i] & 0xF]);
  }
  return out;
}

// The caller must ensure that at + 1 is inside `s`. On a bad digit `out` is left untouched.
bool DecodePair(std::string_view s, size_t at, uint8_t* out) {
  int hi = HexValue(s[at]);
  int lo = HexValue(s[at + 1]);
  if (hi < 0 || lo < 0) return false;
  *out = static_cast<uint8_t>(hi << 4 | lo);
  return true;
}

// Random bytes are drawn for many ids at once: one draw of the generator costs about what
// formatting dozens of ids does. A child made by fork() draws afresh rather than repeat what
// its parent's threads hold.
constexpr size_t kIDsPerDraw = 32;
std::atomic<uint64_t> fork_epoch{0};

void CountFork() { fork_epoch.fetch_add(1, std::memory_order_relaxed); }

void DrawRandom(uint8_t* out, size_t n) {
  if (RAND_bytes(out, static_cast<int>(n)) != 1) {
    // The system generator failing is not expected; the OS source still gives unique ids.
    std::random_device rd;
    for (size_t i = 0; i < n; ++i) out[i] = static_cast<uint8_t>(rd());
  }
}

}  // namespace

std::string NewUUID() {
  static const bool registered = [] {
    return ::pthread_atfork(nullptr, nullptr, CountFork) == 0;
  }();
  struct Stock {
    std::array<uint8_t, 16 * kIDsPerDraw> bytes;
    // Counts ids, not bytes; starting at the limit forces a draw on a thread's first call.
    size_t next = kIDsPerDraw;  // empty
    uint64_t epoch = 0;
  };
  thread_local Stock stock;
  const uint64_t epoch = fork_epoch.load(std::memory_order_relaxed);
  // If the fork handler could not be registered, a stale stock could not be noticed, so each call
  // draws afresh.
  if (!registered || stock.next == kIDsPerDraw || stock.epoch != epoch) {
    DrawRandom(stock.bytes.data(), stock.bytes.size());
    stock.next = 0;
    stock.epoch = epoch;
  }
  std::array<uint8_t, 16> b;
  std::copy_n(stock.bytes.begin() + 16 * stock.next, 16, b.begin());
  ++stock.next;
  b[6] = static_cast<uint8_t>((b[6] & 0x0F) | 0x40);  // version 4
  b[8] = static_cast<uint8_t>((b[8] & 0x3F) | 0x80);  // variant 10
  return Canonical(b);
}

Result<std::string> ParseUUID(std::string_view s) {
  std::array<uint8_t, 16> b;
  switch (s.size()) {
    case 36:
      break;
    case 36 + 9:
      if (!utf8::EqualFold(s.substr(0, 9), "urn:uuid:")) {
        return Fail("invalid urn prefix: " + gofmt::Quote(s.substr(0, 9)));
      }
      s.remove_prefix(9);
      break;
    case 36 + 2:
      if (s.front() != '{' || s.back() != '}') return Fail("invalid UUID format");
      s = s.substr(1, 36);
      break;
    case 32:
      for (size_t i = 0; i < 16; ++i) {
        if (!DecodePair(s, i * 2, &b[i])) return Fail("invalid UUID format");
      }
      // Returns here because the dash checks below assume the 36-character layout.
      return Canonical(b);
    default:
      return Fail(fmt::format("invalid UUID length: {}", s.size()));
  }
  // Each path to this point leaves exactly 36 characters, so the fixed offsets are in range.
  if (s[8] != '-' || s[13] != '-' || s[18] != '-' || s[23] != '-') {
    return Fail("invalid UUID format");
  }
  for (size_t i = 0; i < 16; ++i) {
    if (!DecodePair(s, static_cast<size_t>(kPairOffsets[i]), &b[i])) {
      return Fail("invalid UUID format");
    }
  }
  return Canonical(b);
}

bool IsValidUUID(std::string_view text) { return ParseUUID(text).has_value(); }

}  // namespace mavrel
