// Runs the built mavrel executable against local fakes on 127.0.0.1: a message posted to the
// HTTP API plug-in reaches the brain, the brain's model (the fake model server) answers with a
// send_message tool call, and the reply arrives at the outbound webhook (a webhook sink).
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include <gtest/gtest.h>

#include "src/base/context.h"
#include "src/base/http_client.h"
#include "src/base/json.h"
#include "src/base/process.h"
#include "src/base/temp_dir.h"
#include "src/config/manager.h"
#include "src/db/database.h"
#include "src/models/llm.h"
#include "src/models/memory.h"
#include "src/models/plugin.h"
#include "src/plugins/httpapi/plugin.h"
#include "src/plugins/mavrelim/plugin.h"
#include "src/plugins/tailscale/plugin.h"
#include "src/plugins/wechat/plugin.h"
#include "src/models/record.h"
#include "src/secret/cipher.h"
#include "tests/e2e/harness.h"
#include "tests/fakes/fake_model_server.h"
#include "tests/fakes/mavrelim/fake_mavrelim_server.h"
#include "tests/fakes/webhook_sink.h"

namespace mavrel {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using e2e::kWait;

// How the ingested message's text shows in the perception the model is given; the bare word
// could appear in any prompt text.
constexpr char kPerceptionText[] = R"("text":"hi")";

// True when any user message of the model request carries `text` in its content.
bool RequestMentions(const fakes::RecordedRequest& r, const std::string& text) {
  if (!r.json.is_object() || !r.json.contains("messages")) return false;
  for (const json& m : r.json["messages"]) {
    if (!m.is_object() || !m.contains("content") || m.value("role", "") != "user") continue;
    const json& c = m["content"];
    const std::string s = c.is_string() ? c.get<std::string>() : c.dump();
    if (s.find(text) != std::string::npos) return true;
  }
  return false;
}

constexpr const char* kTailscaleTools[] = {"tailscale_status", "tailscale_login",
                                           "tailscale_configure"};

// True when the model request offers a tool of this name.
bool RequestHasTool(const fakes::RecordedRequest& r, const std::string& name) {
  if (!r.json.is_object() || !r.json.contains("tools") || !r.json["tools"].is_array()) return false;
  for (const json& t : r.json["tools"]) {
    if (t.is_object() && t.value("function", json::object()).value("name", "") == name) return true;
  }
  return false;
}

class MessagingE2ETest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = TempDirPattern("mavrel_e2e_test");
    ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
    dir_ = tmpl;
    data_dir_ = (dir_ / "data").string();
    fs::create_directories(data_dir_);
  }
  void TearDown() override {
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }

  // Writes the settings rows, the model route and the pause flag into the runtime's database.
  // Without `with_model` no channel, model or route is stored.
  void PrepareDatabase(const std::string& model_base, const std::string& webhook_url,
                       int ingest_port, const std::vector<json>& disabled_manifests = {},
                       bool with_model = true) {
    auto database = db::Init(Context::Background(), db_url_, "INFO", data_dir_);
    ASSERT_TRUE(database) << database.error().message();

    if (with_model) {
      models::LLMChannel channel;
      channel.name = "fake";
      channel.protocol = "openai";
      channel.api_base = model_base;
      ASSERT_NO_FATAL_FAILURE(e2e::Put(**database, channel));
      models::LLMChannelModel model;
      model.channel_id = channel.id;
      model.upstream_model_id = "model-fake";
      model.model_key = "model-fake";
      model.display_name = "model-fake";
      model.supports_tools = true;
      model.extra = "{}";
      ASSERT_NO_FATAL_FAILURE(e2e::Put(**database, model));
      for (const char* purpose : {"brain_thinking", "default"}) {
        ASSERT_NO_FATAL_FAILURE(e2e::PutRoute(**database, purpose, channel.id, model.id, 8));
      }
    }

    auto cipher = secret::Cipher::LoadOrCreate(data_dir_);
    ASSERT_TRUE(cipher) << cipher.error().message();
    auto cfg = config::Manager::New(database->get(), cipher->get());
    ASSERT_NE(cfg, nullptr);
    const Context& ctx = Context::Background();
    ASSERT_TRUE(cfg->Set(ctx, "brain.main_paused", false, "test"));
    cfg.reset();

    // The plug-in's settings live in its state row, which the plug-in manager fills with every
    // schema default; the listen port and the webhook go into that row, as a user's saved
    // plug-in config would.
    json manifest = plugins::httpapi::Manifest();
    json plugin_config = json::object();
    for (const auto& [key, entry] : manifest["config_schema"].items()) {
      plugin_config[key] = entry["default"];
    }
    plugin_config["listen_host"] = "127.0.0.1";
    plugin_config["listen_port"] = ingest_port;
    plugin_config["outbound_webhook_url"] = webhook_url;
    ASSERT_NO_FATAL_FAILURE(e2e::PutPluginState(**database, manifest, plugin_config, true));
    // The WeChat plug-in would start a QR login against the platform's service: it stays off.
    ASSERT_NO_FATAL_FAILURE(
        e2e::PutPluginState(**database, plugins::wechat::Manifest(), json::object(), false));
    for (const json& m : disabled_manifests) {
      ASSERT_NO_FATAL_FAILURE(e2e::PutPluginState(**database, m, json::object(), false));
    }
    ASSERT_TRUE(db::Close(database->get()));
  }

  std::string WriteBootstrap(int api_port) {
    return e2e::WriteBootstrapFile(
        dir_, {.database_url = db_url_, .api_port = api_port, .data_dir = data_dir_, .hooks_config = true});
  }

  // Starts the runtime against the model server at `model_base` on fresh ingest and API ports
  // (ingest_port_, api_port_), with no outbound webhook, and waits for "app.started".
  void StartRuntime(const std::string& model_base, std::unique_ptr<e2e::Runtime>* out) {
    ingest_port_ = e2e::FreePort();
    api_port_ = e2e::FreePort();
    ASSERT_GT(ingest_port_, 0);
    ASSERT_GT(api_port_, 0);
    ASSERT_NO_FATAL_FAILURE(PrepareDatabase(model_base, "", ingest_port_));
    const std::string config = WriteBootstrap(api_port_);
    *out = e2e::Runtime::Start(dir_.string(), config);
    ASSERT_NE(*out, nullptr);
    ASSERT_TRUE((*out)->log().WaitFor("\"app.started\"", kWait)) << (*out)->log().Text();
    ASSERT_TRUE((*out)->log().WaitFor("\"api.listen\"", kWait)) << (*out)->log().Text();
  }

  fs::path dir_;
  std::string data_dir_;
  std::string db_url_ = "mavrel.db";  // under data_dir
  int ingest_port_ = 0;
  int api_port_ = 0;
};

