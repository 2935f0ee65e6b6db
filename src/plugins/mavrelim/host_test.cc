/*
 * Exercises InProcessHost through its public methods, mostly with tables of cases run in order
 * against one host. The HostTest cases use a Runtime with a database, chains, routing table,
 * spawner and perception, built afresh for each test and repeated for each database engine. Event
 * publishing and subscription need none of that and run against a bus that only records. Tool and
 * skill calls end in lambdas that store their arguments, so the tests see exactly what the host
 * passed on.
 */
#include <gtest/gtest.h>

#include <map>
#include <mutex>
#include <vector>

#include "src/base/utf8.h"
#include "src/base/uuid.h"
#include "src/plugins/mavrelim/plugin.h"
#include "src/plugins/mavrelim/test_support.h"

namespace mavrel::plugins::mavrelim {
namespace {

using nlohmann::json;
using testing::Runtime;

// The routing table with Set refused, to show what happens to a chain whose key cannot be bound.
class RefusingRoutingTable : public spine::RoutingTable {
 public:
  explicit RefusingRoutingTable(spine::RoutingTable* inner) : inner_(inner) {}
  Status Del(const Context& ctx, const std::string& key) override { return inner_->Del(ctx, key); }
  Result<std::optional<std::string>> Get(const Context& ctx, const std::string& key) override {
    return inner_->Get(ctx, key);
  }
  Result<std::map<std::string, std::string>> List(const Context& ctx) override {
    return inner_->List(ctx);
  }
  // Only binding fails. Get still reaches the real table, so the host finds the key free, spawns a
  // chain and then meets this error.
  Status Set(const Context&, const std::string&, const std::string&) override {
    return Fail("routing table is read-only");
  }

 private:
  spine::RoutingTable* inner_;
};

// The parameter is the database engine; the Runtime is new for each test, so bindings and chains
// from one test do not reach the next.
class HostTest : public ::testing::TestWithParam<db::Engine> {
 protected:
  void SetUp() override {
    rt_ = std::make_unique<Runtime>(GetParam());
    // A fatal failure in SetUp keeps the test body from running, so the tests can use the runtime
    // without checking it again.
    ASSERT_NE(rt_->database, nullptr);
    ASSERT_FALSE(rt_->main_id.empty());
  }

  // The host is built directly in the caller's variable, so it need not be movable. It has no
  // perception manager until a test calls SetPerception.
  InProcessHost NewHost(InProcessRuntimeCapabilities caps = {}) {
    return InProcessHost(rt_->chains.get(), rt_->routing.get(), rt_->spawner.get(), rt_->bus.get(),
                         std::move(caps), logging::Logger());
  }

  // Spawns through the spawner itself, past the host, so the chain has no routing key until the
  // test binds one.
  std::string Child(const std::string& purpose) {
    auto id = rt_->spawner->SpawnChildChain(ctx_, rt_->main_id, purpose);
    EXPECT_TRUE(id);
    return id ? *id : "";
  }

  // Gives an empty optional for an unbound key. A failed read gives the same but also marks the
  // test as failed.
  std::optional<std::string> Bound(const std::string& key) {
    auto got = rt_->routing->Get(ctx_, key);
    EXPECT_TRUE(got);
    return got ? *got : std::nullopt;
  }

