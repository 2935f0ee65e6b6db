// The WeChat plug-in's two hot paths: AES-128-ECB with PKCS#7 over 16 MiB (a medium as big as
// it gets in practice) beside raw OpenSSL EVP on the same bytes (interleaved rounds of the two),
// and the rate at which messages of a getupdates answer from the fake iLink API on 127.0.0.1
// reach the perception hub's handler.
#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <openssl/evp.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>

#include "bench/bench_report.h"
#include "bench/paired.h"
#include "src/plugins/wechat/plugin.h"
#include "src/spine/eventbus.h"
#include "src/spine/routing_table.h"
#include "tests/fakes/wechat/fake_wechat_server.h"

namespace mavrel::plugins::wechat {
namespace {

// Both ciphers work on the one buffer from Media() under the one key, first in the registered
// benchmarks and then again in main, so their figures differ only by the code around the cipher.
// The delivery benchmark builds a server, a hub and a plug-in anew for each iteration, and a
// counter under a mutex tells the waiting benchmark thread when the handler has seen the last
// message. main runs the registered benchmarks first, measures the cipher ratio by itself, takes
// only the delivery rate from the reporter, and turns both figures into the exit status.
constexpr size_t kMediaBytes = 16u << 20;
constexpr int kMessages = 2000;
// Exactly 16 bytes, the AES-128 key length. RawEvpEcb hands OpenSSL only the pointer, so a shorter
// key would be read past its end.
const std::string kKey = "0123456789abcdef";

// The buffer is filled on the first call and kept for the whole process. The benchmarks call this
// before their loops, which keeps the fill out of the timing.
const std::string& Media() {
  static const std::string data = [] {
    std::string d(kMediaBytes, '\0');
    // The cast keeps the low byte: i = 0, 1, 2 give 7, 138 and 13 (269 - 256). As 131 is odd, each
    // run of 256 bytes holds every byte value once.
    for (size_t i = 0; i < d.size(); ++i) d[i] = static_cast<char>(i * 131 + 7);
    return d;
  }();
  return data;
}

void BM_PluginEcb(benchmark::State& state) {
  const std::string& data = Media();
  for (auto _ : state) {
    auto out = internal::AesECBEncrypt(kKey, data);
    if (!out) state.SkipWithError(out.error().message().c_str());
    benchmark::DoNotOptimize(out);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * data.size()));
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * data.size()));
}
// A second each: the two figures are a ratio, and shorter runs swing with the machine's load.
BENCHMARK(BM_PluginEcb)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(1.0);

// The same bytes through OpenSSL's EVP interface directly.
std::string RawEvpEcb(const std::string& data) {
  // Padding adds 1 to 16 bytes, and a whole block when the input is already a multiple of 16, as
  // here: 16777216 bytes become 16777232.
  std::string out(data.size() + 16, '\0');
  EVP_CIPHER_CTX* c = EVP_CIPHER_CTX_new();
  int n1 = 0, n2 = 0;
  EVP_EncryptInit_ex(c, EVP_aes_128_ecb(), nullptr,
                     reinterpret_cast<const unsigned char*>(kKey.data()), nullptr);
  EVP_EncryptUpdate(c, reinterpret_cast<unsigned char*>(out.data()), &n1,
                    reinterpret_cast<const unsigned char*>(data.data()),
                    static_cast<int>(data.size()));
  // The last block goes right behind the n1 bytes already written; n1 + n2 is then the true
  // length, to which the string is cut.
  EVP_EncryptFinal_ex(c, reinterpret_cast<unsigned char*>(out.data()) + n1, &n2);
  EVP_CIPHER_CTX_free(c);
  out.resize(static_cast<size_t>(n1 + n2));
  return out;
}

void BM_RawEvpEcb(benchmark::State& state) {
  const std::string& data = Media();
  for (auto _ : state) benchmark::DoNotOptimize(RawEvpEcb(data));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * data.size()));
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * data.size()));
}
BENCHMARK(BM_RawEvpEcb)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(1.0);

// Keeps no state: every lookup succeeds with an empty answer, and writes report success but are
// dropped.
class NoRoutes : public spine::RoutingTable {
 public:
  Status Del(const Context&, const std::string&) override { return OK(); }
  Result<std::optional<std::string>> Get(const Context&, const std::string&) override {
    return std::optional<std::string>();
  }
  Result<std::map<std::string, std::string>> List(const Context&) override {
    return std::map<std::string, std::string>();
  }
  Status Set(const Context&, const std::string&, const std::string&) override { return OK(); }
};