// The model's answer that sends a chain to idle mode.
fakes::Script IdleScript() {
  return {.text = "空闲。", .tool_calls = {{"call_idle", "idle_mode", R"({"enabled":true,"reason":"done"})"}}};
}

// The control API's port is held by another listener: start-up still completes, the API's
// listener reports the failure, and the agent goes on answering what it is sent.
TEST_F(MessagingE2ETest, IngestedMessageIsAnsweredThroughTheWebhookWithTheAPIPortTaken) {
  auto fake = fakes::FakeModelServer::Start();
  ASSERT_TRUE(fake) << fake.error().message();
  auto sink = fakes::WebhookSink::Start();
  ASSERT_TRUE(sink) << sink.error().message();
  const fakes::Script idle{
      .text = "空闲。",
      .tool_calls = {{"call_idle", "idle_mode", R"({"enabled":true,"reason":"done"})"}}};
  // A fresh main chain thinks once at start: that think goes idle, and the ingested message is
  // what brings the chain back to answer with the send.
  (*fake)->Enqueue(idle);
  (*fake)->Enqueue({.text = "回复用户。",
                    .tool_calls = {{"call_send", "send_message",
                                    R"({"platform":"http-api","chat_id":"c1","text":"你好"})"}}});
  (*fake)->SetDefault(idle);

  const int ingest_port = e2e::FreePort();
  e2e::HeldPort held_api_port;
  const int api_port = held_api_port.port();
  ASSERT_GT(ingest_port, 0);
  ASSERT_GT(api_port, 0);
  ASSERT_NO_FATAL_FAILURE(
      PrepareDatabase((*fake)->BaseURL() + "/v1", (*sink)->URL() + "/hook", ingest_port));
  const std::string config = WriteBootstrap(api_port);

  auto runtime = e2e::Runtime::Start(dir_.string(), config);
  ASSERT_NE(runtime, nullptr);
  e2e::Output& log = runtime->log();
  ASSERT_TRUE(log.WaitFor("\"app.started\"", kWait)) << log.Text();
  ASSERT_TRUE(log.WaitFor("\"api.listen_error\"", kWait)) << log.Text();
  EXPECT_TRUE(e2e::RecordsOf(log.Text(), "api.listen").empty()) << log.Text();
  ASSERT_TRUE((*fake)->WaitForRequests(1, kWait)) << log.Text();
  EXPECT_FALSE(RequestMentions((*fake)->Requests()[0], kPerceptionText))
      << (*fake)->Requests()[0].body;

  auto resp = e2e::Ingest(ingest_port, R"({"text":"hi","chat_id":"c1"})");
  ASSERT_TRUE(resp) << resp.error().message() << "\n" << log.Text();
  EXPECT_EQ(resp->status, 200) << resp->body;
  auto answer = json::parse(resp->body, nullptr, false);
  ASSERT_TRUE(answer.is_object()) << resp->body;
  EXPECT_EQ(answer.value("ok", false), true) << resp->body;
  EXPECT_EQ(answer.value("platform", ""), "http-api") << resp->body;

  // The reply reaches the webhook.
  bool delivered = false;
  const auto deadline = std::chrono::steady_clock::now() + kWait;
  size_t seen = 0;
  while (!delivered && std::chrono::steady_clock::now() < deadline) {
    if (!(*sink)->WaitForRequests(seen + 1, std::chrono::seconds(1))) continue;
    std::vector<fakes::WebhookRequest> reqs = (*sink)->Requests();
    for (; seen < reqs.size(); ++seen) {
      const fakes::WebhookRequest& r = reqs[seen];
      auto body = json::parse(r.body, nullptr, false);
      if (r.method != "POST" || !body.is_object()) continue;
      const json target = body.value("target", json::object());
      if (target.value("platform_chat_id", json()) == json("c1") &&
          body.value("message", json::object()).dump().find("你好") != std::string::npos) {
        delivered = true;
      }
    }
  }
  EXPECT_TRUE(delivered) << "model requests: " << (*fake)->RequestCount() << "\n" << log.Text();

  // The request after the start think is the one answered with the send, and the model saw
  // the ingested perception in it.
  std::vector<fakes::RecordedRequest> calls = (*fake)->Requests();
  ASSERT_GE(calls.size(), 2u) << log.Text();
  EXPECT_TRUE(RequestMentions(calls[1], kPerceptionText)) << calls[1].body;

  // The in-process plug-ins start in the order they were registered, the node plug-in last,
  // and its tools reach the model (enabled by default, no key: no node).
  const std::string all = log.Text();
  ASSERT_NE(all.find("\"tailscale.started\""), std::string::npos) << all;
  EXPECT_LT(all.find("\"http-api.started\""), all.find("\"tailscale.started\"")) << all;
  for (const char* tool : kTailscaleTools) {
    EXPECT_TRUE(RequestHasTool(calls[0], tool)) << tool << ": " << calls[0].body;
  }

  ExitStatus st = runtime->Stop();
  EXPECT_TRUE(st.Success()) << st.String() << "\n" << log.Text();
}

