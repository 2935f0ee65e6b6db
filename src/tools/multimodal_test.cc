/*
 * Exercises the multimodal tool at two levels. The MultimodalTest cases run the tool, or its
 * cross-call check alone, against a completer that records what it receives and answers from
 * memory, so they can assert exact error texts and message parts. The gateway test instead seeds
 * channels, models and routes in a database, starts the manager and inspects the HTTP request that
 * a fake model server received. There the order matters: the rows are seeded before the manager
 * starts, and the manager is shut down before the server it talks to.
 */
#include "src/tools/multimodal.h"

#include <unistd.h>

#include <fstream>
#include <mutex>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "src/base/crypto.h"
#include "src/base/temp_dir.h"
#include "src/db/testing.h"
#include "src/llm/call_path_testing.h"
#include "src/llm/manager.h"
#include "tests/fakes/fake_model_server.h"

namespace mavrel::tools {
namespace {

using Json = nlohmann::json;

// Has to be copied with sizeof - 1 as the length, which drops the literal's terminator and keeps
// the remaining bytes as they are.
constexpr char kPNG[] = "\x89PNG\r\n\x1a\nimage";
constexpr char kPDF[] = "%PDF-1.4 doc";
// The first byte is NUL, so converting this to a string without a length would give an empty one.
// The literal is split because a hex escape takes in all hex digits that follow: "\x18f" would be
// read as one escape.
constexpr char kMP4[] = "\x00\x00\x00\x18" "ftypmp42";

void WriteFile(const std::string& path, std::string_view data) {
  // The stream is a temporary, so it is flushed and closed at the end of this statement and the
  // file is complete when the function returns.
  std::ofstream(path, std::ios::binary) << data;
}

// Records each call and answers with the scripted text or error.
class RecordingCompleter final : public MultimodalCompleter {
 public:
  Result<llm::ModelResponse> Complete(const Context&, std::string_view purpose,
                                      const std::vector<llm::ModelMessage>& messages,
                                      const std::vector<llm::CallOption>& options) override {
    // Held for the whole call, which keeps the three vectors in step: entry i of each describes
    // the same call, even if calls overlap.
    std::lock_guard<std::mutex> l(mu);
    purposes.emplace_back(purpose);
    calls.push_back(messages);
    // Folds the option list into one struct, so that a test can compare single settings such as
    // the temperature.
    opts.push_back(llm::ApplyCallOptions(options));
    // Comes after the recording, so a call that is made to fail is still counted in `calls`.
    if (error) return Fail(*error);
    return llm::ModelResponse{.content = "answer"};
  }
  std::mutex mu;
  std::optional<Error> error;
  std::vector<std::string> purposes;
  std::vector<std::vector<llm::ModelMessage>> calls;
  std::vector<llm::CallOptions> opts;
};

class MultimodalTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The three names cover different MIME lookups: a plain extension, one in upper case, and
    // "md", which the tests expect to fall back to application/octet-stream.
    WriteFile(dir_.path() + "/a.png", std::string(kPNG, sizeof(kPNG) - 1));
    WriteFile(dir_.path() + "/report.PDF", kPDF);
    WriteFile(dir_.path() + "/notes.md", "# notes");
  }
  // Builds a new tool for the call but shares completer_, so calls add up over one test. A bad
  // argument or a failed model call must come back as a ToolResult; an Outcome with an error fails
  // the test here, and value_or then avoids reading an empty optional.
  ToolResult Run(Json args, ToolContext tc = {}) {
    MultimodalAnalyzeTool tool(completer_, "vision");
    Tool::Outcome out = tool.Execute(Context::Background(), args, tc);
    EXPECT_FALSE(out.error.has_value());
    return out.result.value_or(ToolResult{});
  }
  std::string Path(const std::string& name) { return dir_.path() + "/" + name; }

  TempDir dir_{"multimodal"};
  std::shared_ptr<RecordingCompleter> completer_ = std::make_shared<RecordingCompleter>();
};

