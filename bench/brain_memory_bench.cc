// The memory a long run keeps: a running main chain answers one message after another (each
// answer one tool call with a page of output, then an idle call), with background compression
// keeping its shown nodes few, as the runtime runs it: the chain store on a SQLite file with
// the in-process node cache. After a warm-up of 6,000 nodes, the median over three rounds of
// 10,000 appended nodes of the growth of the resident size (and of the heap the program holds):
//   brain_rss_growth_per_10k_nodes: what the process's resident size grew by;
//   brain_heap_growth_per_10k_nodes: the part of it that is blocks the program holds.
#include <malloc.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "src/base/allocator.h"
#include "src/base/memory_testing.h"
#include "src/brain/brain.h"
#include "src/context/chain_store.h"
#include "src/context/compressor.h"
#include "src/context/context_builder.h"
#include "src/context/node_cache.h"
#include "src/db/testing.h"
#include "src/tools/builtin.h"
#include "src/tools/registry.h"

namespace mavrel::brain {
namespace {

using namespace std::chrono_literals;

// The main chain's model: a message without an answer gets a "page" call, a page's result
// an idle call. Compression gets a short summary. A small window makes compression run as it
// does in a long run.
class InstantModel final : public ThinkModel, public context::Completer {
 public:
  Result<llm::ModelResponse> Complete(const Context&, std::string_view purpose,
                                      const std::vector<llm::ModelMessage>& messages,
                                      const std::vector<llm::CallOption>&) override {
    llm::ModelResponse r;
    r.finish_reason = "stop";
    if (purpose != "brain_thinking") {
      r.content = "更早的对话：用户发来消息，我读了一页资料，然后休息。";
      return r;
    }
    const std::string* last = nullptr;
    for (const auto& m : messages) {
      if (const auto* s = std::get_if<std::string>(&m.content)) last = s;
    }
    const bool paged = last != nullptr && last->rfind("type=\"tool_result\"") != std::string::npos &&
                       last->rfind("type=\"tool_result\"") > last->rfind("type=\"perception\"");
    r.finish_reason = "tool_calls";
    if (!paged) {
      r.content = "有人来消息了，先查一页资料。";
      r.tool_calls.push_back({.id = fmt::format("p{}", ++n_), .name = "page", .args = {{"q", "x"}}});
    } else {
      r.content = "看完了，休息。";
      r.tool_calls.push_back({.id = fmt::format("i{}", ++n_), .name = "idle_mode",
                              .args = {{"enabled", true}, {"reason", "bench"}}});
    }
    return r;
  }
  int64_t ContextWindowForPurpose(const Context&, std::string_view, int64_t) override {
    return 24000;
  }
  Status LinkLatestCallLog(const Context&, std::string_view, std::string_view,
                           std::string_view) override {
    return OK();
  }

