/*
 * Checks the choice of tool mode and the cleaning of answers on small hand-built inputs. The table
 * test drives ResolveToolMode with settings held in a map. The other tests run answers through
 * PostProcess, or one call through NormalizeNativeToolCall, and compare ids, names, arguments,
 * content and finish reason. Ids show which step produced a call, since each source numbers its
 * calls under its own prefix.
 */
#include "src/llm/tool_mode.h"

#include <map>

#include <gtest/gtest.h>

#include "src/base/json.h"

namespace mavrel::llm {
namespace {

using nlohmann::json;

// Settings held in a map that a test fills directly. A key that is not in it reads as unset, and
// GetExplicit gives the same answer as Get.
class ToolModeSettings : public SettingsReader {
 public:
  // The transparent std::less<> lets find take a string_view without building a std::string.
  std::map<std::string, json, std::less<>> values;
  std::optional<json> Get(std::string_view key) const override {
    if (auto it = values.find(key); it != values.end()) return it->second;
    return std::nullopt;
  }
  std::optional<json> GetExplicit(std::string_view key) const override { return Get(key); }
};

// Names are what the code under test reads from a definition, so parameters are left out.
std::vector<ToolDefinition> Tools(std::initializer_list<const char*> names) {
  std::vector<ToolDefinition> out;
  for (const char* n : names) out.push_back(ToolDefinition{.name = n, .description = "d"});
  return out;
}

TEST(ResolveToolModeTest, Table) {
  ToolModeSettings json_setting;
  json_setting.values["brain.tool_call_arguments_format"] = "json";
  ToolModeSettings xml_setting;
  // Spaces and capitals make this value usable only after NormalizeToolArgumentsFormat; a plain
  // comparison with "xml" would miss it.
  xml_setting.values["brain.tool_call_arguments_format"] = "  XML ";
  struct Row {
    const char* name;
    std::vector<ToolDefinition> tools;
    const char* requested;
    bool supports;
    const ToolModeSettings* settings;
    ToolMode want;
  };
  // The last column is text_mode, arguments_format, tool_format. The first row asks for "xml" and
  // still expects the default, because the check for no tools comes first. "requested native"
  // expects "json" despite the xml setting, which is not read on that path. The 65-letter name is
  // one over the limit of 64.
  const Row rows[] = {
      {"no tools", {}, "xml", false, &json_setting, {false, "json", "native"}},
      {"requested json", Tools({"a"}), "json", true, &json_setting, {true, "json", "json"}},
      {"requested xml", Tools({"a"}), "xml", true, &json_setting, {true, "xml", "xml"}},
      {"requested native without support", Tools({"a"}), "native", false, &xml_setting,
       {false, "json", "native"}},
      {"capitals are not a request", Tools({"a"}), "XML", true, &json_setting,
       {false, "json", "native"}},
      {"setting with spaces and capitals", Tools({"a"}), "", false, &xml_setting,
       {true, "xml", "xml"}},
      {"native with setting format", Tools({"a"}), "", true, &xml_setting,
       {false, "xml", "native"}},
      {"dot forces text mode", Tools({"a", "mcp.read"}), "", true, &json_setting,
       {true, "json", "json"}},
      {"name too long", {ToolDefinition{.name = std::string(65, 'a')}}, "", true, &json_setting,
       {true, "json", "json"}},
  };
  for (const Row& r : rows) {
    EXPECT_EQ(ResolveToolMode(r.tools, r.requested, r.supports, *r.settings), r.want) << r.name;
  }
  ToolModeSettings unset;
  // An unknown request is ignored like an empty one; with no setting the format stays "json", and
  // the missing tool support selects text mode.
  EXPECT_EQ(ResolveToolMode(Tools({"a"}), "yaml", false, unset), (ToolMode{true, "json", "json"}));
}

TEST(PostProcessTest, NoToolsLeavesAnswerAlone) {
  ModelResponse r{.content = "<tool_call>{\"name\":\"a\"}</tool_call>",
                  .tool_calls = {ToolCall{.name = "bad name"}}};
  // Both the badly named call and the tagged text would be changed if any tool were offered; with
  // none, the function returns before looking at them.
  PostProcess(&r, {});
  EXPECT_EQ(r.tool_calls.size(), 1u);
  EXPECT_EQ(r.content, "<tool_call>{\"name\":\"a\"}</tool_call>");
  PostProcess(nullptr, Tools({"a"}));
}

TEST(PostProcessTest, NativeCallsAreNormalised) {
  // The content holds a call-like object on purpose: it must survive, because a usable native call
  // keeps the text from being parsed.
  ModelResponse r{.content = "text stays {\"name\":\"search\"}",
                  .tool_calls = {ToolCall{.id = "c1", .name = "search",
                                          .args_raw = R"({"arguments":{"q":1}})"}}};
  PostProcess(&r, Tools({"search"}));
  ASSERT_EQ(r.tool_calls.size(), 1u);
  EXPECT_EQ(r.tool_calls[0].id, "c1");
  EXPECT_EQ(mavrel::json::Marshal(r.tool_calls[0].args), R"({"q":1})");
  EXPECT_EQ(r.tool_calls[0].args_raw, R"({"arguments":{"q":1}})");
  EXPECT_EQ(r.finish_reason, "tool_calls");
  EXPECT_EQ(r.content, "text stays {\"name\":\"search\"}");
}

TEST(PostProcessTest, HiddenCallsAreRecovered) {
  // The space in the name sends this call to recovery even though nullptr allows every plausible
  // name. args_raw is empty, so the hidden call can come only from args.
  ToolCall hidden{.id = "x9", .name = "bad name",
                  .args = json::parse(R"({"name":"search","arguments":{"q":"w"}})")};
  auto one = NormalizeNativeToolCall(nullptr, hidden);
  ASSERT_EQ(one.size(), 1u);
  EXPECT_EQ(one[0].id, "x9");
  EXPECT_EQ(one[0].name, "search");
  EXPECT_EQ(one[0].args_raw, R"({"q":"w"})");

  AllowedSet allowed{"search", "fetch"};
  // "multi" is a well-formed name but not in the set, so the calls are looked for in its
  // arguments. args is null here and gets decoded from args_raw first.
  ToolCall two{.id = "x9", .name = "multi",
               .args_raw = R"({"tool_calls":[{"name":"search"},{"name":"fetch","args":"raw"}]})"};
  auto got = NormalizeNativeToolCall(&allowed, two);
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].id, "x9_1");
  EXPECT_EQ(got[1].id, "x9_2");
  // Arguments that are plain text rather than an object come back as a JSON string.
  EXPECT_EQ(got[1].args, json("raw"));
  // Without a native id to extend, the numbering uses the "recovered_" prefix and again starts at
  // 1.
  two.id.clear();
  got = NormalizeNativeToolCall(&allowed, two);
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].id, "recovered_1");
  EXPECT_EQ(got[1].id, "recovered_2");
}