TEST_F(MultimodalTest, ArgumentAndCollectionErrors) {
  struct Case {
    std::string name;
    Json args;
    std::string error;
  };
  // Several cases also fix an order or a naming rule. The prompt is checked even when media is
  // present. A legacy entry of only blanks does not count as an item. In "bad detail" the `media`
  // item is #1 although image_urls is also given, because `media` is collected first. The file id
  // "files/abc" is shown by its last element, abc.
  const std::vector<Case> cases = {
      {"no prompt", {{"media", {{"image_url", "https://h/a.png"}}}}, "prompt is required"},
      {"media of the wrong kind", {{"prompt", "p"}, {"media", 5}},
       "media must be a media object or array of media objects"},
      {"media_list element", {{"prompt", "p"}, {"media_list", {Json::object(), 1}}},
       "media_list[1] must be a media object"},
      {"legacy array of the wrong kind", {{"prompt", "p"}, {"image_urls", "x"}},
       "image_urls must be an array of strings"},
      {"legacy element", {{"prompt", "p"}, {"video_file_paths", {"a", 2}}},
       "video_file_paths[1] must be a string"},
      {"no item", {{"prompt", "p"}, {"media_list", Json::array()}, {"image_urls", {" "}}},
       "at least one media item is required in this call; previous multimodal calls have no "
       "visual context"},
      {"no source", {{"prompt", "p"}, {"media", {{"detail", "low"}}}},
       "media #1: must include exactly one of file_path / image_url / video_url / file_id"},
      {"two sources", {{"prompt", "p"}, {"media", {{"file_path", "a.png"}, {"image_url", "u"}}}},
       "media #1: must not include more than one of file_path / image_url / video_url / file_id"},
      {"file id", {{"prompt", "p"}, {"media", {{"file_id", "files/abc"}}}},
       "media #1 (abc): file_id requires a platform download tool first (not available "
       "in-process)"},
      {"bad detail",
       {{"prompt", "p"}, {"image_urls", {"https://h/x.png"}}, {"media", {{"image_url", "https://h/y.png"}, {"detail", "medium"}}}},
       "media #1 (y.png): image detail must be one of auto, low, high"},
      {"missing file", {{"prompt", "p"}, {"image_file_paths", {"/nonexistent/z.png"}}},
       "media #1 (z.png): read file: open /nonexistent/z.png: No such file or directory"},
      // A device has no true size and would be read for ever.
      {"device", {{"prompt", "p"}, {"image_file_paths", {"/dev/zero"}}},
       "media #1 (zero): read file: not a regular file: /dev/zero"},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    ToolResult r = Run(tc.args);
    EXPECT_FALSE(r.success);
    EXPECT_EQ(r.error, tc.error);
  }
  // None of the refused calls may have reached the model.
  EXPECT_TRUE(completer_->calls.empty());
  // These arguments carry no media either, so the expected text also shows that the completer is
  // checked before the media.
  MultimodalAnalyzeTool none(nullptr, "vision");
  EXPECT_EQ(none.Execute(Context::Background(), {{"prompt", "p"}}, {}).result->error,
            "llm manager unavailable");
}

TEST_F(MultimodalTest, LargeFilesAreRefusedBeforeReading) {
  const std::string big = Path("big.png");
  WriteFile(big, "");
  // truncate extends the empty file without writing data. The size is one byte over the limit: 32
  // << 20 is 33554432, so the file has 33554433 bytes.
  ASSERT_EQ(::truncate(big.c_str(), kMultimodalMaxFileBytes + 1), 0);
  ToolResult r = Run({{"prompt", "p"}, {"media", {{"file_path", big}}}});
  EXPECT_EQ(r.error, "media #1 (big.png): read file: file too large: 33554433 bytes (max 33554432)");
}

