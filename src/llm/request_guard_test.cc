/*
 * Checks RedactMessageSecrets on one conversation that mixes texts with and without a secret. The
 * first case compares the returned places and the redacted fields with expected values, and the
 * untouched fields with a copy made beforehand. The second passes a list from which the rule
 * protects nothing and expects no places and unchanged content.
 */
#include "src/llm/request_guard.h"

#include <gtest/gtest.h>

namespace mavrel::llm {
namespace {

using nlohmann::json;

const std::string kSecret = "vaqwj-dji-Uj9Wu0Lt2Au3Yd0Eh1Il1Og0Xg7Ib3Qm";

// Every kind of text a request carries, a secret in some: those are redacted and named, the
// others left byte for byte, decoded JSON (content and tool-call arguments) included, keys too.
TEST(RequestGuardTest, RedactsEveryFieldAndLeavesTheRest) {
  const std::string ordinary = "model: ollama/llama3 at 127.0.0.1:11434, key rotated";
  std::vector<ModelMessage> messages = {
      {.role = "system", .content = ordinary},
      {.role = "user", .content = json{{"note", "a " + kSecret}, {"n", 1}}},
      {.role = "user", .content = json{{kSecret, "value"}}},
      {.role = "assistant",
       .tool_calls = {{.id = "c1", .name = "read", .args = json{{"path", "/tmp/" + kSecret}}},
                      {.id = "c2",
                       .name = "read",
                       .args = json{{"path", "/tmp/x"}},
                       .args_raw = R"({"path":"/tmp/x"})"}}},
      {.role = "assistant",
       .tool_calls = {{.id = "c3",
                       .name = "read",
                       .args = json{{"path", "/tmp/y"}},
                       .args_raw = R"({"path":"/tmp/y"})"}}},
      {.role = "tool",
       .content = std::vector<ContentPart>{{.type = "text", .text = ordinary}},
       .tool_call_id = "c3"},
  };
  // The redaction works in place, so the originals must be copied first.
  const std::vector<ModelMessage> before = messages;
  // "ollama" is in the list and also in `ordinary`, yet that text must survive: the rule does not
  // protect such a word.
  const std::vector<std::string> places = RedactMessageSecrets(&messages, {kSecret, "ollama"});
  // Message 3 carries two calls but is named once, as places are counted per message and field.
  EXPECT_EQ(places,
            (std::vector<std::string>{"messages[1] user message", "messages[2] user message",
                                      "messages[3] tool call arguments"}));
  // Only the secret's own range goes; the words before it and the number beside it stay.
  EXPECT_EQ(std::get<json>(messages[1].content), (json{{"note", "a [redacted]"}, {"n", 1}}));
  EXPECT_EQ(std::get<json>(messages[2].content), (json{{"[redacted]", "value"}}));
  EXPECT_EQ(messages[3].tool_calls[0].args, (json{{"path", "/tmp/[redacted]"}}));
  // The second call shares a message with a redacted one and must still be unchanged.
  EXPECT_EQ(messages[3].tool_calls[1].args, before[3].tool_calls[1].args);
  EXPECT_EQ(messages[3].tool_calls[1].args_raw, before[3].tool_calls[1].args_raw);
  EXPECT_EQ(std::get<std::string>(messages[0].content), ordinary);
  EXPECT_EQ(messages[4].tool_calls[0].args, before[4].tool_calls[0].args);
  EXPECT_EQ(std::get<std::vector<ContentPart>>(messages[5].content)[0].text, ordinary);
  // No secret that the rule protects: nothing to do.
  std::vector<ModelMessage> copy = before;
  // The list has entries but none is protected, which reaches the early return on an empty
  // matcher.
  EXPECT_TRUE(RedactMessageSecrets(&copy, {"ollama", "postgres"}).empty());
  EXPECT_EQ(std::get<json>(copy[1].content), std::get<json>(before[1].content));
}

}  // namespace
}  // namespace mavrel::llm
