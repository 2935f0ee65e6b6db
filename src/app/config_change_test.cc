// Run-time reconfiguration on a running application: one table of setting changes, each
// applied to the live services and compared with what the services show before and after; and
// the same path through the control API's PUT /api/config/{key} over real HTTP.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "src/app/application.h"
#include "src/app/application_internal.h"
#include "src/app/processes_testing.h"
#include "src/applications/manager.h"
#include "src/base/duration.h"
#include "src/base/http_client.h"
#include "src/base/temp_dir.h"
#include "src/brain/brain.h"
#include "src/context/chain_store.h"
#include "src/config/manager.h"
#include "src/llm/call_path_testing.h"
#include "src/llm/manager.h"
#include "src/memory/memory_system.h"
#include "src/memory/reranker.h"
#include "src/models/llm.h"
#include "src/models/record.h"
#include "src/secret/cipher.h"
#include "src/plugins/runtime_plugin.h"
#include "src/plugins/manifest.h"
#include "src/plugins/manager.h"
#include "src/plugins/httpapi/plugin.h"
#include "src/db/testing.h"
#include "src/memory/vectorstore/vector_store.h"
#include "src/logging/log_capture.h"
#include "src/logging/logging.h"
#include "src/perception/message.h"
#include "src/tools/multimodal.h"
#include "src/tools/registry.h"
#include "src/tools/terminal_session.h"
#include "tests/fakes/fake_model_server.h"
#include "tests/fakes/milvus/fake_milvus_server.h"

namespace mavrel::app {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using namespace std::chrono_literals;

// Bounded polling for what a background task or a child process does.
bool WaitUntil(const std::function<bool()>& done) {
  for (int i = 0; i < 1500; ++i) {
    if (done()) return true;
    std::this_thread::sleep_for(10ms);
  }
  return done();
}

// The first log record with this message, parsed.
std::optional<json> FindRecord(logging::LogCapture& logs, std::string_view msg) {
  std::istringstream in(logs.Text());
  for (std::string line; std::getline(in, line);) {
    auto j = json::parse(line, nullptr, false);
    if (!j.is_discarded() && j.value("msg", "") == msg) return j;
  }
  return std::nullopt;
}

// An MCP server entry over the scripted server; `marker` tells its process apart.
json ScriptedServer(const std::string& id, const std::string& marker) {
  return {{"id", id},
          {"command", {"/usr/bin/python3", "-S", std::string(MAVREL_MCP_TESTDATA) + "/scripted_server.py",
                       "normal", marker}}};
}

// A running application over SQLite with a skill, and the services it built.
class RunningApp : public ::testing::Test {
 protected:
  void SetUp() override {
    logging::Configure("json", "INFO");
    boot_ = config::DefaultBootstrap();
    boot_.database_url = "mavrel.db";
    boot_.data_dir = dir_.File("data");
    boot_.log_format = "json";
    boot_.hooks_config = "";
    boot_.skills_dir = dir_.File("skills");
    boot_.plugins_dir = dir_.File("plugins");
    boot_.applications_dir = dir_.File("applications/builtin");
    boot_.user_applications_dir = dir_.File("applications/user");
    boot_.api_host = "127.0.0.1";  // no token: loopback only
    boot_.api_port = 0;
    fs::create_directories(boot_.skills_dir + "/alpha");
    std::ofstream(boot_.skills_dir + "/alpha/SKILL.md") << "---\nname: alpha\ndescription: First\n---\nAlpha body\n";

    app_ = Application::New(boot_);
    auto [ctx, cancel] = WithCancel(Context::Background());
    cancel_ = cancel;
    runner_ = std::thread([this, c = ctx] { result_ = app_->Run(c); });
    ASSERT_TRUE(WaitUntil([&] { return FindRecord(logs_, "app.started").has_value(); }));
    // The control API listens in the background once start-up is done.
    ASSERT_TRUE(WaitUntil([&] { return FindRecord(logs_, "api.listen").has_value(); }));
    core_ = &internal::CoreOf(*app_);
    brain_ = core_->live_brain.load();
    ASSERT_NE(brain_, nullptr);
    main_id_ = core_->main_chain.id;
  }

  void TearDown() override {
    cancel_();
    if (runner_.joinable()) runner_.join();
    EXPECT_TRUE(result_.has_value()) << result_.error().message();
  }

  config::Manager& Cfg() { return *core_->config; }
  tools::TerminalSessionTool* Terminal() {
    return dynamic_cast<tools::TerminalSessionTool*>(core_->tools->Get("terminal").get());
  }
  std::vector<std::string> MCPTools() {
    std::vector<std::string> out;
    for (const auto& [def, enabled] : core_->tools->ListAll()) {
      if (def.name.starts_with("mcp_")) out.push_back(def.name);
    }
    return out;
  }