  Context ctx_;
  std::unique_ptr<Runtime> rt_;
};

// Covers what a key can lead to: a live child, the main chain, a chain that does not exist, or
// nothing.
TEST_P(HostTest, CreateChildChainByKey) {
  auto host = NewHost();
  const std::string live = Child("live purpose");
  ASSERT_TRUE(rt_->routing->Set(ctx_, "k-live", live));
  ASSERT_TRUE(rt_->routing->Set(ctx_, "k-main", rt_->main_id));
  // A fresh id that no chain has, which leads the host to its "not found" branch.
  ASSERT_TRUE(rt_->routing->Set(ctx_, "k-gone", NewUUID()));
  // A second key bound to the main chain is needed because the case for "k-main" rebinds that one
  // to a new child.
  ASSERT_TRUE(rt_->routing->Set(ctx_, "k-main2", rt_->main_id));

  struct Case {
    std::string name, purpose, key;
    std::string want_error;  // empty: success
    bool created = false;
    bool same_as_live = false;
  };
  const Case cases[] = {
      {"live child kept even with a purpose", "other", " k-live ", "", false, true},
      {"main chain key replaced", "p main", "k-main", "", true},
      {"missing chain key replaced", "p gone", "k-gone", "", true},
      {"stale key without purpose", "  ", "k-main2", "mavrel-im: child chain purpose is required"},
      {"unbound child", "p free", "", "", true},
      {"nothing at all", "", "", "mavrel-im: child chain purpose is required"},
  };
  for (const auto& c : cases) {
    // The counter runs on through the whole test, so each case compares against its value just
    // before the call.
    int before = rt_->spawner->spawned.load();
    auto got = host.CreateChildChain(ctx_, c.purpose, c.key);
    if (!c.want_error.empty()) {
      ASSERT_FALSE(got) << c.name;
      EXPECT_EQ(got.error().message(), c.want_error) << c.name;
      // A rejected call must not have spawned anything.
      EXPECT_EQ(rt_->spawner->spawned.load(), before) << c.name;
      continue;
    }
    ASSERT_TRUE(got) << c.name << ": " << got.error().message();
    EXPECT_EQ(got->created, c.created) << c.name;
    EXPECT_EQ(got->routing_key, std::string(utf8::TrimSpace(c.key))) << c.name;
    EXPECT_EQ(rt_->spawner->spawned.load(), before + (c.created ? 1 : 0)) << c.name;
    if (c.same_as_live) {
      EXPECT_EQ(got->chain_id, live) << c.name;
      // The case passes "other", yet the stored purpose comes back: an existing child is not
      // renamed.
      EXPECT_EQ(got->purpose, "live purpose") << c.name;
    } else {
      EXPECT_EQ(got->purpose, c.purpose) << c.name;
    }
    // Holds for kept and for replaced bindings alike: afterwards the trimmed key leads to the
    // returned chain. The case without a key has nothing to look up.
    if (!c.key.empty()) {
      EXPECT_EQ(Bound(std::string(utf8::TrimSpace(c.key))), got->chain_id) << c.name;
    }
  }
  // The stale key without a purpose is gone all the same.
  EXPECT_EQ(Bound("k-main2"), std::nullopt);

  // With every pointer null the call must fail on the host's first check, before any of them is
  // used.
  InProcessHost none(nullptr, nullptr, nullptr, nullptr, {}, logging::Logger());
  EXPECT_EQ(none.CreateChildChain(ctx_, "p", "k").error().message(),
            "mavrel-im: child-chain runtime is unavailable");
}

// Covers the cleanup after a spawn that succeeded and a bind that did not: the caller gets the
// table's error, and the new chain remains as an archived record.
TEST_P(HostTest, KeyThatCannotBeBoundArchivesTheNewChain) {
  RefusingRoutingTable refusing(rt_->routing.get());
  InProcessHost host(rt_->chains.get(), &refusing, rt_->spawner.get(), rt_->bus.get(), {},
                     logging::Logger());
  auto got = host.CreateChildChain(ctx_, "p", "k");
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().message(), "routing table is read-only");
  auto children = rt_->chains->ListChildChains(ctx_, rt_->main_id);
  ASSERT_TRUE(children);
  // The test starts with no children, so the single one found is the chain that the failed call
  // spawned.
  ASSERT_EQ(children->size(), 1u);
  EXPECT_EQ((*children)[0].status, "archived");
}

// One recorded call to either capability. The name stays empty for the skill manager, which is not
// given one.
struct ExecutorCall {
  std::string name;
  json args;
  tools::ToolContext tc;
};

// Checks that action, names and key are normalised before the skill manager sees them, and that
// the call lands on the right chain.
TEST_P(HostTest, MutateSkill) {
  std::vector<ExecutorCall> calls;
  auto host = NewHost({.skill_manager = [&](const Context&, const json& args,
                                            const tools::ToolContext& tc) -> Result<tools::ToolResult> {
    calls.push_back({"", args, tc});
    return tools::Succeeded("ok");
  }});
  struct Case {
    std::string name, action, names, key;
    std::string want_error;
    std::string want_action, want_names;
    std::string chain_key;  // routing key whose chain receives the call; "" for the main chain
  };
  // The error cases leave out the trailing members, which are then empty texts and are not looked
  // at.
  const Case cases[] = {
      {"any case and spaces", "  Activate ", " web ", "", "", "activate", "web", ""},
      {"key gets the prefix", "deactivate", "web", "conv1", "", "deactivate", "web", "mavrel-im:conv1"},
      {"prefixed key unchanged", "activate", "a,b", "mavrel-im:conv2", "", "activate", "a,b",
       "mavrel-im:conv2"},
      {"unknown action", " Enable ", "web", "", "mavrel-im: unsupported skill action \"enable\""},
      {"blank names", "activate", "   ", "", "mavrel-im: skill name is required"},
  };
  for (const auto& c : cases) {
    // Cleared for each case, so that the checks for one call or none concern this case alone.
    calls.clear();
    auto got = host.MutateSkill(ctx_, c.action, c.names, c.key);
    if (!c.want_error.empty()) {
      ASSERT_FALSE(got) << c.name;
      EXPECT_EQ(got.error().message(), c.want_error) << c.name;
      EXPECT_TRUE(calls.empty()) << c.name;
      continue;
    }
    ASSERT_TRUE(got) << c.name << ": " << got.error().message();
    ASSERT_EQ(calls.size(), 1u) << c.name;
    EXPECT_EQ(calls[0].args, (json{{"action", c.want_action}, {"names", c.want_names}})) << c.name;
    EXPECT_EQ(calls[0].tc.caller, "plugin:mavrel-im") << c.name;
    EXPECT_EQ(calls[0].tc.timeout, 30) << c.name;
    // The host binds the key during the call, so the expected chain can only be looked up now. The
    // "?" makes a missing binding show up as a mismatch.
    std::string want_chain = c.chain_key.empty() ? rt_->main_id : Bound(c.chain_key).value_or("?");
    EXPECT_EQ(calls[0].tc.chain_id, want_chain) << c.name;
  }
  // The child for "conv1" did not exist before, so its purpose was built from the skill name
  // "web".
  auto child = rt_->chains->GetChain(ctx_, *Bound("mavrel-im:conv1"));
  ASSERT_TRUE(child);
  EXPECT_EQ(child->purpose, "Mavrel IM skill web");

  auto none = NewHost();
  EXPECT_EQ(none.MutateSkill(ctx_, "activate", "web", "").error().message(),
            "mavrel-im: skill runtime is unavailable");
}

// Checks the defaults and overrides in the tool context, with an executor that reports failure
// each time.
TEST_P(HostTest, ExecuteTool) {
  std::vector<ExecutorCall> calls;
  auto host = NewHost({.tool_executor = [&](const Context&, const std::string& name, const json& args,
                                            const tools::ToolContext& tc) -> Result<tools::ToolResult> {
    calls.push_back({name, args, tc});
    return tools::Failed("tool said no");
  }});
  struct Case {
    std::string name, tool, chain;
    std::string want_error, want_chain;
  };
  // The word "main" in the last column stands for the main chain's id, which is known only once
  // the runtime exists.
  const Case cases[] = {
      {"main chain by default", " t1 ", "  ", "", "main"},
      {"given chain kept", "t2", "c-given", "", "c-given"},
      {"blank name", "  ", "", "mavrel-im: tool name is required", ""},
  };
  for (const auto& c : cases) {
    calls.clear();
    // The caller given here must be replaced by the host, while node_id must arrive untouched.
    auto got = host.ExecuteTool(ctx_, c.tool, json{{"x", 1}},
                                {.chain_id = c.chain, .caller = "someone", .node_id = "n"});
    if (!c.want_error.empty()) {
      ASSERT_FALSE(got) << c.name;
      EXPECT_EQ(got.error().message(), c.want_error) << c.name;
      continue;
    }
    ASSERT_TRUE(got) << c.name;
    EXPECT_FALSE(got->success) << c.name;  // a tool's failure is a result, not an error
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].name, std::string(utf8::TrimSpace(c.tool))) << c.name;
    EXPECT_EQ(calls[0].tc.chain_id, c.want_chain == "main" ? rt_->main_id : c.want_chain) << c.name;
    EXPECT_EQ(calls[0].tc.caller, "plugin:mavrel-im") << c.name;
    EXPECT_EQ(calls[0].tc.node_id, "n") << c.name;
  }
  EXPECT_EQ(NewHost().ExecuteTool(ctx_, "t", json::object(), {}).error().message(),
            "mavrel-im: tool runtime is unavailable");
}

