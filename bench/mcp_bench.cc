// MCP: an echo tool call on server-everything through the registry and the adapter beside the
// same JSON-RPC exchange written straight to another instance's pipe in the same run. The
// figure of interest is the median time the client and the adapter add.
#include <algorithm>
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include "bench/bench_report.h"
#include "src/base/json.h"
#include "src/base/process.h"
#include "src/mcpadapter/adapter.h"
#include "src/tools/registry.h"

namespace mavrel::mcpadapter {
namespace {

std::string EverythingScript() {
  const std::string path =
      std::string(MAVREL_MCP_PEERS) + "/@modelcontextprotocol/server-everything/dist/index.js";
  return std::filesystem::exists(path) ? path : std::string();
}

// A server on a bare pipe: requests written as lines, responses read up to the line holding
// the request's id.
class RawServer {
 public:
  explicit RawServer(const std::string& script) {
    auto p = Process::Spawn({.argv = {"node", script, "stdio"}, .env = ScrubbedEnvironment(),
                             .stdin_mode = StdioMode::kPipe, .stdout_mode = StdioMode::kPipe,
                             .stderr_mode = StdioMode::kNull});
    if (!p) std::abort();
    proc_ = std::move(*p);
    Exchange(R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocolVersion":"2025-06-18","capabilities":{},"clientInfo":{"name":"bench","version":"0"}}})", 1);
    if (!proc_->stdin_pipe()->Write("{\"jsonrpc\":\"2.0\",\"method\":\"notifications/initialized\",\"params\":{}}\n")) std::abort();
  }
  bool Echo() {
    const int64_t id = ++next_;
    return Exchange(fmt::format(R"({{"jsonrpc":"2.0","id":{},"method":"tools/call","params":{{"name":"echo","arguments":{{"message":"hi"}}}}}})", id), id);
  }

 private:
  bool Exchange(const std::string& line, int64_t id) {
    if (!proc_->stdin_pipe()->Write(line + "\n")) return false;
    for (;;) {
      size_t nl;
      while ((nl = buf_.find('\n')) == std::string::npos) {
        char chunk[4096];
        auto n = proc_->stdout_pipe()->Read(chunk, sizeof chunk);
        if (!n || *n == 0) return false;
        buf_.append(chunk, *n);
      }
      std::string msg = buf_.substr(0, nl);
      buf_.erase(0, nl + 1);
      auto v = mavrel::json::Parse(msg);
      if (v && v->is_object() && SameID(v->contains("id") ? &(*v)["id"] : nullptr, id)) return true;
    }
  }

  std::unique_ptr<Process> proc_;
  std::string buf_;
  int64_t next_ = 1;
};

struct Pair {
  explicit Pair(const std::string& script) : raw(script) {
    adapter = Adapter::New();
    if (!adapter->Start(Context::Background(),
                        {ServerConfig{.id = "everything", .command = {"node", script, "stdio"}}}, &registry)) {
      std::abort();
    }
  }
  ~Pair() { adapter->Stop(); }
  bool ViaAdapter() {
    tools::Args args = {{"message", "hi"}};
    auto out = registry.Execute(Context::Background(), "mcp_everything_echo", args, {});
    return out.result && out.result->success;
  }
  RawServer raw;
  tools::Registry registry;
  std::shared_ptr<Adapter> adapter;
};

Pair* g_pair = nullptr;

void BM_EchoRawPipe(benchmark::State& state) {
  for (auto _ : state) {
    if (!g_pair->raw.Echo()) state.SkipWithError("raw echo failed");
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_EchoRawPipe)->UseRealTime();

void BM_EchoAdapter(benchmark::State& state) {
  for (auto _ : state) {
    if (!g_pair->ViaAdapter()) state.SkipWithError("adapter echo failed");
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_EchoAdapter)->UseRealTime();

// Medians of two kinds of call timed in alternating blocks, so that a change of machine load
// touches both alike. Blocks rather than single calls: a server left idle while the other is
// called sleeps, and waking it costs more than the adapter adds. The first calls of a block
// warm its server up and are not counted. Negative when a call fails.
std::pair<double, double> PairedMedianMicros(const std::function<bool()>& a, const std::function<bool()>& b,
                                             int n) {
  constexpr int kBlock = 100;
  constexpr int kWarm = 10;
  std::vector<double> ua, ub;
  ua.reserve(static_cast<size_t>(n));
  ub.reserve(static_cast<size_t>(n));
  auto block = [](const std::function<bool()>& call, std::vector<double>* out) {
    for (int i = 0; i < kBlock; ++i) {
      auto t0 = std::chrono::steady_clock::now();
      if (!call()) return false;
      const double us = std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - t0).count();
      if (i >= kWarm) out->push_back(us);
    }
    return true;
  };
  for (int i = 0; i * (kBlock - kWarm) < n; ++i) {
    // Which goes first alternates too.
    const bool ok = i % 2 == 0 ? block(a, &ua) && block(b, &ub) : block(b, &ub) && block(a, &ua);
    if (!ok) return {-1, -1};
  }
  std::sort(ua.begin(), ua.end());
  std::sort(ub.begin(), ub.end());
  return {ua[ua.size() / 2], ub[ub.size() / 2]};
}

}  // namespace
}  // namespace mavrel::mcpadapter

int main(int argc, char** argv) {
  using namespace mavrel;
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  const std::string script = mcpadapter::EverythingScript();
  if (script.empty()) {
    fmt::print("bench: mcp skipped: npm test peers not installed (run scripts/install-deps.sh)\n");
    return 0;
  }
  {
    mcpadapter::Pair pair(script);
    mcpadapter::g_pair = &pair;
    bench::SummaryReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();
    mcpadapter::g_pair = nullptr;
  }
  // Two server processes of the same program differ by tens of microseconds for the whole of
  // their lives (where the scheduler puts them, how their runtime warmed up), which swamps
  // what the adapter adds. So the paired medians are taken over several rounds, each with a
  // fresh pair of servers, and the median round is reported.
  constexpr int kRounds = 5;
  std::vector<std::pair<double, double>> rounds;
  for (int r = 0; r < kRounds; ++r) {
    mcpadapter::Pair pair(script);
    const auto [raw, via] = mcpadapter::PairedMedianMicros([&] { return pair.raw.Echo(); },
                                                           [&] { return pair.ViaAdapter(); }, 1000);
    if (raw <= 0 || via <= 0) {
      fmt::print("bench: mcp echo failed\n");
      return 1;
    }
    rounds.emplace_back(raw, via);
  }
  std::sort(rounds.begin(), rounds.end(),
            [](const auto& a, const auto& b) { return a.second - a.first < b.second - b.first; });
  const auto [raw, via] = rounds[rounds.size() / 2];
  fmt::print("bench: mcp_echo_raw_pipe_p50 {:.1f} us\n", raw);
  fmt::print(
      "bench: mcp_echo_adapter_p50 {:.1f} us ratio {:.3f} vs mcp_echo_raw_pipe_p50 (lower is "
      "better)\n",
      via, via / raw);
  fmt::print("bench: mcp_echo_added_p50 {:.1f} us (median of {} rounds, {:.1f} to {:.1f})\n", via - raw,
             kRounds, rounds.front().second - rounds.front().first, rounds.back().second - rounds.back().first);
  return 0;
}
