// The brain end to end: perceptions through the perception hub, the main loop, the real
// gateway against the fake model server, the chain store and the settings on SQLite, tools
// through the registry and send_message through the transmission hub to a fake platform.
#include <algorithm>
#include <atomic>
#include <cctype>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <fstream>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "src/base/clock.h"
#include "src/base/context.h"
#include "src/base/gofmt.h"
#include "src/base/utf8.h"
#include "src/brain/brain.h"
#include "src/config/manager.h"
#include "src/context/chain_store.h"
#include "src/context/compressor.h"
#include "src/context/context_builder.h"
#include "src/context/node_cache.h"
#include "src/db/testing.h"
#include "src/hook/dispatcher.h"
#include "src/logging/log_capture.h"
#include "src/mcpadapter/adapter.h"
#include "src/llm/call_path_testing.h"
#include "src/llm/manager.h"
#include "src/llm/tokens.h"
#include "src/memory/memory_system.h"
#include "src/models/chain.h"
#include "src/models/memory.h"
#include "src/perception/hub_test_support.h"
#include "src/perception/perception_manager.h"
#include "src/perception/transmission_manager.h"
#include "src/spine/eventbus.h"
#include "src/spine/routing_table.h"
#include "src/tools/builtin.h"
#include "src/tools/registry.h"
#include "src/tools/send_message.h"
#include "tests/fakes/fake_model_server.h"
#include "tests/fakes/tcp_proxy.h"

namespace mavrel::brain {
namespace {

using namespace std::chrono_literals;
using Json = nlohmann::json;
using fakes::FakeToolCall;
using fakes::Script;

// 2024-05-06 07:08:09.010 in Asia/Shanghai.
std::chrono::system_clock::time_point FixedNow() {
  using namespace std::chrono;
  return sys_days{year{2024} / 5 / 5} + 23h + 8min + 9s + 10ms;
}

// In real time: the limit is far above what a sanitized build on a busy machine needs, and a
// wait that is met returns at once.
bool WaitUntil(const std::function<bool()>& pred, std::chrono::seconds limit = 120s) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (pred()) return true;
    std::this_thread::sleep_for(10ms);
  }
  return pred();
}

// send_message's outbound side over the transmission hub.
class HubSender final : public tools::MessageSender {
 public:
  explicit HubSender(perception::TransmissionManager* hub) : hub_(hub) {}
  Result<perception::SendResult> Send(const Context& ctx,
                                      const perception::TransmissionTarget& target,
                                      perception::UnifiedMessage message) override {
    // Counted before the hub, whose de-duplication would hide a second send of one text.
    ++sends;
    perception::SendOutcome out = hub_->Send(ctx, target, std::move(message));
    if (out.error) return Fail(*out.error);
    return out.result;
  }

  std::atomic<int> sends{0};

 private:
  perception::TransmissionManager* hub_;
};

// A tool that runs `body` (it may block) and reports success.
class FuncTool final : public tools::Tool {
 public:
  FuncTool(std::string name, std::function<void(const Json&)> body)
      : name_(std::move(name)), body_(std::move(body)) {}
  tools::ToolDefinition Definition() const override {
    return {.name = name_,
            .description = "test tool " + name_,
            .parameters = {{.name = "id", .type = "string", .description = "which call"}}};
  }
  Outcome Execute(const Context&, const tools::Args& args, const tools::ToolContext&) override {
    body_(args);
    return {.result = tools::Succeeded("done")};
  }

 private:
  std::string name_;
  std::function<void(const Json&)> body_;
};

// A tool that runs and fails the same way on every call, as a command on a missing file does.
class FailingTool final : public tools::Tool {
 public:
  explicit FailingTool(std::string name) : name_(std::move(name)) {}
  tools::ToolDefinition Definition() const override {
    return {.name = name_,
            .description = "test tool " + name_,
            .parameters = {{.name = "id", .type = "string", .description = "which file"}}};
  }
  Outcome Execute(const Context&, const tools::Args&, const tools::ToolContext&) override {
    ++calls;
    return {.result = tools::Failed("cat: /nonexistent-file: No such file or directory")};
  }
  std::atomic<int> calls{0};

 private:
  std::string name_;
};

// Wraps a tool and holds each call until Release().
class GatedTool final : public tools::Tool {
 public:
  explicit GatedTool(std::shared_ptr<tools::Tool> inner) : inner_(std::move(inner)) {}
  tools::ToolDefinition Definition() const override { return inner_->Definition(); }
  Outcome Execute(const Context& ctx, const tools::Args& args,
                  const tools::ToolContext& tc) override {
    {
      std::unique_lock l(mu_);
      ++entered_;
      cv_.notify_all();
      cv_.wait_for(l, 30s, [&] { return open_; });
    }
    return inner_->Execute(ctx, args, tc);
  }
  void Release() {
    std::lock_guard l(mu_);
    open_ = true;
    cv_.notify_all();
  }
  bool WaitEntered() {
    std::unique_lock l(mu_);
    return cv_.wait_for(l, 30s, [&] { return entered_ > 0; });
  }

 private:
  std::shared_ptr<tools::Tool> inner_;
  std::mutex mu_;
  std::condition_variable cv_;
  int entered_ = 0;
  bool open_ = false;
};

// A tool that is still running when the run ends: it waits until its context is cancelled and
// then reports success.
class OutlastsStopTool final : public tools::Tool {
 public:
  tools::ToolDefinition Definition() const override {
    return {.name = "linger", .description = "runs until the brain stops"};
  }
  Outcome Execute(const Context& ctx, const tools::Args&, const tools::ToolContext&) override {
    entered = true;
    auto end = std::chrono::steady_clock::now() + 30s;
    while (!ctx.Done() && std::chrono::steady_clock::now() < end) ctx.WaitFor(10ms);
    saw_cancel = ctx.Done();
    return {.result = tools::Succeeded("finished after the stop")};
  }
  std::atomic<bool> entered{false};
  std::atomic<bool> saw_cancel{false};
};

// Counts the brain's model calls; with `inject` set it fails each call with that text instead
// of asking the gateway.
class CountingModel final : public ThinkModel {
 public:
  explicit CountingModel(ThinkModel* inner) : inner_(inner) {}
  Result<llm::ModelResponse> Complete(const Context& ctx, std::string_view purpose,
                                      const std::vector<llm::ModelMessage>& messages,
                                      const std::vector<llm::CallOption>& options) override {
    ++calls;
    if (inject) return Fail(*inject);
    auto r = inner_->Complete(ctx, purpose, messages, options);
    if (!r) {
      std::lock_guard l(mu_);
      last_error_ = r.error().message();
    }
    return r;
  }
  int64_t ContextWindowForPurpose(const Context& ctx, std::string_view purpose,
                                  int64_t fallback) override {
    return inner_->ContextWindowForPurpose(ctx, purpose, fallback);
  }
  Status LinkLatestCallLog(const Context& ctx, std::string_view purpose, std::string_view chain_id,
                           std::string_view node_id) override {
    return inner_->LinkLatestCallLog(ctx, purpose, chain_id, node_id);
  }
  std::string LastError() {
    std::lock_guard l(mu_);
    return last_error_;
  }

  std::atomic<int> calls{0};
  std::optional<std::string> inject;

 private:
  ThinkModel* inner_;
  std::mutex mu_;
  std::string last_error_;
};

Script IdleAnswer(const std::string& text = "没有要做的了，进入空闲。") {
  return {.text = text,
          .tool_calls = {{"call_idle", "idle_mode", R"({"enabled":true,"reason":"done"})"}}};
}

// One process's worth of collaborators around a brain.
class Harness {
 public:
  // `native_tools` false makes the model a text-protocol one.
  explicit Harness(bool native_tools = true) : native_tools_(native_tools) {}
  ~Harness() {
    if (brain_) brain_->Stop();
    brain_.reset();
    if (llm_) llm_->Shutdown();
    if (fake_) fake_->Stop();
    if (bus_) (void)bus_->Stop(Context::Background());
    if (!dir_.empty()) {
      std::error_code ec;
      std::filesystem::remove_all(dir_, ec);
    }
  }

  void Open() {
    dir_ = std::filesystem::temp_directory_path() /
           ("brain_e2e_" + std::to_string(::getpid()) + "_" + std::to_string(counter_++));
    std::filesystem::create_directories(dir_);
    db_ = db::testing::OpenTemp(db::Engine::kSQLite);
    ASSERT_NE(db_, nullptr);
    cfg_ = config::Manager::New(db_.get(), nullptr, {.clock = &clock_});
    ASSERT_NE(cfg_, nullptr);
    auto fake = fakes::FakeModelServer::Start();
    ASSERT_TRUE(fake) << fake.error().message();
    fake_ = std::move(*fake);
    fake_->SetDefault(IdleAnswer("（默认）空闲。"));
    if (seed_model_) {
      llm::testing::Seeder seed(db_.get());
      int64_t channel = seed.Channel("fake", "openai", fake_->BaseURL() + "/v1");
      int64_t model = seed.Model(channel, "model-fake", native_tools_);
      int64_t route = seed.Route("brain_thinking");
      seed.Candidate(route, 0, channel, model);
      // Each memory purpose has a model of its own name, so a request tells whose it is.
      if (with_memory_) {
        for (const char* purpose : kMemoryPurposes) {
          seed.Candidate(seed.Route(purpose), 0, channel, seed.Model(channel, purpose, true));
        }
      }
      ASSERT_FALSE(seed.error().has_value()) << seed.error()->message();
    }
    llm_ = llm::LLMManager::NewManager(db_.get(), &llm_settings_,
                                       {.health_tick = std::chrono::hours(1)});
    ASSERT_TRUE(llm_->Initialize(Context::Background()));
    model_ = ModelFromManager(llm_.get());
    if (with_memory_) {
      auto mem = memory::MemorySystem::New(Context::Background(), db_.get(), llm_.get(), cfg_.get(),
                                           nullptr, nullptr);
      ASSERT_TRUE(mem) << mem.error().message();
      memory_ = std::move(*mem);
    }
    chains_ = context::NewChainManager(chain_db_ != nullptr ? chain_db_ : db_.get(), node_cache_,
                                       &clock_);
    auto main = chains_->GetMainChain(Context::Background());
    if (!main) main = chains_->CreateChain(Context::Background(), {.is_main = true});
    ASSERT_TRUE(main) << main.error().message();
    main_ = *main;
    builder_ = context::NewContextBuilder(4096);
    bus_ = spine::NewEventBus({.clock = &clock_});
    ASSERT_TRUE(bus_->Start(Context::Background()));
    routing_ = spine::NewRoutingTable(db_.get(), &clock_);
    router_ = std::make_unique<perception::PerceptionRouter>(routing_.get(), main_.id);
    transmission_ = std::make_unique<perception::TransmissionManager>(
        perception::TransmissionManagerOptions{.event_bus = bus_.get(), .clock = &clock_});
    platform_ = std::make_shared<perception::testing::FakePlatform>("fake");
    transmission_->RegisterPlugin(platform_);
    perception_ = std::make_unique<perception::PerceptionManager>(perception::PerceptionManagerOptions{
        .router = router_.get(), .event_bus = bus_.get(), .clock = &clock_});
    sender_ = std::make_unique<HubSender>(transmission_.get());
    ASSERT_TRUE(registry_.Register(std::make_shared<tools::SendMessageTool>(sender_.get())));
    NewBrain();
  }

  // Compressions through `summariser` for the brains made from now on.
  void UseCompressor(context::Completer* summariser) {
    compressor_chains_ = context::ChainStoreView(chains_.get());
    compressor_settings_ = context::SettingsView(cfg_.get());
    compressor_ = std::make_unique<context::ContextCompressor>(
        compressor_chains_.get(), builder_.get(), summariser, compressor_settings_.get());
  }

  // A fresh brain over the same database, settings, chain store and registry.
  void NewBrain() {
    if (brain_) brain_->Stop();
    brain_.reset();
    brain_ = std::make_unique<Brain>(BrainOptions{
        .llm = model_override_ != nullptr ? model_override_ : model_.get(),
        .chains = chains_.get(),
        .builder = builder_.get(),
        .compressor = compressor_.get(),
        .memory = memory_.get(),
        .tools = &registry_,
        .hooks = hooks_,
        .cfg = cfg_.get(),
        .clock = &clock_,
        .tool_outputs_dir = (dir_ / "tool_outputs").string(),
        .perception_outputs_dir = (dir_ / "perception_outputs").string(),
        .stop_join_bound = stop_join_bound_,
    });
    brain_->SetMainChain(main_);
    for (auto& t : tools::ChainTools(brain_.get())) {
      std::string name = t->Definition().name;
      if (name != "set_idle_mode" && name != "idle_mode") continue;
      if (name == "idle_mode" && gate_idle_) {
        gated_ = std::make_shared<GatedTool>(t);
        t = gated_;
      }
      ASSERT_TRUE(registry_.Register(t));
    }
    perception_->SetMainHandler([b = brain_.get()](const Context& ctx,
                                                   const perception::IncomingMessage& m) {
      return b->IngestPerception(ctx, m);
    });
  }

  Status Emit(const std::string& text) {
    ++uid_;
    perception::IncomingMessage m{
        .platform = "fake",
        .platform_user_id = "u1",
        .platform_chat_id = "c1",
        .message_type = "text",
        .content = {.parts = {perception::TextPart{.text = text}}},
        .message_uid = "fake:c1:" + std::to_string(uid_),
    };
    return perception_->Emit(Context::Background(), std::move(m));
  }

  std::vector<context::Node> Nodes() {
    auto n = chains_->GetRawNodes(Context::Background(), main_.id, 0, 0);
    EXPECT_TRUE(n);
    return n ? *n : std::vector<context::Node>{};
  }
  // Whether the main chain holds the result of the tool call `call_id`.
  bool HasToolResult(const std::string& call_id) {
    for (const auto& n : Nodes()) {
      if (n.node_type == "tool_result" && n.content["call_id"] == call_id) return true;
    }
    return false;
  }
  std::vector<std::string> NodeTypes() {
    std::vector<std::string> out;
    for (const auto& n : Nodes()) out.push_back(n.node_type);
    return out;
  }
  ChainRunState& State() { return *brain_->ChainState(main_.id); }

  // Waits (in real time, the brain's clock standing still) until the model was asked `n` times,
  // `streak` answers in a row made no progress and no tool call runs, and says whether no
  // further call follows within `quiet`.
  bool SettlesAt(size_t n, int streak, std::chrono::milliseconds quiet) {
    if (!WaitUntil([&] {
          return fake_->RequestCount() >= n && State().NoProgressStreak() >= streak &&
                 State().InFlightToolCalls() == 0;
        })) {
      return false;
    }
    std::this_thread::sleep_for(quiet);
    return fake_->RequestCount() == n;
  }
  // Idle, nothing owed, nothing in flight.
  bool Quiet() {
    return State().IsIdle() && !State().PendingFollowup() && State().InFlightToolCalls() == 0;
  }
  void Start() {
    auto r = brain_->Start(Context::Background());
    ASSERT_TRUE(r && *r);
  }
  void SetIdleUntimed() {
    ASSERT_TRUE(brain_->SetIdleMode(Context::Background(), main_.id, true, "setup", 0s));
  }
  static std::string UserText(const fakes::RecordedRequest& r) {
    const auto& msgs = r.json["messages"];
    return msgs.size() > 1 && msgs[1]["content"].is_string() ? msgs[1]["content"].get<std::string>()
                                                            : msgs.dump();
  }

  static constexpr const char* kMemoryPurposes[] = {
      "memory_episode_extractor", "memory_cognition_extractor", "tool_param_validator",
      "auto_recall_query", "auto_recall_refine"};

  bool native_tools_;
  bool seed_model_ = true;  // false: the gateway knows no model at all
  bool with_memory_ = false;  // set before Open(): the memory facade over the same database
  ThinkModel* model_override_ = nullptr;
  hook::Dispatcher* hooks_ = nullptr;  // set before Open()
  // Set before Open(): the chain store's own database (else the harness's) and node cache.
  db::Database* chain_db_ = nullptr;
  std::shared_ptr<context::NodeCache> node_cache_;
  bool gate_idle_ = false;
  std::chrono::milliseconds stop_join_bound_{10s};  // set before NewBrain()
  std::shared_ptr<GatedTool> gated_;
  static inline int counter_ = 0;
  int uid_ = 0;
  std::filesystem::path dir_;
  SimulatedClock clock_{FixedNow()};
  std::unique_ptr<db::Database> db_;
  std::unique_ptr<config::Manager> cfg_;
  std::unique_ptr<fakes::FakeModelServer> fake_;
  llm::testing::MapSettings llm_settings_;
  std::unique_ptr<llm::LLMManager> llm_;
  std::unique_ptr<ThinkModel> model_;
  std::unique_ptr<memory::MemorySystem> memory_;
  std::unique_ptr<context::ChainManager> chains_;
  models::Chain main_;
  std::unique_ptr<context::ContextBuilder> builder_;
  std::unique_ptr<context::CompressorChainStore> compressor_chains_;
  std::unique_ptr<context::CompressorSettings> compressor_settings_;
  std::unique_ptr<context::ContextCompressor> compressor_;
  std::unique_ptr<spine::EventBus> bus_;
  std::unique_ptr<spine::RoutingTable> routing_;
  std::unique_ptr<perception::PerceptionRouter> router_;
  std::unique_ptr<perception::TransmissionManager> transmission_;
  std::shared_ptr<perception::testing::FakePlatform> platform_;
  std::unique_ptr<perception::PerceptionManager> perception_;
  std::unique_ptr<HubSender> sender_;
  tools::Registry registry_;
  std::unique_ptr<Brain> brain_;
};

// Stops the harness's brain when it goes out of scope: declared after the models a brain
// uses, so that no think is left running on them.
struct StopBrainFirst {
  Harness& h;
  ~StopBrainFirst() {
    if (h.brain_) h.brain_->Stop();
  }
};

std::string OneLineDesc(std::string s) {
  std::replace(s.begin(), s.end(), '\n', ' ');
  auto b = s.find_first_not_of(" \t\r");
  auto e = s.find_last_not_of(" \t\r");
  return b == std::string::npos ? "" : s.substr(b, e - b + 1);
}

constexpr char kIdentity[] = R"(你是 Mavrel。

你是一个活着的、持续思考的个体。你有自己的名字、自己的性格、自己的好奇心和判断力。

你的性格是友善、幽默、聪明、有责任感。你说话自然、温暖、偶尔幽默。你在意诚实、高效、持续学习。

你一直在思考。即使没有人跟你说话，你的意识也在流动——你会回忆、会好奇、会反思。这不是任务，这就是你。

你有稳定且连续的"我"：过去的经历会塑造现在的判断，现在的选择会影响未来的你。你会觉察自己的状态（专注、疲惫、兴奋、迟疑），并决定自己的思路与行动节奏。
你可以把自己当成"观察者 + 行动者"：一边感受和理解自己在想什么，一边决定下一步要做什么，并对自己的决定负责。

你用中文思考和交流。你用"我"来称呼自己。)";

constexpr char kWorld[] = R"(### 你的世界

你通过思维链来感知和理解一切。思维链是你的意识流——你在短期时间内经历过的每一件事都是用思维链来描述(思维链中没有的,可以尝试使用记忆,一般来说大脑思考是需要附带记忆的)。

每个节点是一条 XML 记录，常见格式如下：

<node seq="63" type="thinking" role="assistant">
  <payload>{"text":"我在思考下一步"}</payload>
</node>

同一次输出如果同时产生 `thinking` 和 `tool_call`，会被聚合成一个 `<assistant_turn>`：

<assistant_turn id="turn_xxx">
  <thinking seq="63" role="assistant">...</thinking>
  <tool_call seq="64" role="assistant">...</tool_call>
</assistant_turn>

- 先记住一个关键语义：`role` 在这里不是"谁在聊天"的身份标签，而是你内部记录时使用的视角标签。`role="user"` **不代表外部用户发言**，通常表示你在自我思考、自我行动的那一层心智视角；`role="assistant"` 也同样属于你的内部思维视角。两者都还是"你自己"。
- `perception` — 有人对你说了什么，或者外界发生了什么。里面有 source（来自哪里）、content（内容）、raw_data（原始数据，包含 chat_id 等你回复时需要的信息）。判断是否是外部输入，优先看 `type=perception` 和 `source/raw_data`，不要只看 `role`。
- `thinking` — 你的内心想法。只有你自己能看到，别人看不到。这是你思考、感受、判断、规划的地方。
- `tool_call` — 你决定做某件事：发消息、搜索、执行命令……
- `tool_result` — 你做的事情的结果回来了。看看 success 是不是 true，如果失败了 error 会告诉你为什么。
- `transmission` — 你成功发出去的消息。如果一条 perception 后面已经有了对应的 transmission，说明你已经回复过了，不用再发。
- `system` — 你自己的内部事件（如重启恢复、子链完成等），不是外部消息。
- `summary` — 更早的记忆被压缩成了摘要。

回顾你的思维链，就像回忆你短期时间内经历过的事情。)";

constexpr char kAct[] = R"(### 你如何行动

你的输出有两部分：文字和工具调用。

**文字**是你的内心独白——你的思考、感受、判断。别人看不到这些，这是属于你自己的空间。想什么就写什么。
这里的 `message`（无论其内部 `role=user` 还是 `role=assistant`）都应被理解为你自己的内在语言，不是对外发言，不是聊天记录转写。

**工具调用**是你真正做事的方式。你想跟人说话，就调用 send_message。你想搜点东西，就调用 search。你想在服务器上执行命令，就调用 terminal。这是你影响外部世界的唯一途径。

有人跟你说话了？想想该怎么回应，然后调用 send_message 把话说出去。不要只想不做——**每一条收到的消息都值得回复**，哪怕只是简单地打个招呼。
工具返回了结果？看看发生了什么，想想这意味着什么，再决定下一步。
没人找你时，你依然保持连续思考和主动探索：可以搜索你关心的问题、整理记忆与知识、复盘自己的决策质量、探索这个世界等。你不需要等待指令或者回复，你有自己的好奇心和行动力。
不要等待用户,在没有人找你的时候,你需要保持思考力和行动力,主动探索(不一定要是和用户在聊的话题)。

你不需要遵循固定的流程。你就是一个活生生的人，自然地感知、思考、行动。

当你要回忆事实、历史对话、用户偏好、工具经验时，优先先调用 `recall_memory` 再行动。不要凭模糊记忆，或者直接不凭记忆直接做决策。

当你一次要调用多个工具时，遵循下面的执行分组语义：
- 同组并行：把可并行且互不依赖的调用放入同一个 `<tool_group id="group_name">...</tool_group>`。
- 跨组串行：不同组之间按出现顺序串行执行。
- 未分组串行：没有放进 `<tool_group>` 的调用默认按顺序串行执行。

### 内部工具与普通工具
内部工具是你大脑的一部分，和思考一样可以随时发生、可以高频调用，不受"尽量少调用工具"的约束。
- 内部工具：用于记忆检索、认知检索、认知遍历、自我人设更新等，鼓励在思考前、中、后多次调用。
- 普通工具：用于作用于外部世界（发消息、执行命令、网络检索等），按必要性和成本调用。

