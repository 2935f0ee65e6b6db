// The fetch tool. HTML extraction of a 5 MB page (goal: at least 100 MB/s), beside a copy of
// the same bytes. A local fetch of a 1 MB page (goal: at most 1.5 times the time) beside a bare
// GET of the same page through the provider's own client, both against the fake web site on
// 127.0.0.1 in the same run; the page is fetched as text and, for a second figure, as HTML.
#include <memory>
#include <string>

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include "bench/bench_report.h"
#include "src/tools/fetch/fetch.h"
#include "tests/fakes/web/web_peers.h"

namespace {

using mavrel::Context;
using mavrel::tools::fetch::FetchOpts;
using mavrel::tools::fetch::LocalProvider;

constexpr size_t kPageBytes = 1 << 20;

// About `bytes` of article-like HTML with scripts, styles and runs of blanks.
std::string MakeHTML(size_t bytes) {
  std::string out = "<html><head><title>Bench page</title><style>p { margin: 0 }</style></head>"
                    "<body>\n";
  for (size_t i = 0; out.size() < bytes; ++i) {
    out += fmt::format(
        "<div class=\"row\"><h2>Section {}</h2>\n<p>Some <b>bold</b> and <i>italic</i> text,   "
        "with  spaces.</p>\n\n\n<script>var x{} = {};</script>\n</div>\n",
        i, i, i);
  }
  return out + "</body></html>\n";
}

const std::string& Page5MB() {
  static const std::string page = MakeHTML(5 << 20);
  return page;
}

void BM_ExtractHTML(benchmark::State& state) {
  const std::string& page = Page5MB();
  for (auto _ : state) {
    benchmark::DoNotOptimize(mavrel::tools::fetch::ExtractHTML(page, 0, true));
  }
  state.SetBytesProcessed(static_cast<int64_t>(page.size()) * state.iterations());
}
BENCHMARK(BM_ExtractHTML)->Unit(benchmark::kMillisecond);

void BM_CopyBytes(benchmark::State& state) {
  const std::string& page = Page5MB();
  for (auto _ : state) {
    std::string copy = page;
    benchmark::DoNotOptimize(copy.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(page.size()) * state.iterations());
}
BENCHMARK(BM_CopyBytes)->Unit(benchmark::kMillisecond);

struct Site {
  std::unique_ptr<mavrel::fakes::WebPeer> peer;
  LocalProvider provider;
};

Site& TheSite() {
  static Site* site = [] {
    auto peer = mavrel::fakes::StartWebSite();
    if (!peer) {
      fmt::print(stderr, "web site: {}\n", peer.error().message());
      std::abort();
    }
    return new Site{std::move(*peer), LocalProvider()};
  }();
  return *site;
}

std::string PageURL(bool html) {
  return TheSite().peer->BaseURL() +
         fmt::format("/large?bytes={}{}", kPageBytes, html ? "&type=text/html" : "");
}

// arg 0: text page, 1: HTML page.
void BM_LocalFetch(benchmark::State& state) {
  Site& site = TheSite();
  const std::string url = PageURL(state.range(0) == 1);
  FetchOpts opts{.max_length = -1, .save = false};
  for (auto _ : state) {
    auto r = site.provider.Fetch(Context::Background(), url, opts);
    if (!r || r->total_size != static_cast<int64_t>(kPageBytes)) {
      state.SkipWithError("fetch failed");
      break;
    }
    benchmark::DoNotOptimize(r->content.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(kPageBytes) * state.iterations());
}
BENCHMARK(BM_LocalFetch)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

void BM_BareGet(benchmark::State& state) {
  Site& site = TheSite();
  const mavrel::HttpRequest req{.method = "GET", .url = PageURL(false)};
  for (auto _ : state) {
    auto r = site.provider.http().Do(Context::Background(), req);
    if (!r || r->body.size() != kPageBytes) {
      state.SkipWithError("get failed");
      break;
    }
    benchmark::DoNotOptimize(r->body.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(kPageBytes) * state.iterations());
}
BENCHMARK(BM_BareGet)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  mavrel::bench::SummaryReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  // Times are in milliseconds per iteration.
  const double extract = reporter.Time("BM_ExtractHTML");
  const double copy = reporter.Time("BM_CopyBytes");
  if (extract > 0 && copy > 0) {
    fmt::print("bench: fetch_html_extract_5mb {:.1f} MB/s ratio {:.3f} vs copy_same_bytes\n",
               static_cast<double>(Page5MB().size()) / 1e6 / (extract / 1e3), copy / extract);
  }
  const double bare = reporter.Time("BM_BareGet");
  for (const auto& [arg, name] : {std::pair{"0", "text"}, std::pair{"1", "html"}}) {
    const double t = reporter.Time(fmt::format("BM_LocalFetch/{}", arg));
    if (t > 0 && bare > 0) {
      // Time ratio as "bare / fetch": above 1/1.5 meets the goal of at most 1.5 times the time.
      fmt::print("bench: fetch_local_1mb_{} {:.2f} ms ratio {:.2f} vs bare_get_same_client\n",
                 name, t, bare / t);
    }
  }
  return 0;
}
