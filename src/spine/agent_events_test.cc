/*
 * Checks how hook events and chain nodes are turned into bus events, through the publishing
 * functions and a bus that just stores what it gets. The tests with a bus make a fresh one for
 * each record, publish once, and compare the stored event with the expected values. A further test
 * passes a null bus and expects success from both publishers.
 */
#include "src/spine/agent_events.h"

#include <chrono>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "src/base/gofmt.h"

namespace mavrel::spine {
namespace {

using nlohmann::json;

// Keeps what is published, as the publisher handed it over.
class RecordingBus : public EventBus {
 public:
  // Adds no id or time of its own, so a test sees event_id exactly as the builder left it.
  Status Publish(const Context&, Event event) override {
    events.push_back(std::move(event));
    return OK();
  }
  Status Start(const Context&) override { return OK(); }
  Status Stop(const Context&) override { return OK(); }
  UnsubscribeFunc Subscribe(std::string, Handler) override { return [] {}; }

  std::vector<Event> events;
};

TEST(AgentHookEventTest, TypeAndName) {
  struct Case {
    std::string name;
    std::string type;  // empty: nothing published
  };
  // U+3000 and U+00A0 in the fifth case are spaces outside ASCII, so trimming must know Unicode.
  // "agent" lacks the dot and still gets the prefix, while "agent." already begins with the whole
  // prefix and stays as it is.
  const Case cases[] = {
      {"tool.pre_execute", "agent.tool.pre_execute"},
      {"agent.tool.pre_execute", "agent.tool.pre_execute"},
      {"  tool.pre_execute \t", "agent.tool.pre_execute"},
      {" agent.x ", "agent.x"},
      {"\u3000lifecycle.startup.pre\u00a0", "agent.lifecycle.startup.pre"},
      {"agent", "agent.agent"},
      {"agent.", "agent."},
      {"", ""},
      {" \t\n ", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RecordingBus bus;
    AgentHookEvent ev;
    ev.name = c.name;
    ev.phase = "before";
    EXPECT_TRUE(PublishAgentHookEvent(&bus, Context::Background(), ev));
    if (c.type.empty()) {
      EXPECT_TRUE(bus.events.empty());
      continue;
    }
    ASSERT_EQ(bus.events.size(), 1u);
    EXPECT_EQ(bus.events[0].type, c.type);
    EXPECT_EQ(bus.events[0].data["name"], c.name);  // untrimmed
  }
}

TEST(AgentHookEventTest, DataCarriesEveryField) {
  RecordingBus bus;
  AgentHookEvent ev;
  ev.name = "tool.post_execute";
  ev.phase = "after";
  ev.payload = {{"tool", "shell"}, {"args", {{"cmd", "ls"}}}, {"n", 3}};
  ev.chain_id = "6f1c2d7e-0000-4000-8000-000000000001";
  ev.trace_id = "";
  // Constructing from nanoseconds compiles only where the system clock's own duration can hold
  // them without loss.
  ev.time = std::chrono::system_clock::time_point(std::chrono::nanoseconds(1700000000'250000000));
  ASSERT_TRUE(PublishAgentHookEvent(&bus, Context::Background(), ev));
  ASSERT_EQ(bus.events.size(), 1u);
  const Event& got = bus.events[0];
  EXPECT_EQ(got.source, "hook");
  EXPECT_TRUE(got.event_id.empty());  // the bus fills it
  // The expected time comes from the same formatter, so the check holds in any time zone.
  EXPECT_EQ(got.data, (json{
                          {"name", "tool.post_execute"},
                          {"phase", "after"},
                          {"chain_id", "6f1c2d7e-0000-4000-8000-000000000001"},
                          {"trace_id", ""},
                          {"time", gofmt::FormatRFC3339Nano(ev.time, /*utc=*/false)},
                          {"payload", ev.payload},
                      }));
}

TEST(AgentHookEventTest, NoBusPublishesNothing) {
  AgentHookEvent ev;
  // A name that is not empty leaves the null bus as the only reason to publish nothing.
  ev.name = "x";
  EXPECT_TRUE(PublishAgentHookEvent(nullptr, Context::Background(), ev));
  AgentNode node;
  EXPECT_TRUE(PublishAgentNodeEvent(nullptr, Context::Background(), node));
}

TEST(AgentNodeEventTest, NineKeysAndCallIdOfAnyKind) {
  struct Case {
    std::string label;
    json content;
    bool has_call_id;
  };
  const std::vector<Case> cases = {
      {"none", json{{"text", "hi"}}, false},
      {"text", json{{"call_id", "call_1"}}, true},
      {"number", json{{"call_id", 12}}, true},
      {"empty text", json{{"call_id", ""}}, true},
      {"null", json{{"call_id", nullptr}}, true},
      {"object", json{{"call_id", {{"a", 1}}}}, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    RecordingBus bus;
    AgentNode node;
    node.id = "0b3a7b9e-5a4f-4c3e-9d7f-2a1b3c4d5e6f";
    node.chain_id = "6f1c2d7e-0000-4000-8000-000000000001";
    // This is 2^53 + 1; a trip through a double would turn it into 9007199254740992.
    node.sequence = 9007199254740993;  // beyond a double's exact range
    node.node_type = "tool_call";
    node.role = "assistant";
    node.content = c.content;
    node.metadata = {{"k", "v"}};
    node.importance_score = 0.75;
    node.created_at = "2024-01-02T03:04:05.123456789+08:00";
    ASSERT_TRUE(PublishAgentNodeEvent(&bus, Context::Background(), node));
    ASSERT_EQ(bus.events.size(), 1u);
    const Event& got = bus.events[0];
    EXPECT_EQ(got.type, "agent.chain.node.appended");
    EXPECT_EQ(got.source, "chain");
    json want = {
        {"chain_id", node.chain_id},
        {"node_id", node.id},
        {"sequence", node.sequence},
        {"node_type", "tool_call"},
        {"role", "assistant"},
        {"content", c.content},
        {"metadata", node.metadata},
        {"importance_score", 0.75},
        {"created_at", node.created_at},
    };
    // The content is const here, and operator[] on a const object needs the key to exist, hence
    // the guard.
    if (c.has_call_id) want["call_id"] = c.content["call_id"];
    EXPECT_EQ(got.data, want);
    EXPECT_EQ(got.data.size(), c.has_call_id ? 10u : 9u);
    // The comparison above converts an integer to double when the other side is a float, so it
    // could pass for a rounded sequence. These two checks demand an integer with its exact value.
    EXPECT_TRUE(got.data["sequence"].is_number_integer());
    EXPECT_EQ(got.data["sequence"].get<int64_t>(), 9007199254740993);
  }
}

}  // namespace
}  // namespace mavrel::spine
