/*
 * Checks how model calls become bounded log rows and how those rows are stored, pruned and linked.
 * The first tests take the cutting helpers alone, from plain byte limits up to tool and message
 * lists, with expected sizes worked out by hand. BuildCallLogRow is then fed one shared candidate
 * with varying answers, errors and limits, so that a column can be traced to its input. The last
 * part runs once per database engine on a temporary database, with a simulated clock where the
 * pruning interval matters.
 */
#include "src/llm/call_log.h"

#include <map>
#include <mutex>
#include <string>

#include <gtest/gtest.h>

#include "src/base/json.h"
#include "src/base/utf8.h"
#include "src/base/uuid.h"
#include "src/db/database.h"
#include "src/db/testing.h"
#include "src/models/record.h"

namespace mavrel::llm {
namespace {

using Json = nlohmann::json;
using ojson = nlohmann::ordered_json;

// In-memory settings source for the writer and for CallLogSettings::Read. A key that was not set
// gives nullopt, so a test reaches the built-in defaults by leaving keys out. The lock lets
// another thread call Get while the test calls Set.
class MapSettings : public SettingsReader {
 public:
  void Set(std::string key, Json v) {
    std::lock_guard<std::mutex> l(mu_);
    values_[std::move(key)] = std::move(v);
  }
  std::optional<Json> Get(std::string_view key) const override {
    std::lock_guard<std::mutex> l(mu_);
    auto it = values_.find(std::string(key));
    if (it == values_.end()) return std::nullopt;
    return it->second;
  }
  // There is no layer of defaults here, so a stored value is an explicit one and both getters
  // agree.
  std::optional<Json> GetExplicit(std::string_view key) const override { return Get(key); }

