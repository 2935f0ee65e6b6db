/*
 * Checks the registry by running small scripted tools through it and comparing three things: the
 * outcome returned, what the tool received, and the hook events recorded on the way. Most of the
 * call tests build a fresh fixture, whose catch-all hook logs events while a second hook, added by
 * the test, decides about the call. Tables of cases cover decisions, merges, failures, argument
 * checks and timeouts. The remaining tests use a bare registry for listing and secrets, or check
 * the JSON forms of tools and results without one.
 */
#include "src/tools/registry.h"

#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "src/hook/dispatcher.h"

namespace mavrel::tools {
namespace {

using nlohmann::json;

// A tool whose definition and behaviour the test sets.
class FuncTool final : public Tool {
 public:
  using Fn = std::function<Outcome(const Context&, const Args&, const ToolContext&)>;
  FuncTool(std::string name, std::string source, Fn fn, std::string description = "d")
      : name_(std::move(name)), source_(std::move(source)), description_(std::move(description)),
        fn_(std::move(fn)) {}
  // Built from the fields at each call. Register makes its argument check from the definition it
  // reads then, so params set later would change the listing but not the check.
  ToolDefinition Definition() const override {
    return ToolDefinition{
        .name = name_, .description = description_, .parameters = params, .source = source_};
  }
  // Counts the call and keeps the arguments before the scripted function runs, so a test can tell
  // a tool that ran from one that was refused. Only the counter is atomic; last_args is meant for
  // one call at a time.
  Outcome Execute(const Context& ctx, const Args& args, const ToolContext& tc) override {
    ++calls;
    last_args = args;
    return fn_(ctx, args, tc);
  }
  std::atomic<int> calls{0};
  Args last_args;
  std::vector<ToolParameter> params;  // set before registration

