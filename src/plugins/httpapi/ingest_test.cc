/*
 * Checks the converters, the token and loopback rules, part building, payload conversion and the
 * outbound body against exact results. Payload tests go through Accept or Reject, which run
 * PayloadToIncoming on a parsed text with one fixed request, so reception time and client address
 * are the same throughout. Several expectations pin exact strings, such as the digest input and
 * the outbound JSON, so a change in key order or number format shows up here.
 */
#include "src/plugins/httpapi/ingest.h"

#include <gtest/gtest.h>

#include <chrono>
#include <regex>
#include <string>
#include <variant>

#include <nlohmann/json.hpp>

#include "src/base/crypto.h"
#include "src/base/gofmt.h"

namespace mavrel::plugins::httpapi::internal {
namespace {

using nlohmann::json;
using perception::IncomingMessage;
using perception::MessagePart;
using std::chrono::system_clock;

// Unix time 1700000000 is 2023-11-14T22:13:20Z. A fixed reception time keeps digests repeatable
// and makes a fall back to `now` recognisable.
const system_clock::time_point kNow = system_clock::time_point(std::chrono::seconds(1700000000));

RequestInfo Request() {
  return {.method = "POST", .path = "/ingest", .remote_address = "127.0.0.1:5555", .now = kNow};
}

// Parses a body as the decoder of the route would: every number a float.
json Body(std::string_view text) {
  json v = json::parse(text);
  // nlohmann keeps whole numbers as integers; the converters must read them as floats anyway.
  return v;
}

// ADD_FAILURE does not stop the test, so an unexpected rejection goes on with an empty message. A
// caller that then reads a part needs an ASSERT on the count or at(0), which throws, since plain
// indexing into the empty list would be undefined.
IncomingMessage Accept(std::string_view text) {
  auto out = PayloadToIncoming(Request(), Body(text));
  if (auto* r = std::get_if<Rejection>(&out)) {
    ADD_FAILURE() << text << " rejected: " << r->text;
    return {};
  }
  return std::get<IncomingMessage>(out);
}

std::string Reject(std::string_view text) {
  auto out = PayloadToIncoming(Request(), Body(text));
  if (auto* r = std::get_if<Rejection>(&out)) return r->text;
  ADD_FAILURE() << text << " was accepted";
  return "";
}

TEST(ValueConverters, ToStrPrintsTheGenericValueForm) {
  // 999999 and 1234567 sit on either side of the point where the generic form turns to an
  // exponent, and 0.00001 does the same for small values. The object is written with "b" first, so
  // the expected text also checks the sorting.
  struct Case {
    json value;
    std::string want;
  } cases[] = {
      {nullptr, ""},          {" a ", " a "},       {true, "true"},
      {42, "42"},             {1234567, "1.234567e+06"}, {0.5, "0.5"},
      {0.00001, "1e-05"},     {999999, "999999"},   {json::array({1, "x"}), "[1 x]"},
      {json{{"b", 2}, {"a", "z"}}, "map[a:z b:2]"},
  };
  for (const Case& c : cases) EXPECT_EQ(ToStr(&c.value), c.want) << c.value.dump();
  EXPECT_EQ(ToStr(nullptr), "");
}

TEST(ValueConverters, OptionalIntToFloatAndOptionalStr) {
  // -7.9 giving -7 tells truncation toward zero from rounding down, which would give -8. The texts
  // " 12" and "1.5" are refused since ParseInt takes an optional sign and digits and nothing else.
  struct IntCase {
    json value;
    std::optional<int64_t> want;
  } ints[] = {{7, 7}, {7.9, 7}, {-7.9, -7}, {"12", 12}, {" 12", std::nullopt},
              {"1.5", std::nullopt}, {true, std::nullopt}, {nullptr, std::nullopt}};
  for (const IntCase& c : ints) EXPECT_EQ(OptionalInt(&c.value), c.want) << c.value.dump();
  EXPECT_EQ(OptionalInt(nullptr), std::nullopt);

  // The fallback is 9, a number absent from the inputs, so a 9 shows that the value was refused.
  // "0x10" and "nan" are texts that strtod itself would read.
  struct FloatCase {
    json value;
    double want;
  } floats[] = {{2, 2}, {2.5, 2.5}, {"3.25", 3.25}, {" 3", 9}, {"abc", 9}, {true, 9},
                {nullptr, 9}, {"0x10", 9}, {"nan", 9}};
  for (const FloatCase& c : floats) EXPECT_EQ(ToFloat(&c.value, 9), c.want) << c.value.dump();
  EXPECT_EQ(ToFloat(nullptr, 9), 9);

  json blank = "  ";
  json padded = " r ";
  EXPECT_EQ(OptionalStr(&blank), std::nullopt);
  EXPECT_EQ(OptionalStr(&padded), "r");
}

TEST(ValueConverters, ParseTimestamp) {
  // kNow plus 123 seconds, which is 22:15:23 UTC. The four inputs compared with it name this one
  // instant: the fraction is cut, the +02:00 text is 00:15:23 on the next day less two hours, and
  // its surrounding blanks are trimmed.
  const auto second = system_clock::time_point(std::chrono::seconds(1700000123));
  json number = 1700000123;
  json fraction = 1700000123.9;
  json zulu = "2023-11-14T22:15:23Z";
  json offset = " 2023-11-15T00:15:23+02:00 ";
  json nanos = "2023-11-14T22:15:23.5Z";
  for (const json* v : {&number, &fraction, &zulu, &offset}) {
    EXPECT_EQ(ParseTimestamp(v, kNow), second) << v->dump();
  }
  EXPECT_EQ(ParseTimestamp(&nanos, kNow), second + std::chrono::milliseconds(500));
  json bad = "yesterday";
  json empty = "";
  json boolean = true;
  // Unreadable values fall back to the reception time and are not rejected.
  for (const json* v : {&bad, &empty, &boolean}) EXPECT_EQ(ParseTimestamp(v, kNow), kNow);
  EXPECT_EQ(ParseTimestamp(nullptr, kNow), kNow);
}

TEST(ValueConverters, NormalizePathAndClientHost) {
  EXPECT_EQ(NormalizePath("", "/ingest"), "/ingest");
  EXPECT_EQ(NormalizePath("  ", "/ingest"), "/ingest");
  EXPECT_EQ(NormalizePath(" hook ", "/ingest"), "/hook");
  EXPECT_EQ(NormalizePath("/api/", "/ingest"), "/api/");

  EXPECT_EQ(ClientHost("127.0.0.1:5555"), "127.0.0.1");
  EXPECT_EQ(ClientHost("[::1]:5555"), "::1");
  EXPECT_EQ(ClientHost("peer"), "peer");
  EXPECT_EQ(ClientHost(""), "");
}

TEST(Authorization, LoopbackHosts) {
  struct Case {
    const char* host;
    bool loopback;
  } cases[] = {{"127.0.0.1", true}, {"localhost", true},  {"[::1]", true},
               {"::1", true},       {" 127.8.9.10 ", true}, {"::ffff:127.0.0.1", true},
               {"0.0.0.0", false},  {"", false},          {"::", false},
               {"[::]", false},     {"*", false},         {"10.0.0.1", false},
               {"example.com", false}, {"128.0.0.1", false}};
  for (const Case& c : cases) EXPECT_EQ(IsLoopbackHost(c.host), c.loopback) << c.host;
}

TEST(Authorization, PresentedTokenAndComparison) {
  // The lower-case "bearer s3cret" and "Basic abc" come back whole, because the exact prefix
  // "Bearer " is missing. "Basic abc" also shows that a non-empty Authorization wins over
  // X-Mavrel-Token, whereas a blank one or a bare "Bearer " gives way to it.
  struct Case {
    HttpHeaders headers;
    std::string want;
  } cases[] = {
      {{{"Authorization", "Bearer  s3cret  "}}, "s3cret"},
      {{{"Authorization", "bearer s3cret"}}, "bearer s3cret"},
      {{{"Authorization", "s3cret"}}, "s3cret"},
      {{{"X-Mavrel-Token", " s3cret "}}, "s3cret"},
      {{{"Authorization", "  "}, {"X-Mavrel-Token", "s3cret"}}, "s3cret"},
      {{{"Authorization", "Bearer "}, {"X-Mavrel-Token", "s3cret"}}, "s3cret"},
      {{{"Authorization", "Basic abc"}, {"X-Mavrel-Token", "s3cret"}}, "Basic abc"},
      {{}, ""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(PresentedToken(c.headers), c.want) << c.want;
  }
  EXPECT_TRUE(TokenEquals("s3cret", "s3cret"));
  EXPECT_FALSE(TokenEquals("s3cre", "s3cret"));
  EXPECT_FALSE(TokenEquals("s3creT", "s3cret"));
  EXPECT_FALSE(TokenEquals("", "s3cret"));
}

TEST(Parts, EachKindWithItsDefaults) {
  // On a rejection the helper records a failure and returns a default part, so the std::get at the
  // call throws if the default holds another kind.
  auto build = [](std::string_view text) {
    auto out = BuildPart(json::parse(text));
    EXPECT_TRUE(std::holds_alternative<MessagePart>(out)) << text;
    return std::holds_alternative<MessagePart>(out) ? std::get<MessagePart>(out) : MessagePart{};
  };
  auto text = std::get<perception::TextPart>(build(R"({"type": " Text ", "text": "a"})"));
  EXPECT_EQ(text.text, "a");
  EXPECT_EQ(text.format, "plain");

  auto image = std::get<perception::ImagePart>(build(R"({"type": "image", "url": "u", "width": 3.7})"));
  EXPECT_EQ(image.mime_type, "image/png");
  EXPECT_EQ(image.width, 3);
  EXPECT_EQ(image.height, std::nullopt);

  auto audio = std::get<perception::AudioPart>(build(R"({"type": "audio", "duration": "4"})"));
  EXPECT_EQ(audio.mime_type, "audio/mp3");
  EXPECT_EQ(audio.duration, 4);
  EXPECT_FALSE(audio.is_voice_note);

  EXPECT_EQ(std::get<perception::VideoPart>(build(R"({"type": "video"})")).mime_type, "video/mp4");
  auto file = std::get<perception::FilePart>(
      build(R"({"type": "file", "file_name": "a.txt", "file_size": 12})"));
  EXPECT_EQ(file.mime_type, "application/octet-stream");
  EXPECT_EQ(file.file_size, 12);

  // A longitude of "abc" is present, so the part is accepted, and ToFloat's fallback makes it 0.
  auto location = std::get<perception::LocationPart>(
      build(R"({"type": "location", "latitude": 1, "longitude": "abc", "title": "t"})"));
  EXPECT_EQ(location.latitude, 1);
  EXPECT_EQ(location.longitude, 0);
  EXPECT_EQ(location.horizontal_accuracy, std::nullopt);

  auto poll = std::get<perception::PollPart>(
      build(R"({"type": "poll", "question": "q", "options": ["a", 2]})"));
  ASSERT_TRUE(poll.options);
  EXPECT_EQ(*poll.options, (std::vector<std::string>{"a", "2"}));
  // A plain text under "options" leaves the list unset, which differs from an empty list.
  EXPECT_FALSE(std::get<perception::PollPart>(build(R"({"type": "poll", "options": "a"})")).options);

  auto dice = std::get<perception::DicePart>(build(R"({"_type": "dice"})"));
  EXPECT_EQ(dice.emoji, "🎲");
  EXPECT_EQ(dice.value, 1);
  EXPECT_EQ(std::get<perception::DicePart>(build(R"({"type": "dice", "value": 5.9})")).value, 5);

  EXPECT_EQ(std::get<perception::ContactPart>(build(R"({"type": "contact", "user_id": 9})")).user_id,
            "9");
  EXPECT_EQ(std::get<perception::StickerPart>(build(R"({"type": "sticker", "emoji": "x"})")).emoji,
            "x");
  // "structured_data" is a second word for the same kind, and the array under "data" is replaced
  // by an empty object.
  auto structured = std::get<perception::StructuredDataPart>(
      build(R"({"type": "structured_data", "text": "t", "data": [1]})"));
  EXPECT_EQ(structured.kind, "structured");
  EXPECT_EQ(structured.data, json::object());
}

TEST(Parts, Rejections) {
  // "GIF" comes back in lower case because the kind is lower-cased before the error text is built.
  // A type of blanks counts as missing and not as unsupported, and a null latitude counts as
  // absent.
  struct Case {
    const char* body;
    std::string want;
  } cases[] = {
      {R"({"type": "text"})", "text part requires text"},
      {R"({"type": "location", "latitude": 1})", "location part requires latitude and longitude"},
      {R"({"type": "location", "latitude": null, "longitude": 2})",
       "location part requires latitude and longitude"},
      {R"({"type": "GIF"})", "unsupported message part type: gif"},
      {R"({"type": "  "})", "message part is missing type"},
      {R"({})", "message part is missing type"},
  };
  for (const Case& c : cases) {
    auto out = BuildPart(json::parse(c.body));
    ASSERT_TRUE(std::holds_alternative<Rejection>(out)) << c.body;
    EXPECT_EQ(std::get<Rejection>(out).text, c.want) << c.body;
  }
}

TEST(Payload, TextAndChatBecomeAMessage) {
  IncomingMessage m = Accept(R"({"text": "hi", "chat_id": "c1"})");
  EXPECT_EQ(m.platform, "http-api");
  EXPECT_EQ(m.platform_user_id, "c1");
  EXPECT_EQ(m.platform_chat_id, "c1");
  EXPECT_EQ(m.message_type, "text");
  ASSERT_EQ(m.content.parts.size(), 1u);
  // The short form with "text" leaves the format empty, unlike a text part object, which gets
  // "plain".
  EXPECT_EQ(std::get<perception::TextPart>(m.content.parts[0]).format, "");
  EXPECT_TRUE(std::regex_match(m.message_uid, std::regex("http-api:c1:[0-9a-f]{16}"))) << m.message_uid;
  EXPECT_EQ(m.timestamp, kNow);
  // The whole object is compared, which also checks that no "platform" or "source" key is added
  // when the caller sent no raw data.
  EXPECT_EQ(m.raw_data, (json{{"http", {{"method", "POST"}, {"path", "/ingest"},
                                        {"client_host", "127.0.0.1"}}}}));
  EXPECT_EQ(m.visible_payload["source"], "http-api");
  EXPECT_EQ(m.visible_payload["text"], "hi");
  EXPECT_EQ(m.visible_payload["content"], "hi");
  EXPECT_EQ(m.visible_payload["message_uid"], m.message_uid);
  EXPECT_EQ(m.visible_payload["timestamp"], gofmt::FormatRFC3339Nano(kNow));
  EXPECT_EQ(m.visible_payload["content_parts"], json::parse(R"([{"type":"text","text":"hi"}])"));
  EXPECT_FALSE(m.visible_payload.contains("reply_to"));
  EXPECT_FALSE(m.chat_context);
  EXPECT_FALSE(m.routing_hint);
}

TEST(Payload, RejectionTexts) {
  // "null" lacks both content and address and is answered for the content, which is checked first.
  // A text under "content" does not count, since only an object with "parts" is read there. In the
  // last row the good first part does not save the message.
  struct Case {
    const char* body;
    const char* want;
  } cases[] = {
      {R"({"text": "hi"})", kErrNoAddress},
      {R"({"user_id": "u"})", kErrNoContent},
      {"null", kErrNoContent},
      {R"({"content": "Hello!", "user_id": "u"})", kErrNoContent},
      {R"({"parts": [{"type": "location", "latitude": 1}], "chat_id": "c"})", kErrLocation},
      {R"({"parts": [{"type": "GIF"}], "chat_id": "c"})", "unsupported message part type: gif"},
      {R"({"parts": [{"type": "text", "text": "a"}, {"type": "text"}], "chat_id": "c"})",
       kErrEmptyText},
  };
  for (const Case& c : cases) EXPECT_EQ(Reject(c.body), c.want) << c.body;
}

TEST(Payload, SourcesOfPartsUserAndChat) {
  IncomingMessage m =
      Accept(R"({"content": {"parts": [{"type": "text", "text": "Hello!"}]}, "user_id": "u1"})");
  EXPECT_EQ(m.platform_chat_id, "u1");
  EXPECT_EQ(std::get<perception::TextPart>(m.content.parts.at(0)).text, "Hello!");

  m = Accept(R"({"parts": [], "text": "x", "chat_id": "c"})");
  EXPECT_EQ(std::get<perception::TextPart>(m.content.parts.at(0)).text, "x");

  // The text element "x" is skipped, and the dice under "content" is not used although it is
  // valid.
  m = Accept(R"({"parts": ["x", {"type": " Text ", "text": "a"}], "chat_id": "c",
                 "content": {"parts": [{"type": "dice"}]}})");
  ASSERT_EQ(m.content.parts.size(), 1u) << "an array under \"parts\" is the only source";
  EXPECT_EQ(std::get<perception::TextPart>(m.content.parts[0]).format, "plain");

  m = Accept(R"({"parts": [{"_type": "dice"}], "chat_id": "c"})");
  EXPECT_EQ(m.message_type, "dice");
  // The type comes from the part that was built, not from the word the caller wrote, hence
  // "structured".
  m = Accept(R"({"parts": [{"_type": "structured_data", "text": "s"}], "chat_id": "c"})");
  EXPECT_EQ(m.message_type, "structured");
  m = Accept(R"({"text": "x", "chat_id": "c", "message_type": "event"})");
  EXPECT_EQ(m.message_type, "event");

  // "conversation_id" is not among the user keys, so the user is copied from the chat at the end.
  m = Accept(R"({"text": "x", "conversation_id": "conv"})");
  EXPECT_EQ(m.platform_user_id, "conv");
  EXPECT_EQ(m.platform_chat_id, "conv");
  m = Accept(R"({"text": "x", "sender_id": "s", "platform_chat_id": "p", "chat_id": "c"})");
  EXPECT_EQ(m.platform_user_id, "s");
  EXPECT_EQ(m.platform_chat_id, "p");
  // Numeric ids pass through the float form, so this one reads with an exponent while 42 below
  // does not.
  m = Accept(R"({"text": "x", "chat_id": 1234567})");
  EXPECT_EQ(m.platform_chat_id, "1.234567e+06");
  m = Accept(R"({"text": "x", "chat_id": 42})");
  EXPECT_EQ(m.platform_chat_id, "42");

  m = Accept(R"({"text": "x", "chat_id": "c", "metadata": {"k": 1}, "reply_to": " r9 "})");
  EXPECT_EQ(m.content.metadata, (json{{"k", 1}}));
  EXPECT_EQ(m.reply_to, "r9");
  EXPECT_EQ(m.visible_payload["reply_to"], "r9");
}

TEST(Payload, MessageUIDRules) {
  EXPECT_EQ(Accept(R"({"text": "x", "chat_id": "c1", "message_id": "42"})").message_uid,
            "http-api:c1:42");
  EXPECT_EQ(Accept(R"({"text": "x", "chat_id": "c1", "message_id": "42",
                       "external_message_id": "e7"})").message_uid,
            "http-api:c1:e7");
  // The leading blank is kept: a uid of the caller's own is neither trimmed nor prefixed, and it
  // wins over the other id keys.
  EXPECT_EQ(Accept(R"({"text": "x", "chat_id": "c1", "message_uid": " own", "message_id": "42"})")
                .message_uid,
            " own");

