/*
 * Exercises the in-process vector store through its own calls: ranking by cosine similarity,
 * filters, deletes, snapshot files, and writes that fail or are held up. A typical case puts rows
 * in through Upsert and compares the ordered ids that MustSearch and IDs return. The persistence
 * cases fill a directory with one store, then open a second store on it and call Connect, so that
 * only what reached the files can show up. HasSnapshot is often read before Connect and has to be
 * right by then. The last case covers the text helpers and the cancellable sleep.
 */
#include "src/memory/vectorstore/inproc_store.h"

#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <fstream>
#include <future>
#include <mutex>
#include <sstream>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "src/base/temp_dir.h"
#include "src/logging/log_capture.h"
#include "src/logging/logging.h"
#include "src/memory/vectorstore/filter.h"
#include "src/memory/vectorstore/similarity.h"
#include "src/memory/vectorstore/text.h"

namespace mavrel::vectorstore {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;

// Shared by the cases below and never cancelled itself; the one case that needs a cancelled
// context derives a child from it, which leaves this one usable.
const Context kCtx = Context::Background();

// Keeps the order of the hits, so comparing the result checks the ranking and not just the set of
// rows found.
std::vector<std::string> IDs(const std::vector<VectorHit>& hits) {
  std::vector<std::string> out;
  for (const auto& h : hits) out.push_back(h.id);
  return out;
}

// A failed search is recorded as a test failure and comes back as an empty vector, so the calling
// test runs on. Callers that index the result therefore count on the search having succeeded.
std::vector<VectorHit> MustSearch(InProcessVectorStore& s, std::vector<float> q, int k,
                                  std::string_view field = "memory_vector",
                                  std::string_view filter = "",
                                  std::vector<std::string> out = {}) {
  auto r = s.Search(kCtx, kEpisodicCollection, q, k, field, filter, out);
  EXPECT_TRUE(r.has_value()) << (r ? "" : r.error().message());
  return r ? *r : std::vector<VectorHit>{};
}

// Without a user the row still carries a user_id, the empty string. A case that needs the field to
// be absent has to build its row by hand.
VectorRow Mem(std::string id, std::vector<float> v, std::string user = "") {
  return VectorRow{{"memory_id", std::move(id)}, {"user_id", std::move(user)},
                   {"memory_vector", std::move(v)}};
}

// Reads in binary mode, as snapshots hold arbitrary bytes. A file that cannot be opened gives an
// empty string, which the comparisons then report.
std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Replaces the whole file. The stream is flushed and closed on return, so a store opened on the
// next line sees the full content.
void WriteFile(const std::string& path, std::string_view data) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << data;
}

using logging::LogCapture;


TEST(CosineTest, FollowsTheFormula) {
  struct Case {
    std::vector<float> a, b;
    double want;
  };
  // The last row by hand: 3*4 + 4*3 = 24, both norms are 5, so the cosine is 24/25 = 0.96. Unequal
  // lengths, empty input and a zero norm are defined as 0, never as an error or a NaN.
  const Case cases[] = {
      {{1, 0}, {1, 0}, 1},
      {{1, 0}, {0, 1}, 0},
      {{1, 0}, {-1, 0}, -1},
      {{1, 2, 3}, {1, 2}, 0},  // lengths differ
      {{}, {}, 0},
      {{0, 0}, {1, 1}, 0},  // zero norm
      {{3, 4}, {4, 3}, 24.0 / 25.0},
  };
  for (const Case& c : cases) EXPECT_NEAR(CosineSimilarity(c.a, c.b), c.want, 1e-12);

  // The vector kernel against a plain float64 loop over odd lengths.
  for (size_t n : {1u, 3u, 15u, 16u, 17u, 1536u, 1537u}) {
    // The lengths sit on both sides of 16 and of 1536: 15 never fills a block of 16, while 17 and
    // 1537 leave one element over, so leftover elements are covered too.
    std::vector<float> a(n), b(n);
    for (size_t i = 0; i < n; ++i) {
      // The values are rounded to float before either side uses them, so the kernel and the
      // reference loop work on identical inputs.
      a[i] = static_cast<float>(std::sin(0.37 * static_cast<double>(i) + 1.0));
      b[i] = static_cast<float>(std::cos(0.11 * static_cast<double>(i)) * 3.0);
    }
    double dot = 0, sa = 0, sb = 0;
    for (size_t i = 0; i < n; ++i) {
      // Widening one operand makes the whole product a double. A product of two floats fits a
      // double exactly, so the reference loses precision only in the additions.
      dot += static_cast<double>(a[i]) * b[i];
      sa += static_cast<double>(a[i]) * a[i];
      sb += static_cast<double>(b[i]) * b[i];
    }
    double want = dot / (std::sqrt(sa) * std::sqrt(sb));
    EXPECT_NEAR(CosineSimilarity(a, b), want, 1e-12) << n;
    // DotWidened takes its left side already as doubles and its right side as floats. The dot
    // product is not normalised, so the tolerance grows with the product of the two norms.
    const std::vector<double> wide(a.begin(), a.end());
    EXPECT_NEAR(DotWidened(wide.data(), b.data(), n), dot, 1e-12 * std::sqrt(sa * sb)) << n;
  }
}

