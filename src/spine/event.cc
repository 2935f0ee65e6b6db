#include "src/spine/event.h"

#include <time.h>

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstring>

#include "src/base/gofmt.h"
#include "src/base/json.h"

namespace mavrel::spine {
namespace {

// Process-wide: ids of every bus in the process share one counter.
std::atomic<uint64_t>& EventCounter() {
  static std::atomic<uint64_t> counter{0};
  return counter;
}

// Writes `v` as exactly `width` decimal digits ending at `end` (exclusive); returns the start.
char* PutDigits(char* end, uint64_t v, int width) {
  for (int i = 0; i < width; ++i) {
    *--end = static_cast<char>('0' + v % 10);
    v /= 10;
  }
  return end;
}

}  // namespace

std::string NewEventID(std::chrono::system_clock::time_point now) {
  const uint64_t seq = EventCounter().fetch_add(1, std::memory_order_relaxed) + 1;

  const int64_t ns = std::chrono::duration_cast<std::chrono::nanoseconds>(now.time_since_epoch()).count();
  int64_t secs = ns / 1'000'000'000;
  int64_t frac = ns % 1'000'000'000;
  if (frac < 0) {
    frac += 1'000'000'000;
    --secs;
  }

  // The local-time conversion takes a global lock in the C library; events come many per
  // second, so each thread keeps the date-and-time text of the last second it converted.
  thread_local int64_t cached_secs = INT64_MIN;
  thread_local char cached_prefix[16];  // "YYYYMMDDTHHMMSS"
  if (secs != cached_secs) {
    time_t t = static_cast<time_t>(secs);
    struct tm tm{};
    localtime_r(&t, &tm);
    char buf[32];
    std::snprintf(buf, sizeof(buf), "%04d%02d%02dT%02d%02d%02d", tm.tm_year + 1900, tm.tm_mon + 1,
                  tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
    std::memcpy(cached_prefix, buf, 15);
    cached_prefix[15] = '\0';
    cached_secs = secs;
  }

  char tail[32];  // ".nnnnnnnnn-<counter>"
  char* end = tail + sizeof(tail);
  char* p = end;
  uint64_t v = seq;
  do {
    *--p = static_cast<char>('0' + v % 10);
    v /= 10;
  } while (v != 0);
  *--p = '-';
  p = PutDigits(p, static_cast<uint64_t>(frac), 9);
  *--p = '.';

  std::string id;
  id.reserve(15 + static_cast<size_t>(end - p));
  id.append(cached_prefix, 15);
  id.append(p, end);
  return id;
}

nlohmann::ordered_json EventToJSON(const Event& event) {
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  out["type"] = event.type;
  if (!event.data.empty()) out["data"] = nlohmann::ordered_json(event.data);
  if (!event.source.empty()) out["source"] = event.source;
  if (!event.event_id.empty()) out["event_id"] = event.event_id;
  out["timestamp"] = gofmt::FormatRFC3339Nano(event.timestamp, /*utc=*/false);
  return out;
}

std::string MarshalEvent(const Event& event) { return mavrel::json::Marshal(EventToJSON(event)); }

}  // namespace mavrel::spine