 private:
  // mutable because Get is const and still has to take the lock.
  mutable std::mutex mu_;
  std::map<std::string, Json> values_;
};

// The limit covers the notice as well as the text. The number in the notice is the input size
// minus the limit, 5000 - 2048 = 2952, not the count of bytes dropped, which is 2975 in the first
// case.
TEST(TruncateStringBytesTest, Cases) {
  std::string ascii(5000, 'a');
  std::string cut = TruncateStringBytes(ascii, 2048);
  EXPECT_EQ(cut.size(), 2048u);
  // The notice takes 23 bytes with its newline, so 2048 - 23 = 2025 bytes of text remain.
  EXPECT_EQ(cut, std::string(2025, 'a') + "\n[truncated 2952 bytes]");

  // Two-byte runes: the prefix never ends inside one.
  std::string accents;
  for (int i = 0; i < 3000; ++i) accents += "\xc3\xa9";
  cut = TruncateStringBytes(accents, 2048);
  EXPECT_TRUE(utf8::ValidUTF8(cut));
  // The input is 6000 bytes, so 3952 lie past the limit. A prefix of 2025 bytes would split a
  // character, so it steps back to 2024 and the result is 2047 bytes, one below the limit.
  EXPECT_EQ(cut, accents.substr(0, 2024) + "\n[truncated 3952 bytes]");

  struct Case {
    std::string text;
    int64_t limit;
    std::string want;
  };
  // A notice with a two-digit count takes 21 bytes. It cannot fit for the 36-byte text with limit
  // 10. For the 43-byte text with limit 25 it leaves 4 bytes, and the 0xff at index 2 shortens
  // these to "ab".
  const Case cases[] = {
      {"hello", 0, ""},
      {"hello", -1, ""},
      {"", 10, ""},
      {"hello", 5, "hello"},
      {"hello", 100, "hello"},
      // The suffix does not fit: a plain prefix of the limit.
      {"abcdefghijklmnopqrstuvwxyz0123456789", 10, "abcdefghij"},
      {"\xe4\xb8\xad\xe6\x96\x87\xe5\xad\x97", 4, "\xe4\xb8\xad"},
      // An invalid byte ends the valid prefix.
      {std::string("ab\xff") + std::string(40, 'c'), 25, "ab\n[truncated 18 bytes]"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(TruncateStringBytes(c.text, c.limit), c.want) << c.text << " " << c.limit;
  }
}

// LogString gives the sign of the limit a meaning of its own: 0 stores nothing and a negative
// limit keeps the text whole, whereas TruncateStringBytes returns empty text for -1.
TEST(LogStringTest, Limits) {
  std::string text(3000, 'x');
  EXPECT_EQ(LogString(text, 0), "");
  EXPECT_EQ(LogString(text, -1), text);
  EXPECT_EQ(LogString(text, 2048).size(), 2048u);
  EXPECT_EQ(LogString("short", 2048), "short");
}

// An oversized value becomes an object holding the original size and a text preview, so the column
// still parses as JSON. The preview is itself cut text, hence the truncation notice inside it.
TEST(LogJSONTest, PreviewObjectWhenTooLong) {
  ojson calls = ojson::array();
  for (int i = 0; i < 100; ++i) {
    calls.push_back({{"id", "call_" + std::to_string(i)}, {"name", "lookup"},
                     {"args", {{"q", std::string(50, 'q')}}}});
  }
  std::string full = mavrel::json::Marshal(calls);
  // Guards the setup: with a full text under the limit, the checks below would not reach the
  // preview form.
  ASSERT_GT(full.size(), 2048u);
  std::string out = LogJSON(calls, 2048);
  EXPECT_LE(out.size(), 2048u);
  auto parsed = mavrel::json::Parse(out);
  ASSERT_TRUE(parsed) << out;
  EXPECT_EQ((*parsed)["truncated"], true);
  EXPECT_EQ((*parsed)["original_bytes"], full.size());
  std::string preview = (*parsed)["preview"];
  EXPECT_EQ(preview.substr(0, 100), full.substr(0, 100));
  EXPECT_NE(preview.find("\n[truncated "), std::string::npos);
  // The 18 bytes are the opening brace, the quoted key and the colon, which pins original_bytes as
  // the first key.
  EXPECT_EQ(out.substr(0, 18), R"({"original_bytes":)");

  EXPECT_EQ(LogJSON(calls, 0), "");
  EXPECT_EQ(LogJSON(calls, -1), full);
  EXPECT_EQ(LogJSON(ojson{{"a", 1}}, 2048), R"({"a":1})");
  // A limit far below the object's own size keeps shrinking down to an empty preview.
  auto tiny = mavrel::json::Parse(LogJSON(calls, 10));
  // The result is longer than the limit of 10, since the quoted key original_bytes alone takes 16
  // bytes. Staying valid JSON wins over the size.
  ASSERT_TRUE(tiny);
  EXPECT_EQ((*tiny)["preview"], "");
}

// A cut tool list keeps the number of tools, and also their names when the whole set of names
// fits. A list under the limit, or with a negative limit, is stored unchanged.
TEST(LogToolsJSONTest, CountAndNamesSurviveTheCut) {
  // The 200-byte description makes 31 tools exceed 6200 bytes, well over 2048, while three tools
  // stay below it. The index in front keeps the names distinct.
  auto tools_of = [](int n, size_t name_len) {
    std::vector<ToolDefinition> tools;
    for (int i = 0; i < n; ++i) {
      tools.push_back({.name = std::to_string(i) + std::string(name_len, 't'),
                       .description = std::string(200, 'd'),
                       .parameters = nlohmann::json{{"type", "object"}}});
    }
    return tools;
  };
  struct Case {
    std::string name;
    std::vector<ToolDefinition> tools;
    int64_t limit;
    bool whole;        // the list as it is
    bool with_names;   // a preview object naming every tool
  };
  // With 8 letters plus the index, 31 names are 300 bytes and leave room for a preview. With 100
  // letters they are 3152 bytes, over the limit by themselves, so names is left out while count
  // stays.
  const Case cases[] = {
      {"fits", tools_of(3, 8), 2048, true, false},
      {"no limit", tools_of(31, 8), -1, true, false},
      {"thirty-one cut", tools_of(31, 8), 2048, false, true},
      {"names too long to fit", tools_of(31, 100), 2048, false, false},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    ojson list = ojson::array();
    for (const auto& t : tc.tools) list.push_back(ToJSON(t));
    std::string full = mavrel::json::Marshal(list);
    std::string out = LogToolsJSON(tc.tools, tc.limit);
    if (tc.whole) {
      EXPECT_EQ(out, full);
      continue;
    }
    EXPECT_LE(out.size(), static_cast<size_t>(tc.limit));
    auto parsed = mavrel::json::Parse(out);
    ASSERT_TRUE(parsed) << out;
    EXPECT_EQ((*parsed)["truncated"], true);
    EXPECT_EQ((*parsed)["original_bytes"], full.size());
    EXPECT_EQ((*parsed)["count"], tc.tools.size());
    std::string preview = (*parsed)["preview"];
    EXPECT_EQ(preview.substr(0, 20), full.substr(0, 20));
    if (tc.with_names) {
      ASSERT_TRUE((*parsed)["names"].is_array());
      ASSERT_EQ((*parsed)["names"].size(), tc.tools.size());
      // Index 30 is the last tool, so the names keep the order of the list up to its end.
      EXPECT_EQ((*parsed)["names"][30], tc.tools[30].name);
    } else {
      EXPECT_FALSE(parsed->contains("names"));
    }
  }
  EXPECT_EQ(LogToolsJSON(tools_of(3, 8), 0), "");
}

// Input that parses as JSON is kept as its own text. Other input is wrapped as a JSON string, with
// angle brackets written as unicode escapes, so the column holds JSON in both forms.
TEST(LogRawJSONTest, Forms) {
  EXPECT_EQ(LogRawJSON(R"({"id":"x"})", 2048), R"({"id":"x"})");
  EXPECT_EQ(LogRawJSON("not json <b>", 2048), R"("not json \u003cb\u003e")");
  EXPECT_EQ(LogRawJSON(R"({"id":"x"})", 0), "");
  std::string big = "{\"a\":\"" + std::string(3000, 'z') + "\"}";
  auto preview = mavrel::json::Parse(LogRawJSON(big, 2048));
  ASSERT_TRUE(preview);
  // 6 opening bytes, 3000 letters and 2 closing bytes make 3008, counted on the raw input.
  EXPECT_EQ((*preview)["original_bytes"], big.size());
  EXPECT_EQ(LogRawJSON(big, -1), big);
}

// Alternates user and assistant, starting with user. The prefix, such as "m14:", shows which
// messages survived a cut, and it comes on top of the requested size: index 14 with 400 bytes has
// 404.
std::vector<ModelMessage> Messages(int n, size_t bytes) {
  std::vector<ModelMessage> out;
  for (int i = 0; i < n; ++i) {
    ModelMessage m;
    m.role = i % 2 == 0 ? "user" : "assistant";
    m.content = "m" + std::to_string(i) + ":" + std::string(bytes, 'x');
    out.push_back(m);
  }
  return out;
}

// A list over the limit keeps its first message, a system notice and the last six, 1 + 1 + 6 = 8.
// Of 20 messages that leaves out indexes 1 to 13, the 13 named in the notice.
TEST(LogMessagesJSONTest, TwentyMessagesBecomeEight) {
  auto messages = Messages(20, 400);
  std::string out = LogMessagesJSON(messages, 2048);
  EXPECT_LE(out.size(), 2048u);
  auto parsed = mavrel::json::Parse(out);
  ASSERT_TRUE(parsed);
  ASSERT_EQ(parsed->size(), 8u);
  EXPECT_EQ((*parsed)[0]["content"].get<std::string>().substr(0, 3), "m0:");
  EXPECT_EQ((*parsed)[1]["role"], "system");
  EXPECT_EQ((*parsed)[1]["content"], "[mavrel] omitted 13 earlier messages from llm_call_logs");
  // Result positions 2 to 7 must hold messages 14 to 19 in order. Including the colon in the
  // comparison keeps "m1" from matching "m14".
  for (int i = 0; i < 6; ++i) {
    std::string want = "m" + std::to_string(14 + i) + ":";
    EXPECT_EQ((*parsed)[2 + i]["content"].get<std::string>().substr(0, want.size()), want);
  }
  // (2048-256)/8 = 224 bytes per message.
  EXPECT_EQ((*parsed)[2]["content"].get<std::string>().size(), 224u);
}

// Follows the fallbacks as the limit shrinks: the whole list, a list with just a notice, that list
// as a cut JSON string, and in the end an empty JSON string.
TEST(LogMessagesJSONTest, SmallListsAndFallbacks) {
  auto few = Messages(2, 10);
  // A list under the limit equals a plain Marshal of its messages, so no compaction touches it.
  EXPECT_EQ(LogMessagesJSON(few, 2048), mavrel::json::Marshal([&] {
              ojson a = ojson::array();
              for (const auto& m : few) a.push_back(ToJSON(m));
              return a;
            }()));
  EXPECT_EQ(LogMessagesJSON(few, 0), "");

  auto big = Messages(2, 5000);
  std::string full_len = std::to_string(mavrel::json::Marshal([&] {
                                          ojson a = ojson::array();
                                          for (const auto& m : big) a.push_back(ToJSON(m));
                                          return a;
                                        }())
                                            .size());
  // 150 bytes cannot hold two messages of 80 bytes each: the notice list.
  std::string notice = LogMessagesJSON(big, 150);
  // The notice list is 117 bytes here and fits in 150. It reports the size before the cut and the
  // number of messages.
  EXPECT_EQ(notice,
            R"([{"role":"system","content":"[mavrel] request_messages truncated in llm_call_logs: original_bytes=)" +
                full_len + R"( messages=2"}])");
  // Below even that: a JSON string of the notice list cut to limit-2 bytes.
  std::string str = LogMessagesJSON(big, 50);
  auto parsed = mavrel::json::Parse(str);
  ASSERT_TRUE(parsed);
  // The two bytes held back from the limit pay for the quotes around the string.
  EXPECT_TRUE(parsed->is_string());
  EXPECT_LE(str.size(), 50u);
  // No content fits, so the two quotes remain. That is one byte over the limit, but still valid
  // JSON.
  EXPECT_EQ(LogMessagesJSON(big, 1), "\"\"");
}