// The media of one call are capped as they go to the model, all items together: too many
// large files are refused by their sizes before any is read, and the text names the cap.
TEST_F(MultimodalTest, MediaOfOneCallAreCapped) {
  // Creates a file with a large logical size but no written data; it reads back as zero bytes,
  // which the last part of this test relies on.
  auto sparse = [&](const std::string& name, off_t size) {
    WriteFile(Path(name), "");
    EXPECT_EQ(::truncate(Path(name).c_str(), size), 0);
    return Path(name);
  };
  Json eight = Json::array();
  // 30 MiB is below the 32 MiB limit for one file, so only the cap on the whole call can refuse
  // these.
  for (int i = 0; i < 8; ++i) eight.push_back(sparse(fmt::format("p{}.png", i), 30 << 20));
  const std::string cap_text =
      "the media of one call may take at most 50331648 bytes (48 MiB) as sent to the model, "
      "base64 encoded; these take ";
  ToolResult r = Run({{"prompt", "p"}, {"image_file_paths", eight}});
  EXPECT_FALSE(r.success);
  EXPECT_TRUE(r.error.starts_with(cap_text)) << r.error;
  // "data:image/png;base64," and the encoded bytes.
  auto sent_size = [](uint64_t raw) { return 22 + (raw + 2) / 3 * 4; };
  // The total in the text covers all eight files in encoded form. For one file 31457280 raw bytes
  // become 41943040 base64 characters, plus 22 for the prefix, which makes 41943062; eight of them
  // make 335544496.
  EXPECT_NE(r.error.find(std::to_string(8 * sent_size(uint64_t{30} << 20))), std::string::npos)
      << r.error;
  // A URL counts as it is sent, too.
  const std::string huge_url = "data:image/png;base64," + std::string(kMultimodalMaxCallBytes, 'A');
  // The encoded part alone fills the cap of 50331648 bytes, so the 22 bytes of prefix push this
  // single URL over it. The failure message is cut to 200 characters in case the error quotes the
  // URL.
  r = Run({{"prompt", "p"}, {"image_urls", {huge_url}}});
  EXPECT_TRUE(r.error.starts_with(cap_text)) << r.error.substr(0, 200);
  EXPECT_TRUE(completer_->calls.empty());

  // Two that fit are sent, each encoded whole.
  const Json two = {sparse("a1.png", 6 << 20), sparse("a2.png", (6 << 20) + 1)};
  // The sizes differ in base64 padding. 6291456 divides by 3 and needs none, while one byte more
  // leaves a remainder of 1 and ends in "==". Together they take about 16 MiB encoded, well under
  // the cap.
  r = Run({{"prompt", "p"}, {"image_file_paths", two}});
  ASSERT_TRUE(r.success) << r.error;
  ASSERT_EQ(completer_->calls.size(), 1u);
  const auto& parts = std::get<std::vector<llm::ContentPart>>(completer_->calls[0][0].content);
  std::vector<std::string> urls;
  for (const llm::ContentPart& part : parts) {
    // The text parts between the media have no image_url and are passed over.
    if (part.image_url) urls.push_back(part.image_url->url);
  }
  ASSERT_EQ(urls.size(), 2u);
  // Compared with == inside EXPECT_TRUE because a failing EXPECT_EQ would print both strings,
  // which are 8 MiB long.
  EXPECT_TRUE(urls[0] == "data:image/png;base64," + crypto::Base64Encode(std::string(6 << 20, '\0')));
  EXPECT_TRUE(urls[1] ==
              "data:image/png;base64," + crypto::Base64Encode(std::string((6 << 20) + 1, '\0')));
}

TEST_F(MultimodalTest, CrossCallCheck) {
  const std::vector<MediaReference> refs = {{"图片", "a.png"}, {"图片", "b.png"}};
  struct Case {
    std::string prompt;
    std::string missing;  // "" when the check passes
  };
  // An item counts as named only when both its number and its file name appear: "#1" alone in the
  // fourth prompt leaves a.png missing. That prompt also shows that the English wording is matched
  // whatever its case. "compare them" does not point to earlier media, so it passes without naming
  // anything.
  const std::vector<Case> cases = {
      {"比较之前的图", "图片 #1 a.png, 图片 #2 b.png"},
      {"比较之前的 #1 a.png", "图片 #2 b.png"},
      {"比较之前的 #1 a.png 与 #2 b.png", ""},
      {"compare the PREVIOUS IMAGE with #1", "图片 #1 a.png, 图片 #2 b.png"},
      {"compare them", ""},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.prompt);
    Status st = ValidateHistoricalMediaReferences(tc.prompt, refs);
    // A passing check has no error to read, so the loop moves on before st.error().
    if (tc.missing.empty()) {
      EXPECT_TRUE(st);
      continue;
    }
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().message(),
              "prompt contains a cross-call visual reference, but multimodal calls have no visual "
              "history; attach every required media item in this call and explicitly reference "
              "its number and filename (missing explicit references: " +
                  tc.missing + ")");
  }
}

