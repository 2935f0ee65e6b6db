/*
 * Exercises the Bot API client, first its pure helpers for decoding replies, building addresses,
 * masking the token and choosing a proxy, then whole calls over HTTP against a fake Telegram
 * server. The ApiFakeTest fixture starts the fake, points a config at it and builds one client
 * from that config. A test scripts an answer with SetResult, AddFile or InjectFailure, makes its
 * call, and reads back what arrived through Requests. Most error messages are compared in full, so
 * rewording one in the client means changing the text here too.
 */
#include "src/plugins/telegrambot/api.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "tests/fakes/telegram/fake_telegram_server.h"

namespace mavrel::plugins::telegrambot {
namespace {

using nlohmann::json;
namespace fs = std::filesystem;

// The fake is started with this token, and the transport failure test searches an error message
// for it, so it must be text that would not turn up there by chance.
constexpr char kToken[] = "123456:SECRET-token";

// Success needs both a good HTTP status and ok set to true: the row with ok true and status 400
// still has to fail.
TEST(DecodeTelegramResponseTest, Envelopes) {
  struct Case {
    const char* name;
    int status;
    const char* body;
    bool ok;
    const char* error;  // exact text, or a prefix ending in '*'
  };
  // A readable envelope reports its description untrimmed, with error_code in front when there is
  // one. A missing or blank description is replaced by the whole body. An envelope that cannot be
  // decoded reports the HTTP status and the field at fault instead.
  const Case cases[] = {
      {"success", 200, R"({"ok":true,"result":{"message_id":5}})", true, ""},
      {"ok true but 400", 400, R"({"ok":true,"description":"bad"})", false,
       "telegram api error: bad"},
      {"ok false with code", 200, R"({"ok":false,"error_code":400,"description":"Bad Request: x"})",
       false, "telegram api error 400: Bad Request: x"},
      {"ok false bare", 200, R"({"ok":false})", false, R"(telegram api error: {"ok":false})"},
      {"description untrimmed", 200, R"({"ok":false,"description":" d "})", false,
       "telegram api error:  d "},
      {"blank body and description", 503, R"({"description":"  "})", false,
       R"(telegram api error: {"description":"  "})"},
      {"not json", 502, "<html>bad gateway</html>", false,
       "telegram response 502: decode envelope: parse json: *"},
      {"wrong type", 200, R"({"ok":"yes"})", false,
       "telegram response 200: decode envelope: field ok: want boolean, got string"},
      {"code as text", 400, R"({"ok":false,"error_code":"400"})", false,
       "telegram response 400: decode envelope: field error_code: want integer, got string"},
      {"not an object", 200, R"([true])", false,
       "telegram response 200: decode envelope: want object, got array"},
  };
  for (const Case& c : cases) {
    json target;
    auto st = DecodeTelegramResponse(HttpResponse{.status = c.status, .body = c.body}, &target);
    EXPECT_EQ(st.has_value(), c.ok) << c.name;
    // A call that succeeds against expectation holds no error to read; the check above has already
    // reported it. Rows that expect success never get here, which is why their empty error text
    // cannot reach want.back().
    if (!c.ok && !st) {
      std::string want = c.error;
      // Only the start is compared where the JSON library's own wording follows, as that wording
      // is not this code's to fix.
      if (want.back() == '*') {
        EXPECT_TRUE(st.error().message().starts_with(want.substr(0, want.size() - 1)))
            << c.name << ": " << st.error().message();
      } else {
        EXPECT_EQ(st.error().message(), want) << c.name;
      }
    }
  }
}

// A reply without a result still counts as success, so a caller must preset its target and not
// take success as proof that it was written.
TEST(DecodeTelegramResponseTest, MissingResultLeavesTargetUntouched) {
  json target = "untouched";
  ASSERT_TRUE(DecodeTelegramResponse(HttpResponse{.status = 200, .body = R"({"ok":true})"}, &target));
  EXPECT_EQ(target, "untouched");
}

TEST(AddressTest, MethodAndFileURLs) {
  RuntimeConfig cfg;
  cfg.bot_token = "T";
  // All trailing slashes of the base are dropped, not just one, so the joined address has a single
  // slash before "bot".
  cfg.api_base = "http://h/p///";
  EXPECT_EQ(MethodURL(cfg, "sendMessage"), "http://h/p/botT/sendMessage");
  EXPECT_EQ(TelegramFileURL("/documents/my file.txt", cfg),
            "http://h/p/file/botT/documents/my%20file.txt");
  // Slashes stay as separators, while characters that would end or split the path are encoded: ?
  // becomes %3F and # becomes %23. The next check lists the punctuation that must stay as it is.
  EXPECT_EQ(TelegramFileURL("a/b?c#d;e,f", cfg), "http://h/p/file/botT/a/b%3Fc%23d%3Be%2Cf");
  EXPECT_EQ(TelegramFileURL("x/$&+:=@-_.~", cfg), "http://h/p/file/botT/x/$&+:=@-_.~");
}

TEST(MaskTokenTest, ReplacesEveryOccurrence) {
  EXPECT_EQ(MaskToken("GET /botT1/x and /file/botT1/y", "T1"),
            std::string("GET /bot") + kTokenMask + "/x and /file/bot" + kTokenMask + "/y");
  // An empty token must leave the text alone, since an empty search string matches at every
  // position.
  EXPECT_EQ(MaskToken("nothing", ""), "nothing");
}

TEST(ProxyTest, UnparseableProxyFallsBackToEnvironment) {
  RuntimeConfig cfg;
  cfg.api_base = "http://127.0.0.1:1";
  cfg.proxy_url = "::not a url::";
  auto client = NewHTTPClient(cfg);
  ASSERT_TRUE(client);
  EXPECT_EQ((*client)->proxy, "");  // loopback never goes through the environment's proxy
  // A proxy set in the config is kept even for a loopback base, unlike one from the environment.
  cfg.proxy_url = "http://127.0.0.1:3128";
  client = NewHTTPClient(cfg);
  ASSERT_TRUE(client);
  EXPECT_EQ((*client)->proxy, "http://127.0.0.1:3128");
}

// Gives each test its own fake server, client and scratch directory. Members are destroyed in
// reverse order, so the client goes before the server it talks to.
class ApiFakeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto fake = fakes::FakeTelegramServer::Start(kToken);
    ASSERT_TRUE(fake) << fake.error().message();
    fake_ = std::move(*fake);
    cfg_.bot_token = kToken;
    // The extra slash makes each call through the fixture depend on the base being trimmed. The
    // address has to be set before the client is built from this config.
    cfg_.api_base = fake_->base_url() + "/";
    cfg_.request_timeout = std::chrono::seconds(10);
    auto client = NewHTTPClient(cfg_);
    ASSERT_TRUE(client);
    client_ = *client;
    // Process id and test name keep parallel runs apart; the directory is cleared first in case an
    // earlier run left one of the same name.
    dir_ = fs::temp_directory_path() / ("tg_api_" + std::to_string(::getpid()) + "_" +
                                        ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }

  std::unique_ptr<fakes::FakeTelegramServer> fake_;
  RuntimeConfig cfg_;
  std::shared_ptr<TelegramClient> client_;
  fs::path dir_;
};

TEST_F(ApiFakeTest, JSONCallAndSendIDs) {
  auto id = CallSend(Context(), *client_, "sendMessage", json{{"chat_id", "1"}, {"text", "x"}}, cfg_);
  ASSERT_TRUE(id) << id.error().message();
  EXPECT_EQ(*id, "1000");
  auto reqs = fake_->Requests("sendMessage");
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].http_method, "POST");
  EXPECT_EQ(reqs[0].content_type, "application/json");
  EXPECT_EQ(reqs[0].json["text"], "x");

  // An id of 0 and a missing id both mean success with an empty id, while an id of the wrong type
  // or a result that is no object is an error.
  fake_->SetResult("sendDice", json{{"message_id", 0}});
  id = CallSend(Context(), *client_, "sendDice", json{{"chat_id", "1"}}, cfg_);
  ASSERT_TRUE(id);
  EXPECT_EQ(*id, "");
  fake_->SetResult("sendDice", json::object());
  id = CallSend(Context(), *client_, "sendDice", json{{"chat_id", "1"}}, cfg_);
  ASSERT_TRUE(id);
  EXPECT_EQ(*id, "");
  fake_->SetResult("sendDice", json{{"message_id", "x"}});
  id = CallSend(Context(), *client_, "sendDice", json{{"chat_id", "1"}}, cfg_);
  ASSERT_FALSE(id);
  EXPECT_EQ(id.error().message(), "decode sent message: field message_id: want integer, got string");
  fake_->SetResult("sendDice", json::array({1}));
  id = CallSend(Context(), *client_, "sendDice", json{{"chat_id", "1"}}, cfg_);
  ASSERT_FALSE(id);
  EXPECT_EQ(id.error().message(), "decode sent message: want object, got array");
}