 private:
  std::atomic<int64_t> n_{0};
};

// A tool whose result is a page of text, as a file read or a command's output would be.
class PageTool final : public tools::Tool {
 public:
  tools::ToolDefinition Definition() const override {
    return {.name = "page",
            .description = "reads a page",
            .parameters = {{.name = "q", .type = "string", .description = "what"}}};
  }
  Outcome Execute(const Context&, const tools::Args&, const tools::ToolContext&) override {
    std::string out;
    for (int i = 0; i < 24; ++i) out += fmt::format("第 {} 行：一些读到的内容，足够像一页输出。\n", i);
    return {.result = tools::Succeeded(out)};
  }
};

class DefaultSettings final : public context::CompressorSettings {
 public:
  bool GetBool(const Context&, std::string_view, bool fallback) override { return fallback; }
  int64_t GetInt(const Context&, std::string_view, int64_t fallback) override { return fallback; }
};

perception::IncomingMessage Message(int n) {
  return {.platform = "bench",
          .platform_user_id = "u",
          .platform_chat_id = "c",
          .message_type = "text",
          .content = {.parts = {perception::TextPart{.text = fmt::format("第 {} 条消息，你好。", n)}}},
          .message_uid = fmt::format("bench:{}", n)};
}

bool WaitQuiet(ChainRunState& s) {
  const auto end = std::chrono::steady_clock::now() + 30s;
  while (std::chrono::steady_clock::now() < end) {
    if (s.IsIdle() && !s.PendingFollowup() && s.InFlightToolCalls() == 0) return true;
    std::this_thread::sleep_for(200us);
  }
  return false;
}

// The growth of one round, scaled to 10,000 nodes.
struct Growth {
  double rss_mb = 0;
  double heap_mb = 0;
};

struct Figures {
  Growth median;
  std::vector<Growth> rounds;
  int64_t visible = 0;
};

// A warm-up brings the chain to where compression folds spans all the time and the caches, the
// database's pages and the allocator's arenas have reached their working size; each round after
// it appends kRoundNodes more. The median of the rounds is the figure: one round that the
// allocator happens to end on a fresh stretch of its arena, or on a freshly returned one, moves
// the resident size by a few MB either way, which a single round would report as growth.
constexpr int64_t kWarmupNodes = 6000;
constexpr int64_t kRoundNodes = 10000;
constexpr int kRounds = 3;

double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  const size_t n = v.size();
  return n == 0 ? 0 : (n % 2 == 1 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2);
}

Result<Figures> Run() {
  MAVREL_ASSIGN_OR_RETURN(auto database, db::testing::OpenTempResult(db::Engine::kSQLite));
  auto cache = context::NewInProcessNodeCache();
  auto chains = context::NewChainManager(database.get(), cache);
  auto builder = context::NewContextBuilder(4096);
  InstantModel model;
  DefaultSettings settings;
  auto view = context::ChainStoreView(chains.get());
  context::ContextCompressor compressor(view.get(), builder.get(), &model, &settings);
  tools::Registry registry;
  MAVREL_RETURN_IF_ERROR(registry.Register(std::make_shared<PageTool>()));
  MAVREL_ASSIGN_OR_RETURN(auto main, chains->CreateChain(Context::Background(), {.is_main = true}));
  auto brain = std::make_unique<Brain>(BrainOptions{.llm = &model,
                                                    .chains = chains.get(),
                                                    .builder = builder.get(),
                                                    .compressor = &compressor,
                                                    .tools = &registry});
  brain->SetMainChain(main);
  tools::RegisterChainTools(registry, brain.get());
  auto s = brain->ChainState(main.id);
  (void)brain->SetIdleMode(Context::Background(), main.id, true, "bench", 0s);
  (void)brain->Start(Context::Background());
  const Context bg = Context::Background();
  auto nodes = [&] { return chains->GetLastSequence(bg, main.id).value_or(0); };
  int n = 0;
  auto run_to = [&](int64_t target) -> Status {
    while (nodes() < target) {
      MAVREL_RETURN_IF_ERROR(brain->IngestPerception(bg, Message(n++)));
      if (!WaitQuiet(*s)) return Fail("the chain did not settle");
    }
    return OK();
  };
  auto figures = [&] {
    return std::pair<uint64_t, uint64_t>(memory_testing::RSSOf(), memory_testing::HeldBytes());
  };
  MAVREL_RETURN_IF_ERROR(run_to(kWarmupNodes));
  Figures f;
  std::vector<double> rss;
  std::vector<double> heap;
  for (int round = 0; round < kRounds; ++round) {
    const auto [rss0, heap0] = figures();
    const int64_t from = nodes();
    MAVREL_RETURN_IF_ERROR(run_to(from + kRoundNodes));
    const auto [rss1, heap1] = figures();
    const double per = 10000.0 / static_cast<double>(nodes() - from);
    Growth g{.rss_mb = (static_cast<double>(rss1) - static_cast<double>(rss0)) * per / (1 << 20),
             .heap_mb = (static_cast<double>(heap1) - static_cast<double>(heap0)) * per / (1 << 20)};
    f.rounds.push_back(g);
    rss.push_back(g.rss_mb);
    heap.push_back(g.heap_mb);
  }
  f.median = {.rss_mb = Median(rss), .heap_mb = Median(heap)};
  auto visible = chains->GetVisibleNodes(bg, main.id, 0, 10000);
  f.visible = visible ? static_cast<int64_t>(visible->size()) : -1;
  brain->Stop();
  return f;
}

}  // namespace
}  // namespace mavrel::brain

int main() {
  // The allocator as the runtime sets it up, so that the figure is the runtime's.
  mavrel::allocator::LimitArenas();
  auto f = mavrel::brain::Run();
  if (!f) {
    fmt::print(stderr, "brain_memory_bench: {}\n", f.error().message());
    return 1;
  }
  fmt::print("visible nodes at the end: {}\n", f->visible);
  for (size_t i = 0; i < f->rounds.size(); ++i) {
    fmt::print("round {}: rss {:+.2f} MB, heap {:+.2f} MB per 10,000 nodes\n", i + 1,
               f->rounds[i].rss_mb, f->rounds[i].heap_mb);
  }
  fmt::print("bench: brain_rss_growth_per_10k_nodes {:.2f} MB\n", f->median.rss_mb);
  fmt::print("bench: brain_heap_growth_per_10k_nodes {:.2f} MB\n", f->median.heap_mb);
  return 0;
}