TEST_F(MultimodalTest, ItemsNamesKindsAndOrder) {
  ToolContext tc;
  tc.working_directory = dir_.path();
  tc.chain_id = "chain-1";
  tc.node_id = "node-1";
  // The items must come out as media, media_list, image_urls, image_file_paths, video_urls.
  // media_list holds a bare object here, not an array, and still counts as one item. The blanks
  // around the prompt and around " HIGH " have to be gone in the message, and the detail in lower
  // case.
  ToolResult r = Run({{"prompt", "  describe  "},
                      {"media", Json::array({{{"file_path", "report.PDF"}}, {{"file_path", "notes.md"}}})},
                      {"media_list", {{"image_url", "https://h/p/"}, {"detail", " HIGH "}}},
                      {"image_urls", {"https://h/"}},
                      {"image_file_paths", {"a.png"}},
                      {"video_urls", {"https://h/v/clip.webm?x=1"}}},
                     tc);
  ASSERT_TRUE(r.success) << r.error;
  EXPECT_EQ(r.output, "answer");
  ASSERT_EQ(completer_->calls.size(), 1u);
  EXPECT_EQ(completer_->purposes[0], "vision");
  EXPECT_EQ(completer_->opts[0].temperature, 0.3);
  EXPECT_EQ(completer_->opts[0].chain_id, "chain-1");
  EXPECT_EQ(completer_->opts[0].node_id, "node-1");
  const llm::ModelMessage& m = completer_->calls[0][0];
  EXPECT_EQ(m.role, "user");
  const auto& parts = std::get<std::vector<llm::ContentPart>>(m.content);
  // One preamble plus two parts for each of the six items: 1 + 6 * 2 = 13. Item n has its label at
  // index 2n - 1 and its media at 2n, so a.png, item #5, is at 9 and 10.
  ASSERT_EQ(parts.size(), 13u);
  EXPECT_EQ(parts[0].text,
            "重要：这是一次独立的多模态调用。你只能看到本条消息实际随附的媒体，看不到任何此前调用过但本次未随附的图片或文件。\n"
            "本次随附媒体清单（序号与下方媒体顺序一致）：\n"
            "- 文档 #1：report.PDF\n- 文档 #2：notes.md\n- 图片 #3：p\n- 图片 #4：media-4\n"
            "- 图片 #5：a.png\n- 视频 #6：clip.webm\n\n分析要求：\ndescribe");
  EXPECT_EQ(parts[1].text, "以下是文档 #1（文件名：report.PDF）：");
  EXPECT_EQ(parts[2].type, "file_url");
  EXPECT_EQ(parts[2].file_url->url, "data:application/pdf;base64," + crypto::Base64Encode(kPDF));
  EXPECT_EQ(parts[4].file_url->url,
            "data:application/octet-stream;base64," + crypto::Base64Encode("# notes"));
  EXPECT_EQ(parts[6].type, "image_url");
  EXPECT_EQ(parts[6].image_url->url, "https://h/p/");
  EXPECT_EQ(parts[6].image_url->detail, "high");
  // An item without a detail leaves the field empty; no default is filled in.
  EXPECT_EQ(parts[8].image_url->detail, "");
  // The relative path was read below the working directory.
  EXPECT_EQ(parts[9].text, "以下是图片 #5（文件名：a.png）：");
  EXPECT_EQ(parts[10].image_url->url,
            "data:image/png;base64," + crypto::Base64Encode(std::string(kPNG, sizeof(kPNG) - 1)));
  EXPECT_EQ(parts[12].type, "video_url");
  // A video part has its own type but carries its URL in the image_url field, and the query stays
  // in the URL although the name drops it.
  EXPECT_EQ(parts[12].image_url->url, "https://h/v/clip.webm?x=1");
  EXPECT_FALSE(parts[12].file_url.has_value());
}

