// The runtime's own start: the built executable from its spawn to the "app.started" record on
// a fresh SQLite database with no plug-in processes, beside the same executable answering -h
// (loading, static set-up and exit alone); and its resident memory once it idles after start.
#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include "bench/bench_report.h"
#include "src/base/context.h"
#include "src/base/process.h"

#ifndef MAVREL_BINARY
#error "MAVREL_BINARY must name the mavrel executable"
#endif

namespace mavrel::bench {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// Reads the child's standard output to its end on a thread of its own, so that the child never
// blocks on a full pipe, and notes when a line with `needle` arrived.
class Watch {
 public:
  Watch(Pipe* pipe, std::string needle) : needle_(std::move(needle)), thread_([this, pipe] { Loop(pipe); }) {}
  ~Watch() {
    if (thread_.joinable()) thread_.join();
  }
  // The moment the needle was seen, or nothing when the output ended or 30 s passed first.
  std::optional<Clock::time_point> Wait() {
    std::unique_lock lock(mu_);
    cv_.wait_for(lock, std::chrono::seconds(30), [&] { return seen_.has_value() || done_; });
    return seen_;
  }

 private:
  void Loop(Pipe* pipe) {
    char buf[8192];
    std::string text;
    for (;;) {
      Result<size_t> n = pipe->Read(buf, sizeof(buf));
      std::lock_guard lock(mu_);
      if (!n || *n == 0) {
        done_ = true;
        cv_.notify_all();
        return;
      }
      if (seen_) continue;
      text.append(buf, *n);
      if (text.find(needle_) != std::string::npos) {
        seen_ = Clock::now();
        cv_.notify_all();
      } else if (text.size() > needle_.size()) {
        text.erase(0, text.size() - needle_.size());
      }
    }
  }

  const std::string needle_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::optional<Clock::time_point> seen_;  // GUARDED_BY(mu_)
  bool done_ = false;                      // GUARDED_BY(mu_)
  std::thread thread_;
};

// A fresh directory with a bootstrap file over a new SQLite database, empty plug-in, skill and
// application directories and the control API on any free loopback port.
struct Fresh {
  Fresh() {
    char tmpl[] = "/tmp/mavrel_app_bench.XXXXXX";
    dir = ::mkdtemp(tmpl) != nullptr ? tmpl : "";
    for (const char* sub : {"data", "plugins", "skills", "applications", "user_applications"}) {
      fs::create_directories(fs::path(dir) / sub);
    }
    config = dir + "/config.yaml";
    std::ofstream(config) << "database_url: \"mavrel.db\"\n"
                          << "log_format: json\nlog_level: INFO\n"
                          << "api_host: 127.0.0.1\napi_port: 0\n"
                          << "data_dir: \"" << dir << "/data\"\n"
                          << "plugins_dir: \"" << dir << "/plugins\"\n"
                          << "skills_dir: \"" << dir << "/skills\"\n"
                          << "applications_dir: \"" << dir << "/applications\"\n"
                          << "user_applications_dir: \"" << dir << "/user_applications\"\n";
  }
  ~Fresh() {
    std::error_code ec;
    fs::remove_all(dir, ec);
  }
  std::string dir;
  std::string config;
};

Result<std::unique_ptr<Process>> Spawn(const Fresh& f, std::vector<std::string> argv) {
  // The in-process messaging plug-ins start with their defaults; one of them logs in to a
  // public service on its own. Proxy variables that lead nowhere keep any such request local.
  std::vector<std::string> env = {"HOME=" + f.dir, "PATH=/usr/bin:/bin",
                                  "http_proxy=http://127.0.0.1:9", "https_proxy=http://127.0.0.1:9",
                                  "HTTP_PROXY=http://127.0.0.1:9", "HTTPS_PROXY=http://127.0.0.1:9",
                                  "no_proxy=127.0.0.1,localhost", "NO_PROXY=127.0.0.1,localhost"};
  return Process::Spawn({.argv = std::move(argv),
                         .env = env,
                         .working_dir = f.dir,
                         .stdout_mode = StdioMode::kPipe,
                         .stderr_mode = StdioMode::kNull});
}

// VmRSS of a process in MiB; 0 when unreadable.
double RssMiB(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(in, line);) {
    if (line.starts_with("VmRSS:")) return std::stod(line.substr(6)) / 1024.0;
  }
  return 0;
}

std::vector<double> g_rss;  // MiB, one sample per started runtime

// The executable under test: the one built beside this bench, or MAVREL_BENCH_BINARY, so that
// two builds can be measured in turn on the same machine.
std::string Binary() {
  const char* other = ::getenv("MAVREL_BENCH_BINARY");
  return other != nullptr && *other != '\0' ? other : MAVREL_BINARY;
}

// Spawn to "app.started"; the idle RSS is sampled a second later, outside the timing, and the
// runtime is stopped with SIGTERM.
void BM_AppColdStart(benchmark::State& state) {
  for (auto _ : state) {
    Fresh fresh;
    const Clock::time_point t0 = Clock::now();
    auto proc = Spawn(fresh, {Binary(), "-config", fresh.config});
    if (!proc) {
      state.SkipWithError(proc.error().message().c_str());
      return;
    }
    std::optional<Clock::time_point> started;
    {
      Watch watch((*proc)->stdout_pipe(), "\"app.started\"");
      started = watch.Wait();
      if (started) {
        state.SetIterationTime(std::chrono::duration<double>(*started - t0).count());
        std::this_thread::sleep_for(std::chrono::seconds(1));
        g_rss.push_back(RssMiB((*proc)->pid()));
      }
      (void)(*proc)->Signal(SIGTERM);
      if (!(*proc)->WaitFor(std::chrono::seconds(30))) (void)(*proc)->Kill();
    }
    if (!started) {
      state.SkipWithError("no app.started record");
      return;
    }
  }
}
BENCHMARK(BM_AppColdStart)->UseManualTime()->Iterations(10)->Unit(benchmark::kMillisecond);

// The same executable printing its usage: process creation, loading and exit.
void BM_ExecHelp(benchmark::State& state) {
  Fresh fresh;
  for (auto _ : state) {
    const Clock::time_point t0 = Clock::now();
    auto proc = Spawn(fresh, {Binary(), "-h"});
    if (!proc) {
      state.SkipWithError(proc.error().message().c_str());
      return;
    }
    Watch watch((*proc)->stdout_pipe(), "\x01never");
    (void)watch.Wait();
    (void)(*proc)->Wait();
    state.SetIterationTime(std::chrono::duration<double>(Clock::now() - t0).count());
  }
}
BENCHMARK(BM_ExecHelp)->UseManualTime()->Iterations(10)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace mavrel::bench

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  mavrel::bench::SummaryReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  const double start_ms = reporter.Time("BM_AppColdStart");
  const double help_ms = reporter.Time("BM_ExecHelp");
  if (start_ms > 0 && help_ms > 0) {
    fmt::print("bench: app_cold_start_to_started {:.1f} ms ratio {:.2f} vs exec_help\n", start_ms,
               start_ms / help_ms);
  }
  if (!mavrel::bench::g_rss.empty()) {
    fmt::print("bench: app_idle_rss {:.1f} MiB\n", mavrel::bench::Percentile(mavrel::bench::g_rss, 0.5));
    fmt::print("bench: app_idle_rss_max {:.1f} MiB\n", mavrel::bench::Percentile(mavrel::bench::g_rss, 1.0));
  }
  benchmark::Shutdown();
  return 0;
}
