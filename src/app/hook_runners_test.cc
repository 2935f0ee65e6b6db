// The hook runners as the "config" phase installs them, with a real hooks file, the real
// gateway over the fake model server and a scripted MCP server; and the application's MCP
// server list, start, reload and stop.
#include <signal.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "src/app/adapters.h"
#include "src/app/application_internal.h"
#include "src/base/process_testing.h"
#include "src/base/temp_dir.h"
#include "src/config/manager.h"
#include "src/db/database.h"
#include "src/hook/dispatcher.h"
#include "src/lifecycle/lifecycle.h"
#include "src/llm/call_path_testing.h"
#include "src/llm/manager.h"
#include "src/mcpadapter/test_support.h"
#include "src/plugins/manager.h"
#include "src/tools/registry.h"
#include "tests/fakes/fake_model_server.h"

namespace mavrel::app::internal {
namespace {

namespace fs = std::filesystem;
using mcpadapter::ServerConfig;
using mcpadapter::testing::ScriptedServer;

// A separate copy on purpose: comparing with the runner's own constant would let an accidental
// change of the prompt pass.
constexpr char kSystemText[] =
    "You are a Mavrel hook decision agent. Return only JSON with fields decision, reason, modify, "
    "metadata. Valid decision values: allow, deny, modify, defer, abort.";

// A tool that only answers "ran".
class Probe : public tools::Tool {
 public:
  explicit Probe(std::string name) : name_(std::move(name)) {}
  // The source is not "mcp", so MCPTools leaves probes out of its list.
  tools::ToolDefinition Definition() const override { return {.name = name_, .source = "in-process"}; }
  Outcome Execute(const Context&, const tools::Args&, const tools::ToolContext&) override {
    return {.result = tools::Succeeded("ran"), .error = {}};
  }

 private:
  std::string name_;
};

// Writes only id, command and env. Other fields of a ServerConfig, such as workdir, do not reach
// the setting.
std::string ServersJSON(const std::vector<mcpadapter::ServerConfig>& servers) {
  nlohmann::json list = nlohmann::json::array();
  for (const auto& s : servers) {
    list.push_back({{"id", s.id}, {"command", s.command}, {"env", s.env}});
  }
  return list.dump();
}

// The core phases of the application up to "config", with a hooks file; the gateway, the
// registry and the plug-in manager built the way their phases build them.
class CoreFixture : public ::testing::Test {
 protected:
  // Must run before the other helpers, which use app_. A failed ASSERT in here ends only this
  // helper and not the test that called it.
  void Start(const std::string& hooks_yaml) {
    config::Bootstrap boot = config::DefaultBootstrap();
    boot.database_url = "mavrel.db";
    boot.data_dir = dir_.File("data");
    boot.plugins_dir = dir_.File("plugins");
    boot.skills_dir = dir_.File("skills");
    boot.hooks_config = dir_.File("hooks.yaml");
    fs::create_directories(boot.plugins_dir);
    // The temporary stream is closed at the end of this statement, so the file is complete on disk
    // before Startup runs the phases that read it.
    std::ofstream(boot.hooks_config) << hooks_yaml;
    app_ = std::make_unique<AppCore>(boot);
    std::tie(run_ctx_, cancel_) = WithCancel(Context::Background());
    app_->run_ctx = run_ctx_;
    RegisterCorePhases(*app_, lm_);
    ASSERT_TRUE(lm_.Startup(ctx_));
    // Reached only when Startup succeeded, so TearDown shuts the phases down only then.
    started_ = true;
    app_->tools = std::make_unique<tools::Registry>();
    // Ties the registry to the loaded hooks. Without this, Refusal would run its probe without
    // asking any hook.
    app_->tools->SetHooks(tools::HooksFromDispatcher(app_->hooks.get()));
  }

