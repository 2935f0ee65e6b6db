#include "src/brain/tool_offer.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace mavrel::brain {
namespace {

tools::ToolDefinition Builtin(const std::string& name) {
  return {.name = name, .description = "a built-in tool", .source = "builtin"};
}

tools::ToolDefinition FromServer(const std::string& server, int i) {
  return {.name = "mcp_" + server + "_t" + std::to_string(10000 + i),
          .description = "tool of " + server,
          .parameters = {tools::Param("text", "string", "what to use")},
          .source = tools::kSourceMCP,
          .origin = server};
}

std::vector<std::string> Names(const std::vector<tools::ToolDefinition>& defs) {
  std::vector<std::string> out;
  for (const auto& d : defs) out.push_back(d.name);
  return out;
}

size_t OfferedFrom(const ToolOffer& offer, const std::string& server) {
  size_t n = 0;
  for (const auto& d : offer.offered) n += d.origin == server ? 1 : 0;
  return n;
}

// The rule over a few mixes of servers: what each offers, and who is named with what reason.
// The budget is the MCP servers' share alone: the runtime's own tools are counted apart, so a
// window whose share the built-in tools would fill still offers servers' tools.
TEST(OfferToolsTest, ServersShareTheirBudgetBesideTheRuntimeTools) {
  const int64_t one = ToolOfferTokens(FromServer("a", 0));
  const int64_t builtin = ToolOfferTokens(Builtin("send_message"));
  struct Server {
    std::string id;
    int tools;
    size_t offered;
    std::string reason;  // empty: nothing left out
  };
  struct Case {
    const char* name;
    int64_t budget;
    size_t per_server;
    std::vector<Server> servers;
  } cases[] = {
      {"everything fits", 5 * one, 10, {{"a", 2, 2, ""}, {"b", 3, 3, ""}}},
      {"the count cap", 100 * one, 4, {{"a", 10, 4, kLeftOutPerServerCap}, {"b", 2, 2, ""}}},
      {"a huge server leaves the small one its part",
       10 * one,
       0,
       {{"big", 5000, 8, kLeftOutWindowShare}, {"small", 2, 2, ""}}},
      {"equal parts when both are large",
       10 * one,
       0,
       {{"a", 50, 5, kLeftOutWindowShare}, {"b", 50, 5, kLeftOutWindowShare}}},
      {"a share as small as the runtime's own tools still offers",
       builtin + one / 2,
       0,
       {{"a", 50, static_cast<size_t>((builtin + one / 2) / one), kLeftOutWindowShare}}},
      {"no share at all", 0, 0, {{"a", 1, 0, kLeftOutWindowShare}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<tools::ToolDefinition> defs = {Builtin("send_message")};
    for (const Server& s : c.servers) {
      // Listed out of name order: the offer takes each server's tools by name.
      for (int i = s.tools - 1; i >= 0; --i) defs.push_back(FromServer(s.id, i));
    }
    const ToolOffer offer = OfferTools(defs, c.budget, c.per_server);
    ASSERT_FALSE(offer.offered.empty());
    EXPECT_EQ(offer.offered.front().name, "send_message");  // always offered
    std::vector<ServerToolsLeftOut> want;
    for (const Server& s : c.servers) {
      EXPECT_EQ(OfferedFrom(offer, s.id), s.offered) << s.id;
      if (s.offered > 0) {
        // The first ones by name.
        bool has_first = false;
        for (const auto& d : offer.offered) has_first |= d.name == FromServer(s.id, 0).name;
        EXPECT_TRUE(has_first) << s.id;
      }
      if (!s.reason.empty()) {
        want.push_back({.server = s.id,
                        .listed = static_cast<size_t>(s.tools),
                        .offered = s.offered,
                        .left_out = static_cast<size_t>(s.tools) - s.offered,
                        .reason = s.reason});
      }
    }
    EXPECT_EQ(offer.left_out, want);
    EXPECT_LE(offer.mcp_tokens, c.budget);
    EXPECT_EQ(offer.tokens, builtin + offer.mcp_tokens);
  }
}

// What one server's small tools leave unused goes to the others.
TEST(OfferToolsTest, UnusedPartsGoToTheOtherServers) {
  const int64_t one = ToolOfferTokens(FromServer("a", 0));
  std::vector<tools::ToolDefinition> defs;
  for (int i = 0; i < 30; ++i) defs.push_back(FromServer("a", i));
  defs.push_back(FromServer("b", 0));
  const ToolOffer offer = OfferTools(defs, 20 * one, 0);
  EXPECT_EQ(OfferedFrom(offer, "b"), 1u);
  EXPECT_EQ(OfferedFrom(offer, "a"), 19u);
  EXPECT_EQ(Names(offer.offered).back(), "mcp_b_t10000");  // the order given is kept
}

TEST(ToolsLeftOutBoardTest, UpdateSaysWhenAChainsServersChange) {
  ToolsLeftOutBoard board;
  const ServerToolsLeftOut big{.server = "big", .listed = 9, .offered = 1, .left_out = 8,
                               .reason = kLeftOutWindowShare};
  EXPECT_FALSE(board.Update("main", {}));
  EXPECT_TRUE(board.Update("main", {big}));
  EXPECT_FALSE(board.Update("main", {big}));
  // Another chain's offer is its own: it neither changes nor shows the main chain's.
  EXPECT_FALSE(board.Update("child", {}));
  EXPECT_TRUE(board.Snapshot("child").empty());
  EXPECT_EQ(board.Snapshot("main"), std::vector<ServerToolsLeftOut>{big});
  EXPECT_EQ(ToolsLeftOutJSON(board.Snapshot("main")),
            nlohmann::json::parse(R"([{"server":"big","listed":9,"offered":1,"left_out":8,
                                       "reason":"window_share"}])"));
  EXPECT_TRUE(board.Update("main", {}));
  EXPECT_TRUE(board.Snapshot("main").empty());
}

}  // namespace
}  // namespace mavrel::brain