  // What the services show of the settings this table changes.
  json State() {
    auto main = brain_->ChainState(main_id_);
    json skills = json::array();
    for (const auto& [name, body] : main->ActiveSkills()) skills.push_back(name);
    auto* multimodal =
        dynamic_cast<tools::MultimodalAnalyzeTool*>(core_->tools->Get("multimodal_analyze").get());
    applications::RuntimeConfig rc = core_->applications->CurrentRuntimeConfig();
    auto* vectors = dynamic_cast<const vectorstore::BackendDescriptor*>(core_->memory->Backends()->Vec.get());
    return {
        {"brain_running", brain_->IsRunning()},
        {"modules",
         {{"maintenance", brain_->ModuleEnabled("maintenance")},
          {"episodic_learning", brain_->ModuleEnabled("episodic_learning")},
          {"cognition_learning", brain_->ModuleEnabled("cognition_learning")}}},
        {"main_idle", main->IsIdle() ? json(main->IdleReason()) : json(false)},
        {"disabled", core_->tools->DisabledNames()},
        {"terminal_quick_wait_ms",
         std::chrono::duration_cast<std::chrono::milliseconds>(Terminal()->Config().quick_wait).count()},
        {"multimodal_purpose", multimodal != nullptr ? multimodal->purpose() : ""},
        {"mcp_tools", MCPTools()},
        {"applications",
         {{"enabled", core_->applications->IsEnabled()},
          {"open_timeout_s", std::chrono::duration_cast<std::chrono::seconds>(rc.open_timeout).count()}}},
        {"main_skills", skills},
        {"event_bus_backend", Cfg().GetString(Context::Background(), "spine.event_bus_backend", "")},
        {"memory_vectors", vectors != nullptr ? vectors->BackendName() : ""},
    };
  }

  std::map<std::string, std::chrono::nanoseconds> Loops() { return brain_->TEST_BackgroundLoops(); }

