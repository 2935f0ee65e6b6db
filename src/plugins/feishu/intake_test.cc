/*
 * Covers the path from raw settings and raw events to messages, and the two text helpers for
 * outgoing messages. Most tests are tables of named cases run through one loop. The intake tests
 * build payloads with Event and TextMessage, change the member under test and pass the result to
 * EventToIncoming, usually with AllChats so that the chat rule doesn't interfere. Time is passed
 * in as kNow, so no result depends on the clock.
 */
#include "src/plugins/feishu/intake.h"

#include <gtest/gtest.h>

#include "src/base/crypto.h"
#include "src/base/json.h"
#include "src/plugins/feishu/outbound.h"
#include "src/plugins/feishu/settings.h"

namespace mavrel::plugins::feishu {
namespace {

using nlohmann::json;
namespace pc = perception;
using std::chrono::system_clock;

// Differs from the times used in the events, so a result equal to kNow shows that the fallback was
// taken.
const system_clock::time_point kNow = system_clock::time_point(std::chrono::seconds(1800000000));

// Fills the struct directly and bypasses BuildRuntimeConfig, so a change in how settings are
// parsed can't break the intake tests that use it.
RuntimeConfig AllChats() {
  RuntimeConfig cfg;
  cfg.app_id = "a";
  cfg.app_secret = "s";
  cfg.allow_all_chats = true;
  return cfg;
}

// Builds an envelope with the type and creation time in the header. The message and sender are
// replaceable, so a test states only what it changes.
json Event(json message, json sender = {{"sender_id", {{"open_id", "ou_1"}}}},
           std::string type = "im.message.receive_v1") {
  json p = {{"schema", "2.0"},
            {"header", {{"event_id", "ev_1"}, {"create_time", "1700000000000"}}},
            {"event", {{"sender", std::move(sender)}, {"message", std::move(message)}}}};
  // An empty type leaves the key out altogether, which is how the case of an event without a type
  // is made.
  if (!type.empty()) p["header"]["event_type"] = type;
  return p;
}

// The content is a string that holds JSON, not a nested object, so the tests go through the same
// second parse as such an event does.
json TextMessage(std::string chat = "oc_1", std::string text = "hi") {
  return {{"chat_id", chat},
          {"message_id", "om_1"},
          {"message_type", "text"},
          {"chat_type", "p2p"},
          {"content", mavrel::json::Marshal(json{{"text", text}})}};
}

TEST(SettingsTest, BuildRuntimeConfig) {
  struct Case {
    const char* name;
    json settings;
    std::function<void(const RuntimeConfig&)> check;
  };
  const json base = {{"app_id", "cli_1"}, {"app_secret", "sec"}};
  // Lays the extra settings over the two required ones, so a case lists just the keys it is about.
  auto with = [&](json extra) {
    json s = base;
    for (auto& [k, v] : extra.items()) s[k] = v;
    return s;
  };
  const std::vector<Case> cases = {
      {"defaults", base,
       [](const RuntimeConfig& c) {
         // The base settings hold nothing but the credentials, so all values here are defaults.
         // The last two checks matter together: no chat is listed and not all are allowed, so
         // every chat is refused until one is configured.
         EXPECT_EQ(c.receive_mode, "websocket");
         EXPECT_EQ(c.api_base, kDefaultAPIBase);
         EXPECT_EQ(c.ListenAddress(), "127.0.0.1:8790");
         EXPECT_EQ(c.event_path, "/feishu/events");
         EXPECT_EQ(c.health_path, "/healthz");
         EXPECT_EQ(c.request_timeout, std::chrono::seconds(15));
         EXPECT_EQ(c.default_receive_id_type, "open_id");
         EXPECT_EQ(c.download_dir, "./data/feishu-downloads");
         EXPECT_TRUE(c.allowed_chats.empty());
         EXPECT_FALSE(c.allow_all_chats);
       }},
      {"modes", with({{"receive_mode", " Webhook "}}),
       [](const RuntimeConfig& c) { EXPECT_EQ(c.receive_mode, "callback"); }},
      {"HTTP", with({{"receive_mode", "HTTP"}}),
       [](const RuntimeConfig& c) { EXPECT_EQ(c.receive_mode, "callback"); }},
      {"ws", with({{"receive_mode", "ws"}}),
       [](const RuntimeConfig& c) { EXPECT_EQ(c.receive_mode, "websocket"); }},
      {"ipv6 and port text", with({{"listen_host", "::1"}, {"listen_port", "9000"}}),
       [](const RuntimeConfig& c) { EXPECT_EQ(c.ListenAddress(), "[::1]:9000"); }},
      {"port number, bad timeout", with({{"listen_port", 9000}, {"request_timeout_seconds", -5}}),
       [](const RuntimeConfig& c) {
         // The port is given here as a number and in the case above as text; both forms must work.
         // A negative timeout falls back to 15 seconds.
         EXPECT_EQ(c.listen_port, 9000);
         EXPECT_EQ(c.request_timeout, std::chrono::seconds(15));
       }},
      {"port no number, timeout 7.9", with({{"listen_port", "x"}, {"request_timeout_seconds", 7.9}}),
       [](const RuntimeConfig& c) {
         // A port that is no number falls back to the default, and a fractional timeout is cut to
         // whole seconds, 7.9 to 7, not rounded.
         EXPECT_EQ(c.listen_port, 8790);
         EXPECT_EQ(c.request_timeout, std::chrono::seconds(7));
       }},
      {"timeout 0 and text", with({{"request_timeout_seconds", "abc"}}),
       [](const RuntimeConfig& c) { EXPECT_EQ(c.request_timeout, std::chrono::seconds(15)); }},
      {"api base slashes, path without slash",
       with({{"api_base", "http://x///"}, {"event_path", "hook"}, {"health_path", "  "}}),
       [](const RuntimeConfig& c) {
         // All trailing slashes go, a path gains its missing leading slash, and a path of blanks
         // counts as unset.
         EXPECT_EQ(c.api_base, "http://x");
         EXPECT_EQ(c.event_path, "/hook");
         EXPECT_EQ(c.health_path, "/healthz");
       }},
      {"id types", with({{"default_receive_id_type", "EMAIL"}}),
       [](const RuntimeConfig& c) { EXPECT_EQ(c.default_receive_id_type, "email"); }},
      {"chat_id is no id type", with({{"default_receive_id_type", "chat_id"}}),
       [](const RuntimeConfig& c) { EXPECT_EQ(c.default_receive_id_type, "open_id"); }},
      {"chat list", with({{"allowed_chat_ids", {"oc_a", " ", "oc_b "}}, {"ignore_user_ids", {1, "u"}}}),
       [](const RuntimeConfig& c) {
         // Entries are trimmed and blank ones dropped, so "oc_b " becomes "oc_b" and " " vanishes.
         // The numeric id 1 is kept as the text "1", the form in which sender ids are compared.
         EXPECT_EQ(c.allowed_chats, (std::set<std::string>{"oc_a", "oc_b"}));
         EXPECT_FALSE(c.allow_all_chats);
         EXPECT_EQ(c.ignored_users, (std::set<std::string>{"1", "u"}));
       }},
      {"chat list as one text", with({{"allowed_chat_ids", "oc_a"}}),
       [](const RuntimeConfig& c) {
         // A bare string isn't taken as a list of one. It allows no chat, and it doesn't open all
         // chats either.
         EXPECT_TRUE(c.allowed_chats.empty());
         EXPECT_FALSE(c.allow_all_chats);
       }},
      {"star", with({{"allowed_chat_ids", {"*"}}}),
       [](const RuntimeConfig& c) { EXPECT_TRUE(c.allow_all_chats); }},
  };
  for (const auto& c : cases) {
    // Adds the case name to any failure inside the check functions, which don't know which case
    // they belong to.
    SCOPED_TRACE(c.name);
    auto cfg = BuildRuntimeConfig(c.settings);
    ASSERT_TRUE(cfg) << cfg.error().message();
    c.check(*cfg);
  }
  // The first lacks both credentials and the second has a secret of blanks; both must give the
  // same error.
  for (json bad : {json::object(), json{{"app_id", "a"}, {"app_secret", "  "}}}) {
    auto cfg = BuildRuntimeConfig(bad);
    ASSERT_FALSE(cfg);
    EXPECT_EQ(cfg.error().message(), "feishu: app_id and app_secret are required");
  }
}

TEST(SettingsTest, Manifest) {
  json m = Manifest();
  EXPECT_EQ(m["id"], "feishu");
  EXPECT_EQ(m["capabilities"]["provides"], json({"platform.feishu"}));
  const json& schema = m["config_schema"];
  // Pins the number of settings, so adding or removing one requires a change here as well.
  EXPECT_EQ(schema.size(), 15u);
  // These three values must carry the secret flag; app_id, checked below, must not have the key at
  // all.
  for (const char* key : {"app_secret", "verification_token", "encrypt_key"}) {
    EXPECT_EQ(schema[key]["secret"], true) << key;
  }
  EXPECT_FALSE(schema["app_id"].contains("secret"));
  EXPECT_EQ(schema["download_dir"]["format"], "directory");
  EXPECT_EQ(schema["allowed_chat_ids"]["description"],
            "允许交互的 Chat ID 列表（为空则拒绝所有；填 * 允许所有）");
}

TEST(SettingsTest, ToStringPrintsWholeNumbersAsIntegers) {
  // A whole number held as a double must print without a fraction or an exponent, since ids and
  // times in a payload are read through this function.
  EXPECT_EQ(ToString(json(1234567.0)), "1234567");
  EXPECT_EQ(ToString(json(1.5)), "1.5");
  EXPECT_EQ(ToString(json(true)), "true");
  EXPECT_EQ(ToString(nullptr), "");
  // ToString doesn't trim; callers that want trimmed text do it themselves, as FeishuMentionName
  // does with names.
  EXPECT_EQ(ToString(json(" x ")), " x ");
}

TEST(IntakeTest, EventTypes) {
  struct Case {
    const char* type;
    bool accepted;
  };
  // Covers exact names, a different case, the two substring forms and the missing type. The last
  // two are message and chat events that must not be mistaken for a received message.
  const std::vector<Case> cases = {
      {"im.message.receive_v1", true}, {"IM.Message.Receive_V1", true}, {"message", true},
      {"x.message.receive", true},     {"message_receive_x", true},     {"", true},
      {"im.message.message_read_v1", false}, {"im.chat.member.bot.added_v1", false},
  };
  for (const auto& c : cases) {
    Intake in = EventToIncoming(Event(TextMessage(), {{"sender_id", {{"open_id", "ou_1"}}}}, c.type),
                                AllChats(), kNow);
    EXPECT_EQ(in.message.has_value(), c.accepted) << c.type;
  }
  // The type is accepted here, but there is no event object to read a message from.
  EXPECT_FALSE(EventToIncoming(json{{"header", {{"event_type", "message"}}}}, AllChats(), kNow).message);
}

TEST(IntakeTest, MessageParts) {
  struct Case {
    const char* name;
    std::string type;
    json content;  // a text is sent as is
    std::vector<std::string> parts;  // "kind:value"
    std::string text;
  };
  // Reduces a part to one comparable string. Text shows its format too, so a mix-up of plain and
  // markdown is caught; kinds without a branch, such as audio, show only their type name.
  auto describe = [](const pc::MessagePart& p) -> std::string {
    if (auto* t = std::get_if<pc::TextPart>(&p)) return "text/" + t->format + ":" + t->text;
    if (auto* i = std::get_if<pc::ImagePart>(&p)) return "image:" + i->file_id;
    if (auto* f = std::get_if<pc::FilePart>(&p)) return "file:" + f->file_id + "/" + f->file_name;
    return std::string(pc::PartType(p));
  };
  // Two paragraphs with one element of each handled kind, plus an "at" element that must leave no
  // part behind.
  json post = {{"zh_cn",
                {{"title", "T"},
                 {"content",
                  {{{{"tag", "text"}, {"text", "a"}}, {{"tag", "at"}, {"user_id", "u"}},
                    {{"tag", "a"}, {"text", "link"}, {"href", "http://x"}},
                    {{"tag", "img"}, {"image_key", "img_1"}}},
                   {{{"tag", "md"}, {"text", "**b**"}}}}}}}};
  // The post case expects "Talink**b**": title, text, link and markdown are joined with no
  // separator, and the image adds nothing. The image, file and audio cases have no words, so their
  // text comes from DescribeParts.
  const std::vector<Case> cases = {
      {"text", "text", json{{"text", "hello"}}.dump(), {"text/plain:hello"}, "hello"},
      {"text not JSON", "text", "raw words", {"text/plain:raw words"}, "raw words"},
      {"post", "post", post.dump(),
       {"text/plain:T", "text/plain:a", "text/plain:link", "image:img_1", "text/markdown:**b**"},
       "Talink**b**"},
      {"post without language", "post", json{{"ja_jp", json::object()}}.dump(),
       {"text/plain:[Feishu message] post"}, "[Feishu message] post"},
      {"image", "image", json{{"image_key", "img_9"}}.dump(), {"image:img_9"}, "[图片]"},
      {"file", "file", json{{"file_key", "f_1"}, {"file_name", "a.pdf"}}.dump(), {"file:f_1/a.pdf"},
       "[文件: a.pdf]"},
      {"audio", "audio", json{{"file_key", "f_2"}}.dump(), {"audio"}, "[语音]"},
      {"interactive title", "interactive", json{{"title", "Card"}}.dump(), {"text/plain:Card"}, "Card"},
      {"content as object", "text", json{{"text", "obj"}}, {"text/plain:obj"}, "obj"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    json m = TextMessage();
    m["message_type"] = c.type;
    // Most cases pass a string, which is used as it is. The last one passes an object, which
    // EventToIncoming must first turn back into JSON text.
    m["content"] = c.content;
    Intake in = EventToIncoming(Event(m), AllChats(), kNow);
    ASSERT_TRUE(in.message);
    std::vector<std::string> got;
    for (const auto& p : in.message->content.parts) got.push_back(describe(p));
    // Compares the whole list, so the order of the parts and the absence of extra ones are checked
    // as well.
    EXPECT_EQ(got, c.parts);
    EXPECT_EQ(in.message->visible_payload["text"], c.text);
    EXPECT_EQ(in.message->content.metadata["feishu_message_type"], c.type);
  }
}

TEST(IntakeTest, MessageFields) {
  json m = TextMessage("oc_9");
  // Without a chat type the message must count as a group message, which the checks below confirm.
  m.erase("chat_type");
  json sender = {{"sender_id", {{"open_id", "ou_7"}, {"union_id", "on_7"}}},
                 {"sender_type", "user"}};
  json p = Event(m, sender);
  Intake in = EventToIncoming(p, AllChats(), kNow);
  ASSERT_TRUE(in.message);
  const pc::IncomingMessage& msg = *in.message;
  EXPECT_EQ(msg.platform, "feishu");
  EXPECT_EQ(msg.platform_user_id, "ou_7");
  EXPECT_EQ(msg.platform_chat_id, "oc_9");
  EXPECT_EQ(msg.message_uid, "om_1");
  EXPECT_EQ(msg.raw_data, p);
  ASSERT_TRUE(msg.chat_context);
  EXPECT_EQ(msg.chat_context->chat_type, "group");  // missing counts as a group
  EXPECT_TRUE(msg.chat_context->is_group_chat);
  // The message has no create_time, so the time comes from the header, where 1700000000000 is
  // large enough to be read as milliseconds.
  EXPECT_EQ(msg.timestamp, system_clock::time_point(std::chrono::milliseconds(1700000000000)));
  EXPECT_EQ(msg.visible_payload["platform"], "feishu");
  EXPECT_EQ(msg.visible_payload["source"], "feishu");
  // The profile holds the ids the sender gave and no empty entries for user_id or the name. The
  // union_id is kept although the open_id was chosen as the user's id.
  EXPECT_EQ(msg.visible_payload["sender_profile"],
            json({{"platform_user_id", "ou_7"}, {"open_id", "ou_7"}, {"union_id", "on_7"},
                  {"sender_type", "user"}}));

  // One-to-one chats and the sender without any id.
  json m2 = TextMessage();
  Intake p2p = EventToIncoming(Event(m2, json::object()), AllChats(), kNow);
  ASSERT_TRUE(p2p.message);
  EXPECT_FALSE(p2p.message->chat_context->is_group_chat);
  EXPECT_EQ(p2p.message->platform_user_id, "feishu-unknown");
  // The event id stands in for a missing message id.
  json m3 = TextMessage();
  m3.erase("message_id");
  EXPECT_EQ(EventToIncoming(Event(m3), AllChats(), kNow).message->message_uid, "ev_1");
}

TEST(IntakeTest, Times) {
  struct Case {
    const char* text;
    system_clock::time_point want;
  };
  // The two numbers differ in size and so in unit. The fraction .5 must survive as 500
  // milliseconds. "yesterday" fails both parsers and the blank text is empty once trimmed, so both
  // give kNow.
  const std::vector<Case> cases = {
      {"1700000000123", system_clock::time_point(std::chrono::milliseconds(1700000000123))},
      {"1700000000", system_clock::time_point(std::chrono::seconds(1700000000))},
      {"2024-01-02T03:04:05.5Z",
       system_clock::time_point(std::chrono::milliseconds(1704164645500))},
      {"yesterday", kNow},
      {"  ", kNow},
  };
  for (const auto& c : cases) EXPECT_EQ(ParseFeishuTime(c.text, kNow), c.want) << c.text;
}

TEST(IntakeTest, ChatRuleAndIgnoredSenders) {
  struct Case {
    const char* name;
    json settings;  // allowed_chat_ids and ignore_user_ids
    std::string chat;
    json sender_id;
    bool accepted;
    bool refused;  // by the chat rule
  };
  // The sender has two ids, so the cases can show that the ignore list is compared with the first
  // one found, the open_id.
  const json ou = {{"open_id", "ou_1"}, {"union_id", "on_1"}};
  // An ignored sender gives false for both flags, while a refused chat sets the second. The case
  // without a chat id shows that a list of allowed chats can't admit an event that names none.
  const std::vector<Case> cases = {
      {"empty list admits nobody", json::object(), "oc_1", ou, false, true},
      {"star admits all", {{"allowed_chat_ids", {"*"}}}, "oc_1", ou, true, false},
      {"listed", {{"allowed_chat_ids", {"oc_1"}}}, "oc_1", ou, true, false},
      {"unlisted", {{"allowed_chat_ids", {"oc_2"}}}, "oc_1", ou, false, true},
      {"no chat id", {{"allowed_chat_ids", {"oc_1"}}}, "", ou, false, true},
      {"one text refuses all", {{"allowed_chat_ids", "oc_1"}}, "oc_1", ou, false, true},
      {"ignored by open id", {{"allowed_chat_ids", {"*"}}, {"ignore_user_ids", {"ou_1"}}}, "oc_1", ou,
       false, false},
      {"union id is not compared", {{"allowed_chat_ids", {"*"}}, {"ignore_user_ids", {"on_1"}}},
       "oc_1", ou, true, false},
  };
  for (const auto& c : cases) {
    json s = {{"app_id", "a"}, {"app_secret", "s"}};
    for (auto& [k, v] : c.settings.items()) s[k] = v;
    // Goes through the real settings parser, unlike the tests with AllChats, because the rule
    // depends on how the list was read: a star, a list or a single text.
    auto cfg = BuildRuntimeConfig(s);
    ASSERT_TRUE(cfg);
    Intake in = EventToIncoming(Event(TextMessage(c.chat), {{"sender_id", c.sender_id}}), *cfg, kNow);
    EXPECT_EQ(in.message.has_value(), c.accepted) << c.name;
    EXPECT_EQ(in.chat_refused, c.refused) << c.name;
    // The chat id must be reported in all cases, including the refused and ignored ones.
    EXPECT_EQ(in.chat_id, c.chat) << c.name;
  }
}

TEST(IntakeTest, MentionNames) {
  // The string in the middle must be skipped without ending the search, since the entry after it
  // is looked up too. That entry has no "id" object, so its key serves as the id, and its name
  // comes back trimmed.
  json mentions = {
      {{"name", "A"}, {"key", "@_user_1"}, {"id", {{"open_id", "ou_a"}}}},
      "junk",
      {{"name", " B "}, {"key", "ou_b"}},
  };
  EXPECT_EQ(FeishuMentionName(mentions, "ou_a"), "A");
  EXPECT_EQ(FeishuMentionName(mentions, "ou_b"), "B");
  EXPECT_EQ(FeishuMentionName(mentions, "@_user_1"), "");  // the id object wins over the key
  EXPECT_EQ(FeishuMentionName(mentions, ""), "");
}

TEST(IntakeTest, Decryption) {
  const std::string key = "enc-key";
  // Builds what DecryptEventPayload takes apart: Base64 over the IV followed by the ciphertext.
  // With pad false the plaintext goes in as given, so a test can choose its last bytes itself.
  auto seal = [&](std::string_view plain, bool pad) {
    std::string iv(16, 'i');
    auto c = crypto::AesCbcEncrypt(crypto::Sha256(key), iv, plain,
                                   pad ? crypto::Padding::kPKCS7 : crypto::Padding::kNone);
    return crypto::Base64Encode(iv + c.value());
  };
  auto plain = DecryptEventPayload(key, seal(R"({"a":1})", true));
  ASSERT_TRUE(plain);
  EXPECT_EQ(*plain, R"({"a":1})");
  // Broken padding: the object between the first "{" and the last "}".
  std::string block = "xx{\"b\":2}yyyyyyyyyyyyyyyyyyyyy";  // 32 bytes, last byte 'y'
  // Fills the text up to exactly two blocks, because encryption without padding needs whole ones.
  // The last byte 'y' is 121, more than the block size of 16, so unpadding must fail and the brace
  // search take over.
  block.resize(32, 'y');
  auto braces = DecryptEventPayload(key, seal(block, false));
  ASSERT_TRUE(braces);
  EXPECT_EQ(*braces, R"({"b":2})");

  struct Case {
    const char* name;
    std::string text;
    std::string error;
  };
  // The sizes sit around the limits: 15 bytes can't hold the IV, 16 hold nothing else, and 40
  // leave 24, which isn't a multiple of 16. The run of 'z' decrypts, but has neither valid padding
  // nor braces.
  const std::vector<Case> cases = {
      {"15 bytes", crypto::Base64Encode(std::string(15, 'x')), "cipher too short"},
      {"16 bytes", crypto::Base64Encode(std::string(16, 'x')), "invalid ciphertext length"},
      {"40 bytes", crypto::Base64Encode(std::string(40, 'x')), "invalid ciphertext length"},
      {"no braces", seal(std::string(32, 'z'), false), "invalid decrypted event payload"},
      {"not base64", "!!!", "illegal base64 data at input byte 0"},
  };
  for (const auto& c : cases) {
    auto r = DecryptEventPayload(key, c.text);
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error().message(), c.error) << c.name;
  }
  // The first two fail on size before any byte is looked at. A last byte of 0 is no valid count,
  // and the final input claims two padding bytes but has an 'a' before the last one.
  EXPECT_EQ(Pkcs7Unpad("", 16).error().message(), "invalid padding size");
  EXPECT_EQ(Pkcs7Unpad(std::string(15, '\x01'), 16).error().message(), "invalid padding size");
  EXPECT_EQ(Pkcs7Unpad(std::string(16, '\0'), 16).error().message(), "invalid padding");
  EXPECT_EQ(Pkcs7Unpad(std::string(15, 'a') + "\x02", 16).error().message(), "invalid padding");
}

TEST(IntakeTest, TokenAndChallenge) {
  EXPECT_TRUE(VerifyToken(json{{"token", "x"}}, ""));
  EXPECT_TRUE(VerifyToken(json{{"token", "v"}}, "v"));
  // The header's token would match, but the wrong top-level token has already decided.
  EXPECT_FALSE(VerifyToken(json{{"token", "w"}, {"header", {{"token", "v"}}}}, "v"));
  EXPECT_TRUE(VerifyToken(json{{"header", {{"token", "v"}}}}, "v"));
  EXPECT_FALSE(VerifyToken(json::object(), "v"));

  EXPECT_EQ(ChallengeValue(json{{"type", "url_verification"}, {"challenge", "c1"}}), "c1");
  EXPECT_EQ(ChallengeValue(json{{"challenge", "c2"}}), "c2");
  // An event object beside the challenge makes this an ordinary event, so nothing is to be
  // answered.
  EXPECT_EQ(ChallengeValue(json{{"challenge", "c3"}, {"event", json::object()}}), "");
}

TEST(IntakeTest, ProfileMerge) {
  json base = {{"name", "Lookup"}, {"email", "a@b"}};
  json extra = {{"name", "Event"}, {"sender_type", "user"}, {"email", " "}, {"n", 0}};
  // "Event" doesn't replace the name already there, the blank email doesn't erase the known
  // address, and the number 0 counts as a value and is added.
  EXPECT_EQ(MergeFeishuProfile(base, extra),
            json({{"name", "Lookup"}, {"email", "a@b"}, {"sender_type", "user"}, {"n", 0}}));
  EXPECT_TRUE(MergeFeishuProfile(nullptr, json::object()).is_null());
  // A key outside the profile table must not reach the result.
  EXPECT_EQ(FeishuUserProfileMap(json{{"open_id", "o"}, {"secret_field", 1}}), json({{"open_id", "o"}}));
}

TEST(OutboundTest, TextPayload) {
  struct Case {
    const char* name;
    std::vector<pc::MessagePart> parts;
    std::string type;
    std::string content;
  };
  // Markdown formats produce a "post" with an "md" element, and the others shown produce a "text".
  // In the last case the image is passed over, the first text part says "plain", and the markdown
  // part after it changes nothing.
  const std::vector<Case> cases = {
      {"html is plain", {pc::TextPart{.text = "x", .format = "HTML"}}, "text", R"({"text":"x"})"},
      {"plain with blanks", {pc::TextPart{.text = "x", .format = " plain "}}, "text", R"({"text":"x"})"},
      {"markdown_v2", {pc::TextPart{.text = "x", .format = "markdown_v2"}}, "post",
       R"({"zh_cn":{"content":[[{"tag":"md","text":"x"}]]}})"},
      {"first part decides",
       {pc::ImagePart{}, pc::TextPart{.text = "x", .format = "plain"}, pc::TextPart{.format = "markdown"}},
       "text", R"({"text":"x"})"},
  };
  for (const auto& c : cases) {
    auto [type, content] = FeishuOutboundTextPayload(c.parts, "x");
    EXPECT_EQ(type, c.type) << c.name;
    EXPECT_EQ(content, c.content) << c.name;
  }
}

TEST(OutboundTest, MarkdownLinks) {
  struct Case {
    const char* in;
    const char* out;
  };
  // A line that holds nothing but an http or https address becomes a link, losing its indentation
  // and its #fragment. Addresses within a sentence, inside a code fence, with another scheme or
  // with an upper-case scheme stay as they are, and blank lines and the final newline are kept.
  const std::vector<Case> cases = {
      {"  https://a.example/x#frag", "[https://a.example/x](https://a.example/x)"},
      {"see https://a.example/x", "see https://a.example/x"},
      {"```\n  https://a.example/x\n```", "```\n  https://a.example/x\n```"},
      {"ftp://a.example/x", "ftp://a.example/x"},
      {"HTTPS://a.example/x", "HTTPS://a.example/x"},
      {"a\n\nhttp://b.example\n", "a\n\n[http://b.example](http://b.example)\n"},
  };
  for (const auto& c : cases) EXPECT_EQ(FeishuNormalizeMarkdownText(c.in), c.out) << c.in;
}

}  // namespace
}  // namespace mavrel::plugins::feishu
