/*
 * Tests the in-process node cache purely through the NodeCache interface, so what happens inside
 * is inferred from what later reads return: the loaded flag, the sequences, the count and the
 * generation. Fixture tests start with an empty cache, fill one chain, change it and read it back.
 * Table tests that need a clean start per row build their own cache, and the bound test also gives
 * it a small capacity. The last two tests run writers and readers on several threads and check
 * only what must hold under any interleaving: order, uniqueness and unchanged views.
 */
#include "src/context/node_cache.h"

#include <atomic>
#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace mavrel::context {
namespace {

// Static constant storage lets the capture-free lambdas in the case tables use this id and still
// convert to plain function pointers.
constexpr char kChain[] = "c0000000-0000-4000-8000-000000000001";

// The id follows from the sequence, so two calls with the same seq make duplicates in the cache's
// eyes, and a test can name a node for removal as "n-2". chain_id is always kChain, even where a
// test stores the node under another chain: the chain passed to the cache call decides where it
// goes.
Node MakeNode(int64_t seq, bool compressed = false) {
  Node n;
  n.id = "n-" + std::to_string(seq);
  n.chain_id = kChain;
  n.sequence = seq;
  n.node_type = "thinking";
  n.role = "assistant";
  n.importance_score = 0.5;
  n.is_compressed = compressed;
  return n;
}

// Keeps the list's order, so comparing the result checks order and membership together.
std::vector<int64_t> CachedSeqs(const std::vector<Node>& nodes) {
  std::vector<int64_t> out;
  for (const Node& n : nodes) out.push_back(n.sequence);
  return out;
}

class NodeCacheTest : public ::testing::Test {
 protected:
  // The defaults read the whole list: sequences here start at 1, so after = 0 skips nothing, and
  // limit = 0 means no limit. A failed read is reported and comes back as not loaded, so the
  // calling test carries on.
  CachedNodes Visible(int64_t after = 0, int limit = 0) {
    auto r = cache_->GetVisibleNodes(ctx_, kChain, after, limit);
    EXPECT_TRUE(r);
    return r ? *r : CachedNodes{};
  }
  // ASSERT_TRUE returns only from this helper; a test goes on after a failed load, with the
  // failure recorded.
  void Load(std::vector<Node> nodes) { ASSERT_TRUE(cache_->PutVisibleNodes(ctx_, kChain, nodes)); }

