// A WeChat conversation end to end: the plug-in polls the fake iLink API, the message goes
// through the perception hub into the real brain, whose model (the fake model server behind
// the real gateway) answers with send_message calls to "wechat"; the transmission hub hands
// them to the plug-in, which replies with the recorded context token and uploads files
// encrypted to the fake CDN.
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "src/base/clock.h"
#include "src/base/context.h"
#include "src/base/crypto.h"
#include "src/brain/brain.h"
#include "src/config/manager.h"
#include "src/context/chain_store.h"
#include "src/context/context_builder.h"
#include "src/db/testing.h"
#include "src/llm/call_path_testing.h"
#include "src/llm/manager.h"
#include "src/perception/perception_manager.h"
#include "src/perception/transmission_manager.h"
#include "src/plugins/wechat/plugin.h"
#include "src/spine/eventbus.h"
#include "src/spine/routing_table.h"
#include "src/tools/builtin.h"
#include "src/tools/registry.h"
#include "src/tools/send_message.h"
#include "tests/fakes/fake_model_server.h"
#include "tests/fakes/wechat/fake_wechat_server.h"

namespace mavrel::plugins::wechat {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
namespace fs = std::filesystem;
namespace pc = perception;

// Tries the predicate about every 10 ms and once more after the limit, so that a change during the
// last sleep still counts. Time comes from the steady clock, which the test's simulated clock does
// not touch.
bool WaitUntil(const std::function<bool()>& pred, std::chrono::seconds limit = 60s) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (pred()) return true;
    std::this_thread::sleep_for(10ms);
  }
  return pred();
}

// Lets the send_message tool reach the transmission hub through the tools' own interface.
class HubSender final : public tools::MessageSender {
 public:
  explicit HubSender(pc::TransmissionManager* hub) : hub_(hub) {}
  Result<pc::SendResult> Send(const Context& ctx, const pc::TransmissionTarget& target,
                              pc::UnifiedMessage message) override {
    pc::SendOutcome out = hub_->Send(ctx, target, std::move(message));
    // The outcome carries error and result side by side; the error decides, and the result is
    // returned when there is none.
    if (out.error) return Fail(*out.error);
    return out.result;
  }

 private:
  // Not owned: the hub must outlive the sender, which the order of declaration in the test
  // provides.
  pc::TransmissionManager* hub_;
};

// A model reply that ends the work by calling idle_mode; it closes the queued replies and is also
// the answer once the queue is empty.
fakes::Script Idle() {
  return {.text = "已经回复过了。",
          .tool_calls = {{"call_idle", "idle_mode", R"({"enabled":true,"reason":"done"})"}}};
}

// The arguments are built as JSON and dumped, so that any character in the path is escaped
// properly. The id differs from call to call.
fakes::Script SendFile(const std::string& id, const fs::path& path) {
  json args = {{"platform", "wechat"}, {"chat_id", "wx-user-1"}, {"message_type", "file"},
               {"file_path", path.string()}, {"file_name", path.filename().string()}};
  return {.text = "发送文件。", .tool_calls = {{id, "send_message", args.dump()}}};
}

