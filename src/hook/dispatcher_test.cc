/*
 * Pins down what the dispatcher does around its handlers: publishing and time stamping, order and
 * early stop, errors, cancellation, registration and removal, re-entry from a handler, and
 * asynchronous after-hooks. Hooks built by Recording append their ids to a vector that shows which
 * ran and in which order, and LogCapture reads back the log records. The logger settings that
 * LogCapture changes belong to the whole process, so its destructor sets them again for the tests
 * that follow.
 */
#include "src/hook/dispatcher.h"

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "src/base/clock.h"
#include "src/logging/logging.h"

namespace mavrel::hook {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using nlohmann::json;

// Captures the records of the process logger at DEBUG for the life of the fixture.
class LogCapture {
 public:
  LogCapture() {
    logging::Configure("text", "debug");
    // The sink holds `this`, which is why the destructor clears it before the records go away.
    logging::TEST_SetSink([this](std::string_view r) {
      // Records can come from the dispatcher's background tasks as well as from the test thread.
      std::lock_guard lock(mu_);
      records_.emplace_back(r);
    });
  }
  ~LogCapture() {
    logging::TEST_SetSink(nullptr);
    logging::Configure("text", "info");
  }
  std::vector<std::string> With(std::string_view needle) const {
    std::lock_guard lock(mu_);
    std::vector<std::string> out;
    for (const auto& r : records_) {
      if (r.find(needle) != std::string::npos) out.push_back(r);
    }
    return out;
  }