  // Needs the database and config that Start brings up. Tests that leave this call out run with no
  // gateway, which is the case where agent hooks allow.
  void StartGateway() {
    auto f = fakes::FakeModelServer::Start();
    ASSERT_TRUE(f);
    fake_ = std::move(*f);
    llm::testing::Seeder seed(app_->db.get());
    const int64_t channel = seed.Channel("fake", "openai", fake_->BaseURL() + "/v1");
    // Nothing is expected to listen on this loopback port, so a call routed here fails without
    // leaving the machine.
    const int64_t dead = seed.Channel("dead", "openai", "http://127.0.0.1:1/v1");
    // Each route leads to a model name of its own, so the model in a recorded request shows which
    // purpose the hook used: "hook_check" gives "model-check".
    seed.Candidate(seed.Route("default"), 0, channel, seed.Model(channel, "model-default"));
    seed.Candidate(seed.Route("hook_check"), 0, channel, seed.Model(channel, "model-check"));
    seed.Candidate(seed.Route("hook_fail", false, 1), 0, dead, seed.Model(dead, "model-dead"));
    // The seeder keeps its error, so this one check covers all the rows seeded above.
    ASSERT_FALSE(seed.error().has_value());
    app_->llm_settings = std::make_unique<SettingsReaderAdapter>(app_->config.get());
    // The manager gets bare pointers to the database and the settings reader. Both belong to app_,
    // which keeps them alive while the gateway runs.
    app_->llm = llm::LLMManager::NewManager(app_->db.get(), app_->llm_settings.get(),
                                            {.health_tick = std::chrono::hours(1)});
    ASSERT_TRUE(app_->llm->Initialize(ctx_));
  }

  void TearDown() override {
    // A test that skips before Start has no application, and then cancel_ is not set either.
    if (app_ == nullptr) return;
    // The adapter and the gateway go first, while the database, config and registry they were
    // given still exist. The phases that brought up the core are shut down last.
    StopMCPAdapter(*app_);
    if (app_->llm) app_->llm->Shutdown();
    cancel_();
    if (started_) (void)lm_.Shutdown(ctx_);
  }

  // The error of a call of `tool` through the registry ("" when it ran).
  std::string Refusal(const std::string& tool) {
    // The probe takes the tool's name because the hooks in kHooks match on tool_name. A second
    // call with the same name reuses the probe.
    if (app_->tools->Get(tool) == nullptr) {
      EXPECT_TRUE(app_->tools->Register(std::make_shared<Probe>(tool)));
    }
    tools::Args args = nlohmann::json::object();
    auto out = app_->tools->Execute(ctx_, tool, args, {.chain_id = "c-1"});
    // A denial also arrives as a result, with success false and the text in error, so a missing
    // result is a fault of its own.
    EXPECT_TRUE(out.result);
    if (!out.result) return "no result";
    return out.result->success ? "" : out.result->error;
  }

  // The decision of the loaded hook with this id, run on its own (the merged decision of an
  // emission drops the handler's metadata).
  hook::Decision RunHook(const std::string& id) {
    for (const hook::HookSpec& spec : app_->hooks->Specs()) {
      if (spec.id != id) continue;
      // The payload names the tool "t", which no hook in kHooks matches. The handler runs all the
      // same because it is called directly, without the matching step.
      hook::Event ev{.name = "tool.pre_execute", .payload = {{"tool_name", "t"}}, .chain_id = "c-1"};
      auto d = app_->hooks->TEST_ExecuteHandler(ctx_, spec, ev);
      EXPECT_TRUE(d);
      return d ? *d : hook::Decision{};
    }
    ADD_FAILURE() << "no hook " << id;
    return {};
  }

