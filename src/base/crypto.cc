/*
 * Wraps OpenSSL's EVP calls in functions that take string views and return owned strings, and does
 * base64 and hex by hand. The ECB and CBC entry points funnel into one checked routine, while GCM
 * sealing and opening share a setup step that hands them a keyed context with the additional data
 * already absorbed. Cipher, random and decoding failures come back as Result errors, but digests
 * and HMAC signal failure with an empty string. No mutable state is shared between calls.
 */
#include "src/base/crypto.h"

#include <openssl/evp.h>
#include <openssl/rand.h>

#include <algorithm>
#include <climits>
#include <cstdint>
#include <iterator>
#include <memory>

#include "src/base/utf8.h"

namespace mavrel::crypto {
namespace {

constexpr char kHexDigits[] = "0123456789abcdef";
constexpr unsigned char kEmpty[1] = {0};
constexpr size_t kBlock = 16;

// An empty view may hold a null pointer, which OpenSSL can take as a different request, so a valid
// address stands in while the length stays 0.
const unsigned char* Bytes(std::string_view s) {
  return s.empty() ? kEmpty : reinterpret_cast<const unsigned char*>(s.data());
}
unsigned char* Bytes(std::string& s) { return reinterpret_cast<unsigned char*>(s.data()); }

// EVP_Digest reports the length in len, so one buffer of the largest size serves each algorithm. A
// failed call gives an empty string, which no real digest can be.
std::string Digest(const EVP_MD* md, std::string_view data) {
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  if (EVP_Digest(Bytes(data), data.size(), out, &len, md, nullptr) != 1) return {};
  return std::string(reinterpret_cast<char*>(out), len);
}

struct CtxDeleter {
  void operator()(EVP_CIPHER_CTX* c) const { EVP_CIPHER_CTX_free(c); }
};
using CipherCtx = std::unique_ptr<EVP_CIPHER_CTX, CtxDeleter>;

const EVP_CIPHER* AesCipher(size_t key_size, bool cbc) {
  switch (key_size) {
    case 16: return cbc ? EVP_aes_128_cbc() : EVP_aes_128_ecb();
    case 24: return cbc ? EVP_aes_192_cbc() : EVP_aes_192_ecb();
    case 32: return cbc ? EVP_aes_256_cbc() : EVP_aes_256_ecb();
    default: return nullptr;
  }
}

// Shared body of the four ECB and CBC functions. ECB ignores iv, so those callers pass an empty
// one. Key, IV and size are checked in that order, and the first fault is the one reported.
Result<std::string> AesBlockMode(bool encrypt, bool cbc, std::string_view key, std::string_view iv,
                                 std::string_view input, Padding padding) {
  const EVP_CIPHER* cipher = AesCipher(key.size(), cbc);
  if (cipher == nullptr) return Fail(fmt::format("aes: invalid key size {}", key.size()));
  if (cbc && iv.size() != kBlock) return Fail(fmt::format("aes: invalid iv size {}", iv.size()));
  // OpenSSL counts in int and the output may be a block longer than the input, so the margin keeps
  // both the cast below and n1 + n2 in range.
  if (input.size() > static_cast<size_t>(INT_MAX) - kBlock) return Fail("aes: input too large");
  const bool pad = padding == Padding::kPKCS7;
  // Only padded encryption can complete a partial block; decryption needs whole blocks in either
  // mode.
  if (input.size() % kBlock != 0 && (!encrypt || !pad)) return Fail("aes: input not full blocks");
  // PKCS#7 adds at least one byte, so even empty plaintext encrypts to 16 bytes and an empty
  // ciphertext cannot be valid.
  if (!encrypt && pad && input.empty()) return Fail("aes: input not full blocks");

  CipherCtx ctx(EVP_CIPHER_CTX_new());
  if (!ctx) return Fail("aes: out of memory");
  if (EVP_CipherInit_ex(ctx.get(), cipher, nullptr, Bytes(key), cbc ? Bytes(iv) : nullptr,
                        encrypt ? 1 : 0) != 1) {
    return Fail("aes: init failed");
  }
  EVP_CIPHER_CTX_set_padding(ctx.get(), pad ? 1 : 0);
  std::string out(input.size() + kBlock, '\0');
  int n1 = 0, n2 = 0;
  if (EVP_CipherUpdate(ctx.get(), Bytes(out), &n1, Bytes(input), static_cast<int>(input.size())) !=
      1) {
    return Fail("aes: update failed");
  }
  // Final writes after the n1 bytes already produced. When decrypting with padding, this is the
  // step that checks and strips it, so a wrong key usually surfaces here.
  if (EVP_CipherFinal_ex(ctx.get(), Bytes(out) + n1, &n2) != 1) {
    return Fail(encrypt ? "aes: final block failed" : "aes: invalid padding");
  }
  // Cuts the spare room: 17 bytes with padding start with a 33-byte buffer, give n1 = 16 and n2 =
  // 16, and end as 32.
  out.resize(static_cast<size_t>(n1 + n2));
  return out;
}

// Leaves ctx ready for the message bytes. The returned pointer is borrowed: ctx keeps ownership
// and must outlive its use.
Result<EVP_CIPHER_CTX*> GcmInit(CipherCtx& ctx, bool encrypt, std::string_view key,
                                std::string_view nonce, std::string_view aad) {
  if (key.size() != 32) return Fail(fmt::format("aes: invalid key size {}", key.size()));
  if (nonce.size() != kGcmNonceSize) {
    return Fail(fmt::format("cipher: incorrect nonce length given to GCM: {}", nonce.size()));
  }
  if (aad.size() > static_cast<size_t>(INT_MAX)) return Fail("cipher: additional data too large");
  ctx.reset(EVP_CIPHER_CTX_new());
  if (!ctx) return Fail("aes: out of memory");
  // Two passes are used so that the nonce length is set after the cipher is chosen and before the
  // nonce is read. The -1 keeps the direction set in the first pass.
  if (EVP_CipherInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr,
                        encrypt ? 1 : 0) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN, static_cast<int>(kGcmNonceSize),
                          nullptr) != 1 ||
      EVP_CipherInit_ex(ctx.get(), nullptr, nullptr, Bytes(key), Bytes(nonce), -1) != 1) {
    return Fail("aes: init failed");
  }
  int n = 0;
  // A null output buffer marks the bytes as additional data, authenticated but not encrypted. They
  // must go in before the message.
  if (!aad.empty() &&
      EVP_CipherUpdate(ctx.get(), nullptr, &n, Bytes(aad), static_cast<int>(aad.size())) != 1) {
    return Fail("aes: additional data failed");
  }
  return ctx.get();
}

