/*
 * Pins the frame encoding to fixed bytes and checks what the decoder refuses and how header
 * lookups choose among duplicates. The golden cases run both ways, encoding a Frame to the
 * expected hex and decoding that same hex back, so an error shared by encoder and decoder can't
 * cancel itself out.
 */
#include "src/plugins/feishu/frame.h"

#include <gtest/gtest.h>

#include "src/base/crypto.h"

namespace mavrel::plugins::feishu {
namespace {

std::string Hex(const std::string& bytes) { return crypto::HexEncode(bytes); }

std::string Unhex(std::string_view hex) { return crypto::HexDecode(hex).value(); }

// Bytes written by an independent encoder of the same schema.
TEST(FrameTest, GoldenBytes) {
  struct Case {
    const char* name;
    Frame frame;
    const char* hex;
  };
  // In the third case 300 is written as ac 02, that is 44 + 2 * 128, and service -1 takes ten
  // bytes because a negative int32 is sign-extended to 64 bits on the wire.
  const std::vector<Case> cases = {
      {"ping: no payload, empty 6, 7 and 9 still written",
       Frame{.service = 7, .method = kMethodControl, .headers = {{"type", "ping"}}},
       "08001000180720002a0c0a0474797065120470696e6732003a004a00"},
      {"ack: headers in order, payload, LogIDNew",
       Frame{.seq_id = 5,
             .log_id = 9,
             .service = 7,
             .method = kMethodData,
             .headers = {{"type", "event"}, {"biz_rt", "3"}},
             .payload = R"({"code":200,"headers":null,"data":null})",
             .log_id_new = "L"},
       "08051009180720012a0d0a047479706512056576656e742a0b0a0662697a5f727412013332003a0042277b22"
       "636f6465223a3230302c2268656164657273223a6e756c6c2c2264617461223a6e756c6c7d4a014c"},
      {"data: multi-byte seq, negative service",
       Frame{.seq_id = 300,
             .log_id = 1,
             .service = -1,
             .method = kMethodData,
             .headers = {{"type", "event"}, {"message_id", "m1"}, {"sum", "1"}, {"seq", "0"}},
             .payload = R"({"a":1})"},
       "08ac02100118ffffffffffffffffff0120012a0d0a047479706512056576656e742a100a0a6d657373616765"
       "5f696412026d312a080a0373756d1201312a080a0373657112013032003a0042077b2261223a317d4a00"},
  };
  for (const auto& c : cases) {
    auto bytes = EncodeFrame(c.frame);
    ASSERT_TRUE(bytes) << c.name;
    EXPECT_EQ(Hex(*bytes), c.hex) << c.name;
    // Decodes the golden hex rather than the encoder's output, so each direction is tested by
    // itself.
    auto back = DecodeFrame(Unhex(c.hex));
    ASSERT_TRUE(back) << c.name << ": " << back.error().message();
    EXPECT_EQ(back->seq_id, c.frame.seq_id) << c.name;
    EXPECT_EQ(back->service, c.frame.service) << c.name;
    EXPECT_EQ(back->headers, c.frame.headers) << c.name;
    // Compares the optionals themselves, so an absent payload that came back as an empty one would
    // fail here.
    EXPECT_EQ(back->payload, c.frame.payload) << c.name;
    EXPECT_EQ(back->log_id_new, c.frame.log_id_new) << c.name;
  }
}

TEST(FrameTest, RefusesBadFrames) {
  struct Case {
    const char* name;
    std::string bytes;
  };
  // The prefix holds the four required fields, so the header count is the sole reason for refusal.
  // The loop runs through kMaxFrameHeaders inclusive and adds 257 headers, one over the limit.
  std::string many_headers = Unhex("0800100018002000");
  for (size_t i = 0; i <= kMaxFrameHeaders; ++i) many_headers += Unhex("2a060a0161120162");
  // The third case has a header with a key but no value, which fails the required-field check. The
  // fourth announces a header of 12 bytes and ends after 5.
  const std::vector<Case> cases = {
      {"no method", Unhex("080010001807")},
      {"no SeqID", Unhex("1000180720002a0c0a0474797065120470696e67")},
      {"header without value", Unhex("08001000180720002a060a0474797065")},
      {"truncated", Unhex("08001000180720002a0c0a04747970")},
      {"too many headers", many_headers},
      {"too large", std::string(kMaxFrameBytes + 1, '\0')},
  };
  for (const auto& c : cases) EXPECT_FALSE(DecodeFrame(c.bytes)) << c.name;
}

TEST(FrameTest, HeaderValues) {
  // The first "sum" is no number, so HeaderInt moves on to "3" and stops before "4".
  Frame f{.headers = {{"sum", "x"}, {"sum", "3"}, {"sum", "4"}, {"seq", ""}, {"type", "event"},
                      {"type", "pong"}}};
  EXPECT_EQ(f.HeaderInt("sum"), 3);  // the first decimal one
  EXPECT_EQ(f.HeaderInt("seq"), 0);
  EXPECT_EQ(f.HeaderInt("missing"), 0);
  EXPECT_EQ(f.Header("type"), "event");
  EXPECT_EQ(f.Header("missing"), "");
}

}  // namespace
}  // namespace mavrel::plugins::feishu
