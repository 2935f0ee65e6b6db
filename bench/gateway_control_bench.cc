// What the operator's channel list costs the model calls running beside it: the p99 of 64
// concurrent gateway calls while ListChannels runs in a loop over 100 channels and 100,000
// call-log rows, against the same calls alone in the same run (goal: under 1 ms added). The
// calls reach an in-process client, so the figures hold the gateway's own work only; the
// database is one temporary SQLite file, as at start-up.
#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "src/base/context.h"
#include "src/base/temp_dir.h"
#include "src/db/database.h"
#include "src/llm/call_path_testing.h"
#include "src/llm/manager.h"
#include "src/logging/logging.h"
#include "src/secret/cipher.h"

namespace mavrel::llm {
namespace {

using Clock = std::chrono::steady_clock;

constexpr int kCallers = 64;
constexpr int kCallsPerCaller = 60;
constexpr int kChannels = 100;
constexpr int kCallLogRows = 100000;

struct Env {
  TempDir dir{"mavrel-gateway-control-bench"};
  std::unique_ptr<db::Database> database;
  std::unique_ptr<secret::Cipher> cipher;
  testing::FakeProviders fakes;
  std::unique_ptr<LLMManager> manager;
};

bool Setup(Env& env) {
  auto database =
      db::Init(Context::Background(), env.dir.File("bench.db"), "INFO", env.dir.path());
  if (!database) {
    fmt::print(stderr, "database: {}\n", database.error().message());
    return false;
  }
  env.database = std::move(*database);
  env.cipher = std::move(*secret::Cipher::FromKey(std::string(32, 'b')));
  env.manager = LLMManager::NewManager(
      env.database.get(), nullptr,
      {.cipher = env.cipher.get(), .providers = env.fakes.Lookup(), .call_log_queue = 1 << 16});
  const Context ctx = Context::Background();
  if (!env.manager->Initialize(ctx)) return false;
  std::vector<int64_t> channels;
  for (int i = 0; i < kChannels; ++i) {
    auto c = env.manager->CreateChannel(
        ctx, {.name = fmt::format("channel-{:03}", i), .protocol = "fake",
              .api_base = fmt::format("http://c{}", i), .api_key = i % 2 == 0 ? "sk-bench" : ""});
    if (!c) {
      fmt::print(stderr, "channel: {}\n", c.error().message());
      return false;
    }
    channels.push_back(c->row.id);
  }
  auto model = env.manager->CreateChannelModel(ctx, channels[0], {.upstream_model_id = "m"});
  if (!model) return false;
  auto route = env.manager->SaveRoute(
      ctx, "bench",
      {.candidates = {{.target_type = "channel",
                       .channel_id = {static_cast<uint64_t>(channels[0])},
                       .channel_model_id = {static_cast<uint64_t>(model->row.id)}}}});
  if (!route) return false;
  const auto start = std::chrono::system_clock::now() - std::chrono::hours(48);
  Status st = env.database->Transaction([&](soci::session& s) -> Status {
    for (int i = 0; i < kCallLogRows; ++i) {
      models::LLMCallLog row;
      row.purpose = "bench";
      row.channel_id = channels[static_cast<size_t>(i % kChannels)];
      row.success = i % 5 != 0;
      row.latency_ms = 100 + i % 50;
      row.created_at = start + std::chrono::seconds(i);
      MAVREL_RETURN_IF_ERROR(models::Insert(s, row));
    }
    return OK();
  });
  if (!st) {
    fmt::print(stderr, "call log: {}\n", st.error().message());
    return false;
  }
  return true;
}

std::vector<double> Calls(Env& env) {
  std::vector<std::vector<double>> per(kCallers);
  std::vector<std::thread> threads;
  std::atomic<int> failures{0};
  const auto messages = testing::Hello();
  for (int t = 0; t < kCallers; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kCallsPerCaller; ++i) {
        auto begin = Clock::now();
        if (!env.manager->Call(Context::Background(), "bench", messages)) failures.fetch_add(1);
        per[t].push_back(std::chrono::duration<double, std::milli>(Clock::now() - begin).count());
      }
    });
  }
  for (auto& th : threads) th.join();
  if (failures > 0) fmt::print(stderr, "{} calls failed\n", failures.load());
  std::vector<double> all;
  for (auto& v : per) all.insert(all.end(), v.begin(), v.end());
  std::sort(all.begin(), all.end());
  return all;
}

double P99(const std::vector<double>& sorted) {
  if (sorted.empty()) return 0;
  return sorted[static_cast<size_t>(0.99 * static_cast<double>(sorted.size() - 1))];
}

}  // namespace
}  // namespace mavrel::llm

int main(int argc, char** argv) {
  using namespace mavrel::llm;
  mavrel::logging::Configure("text", "ERROR");
  benchmark::Initialize(&argc, argv);  // accepts the runner's flags; no benchmark is registered
  Env env;
  if (!Setup(env)) return 1;

  // Warm up, then pair the two kinds of round: each pair runs back to back, alone first in
  // one pair and the loop first in the next, so both halves of a pair see the same machine
  // load. The added figure is the median of the pairs' differences; the other two are the
  // medians of their rounds' p99s.
  Calls(env);
  constexpr int kPairs = 7;
  std::vector<double> alone_p99, beside_p99, added, list_ms;
  auto beside = [&] {
    std::atomic<bool> listing{true};
    std::thread lister([&] {
      while (listing.load()) {
        auto begin = Clock::now();
        auto r = env.manager->ListChannels(mavrel::Context::Background());
        if (!r || r->size() != static_cast<size_t>(kChannels)) {
          fmt::print(stderr, "channel list failed\n");
          break;
        }
        list_ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - begin).count());
      }
    });
    double p99 = P99(Calls(env));
    listing = false;
    lister.join();
    return p99;
  };
  for (int pair = 0; pair < kPairs; ++pair) {
    double a = 0, b = 0;
    if (pair % 2 == 0) {
      a = P99(Calls(env));
      b = beside();
    } else {
      b = beside();
      a = P99(Calls(env));
    }
    alone_p99.push_back(a);
    beside_p99.push_back(b);
    added.push_back(b - a);
  }
  auto median = [](std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v.empty() ? 0.0 : v[v.size() / 2];
  };
  const double p99_alone = median(alone_p99);
  const double p99_beside = median(beside_p99);
  fmt::print("bench: gateway_call_p99_alone {:.3f} ms\n", p99_alone);
  fmt::print("bench: gateway_call_p99_beside_channel_list {:.3f} ms ratio {:.2f} vs "
             "gateway_call_p99_alone\n",
             p99_beside, p99_alone > 0 ? p99_beside / p99_alone : 0.0);
  fmt::print("bench: channel_list_added_call_p99 {:.3f} ms\n", median(added));
  if (!list_ms.empty()) {
    fmt::print("bench: channel_list_100_channels_p50 {:.3f} ms\n", median(list_ms));
  }
  env.manager->Shutdown();
  env.manager.reset();
  return 0;
}
