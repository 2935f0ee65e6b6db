// The control API's speed in the same run as its baselines.
//
// /api/health: wrk (the Debian package) on kept-alive connections against the API server (its
// whole middleware stack, the route table and a live token) and against a bare base-layer
// server of this build answering the same body on the same route with as many threads. First
// at full speed (requests per second, ratio API/bare), then paced to about 1,000 requests per
// second (eleven connections, each waiting 10 ms between requests) for the p99 latency. Request
// logging is at WARN, so the per-request log line is built but not written.
//
// /ws/brain: ten stream clients on one event bus, one of which never reads; events are
// published at 1,000 per second, each stamped with its publishing time, and the p99 delay to
// the nine reading clients is measured, beside the same run without the stalled client.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <optional>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "bench/bench_report.h"
#include "src/api/handlers/handlers.h"
#include "src/app/api_server.h"
#include "src/base/http_server.h"
#include "src/base/process.h"
#include "src/base/temp_dir.h"
#include "src/base/websocket_client.h"
#include "src/logging/logging.h"
#include "src/spine/event.h"
#include "src/spine/eventbus.h"

namespace mavrel::bench {
namespace {

constexpr int kServerThreads = 32;  // as the runtime's API server
constexpr char kToken[] = "bench-token";

struct Servers {
  HttpRouter api_router;
  HttpRouter bare_router;
  std::unique_ptr<HttpServer> api;
  std::unique_ptr<HttpServer> bare;
  std::unique_ptr<spine::EventBus> bus;
  std::string error;

