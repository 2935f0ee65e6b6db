/*
 * Checks the send path end to end with a real hook dispatcher and event bus, a fake platform that
 * records its calls, and a simulated clock that moves only when a test advances it. The fixture
 * registers one hook before and one after the send; the first returns a decision the test can set,
 * and both keep the payloads they saw. Tests then compare four traces of a send: its outcome, the
 * platform's calls, the bus events and the hook payloads. Remembered sends live as long as the
 * hub, so cases sharing one hub use separate chats or platforms wherever a repeat would spoil the
 * result.
 */
#include "src/perception/transmission_manager.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <limits>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "src/base/clock.h"
#include "src/base/json.h"
#include "src/base/temp_dir.h"
#include "src/hook/dispatcher.h"
#include "src/hook/loader.h"
#include "src/perception/hub_test_support.h"
#include "src/spine/eventbus.h"

namespace mavrel::perception {
namespace {

using nlohmann::json;
using testing::EventRecorder;
using testing::FakePlatform;
using testing::LogCapture;

// The fake platform returns this error, and the test recognises it in the outcome with Is, which
// shows that the plug-in's own error is passed on.
const Error kPlatformDown("platform down");

UnifiedMessage TextMessage(std::string text) {
  return UnifiedMessage{.parts = {TextPart{.text = std::move(text)}}};
}

// The default platform equals the name of the fixture's fake platform, so a target built from a
// chat id alone reaches it.
TransmissionTarget Chat(std::string chat, std::string platform = "telegram") {
  return TransmissionTarget{.platform = std::move(platform), .platform_chat_id = std::move(chat)};
}

// Messages are compared through their JSON text, which also shows fields that are left out.
std::string MessageText(const UnifiedMessage& m) {
  return mavrel::json::Marshal(UnifiedMessageToJSON(m));
}

// Wires a hub to a bus, a dispatcher and a fake "telegram" platform. Members are destroyed in
// reverse order of declaration, so hub_ goes before bus_, dispatcher_ and clock_, to which it
// holds bare pointers; keep it declared after them.
class TransmissionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(bus_->Start(Context::Background()));
    // The recorder is attached before a test sends anything, so it also catches the first event.
    recorder_ = std::make_unique<EventRecorder>(bus_.get(), "transmission.*");
    hub_->SetHooks(&dispatcher_);
    hub_->RegisterPlugin(platform_);
    // Records the payload and answers with pre_decision_. Tests that never set a decision rely on
    // the default-constructed one letting the message through.
    dispatcher_.On("transmission.pre_send", {}, [this](const Context&, const hook::Event& e) {
      std::lock_guard lock(mu_);
      pre_payloads_.push_back(e.payload);
      return pre_decision_;
    });
    dispatcher_.On("transmission.sent", {}, [this](const Context&, const hook::Event& e) {
      std::lock_guard lock(mu_);
      after_payloads_.push_back(e.payload);
      return hook::AllowDecision();
    });
  }
  void TearDown() override {
    // The recorder holds a pointer to the bus, so it is taken down before the bus stops.
    recorder_.reset();
    (void)bus_->Stop(Context::Background());
  }

  SendOutcome Send(const TransmissionTarget& target, UnifiedMessage message) {
    return hub_->Send(Context::Background(), target, std::move(message));
  }
  // Takes effect from the next send on and stays until it is set again.
  void SetPreDecision(hook::Decision d) {
    std::lock_guard lock(mu_);
    pre_decision_ = std::move(d);
  }
  std::vector<json> PrePayloads() {
    std::lock_guard lock(mu_);
    return pre_payloads_;
  }
  std::vector<json> AfterPayloads() {
    std::lock_guard lock(mu_);
    return after_payloads_;
  }
  // Draining empties the recorder, so a bare call to this helper discards earlier events and the
  // next call returns only what came after.
  std::vector<std::string> EventTypes() {
    std::vector<std::string> types;
    for (const spine::Event& e : recorder_->Drain()) types.push_back(e.type);
    return types;
  }