// A call of a tool that was not offered stays in the answer as the model wrote it, to fail as
// an unknown tool, so the answer is not empty; only a call without a name is dropped.
TEST(PostProcessTest, CallOfAToolNotOfferedIsKept) {
  // The arguments hide no offered call, so the call itself is kept: its name loses the outer
  // spaces and args is filled from args_raw.
  ModelResponse r{.tool_calls = {ToolCall{.id = "1", .name = " not_offered ",
                                          .args_raw = R"({"x":1})"}}};
  PostProcess(&r, Tools({"search"}));
  ASSERT_EQ(r.tool_calls.size(), 1u);
  EXPECT_EQ(r.tool_calls[0].id, "1");
  EXPECT_EQ(r.tool_calls[0].name, "not_offered");
  EXPECT_EQ(r.tool_calls[0].args, json({{"x", 1}}));
  EXPECT_EQ(r.finish_reason, "tool_calls");
  EXPECT_TRUE(ValidateResponse(&r));

  // A name of one space trims to nothing, so the call is dropped. With no content either, the
  // answer is empty and validation reports it.
  ModelResponse nameless{.tool_calls = {ToolCall{.id = "2", .name = " ", .args_raw = "{}"}}};
  PostProcess(&nameless, Tools({"search"}));
  EXPECT_TRUE(nameless.tool_calls.empty());
  EXPECT_TRUE(Is(ValidateResponse(&nameless).error(), ErrEmptyResponse));
}

TEST(PostProcessTest, TextProtocolCallInNativeMode) {
  // There are no native calls, so the content is parsed. The "manual_0" id comes from the text
  // parser, "stop" is replaced, and the thinking text stays without its tags.
  ModelResponse r{.content = "<thinking>check</thinking>\n<tool_call>{\"name\":\"search\","
                             "\"arguments\":{\"q\":\"x\"}}</tool_call>",
                  .finish_reason = "stop"};
  PostProcess(&r, Tools({"search"}));
  ASSERT_EQ(r.tool_calls.size(), 1u);
  EXPECT_EQ(r.tool_calls[0].id, "manual_0");
  EXPECT_EQ(r.tool_calls[0].args_raw, R"({"q":"x"})");
  EXPECT_EQ(r.finish_reason, "tool_calls");
  EXPECT_EQ(r.content, "check");
}

TEST(PostProcessTest, EnvelopeAnswer) {
  ModelResponse r{
      .content =
          R"({"choices":[{"message":{"content":"hi there","tool_calls":[{"function":{"name":"search"}}]}}]})"};
  // The "envelope_0" id shows that the call was taken from the envelope, not from the text parser,
  // which sees only the inner "hi there".
  PostProcess(&r, Tools({"search"}));
  ASSERT_EQ(r.tool_calls.size(), 1u);
  EXPECT_EQ(r.tool_calls[0].id, "envelope_0");
  EXPECT_EQ(r.content, "hi there");
  EXPECT_EQ(r.finish_reason, "tool_calls");
}

TEST(PostProcessTest, PlainTextKeepsFinishReason) {
  // No call is found, so the finish reason stays, but the content is still replaced by the
  // parser's result, which has lost its outer spaces.
  ModelResponse r{.content = "  just words ", .finish_reason = "length"};
  PostProcess(&r, Tools({"search"}));
  EXPECT_TRUE(r.tool_calls.empty());
  EXPECT_EQ(r.content, "just words");
  EXPECT_EQ(r.finish_reason, "length");
}

}  // namespace
}  // namespace mavrel::llm