TEST_F(MessagingE2ETest, DisabledNodePluginOffersNoTools) {
  auto fake = fakes::FakeModelServer::Start();
  ASSERT_TRUE(fake) << fake.error().message();
  (*fake)->SetDefault(
      {.text = "空闲。",
       .tool_calls = {{"call_idle", "idle_mode", R"({"enabled":true,"reason":"done"})"}}});
  const int ingest_port = e2e::FreePort();
  const int api_port = e2e::FreePort();
  ASSERT_GT(ingest_port, 0);
  ASSERT_GT(api_port, 0);
  ASSERT_NO_FATAL_FAILURE(PrepareDatabase((*fake)->BaseURL() + "/v1", "", ingest_port,
                                          {plugins::tailscale::Manifest()}));
  const std::string config = WriteBootstrap(api_port);

  auto runtime = e2e::Runtime::Start(dir_.string(), config);
  ASSERT_NE(runtime, nullptr);
  e2e::Output& log = runtime->log();
  ASSERT_TRUE(log.WaitFor("\"app.started\"", kWait)) << log.Text();
  ASSERT_TRUE((*fake)->WaitForRequests(1, kWait)) << log.Text();
  const fakes::RecordedRequest first = (*fake)->Requests()[0];
  EXPECT_TRUE(RequestHasTool(first, "send_message")) << first.body;
  for (const char* tool : kTailscaleTools) {
    EXPECT_FALSE(RequestHasTool(first, tool)) << tool;
  }
  EXPECT_EQ(log.Text().find("\"tailscale.started\""), std::string::npos);

  ExitStatus st = runtime->Stop();
  EXPECT_TRUE(st.Success()) << st.String() << "\n" << log.Text();
}

