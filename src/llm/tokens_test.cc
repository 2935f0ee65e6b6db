#include "src/llm/tokens.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <nlohmann/json.hpp>
#include <random>
#include <sstream>
#include <thread>

#include "src/base/crypto.h"
#include "src/llm/tiktoken_data.h"

namespace mavrel::llm {
namespace {

const BPETokenizer& Tokenizer(Encoding e) {
  static const BPETokenizer* o200k = BPETokenizer::Create(Encoding::kO200kBase)->release();
  static const BPETokenizer* cl100k = BPETokenizer::Create(Encoding::kCl100kBase)->release();
  return e == Encoding::kO200kBase ? *o200k : *cl100k;
}

// The rank files built into the binary are the published encodings, byte for byte: a damaged
// or re-converted file would count every prompt wrongly without failing anything else.
TEST(RankFilesTest, Sha256OfTheBuiltInFiles) {
  EXPECT_EQ(crypto::Sha256Hex(internal::Cl100kBaseRanks()),
            "223921b76ee99bde995b7ff738513eef100fb51d18c93597a113bcffe865b2a7");
  EXPECT_EQ(crypto::Sha256Hex(internal::O200kBaseRanks()),
            "446a9538cb6c348e3516120d7c08b09f57c36495e2acfffe59a5bf8b0cfb1a2d");
}

nlohmann::json Golden() {
  std::ifstream in(std::string(MAVREL_LLM_TESTDATA_DIR) + "/token_golden.json");
  std::stringstream ss;
  ss << in.rdbuf();
  return nlohmann::json::parse(ss.str());
}

TEST(BPETokenizerTest, MatchesTheReferenceTokenizerOnTheFixtureCorpus) {
  nlohmann::json golden = Golden();
  const auto& texts = golden["texts"];
  ASSERT_GT(texts.size(), 10u);
  for (auto [name, enc] : {std::pair{"o200k_base", Encoding::kO200kBase},
                           std::pair{"cl100k_base", Encoding::kCl100kBase}}) {
    const auto& want = golden["encodings"][name];
    ASSERT_EQ(want.size(), texts.size());
    for (size_t i = 0; i < texts.size(); ++i) {
      std::string text = texts[i].get<std::string>();
      std::vector<uint32_t> ids = want[i].get<std::vector<uint32_t>>();
      EXPECT_EQ(Tokenizer(enc).Encode(text), ids) << name << " #" << i << ": " << text;
      EXPECT_EQ(Tokenizer(enc).Count(text), ids.size()) << name << " #" << i;
      // A second count is served from the piece cache and must agree.
      EXPECT_EQ(Tokenizer(enc).Count(text), ids.size()) << name << " #" << i;
    }
  }
}

nlohmann::json LargeGolden() {
  std::ifstream in(std::string(MAVREL_LLM_TESTDATA_DIR) + "/token_large.json");
  std::stringstream ss;
  ss << in.rdbuf();
  return nlohmann::json::parse(ss.str());
}

// A 24 KB text of every shape the split knows (words in either case, contractions, numbers,
// runs of white space before words and at the end, punctuation, ideographs beside other
// scripts, marks and emoji): the ids of the reference tokenizer, in one piece.
TEST(BPETokenizerTest, MatchesTheReferenceTokenizerOnALargeText) {
  const nlohmann::json golden = LargeGolden();
  const std::string text = golden["text"].get<std::string>();
  ASSERT_GT(text.size(), 20000u);
  for (auto [name, enc] : {std::pair{"o200k_base", Encoding::kO200kBase},
                           std::pair{"cl100k_base", Encoding::kCl100kBase}}) {
    const std::vector<uint32_t> want = golden["encodings"][name].get<std::vector<uint32_t>>();
    const std::vector<uint32_t> got = Tokenizer(enc).Encode(text);
    ASSERT_EQ(got.size(), want.size()) << name;
    const auto diff = std::mismatch(got.begin(), got.end(), want.begin());
    EXPECT_TRUE(diff.first == got.end())
        << name << ": first differing id at " << (diff.first - got.begin());
    EXPECT_EQ(Tokenizer(enc).Count(text), want.size()) << name;
  }
}

// The o200k split cuts most pieces itself and leaves the rest to the pattern; the same pattern
// in a group (which the tokenizer does not recognise, so every piece goes through PCRE2) must
// give the same ids on random texts of the characters where the two could part: letters of
// either case and apostrophes, digits of several scripts, white space of every kind,
// ideographs and the punctuation beside them, marks, and bytes that are not UTF-8.
TEST(BPETokenizerTest, FastSplitAgreesWithThePatternOnRandomTexts) {
  auto grouped = BPETokenizer::FromRanks(
      internal::O200kBaseRanks(), "(?:" + std::string(PatternOf(Encoding::kO200kBase)) + ")");
  ASSERT_TRUE(grouped);
  const BPETokenizer& fast = Tokenizer(Encoding::kO200kBase);
  // clang-format off
  const std::vector<std::string> units = {
      "a", "z", "Q", "Z", "ab", "Cd", "XY", "'", "'s", "'S", "'ll", "'LL", "'re", "'d", "'x",
      "0", "7", "12", "3456", "\xef\xbc\x92", "\xc2\xb2", "\xd9\xa3",
      " ", " ", "  ", "\t", "\n", "\r\n", "\r", "\v", "\f", "\xc2\xa0", "\xe3\x80\x80",
      "\xc2\x85", "\xe2\x80\xa8",
      "\xe5\xa4\xa9", "\xe6\xb0\x94", "\xe4\xb8\x80", "\xe9\xbf\xbf", "\xe9\xbe\xa5",
      "\xe3\x80\x82", "\xef\xbc\x8c", "\xe3\x81\x82", "\xe3\x82\xab",
      "\xc3\xa9", "\xc3\x89", "e\xcc\x81", "\xcc\x81", "\xd0\x9f", "\xd0\xb8", "\xca\xb0",
      "\xf0\x9f\x98\x80", "\xe2\x80\x94", ".", ",", "!", "?", "-", "/", "(", ")", "{", "\"",
      "\\", "<", ">", "#", "$", "_", "~", "\x01", "\x7f", "\xff", "\xc3", "\xe5\xa4"};
  // clang-format on
  std::mt19937 gen(20261217);
  for (int round = 0; round < 4000; ++round) {
    std::string text;
    const int length = static_cast<int>(gen() % 24);
    for (int i = 0; i < length; ++i) text += units[gen() % units.size()];
    ASSERT_EQ(fast.Encode(text), (*grouped)->Encode(text))
        << "text: " << ::testing::PrintToString(text);
    ASSERT_EQ(fast.Count(text), (*grouped)->Count(text))
        << "text: " << ::testing::PrintToString(text);
  }
}

TEST(BPETokenizerTest, InvalidUTF8IsStillCounted) {
  std::string bad = "ok \xff\xfe tail \xc3";
  const BPETokenizer& t = Tokenizer(Encoding::kO200kBase);
  auto ids = t.Encode(bad);
  EXPECT_FALSE(ids.empty());
  EXPECT_EQ(t.Count(bad), ids.size());
}

TEST(BPETokenizerTest, ConcurrentCountsAgree) {
  const BPETokenizer& t = Tokenizer(Encoding::kCl100kBase);
  std::string text = "Concurrent 并发 counting of the same text, again and again. ";
  size_t want = t.Count(text);
  std::vector<std::thread> threads;
  std::vector<size_t> got(4);
  for (size_t k = 0; k < got.size(); ++k) {
    threads.emplace_back([&, k] {
      for (int i = 0; i < 50; ++i) got[k] = t.Count(text);
    });
  }
  for (auto& th : threads) th.join();
  for (size_t g : got) EXPECT_EQ(g, want);
}

// A rank file of the 256 single bytes (ranks 0..255) followed by `extra` tokens.
std::string RankFile(const std::vector<std::pair<std::string, uint64_t>>& extra) {
  std::string out;
  for (int b = 0; b < 256; ++b) {
    out +=
        crypto::Base64Encode(std::string(1, static_cast<char>(b))) + " " + std::to_string(b) + "\n";
  }
  for (const auto& [token, rank] : extra) {
    out += crypto::Base64Encode(token) + " " + std::to_string(rank) + "\n";
  }
  return out;
}

TEST(BPETokenizerTest, BadRankFiles) {
  EXPECT_FALSE(BPETokenizer::FromRanks("", "\\s+"));
  EXPECT_FALSE(BPETokenizer::FromRanks("!!! 1\n", "\\s+"));
  EXPECT_FALSE(BPETokenizer::FromRanks("QQ== x\n", "\\s+"));
  EXPECT_FALSE(BPETokenizer::FromRanks(RankFile({}).substr(0, 100), "\\s+"));  // too few tokens
  // The table's limits: a token of up to 255 bytes and a rank below 2^24.
  EXPECT_FALSE(BPETokenizer::FromRanks(RankFile({{std::string(256, 'q'), 256}}), "\\s+"));
  EXPECT_FALSE(BPETokenizer::FromRanks(RankFile({{"ab", 16777216}}), "\\s+"));
  EXPECT_TRUE(BPETokenizer::FromRanks(RankFile({{std::string(255, 'q'), 16777215}}), "\\s+"));
}

// A small rank file of our own: whole pieces, merges in rank order, the longest token and the
// highest rank the table holds, and pieces on either side of the long-piece merge.
TEST(BPETokenizerTest, OwnRankFile) {
  const std::string q255(255, 'q');
  auto made = BPETokenizer::FromRanks(RankFile({{"ab", 256},
                                                {"cd", 257},
                                                {"abcd", 258},
                                                {"bc", 259},
                                                {q255, 260},
                                                {"xyz", 16777215},
                                                {"xy", 261}}),
                                      "[^ ]+| ");
  ASSERT_TRUE(made) << made.error().message();
  const BPETokenizer& t = **made;
  EXPECT_EQ(t.vocabulary_size(), 263u);
  struct Case {
    std::string text;
    std::vector<uint32_t> want;
  };
  const Case cases[] = {
      {"abcd", {258}},                                // a whole piece is one token
      {"abce", {256, 'c', 'e'}},                      // "ab" merges before "bc"
      {"zabcdz", {'z', 258, 'z'}},                    // ab + cd, then abcd
      {"bcd", {'b', 257}},                            // "cd" outranks "bc"
      {"abc", {256, 'c'}},                            // "ab" outranks "bc"
      {"xyz xy", {16777215, ' ', 261}},               // the highest rank
      {"qq", {'q', 'q'}},                             // no pair token
      {q255, {260}},                                  // the longest token
      {q255 + "q", std::vector<uint32_t>(256, 'q')},  // a long piece merged pair by pair
      {"", {}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(t.Encode(c.text), c.want) << c.text;
    EXPECT_EQ(t.Count(c.text), c.want.size()) << c.text;
  }
}

TEST(TokenCounterTest, ByteFallbackForLife) {
  int calls = 0;
  TokenCounter counter([&](Encoding) -> Result<std::unique_ptr<BPETokenizer>> {
    ++calls;
    return Fail("no encoding here");
  });
  EXPECT_EQ(counter.Estimate("1234567"), 1u);
  EXPECT_EQ(counter.Estimate(""), 0u);
  EXPECT_EQ(counter.Estimate("12345678"), 2u);
  EXPECT_EQ(calls, 2);  // o200k_base, then cl100k_base, once
  ASSERT_TRUE(counter.creation_error());
  EXPECT_EQ(calls, 2);
}

TEST(TokenCounterTest, FallsBackToCl100k) {
  std::vector<Encoding> asked;
  TokenCounter counter([&](Encoding e) -> Result<std::unique_ptr<BPETokenizer>> {
    asked.push_back(e);
    if (e == Encoding::kO200kBase) return Fail("missing");
    return BPETokenizer::Create(e);
  });
  EXPECT_EQ(counter.Estimate("Hello, world!"), Tokenizer(Encoding::kCl100kBase).Count("Hello, world!"));
  EXPECT_EQ(asked.size(), 2u);
  EXPECT_FALSE(counter.creation_error());
}

TEST(TokenCounterTest, MessagesAndTools) {
  TokenCounter counter;
  auto est = [&](std::string_view s) { return counter.Estimate(s); };
  EXPECT_EQ(counter.EstimateMessages({}), 0u);
  EXPECT_EQ(counter.EstimateMessages({ModelMessage{.role = "user"}}), est("user") + 4);
  ModelMessage parts{
      .role = "user",
      .content = std::vector<ContentPart>{
          {.type = "image_url", .image_url = ImageURLPart{"https://x/y.png", ""}},
          {.type = "text", .text = "what is this"}},
      .name = "ignored name",
      .tool_call_id = "ignored id"};
  EXPECT_EQ(counter.EstimateMessages({parts}), est("user") + est("what is this") + 4);
  ModelMessage call{.role = "assistant",
                    .tool_calls = {ToolCall{.name = "search",
                                            .args = nlohmann::json{{"q", "ignored"}},
                                            .args_raw = R"({"q":"天气"})"}}};
  EXPECT_EQ(counter.EstimateMessages({call}),
            est("assistant") + 4 + est("search") + est(R"({"q":"天气"})"));
  EXPECT_EQ(counter.EstimateTools({ToolDefinition{}}), est("null") + 8);
  ToolDefinition tool{.name = "fetch", .description = "get a page",
                      .parameters = nlohmann::json{{"type", "object"}}};
  EXPECT_EQ(counter.EstimateTools({tool}),
            est("fetch") + est("get a page") + est(R"({"type":"object"})") + 8);
}

TEST(TokenCounterTest, ProcessWideEstimates) {
  EXPECT_EQ(EstimateTokens("<|endoftext|>"), Tokenizer(Encoding::kO200kBase).Count("<|endoftext|>"));
  EXPECT_GT(EstimateTokens("<|endoftext|>"), 1u);  // special-token text counts as text
}

}  // namespace
}  // namespace mavrel::llm
