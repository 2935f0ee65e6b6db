/*
 * Checks the decoding of stored documents on its own, then runs the vault against a temporary
 * database for each available engine. The fixture opens the database with statement logging
 * captured in log_, and builds a cipher over a fixed key and a vault over both. PutRow and Row
 * bypass the vault, so tests can plant rows that Set would not write and inspect what it really
 * stored.
 */
#include "src/secret/vault.h"

#include <mutex>
#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <soci/soci.h>

#include "src/db/testing.h"
#include "src/models/config_entry.h"
#include "src/models/record.h"
#include "src/secret/cipher.h"

namespace mavrel::secret {
namespace {

using testing::HasSubstr;
using testing::Not;

// An absent "v" and a null "v" both give the empty text. The largest uint64_t must keep every
// digit, which a detour through double would lose. Object members print in key order, so b before
// a in the input comes out as map[a:x b:1]. The empty document is not valid JSON and is therefore
// returned as it is.
TEST(DecodeSecretBytesTest, Forms) {
  struct Case {
    const char* document;
    const char* text;
  } cases[] = {
      {R"({"v":"tok"})", "tok"},
      {R"({"v":""})", ""},
      {R"({"v":null})", ""},
      {R"({"x":"tok"})", ""},
      {R"({"v":123})", "123"},
      {R"({"v":1.5})", "1.5"},
      {R"({"v":-0.25})", "-0.25"},
      {R"({"v":1e21})", "1000000000000000000000"},
      {R"({"v":18446744073709551615})", "18446744073709551615"},
      {R"({"v":true})", "true"},
      {R"({"v":false})", "false"},
      {R"({"v":{"b":1,"a":"x"}})", "map[a:x b:1]"},
      {R"({"v":[1,"x"]})", "[1 x]"},
      {R"("bare json text")", "bare json text"},
      {"not json at all", "not json at all"},
      {"", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.document);
    EXPECT_EQ(DecodeSecretBytes(c.document), c.text);
  }
}

class VaultTest : public testing::TestWithParam<db::Engine> {
 protected:
  void SetUp() override {
    db::testing::TempOptions opts;
    // Logging is switched on for the test that searches the statements for a leaked secret.
    opts.log_statements = true;
    opts.log = [this](std::string_view level, std::string_view msg, const db::LogAttrs& attrs) {
      // The callback appends under the same mutex that Log() takes, so a reader gets a whole copy
      // of the text.
      std::lock_guard lock(log_mu_);
      log_ += std::string(level) + " " + std::string(msg);
      for (const auto& [k, v] : attrs) log_ += " " + k + "=" + v;
      log_ += "\n";
    };
    db_ = db::testing::OpenTemp(GetParam(), opts);
    ASSERT_NE(db_, nullptr);
    cipher_ = std::move(*Cipher::FromKey(std::string(kKeySize, 'v')));
    vault_ = std::make_unique<Vault>(db_.get(), cipher_.get());
  }

  // Stores the value exactly as given, without sealing it, and lets the caller choose the
  // is_secret flag that Get filters on.
  void PutRow(const std::string& key, const std::string& value, bool is_secret) {
    models::ConfigEntry e{key, value, "string", "test", is_secret, {}};
    auto st = db_->With([&](soci::session& s) -> Status { return models::Upsert(s, e); });
    ASSERT_TRUE(st) << st.error().message();
  }

  std::optional<models::ConfigEntry> Row(const std::string& key) {
    std::optional<models::ConfigEntry> out;
    auto st = db_->With([&](soci::session& s) -> Status {
      auto e = models::First<models::ConfigEntry>(
          s, models::Query{.where = "\"key\" = ?", .args = {key}});
      // A missing row becomes nullopt without failing the test; any other database error reaches
      // the EXPECT below.
      if (!e) return Is(e.error(), models::kRecordNotFound) ? OK() : Fail(e.error());
      out = std::move(*e);
      return OK();
    });
    EXPECT_TRUE(st) << st.error().message();
    return out;
  }

  std::string Log() {
    std::lock_guard lock(log_mu_);
    return log_;
  }

