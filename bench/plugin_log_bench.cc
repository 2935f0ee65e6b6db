// The host's CPU per "system.log" request of a plug-in: granted (decoded, logged, shown in the
// plug-in's console both ways and published) beside one past the peer's share of the log,
// which is answered at once on the connection's reading task. The peer is a raw bus end over
// pipes in this process; its own threads' CPU is taken out of the process's. The records are
// written to /dev/null, as the runtime writes them to its log.
#include <fcntl.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>

#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "src/logging/logging.h"
#include "src/pluginbus/conn.h"
#include "src/pluginbus/frame.h"
#include "src/pluginbus/server.h"
#include "src/pluginbus/stream.h"
#include "src/plugins/runtime_bus.h"
#include "src/plugins/runtime_console.h"
#include "src/spine/eventbus.h"

namespace mavrel::plugins {
namespace {

using nlohmann::json;

double CPUSeconds(clockid_t clock) {
  timespec ts{};
  ::clock_gettime(clock, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

// Microseconds of host CPU per request for `n` requests, `window` of them in flight at a time,
// with `share` records of the log per (hour-long) interval.
double HostMicrosPerRequest(size_t share, int n, int window) {
  auto events = spine::NewEventBus();
  (void)events->Start(Context::Background());
  auto server = pluginbus::Server::New();
  RegisterRuntimeBusHandlersWithPolicy(server.get(), events.get(), nullptr, nullptr, nullptr);
  RuntimeConsole console(events.get());

  int a[2], b[2];
  if (::pipe(a) != 0 || ::pipe(b) != 0) return -1;
  auto host_stream = pluginbus::FdStream::Adopt(a[0], b[1]);
  auto peer_stream = pluginbus::FdStream::Adopt(b[0], a[1]);
  if (!host_stream || !peer_stream) return -1;
  auto conn = pluginbus::Conn::New(
      "conn-bench", std::move(*host_stream), nullptr,
      pluginbus::ConnOptions{.log_records_per_interval = share,
                             .log_interval = std::chrono::hours(1)});
  conn->SetHelloInfo(pluginbus::HelloInfo{.plugin_id = "bench",
                                          .caps_granted = {"system.log", "system.ping"}});
  const json schema = json::object();
  conn->SetEnvelopeObserver([&console, &schema](pluginbus::EnvelopeDirection d,
                                                const pluginbus::Envelope& env) {
    console.Envelope("bench", pluginbus::DirectionName(d), env, schema);
  });
  server->AttachConn(Context::Background(), conn);

  pluginbus::FrameReader reader(peer_stream->get());
  pluginbus::FrameWriter writer(peer_stream->get());
  std::mutex mu;
  std::condition_variable cv;
  int in_flight = 0;
  double peer_cpu = 0;
  std::mutex peer_mu;
  json data = json::object();
  for (int i = 0; i < 5; ++i) data["k" + std::to_string(i)] = std::string(40, 'v');
  const double began = CPUSeconds(CLOCK_PROCESS_CPUTIME_ID);
  std::thread sender([&] {
    const double t0 = CPUSeconds(CLOCK_THREAD_CPUTIME_ID);
    for (int i = 0; i < n; ++i) {
      {
        std::unique_lock lock(mu);
        cv.wait(lock, [&] { return in_flight < window; });
        ++in_flight;
      }
      pluginbus::Envelope env;
      env.id = "log-" + std::to_string(i);
      env.kind = "REQUEST";
      env.method = "system.log";
      env.params = json{{"level", "warn"}, {"message", std::string(120, 'm')}, {"data", data}};
      if (!writer.WriteEnvelope(env)) break;
    }
    std::lock_guard lock(peer_mu);
    peer_cpu += CPUSeconds(CLOCK_THREAD_CPUTIME_ID) - t0;
  });
  int answered = 0;
  {
    const double t0 = CPUSeconds(CLOCK_THREAD_CPUTIME_ID);
    while (answered < n) {
      auto env = reader.ReadEnvelope();
      if (!env) break;
      if (env->kind != "RESPONSE" && env->kind != "ERROR") continue;
      ++answered;
      {
        std::lock_guard lock(mu);
        --in_flight;
      }
      cv.notify_one();
    }
    std::lock_guard lock(peer_mu);
    peer_cpu += CPUSeconds(CLOCK_THREAD_CPUTIME_ID) - t0;
  }
  sender.join();
  const double host = CPUSeconds(CLOCK_PROCESS_CPUTIME_ID) - began - peer_cpu;
  (void)conn->Close();
  server.reset();
  (void)events->Stop(Context::Background());
  if (answered < n) return -1;
  return host * 1e6 / n;
}

}  // namespace
}  // namespace mavrel::plugins

int main(int argc, char** argv) {
  using namespace mavrel;
  benchmark::Initialize(&argc, argv);  // accepts the runner's flags; no benchmark is registered
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  // The records are written as the runtime writes them, to a file that costs no terminal.
  const int null_fd = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
  if (null_fd < 0) return 1;
  logging::TEST_SetSink([null_fd](std::string_view record) {
    (void)!::write(null_fd, record.data(), record.size());
  });
  constexpr int kRequests = 20000;
  constexpr int kWindow = 32;
  // A first run warms the allocator and the threads' start.
  (void)plugins::HostMicrosPerRequest(size_t{1} << 30, 2000, kWindow);
  const double granted = plugins::HostMicrosPerRequest(size_t{1} << 30, kRequests, kWindow);
  const double dropped = plugins::HostMicrosPerRequest(0, kRequests, kWindow);
  logging::TEST_SetSink(nullptr);
  ::close(null_fd);
  if (granted <= 0 || dropped <= 0) {
    fmt::print(stderr, "plugin_log_bench: a run did not complete\n");
    return 1;
  }
  fmt::print("bench: system_log_granted_cpu {:.2f} us/request\n", granted);
  fmt::print("bench: system_log_dropped_cpu {:.2f} us/request ratio {:.3f} vs system_log_granted_cpu\n",
             dropped, dropped / granted);
  return 0;
}