// Compaction keeps the number of messages, parts and calls and shortens what is inside them.
TEST(CompactMessagesForLogTest, PartsAndToolCalls) {
  ModelMessage m;
  m.role = "user";
  m.content = std::vector<ContentPart>{
      {.type = "text", .text = std::string(1000, 't')},
      {.type = "image_url", .image_url = ImageURLPart{std::string(1000, 'u'), "high"}},
  };
  ModelMessage a;
  a.role = "assistant";
  a.tool_calls = {{.id = "c1", .name = "lookup", .args = {{"q", std::string(500, 'q')}},
                   .args_raw = std::string(500, 'r')}};
  auto out = CompactMessagesForLog({m, a}, 1000);
  ASSERT_EQ(out.size(), 2u);
  // Message budget (1000-256)/2 = 372, each of two parts 186.
  const auto& parts = std::get<std::vector<ContentPart>>(out[0].content);
  EXPECT_EQ(parts[0].text.size(), 186u);
  EXPECT_EQ(parts[1].image_url->url.size(), 186u);
  // The URL is cut to the share of its part, while detail passes through unchanged.
  EXPECT_EQ(parts[1].image_url->detail, "high");
  ASSERT_EQ(out[1].tool_calls.size(), 1u);
  // The one tool call gets the full message budget of 372 for its raw text, and its parsed args
  // turn into a preview object.
  EXPECT_EQ(out[1].tool_calls[0].args_raw.size(), 372u);
  EXPECT_EQ(out[1].tool_calls[0].args["truncated"], true);
  // The args marshal to 6 opening bytes, 500 letters and 2 closing bytes, 508 in all.
  EXPECT_EQ(out[1].tool_calls[0].args["original_bytes"], 508);
}

