// The plug-in against the fake MavrelIM service, with the real client and host over a runtime of
// real parts (SQLite chains and routing table, event bus, perception hub).
#include "src/plugins/mavrelim/plugin.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "src/base/json.h"
#include "src/logging/log_capture.h"
#include "src/plugins/mavrelim/test_support.h"
#include "tests/fakes/mavrelim/fake_mavrelim_server.h"

namespace mavrel::plugins::mavrelim {
namespace {

using nlohmann::json;
namespace fs = std::filesystem;
namespace pc = perception;

// The fake service is started with this token and `settings_` hands the plug-in the same one. The
// log test searches for this exact text.
constexpr char kToken[] = "im-token-TOPSECRET";

// Does not check that the file opened: a missing file reads as an empty string, which lets
// `State()` be called before the plug-in has written anything.
std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Handlers run concurrently: messages arrive in any order.
std::vector<pc::IncomingMessage> ByUID(std::vector<pc::IncomingMessage> v) {
  // The uids compare as text, so within one conversation the order follows the message ids only
  // while these have the same number of digits: "mavrel-im:p1:12" sorts before "mavrel-im:p1:14".
  std::sort(v.begin(), v.end(), [](const auto& a, const auto& b) { return a.message_uid < b.message_uid; });
  return v;
}

// The mask drops the set-user-ID, set-group-ID and sticky bits, so a result can be compared with a
// plain mode such as 0600.
fs::perms Mode(const std::string& path) { return fs::status(path).permissions() & fs::perms::all; }

// Builds the data of a "message.new" event. The tests below show how the plug-in takes the
// numbers: type 2 arrives as an image, 3 as a file and 6 as markdown, and a sender counts as the
// agent itself only if both its id and its type match the actor's.
json Msg(uint64_t id, const std::string& conv, uint64_t sender, int64_t sender_type,
         int64_t type = 1, const std::string& content = "hello") {
  return json{{"id", id},
              {"conversation_id", conv},
              {"type", type},
              {"content", content},
              {"sender", {{"id", sender}, {"type", sender_type}, {"name", "U" + std::to_string(sender)}}}};
}

// Gives each test a fresh fake service, runtime and folder. A test first prepares the fake and
// `settings_`, then calls `NewPlugin` (not started) or `Started` (started and connected), and
// waits with `Wait`, since the plug-in works on its own threads. Two plug-ins made in one test
// share the state folder, which is how the restart tests work.
class PluginTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto fake = fakes::FakeMavrelIMServer::Start(kToken);
    ASSERT_TRUE(fake) << fake.error().message();
    fake_ = std::move(*fake);
    rt_ = std::make_unique<testing::Runtime>();
    ASSERT_NE(rt_->database, nullptr);
    // Process id and test name keep tests that run at the same time apart. Process ids get reused,
    // so whatever an earlier run left under the name is removed first.
    dir_ = ::testing::TempDir() + "mavrelim_plugin_" + std::to_string(::getpid()) + "_" +
           ::testing::UnitTest::GetInstance()->current_test_info()->name();
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    // Read when `NewPlugin` runs, so a test must change a setting before that call. Neither of the
    // two folders exists yet: the plug-in has to make them, and their modes are checked.
    settings_ = json{{"im_base_url", fake_->base_url()},
                     {"mavrel_token", kToken},
                     {"state_dir", dir_ + "/state"},
                     {"download_dir", dir_ + "/downloads"}};
  }
  void TearDown() override {
    // The plug-ins hold plain pointers into `rt_` and their sleep hook uses `mu_`, so they are
    // stopped and released here, while both still exist. A test may have stopped its plug-in
    // already, hence the ignored result.
    for (auto& p : plugins_) (void)p->Stop(Context::Background());
    plugins_.clear();
    fs::remove_all(dir_);
  }

