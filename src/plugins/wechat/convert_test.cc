// Tables of the plug-in's pure parts: configuration, value converters, the request helpers, the
// cipher and its padding, the two key forms of received media, and the QR image.
#include <png.h>

#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "src/base/crypto.h"
#include "src/plugins/wechat/plugin.h"
#include "src/plugins/wechat/qr.h"
#include "src/plugins/wechat/wire.h"

namespace mavrel::plugins::wechat {
namespace {

using nlohmann::json;
namespace fs = std::filesystem;

// Runs each settings object through BuildRuntimeConfig and lets the row's own lambda look at the
// result. A lambda checks just the fields its row is about, so a new setting needs its default
// added to the first row to be covered.
TEST(WeChatConfigTest, BuildsFromSettings) {
  struct Case {
    const char* name;
    json settings;
    std::function<void(const RuntimeConfig&)> check;
  };
  const std::vector<Case> cases = {
      {"defaults", json::object(),
       [](const RuntimeConfig& c) {
         EXPECT_EQ(c.bot_token, "");
         EXPECT_EQ(c.api_base, kDefaultAPIBase);
         EXPECT_EQ(c.state_dir, "./data/wechat");
         EXPECT_EQ(c.request_timeout, std::chrono::seconds(60));
         EXPECT_EQ(c.poll_timeout_sec, 35);
         EXPECT_EQ(c.retry_base, std::chrono::seconds(1));
         EXPECT_EQ(c.retry_max, std::chrono::seconds(30));
         EXPECT_TRUE(c.auto_login);
         EXPECT_EQ(c.qr_notify_platform, "feishu");
         EXPECT_EQ(c.qr_notify_chat_id, "");
         EXPECT_EQ(c.channel_version, "1.0.3");
         EXPECT_EQ(c.bot_type, "3");
       }},
      {"numbers fall back", {{"request_timeout_seconds", 0}, {"poll_timeout_seconds", "abc"},
                             {"polling_retry_base_seconds", 5}, {"polling_retry_max_seconds", 2}},
       [](const RuntimeConfig& c) {
         // Zero is no usable timeout and gives the default of 60 s, just as the unparsable "abc"
         // gives 35 below.
         EXPECT_EQ(c.request_timeout, std::chrono::seconds(60));
         EXPECT_EQ(c.poll_timeout_sec, 35);
         EXPECT_EQ(c.retry_base, std::chrono::seconds(5));
         // The longest wait may not be shorter than the first one: base 5 with max 2 raises max to
         // 5.
         EXPECT_EQ(c.retry_max, std::chrono::seconds(5));
       }},
      {"numbers from text and floats", {{"request_timeout_seconds", " 12 "}, {"poll_timeout_seconds", 7.9},
                                        {"polling_retry_max_seconds", -3}},
       [](const RuntimeConfig& c) {
         // Text is accepted as a number once its blanks are trimmed, and 7.9 loses its fraction
         // rather than being rounded to 8.
         EXPECT_EQ(c.request_timeout, std::chrono::seconds(12));
         EXPECT_EQ(c.poll_timeout_sec, 7);
         // A negative maximum falls back to 30 s; the base is unset here, so its 1 s does not
         // raise it.
         EXPECT_EQ(c.retry_max, std::chrono::seconds(30));
       }},
      {"texts trimmed", {{"bot_token", " tok "}, {"api_base", " http://h:1/base// "},
                         {"state_dir", "  "}, {"qr_notify_platform", " telegram "},
                         {"qr_notify_chat_id", " oc_1 "}, {"channel_version", ""}, {"bot_type", 4}},
       [](const RuntimeConfig& c) {
         EXPECT_EQ(c.bot_token, "tok");
         // The outer blanks go first and then both trailing slashes, so that a path can be
         // appended with one slash.
         EXPECT_EQ(c.api_base, "http://h:1/base");
         // A setting of blanks counts as unset, as does the empty channel_version below.
         EXPECT_EQ(c.state_dir, "./data/wechat");
         EXPECT_EQ(c.qr_notify_platform, "telegram");
         EXPECT_EQ(c.qr_notify_chat_id, "oc_1");
         EXPECT_EQ(c.channel_version, "1.0.3");
         EXPECT_EQ(c.bot_type, "4");
       }},
      {"large whole number stays an integer", {{"bot_type", 1234567.0}},
       [](const RuntimeConfig& c) { EXPECT_EQ(c.bot_type, "1234567"); }},
      {"auto_login no", {{"auto_login", " No "}}, [](const RuntimeConfig& c) { EXPECT_FALSE(c.auto_login); }},
      {"auto_login other text", {{"auto_login", "maybe"}},
       [](const RuntimeConfig& c) { EXPECT_TRUE(c.auto_login); }},
      {"auto_login false", {{"auto_login", false}}, [](const RuntimeConfig& c) { EXPECT_FALSE(c.auto_login); }},
      {"auto_login zero", {{"auto_login", 0}}, [](const RuntimeConfig& c) { EXPECT_FALSE(c.auto_login); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    c.check(BuildRuntimeConfig(c.settings));
  }
}

// Ties the published schema to BuildRuntimeConfig: a default changed on one side alone shows up
// here for the values compared at the end.
TEST(WeChatConfigTest, ManifestSchemaMatchesTheSettings) {
  json m = Manifest();
  EXPECT_EQ(m["id"], "wechat");
  EXPECT_EQ(m["type"], "pt");
  EXPECT_EQ(m["capabilities"]["provides"], json::array({"platform.wechat"}));
  EXPECT_EQ(m["capabilities"]["wants"], json::array({"perception.emit", "transmission.send"}));
  EXPECT_TRUE(m["description"].get<std::string>().ends_with("（内置扫码绑定，二维码可推送到其他在线通道）"));
  const json& schema = m["config_schema"];
  // One entry for each field checked in the defaults row above; a setting added to the schema has
  // to raise this count.
  EXPECT_EQ(schema.size(), 12u);
  // The defaults of the schema build the default configuration.
  json settings = json::object();
  for (const auto& [key, entry] : schema.items()) {
    EXPECT_EQ(entry["required"], false) << key;
    EXPECT_TRUE(entry.contains("description")) << key;
    // Collected under its own key, so that the object has the shape a user's settings have.
    settings[key] = entry["default"];
  }
  RuntimeConfig c = BuildRuntimeConfig(settings);
  EXPECT_EQ(c.api_base, kDefaultAPIBase);
  EXPECT_EQ(c.poll_timeout_sec, 35);
  EXPECT_EQ(schema["bot_token"]["secret"], true);
  EXPECT_EQ(schema["state_dir"]["format"], "directory");
  EXPECT_EQ(schema["api_base"]["description"],
            std::string("iLink API 基址（留空使用") + kDefaultAPIBase + "）");
}

// Puts the same values through ToString, ToBool and ToInt. The fallbacks are chosen so that a
// value that cannot be converted is told apart from a converted one where possible: no row
// converts to the integer -1.
TEST(WeChatConvertTest, Converters) {
  struct Case {
    json value;
    bool absent;
    std::string text;
    bool as_bool;  // with fallback false
    // -2.9 is cut towards zero to -2, while 1e21 lies beyond the int64_t limit of about 9.2e18
    // and, like NaN and the booleans, gives the fallback.
    int64_t as_int;  // with fallback -1
  };
  // JSON text cannot spell NaN, so the value has to be made in code.
  const double nan = std::nan("");
  const std::vector<Case> cases = {
      {json(), true, "", false, -1},
      {"  42 ", false, "  42 ", false, 42},
      {"yes", false, "yes", true, -1},
      {" TRUE ", false, " TRUE ", true, -1},
      {"0", false, "0", false, 0},
      {true, false, "true", true, -1},
      {7, false, "7", true, 7},
      {-2.9, false, "-2.9", true, -2},
      {1234567.0, false, "1234567", true, 1234567},
      {1e21, false, "1e+21", true, -1},
      {nan, false, "NaN", true, -1},
      {json::array({1, "a"}), false, "[1 a]", false, -1},
      {json{{"b", 1}, {"a", "x"}}, false, "map[a:x b:1]", false, -1},
      {json(nullptr), false, "", false, -1},
  };
  for (const auto& c : cases) {
    // The dump of NaN reads "null", so a failure in that row carries the same trace as one for the
    // JSON null row.
    SCOPED_TRACE(c.value.dump());
    // An absent key is a null pointer, whereas the last row passes a real pointer to a JSON null;
    // both must convert alike.
    const json* v = c.absent ? nullptr : &c.value;
    EXPECT_EQ(internal::ToString(v), c.text);
    EXPECT_EQ(internal::ToBool(v, false), c.as_bool);
    EXPECT_EQ(internal::ToInt(v, -1), c.as_int);
  }
  EXPECT_TRUE(internal::ToBool(nullptr, true));
  // Row 11 is the array. With fallback false the table cannot tell "converted to false" from "not
  // convertible"; fallback true can. The index counts from zero, so a row put in before the array
  // shifts it.
  EXPECT_TRUE(internal::ToBool(&cases[11].value, true));
}

// Expiry is recognised from the message text: -14 in either ret or errcode is enough, and so is
// the wording about an expired token in any letter case, but the word "token" alone is not.
TEST(WeChatConvertTest, AuthExpiry) {
  struct Case {
    const char* text;
    bool expired;
  };
  for (const Case& c : std::vector<Case>{{"getupdates ret=-14 errcode=0 errmsg=", true},
                                         {"getupdates ret=0 errcode=-14 errmsg=session", true},
                                         {"Bot TOKEN has EXPIRED", true},
                                         {"token missing", false},
                                         {"getupdates ret=-140 errcode=0", true},
                                         {"http 500: boom", false}}) {
    EXPECT_EQ(internal::IsAuthExpired(Error(c.text)), c.expired) << c.text;
  }
}

TEST(WeChatConvertTest, RequestHelpers) {
  // A space becomes a plus, so a real plus must be escaped; é is escaped as its two UTF-8 bytes,
  // C3 and A9.
  EXPECT_EQ(internal::QueryEscape("a b+c/d?&=é~_.-"), "a+b%2Bc%2Fd%3F%26%3D%C3%A9~_.-");
  // The value is random, so twenty draws are tested for their form, not for a fixed result.
  for (int i = 0; i < 20; ++i) {
    std::string uin = internal::RandomWechatUIN();
    auto decoded = crypto::Base64Decode(uin);
    ASSERT_TRUE(decoded) << uin;
    // Must stop the test here, since std::stoull below throws on empty text.
    ASSERT_FALSE(decoded->empty());
    EXPECT_EQ(decoded->find_first_not_of("0123456789"), std::string::npos) << *decoded;
    // The decoded text is a decimal number within 32 unsigned bits, 4294967295 being 2^32 - 1.
    EXPECT_LE(std::stoull(*decoded), 4294967295ull);
  }
  // Cuts end on a code-point boundary.
  EXPECT_EQ(internal::CutBody("abc", 3), "abc");
  // The limit counts the kept bytes without the dots, so the result may be longer than the limit.
  EXPECT_EQ(internal::CutBody("abcd", 3), "abc...");
  // 中 takes bytes 1 to 3, so a cut after three bytes would split it; the cut moves back to one
  // byte.
  EXPECT_EQ(internal::CutBody("a中文", 3), "a...");
}

// Covers the sizes on both sides of a block border, then blocks whose last byte is no padding
// length, then the two error texts.
TEST(WeChatCipherTest, EcbPaddingAndLenientUnpadding) {
  // Sixteen bytes, the key length of AES-128.
  const std::string key = "0123456789abcdef";
  struct Case {
    size_t plain;
    size_t cipher;
  };
  // Padding is added even when the text already fills its blocks: 16 bytes grow to 32, and empty
  // text becomes one block of padding.
  for (const Case& c : std::vector<Case>{{0, 16}, {1, 16}, {15, 16}, {16, 32}, {17, 32}, {33, 48}}) {
    std::string plain(c.plain, 'x');
    auto enc = internal::AesECBEncrypt(key, plain);
    ASSERT_TRUE(enc);
    EXPECT_EQ(enc->size(), c.cipher) << c.plain;
    // The same rule as a formula: 15 gives 31 / 16 = 1 block, 16 gives 32 / 16 = 2 blocks. The
    // integer division does the rounding, so its order matters.
    EXPECT_EQ(static_cast<int64_t>(enc->size()), (static_cast<int64_t>(c.plain) + 16) / 16 * 16);
    auto dec = internal::AesECBDecrypt(key, *enc);
    ASSERT_TRUE(dec);
    EXPECT_EQ(*dec, plain);
  }
  // Blocks that do not end in a plausible padding length are kept whole.
  for (unsigned char last : {0, 17, 200}) {
    std::string block(15, 'p');
    block.push_back(static_cast<char>(last));
    // Encrypted without padding, so that the byte chosen above is the last one AesECBDecrypt sees.
    // Valid lengths run from 1 to 16; 0 and 17 lie just outside them.
    auto raw = crypto::AesEcbEncrypt(key, block, crypto::Padding::kNone);
    ASSERT_TRUE(raw);
    auto dec = internal::AesECBDecrypt(key, *raw);
    ASSERT_TRUE(dec);
    EXPECT_EQ(*dec, block) << int(last);
  }
  // One byte short of a block: a wrong length is an error, unlike the odd padding above.
  auto short_data = internal::AesECBDecrypt(key, std::string(15, 'z'));
  ASSERT_FALSE(short_data);
  EXPECT_EQ(short_data.error().message(), "ciphertext length 15 not multiple of block size 16");
  auto bad_key = internal::AesECBEncrypt("short", "x");
  ASSERT_FALSE(bad_key);
  // Just the start is compared, because the rest of the message comes from the cipher layer.
  EXPECT_TRUE(bad_key.error().message().starts_with("create AES cipher: ")) << bad_key.error().message();
}

TEST(WeChatCipherTest, MediaKeyForms) {
  // Holds no zero byte, which would end the string early when it is built from a literal.
  const std::string key = "\x01\x02\x03\x04\x05\x06\x07\x08\x09\x0a\x0b\x0c\x0d\x0e\x0f\x10";
  const std::string hex = crypto::HexEncode(key);
  struct Case {
    const char* name;
    std::string aes_key;
    std::string error;  // empty: decodes to `key`
  };
  // The bare hex row fails on length: its 32 characters are all valid base64 as well, and 32 * 3 /
  // 4 makes 24 bytes. Base64 of hex decodes to 32 characters, which are then read as hex to get
  // the 16 bytes.
  const std::vector<Case> cases = {
      {"base64 of hex", crypto::Base64Encode(hex), ""},
      {"base64 of raw bytes", crypto::Base64Encode(key), ""},
      {"bare hex reads as base64 first", hex, "AES key length 24, expected 16"},
      {"not base64 nor hex", "!!", "decode AES key: "},
      {"wrong length", crypto::Base64Encode("short"), "AES key length 5, expected 16"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = internal::DecodeMediaKey(c.aes_key);
    if (c.error.empty()) {
      ASSERT_TRUE(got) << got.error().message();
      EXPECT_EQ(*got, key);
    } else {
      ASSERT_FALSE(got);
      // A prefix match, since the decode error goes on with a detail of its own.
      EXPECT_TRUE(got.error().message().starts_with(c.error)) << got.error().message();
    }
  }
}

// A field of the wrong JSON kind fails the whole message; it is not converted as the lenient
// setting converters would do.
TEST(WeChatWireTest, MessageDecodingIsStrictAboutKinds) {
  json good = {{"from_user_id", "u"}, {"message_type", 1}, {"create_time_ms", 1700000000123},
               {"item_list", {{{"type", 1}, {"text_item", {{"text", "hi"}}}},
                              {{"type", 2}, {"image_item", {{"media", {{"aes_key", "k"}}}}}}}}};
  auto m = DecodeWeixinMessage(good);
  ASSERT_TRUE(m) << m.error().message();
  // Milliseconds since the epoch do not fit 32 bits, so this also guards the width of the field.
  EXPECT_EQ(m->create_time_ms, 1700000000123);
  ASSERT_EQ(m->item_list.size(), 2u);
  // Both optionals are asserted before the next line reaches through them.
  ASSERT_TRUE(m->item_list[1].image_item && m->item_list[1].image_item->media);
  EXPECT_EQ(m->item_list[1].image_item->media->aes_key, "k");
  // In turn: text for a number, a fraction for a whole number, text for a list, a number for text,
  // and an array for the message itself.
  for (const json& bad : {json{{"message_type", "1"}}, json{{"item_list", {{{"type", 1.5}}}}},
                          json{{"item_list", "x"}}, json{{"from_user_id", 3}}, json::array()}) {
    EXPECT_FALSE(DecodeWeixinMessage(bad)) << bad.dump();
  }
}

// Reads the written file back with libpng and compares it pixel by pixel with a matrix encoded
// separately from the same content. The same path is then overwritten by the placeholder cases.
TEST(WeChatQRTest, PNGModulesEqualTheEncodedMatrix) {
  // The process id keeps test processes running at the same time out of each other's files.
  const fs::path dir = fs::temp_directory_path() / ("wechat_qr_" + std::to_string(::getpid()));
  fs::create_directories(dir);
  const std::string content = "https://login.example.invalid/qr?code=AbC 123";
  const std::string path = (dir / "bind_qr.png").string();
  ASSERT_TRUE(WriteQRCodePNG(path, content));
  // The mask covers the permission bits of owner, group and others, so equality also proves that
  // group and others have none.
  EXPECT_EQ(fs::status(path).permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);
  auto m = EncodeQR(content);
  ASSERT_TRUE(m);

  png_image image;
  // The simplified libpng API wants the structure zeroed and its version set before a read begins.
  std::memset(&image, 0, sizeof(image));
  image.version = PNG_IMAGE_VERSION;
  ASSERT_TRUE(png_image_begin_read_from_file(&image, path.c_str())) << image.message;
  // Set after the read has begun, which fills in the file's own format, and before PNG_IMAGE_SIZE,
  // which depends on it.
  image.format = PNG_FORMAT_GRAY;
  std::vector<unsigned char> px(PNG_IMAGE_SIZE(image));
  // A row stride of 0 means rows without gaps, which the index y * side + x below relies on.
  ASSERT_TRUE(png_image_finish_read(&image, nullptr, px.data(), 0, nullptr)) << image.message;
  const int side = (m->width + 2 * kQRMarginModules) * kQRPixelsPerModule;
  ASSERT_EQ(static_cast<int>(image.width), side);
  ASSERT_EQ(static_cast<int>(image.height), side);
  // Every pixel of each module (and of the margin) has the module's colour.
  for (int y = 0; y < side; ++y) {
    for (int x = 0; x < side; ++x) {
      // Divided before the margin is taken off, so that margin pixels get negative modules.
      // Subtracting first would let the truncating division turn some of them into module 0.
      int mx = x / kQRPixelsPerModule - kQRMarginModules;
      int my = y / kQRPixelsPerModule - kQRMarginModules;
      // The range tests come first and keep margin pixels from indexing the matrix.
      bool dark = mx >= 0 && my >= 0 && mx < m->width && my < m->width &&
                  m->dark[static_cast<size_t>(my * m->width + mx)];
      ASSERT_EQ(px[static_cast<size_t>(y * side + x)], dark ? 0 : 255) << x << "," << y;
    }
  }
  // Level L, smallest version: this content fits version 3 (29 modules).
  EXPECT_EQ(m->width, 29);

  ASSERT_TRUE(WriteQRCodePlaceholder(path));
  // The structure is used again and must be reset as for a first read.
  std::memset(&image, 0, sizeof(image));
  image.version = PNG_IMAGE_VERSION;
  ASSERT_TRUE(png_image_begin_read_from_file(&image, path.c_str()));
  EXPECT_EQ(image.width, 1u);
  EXPECT_EQ(image.height, 1u);
  image.format = PNG_FORMAT_GRAY;
  // One byte holds the whole image: a single grey pixel.
  unsigned char one = 0;
  ASSERT_TRUE(png_image_finish_read(&image, nullptr, &one, 0, nullptr));
  EXPECT_EQ(one, 255);

  // Content too long for any QR version: the placeholder.
  ASSERT_TRUE(WriteQRCodePNG(path, std::string(8000, 'x')));
  std::memset(&image, 0, sizeof(image));
  image.version = PNG_IMAGE_VERSION;
  ASSERT_TRUE(png_image_begin_read_from_file(&image, path.c_str()));
  EXPECT_EQ(image.width, 1u);
  // This read stops after the header, so its state has to be freed by hand; png_image_finish_read
  // did that for the earlier ones.
  png_image_free(&image);

  // Blank content is an error, whereas content that is too long succeeds with the placeholder.
  auto blank = WriteQRCodePNG(path, "  ");
  ASSERT_FALSE(blank);
  EXPECT_EQ(blank.error().message(), "empty qr content");
  fs::remove_all(dir);
}

}  // namespace
}  // namespace mavrel::plugins::wechat