  TempDir dir_;
  config::Bootstrap boot_;
  logging::LogCapture logs_;
  std::unique_ptr<Application> app_;
  CancelFunc cancel_;
  std::thread runner_;
  Status result_;
  internal::AppCore* core_ = nullptr;
  brain::Brain* brain_ = nullptr;
  std::string main_id_;
};

// Every row of the change table on the running services, in the table's order. Each case
// stores a value, applies its key and expects the services to show exactly `changes` on top
// of what they showed before.
TEST_F(RunningApp, EveryRowReachesTheOneServiceItConcerns) {
  const Context ctx = Context::Background();
  // The fake model service, with one route per multimodal purpose under test.
  auto fake = fakes::FakeModelServer::Start();
  ASSERT_TRUE(fake);
  auto milvus = fakes::FakeMilvusServer::Start();
  ASSERT_TRUE(milvus);
  {
    llm::testing::Seeder seed(core_->db.get());
    const int64_t channel = seed.Channel("fake", "openai", (*fake)->BaseURL() + "/v1");
    seed.Candidate(seed.Route("vision_a"), 0, channel, seed.Model(channel, "model-a"));
    seed.Candidate(seed.Route("vision_b"), 0, channel, seed.Model(channel, "model-b"));
    ASSERT_FALSE(seed.error().has_value());
    ASSERT_TRUE(core_->llm->ReloadRoutingSnapshot(ctx));
  }
  const std::string picture = dir_.File("pixel.png");
  std::ofstream(picture) << "\x89PNG\r\n\x1a\nfake";
  auto model_seen = [&] {
    tools::Args args = {{"prompt", "What is in this file?"}, {"media", {{"file_path", picture}}}};
    auto out = core_->tools->Execute(ctx, "multimodal_analyze", args, {});
    EXPECT_TRUE(out.result && out.result->success) << (out.result ? out.result->error : "");
    // The brain may call the same service meanwhile: the tool's call is the one with its prompt.
    std::string model;
    for (const auto& r : (*fake)->Requests()) {
      if (r.body.find("What is in this file?") != std::string::npos) model = r.json.value("model", "");
    }
    return model;
  };

  const std::string marker = "reconf-mcp-" + std::to_string(::getpid());
  const std::string servers = json::array({ScriptedServer("scripted", marker)}).dump();
  const json mcp_tools = json::array({"mcp_scripted_decide", "mcp_scripted_echo"});
  std::string session_id;
  applications::Manager* manager = core_->applications.get();

  struct Case {
    std::string name;
    std::string key;
    json value;
    json changes;                     // merged onto the state before
    std::string error;                // "" when the change applies
    std::function<void()> before;     // optional
    std::function<void()> after;      // optional
  };
  const Case cases[] = {
      // Module switches.
      {"maintenance on", "brain.maintenance_enabled", true, {{"modules", {{"maintenance", true}}}}, ""},
      {"episodic learning on", "memory.periodic_learning.episodic_enabled", true,
       {{"modules", {{"episodic_learning", true}}}}, ""},
      {"cognition learning off", "memory.periodic_learning.cognition_enabled", false,
       {{"modules", {{"cognition_learning", false}}}}, "",
       [&] { ASSERT_TRUE(brain_->SetModule("cognition_learning", true)); }},
      // The brain's run.
      {"brain off", "brain.enabled", false, {{"brain_running", false}}, ""},
      {"brain on again", "brain.enabled", true, {{"brain_running", true}}, ""},
      // A new run reads the module flags from the settings again: the restart is seen in the
      // flag switched behind the settings' back.
      {"brain on while running restarts it", "brain.enabled", true, {{"modules", {{"maintenance", true}}}}, "",
       [&] {
         ASSERT_TRUE(brain_->IsRunning());
         ASSERT_TRUE(brain_->SetModule("maintenance", false));
       }},
      // Pause keeps the idle main chain idle through a new perception; resume wakes it.
      {"pause", "brain.main_paused", true, json::object(), "",
       [&] { ASSERT_TRUE(brain_->SetIdleMode(ctx, main_id_, true, "resting", 0s)); },
       [&] {
         perception::IncomingMessage msg;
         msg.platform = "test";
         ASSERT_TRUE(brain_->IngestPerception(ctx, msg));
         EXPECT_TRUE(brain_->ChainState(main_id_)->IsIdle());
         // Answered, so that a later start of the brain finds nothing to take up again.
         auto noted = core_->chains->AppendNode(
             ctx, {.chain_id = main_id_, .node_type = "thinking", .role = "assistant", .content = {{"text", "noted"}}});
         ASSERT_TRUE(noted) << noted.error().message();
       }},
      {"resume", "brain.main_paused", false, {{"main_idle", false}}, ""},
      {"idle states", "brain.idle_chain_states",
       json{{main_id_, {{"enabled", true}, {"reason", "from settings"}}}}, {{"main_idle", "from settings"}}, ""},
      // Loop intervals: the running loop of that one module is started again.
      {"maintenance interval", "brain.maintenance_interval_seconds", 123, json::object(), "",
       [&] { ASSERT_TRUE(WaitUntil([&] { return Loops().size() == 3; })); },
       [&] { EXPECT_EQ(Loops()["maintenance"], 123s); }},
      {"cognition interval", "memory.periodic_learning.cognition_interval_seconds", 7, json::object(), "",
       nullptr,
       [&] {
         EXPECT_EQ(Loops()["cognition_learning"], 7s);
         EXPECT_EQ(Loops()["maintenance"], 123s);
       }},
      // Disabled tools: blanks trimmed, empty items dropped.
      {"disabled tools", "tools.disabled_tools", " read_file , ,search,", {{"disabled", json::array({"read_file", "search"})}}, ""},
      {"no disabled tools", "tools.disabled_tools", "", {{"disabled", json::array()}}, ""},
      // A terminal setting reaches the same tool; its running session goes on.
      {"terminal", "tools.terminal.quick_wait_seconds", 0.3, {{"terminal_quick_wait_ms", 300}}, "",
       [&] {
         auto started = Terminal()->Execute(ctx, {{"action", "start"}, {"command", "sleep 6021"}}, {});
         ASSERT_TRUE(started.result && started.result->success);
         session_id = started.result->data["session_id"].get<std::string>();
       },
       [&] {
         auto status = Terminal()->Execute(ctx, {{"action", "status"}, {"session_id", session_id}}, {});
         ASSERT_TRUE(status.result);
         EXPECT_EQ(status.result->data["status"]["running"], true);
       }},
      // The multimodal tool is built anew; the model service sees the purpose's model.
      {"multimodal purpose", "tools.multimodal.purpose", "vision_a", {{"multimodal_purpose", "vision_a"}}, "",
       nullptr, [&] { EXPECT_EQ(model_seen(), "model-a"); }},
      {"another multimodal purpose", "tools.multimodal.purpose", "vision_b", {{"multimodal_purpose", "vision_b"}},
       "", nullptr, [&] { EXPECT_EQ(model_seen(), "model-b"); }},
      {"empty multimodal purpose", "tools.multimodal.purpose", "", {{"multimodal_purpose", "tool_multimodal"}}, ""},
      // MCP servers added, switched off and on, removed.
      {"mcp server added", "mcp.servers_json", servers, {{"mcp_tools", mcp_tools}}, "", nullptr,
       [&] {
         tools::Args args = {{"text", "hi"}};
         auto out = core_->tools->Execute(ctx, "mcp_scripted_echo", args, {});
         ASSERT_TRUE(out.result);
         EXPECT_EQ(out.result->output, "{\"text\": \"hi\"}");
       }},
      {"mcp off", "mcp.enabled", false, {{"mcp_tools", json::array()}}, "", nullptr,
       [&] { EXPECT_TRUE(WaitUntil([&] { return !testing::ProcessWithArgRuns(marker); })); }},
      {"mcp on", "mcp.enabled", true, {{"mcp_tools", mcp_tools}}, ""},
      // A lower cap on a server's tools restarts the servers under it and names the one past it.
      {"a tool cap below a server's list", "mcp.max_tools_per_server", 1,
       {{"mcp_tools", json::array({"mcp_scripted_echo"})}},
       "scripted tools/list: 2 tools, more than the 1 a server may register (mcp.max_tools_per_server); "
       "the first 1 are registered"},
      {"the cap raised again", "mcp.max_tools_per_server", 10000, {{"mcp_tools", mcp_tools}}, ""},
      // A server that never answers its handshake fails the change within the handshake limit,
      // named; the sound one still starts.
      {"a silent server fails the change by name", "mcp.servers_json",
       json::array({ScriptedServer("scripted", marker),
                    {{"id", "mute"},
                     {"command", {"/usr/bin/python3", "-S",
                                  std::string(MAVREL_MCP_TESTDATA) + "/scripted_server.py", "silent_init"}}}})
           .dump(),
       json::object(), "mute initialize: context deadline exceeded",
       [&] { ASSERT_TRUE(Cfg().Set(ctx, "mcp.handshake_timeout_seconds", 1, "test")); }},
      {"a bad server list keeps the servers", "mcp.servers_json", "{\"servers\": 5}", json::object(),
       "mcp servers: not an array of servers"},
      {"a broken server list is not quoted back", "mcp.servers_json",
       "[{\"id\": \"x\", \"env\": {\"KEY\": \"sk-secret-123\" x}}]", json::object(),
       "parse json: parse error at line 1, column 45: syntax error while parsing object - invalid literal; "
       "expected '}'"},
      {"mcp server removed", "mcp.servers_json", "[]", {{"mcp_tools", json::array()}}, "", nullptr,
       [&] { EXPECT_TRUE(WaitUntil([&] { return !testing::ProcessWithArgRuns(marker); })); }},
      // The application manager is switched, not rebuilt.
      {"applications off", "applications.enabled", false, {{"applications", {{"enabled", false}}}}, "", nullptr,
       [&] {
         EXPECT_EQ(core_->applications.get(), manager);
         EXPECT_TRUE(manager->ListAll().empty());
       }},
      {"applications on", "applications.enabled", true, {{"applications", {{"enabled", true}}}}, ""},
      {"application open time-out", "applications.open_timeout_seconds", 7,
       {{"applications", {{"open_timeout_s", 7}}}}, ""},
      // Application search and memory on the vector database, and back.
      {"application search on the vector database", "applications.search.backend", "milvus", json::object(),
       "", [&] { ASSERT_TRUE(Cfg().Set(ctx, "memory.milvus.uri", (*milvus)->base_url(), "test")); },
       [&] { EXPECT_TRUE((*milvus)->HasCollection(vectorstore::kApplicationsCollection)); }},
      {"application search without an address is the built-in one", "applications.search.backend", "milvus",
       json::object(), "",
       [&] {
         ASSERT_TRUE(Cfg().Set(ctx, "memory.milvus.uri", "", "test"));
         (*milvus)->ClearRequests();
       },
       [&] { EXPECT_TRUE((*milvus)->Requests().empty()); }},
      {"memory on the vector database", "vector_store.backend", "milvus", {{"memory_vectors", "milvus"}}, "",
       [&] { ASSERT_TRUE(Cfg().Set(ctx, "memory.milvus.uri", (*milvus)->base_url(), "test")); },
       [&] {
         EXPECT_TRUE((*milvus)->HasCollection("mavrel_episodic_memory"));
         EXPECT_TRUE(brain_->IsRunning());
       }},
      {"memory in-process again", "vector_store.backend", "in-process", {{"memory_vectors", "in-process"}}, ""},
      // The spine only has its in-process back ends while running.
      {"event bus back end", "spine.event_bus_backend", "redis", json::object(),
       "spine.event_bus_backend only supports in-process at runtime", nullptr,
       [&] { EXPECT_EQ(Cfg().GetExplicitOK(ctx, "spine.event_bus_backend"), json("in-process")); }},
      {"node cache in-process", "spine.node_cache_backend", " in-process ", json::object(), ""},
      {"another spine key", "spine.something_else", "redis", json::object(), ""},
      // Active skills: the persisted ones replace every chain's.
      {"active skills", "skill.active_chain_skills", json{{main_id_, json::array({"alpha"})}}, {{"main_skills", json::array({"alpha"})}}, "",
       [&] { brain_->ChainState(main_id_)->SetActiveSkill("zeta", "Zeta body"); }},
      // Unknown keys change nothing.
      {"unknown brain key", "brain.no_such_switch", true, json::object(), ""},
      {"unknown key", "nothing.here", 1, json::object(), ""},
      // Once shutdown has begun nothing is applied.
      {"shutting down", "tools.disabled_tools", "terminal", json::object(), "runtime is shutting down",
       [&] { internal::BeginShutdown(*core_); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.before) c.before();
    if (::testing::Test::HasFatalFailure()) return;
    json want = State();
    want.merge_patch(c.changes);
    ASSERT_TRUE(Cfg().Set(ctx, c.key, c.value, "test"));
    Status st = app_->ApplyConfigChange(ctx, c.key);
    EXPECT_EQ(st ? "" : st.error().message(), c.error);
    EXPECT_EQ(State(), want);
    if (c.after) c.after();
  }
}

// An MCP server whose one tool answers only once the gate file exists; it notes the call.
constexpr char kGatedToolServer[] = R"(import json, os, sys, time
gate, called = sys.argv[1], sys.argv[2]
while True:
    line = sys.stdin.readline()
    if not line:
        break
    req = json.loads(line)
    if "id" not in req:
        continue
    method = req.get("method")
    if method == "initialize":
        result = {"protocolVersion": "2025-06-18", "capabilities": {"tools": {}},
                  "serverInfo": {"name": "gated", "version": "1"}}
    elif method == "tools/list":
        result = {"tools": [{"name": "wait", "inputSchema": {"type": "object"}}]}
    else:
        open(called, "w").close()
        while not os.path.exists(gate):
            time.sleep(0.02)
        result = {"content": [{"type": "text", "text": "done"}]}
    print(json.dumps({"jsonrpc": "2.0", "id": req["id"], "result": result}), flush=True)
)";

// Servers replaced while a call runs on them: the call finishes there, then they go.
TEST_F(RunningApp, ACallUnderWayFinishesOnTheReplacedMCPServer) {
  const Context ctx = Context::Background();
  const std::string script = dir_.File("gated_server.py");
  const std::string gate = dir_.File("gate");
  const std::string called = dir_.File("called");
  const std::string marker = "reconf-gated-" + std::to_string(::getpid());
  std::ofstream(script) << kGatedToolServer;
  const json list = json::array(
      {{{"id", "gated"}, {"command", {"/usr/bin/python3", "-S", script, gate, called, marker}}}});
  ASSERT_TRUE(Cfg().Set(ctx, "mcp.servers_json", list.dump(), "test"));
  ASSERT_TRUE(app_->ApplyConfigChange(ctx, "mcp.servers_json"));
  ASSERT_NE(core_->tools->Get("mcp_gated_wait"), nullptr);

  tools::Tool::Outcome out;
  std::thread call([&] {
    tools::Args args = json::object();
    out = core_->tools->Execute(ctx, "mcp_gated_wait", args, {});
  });
  EXPECT_TRUE(WaitUntil([&] { return fs::exists(called); }));
  EXPECT_TRUE(Cfg().Set(ctx, "mcp.servers_json", "[]", "test"));
  EXPECT_TRUE(app_->ApplyConfigChange(ctx, "mcp.servers_json"));
  EXPECT_EQ(core_->tools->Get("mcp_gated_wait"), nullptr);
  EXPECT_TRUE(testing::ProcessWithArgRuns(marker)) << "the server went while its call ran";
  std::ofstream(gate) << "open";
  call.join();
  ASSERT_TRUE(out.result);
  EXPECT_TRUE(out.result->success) << out.result->error;
  EXPECT_EQ(out.result->output, "done");
  EXPECT_TRUE(WaitUntil([&] { return !testing::ProcessWithArgRuns(marker); }));
}

TEST(ConfigChangeWithoutServicesTest, NothingToApplyIsNoError) {
  internal::AppCore core(config::DefaultBootstrap());
  for (const char* key : {"brain.enabled", "mcp.servers_json", "spine.event_bus_backend", "x"}) {
    EXPECT_TRUE(internal::ApplyConfigChange(core, Context::Background(), key)) << key;
  }
}

// The settings route: PUT /api/config/{key} over HTTP to the running application.
class SettingsRoute : public RunningApp {
 protected:
  void SetUp() override {
    RunningApp::SetUp();
    if (HasFatalFailure()) return;
    auto listen = FindRecord(logs_, "api.listen");
    ASSERT_TRUE(listen);
    base_ = "http://" + listen->value("addr", "") + "/api/config/";
    auto client = HttpClient::New({.total_timeout = 60s});
    ASSERT_TRUE(client);
    client_ = std::move(*client);
  }