// The phase "memory" builds the facade over the in-process store under the data directory:
// a fresh directory rebuilds the index from the episodic rows, a restart loads the snapshot
// and only synchronises; perception resolves its users through the facade's user manager.
TEST_F(MessagingE2ETest, MemoryPhaseRebuildsOnceThenLoadsTheSnapshot) {
  auto fake = fakes::FakeModelServer::Start();
  ASSERT_TRUE(fake) << fake.error().message();
  auto sink = fakes::WebhookSink::Start();
  ASSERT_TRUE(sink) << sink.error().message();
  (*fake)->SetDefault({.text = "空闲。",
                       .tool_calls = {{"call_idle", "idle_mode", R"({"enabled":true,"reason":"done"})"}}});
  (*fake)->SetEmbeddingDimensions(8);
  const int ingest_port = e2e::FreePort();
  ASSERT_GT(ingest_port, 0);
  ASSERT_NO_FATAL_FAILURE(
      PrepareDatabase((*fake)->BaseURL() + "/v1", (*sink)->URL() + "/hook", ingest_port));
  {
    auto database = db::Init(Context::Background(), db_url_, "INFO", data_dir_);
    ASSERT_TRUE(database) << database.error().message();
    auto cipher = secret::Cipher::LoadOrCreate(data_dir_);
    ASSERT_TRUE(cipher) << cipher.error().message();
    auto cfg = config::Manager::New(database->get(), cipher->get());
    const Context& ctx = Context::Background();
    ASSERT_TRUE(cfg->Set(ctx, "memory.embedding.api_base", (*fake)->BaseURL() + "/v1", "test"));
    ASSERT_TRUE(cfg->Set(ctx, "memory.embedding.api_key", "k", "test"));
    ASSERT_TRUE(cfg->Set(ctx, "memory.embedding.model", "m", "test"));
    ASSERT_TRUE(cfg->Set(ctx, "memory.embedding.dimensions", 8, "test"));
    cfg.reset();
    for (const char* text : {"the user likes green tea", "the user lives by the sea"}) {
      models::EpisodicMemoryRecord row;
      row.content = text;
      row.importance_score = 0.8;
      ASSERT_NO_FATAL_FAILURE(e2e::Put(**database, row));
    }
    ASSERT_TRUE(db::Close(database->get()));
  }
  const std::string config = WriteBootstrap(e2e::FreePort());

  // Runs mavrel until `needle` shows in its log, then `body`, then stops it with SIGTERM.
  auto run = [&](const std::string& needle, const std::function<void(e2e::Output&)>& body) {
    auto runtime = e2e::Runtime::Start(dir_.string(), config);
    ASSERT_NE(runtime, nullptr);
    e2e::Output& reader = runtime->log();
    ASSERT_TRUE(reader.WaitFor("\"app.started\"", kWait)) << reader.Text();
    ASSERT_TRUE(reader.WaitFor(needle, kWait)) << reader.Text();
    EXPECT_NE(reader.Text().find("app.vector.background_sync_scheduled"), std::string::npos);
    body(reader);
    ExitStatus st = runtime->Stop();
    EXPECT_TRUE(st.Success()) << st.String() << "\n" << reader.Text();
  };
  // Reads the database while mavrel runs or after it ran.
  auto with_db = [&](const std::function<void(soci::session&)>& fn) {
    auto database = db::Database::Open({.url = db_url_, .data_dir = data_dir_});
    ASSERT_TRUE(database) << database.error().message();
    ASSERT_TRUE((*database)->With([&](soci::session& s) -> Status {
      fn(s);
      return OK();
    }));
  };
  auto synced = [&] {
    int64_t n = -1;
    with_db([&](soci::session& s) {
      auto c = models::Count<models::EpisodicMemoryRecord>(s, {.where = "\"vector_synced\" = ?", .args = {true}});
      n = c ? *c : -1;
    });
    return n;
  };

  run(R"("mode":"rebuild+compensate")", [&](e2e::Output& log) {
    // The rebuild writes the snapshot and marks both rows synced.
    const auto deadline = std::chrono::steady_clock::now() + kWait;
    while (synced() < 2 && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    EXPECT_EQ(synced(), 2) << log.Text();
    auto resp =
        e2e::Ingest(ingest_port, R"({"text":"hi","chat_id":"c1","user_id":"u-1","user_name":"Ann"})");
    ASSERT_TRUE(resp) << resp.error().message();
    EXPECT_EQ(resp->status, 200) << resp->body;
    int64_t identities = 0;
    with_db([&](soci::session& s) {
      auto c = models::Count<models::UserIdentity>(s, {.where = "\"platform\" = ?", .args = {std::string("http-api")}});
      identities = c ? *c : -1;
    });
    EXPECT_GE(identities, 1) << log.Text();
  });
  EXPECT_TRUE(fs::exists(fs::path(data_dir_) / "vectorstore" / "snapshot.gob"));
  with_db([&](soci::session& s) {
    auto active = models::First<models::VectorSyncState>(s, {.where = "\"backend\" = ?", .args = {std::string("active")}});
    ASSERT_TRUE(active) << active.error().message();
    EXPECT_EQ(active->fingerprint, "in-process");
  });

  run(R"("mode":"incremental")", [&](e2e::Output& log) {
    EXPECT_EQ(log.Text().find("rebuild+compensate"), std::string::npos) << log.Text();
  });
}

// The MavrelIM plug-in inside the runtime: wired to the agent in phase "brain" and only then
// loaded; it binds the clones the service announces, hands a one-to-one message to the main
// chain, and the agent's reply goes back through the service's REST API.
TEST_F(MessagingE2ETest, MavrelIMMessageIsAnsweredThroughTheService) {
  constexpr char kIMToken[] = "e2e-im-token-SECRET";
  auto fake = fakes::FakeModelServer::Start();
  ASSERT_TRUE(fake) << fake.error().message();
  auto im = fakes::FakeMavrelIMServer::Start(kIMToken);
  ASSERT_TRUE(im) << im.error().message();
  (*im)->SetConnected(json{{"actor", {{"id", 99}, {"type", 2}}},
                           {"clone_identities",
                            {{"cb", {{"id", 8}, {"name", "B"}, {"routing_key", "kb"}}},
                             {"ca", {{"id", 9}, {"name", "A"}, {"routing_key", "ka"}}}}}});
  (*im)->AddConversation("p1", 1);
  const fakes::Script idle{
      .text = "空闲。",
      .tool_calls = {{"call_idle", "idle_mode", R"({"enabled":true,"reason":"done"})"}}};
  (*fake)->SetDefault(idle);

  const int ingest_port = e2e::FreePort();
  const int api_port = e2e::FreePort();
  ASSERT_NO_FATAL_FAILURE(
      PrepareDatabase((*fake)->BaseURL() + "/v1", "http://127.0.0.1:1/hook", ingest_port));
  const std::string state_dir = (dir_ / "im-state").string();
  {
    auto database = db::Init(Context::Background(), db_url_, "INFO", data_dir_);
    ASSERT_TRUE(database) << database.error().message();
    auto plugin = plugins::mavrelim::Plugin::NewInProcess();
    ASSERT_NO_FATAL_FAILURE(e2e::PutPluginState(**database, plugin->Manifest(),
                                                json{{"im_base_url", (*im)->base_url()},
                                                     {"mavrel_token", kIMToken},
                                                     {"state_dir", state_dir},
                                                     {"download_dir", (dir_ / "im-dl").string()}},
                                                true));
    ASSERT_TRUE(db::Close(database->get()));
  }
  const std::string config = WriteBootstrap(api_port);
  auto runtime = e2e::Runtime::Start(dir_.string(), config);
  ASSERT_NE(runtime, nullptr);
  e2e::Output& log = runtime->log();

  ASSERT_TRUE(log.WaitFor("\"mavrel_im.connected\"", kWait)) << log.Text();
  // Both clones bound, each to a child chain of its own.
  ASSERT_TRUE((*im)->WaitFor([&] {
    std::ifstream in(state_dir + "/state.json");
    json s = json::parse(in, nullptr, false);
    return s.is_object() && s["bindings"].size() == 2;
  }, kWait)) << log.Text();
  std::ifstream in(state_dir + "/state.json");
  json s = json::parse(in, nullptr, false);
  EXPECT_EQ(s["bindings"]["ca"]["routing_key"], "mavrel-im:ka");
  EXPECT_NE(s["bindings"]["ca"]["chain_id"], s["bindings"]["cb"]["chain_id"]);

  // The main chain and the clones' chains think in loops of their own, in no fixed order: the
  // reply is given to whichever request first shows the message.
  (*fake)->EnqueueWhen(
      [](const fakes::RecordedRequest& r) { return RequestMentions(r, kPerceptionText); },
      {.text = "回复。",
       .tool_calls = {{"call_send", "send_message",
                       R"({"platform":"mavrel-im","chat_id":"p1","text":"你好"})"}}});
  (*im)->AddEvent("message.new", json{{"id", 77},
                                      {"conversation_id", "p1"},
                                      {"type", 1},
                                      {"content", "hi"},
                                      {"sender", {{"id", 6}, {"type", 1}, {"name", "Ann"}}}});
  ASSERT_TRUE((*im)->WaitFor([&] {
    for (const auto& r : (*im)->Requests()) {
      if (r.path == "/messages/send" && r.body.value("conversation_id", "") == "p1" &&
          r.body.value("content", "") == "你好") {
        return true;
      }
    }
    return false;
  }, kWait)) << "model requests: " << (*fake)->RequestCount() << "\n" << log.Text();
  EXPECT_FALSE((*im)->Frames("message.read").empty());

  ExitStatus st = runtime->Stop();
  EXPECT_TRUE(st.Success()) << st.String() << "\n" << log.Text();
  EXPECT_EQ(log.Text().find(kIMToken), std::string::npos);
}

}  // namespace
}  // namespace mavrel