  SimulatedClock clock_;
  // Dispatcher, bus and hub share one simulated clock, so a single Advance moves time for all
  // three.
  hook::Dispatcher dispatcher_{hook::DispatcherOptions{.clock = &clock_}};
  std::unique_ptr<spine::EventBus> bus_ = spine::NewEventBus({.clock = &clock_});
  std::unique_ptr<EventRecorder> recorder_;
  std::shared_ptr<FakePlatform> platform_ = std::make_shared<FakePlatform>("telegram");
  std::unique_ptr<TransmissionManager> hub_ = std::make_unique<TransmissionManager>(
      TransmissionManagerOptions{.event_bus = bus_.get(), .clock = &clock_});

  // Guards the decision and both payload lists, which the hooks and the helpers above touch.
  std::mutex mu_;
  hook::Decision pre_decision_;
  std::vector<json> pre_payloads_;
  std::vector<json> after_payloads_;
};

TEST_F(TransmissionTest, SendReachesThePlatformBetweenHooksAndIsAnnounced) {
  UnifiedMessage message = TextMessage("hello <world>");
  // Metadata is set so that the comparisons below also prove it reaches the platform and both hook
  // payloads.
  message.metadata = {{"reply_to_id", "5"}};
  const SendOutcome out = Send(Chat("42"), message);

  EXPECT_FALSE(out.error.has_value());
  EXPECT_EQ(mavrel::json::Marshal(SendResultToJSON(out.result)),
            R"({"success":true,"platform_message_id":"m1"})");

  const auto calls = platform_->Calls();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(MessageText(calls[0].message), MessageText(message));
  EXPECT_EQ(mavrel::json::Marshal(TransmissionTargetToJSON(calls[0].target)),
            R"({"platform":"telegram","platform_chat_id":"42"})");

  // The payload as the before hook must see it. Parts carry no type here, in contrast to a
  // replacement message, which needs one to be accepted.
  const json want_pre = {{"platform", "telegram"},
                         {"target", {{"platform", "telegram"}, {"platform_chat_id", "42"}}},
                         {"message",
                          {{"parts", json::array({{{"text", "hello <world>"}}})},
                           {"metadata", {{"reply_to_id", "5"}}}}}};
  ASSERT_EQ(PrePayloads().size(), 1u);
  EXPECT_EQ(PrePayloads()[0], want_pre);
  // The after payload is the before payload plus the result, since no hook rewrote the message.
  json want_after = want_pre;
  want_after["result"] = {{"success", true}, {"platform_message_id", "m1"}};
  ASSERT_EQ(AfterPayloads().size(), 1u);
  EXPECT_EQ(AfterPayloads()[0], want_after);

  const auto events = recorder_->Drain();
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0].type, "transmission.pre_send");
  // The extra parentheses keep the commas inside the braces from being read as separators of macro
  // arguments.
  EXPECT_EQ(events[0].data, (json{{"platform", "telegram"}}));
  EXPECT_EQ(events[1].type, "transmission.sent");
  // The bus event spells out deduplicated as false, whereas the JSON form of a result leaves a
  // false flag out.
  EXPECT_EQ(events[1].data,
            (json{{"platform", "telegram"}, {"success", true}, {"deduplicated", false}}));
  EXPECT_EQ(events[1].source, "");
}