  // Wires a plug-in to the hubs, then to the agent runtime, then configures it; starting is left
  // to the caller. Without `wire_runtime` the middle step is left out, which is the case `Start`
  // must refuse.
  std::shared_ptr<Plugin> NewPlugin(bool wire_runtime = true) {
    PluginOptions o;
    o.new_client = [](const std::string& base, const std::string& token) {
      imsdk::ClientOptions co;
      // The client's own pauses shrink to 5 ms whatever length it asks for, so retries do not slow
      // the tests down.
      co.sleep = [](const Context& ctx, std::chrono::nanoseconds) {
        return ctx.WaitFor(std::chrono::milliseconds(5));
      };
      return NewIMClient(base, token, std::move(co));
    };
    // Notes the wait the plug-in asked for, then waits only 5 ms. The retry schedule can so be
    // checked without living through it: waits of 1 to 32 seconds add up to 63 seconds but take
    // about 30 ms here.
    o.sleep = [this](const Context& ctx, std::chrono::nanoseconds d) {
      {
        std::lock_guard l(mu_);
        retry_waits_.push_back(d);
      }
      return ctx.WaitFor(std::chrono::milliseconds(5));
    };
    auto p = Plugin::NewInProcess(std::move(o));
    p->Wire(rt_->perception.get(), rt_->transmission.get());
    if (wire_runtime) {
      p->WireAgentRuntime(rt_->chains.get(), rt_->routing.get(), rt_->spawner.get(), rt_->bus.get(),
                          {});
    }
    p->SetRuntimeConfig(settings_);
    plugins_.push_back(p);
    return p;
  }

  std::shared_ptr<Plugin> Started() {
    auto p = NewPlugin();
    // Counted before the start, so that a restart waits for a handshake of its own: if the first
    // run left one, the wait below ends only at the second.
    size_t before = fake_->HandshakeSeqs().size();
    Status st = p->Start(Context::Background());
    // `EXPECT`, not `ASSERT`: the fatal macros return without a value and do not compile in a
    // function that returns one.
    EXPECT_TRUE(st) << (st ? "" : st.error().message());
    EXPECT_TRUE(fake_->WaitFor([&] { return fake_->HandshakeSeqs().size() > before; }));
    return p;
  }

  // Gives a null value when the file is absent or does not parse, so a waiting test can simply ask
  // again.
  json State() {
    auto doc = ::mavrel::json::Parse(ReadFile(dir_ + "/state/state.json"));
    return doc ? *doc : json();
  }

  // The predicates also look at the plug-in, the runtime and the logs, not just at the fake. They
  // may run many times and so should only read.
  bool Wait(const std::function<bool()>& pred) { return fake_->WaitFor(pred); }

  std::unique_ptr<fakes::FakeMavrelIMServer> fake_;
  std::unique_ptr<testing::Runtime> rt_;
  std::string dir_;
  json settings_;
  // Keeps each plug-in alive until `TearDown`. A test that replaces `rt_` must clear this first.
  std::vector<std::shared_ptr<Plugin>> plugins_;
  std::mutex mu_;
  // Guarded by `mu_`: the sleep hook appends from the plug-in's side while a test reads.
  std::vector<std::chrono::nanoseconds> retry_waits_;
};

// The refused start must also leave nothing registered with the perception hub.
TEST_F(PluginTest, StartNeedsTheAgentRuntime) {
  auto p = NewPlugin(/*wire_runtime=*/false);
  EXPECT_EQ(p->Start(Context::Background()).error().message(),
            "mavrel-im: agent runtime is not wired");
  EXPECT_EQ(rt_->perception->Plugin(kPlatform), nullptr);
}

