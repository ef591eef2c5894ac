// Parsing a typical trainer-site URL and classifying it against the site pattern: the work the
// navigation policy and the command admission do for every navigation and page command.
#include <benchmark/benchmark.h>

#include "platform/url/pattern.h"
#include "platform/url/url.h"

namespace {

constexpr const char* kPageUrl = "https://site.example/trainer/?map=de_dust2&mode=smoke#lineup-12";

void BM_ParseTrainerUrl(benchmark::State& state) {
  for (auto _ : state) {
    auto url = tolvenmark::url::parse(kPageUrl);
    benchmark::DoNotOptimize(url);
  }
}
BENCHMARK(BM_ParseTrainerUrl);

void BM_ParseAndClassifyTrainerUrl(benchmark::State& state) {
  auto site = tolvenmark::url::parse_remote_url_pattern("https://site.example/*");
  if (!site) {
    state.SkipWithError(site.error().message.c_str());
    return;
  }
  for (auto _ : state) {
    auto url = tolvenmark::url::parse(kPageUrl);
    bool admitted = url && site->pattern.test(*url);
    benchmark::DoNotOptimize(admitted);
  }
}
BENCHMARK(BM_ParseAndClassifyTrainerUrl);

}  // namespace

BENCHMARK_MAIN();
