// The plug-in host's services: storage put+get through the storage subjects on SQLite beside
// bound INSERT and SELECT of the same rows in the same run, and a plug-in tool call through the
// tool registry beside a direct call on the same connection (median added time).
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <soci/soci.h>

#include "src/db/database.h"
#include "src/pluginbus/server.h"
#include "src/plugins/rpc_tool.h"
#include "src/plugins/storage_bus.h"
#include "src/tools/registry.h"

namespace mavrel::plugins {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// Measures what two host services add over the plain operation beneath them, and prints rates,
// medians and ratios. MeasureStorage drives PluginStorage and hand-written SQL against one shared
// database, each side under its own plug-in id so their rows never meet. ToolPair joins a host and
// a plug-in connection by pipes inside this process, and main times the same tool call on it
// directly and through the registry. A failed measurement comes back as zero or a negative number,
// which main takes as a reason to print no figure. The directory name carries the process id, so
// concurrent runs keep separate databases.
fs::path BenchDir() {
  return fs::temp_directory_path() / ("plugin-host-bench-" + std::to_string(::getpid()));
}

std::unique_ptr<db::Database> OpenBenchDB() {
  fs::path dir = BenchDir();
  // SQLite creates a missing database file but not a missing directory, so this comes before Open.
  fs::create_directories(dir);
  auto d = db::Database::Open({.url = (dir / "bench.db").string(), .data_dir = dir.string()});
  if (!d || !(*d)->Migrate()) std::abort();
  return std::move(*d);
}

db::Database* BenchDB() {
  // Opened on first use and shared by both sides of the storage comparison, so they work on the
  // same file and schema.
  static std::unique_ptr<db::Database> d = OpenBenchDB();
  return d.get();
}

// A connection bound to a plug-in id over a pipe nobody reads (the handlers never write).
std::shared_ptr<pluginbus::Conn> BoundConn(const std::string& id) {
  int p[2], q[2];
  if (::pipe(p) != 0 || ::pipe(q) != 0) std::abort();
  // A pipe carries bytes one way, so the connection takes the read end of one and the write end of
  // the other.
  auto c = pluginbus::Conn::New("conn-bench", std::move(*pluginbus::FdStream::Adopt(p[0], q[1])));
  // The requests made by Req name no plug-in, so the connection is what tells the storage handlers
  // whose rows to use.
  c->SetPluginID(id);
  return c;
}

// Sets no id or method, because the benchmark calls the handlers directly and nothing has to route
// the request or match a reply.
pluginbus::Envelope Req(json params) {
  pluginbus::Envelope e;
  e.kind = "REQUEST";
  e.params = std::move(params);
  return e;
}

bool StoragePutGet(PluginStorage& storage, const pluginbus::Conn* conn, int64_t i) {
  // Keys repeat after 1000 calls, so i = 1234 writes "k234" again and the table stops growing.
  std::string key = "k" + std::to_string(i % 1000);
  return storage.Put(Context::Background(), conn, Req(json{{"key", key}, {"value", {{"n", i}}}})) &&
         storage.Get(Context::Background(), conn, Req(json{{"key", key}}));
}

// The SQL counterpart of StoragePutGet: same keys, same JSON value, one write and one read, with
// the JSON encoding inside the timed work on both sides.
bool BoundInsertSelect(int64_t i) {
  std::string key = "k" + std::to_string(i % 1000);
  std::string value = json{{"n", i}}.dump();
  std::string got;
  auto st = BenchDB()->With([&](soci::session& s) -> Status {
    std::string now = "2026-01-01 00:00:00";
    // Once a key exists this takes the update branch, which changes value and updated_at and
    // leaves created_at alone. The conflict target needs a unique index on exactly these three
    // columns.
    s << "INSERT INTO plugin_storage (plugin_id, namespace, \"key\", value, created_at, updated_at) "
         "VALUES ('bench-raw', 'default', :k, :v, :c, :u) ON CONFLICT (plugin_id, namespace, \"key\") "
         "DO UPDATE SET value = excluded.value, updated_at = excluded.updated_at",
        soci::use(key), soci::use(value), soci::use(now), soci::use(now);
    s << "SELECT value FROM plugin_storage WHERE plugin_id = 'bench-raw' AND namespace = 'default' "
         "AND \"key\" = :k",
        soci::use(key), soci::into(got);
    return OK();
  });
  if (!st) fmt::print(stderr, "bound insert: {}\n", st.error().message());
  return st.has_value();
}

// Operations per second of the storage subjects and of the bound SQL, measured in alternating
// blocks (the order swapped each round) so that both see the same load of a shared machine.
struct StorageRates {
  // Zero means that a side failed or took no measurable time.
  double storage = 0;
  double raw = 0;
};
StorageRates MeasureStorage() {
  PluginStorage storage(BenchDB());
  auto conn = BoundConn("bench-store");
  constexpr int kRounds = 20;
  constexpr int kBlock = 250;
  // Each side has its own counter, so both walk the same key sequence whichever block runs first.
  int64_t si = 0, ri = 0;
  auto storage_block = [&] {
    for (int k = 0; k < kBlock; ++k) {
      if (!StoragePutGet(storage, conn.get(), si++)) return false;
    }
    return true;
  };
  auto raw_block = [&] {
    for (int k = 0; k < kBlock; ++k) {
      if (!BoundInsertSelect(ri++)) return false;
    }
    return true;
  };
  // Warm-up: both key sets exist before timing starts.
  for (int k = 0; k < 4; ++k) {
    // Four blocks of 250 cover i = 0 to 999, which is every key, so the timed writes are all
    // updates and none is a first insert.
    if (!storage_block() || !raw_block()) return {};
  }
  using Clock = std::chrono::steady_clock;
  Clock::duration storage_time{}, raw_time{};
  auto timed = [](const auto& block, Clock::duration& sum) {
    auto t0 = Clock::now();
    bool ok = block();
    sum += Clock::now() - t0;
    return ok;
  };
  for (int round = 0; round < kRounds; ++round) {
    // Even rounds start with storage and odd ones with raw SQL; with 20 rounds each side goes
    // first ten times. The && skips the second block once the first has failed.
    bool ok = round % 2 == 0 ? timed(storage_block, storage_time) && timed(raw_block, raw_time)
                             : timed(raw_block, raw_time) && timed(storage_block, storage_time);
    if (!ok) return {};
  }
  auto rate = [](Clock::duration d) {
    double s = std::chrono::duration<double>(d).count();
    // One operation is a write plus a read: 20 * 250 = 5000 of them in 2.5 s give 2000 per second.
    return s > 0 ? kRounds * kBlock / s : 0.0;
  };
  return {.storage = rate(storage_time), .raw = rate(raw_time)};
}

// A host connection with a plug-in end that answers "tool.execute" itself.
struct ToolPair {
  std::unique_ptr<pluginbus::Server> server = pluginbus::Server::New();
  std::shared_ptr<pluginbus::Conn> host;
  std::shared_ptr<pluginbus::Conn> plugin;
  std::thread plugin_loop;
  tools::Registry registry;