constexpr char kStdAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr char kURLAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

bool IsURL(Base64Encoding e) { return e == Base64Encoding::kURL || e == Base64Encoding::kRawURL; }
bool IsPadded(Base64Encoding e) { return e == Base64Encoding::kStd || e == Base64Encoding::kURL; }

}  // namespace

std::string Sha256(std::string_view data) { return Digest(EVP_sha256(), data); }
std::string Sha1(std::string_view data) { return Digest(EVP_sha1(), data); }
std::string Md5(std::string_view data) { return Digest(EVP_md5(), data); }
std::string Sha256Hex(std::string_view data) { return HexEncode(Sha256(data)); }
std::string Sha1Hex(std::string_view data) { return HexEncode(Sha1(data)); }
std::string Md5Hex(std::string_view data) { return HexEncode(Md5(data)); }

// The one-shot call returns null on failure, which becomes an empty string. HMAC itself hashes
// keys longer than the 64-byte SHA-256 block, so no length check is needed.
std::string HmacSha256(std::string_view key, std::string_view data) {
  unsigned char out[EVP_MAX_MD_SIZE];
  size_t len = 0;
  if (EVP_Q_mac(nullptr, "HMAC", nullptr, "SHA256", nullptr, Bytes(key), key.size(), Bytes(data),
                data.size(), out, sizeof(out), &len) == nullptr) {
    return {};
  }
  return std::string(reinterpret_cast<char*>(out), len);
}