namespace mavrel {
namespace {

// The notes application of the fake applications, whose pre_execute hook watches `deny_tool`.
void PutNotesApplication(const fs::path& root, const std::string& deny_tool) {
  fs::create_directories(root / "notes");
  std::ofstream(root / "notes" / "application.json")
      << json{{"id", "notes"},
              {"name", "Notes"},
              {"description", "Keeps notes"},
              {"keywords", {"notes", "memo"}},
              {"command", {"/usr/bin/python3", "-S",
                           std::string(MAVREL_FAKE_APPLICATIONS_DIR) + "/fake_app.py", "notes"}},
              {"config", {{"deny_tool", deny_tool}}}}
             .dump();
}

// The tool result of the call `call_id` as the model was shown it, or null.
json ToolResultPayload(const std::string& text, const std::string& call_id) {
  const std::string start = "<payload>{\"call_id\":\"" + call_id + "\"";
  const size_t at = text.find(start);
  if (at == std::string::npos) return nullptr;
  const size_t from = at + std::string_view("<payload>").size();
  const size_t end = text.find("</payload>", from);
  if (end == std::string::npos) return nullptr;
  return json::parse(text.substr(from, end - from), nullptr, false);
}

// A child chain's model requests carry the chain's first node; the main chain's never do.
bool FromChildChain(const fakes::RecordedRequest& r) {
  return e2e::RequestText(r).find("child_chain_init") != std::string::npos;
}

// Waits (bounded) for a recorded request that `pred` accepts and returns it.
std::optional<fakes::RecordedRequest> WaitForRequest(
    const fakes::FakeModelServer& fake, const std::function<bool(const fakes::RecordedRequest&)>& pred) {
  const auto deadline = std::chrono::steady_clock::now() + kWait;
  for (size_t seen = 0; std::chrono::steady_clock::now() < deadline;) {
    std::vector<fakes::RecordedRequest> all = fake.Requests();
    for (; seen < all.size(); ++seen) {
      if (pred(all[seen])) return all[seen];
    }
    (void)fake.WaitForRequests(seen + 1, std::chrono::milliseconds(500));
  }
  return std::nullopt;
}

// The model's script searches, opens, calls, is denied by the instance's hook and closes; the
// instance is the fake application started by the runtime's application manager.
TEST_F(MessagingE2ETest, ApplicationIsSearchedOpenedCalledAndClosed) {
  auto fake = fakes::FakeModelServer::Start();
  ASSERT_TRUE(fake) << fake.error().message();
  PutNotesApplication(dir_ / "applications", "ListApplications");
  (*fake)->Enqueue({.text = "找", .tool_calls = {{"c1", "SearchApplications", R"({"query":"notes"})"}}});
  (*fake)->Enqueue({.text = "开", .tool_calls = {{"c2", "OpenApplication", R"({"application":"notes"})"}}});
  (*fake)->Enqueue({.text = "用", .tool_calls = {{"c3", "CallApplicationTool",
                                                  R"({"name":"notes.1.search","arguments":{"query":"milk"}})"}}});
  (*fake)->Enqueue({.text = "列", .tool_calls = {{"c4", "ListApplications", "{}"}}});
  (*fake)->Enqueue({.text = "关", .tool_calls = {{"c5", "CloseApplication", R"({"instance":"notes.1"})"}}});
  (*fake)->SetDefault(IdleScript());

  std::unique_ptr<e2e::Runtime> runtime;
  ASSERT_NO_FATAL_FAILURE(StartRuntime((*fake)->BaseURL() + "/v1", &runtime));
  e2e::Output& log = runtime->log();
  ASSERT_TRUE((*fake)->WaitForRequests(6, kWait)) << log.Text();
  std::vector<fakes::RecordedRequest> calls = (*fake)->Requests();

  const std::string block =
      "## 已打开 App 实例工具\n\n"
      "以下 Schema 仅属于当前思维链。调用时必须使用 CallApplicationTool(name=完整工具名, "
      "arguments=参数对象)，不要把完整工具名当作顶层工具直接调用。\n\n"
      "### notes.1 (Notes)\n"
      "- notes.1.search: Application Notes instance 1: Search the notes. By text.\n"
      "  arguments_schema: {\"properties\":{\"query\":{\"description\":\"What to look "
      "for\",\"type\":\"string\"}},\"required\":[\"query\"],\"type\":\"object\"}\n"
      "- notes.1.state: Application Notes instance 1: What this instance saw.\n"
      "  arguments_schema: {\"properties\":{},\"required\":[],\"type\":\"object\"}";
  EXPECT_TRUE(RequestHasTool(calls[0], "SearchApplications")) << calls[0].body;
  EXPECT_EQ(e2e::RequestText(calls[0]).find("### notes.1"), std::string::npos);
  EXPECT_NE(e2e::RequestText(calls[1]).find("\\\"id\\\": \\\"notes\\\""), std::string::npos)
      << e2e::RequestText(calls[1]);
  // After the open: the block, and still no instance tool among the model's tools.
  EXPECT_NE(e2e::RequestText(calls[2]).find(block), std::string::npos) << e2e::RequestText(calls[2]);
  EXPECT_FALSE(RequestHasTool(calls[2], "notes.1.search")) << calls[2].body;
  EXPECT_TRUE(RequestHasTool(calls[2], "CallApplicationTool")) << calls[2].body;
  // The call reached the instance with the seven context keys.
  const std::string after_call = e2e::RequestText(calls[3]);
  EXPECT_NE(after_call.find("found milk"), std::string::npos) << after_call;
  const size_t ctx_at = after_call.find("\"ctx\":{");
  ASSERT_NE(ctx_at, std::string::npos) << after_call;
  const std::string ctx_text =
      after_call.substr(ctx_at + 6, after_call.find('}', ctx_at) - ctx_at - 5);
  json ctx_keys = json::parse(ctx_text, nullptr, false);
  ASSERT_TRUE(ctx_keys.is_object()) << ctx_text;
  std::vector<std::string> keys;
  for (const auto& [k, v] : ctx_keys.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"caller", "chain_id", "node_id", "timeout",
                                            "tool_format", "trace_id", "working_directory"}));
  // The instance's pre_execute hook denied a tool call of its own chain.
  EXPECT_NE(e2e::RequestText(calls[4]).find("denied by notes"), std::string::npos) << e2e::RequestText(calls[4]);
  // Closed: the block is gone.
  EXPECT_NE(e2e::RequestText(calls[5]).find("\\\"status\\\": \\\"closed\\\""), std::string::npos)
      << e2e::RequestText(calls[5]);
  EXPECT_EQ(e2e::RequestText(calls[5]).find("### notes.1"), std::string::npos);
  EXPECT_TRUE(log.WaitFor(
      R"("msg":"applications.instance_closed","component":"applications","instance":"notes.1",)"
      R"("reason":"closed by agent")",
      kWait))
      << log.Text();