TEST_F(TransmissionTest, IdenticalMessageWithin45SecondsIsNotSentAgain) {
  ASSERT_TRUE(Send(Chat("42"), TextMessage("hi")).result.success);
  EventTypes();  // the first send's events

  // Exactly on the edge: the entry expires at 45 s, and it is purged only when its expiry lies
  // before the current time, so it is still found.
  clock_.Advance(std::chrono::seconds(45));
  const SendOutcome again = Send(Chat("42"), TextMessage("hi"));
  // The id is that of the first send, since the platform is not called a second time.
  EXPECT_EQ(mavrel::json::Marshal(SendResultToJSON(again.result)),
            R"({"success":true,"deduplicated":true,"platform_message_id":"m1"})");
  EXPECT_FALSE(again.error.has_value());
  EXPECT_EQ(platform_->Calls().size(), 1u);
  EXPECT_TRUE(EventTypes().empty()) << "a suppressed send publishes nothing";
  EXPECT_EQ(AfterPayloads().size(), 1u);
  EXPECT_EQ(PrePayloads().size(), 2u) << "the pre-send hook runs before the look-up";

  // The window runs from the first send and is not refreshed by the suppressed one.
  clock_.Advance(std::chrono::nanoseconds(1));
  // At 45 s and 1 ns the entry is purged, and the new id "m2" proves a second real delivery.
  const SendOutcome later = Send(Chat("42"), TextMessage("hi"));
  EXPECT_EQ(later.result.platform_message_id, "m2");
  EXPECT_FALSE(later.result.deduplicated);
  EXPECT_EQ(platform_->Calls().size(), 2u);
}

