/*
 * Pins the exact output of the node conversions: JSON text, creation time, decoded columns,
 * deletion counts and the bus event. The JSON tests compare whole strings, so a change in member
 * order, escaping or number format fails them. Most cases start from one shared sample node and
 * alter only what they examine. The time test changes the process-wide TZ variable and puts it
 * back before it ends.
 */
#include "src/context/chain_node.h"

#include <chrono>
#include <cstdlib>
#include <ctime>

#include <gtest/gtest.h>

#include "src/base/json.h"

namespace mavrel::context {
namespace {

using std::chrono::milliseconds;
using std::chrono::nanoseconds;
using std::chrono::seconds;
using std::chrono::system_clock;

// Leaves compressed_by and parent_node_id unset, so the plain sample covers the form in which both
// are left out.
Node Sample() {
  Node n;
  n.id = "2f0c8c3e-5d1a-4b7e-9c61-0a3b2c4d5e6f";
  n.chain_id = "9a8b7c6d-1111-4222-8333-444455556666";
  n.sequence = 42;
  n.node_type = "tool_call";
  n.role = "assistant";
  n.content = mavrel::json::Parse(R"({"tool_name":"read_file","arguments":{"path":"a<b>&c","n":3},
                             "call_id":"c1","ratio":0.25,"big":1234567})")
                  .value();
  n.metadata = nlohmann::json::object();
  n.importance_score = 0.5;
  n.created_at = "2025-03-01T08:05:09.042Z";
  return n;
}

TEST(NodeJSON, IsExactWithOptionalMembersLeftOut) {
  EXPECT_EQ(NodeJSONText(Sample()),
            R"({"id":"2f0c8c3e-5d1a-4b7e-9c61-0a3b2c4d5e6f",)"
            R"("chain_id":"9a8b7c6d-1111-4222-8333-444455556666","sequence":42,)"
            R"("node_type":"tool_call","role":"assistant",)"
            R"("content":{"arguments":{"n":3,"path":"a\u003cb\u003e\u0026c"},"big":1234567,)"
            R"("call_id":"c1","ratio":0.25,"tool_name":"read_file"},)"
            R"("metadata":{},"importance_score":0.5,"is_compressed":false,)"
            R"("created_at":"2025-03-01T08:05:09.042Z"})");
}

TEST(NodeJSON, IsExactWithOptionalMembersPresent) {
  Node n = Sample();
  n.content = nlohmann::json::object({{"text", "hi"}});
  n.metadata = nullptr;  // a row whose metadata column was empty
  // A whole double is written without a fraction: 1, not 1.0.
  n.importance_score = 1;
  n.is_compressed = true;
  n.compressed_by = "00000000-0000-4000-8000-0000000000aa";
  n.parent_node_id = "00000000-0000-4000-8000-0000000000bb";
  EXPECT_EQ(NodeJSONText(n),
            R"({"id":"2f0c8c3e-5d1a-4b7e-9c61-0a3b2c4d5e6f",)"
            R"("chain_id":"9a8b7c6d-1111-4222-8333-444455556666","sequence":42,)"
            R"("node_type":"tool_call","role":"assistant","content":{"text":"hi"},)"
            R"("metadata":null,"importance_score":1,"is_compressed":true,)"
            R"("compressed_by":"00000000-0000-4000-8000-0000000000aa",)"
            R"("parent_node_id":"00000000-0000-4000-8000-0000000000bb",)"
            R"("created_at":"2025-03-01T08:05:09.042Z"})");
}

TEST(NodeTime, ThreeMillisecondDigitsInUTCWhateverTheZone) {
  const char* old_tz = std::getenv("TZ");
  // Copied because the setenv below may invalidate the pointer getenv returned; old_tz is
  // afterwards only compared with null.
  const std::string saved = old_tz != nullptr ? old_tz : "";
  // Kolkata is 5:30 ahead of UTC, so formatting in local time would give 13:35:09 instead of
  // 08:05:09.
  setenv("TZ", "Asia/Kolkata", 1);
  tzset();
  const system_clock::time_point base{seconds(1740816309)};  // 2025-03-01T08:05:09Z
  struct Case {
    system_clock::time_point t;
    const char* want;
  };
  // The last case needs rounding down: 1 ms before the epoch belongs to second 59 of the previous
  // day with 999 ms, whereas cutting toward zero would leave second 0 and -1 ms.
  const Case cases[] = {
      {base, "2025-03-01T08:05:09.000Z"},
      {base + milliseconds(42), "2025-03-01T08:05:09.042Z"},
      {base + nanoseconds(999999999), "2025-03-01T08:05:09.999Z"},  // cut, not rounded
      {system_clock::time_point{}, "1970-01-01T00:00:00.000Z"},
      {system_clock::time_point{} - milliseconds(1), "1969-12-31T23:59:59.999Z"},
  };
  for (const Case& c : cases) EXPECT_EQ(FormatNodeTime(c.t), c.want);
  // An unset TZ is removed again, not set to empty, because an empty value selects UTC and not the
  // system's zone.
  if (old_tz != nullptr) {
    setenv("TZ", saved.c_str(), 1);
  } else {
    unsetenv("TZ");
  }
  tzset();
}

TEST(NodeMap, DecodesObjectsWithNumbersAsDoublesAndAnythingElseAsNull) {
  const nlohmann::json m = DecodeNodeMap(R"({"a":1,"b":[2,{"c":3}],"d":"x","e":-4})");
  // Stops the test here, since indexing a const value that is not an object throws.
  ASSERT_TRUE(m.is_object());
  EXPECT_TRUE(m["a"].is_number_float());
  EXPECT_TRUE(m["b"][0].is_number_float());
  EXPECT_TRUE(m["b"][1]["c"].is_number_float());
  EXPECT_EQ(m["e"].get<double>(), -4.0);
  // The last text starts with a valid object; the trailing x must still make the whole text null.
  for (const char* text : {"", "[1]", "null", "\"s\"", "{", "{\"a\":1}x"}) {
    SCOPED_TRACE(text);
    EXPECT_TRUE(DecodeNodeMap(text).is_null());
  }
}

TEST(DeleteChainResultJSON, KeysInOrder) {
  // Eight different values, so two swapped members would show.
  DeleteChainResult r{1, 2, 3, 4, 5, 6, 7, 8};
  EXPECT_EQ(mavrel::json::Marshal(DeleteChainResultToJSON(r)),
            R"({"nodes_deleted":1,"llm_logs_deleted":2,"learning_states_deleted":3,)"
            R"("sensory_entries_deleted":4,"routes_deleted":5,"episodic_memories_detached":6,)"
            R"("cognitive_nodes_detached":7,"persona_versions_detached":8})");
}

TEST(AgentNode, CarriesTheNodeForTheBus) {
  const Node n = Sample();
  const spine::AgentNode a = ToAgentNode(n);
  EXPECT_EQ(a.id, n.id);
  EXPECT_EQ(a.chain_id, n.chain_id);
  EXPECT_EQ(a.sequence, 42);
  EXPECT_EQ(a.content, n.content);
  EXPECT_EQ(a.created_at, n.created_at);
  // Sample has call_id only inside content, so the event's data must expose it at its top level.
  const spine::Event e = spine::AgentNodeBusEvent(a);
  EXPECT_EQ(e.data["call_id"], "c1");
}

}  // namespace
}  // namespace mavrel::context