  ExitStatus st = runtime->Stop();
  EXPECT_TRUE(st.Success()) << st.String() << "\n" << log.Text();
}

// The main chain opens notes and has a tool call of its own denied by the instance's hook. A
// second chain, made through the control API, then calls the instance's tool and the tool the
// hook watches: the first is refused as not open for that chain, the second is not seen by the
// hook. Woken by a message, the main chain reads the instance's state: one hook event, its own.
TEST_F(MessagingE2ETest, AnotherChainCannotReachAnOpenApplication) {
  auto fake = fakes::FakeModelServer::Start();
  ASSERT_TRUE(fake) << fake.error().message();
  PutNotesApplication(dir_ / "applications", "ListApplications");
  static constexpr char kNotOpen[] = "application tool notes.1.search is not open for this chain";
  // The main chain thinks alone until the second chain exists: its answers are queued.
  (*fake)->Enqueue({.text = "开", .tool_calls = {{"m1", "OpenApplication", R"({"application":"notes"})"}}});
  (*fake)->Enqueue({.text = "列", .tool_calls = {{"m2", "ListApplications", "{}"}}});
  (*fake)->Enqueue(IdleScript());
  (*fake)->EnqueueWhen(
      [](const fakes::RecordedRequest& r) {
        return FromChildChain(r) && e2e::RequestText(r).find(kNotOpen) == std::string::npos;
      },
      {.text = "用", .tool_calls = {{"c1", "CallApplicationTool",
                                     R"({"name":"notes.1.search","arguments":{"query":"milk"}})"}}});
  (*fake)->EnqueueWhen(
      [](const fakes::RecordedRequest& r) {
        return FromChildChain(r) && e2e::RequestText(r).find(kNotOpen) != std::string::npos;
      },
      {.text = "列", .tool_calls = {{"c2", "ListApplications", "{}"}}});
  (*fake)->EnqueueWhen(
      [](const fakes::RecordedRequest& r) {
        return !FromChildChain(r) && RequestMentions(r, kPerceptionText);
      },
      {.text = "看", .tool_calls = {{"m3", "CallApplicationTool", R"({"name":"notes.1.state","arguments":{}})"}}});
  (*fake)->SetDefault(IdleScript());

  std::unique_ptr<e2e::Runtime> runtime;
  ASSERT_NO_FATAL_FAILURE(StartRuntime((*fake)->BaseURL() + "/v1", &runtime));
  e2e::Output& log = runtime->log();
  // The main chain's idle think is its third request.
  ASSERT_TRUE((*fake)->WaitForRequests(3, kWait)) << log.Text();
  ASSERT_NE(e2e::RequestText((*fake)->Requests()[2]).find("denied by notes"), std::string::npos)
      << e2e::RequestText((*fake)->Requests()[2]);

  auto [status, made] = e2e::CallAPI(api_port_, "POST", "/api/chains/ensure?routing_key=e2e:other");
  ASSERT_EQ(status, 200) << made.dump() << "\n" << log.Text();
  const std::string other = made.value("chain_id", "");
  ASSERT_FALSE(other.empty()) << made.dump();
  // The second chain's third request holds the answer to its ListApplications.
  auto listed = WaitForRequest(**fake, [](const fakes::RecordedRequest& r) {
    const std::string t = e2e::RequestText(r);
    return FromChildChain(r) && t.find(kNotOpen) != std::string::npos &&
           (t.find("\\\"id\\\": \\\"notes\\\"") != std::string::npos ||
            t.find("denied by notes") != std::string::npos);
  });
  ASSERT_TRUE(listed) << log.Text();
  EXPECT_EQ(e2e::RequestText(*listed).find("denied by notes"), std::string::npos) << e2e::RequestText(*listed);

  auto ingested = e2e::Ingest(ingest_port_, R"({"text":"hi","chat_id":"c1"})");
  ASSERT_TRUE(ingested) << ingested.error().message();
  auto state = WaitForRequest(**fake, [](const fakes::RecordedRequest& r) {
    return !FromChildChain(r) && e2e::RequestText(r).find("\"events\"") != std::string::npos;
  });
  ASSERT_TRUE(state) << log.Text();
  // One event, of the main chain's own call; none of the second chain's.
  const json payload = ToolResultPayload(e2e::RequestText(*state), "m3");
  const json events = payload.value("data_summary", json::object()).value("events", json());
  ASSERT_TRUE(events.is_array()) << e2e::RequestText(*state);
  ASSERT_EQ(events.size(), 1u) << events.dump();
  auto [main_status, main_chain] = e2e::CallAPI(api_port_, "GET", "/api/chains/main");
  ASSERT_EQ(main_status, 200);
  EXPECT_EQ(events[0].value("chain_id", ""), main_chain.value("id", "?")) << events.dump();
  EXPECT_NE(events[0].value("chain_id", ""), other);
  EXPECT_EQ(events[0].value("name", ""), "tool.pre_execute");

  ExitStatus st = runtime->Stop();
  EXPECT_TRUE(st.Success()) << st.String() << "\n" << log.Text();
}

