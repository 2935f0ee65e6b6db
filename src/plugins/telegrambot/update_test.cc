/*
 * Checks the Telegram decoders, converters and text helpers against small JSON updates written
 * inline. Most message tests decode JSON through Msg and pass the record to the part builder or
 * the type detector, while the event tests build records directly and call the converters.
 * Expected uids, labels and error texts are compared literally, including the Chinese prefixes, so
 * a change of wording in the implementation has to be matched here. The tests share no state and
 * can run in any order.
 */
#include "src/plugins/telegrambot/update.h"

#include <gtest/gtest.h>

namespace mavrel::plugins::telegrambot {
namespace {

using nlohmann::json;
namespace pc = perception;

// Wraps a message object in a minimal update so that tests go through the real decoder. It uses
// EXPECT because GoogleTest's ASSERT macros cannot be used in a function that returns a value.
// Pass an object: a null message decodes as absent and leaves nothing to return.
TelegramMessage Msg(const json& j) {
  auto u = DecodeUpdate(json{{"update_id", 1}, {"message", j}});
  EXPECT_TRUE(u) << u.error().message();
  return *u->message;
}

TEST(MessageTypeTest, PrecedenceAndParts) {
  struct Case {
    const char* name;
    json message;
    const char* type;
    std::vector<std::string> part_kinds;
  };
  // Type and parts are checked side by side because they follow different rules. The type is a
  // single winner, whereas several contents can each add a part: a poll with a contact has type
  // "poll" but lists the contact part first. Voice and audio together yield just one audio part.
  // In the nested braces, a list whose elements are all pairs starting with a string becomes a
  // JSON object, and any other list becomes an array.
  const Case cases[] = {
      {"text", {{"text", "hi"}}, "text", {"text"}},
      {"photo with caption", {{"caption", "c"}, {"photo", {{{"file_id", "s"}}, {{"file_id", "L"}, {"width", 9}}}}},
       "image", {"text", "image"}},
      {"voice without mime", {{"voice", {{"file_id", "v"}}}}, "audio", {"audio"}},
      {"voice beats audio", {{"voice", {{"file_id", "v"}}}, {"audio", {{"file_id", "a"}}}}, "audio", {"audio"}},
      {"venue with location", {{"venue", {{"location", {{"latitude", 1.5}}}, {"title", "T"}}}, {"location", {{"latitude", 2}}}},
       "venue", {"location", "location"}},
      {"animation with document", {{"animation", {{"file_id", "g"}}}, {"document", {{"file_id", "d"}}}},
       "animation", {"video", "file"}},
      {"video note", {{"video_note", {{"file_id", "n"}, {"length", 240}}}}, "video_note", {"video"}},
      {"poll first", {{"poll", {{"question", "q"}}}, {"contact", {{"phone_number", "1"}}}}, "poll", {"contact", "poll"}},
      {"nothing known", {{"message_id", 3}}, "text", {"structured", "text"}},
      {"new members", {{"new_chat_members", {{{"id", 1}, {"first_name", "A"}}, {{"id", 2}, {"username", "bee"}}}}},
       "new_chat_members", {"structured", "text"}},
  };
  for (const Case& c : cases) {
    TelegramMessage m = Msg(c.message);
    // c.name is streamed into each check because all rows share these lines, and the failure would
    // otherwise not say which row broke.
    EXPECT_EQ(DetectMessageType(&m), c.type) << c.name;
    std::vector<std::string> kinds;
    for (const auto& p : MessageParts(m)) kinds.emplace_back(pc::PartType(p));
    EXPECT_EQ(kinds, c.part_kinds) << c.name;
  }
  EXPECT_EQ(DetectMessageType(nullptr), "unknown");
}

TEST(MessagePartsTest, FieldDetails) {
  auto parts = MessageParts(Msg({{"caption", "c"}, {"photo", {{{"file_id", "s"}}, {{"file_id", "L"}, {"width", 9}, {"height", 0}}}}}));
  // The caption comes first as a text part, so the image sits at index 1. std::get throws if the
  // part there has another type.
  auto& img = std::get<pc::ImagePart>(parts[1]);
  EXPECT_EQ(img.file_id, "L");
  EXPECT_EQ(img.caption, "c");
  EXPECT_EQ(img.width, 9);
  // A height of 0 is reported as unknown, not as a real size.
  EXPECT_FALSE(img.height.has_value());

  // Assigning to parts ends the life of the elements img refers to, so each block finishes with
  // its reference before the next assignment.
  parts = MessageParts(Msg({{"voice", {{"file_id", "v"}}}}));
  auto& voice = std::get<pc::AudioPart>(parts[0]);
  // The voice object has no mime_type, so this value is the default for voice notes.
  EXPECT_EQ(voice.mime_type, "audio/ogg");
  EXPECT_TRUE(voice.is_voice_note);

  parts = MessageParts(Msg({{"video_note", {{"file_id", "n"}, {"length", 240}}}}));
  auto& note = std::get<pc::VideoPart>(parts[0]);
  EXPECT_EQ(note.width, 240);
  EXPECT_EQ(note.height, 240);
  EXPECT_EQ(note.mime_type, "video/mp4");

  parts = MessageParts(Msg({{"poll", {{"question", "q"}, {"correct_option_id", 0}, {"options", {{{"text", "a"}}, {{"text", "b"}}}}}}}));
  auto& poll = std::get<pc::PollPart>(parts[0]);
  EXPECT_FALSE(poll.correct_option_id.has_value());
  // The extra parentheses are needed because the preprocessor would otherwise split the macro
  // argument at the comma inside the braces.
  EXPECT_EQ(*poll.options, (std::vector<std::string>{"a", "b"}));

  parts = MessageParts(Msg({{"message_id", 3}}));
  // The word after the bracket is the detected type, which is "text" even though the message has
  // no text. The structured part before it carries the kind "unknown".
  EXPECT_EQ(std::get<pc::TextPart>(parts[1]).text, "[不支持的消息类型] text");
  EXPECT_EQ(std::get<pc::StructuredDataPart>(parts[0]).kind, "unknown");

  parts = MessageParts(Msg({{"new_chat_members", {{{"id", 1}, {"first_name", "A"}, {"last_name", "B"}}, {{"id", 2}, {"username", "bee"}}, {{"id", 3}}}}}));
  // One member for each step of the display name: full name, then @username, then the bare id.
  EXPECT_EQ(std::get<pc::TextPart>(parts[1]).text, "[系统] 新成员加入: A B, @bee, 3");
}

TEST(MessageToIncomingTest, UidsAndPayload) {
  json raw = {{"update_id", 7}, {"message", {{"message_id", 5}, {"chat", {{"id", -100}, {"type", "supergroup"}}}, {"from", {{"id", 9}}}, {"date", 1700000000}, {"text", "hi"}}}};
  auto u = DecodeUpdate(raw);
  ASSERT_TRUE(u);
  // Passes u->raw, the copy kept by the decoder, so the raw_update check below also proves that
  // decoding preserved the whole update.
  auto in = MessageToIncoming(*u->message, u->raw, 7, false);
  EXPECT_EQ(in.platform, "telegram");
  EXPECT_EQ(in.message_uid, "telegram:-100:5");
  EXPECT_EQ(in.platform_chat_id, "-100");
  EXPECT_EQ(in.platform_user_id, "9");
  EXPECT_TRUE(in.chat_context->is_group_chat);
  EXPECT_EQ(in.raw_data["raw_update"], raw);
  EXPECT_EQ(in.visible_payload["text"], "hi");
  EXPECT_EQ(in.visible_payload["source"], "telegram");
  EXPECT_EQ(in.timestamp, std::chrono::system_clock::time_point(std::chrono::seconds(1700000000)));

  // Works on a copy so that the original keeps edit_date 0 for the chat-less case further down.
  TelegramMessage edited = *u->message;
  edited.edit_date = 1700000100;
  auto e1 = MessageToIncoming(edited, u->raw, 8, true);
  // Converting the same edit twice must give the same uid, otherwise a redelivered edit would look
  // like a new message.
  auto e2 = MessageToIncoming(edited, u->raw, 8, true);
  EXPECT_EQ(e1.message_uid, "telegram:-100:5:edited:1700000100");
  EXPECT_EQ(e1.message_uid, e2.message_uid);

  TelegramMessage no_chat = *u->message;
  // A chat id of 0 counts as no chat even though the chat object is present, which leaves the chat
  // segment of the uid empty.
  no_chat.chat->id = 0;
  auto fallback = MessageToIncoming(no_chat, u->raw, 7, false);
  EXPECT_TRUE(fallback.message_uid.starts_with("telegram::")) << fallback.message_uid;
}

TEST(EventConvertersTest, LabelsAndIds) {
  // Designated initialisers must follow the declaration order of the members, so reordering a
  // record in the header breaks these lines. The single space in data checks that blank data is
  // treated like empty data.
  TelegramCallbackQuery q{.id = "cb1", .from = TelegramUser{.id = 4}, .message = std::nullopt, .data = " "};
  auto cb = CallbackToIncoming(q, json::object(), 1);
  EXPECT_EQ(cb.message_type, "callback_query");
  EXPECT_EQ(cb.platform_chat_id, "4");
  EXPECT_EQ(cb.chat_context->chat_type, "private");
  // In these event messages the readable label is the second part, hence index 1 throughout this
  // test.
  EXPECT_EQ(std::get<pc::TextPart>(cb.content.parts[1]).text, "[回调按钮] cb1");

  TelegramChatJoinRequest jr{.chat = TelegramChat{.id = 5, .title = "G"}, .from = TelegramUser{.id = 6, .first_name = "Ann"}};
  auto j = JoinRequestToIncoming(jr, json::object(), 1);
  EXPECT_EQ(std::get<pc::TextPart>(j.content.parts[1]).text, "[入群申请] Ann 请求加入 G");

  TelegramChatMemberUpdate mu{.chat = TelegramChat{.id = 5}, .from = TelegramUser{.id = 1}};
  // Neither an old member nor a user is given, so both the name and the old status read "unknown".
  mu.new_chat_member = TelegramChatMember{.status = "member"};
  auto m = ChatMemberToIncoming(mu, "chat_member_update", "chat_member", json::object(), 1);
  EXPECT_EQ(std::get<pc::TextPart>(m.content.parts[1]).text, "[成员状态变更] unknown: unknown -> member");
  EXPECT_EQ(m.platform_user_id, "1");

  TelegramPollAnswer pa{.poll_id = "p", .user = TelegramUser{.id = 3, .username = "u"}, .option_ids = {0, 2}};
  auto a = PollAnswerToIncoming(pa, json::object(), 1);
  EXPECT_EQ(std::get<pc::TextPart>(a.content.parts[1]).text, "[投票回答] @u -> 0,2");
  EXPECT_EQ(a.platform_chat_id, "3");
  // With no options left, the arrow is dropped along with the list.
  pa.option_ids.clear();
  EXPECT_EQ(std::get<pc::TextPart>(PollAnswerToIncoming(pa, json::object(), 1).content.parts[1]).text,
            "[投票回答] @u");

  // The id sits under the "poll" key, while the kind passed below is "poll_update"; the two
  // results show which argument feeds the lookup and which the label.
  json raw = {{"update_id", 2}, {"poll", {{"id", "P9"}}}};
  auto g = GenericUpdateToIncoming("poll_update", "poll", raw, 2, std::nullopt, std::nullopt, "", {});
  EXPECT_EQ(g.platform_chat_id, "P9");
  EXPECT_EQ(std::get<pc::TextPart>(g.content.parts[1]).text, "[Telegram 事件] poll_update");
  auto k = GenericUpdateToIncoming("shipping_query", "shipping_query", json::object(), 2,
                                   std::nullopt, std::nullopt, "", {});
  EXPECT_EQ(k.platform_chat_id, "shipping_query");
}

TEST(DecodeUpdateTest, WrongTypeFails) {
  struct Case {
    json update;
    std::string want;
  };
  // Errors name the innermost record that failed, without the path to it: a bad chat id inside a
  // message is reported for telegramChat alone. A list of integers with a wrong element gives the
  // shorter "want integers".
  const Case cases[] = {
      {json{{"update_id", 1}, {"message", {{"text", 5}}}},
       "decode telegramMessage: field text: want string, got number"},
      {json{{"update_id", "x"}}, "decode telegramUpdate: field update_id: want integer, got string"},
      {json{{"update_id", 1}, {"message", {{"chat", {{"id", true}}}}}},
       "decode telegramChat: field id: want integer, got boolean"},
      {json{{"update_id", 1}, {"poll_answer", {{"option_ids", {1, "2"}}}}},
       "decode telegramPollAnswer: field option_ids: want integers"},
      {json{{"update_id", 1}, {"message", {{"photo", {7}}}}},
       "decode telegramPhoto: want object, got number"},
  };
  for (const auto& [update, want] : cases) {
    auto u = DecodeUpdate(update);
    ASSERT_FALSE(u) << update.dump();
    EXPECT_EQ(u.error().message(), want) << update.dump();
  }
  // An explicit null counts as an absent member, not as a wrong type.
  auto ok = DecodeUpdate(json{{"update_id", 1}, {"message", nullptr}});
  ASSERT_TRUE(ok);
  EXPECT_FALSE(ok->message.has_value());
}

TEST(TextHelpersTest, Table) {
  struct Case {
    const char* in;
    const char* want;
  };
  // "a/b/.." reduces to "..", whose dots are then stripped, leaving nothing. The dot inside
  // "x.txt" survives because stripping touches the ends alone, and "/" gives "_" instead of an
  // empty name.
  for (const Case& c : {Case{"a/b/..", ""}, Case{"  .name. ", "name"}, Case{"dir/x.txt", "x.txt"},
                        Case{". . .", ""}, Case{"..", ""}, Case{"/", "_"}}) {
    EXPECT_EQ(SafeFileName(c.in), c.want) << c.in;
  }
  EXPECT_EQ(ShortHash("anything").size(), 12u);
  EXPECT_EQ(TelegramFile{.file_path = "x.jpg"}.FileKind(), "file");
  EXPECT_EQ(TelegramFile{.file_path = "documents/x.pdf"}.FileKind(), "documents");
  // Only the directory directly above the file counts, so "/a/b/c.pdf" gives "b", not "a".
  EXPECT_EQ(TelegramFile{.file_path = "/a/b/c.pdf"}.FileKind(), "b");
  EXPECT_EQ(ToString(json(nullptr)), "");
  EXPECT_EQ(ToString(json("t")), "t");
  // With no names at all the id is printed even when it is 0, so the display name is not empty.
  EXPECT_EQ((TelegramUser{.id = 0}.DisplayName()), "0");
}

}  // namespace
}  // namespace mavrel::plugins::telegrambot
