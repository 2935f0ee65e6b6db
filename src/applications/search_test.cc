/*
 * Tables of inputs and expected results for the search's text score and cosine, followed by direct
 * checks of the fingerprint and the byte form of vectors. The expected bytes and the digest are
 * written out, so a change to either stored form fails here even if encoding and decoding still
 * agree.
 */
#include "src/applications/search.h"

#include <cmath>
#include <limits>

#include <gtest/gtest.h>

namespace mavrel::applications {
namespace {

// "½" stays because it counts as a number. Lower-casing goes character by character, so the
// closing "ς" is left as it is.
TEST(SearchTextTest, Normalize) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"Note-taking, App!\n", "notetakingapp"},
      {"ÄBC déf 123 ½", "äbcdéf123½"},
      {"  \t.,;:", ""},
      {"Σίσυφος", "σίσυφος"},
  };
  for (const auto& c : cases) EXPECT_EQ(NormalizeSearchText(c.in), c.want) << c.in;
}

TEST(SearchTextTest, FuzzyScore) {
  struct Case {
    const char* query;
    const char* text;
    double want;
  } cases[] = {
      {"Notes", "Application: Notes\nID: notes", 1},
      {"note-taking app", "Keywords: Notetaking, app", 1},
      {"xq", "Application: Notes", 0},
      {"abcd", "ab xx cd", 2.0 / 3.0},
      {"", "anything", 0},
      {"   ", "anything", 0},
      {"abc", "", 0},
      {"abc", "!!!", 0},
      {"x", "y", 0},
      {"ab", "a", 0},
      {"aaaa", "aa", 1},  // distinct bigrams: "aa" only, found in the text
      {"abab", "xbaax", 1.0 / 2.0},
  };
  // "abcd" has the pairs ab, bc and cd; "abxxcd" holds ab and cd, hence 2/3. "abab" has only ab
  // and ba, and "xbaax" holds ba, hence 1/2.
  for (const auto& c : cases) {
    EXPECT_DOUBLE_EQ(FuzzyTextScore(c.query, c.text), c.want) << c.query << " / " << c.text;
  }
}

TEST(SearchVectorTest, Cosine) {
  struct Case {
    std::vector<float> a, b;
    double want;
  } cases[] = {
      {{1, 0}, {1, 0}, 1},
      {{1, 0}, {0, 1}, 0},
      {{1, 0}, {-1, 0}, -1},
      {{3, 4}, {6, 8}, 1},
      {{}, {}, 0},
      {{1, 2}, {1, 2, 3}, 0},
      {{0, 0}, {1, 1}, 0},
  };
  for (const auto& c : cases) EXPECT_NEAR(Cosine(c.a, c.b), c.want, 1e-12);
  // Products are summed in double: large components do not overflow a float sum.
  std::vector<float> big(4, 1e19f);
  // Each product is about 1e38 and fits a float, but the sum of four, 4e38, exceeds the float
  // maximum of about 3.4e38.
  EXPECT_NEAR(Cosine(big, big), 1, 1e-9);
}

TEST(SearchIndexTest, FingerprintAndVectorBytes) {
  std::string fp = IndexFingerprint("base|model|3", "Application: Notes");
  EXPECT_EQ(fp.size(), 64u);
  EXPECT_EQ(fp.find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_NE(fp, IndexFingerprint("base|model|4", "Application: Notes"));
  EXPECT_NE(fp, IndexFingerprint("base|model|3", "Application: Notez"));
  // The zero byte keeps key and text apart.
  EXPECT_NE(IndexFingerprint("ab", "c"), IndexFingerprint("a", "bc"));
  // SHA-256 of a single zero byte.
  EXPECT_EQ(IndexFingerprint("", ""),
            "6e340b9cffb37a989ca544e6bb780a2c78901d3fb33738768511a30617afa01d");

  std::string bytes = EncodeVector({1.0f, -2.5f});
  // The explicit length is needed because the literal starts with zero bytes, where a plain C
  // string would end.
  EXPECT_EQ(bytes, std::string("\x00\x00\x80\x3f\x00\x00\x20\xc0", 8));
  EXPECT_EQ(DecodeVector(bytes), (std::vector<float>{1.0f, -2.5f}));
  EXPECT_TRUE(DecodeVector("").empty());
  EXPECT_TRUE(DecodeVector(std::string("\x00\x00\x80", 3)).empty());
  EXPECT_TRUE(DecodeVector(bytes + "x").empty());
}

}  // namespace
}  // namespace mavrel::applications