  HttpResponse Put(const std::string& key, const json& value) {
    auto r = client_->Do(Context::Background(),
                         {.method = "PUT",
                          .url = base_ + key,
                          .headers = {{"Content-Type", "application/json"}},
                          .body = json{{"value", value}}.dump()});
    EXPECT_TRUE(r) << r.error().message();
    return r ? *r : HttpResponse{};
  }
  json Get(const std::string& key) {
    auto r = client_->Do(Context::Background(), {.url = base_ + key});
    EXPECT_TRUE(r && r->status == 200);
    return r ? json::parse(r->body, nullptr, false).value(key, json()) : json();
  }

  std::string base_;
  std::unique_ptr<HttpClient> client_;
};

TEST_F(SettingsRoute, AppliesAtOnceRollsBackAFailureAndSerialisesChanges) {
  // Applied before the answer comes.
  HttpResponse r = Put("tools.disabled_tools", "fetch, search");
  EXPECT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(core_->tools->DisabledNames(), (std::vector<std::string>{"fetch", "search"}));

  // A failing apply: the previous value is stored again and applied once more, which here
  // starts the previous servers on a fresh adapter.
  const std::string marker = "reconf-put-" + std::to_string(::getpid());
  const std::string good = json::array({ScriptedServer("one", marker)}).dump();
  r = Put("mcp.servers_json", good);
  ASSERT_EQ(r.status, 200) << r.body;
  std::shared_ptr<mcpadapter::Adapter> first = internal::CurrentMCPAdapter(*core_);
  ASSERT_NE(first, nullptr);
  // A list that does not read is refused before anything is stored or stopped.
  r = Put("mcp.servers_json", "{\"servers\": 5}");
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(json::parse(r.body, nullptr, false),
            (json{{"error", "mcp.servers_json: mcp servers: not an array of servers"}}));
  EXPECT_EQ(Get("mcp.servers_json"), good);
  EXPECT_EQ(internal::CurrentMCPAdapter(*core_), first);
  // One whose server ends before its handshake is refused, with the server's reason.
  r = Put("mcp.servers_json", R"([{"id":"gone","command":["/bin/false"]}])");
  EXPECT_EQ(r.status, 400);
  EXPECT_NE(json::parse(r.body, nullptr, false).value("error", "").find("gone"), std::string::npos)
      << r.body;
  EXPECT_EQ(Get("mcp.servers_json"), good);
  std::shared_ptr<mcpadapter::Adapter> again = internal::CurrentMCPAdapter(*core_);
  EXPECT_NE(again, nullptr);
  EXPECT_NE(again, first);
  EXPECT_NE(core_->tools->Get("mcp_one_echo"), nullptr);
  first.reset();
  again.reset();

  // Two changes at once. The first one's server waits at a gate inside its start, so its
  // change holds the runtime lock; the second is sent once the first has begun, and released
  // only when the second has stored its value. Each server notes when it starts.
  const std::string order = dir_.File("order.txt");
  const std::string gate = dir_.File("gate");
  auto gated = [&](const std::string& id) {
    const std::string script = "echo " + id + "-start >> '" + order + "'; while [ ! -e '" + gate +
                               "' ]; do /bin/sleep 0.02; done; echo " + id + "-released >> '" + order +
                               "'; exec /usr/bin/python3 -S '" + MAVREL_MCP_TESTDATA +
                               "/scripted_server.py' normal";
    return json::array({{{"id", id}, {"command", {"/bin/sh", "-c", script, marker + id}}}}).dump();
  };
  const std::string list_a = gated("a");
  const std::string list_b = gated("b");
  auto file_text = [](const std::string& path) {
    std::ifstream in(path);
    return std::string(std::istreambuf_iterator<char>(in), {});
  };
  HttpResponse ra, rb;
  std::thread ta([&] { ra = Put("mcp.servers_json", list_a); });
  ASSERT_TRUE(WaitUntil([&] { return file_text(order) == "a-start\n"; }));
  std::thread tb([&] { rb = Put("mcp.servers_json", list_b); });
  EXPECT_TRUE(WaitUntil([&] {
    return Cfg().GetExplicitOK(Context::Background(), "mcp.servers_json") == json(list_b);
  }));
  std::ofstream(gate) << "open";
  ta.join();
  tb.join();
  EXPECT_EQ(ra.status, 200) << ra.body;
  EXPECT_EQ(rb.status, 200) << rb.body;
  // The second change began only after the first had finished.
  EXPECT_EQ(file_text(order), "a-start\na-released\nb-start\nb-released\n");
  EXPECT_NE(core_->tools->Get("mcp_b_echo"), nullptr);
  EXPECT_EQ(core_->tools->Get("mcp_a_echo"), nullptr);
}

// Seconds past the longest wait are refused where 0 has no "never" meaning, and mean "never"
// where it has; a value written around the route is held at the longest wait.
TEST_F(SettingsRoute, SecondsPastTheLongestWait) {
  struct Case {
    std::string key;
    double value;
    int status;
  };
  const Case cases[] = {
      {"tools.terminal.default_timeout_seconds", 1e10, 400},
      {"tools.terminal.session_ttl_seconds", -1e10, 400},
      {"applications.open_timeout_seconds", 1e10, 400},
      {"skill.injection_timeout_seconds", 1e12, 400},
      // The model time limits take any non-negative number; past the clock's range is no limit.
      {"brain.llm_total_timeout_seconds", 1e10, 200},
      {"tools.terminal.default_timeout_seconds", 3600, 200},
      {"applications.instance_idle_ttl_seconds", 1e10, 200},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.key + " " + std::to_string(c.value));
    HttpResponse r = Put(c.key, c.value);
    EXPECT_EQ(r.status, c.status) << r.body;
  }
  EXPECT_EQ(internal::ApplicationRuntimeConfig(Context::Background(), Cfg()).instance_ttl, 0ns);