// A field past the size that is scanned by several threads ranks exactly as the plain formula
// and a stable sort do, ties in stored order included, with and without a filter.
TEST(InProcessStoreTest, LargeFieldScanMatchesThePlainRanking) {
  constexpr int kDim = 1024;
  constexpr size_t kRows = 2100;  // 2.15M elements
  InProcessVectorStore s(kDim);
  std::vector<std::vector<float>> vecs;
  std::vector<VectorRow> rows;
  for (size_t r = 0; r < kRows; ++r) {
    std::vector<float> v(kDim);
    for (int i = 0; i < kDim; ++i) {
      v[static_cast<size_t>(i)] =
          static_cast<float>(std::sin(0.013 * static_cast<double>(r * 7 + 1) * (i + 1)));
    }
    // Row 99 repeats row 49, row 199 repeats row 149, and so on. Both score the same against any
    // query, so only the stored order can decide between them.
    if (r % 100 == 99) v = vecs[r - 50];  // equal vectors: ties
    vecs.push_back(v);
    rows.push_back(Mem("m" + std::to_string(r), v, r % 3 == 0 ? "u3" : "u"));
  }
  ASSERT_TRUE(s.Upsert(kCtx, kEpisodicCollection, rows));
  // The query is a stored vector, so without a filter its own row scores about 1. Row 1234 is not
  // a multiple of 3, so the filtered run has to rank without it.
  const std::vector<float> q = vecs[1234];
  for (const std::string filter : {"", "user_id == \"u3\""}) {
    SCOPED_TRACE(filter);
    std::vector<std::pair<double, size_t>> want;
    // The candidates are collected in stored order; the stable sort below keeps that order among
    // equal scores, which is the tie rule expected of the store.
    for (size_t r = 0; r < kRows; ++r) {
      if (!filter.empty() && r % 3 != 0) continue;
      want.push_back({CosineSimilarity(q, vecs[r]), r});
    }
    std::stable_sort(want.begin(), want.end(),
                     [](const auto& a, const auto& b) { return a.first > b.first; });
    // The filter leaves 700 of the 2100 rows, so both runs have at least 40 candidates and want[i]
    // stays in range below.
    const auto hits = MustSearch(s, q, 40, "memory_vector", filter);
    ASSERT_EQ(hits.size(), 40u);
    for (size_t i = 0; i < hits.size(); ++i) {
      EXPECT_EQ(hits[i].id, "m" + std::to_string(want[i].second)) << i;
      EXPECT_NEAR(hits[i].distance, want[i].first, 1e-12) << i;
    }
  }
}