 private:
  mutable std::mutex mu_;
  std::vector<std::string> records_;
};

// An inline spec that records its id in `order` and returns `decision`.
HookSpec Recording(std::string id, std::string pattern, int priority,
                   std::vector<std::string>* order, Decision decision = AllowDecision()) {
  // The handler type is left at its default, and `order` is kept as a pointer, so the vector must
  // live for as long as events are emitted.
  HookSpec s;
  s.id = id;
  s.event_pattern = std::move(pattern);
  s.priority = priority;
  s.handler.inline_handler = [id, order, decision](const Context&, const Event&) {
    order->push_back(id);
    return decision;
  };
  return s;
}

Event Before(std::string name) { return Event{.name = std::move(name), .phase = Phase::kBefore}; }

TEST(Dispatcher, NoSpecAllowsSilentlyButPublishes) {
  LogCapture logs;
  SimulatedClock clock;
  Dispatcher d({.clock = &clock});
  std::vector<Event> published;
  d.SetEventPublisher([&](const Context&, const Event& e) {
    published.push_back(e);
    return OK();
  });
  Decision r = d.EmitBefore(Context::Background(), Before("tool.pre_execute"));
  EXPECT_EQ(r.action, Action::kAllow);
  // No spec is registered, yet both emissions reach the publisher, since publishing precedes the
  // selection.
  d.EmitAfter(Context::Background(), Event{.name = "tool.post_execute", .phase = Phase::kAfter});
  ASSERT_EQ(published.size(), 2u);
  EXPECT_EQ(published[0].name, "tool.pre_execute");
  EXPECT_EQ(published[0].time, clock.Now());  // a zero time is set before publishing
  EXPECT_EQ(published[1].phase, Phase::kAfter);
  // With nothing selected, EmitBefore returns before it logs a decision.
  EXPECT_TRUE(logs.With("hook.decision").empty());
}

TEST(Dispatcher, PublishesEveryEmissionAndLogsPublisherFailure) {
  LogCapture logs;
  Dispatcher d;
  int calls = 0;
  d.SetEventPublisher([&](const Context&, const Event&) -> Status {
    ++calls;
    return Fail("bus down");
  });
  std::vector<std::string> order;
  d.Register(Recording("a", "x.*", 100, &order));
  const auto t = std::chrono::system_clock::time_point(std::chrono::seconds(42));
  Event e = Before("x.y");
  e.time = t;
  EXPECT_EQ(d.EmitBefore(Context::Background(), e).action, Action::kAllow);
  d.EmitAfter(Context::Background(), Event{.name = "x.z", .phase = Phase::kAfter});
  // One call for each emission; both fail, and the hook runs both times all the same.
  EXPECT_EQ(calls, 2);
  EXPECT_THAT(order, ElementsAre("a", "a"));
  auto warns = logs.With("hook.event_publish_failed");
  ASSERT_EQ(warns.size(), 2u);
  EXPECT_THAT(warns[0], HasSubstr("bus down"));
  EXPECT_THAT(warns[0], HasSubstr("x.y"));
  // Two emissions but one record: only EmitBefore logs a decision.
  EXPECT_EQ(logs.With("hook.decision").size(), 1u);
}

TEST(Dispatcher, PriorityOrderGlobalBeforeLocal) {
  Dispatcher d;
  std::vector<std::string> order;
  // The locals are registered first to show that this does not matter: at priority 100 the global
  // spec still comes first, as the lists are joined global before local and sorted stably. The
  // pattern "*" matches "e" too, while "other" waits for "f" and stays out despite its priority of
  // 1.
  d.Register(Recording("local100", "e", 100, &order));
  d.Register(Recording("local5", "e", 5, &order));
  d.ReplaceGlobalSpecs({Recording("global100", "e", 100, &order),
                        Recording("global200", "*", 200, &order),
                        Recording("other", "f", 1, &order)});
  d.EmitBefore(Context::Background(), Before("e"));
  EXPECT_THAT(order, ElementsAre("local5", "global100", "local100", "global200"));
}

TEST(Dispatcher, FirstDenyStopsLaterHooks) {
  Dispatcher d;
  std::vector<std::string> order;
  d.Register(Recording("mod", "e", 1, &order,
                       Decision{.action = Action::kModify, .modify = {{"args", {{"a", 1}}}}}));
  d.Register(Recording("deny", "e", 2, &order, Decision{.action = Action::kDeny, .reason = "no"}));
  d.Register(Recording("late", "e", 3, &order, Decision{.action = Action::kAllow, .reason = "x"}));
  Decision r = d.EmitBefore(Context::Background(), Before("e"));
  EXPECT_EQ(r.action, Action::kDeny);
  EXPECT_EQ(r.reason, "no");
  // The change asked for by the first hook is still in the merged result although the second one
  // denied.
  EXPECT_EQ(r.modify, json({{"args", {{"a", 1}}}}));
  EXPECT_THAT(order, ElementsAre("mod", "deny"));
}

TEST(Dispatcher, HandlerErrorsBecomeOnErrorAction) {
  struct Case {
    std::string name;
    HookSpec spec;
    Action want;
    std::string reason;
  };
  HookSpec app;
  app.event_pattern = "e";
  app.handler.type = kHandlerApplication;
  app.on_error = Action::kDeny;
  HookSpec thrower;
  thrower.event_pattern = "e";
  thrower.on_error = Action::kAbort;
  // The return type must be spelled out: a body that only throws would be deduced as void, which
  // does not convert to a Decision.
  thrower.handler.inline_handler = [](const Context&, const Event&) -> Decision {
    throw std::runtime_error("boom");
  };
  HookSpec missing_ref;
  missing_ref.event_pattern = "e";
  missing_ref.handler.config = {{"ref", "no.such.policy"}};
  // kDeny is set to show that it is not used: a ref that finds no policy gives an allow and not an
  // error.
  missing_ref.on_error = Action::kDeny;
  HookSpec unknown_type;
  unknown_type.event_pattern = "e";
  unknown_type.handler.type = "carrier-pigeon";
  HookSpec agent;
  agent.event_pattern = "e";
  agent.handler.type = kHandlerAgent;
  // The same holds for an agent hook without a runner, in contrast to the application hook above.
  agent.on_error = Action::kDeny;
  const std::vector<Case> cases = {
      {"application without runner", app, Action::kDeny, "application hook runner unavailable"},
      {"throwing inline handler", thrower, Action::kAbort, "hook handler panic: boom"},
      {"inline ref without policy", missing_ref, Action::kAllow, ""},
      {"unknown handler type", unknown_type, Action::kAllow, ""},
      {"agent without runner", agent, Action::kAllow, ""},
  };
  for (const Case& c : cases) {
    // A fresh dispatcher per case keeps the specs apart, since they all listen to "e".
    Dispatcher d;
    d.Register(c.spec);
    Decision r = d.EmitBefore(Context::Background(), Before("e"));
    EXPECT_EQ(r.action, c.want) << c.name;
    EXPECT_EQ(r.reason, c.reason) << c.name;
  }
}

TEST(Dispatcher, RunnersAndPolicies) {
  Dispatcher d;
  HookSpec seen;
  d.SetMCPRunner([&](const Context& ctx, const HookSpec& spec, const Event&) -> Result<Decision> {
    seen = spec;
    EXPECT_TRUE(ctx.Deadline().has_value());  // the spec's time-out applies
    return Decision{.action = Action::kDefer};
  });
  // This error is the runner's own; its text reaches the caller as the reason, with the spec's
  // on_error as the action.
  d.SetApplicationRunner([](const Context&, const HookSpec&, const Event&) -> Result<Decision> {
    return Fail("application instance x is not available");
  });
  d.RegisterNamedPolicy("p", [](const Context&, const Event& e) {
    return Decision{.action = Action::kModify, .modify = {{"seen", e.name}}};
  });
  HookSpec mcp;
  mcp.id = "m";
  mcp.event_pattern = "mcp";
  mcp.handler.type = kHandlerMCP;
  mcp.handler.config = {{"server", "s"}, {"tool", "t"}};
  d.Register(mcp);
  HookSpec app;
  app.event_pattern = "app";
  app.handler.type = kHandlerApplication;
  app.on_error = Action::kDeny;
  d.Register(app);
  HookSpec pol;
  pol.event_pattern = "pol";
  pol.handler.config = {{"ref", "p"}};
  d.Register(pol);

  EXPECT_EQ(d.EmitBefore(Context::Background(), Before("mcp")).action, Action::kDefer);
  EXPECT_EQ(seen.handler.config["tool"], "t");
  // The spec was registered without a time-out, so Register's default shows up in the runner.
  EXPECT_EQ(seen.timeout, kDefaultHookTimeout);
  Decision r = d.EmitBefore(Context::Background(), Before("app"));
  EXPECT_EQ(r.action, Action::kDeny);
  EXPECT_EQ(r.reason, "application instance x is not available");
  r = d.EmitBefore(Context::Background(), Before("pol"));
  EXPECT_EQ(r.action, Action::kModify);
  EXPECT_EQ(r.modify, json({{"seen", "pol"}}));
}

TEST(Dispatcher, CancelledContext) {
  Dispatcher d;
  auto [ctx, cancel] = WithCancel(Context::Background());
  cancel();
  Decision r = d.EmitBefore(ctx, Before("e"));
  // With no spec there is no handler to hold back, so the cancelled context changes nothing.
  EXPECT_EQ(r.action, Action::kAllow);
  std::vector<std::string> order;
  d.Register(Recording("a", "e", 1, &order));
  r = d.EmitBefore(ctx, Before("e"));
  EXPECT_EQ(r.action, Action::kAbort);
  EXPECT_EQ(r.reason, "ctx canceled before handler");
  EXPECT_TRUE(order.empty());
}

TEST(Dispatcher, RegistrationAndRemoval) {
  Dispatcher d;
  std::vector<std::string> order;
  // Scope "plugin:x" sits on one global and one local spec, so that one UnregisterScope call has
  // to clean both lists.
  HookSpec g = Recording("g", "e", 1, &order);
  g.scope = "plugin:x";
  HookSpec disabled = Recording("off", "e", 1, &order);
  disabled.enabled = false;
  d.ReplaceGlobalSpecs({g, disabled});
  HookSpec l1 = Recording("dup", "e", 2, &order);
  l1.scope = "plugin:x";
  d.Register(l1);
  d.Register(Recording("dup", "e", 3, &order));
  d.Register(Recording("keep", "e", 4, &order));

  std::vector<HookSpec> specs = d.Specs();
  // Two global (g, off) and three local (dup, dup, keep); the repeated id replaces nothing.
  ASSERT_EQ(specs.size(), 5u);
  EXPECT_EQ(specs[0].id, "g");
  EXPECT_EQ(specs[0].timeout, kDefaultHookTimeout);
  EXPECT_FALSE(specs[1].enabled);  // a disabled manifest spec stays disabled
  d.EmitBefore(Context::Background(), Before("e"));
  EXPECT_THAT(order, ElementsAre("g", "dup", "dup", "keep"));

  EXPECT_FALSE(d.Unregister("  "));
  EXPECT_FALSE(d.Unregister("g"));  // global specs are not removed by id
  EXPECT_TRUE(d.Unregister(" dup "));
  EXPECT_FALSE(d.Unregister("dup"));
  // Both "dup" specs went with one call, leaving g, off and keep.
  EXPECT_EQ(d.Specs().size(), 3u);

  // Register took a copy earlier, so l1 can be used again; the count goes from 3 to 4.
  d.Register(l1);
  Status st = d.UnregisterScope("");
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "scope required");
  EXPECT_EQ(d.Specs().size(), 4u);
  EXPECT_TRUE(d.UnregisterScope("plugin:x"));
  // A scope that matches nothing is still a success.
  EXPECT_TRUE(d.UnregisterScope("plugin:none"));
  specs = d.Specs();
  ASSERT_EQ(specs.size(), 2u);
  EXPECT_EQ(specs[0].id, "off");
  EXPECT_EQ(specs[1].id, "keep");
}

