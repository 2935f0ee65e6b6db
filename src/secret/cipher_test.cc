/*
 * Exercises Cipher in memory with fixed keys, then its key file handling in temporary directories.
 * The in-memory tests seal a value, open it again, and check that damaged, foreign or unmarked
 * input gives the right error. The key file tests call LoadOrCreate on a directory that is empty,
 * missing or prepared with a given file. Since a cipher does not expose its key, two ciphers are
 * compared by sealing with one and opening with the other.
 */
#include "src/secret/cipher.h"

#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <string>

#include <gmock/gmock.h>
#include <nlohmann/json.hpp>
#include <gtest/gtest.h>

#include "src/base/crypto.h"
#include "src/base/temp_dir.h"

namespace mavrel::secret {
namespace {

namespace fs = std::filesystem;

// The key is one character repeated 32 times, so equal letters give equal keys and different
// letters give different ones.
std::unique_ptr<Cipher> MustKey(char fill) {
  auto c = Cipher::FromKey(std::string(kKeySize, fill));
  EXPECT_TRUE(c) << c.error().message();
  return std::move(*c);
}

TEST(CipherTest, SealAndOpen) {
  auto c = MustKey('a');
  // The empty text seals to just a nonce and a tag, the shortest input Open accepts. The 5000 zero
  // bytes show that lengths are carried along and nothing stops at a NUL.
  for (std::string plain : {std::string(), std::string("x"), std::string(R"({"v":"sk-123"})"),
                            std::string(5000, '\0')}) {
    auto sealed = c->Seal(plain);
    ASSERT_TRUE(sealed);
    EXPECT_TRUE(sealed->starts_with("enc:v1:")) << *sealed;
    auto opened = c->Open(*sealed);
    ASSERT_TRUE(opened) << opened.error().message();
    EXPECT_EQ(*opened, plain);
  }
  // A fresh nonce each time: the same text never seals the same way twice.
  EXPECT_NE(*c->Seal("same"), *c->Seal("same"));
}

TEST(CipherTest, OpenRejectsForeignOrDamagedValues) {
  auto c = MustKey('a');
  std::string sealed = *c->Seal("hello");
  // Removing the prefix and decoding gives nonce, ciphertext and tag as raw bytes, which can then
  // be damaged in a chosen place.
  std::string raw = *crypto::Base64Decode(sealed.substr(kSealedPrefix.size()));
  std::string flipped = raw;
  // The last byte belongs to the tag, so one changed bit leaves the length and the base64 valid
  // and fails only at authentication.
  flipped.back() ^= 1;
  // One byte less than a nonce plus a tag, so Open refuses it by length before any decryption.
  std::string short_raw = raw.substr(0, crypto::kGcmNonceSize + crypto::kGcmTagSize - 1);

  // Open compares the prefix first, so a sound body behind "enc:v2:" gives kUnknownFormat, while
  // each fault after a correct prefix gives kDecryptFailed.
  struct Case {
    std::string input;
    const Error* error;
  } cases[] = {
      {*MustKey('b')->Seal("hello"), &kDecryptFailed},  // sealed under another key
      {"enc:v1:" + crypto::Base64Encode(flipped), &kDecryptFailed},
      {"enc:v1:" + crypto::Base64Encode(short_raw), &kDecryptFailed},
      {"enc:v1:not base64!", &kDecryptFailed},
      {"enc:v2:" + sealed.substr(kSealedPrefix.size()), &kUnknownFormat},
      {"hello", &kUnknownFormat},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.input);
    auto opened = c->Open(tc.input);
    ASSERT_FALSE(opened);
    EXPECT_TRUE(Is(opened.error(), *tc.error)) << opened.error().message();
  }
}

// IsSealed wants the marker at the very start, while IsSealedDocument trims white space and wants
// quotes around it, so no row is true for both. Any run of digits counts as a version, hence
// "enc:v12:" is recognised although Open would refuse it. A lone quote is both its own first and
// last character, which is why the length is checked too.
TEST(CipherTest, Markers) {
  struct Case {
    const char* text;
    bool sealed;
    bool sealed_document;
  } cases[] = {
      {"enc:v1:AAAA", true, false},
      {"enc:v12:AAAA", true, false},
      {"enc:v:AAAA", false, false},
      {"enc:vx:AAAA", false, false},
      {"enc:v1", false, false},
      {R"("enc:v1:AAAA")", false, true},
      {" \"enc:v1:AAAA\"\n", false, true},
      {R"({"v":"enc:v1:AAAA"})", false, false},
      {R"("plain")", false, false},
      {"\"", false, false},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.text);
    EXPECT_EQ(Cipher::IsSealed(tc.text), tc.sealed);
    EXPECT_EQ(Cipher::IsSealedDocument(tc.text), tc.sealed_document);
  }
}

TEST(CipherTest, Documents) {
  auto c = MustKey('a');
  auto column = c->SealDocument(R"({"v":"s"})");
  ASSERT_TRUE(column);
  EXPECT_TRUE(Cipher::IsSealedDocument(*column));
  EXPECT_TRUE(nlohmann::json::parse(*column).is_string()) << "the column stays valid JSON";
  EXPECT_EQ(*c->OpenDocument(*column), R"({"v":"s"})");
  // A plain document passes unchanged.
  EXPECT_EQ(*c->OpenDocument(R"({"v":"plain"})"), R"({"v":"plain"})");
  // Under the wrong key a sealed column must give an error; only unsealed columns are passed
  // through.
  EXPECT_FALSE(MustKey('b')->OpenDocument(*column));
}