// A chain that opened an application is closed through the control API: the "chain.closed" it
// emits closes that chain's instance, and only that one.
TEST_F(MessagingE2ETest, ClosedChainClosesItsApplicationInstances) {
  auto fake = fakes::FakeModelServer::Start();
  ASSERT_TRUE(fake) << fake.error().message();
  PutNotesApplication(dir_ / "applications", "blocked_tool");
  (*fake)->Enqueue({.text = "开", .tool_calls = {{"m1", "OpenApplication", R"({"application":"notes"})"}}});
  (*fake)->Enqueue(IdleScript());
  (*fake)->EnqueueWhen([](const fakes::RecordedRequest& r) { return FromChildChain(r); },
                       {.text = "开", .tool_calls = {{"c1", "OpenApplication", R"({"application":"notes"})"}}});
  (*fake)->SetDefault(IdleScript());

  std::unique_ptr<e2e::Runtime> runtime;
  ASSERT_NO_FATAL_FAILURE(StartRuntime((*fake)->BaseURL() + "/v1", &runtime));
  e2e::Output& log = runtime->log();
  ASSERT_TRUE((*fake)->WaitForRequests(2, kWait)) << log.Text();

  auto [status, made] = e2e::CallAPI(api_port_, "POST", "/api/chains/ensure?routing_key=e2e:other");
  ASSERT_EQ(status, 200) << made.dump() << "\n" << log.Text();
  const std::string other = made.value("chain_id", "");
  ASSERT_FALSE(other.empty()) << made.dump();
  // The second chain's open answered before its next request.
  ASSERT_TRUE(WaitForRequest(**fake, [](const fakes::RecordedRequest& r) {
    return FromChildChain(r) && e2e::RequestText(r).find("notes.2") != std::string::npos;
  })) << log.Text();
  auto [listed_status, before] = e2e::CallAPI(api_port_, "GET", "/api/applications/instances");
  ASSERT_EQ(listed_status, 200);
  ASSERT_EQ(before.size(), 2u) << before.dump();

  auto [closed_status, closed] = e2e::CallAPI(api_port_, "POST", "/api/chains/" + other + "/close", "{}");
  ASSERT_EQ(closed_status, 200) << closed.dump();
  ASSERT_TRUE(log.WaitFor(
      R"("msg":"applications.instance_closed","component":"applications","instance":"notes.2",)"
      R"("reason":"owning chain closed")",
      kWait))
      << log.Text();
  // The instance's console names the reason.
  auto [logs_status, logs] = e2e::CallAPI(api_port_, "GET", "/api/applications/notes/runtime/logs?instance=notes.2");
  ASSERT_EQ(logs_status, 200) << logs.dump();
  EXPECT_NE(logs.dump().find("closing application: owning chain closed"), std::string::npos) << logs.dump();
  auto [after_status, after] = e2e::CallAPI(api_port_, "GET", "/api/applications/instances");
  ASSERT_EQ(after_status, 200);
  ASSERT_EQ(after.size(), 1u) << after.dump();
  EXPECT_EQ(after[0].value("instance_id", ""), "notes.1");
  auto [tools_status, tools] = e2e::CallAPI(api_port_, "GET", "/api/tools");
  ASSERT_EQ(tools_status, 200);
  const std::string names = tools.dump();
  EXPECT_NE(names.find("\"notes.1.search\""), std::string::npos);
  EXPECT_EQ(names.find("\"notes.2.search\""), std::string::npos);

  ExitStatus st = runtime->Stop();
  EXPECT_TRUE(st.Success()) << st.String() << "\n" << log.Text();
}