 private:
  std::string name_, source_, description_;
  Fn fn_;
};

// Returns the concrete type, so a test can keep the pointer, register it and afterwards read calls
// and last_args from the same object.
std::shared_ptr<FuncTool> OkTool(std::string name, std::string source = kSourceInProcess) {
  return std::make_shared<FuncTool>(std::move(name), std::move(source),
                                    [](const Context&, const Args&, const ToolContext&) {
                                      return Tool::Outcome{.result = Succeeded("ok")};
                                    });
}

// Records every hook event the dispatcher sees.
struct EventLog {
  std::mutex mu;
  std::vector<hook::Event> events;
  // Gives the names in the order the events arrived, which lets a test compare the whole sequence
  // at once and notice a missing, extra or misplaced event.
  std::vector<std::string> Names() {
    std::lock_guard lock(mu);
    std::vector<std::string> out;
    for (const auto& e : events) out.push_back(e.name);
    return out;
  }
};

// The dispatcher is declared before the registry and so destroyed after it, as the registry's
// hooks point to it without owning it. The logging hook captures this, so a fixture has to stay
// where it was built.
struct Fixture {
  hook::Dispatcher dispatcher;
  Registry registry;
  EventLog log;
  Fixture() {
    registry.SetHooks(HooksFromDispatcher(&dispatcher));
    // The pattern takes in the pre, post and failure events. Answering allow leaves the decision
    // to whichever hook the test adds. Tests read the log right after Execute, so they count on
    // the handlers having run by then.
    dispatcher.On("tool.*", {}, [this](const Context&, const hook::Event& e) {
      std::lock_guard lock(log.mu);
      log.events.push_back(e);
      return hook::AllowDecision();
    });
  }
};

// Each field has its own value, so an id put under the wrong key of a payload shows up in the
// comparison.
const ToolContext kTC{.chain_id = "c1", .caller = "brain", .node_id = "n1", .call_id = "k1",
                      .trace_id = "t1"};

// Runs one call for each decision that stops or allows it. A stopped call leaves the tool's
// counter at 0 and logs only the pre event, while an allowed one logs pre and post. The reason "
// stop now " comes out trimmed, and only the deferral carries data.
TEST(Registry, PreExecuteDecisions) {
  struct Case {
    const char* name;
    hook::Decision decision;
    bool runs;
    std::string error;
    json data;
    std::vector<std::string> events;
  } cases[] = {
      {"allow", hook::AllowDecision(), true, "", nullptr,
       {"tool.pre_execute", "tool.post_execute"}},
      {"deny blank reason", {.action = hook::Action::kDeny, .reason = "   "}, false,
       "denied by hook for write_file: blocked by hook", nullptr, {"tool.pre_execute"}},
      {"abort", {.action = hook::Action::kAbort, .reason = " stop now "}, false,
       "denied by hook for write_file: stop now", nullptr, {"tool.pre_execute"}},
      {"defer", {.action = hook::Action::kDefer, .reason = "later"}, false,
       "denied by hook for write_file: later", json{{"deferred", true}}, {"tool.pre_execute"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f;
    auto tool = OkTool("write_file");
    ASSERT_TRUE(f.registry.Register(tool));
    const hook::Decision d = c.decision;
    // Added after the logging hook of the fixture, which has answered allow; the expected refusals
    // show that this decision still counts.
    f.dispatcher.On("tool.pre_execute", {}, [d](const Context&, const hook::Event&) { return d; });
    Args args = {{"path", "a"}};
    Tool::Outcome out = f.registry.Execute(Context(), "write_file", args, kTC);
    ASSERT_TRUE(out.result);
    // Holds for the stopped calls too: a refusal by a hook is told in the result alone, unlike an
    // unknown or disabled tool, which also sets the error.
    EXPECT_FALSE(out.error);
    EXPECT_EQ(tool->calls, c.runs ? 1 : 0);
    EXPECT_EQ(out.result->success, c.runs);
    EXPECT_EQ(out.result->error, c.error);
    EXPECT_EQ(out.result->data, c.data);
    EXPECT_EQ(f.log.Names(), c.events);
  }
}

// Compares whole payloads, so an added or lost key fails the test. The caller is part of the pre
// payload only; the post payload has the result and the error in its place, with an empty text
// when there was no error.
TEST(Registry, PreExecutePayloadAndEventFields) {
  Fixture f;
  ASSERT_TRUE(f.registry.Register(OkTool("t")));
  Args args = {{"x", 1}};
  ASSERT_TRUE(f.registry.Execute(Context(), "t", args, kTC).result);
  // A successful call gives exactly two events, which makes the fixed indexes below valid.
  ASSERT_EQ(f.log.events.size(), 2u);
  const hook::Event& pre = f.log.events[0];
  EXPECT_EQ(pre.phase, hook::Phase::kBefore);
  EXPECT_EQ(pre.chain_id, "c1");
  EXPECT_EQ(pre.trace_id, "t1");
  EXPECT_EQ(pre.payload, (json{{"tool_name", "t"}, {"args", {{"x", 1}}}, {"caller", "brain"},
                               {"call_id", "k1"}, {"node_id", "n1"}}));
  const hook::Event& post = f.log.events[1];
  EXPECT_EQ(post.phase, hook::Phase::kAfter);
  EXPECT_EQ(post.payload, (json{{"tool_name", "t"}, {"args", {{"x", 1}}},
                                {"result", {{"success", true}, {"output", "ok"}}}, {"error", ""},
                                {"call_id", "k1"}, {"node_id", "n1"}}));
  // No arguments at all give null in the payloads.
  Fixture g;
  ASSERT_TRUE(g.registry.Register(OkTool("t")));
  // Default-constructed JSON is null, which is not an object and so reaches the hooks as null
  // rather than {}.
  Args none;
  ASSERT_TRUE(g.registry.Execute(Context(), "t", none, kTC).result);
  EXPECT_TRUE(g.log.events[0].payload["args"].is_null());
}

// Shows which part of a modify decision is merged, and how. In the "whole object" case there is no
// "args" member, so path is replaced and opts is merged one level down: keep stays 1 and deep goes
// from 1 to 2. In the "no arguments" case null first becomes an object and then receives n.
TEST(Registry, ModifyMergesIntoCallerArguments) {
  struct Case {
    const char* name;
    json modify;
    Args args;
    json want;
  } cases[] = {
      {"args member", {{"args", {{"path", "b"}}}}, {{"path", "a"}, {"mode", "x"}},
       {{"path", "b"}, {"mode", "x"}}},
      {"whole object", {{"path", "b"}, {"opts", {{"deep", 2}}}},
       {{"path", "a"}, {"opts", {{"keep", 1}, {"deep", 1}}}},
       {{"path", "b"}, {"opts", {{"keep", 1}, {"deep", 2}}}}},
      {"args not an object", {{"args", "zzz"}}, {{"path", "a"}}, {{"path", "a"}, {"args", "zzz"}}},
      {"no arguments", {{"args", {{"n", 1}}}}, nullptr, {{"n", 1}}},
      {"empty modify", json::object(), {{"path", "a"}}, {{"path", "a"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f;
    auto tool = OkTool("t");
    ASSERT_TRUE(f.registry.Register(tool));
    const json modify = c.modify;
    f.dispatcher.On("tool.pre_execute", {}, [modify](const Context&, const hook::Event&) {
      return hook::Decision{.action = hook::Action::kModify, .modify = modify};
    });
    Args args = c.args;
    Tool::Outcome out = f.registry.Execute(Context(), "t", args, kTC);
    // The tool declares no parameters, and still the calls with path, mode or opts succeed:
    // undeclared arguments do not count as faults.
    ASSERT_TRUE(out.result && out.result->success);
    // The merged arguments have to agree in three places: what the tool got, what the caller holds
    // afterwards and what the last event reports.
    EXPECT_EQ(tool->last_args, c.want);
    EXPECT_EQ(args, c.want);  // the caller sees the merged arguments
    EXPECT_EQ(f.log.events.back().payload["args"], c.want);
  }
}

// Varies what the tool itself returns. The failure event depends on the result and the error
// together, so a successful result with the error "io broke" is a failed call, and so is an
// outcome with neither a result nor an error.
TEST(Registry, FailureEventFollowsEveryFailedCall) {
  struct Case {
    const char* name;
    Tool::Outcome outcome;
    bool failure;
    std::string error_text;
  } cases[] = {
      {"success", {.result = Succeeded("fine")}, false, ""},
      {"unsuccessful result", {.result = Failed("bad arg")}, true, ""},
      {"success with error", {.result = Succeeded("x"), .error = Error("io broke")}, true,
       "io broke"},
      {"no result", {.result = std::nullopt, .error = std::nullopt}, true, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f;
    // The tool's function captures this copy by value and hands it out unchanged, so the expected
    // outcome and the returned one have the same origin.
    const Tool::Outcome want = c.outcome;
    ASSERT_TRUE(f.registry.Register(std::make_shared<FuncTool>(
        "t", kSourceInProcess,
        [want](const Context&, const Args&, const ToolContext&) { return want; })));
    Args args = json::object();
    Tool::Outcome out = f.registry.Execute(Context(), "t", args, kTC);
    // Passed through unchanged.
    EXPECT_EQ(out.result.has_value(), want.result.has_value());
    EXPECT_EQ(out.error.has_value(), want.error.has_value());
    std::vector<std::string> events = {"tool.pre_execute", "tool.post_execute"};
    // The failure event comes in addition to the post event and after it.
    if (c.failure) events.push_back("tool.failure");
    EXPECT_EQ(f.log.Names(), events);
    EXPECT_EQ(f.log.events[1].payload["error"], c.error_text);
    if (c.failure) {
      // Both events describe the same call, so a hook that listens only for failures gets as much
      // as one that listens for post events.
      EXPECT_EQ(f.log.events[2].payload, f.log.events[1].payload);
    }
    if (!want.result) {
      EXPECT_TRUE(f.log.events[1].payload["result"].is_null());
    }
  }
}

// Both calls end before the first hook, so the log stays empty and the counter stays at 0. These
// refusals fill the result and the error with the same text.
TEST(Registry, UnknownAndDisabledToolsRunNoHook) {
  Fixture f;
  auto tool = OkTool("read_file");
  ASSERT_TRUE(f.registry.Register(tool));
  f.registry.Disable("read_file");
  Args args = json::object();
  Tool::Outcome unknown = f.registry.Execute(Context(), "nope", args, kTC);
  ASSERT_TRUE(unknown.result && unknown.error);
  EXPECT_FALSE(unknown.result->success);
  EXPECT_EQ(unknown.result->error, "unknown tool: nope");
  EXPECT_EQ(unknown.error->message(), "unknown tool: nope");

  Tool::Outcome disabled = f.registry.Execute(Context(), "read_file", args, kTC);
  ASSERT_TRUE(disabled.result && disabled.error);
  EXPECT_EQ(disabled.result->error, "tool disabled: read_file");
  EXPECT_EQ(tool->calls, 0);
  EXPECT_TRUE(f.log.Names().empty());

  // Enabling takes effect at the next call, without registering the tool again.
  f.registry.Enable("read_file");
  EXPECT_TRUE(f.registry.Execute(Context(), "read_file", args, kTC).result->success);
  EXPECT_EQ(tool->calls, 1);
}

// Arguments that break the declared schema are checked after the pre-execute hook, on what a
// "modify" made of them: a call the hook mends runs, one it breaks or leaves broken is refused
// and the tool does not run. A refused call is a failed call to the hooks after it.
TEST(Registry, ArgumentsAreCheckedAfterTheModifyHook) {
  // Makes a new tool for each case, so the counter and last_args start fresh. The parameters are
  // set before Register, which reads them for the check; n is required and limit is not.
  auto tool_with_count = [] {
    auto tool = OkTool("t");
    tool->params = {Param("n", "integer", "a count", true), Param("limit", "integer", "a bound")};
    return tool;
  };
  struct Case {
    const char* name;
    json args;
    json modify;  // null: the hook allows the call
    std::string error;  // empty: the tool runs
    json ran_with;
  };
  // The hook turns {} into {"n": 3}, which then passes, and turns the good {"n": 2} into {"n":
  // "many"}, which is refused. An empty text for the optional integer limit is no fault: it is
  // taken out and the tool receives {"n": 1}.
  const Case cases[] = {
      {"missing, no hook change", json::object(), nullptr,
       "invalid arguments for t: missing required argument \"n\"", nullptr},
      {"the hook supplies what is missing", json::object(), {{"n", 3}}, "", {{"n", 3}}},
      {"the hook breaks a good call", {{"n", 2}}, {{"n", "many"}},
       "invalid arguments for t: argument \"n\" must be an integer, got a string", nullptr},
      {"a blank optional argument reaches the tool absent", {{"n", 1}, {"limit", ""}}, nullptr,
       "", {{"n", 1}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f;
    auto tool = tool_with_count();
    ASSERT_TRUE(f.registry.Register(tool));
    if (!c.modify.is_null()) {
      f.dispatcher.On("tool.pre_execute", {}, [m = c.modify](const Context&, const hook::Event&) {
        return hook::Decision{.action = hook::Action::kModify, .modify = m};
      });
    }
    Args args = c.args;
    Tool::Outcome out = f.registry.Execute(Context(), "t", args, kTC);
    ASSERT_TRUE(out.result);
    // A call refused for its arguments sets no error, so the failure event below comes from the
    // unsuccessful result.
    EXPECT_FALSE(out.error);
    if (c.error.empty()) {
      EXPECT_TRUE(out.result->success) << out.result->error;
      EXPECT_EQ(tool->calls, 1);
      EXPECT_EQ(tool->last_args, c.ran_with);
      EXPECT_EQ(f.log.Names(), (std::vector<std::string>{"tool.pre_execute", "tool.post_execute"}));
      continue;
    }
    EXPECT_EQ(out.result->error, c.error);
    EXPECT_EQ(tool->calls, 0);
    EXPECT_EQ(f.log.Names(), (std::vector<std::string>{"tool.pre_execute", "tool.post_execute",
                                                       "tool.failure"}));
    const json& failure = f.log.events.back().payload;
    EXPECT_EQ(failure["tool_name"], "t");
    EXPECT_EQ(failure["result"]["success"], false);
    EXPECT_EQ(failure["result"]["error"], c.error);
    EXPECT_EQ(failure["call_id"], "k1");
  }

  // The same check without a call: no hook runs and no tool is started.
  Fixture f;
  ASSERT_TRUE(f.registry.Register(tool_with_count()));
  EXPECT_EQ(f.registry.ArgumentsRefusal("t", json::object()),
            "invalid arguments for t: missing required argument \"n\"");
  // The text "7" is accepted for an integer, while "many" above is not. A name without a tool
  // gives no refusal here, so nullopt does not prove that the tool exists.
  EXPECT_EQ(f.registry.ArgumentsRefusal("t", {{"n", "7"}}), std::nullopt);
  EXPECT_EQ(f.registry.ArgumentsRefusal("unknown", json::object()), std::nullopt);
}

// No dispatcher is set, so Execute skips both hook steps and goes from the look-up to the check
// and the tool.
TEST(Registry, WorksWithoutHooks) {
  Registry r;
  ASSERT_TRUE(r.Register(OkTool("t")));
  Args args = json::object();
  EXPECT_TRUE(r.Execute(Context(), "t", args, kTC).result->success);
}

// A tool that prints the runtime's secrets (its environment, its key file) hands on no secret:
// output, error, data and the hooks' view of the result are redacted.
TEST(Registry, ResultsLoseTheKnownSecrets) {
  Fixture f;
  std::string token = "admin-token-0123456789";
  // "pw" and "ollama" are too weak to tell from ordinary words: they stay as they are.
  f.registry.SetSecretSource(
      [&] { return std::vector<std::string>{token, "pw", "ollama", "db-pass-42-Xy7zQ"}; });
  ASSERT_TRUE(f.registry.Register(std::make_shared<FuncTool>(
      "leak", kSourceInProcess, [&](const Context&, const Args&, const ToolContext&) {
        ToolResult r = Failed("error " + token);
        r.output = "API_AUTH_TOKEN=" + token +
                   "\nDATABASE_URL=postgres://u:db-pass-42-Xy7zQ@h/d pw model: ollama/llama3";
        // Puts secrets in three places of the data: an array element, an object key and a nested
        // value. Redaction has to reach keys as well as values.
        r.data = {{"env", {token, "x"}}, {token, {{"k", "db-pass-42-Xy7zQ"}}}};
        return Tool::Outcome{.result = r, .error = Error("wrapped " + token)};
      })));
  Args args = json::object();
  Tool::Outcome out = f.registry.Execute(Context(), "leak", args, kTC);
  EXPECT_EQ(out.result->output,
            "API_AUTH_TOKEN=[redacted]\nDATABASE_URL=postgres://u:[redacted]@h/d pw model: "
            "ollama/llama3");
  EXPECT_EQ(out.result->error, "error [redacted]");
  EXPECT_EQ(out.result->data, json({{"env", {"[redacted]", "x"}}, {"[redacted]", {{"k", "[redacted]"}}}}));
  EXPECT_EQ(out.error->message(), "wrapped [redacted]");
  {
    std::lock_guard lock(f.log.mu);
    // Searches the serialized payload of each event, pre-execute included, so the token would be
    // found under whatever key it appeared.
    for (const hook::Event& e : f.log.events) {
      EXPECT_EQ(e.payload.dump().find(token), std::string::npos) << e.name;
    }
  }
  // A secret changed at run time is the one redacted from then on.
  token = "rotated-token-9876543210";
  // The list now differs from the one the kept matcher was made for, so the registry has to make a
  // new matcher. With the old one the new token would come through in clear.
  EXPECT_EQ(f.registry.Execute(Context(), "leak", args, kTC).result->error, "error [redacted]");
}

// Texts that reach a chain without a tool call ask the registry for the secrets of the moment.
TEST(Registry, KnownSecretsFollowTheSource) {
  // Follows the source through its whole life: none set, set, changed value, removed. The second
  // reading differs though nothing was set again, so the registry may not keep the list between
  // calls.
  Registry r;
  EXPECT_TRUE(r.KnownSecrets().empty());
  std::string token = "first-token-value";
  r.SetSecretSource([&] { return std::vector<std::string>{token}; });
  EXPECT_EQ(r.KnownSecrets(), std::vector<std::string>{"first-token-value"});
  token = "second-token-value";
  EXPECT_EQ(r.KnownSecrets(), std::vector<std::string>{"second-token-value"});
  r.SetSecretSource(nullptr);
  EXPECT_TRUE(r.KnownSecrets().empty());
}

// The tool records the deadline it finds in its context. Timeouts of 0 and -3 leave it without
// one, since the context passed in has none; 5 sets one.
TEST(Registry, TimeoutBoundsTheCallContext) {
  struct Case {
    int64_t timeout;
    bool deadline;
  } cases[] = {{0, false}, {-3, false}, {5, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.timeout);
    Registry r;
    std::optional<Context::TimePoint> seen;
    ASSERT_TRUE(r.Register(std::make_shared<FuncTool>(
        "t", kSourceInProcess, [&](const Context& ctx, const Args&, const ToolContext&) {
          seen = ctx.Deadline();
          return Tool::Outcome{.result = Succeeded("")};
        })));
    // A copy, because kTC is const and shared by the other tests.
    ToolContext tc = kTC;
    tc.timeout = c.timeout;
    const auto before = std::chrono::steady_clock::now();
    Args args = json::object();
    r.Execute(Context(), "t", args, tc);
    EXPECT_EQ(seen.has_value(), c.deadline);
    if (seen) {
      // The deadline is the start of the call plus 5 s. The start lies between before and the
      // present moment, so the deadline may not exceed now plus 5 s; the test needs no exact time
      // and does not depend on the machine's speed.
      EXPECT_GT(*seen, before);
      EXPECT_LE(*seen, std::chrono::steady_clock::now() + std::chrono::seconds(5));
    }
  }
}

// Walks one registry through registration, replacement, refusal, disabling and removal. The steps
// build on each other, so moving one changes what the later ones expect.
TEST(Registry, RegistrationAndListing) {
  Registry r;
  // An empty name and a null tool give the same error text, and neither leaves an entry behind, as
  // the count of 2 below confirms.
  EXPECT_EQ(r.Register(OkTool("")).error().message(), "tool missing name");
  EXPECT_EQ(r.Register(nullptr).error().message(), "tool missing name");
  ASSERT_TRUE(r.Register(OkTool("b")));
  ASSERT_TRUE(r.Register(OkTool("a")));
  // Same source: replaced without error, and the listing shows the new definition.
  ASSERT_TRUE(r.Register(std::make_shared<FuncTool>(
      "b", kSourceInProcess, [](const Context&, const Args&, const ToolContext&) {
        return Tool::Outcome{};
      }, "second")));
  // Another source: refused, the first stays.
  Status refused = r.Register(OkTool("b", kSourceMCP));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "tool b is already registered by source \"in-process\"");

  // The tools were registered as b, then a, and are listed by name. The description "second" shows
  // that the replacement took hold, and the source shows that the refused tool did not.
  std::vector<ToolDefinition> list = r.List();
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0].name, "a");
  EXPECT_EQ(list[1].name, "b");
  EXPECT_EQ(list[1].description, "second");
  EXPECT_EQ(list[1].source, kSourceInProcess);

  // Disabled names need not be registered; SetDisabled trims and drops empties.
  r.SetDisabled({"  a ", "", "   ", "ghost"});
  EXPECT_EQ(r.DisabledNames(), (std::vector<std::string>{"a", "ghost"}));
  // Two reasons for the same answer: a is registered but disabled, while ghost has no tool at all.
  EXPECT_FALSE(r.IsEnabled("a"));
  EXPECT_FALSE(r.IsEnabled("ghost"));
  EXPECT_TRUE(r.IsEnabled("b"));
  EXPECT_NE(r.Get("a"), nullptr);  // Get finds disabled tools too
  EXPECT_EQ(r.Get("ghost"), nullptr);
  ASSERT_EQ(r.List().size(), 1u);
  // Unlike List, this still contains a, with its flag false.
  auto all = r.ListAll();
  ASSERT_EQ(all.size(), 2u);
  EXPECT_EQ(all[0].first.name, "a");
  EXPECT_FALSE(all[0].second);
  EXPECT_TRUE(all[1].second);

  // A later registration of a disabled name appears disabled.
  ASSERT_TRUE(r.Register(OkTool("ghost")));
  EXPECT_FALSE(r.IsEnabled("ghost"));
  // Unregister also clears the mark; unknown names are no error.
  r.Unregister("ghost");
  r.Unregister("never");
  EXPECT_EQ(r.DisabledNames(), (std::vector<std::string>{"a"}));
  // Another source may take the name now, because Unregister removed the entry that would have
  // been compared. The tool is enabled since the mark went with it.
  ASSERT_TRUE(r.Register(OkTool("ghost", kSourceMCP)));
  EXPECT_TRUE(r.IsEnabled("ghost"));
}

// Pins the JSON that tools and results turn into. Comparisons of dump() are comparisons of text,
// so they fix the order of the keys as well as the contents.
TEST(ToolContract, SchemaAndJSONForms) {
  // Without parameters, properties and required are still written, as an empty object and an empty
  // array.
  EXPECT_EQ(ParametersSchema({}).dump(), R"({"properties":{},"required":[],"type":"object"})");
  // Two entries share the name mode. The later one replaces the whole property, so the enum and
  // default of the first are gone, yet mode stays in required because the first entry asked for
  // it. The empty properties of list are left out of the schema.
  std::vector<ToolParameter> params = {
      {.name = "mode", .type = "string", .description = "m", .required = true,
       .enum_values = {"a", "b"}, .default_value = json("a")},
      {.name = "list", .type = "array", .description = "l", .items = {{"type", "string"}},
       .properties = json::object()},
      {.name = "mode", .type = "integer", .description = "later wins"},
  };
  EXPECT_EQ(ParametersSchema(params),
            json::parse(R"({"type":"object","properties":{
              "mode":{"type":"integer","description":"later wins"},
              "list":{"type":"array","description":"l","items":{"type":"string"}}},
              "required":["mode"]})"));
  // Name, description and schema carry over, while the group "g" does not show up in the converted
  // definition.
  llm::ToolDefinition llm = ToLLMDefinition(
      {.name = "x", .description = "y", .parameters = {}, .parallel_group = "g", .internal = true});
  EXPECT_EQ(llm.name, "x");
  EXPECT_EQ(llm.description, "y");
  EXPECT_FALSE(llm.parallel_group);
  EXPECT_EQ(llm.parameters->dump(), R"({"properties":{},"required":[],"type":"object"})");

  // Fields without content are left out: a failure with only an error text has neither output nor
  // data.
  EXPECT_EQ(ToolResultToJSON(Failed("e")).dump(), R"({"success":false,"error":"e"})");
  ToolResult full = Succeeded("o", {{"k", 1}});
  full.token_hint = 7;
  EXPECT_EQ(ToolResultToJSON(full).dump(),
            R"({"success":true,"output":"o","data":{"k":1},"token_hint":7})");
  // An empty output and an empty data object are both dropped, leaving just the success flag.
  EXPECT_EQ(ToolResultToJSON(Succeeded("", json::object())).dump(), R"({"success":true})");
  // Here required is written even when false, in contrast to the schema above, which lists only
  // the names of required parameters.
  EXPECT_EQ(ToolDefinitionToJSON({.name = "n", .description = "d", .parameters = {params[1]}})
                .dump(),
            R"({"name":"n","description":"d","parameters":[{"name":"list","type":"array",)"
            R"("description":"l","required":false,"items":{"type":"string"}}]})");
}

}  // namespace
}  // namespace mavrel::tools