  ASSERT_TRUE(Cfg().Set(Context::Background(), "tools.terminal.default_timeout_seconds", 1e10, "test"));
  EXPECT_EQ(internal::TerminalConfig(Context::Background(), Cfg()).default_timeout, kForever);
}

// A good value of each family, saved through the route, takes effect in the component that
// reads it before the answer comes; a value that component could not use is refused naming
// the key and leaves it as it was.
TEST_F(SettingsRoute, AGoodValueOfEachFamilyTakesEffectWhereItIsRead) {
  const Context ctx = Context::Background();
  struct Row {
    std::string key;
    json good, bad;
    std::function<bool()> took;
  };
  auto call_rows = [&] {
    int64_t n = -1;
    EXPECT_TRUE(core_->db->With([&](soci::session& s) -> Status {
      MAVREL_ASSIGN_OR_RETURN(n, models::Count<models::LLMCallLog>(s));
      return OK();
    }));
    return n;
  };
  const Row rows[] = {
      {"brain.timezone", "Asia/Tokyo", "UTC+8",
       [&] {
         return brain_->TEST_CurrentTimeContext(ctx).find("Asia/Tokyo (UTC+09:00)") !=
                std::string::npos;
       }},
      {"tools.terminal.default_max_output_bytes", 4096, -1,
       [&] { return Terminal() != nullptr && Terminal()->Config().max_output_bytes == 4096; }},
      {"tools.disabled_tools", "terminal", "terminl",
       [&] { return !core_->tools->IsEnabled("terminal"); }},
      {"applications.instance_idle_ttl_seconds", 60, "soon",
       [&] { return core_->applications->CurrentRuntimeConfig().instance_ttl == 60s; }},
      {"mcp.enabled", false, 0, [&] { return internal::CurrentMCPAdapter(*core_) == nullptr; }},
      {"memory.reranker.timeout_seconds", 30, 1e308,
       [&] {
         return memory::MemoryRerankerLLM(&Cfg()).LiveSettings(ctx).timeout ==
                std::chrono::seconds(30);
       }},
      {"llm.logging.max_rows", 1, 1e308,
       [&] {
         EXPECT_TRUE(core_->db->With([&](soci::session& s) -> Status {
           for (int i = 0; i < 3; ++i) {
             models::LLMCallLog row;
             row.purpose = "brain_thinking";
             row.outcome = "success";
             MAVREL_RETURN_IF_ERROR(models::Insert(s, row));
           }
           return OK();
         }));
         EXPECT_TRUE(core_->llm->call_log().Prune(ctx));
         return call_rows() == 1;
       }},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.key);
    HttpResponse refused = Put(row.key, row.bad);
    EXPECT_EQ(refused.status, 400) << refused.body;
    EXPECT_NE(refused.body.find(row.key), std::string::npos) << refused.body;
    EXPECT_FALSE(Cfg().GetExplicitOK(ctx, row.key));
    HttpResponse r = Put(row.key, row.good);
    ASSERT_EQ(r.status, 200) << r.body;
    EXPECT_TRUE(row.took());
  }
}