// A bus that records what it is asked.
class RecordingBus : public spine::EventBus {
 public:
  Status Publish(const Context&, spine::Event event) override {
    std::lock_guard l(mu);
    published.push_back(std::move(event));
    return OK();
  }
  Status Start(const Context&) override { return OK(); }
  Status Stop(const Context&) override { return OK(); }
  // The handler is discarded, so no event is ever delivered. The returned function notes its
  // pattern when called, which shows whether and how often the host unsubscribed. It captures
  // this, so the bus must outlive it.
  spine::UnsubscribeFunc Subscribe(std::string pattern, spine::Handler) override {
    std::lock_guard l(mu);
    patterns.push_back(pattern);
    return [this, pattern] {
      std::lock_guard l(mu);
      unsubscribed.push_back(pattern);
    };
  }
  std::mutex mu;
  std::vector<spine::Event> published;
  std::vector<std::string> patterns, unsubscribed;
};

// Needs no database: the event methods use only the bus, so the other pointers can be null.
TEST(HostEventsTest, PublishNamespaceAndSubscriptions) {
  RecordingBus bus;
  InProcessHost host(nullptr, nullptr, nullptr, &bus, {}, logging::Logger());
  Context ctx;
  struct PublishCase {
    std::string type, want_error;
  };
  const PublishCase publishes[] = {
      {"  mavrel_im.chain.bound ", ""},
      {"mavrel_im.", ""},
      {"other.event", "mavrel-im: event type must use mavrel_im namespace: \"other.event\""},
      {"mavrel-im.x", "mavrel-im: event type must use mavrel_im namespace: \"mavrel-im.x\""},
  };
  for (const auto& c : publishes) {
    Status st = host.PublishEvent(ctx, c.type, json{{"a", 1}});
    EXPECT_EQ(st.has_value(), c.want_error.empty()) << c.type;
    if (!st) {
      EXPECT_EQ(st.error().message(), c.want_error);
    }
  }
  // Two of the four types reach the bus; the refused ones must not be published at all.
  ASSERT_EQ(bus.published.size(), 2u);
  EXPECT_EQ(bus.published[0].type, "mavrel_im.chain.bound");
  EXPECT_EQ(bus.published[0].source, "mavrel-im");

  struct SubCase {
    std::string pattern, want_pattern, want_id;
  };
  // The expected ids count up from 1, so they depend on the order of the cases and on a single
  // host for all of them.
  const SubCase subs[] = {
      {"", "agent.*", "mavrel-im-agent-1"},
      {" * ", "agent.*", "mavrel-im-agent-2"},
      {"agent.chain.x", "agent.chain.x", "mavrel-im-agent-3"},
      {"chain.node.appended", "agent.chain.node.appended", "mavrel-im-agent-4"},
  };
  for (const auto& c : subs) {
    auto id = host.SubscribeAgentEvents(ctx, c.pattern, [](const Context&, const spine::Event&) {
      return OK();
    });
    ASSERT_TRUE(id) << c.pattern;
    EXPECT_EQ(*id, c.want_id);
    EXPECT_EQ(bus.patterns.back(), c.want_pattern);
  }
  EXPECT_EQ(host.SubscribeAgentEvents(ctx, "x", nullptr).error().message(),
            "mavrel-im: event handler is required");
  // The id belongs to the " * " case, recorded as "agent.*". Repeating it or naming an unknown id
  // does nothing, so exactly one entry is expected.
  host.UnsubscribeAgentEvents(ctx, "mavrel-im-agent-2");
  host.UnsubscribeAgentEvents(ctx, "mavrel-im-agent-2");
  host.UnsubscribeAgentEvents(ctx, "no-such-id");
  EXPECT_EQ(bus.unsubscribed, std::vector<std::string>{"agent.*"});

  InProcessHost no_bus(nullptr, nullptr, nullptr, nullptr, {}, logging::Logger());
  EXPECT_EQ(no_bus.PublishEvent(ctx, "mavrel_im.x", json::object()).error().message(),
            "mavrel-im: event bus is unavailable");
  EXPECT_EQ(no_bus.SubscribeAgentEvents(ctx, "", [](const Context&, const spine::Event&) {
                    return OK();
                  }).error().message(),
            "mavrel-im: event bus is unavailable");
}