// The ids differ from one another, so a value written to the wrong column shows up. The key
// appears again in the error and raw answer of LimitsAndKeys, where it must be masked.
models::ModelConfig Candidate() {
  models::ModelConfig c;
  c.id = 7;
  c.provider = "openai";
  c.model_id = "gpt-x";
  c.api_key = "sk-secret-key-123";
  c.channel_id = 3;
  c.channel_model_id = 9;
  c.route_candidate_position = 1;
  c.route_target_type = "group";
  c.route_group_id = 4;
  c.route_group_name = "main";
  return c;
}

// Runs one request through several kinds of result. The outcome follows the error: none is
// success, a timeout error also sets the phase, a canceled cause gives canceled, and others give
// error, with an empty code when the error carries none.
TEST(BuildCallLogRowTest, OutcomesAndColumns) {
  models::ModelConfig c = Candidate();
  CompleteRequest req;
  req.messages = Messages(1, 5);
  req.tool_format = "native";
  req.api_key = c.api_key;
  req.tools = {{.name = "lookup", .description = "find"}};
  CallOptions opts;
  opts.route_call_id = NewUUID();
  opts.attempt_number = 2;
  opts.candidate_position = 1;
  // Not a UUID on purpose: the row must leave chain_id unset, while the valid node id below is
  // kept.
  opts.chain_id = "not-a-uuid";
  std::string node = NewUUID();
  opts.node_id = node;
  CallLogSettings limits;

  struct Case {
    std::string name;
    std::optional<Error> err;
    std::string outcome, code, phase;
  };
  Error cancel_wrapped = Error::Wrapped("model openai/gpt-x failed: context canceled", kCanceled);
  const Case cases[] = {
      {"success", std::nullopt, "success", "", ""},
      {"server", Error::Wrapped("model openai/gpt-x failed: x", ErrServer), "error", "server", ""},
      {"timeout", NewTimeoutError(kPhaseFirstToken, std::chrono::seconds(30)), "timeout",
       "timeout", "first_token"},
      {"canceled", cancel_wrapped, "canceled", "canceled", ""},
      {"plain", Error("no provider x"), "error", "", ""},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    ModelResponse answer;
    answer.content = "hi";
    answer.usage = TokenUsage{.input_tokens = 5, .output_tokens = 2, .total_tokens = 7};
    // A failed attempt passes no answer, so the error branch below can check that connected stays
    // false when there is no answer to prove otherwise.
    auto row = BuildCallLogRow("brain_thinking", tc.err ? nullptr : &answer, tc.err, opts,
                               {.candidate = &c, .request = &req, .latency_ms = 12}, limits);
    EXPECT_EQ(row.outcome, tc.outcome);
    EXPECT_EQ(row.error_code, tc.code);
    EXPECT_EQ(row.timeout_phase, tc.phase);
    EXPECT_EQ(row.success, !tc.err.has_value());
    EXPECT_EQ(row.purpose, "brain_thinking");
    EXPECT_EQ(row.model_config_id, 7);
    EXPECT_EQ(row.channel_id, 3);
    EXPECT_EQ(row.channel_model_id, 9);
    EXPECT_EQ(row.route_call_id, opts.route_call_id);
    EXPECT_EQ(row.attempt_number, 2);
    EXPECT_EQ(row.candidate_position, 1);
    // The test sets no trigger, so traffic is what a row gets by default.
    EXPECT_EQ(row.trigger, "traffic");
    EXPECT_EQ(row.target_type, "group");
    EXPECT_EQ(row.group_name, "main");
    EXPECT_EQ(row.model_name, "gpt-x");
    EXPECT_EQ(row.request_mode, "non_stream");
    EXPECT_EQ(row.tool_format, "native");
    EXPECT_EQ(row.latency_ms, 12);
    EXPECT_FALSE(row.chain_id.has_value());
    EXPECT_EQ(row.node_id, node);
    EXPECT_FALSE(row.request_tools.empty());
    if (tc.phase == "first_token") {
      // The 30 seconds given to the error are stored in milliseconds.
      EXPECT_EQ(row.timeout_ms, 30000);
    }
    if (!tc.err) {
      EXPECT_EQ(row.response_content, "hi");
      EXPECT_TRUE(row.response_started);
      EXPECT_TRUE(row.connected);
      // Without timing figures the count falls back to the length of the content, 2 for "hi".
      EXPECT_EQ(row.received_bytes, 2);
      EXPECT_EQ(row.input_tokens, 5);
      EXPECT_EQ(row.token_usage, R"({"input_tokens":5,"output_tokens":2,"total_tokens":7})");
      EXPECT_FALSE(row.error.has_value());
    } else {
      EXPECT_EQ(row.error, tc.err->message());
      EXPECT_FALSE(row.connected);
    }
  }
  // An answer of tool calls only: its raw bytes are what was received.
  ModelResponse calls_only;
  calls_only.tool_calls = {{.id = "c1", .name = "idle_mode", .args_raw = "{}"}};
  calls_only.raw_response = R"({"choices":[{"message":{"tool_calls":[]}}]})";
  auto row = BuildCallLogRow("brain_thinking", &calls_only, std::nullopt, opts,
                             {.candidate = &c, .request = &req}, limits);
  EXPECT_TRUE(row.connected);
  EXPECT_EQ(row.received_bytes, static_cast<int64_t>(calls_only.raw_response.size()));
}