TEST_F(PluginTest, ConnectedClonesAreBoundInConversationOrderAndStateIsWritten) {
  // Set before the plug-in connects. The JSON type keeps object keys sorted, so "a" comes before
  // "b" in the message although it is written second here.
  fake_->SetConnected(json{
      {"actor", {{"id", 99}, {"type", 2}}},
      {"mavrel_identity", {{"id", 7}, {"name", "main"}}},
      {"clone_identities",
       {{"b", {{"id", 8}, {"name", "Bee"}, {"routing_key", "kb"}}},
        {"a", {{"id", 9}, {"name", "Ay"}, {"description", " Alpha helper "}, {"routing_key", "ka"}}}}}});
  auto p = Started();
  // `Started` waits for the handshake only; the clones are bound after it.
  ASSERT_TRUE(Wait([&] { return p->bindings().size() == 2; }));
  auto children = rt_->chains->ListChildChains(Context::Background(), rt_->main_id);
  ASSERT_TRUE(children);
  ASSERT_EQ(children->size(), 2u);
  // A clone's description, trimmed, becomes the purpose of its chain; Bee has none, so the purpose
  // is made from the name. The first child belonging to "a" shows that "a" was bound first.
  EXPECT_EQ((*children)[0].purpose, "Alpha helper");
  EXPECT_EQ((*children)[1].purpose, "Mavrel IM clone Bee");
  auto b = p->bindings();
  // The service's routing key gets the platform name as a prefix: "ka" becomes "mavrel-im:ka".
  EXPECT_EQ(b["a"].routing_key, "mavrel-im:ka");
  EXPECT_EQ(b["b"].routing_key, "mavrel-im:kb");
  EXPECT_EQ(b["a"].chain_id, (*children)[0].id);

  // The state file is written after each binding is made: it holds both once the second is.
  ASSERT_TRUE(Wait([&] {
    json st = State();
    return st.is_object() && st.contains("bindings") && st["bindings"].size() == 2;
  }));
  json state = State();
  // No event has been handled yet, so the mark is still 0.
  EXPECT_EQ(state["last_seq"], 0);
  // Compares the whole object, so an added or renamed field in the stored binding fails here.
  EXPECT_EQ(state["bindings"]["b"],
            (json{{"conversation_id", "b"}, {"routing_key", "mavrel-im:kb"},
                  {"chain_id", (*children)[1].id}, {"purpose", "Mavrel IM clone Bee"}}));
  std::string text = ReadFile(dir_ + "/state/state.json");
  // Checks the text itself, because parsing loses layout and key order: two-space indentation, the
  // mark ahead of the bindings and the conversation id first in a binding. Sorted keys would give
  // another order.
  EXPECT_TRUE(text.starts_with("{\n  \"last_seq\": 0,\n  \"bindings\": {\n    \"a\": {\n      \"conversation_id\""))
      << text;
  // The state file and the folder made for downloads are open to their owner alone, and no
  // temporary file stays behind.
  EXPECT_EQ(Mode(dir_ + "/state/state.json"), fs::perms(0600));
  EXPECT_EQ(Mode(dir_ + "/downloads"), fs::perms(0700));
  EXPECT_FALSE(fs::exists(dir_ + "/state/state.json.tmp"));

  // Registered with both hubs under its one platform name.
  EXPECT_NE(rt_->perception->Plugin("mavrel-im"), nullptr);
  EXPECT_EQ(rt_->perception->Plugin("mavrel_im"), nullptr);
  ASSERT_TRUE(p->Stop(Context::Background()));
  EXPECT_EQ(rt_->perception->Plugin("mavrel-im"), nullptr);
}

