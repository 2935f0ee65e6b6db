/*
 * Checks the hook functions against tables of inputs and expected results: reading a decision from
 * reply text, folding decisions, matching names, payloads and events, and writing JSON.
 * NestedModify and D build inputs for the parsing and merging tests. Rows compared with EXPECT let
 * the loop go on, and the streamed name or text tells which row failed. The JSON tests compare
 * whole strings, so a change in member order, escaping or omission shows up there.
 */
#include "src/hook/hook.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace mavrel::hook {
namespace {

using nlohmann::json;

// Each text must give nullopt, not an allow. Some have no object at the start, some are objects
// without either action member, and the rest hold only null, empty or "<nil>" there.
TEST(ParseDecisionJSON, NoDecision) {
  for (const char* text : {"", "   \n\t", "[]", "[{\"action\":\"deny\"}]", "not json", "{}",
                           "{\"reason\":\"x\"}", "{\"decision\":null,\"action\":\"\"}",
                           "{\"decision\":\"<nil>\"}", "\"deny\""}) {
    EXPECT_FALSE(ParseDecisionJSON(text).has_value()) << text;
  }
}

TEST(ParseDecisionJSON, Cases) {
  struct Case {
    const char* text;
    Action action;
    std::string reason;
  };
  // The row with "a}]b\"{" puts closers and an escaped quote inside a string, so a scan that
  // ignored strings would cut too early; the broken object after it must never reach the parser.
  // In the last row the depth returns to 0 at the final brace, which leaves the stray bracket
  // behind it unread.
  const std::vector<Case> cases = {
      {R"({"action":"Deny","reason":" rm "})", Action::kDeny, "rm"},
      {R"({"decision":"","action":"defer"})", Action::kDefer, ""},
      {R"({"decision":null,"action":"abort"})", Action::kAbort, ""},
      {R"({"decision":true})", Action::kAllow, ""},
      {R"({"decision":"block","reason":"why"})", Action::kAllow, "why"},
      {R"({"decision":"MODIFY","action":"deny"})", Action::kModify, ""},
      {R"(  {"decision":"deny","reason":"first"} {"decision":"allow"} trailing)", Action::kDeny,
       "first"},
      {R"({"action":"deny","reason":null})", Action::kDeny, ""},
      {R"({"action":"deny","reason":42})", Action::kDeny, "42"},
      {R"({"action":"deny","reason":"a}]b\"{"} {"x":)", Action::kDeny, "a}]b\"{"},
      {R"({"action":"deny","pad":[{"x":[]}]}])", Action::kDeny, ""},
  };
  for (const Case& c : cases) {
    auto d = ParseDecisionJSON(c.text);
    // Stops the test at a row without a decision, since the lines below dereference `d`.
    ASSERT_TRUE(d.has_value()) << c.text;
    EXPECT_EQ(d->action, c.action) << c.text;
    EXPECT_EQ(d->reason, c.reason) << c.text;
  }
}

// An empty "modify" must come back as null and not {}, while the action remains modify.
TEST(ParseDecisionJSON, ModifyAndMetadataNeedMembers) {
  auto d = ParseDecisionJSON(R"({"action":"modify","modify":{},"metadata":{"k":1}})");
  ASSERT_TRUE(d);
  EXPECT_TRUE(d->modify.is_null());
  EXPECT_EQ(d->metadata, json({{"k", 1}}));
  d = ParseDecisionJSON(R"({"action":"modify","modify":{"args":{"x":1}}})");
  ASSERT_TRUE(d);
  EXPECT_EQ(d->modify, json({{"args", {{"x", 1}}}}));
}

// A decision whose "modify" member nests `levels` objects.
std::string NestedModify(int levels) {
  std::string text = R"({"decision":"modify","modify":)";
  // Each level costs six bytes, five here and one closing brace below. Two levels give
  // {"decision":"modify","modify":{"a":{"a":1}}}.
  for (int i = 0; i < levels; ++i) text += R"({"a":)";
  text += "1" + std::string(static_cast<size_t>(levels), '}') + "}";
  return text;
}