// Passes an answer together with an error, with the API key inside both the raw answer and the
// error text, to check that neither column stores it.
TEST(BuildCallLogRowTest, LimitsAndKeys) {
  models::ModelConfig c = Candidate();
  CompleteRequest req;
  req.api_key = c.api_key;
  req.stream = true;
  CallOptions opts;
  ModelResponse answer;
  answer.content = std::string(3000, 'a');
  answer.raw_response = R"({"echo":"sk-secret-key-123"})";
  CallLogSettings limits;
  // Limit 0 leaves the column unset instead of storing empty text. received_bytes is still 3000,
  // so the count does not come from what was stored.
  limits.max_response_content_bytes = 0;
  auto row = BuildCallLogRow("p", &answer, Error("bad key sk-secret-key-123"), opts,
                             {.candidate = &c, .request = &req}, limits);
  EXPECT_FALSE(row.response_content.has_value());
  EXPECT_EQ(row.received_bytes, 3000);
  EXPECT_EQ(row.request_mode, "stream");
  EXPECT_FALSE(row.route_call_id.has_value());
  // Searching for just the start of the key also catches a mask that hides no more than its tail.
  EXPECT_EQ(row.error->find("sk-secret"), std::string::npos);
  EXPECT_EQ(row.response_raw.find("sk-secret"), std::string::npos);
  limits.max_response_content_bytes = -1;
  row = BuildCallLogRow("p", &answer, std::nullopt, opts, {.candidate = &c, .request = &req},
                        limits);
  EXPECT_EQ(row.response_content, answer.content);
}