// Covers one run and a restart on the same state folder. Conversation g1 is a group and gets a
// chain of its own; p1 is a private chat and goes to the main chain.
TEST_F(PluginTest, InboundMessagesGoToTheirChainsAndRestartRestoresBindings) {
  fake_->SetConnected(json{{"actor", {{"id", 99}, {"type", 2}}}});
  fake_->AddConversation("g1", 2);
  fake_->AddConversation("p1", 1);
  auto p = Started();
  // The four events take sequence numbers 1 to 4 in this order. Message 13 is not delivered but
  // still moves the mark, which is why the test expects 4 with only three messages handed on.
  fake_->AddEvent("message.new", Msg(11, "g1", 5, 1));
  fake_->AddEvent("message.new", Msg(12, "p1", 6, 1, 6, "**hi**"));
  fake_->AddEvent("message.new", Msg(13, "p1", 99, 2));  // the agent's own
  fake_->AddEvent("message.new", Msg(14, "p1", 99, 1));  // same id, not an agent
  // The handlers run side by side: the mark can stand at 4 before the last one has handed its
  // message on.
  ASSERT_TRUE(Wait([&] {
    return p->last_seq() == 4 && rt_->Routed().size() == 1 && ByUID(rt_->Main()).size() == 2;
  }));
  auto routed = rt_->Routed();
  auto main = ByUID(rt_->Main());
  ASSERT_EQ(routed.size(), 1u);
  ASSERT_EQ(main.size(), 2u);
  auto binding = p->bindings().at("g1");
  EXPECT_EQ(binding.purpose, "Mavrel IM group g1");
  EXPECT_EQ(binding.routing_key, "mavrel-im:g1");
  // The hint carries both the key and the chain it resolves to; the route handler of the test
  // runtime reads the chain from it.
  EXPECT_EQ(routed[0].routing_hint->routing_key, "mavrel-im:g1");
  EXPECT_EQ(routed[0].routing_hint->target_chain_id, binding.chain_id);
  EXPECT_EQ(routed[0].chat_context->chat_type, "group");
  EXPECT_EQ(main[0].message_uid, "mavrel-im:p1:12");
  EXPECT_EQ(main[0].message_type, "markdown");
  // Without a hint the hub hands the message to the main handler.
  EXPECT_FALSE(main[0].routing_hint.has_value());
  EXPECT_EQ(main[1].message_uid, "mavrel-im:p1:14");
  for (const auto& m : {routed[0], main[0], main[1]}) {
    EXPECT_EQ(m.platform, "mavrel-im");
    EXPECT_EQ(m.visible_payload["platform"], "mavrel-im");
    EXPECT_EQ(m.visible_payload["source"], "mavrel-im");
  }
  EXPECT_EQ(main[0].visible_payload["text"], "**hi**");
  // Marked read, the agent's own message not.
  ASSERT_TRUE(Wait([&] { return fake_->Frames("message.read").size() == 3; }));
  // A set, because the read marks go out in no fixed order.
  std::set<uint64_t> read;
  for (const auto& f : fake_->Frames("message.read")) read.insert(f["data"]["last_read_msg_id"].get<uint64_t>());
  EXPECT_EQ(read, (std::set<uint64_t>{11, 12, 14}));
  // The handlers run side by side and each writes the file after moving the mark: the one
  // that writes the final mark may still be at it.
  EXPECT_TRUE(Wait([&] { return State()["last_seq"] == 4; })) << State().dump();
  EXPECT_EQ(State()["bindings"]["g1"]["chain_id"], binding.chain_id);

  // Stopped before the next one starts, as both use the same state file.
  ASSERT_TRUE(p->Stop(Context::Background()));
  int spawned = rt_->spawner->spawned.load();
  auto again = Started();
  // Read right after the start, without a wait: the binding comes from the file. The unchanged
  // spawn count shows that the old chain was taken up again and no new one made.
  EXPECT_EQ(again->bindings().at("g1").chain_id, binding.chain_id);
  EXPECT_EQ(rt_->spawner->spawned.load(), spawned);
  // The stored mark goes into the new handshake, so the stream resumes after event 4.
  EXPECT_EQ(fake_->HandshakeSeqs().back(), 4u);
}