// From Start until the handler has every message of one answer.
void BM_GetUpdatesToEmit(benchmark::State& state) {
  // The process id keeps two runs at the same time from deleting each other's state.
  const std::filesystem::path dir =
      std::filesystem::temp_directory_path() / ("wechat_bench_" + std::to_string(::getpid()));
  for (auto _ : state) {
    // A fresh state directory: the saved cursor would skip the whole answer.
    std::filesystem::remove_all(dir);
    auto fake = fakes::FakeWeChatServer::Start();
    if (!fake) {
      state.SkipWithError(fake.error().message().c_str());
      return;
    }
    // The 2000 messages are spread over 50 senders, 40 each, with one context token per sender;
    // client_id differs for every message.
    for (int i = 0; i < kMessages; ++i) {
      (*fake)->AddMessage({{"from_user_id", "u" + std::to_string(i % 50)},
                           {"message_type", 1},
                           {"context_token", "ctx-" + std::to_string(i % 50)},
                           {"client_id", "m" + std::to_string(i)},
                           {"create_time_ms", 1700000000000 + i},
                           {"item_list", {{{"type", 1}, {"text_item", {{"text", "hello " + std::to_string(i)}}}}}}});
    }
    // The hub gets the router and the bus by pointer, and the router the table, so all three are
    // declared before it and outlive it.
    NoRoutes table;
    perception::PerceptionRouter router(&table, "00000000-0000-0000-0000-000000000001");
    auto bus = spine::NewEventBus();
    perception::PerceptionManager hub({.router = &router, .event_bus = bus.get()});
    std::mutex mu;
    std::condition_variable cv;
    int got = 0;
    hub.SetMainHandler([&](const Context&, const perception::IncomingMessage&) -> Status {
      std::lock_guard<std::mutex> l(mu);
      // Only the message that completes the count wakes the waiter, so the other 1999 cost no
      // notification.
      if (++got == kMessages) cv.notify_all();
      return OK();
    });
    auto plugin = Plugin::NewInProcess();
    plugin->Wire(&hub, nullptr);
    plugin->SetRuntimeConfig({{"bot_token", "bench"},
                              {"api_base", (*fake)->api_base()},
                              {"state_dir", (dir / "state").string()}});
    // The clock starts after the server is up and its messages are queued, so none of that setup
    // counts.
    auto start = std::chrono::steady_clock::now();
    (void)plugin->Start(Context());
    {
      std::unique_lock<std::mutex> l(mu);
      // The predicate is checked before sleeping, so a count completed before this point is not
      // missed. The time limit ends the wait when a message never arrives.
      cv.wait_for(l, std::chrono::seconds(120), [&] { return got >= kMessages; });
    }
    // Taken before Stop, so that shutting the plug-in down stays out of the figure.
    auto secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    state.SetIterationTime(secs);
    (void)plugin->Stop(Context());
    if (got < kMessages) state.SkipWithError("not every message arrived");
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * kMessages);
  std::filesystem::remove_all(dir);
}
// Manual time makes the report use the span passed to SetIterationTime instead of the whole loop
// body with its setup and teardown.
BENCHMARK(BM_GetUpdatesToEmit)->Iterations(3)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace mavrel::plugins::wechat

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  mavrel::bench::SummaryReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  // The ratio: rounds of the plug-in's encryption and of OpenSSL's, interleaved
  // (bench/paired.h), in bytes per second.
  using mavrel::plugins::wechat::Media;
  const double bytes = static_cast<double>(Media().size());
  const auto p = mavrel::bench::InterleavedPairs(
      7, mavrel::bench::Ratio::kOursOverBaseline,
      [&] {
        // Calls per second times the bytes of one call gives bytes per second: 100 calls/s would
        // be about 1678 MB/s. For rates the ratio is ours over the baseline, so above 1 the
        // plug-in is the faster.
        return bytes * mavrel::bench::CallsPerSecond(0.2, [&] {
                 auto out = mavrel::plugins::wechat::internal::AesECBEncrypt(
                     mavrel::plugins::wechat::kKey, Media());
                 benchmark::DoNotOptimize(out);
                 return out.has_value();
               });
      },
      [&] {
        return bytes * mavrel::bench::CallsPerSecond(0.2, [&] {
                 benchmark::DoNotOptimize(mavrel::plugins::wechat::RawEvpEcb(Media()));
                 return true;
               });
      });
  const double plugin = p.ours;
  if (p.ok()) {
    mavrel::bench::PrintPaired("wechat_aes128_ecb_16mib", p.ours / 1e6, 1, "MB/s",
                               "openssl_evp_ecb", p, 3);
  }
  const double emit = reporter.Rate("BM_GetUpdatesToEmit");
  if (emit > 0) fmt::print("bench: wechat_getupdates_to_emit {:.0f} messages/s\n", emit);
  // Success needs both figures above zero, so a run without a delivery rate exits with 1 even if
  // the cipher ratio was printed.
  return plugin > 0 && emit > 0 ? 0 : 1;
}