// The longest retention the route takes keeps the whole call log, and one longer than the clock
// can count back is refused naming the key; written by hand, it still keeps the log.
TEST_F(SettingsRoute, HugeCallLogRetentionKeepsTheLog) {
  ASSERT_TRUE(core_->db->With([&](soci::session& s) -> Status {
    models::LLMCallLog row;
    row.purpose = "brain_thinking";
    row.outcome = "success";
    row.created_at = std::chrono::system_clock::now() - std::chrono::hours(24 * 30);
    return models::Insert(s, row);
  }));
  HttpResponse refused = Put("llm.logging.retention_days", 200000);
  EXPECT_EQ(refused.status, 400) << refused.body;
  EXPECT_NE(refused.body.find("llm.logging.retention_days"), std::string::npos) << refused.body;
  auto rows = [&] {
    int64_t n = 0;
    EXPECT_TRUE(core_->db->With([&](soci::session& s) -> Status {
      MAVREL_ASSIGN_OR_RETURN(n, models::Count<models::LLMCallLog>(s));
      return OK();
    }));
    return n;
  };
  HttpResponse r = Put("llm.logging.retention_days", 36500);
  ASSERT_EQ(r.status, 200) << r.body;
  ASSERT_TRUE(core_->llm->call_log().Prune(Context::Background()));
  EXPECT_EQ(rows(), 1);
  ASSERT_TRUE(Cfg().Set(Context::Background(), "llm.logging.retention_days", 200000, "test"));
  ASSERT_TRUE(core_->llm->call_log().Prune(Context::Background()));
  EXPECT_EQ(rows(), 1);
}