TEST(CipherTest, FromKeyNeeds32Bytes) {
  // 16 bytes would be a valid AES-128 key, but exactly 32 are required here.
  for (size_t n : {0, 16, 31, 33}) {
    auto c = Cipher::FromKey(std::string(n, 'k'));
    ASSERT_FALSE(c) << n;
    EXPECT_EQ(c.error().message(), "secret key must be 32 bytes, got " + std::to_string(n));
  }
}

TEST(KeyFileTest, CreatedOnFirstStartAndReusedAfter) {
  TempDir tmp;
  std::string dir = tmp.path() + "/nested/data";
  auto first = Cipher::LoadOrCreate(dir);
  ASSERT_TRUE(first) << first.error().message();
  std::string path = dir + "/secret.key";
  EXPECT_EQ((*first)->key_path(), path);

  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  // The mask drops the file type bits from st_mode and leaves the permissions.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  std::ifstream in(path);
  std::string line;
  std::getline(in, line);
  auto key = crypto::Base64Decode(line);
  ASSERT_TRUE(key);
  EXPECT_EQ(key->size(), kKeySize);
  // No temporary file is left beside it.
  EXPECT_EQ(std::distance(fs::directory_iterator(dir), fs::directory_iterator()), 1);

  // The file exists now, so this call must load it. Opening what the first cipher sealed proves
  // that both hold the same key.
  auto second = Cipher::LoadOrCreate(dir);
  ASSERT_TRUE(second);
  auto sealed = (*first)->Seal("kept across restarts");
  ASSERT_TRUE(sealed);
  EXPECT_EQ(*(*second)->Open(*sealed), "kept across restarts");
}

TEST(KeyFileTest, FreshDataDirectoriesGetDifferentKeys) {
  TempDir a, b;
  auto ca = Cipher::LoadOrCreate(a.path());
  auto cb = Cipher::LoadOrCreate(b.path());
  ASSERT_TRUE(ca && cb);
  // The open fails because the keys differ; a constant key would pass the other tests but not this
  // one.
  EXPECT_FALSE((*cb)->Open(*(*ca)->Seal("x")));
}

TEST(KeyFileTest, MalformedOrUnreadableFilesStopStartUp) {
  // The 44 asterisks have the length of a base64-encoded 32-byte key but are outside the alphabet.
  // The 32 raw letters are valid base64, yet decode to 24 bytes. The oversized file is one byte
  // over the limit of 4096.
  struct Case {
    const char* name;
    // Written as the key file; "<dir>" makes a directory there, "<fifo>" a FIFO without a
    // writer and "<zero>" a link to /dev/zero: each must stop start-up at once, not hang it.
    std::string content;
    const char* error_part;
  } cases[] = {
      {"empty", "", "is malformed"},
      {"short key", crypto::Base64Encode(std::string(16, 'k')), "is malformed"},
      {"long key", crypto::Base64Encode(std::string(33, 'k')), "is malformed"},
      {"not base64", std::string(44, '*'), "is malformed"},
      {"raw bytes", std::string(32, 'k'), "is malformed"},
      {"directory", "<dir>", "is a directory"},
      {"fifo", "<fifo>", ": not a regular file: "},
      {"device", "<zero>", ": not a regular file: "},
      {"oversized", std::string(4097, 'k'), ": file too large: 4097 bytes (max 4096)"},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    TempDir tmp;
    std::string path = tmp.path() + "/secret.key";
    if (tc.content == "<dir>") {
      fs::create_directory(path);
    } else if (tc.content == "<fifo>") {
      ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0);
    } else if (tc.content == "<zero>") {
      // LoadOrCreate looks at the link itself and so finds the name taken, but reading follows it
      // to a device that never reaches an end.
      fs::create_symlink("/dev/zero", path);
    } else {
      std::ofstream(path, std::ios::binary) << tc.content;
    }
    auto c = Cipher::LoadOrCreate(tmp.path());
    ASSERT_FALSE(c);
    EXPECT_THAT(c.error().message(), testing::HasSubstr(tc.error_part));
    EXPECT_THAT(c.error().message(), testing::HasSubstr(path));
    // Only ordinary files are read back; opening the FIFO here would block for want of a writer.
    if (!tc.content.starts_with("<")) {
      // The bad file is left as it was; nothing replaces an existing key.
      std::ifstream in(path, std::ios::binary);
      // The extra parentheses keep this from being parsed as a function declaration.
      std::string kept((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
      EXPECT_EQ(kept, tc.content);
    }
  }
}

TEST(KeyFileTest, KeyWithSurroundingWhitespaceIsAccepted) {
  TempDir tmp;
  std::string key(kKeySize, 'z');
  std::ofstream(tmp.path() + "/secret.key") << "  " << crypto::Base64Encode(key) << "\r\n\n";
  auto c = Cipher::LoadOrCreate(tmp.path());
  ASSERT_TRUE(c) << c.error().message();
  // Opening with a cipher built from the same 32 letters shows that the key in the file was used
  // and not a new one.
  EXPECT_EQ(*MustKey('z')->Open(*(*c)->Seal("same key")), "same key");
}

}  // namespace
}  // namespace mavrel::secret
