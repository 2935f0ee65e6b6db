// Throughput of mavrel::json::Marshal against nlohmann's dump() on one mid-size document: nested
// objects, arrays, numbers and Chinese text with characters that need escaping. Prints, after
// the benchmark table, "bench: json_marshal <MB/s> MB/s ratio <r> vs nlohmann_dump" from
// interleaved rounds of the two.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdio>
#include <map>
#include <nlohmann/json.hpp>
#include <string>

#include "bench/paired.h"
#include "src/base/json.h"

namespace {

nlohmann::json MakeDocument() {
  nlohmann::json doc;
  doc["version"] = 3;
  doc["title"] = "对话记录 <export> & summary";
  nlohmann::json items = nlohmann::json::array();
  for (int i = 0; i < 300; ++i) {
    nlohmann::json item;
    item["id"] = 100000 + i;
    item["name"] = "用户" + std::to_string(i);
    item["text"] =
        "这是一条测试消息，包含\"引号\"、反斜杠\\和换行\n以及制表符\t。"
        "It mixes English words, <tags> & ampersands, and 中文标点：！？";
    item["score"] = i * 1.25 + 0.001;
    item["ratio"] = 1.0 / (i + 3);
    item["big"] = 1e22 * (i + 1);
    item["ok"] = i % 2 == 0;
    item["tags"] = {"记忆", "perception", "工具调用", i};
    item["meta"] = {{"created_at", "2024-01-02T03:04:05.123456789Z"},
                    {"importance", 0.7},
                    {"nested", {{"k", {1, 2, 3}}, {"note", nullptr}, {"说明", "嵌套对象"}}}};
    items.push_back(std::move(item));
  }
  doc["items"] = std::move(items);
  return doc;
}

const nlohmann::json& Document() {
  static const nlohmann::json doc = MakeDocument();
  return doc;
}

void BM_JsonMarshal(benchmark::State& state) {
  const auto& doc = Document();
  size_t bytes = 0;
  for (auto _ : state) {
    std::string out = mavrel::json::Marshal(doc);
    bytes = out.size();
    benchmark::DoNotOptimize(out);
  }
  state.SetBytesProcessed(static_cast<int64_t>(bytes) * state.iterations());
}
BENCHMARK(BM_JsonMarshal);

void BM_NlohmannDump(benchmark::State& state) {
  const auto& doc = Document();
  size_t bytes = 0;
  for (auto _ : state) {
    std::string out = doc.dump();
    bytes = out.size();
    benchmark::DoNotOptimize(out);
  }
  state.SetBytesProcessed(static_cast<int64_t>(bytes) * state.iterations());
}
BENCHMARK(BM_NlohmannDump);

// Shows the usual table and keeps each benchmark's bytes per second.
class CapturingReporter : public benchmark::ConsoleReporter {
 public:
  // Colours only on a terminal, so that the summary line stays plain for scripts.
  CapturingReporter() : ConsoleReporter(isatty(fileno(stdout)) ? OO_Defaults : OO_Tabular) {}
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const auto& run : runs) {
      if (run.run_type != Run::RT_Iteration || run.error_occurred) continue;
      auto it = run.counters.find("bytes_per_second");
      if (it != run.counters.end()) rates_[run.run_name.function_name] = it->second.value;
    }
    ConsoleReporter::ReportRuns(runs);
  }
  double Rate(const std::string& name) const {
    auto it = rates_.find(name);
    return it == rates_.end() ? 0 : it->second;
  }

 private:
  std::map<std::string, double> rates_;
};

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  CapturingReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  // The ratio: rounds of the two, interleaved (bench/paired.h), in documents written per
  // second; the line shows ours in bytes of its own output per second.
  const auto& doc = Document();
  auto rate = [&](auto&& write) {
    return mavrel::bench::CallsPerSecond(0.1, [&] {
      std::string out = write();
      benchmark::DoNotOptimize(out);
      return true;
    });
  };
  const auto p = mavrel::bench::InterleavedPairs(
      11, mavrel::bench::Ratio::kOursOverBaseline,
      [&] { return rate([&] { return mavrel::json::Marshal(doc); }); },
      [&] { return rate([&] { return doc.dump(); }); });
  if (p.ok()) {
    const double bytes = static_cast<double>(mavrel::json::Marshal(doc).size());
    mavrel::bench::PrintPaired("json_marshal", p.ours * bytes / 1e6, 1, "MB/s", "nlohmann_dump", p);
  }
  return 0;
}