TEST_F(PluginTest, LegacyStateIsMigrated) {
  fs::create_directories(dir_ + "/state");
  // Written before the start, which reads it. The temporary stream closes at the end of the
  // statement, so the file is complete by then. The padded key " c1 " stands in both maps and must
  // be trimmed alike in each for the routing key to find its binding.
  std::ofstream(dir_ + "/state/mavrel-im.json")
      << R"({"last_seq":7,"chain_bindings":{" c1 ":" p "},"routing_keys":{" c1 ":"k"}})";
  auto p = Started();
  EXPECT_EQ(fake_->HandshakeSeqs().front(), 7u);
  // No wait is needed: the migrated state is on disk before the handshake goes out.
  json state = State();
  EXPECT_EQ(state["last_seq"], 7);
  EXPECT_EQ(state["bindings"]["c1"]["routing_key"], "mavrel-im:k");
  // The old format maps a conversation to a purpose and has no chain id, so migration keeps "p"
  // and has to get a chain for it.
  EXPECT_EQ(state["bindings"]["c1"]["purpose"], "p");
  EXPECT_FALSE(state["bindings"]["c1"]["chain_id"].get<std::string>().empty());
  // Migration leaves the old file in place.
  EXPECT_TRUE(fs::exists(dir_ + "/state/mavrel-im.json"));
}

TEST_F(PluginTest, ReplyGoesOutThroughRESTWithLocalFilesUploadedFirst) {
  auto p = Started();
  std::string file = dir_ + "/x.png";
  std::ofstream(file, std::ios::binary) << "PNGDATA";
  // Two parts make two messages. The reply id is given as text and must go out as the number 5, on
  // the text message at least, whose whole body is compared below.
  pc::UnifiedMessage msg{.parts = {pc::TextPart{.text = "hi"},
                                   pc::ImagePart{.file_path = file, .caption = "cap"}},
                         .metadata = json{{"reply_to_id", "5"}}};
  auto out = rt_->transmission->Send(Context::Background(),
                                     {.platform = "mavrel-im", .platform_chat_id = "p1"}, msg);
  std::vector<fakes::FakeMavrelIMServer::RestRequest> sends;
  for (const auto& r : fake_->Requests()) {
    // The upload is a request as well, so only the send calls are picked out.
    if (r.path == "/messages/send") sends.push_back(r);
  }
  ASSERT_EQ(sends.size(), 2u);
  EXPECT_EQ(sends[0].body, (json{{"conversation_id", "p1"}, {"type", 1}, {"content", "hi"},
                                 {"reply_to_id", 5}}));
  EXPECT_EQ(sends[1].body["type"], 2);
  // This id comes from the upload's answer, so the file must have been uploaded before the message
  // was sent.
  EXPECT_EQ(sends[1].body["file_id"], "file-1");
  EXPECT_EQ(sends[1].body["content"], "cap");
  EXPECT_EQ(sends[1].body["file_name"], "x.png");
  // "PNGDATA" is 7 bytes long. It is not a real PNG, so the content type checked below cannot come
  // from the bytes.
  EXPECT_EQ(sends[1].body["file_size"], 7);
  auto uploads = fake_->Uploads();
  ASSERT_EQ(uploads.size(), 1u);
  EXPECT_EQ(uploads[0].content_type, "image/png");

  struct Case {
    std::string name;
    pc::TransmissionTarget target;
    pc::UnifiedMessage message;
    std::string want_error;
  };
  // Each row lacks one thing a send needs. The first reuses the good message, so that only the
  // missing conversation can be the reason for its refusal.
  const Case cases[] = {
      {"no conversation", {.platform = "mavrel-im"}, msg, "mavrel-im target requires platform_chat_id"},
      {"blank text", {.platform_chat_id = "p1"}, {.parts = {pc::TextPart{.text = " "}}},
       "text message part has no content"},
      {"base64", {.platform_chat_id = "p1"}, {.parts = {pc::ImagePart{.base64 = "AA=="}}},
       "base64 media is not supported; provide file_path, file_id, or url"},
      {"media without source", {.platform_chat_id = "p1"}, {.parts = {pc::VideoPart{}}},
       "video message part requires file_path, file_id, or url"},
      {"nothing", {.platform_chat_id = "p1"}, {}, "mavrel-im message has no sendable parts"},
  };
  for (const auto& c : cases) {
    // Goes straight to the plug-in, past the hub. A refused message is not an error of the call:
    // the result is good and holds an outcome whose `success` is false and whose `error` gives the
    // reason.
    auto r = p->SendMessage(Context::Background(), c.target, c.message);
    ASSERT_TRUE(r) << c.name;
    ASSERT_TRUE(r->has_value()) << c.name;
    EXPECT_FALSE((*r)->success) << c.name;
    EXPECT_EQ((*r)->error, c.want_error) << c.name;
  }
  auto loc = p->SendMessage(Context::Background(), {.platform_chat_id = "p1"},
                            {.parts = {pc::LocationPart{.latitude = 1.5, .longitude = 2}}});
  ASSERT_TRUE(loc && loc->has_value() && (*loc)->success);
  auto last = fake_->Requests().back().body;
  // A location goes out as a plain text message with the coordinates as JSON in its content.
  EXPECT_EQ(last["type"], 1);
  EXPECT_TRUE(last["content"].get<std::string>().starts_with("{\"latitude\":1.5"));
}

