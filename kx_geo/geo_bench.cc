// Country lookups per second: repeated addresses answered from the cache (one task and four),
// and first-time addresses that reach the database. Needs the database at its fixed path; run it
// inside the sandbox, where it places the test database there itself:
//   tests/sandbox/run.sh build/<dir>/kx_geo/kx_geo_bench
#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "kx_geo/geo.h"
#include "tests/support/testing.h"

namespace {

namespace fs = std::filesystem;

// A mix of public and private addresses, as an alert log repeats its attackers.
std::vector<std::string> Addresses(unsigned first_octet, unsigned n) {
  std::vector<std::string> out;
  for (unsigned i = 0; i < n; ++i) {
    out.push_back(
        fmt::format("{}.{}.{}.{}", first_octet + i % 60, (i * 37) & 0xff, i >> 8, i & 0xff));
  }
  return out;
}

void BM_CachedRepeated(benchmark::State& state) {
  static const std::vector<std::string> ips = [] {
    auto v = Addresses(60, 2000);
    for (const auto& ip : v) (void)kx_geo::GeoIPLookup(ip);
    return v;
  }();
  size_t i = static_cast<size_t>(state.thread_index()) * 7;
  for (auto _ : state) {
    auto r = kx_geo::GeoIPLookup(ips[i++ % ips.size()]);
    benchmark::DoNotOptimize(r);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_CachedRepeated)->Threads(1)->Threads(4)->UseRealTime();

void BM_FirstTime(benchmark::State& state) {
  unsigned n = 0;
  for (auto _ : state) {
    auto r = kx_geo::GeoIPLookup(fmt::format("{}.{}.{}.{}", 130 + (n >> 24) % 60, (n >> 16) & 0xff,
                                             (n >> 8) & 0xff, n & 0xff));
    ++n;
    benchmark::DoNotOptimize(r);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_FirstTime);

}  // namespace

int main(int argc, char** argv) {
  if (!fs::exists(kx_geo::kDatabasePath)) {
    const char* dir = std::getenv("HZN_TESTDATA");
    std::string test_db =
        std::string(dir != nullptr ? dir : "/var/cache/hzn-testdata") + "/GeoLite2-Country.mmdb";
    if (!hzn_testing::InSandbox() || !fs::exists(test_db)) {
      std::fprintf(stderr, "kx_geo_bench: %s missing; run inside tests/sandbox/run.sh\n",
                   kx_geo::kDatabasePath);
      return 1;
    }
    fs::create_directories(fs::path(kx_geo::kDatabasePath).parent_path());
    fs::copy_file(test_db, kx_geo::kDatabasePath);
  }
  if (!kx_geo::GeoIPLookup("8.8.8.8").ok()) {
    std::fprintf(stderr, "kx_geo_bench: the database does not answer\n");
    return 1;
  }
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