std::string HmacSha256Hex(std::string_view key, std::string_view data) {
  return HexEncode(HmacSha256(key, data));
}

Result<std::string> AesEcbEncrypt(std::string_view key, std::string_view plaintext,
                                  Padding padding) {
  return AesBlockMode(true, false, key, {}, plaintext, padding);
}
Result<std::string> AesEcbDecrypt(std::string_view key, std::string_view ciphertext,
                                  Padding padding) {
  return AesBlockMode(false, false, key, {}, ciphertext, padding);
}
Result<std::string> AesCbcEncrypt(std::string_view key, std::string_view iv,
                                  std::string_view plaintext, Padding padding) {
  return AesBlockMode(true, true, key, iv, plaintext, padding);
}
Result<std::string> AesCbcDecrypt(std::string_view key, std::string_view iv,
                                  std::string_view ciphertext, Padding padding) {
  return AesBlockMode(false, true, key, iv, ciphertext, padding);
}

Result<std::string> AesGcmSeal(std::string_view key, std::string_view nonce,
                               std::string_view plaintext, std::string_view aad) {
  // The limit counts the tag too, so whatever is sealed here also passes the size check in
  // AesGcmOpen.
  if (plaintext.size() > static_cast<size_t>(INT_MAX) - kGcmTagSize) {
    return Fail("cipher: message too large for GCM");
  }
  CipherCtx ctx;
  MAVREL_ASSIGN_OR_RETURN(EVP_CIPHER_CTX * c, GcmInit(ctx, true, key, nonce, aad));
  std::string out(plaintext.size() + kGcmTagSize, '\0');
  int n1 = 0, n2 = 0;
  // The tag exists only once Final has run; it is then written straight after the ciphertext, so
  // 11 plaintext bytes give 27.
  if (EVP_CipherUpdate(c, Bytes(out), &n1, Bytes(plaintext), static_cast<int>(plaintext.size())) !=
          1 ||
      EVP_CipherFinal_ex(c, Bytes(out) + n1, &n2) != 1 ||
      EVP_CIPHER_CTX_ctrl(c, EVP_CTRL_GCM_GET_TAG, static_cast<int>(kGcmTagSize),
                          Bytes(out) + n1 + n2) != 1) {
    return Fail("aes: seal failed");
  }
  out.resize(static_cast<size_t>(n1 + n2) + kGcmTagSize);
  return out;
}

Result<std::string> AesGcmOpen(std::string_view key, std::string_view nonce,
                               std::string_view sealed, std::string_view aad) {
  CipherCtx ctx;
  MAVREL_ASSIGN_OR_RETURN(EVP_CIPHER_CTX * c, GcmInit(ctx, false, key, nonce, aad));
  // Must precede the subtraction below, which would wrap for a message shorter than the tag. The
  // error is the same as for a wrong tag.
  if (sealed.size() < kGcmTagSize) return Fail("cipher: message authentication failed");
  if (sealed.size() > static_cast<size_t>(INT_MAX)) return Fail("cipher: message too large");
  std::string_view body = sealed.substr(0, sealed.size() - kGcmTagSize);
  std::string tag(sealed.substr(body.size()));
  std::string out(body.size() + kBlock, '\0');
  int n1 = 0, n2 = 0;
  // Update writes plaintext before it is authenticated. Final compares the tag set just before it,
  // so out must not be returned unless Final succeeds.
  if (EVP_CipherUpdate(c, Bytes(out), &n1, Bytes(body), static_cast<int>(body.size())) != 1 ||
      EVP_CIPHER_CTX_ctrl(c, EVP_CTRL_GCM_SET_TAG, static_cast<int>(kGcmTagSize), Bytes(tag)) !=
          1 ||
      EVP_CipherFinal_ex(c, Bytes(out) + n1, &n2) != 1) {
    return Fail("cipher: message authentication failed");
  }
  out.resize(static_cast<size_t>(n1 + n2));
  return out;
}