TEST_F(TransmissionTest, FailuresAreNotRememberedAndEachAnnouncesAsTheTableSays) {
  // One reply of the platform with the expected outcome: the result as JSON, whether the outcome
  // carries an error, the bus events and the number of after-hook calls.
  struct Case {
    const char* name;
    FakePlatform::Reply reply;
    const char* want_result;
    bool want_error;
    std::vector<std::string> want_events;
    size_t want_after_hooks;
  };
  // A plug-in can fail in three ways. Only a returned error cuts the send short, so that row lacks
  // the sent event and the after hook, while the other two have both.
  const std::vector<Case> cases = {
      {"failure in the result",
       [](int) {
         return std::optional<SendResult>(SendResult{.success = false, .error = "flood wait"});
       },
       R"({"success":false,"error":"flood wait"})",
       false,
       {"transmission.pre_send", "transmission.sent"},
       1},
      {"returned error",
       [](int) -> Result<std::optional<SendResult>> { return Fail(kPlatformDown); },
       R"({"success":false,"error":"platform down"})",
       true,
       {"transmission.pre_send"},
       0},
      {"neither result nor error",
       [](int) { return std::optional<SendResult>(); },
       R"({"success":false,"error":"nil send result"})",
       false,
       {"transmission.pre_send", "transmission.sent"},
       1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A platform name per case gives each its own key. With a shared name, the successful retry at
    // the end of one case would suppress the first send of the next.
    auto platform = std::make_shared<FakePlatform>(std::string("p-") + c.name);
    hub_->RegisterPlugin(platform);
    platform->SetReply(c.reply);
    // The payload list grows over the whole test, so the case is judged by the difference.
    const size_t after_before = AfterPayloads().size();
    // Drops the events of the previous case's retry.
    EventTypes();

    const SendOutcome out = Send(Chat("42", platform->Platform()), TextMessage("hi"));
    EXPECT_EQ(mavrel::json::Marshal(SendResultToJSON(out.result)), c.want_result);
    EXPECT_EQ(out.error.has_value(), c.want_error);
    if (c.want_error) {
      EXPECT_TRUE(Is(*out.error, kPlatformDown));
    }
    EXPECT_EQ(EventTypes(), c.want_events);
    EXPECT_EQ(AfterPayloads().size() - after_before, c.want_after_hooks);
    if (c.want_after_hooks == 1) {
      // Comparing parsed JSON ignores key order, which the unordered payload does not keep.
      EXPECT_EQ(AfterPayloads().back()["result"], *mavrel::json::Parse(c.want_result));
    }

    // The same message again is tried again at once.
    platform->SetReply(nullptr);
    // With the reply cleared the fake platform succeeds again. Had the failure been remembered,
    // this send would come back as deduplicated and the call count would stay at 1.
    const SendOutcome retry = Send(Chat("42", platform->Platform()), TextMessage("hi"));
    EXPECT_TRUE(retry.result.success);
    EXPECT_FALSE(retry.result.deduplicated);
    EXPECT_EQ(platform->Calls().size(), 2u);
  }
}

TEST_F(TransmissionTest, PlatformNameIsMatchedExactly) {
  // Differences in case, a blank before or after, and a longer name with the same start: all must
  // miss the registry.
  for (const char* name : {"Telegram", " telegram", "telegram ", "telegramx"}) {
    SCOPED_TRACE(name);
    EventTypes();
    const SendOutcome out = Send(Chat("42", name), TextMessage(std::string("to ") + name));
    EXPECT_FALSE(out.result.success);
    EXPECT_EQ(out.result.error, std::string("platform ") + name + " not found");
    EXPECT_FALSE(out.error.has_value());
    // The pre_send event is published before the registry is searched, so it appears alone,
    // without a sent event.
    EXPECT_EQ(EventTypes(), std::vector<std::string>{"transmission.pre_send"});
  }
  EXPECT_TRUE(platform_->Calls().empty());

  hub_->UnregisterPlugin("Telegram");  // not registered: changes nothing
  EXPECT_TRUE(Send(Chat("42"), TextMessage("x")).result.success);
  hub_->UnregisterPlugin("telegram");
  // The text must differ from the "x" sent just before. The repeat check runs ahead of the plug-in
  // look-up, so a second "x" would count as a successful repeat and hide the missing plug-in.
  EXPECT_EQ(Send(Chat("42"), TextMessage("y")).result.error, "platform telegram not found");
}

TEST_F(TransmissionTest, RefusingHookDecisionsStopTheSend) {
  struct Case {
    hook::Action action;
    const char* reason;
    const char* want_error;
  };
  // Deny and abort share one wording and keep the colon when the reason is empty. Defer drops the
  // colon and the blank in that case.
  const Case cases[] = {
      {hook::Action::kDeny, "rude", "denied by hook: rude"},
      {hook::Action::kAbort, "", "denied by hook: "},
      {hook::Action::kDefer, "quiet hours", "deferred by hook: quiet hours"},
      {hook::Action::kDefer, "", "deferred by hook"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.want_error);
    SetPreDecision(hook::Decision{.action = c.action, .reason = c.reason});
    const SendOutcome out = Send(Chat("42"), TextMessage("hi"));
    EXPECT_EQ(mavrel::json::Marshal(SendResultToJSON(out.result)),
              R"({"success":false,"error":")" + std::string(c.want_error) + "\"}");
    EXPECT_FALSE(out.error.has_value());
  }
  // Checked once after the loop: none of the four refusals may reach the platform, the bus or the
  // after hook.
  EXPECT_TRUE(platform_->Calls().empty());
  EXPECT_TRUE(EventTypes().empty());
  EXPECT_TRUE(AfterPayloads().empty());

  // Nothing was remembered as sent: once allowed, the message goes out.
  SetPreDecision(hook::AllowDecision());
  // Same chat and same text as the refused sends, so an entry left behind by one of them would
  // show up here as a repeat.
  EXPECT_FALSE(Send(Chat("42"), TextMessage("hi")).result.deduplicated);
  EXPECT_EQ(platform_->Calls().size(), 1u);
}