  const Context ctx_ = Context::Background();
  // GoogleTest builds a new fixture for each test, so no list, count or generation carries over.
  // The default bound is far above what these tests store, so no list is dropped for lack of room.
  std::shared_ptr<NodeCache> cache_ = NewInProcessNodeCache();
};

// A caller must be able to tell "ask the database" from "the chain has no visible nodes"; both
// give an empty vector, and only the loaded flag separates them.
TEST_F(NodeCacheTest, NotLoadedDiffersFromLoadedEmpty) {
  EXPECT_FALSE(Visible().loaded);
  EXPECT_FALSE(cache_->GetRecentNodes(ctx_, kChain, 3)->loaded);
  Load({});
  const CachedNodes empty = Visible();
  EXPECT_TRUE(empty.loaded);
  EXPECT_TRUE(empty.nodes.empty());
}

// Starting a list from one appended node would make a partial list look like the chain's whole
// list.
TEST_F(NodeCacheTest, AddToAChainThatIsNotLoadedKeepsNothing) {
  ASSERT_TRUE(cache_->AddNode(ctx_, kChain, MakeNode(1)));
  EXPECT_FALSE(Visible().loaded);
}

TEST_F(NodeCacheTest, AddKeepsSequenceOrderIgnoresDuplicatesAndCompressedNodes) {
  // Traced: 1,2 then 5 goes to the end, 3 goes between 2 and 5, the second 3 is dropped by its id,
  // and 4 is dropped as compressed, which leaves 1,2,3,5.
  Load({MakeNode(1), MakeNode(2)});
  ASSERT_TRUE(cache_->AddNode(ctx_, kChain, MakeNode(5)));
  ASSERT_TRUE(cache_->AddNode(ctx_, kChain, MakeNode(3)));  // committed earlier, added later
  ASSERT_TRUE(cache_->AddNode(ctx_, kChain, MakeNode(3)));
  ASSERT_TRUE(cache_->AddNode(ctx_, kChain, MakeNode(4, /*compressed=*/true)));
  EXPECT_EQ(CachedSeqs(Visible().nodes), (std::vector<int64_t>{1, 2, 3, 5}));
}

TEST_F(NodeCacheTest, VisibleReadsFilterAndLimit) {
  Load({MakeNode(1), MakeNode(2), MakeNode(3), MakeNode(4)});
  struct Case {
    int64_t after;
    int limit;
    std::vector<int64_t> want;
  };
  // after is exclusive and the limit counts from the low end: after 2 with limit 1 gives 3. After
  // 4, the last sequence, the result is empty but still loaded, so a caller has no reason to go to
  // the database.
  const Case cases[] = {
      {0, 0, {1, 2, 3, 4}}, {0, -1, {1, 2, 3, 4}}, {0, 2, {1, 2}},
      {2, 0, {3, 4}},       {2, 1, {3}},          {4, 0, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "after=" << c.after << " limit=" << c.limit);
    const CachedNodes got = Visible(c.after, c.limit);
    EXPECT_TRUE(got.loaded);
    EXPECT_EQ(CachedSeqs(got.nodes), c.want);
  }
}

// The tail comes back in ascending order, not newest first. An n above the list's length gives the
// whole list, and 0 gives an empty list that still counts as loaded.
TEST_F(NodeCacheTest, RecentNodesAreTheTail) {
  Load({MakeNode(1), MakeNode(2), MakeNode(3)});
  EXPECT_EQ(CachedSeqs(cache_->GetRecentNodes(ctx_, kChain, 5)->nodes), (std::vector<int64_t>{1, 2, 3}));
  EXPECT_EQ(CachedSeqs(cache_->GetRecentNodes(ctx_, kChain, 2)->nodes), (std::vector<int64_t>{2, 3}));
  auto none = cache_->GetRecentNodes(ctx_, kChain, 0);
  EXPECT_TRUE(none->loaded);
  EXPECT_TRUE(none->nodes.empty());
}

TEST_F(NodeCacheTest, CountIsKnownOnlyOnceSetAndFollowsAdds) {
  EXPECT_FALSE(cache_->GetNodeCount(ctx_, kChain)->known);
  // With no count set, an add must not start one at 1, since the database may hold more nodes.
  ASSERT_TRUE(cache_->AddNode(ctx_, kChain, MakeNode(1)));
  EXPECT_FALSE(cache_->GetNodeCount(ctx_, kChain)->known);

  // The count is kept apart from the list: it stays 7 although only one node is loaded. Adding 8
  // makes it 8, and the repeated add leaves it there.
  ASSERT_TRUE(cache_->PutMeta(ctx_, kChain, 7, 7));
  Load({MakeNode(7)});
  ASSERT_TRUE(cache_->AddNode(ctx_, kChain, MakeNode(8)));
  ASSERT_TRUE(cache_->AddNode(ctx_, kChain, MakeNode(8)));  // duplicate: count unchanged
  auto count = cache_->GetNodeCount(ctx_, kChain);
  EXPECT_TRUE(count->known);
  EXPECT_EQ(count->count, 8);

  // Invalidation drops the list but keeps the count.
  ASSERT_TRUE(cache_->InvalidateVisible(ctx_, kChain));
  EXPECT_FALSE(Visible().loaded);
  EXPECT_EQ(cache_->GetNodeCount(ctx_, kChain)->count, 8);
}

TEST_F(NodeCacheTest, RemoveNodesAndRemoveChain) {
  ASSERT_TRUE(cache_->RemoveNodes(ctx_, kChain, {"n-1"}));  // not loaded: stays so
  EXPECT_FALSE(Visible().loaded);

  Load({MakeNode(1), MakeNode(2), MakeNode(3)});
  // "n-9" is not in the list and is passed over without an error; the known id beside it is still
  // removed.
  ASSERT_TRUE(cache_->RemoveNodes(ctx_, kChain, {"n-2", "n-9"}));
  EXPECT_EQ(CachedSeqs(Visible().nodes), (std::vector<int64_t>{1, 3}));

  ASSERT_TRUE(cache_->RemoveChain(ctx_, kChain));
  EXPECT_FALSE(Visible().loaded);
  ASSERT_TRUE(cache_->RemoveChain(ctx_, "never-seen"));
  ASSERT_TRUE(cache_->Stop());
}

TEST_F(NodeCacheTest, EmptyRemoveDoesNotCreateAnEntry) {
  // Observable through the generation: a later lookup creates the entry with a fresh one, so
  // two lookups agree only when the first one made it.
  ASSERT_TRUE(cache_->RemoveNodes(ctx_, "other", {}));
  // Relies on new entries taking consecutive numbers from one counter for the whole cache. Had the
  // empty remove made an entry for "other", that entry would hold a number below g1 instead of g1
  // + 1.
  const uint64_t g1 = *cache_->Generation(ctx_, kChain);
  const uint64_t g_other = *cache_->Generation(ctx_, "other");
  EXPECT_EQ(g_other, g1 + 1);
}

TEST_F(NodeCacheTest, FillIsRefusedWhenTheChainMovedSinceTheReadBegan) {
  struct Case {
    const char* label;
    void (*between)(NodeCache&, const Context&);
    bool filled;
  };
  // Each change hits a chain whose list is not loaded, yet it must still move the generation,
  // because a database read may be under way just then. After "remove chain" the old number must
  // not come back with a new entry, or a stale list would be accepted. A change to another chain
  // leaves this one's fill alone.
  const Case cases[] = {
      {"nothing", [](NodeCache&, const Context&) {}, true},
      {"add", [](NodeCache& c, const Context& x) { (void)c.AddNode(x, kChain, MakeNode(9)); },
       false},
      {"remove", [](NodeCache& c, const Context& x) { (void)c.RemoveNodes(x, kChain, {"n-1"}); },
       false},
      {"invalidate", [](NodeCache& c, const Context& x) { (void)c.InvalidateVisible(x, kChain); },
       false},
      {"patch",
       [](NodeCache& c, const Context& x) { (void)c.PatchImportance(x, kChain, {{1, 0.9}}); },
       false},
      {"remove chain", [](NodeCache& c, const Context& x) { (void)c.RemoveChain(x, kChain); },
       false},
      {"other chain",
       [](NodeCache& c, const Context& x) { (void)c.AddNode(x, "other", MakeNode(1)); }, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    auto cache = NewInProcessNodeCache();
    // Same order as a real fill: generation first, then the time in which the read would run, then
    // the conditional put.
    const uint64_t g = *cache->Generation(ctx_, kChain);
    c.between(*cache, ctx_);
    auto put = cache->PutVisibleNodesIfUnchanged(ctx_, kChain, {MakeNode(1)}, g);
    ASSERT_TRUE(put);
    EXPECT_EQ(*put, c.filled);
    EXPECT_EQ(cache->GetVisibleNodes(ctx_, kChain, 0, 0)->loaded, c.filled);
  }
}

// The cache holds at most its bound of nodes over all chains. Past it, the lists read least
// recently go whole (not loaded: the next read goes to the database), whatever made the cache
// grow: a load, an append, or a list that alone is over the bound, which is not kept. Dropping
// and compressing nodes give their room back.
TEST(NodeCacheBoundTest, LeastRecentlyReadListsGoPastTheBound) {
  const Context ctx = Context::Background();
  // Makes n nodes with sequences from `from` upward and the chain in each id, so nodes("c", 5, 3)
  // gives c-5, c-6 and c-7.
  auto nodes = [](const std::string& chain, int64_t from, int64_t n) {
    std::vector<Node> out;
    for (int64_t s = from; s < from + n; ++s) {
      Node x = MakeNode(s);
      x.id = chain + "-" + std::to_string(s);
      x.chain_id = chain;
      out.push_back(x);
    }
    return out;
  };
  struct Case {
    std::string name;
    std::function<void(NodeCache&)> act;  // after a, b and c hold 4 nodes each, b read last
    std::vector<bool> loaded;             // a, b, c, d
  };
  // Before each act the cache holds 12 of 14 nodes, with a the least recently used, then c, then
  // b. Loading 3 makes 15, and dropping a brings it to 11. Loading 7 makes 19, so a (15 left) and
  // then c (11 left) go. A list of 15 does not fit even with the others gone, so nothing stays
  // loaded.
  const std::vector<Case> cases = {
      {"fits", [](NodeCache&) {}, {true, true, true, false}},
      {"a load past the bound drops the least recently read",
       [&](NodeCache& c) { ASSERT_TRUE(c.PutVisibleNodes(ctx, "d", nodes("d", 1, 3))); },
       {false, true, true, true}},
      {"a larger load drops more",
       [&](NodeCache& c) { ASSERT_TRUE(c.PutVisibleNodes(ctx, "d", nodes("d", 1, 7))); },
       {false, true, false, true}},
      {"appends past the bound",
       [&](NodeCache& c) {
         // The first two appends fill the cache to 14; the third makes 15, and a goes. The growing
         // list itself stays.
         for (const Node& n : nodes("c", 5, 3)) ASSERT_TRUE(c.AddNode(ctx, "c", n));
       },
       {false, true, true, false}},
      {"a list alone over the bound is not kept",
       [&](NodeCache& c) { ASSERT_TRUE(c.PutVisibleNodes(ctx, "d", nodes("d", 1, 15))); },
       {false, false, false, false}},
      {"removed nodes give their room back",
       [&](NodeCache& c) {
         ASSERT_TRUE(c.RemoveNodes(ctx, "a", {"a-1", "a-2"}));
         ASSERT_TRUE(c.PutVisibleNodes(ctx, "d", nodes("d", 1, 2)));
       },
       {true, true, true, true}},
      {"an invalidated list gives its room back",
       [&](NodeCache& c) {
         // Without c the cache holds 8, so 4 more make 12 and a stays. Were c's nodes still
         // counted, the total would be 16 and a would be dropped.
         ASSERT_TRUE(c.InvalidateVisible(ctx, "c"));
         ASSERT_TRUE(c.PutVisibleNodes(ctx, "d", nodes("d", 1, 4)));
       },
       {true, true, false, true}},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    auto cache = NewInProcessNodeCache(14);
    for (const char* chain : {"a", "b", "c"}) {
      ASSERT_TRUE(cache->PutVisibleNodes(ctx, chain, nodes(chain, 1, 4)));
    }
    // Moves b behind c in the dropping order, although c was loaded later; without this read the
    // larger load would drop b instead of c.
    ASSERT_TRUE(cache->GetVisibleNodes(ctx, "b", 0, 0)->loaded);
    // A failed ASSERT inside an act only leaves that lambda; this wrapper makes it end the test
    // too.
    ASSERT_NO_FATAL_FAILURE(tc.act(*cache));
    std::vector<bool> loaded;
    for (const char* chain : {"a", "b", "c", "d"}) {
      loaded.push_back(cache->GetVisibleNodes(ctx, chain, 0, 0)->loaded);
    }
    EXPECT_EQ(loaded, tc.loaded);
  }
}

TEST_F(NodeCacheTest, PatchImportanceUpdatesCachedNodesBySequence) {
  Load({MakeNode(1), MakeNode(2)});
  // Sequence 7 is not cached: its score is ignored and no node is made for it, so the size stays
  // 2.
  ASSERT_TRUE(cache_->PatchImportance(ctx_, kChain, {{2, 0.9}, {7, 0.1}}));
  const CachedNodes got = Visible();
  ASSERT_EQ(got.nodes.size(), 2u);
  EXPECT_EQ(got.nodes[0].importance_score, 0.5);
  EXPECT_EQ(got.nodes[1].importance_score, 0.9);
}

// Changes the caller's vector after the put and a returned vector after the read; neither may
// reach the cached list.
TEST_F(NodeCacheTest, ListsAreCopies) {
  std::vector<Node> mine = {MakeNode(1)};
  Load(mine);
  mine[0].role = "changed";
  CachedNodes got = Visible();
  got.nodes[0].role = "changed too";
  EXPECT_EQ(Visible().nodes[0].role, "assistant");
}

// A shared read gives the nodes of the copied read: ranges of a list in sequence order, the
// same filter over a list that was put in out of order.
TEST_F(NodeCacheTest, SharedReadsGiveTheNodesOfCopiedReads) {
  EXPECT_FALSE(cache_->ShareVisibleNodes(ctx_, kChain, 0, 0)->loaded);
  const std::vector<std::pair<const char*, std::vector<Node>>> lists = {
      {"in order", {MakeNode(1), MakeNode(2), MakeNode(3), MakeNode(4)}},
      {"out of order", {MakeNode(3), MakeNode(1), MakeNode(4), MakeNode(2)}},
      {"empty", {}},
  };
  // The copied read serves as the reference here; expected sequences for an ordered list are
  // spelled out in VisibleReadsFilterAndLimit. {9, 3} starts beyond the last sequence and must
  // give a loaded, empty view.
  const std::pair<int64_t, int> reads[] = {{0, 0}, {0, -1}, {0, 2}, {2, 0}, {2, 1}, {4, 0}, {9, 3}};
  for (const auto& [label, list] : lists) {
    Load(list);
    for (const auto& [after, limit] : reads) {
      SCOPED_TRACE(testing::Message() << label << " after=" << after << " limit=" << limit);
      auto shared = cache_->ShareVisibleNodes(ctx_, kChain, after, limit);
      ASSERT_TRUE(shared);
      EXPECT_TRUE(shared->loaded);
      EXPECT_EQ(shared->nodes.Copy(), Visible(after, limit).nodes);
    }
  }
}

// A view keeps showing the nodes it was given whatever the cache does to the chain's list
// afterwards, while later reads see the change.
TEST_F(NodeCacheTest, AViewKeepsItsNodesWhileTheListChanges) {
  struct Case {
    const char* label;
    void (*change)(NodeCache&, const Context&);
    std::vector<int64_t> later;  // the sequences a read after the change gives
    bool loaded_after = true;
  };
  // Starts with the three loaded sequences and adds 5 to 399, enough appends that a list with
  // little spare room has to grow while the views are held.
  std::vector<int64_t> many = {1, 2, 4};
  for (int64_t s = 5; s < 400; ++s) many.push_back(s);
  const std::vector<Case> cases = {
      {"append", [](NodeCache& c, const Context& x) { (void)c.AddNode(x, kChain, MakeNode(5)); },
       {1, 2, 4, 5}},
      {"appends past the list's room",
       [](NodeCache& c, const Context& x) {
         for (int64_t s = 5; s < 400; ++s) (void)c.AddNode(x, kChain, MakeNode(s));
       },
       many},
      {"append committed earlier",
       [](NodeCache& c, const Context& x) { (void)c.AddNode(x, kChain, MakeNode(3)); },
       {1, 2, 3, 4}},
      {"duplicate", [](NodeCache& c, const Context& x) { (void)c.AddNode(x, kChain, MakeNode(2)); },
       {1, 2, 4}},
      {"remove", [](NodeCache& c, const Context& x) { (void)c.RemoveNodes(x, kChain, {"n-2"}); },
       {1, 4}},
      {"patch",
       [](NodeCache& c, const Context& x) { (void)c.PatchImportance(x, kChain, {{2, 0.9}}); },
       {1, 2, 4}},
      {"reload",
       [](NodeCache& c, const Context& x) { (void)c.PutVisibleNodes(x, kChain, {MakeNode(7)}); },
       {7}},
      {"invalidate", [](NodeCache& c, const Context& x) { (void)c.InvalidateVisible(x, kChain); },
       {}, false},
      {"remove chain", [](NodeCache& c, const Context& x) { (void)c.RemoveChain(x, kChain); }, {},
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    auto cache = NewInProcessNodeCache();
    ASSERT_TRUE(cache->PutVisibleNodes(ctx_, kChain, {MakeNode(1), MakeNode(2), MakeNode(4)}));
    auto view = cache->ShareVisibleNodes(ctx_, kChain, 0, 0);
    ASSERT_TRUE(view && view->loaded);
    auto tail = cache->ShareVisibleNodes(ctx_, kChain, 1, 0);  // a view of part of the list
    ASSERT_TRUE(tail && tail->loaded);
    // Copies taken before the change, so the later comparison does not depend on memory the views
    // point to.
    const std::vector<Node> want = view->nodes.Copy();
    const std::vector<Node> want_tail = tail->nodes.Copy();
    c.change(*cache, ctx_);
    EXPECT_EQ(view->nodes.Copy(), want);
    EXPECT_EQ(tail->nodes.Copy(), want_tail);
    auto later = cache->ShareVisibleNodes(ctx_, kChain, 0, 0);
    ASSERT_TRUE(later);
    EXPECT_EQ(later->loaded, c.loaded_after);
    if (c.loaded_after) {
      EXPECT_EQ(CachedSeqs(later->nodes.Copy()), c.later);
    }
    // Sequences alone cannot show a patch, so the scores are compared: index 1 is sequence 2,
    // which new reads see at 0.9 while the old view keeps 0.5. The string_view makes this a
    // comparison of text, not of pointers.
    if (std::string_view(c.label) == "patch") {
      ASSERT_EQ(later->nodes.size(), 3u);
      EXPECT_EQ(later->nodes[1].importance_score, 0.9);
      EXPECT_EQ(view->nodes[1].importance_score, 0.5);
    }
  }
}

// Readers hold views while adders, removers, patchers and fillers change the list; run under
// the sanitizers this finds a view whose nodes were moved or freed under it.
TEST_F(NodeCacheTest, ViewsStayIntactUnderConcurrentChanges) {
  ASSERT_TRUE(cache_->PutVisibleNodes(ctx_, kChain, {}));
  std::atomic<int64_t> next_seq{1};
  std::atomic<bool> stop{false};
  std::atomic<int> broken{0};
  std::vector<std::thread> writers;
  for (int t = 0; t < 2; ++t) {
    writers.emplace_back([&] {
      // fetch_add gives each node its own sequence, but the two threads may reach the cache out of
      // order, so inserts in the middle of the list can occur as well as appends.
      for (int i = 0; i < 400; ++i) (void)cache_->AddNode(ctx_, kChain, MakeNode(next_seq.fetch_add(1)));
    });
  }
  writers.emplace_back([&] {
    for (int i = 0; i < 200; ++i) {
      (void)cache_->RemoveNodes(ctx_, kChain, {"n-" + std::to_string(i * 3)});
      (void)cache_->PatchImportance(ctx_, kChain, {{i, 0.25}});
      // Four times in the run the list is dropped and put back from a copy. This put is
      // unconditional, so nodes added since the copy may be lost; that is why the test checks
      // order and stability, not completeness.
      if (i % 50 == 49) {
        auto all = cache_->GetVisibleNodes(ctx_, kChain, 0, 0);
        (void)cache_->InvalidateVisible(ctx_, kChain);
        if (all->loaded) (void)cache_->PutVisibleNodes(ctx_, kChain, all->nodes);
      }
    }
  });
  std::vector<std::thread> readers;
  for (int r = 0; r < 2; ++r) {
    readers.emplace_back([&] {
      while (!stop.load()) {
        auto view = cache_->ShareVisibleNodes(ctx_, kChain, 0, 0);
        if (!view->loaded) continue;
        const std::vector<Node> first = view->nodes.Copy();
        // Gives writers a chance to run between the two copies of the same view.
        std::this_thread::yield();
        if (view->nodes.Copy() != first) ++broken;
        for (size_t i = 1; i < first.size(); ++i) {
          // >= catches a repeated sequence as well as a wrong order.
          if (first[i - 1].sequence >= first[i].sequence) ++broken;
        }
      }
    });
  }
  for (auto& th : writers) th.join();
  // Set only after the writers have ended, so readers keep going through all the changes; the
  // readers loop until they see it, so joining them first would hang.
  stop.store(true);
  for (auto& th : readers) th.join();
  EXPECT_EQ(broken.load(), 0);
}

// Adders, readers, removers and fillers on a handful of chains at once; run under the
// sanitizers this finds races on the map and the entries.
TEST_F(NodeCacheTest, ConcurrentUseKeepsEachListSortedAndUnique) {
  const std::vector<std::string> chains = {"a", "b", "c"};
  for (const auto& c : chains) ASSERT_TRUE(cache_->PutVisibleNodes(ctx_, c, {}));
  std::atomic<int64_t> next_seq{1};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    // t is captured by value because the loop goes on changing it while the thread runs. It shifts
    // each thread's starting chain, so the adders spread over the chains.
    threads.emplace_back([&, t] {
      for (int i = 0; i < 500; ++i) {
        const std::string& chain = chains[static_cast<size_t>(i + t) % chains.size()];
        Node n = MakeNode(next_seq.fetch_add(1));
        (void)cache_->AddNode(ctx_, chain, n);
        (void)cache_->AddNode(ctx_, chain, n);
      }
    });
  }
  threads.emplace_back([&] {
    for (int i = 0; i < 500; ++i) {
      const std::string& chain = chains[static_cast<size_t>(i) % chains.size()];
      // The generation is taken before the read, so the put is refused if an adder got in between;
      // otherwise the older list would overwrite the new node.
      const uint64_t g = *cache_->Generation(ctx_, chain);
      auto got = cache_->GetVisibleNodes(ctx_, chain, 0, 0);
      if (got->loaded) (void)cache_->PutVisibleNodesIfUnchanged(ctx_, chain, got->nodes, g);
      (void)cache_->RemoveNodes(ctx_, chain, {"n-" + std::to_string(i)});
    }
  });
  for (auto& th : threads) th.join();
  for (const auto& c : chains) {
    auto got = cache_->GetVisibleNodes(ctx_, c, 0, 0);
    // Nothing here invalidates a list, and the 2000 nodes added at most stay under the default
    // bound of 20000, so each list must still be loaded.
    ASSERT_TRUE(got->loaded);
    for (size_t i = 1; i < got->nodes.size(); ++i) {
      // Strictly less: each node was added twice, and a duplicate that got in would show as two
      // equal neighbours.
      EXPECT_LT(got->nodes[i - 1].sequence, got->nodes[i].sequence);
    }
  }
}

}  // namespace
}  // namespace mavrel::context