TEST(ParseDecisionJSON, NestingBeyondTheParsersLimitIsNoDecision) {
  // Almost a MiB of nesting, the most a hook may answer: refused, never copied or merged.
  const std::string deep = NestedModify(((1 << 20) - 64) / 6);
  // Guards the meaning of the DecodeDecisionBody check: a longer text would be cut and refused for
  // its missing braces, not for its depth.
  ASSERT_LT(deep.size(), kMaxDecisionBodyBytes);
  EXPECT_FALSE(ParseDecisionJSON(deep).has_value());
  EXPECT_FALSE(DecodeDecisionBody(deep).has_value());

  // A deep decision within the limit is read, merged and written out whole.
  auto d = ParseDecisionJSON(NestedModify(1000));
  ASSERT_TRUE(d.has_value());
  EXPECT_EQ(d->action, Action::kModify);
  // The allow has no map yet, so the whole tree under "a" is copied in one assignment;
  // DeepMergeMap does not recurse here.
  Decision merged = MergeDecision(AllowDecision(), *d);
  EXPECT_EQ(merged.action, Action::kModify);
  const std::string prefix = R"({"decision":"modify","modify":)";
  // Dropping the input's prefix leaves the nested map and the outer closing brace, so the new
  // prefix in front completes the expected text.
  EXPECT_EQ(DecisionToJSON(merged).dump(),
            R"({"action":"modify","modify":)" + NestedModify(1000).substr(prefix.size()));
}

TEST(DecodeDecisionBody, ReadsAtMostOneMiB) {
  // The decision object closes only after the first MiB: nothing is found.
  std::string body = R"({"action":"deny","pad":")" + std::string(2 << 20, 'x') + R"("})";
  // The cut leaves both the "pad" string and the object open, so the deny near the start must not
  // be reported.
  EXPECT_FALSE(DecodeDecisionBody(body).has_value());
  // Here the object closes well within the limit and only blanks are cut off, so the size of the
  // body does not matter.
  std::string small = R"({"action":"deny"})" + std::string(2 << 20, ' ');
  ASSERT_TRUE(DecodeDecisionBody(small).has_value());
  EXPECT_EQ(DecodeDecisionBody(small)->action, Action::kDeny);
}

// Builds one step of the merge table. Metadata stays null because a separate test covers it.
Decision D(Action a, std::string reason = "", json modify = nullptr) {
  return Decision{.action = a, .reason = std::move(reason), .modify = std::move(modify)};
}

TEST(MergeDecision, Table) {
  struct Case {
    std::string name;
    std::vector<Decision> steps;
    Action action;
    std::string reason;
    json modify;
  };
  // Step order is part of each case. In the first row defer precedes modify, so the action stays
  // defer but {"a":1} is still added. In "deny brings its own empty reason" the allow first fills
  // in "fine", and the deny then clears it.
  const std::vector<Case> cases = {
      {"allow defer modify",
       {D(Action::kDefer), D(Action::kModify, "", {{"a", 1}})},
       Action::kDefer,
       "",
       {{"a", 1}}},
      {"nested modify maps merge",
       {D(Action::kModify, "", {{"a", {{"x", 1}}}}), D(Action::kModify, "", {{"a", {{"y", 2}}}})},
       Action::kModify,
       "",
       {{"a", {{"x", 1}, {"y", 2}}}}},
      {"deny keeps modify",
       {D(Action::kModify, "", {{"a", 1}}), D(Action::kDeny, "no")},
       Action::kDeny,
       "no",
       {{"a", 1}}},
      {"deny brings its own empty reason",
       {D(Action::kAllow, "fine"), D(Action::kDeny, "")},
       Action::kDeny,
       "",
       nullptr},
      {"allow fills an empty reason", {D(Action::kAllow, "why")}, Action::kAllow, "why", nullptr},
      {"abort after defer", {D(Action::kDefer, "d"), D(Action::kAbort, "a")}, Action::kAbort, "a",
       nullptr},
      {"modify does not replace defer",
       {D(Action::kDefer), D(Action::kModify, "m", {{"k", "v"}})},
       Action::kDefer,
       "m",
       {{"k", "v"}}},
  };
  for (const Case& c : cases) {
    Decision merged = AllowDecision();
    // Each result is fed into the next merge, starting from a plain allow, so even a row with one
    // step exercises the fold.
    for (const Decision& d : c.steps) merged = MergeDecision(merged, d);
    EXPECT_EQ(merged.action, c.action) << c.name;
    EXPECT_EQ(merged.reason, c.reason) << c.name;
    // A null expectation fits only rows without a modify step, since such a step turns a null map
    // into an object even when it brings no members.
    EXPECT_EQ(merged.modify, c.modify) << c.name;
  }
}