// Builds the whole chain from real parts between two fake servers, sends one inbound text, waits
// for four replies, and then checks them against what was queued. The order of the queued model
// replies is the order the checks expect.
TEST(WeChatEndToEndTest, MessageIsAnsweredAndFilesAreUploaded) {
  const fs::path dir = fs::temp_directory_path() / ("wechat_e2e_" + std::to_string(::getpid()));
  // Clears what an earlier run with the same process id may have left.
  fs::remove_all(dir);
  fs::create_directories(dir);
  ::setenv("TMPDIR", dir.c_str(), 1);
  // The inbound message below is stamped 1714950489010 ms, 10 ms after this instant.
  SimulatedClock clock(std::chrono::system_clock::time_point(std::chrono::seconds(1714950489)));

  auto wx = fakes::FakeWeChatServer::Start();
  ASSERT_TRUE(wx) << wx.error().message();
  auto model_server = fakes::FakeModelServer::Start();
  ASSERT_TRUE(model_server) << model_server.error().message();
  auto& fake = *model_server;
  // Any model request beyond the queued replies gets this answer, so an extra turn sends nothing
  // to WeChat.
  fake->SetDefault(Idle());

  // Three files: empty, one whole block, one byte past it.
  std::vector<fs::path> files;
  for (size_t n : {0, 16, 17}) {
    files.push_back(dir / ("file" + std::to_string(n) + ".bin"));
    // The temporary stream is closed at the end of the statement, so the file is complete before
    // it is used. 16 and 17 give the letters Q and R, so the two files differ in content as well
    // as length.
    std::ofstream(files.back(), std::ios::binary) << std::string(n, static_cast<char>('A' + n % 26));
  }
  // The text goes first and the files follow in the order of `files`; the checks below take
  // sent[0] as the text and sent[i + 1] as file i.
  fake->Enqueue({.text = "有人在微信上找我。",
                 .tool_calls = {{"call_text", "send_message",
                                 R"({"platform":"wechat","chat_id":"wx-user-1","text":"你好，我在。"})"}}});
  fake->Enqueue(SendFile("call_f0", files[0]));
  fake->Enqueue(SendFile("call_f16", files[1]));
  fake->Enqueue(SendFile("call_f17", files[2]));
  fake->Enqueue(Idle());

  auto db = db::testing::OpenTemp(db::Engine::kSQLite);
  ASSERT_NE(db, nullptr);
  auto cfg = config::Manager::New(db.get(), nullptr, {.clock = &clock});
  ASSERT_NE(cfg, nullptr);
  llm::testing::Seeder seed(db.get());
  // The channel points at the fake model server, so the real gateway calls it like any other
  // provider.
  int64_t channel = seed.Channel("fake", "openai", fake->BaseURL() + "/v1");
  int64_t model = seed.Model(channel, "model-fake", true);
  int64_t route = seed.Route("brain_thinking");
  seed.Candidate(route, 0, channel, model);
  // Looked at once, after all rows are written.
  ASSERT_FALSE(seed.error().has_value()) << seed.error()->message();
  llm::testing::MapSettings llm_settings;
  // With a tick of an hour, no periodic health check falls within the 60 s the test waits.
  auto llm = llm::LLMManager::NewManager(db.get(), &llm_settings, {.health_tick = std::chrono::hours(1)});
  ASSERT_TRUE(llm->Initialize(Context::Background()));
  auto think = brain::ModelFromManager(llm.get());
  auto chains = context::NewChainManager(db.get(), nullptr, &clock);
  auto main = chains->CreateChain(Context::Background(), {.is_main = true});
  ASSERT_TRUE(main) << main.error().message();
  auto builder = context::NewContextBuilder(4096);
  auto bus = spine::NewEventBus({.clock = &clock});
  ASSERT_TRUE(bus->Start(Context::Background()));
  auto routing = spine::NewRoutingTable(db.get(), &clock);
  // Built with the id of the main chain, so the chain must exist before the router does.
  pc::PerceptionRouter router(routing.get(), main->id);
  pc::TransmissionManager transmission({.event_bus = bus.get(), .clock = &clock});
  pc::PerceptionManager perception({.router = &router, .event_bus = bus.get(), .clock = &clock});
  HubSender sender(&transmission);
  tools::Registry registry;
  ASSERT_TRUE(registry.Register(std::make_shared<tools::SendMessageTool>(&sender)));
  auto the_brain = std::make_unique<brain::Brain>(brain::BrainOptions{
      .llm = think.get(),
      .chains = chains.get(),
      .builder = builder.get(),
      .tools = &registry,
      .cfg = cfg.get(),
      .clock = &clock,
      .tool_outputs_dir = (dir / "tool_outputs").string(),
      .perception_outputs_dir = (dir / "perception_outputs").string(),
  });
  the_brain->SetMainChain(*main);
  // Of the chain tools, those for idle mode are registered and the rest left out; the queued
  // scripts call nothing beyond idle_mode and send_message.
  for (auto& t : tools::ChainTools(the_brain.get())) {
    std::string name = t->Definition().name;
    if (name == "set_idle_mode" || name == "idle_mode") {
      ASSERT_TRUE(registry.Register(t));
    }
  }
  // Captures a plain pointer, so no message may arrive once the brain is gone; the shutdown below
  // stops the plug-in first.
  perception.SetMainHandler([b = the_brain.get()](const Context& ctx, const pc::IncomingMessage& m) {
    return b->IngestPerception(ctx, m);
  });
  // Idle before it starts: a turn taken ahead of the WeChat message would use up a queued reply
  // meant for that message.
  ASSERT_TRUE(the_brain->SetIdleMode(Context::Background(), main->id, true, "setup", 0s));
  auto started = the_brain->Start(Context::Background());
  // Two things are checked: that the call did not fail, and that the value it returned is true.
  ASSERT_TRUE(started && *started);

  auto plugin = Plugin::NewInProcess({.cdn_origin = (*wx)->cdn_origin()});
  // Both hubs are set before Start, because HandleInbound fails a message when it has no
  // perception hub.
  plugin->Wire(&perception, &transmission);
  plugin->SetRuntimeConfig({{"bot_token", "e2e-token"},
                            {"api_base", (*wx)->api_base()},
                            {"state_dir", (dir / "state").string()},
                            {"poll_timeout_seconds", 5}});
  ASSERT_TRUE(plugin->Start(Context::Background()));
  (*wx)->AddMessage({{"from_user_id", "wx-user-1"}, {"to_user_id", "bot"}, {"message_type", 1},
                     {"context_token", "ctx-from-inbound"}, {"client_id", "wx-msg-1"},
                     {"create_time_ms", 1714950489010},
                     {"item_list", {{{"type", 1}, {"text_item", {{"text", "在吗？"}}}}}}});

  // One text and three files make four sends. The count may pass four here; the exact number is
  // checked below.
  ASSERT_TRUE(WaitUntil([&] { return (*wx)->Requests("/ilink/bot/sendmessage").size() >= 4; }))
      << "model requests: " << fake->RequestCount();
  // The model saw the WeChat perception.
  bool seen = false;
  for (const auto& r : fake->Requests()) seen = seen || r.body.find("在吗？") != std::string::npos;
  EXPECT_TRUE(seen);

  auto sent = (*wx)->Requests("/ilink/bot/sendmessage");
  ASSERT_EQ(sent.size(), 4u);
  const json& text = sent[0].json;
  // Made by the plug-in for this send, so it is read from the request and spliced into the
  // expected JSON; its length alone is checked.
  const std::string client_id = text["msg"]["client_id"];
  EXPECT_EQ(client_id.size(), 36u);
  // Compares parsed values, which ignores the order of keys; hence the separate check of the raw
  // body. The context token must be the one that came with the inbound message.
  EXPECT_EQ(text, json::parse(R"({"msg":{"from_user_id":"","to_user_id":"wx-user-1","client_id":")" +
                              client_id +
                              R"(","message_type":2,"message_state":2,"context_token":"ctx-from-inbound",)"
                              R"("item_list":[{"type":1,"text_item":{"text":"你好，我在。"}}],)"
                              R"("base_info":{"channel_version":"1.0.3"}},"base_info":{"channel_version":"1.0.3"}})"))
      << sent[0].body;
  // Key order on the wire, as the service reads it.
  EXPECT_TRUE(sent[0].body.starts_with(R"({"msg":{"from_user_id":"","to_user_id":"wx-user-1","client_id":")"))
      << sent[0].body;

  auto upload_urls = (*wx)->Requests("/ilink/bot/getuploadurl");
  ASSERT_EQ(upload_urls.size(), 3u);
  // Encrypted sizes for 0, 16 and 17 bytes: padding always adds at least one byte, so 0 fills one
  // block and 16 needs a second.
  const int64_t want_sizes[] = {16, 32, 32};
  const auto uploads = (*wx)->Uploads();
  for (size_t i = 0; i < 3; ++i) {
    SCOPED_TRACE(files[i].string());
    // filesize is the size after encryption and rawsize the size on disk, so the empty file is
    // announced as 16 and 0.
    EXPECT_EQ(upload_urls[i].json["filesize"], want_sizes[i]);
    EXPECT_EQ(upload_urls[i].json["rawsize"], fs::file_size(files[i]));
    const json& item = sent[i + 1].json["msg"]["item_list"][0];
    EXPECT_EQ(item["type"], 4);
    EXPECT_EQ(sent[i + 1].json["msg"]["context_token"], "ctx-from-inbound");
    EXPECT_EQ(item["file_item"]["file_name"], files[i].filename().string());
    // The parameter the receiver would download with must name an upload the CDN really got.
    const std::string dl = item["file_item"]["media"]["encrypt_query_param"];
    ASSERT_EQ(uploads.count(dl), 1u);
    std::ifstream in(files[i], std::ios::binary);
    // Compared with the plain bytes of the file, so the key and the padding have to be right, not
    // just the length.
    EXPECT_EQ(uploads.at(dl), std::string(std::istreambuf_iterator<char>(in), {}));
  }

  // Stopped first, so that nothing more is handed to the brain, which is then stopped and
  // destroyed before the model manager it uses is shut down.
  ASSERT_TRUE(plugin->Stop(Context::Background()));
  the_brain->Stop();
  the_brain.reset();
  llm->Shutdown();
  fake->Stop();
  (void)bus->Stop(Context::Background());
  ::unsetenv("TMPDIR");
  fs::remove_all(dir);
}

}  // namespace
}  // namespace mavrel::plugins::wechat