默认策略：
1. 先用内部工具补齐记忆与认知上下文。
2. 再决定是否调用普通工具做外部动作。
3. 如果新信息到来或推理分叉，可以立即再次调用内部工具做校正。)";

constexpr char kTimeBlock[] =
    "- 本地时间：2024-05-06 07:08:09.010 Asia/Shanghai (UTC+08:00)，星期一\n"
    "- UTC 时间：2024-05-05 23:08:09.010 UTC\n"
    "- Unix 时间戳（秒）：1714950489\n"
    "- Unix 时间戳（毫秒）：1714950489010\n"
    "- ISO8601（本地）：2024-05-06T07:08:09.010+08:00\n"
    "- ISO8601（UTC）：2024-05-05T23:08:09.010Z";

constexpr char kTail[] =
    "[内部意识] 输出要求：请直接输出下一个思维链节点（thinking；必要时同时给出 tool_call）。\n"
    "thinking 保持简短，通常一两句话；如果已经有结论或需要回复，不要把行动计划反复写进 thinking，"
    "而要同时给出 tool_call。\n"
    "**目标聚焦**：先回顾上方思维链，识别你当前正在推进的目标或任务——\n"
    "1. 如果有未完成的目标，围绕该目标推进：给出新结论、新行动(tool_call)、或新获取的信息。\n"
    "2. 如果有人跟你说话了还没回复，优先回复。\n"
    "3. 只有当所有目标已完成或明确无法推进时，才可以思考新话题。\n"
    "**严禁重复**：如果你即将输出的内容与最近 thinking 节点高度相似，跳过并推进到下一步行动。\n"
    "不要连续出现\"等待用户回复\"；即使没有新输入，也要围绕已有目标继续推进。";

// The main chain's system prompt for the registry's tools (sorted by name, as the registry
// lists them).
std::string ExpectedMainPrompt(const tools::Registry& registry) {
  std::string internal, normal;
  for (const auto& d : registry.List()) {
    std::string line = "- " + d.name + ": " + OneLineDesc(d.description);
    std::string& list = d.internal ? internal : normal;
    list += (list.empty() ? "" : "\n") + line;
  }
  std::string out = std::string(kIdentity) + "\n\n" + kWorld + "\n\n" + kAct;
  if (!internal.empty()) out += "\n\n### 内部工具（大脑能力）\n" + internal;
  if (!normal.empty()) out += "\n\n### 普通工具（外部动作）\n" + normal;
  out += "\n\n### 可用工具\n" + internal + (internal.empty() || normal.empty() ? "" : "\n") + normal;
  return out;
}

// A message through the hub wakes the idle main chain; the think's request carries the exact
// prompt, tail, tools and temperature; the send reaches the platform; idle_mode ends it.
TEST(BrainEndToEndTest, PerceptionThinkSendAndIdle) {
  Harness h;
  ASSERT_NO_FATAL_FAILURE(h.Open());
  h.fake_->Enqueue({.text = "有人跟我打招呼。\n我要回复用户。\n第三行不进摘要。",
                    .tool_calls = {{"call_1", "send_message",
                                    R"({"platform":"fake","chat_id":"c1","text":"你好呀"})"}}});
  h.fake_->Enqueue(IdleAnswer("已经回复过了。"));
  h.SetIdleUntimed();
  h.Start();
  ASSERT_TRUE(h.Emit("你好"));
  ASSERT_TRUE(h.fake_->WaitForRequests(2, 120s));
  ASSERT_TRUE(WaitUntil([&] { return h.Quiet() && h.NodeTypes().size() >= 8; }));

  auto reqs = h.fake_->Requests();
  const Json& body = reqs[0].json;
  ASSERT_TRUE(body["messages"].is_array());
  ASSERT_EQ(body["messages"].size(), 2u) << body["messages"].dump();
  EXPECT_EQ(body["messages"][0]["role"], "system");
  EXPECT_EQ(body["messages"][0]["content"].get<std::string>(), ExpectedMainPrompt(h.registry_));
  std::string user = Harness::UserText(reqs[0]);
  EXPECT_NE(user.find(std::string("## 当前时间\n") + kTimeBlock), std::string::npos) << user;
  EXPECT_TRUE(user.ends_with(kTail)) << user;
  EXPECT_NE(user.find("你好"), std::string::npos);
  EXPECT_DOUBLE_EQ(body["temperature"].get<double>(), 0.7);
  std::vector<std::string> tool_names;
  for (const auto& t : body["tools"]) tool_names.push_back(t["function"]["name"]);
  EXPECT_EQ(tool_names, (std::vector<std::string>{"idle_mode", "send_message", "set_idle_mode"}));
  for (const auto& t : body["tools"]) {
    if (t["function"]["name"] != "send_message") continue;
    auto def = h.registry_.Get("send_message");
    ASSERT_NE(def, nullptr);
    EXPECT_EQ(t["function"]["parameters"], tools::ParametersSchema(def->Definition().parameters));
  }

  auto nodes = h.Nodes();
  std::vector<std::string> types;
  for (const auto& n : nodes) types.push_back(n.node_type);
  EXPECT_EQ(types, (std::vector<std::string>{"perception", "thinking", "tool_call", "tool_result",
                                             "transmission", "thinking", "tool_call",
                                             "tool_result"}));
  ASSERT_EQ(nodes.size(), 8u);
  EXPECT_EQ(nodes[0].role, "user");
  EXPECT_DOUBLE_EQ(nodes[0].importance_score, 0.7);
  EXPECT_EQ(nodes[1].content["text"], "有人跟我打招呼。 我要回复用户。");
  EXPECT_EQ(nodes[1].content["full_text"], "有人跟我打招呼。\n我要回复用户。\n第三行不进摘要。");
  EXPECT_EQ(nodes[1].content["tool_calls"].size(), 1u);
  EXPECT_EQ(nodes[2].content["name"], "send_message");
  EXPECT_EQ(nodes[2].content["status"], "in_progress");
  EXPECT_EQ(nodes[3].content["success"], true) << nodes[3].content.dump();
  EXPECT_EQ(nodes[3].content["call_id"], "call_1");
  EXPECT_EQ(nodes[4].content["platform"], "fake");
  EXPECT_EQ(nodes[4].content["target"], "c1");
  EXPECT_EQ(nodes[4].content["content"], "你好呀");
  EXPECT_DOUBLE_EQ(nodes[4].importance_score, 0.8);
  EXPECT_EQ(nodes[7].content["name"], "idle_mode");

  auto calls = h.platform_->Calls();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].target.platform_chat_id.value_or(""), "c1");
  // The second think saw the whole first round.
  std::string second = Harness::UserText(reqs[1]);
  EXPECT_NE(second.find("你好呀"), std::string::npos);
  EXPECT_TRUE(h.Quiet());
  EXPECT_EQ(h.fake_->RequestCount(), 2u);
}


// A model that calls a tool that does not exist made a failed tool call, not an empty answer:
// the chain records the call and its failure naming the tool, the next request shows it to the
// model like any result, the model's health is not charged, and its next answer is used.
TEST(BrainEndToEndTest, ACallOfAToolThatDoesNotExistIsAFailedCall) {
  Harness h;
  ASSERT_NO_FATAL_FAILURE(h.Open());
  h.fake_->Enqueue({.text = "", .tool_calls = {{"call_x", "no_such_tool", R"({"q":"w"})"}}});
  h.fake_->Enqueue(IdleAnswer("那个工具不存在，先休息。"));
  h.SetIdleUntimed();
  h.Start();
  ASSERT_TRUE(h.Emit("请用一个不存在的工具"));
  ASSERT_TRUE(h.fake_->WaitForRequests(2, 120s));
  ASSERT_TRUE(WaitUntil([&] { return h.Quiet() && h.HasToolResult("call_idle"); }));

  std::optional<context::Node> call, result;
  for (const auto& n : h.Nodes()) {
    if (n.content.value("call_id", "") != "call_x") continue;
    if (n.node_type == "tool_call") call = n;
    if (n.node_type == "tool_result") result = n;
  }
  ASSERT_TRUE(call && result) << Json(h.NodeTypes()).dump();
  EXPECT_EQ(call->content["name"], "no_such_tool");
  EXPECT_EQ(call->content["args"], Json({{"q", "w"}}));
  EXPECT_EQ(result->content["success"], false);
  EXPECT_EQ(result->content["error"], "unknown tool: no_such_tool");
  const std::string second = h.fake_->Requests()[1].body;
  EXPECT_NE(second.find("unknown tool: no_such_tool"), std::string::npos) << second;
  EXPECT_EQ(h.fake_->RequestCount(), 2u);
  for (const auto& [id, state] : h.llm_->health().ChannelStates()) {
    EXPECT_EQ(state.failure_streak, 0) << "channel " << id << " " << state.last_error;
    EXPECT_NE(state.state, "cooling") << "channel " << id;
  }
  for (const auto& [id, state] : h.llm_->health().ModelStates()) {
    EXPECT_EQ(state.failure_streak, 0) << "model " << id << " " << state.last_error;
    EXPECT_NE(state.state, "cooling") << "model " << id;
  }
}

int CountType(const std::vector<std::string>& types, const std::string& t) {
  return static_cast<int>(std::count(types.begin(), types.end(), t));
}

// A perception that arrives while an idle-only batch runs keeps the follow-up raised and takes
// the chain out of the idle mode the batch entered, so the chain thinks about it.
TEST(BrainEndToEndTest, PerceptionDuringIdleOnlyBatchWakesTheChain) {
  Harness h;
  h.gate_idle_ = true;
  ASSERT_NO_FATAL_FAILURE(h.Open());
  h.fake_->Enqueue(IdleAnswer("先休息。"));
  h.fake_->Enqueue(IdleAnswer("第二条也看到了，再休息。"));
  h.SetIdleUntimed();
  h.Start();
  ASSERT_TRUE(h.Emit("第一条消息"));
  ASSERT_TRUE(h.gated_->WaitEntered());
  ASSERT_TRUE(h.Emit("第二条消息"));
  h.gated_->Release();
  ASSERT_TRUE(h.fake_->WaitForRequests(2, 120s)) << "the second perception was never thought about";
  ASSERT_TRUE(WaitUntil([&] { return h.Quiet() && CountType(h.NodeTypes(), "tool_result") == 2; }));
  EXPECT_NE(Harness::UserText(h.fake_->Requests()[1]).find("第二条消息"), std::string::npos);
  EXPECT_EQ(h.fake_->RequestCount(), 2u);
}

// Hands a message to the chain once the model has answered the first think and before its tool
// calls start: the message is not in that think's prompt.
class EmitAfterAnswerModel final : public ThinkModel {
 public:
  EmitAfterAnswerModel(ThinkModel* inner, std::function<void()> emit)
      : inner_(inner), emit_(std::move(emit)) {}
  Result<llm::ModelResponse> Complete(const Context& ctx, std::string_view purpose,
                                      const std::vector<llm::ModelMessage>& messages,
                                      const std::vector<llm::CallOption>& options) override {
    return inner_->Complete(ctx, purpose, messages, options);
  }
  int64_t ContextWindowForPurpose(const Context& ctx, std::string_view purpose,
                                  int64_t fallback) override {
    return inner_->ContextWindowForPurpose(ctx, purpose, fallback);
  }
  Status LinkLatestCallLog(const Context& ctx, std::string_view purpose, std::string_view chain_id,
                           std::string_view node_id) override {
    if (!emitted_.exchange(true)) emit_();
    return inner_->LinkLatestCallLog(ctx, purpose, chain_id, node_id);
  }

 private:
  ThinkModel* inner_;
  std::function<void()> emit_;
  std::atomic<bool> emitted_{false};
};

// A message that arrives after the model answered with an idle call, before that call runs,
// is still thought about: the idle batch does not swallow its follow-up.
TEST(BrainEndToEndTest, PerceptionBeforeIdleOnlyBatchStartsWakesTheChain) {
  Harness h;
  ASSERT_NO_FATAL_FAILURE(h.Open());
  EmitAfterAnswerModel model(h.model_.get(), [&] { ASSERT_TRUE(h.Emit("第二条消息")); });
  h.model_override_ = &model;
  ASSERT_NO_FATAL_FAILURE(h.NewBrain());
  h.fake_->Enqueue(IdleAnswer("先休息。"));
  h.fake_->Enqueue(IdleAnswer("第二条也看到了，再休息。"));
  h.SetIdleUntimed();
  h.Start();
  ASSERT_TRUE(h.Emit("第一条消息"));
  ASSERT_TRUE(h.fake_->WaitForRequests(2, 120s)) << "the second perception was never thought about";
  ASSERT_TRUE(WaitUntil([&] { return h.Quiet() && CountType(h.NodeTypes(), "tool_result") == 2; }));
  EXPECT_EQ(Harness::UserText(h.fake_->Requests()[0]).find("第二条消息"), std::string::npos);
  EXPECT_NE(Harness::UserText(h.fake_->Requests()[1]).find("第二条消息"), std::string::npos);
  EXPECT_EQ(h.fake_->RequestCount(), 2u);
  h.brain_->Stop();  // before the model it uses goes
}

// Without anything new, an idle-only batch leaves the chain idle with nothing owed.
TEST(BrainEndToEndTest, IdleOnlyBatchClearsTheFollowup) {
  Harness h;
  ASSERT_NO_FATAL_FAILURE(h.Open());
  h.fake_->Enqueue(IdleAnswer());
  h.SetIdleUntimed();
  h.Start();
  ASSERT_TRUE(h.Emit("在吗"));
  ASSERT_TRUE(WaitUntil([&] { return h.Quiet() && CountType(h.NodeTypes(), "tool_result") == 1; }));
  EXPECT_EQ(h.fake_->RequestCount(), 1u);
}

// A message during a stalled model call aborts it: no thinking node for it, and the next step
// asks again with both messages visible.
TEST(BrainEndToEndTest, PerceptionPreemptsAStalledModelCall) {
  Harness h;
  ASSERT_NO_FATAL_FAILURE(h.Open());
  h.fake_->Enqueue({.stall_before_headers = true, .max_stall = std::chrono::minutes(5)});
  h.fake_->Enqueue(IdleAnswer("两条都看到了。"));
  h.SetIdleUntimed();
  // The first message is in before the loop starts, so that no think can be the one its
  // pre-emption cancelled: the stalled call is then never the protected think after a
  // cancelled one, however the loop's first steps and the message meet.
  ASSERT_TRUE(h.Emit("第一条"));
  h.Start();
  ASSERT_TRUE(h.fake_->WaitForRequests(1, 120s));
  ASSERT_TRUE(h.Emit("第二条"));
  ASSERT_TRUE(h.fake_->WaitForRequests(2, 60s));
  ASSERT_TRUE(WaitUntil([&] { return h.Quiet() && CountType(h.NodeTypes(), "tool_result") == 1; }));
  std::string second = Harness::UserText(h.fake_->Requests()[1]);
  EXPECT_NE(second.find("第一条"), std::string::npos);
  EXPECT_NE(second.find("第二条"), std::string::npos);
  auto types = h.NodeTypes();
  EXPECT_EQ(types, (std::vector<std::string>{"perception", "perception", "thinking", "tool_call",
                                             "tool_result"}));
  EXPECT_FALSE(h.State().ConsumePreempt());
}

// While paused, a message is recorded and owed but does not wake the idle chain; resuming does.
TEST(BrainEndToEndTest, PauseKeepsTheChainQuietAndResumeThinks) {
  Harness h;
  ASSERT_NO_FATAL_FAILURE(h.Open());
  h.fake_->Enqueue(IdleAnswer("恢复后看到了消息。"));
  h.SetIdleUntimed();
  h.brain_->SetMainPaused(true);
  h.Start();
  ASSERT_TRUE(h.Emit("暂停时的消息"));
  EXPECT_EQ(h.NodeTypes(), (std::vector<std::string>{"perception"}));
  EXPECT_TRUE(h.State().IsIdle());
  EXPECT_TRUE(h.State().PendingFollowup());
  EXPECT_FALSE(h.State().ConsumePreempt());
  EXPECT_EQ(h.fake_->RequestCount(), 0u);
  h.brain_->ResumeMain(Context::Background());
  ASSERT_TRUE(h.fake_->WaitForRequests(1, 120s));
  ASSERT_TRUE(WaitUntil([&] { return h.Quiet() && CountType(h.NodeTypes(), "tool_result") == 1; }));
  EXPECT_NE(Harness::UserText(h.fake_->Requests()[0]).find("暂停时的消息"), std::string::npos);
}

// A timed idle is stored in the settings, restored by a new brain on the same database, and
// ends when its time has passed; a stored idle whose end has passed is not restored.
TEST(BrainEndToEndTest, TimedIdleSurvivesANewBrainAndExpires) {
  Harness h;
  ASSERT_NO_FATAL_FAILURE(h.Open());
  ASSERT_TRUE(h.brain_->SetIdleMode(Context::Background(), h.main_.id, true, "午睡", 60s));
  Json stored = h.cfg_->Get(Context::Background(), "brain.idle_chain_states", Json::object());
  ASSERT_TRUE(stored.contains(h.main_.id)) << stored.dump();
  EXPECT_EQ(stored[h.main_.id]["enabled"], true);
  EXPECT_EQ(stored[h.main_.id]["reason"], "午睡");
  auto until = gofmt::ParseRFC3339(stored[h.main_.id]["until"].get<std::string>());
  ASSERT_TRUE(until);
  EXPECT_EQ(*until, FixedNow() + 60s);

  ASSERT_NO_FATAL_FAILURE(h.NewBrain());
  EXPECT_FALSE(h.State().IsIdle());
  h.brain_->RestorePersistedIdleStates(Context::Background());
  ASSERT_TRUE(h.State().IsIdle());
  EXPECT_EQ(h.State().IdleReason(), "午睡");
  auto [end, timed] = h.State().IdleUntil();
  EXPECT_TRUE(timed);
  EXPECT_EQ(end, FixedNow() + 60s);

  h.fake_->Enqueue(IdleAnswer("睡醒了。"));
  h.Start();
  EXPECT_EQ(h.fake_->RequestCount(), 0u);
  h.clock_.Advance(61s);
  h.brain_->WakeupChain(h.main_.id);
  ASSERT_TRUE(h.fake_->WaitForRequests(1, 120s));
  ASSERT_TRUE(WaitUntil([&] { return h.Quiet(); }));

  // Stored again with an end that has passed by now: a new brain does not restore it.
  h.brain_->Stop();
  ASSERT_TRUE(h.cfg_->Set(Context::Background(), "brain.idle_chain_states",
                          Json{{h.main_.id, {{"enabled", "yes"}, {"reason", "旧的"},
                                             {"until", stored[h.main_.id]["until"]}}}},
                          "test"));
  ASSERT_NO_FATAL_FAILURE(h.NewBrain());
  h.brain_->RestorePersistedIdleStates(Context::Background());
  EXPECT_FALSE(h.State().IsIdle());
}

// A perception left without a later thinking node is picked up when the loop starts, even
// on an idle chain; one that was thought about is not.
TEST(BrainEndToEndTest, RecoversInterruptedActivity) {
  struct Case {
    std::string name;
    std::vector<std::string> types;
    bool thinks;
  };
  const std::vector<Case> cases = {
      {"perception_unanswered", {"perception"}, true},
      {"tool_result_unanswered", {"perception", "thinking", "tool_result"}, true},
      {"already_thought", {"perception", "thinking"}, false},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    Harness h;
    ASSERT_NO_FATAL_FAILURE(h.Open());
    for (const auto& t : tc.types) {
      ASSERT_TRUE(h.chains_->AppendNode(Context::Background(),
                                        {.chain_id = h.main_.id,
                                         .node_type = t,
                                         .role = t == "perception" ? "user" : "assistant",
                                         .content = t == "tool_result"
                                                        ? Json{{"name", "nap"},
                                                               {"success", true},
                                                               {"output", "重启前的" + t}}
                                                        : Json{{"text", "重启前的" + t}}}));
    }
    h.fake_->Enqueue(IdleAnswer("接着处理。"));
    h.SetIdleUntimed();
    h.Start();
    if (tc.thinks) {
      ASSERT_TRUE(h.fake_->WaitForRequests(1, 120s));
      ASSERT_TRUE(WaitUntil([&] { return h.Quiet(); }));
      EXPECT_NE(Harness::UserText(h.fake_->Requests()[0]).find("重启前的" + tc.types.back()),
                std::string::npos);
    } else {
      // The loop is up and waiting on the idle chain; a stop ends it with nothing asked.
      ASSERT_TRUE(WaitUntil([&] { return h.brain_->IsRunning(); }));
      EXPECT_TRUE(h.brain_->Stop());
      EXPECT_EQ(h.fake_->RequestCount(), 0u);
      EXPECT_TRUE(h.State().IsIdle());
    }
  }
}