// Deny takes over the action but not the metadata. The second check shows that the metadata of
// `next` is ignored even when the current decision has none.
TEST(MergeDecision, KeepsCurrentMetadataOnly) {
  Decision cur{.metadata = {{"a", 1}}};
  Decision next{.action = Action::kDeny, .metadata = {{"b", 2}}};
  EXPECT_EQ(MergeDecision(cur, next).metadata, json({{"a", 1}}));
  EXPECT_TRUE(MergeDecision(AllowDecision(), next).metadata.is_null());
}

TEST(DeepMergeMap, ReplacesNonMapsAndCreatesDestination) {
  // Starts as null, so the first merge has to create the object. The second joins the maps under
  // "a" and replaces the number under "b" with a map.
  json dst;
  DeepMergeMap(&dst, {{"a", {{"x", 1}}}, {"b", 1}});
  DeepMergeMap(&dst, {{"a", {{"y", 2}}}, {"b", {{"z", 3}}}});
  EXPECT_EQ(dst, json({{"a", {{"x", 1}, {"y", 2}}}, {"b", {{"z", 3}}}}));
}

TEST(MatchPattern, Table) {
  struct Case {
    const char* pattern;
    const char* name;
    bool want;
  };
  // In "abcx" the x is left over after c, so the last star grows until the name runs out with c
  // unmatched. A backslash is an ordinary byte, so "\\*x" needs one in the name, and two adjacent
  // stars act like one.
  const std::vector<Case> cases = {
      {"*", "", true},
      {"", "", true},
      {"", "x", false},
      {"*", "anything.at.all", true},
      {"a*b*c", "aXbYc", true},
      {"a*b*c", "abc", true},
      {"a*b*c", "abcx", false},
      {"tool.*", "tool.pre_execute", true},
      {"tool.*", "tool.", true},
      {"tool.*", "tool", false},
      {"tool.*", "tools.x", false},
      {"*x", "*yx", false},  // the name's "*" is first matched literally
      {"*x", "yx", true},
      {"*x", "*yz", false},
      {"\\*x", "*x", false},
      {"Tool.*", "tool.x", false},
      {"*.post_*", "tool.post_execute", true},
      {"a**b", "ab", true},
      {"lifecycle.startup.pre", "lifecycle.startup.pre", true},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(MatchPattern(c.pattern, c.name), c.want) << c.pattern << " vs " << c.name;
  }
}

TEST(PayloadMatch, Table) {
  struct Case {
    std::string name;
    json filter;
    json payload;
    bool want;
  };
  // A literal 5 is stored signed and 5u unsigned, so "int vs unsigned" reaches the mixed-sign
  // branch of SameKindEqual. "list kind differs" shows the kind rule applied to elements, and in
  // "two members" the glob holds but 1 against 2 fails the whole filter.
  const std::vector<Case> cases = {
      {"null filter", nullptr, nullptr, true},
      {"empty filter", json::object(), {{"a", 1}}, true},
      {"glob on text", {{"tool_name", "run_*"}}, {{"tool_name", "run_shell"}}, true},
      {"missing key", {{"tool_name", "run_*"}}, {{"other", "run_shell"}}, false},
      {"null payload", {{"tool_name", "*"}}, nullptr, false},
      {"non-text payload vs star", {{"n", "*"}}, {{"n", 5}}, true},
      {"non-text payload vs empty", {{"n", ""}}, {{"n", 5}}, true},
      {"non-text payload vs text", {{"n", "5"}}, {{"n", 5}}, false},
      {"int equal", {{"n", 5}}, {{"n", 5}}, true},
      {"int vs unsigned", {{"n", 5}}, {{"n", 5u}}, true},
      {"int vs float", {{"n", 5}}, {{"n", 5.0}}, false},
      {"float equal", {{"n", 2.5}}, {{"n", 2.5}}, true},
      {"bool", {{"b", true}}, {{"b", true}}, true},
      {"bool vs text", {{"b", true}}, {{"b", "true"}}, false},
      {"list equal", {{"l", {1, 2}}}, {{"l", {1, 2}}}, true},
      {"list kind differs", {{"l", {1, 2}}}, {{"l", {1.0, 2}}}, false},
      {"map equal", {{"m", {{"k", "v"}}}}, {{"m", {{"k", "v"}}}}, true},
      {"map differs", {{"m", {{"k", "v"}}}}, {{"m", {{"k", "w"}}}}, false},
      {"two members", {{"a", "x*"}, {"b", 1}}, {{"a", "xy"}, {"b", 2}}, false},
  };
  for (const Case& c : cases) EXPECT_EQ(PayloadMatch(c.filter, c.payload), c.want) << c.name;
}