TEST_F(PluginTest, InboundMediaIsSavedAndOnlyHTTPIsFetched) {
  // Made before the plug-in, so that records from its start are captured too.
  logging::LogCapture logs;
  auto p = Started();
  fake_->AddMedia("pic.png", "IMAGE");
  fake_->AddEvent("message.new", [&] {
    json m = Msg(21, "p1", 6, 1, 2, "look");
    m["media_url"] = fake_->base_url() + "/media/pic.png";
    return m;
  }());
  // A URL with another scheme: the message must still arrive, but the local file it names must not
  // be read or copied.
  fake_->AddEvent("message.new", [&] {
    json m = Msg(22, "p1", 6, 1, 3, "secret");
    m["media_url"] = "file:///etc/hostname";
    m["file_name"] = "hostname";
    return m;
  }());
  ASSERT_TRUE(Wait([&] { return rt_->Main().size() == 2; }));
  auto main = ByUID(rt_->Main());
  // The path is made of conversation, kind and name. This message brings no file name, so kind and
  // message id stand in for it: image_21, without an extension.
  std::string saved = dir_ + "/downloads/p1/image/image_21";
  auto image = std::get<pc::ImagePart>(main[0].content.parts[0]);
  EXPECT_EQ(image.file_path, saved);
  EXPECT_EQ(ReadFile(saved), "IMAGE");
  EXPECT_EQ(Mode(saved), fs::perms(0600));
  EXPECT_EQ(main[0].raw_data["downloaded_files"][0]["path"], saved);
  auto file = std::get<pc::FilePart>(main[1].content.parts[0]);
  // The part is there but points at no file, and no folder entry was made for it.
  EXPECT_EQ(file.file_path, "");
  EXPECT_FALSE(main[1].raw_data.contains("downloaded_files"));
  EXPECT_FALSE(fs::exists(dir_ + "/downloads/p1/file/hostname"));
  ASSERT_TRUE(Wait([&] { return logs.Text().find("mavrel_im.download_failed") != std::string::npos; }));
}