  Servers() {
    bus = spine::NewEventBus();
    if (Status st = bus->Start(Context::Background()); !st) {
      error = st.error().message();
      return;
    }
    auto holder = std::make_shared<app::internal::APIAuthHolder>(kToken);
    app::internal::UseAPIMiddlewares(api_router, holder, logging::Component("api"));
    handlers::AppDeps deps;
    deps.event_bus = bus.get();
    handlers::Register(api_router, deps);
    bare_router.Get("/api/health", [](ServerRequest&, ServerResponse& resp) {
      resp.headers.Set("Content-Type", "application/json");
      resp.body = R"({"ok":true,"main_chain":"","version":"dev"})" "\n";
    });
    for (auto [router, out] : {std::pair{&api_router, &api}, std::pair{&bare_router, &bare}}) {
      auto s = HttpServer::New({.port = 0, .threads = kServerThreads}, router->Handler());
      if (!s) {
        error = s.error().message();
        return;
      }
      if (Status st = (*s)->Start(); !st) {
        error = st.error().message();
        return;
      }
      *out = std::move(*s);
    }
  }
  ~Servers() {
    handlers::CloseEventStreams(1001);
    if (api) api->Stop(std::chrono::seconds(2));
    if (bare) bare->Stop(std::chrono::seconds(2));
    if (bus) (void)bus->Stop(Context::Background());
  }
};

Servers& Shared() {
  static Servers* s = new Servers();  // used until exit
  return *s;
}

// wrk's figures of one run.
struct WrkResult {
  double requests_per_second = 0;
  double p99_ms = 0;
  std::string error;
};

// "1.23ms", "950.00us", "1.01s" in milliseconds.
double Millis(const std::string& value, const std::string& unit) {
  double v = std::stod(value);
  if (unit == "us") return v / 1000;
  if (unit == "s") return v * 1000;
  if (unit == "m") return v * 60000;
  return v;
}

WrkResult RunWrk(const std::string& wrk, int port, std::vector<std::string> extra) {
  WrkResult out;
  std::vector<std::string> argv = {wrk, "--latency"};
  argv.insert(argv.end(), extra.begin(), extra.end());
  argv.push_back(fmt::format("http://127.0.0.1:{}/api/health", port));
  auto proc = Process::Spawn({.argv = argv, .stdout_mode = StdioMode::kPipe});
  if (!proc) {
    out.error = proc.error().message();
    return out;
  }
  std::string text;
  char buf[4096];
  while (true) {
    Result<size_t> n = (*proc)->stdout_pipe()->Read(buf, sizeof buf);
    if (!n || *n == 0) break;
    text.append(buf, *n);
  }
  ExitStatus st = (*proc)->Wait();
  std::smatch m;
  static const std::regex kRate(R"(Requests/sec:\s+([0-9.]+))");
  static const std::regex kP99(R"(\n\s+99%\s+([0-9.]+)(us|ms|s|m)\b)");
  static const std::regex kErrors(R"(Non-2xx or 3xx responses:\s+([0-9]+))");
  if (!st.Success() || !std::regex_search(text, m, kRate)) {
    out.error = "wrk failed: " + st.String() + "\n" + text;
    return out;
  }
  out.requests_per_second = std::stod(m[1]);
  if (std::regex_search(text, m, kP99)) out.p99_ms = Millis(m[1], m[2]);
  if (std::regex_search(text, m, kErrors)) out.error = "wrk saw error answers:\n" + text;
  return out;
}

std::optional<std::string> Wrk() { return LookPath("wrk"); }

// A Lua script for wrk: each connection waits 10 ms between its requests.
const std::string& PacingScript() {
  static TempDir* dir = new TempDir();  // used until exit
  static const std::string path = [] {
    std::string p = dir->path() + "/pace.lua";
    if (FILE* f = std::fopen(p.c_str(), "w")) {
      std::fputs("function delay()\n  return 10\nend\n", f);
      std::fclose(f);
    }
    return p;
  }();
  return path;
}

// arg 0: full speed; arg 1: paced to about 1,000 requests per second. Manual time carries the
// p99 latency in ms; items_per_second the request rate.
template <bool kAPI>
void BM_Health(benchmark::State& state) {
  Servers& s = Shared();
  if (!s.error.empty()) return state.SkipWithError(s.error.c_str());
  std::optional<std::string> wrk = Wrk();
  if (!wrk) return state.SkipWithError("wrk is not installed");
  const int port = kAPI ? s.api->port() : s.bare->port();
  std::vector<std::string> args =
      state.range(0) == 0 ? std::vector<std::string>{"-t2", "-c32", "-d3s"}
                          : std::vector<std::string>{"-t1", "-c11", "-d3s", "-s", PacingScript()};
  WrkResult r;
  for (auto _ : state) {
    r = RunWrk(*wrk, port, args);
    state.SetIterationTime(r.p99_ms / 1000);
  }
  if (!r.error.empty()) return state.SkipWithError(r.error.c_str());
  state.counters["items_per_second"] = r.requests_per_second;
  state.counters["p99_ms"] = r.p99_ms;
}
BENCHMARK(BM_Health<true>)
    ->Name("api_health")
    ->Arg(0)
    ->Arg(1)
    ->Iterations(1)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Health<false>)
    ->Name("bare_health")
    ->Arg(0)
    ->Arg(1)
    ->Iterations(1)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

// arg 0: ten reading clients; arg 1: nine reading and one stalled. Manual time carries the
// p99 delay in ms to the reading clients.
void BM_Stream(benchmark::State& state) {
  Servers& s = Shared();
  if (!s.error.empty()) return state.SkipWithError(s.error.c_str());
  constexpr int kClients = 10;
  constexpr int kEvents = 3000;  // three seconds at 1,000 per second
  const bool stalled = state.range(0) == 1;
  const std::string url = fmt::format("ws://127.0.0.1:{}/ws/brain?token={}", s.api->port(), kToken);
  std::mutex mu;
  std::vector<int64_t> delays_us;
  std::atomic<int> received{0};
  std::vector<std::unique_ptr<WebSocketClient>> clients;
  for (int i = 0; i < kClients; ++i) {
    auto c = WebSocketClient::Connect(Context::Background(), url);
    if (!c) return state.SkipWithError(c.error().message().c_str());
    clients.push_back(std::move(*c));
  }
  for (int i = stalled ? 1 : 0; i < kClients; ++i) {
    (void)clients[i]->StartReceiving([&](WebSocketMessage m) {
      auto now = std::chrono::steady_clock::now().time_since_epoch();
      // The stamp is the last member of the data: read it without parsing the frame.
      const size_t at = m.data.rfind("\"t\":");
      if (at == std::string::npos) return;
      const int64_t sent = std::strtoll(m.data.c_str() + at + 4, nullptr, 10);
      const int64_t d =
          std::chrono::duration_cast<std::chrono::microseconds>(now).count() - sent;
      std::lock_guard lock(mu);
      delays_us.push_back(d);
      ++received;
    });
  }
  // The streams subscribe right after they are counted as open.
  const int readers = stalled ? kClients - 1 : kClients;
  for (int i = 0; i < 500 && handlers::OpenEventStreamCount() < static_cast<size_t>(kClients);
       ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  const std::string pad(2048, 'x');
  for (auto _ : state) {
    auto next = std::chrono::steady_clock::now();
    for (int i = 0; i < kEvents; ++i) {
      std::this_thread::sleep_until(next);
      next += std::chrono::milliseconds(1);
      spine::Event e;
      e.type = "brain.bench";
      e.data = {{"n", i},
                {"pad", pad},
                {"t", std::chrono::duration_cast<std::chrono::microseconds>(
                          std::chrono::steady_clock::now().time_since_epoch())
                          .count()}};
      (void)s.bus->Publish(Context::Background(), e);
    }
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (received < kEvents * readers && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    std::vector<int64_t> d;
    {
      std::lock_guard lock(mu);
      d = delays_us;
    }
    if (d.size() < static_cast<size_t>(kEvents * readers)) {
      state.SkipWithError(fmt::format("{} of {} frames arrived", d.size(), kEvents * readers).c_str());
      break;
    }
    std::sort(d.begin(), d.end());
    const double p99_ms = d[d.size() * 99 / 100] / 1000.0;
    state.SetIterationTime(p99_ms / 1000);
    state.counters["p99_ms"] = p99_ms;
    state.counters["frames"] = static_cast<double>(d.size());
  }
  for (auto& c : clients) (void)c->Close();
  clients.clear();
  // The streams are gone before the next run subscribes anew.
  for (int i = 0; i < 500 && handlers::OpenEventStreamCount() > 0; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}
BENCHMARK(BM_Stream)
    ->Name("ws_brain_fanout")
    ->Arg(0)
    ->Arg(1)
    ->Iterations(1)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace mavrel::bench

int main(int argc, char** argv) {
  mavrel::logging::Configure("json", "WARN");
  benchmark::Initialize(&argc, argv);
  if (!mavrel::bench::Wrk()) {
    std::printf("bench: api_health skipped: wrk is not installed (Debian package \"wrk\", see "
                "scripts/install-deps.sh)\n");
  }
  mavrel::bench::SummaryReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  const double api_rate = reporter.Rate("api_health/0");
  const double bare_rate = reporter.Rate("bare_health/0");
  if (api_rate > 0 && bare_rate > 0) {
    std::printf("bench: api_health_keepalive %.0f req/s ratio %.2f vs bare_http_server\n",
                api_rate, api_rate / bare_rate);
  }
  const double api_p99 = reporter.Time("api_health/1");
  const double bare_p99 = reporter.Time("bare_health/1");
  if (api_p99 > 0 && bare_p99 > 0) {
    std::printf("bench: api_health_p99_at_1000rps %.3f ms ratio %.2f vs bare_http_server\n",
                api_p99, api_p99 / bare_p99);
    std::printf("bench: api_health_paced_rate %.0f req/s\n", reporter.Rate("api_health/1"));
  }
  const double all_p99 = reporter.Time("ws_brain_fanout/0");
  const double stalled_p99 = reporter.Time("ws_brain_fanout/1");
  if (all_p99 > 0 && stalled_p99 > 0) {
    std::printf("bench: ws_brain_p99_with_one_stalled %.3f ms ratio %.2f vs all_reading\n",
                stalled_p99, stalled_p99 / all_p99);
  }
  benchmark::Shutdown();
  return 0;
}