// Checks that a message cannot pass as coming from another platform, whether it is emitted plainly
// or routed to a chain.
TEST_P(HostTest, PerceptionCarriesThePlatformWhateverItWasBuiltWith) {
  auto host = NewHost();
  perception::IncomingMessage m;
  m.platform = "impostor";
  m.platform_user_id = "1";
  m.platform_chat_id = "c";
  m.message_uid = "u1";
  m.visible_payload = json{{"platform", "impostor"}, {"source", "impostor"}, {"text", "hi"}};
  // The host works on its own copy of the message, so m still says "impostor" for the calls that
  // follow.
  EXPECT_EQ(host.EmitPerception(ctx_, m).error().message(),
            "mavrel-im: perception manager is unavailable");
  host.SetPerception(rt_->perception.get());
  ASSERT_TRUE(host.EmitPerception(ctx_, m));
  m.message_uid = "u2";
  EXPECT_EQ(host.RoutePerception(ctx_, m, "  ").error().message(),
            "mavrel-im: target chain id is required");
  ASSERT_TRUE(host.RoutePerception(ctx_, m, " chain-1 "));
  // The message without a target arrives on the main side, the one given a chain on the routed
  // side; both must carry the forced platform.
  auto main = rt_->Main();
  auto routed = rt_->Routed();
  ASSERT_EQ(main.size(), 1u);
  ASSERT_EQ(routed.size(), 1u);
  for (const auto& got : {main[0], routed[0]}) {
    EXPECT_EQ(got.platform, "mavrel-im");
    EXPECT_EQ(got.visible_payload["platform"], "mavrel-im");
    EXPECT_EQ(got.visible_payload["source"], "mavrel-im");
  }
  // The target " chain-1 " was trimmed on its way into the hint, which m itself did not have.
  EXPECT_EQ(routed[0].routing_hint->target_chain_id, "chain-1");
}

// Runs each HostTest case once per engine, with the engine's name as the suffix in the test's
// name.
INSTANTIATE_TEST_SUITE_P(Engines, HostTest, ::testing::ValuesIn(db::testing::Engines()),
                         [](const auto& info) { return db::testing::EngineName(info); });

}  // namespace
}  // namespace mavrel::plugins::mavrelim
