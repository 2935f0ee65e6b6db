/*
 * Checks the order, the cap and the key handling of SensoryMemory through its public methods.
 * Small helpers build numbered events and reduce results to their texts, so that expectations read
 * as lists of strings. The last test runs pushes, consumes, requeues and reads from several
 * threads at once.
 */
#include "src/memory/sensory_buffer.h"

#include <algorithm>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace mavrel::memory {
namespace {

using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::IsEmpty;
using ::testing::UnorderedElementsAre;

SensoryEvent Ev(const std::string& text) {
  SensoryEvent e;
  e.platform = "telegram";
  e.text = text;
  return e;
}

// Both bounds are included: Evs("e", 2, 4) gives e2, e3, e4. A `to` below `from` gives an empty
// list, which the requeue table relies on for its zero counts.
std::vector<SensoryEvent> Evs(const std::string& prefix, int from, int to) {
  std::vector<SensoryEvent> out;
  for (int i = from; i <= to; ++i) out.push_back(Ev(prefix + std::to_string(i)));
  return out;
}

std::vector<std::string> Texts(const std::vector<SensoryEvent>& events) {
  std::vector<std::string> out;
  for (const auto& e : events) out.push_back(e.text);
  return out;
}

const Context kCtx = Context::Background();

TEST(SensoryMemoryTest, PushKeepsOrderAndDropsOldestBeyondCap) {
  SensoryMemory buffer;
  // 65 pushes are one more than the cap, so only e1 is dropped and e2 to e65 remain.
  for (const auto& e : Evs("e", 1, 65)) buffer.Push(kCtx, kMainSensoryKey, e);
  EXPECT_THAT(Texts(buffer.CheckBuffer(kCtx, kMainSensoryKey)),
              ElementsAreArray(Texts(Evs("e", 2, 65))));
}

TEST(SensoryMemoryTest, CheckBufferCopiesAndCreatesNoKey) {
  SensoryMemory buffer;
  EXPECT_THAT(buffer.CheckBuffer(kCtx, "absent"), IsEmpty());
  // The absent key was not created: the all-keys view stays empty.
  EXPECT_THAT(buffer.CheckBuffer(kCtx, ""), IsEmpty());

  buffer.Push(kCtx, "a", Ev("a1"));
  buffer.Push(kCtx, "a", Ev("a2"));
  buffer.Push(kCtx, "b", Ev("b1"));
  std::vector<SensoryEvent> copy = buffer.CheckBuffer(kCtx, "a");
  // Changing the returned vector must not reach the buffer, so the next read still expects a1.
  copy[0].text = "changed";
  EXPECT_THAT(Texts(buffer.CheckBuffer(kCtx, "a")), ElementsAre("a1", "a2"));

  std::vector<std::string> all = Texts(buffer.CheckBuffer(kCtx, ""));
  EXPECT_THAT(all, UnorderedElementsAre("a1", "a2", "b1"));
  // Each key's events keep their order.
  EXPECT_LT(std::find(all.begin(), all.end(), "a1"), std::find(all.begin(), all.end(), "a2"));
}

TEST(SensoryMemoryTest, ConsumeRemovesTheKey) {
  SensoryMemory buffer;
  buffer.Push(kCtx, kMainSensoryKey, Ev("x"));
  buffer.Push(kCtx, kMainSensoryKey, Ev("y"));
  buffer.Push(kCtx, "other", Ev("z"));
  EXPECT_THAT(Texts(buffer.Consume(kCtx, kMainSensoryKey)), ElementsAre("x", "y"));
  EXPECT_THAT(buffer.CheckBuffer(kCtx, kMainSensoryKey), IsEmpty());
  EXPECT_THAT(buffer.Consume(kCtx, kMainSensoryKey), IsEmpty());
  // Consuming one key leaves the others alone, so z is all that remains in the view over all keys.
  EXPECT_THAT(Texts(buffer.CheckBuffer(kCtx, "")), ElementsAre("z"));
}

TEST(SensoryMemoryTest, RequeueFrontCases) {
  struct Case {
    const char* name;
    int held;      // events already under the key (h1..hN); 0 = key absent
    int requeued;  // events put back (r1..rN)
    std::vector<std::string> want;
  };
  // 10 requeued events in front of 60 held ones make 70, which is 6 over the cap. The front loses
  // r1 to r6, leaving r7 to r10 followed by h1 to h60.
  std::vector<std::string> last4_then_60 = Texts(Evs("r", 7, 10));
  for (const auto& t : Texts(Evs("h", 1, 60))) last4_then_60.push_back(t);
  const Case cases[] = {
      {"empty list changes nothing", 2, 0, {"h1", "h2"}},
      {"absent key is created", 0, 2, {"r1", "r2"}},
      {"in front of what is held", 2, 2, {"r1", "r2", "h1", "h2"}},
      {"surplus dropped from the front", 60, 10, last4_then_60},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SensoryMemory buffer;
    for (const auto& e : Evs("h", 1, c.held)) buffer.Push(kCtx, kMainSensoryKey, e);
    buffer.RequeueFront(kCtx, kMainSensoryKey, Evs("r", 1, c.requeued));
    EXPECT_THAT(Texts(buffer.CheckBuffer(kCtx, kMainSensoryKey)), ElementsAreArray(c.want));
  }
  SensoryMemory untouched;
  untouched.RequeueFront(kCtx, "k", {});
  EXPECT_THAT(untouched.CheckBuffer(kCtx, ""), IsEmpty());
}

TEST(SensoryMemoryTest, VisiblePayloadIsSharedNotCopied) {
  SensoryMemory buffer;
  SensoryEvent e = Ev("p");
  auto payload = std::make_shared<const nlohmann::json>(nlohmann::json{{"user_id", "u1"}});
  e.visible_payload = payload;
  buffer.Push(kCtx, kMainSensoryKey, e);
  auto got = buffer.CheckBuffer(kCtx, kMainSensoryKey);
  ASSERT_EQ(got.size(), 1u);
  // Equal pointers show that the push and the read copied the shared_ptr and not the JSON object
  // behind it.
  EXPECT_EQ(got[0].visible_payload.get(), payload.get());
}

TEST(SensoryMemoryTest, ConcurrentPushersNeverExceedTheCap) {
  SensoryMemory buffer;
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&buffer, t] {
      for (int i = 0; i < 200; ++i) {
        buffer.Push(kCtx, kMainSensoryKey, Ev("t" + std::to_string(t)));
        // Consume runs as an argument, so it has released the mutex before RequeueFront locks it.
        // Other threads may push in that gap; their events then follow the requeued batch.
        if (i % 50 == 0) buffer.RequeueFront(kCtx, kMainSensoryKey, buffer.Consume(kCtx, kMainSensoryKey));
        (void)buffer.CheckBuffer(kCtx, "");
      }
    });
  }
  for (auto& th : threads) th.join();
  // Events are lost only by trimming, which leaves a full list of 64, and each consumed batch is
  // put back. The 4 * 200 = 800 pushes must therefore end at exactly the cap.
  EXPECT_EQ(buffer.CheckBuffer(kCtx, kMainSensoryKey).size(), kSensoryCapPerKey);
}

}  // namespace
}  // namespace mavrel::memory