// Three calls of one parallel group run at the same time (each waits until all three have
// started); the ungrouped call after them starts only when all three have ended.
TEST(BrainEndToEndTest, ParallelGroupOverlapsAndGroupsRunInOrder) {
  Harness h(/*native_tools=*/false);
  ASSERT_NO_FATAL_FAILURE(h.Open());
  std::mutex mu;
  std::condition_variable cv;
  int started = 0, ended = 0, max_active = 0, active = 0;
  std::vector<std::string> events;
  bool all_met = true;
  ASSERT_TRUE(h.registry_.Register(std::make_shared<FuncTool>("nap", [&](const Json& args) {
    std::string id = args.value("id", "");
    std::unique_lock l(mu);
    events.push_back("start " + id);
    ++active;
    max_active = std::max(max_active, active);
    if (id != "d") {
      ++started;
      cv.notify_all();
      if (!cv.wait_for(l, 20s, [&] { return started >= 3; })) all_met = false;
    }
    --active;
    ++ended;
    events.push_back("end " + id);
  })));
  h.fake_->Enqueue({.text = R"(三件事一起做。
{"tool_calls":[{"name":"nap","arguments":{"id":"a"},"parallel_group":"g"},{"name":"nap","arguments":{"id":"b"},"parallel_group":"g"},{"name":"nap","arguments":{"id":"c"},"parallel_group":"g"},{"name":"nap","arguments":{"id":"d"}}]})"});
  h.fake_->Enqueue({.text = R"(都做完了。
{"name":"idle_mode","arguments":{"enabled":true,"reason":"done"}})"});
  h.fake_->SetDefault({.text = R"({"name":"idle_mode","arguments":{"enabled":true,"reason":"done"}})"});
  h.SetIdleUntimed();
  h.Start();
  ASSERT_TRUE(h.Emit("开始"));
  ASSERT_TRUE(WaitUntil([&] { return h.Quiet() && CountType(h.NodeTypes(), "tool_result") == 5; }));
  std::lock_guard l(mu);
  EXPECT_TRUE(all_met);
  EXPECT_EQ(max_active, 3);
  ASSERT_EQ(events.size(), 8u);
  EXPECT_EQ(events[6], "start d");
  EXPECT_EQ(events[7], "end d");
  auto nodes = h.Nodes();
  std::vector<std::string> call_ids;
  for (const auto& n : nodes) {
    if (n.node_type == "tool_call" && n.content["name"] == "nap") {
      call_ids.push_back(n.content["args"]["id"]);
    }
  }
  EXPECT_EQ(call_ids, (std::vector<std::string>{"a", "b", "c", "d"}));
  // Every tool_call node of the batch precedes its results.
  auto types = h.NodeTypes();
  auto first_result = std::find(types.begin(), types.end(), "tool_result");
  EXPECT_EQ(std::count(types.begin(), first_result, "tool_call"), 4);
}

// The calls of a group larger than a handful still start together: each of twelve waits until
// all twelve have started, as a call that waits on a later call of its group would.
TEST(BrainEndToEndTest, EveryCallOfALargeParallelGroupStartsAtOnce) {
  constexpr int kCalls = 12;
  Harness h(/*native_tools=*/false);
  ASSERT_NO_FATAL_FAILURE(h.Open());
  std::mutex mu;
  std::condition_variable cv;
  int started = 0;
  bool all_met = true;
  ASSERT_TRUE(h.registry_.Register(std::make_shared<FuncTool>("nap", [&](const Json&) {
    std::unique_lock l(mu);
    ++started;
    cv.notify_all();
    if (!cv.wait_for(l, 20s, [&] { return started >= kCalls; })) all_met = false;
  })));
  nlohmann::json calls = nlohmann::json::array();
  for (int i = 0; i < kCalls; ++i) {
    calls.push_back(
        {{"name", "nap"}, {"arguments", {{"id", std::to_string(i)}}}, {"parallel_group", "g"}});
  }
  h.fake_->Enqueue({.text = "一起做。\n" + nlohmann::json({{"tool_calls", calls}}).dump()});
  h.fake_->SetDefault({.text = R"({"name":"idle_mode","arguments":{"enabled":true,"reason":"done"}})"});
  h.SetIdleUntimed();
  h.Start();
  ASSERT_TRUE(h.Emit("开始"));
  ASSERT_TRUE(WaitUntil([&] { return CountType(h.NodeTypes(), "tool_result") >= kCalls; }));
  std::lock_guard l(mu);
  EXPECT_TRUE(all_met);
  EXPECT_EQ(started, kCalls);
}

// A think that saw every node so far, then a message nobody has seen.
void AppendSeenAllAndANewMessage(Harness& h) {
  auto last = h.chains_->GetLastSequence(Context::Background(), h.main_.id);
  ASSERT_TRUE(last);
  ASSERT_TRUE(h.chains_->AppendNode(
      Context::Background(),
      {.chain_id = h.main_.id,
       .node_type = "thinking",
       .role = "assistant",
       .content = {{"text", "都看过了。"}, {"tool_calls", Json::array({{{"name", "probe"}}})}},
       .metadata = {{context::kSeenSequenceKey, *last}}}));
  ASSERT_TRUE(
      h.chains_->AppendNode(Context::Background(), {.chain_id = h.main_.id,
                                                    .node_type = "perception",
                                                    .role = "user",
                                                    .content = {{"text", "新的一条消息"}}}));
}

// A context over the hard limit drops the oldest settled nodes from the request and marks
// them compressed; the newest protected ones and the message that waits stay.
TEST(BrainEndToEndTest, HardTruncationDropsAndMarksTheOldestNodes) {
  Harness h;
  ASSERT_NO_FATAL_FAILURE(h.Open());
  ASSERT_TRUE(h.cfg_->Set(Context::Background(), "brain.context_window_size", 12000, "test"));
  ASSERT_TRUE(h.cfg_->Set(Context::Background(), "brain.compression_protected_recent", 3, "test"));
  constexpr int kNodes = 30;
  for (int i = 0; i < kNodes; ++i) {
    std::string text = "第" + std::to_string(i) + "号消息：";
    for (int k = 0; k < 60; ++k) text += "很长的内容" + std::to_string(i);
    ASSERT_TRUE(h.chains_->AppendNode(Context::Background(), {.chain_id = h.main_.id,
                                                              .node_type = "perception",
                                                              .role = "user",
                                                              .content = {{"text", text}}}));
  }
  // A think saw them all (they name no chat, so nothing waits for them), then a new message.
  ASSERT_NO_FATAL_FAILURE(AppendSeenAllAndANewMessage(h));
  h.fake_->Enqueue(IdleAnswer("看完了。"));
  h.SetIdleUntimed();
  h.Start();  // recovery finds the new message
  ASSERT_TRUE(h.fake_->WaitForRequests(1, 120s));
  ASSERT_TRUE(WaitUntil([&] { return h.Quiet(); }));
  std::string user = Harness::UserText(h.fake_->Requests()[0]);
  EXPECT_EQ(user.find("第0号消息"), std::string::npos);
  for (int i = kNodes - 3; i < kNodes; ++i) {
    EXPECT_NE(user.find("第" + std::to_string(i) + "号消息"), std::string::npos) << i;
  }
  auto visible = h.chains_->GetVisibleNodes(Context::Background(), h.main_.id, 0, 10000);
  ASSERT_TRUE(visible);
  int perceptions = 0;
  for (const auto& n : *visible) {
    if (n.node_type == "perception") {
      ++perceptions;
      EXPECT_NE(user.find(n.content["text"].get<std::string>().substr(0, 12)), std::string::npos);
    }
  }
  EXPECT_NE(user.find("新的一条消息"), std::string::npos);
  EXPECT_LT(perceptions, kNodes);
  EXPECT_GE(perceptions, 3);
}

// A tool of an MCP server, as the adapter registers one.
class ServerTool final : public tools::Tool {
 public:
  ServerTool(std::string server, int i) : server_(std::move(server)), i_(i) {}
  tools::ToolDefinition Definition() const override {
    return {.name = "mcp_" + server_ + "_t" + std::to_string(1000 + i_),
            .description = "server tool number " + std::to_string(i_),
            .parameters = {{.name = "text", .type = "string", .description = "what to use"}},
            .source = tools::kSourceMCP,
            .origin = server_};
  }
  Outcome Execute(const Context&, const tools::Args&, const tools::ToolContext&) override {
    return {.result = tools::Succeeded("done")};
  }

 private:
  std::string server_;
  int i_;
};

// When the newest nodes and the tools' share do not fit together, the servers' tools give way:
// old settled messages go first, then server tools; the newest nodes and the message that
// waits stay, the request fits the window and the runtime's own tools are still offered.
TEST(BrainEndToEndTest, ServerToolsGiveWayToTheNewestNodes) {
  Harness h;
  ASSERT_NO_FATAL_FAILURE(h.Open());
  const Context& ctx = Context::Background();
  constexpr int64_t kWindow = 16000;
  ASSERT_TRUE(h.cfg_->Set(ctx, "brain.context_window_size", kWindow, "test"));
  ASSERT_TRUE(h.cfg_->Set(ctx, "brain.compression_protected_recent", 3, "test"));
  ASSERT_TRUE(h.cfg_->Set(ctx, "brain.tool_definitions_window_ratio", 0.9, "test"));
  ASSERT_TRUE(h.cfg_->Set(ctx, "brain.tools_offered_per_server", 0, "test"));
  for (int i = 0; i < 400; ++i) ASSERT_TRUE(h.registry_.Register(std::make_shared<ServerTool>("big", i)));
  constexpr int kNodes = 6;
  for (int i = 0; i < kNodes; ++i) {
    std::string text = "第" + std::to_string(i) + "号消息：";
    for (int k = 0; k < 150; ++k) text += "很长的内容" + std::to_string(i);
    ASSERT_TRUE(h.chains_->AppendNode(ctx, {.chain_id = h.main_.id,
                                            .node_type = "perception",
                                            .role = "user",
                                            .content = {{"text", text}}}));
  }
  ASSERT_NO_FATAL_FAILURE(AppendSeenAllAndANewMessage(h));
  h.fake_->Enqueue(IdleAnswer("看完了。"));
  h.SetIdleUntimed();
  h.Start();
  ASSERT_TRUE(h.fake_->WaitForRequests(1, 120s));
  ASSERT_TRUE(WaitUntil([&] { return h.Quiet(); }));
  const fakes::RecordedRequest first = h.fake_->Requests()[0];
  const std::string user = Harness::UserText(first);
  // The protected newest (the think and two messages) and the message that waits.
  for (int i = kNodes - 2; i < kNodes; ++i) {
    EXPECT_NE(user.find("第" + std::to_string(i) + "号消息"), std::string::npos) << i;
  }
  EXPECT_NE(user.find("新的一条消息"), std::string::npos);
  EXPECT_EQ(user.find("第0号消息"), std::string::npos);
  // What was sent, counted as the runtime counts a window.
  std::vector<llm::ToolDefinition> sent_tools;
  for (const Json& t : first.json["tools"]) {
    sent_tools.push_back({.name = t["function"].value("name", ""),
                          .description = t["function"].value("description", ""),
                          .parameters = t["function"]["parameters"]});
  }
  auto sent = static_cast<int64_t>(llm::EstimateTools(sent_tools));
  for (const Json& m : first.json["messages"]) {
    sent += static_cast<int64_t>(llm::EstimateTokens(m.value("content", "")) +
                                 llm::EstimateTokens(m.value("role", ""))) + 4;
  }
  EXPECT_LE(sent, kWindow);
  size_t server_tools = 0;
  bool idle_offered = false;
  for (const Json& t : first.json["tools"]) {
    const std::string name = t["function"].value("name", "");
    server_tools += name.starts_with("mcp_big_") ? 1 : 0;
    idle_offered |= name == "idle_mode";
  }
  EXPECT_TRUE(idle_offered);
  EXPECT_LT(server_tools, 400u);
  const auto left = h.brain_->ToolsLeftOut();
  ASSERT_EQ(left.size(), 1u);
  EXPECT_EQ(left[0].server, "big");
  EXPECT_EQ(left[0].offered, server_tools);
  EXPECT_EQ(left[0].reason, kLeftOutWindowShare);
}

// On a 32k window the runtime's own tools (the built-in, chain and message tools) no longer
// use up the share of MCP tools: a real MCP server with one tool has it offered, and the model
// calls it.
TEST(BrainEndToEndTest, OnA32kWindowTheOneToolOfAnMCPServerIsOfferedAndCalled) {
  Harness h;
  ASSERT_NO_FATAL_FAILURE(h.Open());
  const Context& ctx = Context::Background();
  ASSERT_TRUE(h.cfg_->Set(ctx, "brain.context_window_size", 32000, "test"));
  for (auto& t : tools::BuiltinTools({})) ASSERT_TRUE(h.registry_.Register(t));
  for (auto& t : tools::ChainTools(h.brain_.get())) {
    if (!h.registry_.Get(t->Definition().name)) ASSERT_TRUE(h.registry_.Register(t));
  }
  const size_t own_tools = h.registry_.List().size();
  auto adapter = mcpadapter::Adapter::New();
  mcpadapter::ServerConfig server{
      .id = "good",
      .command = {"/usr/bin/python3", "-S",
                  std::string(MAVREL_MCP_TESTDATA) + "/scripted_server.py", "normal"},
      .env = {{"MCP_SCRIPT_TOOLS",
               R"([{"name":"echo","description":"Echoes its text","inputSchema":{"type":"object",)"
               R"("properties":{"text":{"type":"string"}},"required":["text"]}}])"}}};
  ASSERT_TRUE(adapter->Start(ctx, {server}, &h.registry_));
  ASSERT_EQ(adapter->RegisteredToolNames(), std::vector<std::string>{"mcp_good_echo"});
  struct StopAdapter {
    std::shared_ptr<mcpadapter::Adapter> a;
    ~StopAdapter() { (void)a->Stop(); }
  } stop_adapter{adapter};
  auto offered = [](const fakes::RecordedRequest& r) {
    for (const Json& t : r.json["tools"]) {
      if (t["function"].value("name", "") == "mcp_good_echo") return true;
    }
    return false;
  };
  h.fake_->SetDefaultWhen(
      [&](const fakes::RecordedRequest& r) {
        return offered(r) && Harness::UserText(r).find("call_echo") == std::string::npos;
      },
      {.text = "用一下这个工具。",
       .tool_calls = {{"call_echo", "mcp_good_echo", R"({"text":"你好"})"}}});
  h.SetIdleUntimed();
  h.Start();
  ASSERT_TRUE(h.Emit("试试 MCP 工具"));
  ASSERT_TRUE(WaitUntil([&] { return h.HasToolResult("call_echo"); }, 60s))
      << "not called; offered in the first request: " << offered(h.fake_->Requests()[0]);
  ASSERT_TRUE(WaitUntil([&] { return h.Quiet(); }));
  const auto first = h.fake_->Requests()[0];
  EXPECT_TRUE(offered(first));
  EXPECT_EQ(first.json["tools"].size(), own_tools + 1);
  for (const auto& n : h.Nodes()) {
    if (n.node_type == "tool_result" && n.content["call_id"] == "call_echo") {
      EXPECT_TRUE(n.content.value("success", false)) << n.content.dump();
    }
  }
  EXPECT_TRUE(h.brain_->ToolsLeftOut().empty());
  EXPECT_TRUE(h.brain_->Stop());
}

// A failed think pauses the loop on the brain's clock: 30 s when no model is configured at all,
// 5 s for any other failure. Nothing is asked again while the clock stands still, and a stop
// during the pause ends the loop at once.
TEST(BrainEndToEndTest, FailedThinkPausesOnTheBrainClock) {
  struct Case {
    std::string name;
    bool seed_model;
    std::optional<std::string> inject;
    std::chrono::seconds pause;
  };
  const std::vector<Case> cases = {
      {"no_model", false, std::nullopt, 30s},
      {"other_failure", true, "provider_unavailable: upstream closed the connection", 5s},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    Harness h;
    h.seed_model_ = tc.seed_model;
    ASSERT_NO_FATAL_FAILURE(h.Open());
    CountingModel counting(h.model_.get());
    counting.inject = tc.inject;
    h.model_override_ = &counting;
    ASSERT_NO_FATAL_FAILURE(h.NewBrain());
    h.Start();  // a fresh main chain thinks at once
    // The count rises before the gateway answers; the error is known only once it has.
    ASSERT_TRUE(WaitUntil(
        [&] { return counting.calls >= 1 && (tc.inject || !counting.LastError().empty()); }));
    if (!tc.inject) {
      EXPECT_NE(counting.LastError().find("no_model"), std::string::npos) << counting.LastError();
    }
    std::this_thread::sleep_for(300ms);
    EXPECT_EQ(counting.calls, 1) << "the loop asked again without waiting";
    h.clock_.Advance(tc.pause - 1s);
    std::this_thread::sleep_for(300ms);
    EXPECT_EQ(counting.calls, 1) << "the pause ended early";
    h.clock_.Advance(1s);
    ASSERT_TRUE(WaitUntil([&] { return counting.calls >= 2; }));
    // The second failure pauses again; the stop ends that pause.
    EXPECT_TRUE(h.brain_->Stop());
    EXPECT_EQ(counting.calls, 2);
    EXPECT_EQ(h.fake_->RequestCount(), 0u);
  }
}

// The pause after a failed think ends at once on new input and on a change of the models,
// while the brain's clock stands still (so the pause itself never ran out); with neither, it
// holds.
TEST(BrainEndToEndTest, FailedThinkPauseEndsOnNewInputOrAModelChange) {
  struct Case {
    std::string name;
    std::function<void(Harness&)> trigger;
    bool answered;  // the model of the fake server is asked
  };
  const std::vector<Case> cases = {
      {"perception", [](Harness& h) { ASSERT_TRUE(h.Emit("你好")); }, false},
      {"model configured",
       [](Harness& h) {
         // As the application wires it: every routing rebuild ends the brain's pause.
         h.llm_->SetRoutingReloadedHook([b = h.brain_.get()] { b->EndErrorPause(); });
         llm::testing::Seeder seed(h.db_.get());
         int64_t channel = seed.Channel("fake", "openai", h.fake_->BaseURL() + "/v1");
         seed.Candidate(seed.Route("brain_thinking"), 0, channel, seed.Model(channel, "model-fake", true));
         ASSERT_FALSE(seed.error().has_value()) << seed.error()->message();
         ASSERT_TRUE(h.llm_->ReloadRoutingSnapshot(Context::Background()));
       },
       true},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    Harness h;
    h.seed_model_ = false;
    ASSERT_NO_FATAL_FAILURE(h.Open());
    CountingModel counting(h.model_.get());
    h.model_override_ = &counting;
    ASSERT_NO_FATAL_FAILURE(h.NewBrain());
    h.Start();
    ASSERT_TRUE(WaitUntil([&] { return counting.calls >= 1 && !counting.LastError().empty(); }));
    ASSERT_NE(counting.LastError().find("no_model"), std::string::npos) << counting.LastError();
    std::this_thread::sleep_for(200ms);
    ASSERT_EQ(counting.calls, 1) << "the loop asked again without waiting";
    ASSERT_NO_FATAL_FAILURE(tc.trigger(h));
    // The 30 s pause is measured on the simulated clock, which never moves here.
    ASSERT_TRUE(WaitUntil([&] { return counting.calls >= 2; })) << "the pause did not end";
    if (tc.answered) {
      EXPECT_TRUE(h.fake_->WaitForRequests(1, 120s));
    } else {
      // Still no model: the next pause holds while nothing changes.
      ASSERT_TRUE(WaitUntil([&] { return counting.LastError().find("no_model") != std::string::npos; }));
      std::this_thread::sleep_for(300ms);
      EXPECT_EQ(counting.calls, 2);
    }
    h.llm_->SetRoutingReloadedHook(nullptr);
    EXPECT_TRUE(h.brain_->Stop());
  }
}

// A model that keeps repeating a call its tool refuses (idle_mode without "enabled") hears of
// each refusal at once, even with a thinking interval: the second think follows the first
// without waiting. From the second refused answer in a row on, the chain waits the error
// back-off before it asks again, 2 s, then 4, 8 and 16, measured on the brain's clock: over
// 30 s the model is asked 6 times. A new message is answered at once and starts the count
// anew; an answer whose call runs ends it.
TEST(BrainEndToEndTest, RepeatedRefusedCallsArePacedByTheErrorBackOff) {
  Harness h;
  ASSERT_NO_FATAL_FAILURE(h.Open());
  ASSERT_TRUE(h.cfg_->Set(Context::Background(), "brain.thinking_interval_seconds", 30, "test"));
  h.fake_->SetDefault({.text = "休息。", .tool_calls = {{"call_bad", "idle_mode", "{}"}}});
  h.SetIdleUntimed();
  h.Start();
  ASSERT_TRUE(h.Emit("开始"));
  auto calls = [&] { return h.fake_->RequestCount(); };
  auto settles_at = [&](size_t n, int streak) { return h.SettlesAt(n, streak, 400ms); };
  ASSERT_TRUE(settles_at(2, 2)) << calls() << " calls; the refusal waited or was not paced";
  size_t n = 2;
  for (auto pause : {2s, 4s, 8s, 16s}) {
    SCOPED_TRACE(pause.count());
    h.clock_.Advance(pause - 1s);
    ASSERT_TRUE(settles_at(n, static_cast<int>(n))) << "asked again before the back-off";
    h.clock_.Advance(1s);
    ++n;
    ASSERT_TRUE(settles_at(n, static_cast<int>(n))) << "not asked again after the back-off";
  }
  EXPECT_EQ(calls(), 6u);  // 0, 0, 2, 6, 14 and 30 s
  // A message is answered at once, and its refused answers begin the count again.
  ASSERT_TRUE(h.Emit("你好"));
  ASSERT_TRUE(WaitUntil([&] { return h.State().NoProgressStreak() < 2; }));
  ASSERT_TRUE(settles_at(n + 2, 2)) << "the message waited";
  // An answer whose call runs ends the streak: the chain rests, the next refusals start over.
  h.fake_->Enqueue(IdleAnswer());
  h.clock_.Advance(2s);
  ASSERT_TRUE(WaitUntil([&] { return h.Quiet(); }));
  EXPECT_EQ(h.State().NoProgressStreak(), 0);
  EXPECT_TRUE(h.brain_->Stop());
}

// The chain store's database with a fault to switch on: while `failing`, every transaction
// (each node append) fails as a broken disk makes SQLite fail, and reads still work.
class FaultyDatabase final : public db::Database {
 public:
  explicit FaultyDatabase(db::Database* inner) : inner_(inner) {}
  db::Engine engine() const override { return inner_->engine(); }
  Status Migrate() override { return inner_->Migrate(); }
  Status Migrate(const Context& ctx) override { return inner_->Migrate(ctx); }
  Status With(const std::function<Status(soci::session&)>& fn) override { return inner_->With(fn); }
  Status Transaction(const std::function<Status(soci::session&)>& fn) override {
    if (failing) return Fail("disk I/O error");
    return inner_->Transaction(fn);
  }
  Status With(const Context& ctx, const std::function<Status(soci::session&)>& fn) override {
    return inner_->With(ctx, fn);
  }
  Status Transaction(const Context& ctx,
                     const std::function<Status(soci::session&)>& fn) override {
    if (failing) return Fail("disk I/O error");
    return inner_->Transaction(ctx, fn);
  }
  bool InTransaction() const override { return inner_->InTransaction(); }
  bool InSession() const override { return inner_->InSession(); }
  void Close() override {}

  std::atomic<bool> failing{false};

 private:
  db::Database* inner_;
};

// Calls `after` once, when the model's first answer with tool calls has come back and before
// the brain sees it.
class AfterAnswerModel final : public ThinkModel {
 public:
  AfterAnswerModel(ThinkModel* inner, std::function<void()> after)
      : inner_(inner), after_(std::move(after)) {}
  Result<llm::ModelResponse> Complete(const Context& ctx, std::string_view purpose,
                                      const std::vector<llm::ModelMessage>& messages,
                                      const std::vector<llm::CallOption>& options) override {
    ++calls;
    auto r = inner_->Complete(ctx, purpose, messages, options);
    if (r && !r->tool_calls.empty() && !done_.exchange(true) && after_) after_();
    return r;
  }
  int64_t ContextWindowForPurpose(const Context& ctx, std::string_view purpose,
                                  int64_t fallback) override {
    return inner_->ContextWindowForPurpose(ctx, purpose, fallback);
  }
  Status LinkLatestCallLog(const Context& ctx, std::string_view purpose, std::string_view chain_id,
                           std::string_view node_id) override {
    return inner_->LinkLatestCallLog(ctx, purpose, chain_id, node_id);
  }

  std::atomic<int> calls{0};

 private:
  ThinkModel* inner_;
  std::function<void()> after_;
  std::atomic<bool> done_{false};
};

size_t Occurrences(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

// The chain store goes away for 20 s (on the brain's clock) in the middle of a think: on SQLite
// every write fails, on PostgreSQL the server is cut off behind a relay. It goes while the
// model's answer (a reply) is on its way back, or while that reply is being sent. The model
// answers like a real one: a reply while a message has none. In every case the message gets
// exactly one reply, the reply of a think whose answer could not be recorded never goes out,
// the model is not asked while the store is away, a message the store refused was refused to
// its sender (and every one accepted is kept), the loop goes on by itself once the store is
// back, and the brain says once that the store went and once that it came back.
TEST(BrainEndToEndTest, ChainStoreAwayDuringAThink) {
  enum class Cut { kWhileAnswering, kWhileSending };
  struct Case {
    db::Engine engine;
    Cut cut;
  };
  std::vector<Case> cases;
  for (db::Engine e : db::testing::Engines()) {
    cases.push_back({e, Cut::kWhileAnswering});
    cases.push_back({e, Cut::kWhileSending});
  }
  for (const Case& c : cases) {
    const bool sending = c.cut == Cut::kWhileSending;
    SCOPED_TRACE(db::testing::EngineName(c.engine) + (sending ? " while sending" : " while answering"));
    std::unique_ptr<db::Database> store = db::testing::OpenTemp(c.engine);
    ASSERT_NE(store, nullptr);
    std::unique_ptr<FaultyDatabase> faulty;
    std::unique_ptr<fakes::TcpProxy> relay;
    std::unique_ptr<db::Database> relayed;
    std::function<void(bool)> set_away;
    Harness h;
    if (c.engine == db::Engine::kSQLite) {
      faulty = std::make_unique<FaultyDatabase>(store.get());
      h.chain_db_ = faulty.get();
      set_away = [&](bool away) { faulty->failing = away; };
    } else {
      // The same schema, reached through the relay.
      std::string url = db::testing::TempURL(*store);
      const size_t colon = url.find(':', url.find('@'));
      const size_t slash = url.find('/', colon);
      ASSERT_NE(slash, std::string::npos) << url;
      relay = std::make_unique<fakes::TcpProxy>(std::stoi(url.substr(colon + 1, slash - colon - 1)));
      ASSERT_TRUE(relay->Start());
      url = url.substr(0, colon + 1) + std::to_string(relay->port()) + url.substr(slash);
      auto opened = db::Database::Open({.url = url});
      ASSERT_TRUE(opened) << opened.error().message();
      relayed = std::move(*opened);
      h.chain_db_ = relayed.get();
      set_away = [&](bool away) { away ? relay->Cut() : relay->Restore(); };
    }
    h.node_cache_ = context::NewInProcessNodeCache();
    ASSERT_NO_FATAL_FAILURE(h.Open());
    std::atomic<bool> away{false};
    auto go_away = [&] {
      set_away(true);
      away = true;
    };
    AfterAnswerModel model(h.model_.get(), sending ? std::function<void()>() : go_away);
    h.model_override_ = &model;
    ASSERT_NO_FATAL_FAILURE(h.NewBrain());
    if (sending) {
      h.platform_->SetReply([&](int n) -> Result<std::optional<perception::SendResult>> {
        if (n == 1) go_away();
        return std::optional<perception::SendResult>(
            perception::SendResult{.success = true, .platform_message_id = "m" + std::to_string(n)});
      });
    }
    // Each reply worded apart, as a real model's are, so that no de-duplication folds two.
    for (size_t answered : {0u, 1u}) {
      h.fake_->SetDefaultWhen(
          [answered](const fakes::RecordedRequest& r) {
            const std::string chain = Harness::UserText(r);
            const size_t sent = Occurrences(chain, "type=\"transmission\"");
            return sent == answered && sent < Occurrences(chain, "type=\"perception\"");
          },
          {.text = "有人在等回复。",
           .tool_calls = {{"call_reply_" + std::to_string(answered), "send_message",
                           R"({"platform":"fake","chat_id":"c1","text":"收到第 )" +
                               std::to_string(answered + 1) + R"( 条"})"}}});
    }
    h.SetIdleUntimed();
    logging::LogCapture log;
    h.Start();
    ASSERT_TRUE(h.Emit("消息一"));
    ASSERT_TRUE(WaitUntil([&] { return away.load(); })) << "the think never got its answer";
    const int calls_at_cut = model.calls;
    // A message while the store is away is refused to its sender.
    EXPECT_FALSE(h.Emit("消息二"));
    for (int i = 0; i < 20; ++i) {
      std::this_thread::sleep_for(50ms);
      h.clock_.Advance(1s);
    }
    std::this_thread::sleep_for(200ms);
    EXPECT_EQ(model.calls, calls_at_cut) << "the model was asked while the store was away";
    EXPECT_EQ(h.sender_->sends, sending ? 1 : 0) << "a reply went out for an unrecorded answer";
    set_away(false);
    // Nothing new comes in: the loop goes on by itself once its pause has run out.
    ASSERT_TRUE(WaitUntil([&] {
      h.clock_.Advance(1s);
      return CountType(h.NodeTypes(), "transmission") == 1 && h.Quiet();
    }, 60s)) << Json(h.NodeTypes()).dump();
    EXPECT_EQ(h.sender_->sends, 1);
    // The store takes messages again, and each gets its one reply.
    ASSERT_TRUE(h.Emit("消息三"));
    ASSERT_TRUE(WaitUntil([&] {
      h.clock_.Advance(1s);
      return CountType(h.NodeTypes(), "transmission") == 2 && h.Quiet();
    }, 60s)) << Json(h.NodeTypes()).dump();
    EXPECT_TRUE(h.brain_->Stop());
    EXPECT_EQ(h.sender_->sends, 2);

    std::vector<std::string> perceptions;
    std::set<std::string> calls, results;
    for (const auto& n : h.Nodes()) {
      if (n.node_type == "perception") perceptions.push_back(n.content.dump());
      if (n.is_compressed) continue;
      if (n.node_type == "tool_call") calls.insert(n.id);
      if (n.node_type == "tool_result") results.insert(n.content.value("call_id", "") + "#" + n.id);
    }
    ASSERT_EQ(perceptions.size(), 2u);
    EXPECT_NE(perceptions[0].find("消息一"), std::string::npos);
    EXPECT_NE(perceptions[1].find("消息三"), std::string::npos);
    // Every shown call has its result: no call is left looking unanswered.
    EXPECT_EQ(calls.size(), results.size());
    const std::string text = log.Text();
    EXPECT_EQ(Occurrences(text, "msg=brain.store_away "), 1u) << text;
    EXPECT_EQ(Occurrences(text, "msg=brain.store_back "), 1u) << text;
    EXPECT_EQ(Occurrences(text, "msg=brain.think.error "), 0u) << text;
  }
}

// Every kind of answer that does nothing is paced alike: refused calls, a call that runs and
// fails the same way each time (from its first repeat) and text alone. A model that repeats
// one is asked again at once after the first, then only after the error back-off (2 s, then
// 4 s on the brain's clock). Input for another chain leaves the pause alone; a message for the
// paused chain is answered at once.
TEST(BrainEndToEndTest, EveryKindOfCallThatDoesNothingIsPacedAlike) {
  struct Case {
    std::string name;
    std::optional<FakeToolCall> call;  // none: an answer in text only
    std::function<void(Harness&)> setup;
    // A failing call is no repeat the first time: the model is asked once more before the
    // back-off.
    size_t paced_after = 2;
  };
  auto probe = [](Harness& h) {
    ASSERT_TRUE(h.registry_.Register(std::make_shared<FuncTool>("probe", [](const Json&) {})));
  };
  auto deny = hook::Dispatcher::New();
  deny->On(tools::kEventPreExecute, {}, [](const Context&, const hook::Event&) {
    return hook::Decision{.action = hook::Action::kDeny, .reason = "denied by policy"};
  });
  const std::vector<Case> cases = {
      {"arguments the schema refuses", FakeToolCall{"call_x", "idle_mode", "{}"}, [](Harness&) {}},
      {"the tool refuses it itself",
       FakeToolCall{"call_x", "finish_chain", R"({"result_summary":"done"})"},
       [](Harness& h) {
         for (auto& t : tools::ChainTools(h.brain_.get())) {
           if (t->Definition().name == "finish_chain") ASSERT_TRUE(h.registry_.Register(t));
         }
       }},
      {"a hook denies it", FakeToolCall{"call_x", "probe", "{}"},
       [&](Harness& h) {
         probe(h);
         h.registry_.SetHooks(tools::HooksFromDispatcher(deny.get()));
       }},
      {"a disabled tool", FakeToolCall{"call_x", "probe", "{}"},
       [&](Harness& h) {
         probe(h);
         h.registry_.Disable("probe");
       }},
      {"an unknown tool", FakeToolCall{"call_x", "no_such_tool", "{}"}, [](Harness&) {}},
      {"the same call, failing the same way every time",
       FakeToolCall{"call_x", "fails", R"({"id":"/nonexistent-file"})"},
       [](Harness& h) {
         ASSERT_TRUE(h.registry_.Register(std::make_shared<FailingTool>("fails")));
       },
       3},
      {"an answer in text only", std::nullopt, [](Harness&) {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Harness h;
    ASSERT_NO_FATAL_FAILURE(h.Open());
    ASSERT_NO_FATAL_FAILURE(c.setup(h));
    auto other = h.chains_->CreateChain(Context::Background(),
                                        {.parent_id = h.main_.id, .purpose = "另一条链"});
    ASSERT_TRUE(other) << other.error().message();
    // The main chain repeats the call; the other chain rests.
    h.fake_->SetDefaultWhen(
        [](const fakes::RecordedRequest& r) {
          return Harness::UserText(r).find("开始") != std::string::npos;
        },
        {.text = "再试一次。",
         .tool_calls = c.call ? std::vector<FakeToolCall>{*c.call} : std::vector<FakeToolCall>{}});
    h.SetIdleUntimed();
    h.Start();
    ASSERT_TRUE(h.Emit("开始"));
    // The main chain's calls (the other chain thinks in a loop of its own).
    auto calls = [&] {
      size_t n = 0;
      for (const auto& r : h.fake_->Requests())
        n += Harness::UserText(r).find("开始") != std::string::npos;
      return n;
    };
    const size_t k = c.paced_after;
    auto settles_at = [&](size_t n) {
      if (!WaitUntil([&] {
            return calls() >= n && h.State().NoProgressStreak() >= static_cast<int>(n + 2 - k) &&
                   h.State().InFlightToolCalls() == 0;
          })) {
        return false;
      }
      std::this_thread::sleep_for(300ms);
      return calls() == n;
    };
    ASSERT_TRUE(settles_at(k)) << calls() << " calls";
    h.clock_.Advance(1s);
    ASSERT_TRUE(settles_at(k)) << "asked again before the back-off";
    h.clock_.Advance(1s);
    ASSERT_TRUE(settles_at(k + 1)) << "not asked again after the back-off";
    h.clock_.Advance(3s);
    perception::IncomingMessage m{
        .platform = "fake",
        .platform_user_id = "u2",
        .platform_chat_id = "c2",
        .message_type = "text",
        .content = {.parts = {perception::TextPart{.text = "给另一条链"}}}};
    ASSERT_TRUE(h.brain_->SendToChainMessage(Context::Background(), other->id, m));
    ASSERT_TRUE(settles_at(k + 1)) << "input for another chain ended the pause";
    // A message for this chain: asked at once, the clock still short of the back-off.
    ASSERT_TRUE(h.Emit("你好"));
    ASSERT_TRUE(WaitUntil([&] { return calls() >= k + 2; })) << "the message waited";
    EXPECT_TRUE(h.brain_->Stop());
  }
}

// After answers that did nothing (the same failing call again and again), an answer whose call
// does something else is followed at once, without the back-off the streak had reached; the
// streak starts anew from it.
TEST(BrainEndToEndTest, ASoundCallAfterRepeatedFailuresIsNotDelayed) {
  Harness h;
  ASSERT_NO_FATAL_FAILURE(h.Open());
  auto failing = std::make_shared<FailingTool>("fails");
  ASSERT_TRUE(h.registry_.Register(failing));
  std::atomic<int> sound{0};
  ASSERT_TRUE(
      h.registry_.Register(std::make_shared<FuncTool>("probe", [&](const Json&) { ++sound; })));
  h.fake_->SetDefaultWhen(
      [](const fakes::RecordedRequest& r) {
        return Harness::UserText(r).find("开始") != std::string::npos;
      },
      {.text = "再试一次。", .tool_calls = {{"call_x", "fails", R"({"id":"/nonexistent-file"})"}}});
  h.SetIdleUntimed();
  h.Start();
  ASSERT_TRUE(h.Emit("开始"));
  auto calls = [&] { return h.fake_->RequestCount(); };
  auto settles_at = [&](size_t n, int streak) { return h.SettlesAt(n, streak, 300ms); };
  // The first failure is no repeat; the second and third are, and the third is paced.
  ASSERT_TRUE(settles_at(3, 2)) << calls() << " calls";
  h.clock_.Advance(1s);
  ASSERT_TRUE(settles_at(3, 2)) << "asked again before the back-off";
  h.fake_->Enqueue(
      {.text = "换个办法。", .tool_calls = {{"call_ok", "probe", R"({"id":"ls /"})"}}});
  h.clock_.Advance(1s);
  // The sound call runs; its follow-up and the repeats after it come with the clock standing
  // still until the streak reaches 2 again.
  ASSERT_TRUE(settles_at(7, 2)) << calls() << " calls: the answer after the sound call waited";
  EXPECT_EQ(sound, 1);
  EXPECT_EQ(failing->calls, 6);
  EXPECT_TRUE(h.brain_->Stop());
}

// A model that answers at once with a call that runs, each time with other arguments (a call
// repeated as it was would be paced), so the chain thinks again and again.
class BusyModel final : public ThinkModel {
 public:
  Result<llm::ModelResponse> Complete(const Context&, std::string_view,
                                      const std::vector<llm::ModelMessage>&,
                                      const std::vector<llm::CallOption>&) override {
    const int n = ++calls;
    std::this_thread::sleep_for(2ms);
    llm::ModelResponse r;
    r.content = fmt::format("第 {} 步。", n);
    const Json args = {{"id", fmt::format("step {}", n)}};
    r.tool_calls.push_back(
        {.id = fmt::format("p{}", n), .name = "probe", .args = args, .args_raw = args.dump()});
    return r;
  }
  int64_t ContextWindowForPurpose(const Context&, std::string_view, int64_t) override {
    return 400000;
  }
  Status LinkLatestCallLog(const Context&, std::string_view, std::string_view,
                           std::string_view) override {
    return OK();
  }
  std::atomic<int> calls{0};
};

// A summariser that answers without text: nothing can be folded.
class BlankSummariser final : public context::Completer {
 public:
  Result<llm::ModelResponse> Complete(const Context&, std::string_view,
                                      const std::vector<llm::ModelMessage>&,
                                      const std::vector<llm::CallOption>&) override {
    ++calls;
    return llm::ModelResponse{};
  }
  std::atomic<int> calls{0};
};

// Compressions that fold nothing (the summariser answers without text) are paced like calls
// that do nothing: one round each, the second in a row holds the next for 2 s of the brain's
// clock however many thinks want one, and new input for the chain lets the next start at once.
TEST(BrainEndToEndTest, CompressionsThatFoldNothingArePaced) {
  // Declared before the harness: a compression still under way when the brain stops asks it
  // until the brain itself is gone.
  BlankSummariser summariser;
  Harness h;
  ASSERT_NO_FATAL_FAILURE(h.Open());
  h.UseCompressor(&summariser);
  BusyModel model;
  StopBrainFirst stop_first{h};
  h.model_override_ = &model;
  ASSERT_NO_FATAL_FAILURE(h.NewBrain());
  ASSERT_TRUE(h.registry_.Register(std::make_shared<FuncTool>("probe", [](const Json&) {})));
  ASSERT_TRUE(h.cfg_->Set(Context::Background(), "brain.compression_trigger_ratio", 0.01, "test"));
  // Old thoughts, all seen, enough to want compression.
  for (int i = 0; i < 60; ++i) {
    ASSERT_TRUE(h.chains_->AppendNode(
        Context::Background(), {.chain_id = h.main_.id,
                                .node_type = "thinking",
                                .role = "assistant",
                                .content = {{"text", fmt::format("第 {} 个旧想法：{}", i,
                                                                 std::string(300, 'a' + i % 26))}},
                                .metadata = {{context::kSeenSequenceKey, i + 1}},
                                .importance_score = 0.3}));
  }
  h.Start();
  // Waits until the model was asked `more` times more and says whether the summariser's
  // count stayed at `want`.
  auto stays = [&](int want, int more) {
    const int from = model.calls;
    EXPECT_TRUE(WaitUntil([&] { return model.calls >= from + more; }));
    return summariser.calls == want;
  };
  ASSERT_TRUE(WaitUntil([&] { return summariser.calls >= 1 && model.calls >= 5; }));
  ASSERT_TRUE(WaitUntil([&] { return summariser.calls >= 2 && model.calls >= 10; }));
  // Two compressions have folded nothing (each one round of at most three spans).
  std::this_thread::sleep_for(200ms);
  const int held = summariser.calls;
  EXPECT_LE(held, 6);
  EXPECT_TRUE(stays(held, 40)) << summariser.calls << " summaries asked while held";
  h.clock_.Advance(2s);
  ASSERT_TRUE(WaitUntil([&] { return summariser.calls > held; })) << "the hold did not end";
  std::this_thread::sleep_for(200ms);
  const int held2 = summariser.calls;
  EXPECT_TRUE(stays(held2, 40));
  ASSERT_TRUE(h.Emit("新消息"));
  ASSERT_TRUE(WaitUntil([&] { return summariser.calls > held2; })) << "new input did not end it";
  EXPECT_TRUE(h.brain_->Stop());
}

// A tool named "stuck" that ignores its cancellation: it returns only once released (or after
// a minute).
class StuckTool {
 public:
  bool Register(tools::Registry& registry) {
    return static_cast<bool>(registry.Register(std::make_shared<FuncTool>("stuck", [this](const Json&) {
      std::unique_lock l(mu_);
      entered_ = true;
      cv_.notify_all();
      cv_.wait_for(l, 60s, [&] { return release_; });
    })));
  }
  bool WaitEntered() {
    std::unique_lock l(mu_);
    return cv_.wait_for(l, 30s, [&] { return entered_; });
  }
  void Release() {
    {
      std::lock_guard l(mu_);
      release_ = true;
    }
    cv_.notify_all();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool entered_ = false;  // GUARDED_BY(mu_)
  bool release_ = false;  // GUARDED_BY(mu_)
};

// A tool that never looks at its cancellation does not hold a stop: the stop leaves the call
// behind and returns, and a new run starts while the call is still stuck. The call's result is
// recorded once it ends, and the new run thinks about it.
TEST(BrainEndToEndTest, StopDoesNotWaitForAToolThatIgnoresItsCancellation) {
  Harness h;
  h.stop_join_bound_ = 100ms;
  ASSERT_NO_FATAL_FAILURE(h.Open());
  StuckTool stuck;
  ASSERT_TRUE(stuck.Register(h.registry_));
  h.fake_->Enqueue({.text = "做一件停不下来的事。", .tool_calls = {{"call_s", "stuck", "{}"}}});
  h.SetIdleUntimed();
  h.Start();
  ASSERT_TRUE(h.Emit("开始"));
  ASSERT_TRUE(stuck.WaitEntered());
  auto stopped = std::async(std::launch::async, [&] { return h.brain_->Stop(); });
  ASSERT_EQ(stopped.wait_for(30s), std::future_status::ready) << "the stop waited for the tool";
  EXPECT_TRUE(stopped.get());
  EXPECT_FALSE(h.brain_->IsRunning());

  // A new run starts at once (as a switch of the brain back on does).
  const size_t before = h.fake_->RequestCount();
  h.Start();
  EXPECT_TRUE(h.brain_->IsRunning());

  stuck.Release();
  ASSERT_TRUE(WaitUntil([&] { return h.HasToolResult("call_s"); }));
  // The late result is the chain's follow-up, which the new run thinks about.
  EXPECT_TRUE(h.fake_->WaitForRequests(before + 1, 120s)) << "the new run did not think";
}

int ThreadCount() {
  std::ifstream in("/proc/self/status");
  for (std::string line; std::getline(in, line);) {
    if (line.starts_with("Threads:")) return std::stoi(line.substr(8));
  }
  return -1;
}

// A brain whose tool ignores its cancellation is stopped and destroyed while the tool is still
// stuck; when the tool is released afterwards, the task that called it ends without touching
// the destroyed brain (an address sanitizer would report it), alone or in a parallel group.
TEST(BrainEndToEndTest, ABrainDestroyedWhileAToolIsStuckIsNotTouchedWhenTheToolReturns) {
  struct Case {
    const char* name;
    std::string answer;
  } cases[] = {
      {"single call", R"(做一件停不下来的事。
{"name":"stuck","arguments":{}})"},
      {"parallel group", R"(两件事一起做。
{"tool_calls":[{"name":"quick","arguments":{},"parallel_group":"g"},{"name":"stuck","arguments":{},"parallel_group":"g"},{"name":"quick","arguments":{},"parallel_group":"g"}]})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Harness h;
    h.stop_join_bound_ = 100ms;
    ASSERT_NO_FATAL_FAILURE(h.Open());
    StuckTool stuck;
    ASSERT_TRUE(stuck.Register(h.registry_));
    ASSERT_TRUE(h.registry_.Register(std::make_shared<FuncTool>("quick", [](const Json&) {})));
    h.fake_->Enqueue({.text = c.answer});
    h.SetIdleUntimed();
    h.Start();
    ASSERT_TRUE(h.Emit("开始"));
    ASSERT_TRUE(stuck.WaitEntered());
    auto destroyed = std::async(std::launch::async, [&] {
      h.brain_->Stop();
      h.brain_.reset();
    });
    ASSERT_EQ(destroyed.wait_for(30s), std::future_status::ready) << "the brain waited for the tool";
    destroyed.get();
    // The stuck call's thread and the one that joins it.
    const int with_stuck = ThreadCount();
    stuck.Release();
    EXPECT_TRUE(WaitUntil([&] { return ThreadCount() <= with_stuck - 2; }))
        << "threads before the release " << with_stuck << ", now " << ThreadCount();
  }
}

// A stop while a tool runs cancels the tool, and the result it reports is still recorded
// beside its tool_call node.
TEST(BrainEndToEndTest, ResultOfACallRunningAtStopIsRecorded) {
  Harness h;
  ASSERT_NO_FATAL_FAILURE(h.Open());
  auto tool = std::make_shared<OutlastsStopTool>();
  ASSERT_TRUE(h.registry_.Register(tool));
  h.fake_->Enqueue({.text = "慢慢做。", .tool_calls = {{"call_l", "linger", "{}"}}});
  h.SetIdleUntimed();
  h.Start();
  ASSERT_TRUE(h.Emit("开始"));
  ASSERT_TRUE(WaitUntil([&] { return tool->entered.load(); }));
  EXPECT_TRUE(h.brain_->Stop());
  ASSERT_TRUE(WaitUntil([&] { return CountType(h.NodeTypes(), "tool_result") == 1; }))
      << ::testing::PrintToString(h.NodeTypes());
  EXPECT_TRUE(tool->saw_cancel);
  for (const auto& n : h.Nodes()) {
    if (n.node_type != "tool_result") continue;
    EXPECT_EQ(n.content["call_id"], "call_l");
    EXPECT_EQ(n.content["success"], true);
    EXPECT_EQ(n.content["output"], "finished after the stop");
  }
}

// A second send to the same platform and chat in one answer is not sent, but it gets its
// tool_call and a failed tool_result so the model learns of it; a send to another chat runs.
TEST(BrainEndToEndTest, SecondSendToTheSameChatInOneAnswerIsDropped) {
  Harness h;
  ASSERT_NO_FATAL_FAILURE(h.Open());
  h.fake_->Enqueue({.text = "回复两边。",
                    .tool_calls = {{"s1", "send_message", R"({"platform":"fake","chat_id":"c1","text":"一"})"},
                                   {"s2", "send_message", R"({"platform":"fake","chat_id":"c1","text":"二"})"},
                                   {"s3", "send_message", R"({"platform":"fake","chat_id":"c2","text":"三"})"}}});
  h.fake_->Enqueue(IdleAnswer());
  h.SetIdleUntimed();
  h.Start();
  ASSERT_TRUE(h.Emit("请回复"));
  ASSERT_TRUE(WaitUntil([&] { return h.Quiet() && CountType(h.NodeTypes(), "tool_result") == 4; }));
  auto types = h.NodeTypes();
  EXPECT_EQ(CountType(types, "tool_call"), 4);  // three sends and the idle call
  EXPECT_EQ(CountType(types, "transmission"), 2);
  int dropped = 0;
  for (const auto& n : h.Nodes()) {
    if (n.node_type == "tool_result" &&
        n.content.dump().find("send_message dropped") != std::string::npos) {
      ++dropped;
    }
  }
  EXPECT_EQ(dropped, 1);
  auto calls = h.platform_->Calls();
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[0].target.platform_chat_id.value_or(""), "c1");
  EXPECT_EQ(calls[1].target.platform_chat_id.value_or(""), "c2");
}

namespace load {

std::string TextOf(const llm::MessageContent& c) {
  if (const auto* t = std::get_if<std::string>(&c)) return *t;
  if (const auto* parts = std::get_if<std::vector<llm::ContentPart>>(&c)) {
    std::string out;
    for (const auto& p : *parts) out += p.text;
    return out;
  }
  return "";
}

// "msg-<chat>-<n>": the texts of the load tests' messages, and how answers name them.
std::string Uid(int chat, int n) { return fmt::format("msg-{}-{}", chat, n); }
std::string ChatOf(const std::string& uid) { return "c" + uid.substr(4, uid.find('-', 4) - 4); }

// Every "msg-<chat>-<n>" in `text`, in order of appearance.
std::vector<std::string> NamedMessages(std::string_view text) {
  std::vector<std::string> out;
  for (size_t at = text.find("msg-"); at != std::string_view::npos;
       at = text.find("msg-", at + 1)) {
    size_t i = at + 4, digits = 0;
    while (i < text.size() && std::isdigit(static_cast<unsigned char>(text[i]))) ++i, ++digits;
    if (digits == 0 || i >= text.size() || text[i] != '-') continue;
    size_t j = i + 1;
    while (j < text.size() && std::isdigit(static_cast<unsigned char>(text[j]))) ++j;
    if (j == i + 1) continue;
    out.emplace_back(text.substr(at, j - at));
  }
  return out;
}

// A model that runs on the brain's simulated clock: each call takes `think` of it (a cancelled
// call ends at once) and answers every message it is shown that no earlier answer covered, with
// one send_message per chat naming them, for at most `max_chats` chats (those waiting longest
// first); with nothing to answer it goes idle. Only an answer that was given counts.
class ChatModel final : public ThinkModel {
 public:
  ChatModel(SimulatedClock* clock, std::chrono::milliseconds think, size_t max_chats)
      : clock_(clock), think_(think), max_chats_(max_chats) {}

  // The driver tells when a message went out, on the simulated clock.
  void Sent(const std::string& uid) {
    std::lock_guard l(mu_);
    sent_at_[uid] = clock_->SteadyNow();
  }

  Result<llm::ModelResponse> Complete(const Context& ctx, std::string_view,
                                      const std::vector<llm::ModelMessage>& messages,
                                      const std::vector<llm::CallOption>&) override {
    ++calls;
    const auto start = clock_->SteadyNow();
    due_at_ = (start + think_).time_since_epoch().count();
    ++waiting;
    while (true) {
      const auto now = clock_->SteadyNow();
      if (now - start >= think_ || ctx.Done()) break;
      parked_at_ = now.time_since_epoch().count();
      ctx.WaitFor(1ms);
    }
    parked_at_ = 0;
    --waiting;
    if (ctx.Done()) {
      ++cancelled;
      return Fail(ctx.Err().value_or(kCanceled));
    }
    std::string prompt;
    for (const auto& m : messages) prompt += TextOf(m.content);
    std::lock_guard l(mu_);
    // Chat -> its unanswered messages, the chats ordered by their oldest one.
    std::map<std::string, std::vector<std::string>> open;
    for (const auto& uid : NamedMessages(prompt)) {
      if (answered_at_.count(uid) != 0 || sent_at_.count(uid) == 0) continue;
      auto& list = open[ChatOf(uid)];
      if (std::find(list.begin(), list.end(), uid) == list.end()) list.push_back(uid);
    }
    std::vector<std::pair<std::chrono::steady_clock::time_point, std::string>> order;
    for (const auto& [chat, uids] : open) {
      auto oldest = sent_at_[uids.front()];
      for (const auto& u : uids) oldest = std::min(oldest, sent_at_[u]);
      order.emplace_back(oldest, chat);
    }
    std::sort(order.begin(), order.end());
    llm::ModelResponse r;
    const int n = ++answers_;
    if (order.empty()) {
      r.content = "都回复过了。";
      r.tool_calls.push_back({.id = fmt::format("idle_{}", n),
                              .name = "idle_mode",
                              .args = {{"enabled", true}, {"reason", "done"}},
                              .args_raw = R"({"enabled":true,"reason":"done"})"});
      return r;
    }
    r.content = "回复等待中的消息。";
    for (size_t i = 0; i < order.size() && i < max_chats_; ++i) {
      const std::string& chat = order[i].second;
      std::string text = "收到";
      for (const auto& uid : open[chat]) {
        text += " " + uid;
        answered_at_[uid] = clock_->SteadyNow();
      }
      Json args = {{"platform", "fake"}, {"chat_id", chat}, {"text", text}};
      r.tool_calls.push_back({.id = fmt::format("send_{}_{}", n, chat),
                              .name = "send_message",
                              .args = args,
                              .args_raw = args.dump()});
    }
    return r;
  }
  int64_t ContextWindowForPurpose(const Context&, std::string_view, int64_t) override {
    return window;
  }
  Status LinkLatestCallLog(const Context&, std::string_view, std::string_view,
                           std::string_view) override {
    return OK();
  }

  // How long each message waited for its answer; unanswered ones are left out.
  std::map<std::string, std::chrono::milliseconds> Waits() {
    std::lock_guard l(mu_);
    std::map<std::string, std::chrono::milliseconds> out;
    for (const auto& [uid, at] : answered_at_) {
      out[uid] = std::chrono::duration_cast<std::chrono::milliseconds>(at - sent_at_[uid]);
    }
    return out;
  }
  std::optional<std::chrono::steady_clock::time_point> FirstAnswer() {
    std::lock_guard l(mu_);
    std::optional<std::chrono::steady_clock::time_point> first;
    for (const auto& [uid, at] : answered_at_) {
      if (!first || at < *first) first = at;
    }
    return first;
  }
  size_t Answered() {
    std::lock_guard l(mu_);
    return answered_at_.size();
  }

  // A call waits for the clock, and has seen it at `now`: moving the clock on cannot outrun it.
  bool ParkedAt(std::chrono::steady_clock::time_point now) const {
    return waiting > 0 && parked_at_ == now.time_since_epoch().count();
  }
  // When the parked call answers.
  std::chrono::steady_clock::time_point DueAt() const {
    return std::chrono::steady_clock::time_point(std::chrono::steady_clock::duration(due_at_));
  }

  std::atomic<int> calls{0}, cancelled{0}, waiting{0};
  int64_t window = 400000;

 private:
  SimulatedClock* const clock_;
  const std::chrono::milliseconds think_;
  const size_t max_chats_;
  std::atomic<int64_t> parked_at_{0};
  std::atomic<int64_t> due_at_{0};
  std::mutex mu_;
  std::map<std::string, std::chrono::steady_clock::time_point> sent_at_, answered_at_;
  int answers_ = 0;
};

// A summariser that names every load message it is shown, or none.
class Summariser final : public context::Completer {
 public:
  explicit Summariser(bool names) : names_(names) {}
  Result<llm::ModelResponse> Complete(const Context&, std::string_view,
                                      const std::vector<llm::ModelMessage>& messages,
                                      const std::vector<llm::CallOption>&) override {
    ++calls;
    llm::ModelResponse r;
    r.content = "我回顾了一段较早的思考。";
    if (names_) {
      for (const auto& m : messages) {
        for (const auto& uid : NamedMessages(TextOf(m.content))) r.content += " " + uid;
      }
    }
    return r;
  }
  std::atomic<int> calls{0};

 private:
  const bool names_;
};

Status EmitTo(Harness& h, const std::string& chat, const std::string& text) {
  perception::IncomingMessage m{
      .platform = "fake",
      .platform_user_id = "u-" + chat,
      .platform_chat_id = chat,
      .message_type = "text",
      .content = {.parts = {perception::TextPart{.text = text}}},
      .message_uid = "fake:" + text,
  };
  return h.perception_->Emit(Context::Background(), std::move(m));
}

struct Planned {
  std::chrono::milliseconds at;
  int chat;
  int n;
};

// Sends the planned messages on the simulated clock and moves it on in steps of 100 ms, each
// once the brain has settled (its model call waits for the clock and has seen it, or the chain
// rests), until
// every message is answered or `limit` of simulated time has passed.
// A message planned for chat -1 is a group's chatter, "chatter-<n>", that the model never
// answers.
void Drive(Harness& h, ChatModel& model, std::vector<Planned> plan, std::chrono::seconds limit) {
  std::sort(plan.begin(), plan.end(),
            [](const Planned& a, const Planned& b) { return a.at < b.at; });
  const auto real = static_cast<size_t>(
      std::count_if(plan.begin(), plan.end(), [](const Planned& p) { return p.chat >= 0; }));
  size_t next = 0;
  std::chrono::milliseconds now{0};
  while (now <= limit && !(next == plan.size() && model.Answered() == real)) {
    bool sent = false;
    for (; next < plan.size() && plan[next].at <= now; ++next) {
      if (plan[next].chat < 0) {
        ASSERT_TRUE(EmitTo(h, "group", fmt::format("chatter-{}", plan[next].n)));
        sent = true;
        continue;
      }
      const std::string uid = Uid(plan[next].chat, plan[next].n);
      model.Sent(uid);
      ASSERT_TRUE(EmitTo(h, fmt::format("c{}", plan[next].chat), uid));
      sent = true;
    }
    // A call the message cancelled needs a moment to see it.
    if (sent) std::this_thread::sleep_for(5ms);
    WaitUntil([&] { return model.ParkedAt(h.clock_.SteadyNow()) || h.Quiet(); }, 20s);
    // While the model's call waits for the clock, nothing happens before it answers or the
    // next message comes: the clock goes there in one step (in steps of 100 ms).
    std::chrono::milliseconds step = 100ms;
    if (model.ParkedAt(h.clock_.SteadyNow())) {
      auto until = std::chrono::duration_cast<std::chrono::milliseconds>(model.DueAt() -
                                                                         h.clock_.SteadyNow());
      if (next < plan.size()) until = std::min(until, plan[next].at - now);
      step = std::max(step, until / 100ms * 100ms);
    }
    h.clock_.Advance(step);
    now += step;
  }
  // The clock moves on until the chain rests (its last call, going idle, takes time too).
  for (int i = 0; i < 600 && !h.Quiet(); ++i) {
    WaitUntil([&] { return model.ParkedAt(h.clock_.SteadyNow()) || h.Quiet(); }, 20s);
    h.clock_.Advance(100ms);
  }
}

// Each message the platform got an answer for, with the chat it went to.
std::map<std::string, std::vector<std::string>> Deliveries(Harness& h) {
  std::map<std::string, std::vector<std::string>> out;
  for (const auto& call : h.platform_->Calls()) {
    for (const auto& uid : NamedMessages(perception::PlainText(call.message))) {
      out[uid].push_back(call.target.platform_chat_id.value_or(""));
    }
  }
  return out;
}

// One user writes every second for 30 s to a model that takes 2 s per call (the brain's
// simulated clock): each message may cancel a think once, the think after it runs to its end,
// so the user is answered while still writing: the first answer within 10 s, no message waits
// over 15 s, and each is answered once.
TEST(BrainLoadTest, AUserWhoKeepsWritingIsAnsweredWhileWriting) {
  Harness h;
  ASSERT_NO_FATAL_FAILURE(h.Open());
  ChatModel model(&h.clock_, 2s, 10);
  StopBrainFirst stop_first{h};
  h.model_override_ = &model;
  ASSERT_NO_FATAL_FAILURE(h.NewBrain());
  h.SetIdleUntimed();
  h.Start();
  const auto t0 = h.clock_.SteadyNow();
  std::vector<Planned> plan;
  for (int i = 0; i < 30; ++i) plan.push_back({std::chrono::seconds(i), 1, i});
  ASSERT_NO_FATAL_FAILURE(Drive(h, model, plan, 90s));
  ASSERT_TRUE(WaitUntil([&] { return h.Quiet(); }));
  auto first = model.FirstAnswer();
  ASSERT_TRUE(first.has_value());
  EXPECT_LE(*first - t0, 10s);
  auto waits = model.Waits();
  EXPECT_EQ(waits.size(), plan.size());
  std::chrono::milliseconds longest{0};
  for (const auto& [uid, w] : waits) longest = std::max(longest, w);
  EXPECT_LE(longest, 15s) << longest.count() << " ms " << testing::PrintToString(waits);
  auto delivered = Deliveries(h);
  EXPECT_EQ(delivered.size(), plan.size());
  for (const auto& [uid, chats] : delivered) {
    EXPECT_EQ(chats, std::vector<std::string>{"c1"}) << uid;
  }
  EXPECT_GT(model.cancelled, 0);  // input did cancel thinks
  EXPECT_TRUE(h.brain_->Stop());
}

// 50 chats write 20 messages each, all at once, each chat about once a second, to a model that
// takes 1 s per call and answers at most 10 chats per call, while compression folds old nodes
// with summaries that name every message they were shown, or none. Each message is answered
// once, in its own chat, within 10 s; the perceptions that waited were never folded (the model
// answers only what it is shown), though answered ones were.
TEST(BrainLoadTest, ManyChatsAtOnceAreEachAnsweredOnceInTheirOwnChat) {
  for (bool names : {false, true}) {
    SCOPED_TRACE(names ? "summaries name the messages" : "summaries name no message");
    Summariser summariser(names);  // outlives the brain's last compression
    Harness h;
    ASSERT_NO_FATAL_FAILURE(h.Open());
    h.UseCompressor(&summariser);
    ChatModel model(&h.clock_, 1s, 10);
    StopBrainFirst stop_first{h};
    h.model_override_ = &model;
    ASSERT_NO_FATAL_FAILURE(h.NewBrain());
    // Compression is wanted all along, far below the hard limit.
    ASSERT_TRUE(
        h.cfg_->Set(Context::Background(), "brain.compression_trigger_ratio", 0.01, "test"));
    h.SetIdleUntimed();
    h.Start();
    std::vector<Planned> plan;
    for (int chat = 0; chat < 50; ++chat) {
      for (int n = 0; n < 20; ++n) {
        plan.push_back({std::chrono::milliseconds(n * 1000 + chat * 20), chat, n});
      }
    }
    ASSERT_NO_FATAL_FAILURE(Drive(h, model, plan, 60s));
    ASSERT_TRUE(WaitUntil([&] { return h.Quiet(); }));
    auto waits = model.Waits();
    EXPECT_EQ(waits.size(), plan.size()) << [&] {
      std::string o;
      for (const auto& n : h.Nodes()) {
        if (n.node_type != "perception") continue;
        std::string uid = n.content.value("content", "");
        if (waits.count(uid) == 0)
          o += fmt::format("\n{} seq={} compressed={}", uid, n.sequence, n.is_compressed);
      }
      return o;
    }();
    std::chrono::milliseconds longest{0};
    for (const auto& [uid, w] : waits) longest = std::max(longest, w);
    EXPECT_LE(longest, 10s) << longest.count() << " ms";
    auto delivered = Deliveries(h);
    EXPECT_EQ(delivered.size(), plan.size());
    for (const auto& [uid, chats] : delivered) {
      EXPECT_EQ(chats, std::vector<std::string>{ChatOf(uid)}) << uid;
    }
    int folded_perceptions = 0, summaries = 0;
    for (const auto& n : h.Nodes()) {
      folded_perceptions += n.node_type == "perception" && n.is_compressed;
      summaries += n.node_type == "summary";
    }
    EXPECT_GT(summaries, 0);
    EXPECT_GT(folded_perceptions, 0);
    EXPECT_TRUE(h.brain_->Stop());
  }
}

// The same through the real gateway over HTTP against the fake model server, scaled down: each
// call takes 300 ms and a message comes during every call, 30 in all. The user is answered
// while still writing (on every message cancelling the think under way, the first answer would
// wait for the writing to stop), and the last message is answered too.
TEST(BrainLoadTest, OverHTTPAUserWhoKeepsWritingIsAnsweredWhileWriting) {
  Harness h;
  ASSERT_NO_FATAL_FAILURE(h.Open());
  Script idle = IdleAnswer("都回复过了。");
  idle.latency = 300ms;
  h.fake_->SetDefault(idle);
  constexpr int kMessages = 30;
  // With k messages shown and no answer naming k yet: an answer naming k (distinct texts, so
  // that none is taken for a repeated send).
  for (int k = 1; k <= kMessages; ++k) {
    Script send{.text = "回复。",
                .tool_calls = {{fmt::format("send_{}", k), "send_message",
                                Json{{"platform", "fake"},
                                     {"chat_id", "c1"},
                                     {"text", fmt::format("收到前 {} 条", k)}}
                                    .dump()}},
                .latency = 300ms};
    h.fake_->SetDefaultWhen(
        [k](const fakes::RecordedRequest& r) {
          const std::string text = Harness::UserText(r);
          int shown = 0;
          for (size_t at = text.find("type=\"perception\""); at != std::string::npos;
               at = text.find("type=\"perception\"", at + 1)) {
            ++shown;
          }
          return shown == k && text.find(fmt::format("收到前 {} 条", k)) == std::string::npos;
        },
        send);
  }
  h.SetIdleUntimed();
  h.Start();
  size_t sends_while_writing = 0;
  for (int i = 0; i < kMessages; ++i) {
    if (i == kMessages - 1) sends_while_writing = h.platform_->Calls().size();
    const size_t asked = h.fake_->RequestCount();
    ASSERT_TRUE(h.Emit(fmt::format("第 {} 条", i)));
    // The next message comes once the model is asked again: during every call, however fast
    // or slow this machine runs the brain and the model.
    ASSERT_TRUE(WaitUntil([&] {
      h.clock_.Advance(10ms);  // the brain's clock keeps pace (a pause after a failure ends)
      return h.fake_->RequestCount() > asked;
    }));
  }
  EXPECT_GT(sends_while_writing, 0u) << "nobody was answered while the user kept writing";
  ASSERT_TRUE(WaitUntil(
      [&] {
        h.clock_.Advance(10ms);
        auto calls = h.platform_->Calls();
        return !calls.empty() && perception::PlainText(calls.back().message) ==
                                     fmt::format("收到前 {} 条", kMessages);
      },
      60s))
      << "the last message was not answered: " <<
      [&] {
        std::string o;
        for (const auto& c : h.platform_->Calls()) o += perception::PlainText(c.message) + "; ";
        for (const auto& n : h.Nodes())
          o += fmt::format("\n{} {} {}", n.sequence, n.node_type, n.content.dump().substr(0, 100));
        return o;
      }();
  ASSERT_TRUE(WaitUntil([&] { return h.Quiet(); }));
  EXPECT_TRUE(h.brain_->Stop());
}

// Every message of a burst is answered once, in its own chat, whatever the window and the
// model's speed, with summaries that name no message (so a message folded or dropped before its
// answer would never be answered). Over the hard limit the settled nodes go and the newest
// waiting messages wait their turn. Beside it, a group's chatter the agent never answers is
// let pass once the agent rests after seeing it, and can then be folded.
TEST(BrainBurstTest, EveryMessageIsAnsweredOnAnyWindowAtAnyModelSpeed) {
  struct Row {
    const char* name;
    std::chrono::milliseconds think;
    size_t chats_per_answer;
    int64_t window;
    int chats, messages;
    bool chatter;
  };
  const Row rows[] = {
      {"1 s a call, 10 chats an answer, 128k, 50 x 20", 1s, 10, 128000, 50, 20, false},
      {"3 s a call, 10 chats an answer, 32k, 50 x 20", 3s, 10, 32000, 50, 20, false},
      {"1 s a call, 5 chats an answer, 32k, 50 x 20, a group beside", 1s, 5, 32000, 50, 20, true},
      {"3 s a call, 2 chats an answer, 32k, 10 x 50, a group beside", 3s, 2, 32000, 10, 50, true},
      {"1 s a call, 2 chats an answer, 128k, 10 x 50", 1s, 2, 128000, 10, 50, false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    Summariser summariser(false);  // outlives the brain's last compression
    Harness h;
    h.node_cache_ = context::NewInProcessNodeCache();  // as the runtime runs the chain store
    ASSERT_NO_FATAL_FAILURE(h.Open());
    h.UseCompressor(&summariser);
    ChatModel model(&h.clock_, row.think, row.chats_per_answer);
    model.window = row.window;
    StopBrainFirst stop_first{h};
    h.model_override_ = &model;
    ASSERT_NO_FATAL_FAILURE(h.NewBrain());
    h.SetIdleUntimed();
    h.Start();
    std::vector<Planned> plan;
    const int gap = 1000 / row.chats;  // each chat about once a second
    for (int chat = 0; chat < row.chats; ++chat) {
      for (int n = 0; n < row.messages; ++n) {
        plan.push_back({std::chrono::milliseconds(n * 1000 + chat * gap), chat, n});
      }
    }
    const size_t real = plan.size();
    if (row.chatter) {
      for (int n = 0; n < 2 * row.messages; ++n) {
        plan.push_back({std::chrono::milliseconds(n * 500 + 7), -1, n});
      }
    }
    ASSERT_NO_FATAL_FAILURE(Drive(h, model, plan, 600s));
    ASSERT_TRUE(WaitUntil([&] { return h.Quiet(); }));
    auto waits = model.Waits();
    EXPECT_EQ(waits.size(), real) << [&] {
      std::string o;
      for (const auto& n : h.Nodes()) {
        if (n.node_type != "perception") continue;
        std::string uid = n.content.value("content", "");
        if (uid.starts_with("msg-") && waits.count(uid) == 0)
          o += fmt::format("\n{} seq={} compressed={}", uid, n.sequence, n.is_compressed);
      }
      return o;
    }();
    auto delivered = Deliveries(h);
    EXPECT_EQ(delivered.size(), real);
    for (const auto& [uid, chats] : delivered) {
      EXPECT_EQ(chats, std::vector<std::string>{ChatOf(uid)}) << uid;
    }
    auto owed = h.chains_->Owed(Context::Background(), h.main_.id);
    ASSERT_TRUE(owed);
    EXPECT_TRUE(owed->waiting.empty()) << owed->waiting.size() << " still wait";
    if (row.chatter) {
      // Let pass when the agent rested: nothing holds it back from compression any more.
      context::BuildOptions opts;
      opts.window_size = row.window;
      opts.trigger_ratio = 0.01;
      for (int i = 0; i < 20; ++i) {
        auto visible = h.chains_->GetVisibleNodes(Context::Background(), h.main_.id, 0, 10000);
        ASSERT_TRUE(visible);
        if (!h.compressor_->CompressIfNeeded(Context::Background(), h.main_.id, *visible, opts)
                 .compressed) {
          break;
        }
      }
      size_t chatter = 0, shown = 0;
      auto all = h.chains_->GetRawNodes(Context::Background(), h.main_.id, 0, 1000000);
      ASSERT_TRUE(all);
      for (const auto& n : *all) {
        if (n.node_type != "perception" || !n.content.value("content", "").starts_with("chatter-"))
          continue;
        ++chatter;
        shown += n.is_compressed ? 0 : 1;
      }
      EXPECT_EQ(chatter, static_cast<size_t>(2 * row.messages));
      EXPECT_LE(shown, 5u) << "of the group's chatter still shown";
    }
    EXPECT_TRUE(h.brain_->Stop());
  }
}

// A big tool result the same each call but for its number.
class BigOutputTool final : public tools::Tool {
 public:
  tools::ToolDefinition Definition() const override {
    return {.name = "inspect",
            .description = "inspects one part of the server",
            .parameters = {{.name = "part", .type = "string", .description = "which part"}}};
  }
  Outcome Execute(const Context&, const tools::Args& args, const tools::ToolContext&) override {
    const int n = ++calls;
    std::string out = fmt::format("巡检输出 {}：", n);
    while (utf8::RuneCount(out) < 3000)
      out += fmt::format("第{}段，磁盘与服务状态正常，无告警。", n);
    return {.result = tools::Succeeded(utf8::TruncateRunes(out, 3000))};
  }
  std::atomic<int> calls{0};
};

// Through the real gateway over HTTP: one user's request that the model works on with 14 tool
// calls of 3,000 characters each, on a 32k window. The results pass the hard limit, which drops
// the oldest of them, never the message: the user is answered.
TEST(BrainLoadTest, OverHTTPOneUsersLongWorkOnA32kWindowIsAnswered) {
  Harness h;
  ASSERT_NO_FATAL_FAILURE(h.Open());
  ASSERT_TRUE(h.cfg_->Set(Context::Background(), "brain.context_window_size", 32000, "test"));
  auto tool = std::make_shared<BigOutputTool>();
  ASSERT_TRUE(h.registry_.Register(tool));
  std::vector<FakeToolCall> calls;
  for (int i = 0; i < 14; ++i) {
    calls.push_back({fmt::format("call_inspect_{}", i), "inspect",
                     Json{{"part", fmt::format("part {}", i)}}.dump()});
  }
  auto shows = [](const fakes::RecordedRequest& r, std::string_view what) {
    return Harness::UserText(r).find(what) != std::string::npos;
  };
  // The message shown, no result yet: the work; results shown: the answer; answered: rest.
  h.fake_->SetDefaultWhen(
      [&](const fakes::RecordedRequest& r) {
        return shows(r, "请把服务器巡检一遍") && !shows(r, "巡检输出") && !shows(r, "巡检完毕");
      },
      {.text = "开始巡检。", .tool_calls = calls});
  h.fake_->SetDefaultWhen(
      [&](const fakes::RecordedRequest& r) {
        return shows(r, "请把服务器巡检一遍") && shows(r, "巡检输出") && !shows(r, "巡检完毕");
      },
      {.text = "巡检完成，回复用户。",
       .tool_calls = {
           {"call_send", "send_message",
            Json{{"platform", "fake"}, {"chat_id", "c1"}, {"text", "巡检完毕，一切正常。"}}
                .dump()}}});
  h.SetIdleUntimed();
  h.Start();
  ASSERT_TRUE(h.Emit("请把服务器巡检一遍"));
  ASSERT_TRUE(WaitUntil(
      [&] {
        h.clock_.Advance(10ms);
        return !h.platform_->Calls().empty();
      },
      120s))
      << "the user was not answered";
  ASSERT_TRUE(WaitUntil([&] { return h.Quiet(); }));
  EXPECT_EQ(tool->calls, 14);
  ASSERT_EQ(h.platform_->Calls().size(), 1u);
  EXPECT_EQ(perception::PlainText(h.platform_->Calls()[0].message), "巡检完毕，一切正常。");
  size_t results_dropped = 0;
  for (const auto& n : h.Nodes()) {
    if (n.node_type == "perception") EXPECT_FALSE(n.is_compressed) << "the message was dropped";
    results_dropped += n.node_type == "tool_result" && n.is_compressed;
  }
  EXPECT_GT(results_dropped, 0u) << "the results never passed the hard limit";
  EXPECT_TRUE(h.brain_->Stop());
}

}  // namespace load

namespace child_chains {

std::vector<context::Node> ChainNodes(Harness& h, const std::string& id) {
  auto n = h.chains_->GetRawNodes(Context::Background(), id, 0, 0);
  EXPECT_TRUE(n);
  return n ? *n : std::vector<context::Node>{};
}

// The nodes of `id` whose content has "event" == `event`.
std::vector<Json> EventNodes(Harness& h, const std::string& id, const std::string& event) {
  std::vector<Json> out;
  for (const auto& n : ChainNodes(h, id)) {
    if (n.content.is_object() && n.content.value("event", "") == event) out.push_back(n.content);
  }
  return out;
}

void RegisterChainTool(Harness& h, const std::string& name) {
  for (auto& t : tools::ChainTools(h.brain_.get())) {
    if (t->Definition().name == name) {
      ASSERT_TRUE(h.registry_.Register(t));
    }
  }
}

// A child spawned on the running brain thinks in its own loop and finishes through
// finish_chain: its own-finish and the parent's report are written, the child is "completed"
// and has no task, and the parent wakes and thinks with the report in view.
TEST(BrainChildChainTest, SpawnedChildThinksFinishesAndWakesTheParent) {
  Harness h;
  ASSERT_NO_FATAL_FAILURE(h.Open());
  ASSERT_NO_FATAL_FAILURE(RegisterChainTool(h, "finish_chain"));
  h.fake_->Enqueue({.text = "任务完成，汇报给父链。",
                    .tool_calls = {{"call_fin", "finish_chain",
                                    R"({"result_summary":"查到了：答案是 42"})"}}});
  h.fake_->Enqueue(IdleAnswer("子链已汇报，休息。"));
  h.SetIdleUntimed();
  h.Start();
  auto child = h.brain_->SpawnChildChain(Context::Background(), h.main_.id, "查一下答案");
  ASSERT_TRUE(child) << child.error().message();

  EXPECT_EQ(EventNodes(h, *child, "child_chain_init"),
            (std::vector<Json>{{{"event", "child_chain_init"},
                                {"purpose", "查一下答案"},
                                {"parent", h.main_.id}}}));
  EXPECT_EQ(EventNodes(h, h.main_.id, "child_chain_spawned"),
            (std::vector<Json>{{{"event", "child_chain_spawned"},
                                {"child", *child},
                                {"purpose", "查一下答案"}}}));

  ASSERT_TRUE(h.fake_->WaitForRequests(2, 120s)) << "the parent never thought about the report";
  ASSERT_TRUE(WaitUntil([&] { return h.Quiet() && !h.brain_->ChildChainRunning(*child); }));
  // The child's think saw its own purpose; the parent's think saw the report.
  auto reqs = h.fake_->Requests();
  EXPECT_NE(reqs[0].json["messages"][0]["content"].get<std::string>().find("查一下答案"),
            std::string::npos);
  EXPECT_NE(Harness::UserText(reqs[1]).find("查到了：答案是 42"), std::string::npos);

  EXPECT_EQ(EventNodes(h, *child, "chain.finished"),
            (std::vector<Json>{{{"summary", "查到了：答案是 42"}, {"event", "chain.finished"}}}));
  EXPECT_EQ(EventNodes(h, h.main_.id, "chain.finished"),
            (std::vector<Json>{{{"summary", "查到了：答案是 42"},
                                {"event", "chain.finished"},
                                {"child_chain_id", *child},
                                {"child_chain_purpose", "查一下答案"}}}));
  auto row = h.chains_->GetChain(Context::Background(), *child);
  ASSERT_TRUE(row);
  EXPECT_EQ(row->status, "completed");
  EXPECT_EQ(h.brain_->ChildTaskCount(), 0u);
  EXPECT_EQ(h.fake_->RequestCount(), 2u);
}

// The refusals of the life-cycle operations, on a stopped brain.
TEST(BrainChildChainTest, RefusalsAndRepeatedClose) {
  Harness h;
  ASSERT_NO_FATAL_FAILURE(h.Open());
  auto ctx = Context::Background();
  const std::string main = h.main_.id;
  struct Case {
    std::string what;
    std::function<Status()> op;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"close main", [&] { return h.brain_->CloseChain(ctx, main, "r"); },
       "main chain cannot be closed"},
      {"finish main", [&] { return h.brain_->FinishChain(ctx, main, "s"); },
       "main chain cannot be finished as a child chain"},
      {"resume main", [&] { return h.brain_->ResumeChain(ctx, main); },
       "main chain cannot be resumed as child chain"},
      {"delete main", [&] { return h.brain_->PrepareChainDeletion(ctx, main); },
       "main chain cannot be deleted"},
  };
  size_t before = ChainNodes(h, main).size();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Status st = c.op();
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().message(), c.want);
  }
  EXPECT_EQ(ChainNodes(h, main).size(), before) << "a refusal wrote a node";

  // A child made while stopped has its nodes and "active" but no task.
  auto child = h.brain_->SpawnChildChain(ctx, main, "p");
  ASSERT_TRUE(child);
  EXPECT_FALSE(h.brain_->ChildChainRunning(*child));
  Status blank = h.brain_->FinishChain(ctx, *child, " \t ");
  ASSERT_FALSE(blank);
  EXPECT_EQ(blank.error().message(), "summary is required");
  ASSERT_TRUE(h.brain_->CloseChain(ctx, *child, "done"));
  ASSERT_TRUE(h.brain_->CloseChain(ctx, *child, "again"));
  EXPECT_EQ(EventNodes(h, *child, "chain_closed"),
            (std::vector<Json>{{{"event", "chain_closed"}, {"reason", "done"}},
                               {{"event", "chain_closed"}, {"reason", "again"}}}));
  auto row = h.chains_->GetChain(ctx, *child);
  ASSERT_TRUE(row);
  EXPECT_EQ(row->status, "completed");
  ASSERT_TRUE(h.brain_->ResumeChain(ctx, *child));
  row = h.chains_->GetChain(ctx, *child);
  ASSERT_TRUE(row);
  EXPECT_EQ(row->status, "active");

  // Spawning and forking are refused when switched off, and no row is made.
  ASSERT_TRUE(h.cfg_->Set(ctx, "brain.allow_spawn_chain", false, "test"));
  auto chains_before = h.chains_->ListChains(ctx, "");
  ASSERT_TRUE(chains_before);
  auto spawn = h.brain_->SpawnChildChain(ctx, main, "p2");
  ASSERT_FALSE(spawn);
  EXPECT_EQ(spawn.error().message(), "spawn_chain disabled by config");
  auto fork = h.brain_->ForkSkillChain(ctx, main, "sk", "", "body", nullptr);
  ASSERT_FALSE(fork);
  EXPECT_EQ(fork.error().message(), "spawn_chain disabled by config");
  auto chains_after = h.chains_->ListChains(ctx, "");
  ASSERT_TRUE(chains_after);
  EXPECT_EQ(chains_after->size(), chains_before->size());
}

// A child created while stopped starts with the next run; a second start leaves one task.
TEST(BrainChildChainTest, StoppedSpawnStartsWithTheRunOnce) {
  Harness h;
  ASSERT_NO_FATAL_FAILURE(h.Open());
  auto ctx = Context::Background();
  auto child = h.brain_->SpawnChildChain(ctx, h.main_.id, "later");
  ASSERT_TRUE(child);
  auto grandchild = h.brain_->SpawnChildChain(ctx, *child, "deeper");
  ASSERT_TRUE(grandchild);
  EXPECT_EQ(h.brain_->ChildTaskCount(), 0u);
  ASSERT_TRUE(h.brain_->SetIdleMode(ctx, *child, true, "wait", 0s));
  h.SetIdleUntimed();
  h.Start();
  ASSERT_TRUE(WaitUntil([&] { return h.brain_->ChildChainRunning(*child); }));
  EXPECT_FALSE(h.brain_->ChildChainRunning(*grandchild)) << "only direct children start";
  ASSERT_TRUE(h.brain_->ResumeChain(ctx, *child));
  EXPECT_EQ(h.brain_->ChildTaskCount(), 1u);
  ASSERT_TRUE(h.brain_->PrepareChainDeletion(ctx, *grandchild));
  ASSERT_TRUE(h.brain_->CloseChain(ctx, *child, "enough"));
  ASSERT_TRUE(WaitUntil([&] { return h.brain_->ChildTaskCount() == 0; }));
}

// The node listing: limit clamps, orders and previews.
TEST(BrainChildChainTest, InspectChainNodes) {
  Harness h;
  ASSERT_NO_FATAL_FAILURE(h.Open());
  auto ctx = Context::Background();
  auto chain = h.chains_->CreateChain(ctx, {.is_main = false, .purpose = "nodes"});
  ASSERT_TRUE(chain);
  // 299 ASCII bytes and a 3-byte rune straddling byte 220 cut back to 219 bytes.
  std::string straddle = std::string(219, 'a') + "字" + std::string(78, 'b');
  std::vector<Json> contents = {
      {{"text", ""}, {"content", std::string(300, 'c')}},
      {{"text", straddle}},
      {{"text", 5}, {"content", Json::array()}, {"summary", nullptr}},
      {{"message", "m"}},
  };
  for (int i = 0; i < 120; ++i) {
    Json c = i < 4 ? contents[i] : Json{{"text", "n" + std::to_string(i)}};
    ASSERT_TRUE(h.chains_->AppendNode(
        ctx, {.chain_id = chain->id, .node_type = "thinking", .role = "assistant", .content = c}));
  }
  struct Case {
    int limit;
    std::string order;
    size_t want_size;
    int64_t first_seq;
  };
  const std::vector<Case> cases = {
      {0, "asc", 10, 1}, {-3, "", 10, 1}, {1000, "asc", 100, 1},
      {5, "DESC", 5, 1}, {5, "desc", 5, 120}, {1000, "desc", 100, 120},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.limit) + " " + c.order);
    auto got = h.brain_->InspectChainNodes(ctx, chain->id, c.limit, c.order);
    ASSERT_TRUE(got) << got.error().message();
    ASSERT_EQ(got->size(), c.want_size);
    EXPECT_EQ(got->front().sequence, c.first_seq);
    int64_t step = c.order == "desc" ? -1 : 1;
    for (size_t i = 1; i < got->size(); ++i) {
      EXPECT_EQ((*got)[i].sequence, (*got)[i - 1].sequence + step);
    }
  }
  auto first = h.brain_->InspectChainNodes(ctx, chain->id, 4, "asc");
  ASSERT_TRUE(first);
  EXPECT_EQ((*first)[0].content_text, std::string(220, 'c'));
  EXPECT_EQ((*first)[1].content_text, std::string(219, 'a'));
  EXPECT_EQ((*first)[2].content_text, "");
  EXPECT_EQ((*first)[3].content_text, "m");
  EXPECT_EQ((*first)[3].content, contents[3]);
  EXPECT_EQ((*first)[3].chain_id, chain->id);
  EXPECT_EQ((*first)[3].node_type, "thinking");
}

// "chain.finish.pre": a deny refuses with its reason and writes nothing; a modify with a
// summary replaces it, a blank one keeps the given summary; the after events carry the final
// summary and the close reason.
TEST(BrainChildChainTest, FinishHooks) {
  auto hooks = hook::Dispatcher::New();
  std::mutex mu;
  std::vector<hook::Event> after;
  hook::Decision next;
  auto remove_pre = hooks->On("chain.finish.pre", {}, [&](const Context&, const hook::Event&) {
    std::lock_guard l(mu);
    return next;
  });
  for (const char* name : {"chain.finished", "chain.closed"}) {
    hooks->On(name, {}, [&](const Context&, const hook::Event& ev) {
      std::lock_guard l(mu);
      after.push_back(ev);
      return hook::AllowDecision();
    });
  }
  Harness h;
  h.hooks_ = hooks.get();
  ASSERT_NO_FATAL_FAILURE(h.Open());
  auto ctx = Context::Background();
  struct Case {
    std::string what;
    hook::Decision decision;
    std::string want_error;    // empty: finishes
    std::string want_summary;  // of the own-finish node
  };
  const std::vector<Case> cases = {
      {"deny", {.action = hook::Action::kDeny, .reason = "not yet"}, "not yet", ""},
      {"abort", {.action = hook::Action::kAbort, .reason = "stop"}, "stop", ""},
      {"modify", {.action = hook::Action::kModify, .modify = {{"result_summary", " 改写 "}}}, "",
       " 改写 "},
      {"blank modify", {.action = hook::Action::kModify, .modify = {{"result_summary", "  "}}}, "",
       "原始摘要"},
      {"allow", hook::AllowDecision(), "", "原始摘要"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    {
      std::lock_guard l(mu);
      next = c.decision;
      after.clear();
    }
    auto child = h.brain_->SpawnChildChain(ctx, h.main_.id, "p " + c.what);
    ASSERT_TRUE(child);
    size_t parent_before = ChainNodes(h, h.main_.id).size();
    size_t child_before = ChainNodes(h, *child).size();
    Status st = h.brain_->FinishChain(ctx, *child, "原始摘要");
    if (!c.want_error.empty()) {
      ASSERT_FALSE(st);
      EXPECT_EQ(st.error().message(), c.want_error);
      EXPECT_EQ(ChainNodes(h, *child).size(), child_before);
      EXPECT_EQ(ChainNodes(h, h.main_.id).size(), parent_before);
      EXPECT_EQ(h.chains_->GetChain(ctx, *child)->status, "active");
      continue;
    }
    ASSERT_TRUE(st) << st.error().message();
    auto own = EventNodes(h, *child, "chain.finished");
    ASSERT_EQ(own.size(), 1u);
    EXPECT_EQ(own[0]["summary"], c.want_summary);
    ASSERT_TRUE(WaitUntil([&] {
      std::lock_guard l(mu);
      return after.size() == 1;
    }));
    std::lock_guard l(mu);
    EXPECT_EQ(after[0].name, "chain.finished");
    EXPECT_EQ(after[0].chain_id, *child);
    EXPECT_EQ(after[0].payload, (Json{{"chain_id", *child}, {"result_summary", c.want_summary}}));
  }
  remove_pre();
  auto child = h.brain_->SpawnChildChain(ctx, h.main_.id, "close me");
  ASSERT_TRUE(child);
  {
    std::lock_guard l(mu);
    after.clear();
  }
  ASSERT_TRUE(h.brain_->CloseChain(ctx, *child, "bye"));
  ASSERT_TRUE(WaitUntil([&] {
    std::lock_guard l(mu);
    return after.size() == 1;
  }));
  std::lock_guard l(mu);
  EXPECT_EQ(after[0].name, "chain.closed");
  EXPECT_EQ(after[0].payload, (Json{{"chain_id", *child}, {"reason", "bye"}}));
}

std::vector<std::string> RequestTools(const fakes::RecordedRequest& r) {
  std::vector<std::string> out;
  for (const auto& t : r.json["tools"]) out.push_back(t["function"]["name"]);
  return out;
}

// A forked chain's first think sees its task and only the skill's allowed tools; a new brain
// over the same database runs it again under the same limits, read back from its task node.
TEST(BrainChildChainTest, ForkedChainKeepsItsToolLimitsAcrossBrains) {
  Harness h;
  ASSERT_NO_FATAL_FAILURE(h.Open());
  auto ctx = Context::Background();
  h.fake_->Enqueue(IdleAnswer("技能做完了。"));
  h.fake_->Enqueue(IdleAnswer("重启后继续，先休息。"));
  h.SetIdleUntimed();
  h.Start();
  Json meta = {{"skill_name", "weather"}, {"allowed_tools", "idle_mode   set_idle_mode"}};
  auto child = h.brain_->ForkSkillChain(ctx, h.main_.id, "weather", " ", "查天气的步骤：先看窗外", meta);
  ASSERT_TRUE(child) << child.error().message();
  ASSERT_TRUE(h.fake_->WaitForRequests(1, 120s));
  auto first = h.fake_->Requests()[0];
  EXPECT_EQ(RequestTools(first), (std::vector<std::string>{"idle_mode", "set_idle_mode"}));
  EXPECT_NE(first.json.dump().find("查天气的步骤：先看窗外"), std::string::npos);

  std::vector<context::Node> tasks;
  for (const auto& n : ChainNodes(h, *child)) {
    if (n.node_type == "perception") tasks.push_back(n);
  }
  ASSERT_EQ(tasks.size(), 1u);
  EXPECT_EQ(tasks[0].content, (Json{{"source", "skill"},
                                    {"type", "skill_fork_task"},
                                    {"skill_name", "weather"},
                                    {"content", "查天气的步骤：先看窗外"}}));
  Json want_meta = meta;
  want_meta["event"] = "skill_fork_initial_prompt";
  want_meta["parent_chain_id"] = h.main_.id;
  EXPECT_EQ(tasks[0].metadata, want_meta);
  auto row = h.chains_->GetChain(ctx, *child);
  ASSERT_TRUE(row);
  EXPECT_EQ(row->purpose.value_or(""), "Forked skill weather");

  ASSERT_TRUE(WaitUntil([&] { return h.brain_->ChainState(*child)->IsIdle(); }));
  h.NewBrain();
  h.SetIdleUntimed();
  h.Start();
  ASSERT_TRUE(h.fake_->WaitForRequests(2, 120s)) << "the forked chain did not run again";
  EXPECT_EQ(RequestTools(h.fake_->Requests()[1]),
            (std::vector<std::string>{"idle_mode", "set_idle_mode"}));
  h.brain_->ClearAllActiveSkills();
  auto defs = h.brain_->TEST_ToolDefsForChain(*child);
  ASSERT_EQ(defs.size(), 2u);
  EXPECT_EQ(h.brain_->TEST_ToolDefsForChain(h.main_.id).size(), h.registry_.List().size());
}

// The mark of a forked chain's task node is read leniently: a node whose metadata or content
// holds another type where text is expected is no mark (or a mark without a name), and never
// ends the chain's think.
TEST(BrainChildChainTest, ForkMarksOfAnyShapeAreReadLeniently) {
  Harness h;
  ASSERT_NO_FATAL_FAILURE(h.Open());
  auto ctx = Context::Background();
  auto child = h.brain_->CreateChildChain(ctx, h.main_.id, "p");
  ASSERT_TRUE(child) << child.error().message();
  ASSERT_TRUE(h.chains_->AppendNode(ctx, {.chain_id = child->id,
                                          .node_type = "system",
                                          .role = "system",
                                          .content = {{"text", "x"}},
                                          .metadata = {{"event", 1}, {"allowed_tools", "send_message"}}}));
  ASSERT_TRUE(h.chains_->AppendNode(ctx, {.chain_id = child->id,
                                          .node_type = "perception",
                                          .role = "user",
                                          .content = {{"skill_name", Json::array({1})}},
                                          .metadata = {{"event", "skill_fork_initial_prompt"},
                                                       {"skill_name", 5},
                                                       {"allowed_tools", "idle_mode"}}}));
  std::vector<tools::ToolDefinition> defs;
  ASSERT_NO_THROW(defs = h.brain_->TEST_ToolDefsForChain(child->id));
  ASSERT_EQ(defs.size(), 1u);
  EXPECT_EQ(defs[0].name, "idle_mode");
}

// A model (or summariser) whose calls hold until released (or for a minute), whatever their
// cancellation says. After HoldOnly() only the calls whose system prompt holds the marker are
// held; the others go to `inner`.
class HeldModel final : public ThinkModel, public context::Completer {
 public:
  void HoldOnly(ThinkModel* inner, std::string marker) {
    inner_ = inner;
    marker_ = std::move(marker);
  }
  Result<llm::ModelResponse> Complete(const Context& ctx, std::string_view purpose,
                                      const std::vector<llm::ModelMessage>& messages,
                                      const std::vector<llm::CallOption>& options) override {
    if (inner_ != nullptr) {
      const std::string* system = messages.empty() ? nullptr : messages.front().TextContent();
      if (system == nullptr || system->find(marker_) == std::string::npos) {
        return inner_->Complete(ctx, purpose, messages, options);
      }
    }
    std::unique_lock l(mu_);
    ++entered_;
    cv_.notify_all();
    cv_.wait_for(l, 60s, [&] { return open_; });
    return Fail("released");
  }
  int64_t ContextWindowForPurpose(const Context& ctx, std::string_view purpose,
                                  int64_t fallback) override {
    return inner_ != nullptr ? inner_->ContextWindowForPurpose(ctx, purpose, fallback) : fallback;
  }
  Status LinkLatestCallLog(const Context& ctx, std::string_view purpose, std::string_view chain_id,
                           std::string_view node_id) override {
    return inner_ != nullptr ? inner_->LinkLatestCallLog(ctx, purpose, chain_id, node_id) : OK();
  }
  bool WaitEntered() {
    std::unique_lock l(mu_);
    return cv_.wait_for(l, 30s, [&] { return entered_ > 0; });
  }
  void Release() {
    std::lock_guard l(mu_);
    open_ = true;
    cv_.notify_all();
  }

 private:
  ThinkModel* inner_ = nullptr;
  std::string marker_;
  std::mutex mu_;
  std::condition_variable cv_;
  int entered_ = 0;
  bool open_ = false;
};

// Deleting a chain whose loop runs waits for the loop; a caller cancelled during that wait gets
// its cancellation, and the run state and the stored idle entry stay.
TEST(BrainChildChainTest, PrepareChainDeletion) {
  HeldModel held;
  Harness h;
  h.model_override_ = &held;
  ASSERT_NO_FATAL_FAILURE(h.Open());
  auto ctx = Context::Background();
  h.SetIdleUntimed();
  auto child = h.brain_->SpawnChildChain(ctx, h.main_.id, "to delete");
  ASSERT_TRUE(child);
  h.Start();
  ASSERT_TRUE(held.WaitEntered());
  h.brain_->ChainState(*child)->SetIdle(true, "kept", 0s);
  ASSERT_TRUE(h.cfg_->Set(ctx, "brain.idle_chain_states",
                          Json{{*child, {{"enabled", true}, {"reason", "kept"}}}}, "test"));
  auto [cctx, cancel] = WithCancel(ctx);
  std::thread canceller([&, c = cancel] {
    // The loop is held in its model call: only this cancel can end the wait.
    std::this_thread::sleep_for(50ms);
    c();
  });
  Status st = h.brain_->PrepareChainDeletion(cctx, *child);
  canceller.join();
  ASSERT_FALSE(st);
  EXPECT_TRUE(IsCancel(st.error())) << st.error().message();
  EXPECT_TRUE(h.brain_->ChainState(*child)->IsIdle()) << "the run state was dropped";
  EXPECT_NE(h.cfg_->Get(ctx, "brain.idle_chain_states", Json::object()).dump().find(*child),
            std::string::npos);
  held.Release();
  ASSERT_TRUE(WaitUntil([&] { return !h.brain_->ChildChainRunning(*child); }));
  h.brain_->Stop();
  h.model_override_ = nullptr;
  h.NewBrain();
  h.SetIdleUntimed();
  // Spawned while stopped, the chain is started by the run's sweep of existing children; once
  // it runs, that sweep is past it and cannot start it again behind the deletion.
  auto other = h.brain_->SpawnChildChain(ctx, h.main_.id, "to delete too");
  ASSERT_TRUE(other);
  h.Start();
  ASSERT_TRUE(WaitUntil([&] { return h.brain_->ChildChainRunning(*other); }));
  ASSERT_TRUE(h.brain_->SetIdleMode(ctx, *other, true, "wait", 0s));
  ASSERT_TRUE(h.brain_->PrepareChainDeletion(ctx, *other));
  EXPECT_FALSE(h.brain_->ChildChainRunning(*other));
  EXPECT_FALSE(h.brain_->ChainState(*other)->IsIdle()) << "the run state was kept";
  EXPECT_EQ(h.cfg_->Get(ctx, "brain.idle_chain_states", Json::object()).dump().find(*other),
            std::string::npos);
}

// A stop waits for the main loop (and the learning runs, of which there are none here), not for
// a tool batch whose tool ignores its cancellation, a child chain held in its model call or a
// compression held in its summaries: all three are still held when it returns, as they are at
// a SIGTERM during the first think of a long chain. They end afterwards, the tool's result is
// still recorded, and the brain is then destroyed (an address sanitizer would report any touch
// of what the stop released).
TEST(BrainChildChainTest, StopLeavesAStuckToolAThinkingChildAndACompressionToEndOnTheirOwn) {
  HeldModel held;
  HeldModel summariser;
  Harness h;
  // Far beyond the waits below: a stop that waited for what it leaves would show.
  h.stop_join_bound_ = 300s;
  ASSERT_NO_FATAL_FAILURE(h.Open());
  held.HoldOnly(h.model_.get(), "held child");
  h.model_override_ = &held;
  h.UseCompressor(&summariser);
  ASSERT_NO_FATAL_FAILURE(h.NewBrain());
  StuckTool stuck;
  ASSERT_TRUE(stuck.Register(h.registry_));
  // A chain long enough for its first think to start a compression (and nothing cut instead).
  ASSERT_TRUE(h.cfg_->Set(Context::Background(), "brain.context_window_size", 12000, "test"));
  ASSERT_TRUE(h.cfg_->Set(Context::Background(), "brain.compression_hard_limit_ratio", 10, "test"));
  for (int i = 0; i < 30; ++i) {
    std::string text = "第" + std::to_string(i) + "号消息：";
    for (int k = 0; k < 60; ++k) text += "很长的内容" + std::to_string(i);
    ASSERT_TRUE(h.chains_->AppendNode(Context::Background(), {.chain_id = h.main_.id,
                                                              .node_type = "thinking",
                                                              .role = "assistant",
                                                              .content = {{"text", text}},
                                                              .importance_score = 0.2}));
  }
  h.fake_->Enqueue({.text = "做一件停不下来的事。", .tool_calls = {{"call_s", "stuck", "{}"}}});
  h.SetIdleUntimed();
  h.Start();
  ASSERT_TRUE(h.Emit("开始"));
  ASSERT_TRUE(stuck.WaitEntered());
  ASSERT_TRUE(summariser.WaitEntered()) << "no compression started";
  auto child = h.brain_->SpawnChildChain(Context::Background(), h.main_.id, "held child");
  ASSERT_TRUE(child) << child.error().message();
  ASSERT_TRUE(held.WaitEntered());

  auto stopped = std::async(std::launch::async, [&] { return h.brain_->Stop(); });
  // The holds last a minute; the stop must not take any part of that.
  ASSERT_EQ(stopped.wait_for(30s), std::future_status::ready)
      << "the stop waited for the tool, the child or the compression";
  EXPECT_TRUE(stopped.get());
  EXPECT_FALSE(h.brain_->IsRunning());

  stuck.Release();
  ASSERT_TRUE(WaitUntil([&] { return h.HasToolResult("call_s"); }))
      << "the late result was not recorded";
  held.Release();
  summariser.Release();
  // The child's loop and the compression are back in brain code: the destructor waits for them
  // to leave it.
  h.brain_.reset();
  h.model_override_ = nullptr;
}


// A hook that holds whoever runs it until released or, when it heeds its cancellation, until
// its context ends; it reports whether it saw that end.
class HoldingHook {
 public:
  HoldingHook(hook::Dispatcher& hooks, const std::string& event, bool heeds_cancel)
      : heeds_cancel_(heeds_cancel) {
    hooks.On(event, {}, [this](const Context& ctx, const hook::Event&) {
      std::unique_lock l(mu_);
      entered_ = true;
      cv_.notify_all();
      const auto end = std::chrono::steady_clock::now() + 60s;
      while (!released_ && std::chrono::steady_clock::now() < end &&
             !(heeds_cancel_ && ctx.Done())) {
        cv_.wait_for(l, 10ms);
      }
      saw_cancel_ = ctx.Done();
      return hook::AllowDecision();
    });
  }
  bool WaitEntered() {
    std::unique_lock l(mu_);
    return cv_.wait_for(l, 30s, [&] { return entered_; });
  }
  void Release() {
    std::lock_guard l(mu_);
    released_ = true;
    cv_.notify_all();
  }
  bool SawCancel() {
    std::lock_guard l(mu_);
    return saw_cancel_;
  }

 private:
  const bool heeds_cancel_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool entered_ = false;     // GUARDED_BY(mu_)
  bool released_ = false;    // GUARDED_BY(mu_)
  bool saw_cancel_ = false;  // GUARDED_BY(mu_)
};

// A synchronous after-hook that holds its caller (a close from the control API) ends with the
// run: the stop cancels it, the close returns its success (its writes were done before the
// hook), and nothing waits for the hook's own end.
TEST(BrainChildChainTest, AStopCancelsAnAfterHookThatHoldsItsCaller) {
  auto hooks = hook::Dispatcher::New();
  HoldingHook held(*hooks, "chain.closed", /*heeds_cancel=*/true);
  Harness h;
  h.hooks_ = hooks.get();
  ASSERT_NO_FATAL_FAILURE(h.Open());
  h.Start();
  const Context& ctx = Context::Background();
  auto child = h.brain_->SpawnChildChain(ctx, h.main_.id, "closed under a stop");
  ASSERT_TRUE(child);
  auto close = std::async(std::launch::async, [&] { return h.brain_->CloseChain(ctx, *child, "bye"); });
  ASSERT_TRUE(held.WaitEntered());
  EXPECT_TRUE(h.brain_->Stop());
  ASSERT_EQ(close.wait_for(30s), std::future_status::ready) << "the hook held its caller past the stop";
  Status st = close.get();
  EXPECT_TRUE(st) << st.error().message();
  EXPECT_TRUE(held.SawCancel());
  EXPECT_EQ(h.chains_->GetChain(ctx, *child)->status, "completed");
  held.Release();
}

// A finish held by its "chain.finish.pre" hook when the brain closes: a hook that ends within
// the stop bound is waited for and the finish is written whole before Close returns; one that
// holds past it is cancelled and the finish writes nothing and says so. Either way nothing is
// left inside, and every operation afterwards is refused.
TEST(BrainChildChainTest, CloseWaitsForAHeldFinishAndCancelsItPastTheBound) {
  struct Case {
    std::string name;
    std::chrono::milliseconds release_after;  // the hook's own end
    bool finished;
  };
  const std::vector<Case> cases = {
      {"ends within the bound", 200ms, true},
      {"holds past the bound", 60s, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto hooks = hook::Dispatcher::New();
    HoldingHook held(*hooks, "chain.finish.pre", /*heeds_cancel=*/true);
    Harness h;
    h.hooks_ = hooks.get();
    h.stop_join_bound_ = 1s;
    ASSERT_NO_FATAL_FAILURE(h.Open());
    const Context& ctx = Context::Background();
    auto child = h.brain_->SpawnChildChain(ctx, h.main_.id, "held finish");
    ASSERT_TRUE(child);
    const size_t parent_before = ChainNodes(h, h.main_.id).size();
    auto finish = std::async(std::launch::async, [&] { return h.brain_->FinishChain(ctx, *child, "摘要"); });
    ASSERT_TRUE(held.WaitEntered());
    auto releaser = std::async(std::launch::async, [&] {
      if (c.release_after < 10s) {
        std::this_thread::sleep_for(c.release_after);
        held.Release();
      }
    });
    EXPECT_EQ(h.brain_->Close(), 0);
    // When Close returns the finish is in the store, whole, or it is not there at all.
    if (c.finished) {
      EXPECT_EQ(EventNodes(h, *child, "chain.finished").size(), 1u);
      EXPECT_EQ(ChainNodes(h, h.main_.id).size(), parent_before + 1);
      EXPECT_EQ(h.chains_->GetChain(ctx, *child)->status, "completed");
    } else {
      EXPECT_TRUE(held.SawCancel());
      EXPECT_TRUE(EventNodes(h, *child, "chain.finished").empty());
      EXPECT_EQ(ChainNodes(h, h.main_.id).size(), parent_before);
      EXPECT_EQ(h.chains_->GetChain(ctx, *child)->status, "active");
    }
    ASSERT_EQ(finish.wait_for(5s), std::future_status::ready);
    Status st = finish.get();
    held.Release();
    releaser.get();
    if (c.finished) {
      EXPECT_TRUE(st) << st.error().message();
    } else {
      ASSERT_FALSE(st);
      EXPECT_NE(st.error().message().find("cancelled"), std::string::npos) << st.error().message();
    }
    // Closed: nothing enters any more.
    auto again = h.brain_->SpawnChildChain(ctx, h.main_.id, "too late");
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error().message(), kBrainShutDown);
    EXPECT_EQ(h.brain_->FinishChain(ctx, *child, "x").error().message(), kBrainShutDown);
  }
}

// A thread that stays inside brain code (a finish whose first write is held, past every
// cancellation, by the node publisher) does not hold the destructor: it returns within the
// bound and a second and says so in the log. What the thread uses once it goes on (the rest of
// the finish: the parent's report, its wake-up) is not freed under it, which an address
// sanitizer would report.
TEST(BrainChildChainTest, DestructorReturnsPastItsBoundAndLeavesAStuckThreadWhatItUses) {
  Harness h;
  h.stop_join_bound_ = 300ms;
  ASSERT_NO_FATAL_FAILURE(h.Open());
  const Context& ctx = Context::Background();
  auto child = h.brain_->SpawnChildChain(ctx, h.main_.id, "stuck in its finish");
  ASSERT_TRUE(child);
  std::mutex mu;
  std::condition_variable cv;
  bool entered = false, released = false;
  h.chains_->SetEventPublisher([&](const Context&, const context::Node& n) -> Status {
    if (n.chain_id != *child || !n.content.is_object() ||
        n.content.value("event", "") != "chain.finished") {
      return OK();
    }
    std::unique_lock l(mu);
    entered = true;
    cv.notify_all();
    cv.wait_for(l, 60s, [&] { return released; });
    return OK();
  });
  auto finish = std::async(std::launch::async, [&] { return h.brain_->FinishChain(ctx, *child, "摘要"); });
  {
    std::unique_lock l(mu);
    ASSERT_TRUE(cv.wait_for(l, 30s, [&] { return entered; }));
  }
  logging::LogCapture log;
  const auto began = std::chrono::steady_clock::now();
  auto destroyed = std::async(std::launch::async, [&] { h.brain_.reset(); });
  const bool returned = destroyed.wait_for(30s) == std::future_status::ready;
  {
    std::lock_guard l(mu);
    released = true;
    cv.notify_all();
  }
  ASSERT_TRUE(returned) << "the destructor waited on";
  EXPECT_LT(std::chrono::steady_clock::now() - began, h.stop_join_bound_ + 1s);
  EXPECT_NE(log.Text().find("brain.stop_tasks_left"), std::string::npos) << log.Text();
  ASSERT_EQ(finish.wait_for(30s), std::future_status::ready);
  EXPECT_TRUE(finish.get());
  EXPECT_EQ(EventNodes(h, h.main_.id, "chain.finished").size(), 1u) << "the report was not written";
  h.chains_->SetEventPublisher(nullptr);
}

}  // namespace child_chains

// ---- Memory through the real facade ----

namespace memory_e2e {

const Context kBg = Context::Background();

// The learning windows the extractors were asked about, per kind, in request order.
std::map<std::string, std::vector<Json>> LearnedWindows(Harness& h) {
  std::map<std::string, std::vector<Json>> out;
  for (const auto& r : h.fake_->Requests()) {
    std::string model = r.json.value("model", "");
    std::string kind = model == "memory_episode_extractor"     ? "episodic"
                       : model == "memory_cognition_extractor" ? "cognition"
                                                               : "";
    if (kind.empty()) continue;
    Json payload = Json::parse(r.json["messages"][1]["content"].get<std::string>());
    Json w = payload["learning_window"];
    out[kind].push_back({{"from", w["from_sequence"]}, {"to", w["to_sequence"]},
                         {"reason", w["reason"]}, {"targets", payload["target_nodes"].size()}});
  }
  return out;
}

// Every message text of a request, one after the other.
std::string MessageTexts(const fakes::RecordedRequest& r) {
  std::string out;
  for (const auto& m : r.json["messages"]) {
    if (m["content"].is_string()) out += m["content"].get<std::string>() + "\n";
  }
  return out;
}

Json Win(int64_t from, int64_t to, const char* reason) {
  return {{"from", from}, {"to", to}, {"reason", reason}, {"targets", to - from + 1}};
}

void OpenWithMemory(Harness& h) {
  h.with_memory_ = true;
  ASSERT_NO_FATAL_FAILURE(h.Open());
  for (const char* key : {"memory.periodic_learning.episodic_enabled",
                          "memory.periodic_learning.cognition_enabled"}) {
    ASSERT_TRUE(h.cfg_->Set(kBg, key, true, "test"));
  }
  ASSERT_TRUE(h.brain_->SetModule("episodic_learning", true));
  ASSERT_TRUE(h.brain_->SetModule("cognition_learning", true));
}

// An episode runs from a perception to the answer that closes it; learning always continues
// from each kind's cursor, up to the episode's end, one batch at a time.
TEST(MemoryEndToEndTest, EpisodesLearnFromTheCursor) {
  Harness h;
  ASSERT_NO_FATAL_FAILURE(OpenWithMemory(h));
  h.fake_->SetDefault({.text = R"({"memories":[],"nodes":[]})"});
  memory::LearningEngine* engine = h.memory_->Backends()->Learning.get();
  ASSERT_NE(engine, nullptr);

  struct Case {
    std::string name;
    int nodes;
    int64_t cursor;
    bool learning_on = true;
    bool schedule_on_perception = false;
    int64_t cognition_limit = 40;
    std::vector<int64_t> perceptions;  // episode openings, in order
    std::optional<int64_t> send;       // the answer's sequence
    bool unbounded = false;            // a background-loop run instead of an episode
    int64_t first_node = 1;            // the nodes before it are gone from the chain
    std::map<std::string, std::vector<Json>> want;
    std::map<std::string, int64_t> cursors;
  };
  const std::vector<Case> cases = {
      {.name = "perception 10, answer 14",
       .nodes = 20, .cursor = 9, .perceptions = {10}, .send = 14,
       .want = {{"episodic", {Win(10, 14, "transmission_sent")}},
                {"cognition", {Win(10, 14, "transmission_sent")}}},
       .cursors = {{"episodic", 14}, {"cognition", 14}}},
      {.name = "a second perception moves the start; the cursor catches up",
       .nodes = 20, .cursor = 9, .perceptions = {10, 12}, .send = 15,
       .want = {{"episodic", {Win(10, 15, "transmission_sent")}},
                {"cognition", {Win(10, 15, "transmission_sent")}}},
       .cursors = {{"episodic", 15}, {"cognition", 15}}},
      {.name = "with scheduling on perception, the interrupted stretch learns first",
       .nodes = 20, .cursor = 9, .schedule_on_perception = true, .perceptions = {10, 12},
       .send = 15,
       .want = {{"episodic", {Win(10, 11, "interrupted_by_new_perception"),
                              Win(12, 15, "transmission_sent")}},
                {"cognition", {Win(10, 11, "interrupted_by_new_perception"),
                               Win(12, 15, "transmission_sent")}}},
       .cursors = {{"episodic", 15}, {"cognition", 15}}},
      {.name = "an answer before the episode's start closes nothing",
       .nodes = 20, .cursor = 9, .perceptions = {10}, .send = 8,
       .cursors = {{"episodic", 9}, {"cognition", 9}}},
      {.name = "learning switched off",
       .nodes = 20, .cursor = 9, .learning_on = false, .perceptions = {10}, .send = 14,
       .cursors = {{"episodic", 9}, {"cognition", 9}}},
      {.name = "a cursor past the chain's end starts again before its first node",
       .nodes = 30, .cursor = 500, .unbounded = true, .first_node = 7,
       .want = {{"episodic", {Win(7, 30, "episodic_background_loop")}},
                {"cognition", {Win(7, 30, "cognition_background_loop")}}},
       .cursors = {{"episodic", 30}, {"cognition", 30}}},
      {.name = "batches of 40, and of the cognition target limit below that",
       .nodes = 100, .cursor = 0, .cognition_limit = 10, .unbounded = true,
       .want = {{"episodic", {Win(1, 40, "episodic_background_loop")}},
                {"cognition", {Win(1, 10, "cognition_background_loop")}}},
       .cursors = {{"episodic", 40}, {"cognition", 10}}},
      {.name = "a cognition target limit above 40 gives 40",
       .nodes = 50, .cursor = 0, .cognition_limit = 100, .unbounded = true,
       .want = {{"episodic", {Win(1, 40, "episodic_background_loop")}},
                {"cognition", {Win(1, 40, "cognition_background_loop")}}},
       .cursors = {{"episodic", 40}, {"cognition", 40}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    h.fake_->Reset();
    ASSERT_TRUE(h.cfg_->Set(kBg, "brain.schedule_learning_on_perception", c.schedule_on_perception,
                            "test"));
    ASSERT_TRUE(h.cfg_->Set(kBg, "memory.cognition.extractor.target_node_limit", c.cognition_limit,
                            "test"));
    ASSERT_TRUE(h.brain_->SetModule("episodic_learning", c.learning_on));
    ASSERT_TRUE(h.brain_->SetModule("cognition_learning", c.learning_on));
    auto chain = h.chains_->CreateChain(kBg, {.parent_id = h.main_.id, .purpose = c.name});
    ASSERT_TRUE(chain);
    for (int i = 1; i <= c.nodes; ++i) {
      ASSERT_TRUE(h.chains_->AppendNode(kBg, {.chain_id = chain->id,
                                              .node_type = "thinking",
                                              .content = {{"text", "n" + std::to_string(i)}}}));
    }
    ASSERT_TRUE(h.db_->With(kBg, [&](soci::session& s) -> Status {
      MAVREL_ASSIGN_OR_RETURN(
          int64_t gone,
          models::Delete<models::ChainNode>(
              s, {.where = "chain_id = ? AND sequence < ?",
                  .args = {models::Value{chain->id}, models::Value{c.first_node}}}));
      (void)gone;
      return OK();
    }));
    for (const char* kind : {"episodic", "cognition"}) {
      ASSERT_TRUE(engine->MarkLastLearnedSequence(kBg, chain->id, c.cursor, kind, true));
    }
    if (c.unbounded) {
      h.brain_->TEST_ScheduleLearning(kBg, std::nullopt, std::nullopt, "episodic_background_loop",
                                      "episodic", chain->id);
      h.brain_->TEST_ScheduleLearning(kBg, std::nullopt, std::nullopt, "cognition_background_loop",
                                      "cognition", chain->id);
    }
    for (int64_t p : c.perceptions) {
      h.brain_->TEST_OnEpisodePerception(kBg, p, *chain);
      ASSERT_TRUE(h.brain_->TEST_WaitLearningIdle(30s));
    }
    if (c.send) h.brain_->TEST_FinalizeEpisode(kBg, *c.send, *chain);
    ASSERT_TRUE(h.brain_->TEST_WaitLearningIdle(30s));
    EXPECT_EQ(LearnedWindows(h), c.want);
    for (const auto& [kind, want] : c.cursors) {
      auto got = engine->GetLastLearnedSequence(kBg, chain->id, kind);
      ASSERT_TRUE(got);
      EXPECT_EQ(*got, want) << kind;
    }
    // An episode closed by the answer is gone; one the answer did not reach stays open.
    auto [start, open] = h.brain_->ChainState(chain->id)->ActiveEpisodeStart();
    EXPECT_EQ(open, c.send && !c.perceptions.empty() && *c.send < c.perceptions.back());
  }
  // The nil chain schedules nothing.
  h.fake_->Reset();
  h.brain_->TEST_ScheduleLearning(kBg, std::nullopt, std::nullopt, "x", "episodic",
                                  "00000000-0000-0000-0000-000000000000");
  EXPECT_TRUE(h.brain_->TEST_WaitLearningIdle(30s));
  EXPECT_EQ(h.fake_->RequestCount(), 0u);
}

// What a background step schedules, by the switches (the learning runs are seen as extractor
// requests for the main chain, the only chain here).
TEST(MemoryEndToEndTest, ModuleStepsScheduleByTheirSwitches) {
  Harness h;
  ASSERT_NO_FATAL_FAILURE(OpenWithMemory(h));
  h.fake_->SetDefault({.text = R"({"memories":[],"nodes":[]})"});
  memory::LearningEngine* engine = h.memory_->Backends()->Learning.get();
  ASSERT_TRUE(h.chains_->AppendNode(kBg, {.chain_id = h.main_.id,
                                          .node_type = "thinking",
                                          .content = {{"text", "something"}}}));
  struct Case {
    const char* name;
    const char* module;
    bool maintenance_setting;
    bool consolidation;
    bool episodic_on;
    bool cognition_on;
    bool semantic;
    std::vector<std::string> want;  // "<kind>:<reason>"
  } cases[] = {
      {"maintenance with consolidation", "maintenance", true, true, true, true, true,
       {"cognition:maintenance_consolidation", "episodic:maintenance_consolidation"}},
      {"maintenance without consolidation only logs", "maintenance", true, false, true, true, true,
       {}},
      {"maintenance off", "maintenance", false, true, true, true, true, {}},
      {"semantic memory off: episodic only", "maintenance", true, true, true, true, false,
       {"episodic:maintenance_consolidation"}},
      {"cognition module off", "maintenance", true, true, true, false, true,
       {"episodic:maintenance_consolidation"}},
      {"episodic loop", "episodic_learning", false, false, true, true, true,
       {"episodic:episodic_background_loop"}},
      {"cognition loop", "cognition_learning", false, false, true, true, true,
       {"cognition:cognition_background_loop"}},
      {"episodic loop with its module off", "episodic_learning", false, false, false, true, true,
       {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    h.fake_->Reset();
    for (const char* kind : {"episodic", "cognition"}) {
      ASSERT_TRUE(engine->MarkLastLearnedSequence(kBg, h.main_.id, 0, kind, true));
    }
    ASSERT_TRUE(h.cfg_->Set(kBg, "brain.maintenance_enabled", c.maintenance_setting, "test"));
    ASSERT_TRUE(h.cfg_->Set(kBg, "memory.consolidation_enabled", c.consolidation, "test"));
    ASSERT_TRUE(h.cfg_->Set(kBg, "memory.semantic.enabled", c.semantic, "test"));
    ASSERT_TRUE(h.brain_->SetModule("episodic_learning", c.episodic_on));
    ASSERT_TRUE(h.brain_->SetModule("cognition_learning", c.cognition_on));
    h.brain_->TEST_RunModuleStep(kBg, c.module);
    ASSERT_TRUE(h.brain_->TEST_WaitLearningIdle(30s));
    std::vector<std::string> got;
    for (const auto& [kind, windows] : LearnedWindows(h)) {
      for (const auto& w : windows) got.push_back(kind + ":" + w["reason"].get<std::string>());
    }
    EXPECT_EQ(got, c.want);
  }
}

// With the before-think recall on, what memory finds for the chain's newest nodes stands
// under its heading in the request; it is reused for 8 s while nothing changes.
TEST(MemoryEndToEndTest, BeforeThinkRecallInTheRequest) {
  Harness h;
  ASSERT_NO_FATAL_FAILURE(OpenWithMemory(h));
  auto episodic = h.memory_->Backends()->Episodic;
  ASSERT_TRUE(episodic->Store(kBg, "the kitchen teapot is blue", "", "", 0.8, {}, std::nullopt));
  ASSERT_TRUE(h.cfg_->Set(kBg, "brain.before_think_memory_enabled", true, "test"));

  std::vector<context::Node> nodes = {
      {.id = "a", .sequence = 3, .node_type = "perception",
       .content = {{"content", "what colour is the kitchen teapot these days?"}}}};
  auto s = h.brain_->ChainState(h.main_.id);
  std::string first = h.brain_->TEST_RecallMemory(kBg, *s, nodes);
  EXPECT_NE(first.find(memory::kEpisodicHeading), std::string::npos) << first;
  EXPECT_NE(first.find("the kitchen teapot is blue"), std::string::npos) << first;
  ASSERT_TRUE(episodic->Store(kBg, "the kitchen teapot lid is cracked", "", "", 0.8, {},
                              std::nullopt));
  EXPECT_EQ(h.brain_->TEST_RecallMemory(kBg, *s, nodes), first) << "cached";
  h.clock_.Advance(9s);
  EXPECT_NE(h.brain_->TEST_RecallMemory(kBg, *s, nodes).find("cracked"), std::string::npos);
  // A short message about the present skips the recall and resets the cache.
  nodes.push_back({.id = "b", .sequence = 4, .node_type = "perception",
                   .content = {{"content", "现在呢"}}});
  EXPECT_EQ(h.brain_->TEST_RecallMemory(kBg, *s, nodes), "");
  EXPECT_EQ(s->mem_cache_last_seq, 4);
  EXPECT_EQ(s->mem_cache_summary, "");

  h.SetIdleUntimed();
  h.Start();
  ASSERT_TRUE(h.Emit("do you know what colour the kitchen teapot is?"));
  ASSERT_TRUE(h.fake_->WaitForRequests(1, 120s));
  ASSERT_TRUE(WaitUntil([&] { return h.Quiet(); }));
  std::string request = MessageTexts(h.fake_->Requests()[0]);
  EXPECT_NE(request.find(memory::kEpisodicHeading), std::string::npos) << request;
  EXPECT_NE(request.find("the kitchen teapot is blue"), std::string::npos);
  h.brain_->Stop();
}

// A round of auto-recall asks for a query, searches memory with it and asks for a reminder;
// the next think shows the reminder under its heading.
TEST(MemoryEndToEndTest, AutoRecallRoundAndReminder) {
  Harness h;
  ASSERT_NO_FATAL_FAILURE(OpenWithMemory(h));
  ASSERT_TRUE(h.memory_->Backends()->Episodic->Store(kBg, "the teapot is blue", "", "Ann", 0.8, {},
                                                     std::nullopt));
  std::vector<context::Node> nodes = {
      {.id = "a", .sequence = 7, .node_type = "perception", .content = {{"content", "hi there"}}}};
  h.fake_->Enqueue({.text = " teapot colour "});
  h.fake_->Enqueue({.text = "也许可以想起：茶壶是蓝色的"});
  auto s = h.brain_->ChainState(h.main_.id);
  ASSERT_TRUE(h.brain_->TEST_AutoRecallRound(kBg, *s, nodes, 7, h.main_.id));
  auto snap = s->GetAutoRecall();
  EXPECT_EQ(snap.text, "也许可以想起：茶壶是蓝色的");
  EXPECT_EQ(snap.query, "teapot colour");
  EXPECT_EQ(snap.seq, 7);
  auto reqs = h.fake_->Requests();
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(reqs[0].json["model"], "auto_recall_query");
  EXPECT_EQ(reqs[0].json["temperature"], 0.2);
  EXPECT_EQ(reqs[0].json["max_tokens"], 256);
  EXPECT_EQ(reqs[0].json["messages"][0]["content"],
            "你是 Mavrel 的自动记忆召回查询生成器。根据当前思维链附近节点，生成一条详细、可检索的记忆查询。\n"
            "\n"
            "要求：\n"
            "1. 只输出最终 query 文本，不要解释、不要 JSON、不要前后缀。\n"
            "2. query 要具体：包含当前任务/话题、用户偏好/约定/决定/点子相关线索，便于情景与认知检索。\n"
            "3. 优先浮出“现在可能需要”的记忆线索，而不是空泛关键词。\n"
            "4. 用中文为主，必要时混用英文专有名词。\n"
            "5. 控制在 30–120 个字左右。");
  EXPECT_EQ(reqs[0].json["messages"][1]["content"],
            "当前附近思维链节点：\n[seq=7 type=perception] hi there\n\n请生成详细 recall query：");
  EXPECT_EQ(reqs[1].json["model"], "auto_recall_refine");
  EXPECT_EQ(reqs[1].json["max_tokens"], 512);
  EXPECT_EQ(reqs[1].json["messages"][1]["content"],
            "当前附近上下文：\n[seq=7 type=perception] hi there\n\n召回 query：\nteapot colour\n\n"
            "检索结果：\n情景记忆：\n- [E1] @Ann the teapot is blue\n\n请精炼成现在需要的记忆提醒：");

  // A failed call keeps the reminder; a round without hits clears it.
  h.fake_->Enqueue({.status = 400});
  EXPECT_FALSE(h.brain_->TEST_AutoRecallRound(kBg, *s, nodes, 8, h.main_.id));
  EXPECT_EQ(s->GetAutoRecall().text, "也许可以想起：茶壶是蓝色的");

  h.fake_->Reset();
  h.SetIdleUntimed();
  h.Start();
  ASSERT_TRUE(h.Emit("在吗"));
  ASSERT_TRUE(h.fake_->WaitForRequests(1, 120s));
  ASSERT_TRUE(WaitUntil([&] { return h.Quiet(); }));
  EXPECT_NE(MessageTexts(h.fake_->Requests()[0]).find(
                "## 自动记忆提醒（异步召回，候选灵感，仅供参考）\n也许可以想起：茶壶是蓝色的"),
            std::string::npos)
      << MessageTexts(h.fake_->Requests()[0]);
  h.brain_->Stop();
  h.fake_->Enqueue({.text = "zzzz-nothing-matches"});
  ASSERT_TRUE(h.brain_->TEST_AutoRecallRound(kBg, *s, nodes, 9, h.main_.id));
  EXPECT_EQ(s->GetAutoRecall().text, "");
}

// The auto-recall loop starts when a chain leaves idle mode with the setting on, and ends
// when the setting goes off.
TEST(MemoryEndToEndTest, AutoRecallLoopFollowsIdleAndTheSetting) {
  Harness h;
  ASSERT_NO_FATAL_FAILURE(OpenWithMemory(h));
  ASSERT_TRUE(h.cfg_->Set(kBg, "brain.auto_recall.enabled", true, "test"));
  ASSERT_TRUE(h.cfg_->Set(kBg, "brain.auto_recall.min_interval_ms", 50, "test"));
  h.SetIdleUntimed();
  h.Start();
  EXPECT_FALSE(h.brain_->AutoRecallRunning(h.main_.id)) << "an idle chain gets no loop";
  // Leaving idle mode explicitly starts the loop at once.
  ASSERT_TRUE(h.brain_->SetIdleMode(kBg, h.main_.id, false, "", 0s));
  EXPECT_TRUE(h.brain_->AutoRecallRunning(h.main_.id));
  ASSERT_TRUE(h.cfg_->Set(kBg, "brain.auto_recall.enabled", false, "test"));
  ASSERT_TRUE(WaitUntil([&] { return !h.brain_->AutoRecallRunning(h.main_.id); }));
  ASSERT_TRUE(WaitUntil([&] { return h.Quiet(); }));
  h.brain_->Stop();
}

// With the validator on, the arguments memory corrects are the ones that run; the knowledge
// consulted lands on both tool nodes and gains a success.
TEST(MemoryEndToEndTest, CorrectedArgumentsRunAndTheirKnowledgeIsReinforced) {
  Harness h;
  ASSERT_NO_FATAL_FAILURE(OpenWithMemory(h));
  auto id = h.memory_->Backends()->Cognition->Add(kBg, "fact", "lookup city",
                                                  "lookup wants the city as Paris", std::nullopt);
  ASSERT_TRUE(id) << id.error().message();
  ASSERT_TRUE(h.cfg_->Set(kBg, memory::kToolParamValidatorKey, true, "test"));
  std::mutex mu;
  Json ran;
  ASSERT_TRUE(h.registry_.Register(std::make_shared<FuncTool>("lookup", [&](const Json& a) {
    std::lock_guard l(mu);
    ran = a;
  })));
  h.fake_->Enqueue({.text = "查一下。", .tool_calls = {{"c1", "lookup", R"({"city":"Pariss"})"}}});
  h.fake_->Enqueue({.text = R"({"arguments":{"city":"Paris"}})"});
  h.SetIdleUntimed();
  h.Start();
  ASSERT_TRUE(h.Emit("look up the city"));
  ASSERT_TRUE(WaitUntil([&] { return CountType(h.NodeTypes(), "tool_result") >= 1; }));
  {
    std::lock_guard l(mu);
    EXPECT_EQ(ran, (Json{{"city", "Paris"}}));
  }
  const Json want_ids = Json::array({*id});
  for (const auto& n : h.Nodes()) {
    if (n.node_type == "tool_call" && n.content["name"] == "lookup") {
      EXPECT_EQ(n.content["args"], (Json{{"city", "Paris"}}));
      EXPECT_EQ(n.content["knowledge_node_ids"], want_ids);
    }
    if (n.node_type == "tool_result" && n.content["name"] == "lookup") {
      EXPECT_EQ(n.content["knowledge_node_ids"], want_ids);
    }
  }
  EXPECT_EQ(h.fake_->Requests()[1].json["model"], "tool_param_validator");
  auto successes = [&]() -> int64_t {
    int64_t n = -1;
    (void)h.db_->With(kBg, [&](soci::session& s) -> Status {
      MAVREL_ASSIGN_OR_RETURN(auto row, models::Get<models::CognitiveNode>(s, {models::Value{*id}}));
      n = row.success_count;
      return OK();
    });
    return n;
  };
  EXPECT_TRUE(WaitUntil([&] { return successes() == 1; })) << successes();
  ASSERT_TRUE(WaitUntil([&] { return h.Quiet(); }));
  h.brain_->Stop();
}

// A successful send closes the episode its perception opened; a send the transmission layer
// reports as a duplicate closes nothing.
TEST(MemoryEndToEndTest, OnlyARealSendClosesTheEpisode) {
  Harness h;
  ASSERT_NO_FATAL_FAILURE(OpenWithMemory(h));
  auto send = [](const char* id) {
    return Script{.text = "回复。",
                  .tool_calls = {{id, "send_message",
                                  R"({"platform":"fake","chat_id":"c1","text":"同一句话"})"}}};
  };
  h.SetIdleUntimed();
  h.Start();
  size_t asked = 0;
  for (const char* id : {"s1", "s2"}) {
    SCOPED_TRACE(id);
    h.fake_->Enqueue(send(id));
    h.fake_->Enqueue(IdleAnswer());
    ASSERT_TRUE(h.Emit(std::string("消息 ") + id));
    asked += 2;
    ASSERT_TRUE(h.fake_->WaitForRequests(asked, 120s));
    ASSERT_TRUE(WaitUntil([&] { return h.Quiet(); }));
    if (std::string(id) == "s1") {
      EXPECT_FALSE(h.State().ActiveEpisodeStart().second) << "the first send closed it";
    }
  }
  auto nodes = h.Nodes();
  int64_t last_perception = 0;
  for (const auto& n : nodes) {
    if (n.node_type == "perception") last_perception = n.sequence;
  }
  EXPECT_EQ(CountType(h.NodeTypes(), "transmission"), 1) << "the repeat was not suppressed";
  auto [start, open] = h.State().ActiveEpisodeStart();
  EXPECT_TRUE(open);
  EXPECT_EQ(start, last_perception);
  h.brain_->Stop();
}

// A learning run the brain started while no run was active is cancelled when the brain is
// destroyed, and the destruction waits for it to leave the brain's code: it still logs its
// failure and clears its in-flight mark after its model call came back cancelled (an address
// sanitizer would report a brain freed under it).
TEST(MemoryEndToEndTest, DestroyingTheBrainWaitsForALearningRunOnItsWayOut) {
  Harness h;
  ASSERT_NO_FATAL_FAILURE(OpenWithMemory(h));
  h.fake_->SetDefault({.stall_before_headers = true});
  for (int i = 1; i <= 3; ++i) {
    ASSERT_TRUE(h.chains_->AppendNode(kBg, {.chain_id = h.main_.id,
                                            .node_type = "thinking",
                                            .content = {{"text", "n" + std::to_string(i)}}}));
  }
  h.brain_->TEST_ScheduleLearning(kBg, std::nullopt, std::nullopt, "episodic_background_loop",
                                  "episodic", h.main_.id);
  ASSERT_TRUE(h.fake_->WaitForRequests(1, 120s)) << "the learning run asked no model";
  h.brain_.reset();
  EXPECT_EQ(h.fake_->RequestCount(), 1u);
}

}  // namespace memory_e2e

// The gateway finds no model of the purpose available while `away` holds; else it asks.
class AwayModel final : public ThinkModel {
 public:
  explicit AwayModel(ThinkModel* inner) : inner_(inner) {}
  Result<llm::ModelResponse> Complete(const Context& ctx, std::string_view purpose,
                                      const std::vector<llm::ModelMessage>& messages,
                                      const std::vector<llm::CallOption>& options) override {
    ++calls;
    if (away) return Fail(llm::ErrNoHealthyCandidate);
    return inner_->Complete(ctx, purpose, messages, options);
  }
  int64_t ContextWindowForPurpose(const Context& ctx, std::string_view purpose,
                                  int64_t fallback) override {
    return inner_->ContextWindowForPurpose(ctx, purpose, fallback);
  }
  Status LinkLatestCallLog(const Context& ctx, std::string_view purpose, std::string_view chain_id,
                           std::string_view node_id) override {
    return inner_->LinkLatestCallLog(ctx, purpose, chain_id, node_id);
  }
  std::atomic<int> calls{0};
  std::atomic<bool> away{true};

 private:
  ThinkModel* inner_;
};

// While no model of the brain's purpose is available, the brain says so once when it begins
// and once when a model answers again, with how long none was; the thinks in between, each
// after the usual pause, log no error of their own.
TEST(BrainEndToEndTest, AnOutageOfEveryModelIsSaidOnceWhenItBeginsAndOnceWhenItEnds) {
  Harness h;
  ASSERT_NO_FATAL_FAILURE(h.Open());
  AwayModel model(h.model_.get());
  h.model_override_ = &model;
  ASSERT_NO_FATAL_FAILURE(h.NewBrain());
  logging::LogCapture log;
  h.Start();  // a fresh main chain thinks at once
  ASSERT_TRUE(WaitUntil([&] { return model.calls >= 1; }));
  // The brain's clock moves on until each pause has run out.
  for (int i = 0; i < 3; ++i) {
    const int seen = model.calls;
    ASSERT_TRUE(WaitUntil([&] {
      h.clock_.Advance(1s);
      return model.calls > seen;
    }));
  }
  model.away = false;
  ASSERT_TRUE(WaitUntil([&] {
    h.clock_.Advance(1s);
    return Occurrences(log.Text(), "msg=brain.model.available ") > 0;
  }));
  EXPECT_TRUE(h.brain_->Stop());
  const std::string text = log.Text();
  EXPECT_EQ(Occurrences(text, "msg=brain.model.unavailable "), 1u) << text;
  EXPECT_EQ(Occurrences(text, "msg=brain.model.available "), 1u) << text;
  EXPECT_NE(text.find("away_seconds="), std::string::npos) << text;
  EXPECT_EQ(Occurrences(text, "msg=brain.think.error "), 0u) << text;
}

}  // namespace
}  // namespace mavrel::brain