// A plug-in's manifest over a plug-in that serves nothing.
class QuietRuntimePlugin final : public plugins::RuntimePlugin {
 public:
  explicit QuietRuntimePlugin(json manifest) : manifest_(std::move(manifest)) {}
  json Manifest() const override { return manifest_; }
  void SetRuntimeConfig(const json&) override {}
  Status Start(const Context&) override { return OK(); }
  Status Stop(const Context&) override { return OK(); }

 private:
  json manifest_;
};

// Rows an earlier version stored under "http_api." were never read. At start the ones the
// plug-in's schema takes, for a setting its configuration holds at the default, move into that
// configuration (the token sealed there like every plug-in secret); one the plug-in's own route
// set stays as it ran, and so does a value its schema refuses.
TEST(MoveStoredPluginSettingsTest, UnreadRowsMoveIntoThePluginsConfiguration) {
  const Context ctx = Context::Background();
  auto database = db::testing::OpenTemp(db::Engine::kSQLite);
  ASSERT_NE(database, nullptr);
  auto cipher = secret::Cipher::FromKey(std::string(32, 'k'));
  ASSERT_TRUE(cipher);
  auto cfg = config::Manager::New(database.get(), cipher->get());
  ASSERT_TRUE(cfg->RegisterAllDefaults(ctx, "/r"));
  auto pm = plugins::Manager::New({.database = database.get(), .cipher = cipher->get()});
  QuietRuntimePlugin http(plugins::httpapi::Manifest());
  ASSERT_TRUE(pm->RegisterRuntimePlugin(&http));
  ASSERT_TRUE(pm->UpdateConfig(ctx, "http-api", {{"ingest_path", "/mine"}}));
  for (const auto& [key, value] :
       std::vector<std::pair<std::string, json>>{{"http_api.auth_token", "legacy-token"},
                                                 {"http_api.listen_port", 23105},
                                                 {"http_api.ingest_path", "/legacy"},
                                                 {"http_api.outbound_webhook_url", "not a url"},
                                                 {"http_api.no_such_setting", 1}}) {
    // The earlier settings route sealed a plug-in's secret in its row.
    ASSERT_TRUE(key == "http_api.auth_token" ? cfg->SetSealed(ctx, key, value, "api")
                                             : cfg->Set(ctx, key, value, "api"));
  }
  internal::MoveStoredPluginSettings(ctx, *cfg, *pm, logging::Component("test"));

  auto state = pm->State(ctx, "http-api");
  ASSERT_TRUE(state);
  EXPECT_EQ(state->config.find("legacy-token"), std::string::npos) << "sealed at rest";
  const std::vector<std::string> secrets = pm->SecretValues(ctx);
  EXPECT_NE(std::find(secrets.begin(), secrets.end(), "legacy-token"), secrets.end())
      << "the token itself, opened";
  auto shown = pm->Config(ctx, "http-api");
  ASSERT_TRUE(shown);
  EXPECT_EQ((*shown)["config"]["listen_port"], 23105);
  EXPECT_EQ((*shown)["config"]["auth_token"], std::string(plugins::kSecretMask));
  EXPECT_EQ((*shown)["config"]["ingest_path"], "/mine");
  EXPECT_EQ((*shown)["config"]["outbound_webhook_url"], "");
  EXPECT_FALSE(cfg->GetExplicitOK(ctx, "http_api.auth_token"));
  EXPECT_FALSE(cfg->GetExplicitOK(ctx, "http_api.listen_port"));
  EXPECT_TRUE(cfg->GetExplicitOK(ctx, "http_api.ingest_path"));
  EXPECT_TRUE(cfg->GetExplicitOK(ctx, "http_api.outbound_webhook_url"));
  EXPECT_TRUE(cfg->GetExplicitOK(ctx, "http_api.no_such_setting"));
  (void)pm->Shutdown(ctx);
}

}  // namespace
}  // namespace mavrel::app