TEST_F(MultimodalTest, ModelFailureNamesThePurpose) {
  // The fixture's tool runs under the purpose "vision", which must appear in the error in front of
  // the model's own text.
  completer_->error = Error("boom");
  ToolResult r = Run({{"prompt", "p"}, {"image_urls", {"https://h/a.png"}}});
  EXPECT_EQ(r.error, "multimodal purpose vision failed: boom");
}

// Through the real gateway and the fake model server.
class MultimodalGatewayTest : public llm::testing::ManagerFixture {
 protected:
  void SetUp() override {
    ManagerFixture::SetUp();
    // A fatal assertion in the base SetUp only returns from that function, so this one has to stop
    // by itself before building on a half-made fixture.
    if (HasFatalFailure()) return;
    auto fake = fakes::FakeModelServer::Start();
    ASSERT_TRUE(fake) << fake.error().message();
    fake_ = std::move(*fake);
  }
  void TearDown() override {
    // The manager goes first, while the server it may still be talking to is running. Both
    // pointers can be null when a test or SetUp ended early.
    if (manager_) manager_->Shutdown();
    manager_.reset();
    if (fake_) fake_->Stop();
  }
  // A channel under "/<name>" on the fake server with one model; returns {channel, model}.
  std::pair<int64_t, int64_t> AddModel(const std::string& name, bool vision) {
    llm::testing::Seeder seed(database_.get());
    // The channel name is part of the base URL, so the path of a recorded request tells which
    // channel was chosen.
    int64_t channel = seed.Channel(name, "openai", fake_->BaseURL() + "/" + name + "/v1");
    int64_t model = seed.Model(channel, "model-" + name, true,
                               vision ? R"({"supports_vision":true})" : R"({"supports_vision":false})");
    EXPECT_FALSE(seed.error().has_value());
    return {channel, model};
  }
  void Route(const std::string& purpose, const std::vector<std::pair<int64_t, int64_t>>& models) {
    llm::testing::Seeder seed(database_.get());
    int64_t route = seed.Route(purpose);
    for (size_t i = 0; i < models.size(); ++i) {
      // The index is passed as the candidate's position, so the order of `models` is the order
      // within the route.
      seed.Candidate(route, static_cast<int64_t>(i), models[i].first, models[i].second);
    }
    ASSERT_FALSE(seed.error().has_value());
  }

  TempDir dir_{"multimodal-gw"};
  std::unique_ptr<fakes::FakeModelServer> fake_;
};