// At the default bounds a think's whole prompt (a system prompt of some 90 KB of Chinese text
// and the chain) is kept, and so are the times of an answered attempt; a time-out keeps the
// figures of its own diagnostics.
TEST(BuildCallLogRowTest, AThinksPromptAndItsTimesAreKept) {
  models::ModelConfig c = Candidate();
  CompleteRequest req;
  // The loop counts bytes: the sentence has 21 characters of 3 bytes, 63 in all, so 1429 copies
  // give 90,027. With the 8,000 bytes of the user message the text stays below the default bound
  // of 262,144.
  std::string system;
  while (system.size() < 90'000) system += "你是一个长期运行的智能体，先想清楚再行动。";
  req.messages = {{.role = "system", .content = system},
                  {.role = "user", .content = std::string(8'000, 'u')}};
  ModelResponse answer;
  answer.content = "ok";
  answer.timing = TimeoutDiagnostics{.timeout_ms = 900'000,
                                     .connected = true,
                                     .connect_ms = 3,
                                     .response_started = true,
                                     .first_response_ms = 40,
                                     .last_activity_ms = 52,
                                     .received_bytes = 408};
  auto row = BuildCallLogRow("brain_thinking", &answer, std::nullopt, {},
                             {.candidate = &c, .request = &req}, CallLogSettings{});
  auto stored = mavrel::json::Parse(row.request_messages);
  ASSERT_TRUE(stored);
  ASSERT_EQ(stored->size(), 2u);
  EXPECT_EQ((*stored)[0]["content"], system);
  EXPECT_EQ(row.connect_ms, 3);
  EXPECT_EQ(row.first_response_ms, 40);
  EXPECT_EQ(row.last_activity_ms, 52);
  EXPECT_EQ(row.timeout_ms, 900'000);
  // The measured 408 bytes win over the 2-byte length of "ok", so timing figures come first where
  // they exist.
  EXPECT_EQ(row.received_bytes, 408);

  // A stream that timed out after a part of its answer: the limit that ran out is the one kept.
  Error timeout = WithTimeoutDiagnostics(NewTimeoutError(kPhaseReadIdle, std::chrono::seconds(120)),
                                         TimeoutDiagnostics{.timeout_ms = 120'000,
                                                            .connected = true,
                                                            .connect_ms = 5,
                                                            .response_started = true,
                                                            .first_response_ms = 60,
                                                            .last_activity_ms = 70,
                                                            .received_bytes = 10});
  // The same answer is passed again with its own timing, whose limit is 900,000 ms. The checks
  // below hold only if the diagnostics in the error take precedence over it.
  row = BuildCallLogRow("brain_thinking", &answer, timeout, {}, {.candidate = &c, .request = &req},
                        CallLogSettings{});
  EXPECT_EQ(row.outcome, "timeout");
  EXPECT_EQ(row.timeout_ms, 120'000);
  EXPECT_EQ(row.connect_ms, 5);
  EXPECT_EQ(row.last_activity_ms, 70);
}

// Values are read leniently: "no" switches the log off, 12.7 loses its fraction and "42 bytes"
// yields its leading number. A key left out keeps its default, and a null reader still gives an
// enabled log.
TEST(CallLogSettingsTest, ReadsSettings) {
  MapSettings s;
  s.Set(std::string(kLogEnabledKey), "no");
  s.Set(std::string(kLogMaxErrorBytesKey), 12.7);
  s.Set(std::string(kLogMaxResponseRawKey), "42 bytes");
  auto l = CallLogSettings::Read(&s);
  EXPECT_FALSE(l.enabled);
  EXPECT_EQ(l.max_error_bytes, 12);
  EXPECT_EQ(l.max_response_raw_bytes, 42);
  EXPECT_EQ(l.max_request_messages_bytes, 262144);
  auto d = CallLogSettings::Read(nullptr);
  EXPECT_TRUE(d.enabled);
}

// --- Against the database --------------------------------------------------------------------

class CallLogDBTest : public ::testing::TestWithParam<db::Engine> {
 protected:
  // A fatal failure here keeps the test body from running, so the tests can use database_ without
  // a null check.
  void SetUp() override {
    database_ = db::testing::OpenTemp(GetParam());
    ASSERT_NE(database_, nullptr);
  }

  // Rows lie one second apart, so they have a definite order of age. 2500 rows that start an hour
  // back end about 18 minutes before now, and none lies in the future.
  void InsertRows(int n, std::chrono::system_clock::time_point first) {
    ASSERT_TRUE(database_->Transaction([&](soci::session& s) -> Status {
      for (int i = 0; i < n; ++i) {
        models::LLMCallLog row;
        row.purpose = "p";
        row.outcome = "success";
        row.created_at = first + std::chrono::seconds(i);
        MAVREL_RETURN_IF_ERROR(models::Insert(s, row));
      }
      return OK();
    }));
  }

  // Starts at -1 so that a failed query cannot pass for an empty table. EXPECT is used because
  // ASSERT needs a function that returns void.
  int64_t Count() {
    int64_t n = -1;
    EXPECT_TRUE(database_->With([&](soci::session& s) -> Status {
      MAVREL_ASSIGN_OR_RETURN(n, models::Count<models::LLMCallLog>(s));
      return OK();
    }));
    return n;
  }

  // Writers hold a plain pointer to this database. They are locals of the test bodies, so they are
  // gone before the fixture releases it.
  std::unique_ptr<db::Database> database_;
};

// Enqueue reports just that a row was accepted, so Flush has to come before the count. After Stop,
// Enqueue refuses the row and returns false.
TEST_P(CallLogDBTest, WriterInsertsRowsOffThePath) {
  MapSettings settings;
  CallLogWriter writer(database_.get(), &settings, {});
  for (int i = 0; i < 5; ++i) {
    models::LLMCallLog row;
    row.purpose = "p" + std::to_string(i);
    row.outcome = "success";
    row.route_call_id = NewUUID();
    EXPECT_TRUE(writer.Enqueue(row));
  }
  writer.Flush(Context::Background());
  EXPECT_EQ(Count(), 5);
  writer.Stop();
  models::LLMCallLog late;
  EXPECT_FALSE(writer.Enqueue(late));
}

// Relies on the defaults: keep 2000 rows, delete up to 1000 in a run, and leave 300 seconds
// between runs.
TEST_P(CallLogDBTest, PruneByCountInBatches) {
  // The clock and the settings are declared before the writer that points to them, so they are
  // destroyed after it.
  SimulatedClock clock(std::chrono::system_clock::now());
  MapSettings settings;
  CallLogWriter writer(database_.get(), &settings, {.clock = &clock});
  InsertRows(2500, clock.Now() - std::chrono::hours(1));
  // The first call runs at once, as no earlier run has started an interval. The table is 500 rows
  // over, less than one batch.
  writer.MaybePrune();
  EXPECT_EQ(Count(), 2000);

  InsertRows(1500, clock.Now() - std::chrono::minutes(30));
  writer.MaybePrune();  // within the interval: nothing
  EXPECT_EQ(Count(), 3500);
  // One second short of the interval. The next step reaches exactly 300 seconds, which is enough
  // for a run.
  clock.Advance(std::chrono::seconds(299));
  writer.MaybePrune();
  EXPECT_EQ(Count(), 3500);
  clock.Advance(std::chrono::seconds(1));
  writer.MaybePrune();
  EXPECT_EQ(Count(), 2500);  // one batch of 1000
  clock.Advance(std::chrono::seconds(300));
  writer.MaybePrune();
  // The excess was 1500 rows: the run before took 1000 and this one takes the other 500.
  EXPECT_EQ(Count(), 2000);
}

TEST_P(CallLogDBTest, PruneByAgeAndSwitches) {
  SimulatedClock clock(std::chrono::system_clock::now());
  MapSettings settings;
  CallLogWriter writer(database_.get(), &settings, {.clock = &clock});
  InsertRows(10, clock.Now() - std::chrono::hours(24 * 4));
  InsertRows(5, clock.Now() - std::chrono::hours(1));
  // An interval of 0 turns MaybePrune off. Such a call does not start an interval either, since
  // the next one prunes although the clock has not moved.
  settings.Set(std::string(kLogPruneIntervalKey), 0);
  writer.MaybePrune();
  EXPECT_EQ(Count(), 15);  // pruning switched off
  settings.Set(std::string(kLogPruneIntervalKey), 300.9);
  writer.MaybePrune();
  EXPECT_EQ(Count(), 5);
  // Retention 0 switches the age rule off rather than expiring all rows, so the row limit takes 5
  // down to 2. A batch size of 0 does not stop the run. Prune is called directly because
  // MaybePrune would still be inside its interval.
  settings.Set(std::string(kLogRetentionDaysKey), 0);
  settings.Set(std::string(kLogMaxRowsKey), 2);
  settings.Set(std::string(kLogMaxPruneBatchRowsKey), 0);
  ASSERT_TRUE(writer.Prune(Context::Background()));
  EXPECT_EQ(Count(), 2);
}

// Retentions too long for the clock to count back keep every row; a short one still prunes.
TEST_P(CallLogDBTest, HugeRetentionKeepsTheLog) {
  SimulatedClock clock(std::chrono::system_clock::now());
  MapSettings settings;
  CallLogWriter writer(database_.get(), &settings, {.clock = &clock});
  InsertRows(3, clock.Now() - std::chrono::hours(24 * 400));
  InsertRows(2, clock.Now() - std::chrono::hours(1));
  struct Case {
    int64_t days;
    int64_t rows_after;
  };
  // A clock of 64-bit nanoseconds spans about 292 years, or 106,751 days, on either side of its
  // epoch, so 200,000 days falls outside while 36,500 days fits. The 3-day case comes last because
  // the rows it deletes do not come back.
  for (const Case& c : {Case{200000, 5}, Case{1000000, 5}, Case{INT64_MAX / 2, 5}, Case{36500, 5}, Case{3, 2}}) {
    settings.Set(std::string(kLogRetentionDaysKey), c.days);
    ASSERT_TRUE(writer.Prune(Context::Background())) << c.days;
    EXPECT_EQ(Count(), c.rows_after) << c.days;
  }
}

// The row picked is the newest one of the chain that has the given purpose and no node yet, so a
// repeated call moves on to an older row and leaves earlier links alone.
TEST_P(CallLogDBTest, LinkLatestCallLogLinksNewestUnlinked) {
  std::string chain = NewUUID();
  auto now = std::chrono::system_clock::now();
  std::string older_id, newer_id;
  ASSERT_TRUE(database_->With([&](soci::session& s) -> Status {
    for (int i = 0; i < 2; ++i) {
      models::LLMCallLog row;
      row.purpose = "brain_thinking";
      row.chain_id = chain;
      // i = 0 gives ten seconds ago and i = 1 gives nine, so the second insert is the newer row.
      row.created_at = now - std::chrono::seconds(10 - i);
      MAVREL_RETURN_IF_ERROR(models::Insert(s, row));
      (i == 0 ? older_id : newer_id) = row.id;
    }
    // This row is the newest of the chain but has another purpose, so choosing by time alone would
    // link the wrong one.
    models::LLMCallLog other;
    other.purpose = "other";
    other.chain_id = chain;
    other.created_at = now;
    return models::Insert(s, other);
  }));
  std::string n1 = NewUUID(), n2 = NewUUID();
  // Reads the link back from the database; nullopt means the row has no node.
  auto node_of = [&](const std::string& id) {
    std::optional<std::string> node;
    EXPECT_TRUE(database_->With([&](soci::session& s) -> Status {
      MAVREL_ASSIGN_OR_RETURN(auto row, models::Get<models::LLMCallLog>(s, {id}));
      node = row.node_id;
      return OK();
    }));
    return node;
  };
  ASSERT_TRUE(LinkLatestCallLog(database_.get(), Context::Background(), chain, n1,
                                "brain_thinking"));
  EXPECT_EQ(node_of(newer_id), n1);
  EXPECT_FALSE(node_of(older_id).has_value());
  ASSERT_TRUE(LinkLatestCallLog(database_.get(), Context::Background(), chain, n2,
                                "brain_thinking"));
  EXPECT_EQ(node_of(older_id), n2);
  EXPECT_EQ(node_of(newer_id), n1);
  // Nothing left to link: no error, no change.
  EXPECT_TRUE(LinkLatestCallLog(database_.get(), Context::Background(), chain, NewUUID(),
                                "brain_thinking"));
  // A null database counts as success with nothing done.
  EXPECT_TRUE(LinkLatestCallLog(nullptr, Context::Background(), chain, n1, "x"));

  // A node id that is no UUID never reaches the uuid column, on either engine.
  std::string third;
  ASSERT_TRUE(database_->With([&](soci::session& s) -> Status {
    models::LLMCallLog row;
    row.purpose = "brain_thinking";
    row.chain_id = chain;
    MAVREL_RETURN_IF_ERROR(models::Insert(s, row));
    third = row.id;
    return OK();
  }));
  // Both entry points must refuse the id with the same message, and the unset node id checked
  // afterwards shows that nothing was written.
  for (const Status& st : {LinkLatestCallLog(database_.get(), Context::Background(), chain,
                                             "node-7", "brain_thinking"),
                           LinkCallLog(database_.get(), Context::Background(), third, "node-7")}) {
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().message(), "link llm call log: node id \"node-7\" is not a UUID");
  }
  EXPECT_FALSE(node_of(third).has_value());
  // The same row accepts a valid id, so the refusal came from the id and not from the row.
  ASSERT_TRUE(LinkCallLog(database_.get(), Context::Background(), third, n1));
  EXPECT_EQ(node_of(third), n1);
}

// Runs the fixture's tests once for each value from Engines(). The name function labels an
// instance by its engine instead of by its index.
INSTANTIATE_TEST_SUITE_P(Engines, CallLogDBTest, ::testing::ValuesIn(db::testing::Engines()),
                         [](const ::testing::TestParamInfo<db::Engine>& info) {
                           return db::testing::EngineName(info);
                         });

}  // namespace
}  // namespace mavrel::llm
