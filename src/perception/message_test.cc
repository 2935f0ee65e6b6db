/*
 * Pins the JSON and map forms of messages and their parts, the plain text and visible payload
 * drawn from a message, and the uid computed for it. One shared table of parts feeds several
 * tests: each row is written out, turned into a tagged map, read back and spoiled member by
 * member, so a new row is covered by all of them at once. Comparisons of serialized text also fix
 * the order of members, while comparisons of json values ignore it. The tests share no mutable
 * state and can run in any order.
 */
#include "src/perception/message.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <cmath>
#include <limits>
#include <nlohmann/json.hpp>
#include <regex>
#include <string>
#include <vector>

#include "src/base/json.h"

namespace mavrel::perception {
namespace {

using nlohmann::json;
using std::chrono::nanoseconds;
using std::chrono::seconds;
using std::chrono::system_clock;

// Takes the ordered form, so the text shows members in the order the writer added them and a
// swapped pair fails a comparison. The namespace is spelled in full because plain json names the
// nlohmann type in this scope.
std::string Text(const nlohmann::ordered_json& v) { return mavrel::json::Marshal(v); }

// The sum is in nanoseconds and needs the cast, since the clock's own tick may be coarser and
// would not convert implicitly. At(1700000000, 500000000) is half a second past
// 2023-11-14T22:13:20Z. A coarser clock would cut off the smallest digits, so the tests that look
// at single nanoseconds need a clock that ticks in them.
system_clock::time_point At(int64_t unix_seconds, int64_t nanos = 0) {
  return system_clock::time_point(std::chrono::duration_cast<system_clock::duration>(
      seconds(unix_seconds) + nanoseconds(nanos)));
}

// The expected text leaves out the kind of the part. Only the map form carries it, under "type",
// so tests that work on maps add it from the type member.
struct PartCase {
  const char* name;
  MessagePart part;
  const char* type;
  const char* json;
};

// Each row must come out with the same text after being written, read and written again, so a
// value without a JSON form, such as a NaN coordinate, needs a test of its own. The rows also fix
// what is left out: an unset width is, but a height or duration set to 0 is written. A false
// is_voice_note is left out, while the flags of a poll are written even when false.
const std::vector<PartCase>& PartCases() {
  // Built once on first use and kept for the whole run, so the returned reference stays valid in
  // every test.
  static const std::vector<PartCase> cases = {
      {"text minimal", TextPart{.text = "hi"}, "text", R"({"text":"hi"})"},
      {"text empty keeps text", TextPart{}, "text", R"({"text":""})"},
      {"text with format and html escapes", TextPart{.text = "a<b&c>", .format = "markdown"},
       "text", R"({"text":"a\u003cb\u0026c\u003e","format":"markdown"})"},
      {"image empty", ImagePart{}, "image", R"({})"},
      {"image full",
       ImagePart{.url = "u",
                 .base64 = "b",
                 .file_path = "/p",
                 .file_id = "f",
                 .mime_type = "m",
                 .caption = "c",
                 .width = 640,
                 .height = 0},
       "image",
       R"({"url":"u","base64":"b","file_path":"/p","file_id":"f","mime_type":"m","caption":"c","width":640,"height":0})"},
      {"audio voice note",
       AudioPart{.file_id = "a1", .duration = 0, .caption = "v", .is_voice_note = true}, "audio",
       R"({"file_id":"a1","duration":0,"caption":"v","is_voice_note":true})"},
      {"audio empty", AudioPart{}, "audio", R"({})"},
      {"audio full",
       AudioPart{.url = "u",
                 .file_path = "p",
                 .file_id = "f",
                 .mime_type = "audio/ogg",
                 .duration = 7,
                 .caption = "c",
                 .is_voice_note = false},
       "audio",
       R"({"url":"u","file_path":"p","file_id":"f","mime_type":"audio/ogg","duration":7,"caption":"c"})"},
      {"video full",
       VideoPart{.url = "u",
                 .file_path = "p",
                 .file_id = "f",
                 .mime_type = "video/mp4",
                 .duration = 12,
                 .width = 1,
                 .height = 2,
                 .caption = "c"},
       "video",
       R"({"url":"u","file_path":"p","file_id":"f","mime_type":"video/mp4","duration":12,"width":1,"height":2,"caption":"c"})"},
      {"file full",
       FilePart{.url = "u",
                .file_path = "p",
                .file_id = "f",
                .file_name = "a.txt",
                .mime_type = "text/plain",
                .file_size = 1024,
                .caption = "c"},
       "file",
       R"({"url":"u","file_path":"p","file_id":"f","file_name":"a.txt","mime_type":"text/plain","file_size":1024,"caption":"c"})"},
      {"location zero keeps coordinates", LocationPart{}, "location",
       R"({"latitude":0,"longitude":0})"},
      {"location full",
       LocationPart{.latitude = 31.25,
                    .longitude = -121.5,
                    .horizontal_accuracy = 1.5,
                    .live_period = 60,
                    .heading = 0,
                    .proximity_alert_radius = 5,
                    .title = "t",
                    .address = "a"},
       "location",
       R"({"latitude":31.25,"longitude":-121.5,"horizontal_accuracy":1.5,"live_period":60,"heading":0,"proximity_alert_radius":5,"title":"t","address":"a"})"},
      {"contact empty", ContactPart{}, "contact", R"({})"},
      {"contact full",
       ContactPart{
           .phone_number = "+1", .first_name = "A", .last_name = "B", .user_id = "9", .vcard = "V"},
       "contact",
       R"({"phone_number":"+1","first_name":"A","last_name":"B","user_id":"9","vcard":"V"})"},
      {"poll without options writes null", PollPart{}, "poll",
       R"({"question":"","options":null,"is_anonymous":false,"allows_multiple_answers":false,"is_closed":false})"},
      {"poll full",
       PollPart{.question = "q",
                .options = std::vector<std::string>{"x", "y"},
                .is_anonymous = true,
                .poll_type = "quiz",
                .allows_multiple_answers = true,
                .total_voter_count = 0,
                .is_closed = true,
                .correct_option_id = 1,
                .explanation = "e"},
       "poll",
       R"({"question":"q","options":["x","y"],"is_anonymous":true,"poll_type":"quiz","allows_multiple_answers":true,"total_voter_count":0,"is_closed":true,"correct_option_id":1,"explanation":"e"})"},
      {"poll with empty options list", PollPart{.options = std::vector<std::string>{}}, "poll",
       R"({"question":"","options":[],"is_anonymous":false,"allows_multiple_answers":false,"is_closed":false})"},
      {"dice", DicePart{.emoji = "🎲", .value = 3}, "dice", R"({"emoji":"🎲","value":3})"},
      {"sticker empty keeps file id", StickerPart{}, "sticker", R"({"file_id":""})"},
      {"sticker full", StickerPart{.file_id = "s", .emoji = "😀", .set_name = "set"}, "sticker",
       R"({"file_id":"s","emoji":"😀","set_name":"set"})"},
      {"structured without data writes null", StructuredDataPart{}, "structured",
       R"({"kind":"","data":null})"},
      {"structured data keys sorted",
       StructuredDataPart{
           .kind = "card", .text = "t", .data = {{"b", 1}, {"a", {{"z", 1}, {"y", 2}}}}},
       "structured", R"({"kind":"card","text":"t","data":{"a":{"y":2,"z":1},"b":1}})"},
  };
  return cases;
}

TEST(MessagePartTest, JSONFormAndKindOfEveryPart) {
  for (const PartCase& c : PartCases()) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(PartType(c.part), c.type);
    EXPECT_EQ(Text(PartToJSON(c.part)), c.json);
  }
}

// Goes full circle for each row: part to map, map against the expected members, map back to a
// part, and that part to text. Comparing the final text finds a member that was lost or altered on
// the way, without needing the parts themselves to be comparable.
TEST(MessagePartTest, MapsCarryTheKindAndReadBackToTheSamePart) {
  for (const PartCase& c : PartCases()) {
    SCOPED_TRACE(c.name);
    std::vector<json> maps = MessagePartsToMaps({c.part});
    // An assertion rather than an expectation, because maps[0] must not be read from an empty
    // vector. The same holds for the result below, which is dereferenced once it is known to hold
    // a part.
    ASSERT_EQ(maps.size(), 1u);
    // The expected map is the row's JSON with the kind put in. Plain json keeps its keys sorted,
    // so it does not matter that "type" is added last.
    json want = *mavrel::json::Parse(c.json);
    want["type"] = c.type;
    EXPECT_EQ(maps[0], want);

    Result<MessagePart> back = MessagePartFromMap(maps[0]);
    ASSERT_TRUE(back) << back.error().message();
    EXPECT_EQ(PartType(*back), c.type);
    EXPECT_EQ(Text(PartToJSON(*back)), c.json);
  }
}

// The expected map is written by hand here, so this check leans neither on the parser nor on the
// shared table. Equality covers the whole object, so an extra member fails it as well.
TEST(MessagePartTest, DiceMapIsExactlyItsMembersAndType) {
  std::vector<json> maps = MessagePartsToMaps({DicePart{.emoji = "🎲", .value = 3}});
  ASSERT_EQ(maps.size(), 1u);
  EXPECT_EQ(maps[0], (json{{"emoji", "🎲"}, {"value", 3}, {"type", "dice"}}));
}

// NaN has no JSON number, so the location in the middle yields no map and no error: three parts
// give two maps, and "b" moves up from index 2 to index 1. Callers therefore cannot match maps to
// parts by position.
TEST(MessagePartTest, PartsWithoutJSONFormAreSkippedInOrder) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  std::vector<json> maps = MessagePartsToMaps(
      {TextPart{.text = "a"}, LocationPart{.latitude = nan}, TextPart{.text = "b"}});
  ASSERT_EQ(maps.size(), 2u);
  EXPECT_EQ(maps[0]["text"], "a");
  EXPECT_EQ(maps[1]["text"], "b");
}

