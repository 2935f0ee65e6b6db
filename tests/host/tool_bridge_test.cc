// The tool bridge with real plug-in processes: registration, calls through the tool registry,
// ownership between connections and the withdrawal of a connection's tools.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "src/plugins/rpc_tool.h"
#include "src/tools/registry.h"
#include "tests/host/bus_fixture.h"

namespace mavrel::plugins {
namespace {

using nlohmann::json;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// Lets a child process offer tools over the bus and checks what the host's tool registry then
// holds and runs. A peer's tool.register call goes through the server to the RPCRegistry, which
// enters the tools in registry_; a later Execute there travels back to the same peer. The bridge
// needs the server that the base fixture provides, so it is set up after the base and released
// after the base teardown. BuiltinTool stands for the host's own tools, whose names a plug-in must
// not be able to take.
class BuiltinTool : public tools::Tool {
 public:
  explicit BuiltinTool(std::string name) : name_(std::move(name)) {}
  tools::ToolDefinition Definition() const override {
    // This source is what a refused plug-in reads in its answer: the expected text ends with
    // source "in-process".
    return {.name = name_, .description = "built in", .source = tools::kSourceInProcess};
  }
  Outcome Execute(const Context&, const tools::Args&, const tools::ToolContext&) override {
    return {tools::Succeeded("builtin ran"), std::nullopt};
  }

