/*
 * Runs InlineText through construction, copying, moving and assignment at lengths around its
 * in-place limit, then checks how it compares, sorts, formats and turns into JSON. Texts()
 * supplies the inputs, and the first test pairs each of them with every other, so that assignments
 * in both directions across the limit are covered.
 */
#include "src/base/inline_text.h"

#include <set>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace mavrel {
namespace {

// Lengths on both sides of the in-place limit, and the empty text.
std::vector<std::string> Texts() {
  std::vector<std::string> out = {"", "a", "0f8fad5b-d9cb-469f-a165-70867728950e"};
  for (size_t n : {InlineText::kInline - 1, InlineText::kInline, InlineText::kInline + 1, size_t{300}}) {
    std::string s;
    // The letters cycle, so index 26 is 'a' again; neighbouring bytes differ, and a copy shifted
    // by one place does not compare equal.
    for (size_t i = 0; i < n; ++i) s.push_back(static_cast<char>('a' + i % 26));
    out.push_back(s);
  }
  return out;
}

TEST(InlineTextTest, CopiesMovesAndAssignmentsKeepTheText) {
  for (const std::string& s : Texts()) {
    SCOPED_TRACE(s.size());
    InlineText t(s);
    EXPECT_EQ(t.view(), s);
    EXPECT_EQ(t.size(), s.size());
    EXPECT_EQ(t.c_str()[s.size()], '\0');
    InlineText copy(t);
    EXPECT_EQ(copy, t);
    InlineText moved(std::move(copy));
    EXPECT_EQ(moved, s);
    EXPECT_TRUE(copy.empty());  // NOLINT(bugprone-use-after-move): a moved-from text is empty
    // Every length assigned over every other, in both ways.
    for (const std::string& other : Texts()) {
      // Each form of assignment starts from a fresh target, so what an earlier one left behind
      // cannot hide a failure.
      InlineText a(other);
      a = t;
      EXPECT_EQ(a, s);
      InlineText b(other);
      b = InlineText(s);
      EXPECT_EQ(b, s);
      InlineText c(other);
      c = s;
      EXPECT_EQ(c.str(), s);
    }
    // Self-assignment, and assignment of a piece of itself.
    InlineText self(s);
    const InlineText& same = self;
    self = same;
    EXPECT_EQ(self, s);
    // The view on the right points into the text being overwritten, so the assignment must cope
    // with its source overlapping its target. For size 3 the cut is at 1: "abc" becomes "bc".
    self = self.view().substr(self.size() / 2);
    EXPECT_EQ(self, s.substr(s.size() / 2));
  }
}

TEST(InlineTextTest, ComparesFormatsAndWritesJSONAsItsText) {
  std::set<InlineText> sorted = {"b", "a", std::string(60, 'c'), ""};
  std::vector<std::string> order;
  for (const auto& t : sorted) order.push_back(t.str());
  EXPECT_EQ(order, (std::vector<std::string>{"", "a", "b", std::string(60, 'c')}));
  EXPECT_TRUE(InlineText("abc") == "abc");
  EXPECT_TRUE(InlineText("abc") == std::string("abc"));
  EXPECT_FALSE(InlineText("abc") == std::string_view("abd"));
  EXPECT_TRUE(InlineText("abc") < std::string_view("abd"));
  EXPECT_EQ(fmt::format("[{}]", InlineText("x y")), "[x y]");
  EXPECT_EQ(nlohmann::json(InlineText("id")).dump(), "\"id\"");
  EXPECT_EQ(nlohmann::ordered_json({{"k", InlineText(std::string(50, 'z'))}}).dump(),
            "{\"k\":\"" + std::string(50, 'z') + "\"}");
  EXPECT_EQ(::testing::PrintToString(InlineText("p")), "p");
}

}  // namespace
}  // namespace mavrel