TEST(Dispatcher, OnRemoverTakesAllCodeHooksOfThePattern) {
  Dispatcher d;
  int first = 0, second = 0;
  auto remove_first = d.On("chain.closed", {}, [&](const Context&, const Event&) {
    ++first;
    return AllowDecision();
  });
  // Dropping the returned remover does not unregister the hook; it only gives up the means to do
  // so.
  d.On("chain.closed", {}, [&](const Context&, const Event&) {
    ++second;
    return AllowDecision();
  });
  HookSpec p;
  p.id = "plugin-hook";
  p.event_pattern = "chain.closed";
  p.scope = "plugin:x";
  p.handler.type = kHandlerCommand;  // no in-process function: stays
  d.Register(p);
  std::vector<HookSpec> specs = d.Specs();
  ASSERT_EQ(specs.size(), 3u);
  EXPECT_EQ(specs[0].source, "code");
  EXPECT_EQ(specs[0].handler.type, kHandlerInline);
  EXPECT_TRUE(specs[0].scope.empty());

  d.EmitAfter(Context::Background(), Event{.name = "chain.closed", .phase = Phase::kAfter});
  EXPECT_EQ(first + second, 2);
  // Both code hooks go, as they share the pattern and each holds a function.
  remove_first();
  specs = d.Specs();
  ASSERT_EQ(specs.size(), 1u);
  EXPECT_EQ(specs[0].id, "plugin-hook");
}