Result<std::string> RandomBytes(size_t n) {
  std::string out(n, '\0');
  size_t done = 0;
  while (done < n) {
    // RAND_bytes takes an int count, so large requests go in pieces of at most 1 MiB. With n = 0
    // it is not called.
    int chunk = static_cast<int>(std::min<size_t>(n - done, 1 << 20));
    if (RAND_bytes(Bytes(out) + done, chunk) != 1) return Fail("crypto: random source failed");
    done += static_cast<size_t>(chunk);
  }
  return out;
}

std::string Base64Encode(std::string_view data, Base64Encoding enc) {
  const char* alphabet = IsURL(enc) ? kURLAlphabet : kStdAlphabet;
  const bool pad = IsPadded(enc);
  std::string out;
  out.reserve((data.size() + 2) / 3 * 4);
  const auto* p = Bytes(data);
  size_t i = 0;
  for (; i + 3 <= data.size(); i += 3) {
    // Three bytes form 24 bits, read as four 6-bit indexes from the top: "foo" is 0x666F6F, giving
    // 25, 38, 61, 47, or "Zm9v".
    uint32_t v = static_cast<uint32_t>(p[i]) << 16 | static_cast<uint32_t>(p[i + 1]) << 8 | p[i + 2];
    out.push_back(alphabet[v >> 18 & 63]);
    out.push_back(alphabet[v >> 12 & 63]);
    out.push_back(alphabet[v >> 6 & 63]);
    out.push_back(alphabet[v & 63]);
  }
  size_t rest = data.size() - i;
  // One leftover byte needs two symbols and two bytes need three, with the missing bits zero: "f"
  // gives 25 and 32, so "Zg".
  if (rest > 0) {
    uint32_t v = static_cast<uint32_t>(p[i]) << 16;
    if (rest == 2) v |= static_cast<uint32_t>(p[i + 1]) << 8;
    out.push_back(alphabet[v >> 18 & 63]);
    out.push_back(alphabet[v >> 12 & 63]);
    if (rest == 2) {
      out.push_back(alphabet[v >> 6 & 63]);
      if (pad) out.push_back('=');
    } else if (pad) {
      out.append("==");
    }
  }
  return out;
}

