/*
 * Checks the text of event ids and the JSON text of events. The id tests pass fixed times to
 * NewEventID and take the result apart by position or at its last hyphen; since the counter
 * belongs to the whole process, they compare ids with each other instead of expecting given
 * numbers. The JSON test compares complete strings, so key order and escaping count too.
 */
#include "src/spine/event.h"

#include <time.h>

#include <chrono>
#include <cstdint>
#include <regex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "src/base/gofmt.h"

namespace mavrel::spine {
namespace {

using std::chrono::system_clock;

uint64_t CounterOf(const std::string& id) {
  return std::stoull(id.substr(id.rfind('-') + 1));
}

std::string LocalPrefix(system_clock::time_point t) {
  time_t secs = system_clock::to_time_t(t);
  struct tm tm{};
  localtime_r(&secs, &tm);
  char buf[32];
  strftime(buf, sizeof(buf), "%Y%m%dT%H%M%S", &tm);
  return buf;
}

TEST(EventIDTest, FormHasLocalTimeNanosecondsAndCounter) {
  struct Case {
    int64_t ns_since_epoch;
    std::string fraction;
  };
  // The first three times share one second, so after the first the id's date text comes from the
  // thread's cache. The fourth, 61 seconds on, and the fifth, in the second a day after the first,
  // force a new conversion.
  const Case cases[] = {
      {1700000000'000000000, "000000000"},
      {1700000000'000000001, "000000001"},
      {1700000000'123456789, "123456789"},
      {1700000061'500000000, "500000000"},
      {1700086400'999999999, "999999999"},
  };
  const std::regex form(R"(^\d{8}T\d{6}\.\d{9}-[1-9]\d*$)");
  for (const Case& c : cases) {
    const system_clock::time_point t{std::chrono::nanoseconds(c.ns_since_epoch)};
    const std::string id = NewEventID(t);
    SCOPED_TRACE(id);
    EXPECT_TRUE(std::regex_match(id, form));
    EXPECT_EQ(id.substr(0, 15), LocalPrefix(t));
    EXPECT_EQ(id.substr(16, 9), c.fraction);
  }
}

TEST(EventIDTest, SameNanosecondGivesDistinctIdsFromTheCounter) {
  const system_clock::time_point t{std::chrono::nanoseconds(1700000000'000000042)};
  const std::string a = NewEventID(t);
  const std::string b = NewEventID(t);
  EXPECT_NE(a, b);
  EXPECT_EQ(a.substr(0, a.rfind('-')), b.substr(0, b.rfind('-')));
  // Holds only while no other thread takes an id between the two calls.
  EXPECT_EQ(CounterOf(b), CounterOf(a) + 1);
}

TEST(EventIDTest, CounterIsSharedAcrossThreads) {
  const system_clock::time_point t{std::chrono::seconds(1700000000)};
  constexpr int kThreads = 4;
  constexpr int kPerThread = 2000;
  // Sized before the threads start, and each thread appends only to its own element, so no lock is
  // needed.
  std::vector<std::vector<std::string>> ids(kThreads);
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i) {
    threads.emplace_back([&, i] {
      for (int j = 0; j < kPerThread; ++j) ids[i].push_back(NewEventID(t));
    });
  }
  for (auto& th : threads) th.join();
  std::set<std::string> unique;
  for (const auto& v : ids) unique.insert(v.begin(), v.end());
  EXPECT_EQ(unique.size(), static_cast<size_t>(kThreads * kPerThread));
}

TEST(EventJSONTest, KeysInOrderAndEmptyOnesLeftOut) {
  const system_clock::time_point t{std::chrono::nanoseconds(1700000000'120000000)};
  const std::string ts = gofmt::FormatRFC3339Nano(t, /*utc=*/false);

  Event bare;
  bare.type = "chain.closed";
  bare.timestamp = t;
  EXPECT_EQ(MarshalEvent(bare), R"({"type":"chain.closed","timestamp":")" + ts + R"("})");

  Event empty_object = bare;
  empty_object.data = nlohmann::json::object();
  EXPECT_EQ(MarshalEvent(empty_object), MarshalEvent(bare));

  Event full;
  full.type = "agent.x";
  full.data = {{"z", 1}, {"a", "<b>"}, {"m", {{"y", true}, {"b", nullptr}}}};
  full.source = "hook";
  full.event_id = "20231114T221320.120000000-7";
  full.timestamp = t;
  EXPECT_EQ(MarshalEvent(full),
            R"({"type":"agent.x","data":{"a":"\u003cb\u003e","m":{"b":null,"y":true},"z":1},)"
            R"("source":"hook","event_id":"20231114T221320.120000000-7","timestamp":")" +
                ts + R"("})");
}

}  // namespace
}  // namespace mavrel::spine