TEST_P(MultimodalGatewayTest, OnlyTheVisionModelIsCalledWithEveryPart) {
  auto plain = AddModel("plain", false);
  auto vision = AddModel("vision", true);
  // The model without vision is listed first. A gateway that merely took the first candidate would
  // send the request to /plain, and the path check below would fail.
  Route("tool_multimodal", {plain, vision});
  Route("text_only", {plain});
  StartManager({});
  WriteFile(dir_.path() + "/shot.png", std::string(kPNG, sizeof(kPNG) - 1));
  WriteFile(dir_.path() + "/paper.pdf", kPDF);
  WriteFile(dir_.path() + "/clip.mp4", std::string(kMP4, sizeof(kMP4) - 1));
  fake_->Enqueue({.text = "three things"});

  // The completer keeps a bare pointer to the manager. That holds here because the manager lives
  // until TearDown, after the locals of this test are gone.
  auto completer = std::make_shared<GatewayCompleter<llm::LLMManager>>(manager_.get());
  MultimodalAnalyzeTool tool(completer, "tool_multimodal");
  ToolContext tc;
  tc.working_directory = dir_.path();
  // The prompt speaks of earlier media, so it gets past the cross-call check only by naming all
  // three items with number and file name. Despite "frame_extract", the clip is expected in the
  // request as one whole data URL.
  const Json args = {{"prompt", "比较之前的 #1 shot.png、#2 paper.pdf 和 #3 clip.mp4"},
                     {"media_list",
                      {{{"file_path", "shot.png"}, {"detail", "high"}},
                       {{"file_path", "paper.pdf"}},
                       {{"file_path", "clip.mp4"}}}},
                     {"video_input_mode", "frame_extract"}};
  Tool::Outcome out = tool.Execute(Context::Background(), args, tc);
  ASSERT_TRUE(out.result);
  ASSERT_TRUE(out.result->success) << out.result->error;
  EXPECT_EQ(out.result->output, "three things");
  ASSERT_EQ(fake_->RequestCount(), 1u);
  const fakes::RecordedRequest req = fake_->LastRequest();
  EXPECT_EQ(req.path, "/vision/v1/chat/completions");
  EXPECT_EQ(req.json["model"], "model-vision");
  EXPECT_EQ(req.json["temperature"], 0.3);
  const std::string scoped =
      "重要：这是一次独立的多模态调用。你只能看到本条消息实际随附的媒体，看不到任何此前调用过但本次未随附的图片或文件。\n"
      "本次随附媒体清单（序号与下方媒体顺序一致）：\n"
      "- 图片 #1：shot.png\n- 文档 #2：paper.pdf\n- 视频 #3：clip.mp4\n\n分析要求：\n"
      "比较之前的 #1 shot.png、#2 paper.pdf 和 #3 clip.mp4";
  // The content is compared as a whole, so an additional key fails too: the video part must have
  // no "detail" at all, not an empty one. As in the message struct, its URL sits under
  // "image_url".
  const Json want = Json::array(
      {{{"type", "text"}, {"text", scoped}},
       {{"type", "text"}, {"text", "以下是图片 #1（文件名：shot.png）："}},
       {{"type", "image_url"},
        {"image_url",
         {{"url", "data:image/png;base64," + crypto::Base64Encode(std::string(kPNG, sizeof(kPNG) - 1))},
          {"detail", "high"}}}},
       {{"type", "text"}, {"text", "以下是文档 #2（文件名：paper.pdf）："}},
       {{"type", "file_url"},
        {"file_url", {{"url", "data:application/pdf;base64," + crypto::Base64Encode(kPDF)}}}},
       {{"type", "text"}, {"text", "以下是视频 #3（文件名：clip.mp4）："}},
       {{"type", "video_url"},
        {"image_url",
         {{"url", "data:video/mp4;base64," +
                      crypto::Base64Encode(std::string(kMP4, sizeof(kMP4) - 1))}}}}});
  ASSERT_TRUE(req.json["messages"].is_array());
  // Checked with ASSERT because indexing a const JSON array beyond its end is undefined.
  ASSERT_EQ(req.json["messages"].size(), 1u);
  EXPECT_EQ(req.json["messages"][0]["role"], "user");
  EXPECT_EQ(req.json["messages"][0]["content"], want);

  // A purpose whose models all declare that they cannot see fails with the gateway's text.
  MultimodalAnalyzeTool blind(completer, "text_only");
  Tool::Outcome failed = blind.Execute(
      Context::Background(), {{"prompt", "p"}, {"image_urls", {"https://h/a.png"}}}, tc);
  ASSERT_TRUE(failed.result);
  EXPECT_FALSE(failed.result->success);
  const std::string prefix = "multimodal purpose text_only failed: ";
  EXPECT_EQ(failed.result->error.substr(0, prefix.size()), prefix);
  // The tool supplies the prefix and the gateway the reason, so the reason is searched for
  // anywhere in the text.
  EXPECT_NE(failed.result->error.find("no vision-capable model assigned for purpose text_only"),
            std::string::npos)
      << failed.result->error;
  // Still the one request from the first half: the blind purpose is refused without contacting the
  // server.
  EXPECT_EQ(fake_->RequestCount(), 1u);
}

// Runs the gateway test once for each engine returned by Engines(), with the engine's name as the
// suffix of the test name.
INSTANTIATE_TEST_SUITE_P(Engines, MultimodalGatewayTest,
                         ::testing::ValuesIn(db::testing::Engines()),
                         [](const ::testing::TestParamInfo<db::Engine>& info) {
                           return db::testing::EngineName(info);
                         });

}  // namespace
}  // namespace mavrel::tools