Result<std::string> Base64Decode(std::string_view src, Base64Encoding enc) {
  int8_t map[256];
  std::fill(std::begin(map), std::end(map), int8_t{-1});
  const char* alphabet = IsURL(enc) ? kURLAlphabet : kStdAlphabet;
  for (int k = 0; k < 64; ++k) map[static_cast<unsigned char>(alphabet[k])] = static_cast<int8_t>(k);
  const bool padded = IsPadded(enc);
  auto corrupt = [](size_t at) {
    return Fail(fmt::format("illegal base64 data at input byte {}", at));
  };
  auto skip_newlines = [&](size_t si) {
    while (si < src.size() && (src[si] == '\n' || src[si] == '\r')) ++si;
    return si;
  };

  std::string out;
  out.reserve(src.size() / 4 * 3 + 3);
  size_t si = 0;
  while (true) {
    // One quantum of up to four symbols.
    uint8_t dbuf[4] = {0, 0, 0, 0};
    size_t dlen = 4;
    bool end = false;
    for (size_t j = 0; j < 4; ++j) {
      // Input may end cleanly only between groups. A single symbol holds 6 bits, too few for a
      // byte, and padded encodings need all four; raw ones may stop after two or three.
      if (si == src.size()) {
        if (j == 0) return out;
        if (j == 1 || padded) return corrupt(si - j);
        dlen = j;
        end = true;
        break;
      }
      auto in = static_cast<unsigned char>(src[si]);
      ++si;
      if (map[in] >= 0) {
        dbuf[j] = static_cast<uint8_t>(map[in]);
        continue;
      }
      if (in == '\n' || in == '\r') {
        // Cancels the loop's increment so a newline takes no slot. At j = 0 the unsigned value
        // wraps and the increment brings it back to 0.
        --j;
        continue;
      }
      if (!padded || in != '=') return corrupt(si - 1);
      // Padding: it ends the data.
      if (j < 2) return corrupt(si - 1);
      if (j == 2) {
        // "==" is expected; the first "=" is already read.
        si = skip_newlines(si);
        if (si == src.size()) return corrupt(src.size());
        if (src[si] != '=') return corrupt(si - 1);
        ++si;
      }
      si = skip_newlines(si);
      if (si < src.size()) return corrupt(si);
      dlen = j;
      end = true;
      break;
    }
    uint32_t v = static_cast<uint32_t>(dbuf[0]) << 18 | static_cast<uint32_t>(dbuf[1]) << 12 |
                 static_cast<uint32_t>(dbuf[2]) << 6 | dbuf[3];
    // dlen symbols carry dlen - 1 whole bytes (4 symbols carry 3).
    const size_t nbytes = dlen == 4 ? 3 : dlen - 1;
    // Bytes come off the top, with shifts of 16, 8 and 0. Leftover bits of a short group are not
    // examined, so "Zh==" decodes to "f" just as "Zg==" does.
    for (size_t k = 0; k < nbytes; ++k) out.push_back(static_cast<char>(v >> (16 - 8 * k) & 0xFF));
    if (end) return out;
  }
}

std::string HexEncode(std::string_view data) {
  std::string out;
  out.reserve(data.size() * 2);
  // The loop variable must be unsigned: as a negative char, 0xFF would index before the table
  // instead of at 15.
  for (unsigned char c : data) {
    out.push_back(kHexDigits[c >> 4]);
    out.push_back(kHexDigits[c & 0xF]);
  }
  return out;
}

namespace {
int HexNibble(unsigned char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Treats the byte as a code point: 0xFF prints as U+00FF plus its quoted UTF-8 form, while the
// unprintable 0x01 gets only the number.
Error InvalidHexByte(unsigned char c) {
  std::string text = fmt::format("encoding/hex: invalid byte: U+{:04X}", static_cast<unsigned>(c));
  if (utf8::IsPrint(c)) text += " '" + utf8::EncodeRune(c) + "'";
  return Error(std::move(text));
}
}  // namespace

Result<std::string> HexDecode(std::string_view text) {
  std::string out;
  out.reserve(text.size() / 2);
  // j sits on the second digit of each pair, so after the loop an unpaired last digit is at j - 1.
  size_t j = 1;
  for (; j < text.size(); j += 2) {
    int a = HexNibble(static_cast<unsigned char>(text[j - 1]));
    int b = HexNibble(static_cast<unsigned char>(text[j]));
    if (a < 0) return Fail(InvalidHexByte(static_cast<unsigned char>(text[j - 1])));
    if (b < 0) return Fail(InvalidHexByte(static_cast<unsigned char>(text[j])));
    out.push_back(static_cast<char>(a << 4 | b));
  }
  // The lone digit is checked before the length is blamed: "abz" reports the 'z', "abc" the odd
  // length.
  if (text.size() % 2 == 1) {
    if (HexNibble(static_cast<unsigned char>(text[j - 1])) < 0) {
      return Fail(InvalidHexByte(static_cast<unsigned char>(text[j - 1])));
    }
    return Fail("encoding/hex: odd length hex string");
  }
  return out;
}

}  // namespace mavrel::crypto