// The stored mark is the highest sequence handled: a failed delivery does not hold it, so a
// restart with nothing in memory (a new hub, whose duplicate check is empty) resumes after the
// last message and replays none of those handled before.
TEST_F(PluginTest, ADroppedStreamLosesNothingAndAFailedDeliveryIsNotReplayedAfterARestart) {
  auto p = Started();
  fake_->DropConnections();
  // Added after the connections were cut, so it can arrive only once the plug-in has connected
  // again.
  fake_->AddEvent("message.new", Msg(31, "p1", 6, 1));
  ASSERT_TRUE(Wait([&] { return rt_->Main().size() == 1; }));

  {
    std::lock_guard l(rt_->mu);
    rt_->fail_deliveries = 1;
  }
  fake_->AddEvent("message.new", Msg(32, "p1", 6, 1));  // seq 2: the agent refuses it
  // Waits until the refusal has been used up. Handlers run side by side, so if message 33 were
  // added sooner, it could be the one refused.
  ASSERT_TRUE(Wait([&] {
    std::lock_guard l(rt_->mu);
    return rt_->fail_deliveries == 0;
  }));
  fake_->AddEvent("message.new", Msg(33, "p1", 6, 1));  // seq 3: delivered
  ASSERT_TRUE(Wait([&] { return rt_->Main().size() == 2; }));
  // Messages 31 and 33: the refused one is not marked read.
  ASSERT_TRUE(Wait([&] { return fake_->Frames("message.read").size() == 2; }));
  ASSERT_TRUE(Wait([&] { return p->last_seq() == 3; }));
  ASSERT_TRUE(p->Stop(Context::Background()));
  EXPECT_EQ(State()["last_seq"], 3);

  // The old plug-in points into the old runtime and must be gone before that is replaced.
  plugins_.clear();
  rt_ = std::make_unique<testing::Runtime>();
  ASSERT_NE(rt_->database, nullptr);
  auto again = Started();
  EXPECT_EQ(fake_->HandshakeSeqs().back(), 3u);
  fake_->AddEvent("message.new", Msg(34, "p1", 6, 1));  // seq 4
  ASSERT_TRUE(Wait([&] { return again->last_seq() == 4; }));
  // A replay of message 32 or 33 would show up here as a further message.
  ASSERT_EQ(rt_->Main().size(), 1u);
  EXPECT_EQ(rt_->Main()[0].message_uid, "mavrel-im:p1:34");
}

TEST_F(PluginTest, TokenIsInNoLogRecordEvenWhenTheServiceIsUnreachable) {
  logging::LogCapture logs;
  settings_["im_base_url"] = "http://127.0.0.1:1";
  auto p = NewPlugin();
  // Starting succeeds although nothing answers: connecting and retrying go on in the background.
  ASSERT_TRUE(p->Start(Context::Background()));
  ASSERT_TRUE(Wait([&] {
    std::lock_guard l(mu_);
    return retry_waits_.size() >= 6;
  }));
  ASSERT_TRUE(p->Stop(Context::Background()));
  std::string text = logs.Text();
  EXPECT_NE(text.find("mavrel_im.connect_failed"), std::string::npos);
  // The mask shows that an address holding the token did reach the log, so the next check does not
  // pass merely because nothing was written.
  EXPECT_NE(text.find("token=***"), std::string::npos);
  EXPECT_EQ(text.find(kToken), std::string::npos) << text;
  std::lock_guard l(mu_);
  std::vector<std::chrono::nanoseconds> want = {std::chrono::seconds(1), std::chrono::seconds(2),
                                                std::chrono::seconds(4), std::chrono::seconds(8),
                                                std::chrono::seconds(16), std::chrono::seconds(32)};
  // The wait doubles after each failure. More than six may have been noted before the stop, so
  // only the first six are compared.
  std::vector<std::chrono::nanoseconds> got(retry_waits_.begin(), retry_waits_.begin() + 6);
  EXPECT_EQ(got, want);
}

TEST_F(PluginTest, EmptyTokenStartsWithoutConnecting) {
  logging::LogCapture logs;
  settings_["mavrel_token"] = "";
  // Not `Started`, which waits for a handshake, and here none may come: the plug-in registers with
  // the hub and logs that it is disabled, but opens no stream.
  auto p = NewPlugin();
  ASSERT_TRUE(p->Start(Context::Background()));
  ASSERT_TRUE(p->Start(Context::Background()));  // a second start changes nothing
  EXPECT_NE(logs.Text().find("mavrel_im.disabled"), std::string::npos);
  EXPECT_NE(rt_->perception->Plugin("mavrel-im"), nullptr);
  EXPECT_TRUE(fake_->StreamQueries().empty());
}