TEST(MatchEvent, Conditions) {
  Event with_chain{.name = "x", .payload = {{"skill_name", "s"}, {"plugin_id", "p"}},
                   .chain_id = "c1"};
  // Covers two ways for a text condition to fail: skill_name is a number, and plugin_id is absent.
  Event no_chain{.name = "x", .payload = {{"skill_name", 7}}};
  struct Case {
    std::string name;
    Match match;
    bool with_chain;
    bool no_chain;
  };
  // "scope chain without id" accepts only the event without a chain, because both ids are then
  // empty. The scopes "global" and "plugin:x" restrict nothing.
  const std::vector<Case> cases = {
      {"empty", Match{}, true, true},
      {"global", Match{.scope = "global"}, true, true},
      {"chain id", Match{.chain_id = "c1"}, true, false},
      {"scope chain without id", Match{.scope = "chain"}, false, true},
      {"scope chain with id", Match{.chain_id = "c1", .scope = "chain"}, true, false},
      {"owner scope", Match{.scope = "plugin:x"}, true, true},
      {"skill name", Match{.skill_name = "s"}, true, false},
      {"plugin id", Match{.plugin_id = "p"}, true, false},
      {"plugin id differs", Match{.plugin_id = "q"}, false, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(MatchEvent(c.match, with_chain), c.with_chain) << c.name;
    EXPECT_EQ(MatchEvent(c.match, no_chain), c.no_chain) << c.name;
  }
}

TEST(EventJSON, KeyOrderAndOmissions) {
  // The payload is given as z, a and must come out sorted. The 250 ms fraction must be written as
  // .25, without trailing zeros.
  Event e{.name = "tool.pre_execute",
          .phase = Phase::kBefore,
          .payload = {{"z", 1}, {"a", "<b>"}},
          .time = std::chrono::system_clock::time_point(std::chrono::seconds(1700000000)) +
                  std::chrono::milliseconds(250)};
  EXPECT_EQ(EventJSON(e),
            R"({"name":"tool.pre_execute","phase":"before","payload":{"a":"\u003cb\u003e","z":1},)"
            R"("time":"2023-11-14T22:13:20.25Z"})");
  // With both ids set, they must appear between payload and time. A null payload is written as
  // null, whereas an empty id is left out.
  e.chain_id = "c";
  e.trace_id = "t";
  e.phase = Phase::kAfter;
  e.payload = nullptr;
  EXPECT_EQ(EventJSON(e),
            R"({"name":"tool.pre_execute","phase":"after","payload":null,"chain_id":"c",)"
            R"("trace_id":"t","time":"2023-11-14T22:13:20.25Z"})");
}

// Only scope is set in the match, so its other conditions must be missing from the text, while
// spec fields left at their defaults, such as priority and enabled, must still be written.
TEST(HookSpecToJSON, Form) {
  HookSpec s;
  s.id = "a";
  s.event_pattern = "tool.*";
  s.match.scope = "global";
  s.handler.type = "command";
  s.handler.config = {{"command", "true"}};
  // Set explicitly because a new HookSpec has a zero timeout, which HookSpecToJSON would write as
  // 0.
  s.timeout = std::chrono::seconds(10);
  s.scope = "global";
  s.source = "config/hooks.yaml";
  EXPECT_EQ(HookSpecToJSON(s).dump(),
            R"({"id":"a","event_pattern":"tool.*","match":{"scope":"global"},)"
            R"("handler":{"type":"command","config":{"command":"true"}},"priority":100,)"
            R"("async":false,"timeout":10000000000,"on_timeout":"allow","on_error":"allow",)"
            R"("scope":"global","enabled":true,"source":"config/hooks.yaml"})");
  EXPECT_EQ(DecisionToJSON(Decision{.action = Action::kDeny, .reason = "r"}).dump(),
            R"({"action":"deny","reason":"r"})");
}

}  // namespace
}  // namespace mavrel::hook