TEST(Dispatcher, HandlersMayChangeHooksDuringAnEmission) {
  Dispatcher d;
  d.On("e", {}, [&](const Context&, const Event&) {
    // Register needs the lock exclusively, so this would deadlock if the emission held it while
    // running handlers.
    d.Register(HookSpec{.id = "added", .event_pattern = "later"});
    (void)d.UnregisterScope("nothing");
    return AllowDecision();
  });
  EXPECT_EQ(d.EmitBefore(Context::Background(), Before("e")).action, Action::kAllow);
  EXPECT_EQ(d.Specs().size(), 2u);
}

// A latch the test opens by hand.
class Gate {
 public:
  void Open() {
    std::lock_guard lock(mu_);
    open_ = true;
    cv_.notify_all();
  }
  void Wait() {
    std::unique_lock lock(mu_);
    // The flag stays set, so a Wait that starts after Open returns at once, and the predicate
    // covers spurious wake-ups.
    cv_.wait(lock, [&] { return open_; });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool open_ = false;
};

TEST(Dispatcher, AsyncAfterHooksDoNotHoldTheCaller) {
  LogCapture logs;
  // Declared before the dispatcher so that they outlive the tasks that use them.
  Gate release, finished;
  std::atomic<bool> saw_caller_cancel{false};
  auto d = std::make_unique<Dispatcher>();
  HookSpec slow;
  slow.id = "slow";
  slow.event_pattern = "e";
  slow.async = true;
  slow.handler.inline_handler = [&](const Context& ctx, const Event&) {
    release.Wait();
    saw_caller_cancel = ctx.Done();
    finished.Open();
    return AllowDecision();
  };
  d->Register(slow);
  HookSpec panics;
  panics.id = "panics";
  panics.event_pattern = "e";
  panics.async = true;
  panics.handler.inline_handler = [](const Context&, const Event&) -> Decision {
    throw std::runtime_error("async boom");
  };
  d->Register(panics);

  auto [ctx, cancel] = WithCancel(Context::Background());
  // If the slow hook ran on this thread, the call would never return, because `release` is opened
  // only further down.
  d->EmitAfter(ctx, Event{.name = "e", .phase = Phase::kAfter});
  // EmitAfter has returned while the slow hook still waits for the gate.
  cancel();
  release.Open();
  // The hook has to finish before d.reset(), since stopping the group cancels the context it looks
  // at and would spoil the check that follows.
  finished.Wait();
  EXPECT_FALSE(saw_caller_cancel);  // the caller's cancellation does not reach it
  d.reset();                        // joins the async tasks
  auto panicked = logs.With("hook.after.panic");
  ASSERT_EQ(panicked.size(), 1u);
  EXPECT_THAT(panicked[0], HasSubstr("async boom"));
  EXPECT_THAT(panicked[0], HasSubstr("panics"));
}

TEST(Dispatcher, ConfigValue) {
  Dispatcher d;
  EXPECT_EQ(d.ConfigValue(Context::Background(), "k", 3), json(3));
  // The getter itself decides what an unknown key gives; the dispatcher falls back to `def` only
  // when no getter is installed.
  d.SetConfigGetter([](const Context&, std::string_view key, const json& def) -> json {
    return key == "k" ? json("stored") : def;
  });
  EXPECT_EQ(d.ConfigValue(Context::Background(), "k", 3), json("stored"));
  EXPECT_EQ(d.ConfigValue(Context::Background(), "other", 3), json(3));
}

}  // namespace
}  // namespace mavrel::hook
