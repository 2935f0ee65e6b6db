#include "src/plugins/message_codec.h"

#include <gtest/gtest.h>

namespace mavrel::plugins {
namespace {

using nlohmann::json;

TEST(MessageCodecTest, IncomingDefaults) {
  auto msg = IncomingFromMap({{"text", "hi"}, {"chat_id", 1234567}});
  ASSERT_TRUE(msg.has_value());
  EXPECT_EQ(msg->platform, "rpc");
  EXPECT_EQ(msg->platform_chat_id, "1.234567e+06");
  EXPECT_EQ(msg->platform_user_id, "1.234567e+06");
  EXPECT_EQ(msg->message_type, "text");
  ASSERT_EQ(msg->content.parts.size(), 1u);
  EXPECT_EQ(std::get<perception::TextPart>(msg->content.parts[0]).format, "plain");
  EXPECT_TRUE(msg->visible_payload.is_object());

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

TEST(MessageCodecTest, Parts) {
  json parts = json::array({{{"type", " Voice "}}, {{"type", "dice"}},
                            {{"type", "file"}, {"file_size", "12kb"}}, 5});
  auto u = UnifiedFromAny(&parts);
  ASSERT_TRUE(u.has_value());
  ASSERT_EQ(u->parts.size(), 3u);
  EXPECT_TRUE(std::get<perception::AudioPart>(u->parts[0]).is_voice_note);
  EXPECT_EQ(std::get<perception::DicePart>(u->parts[1]).value, 1);
  EXPECT_EQ(std::get<perception::DicePart>(u->parts[1]).emoji, "\xF0\x9F\x8E\xB2");
  EXPECT_EQ(std::get<perception::FilePart>(u->parts[2]).file_size, 12);
}

TEST(MessageCodecTest, SendResult) {
  json reply = {{"result", {{"success", "no"}, {"message_id", 7}}}};
  auto r = SendResultFromAny(&reply);
  EXPECT_FALSE(r.success);
  EXPECT_EQ(r.platform_message_id, "7");
  EXPECT_TRUE(SendResultFromAny(nullptr).success);
  auto map = UnifiedToMap(perception::UnifiedMessage{.parts = {perception::TextPart{.text = "a"}}});
  EXPECT_EQ(map["parts"][0]["type"], "text");
  EXPECT_TRUE(map["metadata"].is_null());
}

}  // namespace
}  // namespace mavrel::plugins
