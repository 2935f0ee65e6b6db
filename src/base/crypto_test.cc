/*
 * Checks the crypto functions against fixed expected outputs, then by round trips and by exact
 * error texts. Most tests walk a table of cases whose binary values are written as hex and
 * converted on use, so the hex decoder underlies the digest, HMAC and AES checks as well as its
 * own. Inside the loops, ASSERT guards each result that is then dereferenced or asked for its
 * error, because a mismatch there must end the test. Changing an error message or a reported byte
 * offset breaks these tests even when the function still fails as intended.
 */
#include "src/base/crypto.h"

#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace mavrel::crypto {
namespace {

// Bad hex marks the test as failed but lets it go on with an empty string, so later mismatches in
// the same test may only be a consequence.
std::string Unhex(std::string_view h) {
  auto r = HexDecode(h);
  EXPECT_TRUE(r.has_value()) << h;
  return r.value_or("");
}

TEST(DigestTest, KnownAnswers) {
  struct Case {
    std::string in;
    std::string sha256, sha1, md5;
  };
  const std::vector<Case> cases = {
      {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855",
       "da39a3ee5e6b4b0d3255bfef95601890afd80709", "d41d8cd98f00b204e9800998ecf8427e"},
      {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad",
       "a9993e364706816aba3e25717850c26c9cd0d89d", "900150983cd24fb0d6963f7d28e17f72"},
      {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
       "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1",
       "84983e441c3bd26ebaae4aa1f95129e5e54670f1", "8215ef0796a20bcaaae116d3876c664a"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Sha256Hex(c.in), c.sha256);
    EXPECT_EQ(Sha1Hex(c.in), c.sha1);
    EXPECT_EQ(Md5Hex(c.in), c.md5);
    // Compares raw bytes as well as hex, so a fault in the encoder alone can be told from one in
    // the digest.
    EXPECT_EQ(Sha256(c.in), Unhex(c.sha256));
    EXPECT_EQ(Sha1(c.in).size(), 20u);
    EXPECT_EQ(Md5(c.in).size(), 16u);
  }
  EXPECT_EQ(Md5Hex("The quick brown fox jumps over the lazy dog"),
            "9e107d9d372bb6826bd81d3542a419d6");
}

TEST(HmacTest, Rfc4231Vectors) {
  struct Case {
    std::string key, data, want;
  };
  // The 131-byte key exceeds the 64-byte SHA-256 block, which takes HMAC through its path of
  // hashing the key first.
  const std::vector<Case> cases = {
      {std::string(20, '\x0b'), "Hi There",
       "b0344c61d8db38535ca8afceaf0bf12b881dc200c9833da726e9376c2e32cff7"},
      {"Jefe", "what do ya want for nothing?",
       "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843"},
      {std::string(131, '\xaa'), "Test Using Larger Than Block-Size Key - Hash Key First",
       "60e431591ee0b67f0d8a26aacbf5b77f8e0bc6213728c5140546040f0ee37f54"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(HmacSha256Hex(c.key, c.data), c.want);
    EXPECT_EQ(HmacSha256(c.key, c.data), Unhex(c.want));
  }
}

// NIST SP 800-38A, F.1 (ECB) and F.2 (CBC), first two blocks.
const std::string kKey128 = "2b7e151628aed2a6abf7158809cf4f3c";
const std::string kKey256 = "603deb1015ca71be2b73aef0857d77811f352c073b6108d72d9810a30914dff4";
// Two blocks are needed to tell the modes apart fully: the second CBC block depends on the first
// ciphertext block as well as on the key.
const std::string kPlain = "6bc1bee22e409f96e93d7e117393172aae2d8a571e03ac9c9eb76fac45af8e51";
const std::string kIV = "000102030405060708090a0b0c0d0e0f";

TEST(AesTest, NistBlockModeVectors) {
  struct Case {
    bool cbc;
    std::string key, want;
  };
  const std::vector<Case> cases = {
      {false, kKey128, "3ad77bb40d7a3660a89ecaf32466ef97f5d3d58503b9699de785895a96fdbaaf"},
      {false, kKey256, "f3eed1bdb5d2a03c064b5a7e3db181f8591ccb10d410ed26dc5ba74a31362870"},
      {true, kKey128, "7649abac8119b246cee98e9b12e9197d5086cb9b507219ee95db113a917678b2"},
      {true, kKey256, "f58c4c04d6e5f1ba779eabfb5f7bfbd69cfc4e967edb808d679f777bc6702c7d"},
  };
  for (const auto& c : cases) {
    std::string key = Unhex(c.key), iv = Unhex(kIV), plain = Unhex(kPlain);
    // The expected values hold no padding block, so kNone is required; the default padding would
    // turn these 32 bytes into 48.
    auto enc = c.cbc ? AesCbcEncrypt(key, iv, plain, Padding::kNone)
                     : AesEcbEncrypt(key, plain, Padding::kNone);
    ASSERT_TRUE(enc.has_value()) << enc.error().message();
    EXPECT_EQ(HexEncode(*enc), c.want);
    auto dec = c.cbc ? AesCbcDecrypt(key, iv, *enc, Padding::kNone)
                     : AesEcbDecrypt(key, *enc, Padding::kNone);
    ASSERT_TRUE(dec.has_value());
    EXPECT_EQ(*dec, plain);
  }
}

TEST(AesTest, Pkcs7PaddingRoundTrips) {
  std::string key = Unhex(kKey128), iv = Unhex(kIV);
  // The lengths sit on both sides of the block boundary, plus empty and multi-block input.
  for (size_t n : {0u, 1u, 15u, 16u, 17u, 100u}) {
    std::string plain(n, 'x');
    auto ecb = AesEcbEncrypt(key, plain);
    ASSERT_TRUE(ecb.has_value());
    // Padding is added even to whole blocks: 15 bytes give 16, 16 give 32 and 100 give 112.
    EXPECT_EQ(ecb->size(), (n / 16 + 1) * 16);
    EXPECT_EQ(AesEcbDecrypt(key, *ecb).value(), plain);
    auto cbc = AesCbcEncrypt(key, iv, plain);
    ASSERT_TRUE(cbc.has_value());
    EXPECT_EQ(AesCbcDecrypt(key, iv, *cbc).value(), plain);
  }
  // One full block of padding after a whole block: the last 16 bytes encrypt 16 x 0x10.
  std::string block(16, 'a');
  auto enc = AesEcbEncrypt(key, block);
  ASSERT_TRUE(enc.has_value());
  // This comparison works only in ECB, where equal blocks under one key encrypt equally wherever
  // they stand.
  EXPECT_EQ(enc->substr(16), AesEcbEncrypt(key, std::string(16, '\x10'), Padding::kNone).value());
}

TEST(AesTest, Errors) {
  std::string key = Unhex(kKey128), iv = Unhex(kIV);
  struct Case {
    Result<std::string> got;
    std::string want;
  };
  // Each row has one fault that the earlier checks let through: the IV row uses a valid key, and
  // the block-size rows need no IV.
  std::vector<Case> cases;
  cases.push_back({AesEcbEncrypt("short", "x"), "aes: invalid key size 5"});
  cases.push_back({AesCbcEncrypt(key, "short", "x"), "aes: invalid iv size 5"});
  cases.push_back({AesEcbEncrypt(key, "abc", Padding::kNone), "aes: input not full blocks"});
  cases.push_back({AesEcbDecrypt(key, "abc"), "aes: input not full blocks"});
  cases.push_back({AesEcbDecrypt(key, ""), "aes: input not full blocks"});
  // A block whose last byte is not valid padding.
  std::string bad = AesEcbEncrypt(key, std::string(16, '\0'), Padding::kNone).value();
  // Encrypting without padding gives a well-formed block that decrypts to a last byte of 0,
  // outside the 1 to 16 that PKCS#7 allows. It therefore passes the size checks and fails in the
  // final step.
  cases.push_back({AesEcbDecrypt(key, bad), "aes: invalid padding"});
  for (const auto& c : cases) {
    ASSERT_FALSE(c.got.has_value()) << c.want;
    EXPECT_EQ(c.got.error().message(), c.want);
  }
}

TEST(GcmTest, KnownAnswers) {
  // Test cases 13-16 of the published GCM test vectors (AES-256).
  struct Case {
    // All fields are hex text, so 64 characters make a 32-byte key and 24 make a 12-byte nonce.
    std::string key, nonce, plain, aad, cipher, tag;
  };
  const std::string k15 = "feffe9928665731c6d6a8f9467308308feffe9928665731c6d6a8f9467308308";
  const std::string p15 =
      "d9313225f88406e5a55909c5aff5269a86a7a9531534f7da2e4c303d8a318a72"
      "1c3c0c95956809532fcf0e2449a6b525b16aedf5aa0de657ba637b391aafd255";
  // The last row cuts the plaintext to 120 hex characters, or 60 bytes, to cover a partial final
  // block together with additional data.
  const std::vector<Case> cases = {
      {std::string(64, '0'), std::string(24, '0'), "", "", "",
       "530f8afbc74536b9a963b4f1c4cb738b"},
      {std::string(64, '0'), std::string(24, '0'), std::string(32, '0'), "",
       "cea7403d4d606b6e074ec5d3baf39d18", "d0d1c8a799996bf0265b98b5d48ab919"},
      {k15, "cafebabefacedbaddecaf888", p15, "",
       "522dc1f099567d07f47f37a32a84427d643a8cdcbfe5c0c97598a2bd2555d1aa"
       "8cb08e48590dbb3da7b08b1056828838c5f61e6393ba7a0abcc9f662898015ad",
       "b094dac5d93471bdec1a502270e3cc6c"},
      {k15, "cafebabefacedbaddecaf888", p15.substr(0, 120),
       "feedfacedeadbeeffeedfacedeadbeefabaddad2",
       "522dc1f099567d07f47f37a32a84427d643a8cdcbfe5c0c97598a2bd2555d1aa"
       "8cb08e48590dbb3da7b08b1056828838c5f61e6393ba7a0abcc9f662",
       "76fc6ece0f4e1768cddf8853bb2d551b"},
  };
  for (const auto& c : cases) {
    std::string key = Unhex(c.key), nonce = Unhex(c.nonce), aad = Unhex(c.aad);
    auto sealed = AesGcmSeal(key, nonce, Unhex(c.plain), aad);
    ASSERT_TRUE(sealed.has_value()) << sealed.error().message();
    // Fixes the output layout too: ciphertext first, tag straight after it.
    EXPECT_EQ(HexEncode(*sealed), c.cipher + c.tag);
    auto opened = AesGcmOpen(key, nonce, *sealed, aad);
    ASSERT_TRUE(opened.has_value()) << opened.error().message();
    EXPECT_EQ(HexEncode(*opened), c.plain);
  }
}

// Damages one part at a time: ciphertext, tag, additional data and length. All four must give the
// same message, so a caller cannot tell which part was wrong.
TEST(GcmTest, RejectsTamperingAndBadSizes) {
  std::string key(32, 'k'), nonce(12, 'n');
  std::string sealed = AesGcmSeal(key, nonce, "secret text", "ctx").value();
  std::vector<std::pair<std::string, std::string>> tampered;  // sealed, aad
  std::string flipped = sealed;
  // The sealed text is 11 ciphertext bytes and 16 tag bytes, so the first byte is ciphertext and
  // the last one belongs to the tag.
  flipped[0] ^= 1;
  tampered.push_back({flipped, "ctx"});
  std::string bad_tag = sealed;
  bad_tag.back() ^= 1;
  tampered.push_back({bad_tag, "ctx"});
  tampered.push_back({sealed, "other"});
  // Ten bytes are fewer than the tag alone, which reaches the length check instead of the tag
  // comparison.
  tampered.push_back({sealed.substr(0, 10), "ctx"});
  for (const auto& [s, aad] : tampered) {
    auto got = AesGcmOpen(key, nonce, s, aad);
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().message(), "cipher: message authentication failed");
  }
  // 16 bytes is a valid AES key length elsewhere, but the GCM functions accept only 32.
  EXPECT_EQ(AesGcmSeal(std::string(16, 'k'), nonce, "x").error().message(),
            "aes: invalid key size 16");
  EXPECT_EQ(AesGcmOpen(key, "short", sealed).error().message(),
            "cipher: incorrect nonce length given to GCM: 5");
}

TEST(RandomTest, SizesAndVariety) {
  EXPECT_EQ(RandomBytes(0).value(), "");
  std::set<std::string> seen;
  for (int i = 0; i < 20; ++i) {
    auto r = RandomBytes(16);
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(r->size(), 16u);
    seen.insert(*r);
  }
  // A repeated value would shrink the set. Among 20 draws of 128 bits, a chance repeat is too
  // unlikely to make this flaky.
  EXPECT_EQ(seen.size(), 20u);
}

TEST(Base64Test, Rfc4648Vectors) {
  struct Case {
    std::string in, std, url, raw_std, raw_url;
  };
  // Inputs of one to six bytes cover each remainder modulo 3 twice. The last row gives indexes 62,
  // 63 and 60, hitting the two symbols in which the alphabets differ.
  const std::vector<Case> cases = {
      {"", "", "", "", ""},
      {"f", "Zg==", "Zg==", "Zg", "Zg"},
      {"fo", "Zm8=", "Zm8=", "Zm8", "Zm8"},
      {"foo", "Zm9v", "Zm9v", "Zm9v", "Zm9v"},
      {"foob", "Zm9vYg==", "Zm9vYg==", "Zm9vYg", "Zm9vYg"},
      {"fooba", "Zm9vYmE=", "Zm9vYmE=", "Zm9vYmE", "Zm9vYmE"},
      {"foobar", "Zm9vYmFy", "Zm9vYmFy", "Zm9vYmFy", "Zm9vYmFy"},
      {"\xfb\xff", "+/8=", "-_8=", "+/8", "-_8"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Base64Encode(c.in), c.std);
    EXPECT_EQ(Base64Encode(c.in, Base64Encoding::kURL), c.url);
    EXPECT_EQ(Base64Encode(c.in, Base64Encoding::kRawStd), c.raw_std);
    EXPECT_EQ(Base64Encode(c.in, Base64Encoding::kRawURL), c.raw_url);
    EXPECT_EQ(Base64Decode(c.std).value(), c.in);
    EXPECT_EQ(Base64Decode(c.url, Base64Encoding::kURL).value(), c.in);
    EXPECT_EQ(Base64Decode(c.raw_std, Base64Encoding::kRawStd).value(), c.in);
    EXPECT_EQ(Base64Decode(c.raw_url, Base64Encoding::kRawURL).value(), c.in);
  }
  EXPECT_EQ(Base64Decode("Zm9v\r\nYmFy\n").value(), "foobar");
  // A newline is accepted even between the two padding signs.
  EXPECT_EQ(Base64Decode("Zg=\n=").value(), "f");
}

TEST(Base64Test, DecodeErrors) {
  struct Case {
    std::string in;
    Base64Encoding enc;
    std::string want;
  };
  // The offset depends on the fault: input that ends inside a group points to the group's start
  // ("Zg" gives 0), missing padding to the end ("Zg=" gives 3), and a bad symbol to itself
  // ("Zm9v!" gives 4).
  const std::vector<Case> cases = {
      {"Zg", Base64Encoding::kStd, "illegal base64 data at input byte 0"},
      {"Zg=", Base64Encoding::kStd, "illegal base64 data at input byte 3"},
      {"Z===", Base64Encoding::kStd, "illegal base64 data at input byte 1"},
      {"Zg==x", Base64Encoding::kStd, "illegal base64 data at input byte 4"},
      {"Zm9v!", Base64Encoding::kStd, "illegal base64 data at input byte 4"},
      {"-_8=", Base64Encoding::kStd, "illegal base64 data at input byte 0"},
      {"+/8=", Base64Encoding::kURL, "illegal base64 data at input byte 0"},
      {"Zg==", Base64Encoding::kRawStd, "illegal base64 data at input byte 2"},
      {"Z", Base64Encoding::kRawStd, "illegal base64 data at input byte 0"},
  };
  for (const auto& c : cases) {
    auto got = Base64Decode(c.in, c.enc);
    ASSERT_FALSE(got.has_value()) << c.in;
    EXPECT_EQ(got.error().message(), c.want) << c.in;
  }
}

TEST(HexTest, EncodeDecodeAndErrors) {
  // The explicit length is needed because the first byte is zero, which would otherwise end the
  // literal at once.
  EXPECT_EQ(HexEncode(std::string("\x00\x7f\xff\x10", 4)), "007fff10");
  EXPECT_EQ(HexDecode("007FfF10").value(), std::string("\x00\x7f\xff\x10", 4));
  EXPECT_EQ(HexDecode("").value(), "");
  struct Case {
    std::string in, want;
  };
  // "abz" has both an odd length and a bad digit, and the digit must win. In the last row the
  // literal is split so that the 0 is not read as part of the \xff escape.
  const std::vector<Case> cases = {
      {"0g", "encoding/hex: invalid byte: U+0067 'g'"},
      {"abc", "encoding/hex: odd length hex string"},
      {"abz", "encoding/hex: invalid byte: U+007A 'z'"},
      {std::string("a\x01", 2), "encoding/hex: invalid byte: U+0001"},
      {"\xff" "0", "encoding/hex: invalid byte: U+00FF '\xc3\xbf'"},
  };
  for (const auto& c : cases) {
    auto got = HexDecode(c.in);
    ASSERT_FALSE(got.has_value()) << c.in;
    EXPECT_EQ(got.error().message(), c.want);
  }
}

}  // namespace
}  // namespace mavrel::crypto
