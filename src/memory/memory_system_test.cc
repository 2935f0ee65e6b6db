/*
 * Checks the prompt text, the recall settings and above all when a replaced store or embedder
 * closes. The stores and embedders here count their Close calls, and one store can hold a search
 * inside it, so a test can swap the back ends at a known moment. The tests keep their own shared
 * pointers to these objects, which lets them read the counters after MemorySystem has let go. The
 * MemorySystem tests run once for each database engine; the formatting test needs no database.
 */
#include "src/memory/memory_system.h"

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "src/base/uuid.h"
#include "src/db/testing.h"
#include "src/memory/memory_test_support.h"
#include "src/memory/model_test_support.h"
#include "src/memory/vectorstore/inproc_store.h"

namespace mavrel::memory {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;

// Given to both the stores and the fixture, so that their vector sizes agree.
constexpr int kSystemDim = 4;

// With the default empty user, the rendered line has no " @ " part.
MemoryRecallResult R(std::string content, double strength, std::string user = "") {
  MemoryRecallResult r;
  r.content = std::move(content);
  r.strength = strength;
  r.user_name = std::move(user);
  return r;
}

// Pins the exact text, including the caps: results m0 to m4 of seven and lines l0 to l11 of
// twenty.
TEST(FormatForPrompt, Blocks) {
  std::vector<MemoryRecallResult> seven;
  for (int i = 0; i < 7; ++i) seven.push_back(R("m" + std::to_string(i), 0.9));
  CognitionContext twenty;
  for (int i = 0; i < 20; ++i) twenty.context_lines.push_back("l" + std::to_string(i));
  std::string five = "你想起了以下相关记忆：\n- (清晰) m0\n- (清晰) m1\n- (清晰) m2\n- (清晰) m3\n- (清晰) m4";
  std::string twelve = "你知道的相关认知：\nl0";
  for (int i = 1; i < 12; ++i) twelve += "\nl" + std::to_string(i);
  struct Case {
    std::string name;
    MemoryContext in;
    std::string want;
  };
  // The strengths 0.5 and 0.51 sit on either side of the label's limit. The last case has a
  // cognition context that is present but holds no lines, which must give no heading.
  const std::vector<Case> cases = {
      {"labels and names", {{R("a", 0.5), R("b", 0.51, "Ann"), R("c", 0.1, "")}, std::nullopt},
       "你想起了以下相关记忆：\n- (模糊) a\n- (清晰) b @ Ann\n- (模糊) c"},
      {"five of seven", {seven, std::nullopt}, five},
      {"twelve of twenty lines", {{}, twenty}, twelve},
      {"both", {{R("a", 1)}, CognitionContext{.context_lines = {"x"}}},
       "你想起了以下相关记忆：\n- (清晰) a\n你知道的相关认知：\nx"},
      {"nothing", {{}, CognitionContext{}}, ""},
  };
  for (const Case& c : cases) EXPECT_EQ(FormatForPrompt(&c.in), c.want) << c.name;
  EXPECT_EQ(FormatForPrompt(nullptr), "");
}

// A store that counts its closes.
class CountingStore : public vectorstore::InProcessVectorStore {
 public:
  CountingStore() : InProcessVectorStore(kSystemDim) {}
  // The base store really closes even when a failure is to be reported, so fail_close changes only
  // the returned status.
  Status Close() override {
    ++closes;
    InProcessVectorStore::Close();
    if (fail_close) return Fail("store close failed");
    return OK();
  }
  // Atomic because the last holder of a record, and so the caller of Close, may be on another
  // thread than the test.
  std::atomic<int> closes{0};
  bool fail_close = false;
};

// A store whose searches wait inside it until the test opens the gate.
class GatedStore : public CountingStore {
 public:
  Result<std::vector<vectorstore::VectorHit>> Search(const Context& ctx, std::string_view collection,
                                                     const std::vector<float>& query, int top_k,
                                                     std::string_view vector_field, std::string_view filter,
                                                     const std::vector<std::string>& output_fields) override {
    {
      std::unique_lock<std::mutex> l(mu_);
      inside_ = true;
      cv_.notify_all();
      // The predicate makes the order harmless: a search that comes after Open passes straight
      // through, since open_ is never set back.
      cv_.wait(l, [&] { return open_; });
    }
    // Runs outside the lock, so that searches past the gate do not block each other or WaitInside.
    return CountingStore::Search(ctx, collection, query, top_k, vector_field, filter, output_fields);
  }
  // Returns once some search has entered the store, which proves that its caller already holds a
  // record over it.
  void WaitInside() {
    std::unique_lock<std::mutex> l(mu_);
    cv_.wait(l, [&] { return inside_; });
  }
  void Open() {
    std::lock_guard<std::mutex> l(mu_);
    open_ = true;
    cv_.notify_all();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool inside_ = false;
  bool open_ = false;
};

// Counts its closes and can report a failure, like CountingStore, so that the tests can check the
// order of joined errors.
class CountingEmbedder : public OpenAIEmbeddingService {
 public:
  explicit CountingEmbedder(config::Manager* cfg) : OpenAIEmbeddingService(cfg) {}
  Status Close() override {
    ++closes;
    if (fail_close) return Fail("embedder close failed");
    return OK();
  }
  std::atomic<int> closes{0};
  bool fail_close = false;
};

// Notes, when it closes, how often the embedder had closed by then.
class StoreBeforeEmbedder : public CountingStore {
 public:
  Status Close() override {
    // Read during the store's own close: 0 means that the embedder was still open at that moment.
    embedder_closes_then = embedder->closes.load();
    return CountingStore::Close();
  }
  std::shared_ptr<CountingEmbedder> embedder;
  // Stays -1 if Close is never called, which the test can tell from a right answer of 0.
  int embedder_closes_then = -1;
};

class MemorySystemTest : public testing::EngineFixture<kSystemDim> {
 protected:
  std::shared_ptr<CountingStore> Store() {
    auto s = std::make_shared<CountingStore>();
    // EXPECT rather than ASSERT, because a fatal assertion needs a function that returns void.
    EXPECT_TRUE(s->Connect(ctx_));
    return s;
  }
  std::shared_ptr<CountingEmbedder> Embedder() {
    return std::make_shared<CountingEmbedder>(settings_->manager.get());
  }
  std::unique_ptr<MemorySystem> Make(std::shared_ptr<vectorstore::VectorStore> vec,
                                     std::shared_ptr<EmbeddingService> embed) {
    // No gateway is passed; these tests use only storing, recall and the life of the back ends.
    auto m = MemorySystem::New(ctx_, database_.get(), nullptr, settings_->manager.get(), std::move(vec),
                               std::move(embed));
    EXPECT_TRUE(m) << m.error().message();
    // A failed New gives nullptr, so each test checks the result before using it.
    return m ? std::move(*m) : nullptr;
  }
};

TEST_P(MemorySystemTest, BeforeThinkRendersStoredMemoriesAndHonoursSettings) {
  auto mem = Make(Store(), Embedder());
  ASSERT_NE(mem, nullptr);
  auto b = mem->Backends();
  const std::string user = NewUUID();
  ASSERT_TRUE(b->Episodic->Store(ctx_, "the user likes green tea", user, "Ann", 0.9, {}, std::nullopt));
  ASSERT_TRUE(b->Cognition->Add(ctx_, "preference", "green tea", "brew at 80 degrees", std::nullopt));
  // Storing and recalling can start access bumps in the background; waiting here lets them end
  // before the next step.
  b->Episodic->TEST_WaitForBumps();

  MemoryContext got = mem->BeforeThink(ctx_, "the user likes green tea", "");
  b->Episodic->TEST_WaitForBumps();
  ASSERT_EQ(got.Episodic.size(), 1u);
  ASSERT_TRUE(got.Cognition.has_value());
  const std::string text = FormatForPrompt(&got);
  // Only the start is compared, since the cognition lines that follow are checked by a substring.
  EXPECT_THAT(text, StartsWith("你想起了以下相关记忆：\n- (清晰) the user likes green tea @ Ann\n你知道的相关认知：\n"));
  EXPECT_THAT(text, HasSubstr("核心概念: [preference] green tea"));

  // One user's memories; a user id that is no UUID finds none.
  EXPECT_EQ(mem->BeforeThink(ctx_, "the user likes green tea", user).Episodic.size(), 1u);
  EXPECT_TRUE(mem->BeforeThink(ctx_, "the user likes green tea", "ann").Episodic.empty());
  b->Episodic->TEST_WaitForBumps();

  // The setting is read on each BeforeThink call, so no reload is needed.
  settings_->Set("memory.semantic.enabled", false);
  EXPECT_FALSE(mem->BeforeThink(ctx_, "green tea", "").Cognition.has_value());
  b->Episodic->TEST_WaitForBumps();

  // A top k of 0 or less means 5.
  for (int i = 0; i < 7; ++i) {
    // With the first memory there are now eight, more than the default of 5, so the next size
    // shows the limit and not the supply.
    ASSERT_TRUE(b->Episodic->Store(ctx_, "more green tea " + std::to_string(i), "", "", 0.9, {}, std::nullopt));
  }
  settings_->Set("brain.recall.episodic_top_k", 0);
  EXPECT_EQ(mem->BeforeThink(ctx_, "green tea", "").Episodic.size(), 5u);
  settings_->Set("brain.recall.episodic_top_k", 2);
  EXPECT_EQ(mem->BeforeThink(ctx_, "green tea", "").Episodic.size(), 2u);
  b->Episodic->TEST_WaitForBumps();
}

// Walks one MemorySystem through reloads with the same objects, a new store and none at all, then
// through a Close that fails twice. The close counts after each step show which lease has ended.
TEST_P(MemorySystemTest, ReloadAndCloseRules) {
  auto store1 = Store();
  auto embed1 = Embedder();
  auto mem = Make(store1, embed1);
  ASSERT_NE(mem, nullptr);
  EXPECT_NE(mem->Backends()->Reranker, nullptr);

  mem->ReloadBackends(store1, embed1);  // the same objects: nothing closed
  EXPECT_EQ(store1->closes, 0);
  EXPECT_EQ(embed1->closes, 0);
  // Takes a record over store1 and embed1, which keeps both leases alive across the next reload.
  auto held = mem->Backends();

  auto store2 = Store();
  mem->ReloadBackends(store2, embed1);  // a new store: the old one stays open while held
  EXPECT_EQ(mem->Backends()->Vec, store2);
  EXPECT_EQ(held->Vec, store1);
  EXPECT_TRUE(held->Vec->Ready());
  EXPECT_TRUE(held->Cognition->Add(ctx_, "fact", "after reload", "c", std::nullopt));
  EXPECT_EQ(store1->closes, 0);
  held.reset();  // its last holder lets go: closed once
  EXPECT_EQ(store1->closes, 1);
  // The current record shares the lease on embed1, so the end of the held record does not close
  // it.
  EXPECT_EQ(embed1->closes, 0);

  mem->ReloadBackends(nullptr, nullptr);
  // No reader holds the previous record now, so both closes happen inside the reload.
  EXPECT_EQ(store2->closes, 1);
  EXPECT_EQ(embed1->closes, 1);
  EXPECT_EQ(mem->Backends()->Reranker, nullptr);
  // Without a store or an embedder the episodic member is still built; only the reranker is left
  // out.
  EXPECT_NE(mem->Backends()->Episodic, nullptr);
  EXPECT_TRUE(mem->Close());

  auto store3 = Store();
  auto embed3 = Embedder();
  store3->fail_close = true;
  embed3->fail_close = true;
  mem->ReloadBackends(store3, embed3);
  Status closed = mem->Close();
  ASSERT_FALSE(closed);
  // The failure of the store does not keep the embedder from being closed, and its message comes
  // first.
  EXPECT_EQ(closed.error().message(), "store close failed\nembedder close failed");
  EXPECT_EQ(mem->Backends()->Vec, nullptr);
  EXPECT_EQ(mem->Backends()->Embed, nullptr);
  // Close publishes a copy without Vec and Embed but leaves the other members in place.
  EXPECT_NE(mem->Backends()->Cognition, nullptr);
  EXPECT_TRUE(mem->Close());  // nothing left to close
  // The lease remembers that it was closed, so neither the second Close nor the end of the old
  // record counts again.
  EXPECT_EQ(store3->closes, 1);
}

// A recall that is inside the old store when the switch happens finishes on it; the store
// closes only after that call has let go of it.
TEST_P(MemorySystemTest, CallInFlightFinishesOnTheReplacedStore) {
  auto old_store = std::make_shared<GatedStore>();
  ASSERT_TRUE(old_store->Connect(ctx_));
  auto mem = Make(old_store, Embedder());
  ASSERT_NE(mem, nullptr);
  ASSERT_TRUE(mem->Backends()->Episodic->Store(ctx_, "kept on the old store", "", "", 0.9, {}, std::nullopt));

  std::vector<MemoryRecallResult> got;
  std::thread call([&] { got = mem->BeforeThink(ctx_, "kept on the old store", "").Episodic; });
  // Without this wait the reload could come before BeforeThink takes its record, and the call
  // would then run on the new store.
  old_store->WaitInside();
  auto new_store = Store();
  mem->ReloadBackends(new_store, Embedder());
  EXPECT_EQ(mem->Backends()->Vec, new_store);
  // The waiting call still holds the old record, and with it the lease.
  EXPECT_EQ(old_store->closes, 0);
  EXPECT_TRUE(old_store->Ready());
  // Has to come before the join, which would otherwise wait forever for the gated search.
  old_store->Open();
  call.join();

  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].content, "kept on the old store");
  // BeforeThink dropped its record on returning, and that was the last hold on the old store's
  // lease.
  EXPECT_EQ(old_store->closes, 1);
  EXPECT_EQ(new_store->closes, 0);
  EXPECT_TRUE(mem->Close());
  EXPECT_EQ(new_store->closes, 1);
}

