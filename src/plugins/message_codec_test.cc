/*
 * Runs the codec through its public functions: defaults and error texts of incoming messages,
 * number limits, platform pinning, part conversion and send results. The wider checks are tables
 * of cases, and a failure there prints the case's name or its JSON. Error texts are compared in
 * full, so rewording one in the codec means changing it here as well. The tests share no state and
 * can run in any order.
 */
#include "src/plugins/message_codec.h"

#include <limits>

#include <gtest/gtest.h>

namespace mavrel::plugins {
namespace {

using nlohmann::json;

TEST(MessageCodecTest, IncomingDefaults) {
  // Gives nothing but a text and a numeric chat id, so the other values checked below come from
  // defaults.
  auto msg = IncomingFromMap({{"text", "hi"}, {"chat_id", 1234567}});
  ASSERT_TRUE(msg.has_value());
  EXPECT_EQ(msg->platform, "rpc");
  // A number is turned into text in exponent form once it is large enough: 1234567 becomes
  // "1.234567e+06". The user id takes the same text because only a chat id was given.
  EXPECT_EQ(msg->platform_chat_id, "1.234567e+06");
  EXPECT_EQ(msg->platform_user_id, "1.234567e+06");
  EXPECT_EQ(msg->message_type, "text");
  ASSERT_EQ(msg->content.parts.size(), 1u);
  EXPECT_EQ(std::get<perception::TextPart>(msg->content.parts[0]).format, "plain");
  // With no payload in the input, the codec has to build one.
  EXPECT_TRUE(msg->visible_payload.is_object());

  // The cases also fix the order of the checks: {} lacks both content and ids but reports the
  // content. A part with a blank type is not an empty object, so it fails in PartFromMap and is
  // not skipped.
  struct Case {
    json in;
    std::string err;
  } errors[] = {
      {json::object(), "message must include content.parts or text"},
      {nullptr, "message is required"},
      {{{"text", "x"}}, "message must include platform_user_id or platform_chat_id"},
      {{{"content", {{{"type", ""}}}}, {"chat_id", "c"}}, "message part is missing type"},
      {{{"content", {{{"type", "gif"}}}}, {"chat_id", "c"}}, "unsupported message part type: gif"},
  };
  for (const auto& c : errors) {
    auto r = IncomingFromMap(c.in);
    ASSERT_FALSE(r.has_value()) << c.in.dump();
    EXPECT_EQ(r.error().message(), c.err);
  }
}

// Numbers from a peer beyond what the target type holds are held at its limits; a timestamp
// the clock cannot hold counts as none (the message then gets the time of arrival).
TEST(MessageCodecTest, OutOfRangeNumbers) {
  constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
  constexpr int64_t kMin = std::numeric_limits<int64_t>::min();
  // The limit lies near 9.22e18, so 1e19 is held at the maximum while 9.2e18 passes unchanged. The
  // text "7.5" shows that texts take the same path and are cut, not rounded.
  struct Count {
    json in;
    int64_t want;
  } counts[] = {{json(1e19), kMax}, {json(-1e19), kMin}, {json(1e300), kMax},
                {json(-2.9), -2},   {json("7.5"), 7},    {json(9.2e18), 9200000000000000000}};
  for (const auto& c : counts) EXPECT_EQ(CountValue(&c.in), c.want) << c.in.dump();

  const json at = 1700000000.0;
  EXPECT_EQ(TimeFromAny(&at), std::chrono::system_clock::time_point(std::chrono::seconds(1700000000)));
  // The values 1e11 and -1e11 would fit int64 easily, so they test the clock's limit of 9.2e9
  // seconds and not the cast.
  for (const json& far : {json(1e11), json(-1e11), json(1e300)}) {
    EXPECT_EQ(TimeFromAny(&far), std::chrono::system_clock::time_point{}) << far.dump();
  }
  // Taken before the call, so a message left at the epoch would fail the comparison below.
  const auto before = std::chrono::system_clock::now();
  auto msg = IncomingFromMap({{"text", "hi"}, {"chat_id", "c"}, {"timestamp", 1e300}});
  ASSERT_TRUE(msg.has_value());
  EXPECT_GE(msg->timestamp, before);
}

// The visible payload is what the model reads to choose where to answer: it names the checked
// platform of the message, and one that names another platform is refused.
TEST(MessageCodecTest, PayloadNamesTheMessagePlatform) {
  // A case with a non-empty err must be refused with exactly that text. Otherwise the message must
  // be accepted, and the two want fields are compared.
  struct Case {
    std::string name;
    json in;
    json want_payload;  // the keys checked, when accepted
    json want_raw;      // the message's raw data, when accepted and not null
    std::string err;
  } cases[] = {
      {"payload without a platform gets the message's",
       {{"platform", "testpt"}, {"text", "hi"}, {"chat_id", "c"}, {"visible_payload", {{"text", "own"}}}},
       {{"text", "own"}, {"platform", "testpt"}, {"source", "testpt"}}, nullptr, ""},
      {"payload naming the same platform",
       {{"platform", "testpt"}, {"text", "hi"}, {"chat_id", "c"},
        {"llm_payload", {{"platform", " testpt "}, {"source", ""}}}},
       {{"platform", "testpt"}, {"source", "testpt"}}, nullptr, ""},
      {"source is overwritten, not refused",
       {{"platform", "testpt"}, {"text", "hi"}, {"chat_id", "c"},
        {"visible_payload", {{"source", "group-chat"}}}},
       {{"platform", "testpt"}, {"source", "testpt"}}, nullptr, ""},
      {"nested raw data is pinned",
       {{"platform", "testpt"}, {"text", "hi"}, {"chat_id", "c"},
        {"visible_payload", {{"raw_data", {{"platform", "testpt"}, {"source", "x"}, {"k", 1}}}}}},
       {{"platform", "testpt"}, {"source", "testpt"},
        {"raw_data", {{"platform", "testpt"}, {"source", "testpt"}, {"k", 1}}}},
       nullptr, ""},
      {"raw data of the message is pinned and copied into the built payload",
       {{"platform", "testpt"}, {"text", "hi"}, {"chat_id", "c"}, {"raw_data", {{"source", "x"}}}},
       {{"platform", "testpt"}, {"source", "testpt"}, {"raw_data", {{"source", "testpt"}}}},
       {{"source", "testpt"}}, ""},
      {"payload naming another platform",
       {{"platform", "testpt"}, {"text", "hi"}, {"chat_id", "c"},
        {"visible_payload", {{"platform", "telegram"}, {"chat_id", "42"}}}},
       nullptr, nullptr, "visible_payload platform telegram does not match message platform testpt"},
      {"nested raw data naming another platform",
       {{"platform", "testpt"}, {"text", "hi"}, {"chat_id", "c"},
        {"visible_payload", {{"raw_data", {{"platform", "telegram"}}}}}},
       nullptr, nullptr, "visible_payload platform telegram does not match message platform testpt"},
      {"raw data naming another platform",
       {{"platform", "testpt"}, {"text", "hi"}, {"chat_id", "c"}, {"raw_data", {{"platform", "wechat"}}}},
       nullptr, nullptr, "raw_data platform wechat does not match message platform testpt"},
      {"default platform rpc",
       {{"text", "hi"}, {"chat_id", "c"}, {"visible_payload", {{"platform", "telegram"}}}},
       nullptr, nullptr, "visible_payload platform telegram does not match message platform rpc"},
  };
  for (const auto& c : cases) {
    auto msg = IncomingFromMap(c.in);
    if (!c.err.empty()) {
      // ASSERT leaves the whole test, so the cases after a failing one do not run.
      ASSERT_FALSE(msg.has_value()) << c.name;
      EXPECT_EQ(msg.error().message(), c.err) << c.name;
      continue;
    }
    ASSERT_TRUE(msg.has_value()) << c.name << ": " << msg.error().message();
    // Only the listed keys are compared, because a payload that the codec builds may hold more
    // than the case names.
    for (const auto& [k, v] : c.want_payload.items()) {
      // Indexing a non-const object adds a null for an absent key, so a missing member shows up as
      // a mismatch with the wanted value.
      EXPECT_EQ(msg->visible_payload[k], v) << c.name << " " << k;
    }
    if (!c.want_raw.is_null()) {
      // Raw data is compared as a whole, so a "platform" added where the input had only "source"
      // would fail here.
      EXPECT_EQ(msg->raw_data, c.want_raw) << c.name;
    }
  }
}

TEST(MessageCodecTest, Parts) {
  // The last item, 5, is not an object and is skipped, which is why four items give three parts.
  // The odd case and blanks in " Voice " must not matter.
  json parts = json::array({{{"type", " Voice "}}, {{"type", "dice"}},
                            {{"type", "file"}, {"file_size", "12kb"}}, 5});
  auto u = UnifiedFromAny(&parts);
  ASSERT_TRUE(u.has_value());
  ASSERT_EQ(u->parts.size(), 3u);
  EXPECT_TRUE(std::get<perception::AudioPart>(u->parts[0]).is_voice_note);
  // No value was given, so this is the default of 1.
  EXPECT_EQ(std::get<perception::DicePart>(u->parts[1]).value, 1);
  EXPECT_EQ(std::get<perception::DicePart>(u->parts[1]).emoji, "\xF0\x9F\x8E\xB2");
  // The leading number of "12kb" is used and the letters are ignored.
  EXPECT_EQ(std::get<perception::FilePart>(u->parts[2]).file_size, 12);
}

TEST(MessageCodecTest, SendResult) {
  // Puts the answer inside a "result" wrapper, with a word for the flag and a number for the id,
  // so unwrapping and both conversions are tested at once.
  json reply = {{"result", {{"success", "no"}, {"message_id", 7}}}};
  auto r = SendResultFromAny(&reply);
  EXPECT_FALSE(r.success);
  EXPECT_EQ(r.platform_message_id, "7");
  // No reply at all counts as success.
  EXPECT_TRUE(SendResultFromAny(nullptr).success);
  auto map = UnifiedToMap(perception::UnifiedMessage{.parts = {perception::TextPart{.text = "a"}}});
  // The part was built without a type name; the codec adds it from the kind of part.
  EXPECT_EQ(map["parts"][0]["type"], "text");
  EXPECT_TRUE(map["metadata"].is_null());
}

}  // namespace
}  // namespace mavrel::plugins