TEST_F(TransmissionTest, ModifyReplacesTheMessageOnlyWithAUnifiedMessageRecord) {
  // A complete record, with a type on its part. It changes text, format and metadata together, so
  // a partial replacement would be noticed.
  const json replacement = {
      {"parts", json::array({{{"type", "text"}, {"text", "rewritten"}, {"format", "markdown"}}})},
      {"metadata", {{"telegram_text_format", "MarkdownV2"}}}};
  struct Case {
    const char* name;
    json modify;
    const char* want_sent;
  };
  // Only the first row is a usable replacement. The others lack the message, give it as a string
  // or leave out the part's type, and in each of them the original text goes out.
  const Case cases[] = {
      {"unified message record",
       {{"message", replacement}},
       R"({"parts":[{"text":"rewritten","format":"markdown"}],"metadata":{"telegram_text_format":"MarkdownV2"}})"},
      {"no message", {{"other", 1}}, R"({"parts":[{"text":"original"}]})"},
      {"message of the wrong form",
       {{"message", "rewritten"}},
       R"({"parts":[{"text":"original"}]})"},
      {"parts without their kind",
       {{"message", {{"parts", json::array({{{"text", "x"}}})}}}},
       R"({"parts":[{"text":"original"}]})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case to its own chat, so that no case is suppressed as a repeat of another.
    const TransmissionTarget target = Chat(c.name);
    SetPreDecision(hook::Decision{.action = hook::Action::kModify, .modify = c.modify});
    ASSERT_TRUE(Send(target, TextMessage("original")).result.success);
    EXPECT_EQ(MessageText(platform_->Calls().back().message), c.want_sent);
    // The after hook must see the message that was sent, not the one the caller passed in.
    EXPECT_EQ(AfterPayloads().back()["message"], *mavrel::json::Parse(c.want_sent));
  }

  // The repeat test uses the message actually sent.
  SetPreDecision(
      hook::Decision{.action = hook::Action::kModify, .modify = {{"message", replacement}}});
  // The caller's text is new to this chat, but the hook turns it into the record that the first
  // case sent there. The key is computed after the rewrite, so the send counts as a repeat.
  EXPECT_TRUE(
      Send(Chat("unified message record"), TextMessage("something else")).result.deduplicated);
}

TEST_F(TransmissionTest, DeduplicationKeyFollowsTargetAndContent) {
  struct Case {
    const char* name;
    TransmissionTarget first_target, second_target;
    UnifiedMessage first, second;
    size_t want_calls;  // 1: the second send was suppressed
  };
  const UnifiedMessage hi = TextMessage("hi");
  // Rows with 1 show two spellings that yield one key. Rows with 2 have either different keys or
  // no key at all: without a target id or without content, the repeat check is skipped and both
  // messages go out.
  const std::vector<Case> cases = {
      {"chat id with blanks shares the key", Chat(" c1 "), Chat("c1"), hi, hi, 1},
      {"user id alone",
       {.platform = "telegram", .platform_user_id = "u1"},
       {.platform = "telegram", .platform_user_id = " u1"},
       hi,
       hi,
       1},
      {"blank chat id falls back to the user id",
       {.platform = "telegram", .platform_user_id = "u2", .platform_chat_id = "  "},
       {.platform = "telegram", .platform_user_id = "u2"},
       hi,
       hi,
       1},
      {"neither id", {.platform = "telegram"}, {.platform = "telegram"}, hi, hi, 2},
      {"blank text", Chat("c2"), Chat("c2"), TextMessage(" \n\t"), TextMessage(" \n\t"), 2},
      {"no parts and no metadata", Chat("c3"), Chat("c3"), UnifiedMessage{}, UnifiedMessage{}, 2},
      {"metadata differs", Chat("c4"), Chat("c4"),
       UnifiedMessage{.parts = hi.parts, .metadata = {{"reply_to_id", "1"}}},
       UnifiedMessage{.parts = hi.parts, .metadata = {{"reply_to_id", "2"}}}, 2},
      {"other chat", Chat("c5"), Chat("c6"), hi, hi, 2},
      {"other text", Chat("c7"), Chat("c7"), hi, TextMessage("ho"), 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh fake starts its count at zero, but the hub still remembers the sends of earlier rows
    // and the clock stands still. Rows that are remembered therefore need chat or user ids of
    // their own.
    auto platform = std::make_shared<FakePlatform>("telegram");
    hub_->RegisterPlugin(platform);  // replaces the earlier proxy of the name
    ASSERT_TRUE(Send(c.first_target, c.first).result.success);
    // A suppressed send also reports success, so only the call count below tells the two apart.
    ASSERT_TRUE(Send(c.second_target, c.second).result.success);
    EXPECT_EQ(platform->Calls().size(), c.want_calls);
  }
}

TEST(OutboundKeyTest, TargetID) {
  struct Case {
    std::optional<std::string> user, chat;
    const char* want;
  };
  // Listed as user id, chat id, expected id. The chat id wins when it holds more than blanks;
  // otherwise the trimmed user id is taken, which may itself be empty.
  const Case cases[] = {
      {std::nullopt, " 42 ", "42"}, {"u", "42", "42"},        {" u ", "  ", "u"},
      {" u ", std::nullopt, "u"},   {"  ", std::nullopt, ""}, {std::nullopt, std::nullopt, ""},
      {std::nullopt, "", ""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(
        OutboundTargetID({.platform = "p", .platform_user_id = c.user, .platform_chat_id = c.chat}),
        c.want);
  }
}

TEST(OutboundKeyTest, ContentFingerprint) {
  // JSON has no NaN, so metadata holding one makes strict encoding fail and leads to the
  // plain-text fallback.
  const double nan = std::numeric_limits<double>::quiet_NaN();
  struct Case {
    const char* name;
    UnifiedMessage message;
    std::optional<std::string> want;
  };
  // The hex values are pinned: they fail if the key order, the JSON encoding or the length of the
  // fingerprint changes. The fallback value is the start of the SHA-256 digest of the trimmed text
  // "hi".
  const std::vector<Case> cases = {
      {"one text part", TextMessage("hi"), "1096029e7c682d54"},
      {"blank text", TextMessage("  "), std::nullopt},
      {"nothing", UnifiedMessage{}, std::nullopt},
      {"empty metadata only", UnifiedMessage{.metadata = json::object()}, std::nullopt},
      {"blank text with metadata",
       UnifiedMessage{.parts = {TextPart{.text = " "}}, .metadata = {{"k", 1}}}, std::nullopt},
      {"no JSON form: trimmed plain text",
       UnifiedMessage{.parts = {TextPart{.text = " hi "}}, .metadata = {{"x", nan}}},
       "8f434346648f6b96"},
      {"no JSON form and no text",
       UnifiedMessage{.parts = {StickerPart{}}, .metadata = {{"x", nan}}}, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(OutboundContentFingerprint(c.message), c.want);
  }
  // Content that is not empty always has a fingerprint.
  for (const UnifiedMessage& m :
       {UnifiedMessage{.metadata = {{"k", 1}}}, UnifiedMessage{.parts = {StickerPart{}}},
        UnifiedMessage{.parts = {TextPart{.text = " "}, TextPart{.text = " "}}}}) {
    // Metadata without parts, a part that is not text, and two blank text parts. The last pair
    // passes because the blank-text rule covers a message with exactly one part.
    EXPECT_TRUE(OutboundContentFingerprint(m).has_value()) << MessageText(m);
  }
}

// Hooks of a manifest file, run as real commands: each is limited to one platform by a
// payload filter.
TEST_F(TransmissionTest, HooksFromAManifestDenyDeferAndModify) {
  // The process id in the name keeps test processes running at the same time out of each other's
  // directory.
  const std::filesystem::path dir =
      std::filesystem::temp_directory_path() / ("perception_hooks_" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  const std::filesystem::path path = dir / "hooks.yaml";
  // Each filter compares the payload's top-level platform. The folded style with a dash joins the
  // command into one line without a final newline.
  std::ofstream(path) << R"(hooks:
  - event: transmission.pre_send
    match:
      platform: deny-me
    handler:
      type: command
      command: >-
        echo '{"action":"deny","reason":"blocked words"}'
  - event: transmission.pre_send
    match:
      platform: defer-me
    handler:
      type: command
      command: >-
        echo '{"action":"defer","reason":"quiet hours"}'
  - event: transmission.pre_send
    match:
      platform: modify-me
    handler:
      type: command
      command: >-
        echo '{"action":"modify","modify":{"message":{"parts":[{"type":"text","text":"rewritten"}]}}}'
)";
  // Adds the manifest's hooks to the dispatcher the hub already uses. The fixture's own hook stays
  // registered with its default decision, so the refusals and the rewrite come from the manifest.
  hook::Loader loader(&dispatcher_);
  ASSERT_TRUE(loader.Load(path.string()));

  struct Case {
    const char* platform;
    const char* want_result;
    const char* want_sent;  // nullptr: not sent
  };
  // "plain" matches none of the filters and shows that the hooks leave other platforms alone. The
  // id "m1" comes back in two rows because each case has a new fake platform.
  const Case cases[] = {
      {"deny-me", R"({"success":false,"error":"denied by hook: blocked words"})", nullptr},
      {"defer-me", R"({"success":false,"error":"deferred by hook: quiet hours"})", nullptr},
      {"modify-me", R"({"success":true,"platform_message_id":"m1"})",
       R"({"parts":[{"text":"rewritten"}]})"},
      {"plain", R"({"success":true,"platform_message_id":"m1"})",
       R"({"parts":[{"text":"original"}]})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.platform);
    auto platform = std::make_shared<FakePlatform>(c.platform);
    hub_->RegisterPlugin(platform);
    const SendOutcome out = Send(Chat("42", c.platform), TextMessage("original"));
    EXPECT_EQ(mavrel::json::Marshal(SendResultToJSON(out.result)), c.want_result);
    const auto calls = platform->Calls();
    if (c.want_sent == nullptr) {
      EXPECT_TRUE(calls.empty());
    } else {
      ASSERT_EQ(calls.size(), 1u);
      EXPECT_EQ(MessageText(calls[0].message), c.want_sent);
    }
  }
  std::filesystem::remove_all(dir);
}

TEST_F(TransmissionTest, SuppressedAndSkippedSendsAreLogged) {
  // Must exist before the sends, whose log lines it collects.
  LogCapture logs;
  // The chat id has blanks here and none in the next send, so the repeat is found only because the
  // key holds the trimmed id.
  ASSERT_TRUE(Send(Chat(" 42 "), TextMessage("hi")).result.success);
  ASSERT_TRUE(Send(Chat("42"), TextMessage("hi")).result.deduplicated);
  // Blank text has no fingerprint, so the repeat check is skipped and logged, yet the message is
  // sent.
  ASSERT_TRUE(Send(Chat("42"), TextMessage(" ")).result.success);
  // Fails because the registry knows no name with a leading blank. The skip is logged before that,
  // with the trimmed platform name and an empty target.
  ASSERT_TRUE(Send({.platform = " telegram"}, TextMessage("x")).result.success == false);
  const std::string text = logs.Text();
  EXPECT_NE(text.find("level=INFO msg=\"outbound send deduplicated\" component=transmission "
                      "platform=telegram target=42 key=telegram|42|1096029e7c682d54"),
            std::string::npos)
      << text;
  EXPECT_NE(text.find("msg=\"outbound dedup skipped: incomplete key or empty content\" "
                      "component=transmission platform=telegram target=42 empty_content=true"),
            std::string::npos)
      << text;
  EXPECT_NE(text.find("msg=\"outbound dedup skipped: incomplete key or empty content\" "
                      "component=transmission platform=telegram target=\"\" empty_content=false"),
            std::string::npos)
      << text;
}

TEST(TransmissionManagerTest, WorksWithoutBusOrHooks) {
  SimulatedClock clock;
  // No bus and no hooks: Send has to pass over every step that needs one and still deliver and
  // remember.
  TransmissionManager hub({.clock = &clock});
  EXPECT_EQ(hub.EventBus(), nullptr);
  auto platform = std::make_shared<FakePlatform>("p");
  hub.RegisterPlugin(platform);
  const SendOutcome out = hub.Send(Context::Background(), Chat("1", "p"), TextMessage("x"));
  EXPECT_TRUE(out.result.success);
  EXPECT_EQ(platform->Calls().size(), 1u);
  EXPECT_TRUE(
      hub.Send(Context::Background(), Chat("1", "p"), TextMessage("x")).result.deduplicated);

  hub.SetHooks(static_cast<hook::Dispatcher*>(nullptr));  // removing hooks is allowed
  // Chat "2" is new. Chat "1" has already received "x" and the clock has not moved, so a send
  // there would be suppressed and prove nothing about the removed hooks.
  EXPECT_TRUE(hub.Send(Context::Background(), Chat("2", "p"), TextMessage("x")).result.success);
}

// A media part that names a private file, directly, through a link or by a hook's rewrite, is
// refused with the refusal text before the platform sees it; an ordinary file goes out.
TEST(TransmissionManagerTest, MediaOfAPrivateFileIsRefusedBeforeThePlatform) {
  TempDir dir("mavrel-hub-private");
  const std::string key = dir.path() + "/secret.key";
  const std::string linked = dir.path() + "/key-link";
  const std::string hard = dir.path() + "/key-hard";
  const std::string ordinary = dir.path() + "/photo.png";
  std::ofstream(key) << "k";
  std::ofstream(ordinary) << "p";
  // Two more names for the same key file, one symbolic and one hard link. Neither path equals the
  // registered one, so comparing path strings would miss both.
  ASSERT_EQ(::symlink(key.c_str(), linked.c_str()), 0);
  ASSERT_EQ(::link(key.c_str(), hard.c_str()), 0);

  hook::Dispatcher dispatcher;
  std::string rewrite_to;  // a hook's rewrite of the file path, when set
  // Reads rewrite_to by reference at each call, so the loop can switch the rewrite on for a single
  // case.
  dispatcher.On("transmission.pre_send", {}, [&](const Context&, const hook::Event&) {
    if (rewrite_to.empty()) return hook::AllowDecision();
    // The part needs its type. Without it the record would be rejected, the original message would
    // stay, and the rewrite case would test nothing.
    json msg = {{"parts", json::array({{{"type", "file"}, {"file_path", rewrite_to}}})}};
    return hook::Decision{.action = hook::Action::kModify, .modify = {{"message", msg}}};
  });
  TransmissionManager hub(
      {.private_files = std::make_shared<const PrivateFiles>(std::vector<std::string>{key})});
  hub.SetHooks(&dispatcher);
  auto platform = std::make_shared<FakePlatform>("p");
  hub.RegisterPlugin(platform);

  struct Case {
    const char* name;
    UnifiedMessage message;
    std::string rewrite;
    std::string refused;  // the path named in the refusal; empty: sent
  };
  // In the rewritten row the caller's own file is ordinary, so a check made before the hooks would
  // let it through. The row with text first shows that parts after the first are examined too.
  const std::vector<Case> cases = {
      {"file", {.parts = {FilePart{.file_path = key}}}, "", key},
      {"image through a link", {.parts = {ImagePart{.file_path = linked}}}, "", linked},
      {"video by a hard link", {.parts = {VideoPart{.file_path = hard}}}, "", hard},
      {"audio after text", {.parts = {TextPart{.text = "hi"}, AudioPart{.file_path = key}}}, "", key},
      {"rewritten by a hook", {.parts = {FilePart{.file_path = ordinary}}}, key, key},
      {"ordinary file", {.parts = {FilePart{.file_path = ordinary}}}, "", ""},
  };
  for (size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.name);
    rewrite_to = c.rewrite;
    // All cases share one fake platform, so its calls are counted relative to this value.
    const size_t before = platform->Calls().size();
    const SendOutcome out =
        hub.Send(Context::Background(), Chat(std::to_string(i), "p"), c.message);
    if (c.refused.empty()) {
      EXPECT_TRUE(out.result.success) << out.result.error.value_or("");
      EXPECT_EQ(platform->Calls().size(), before + 1);
    } else {
      EXPECT_FALSE(out.result.success);
      // The refusal names the path as the message gave it, so a link is reported under its own
      // name and not under that of the key file.
      EXPECT_EQ(out.result.error.value_or(""), PrivateFileRefusal(c.refused));
      EXPECT_EQ(platform->Calls().size(), before);
    }
  }
}

}  // namespace
}  // namespace mavrel::perception