TEST_P(MemorySystemTest, WithoutEmbedderThereIsNoReranker) {
  auto mem = Make(nullptr, nullptr);
  ASSERT_NE(mem, nullptr);
  EXPECT_EQ(mem->Backends()->Reranker, nullptr);
  EXPECT_EQ(mem->Backends()->Vec, nullptr);
  // A recall with neither store nor embedder gives an empty result instead of an error.
  EXPECT_TRUE(mem->BeforeThink(ctx_, "anything", "").Episodic.empty());
  EXPECT_TRUE(mem->Close());
}

TEST_P(MemorySystemTest, AReplacedStoreClosesBeforeItsEmbedder) {
  // The store's background work embeds with the embedder until the store is closed.
  auto store = std::make_shared<StoreBeforeEmbedder>();
  ASSERT_TRUE(store->Connect(ctx_));
  store->embedder = Embedder();
  auto mem = Make(store, store->embedder);
  ASSERT_NE(mem, nullptr);
  // Ends the only record over the pair, so both leases go here, the store's first.
  mem->ReloadBackends(nullptr, nullptr);
  EXPECT_EQ(store->closes, 1);
  EXPECT_EQ(store->embedder_closes_then, 0);
  EXPECT_EQ(store->embedder->closes, 1);
}

// Three readers work while the main thread swaps records: one adds nodes, two recall and format.
// There is no expected content; the test is that calls on replaced records finish.
TEST_P(MemorySystemTest, ReadersRaceReloads) {
  auto mem = Make(Store(), Embedder());
  ASSERT_NE(mem, nullptr);
  std::atomic<bool> stop{false};
  std::atomic<int> calls{0};
  std::vector<std::thread> readers;
  for (int r = 0; r < 3; ++r) {
    // r is captured by value, because the loop changes it while the threads already run.
    readers.emplace_back([&, r] {
      int i = 0;
      while (!stop.load()) {
        // Taken anew each round, so a reader moves on to the latest record and lets the old one
        // close.
        auto b = mem->Backends();
        if (r == 0) {
          (void)b->Cognition->Add(ctx_, "fact", "node " + std::to_string(i), "c", std::nullopt);
        } else {
          MemoryContext c = mem->BeforeThink(ctx_, "node", "");
          (void)FormatForPrompt(&c);
        }
        ++i;
        ++calls;
      }
    });
  }
  for (int i = 0; i < 12; ++i) {
    // Even rounds have an embedder and odd rounds none, so readers meet records with and without a
    // reranker.
    mem->ReloadBackends(Store(), i % 2 == 0 ? Embedder() : nullptr);
    // Let readers run on each record before it is replaced.
    const int before = calls.load();
    while (calls.load() < before + 2) std::this_thread::yield();
  }
  stop = true;
  // Joined before Close, which shuts the store at once, even for readers that still hold the
  // record.
  for (auto& t : readers) t.join();
  mem->Backends()->Episodic->TEST_WaitForBumps();
  EXPECT_TRUE(mem->Close());
}

// Each test's name carries the engine's name, so a failure shows which database it ran on.
INSTANTIATE_TEST_SUITE_P(Engines, MemorySystemTest, ::testing::ValuesIn(db::testing::Engines()),
                         [](const auto& info) { return db::testing::EngineName(info); });

}  // namespace
}  // namespace mavrel::memory