TEST_F(ApiFakeTest, ErrorsNeverCarryTheToken) {
  // A wrong token reaches the fake's 401 answer.
  RuntimeConfig wrong = cfg_;
  wrong.bot_token = "999:WRONG";
  auto st = CallTelegramJSON(Context(), *client_, "getMe", json::object(), nullptr, wrong);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "telegram api error 401: Unauthorized");
  // A transport failure: nothing listens there.
  RuntimeConfig dead = cfg_;
  // This config still holds the real token, which is part of the method address, so an error
  // quoting that address unmasked would be caught below.
  dead.api_base = "http://127.0.0.1:1";
  st = CallTelegramJSON(Context(), *client_, "getMe", json::object(), nullptr, dead);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message().find(kToken), std::string::npos) << st.error().message();
}

TEST_F(ApiFakeTest, MultipartUpload) {
  fs::path file = dir_ / "pic.png";
  // The explicit length keeps the zero byte, where a plain literal would stop after 9 of the 11
  // bytes. The line break and dashes resemble a multipart delimiter, so the upload must carry them
  // as plain data.
  std::ofstream(file, std::ios::binary) << std::string("\x89PNG\r\n--x\0y", 11);
  auto id = CallSendMultipart(Context(), *client_, "sendPhoto",
                              {{"chat_id", "42"}, {"caption", "c"}}, "photo",
                              (dir_ / "." / "pic.png").string(), cfg_);
  ASSERT_TRUE(id) << id.error().message();
  auto reqs = fake_->Requests("sendPhoto");
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_TRUE(reqs[0].content_type.starts_with("multipart/form-data; boundary="));
  EXPECT_EQ(reqs[0].fields["chat_id"], "42");
  EXPECT_EQ(reqs[0].fields["caption"], "c");
  ASSERT_EQ(reqs[0].files.count("photo"), 1u);
  EXPECT_EQ(reqs[0].files["photo"].file_name, "pic.png");
  EXPECT_EQ(reqs[0].files["photo"].content_type, "application/octet-stream");
  EXPECT_EQ(reqs[0].files["photo"].data, std::string("\x89PNG\r\n--x\0y", 11));

  // The file has to be opened before anything goes out, so the request count stays at the 1 from
  // the upload above.
  auto missing = CallSendMultipart(Context(), *client_, "sendPhoto", {}, "photo",
                                   (dir_ / "none.png").string(), cfg_);
  EXPECT_FALSE(missing);
  EXPECT_EQ(fake_->Requests("sendPhoto").size(), 1u);  // nothing sent
}

// A device or a FIFO without a writer is refused at once instead of read for ever.
TEST_F(ApiFakeTest, MultipartRefusesWhatIsNoRegularFile) {
  const std::string fifo = (dir_ / "fifo").string();
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  for (const std::string& path : {std::string("/dev/zero"), fifo}) {
    auto id = CallSendMultipart(Context(), *client_, "sendDocument", {{"chat_id", "42"}},
                                "document", path, cfg_);
    ASSERT_FALSE(id) << path;
    EXPECT_EQ(id.error().message(), "not a regular file: " + path);
  }
  EXPECT_TRUE(fake_->Requests("sendDocument").empty());
}

TEST_F(ApiFakeTest, DownloadReplacesAndReportsFailures) {
  fake_->AddFile("f1", "documents/a b.txt", "new content");
  std::string dest = (dir_ / "a.txt").string();
  // The old content proves that a finished download replaces an existing file.
  std::ofstream(dest) << "old";
  ASSERT_TRUE(DownloadTelegramFile(Context(), *client_, "/documents/a b.txt", dest, cfg_));
  std::ifstream in(dest);
  std::string got((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_EQ(got, "new content");
  EXPECT_FALSE(fs::exists(dest + ".tmp"));

  // The error quotes at most the first 1024 bytes of the body, then trims them: 2 spaces and 1022
  // x are read, and 1022 x remain. Neither the target nor its .tmp file may be left behind.
  fake_->InjectFailure("file", {.status = 404, .body = "  " + std::string(2000, 'x') + "  "});
  auto st = DownloadTelegramFile(Context(), *client_, "documents/a b.txt",
                                 (dir_ / "b.txt").string(), cfg_);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "telegram file download 404: " + std::string(1022, 'x'));
  EXPECT_FALSE(fs::exists(dir_ / "b.txt"));
  EXPECT_FALSE(fs::exists(dir_ / "b.txt.tmp"));
}

}  // namespace
}  // namespace mavrel::plugins::telegrambot