  ToolPair() {
    int a[2], b[2];
    if (::pipe(a) != 0 || ::pipe(b) != 0) std::abort();
    // The pipes are crossed: the host reads a and writes b, while the plug-in end reads b and
    // writes a.
    host = pluginbus::Conn::New("conn-host", std::move(*pluginbus::FdStream::Adopt(a[0], b[1])));
    plugin = pluginbus::Conn::New("plugin", std::move(*pluginbus::FdStream::Adopt(b[0], a[1])));
    // The plug-in connection stores this handler, so capturing a shared_ptr would make it own
    // itself and never be freed.
    std::weak_ptr<pluginbus::Conn> weak = plugin;
    plugin->SetIncoming([weak](const pluginbus::Envelope& env) {
      auto p = weak.lock();
      if (p == nullptr || env.kind != "REQUEST") return;
      pluginbus::Envelope r;
      // The reply carries the request's id so that the waiting call can be matched to it.
      r.id = env.id;
      r.kind = "RESPONSE";
      r.method = env.method;
      r.result = json{{"success", true}, {"output", "ok"}};
      (void)p->Send(r);
    });
    server->AttachConn(Context::Background(), host);
    // Started only after the handler is set, so no request arrives without one. The thread holds
    // its own reference, which keeps the connection alive while ReadLoop runs.
    plugin_loop = std::thread([p = plugin] { (void)p->ReadLoop(Context::Background()); });
    (void)registry.Register(std::make_shared<RPCToolProxy>(host, tools::ToolDefinition{.name = "bench_tool", .source = "rpc"}));
  }
  ~ToolPair() {
    (void)plugin->Close();
    server.reset();
    plugin->Abort();
    // Joining comes last because it waits for ReadLoop to return, which the steps above bring
    // about. Leaving the thread joinable would terminate the program when the member is destroyed.
    plugin_loop.join();
  }
};

// Times each call on its own, so a few slow calls barely move the result. Returns -1 at the first
// failure; n has to be at least 1. For n = 2000 it takes index 1000, the upper of the two middle
// values.
double MedianMicros(const std::function<bool()>& call, int n) {
  std::vector<double> us;
  for (int i = 0; i < n; ++i) {
    auto t0 = std::chrono::steady_clock::now();
    if (!call()) return -1;
    us.push_back(std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - t0).count());
  }
  std::sort(us.begin(), us.end());
  return us[us.size() / 2];
}

}  // namespace
}  // namespace mavrel::plugins