  // The digest follows the content and the explicit time; without a timestamp the time of
  // reception takes part.
  const std::string a = Accept(R"({"text": "x", "chat_id": "c", "timestamp": 1700000000})").message_uid;
  // Spells out the digested text: platform, chat, user, type, nanoseconds and reply joined by "|",
  // then the content. 1700000000 seconds become 1700000000000000000 ns, the user is the chat "c",
  // and "<nil>" marks the absent reply. The part shows neither its type nor its empty format.
  const std::string digest = crypto::Sha256Hex(
      "http-api|c|c|text|1700000000000000000|<nil>" R"({"parts":[{"text":"x"}]})");
  EXPECT_EQ(a, "http-api:c:" + digest.substr(0, 16));
  // The same instant written as RFC 3339 gives the same uid, since the digest takes the parsed
  // time and not the caller's text.
  EXPECT_EQ(Accept(R"({"text": "x", "chat_id": "c", "timestamp": "2023-11-14T22:13:20Z"})").message_uid, a);
  EXPECT_NE(Accept(R"({"text": "y", "chat_id": "c", "timestamp": 1700000000})").message_uid, a);
  EXPECT_NE(Accept(R"({"text": "x", "chat_id": "c", "timestamp": 1700000001})").message_uid, a);
  EXPECT_NE(Accept(R"({"text": "x", "chat_id": "c", "timestamp": 1700000000, "reply_to": "r"})")
                .message_uid,
            a);
  EXPECT_NE(Accept(R"({"text": "x", "chat_id": "c", "timestamp": 1700000000, "metadata": {"a": 1}})")
                .message_uid,
            a);
}

// An ingest client must not pass its message off as one from another platform.
TEST(Payload, CallerCannotClaimAnotherPlatform) {
  // The ready-made payload is used as sent apart from the two pinned keys. In the raw data the
  // "http" text is replaced by an object with the request's facts, while an unrelated key such as
  // "k" stays.
  IncomingMessage m = Accept(R"({"text": "x", "chat_id": "c",
      "visible_payload": {"text": "own", "platform": "telegram", "source": "telegram"},
      "raw_data": {"platform": "telegram", "source": "wechat", "http": "forged", "k": "v"}})");
  EXPECT_EQ(m.platform, "http-api");
  EXPECT_EQ(m.visible_payload, (json{{"text", "own"}, {"platform", "http-api"}, {"source", "http-api"}}));
  EXPECT_EQ(m.raw_data["platform"], "http-api");
  EXPECT_EQ(m.raw_data["source"], "http-api");
  EXPECT_EQ(m.raw_data["k"], "v");
  EXPECT_EQ(m.raw_data["http"]["method"], "POST");

