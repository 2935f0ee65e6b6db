// Long-connection events of the Feishu plug-in: each frame is decoded, mapped, enriched from a
// warm profile cache, handed to the perception hub and acknowledged. The baseline is the frame
// codec alone (decode and encode of the same frames), in interleaved rounds of the two. Also
// prints the p99 of the time from a frame's arrival to its acknowledgement.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <vector>

#include "bench/bench_report.h"
#include "bench/paired.h"
#include "src/base/json.h"
#include "src/logging/logging.h"
#include "src/plugins/feishu/plugin.h"
#include "src/plugins/feishu/receiver.h"
#include "src/spine/eventbus.h"
#include "src/spine/routing_table.h"
#include "tests/fakes/feishu/fake_feishu_server.h"

namespace {

using nlohmann::json;
namespace fe = mavrel::plugins::feishu;
namespace pc = mavrel::perception;

class NullRoutingTable : public mavrel::spine::RoutingTable {
 public:
  mavrel::Status Del(const mavrel::Context&, const std::string&) override { return mavrel::OK(); }
  mavrel::Result<std::optional<std::string>> Get(const mavrel::Context&, const std::string&) override {
    return std::optional<std::string>();
  }
  mavrel::Result<std::map<std::string, std::string>> List(const mavrel::Context&) override {
    return std::map<std::string, std::string>();
  }
  mavrel::Status Set(const mavrel::Context&, const std::string&, const std::string&) override {
    return mavrel::OK();
  }
};

std::string Frame(int64_t n) {
  std::string id = "om_" + std::to_string(n);
  std::string payload = mavrel::json::Marshal(json{
      {"schema", "2.0"},
      {"header", {{"event_id", "ev_" + id}, {"event_type", "im.message.receive_v1"}}},
      {"event",
       {{"sender", {{"sender_id", {{"open_id", "ou_bench"}}}, {"sender_type", "user"}}},
        {"message",
         {{"chat_id", "oc_bench"},
          {"chat_type", "group"},
          {"message_id", id},
          {"message_type", "text"},
          {"content", mavrel::json::Marshal(json{{"text", "hello number " + id}})}}}}}});
  return mavrel::fakes::FakeFeishuServer::EventFrame(id, payload, 1, 0, static_cast<uint64_t>(n));
}

struct World {
  std::unique_ptr<mavrel::fakes::FakeFeishuServer> fake;
  NullRoutingTable table;
  pc::PerceptionRouter router{&table, "00000000-0000-0000-0000-000000000001"};
  std::unique_ptr<mavrel::spine::EventBus> bus = mavrel::spine::NewEventBus();
  pc::PerceptionManager hub{{.router = &router, .event_bus = bus.get()}};
  std::shared_ptr<fe::Plugin> plugin;
  std::unique_ptr<fe::WebSocketReceiver> receiver;

  World() {
    fake = std::move(*mavrel::fakes::FakeFeishuServer::Start());
    fake->AddUser("ou_bench", {{"open_id", "ou_bench"}, {"name", "Bench"}});
    hub.SetMainHandler([](const mavrel::Context&, const pc::IncomingMessage&) { return mavrel::OK(); });
    plugin = fe::Plugin::NewInProcess();
    plugin->Wire(&hub, nullptr);
    json settings = {{"app_id", "cli_bench"},    {"app_secret", "s"},
                     {"api_base", fake->base_url()}, {"allowed_chat_ids", {"*"}},
                     {"receive_mode", "callback"}, {"listen_port", 0}};
    plugin->SetRuntimeConfig(settings);
    (void)plugin->Start(mavrel::Context());
    auto cfg = fe::BuildRuntimeConfig(settings);
    receiver = std::make_unique<fe::WebSocketReceiver>(plugin.get(), plugin->TakeSnapshot().client, *cfg);
  }
  ~World() {
    receiver.reset();
    (void)plugin->Stop(mavrel::Context());
  }
};

std::vector<double> g_ack_ms;

void BM_EventsToAck(benchmark::State& state) {
  World world;
  int64_t n = 0;
  fe::WebSocketReceiver::Writer write = [](std::string_view) { return mavrel::OK(); };
  // Warm the profile cache and the token.
  (void)world.receiver->HandleFrame(Frame(++n), write);
  std::vector<std::string> frames;
  for (int i = 0; i < 4096; ++i) frames.push_back(Frame(++n));
  size_t next = 0;
  for (auto _ : state) {
    if (next == frames.size()) {
      state.PauseTiming();
      for (auto& f : frames) f = Frame(++n);
      next = 0;
      state.ResumeTiming();
    }
    auto start = std::chrono::steady_clock::now();
    mavrel::Status st = world.receiver->HandleFrame(frames[next++], write);
    g_ack_ms.push_back(
        std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count());
    if (!st) state.SkipWithError(st.error().message().c_str());
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_EventsToAck);

void BM_FrameCodecBaseline(benchmark::State& state) {
  std::vector<std::string> frames;
  for (int i = 0; i < 256; ++i) frames.push_back(Frame(i));
  size_t next = 0;
  for (auto _ : state) {
    auto f = fe::DecodeFrame(frames[next++ % frames.size()]);
    f->headers.emplace_back("biz_rt", "0");
    f->payload = R"({"code":200,"headers":null,"data":null})";
    benchmark::DoNotOptimize(fe::EncodeFrame(*f));
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_FrameCodecBaseline);

}  // namespace

int main(int argc, char** argv) {
  mavrel::logging::Configure("text", "ERROR");
  benchmark::Initialize(&argc, argv);
  mavrel::bench::SummaryReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  // The ratio: rounds of events handled to their ack and of the frame codec alone, interleaved
  // (bench/paired.h), on frames made before each round; events per second. Each round of
  // events has a plug-in of its own, as the table's run has: the hub remembers the messages of
  // the last seconds, which rounds on one plug-in would pile up.
  {
    int64_t n = 0;
    std::vector<std::string> frames(2048);
    auto rate = [&](auto&& handle) {
      for (auto& f : frames) f = Frame(++n);
      const auto start = std::chrono::steady_clock::now();
      for (const std::string& f : frames) {
        if (!handle(f)) return 0.0;
      }
      const std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
      return static_cast<double>(frames.size()) / took.count();
    };
    fe::WebSocketReceiver::Writer write = [](std::string_view) { return mavrel::OK(); };
    const auto p = mavrel::bench::InterleavedPairs(
        9, mavrel::bench::Ratio::kOursOverBaseline,
        [&] {
          World world;
          (void)world.receiver->HandleFrame(Frame(++n), write);  // the profile cache and the token
          return rate([&](const std::string& f) {
            return static_cast<bool>(world.receiver->HandleFrame(f, write));
          });
        },
        [&] {
          return rate([&](const std::string& f) {
            auto d = fe::DecodeFrame(f);
            if (!d) return false;
            d->headers.emplace_back("biz_rt", "0");
            d->payload = R"({"code":200,"headers":null,"data":null})";
            benchmark::DoNotOptimize(fe::EncodeFrame(*d));
            return true;
          });
        });
    if (p.ok()) {
      mavrel::bench::PrintPaired("feishu_long_connection_events", p.ours, 0, "events/s",
                                 "frame_codec", p, 4);
    }
  }
  if (!g_ack_ms.empty()) {
    std::sort(g_ack_ms.begin(), g_ack_ms.end());
    double p99 = g_ack_ms[std::min(g_ack_ms.size() - 1, g_ack_ms.size() * 99 / 100)];
    std::printf("bench: feishu_ack_p99 %.3f ms\n", p99);
  }
  return 0;
}