// With no model at all the brain's first think fails, and it pauses 30 s before it tries again.
// A model configured through the control API ends that pause: the model is asked while the
// pause would still run, before any message arrives; a message sent then is answered by it.
TEST_F(MessagingE2ETest, ModelConfiguredThroughTheAPIEndsTheNoModelPause) {
  auto fake = fakes::FakeModelServer::Start();
  ASSERT_TRUE(fake) << fake.error().message();
  (*fake)->SetDefault(IdleScript());
  ingest_port_ = e2e::FreePort();
  api_port_ = e2e::FreePort();
  ASSERT_NO_FATAL_FAILURE(PrepareDatabase("", "", ingest_port_, {}, /*with_model=*/false));
  auto runtime = e2e::Runtime::Start(dir_.string(), WriteBootstrap(api_port_));
  ASSERT_NE(runtime, nullptr);
  e2e::Output& log = runtime->log();
  ASSERT_TRUE(log.WaitFor("\"app.started\"", kWait)) << log.Text();
  ASSERT_TRUE(log.WaitFor("\"brain.think.error\"", kWait)) << log.Text();
  const auto failed_at = std::chrono::steady_clock::now();
  ASSERT_NE(e2e::RecordsOf(log.Text(), "brain.think.error").at(0).dump().find("no_model"),
            std::string::npos)
      << log.Text();

  auto [cst, channel] = e2e::CallAPI(
      api_port_, "POST", "/api/llm/channels",
      json({{"name", "fake"}, {"protocol", "openai"}, {"api_base", (*fake)->BaseURL() + "/v1"}}).dump());
  ASSERT_EQ(cst, 200) << channel.dump();
  auto [mst, model] = e2e::CallAPI(
      api_port_, "POST", "/api/llm/channels/" + std::to_string(channel.value("id", 0)) + "/models",
      R"({"upstream_model_id":"model-fake","model_key":"model-fake","supports_tools":true})");
  ASSERT_EQ(mst, 200) << model.dump();
  EXPECT_EQ((*fake)->RequestCount(), 0u);
  auto [rst, route] = e2e::CallAPI(
      api_port_, "PUT", "/api/llm/routes/brain_thinking",
      json({{"max_attempts", 2},
            {"candidates", {{{"target_type", "channel"},
                             {"channel_id", channel.value("id", 0)},
                             {"channel_model_id", model.value("id", 0)}}}}})
          .dump());
  ASSERT_EQ(rst, 200) << route.dump();
  // The wait ends well inside the 30 s the pause would still last.
  ASSERT_TRUE((*fake)->WaitForRequests(1, std::chrono::duration_cast<std::chrono::seconds>(
                                              failed_at + std::chrono::seconds(25) -
                                              std::chrono::steady_clock::now())))
      << "the pause did not end on the new route\n" << log.Text();

  auto ingested = e2e::Ingest(ingest_port_, R"({"text":"hi","chat_id":"c1"})");
  ASSERT_TRUE(ingested) << ingested.error().message();
  EXPECT_TRUE(WaitForRequest(**fake, [](const fakes::RecordedRequest& r) {
                return RequestMentions(r, kPerceptionText);
              }).has_value())
      << log.Text();

  ExitStatus st = runtime->Stop();
  EXPECT_TRUE(st.Success()) << st.String() << "\n" << log.Text();
}

}  // namespace
}  // namespace mavrel