  // The raw data nested in a ready-made payload is what the model reads too.
  m = Accept(R"({"text": "x", "chat_id": "c",
      "visible_payload": {"text": "own", "raw_data": {"platform": "telegram", "source": "wechat", "k": 1}}})");
  EXPECT_EQ(m.visible_payload["raw_data"],
            (json{{"platform", "http-api"}, {"source", "http-api"}, {"k", 1}}));
  EXPECT_EQ(m.visible_payload["platform"], "http-api");

  // A "platform" key at the top of the body does not set the platform. The empty "visible_payload"
  // does not stop the search, so "llm_payload" is used and gains both pinned keys.
  m = Accept(R"({"text": "x", "chat_id": "c", "platform": "telegram", "visible_payload": {},
                 "llm_payload": {"a": 1}})");
  EXPECT_EQ(m.platform, "http-api");
  EXPECT_EQ(m.visible_payload, (json{{"a", 1}, {"platform", "http-api"}, {"source", "http-api"}}))
      << "an empty payload is passed over for the next key";
}

TEST(Outbound, SerializedBody) {
  perception::UnifiedMessage message{.parts = {perception::TextPart{.text = "hi <b>", .format = "markdown"}}};
  EXPECT_EQ(SerializeUnified({.platform = "http-api", .platform_chat_id = "c1"}, message),
            R"({"event":"send_message","message":{"metadata":null,"parts":[{"format":"markdown",)"
            R"("text":"hi \u003cb\u003e","type":"text"}]},"target":{"platform":"http-api",)"
            R"("platform_chat_id":"c1","platform_user_id":null}})");
  message.metadata = json{{"k", "v"}};
  message.parts.clear();
  EXPECT_EQ(SerializeUnified({.platform = "http-api", .platform_user_id = "u"}, message),
            R"({"event":"send_message","message":{"metadata":{"k":"v"},"parts":[]},)"
            R"("target":{"platform":"http-api","platform_chat_id":null,"platform_user_id":"u"}})");
}

}  // namespace
}  // namespace mavrel::plugins::httpapi::internal