  Context ctx_ = Context::Background();
  // Declared before app_, so the directory is destroyed after the application that keeps its files
  // there.
  TempDir dir_;
  Context run_ctx_;
  CancelFunc cancel_;
  lifecycle::Manager lm_;
  std::unique_ptr<AppCore> app_;
  std::unique_ptr<fakes::FakeModelServer> fake_;
  bool started_ = false;
};

// Each hook matches a tool name of its own, so a call through Refusal sets off exactly one. The
// on_error: deny entries make a handler failure visible as a refusal, while the entries without a
// gateway, adapter or tool name must still allow.
constexpr char kHooks[] = R"(hooks:
  - id: agent-deny
    event: tool.pre_execute
    match: {tool_name: agent_deny}
    handler: {type: agent, prompt: "Judge the call.", purpose: hook_check}
  - id: agent-prose
    event: tool.pre_execute
    match: {tool_name: agent_prose}
    handler: {type: agent, purpose: "two words"}
  - id: agent-fail
    event: tool.pre_execute
    match: {tool_name: agent_fail}
    on_error: deny
    handler: {type: agent, purpose: hook_fail}
  - id: mcp-deny
    event: tool.pre_execute
    match: {tool_name: mcp_deny}
    handler: {type: mcp, server: hooksrv, tool: decide, args: {answer: '{"decision": "deny", "reason": "x"}'}}
  - id: mcp-event
    event: tool.pre_execute
    match: {tool_name: mcp_event}
    handler: {type: mcp, server: echosrv, tool: echo}
  - id: mcp-fail
    event: tool.pre_execute
    match: {tool_name: mcp_fail}
    on_error: deny
    handler: {type: mcp, server: absent, tool: decide}
  - id: mcp-notool
    event: tool.pre_execute
    match: {tool_name: mcp_notool}
    on_error: deny
    handler: {type: mcp, server: hooksrv}
)";

TEST_F(CoreFixture, HooksBeforeTheGatewayAndTheAdapterAllow) {
  Start(kHooks);
  EXPECT_EQ(Refusal("agent_deny"), "");
  // This hook has on_error: deny and still allows, since without an adapter the runner returns
  // before there is any call to fail.
  EXPECT_EQ(Refusal("mcp_fail"), "");
}

TEST_F(CoreFixture, AgentHooksAskTheModel) {
  Start(kHooks);
  StartGateway();

  // The reply has to be queued before the call, which asks the fake server while Refusal runs.
  fake_->Enqueue({.text = R"({"decision": "deny", "reason": "x"})"});
  EXPECT_EQ(Refusal("agent_deny"), "denied by hook for agent_deny: x");
  auto requests = fake_->Requests();
  ASSERT_EQ(requests.size(), 1u);
  const nlohmann::json& req = requests[0].json;
  EXPECT_EQ(req["model"], "model-check");
  EXPECT_EQ(req["temperature"], 0);
  // Accepts the limit under either field name, so the test checks the value 512 and not which name
  // the request uses.
  EXPECT_EQ(req.value("max_tokens", req.value("max_completion_tokens", 0)), 512) << req.dump();
  ASSERT_EQ(req["messages"].size(), 2u);
  EXPECT_EQ(req["messages"][0]["role"], "system");
  EXPECT_EQ(req["messages"][0]["content"], kSystemText);
  EXPECT_EQ(req["messages"][1]["role"], "user");
  const std::string user = req["messages"][1]["content"];
  // Pins the two-space indent and the key order name, phase, payload, so it fails if the event is
  // sent compact or with its keys sorted.
  EXPECT_TRUE(user.starts_with("Judge the call.\n\nEvent JSON:\n{\n  \"name\": \"tool.pre_execute\",\n"
                               "  \"phase\": \"before\",\n  \"payload\": {\n"))
      << user;
  EXPECT_NE(user.find("\n  \"chain_id\": \"c-1\",\n"), std::string::npos) << user;
  EXPECT_NE(user.find("\n    \"tool_name\": \"agent_deny\"\n"), std::string::npos) << user;

  // Prose is no decision: the hook allows and keeps the answer; a purpose with a blank is
  // called as "default", with the default instruction.
  EXPECT_EQ(Refusal("agent_prose"), "");
  // Queued only for the direct run below. The call before it got the fake server's own default
  // answer, which is no decision either.
  fake_->Enqueue({.text = "I think this is fine."});
  hook::Decision prose = RunHook("agent-prose");
  EXPECT_EQ(prose.action, hook::Action::kAllow);
  EXPECT_EQ(prose.metadata, (nlohmann::json{{"agent_output", "I think this is fine."}}));
  requests = fake_->Requests();
  // One request for agent_deny, one for agent_prose through the registry and one for the direct
  // run, which is therefore at index 2.
  ASSERT_EQ(requests.size(), 3u);
  EXPECT_EQ(requests[2].json["model"], "model-default");
  EXPECT_TRUE(requests[2].json["messages"][1]["content"].get<std::string>().starts_with(
      "Analyze this hook event and return only JSON decision.\n\nEvent JSON:\n{\n"));

  // A failed model call takes the hook's on-error action with the failure as reason.
  const std::string failed = Refusal("agent_fail");
  // The failure text comes from the connection attempt and is not fixed here. The test checks only
  // the prefix, and then that some reason follows it.
  EXPECT_TRUE(failed.starts_with("denied by hook for agent_fail: ")) << failed;
  EXPECT_GT(failed.size(), std::string("denied by hook for agent_fail: ").size());
}

TEST_F(CoreFixture, MCPHooksAskAServerTool) {
  Start(kHooks);
  ServerConfig decide = ScriptedServer("decision", "hooksrv");
  ServerConfig echo = ScriptedServer("normal", "echosrv");
  // The setting must be stored before the start, because the server list is read from it only
  // then.
  ASSERT_TRUE(app_->config->Set(ctx_, "mcp.servers_json", ServersJSON({decide, echo}), "mcp"));
  ASSERT_TRUE(StartMCPAdapter(*app_, ctx_));

  // The hook's own args replace the event, so the server receives the decision text under "answer"
  // and the runner parses what comes back.
  EXPECT_EQ(Refusal("mcp_deny"), "denied by hook for mcp_deny: x");
  // Without "args" the server gets the event; its echo is no decision, so the hook allows
  // and keeps what the server said.
  EXPECT_EQ(Refusal("mcp_event"), "");
  hook::Decision echoed = RunHook("mcp-event");
  EXPECT_EQ(echoed.action, hook::Action::kAllow);
  // The server's echo is the argument object itself, so parsing it shows exactly what the runner
  // sends when the hook has no args: event, chain_id and payload.
  auto sent = nlohmann::json::parse(echoed.metadata["mcp_output"].get<std::string>());
  EXPECT_EQ(sent, (nlohmann::json{{"event", "tool.pre_execute"}, {"chain_id", "c-1"},
                                  {"payload", {{"tool_name", "t"}}}}));
  EXPECT_EQ(echoed.metadata["mcp_error"], "");
  // A server that is not connected: the on-error action with the adapter's text.
  EXPECT_EQ(Refusal("mcp_fail"), "denied by hook for mcp_fail: mcp server not connected: absent");
  hook::Decision failed = RunHook("mcp-fail");
  // The adapter's error went into the reason, so the metadata of a failed call holds only the
  // output, which is empty here.
  EXPECT_EQ(failed.metadata, (nlohmann::json{{"mcp_output", ""}}));
  // No tool named: nothing is called.
  EXPECT_EQ(Refusal("mcp_notool"), "");
}

// Keeps the order of List(), and the tests compare with fixed lists, so they depend on that order
// as well.
std::vector<std::string> MCPTools(tools::Registry& registry) {
  std::vector<std::string> out;
  for (const auto& def : registry.List()) {
    if (def.source == "mcp") out.push_back(def.name);
  }
  return out;
}

TEST_F(CoreFixture, ServersFromTheSettingAndPluginDirsStartReloadAndStop) {
  Start("hooks: []\n");
  // A plug-in declares "files" (shadowed by the setting) and "extra".
  auto plugin = [&](const std::string& dir, const std::string& id, const std::string& mode) {
    fs::create_directories(app_->boot.plugins_dir + "/" + dir);
    nlohmann::json manifest = {{"id", id}, {"source", "mcp"},
                               {"command", ScriptedServer(mode).command}};
    std::ofstream(app_->boot.plugins_dir + "/" + dir + "/manifest.json") << manifest.dump();
  };
  // Has the same id as the server in the setting but another script. If the plug-in's entry won,
  // the command and tool checks below would show it.
  plugin("a", "files", "silent_init");
  plugin("b", "extra", "normal");
  ServerConfig files = ScriptedServer("normal", "files");
  // The dot in "read.file" is not kept in the registry: the tool appears there as
  // mcp_files_read_file, made of the prefix, the server id and the tool name.
  files.env["MCP_SCRIPT_TOOLS"] = R"([{"name":"read.file"}])";
  ASSERT_TRUE(app_->config->Set(ctx_, "mcp.servers_json", ServersJSON({files}), "mcp"));

  auto servers = MCPServers(*app_, ctx_);
  ASSERT_TRUE(servers);
  // Three declarations give two servers, because "files" comes from both the setting and the
  // plug-in in directory "a".
  ASSERT_EQ(servers->size(), 2u);
  EXPECT_EQ((*servers)[0].id, "files");
  EXPECT_EQ((*servers)[0].command, files.command);  // the setting's, not the plug-in's
  EXPECT_EQ((*servers)[1].id, "extra");
  // A plug-in's server runs in the directory of its manifest.
  EXPECT_EQ((*servers)[1].workdir, app_->boot.plugins_dir + "/b");

  ASSERT_TRUE(StartMCPAdapter(*app_, ctx_));
  EXPECT_EQ(MCPTools(*app_->tools),
            (std::vector<std::string>{"mcp_extra_decide", "mcp_extra_echo", "mcp_files_read_file"}));
  // The adapter pointer is a temporary that ends with this statement. A copy kept in the test
  // would hold the old servers open across the reload and break the check on their processes.
  std::vector<pid_t> first_pids = CurrentMCPAdapter(*app_)->ServerPIDs();
  ASSERT_EQ(first_pids.size(), 2u);
  // Has to be taken while the processes still run. Each pid is kept with its start, so another
  // process that later gets the same pid is not mistaken for the old server.
  const auto first = process_testing::StartsOf(first_pids);

  // A reload replaces the servers and their tools.
  files.env["MCP_SCRIPT_TOOLS"] = R"([{"name":"list"}])";
  ASSERT_TRUE(app_->config->Set(ctx_, "mcp.servers_json", ServersJSON({files}), "mcp"));
  ASSERT_TRUE(ReloadMCPAdapter(*app_, ctx_));
  EXPECT_EQ(MCPTools(*app_->tools),
            (std::vector<std::string>{"mcp_extra_decide", "mcp_extra_echo", "mcp_files_list"}));
  // No waiting is needed: no call is under way, so the reload drops the last reference to the old
  // adapter and its servers are closed before it returns.
  for (const auto& [p, start] : first) EXPECT_FALSE(process_testing::StillRuns(p, start)) << p;

  // A bad setting is reported and the running servers stay.
  ASSERT_TRUE(app_->config->Set(ctx_, "mcp.servers_json", "[{\"id\": 5}]", "mcp"));
  EXPECT_FALSE(ReloadMCPAdapter(*app_, ctx_));
  EXPECT_EQ(MCPTools(*app_->tools).size(), 3u);

  // Switched off: every MCP tool goes and no server is left.
  const auto second = process_testing::StartsOf(CurrentMCPAdapter(*app_)->ServerPIDs());
  ASSERT_TRUE(app_->config->Set(ctx_, "mcp.enabled", false, "mcp"));
  // Succeeds although the bad list is still stored, because the enabled setting is checked before
  // the list is read.
  ASSERT_TRUE(ReloadMCPAdapter(*app_, ctx_));
  EXPECT_TRUE(MCPTools(*app_->tools).empty());
  EXPECT_EQ(CurrentMCPAdapter(*app_), nullptr);
  for (const auto& [p, start] : second) EXPECT_FALSE(process_testing::StillRuns(p, start)) << p;
  // And off at start-up: nothing starts.
  ASSERT_TRUE(StartMCPAdapter(*app_, ctx_));
  EXPECT_EQ(CurrentMCPAdapter(*app_), nullptr);

  // On again: the plug-in's server and the setting's start anew.
  ASSERT_TRUE(app_->config->Set(ctx_, "mcp.enabled", true, "mcp"));
  // The bad list from above is still in the setting and would make this reload fail, so a good one
  // is stored first.
  ASSERT_TRUE(app_->config->Set(ctx_, "mcp.servers_json", ServersJSON({files}), "mcp"));
  ASSERT_TRUE(ReloadMCPAdapter(*app_, ctx_));
  EXPECT_EQ(MCPTools(*app_->tools).size(), 3u);
  const auto third = process_testing::StartsOf(CurrentMCPAdapter(*app_)->ServerPIDs());
  // Here the adapter is stopped explicitly, so its processes must be gone as soon as the call
  // returns.
  StopMCPAdapter(*app_);
  EXPECT_TRUE(MCPTools(*app_->tools).empty());
  for (const auto& [p, start] : third) EXPECT_FALSE(process_testing::StillRuns(p, start)) << p;
}

TEST_F(CoreFixture, ServerOfADisabledPluginIsNotStarted) {
  Start("hooks: []\n");
  fs::create_directories(app_->boot.plugins_dir + "/held");
  nlohmann::json manifest = {{"id", "held"}, {"name", "Held"}, {"version", "1.0.0"},
                             {"source", "mcp"}, {"command", ScriptedServer("normal").command}};
  std::ofstream(app_->boot.plugins_dir + "/held/manifest.json") << manifest.dump();
  // The other tests leave plugin_manager null, and then each server a plug-in declares is kept.
  // Only with a manager is the state of a plug-in asked for.
  app_->plugin_manager = plugins::Manager::New({.database = app_->db.get()});
  // Registers the plug-in, so there is a state that Disable can change and MCPServers can read.
  ASSERT_TRUE(app_->plugin_manager->ScanAndRegister(PluginDirs(app_->boot.plugins_dir)));
  auto servers = MCPServers(*app_, ctx_);
  ASSERT_TRUE(servers);
  // A registered plug-in that is still enabled keeps its server, so the empty list further down is
  // due to Disable alone.
  ASSERT_EQ(servers->size(), 1u);
  ASSERT_TRUE(app_->plugin_manager->Disable(ctx_, "held"));
  servers = MCPServers(*app_, ctx_);
  ASSERT_TRUE(servers);
  EXPECT_TRUE(servers->empty());
  (void)app_->plugin_manager->Shutdown(ctx_);
}

TEST_F(CoreFixture, NpmServerFromAPluginManifestAnswersThroughTheRegistry) {
  const std::string everything = mcpadapter::testing::PeerScript("server-everything");
  // Skips before Start, so no application is built and TearDown returns at once.
  if (everything.empty()) GTEST_SKIP() << "npm test peers not installed (run scripts/install-deps.sh)";
  Start("hooks: []\n");
  fs::create_directories(app_->boot.plugins_dir + "/everything");
  // This manifest nests the command under "mcp" and has no "source", unlike the flat form in the
  // tests above. Both forms must yield a server.
  nlohmann::json manifest = {{"id", "everything"}, {"mcp", {{"command", {"node", everything, "stdio"}}}}};
  std::ofstream(app_->boot.plugins_dir + "/everything/manifest.json") << manifest.dump();
  ASSERT_TRUE(StartMCPAdapter(*app_, ctx_));
  tools::Args args = {{"message", "from a plug-in"}};
  auto out = app_->tools->Execute(ctx_, "mcp_everything_echo", args, {});
  ASSERT_TRUE(out.result);
  EXPECT_TRUE(out.result->success) << out.result->error;
  // The "Echo: " prefix is added by the server, so this shows that the message went there and back
  // through the registry.
  EXPECT_EQ(out.result->output, "Echo: from a plug-in");
}

TEST(DedupeMCPServersTest, FirstTrimmedIdWins) {
  // Four entries cover the three cases: an id equal to another after trimming, an id of blanks
  // alone, and a plain one. Two entries remain.
  std::vector<mcpadapter::ServerConfig> in = {
      {.id = " files ", .command = {"a"}}, {.id = "files", .command = {"b"}},
      {.id = "  ", .command = {"c"}},      {.id = "x", .command = {"d"}}};
  auto out = DedupeMCPServers(in);
  ASSERT_EQ(out.size(), 2u);
  EXPECT_EQ(out[0].id, "files");
  // The command tells the two "files" entries apart: "a" shows that the first was kept and only
  // its id was trimmed.
  EXPECT_EQ(out[0].command[0], "a");
  EXPECT_EQ(out[1].id, "x");
}

}  // namespace
}  // namespace mavrel::app::internal