 private:
  std::string name_;
};

class ToolBridgeTest : public testhost::BusFixture {
 protected:
  void SetUp() override {
    BusFixture::SetUp();
    bridge_ = std::make_unique<RPCRegistry>(&registry_);
    // Has to precede the first Start of a test, because the peers' tool.register and
    // tool.unregister calls are answered by these handlers.
    bridge_->RegisterHandlers(server_.get());
  }
  void TearDown() override {
    // The server was given handlers that belong to the bridge, so the bridge stays until the base
    // teardown is over; released earlier, a late call or disconnect could reach a destroyed
    // object.
    BusFixture::TearDown();
    bridge_.reset();
  }
  static json Tool(const std::string& name, json extra = json::object()) {
    json t = {{"name", name}, {"description", "a plug-in tool"}};
    // Keys in extra win over the defaults: Tool("first", {{"description", "new"}}) yields the
    // description "new", not "a plug-in tool".
    t.update(extra);
    return t;
  }
  // Declared before bridge_, which holds a plain pointer to it, so that it is also destroyed after
  // the bridge.
  tools::Registry registry_;
  std::unique_ptr<RPCRegistry> bridge_;
};

TEST_F(ToolBridgeTest, RegisteredToolRunsThroughTheRegistryWithTheWholeContext) {
  auto& p = Start("toolpeer");
  json ans = HostCall(p, "tool.register",
                      {{"tools",
                        {Tool("lookup", {{"parameters",
                                          {{{"name", "q"}, {"type", "string"}, {"required", true}}}},
                                         {"parallel_group", "reads"}})}}});
  EXPECT_EQ(Ok(ans), (json{{"registered", {"lookup"}}}));

  auto tool = registry_.Get("lookup");
  ASSERT_NE(tool, nullptr);
  tools::ToolDefinition def = tool->Definition();
  // The record named no source, so "rpc" was filled in by the host.
  EXPECT_EQ(def.source, "rpc");
  EXPECT_EQ(def.parallel_group, "reads");
  ASSERT_EQ(def.parameters.size(), 1u);
  EXPECT_TRUE(def.parameters[0].required);

  tools::Args args = {{"q", "moon"}};
  // Nearly every field has a value of its own, so one that is dropped or swapped on the way to the
  // plug-in shows up in the comparison below.
  tools::ToolContext tc{.chain_id = "c1", .caller = "brain", .timeout = 20,
                        .working_directory = "/w", .node_id = "n1", .call_id = "call-1",
                        .trace_id = "t1", .tool_format = "json"};
  auto out = registry_.Execute(Context::Background(), "lookup", args, tc);
  ASSERT_FALSE(out.error) << out.error->message();
  ASSERT_TRUE(out.result);
  EXPECT_TRUE(out.result->success);
  EXPECT_EQ(out.result->output, "ran lookup");
  EXPECT_EQ(out.result->data["args"], args);
  // Compares the whole object: a context key too many fails the test just as a missing one does.
  EXPECT_EQ(out.result->data["ctx"],
            (json{{"chain_id", "c1"}, {"caller", "brain"}, {"timeout", 20},
                  {"working_directory", "/w"}, {"node_id", "n1"}, {"call_id", "call-1"},
                  {"trace_id", "t1"}, {"tool_format", "json"}}));
}

TEST_F(ToolBridgeTest, RegistrationEdgeCases) {
  auto& p = Start("toolpeer");
  struct Case {
    const char* what;
    json params;
    std::string want;  // "ok:<registered json>" or "<code>|<message>"
  };
  // The cases share one connection and one registry and run in this order; the checks after the
  // loop rely on the tools that earlier cases left behind.
  const Case cases[] = {
      {"tools missing", json::object(), R"(ok:{"registered":[]})"},
      {"params absent", json(), R"(ok:{"registered":[]})"},
      {"blank source and a padded name", {{"tools", {Tool(" padded ", {{"source", "  "}})}}},
       R"(ok:{"registered":[" padded "]})"},
      {"second record without a name", {{"tools", {Tool("first"), json{{"description", "x"}}}}},
       "VALIDATION_ERROR|VALIDATION_ERROR: tool missing name"},
      {"tools not a list", {{"tools", "x"}}, "VALIDATION_ERROR|VALIDATION_ERROR: decode payload: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    json ans = HostCall(p, "tool.register", c.params);
    if (c.want.starts_with("ok:")) {
      EXPECT_EQ(Ok(ans).dump(), c.want.substr(3));
    } else {
      // Only the beginning is compared, because the wanted text of the decode case stops at
      // "decode payload: " and leaves the detail after it open.
      EXPECT_THAT(Err(ans), StartsWith(c.want));
    }
  }
  // The padded name is kept with its spaces, whereas the blank source counts as none and becomes
  // "rpc".
  ASSERT_NE(registry_.Get(" padded "), nullptr);
  EXPECT_EQ(registry_.Get(" padded ")->Definition().source, "rpc");
  // The record before the failing one stays registered and owned.
  EXPECT_NE(registry_.Get("first"), nullptr);
  // An owner is recorded as the ID of the connection, not as the plug-in's ID.
  EXPECT_EQ(bridge_->Owner("first"), p.conn->ID());
  // Registering again replaces the connection's own tool.
  EXPECT_EQ(Ok(HostCall(p, "tool.register",
                        {{"tools", {Tool("first", {{"description", "new"}, {"source", "x"}})}}})),
            (json{{"registered", {"first"}}}));
  EXPECT_EQ(registry_.Get("first")->Definition().description, "new");
}

TEST_F(ToolBridgeTest, OwnershipBetweenConnectionsAndDisconnect) {
  auto& a = Start("peer-a");
  auto& b = Start("peer-b");
  EXPECT_EQ(Ok(HostCall(a, "tool.register", {{"tools", {Tool("shared")}}})),
            (json{{"registered", {"shared"}}}));
  // The refusal depends on who asks: the connection that owns a name may register it again, as the
  // edge cases show, but another one may not.
  EXPECT_EQ(Err(HostCall(b, "tool.register", {{"tools", {Tool("shared")}}})),
            "VALIDATION_ERROR|VALIDATION_ERROR: tool already registered by another connection");
  // b cannot withdraw a's tool; the answer is still {}.
  EXPECT_EQ(Ok(HostCall(b, "tool.unregister", {{"names", {"shared"}}})), json::object());
  EXPECT_NE(registry_.Get("shared"), nullptr);

  Stop(a);
  // The withdrawal follows from the disconnect and may not be finished when Stop returns, so the
  // registry is polled.
  ASSERT_TRUE(WaitFor([&] { return registry_.Get("shared") == nullptr; }));
  // An empty string means that nobody owns the name, which is what lets b register it next.
  EXPECT_EQ(bridge_->Owner("shared"), "");
  EXPECT_EQ(Ok(HostCall(b, "tool.register", {{"tools", {Tool("shared")}}})),
            (json{{"registered", {"shared"}}}));
  // The unknown name "never" is passed over without an error and does not keep "shared" from being
  // withdrawn.
  EXPECT_EQ(Ok(HostCall(b, "tool.unregister", {{"names", {"shared", "never"}}})), json::object());
  EXPECT_EQ(registry_.Get("shared"), nullptr);
}

TEST_F(ToolBridgeTest, BuiltinNamesCanNeitherBeTakenNorWithdrawn) {
  ASSERT_TRUE(registry_.Register(std::make_shared<BuiltinTool>("read_file")));
  auto& p = Start("toolpeer");
  // Claiming the built-in tool's own source does not help either: the answer is the same for an
  // empty, an equal and a different source.
  for (const char* source : {"", "in-process", "mcp"}) {
    SCOPED_TRACE(source);
    json ans = HostCall(p, "tool.register", {{"tools", {Tool("read_file", {{"source", source}})}}});
    EXPECT_EQ(Err(ans),
              "VALIDATION_ERROR|VALIDATION_ERROR: tool read_file is already registered by "
              "source \"in-process\"");
  }
  // The answer is {} although nothing was withdrawn, so only the lookup afterwards, with its
  // "built in" description, proves that the original tool is still there.
  EXPECT_EQ(Ok(HostCall(p, "tool.unregister", {{"names", {"read_file"}}})), json::object());
  auto tool = registry_.Get("read_file");
  ASSERT_NE(tool, nullptr);
  EXPECT_EQ(tool->Definition().description, "built in");
}

// The peer answers an execution with whatever the "reply" argument holds, so each case chooses the
// raw result that the proxy has to decode.
TEST_F(ToolBridgeTest, ReplyThatDoesNotDecodeFailsTheCall) {
  auto& p = Start("toolpeer");
  Ok(HostCall(p, "tool.register", {{"tools", {Tool("odd")}}}));
  struct Case {
    const char* what;
    json reply;
    bool success;
    std::string error_prefix;  // empty: no error text and no error
  };
  // One field of the wrong type spoils the whole reply: a token hint of 1.5 turns "success": true
  // into a failure. An empty object does decode, and its missing success flag counts as false.
  const Case cases[] = {
      {"text success", {{"success", "yes"}}, false, "decode payload: "},
      {"fractional token hint", {{"success", true}, {"token_hint", 1.5}}, false, "decode payload: "},
      {"a proper result", {{"success", true}, {"output", "fine"}, {"token_hint", 7}}, true, ""},
      {"an empty result", json::object(), false, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    tools::Args args = {{"reply", c.reply}};
    auto out = registry_.Execute(Context::Background(), "odd", args, {.timeout = 20});
    // A result is present even when decoding failed; the error text then stands both in out.error
    // and in the result.
    ASSERT_TRUE(out.result);
    EXPECT_EQ(out.result->success, c.success);
    if (c.error_prefix.empty()) {
      EXPECT_FALSE(out.error);
    } else {
      ASSERT_TRUE(out.error);
      EXPECT_THAT(out.error->message(), StartsWith(c.error_prefix));
      EXPECT_THAT(out.result->error, StartsWith(c.error_prefix));
    }
  }
  // A call after the connection ended fails with the closed connection's text.
  Stop(p);
  // Built by hand on the ended connection, because the registry withdraws a connection's tools
  // when it goes and could not be relied on to still find "odd".
  RPCToolProxy stale(peers_.back().conn, {.name = "odd"});
  auto out = stale.Execute(Context::Background(), {}, {});
  ASSERT_TRUE(out.error);
  EXPECT_THAT(out.result->error, HasSubstr("connection closed"));
}

TEST_F(ToolBridgeTest, WithoutToolRegistryTheSubjectsAreUnavailable) {
  RPCRegistry none(nullptr);
  // The missing registry is reported before the connection or the payload matters, so a null
  // connection and an empty envelope are enough here.
  auto r = none.HandleRegister(nullptr, pluginbus::Envelope{});
  ASSERT_FALSE(r);
  const auto* e = pluginbus::AsEnvelopeError(r.error());
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(e->code, "PLUGIN_UNAVAILABLE");
  EXPECT_EQ(e->message, "tool registry unavailable");
  // Marked retryable, unlike a mistake in the request itself, so a caller may try the same
  // registration again.
  EXPECT_TRUE(e->retryable);
}

}  // namespace
}  // namespace mavrel::plugins
