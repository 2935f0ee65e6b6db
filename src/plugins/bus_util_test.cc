// The params decoder that every host service uses, and the paging helpers.
#include "src/plugins/bus_util.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "src/plugins/rpc_tool.h"

namespace mavrel::plugins {
namespace {

using nlohmann::json;
using ::testing::StartsWith;

// The text and integer defaults differ from "" and 0, so a case can tell a member left untouched
// from one decoded to an empty value.
struct Record {
  std::string name = "keep";
  int64_t limit = 7;
  bool flag = false;
  std::optional<double> temperature;
};
void DecodeFields(pluginbus::FieldReader& r, Record* rec) {
  r.Read("name", &rec->name);
  r.Read("limit", &rec->limit);
  r.Read("flag", &rec->flag);
  r.Read("temperature", &rec->temperature);
}

TEST(DecodeParamsTest, Table) {
  struct Case {
    const char* what;
    std::optional<json> params;
    std::string error_prefix;  // empty: success
    std::string name;
    int64_t limit;
    std::optional<double> temperature;
  };
  // In the failing rows the name, limit and temperature columns are only fillers: the loop moves
  // on to the next case before comparing them. A null member behaves as an absent one, so "keep"
  // and 7 survive it.
  const Case cases[] = {
      {"absent", std::nullopt, "", "keep", 7, std::nullopt},
      {"null", json(), "", "keep", 7, std::nullopt},
      {"null members", json{{"name", nullptr}, {"limit", nullptr}}, "", "keep", 7, std::nullopt},
      {"case-insensitive keys", json{{"NAME", "x"}, {"Limit", 3}}, "", "x", 3, std::nullopt},
      {"exact key wins", json{{"Name", "folded"}, {"name", "exact"}}, "", "exact", 7, std::nullopt},
      {"whole float for an integer", json{{"limit", 4.0}}, "", "keep", 4, std::nullopt},
      {"zero temperature is present", json{{"temperature", 0}}, "", "keep", 7, 0.0},
      {"fraction for an integer", json{{"limit", 1.5}}, "decode payload: ", "", 0, std::nullopt},
      {"number for a text", json{{"name", 5}}, "decode payload: ", "", 0, std::nullopt},
      {"params not an object", json::array(), "decode payload: ", "", 0, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // A fresh record for each case; values decoded by one row would otherwise pass for the
    // defaults of the next.
    Record rec;
    auto st = DecodeParams(c.params, &rec);
    if (!c.error_prefix.empty()) {
      ASSERT_FALSE(st);
      const auto* e = pluginbus::AsEnvelopeError(st.error());
      // Stops the test here on a plain error, since the lines below read through this pointer.
      ASSERT_NE(e, nullptr);
      EXPECT_EQ(e->code, "VALIDATION_ERROR");
      EXPECT_FALSE(e->retryable);
      EXPECT_THAT(e->message, StartsWith(c.error_prefix));
      continue;
    }
    ASSERT_TRUE(st) << st.error().message();
    EXPECT_EQ(rec.name, c.name);
    EXPECT_EQ(rec.limit, c.limit);
    EXPECT_EQ(rec.temperature, c.temperature);
  }
}

TEST(DecodeParamsTest, ToolResultFromAReply) {
  tools::ToolResult res;
  // The capital S of "Success" still fills `success`, so key folding holds for tool results as
  // well as for Record.
  ASSERT_TRUE(pluginbus::DecodeEnvelopePayload(
      json{{"Success", true}, {"output", "o"}, {"data", {{"k", 1}}}, {"token_hint", 3}}, &res));
  EXPECT_TRUE(res.success);
  EXPECT_EQ(res.output, "o");
  EXPECT_EQ(res.data, (json{{"k", 1}}));
  EXPECT_EQ(res.token_hint, 3);
}

TEST(OffsetCursorTest, Table) {
  struct Case {
    const char* cursor;
    std::optional<size_t> want;
  };
  // An empty {} in the second column is nullopt, a refused cursor, which differs from 0, the start
  // of the list. The long row of nines does not fit in 64 bits and is refused rather than wrapped
  // or capped.
  const Case cases[] = {{"", 0},     {"  ", 0},          {"100", 100}, {" 5 ", 5},
                        {"-1", {}},  {"abc", {}},        {"1.5", {}},  {"+3", {}},
                        {"99999999999999999999999", {}}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.cursor);
    EXPECT_EQ(OffsetCursor(c.cursor), c.want);
  }
  // Zero and negative limits select the default, not an empty page; only a limit above the maximum
  // is cut down to it.
  EXPECT_EQ(ClampLimit(0, 100, 1000), 100);
  EXPECT_EQ(ClampLimit(-3, 100, 1000), 100);
  EXPECT_EQ(ClampLimit(5000, 100, 1000), 1000);
  EXPECT_EQ(ClampLimit(42, 100, 1000), 42);
}

}  // namespace
}  // namespace mavrel::plugins
