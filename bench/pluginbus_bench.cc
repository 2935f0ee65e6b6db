// Round trips of bus calls over a pair of pipes (a client connection calling a server handler
// that echoes its params), beside a raw ping-pong of the same number of bytes over plain pipes
// in the same run, in interleaved rounds (bench/paired.h), and the median, 90th and 99th
// percentile latency of single calls. The echo runs on a dispatch thread, as every handler that
// may block does; beside it the same echo registered to run on the connection's reading task
// (Server::HandleOnReader).
#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "bench/bench_report.h"
#include "bench/paired.h"
#include "src/pluginbus/server.h"

namespace mavrel::pluginbus {
namespace {

using nlohmann::json;

const json kParams = json{{"text", "hello from the bench"}, {"n", 42}};

// A server with an echo handler and a client connection attached to it over two pipes.
struct BusPair {
  std::unique_ptr<Server> server;
  std::shared_ptr<Conn> client;
  std::thread client_loop;

  explicit BusPair(bool on_reader = false) {
    int a[2], b[2];
    if (::pipe(a) != 0 || ::pipe(b) != 0) std::abort();
    server = Server::New();
    SubjectHandler echo = [](const Context&, const std::shared_ptr<Conn>&,
                             const Envelope& env) -> Result<std::optional<json>> {
      return env.params;
    };
    if (on_reader) {
      server->HandleOnReader("bench.echo", std::move(echo));
    } else {
      server->Handle("bench.echo", std::move(echo));
    }
    auto host_side = Conn::New("conn-bench", std::move(*FdStream::Adopt(a[0], b[1])));
    client = Conn::New("client", std::move(*FdStream::Adopt(b[0], a[1])));
    server->AttachConn(Context::Background(), host_side);
    client_loop = std::thread([c = client] { (void)c->ReadLoop(Context::Background()); });
  }
  ~BusPair() {
    (void)client->Close();
    server.reset();
    client->Abort();
    client_loop.join();
  }
};

size_t RequestFrameBytes() {
  Envelope req{.id = "0123456789abcdef0123456789abcdef0123", .kind = "REQUEST",
               .method = "bench.echo", .params = kParams};
  return 4 + EncodeEnvelope(req)->size();
}

void BM_PluginbusRoundtrip(benchmark::State& state) {
  BusPair bus;
  for (auto _ : state) {
    auto r = bus.client->Call(Context::Background(), "bench.echo", kParams);
    if (!r) state.SkipWithError(r.error().message().c_str());
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_PluginbusRoundtrip)->UseRealTime();

void BM_PluginbusOnReaderRoundtrip(benchmark::State& state) {
  BusPair bus(/*on_reader=*/true);
  for (auto _ : state) {
    auto r = bus.client->Call(Context::Background(), "bench.echo", kParams);
    if (!r) state.SkipWithError(r.error().message().c_str());
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_PluginbusOnReaderRoundtrip)->UseRealTime();

// A ping-pong of `n` bytes each way with an echo thread over two plain pipes.
class RawPipe {
 public:
  explicit RawPipe(size_t n) : n_(n), msg_(n, 'x'), back_(n, '\0') {
    if (::pipe(to_echo_) != 0 || ::pipe(from_echo_) != 0) std::abort();
    echo_ = std::thread([this] {
      std::string buf(n_, '\0');
      while (ReadFull(to_echo_[0], buf.data(), n_) && WriteFull(from_echo_[1], buf.data(), n_)) {
      }
    });
  }
  ~RawPipe() {
    ::close(to_echo_[1]);
    echo_.join();
    ::close(to_echo_[0]);
    ::close(from_echo_[0]);
    ::close(from_echo_[1]);
  }
  bool PingPong() {
    return WriteFull(to_echo_[1], msg_.data(), n_) && ReadFull(from_echo_[0], back_.data(), n_);
  }

 private:
  static bool ReadFull(int fd, char* buf, size_t len) {
    size_t got = 0;
    while (got < len) {
      ssize_t r = ::read(fd, buf + got, len - got);
      if (r <= 0) return false;
      got += static_cast<size_t>(r);
    }
    return true;
  }
  static bool WriteFull(int fd, const char* buf, size_t len) {
    size_t put = 0;
    while (put < len) {
      ssize_t r = ::write(fd, buf + put, len - put);
      if (r <= 0) return false;
      put += static_cast<size_t>(r);
    }
    return true;
  }
  size_t n_;
  std::string msg_, back_;
  int to_echo_[2], from_echo_[2];
  std::thread echo_;
};

void BM_RawPipePingPong(benchmark::State& state) {
  RawPipe pipe(RequestFrameBytes());
  for (auto _ : state) {
    if (!pipe.PingPong()) {
      state.SkipWithError("pipe failed");
      break;
    }
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_RawPipePingPong)->UseRealTime();

// Latency quantiles of single calls, in microseconds: median, 90th and 99th percentile.
struct Latency {
  double p50 = -1, p90 = -1, p99 = -1;
};

Latency CallLatencyMicros(int calls) {
  BusPair bus;
  std::vector<double> us;
  us.reserve(calls);
  for (int i = 0; i < calls; ++i) {
    auto t0 = std::chrono::steady_clock::now();
    auto r = bus.client->Call(Context::Background(), "bench.echo", kParams);
    auto t1 = std::chrono::steady_clock::now();
    if (!r) return {};
    us.push_back(std::chrono::duration<double, std::micro>(t1 - t0).count());
  }
  std::sort(us.begin(), us.end());
  return Latency{us[calls / 2], us[calls * 9 / 10], us[calls * 99 / 100]};
}

using CapturingReporter = ::mavrel::bench::SummaryReporter;

// Pairs of the round-trip figure: 11 rounds of each side at 0.15 s, under four seconds.
constexpr int kPairs = 11;

}  // namespace
}  // namespace mavrel::pluginbus

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  mavrel::pluginbus::CapturingReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  // The figures: rounds of bus calls and raw ping-pongs, interleaved, both sides kept open
  // across the rounds so that a round measures calls, not set-up.
  auto paired = [](const char* name, bool on_reader, bool print_raw) {
    using mavrel::bench::CallsPerSecond;
    mavrel::pluginbus::BusPair bus(on_reader);
    mavrel::pluginbus::RawPipe raw(mavrel::pluginbus::RequestFrameBytes());
    constexpr double kRoundSeconds = 0.15;
    const auto p = mavrel::bench::InterleavedPairs(
        mavrel::pluginbus::kPairs, mavrel::bench::Ratio::kOursOverBaseline,
        [&] {
          return CallsPerSecond(kRoundSeconds, [&] {
            return bus.client
                ->Call(mavrel::Context::Background(), "bench.echo", mavrel::pluginbus::kParams)
                .has_value();
          });
        },
        [&] { return CallsPerSecond(kRoundSeconds, [&] { return raw.PingPong(); }); });
    if (p.ok()) {
      if (print_raw) fmt::print("bench: raw_pipe_pingpong {:.0f} calls/s\n", p.baseline);
      mavrel::bench::PrintPaired(name, p.ours, 0, "calls/s", "raw_pipe_pingpong", p, 3);
    }
  };
  paired("pluginbus_roundtrip", /*on_reader=*/false, /*print_raw=*/true);
  paired("pluginbus_on_reader_roundtrip", /*on_reader=*/true, /*print_raw=*/false);
  const auto lat = mavrel::pluginbus::CallLatencyMicros(2000);
  if (lat.p50 >= 0) {
    fmt::print("bench: pluginbus_latency_p50 {:.1f} us\n", lat.p50);
    fmt::print("bench: pluginbus_latency_p90 {:.1f} us\n", lat.p90);
    fmt::print("bench: pluginbus_latency_p99 {:.1f} us\n", lat.p99);
  }
  return 0;
}