// Every input is well-formed JSON, so the refusal comes from MessagePartFromMap and not from the
// parser. The rows go from the shape of the whole map through its type to single members of a
// known kind; one member of the wrong type is enough to refuse the part.
TEST(MessagePartTest, ReadingBackRejectsBadMaps) {
  struct Case {
    const char* name;
    const char* map;
  };
  const Case cases[] = {
      {"not an object", R"([1])"},
      {"no type", R"({"text":"a"})"},
      {"type not a text", R"({"type":1})"},
      {"unknown type", R"({"type":"hologram"})"},
      {"text not a string", R"({"type":"text","text":5})"},
      {"width not whole", R"({"type":"image","width":1.5})"},
      {"flag not a boolean", R"({"type":"audio","is_voice_note":"yes"})"},
      {"options not texts", R"({"type":"poll","options":[1]})"},
      {"data not an object", R"({"type":"structured","kind":"k","data":[1]})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_FALSE(MessagePartFromMap(*mavrel::json::Parse(c.map)));
  }
}

// Spoils one member at a time. The dice row gives two maps, one with "emoji" as [1] and "value"
// still 3, the other with "value" as [1] and the emoji intact. A row that writes {} adds nothing
// here, so a new member is only covered once some row sets it.
TEST(MessagePartTest, ReadingBackChecksTheTypeOfEveryWrittenMember) {
  // A list of numbers is no member's type: every member the writer names must be read, and
  // checked, under the same key.
  for (const PartCase& c : PartCases()) {
    const json written = *mavrel::json::Parse(c.json);
    for (auto it = written.begin(); it != written.end(); ++it) {
      SCOPED_TRACE(std::string(c.name) + ": " + it.key());
      // A fresh copy for each member keeps the previous change out, so a refusal can only come
      // from the current key. It also leaves the iterators over the written object valid.
      json map = written;
      map["type"] = c.type;
      map[it.key()] = json::array({1});
      EXPECT_FALSE(MessagePartFromMap(map));
    }
  }
}

// A whole number in floating form is good enough for an integer member: 640.0 is taken and written
// back as 640, whereas 1.5 is refused in the test of bad maps. A null counts as a member left out,
// so caption does not appear in the text.
TEST(MessagePartTest, ReadingBackAcceptsWholeFloatsAndNulls) {
  Result<MessagePart> p =
      MessagePartFromMap(*mavrel::json::Parse(R"({"type":"image","width":640.0,"caption":null})"));
  ASSERT_TRUE(p) << p.error().message();
  EXPECT_EQ(Text(PartToJSON(*p)), R"({"width":640})");
}

// The list of parts is written even when empty, but metadata is left out both when unset and when
// it is an empty object. Parts carry no "type" in this form, so a message with parts cannot be fed
// back to UnifiedMessageFromJSON as it stands, since that needs a type on each part.
TEST(UnifiedMessageTest, JSONForm) {
  struct Case {
    const char* name;
    UnifiedMessage message;
    const char* json;
  };
  const Case cases[] = {
      {"no parts", UnifiedMessage{}, R"({"parts":[]})"},
      {"empty metadata left out", UnifiedMessage{.metadata = json::object()}, R"({"parts":[]})"},
      {"parts without kind, metadata sorted",
       UnifiedMessage{.parts = {TextPart{.text = "a"}, DicePart{.emoji = "x", .value = 1}},
                      .metadata = {{"reply_to_id", "5"}, {"a", true}}},
       R"({"parts":[{"text":"a"},{"emoji":"x","value":1}],"metadata":{"a":true,"reply_to_id":"5"}})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Text(UnifiedMessageToJSON(c.message)), c.json);
  }
}

// The ordered json type finds a key by scanning its members one after another. A writer that
// inserted these keys through such a lookup would make about 60000 * 60000 / 2, or 1.8 billion,
// comparisons, so this size also makes a quadratic writer show up as a slow test.
TEST(UnifiedMessageTest, MetadataWithManyKeysKeepsEveryKeyInByteOrder) {
  // As many keys as a request of under a MiB can carry, added in reverse, some nested.
  UnifiedMessage m;
  m.metadata = json::object();
  // The numbers are not padded, so byte order differs from numeric order: "k10" sorts before "k2".
  for (int i = 60000; i > 0; --i) m.metadata["k" + std::to_string(i)] = i;
  // Reads as {"a":1.5,"z":[1,{"b":null,"y":"2"}]}: an object within a list within an object, so
  // the order of keys is checked below the top level and through a list.
  m.metadata["nested"] = {{"z", {1, {{"y", "2"}, {"b", nullptr}}}}, {"a", 1.5}};
  const nlohmann::ordered_json out = UnifiedMessageToJSON(m);
  // Reading an absent key through a const json is undefined, so this relies on metadata being
  // written, which it is because it is not empty.
  const nlohmann::ordered_json& meta = out["metadata"];
  ASSERT_EQ(meta.size(), m.metadata.size());
  std::vector<std::string> keys;
  for (auto it = meta.begin(); it != meta.end(); ++it) keys.push_back(it.key());
  // Looks for a key that is greater than or equal to the one after it. Finding none proves the
  // keys strictly ascending, which rules out duplicates as well as disorder.
  EXPECT_TRUE(std::adjacent_find(keys.begin(), keys.end(), std::greater_equal<>()) == keys.end());
  // The ordered form writes its keys as stored, the map its keys sorted: equal texts mean the
  // same members in byte order at every level.
  EXPECT_EQ(Text(meta), mavrel::json::Marshal(m.metadata));
  EXPECT_EQ(mavrel::json::ToUnordered(meta), m.metadata);
}

// The text read and the text written differ on purpose, because "type" is needed for reading and
// not written back. MessagePartsToMaps skips a part it cannot write, but reading is strict: one
// part without a type fails the whole message, as do parts that are not a list and metadata that
// is not an object.
TEST(UnifiedMessageTest, ReadsARecordOfTypedParts) {
  Result<UnifiedMessage> m = UnifiedMessageFromJSON(*mavrel::json::Parse(
      R"({"parts":[{"type":"text","text":"x","format":"html"},{"type":"sticker","file_id":"s"}],"metadata":{"k":1}})"));
  ASSERT_TRUE(m) << m.error().message();
  EXPECT_EQ(Text(UnifiedMessageToJSON(*m)),
            R"({"parts":[{"text":"x","format":"html"},{"file_id":"s"}],"metadata":{"k":1}})");

  for (const char* bad : {R"("text")", R"({"parts":{}})", R"({"parts":[{"text":"x"}]})",
                          R"({"parts":[],"metadata":[1]})"}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(UnifiedMessageFromJSON(*mavrel::json::Parse(bad)));
  }
  // A missing list of parts is no error and reads as an empty one, unlike a list of the wrong type
  // above.
  Result<UnifiedMessage> empty = UnifiedMessageFromJSON(json::object());
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->parts.empty());
}

// The bare message shows which members are written regardless of content: the texts, even when
// empty, the content and the timestamp. Optional members are absent. An unset timestamp is written
// as the start of year 1, not as 1970.
TEST(IncomingMessageTest, JSONForms) {
  EXPECT_EQ(
      Text(IncomingMessageToJSON(IncomingMessage{})),
      R"({"platform":"","platform_user_id":"","platform_chat_id":"","message_type":"","content":{"parts":[]},"message_uid":"","timestamp":"0001-01-01T00:00:00Z"})");

  // The reply_to member is present but empty, and this form keeps it as "". The visible payload
  // drops it in the same state, so the two forms must not be assumed to agree.
  IncomingMessage full{
      .platform = "telegram",
      .platform_user_id = "7",
      .platform_chat_id = "42",
      .message_type = "text",
      .content = {.parts = {TextPart{.text = "hi"}}},
      .message_uid = "telegram:42:1",
      .chat_context = ChatContext{.chat_id = "42", .chat_type = "group", .is_group_chat = true},
      .raw_data = {{"update_id", 9}},
      .visible_payload = {{"text", "hi"}},
      .reply_to = "",
      .timestamp = At(1700000000, 500000000),
      .routing_hint = RoutingHint{.routing_key = "tg:42"},
  };
  // The 500000000 nanoseconds come out as ".5", with trailing zeros dropped. The chat context and
  // the routing hint write their false flags but leave out the texts that were not set.
  EXPECT_EQ(
      Text(IncomingMessageToJSON(full)),
      R"({"platform":"telegram","platform_user_id":"7","platform_chat_id":"42","message_type":"text",)"
      R"("content":{"parts":[{"text":"hi"}]},"message_uid":"telegram:42:1",)"
      R"("chat_context":{"chat_id":"42","chat_type":"group","is_group_chat":true,"is_topic_message":false},)"
      R"("raw_data":{"update_id":9},"visible_payload":{"text":"hi"},"reply_to":"",)"
      R"("timestamp":"2023-11-14T22:13:20.5Z","routing_hint":{"routing_key":"tg:42","create_chain_if_missing":false}})");

  // Covers the texts that the message above left unset. is_group_chat stays false although
  // chat_type is "supergroup": the flag is written as it was set and not derived from the type.
  EXPECT_EQ(
      Text(ChatContextToJSON(ChatContext{.chat_id = "1",
                                         .chat_type = "supergroup",
                                         .chat_title = "T",
                                         .chat_username = "u",
                                         .thread_id = "3",
                                         .is_topic_message = true,
                                         .sender_chat_id = "c",
                                         .sender_chat_title = "ct"})),
      R"({"chat_id":"1","chat_type":"supergroup","chat_title":"T","chat_username":"u","is_group_chat":false,"thread_id":"3","is_topic_message":true,"sender_chat_id":"c","sender_chat_title":"ct"})");
  EXPECT_EQ(
      Text(RoutingHintToJSON(RoutingHint{.routing_key = "k",
                                         .target_chain_id = "id",
                                         .create_chain_if_missing = true,
                                         .chain_purpose = "p"})),
      R"({"routing_key":"k","target_chain_id":"id","create_chain_if_missing":true,"chain_purpose":"p"})");
}

// Texts are joined in part order with nothing in between, so a space or line break appears only
// where a part brings it: "look " and "cat" give "look cat". Text and structured parts give their
// text, and image, video, file and audio parts their caption. A location title, a contact name or
// an emoji adds nothing.
TEST(PlainTextTest, JoinsTextBearingPartsWithoutSeparator) {
  struct Case {
    const char* name;
    std::vector<MessagePart> parts;
    const char* want;
  };
  const Case cases[] = {
      {"text, poll and captioned file",
       {TextPart{.text = "a"}, PollPart{}, FilePart{.caption = "b"}},
       "ab"},
      {"lone sticker", {StickerPart{.file_id = "s", .emoji = "x"}}, ""},
      {"no parts", {}, ""},
      {"text then captioned image",
       {TextPart{.text = "look "}, ImagePart{.caption = "cat"}},
       "look cat"},
      {"every captioned kind and structured text",
       {ImagePart{.caption = "1"}, VideoPart{.caption = "2"}, FilePart{.caption = "3"},
        AudioPart{.caption = "4"}, StructuredDataPart{.kind = "k", .text = "5"}},
       "12345"},
      {"kinds without text",
       {LocationPart{.title = "t"}, ContactPart{.first_name = "f"}, DicePart{.emoji = "d"},
        StickerPart{.emoji = "e"}},
       ""},
      {"lines keep their own breaks", {TextPart{.text = "a\n"}, TextPart{.text = "b"}}, "a\nb"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The metadata has an entry under the key "text" in each case, so a result that picked up
    // metadata would contain "ignored" and fail.
    UnifiedMessage m{.parts = c.parts, .metadata = {{"text", "ignored"}}};
    EXPECT_EQ(PlainText(m), c.want);
  }
}

// Several values appear under more than one key, such as the sender under "sender", "user_id" and
// "platform_user_id". PerceptionManager::Emit builds on that: after a lookup it replaces "user_id"
// alone and keeps the platform's own id under the other two.
TEST(VisiblePayloadTest, BuiltFromTheMessageFields) {
  IncomingMessage m{
      .platform = "telegram",
      .platform_user_id = "7",
      .platform_chat_id = "42",
      .message_type = "text",
      .content = {.parts = {TextPart{.text = "hi "}, ImagePart{.caption = "cat"}},
                  .metadata = {{"k", "v"}}},
      .message_uid = "uid-1",
      .chat_context = ChatContext{.chat_id = "42", .chat_type = "private"},
      .raw_data = {{"update_id", 9}},
      .reply_to = "99",
      .timestamp = At(1700000000, 123456789),
  };
  // Parts appear here in their map form, with "type", unlike in the JSON of the message. The
  // timestamp keeps all nine digits of its fraction. The whole object is compared, so an entry
  // added to the payload has to be added here too.
  const json want = {
      {"source", "telegram"},
      {"platform", "telegram"},
      {"sender", "7"},
      {"user_id", "7"},
      {"platform_user_id", "7"},
      {"chat_id", "42"},
      {"platform_chat_id", "42"},
      {"type", "text"},
      {"message_type", "text"},
      {"text", "hi cat"},
      {"content", "hi cat"},
      {"message_uid", "uid-1"},
      {"content_parts",
       json::array({{{"text", "hi "}, {"type", "text"}}, {{"caption", "cat"}, {"type", "image"}}})},
      {"content_metadata", {{"k", "v"}}},
      {"chat_context",
       {{"chat_id", "42"},
        {"chat_type", "private"},
        {"is_group_chat", false},
        {"is_topic_message", false}}},
      {"raw_data", {{"update_id", 9}}},
      {"reply_to", "99"},
      {"timestamp", "2023-11-14T22:13:20.123456789Z"},
  };
  EXPECT_EQ(VisiblePayloadForMessage(m), want);
}

TEST(VisiblePayloadTest, OptionalEntries) {
  // A bare message carries only the always-written text entries.
  const json bare = VisiblePayloadForMessage(IncomingMessage{.platform = "p"});
  // The twelve are the entries from "source" to "message_uid" in the test above. Together with the
  // six optional ones checked next they make up the eighteen entries of a full message.
  EXPECT_EQ(bare.size(), 12u);
  for (const char* absent :
       {"content_parts", "content_metadata", "chat_context", "raw_data", "reply_to", "timestamp"}) {
    EXPECT_FALSE(bare.contains(absent)) << absent;
  }
  EXPECT_EQ(bare["text"], "");
  EXPECT_EQ(bare["message_uid"], "");

  // Empty but present maps are written; an empty reply-to is not.
  const json empties = VisiblePayloadForMessage(IncomingMessage{
      .content = {.metadata = json::object()}, .raw_data = json::object(), .reply_to = ""});
  // Empty metadata is kept here, while UnifiedMessageToJSON leaves it out; the payload only drops
  // metadata that was not set.
  EXPECT_EQ(empties["content_metadata"], json::object());
  EXPECT_EQ(empties["raw_data"], json::object());
  EXPECT_FALSE(empties.contains("reply_to"));
  EXPECT_FALSE(empties.contains("content_parts"));
}

// A payload that is not empty replaces the built one as a whole, so neither platform nor text is
// mixed in. Emit depends on this: once it has stored a payload with the resolved user id, later
// calls on the same message return that payload instead of building a new one with the platform's
// id.
TEST(VisiblePayloadTest, PluginPayloadIsClonedAndNothingAdded) {
  IncomingMessage m{.platform = "telegram",
                    .platform_user_id = "7",
                    .content = {.parts = {TextPart{.text = "hi"}}},
                    .visible_payload = {{"only", {{"nested", 1}}}}};
  const json got = VisiblePayloadForMessage(m);
  EXPECT_EQ(got, (json{{"only", {{"nested", 1}}}}));
  // An empty payload of the plug-in counts as none.
  m.visible_payload = json::object();
  EXPECT_EQ(VisiblePayloadForMessage(m)["text"], "hi");
}

// No context gives null, so it can be told apart from a context with nothing but flags. The second
// case sets one flag and gets two entries, because a false flag is written while empty texts are
// dropped.
TEST(ChatContextToMapTest, DropsEmptyTextsAndKeepsFlags) {
  EXPECT_TRUE(ChatContextToMap(std::nullopt).is_null());
  EXPECT_EQ(ChatContextToMap(ChatContext{.is_group_chat = true}),
            (json{{"is_group_chat", true}, {"is_topic_message", false}}));
  EXPECT_EQ(ChatContextToMap(ChatContext{.chat_id = "1",
                                         .chat_type = "group",
                                         .chat_title = "T",
                                         .chat_username = "u",
                                         .thread_id = "3",
                                         .is_topic_message = true,
                                         .sender_chat_id = "c",
                                         .sender_chat_title = "ct"}),
            (json{{"chat_id", "1"},
                  {"chat_type", "group"},
                  {"chat_title", "T"},
                  {"chat_username", "u"},
                  {"is_group_chat", false},
                  {"thread_id", "3"},
                  {"is_topic_message", true},
                  {"sender_chat_id", "c"},
                  {"sender_chat_title", "ct"}}));
}

TEST(CloneJSONMapTest, CopiesDeeplyThroughJSON) {
  EXPECT_TRUE(CloneJSONMap(nullptr).is_null());

  json original = {{"a", {{"b", json::array({1, 2})}}}};
  json copy = CloneJSONMap(original);
  EXPECT_EQ(copy, original);
  // Growing the nested list of the copy must leave two elements in the original, which shows that
  // nothing is shared even below the top level.
  copy["a"]["b"].push_back(3);
  EXPECT_EQ(original["a"]["b"].size(), 2u);

  // Invalid UTF-8 comes back as U+FFFD, as the JSON form writes it.
  EXPECT_EQ(CloneJSONMap(json{{"t", std::string("a\xff")}})["t"], "a\xef\xbf\xbd");

  // A map without JSON form is copied as it is.
  const json odd = {{"x", std::numeric_limits<double>::infinity()}};
  const json kept = CloneJSONMap(odd);
  // Infinity would turn into null on its way through nlohmann's text form, so a value that is
  // still a float shows that this map was copied directly.
  ASSERT_TRUE(kept["x"].is_number_float());
  EXPECT_TRUE(std::isinf(kept["x"].get<double>()));
}

// The expected uids are fixed, so a change to the hashed fields, their order or the way content is
// serialized fails here. PerceptionManager compares uids as exact texts, so after such a change it
// would not recognize a message remembered under its earlier uid.
TEST(BuildMessageUIDTest, KnownValueAndForm) {
  const UnifiedMessage content{
      .parts = {TextPart{.text = "hi"}, DicePart{.emoji = "🎲", .value = 3}},
      .metadata = {{"b", 1}, {"a", "x"}}};
  const auto t = At(1700000000, 5);
  EXPECT_EQ(BuildMessageUID("telegram", "42", "7", "text", std::nullopt, content, t),
            "telegram:42:f398e4af249222e2");
  // A present but empty reply-to hashes as the empty text, not as "<nil>".
  EXPECT_EQ(BuildMessageUID("telegram", "42", "7", "text", std::string(), content, t),
            "telegram:42:e66db2128cd57186");

  const std::string uid =
      BuildMessageUID("wechat", "room 1", "u", "text", std::string("9"), UnifiedMessage{}, t);
  // Platform and chat id stand in front unchanged, space included, followed by sixteen lowercase
  // hex digits. regex_match has to cover the whole string, so nothing may follow the digits.
  EXPECT_TRUE(std::regex_match(uid, std::regex("wechat:room 1:[0-9a-f]{16}"))) << uid;
}

// Each change touches one input and must give another uid. If a field were left out of the hash,
// two messages differing only in that field would share a uid, and the manager would drop the
// second as a repeat.
TEST(BuildMessageUIDTest, EqualInputsAgreeAndAnyChangeDiffers) {
  struct Input {
    std::string platform = "telegram", chat = "42", user = "7", type = "text";
    std::optional<std::string> reply_to = "5";
    UnifiedMessage content{.parts = {TextPart{.text = "hello"}}};
    system_clock::time_point t = At(1700000000, 100);
  };
  auto uid = [](const Input& in) {
    return BuildMessageUID(in.platform, in.chat, in.user, in.type, in.reply_to, in.content, in.t);
  };
  const std::string base = uid(Input{});
  // Both inputs are built separately from the same defaults, so neither the current time nor a
  // random value may enter the uid.
  EXPECT_EQ(uid(Input{}), base);

  struct Change {
    const char* name;
    // A plain function pointer is enough because the lambdas capture nothing. Each one gets a new
    // Input in the loop below, so changes do not add up.
    void (*apply)(Input&);
  };
  const Change changes[] = {
      {"platform", [](Input& in) { in.platform = "telegram2"; }},
      {"chat", [](Input& in) { in.chat = "43"; }},
      {"user", [](Input& in) { in.user = "8"; }},
      {"type", [](Input& in) { in.type = "edited"; }},
      {"reply-to value", [](Input& in) { in.reply_to = "6"; }},
      {"reply-to absent", [](Input& in) { in.reply_to = std::nullopt; }},
      {"one nanosecond", [](Input& in) { in.t += nanoseconds(1); }},
      {"one character of a part",
       [](Input& in) { in.content.parts[0] = TextPart{.text = "hellO"}; }},
      {"metadata",
       [](Input& in) {
         in.content.metadata = {{"k", 1}};
       }},
      {"another part", [](Input& in) { in.content.parts.push_back(StickerPart{}); }},
  };
  for (const Change& c : changes) {
    SCOPED_TRACE(c.name);
    Input in;
    c.apply(in);
    EXPECT_NE(uid(in), base);
  }
}

}  // namespace
}  // namespace mavrel::perception