  Context ctx_ = Context::Background();
  // Members are destroyed in reverse order: the vault goes before the cipher and database it
  // points to, and the log and its mutex outlive the database whose callback writes to them.
  std::mutex log_mu_;
  std::string log_;
  std::unique_ptr<db::Database> db_;
  std::unique_ptr<Cipher> cipher_;
  std::unique_ptr<Vault> vault_;
};

// An unknown name succeeds with the empty text, so a caller cannot tell it from a secret stored as
// "".
TEST_P(VaultTest, MissingSecretIsEmpty) {
  auto v = vault_->Get(ctx_, "never.set");
  ASSERT_TRUE(v) << v.error().message();
  EXPECT_EQ(*v, "");
}

TEST_P(VaultTest, SetWritesASealedSecretRow) {
  ASSERT_TRUE(vault_->Set(ctx_, "api_auth_token", "tok-123456"));
  auto row = Row("secret.api_auth_token");
  ASSERT_TRUE(row.has_value());
  EXPECT_EQ(row->module, "secret");
  EXPECT_EQ(row->value_type, "string");
  EXPECT_TRUE(row->is_secret);
  EXPECT_TRUE(Cipher::IsSealedDocument(row->value)) << row->value;
  EXPECT_THAT(row->value, Not(HasSubstr("tok-123456")));
  // Opening the column by hand shows that the wrapped document is what gets sealed, not the bare
  // text.
  EXPECT_EQ(*cipher_->OpenDocument(row->value), R"({"v":"tok-123456"})");

  EXPECT_EQ(*vault_->Get(ctx_, "api_auth_token"), "tok-123456");
  // Another vault over the same database sees the same row at once; the last write wins.
  Vault other(db_.get(), cipher_.get());
  ASSERT_TRUE(other.Set(ctx_, "api_auth_token", "tok-2"));
  EXPECT_EQ(*vault_->Get(ctx_, "api_auth_token"), "tok-2");

  // Setting the empty text keeps the row, with a sealed {"v":""} in it; it does not delete the
  // entry.
  ASSERT_TRUE(vault_->Set(ctx_, "api_auth_token", ""));
  EXPECT_EQ(*vault_->Get(ctx_, "api_auth_token"), "");
  EXPECT_EQ(*cipher_->OpenDocument(Row("secret.api_auth_token")->value), R"({"v":""})");
}

// These rows are not sealed, so Get decodes them directly. The last one has a matching key but is
// not marked secret, so the query skips it and it reads as missing.
TEST_P(VaultTest, StoredForms) {
  struct Case {
    const char* name;
    const char* value;
    bool is_secret;
    const char* want;
  } cases[] = {
      {"plain", R"({"v":"legacy-plain"})", true, "legacy-plain"},
      {"number", R"({"v":123})", true, "123"},
      {"float", R"({"v":1.5})", true, "1.5"},
      {"bool", R"({"v":true})", true, "true"},
      {"no_v", R"({"x":"y"})", true, ""},
      {"not_secret", R"({"v":"hidden"})", false, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    PutRow(std::string("secret.") + c.name, c.value, c.is_secret);
    auto v = vault_->Get(ctx_, c.name);
    ASSERT_TRUE(v) << v.error().message();
    EXPECT_EQ(*v, c.want);
  }
  if (GetParam() == db::Engine::kSQLite) {
    // This value is not valid JSON, so it comes back whole as the secret's text.
    PutRow("secret.bare", "bare text", true);
    EXPECT_EQ(*vault_->Get(ctx_, "bare"), "bare text");
  }
}

TEST_P(VaultTest, SecretSealedUnderAnotherKeyIsAnError) {
  auto other = Cipher::FromKey(std::string(kKeySize, 'o'));
  ASSERT_TRUE(other);
  // The row is sealed under a key of 'o' letters while the vault's cipher uses 'v', so the tag
  // does not verify. Get must report that and not return an empty or still sealed text.
  PutRow("secret.foreign", *(*other)->SealDocument(R"({"v":"x"})"), true);
  auto v = vault_->Get(ctx_, "foreign");
  ASSERT_FALSE(v);
  EXPECT_TRUE(Is(v.error(), kDecryptFailed)) << v.error().message();
}

TEST_P(VaultTest, CancelledContext) {
  auto [ctx, cancel] = WithCancel(Context::Background());
  // Cancelling before either call makes both return at their first check, ahead of any database
  // work.
  cancel();
  auto set = vault_->Set(ctx, "x", "y");
  ASSERT_FALSE(set);
  EXPECT_TRUE(Is(set.error(), kCanceled));
  auto get = vault_->Get(ctx, "x");
  ASSERT_FALSE(get);
  EXPECT_TRUE(Is(get.error(), kCanceled));
  // Row does not use the cancelled context, so it can still query and confirm that Set wrote
  // nothing.
  EXPECT_FALSE(Row("secret.x").has_value());
}

TEST_P(VaultTest, StatementLogNeverShowsTheSecret) {
  ASSERT_TRUE(vault_->Set(ctx_, "llm.channel.7.api_key", "sk-NEVER-IN-LOGS"));
  // Reading the secret back puts the lookup in the log as well as the write.
  EXPECT_EQ(*vault_->Get(ctx_, "llm.channel.7.api_key"), "sk-NEVER-IN-LOGS");
  std::string log = Log();
  // Without this check the next one would also pass on an empty log.
  EXPECT_THAT(log, HasSubstr("mavrel_config")) << "statements are logged";
  EXPECT_THAT(log, Not(HasSubstr("sk-NEVER-IN-LOGS")));
}

// Each VaultTest runs once for every engine that Engines() returns, and the name generator puts
// the engine in the test's name so a failure shows where it happened.
INSTANTIATE_TEST_SUITE_P(Engines, VaultTest, testing::ValuesIn(db::testing::Engines()),
                         [](const testing::TestParamInfo<db::Engine>& info) {
                           return db::testing::EngineName(info);
                         });

}  // namespace
}  // namespace mavrel::secret