// Only folders the plug-in makes get their modes: a download folder the operator points at
// (a shared one) keeps its own.
TEST_F(PluginTest, AnExistingDownloadFolderKeepsItsMode) {
  const std::string shared = dir_ + "/shared";
  fs::create_directories(shared);
  // Set explicitly because the process's umask can take bits away when a folder is created.
  fs::permissions(shared, fs::perms(0755), fs::perm_options::replace);
  settings_["mavrel_token"] = "";
  settings_["download_dir"] = shared;
  auto p = NewPlugin();
  ASSERT_TRUE(p->Start(Context::Background()));
  ASSERT_TRUE(p->Stop(Context::Background()));
  // The second start finds the folder as well and must leave it alone too.
  ASSERT_TRUE(p->Start(Context::Background()));
  EXPECT_EQ(Mode(shared), fs::perms(0755));
}

TEST_F(PluginTest, TimelineMirrorsNodesOfBoundChains) {
  fake_->AddConversation("g1", 2);
  auto p = Started();
  // A group message first, since it is what binds g1 to a chain; nodes are mirrored only for bound
  // chains.
  fake_->AddEvent("message.new", Msg(41, "g1", 5, 1));
  ASSERT_TRUE(Wait([&] { return rt_->Routed().size() == 1; }));
  const std::string chain = p->bindings().at("g1").chain_id;
  auto node = [&](const std::string& id, const std::string& type, json content,
                  const std::string& chain_id) {
    return spine::Event{.type = "agent.chain.node.appended",
                        .data = json{{"chain_id", chain_id},
                                     {"node_id", id},
                                     {"node_type", type},
                                     {"content", std::move(content)}}};
  };
  // Longer than both limits, 220 characters for the text and 2000 for the detail, so each gets
  // cut.
  const std::string long_text(2100, 'x');
  ASSERT_TRUE(rt_->bus->Publish(Context::Background(),
                                node("n1", "thinking", json{{"full_text", long_text}}, chain)));
  // Same node id with other content: it is the id that makes it a repeat.
  ASSERT_TRUE(rt_->bus->Publish(Context::Background(),
                                node("n1", "thinking", json{{"full_text", "again"}}, chain)));
  // Belongs to a chain with no conversation, so there is nowhere to send it.
  ASSERT_TRUE(rt_->bus->Publish(Context::Background(),
                                node("n2", "tool_call", json{{"tool_name", "t"}}, "other-chain")));
  ASSERT_TRUE(rt_->bus->Publish(
      Context::Background(),
      node("n3", "tool_call",
           json{{"tool_name", "login"}, {"args", {{"password", "hunter2"}, {"url", "u"}}}}, chain)));
  ASSERT_TRUE(rt_->bus->Publish(Context::Background(),
                                node("n4", "thinking", json{{"text", "end"}}, chain)));
  // In order, one at a time: once the last one is out, the repeated n1 has been taken.
  ASSERT_TRUE(Wait([&] { return fake_->Frames("mavrel.status").size() == 3; }));
  auto frames = fake_->Frames("mavrel.status");
  EXPECT_EQ(frames[2]["data"]["text"], "end");
  EXPECT_EQ(frames[0]["data"]["conversation_id"], "g1");
  EXPECT_EQ(frames[0]["data"]["kind"], "thinking");
  EXPECT_EQ(frames[0]["data"]["text"], std::string(220, 'x') + "\n\n[truncated]");
  EXPECT_EQ(frames[0]["data"]["detail"], std::string(2000, 'x') + "\n\n[truncated]");
  EXPECT_FALSE(frames[0]["data"].contains("success"));
  // The text joins the tool's name and its url argument with a middle dot. In the detail the
  // password's value is replaced by bullets, so both its absence and the bullet are checked.
  EXPECT_EQ(frames[1]["data"]["text"], "login \xC2\xB7 u");
  EXPECT_EQ(frames[1]["data"]["detail"].get<std::string>().find("hunter2"), std::string::npos);
  EXPECT_NE(frames[1]["data"]["detail"].get<std::string>().find("\xE2\x80\xA2"), std::string::npos);
}

}  // namespace
}  // namespace mavrel::plugins::mavrelim
