// The MavrelIM plug-in against its fake service on 127.0.0.1:
// - inbound: messages from the service's stream to the host's Emit, the state file rewritten for
//   every handled event, compared with the bare client decoding and dispatching the same stream;
// - timeline: a node event to its status envelope written on the stream, p99 over single events.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>
#include <unistd.h>

#include "src/plugins/mavrelim/plugin.h"
#include "tests/fakes/mavrelim/fake_mavrelim_server.h"

namespace {

using nlohmann::json;
using mavrel::Context;
using mavrel::Result;
using mavrel::Status;
namespace mi = mavrel::plugins::mavrelim;
namespace fs = std::filesystem;

constexpr char kToken[] = "bench-token";
// Both inbound runs queue exactly this many messages before timing starts, and they also use it as
// the count that ends the wait, so the two rates cover equal work.
constexpr int kMessages = 2000;
// One latency sample per node event. The percentile index in TimelineP99 follows from this count.
constexpr int kNodes = 400;

// A host that accepts every message and binds every conversation to one chain.
class CountingHost : public mi::HostRuntime {
 public:
  Result<mi::ChildChainResult> CreateChildChain(const Context&, const std::string& purpose,
                                                const std::string& key) override {
    // Each conversation gets the same fixed id. The node events in TimelineP99 name "chain-1", so
    // the two strings must stay equal for those events to belong to a bound conversation.
    return mi::ChildChainResult{.chain_id = "chain-1", .purpose = purpose, .routing_key = key};
  }
  Status EmitPerception(const Context&, mavrel::perception::IncomingMessage) override {
    ++emitted;
    return mavrel::OK();
  }
  Result<mavrel::tools::ToolResult> ExecuteTool(const Context&, const std::string&, const json&,
                                                mavrel::tools::ToolContext) override {
    return mavrel::tools::Succeeded("");
  }
  void Log(const Context&, std::string_view, std::string_view, const json&) override {}
  Result<mavrel::tools::ToolResult> MutateSkill(const Context&, const std::string&,
                                                const std::string&, const std::string&) override {
    return mavrel::tools::Succeeded("");
  }
  Status PublishEvent(const Context&, const std::string&, const json&) override { return mavrel::OK(); }
  Status RoutePerception(const Context&, mavrel::perception::IncomingMessage,
                         const std::string&) override {
    // Counted like EmitPerception, so the total is the same whichever of the two calls delivers a
    // message.
    ++emitted;
    return mavrel::OK();
  }
  Result<std::string> SubscribeAgentEvents(const Context&, const std::string&,
                                           mavrel::spine::Handler) override {
    // The handler is dropped and never called, so this host sends no agent events. The timeline
    // run feeds them in itself through EnqueueTimelineEvent.
    return std::string("sub-1");
  }
  void UnsubscribeAgentEvents(const Context&, const std::string&) override {}
  // Atomic because WaitUntil polls it from the benchmark's thread while deliveries may increment
  // it on another.
  std::atomic<int> emitted{0};
};

json Msg(int id, const std::string& conv) {
  return json{{"id", id},
              {"conversation_id", conv},
              {"type", 1},
              {"content", "message " + std::to_string(id)},
              {"sender", {{"id", 6}, {"type", 1}, {"name", "Ann"}}}};
}

// Exits the process when the fake cannot start, so callers use the pointer without checking it.
std::unique_ptr<mavrel::fakes::FakeMavrelIMServer> NewFake() {
  auto fake = mavrel::fakes::FakeMavrelIMServer::Start(kToken);
  if (!fake) {
    std::fprintf(stderr, "fake: %s\n", fake.error().message().c_str());
    std::exit(1);
  }
  return std::move(*fake);
}

// The process id keeps concurrent runs apart and `what` separates the runs within one process, as
// in mavrelim_bench_inbound_4242. Leftovers under the same name are deleted first, so each run
// starts with an empty directory.
std::string TempDir(const char* what) {
  std::string dir = (fs::temp_directory_path() / ("mavrelim_bench_" + std::string(what) + "_" +
                                                  std::to_string(::getpid())))
                        .string();
  fs::remove_all(dir);
  fs::create_directories(dir);
  return dir;
}

// Sets the host and the configuration but does not start the plug-in; the caller does, which lets
// PluginInboundRate take its start time just before.
std::shared_ptr<mi::Plugin> NewPlugin(const std::string& base, const std::string& dir,
                                      std::shared_ptr<CountingHost> host,
                                      std::function<void()> on_timeline = nullptr) {
  auto p = mi::Plugin::NewInProcess({.on_timeline_event_done = std::move(on_timeline)});
  p->TEST_SetHost(std::move(host));
  p->SetRuntimeConfig(json{{"im_base_url", base},
                           {"mavrel_token", kToken},
                           {"state_dir", dir + "/state"},
                           {"download_dir", dir + "/downloads"}});
  return p;
}

// Polls about once a millisecond, so a time measured around it includes up to roughly one sleep
// after the condition came true. The steady clock keeps the limit unaffected by wall clock
// changes.
bool WaitUntil(const std::function<bool()>& pred, std::chrono::seconds limit) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (pred()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  // One last check, for a condition that came true during the final sleep.
  return pred();
}

// Messages per second through the plug-in to Emit.
double PluginInboundRate() {
  auto fake = NewFake();
  fake->AddConversation("p1", 1);
  // Ids run from 1 to kMessages, all queued before the plug-in starts, so the run measures
  // draining a backlog.
  for (int i = 1; i <= kMessages; ++i) fake->AddEvent("message.new", Msg(i, "p1"));
  std::string dir = TempDir("inbound");
  auto host = std::make_shared<CountingHost>();
  auto p = NewPlugin(fake->base_url(), dir, host);
  auto start = std::chrono::steady_clock::now();
  if (!p->Start(Context::Background())) return 0;
  // Emission alone is not enough: the run also waits until last_seq reaches the last event, so
  // that handling which follows the host call is timed too.
  bool done = WaitUntil([&] { return host->emitted.load() >= kMessages && p->last_seq() >= kMessages; },
                        std::chrono::seconds(120));
  // Taken before Stop and the directory removal, which keeps teardown out of the rate.
  double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  (void)p->Stop(Context::Background());
  fs::remove_all(dir);
  // 2000 messages in 0.5 s give 4000 per second; a timeout gives 0.
  return done ? kMessages / secs : 0;
}

// Messages per second the bare client decodes and dispatches from the same stream.
double ClientInboundRate() {
  auto fake = NewFake();
  for (int i = 1; i <= kMessages; ++i) fake->AddEvent("message.new", Msg(i, "p1"));
  mavrel::plugins::mavrelim::imsdk::MavrelClient client(fake->base_url(), kToken);
  std::atomic<int> seen{0};
  // Registered before Connect so that no message is dispatched without a handler.
  client.On("message.new", [&](const Context&, const auto&) { ++seen; });
  auto start = std::chrono::steady_clock::now();
  if (!client.Connect(Context::Background())) return 0;
  bool done = WaitUntil([&] { return seen.load() >= kMessages; }, std::chrono::seconds(120));
  double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  (void)client.Close();
  return done ? kMessages / secs : 0;
}

// The 99th percentile, in milliseconds, of one node event's way to its written status envelope.
double TimelineP99() {
  auto fake = NewFake();
  fake->AddConversation("g1", 2);
  std::string dir = TempDir("timeline");
  auto host = std::make_shared<CountingHost>();
  std::atomic<int> taken{0};
  auto p = NewPlugin(fake->base_url(), dir, host, [&] { ++taken; });
  if (!p->Start(Context::Background())) return -1;
  fake->AddEvent("message.new", Msg(1, "g1"));  // binds g1 to the host's chain
  if (!WaitUntil([&] { return host->emitted.load() == 1; }, std::chrono::seconds(30))) return -1;
  std::vector<double> ms;
  for (int i = 0; i < kNodes; ++i) {
    // Read before the event is queued. Read afterwards, it could already include this event's
    // completion, and the wait would then run to its limit.
    int before = taken.load();
    auto t0 = std::chrono::steady_clock::now();
    // Even i sends "thinking" and odd i "tool_call", 200 of each, with a distinct node_id every
    // time.
    p->EnqueueTimelineEvent(mavrel::spine::Event{
        .type = "agent.chain.node.appended",
        .data = json{{"chain_id", "chain-1"},
                     {"node_id", "n" + std::to_string(i)},
                     {"node_type", i % 2 == 0 ? "thinking" : "tool_call"},
                     {"content", {{"full_text", "thinking about " + std::to_string(i)},
                                  {"tool_name", "shell"},
                                  {"args", {{"command", "ls -la"}}}}}}});
    // The next event is sent only after this one is done, so samples hold no queueing behind
    // earlier events.
    if (!WaitUntil([&] { return taken.load() > before; }, std::chrono::seconds(30))) return -1;
    ms.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count());
  }
  (void)p->Stop(Context::Background());
  fs::remove_all(dir);
  std::sort(ms.begin(), ms.end());
  // With 400 samples, 400 * 0.99 is 396, so index 395 is read: the 396th smallest, with four
  // samples ranked above it.
  return ms[static_cast<size_t>(ms.size() * 0.99) - 1];
}

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  double plugin = PluginInboundRate();
  double client = ClientInboundRate();
  std::printf("bench: mavrelim_inbound_to_emit %.0f messages/s", plugin);
  // Skipped when the client run returned 0, which avoids dividing by zero. Rates of 5000 and 20000
  // would print 0.250.
  if (client > 0) std::printf(" ratio %.3f vs client_dispatch", plugin / client);
  std::printf("\n");
  // A failed timeline run shows up here as -1.00 ms.
  std::printf("bench: mavrelim_timeline_status_p99 %.2f ms\n", TimelineP99());
  benchmark::Shutdown();
  return 0;
}