int main(int argc, char** argv) {
  using namespace mavrel;
  benchmark::Initialize(&argc, argv);  // accepts the runner's flags; no benchmark is registered
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  const plugins::StorageRates rates = plugins::MeasureStorage();
  if (rates.raw > 0) fmt::print("bench: bound_insert_select {:.0f} ops/s\n", rates.raw);
  if (rates.storage > 0 && rates.raw > 0) {
    fmt::print("bench: plugin_storage_put_get {:.0f} ops/s ratio {:.3f} vs bound_insert_select\n",
               rates.storage, rates.storage / rates.raw);
  }
  plugins::ToolPair pair;
  const nlohmann::json params = plugins::ToolExecuteParams("bench_tool", nlohmann::json::object(), {});
  // Skips the registry and RPCToolProxy but uses the same connection and the same answering end,
  // so the gap to the next figure is what those two layers add.
  const double direct = plugins::MedianMicros(
      [&] { return pair.host->CallStream(Context::Background(), "tool.execute", params,
                                         std::chrono::nanoseconds(0), nullptr).has_value(); },
      2000);
  const double via_registry = plugins::MedianMicros(
      [&] {
        tools::Args args = nlohmann::json::object();
        auto out = pair.registry.Execute(Context::Background(), "bench_tool", args, {});
        // A reply alone is not enough: the tool's own success flag has to be set as well, or the
        // whole measurement counts as failed.
        return out.result.has_value() && out.result->success;
      },
      2000);
  if (direct > 0 && via_registry > 0) {
    fmt::print("bench: plugin_tool_call_direct_p50 {:.1f} us\n", direct);
    fmt::print("bench: plugin_tool_call_registry_p50 {:.1f} us ratio {:.3f} vs plugin_tool_call_direct_p50\n",
               via_registry, via_registry / direct);
    // The difference of the two medians, not a median of differences: 42.0 us against 30.0 us
    // gives ratio 1.400 and 12.0 us added.
    fmt::print("bench: plugin_tool_call_added_p50 {:.1f} us\n", via_registry - direct);
  }
  std::error_code ec;
  std::filesystem::remove_all(plugins::BenchDir(), ec);  // the open database files go with the process
  return 0;
}