TEST(InProcessStoreTest, SearchEdgeCases) {
  InProcessVectorStore s(2);
  // a and b are equal to force a tie, z has no direction, and long has three elements in a store
  // of dimension 2. Upsert accepts them all; how they count is settled when they are scored.
  ASSERT_TRUE(s.Upsert(kCtx, kEpisodicCollection,
                       {Mem("a", {1, 0}), Mem("b", {1, 0}), Mem("c", {0, 1}), Mem("z", {0, 0}),
                        Mem("long", {1, 0, 0})}));
  struct Case {
    std::string name;
    std::vector<float> query;
    int k;
    std::vector<std::string> want;
  };
  // For the query {0, 1} only c scores 1 and the others score 0, so c leads and a, b, z and long
  // follow in stored order. For the query of three elements only long has a matching length, so it
  // wins although it was stored last.
  const Case cases[] = {
      {"top k 0 returns all, ties in stored order", {1, 0}, 0, {"a", "b", "c", "z", "long"}},
      {"negative top k returns all", {1, 0}, -3, {"a", "b", "c", "z", "long"}},
      {"top k above count", {0, 1}, 10, {"c", "a", "b", "z", "long"}},
      {"top k cuts", {1, 0}, 2, {"a", "b"}},
      {"zero query scores all 0 in stored order", {0, 0}, 0, {"a", "b", "c", "z", "long"}},
      {"query of another length", {1, 0, 0}, 1, {"long"}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(IDs(MustSearch(s, c.query, c.k)), c.want) << c.name;
  }
  // distance holds the cosine similarity, so larger means nearer. Here a and b score 1 and c
  // scores 0; z and long tie with c and follow it in stored order, which puts them at positions 3
  // and 4.
  auto hits = MustSearch(s, {1, 0}, 0);
  EXPECT_EQ(hits[3].distance, 0);  // zero vector
  EXPECT_EQ(hits[4].distance, 0);  // length mismatch, still returned

  // Re-upserting a row keeps its place.
  ASSERT_TRUE(s.Upsert(kCtx, kEpisodicCollection, {Mem("a", {1, 0})}));
  // a and b score the same, so had the second upsert moved a to the end, the answer would be b, a.
  EXPECT_THAT(IDs(MustSearch(s, {1, 0}, 2)), ElementsAre("a", "b"));

  // Missing collection or field.
  auto none = s.Search(kCtx, "nope", {1, 0}, 3, "memory_vector", "", {});
  // An unknown collection is an empty answer, not an error; the check comes first because the next
  // line dereferences the result.
  ASSERT_TRUE(none.has_value());
  EXPECT_TRUE(none->empty());
  EXPECT_TRUE(MustSearch(s, {1, 0}, 3, "other_vector").empty());
  // This store was given no path, so it neither persists nor reports a snapshot, whatever it holds
  // in memory.
  EXPECT_FALSE(s.Persistent());
  EXPECT_FALSE(s.HasSnapshot());
}

TEST(InProcessStoreTest, TwoVectorFieldsIdsAndDelete) {
  InProcessVectorStore s(2);
  // The rows take their ids in different ways: m1 by memory_id, app by application_id, and bad_key
  // has a memory_id that is an integer and not a string, so it ends up under the empty id.
  VectorRow row{{"memory_id", "m1"}, {"content", "hello"}, {"importance_score", 0.5f},
                {"memory_vector", std::vector<float>{1, 0}},
                {"user_name_vector", std::vector<float>{0, 1}}};
  VectorRow app{{"application_id", "app"}, {"application_vector", std::vector<float>{1, 1}}};
  VectorRow bad_key{{"memory_id", int64_t{7}}, {"memory_vector", std::vector<float>{1, 1}}};
  ASSERT_TRUE(s.Upsert(kCtx, kEpisodicCollection, {row, app, bad_key}));
  // Rows are counted by id and not by vector, so m1 counts once although it carries two vector
  // fields.
  EXPECT_EQ(s.LoadedRowCount(), 3u);  // m1 once, app, ""
  EXPECT_THAT(IDs(MustSearch(s, {0, 1}, 1, "user_name_vector")), ElementsAre("m1"));
  // Only the requested fields that exist come back: content is returned, missing is left out
  // without an error. app is not among the hits because it has no memory_vector.
  auto hits = MustSearch(s, {1, 0}, 0, "memory_vector", "", {"content", "missing"});
  ASSERT_EQ(hits.size(), 2u);
  EXPECT_EQ(hits[0].id, "m1");
  EXPECT_EQ(hits[0].fields.size(), 1u);
  EXPECT_EQ(std::get<std::string>(hits[0].fields.at("content")), "hello");
  EXPECT_EQ(hits[1].id, "");

  // A later upsert replaces only the vector fields it carries.
  ASSERT_TRUE(s.Upsert(kCtx, kEpisodicCollection,
                       {{{"memory_id", "m1"}, {"memory_vector", std::vector<float>{-1, 0}}}}));
  EXPECT_EQ(MustSearch(s, {0, 1}, 1, "user_name_vector")[0].id, "m1");
  // m1 now points away from the query and scores -1, so the row with the empty id leads with
  // 1/sqrt(2), the cosine of {1, 0} and {1, 1}.
  EXPECT_NEAR(MustSearch(s, {1, 0}, 1)[0].distance, 0.70710678118654757, 1e-12);  // row ""

  // Delete by the key field or by the own id, over every vector field.
  ASSERT_TRUE(s.Delete(kCtx, kEpisodicCollection, "memory_id", {"m1", "app"}));
  EXPECT_TRUE(MustSearch(s, {0, 1}, 0, "user_name_vector").empty());
  EXPECT_TRUE(MustSearch(s, {1, 1}, 0, "application_vector").empty());
  // The row left moved up to the first place and is scored by its own vector.
  hits = MustSearch(s, {1, 0}, 0);
  ASSERT_EQ(hits.size(), 1u);
  EXPECT_EQ(hits[0].id, "");
  EXPECT_NEAR(hits[0].distance, 0.70710678118654757, 1e-12);
  // Deleting from a collection that does not exist succeeds, so callers need not check for it
  // first.
  EXPECT_TRUE(s.Delete(kCtx, "no_collection", "memory_id", {"x"}));
}

TEST(InProcessStoreTest, FiltersAreEvaluated) {
  InProcessVectorStore s(2);
  ASSERT_TRUE(s.Upsert(kCtx, kEpisodicCollection,
                       {Mem("a", {1, 0}, "u1"), Mem("b", {1, 0}, "u2"), Mem("c", {1, 0}, "u\"1"),
                        {{"memory_id", "d"}, {"memory_vector", std::vector<float>{1, 0}}}}));
  struct Case {
    std::string filter;
    std::vector<std::string> want;
  };
  const Case cases[] = {
      {"", {"a", "b", "c", "d"}},
      {"  ", {"a", "b", "c", "d"}},
      {R"(user_id == "u1")", {"a"}},
      {R"(user_id=="u2")", {"b"}},
      {R"(user_id == "u\"1")", {"c"}},
      {R"(user_id == "\x75\u0031")", {"a"}},
      {R"(user_id == "nobody")", {}},
      {R"(memory_vector == "x")", {}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(IDs(MustSearch(s, {1, 0}, 0, "memory_vector", c.filter)), c.want) << c.filter;
  }
  // Only a field name, ==, and a closed double-quoted string are understood. Anything else must
  // fail loudly, since treating it as no filter would return rows the caller meant to exclude.
  for (std::string bad : {R"(user_id != "u1")", R"(user_id == u1)", R"(user_id == "u1" || 1)",
                          R"(user_id in ["u1"])", R"("u1" == user_id)", R"(user_id == "u1)"}) {
    auto r = s.Search(kCtx, kEpisodicCollection, {1, 0}, 0, "memory_vector", bad, {});
    ASSERT_FALSE(r.has_value()) << bad;
    EXPECT_THAT(r.error().message(), HasSubstr("unsupported filter expression")) << bad;
  }
}

TEST(InProcessStoreTest, RestartKeepsKindsDropsVectorFieldsChecksDimensionAndKey) {
  TempDir dir;
  const std::string path = dir.File("vectorstore");
  // The base address ends in a slash here, while the last case further down builds its key without
  // one and still has to match.
  const std::string key = EmbeddingKey("http://h/v1/", "m", 3);
  {
    InProcessVectorStore s(3, {.path = path, .embedding_key = key});
    ASSERT_TRUE(s.Connect(kCtx));
    EXPECT_FALSE(s.HasSnapshot());
    EXPECT_TRUE(s.Persistent());
    // m1 carries one field of each kind, to see which kinds survive a restart. The list of doubles
    // is there because it is not a vector the store searches, yet it is dropped all the same.
    ASSERT_TRUE(s.Upsert(kCtx, kEpisodicCollection,
                         {{{"memory_id", "m1"}, {"text", "t"}, {"n", int64_t{-5}},
                           {"f32", 1.5f}, {"f64", 2.25}, {"f64s", std::vector<double>{1, 2}},
                           {"memory_vector", std::vector<float>{1, 2, 3}},
                           {"user_name_vector", std::vector<float>{3, 2, 1}}},
                          Mem("m2", {0, 0, 1})}));
    ASSERT_TRUE(s.Upsert(kCtx, kCognitionCollection,
                         {{{"node_id", "n1"}, {"node_vector", std::vector<float>{1, 1, 1}}}}));
    s.Close();
  }
  // The file is compared byte for byte, including the missing newline at the end, so any change to
  // its layout shows up here.
  EXPECT_EQ(ReadFile(path + "/meta.json"),
            "{\n  \"version\": 1,\n  \"dimension\": 3,\n  \"backend\": \"in-process\",\n"
            "  \"embedding\": \"" + key + "\"\n}");
  // access returns 0 only for an existing file: a finished write must leave no temporary file
  // behind.
  EXPECT_NE(access((path + "/snapshot.gob.tmp").c_str(), F_OK), 0);
  {
    InProcessVectorStore s(3, {.path = path, .embedding_key = key});
    // True before Connect, so a caller can ask whether there is anything to load without loading
    // it.
    EXPECT_TRUE(s.HasSnapshot());
    ASSERT_TRUE(s.Connect(kCtx));
    EXPECT_EQ(s.LoadedRowCount(), 3u);
    // m1 equals the query and scores 1; m2 scores 3/sqrt(14), about 0.80, which fixes the order.
    auto hits = MustSearch(s, {1, 2, 3}, 0);
    ASSERT_THAT(IDs(hits), ElementsAre("m1", "m2"));
    const Fields& f = hits[0].fields;
    EXPECT_EQ(std::get<std::string>(f.at("text")), "t");
    EXPECT_EQ(std::get<int64_t>(f.at("n")), -5);
    EXPECT_EQ(std::get<float>(f.at("f32")), 1.5f);
    EXPECT_EQ(std::get<double>(f.at("f64")), 2.25);
    // Vectors are not handed back as fields after a load, although they still take part in
    // scoring, as the distance below shows.
    EXPECT_FALSE(f.contains("memory_vector"));
    EXPECT_FALSE(f.contains("f64s"));
    EXPECT_NEAR(hits[0].distance, 1.0, 1e-12);
    EXPECT_THAT(IDs(MustSearch(s, {3, 2, 1}, 1, "user_name_vector")), ElementsAre("m1"));
  }
  // A store of another dimension or another embedder refuses the snapshot.
  struct Case {
    std::string name;
    int dim;
    std::string key;
    std::string err;
    bool loads;
  };
  // A store with no key accepts a snapshot written under any key; once a key is given, it has to
  // match. The dimension is checked in either case.
  const Case cases[] = {
      {"dimension", 4, key, "snapshot dim 3 != store dim 4", false},
      {"embedding key", 3, EmbeddingKey("http://h/v1", "other", 3), "snapshot embedding", false},
      {"no key given", 3, "", "", true},
      {"same key without slash", 3, EmbeddingKey("http://h/v1", "m", 3), "", true},
  };
  for (const Case& c : cases) {
    // The capture starts before the store is built, so records logged by the constructor count as
    // well as those from Connect.
    LogCapture logs;
    InProcessVectorStore s(c.dim, {.path = path, .embedding_key = c.key});
    EXPECT_EQ(s.HasSnapshot(), c.loads) << c.name;
    // A refused snapshot does not make Connect fail: the store comes up empty and leaves the
    // reason in the log.
    ASSERT_TRUE(s.Connect(kCtx));
    EXPECT_EQ(s.LoadedRowCount(), c.loads ? 3u : 0u) << c.name;
    if (!c.loads) {
      EXPECT_THAT(logs.Text(), HasSubstr("inproc.load_failed")) << c.name;
      EXPECT_THAT(logs.Text(), HasSubstr(c.err)) << c.name;
    }
  }
}

TEST(InProcessStoreTest, SnapshotFilesThatDoNotLoad) {
  struct Case {
    std::string name;
    std::string meta;  // "" = no meta.json
    std::function<void(const std::string& gob)> spoil;
    bool has_snapshot;
    std::string log;  // expected in the load_failed record, "" = no record
  };
  std::string good_gob;
  {
    TempDir d;
    InProcessVectorStore s(2, {.path = d.path()});
    ASSERT_TRUE(s.Upsert(kCtx, kEpisodicCollection, {Mem("a", {1, 0}), Mem("b", {0, 1})}));
    good_gob = ReadFile(d.File("snapshot.gob"));
  }
  const std::string meta2 = R"({"version":1,"dimension":2,"backend":"in-process"})";
  // has_snapshot follows meta.json and not the data file: with a readable meta.json it is true
  // even when the data is gone or damaged. A missing file counts as nothing to load and is not
  // logged, while a damaged one is.
  const Case cases[] = {
      {"no meta", "", nullptr, false, ""},
      {"meta without gob", meta2, [](const std::string& g) { ::unlink(g.c_str()); }, true, ""},
      {"meta not json", "{", nullptr, false, "parse json"},
      {"short gob", meta2,
       [&](const std::string& g) { WriteFile(g, good_gob.substr(0, good_gob.size() - 3)); }, true,
       "unexpected end of file"},
      {"trailing bytes", meta2, [&](const std::string& g) { WriteFile(g, good_gob + "x"); }, true,
       "data after the end record"},
      {"bad magic", meta2, [&](const std::string& g) { WriteFile(g, "x" + good_gob.substr(1)); },
       true, "bad magic"},
      {"wrong row count", meta2,
       [&](const std::string& g) {
         std::string b = good_gob;
         // This byte belongs to the row count in the end record. The file holds 2 rows, and with 9
         // written here the end record contradicts them.
         b[b.size() - 8] = 9;
         WriteFile(g, b);
       },
       true, "end record counts 9 rows"},
      {"data dim differs", meta2,
       [&](const std::string& g) {
         std::string b = good_gob;
         b[12] = 5;  // the dimension field after magic and version
         WriteFile(g, b);
       },
       true, "snapshot data dim 5 != store dim 2"},
  };
  for (const Case& c : cases) {
    TempDir d;
    // Each case starts from a good data file, so what fails is only what the case itself changes.
    WriteFile(d.File("snapshot.gob"), good_gob);
    if (!c.meta.empty()) WriteFile(d.File("meta.json"), c.meta);
    if (c.spoil) c.spoil(d.File("snapshot.gob"));
    LogCapture logs;
    InProcessVectorStore s(2, {.path = d.path()});
    EXPECT_EQ(s.HasSnapshot(), c.has_snapshot) << c.name;
    ASSERT_TRUE(s.Connect(kCtx));
    // Trailing bytes and a wrong count can be noticed only after the rows have been read, yet no
    // row may remain: a load takes the whole snapshot or nothing.
    EXPECT_EQ(s.LoadedRowCount(), 0u) << c.name;
    if (c.log.empty()) {
      EXPECT_THAT(logs.Text(), ::testing::Not(HasSubstr("inproc.load_failed"))) << c.name;
    } else {
      EXPECT_THAT(logs.Text(), HasSubstr("inproc.load_failed")) << c.name;
      EXPECT_THAT(logs.Text(), HasSubstr(c.log)) << c.name;
    }
  }
  // A snapshot whose own dimension is 0 loads under whatever meta.json says.
  TempDir d;
  std::string b = good_gob;
  // The same byte set to 5 was refused above; 0 switches the comparison off and both rows load.
  b[12] = 0;
  WriteFile(d.File("snapshot.gob"), b);
  WriteFile(d.File("meta.json"), meta2);
  InProcessVectorStore s(2, {.path = d.path()});
  s.Connect(kCtx);
  EXPECT_EQ(s.LoadedRowCount(), 2u);
}

TEST(InProcessStoreTest, FailedWritesKeepChangesDirtyUntilALaterWrite) {
  TempDir dir;
  // A regular file where the store's directory should be: no user, root included, can create
  // the directory until the file is gone.
  const std::string blocker = dir.File("blocked");
  WriteFile(blocker, "x");
  const std::string path = blocker + "/vectorstore";
  InProcessVectorStore s(2, {.path = path});
  s.Connect(kCtx);
  Status st = s.Upsert(kCtx, kEpisodicCollection, {Mem("a", {1, 0})});
  // The error speaks of the file only. The row is already in memory, so the search below finds it
  // and Dirty stays true.
  ASSERT_FALSE(st.has_value());
  EXPECT_TRUE(s.Dirty());
  EXPECT_EQ(IDs(MustSearch(s, {1, 0}, 0)), std::vector<std::string>{"a"});
  ::unlink(blocker.c_str());
  // A snapshot holds the whole store, so this one write also carries row a, whose own write
  // failed; that is why the flag clears and two rows come back.
  ASSERT_TRUE(s.Upsert(kCtx, kEpisodicCollection, {Mem("b", {0, 1})}));
  EXPECT_FALSE(s.Dirty());
  InProcessVectorStore again(2, {.path = path});
  again.Connect(kCtx);
  EXPECT_EQ(again.LoadedRowCount(), 2u);
}

TEST(InProcessStoreTest, ReadOnlyDirectoryKeepsChangesDirtyUntilClose) {
  TempDir dir;
  InProcessVectorStore s(2, {.path = dir.path()});
  s.Connect(kCtx);
  ASSERT_TRUE(s.Upsert(kCtx, kEpisodicCollection, {Mem("a", {1, 0})}));
  ASSERT_EQ(::chmod(dir.path().c_str(), 0555), 0);
  const std::string probe = dir.File("probe");
  // Permission bits do not stop root, so the mode is tried out first. The skip restores the mode
  // before leaving, so that the directory can be cleaned up.
  if (std::ofstream(probe).good()) {
    ::unlink(probe.c_str());
    ::chmod(dir.path().c_str(), 0755);
    GTEST_SKIP() << "permissions do not bind this user";
  }
  EXPECT_FALSE(s.Upsert(kCtx, kEpisodicCollection, {Mem("b", {0, 1})}).has_value());
  EXPECT_TRUE(s.Dirty());
  ASSERT_EQ(::chmod(dir.path().c_str(), 0755), 0);
  // Close makes up for the failed write, so the directory has to be writable again before it is
  // called.
  s.Close();
  InProcessVectorStore again(2, {.path = dir.path()});
  again.Connect(kCtx);
  EXPECT_EQ(again.LoadedRowCount(), 2u);
}

TEST(InProcessStoreTest, SearchCompletesWhileASnapshotWriteIsHeld) {
  TempDir dir;
  InProcessVectorStore s(2, {.path = dir.path()});
  s.Connect(kCtx);
  ASSERT_TRUE(s.Upsert(kCtx, kEpisodicCollection, {Mem("a", {1, 0})}));
  std::mutex mu;
  std::condition_variable cv;
  bool entered = false, release = false;
  // The barrier runs on the writing thread. It reports that the write has begun, then waits on the
  // condition variable, which gives up mu so that the test thread can go on.
  s.TEST_SetWriteBarrier([&] {
    std::unique_lock l(mu);
    entered = true;
    cv.notify_all();
    cv.wait(l, [&] { return release; });
  });
  // The launch policy matters: a deferred task would start only at get(), and the wait for entered
  // could never be met.
  auto writer = std::async(std::launch::async, [&] {
    return s.Upsert(kCtx, kEpisodicCollection, {Mem("b", {0, 1})});
  });
  {
    std::unique_lock l(mu);
    ASSERT_TRUE(cv.wait_for(l, std::chrono::seconds(10), [&] { return entered; }));
  }
  // The change is in memory and visible; the search does not wait for the file.
  EXPECT_EQ(IDs(MustSearch(s, {0, 1}, 1)), std::vector<std::string>{"b"});
  // A change queued behind the held write shares the next one.
  auto queued = std::async(std::launch::async, [&] {
    return s.Upsert(kCtx, kEpisodicCollection, {Mem("c", {1, 1})});
  });
  // Holds whether or not the queued upsert has started, because the write for b is still held.
  EXPECT_TRUE(s.Dirty());
  {
    std::lock_guard l(mu);
    // The held writer needs mu to return from its wait, so the barrier is already cleared when it
    // goes on.
    release = true;
    s.TEST_SetWriteBarrier(nullptr);
  }
  cv.notify_all();
  // Both results are collected before Dirty is read, as until then either change could still be on
  // its way to the file.
  EXPECT_TRUE(writer.get().has_value());
  EXPECT_TRUE(queued.get().has_value());
  EXPECT_FALSE(s.Dirty());
  InProcessVectorStore again(2, {.path = dir.path()});
  again.Connect(kCtx);
  EXPECT_EQ(again.LoadedRowCount(), 3u);
}

TEST(InProcessStoreTest, ResetWritesAnEmptySnapshot) {
  TempDir dir;
  {
    InProcessVectorStore s(2, {.path = dir.path()});
    s.Connect(kCtx);
    ASSERT_TRUE(s.Upsert(kCtx, kEpisodicCollection, {Mem("a", {1, 0})}));
    ASSERT_TRUE(s.Reset(kCtx));
    EXPECT_EQ(s.LoadedRowCount(), 0u);
  }
  InProcessVectorStore again(2, {.path = dir.path()});
  again.Connect(kCtx);
  // An emptied store still has a snapshot, which sets it apart from one that was never written.
  // Had Reset cleared only the memory, row a would come back here.
  EXPECT_TRUE(again.HasSnapshot());
  EXPECT_EQ(again.LoadedRowCount(), 0u);
}

TEST(TextTest, TruncateAndSanitize) {
  struct Case {
    std::string in;
    int max;
    std::string want;
  };
  // The limit counts bytes, but a character is never split: the accented letter takes two bytes,
  // so a limit of 2 leaves only the a. An invalid byte is dropped and does not use up the limit,
  // and a limit of 0 or less gives an empty string.
  const Case cases[] = {
      {"a\xc3\xa9", 2, "a"},
      {"a\xc3\xa9", 3, "a\xc3\xa9"},
      {"abc", 0, ""},
      {"abc", -1, ""},
      {"a\xff" "bc", 3, "abc"},
      {"\xe4\xb8\xad\xe6\x96\x87", 4, "\xe4\xb8\xad"},
      {"", 5, ""},
  };
  for (const Case& c : cases) EXPECT_EQ(TruncateString(c.in, c.max), c.want) << c.in;
  EXPECT_EQ(SanitizeUTF8("ok\xef\xbf\xbd"), "ok\xef\xbf\xbd");  // a real U+FFFD stays
  // The first byte lacks its continuation and the last three encode a surrogate, which UTF-8 does
  // not allow; both are removed and the text between them stays.
  EXPECT_EQ(SanitizeUTF8("\xc3(x\xed\xa0\x80"), "(x");
  auto [ctx, cancel] = WithCancel(kCtx);
  cancel();
  // A cancelled context must end the sleep with an error at once, while the parent context, one
  // line further, still sleeps to the end.
  EXPECT_FALSE(SleepContext(ctx, std::chrono::seconds(5)).has_value());
  EXPECT_TRUE(SleepContext(kCtx, std::chrono::milliseconds(1)).has_value());
}

}  // namespace
}  // namespace mavrel::vectorstore
