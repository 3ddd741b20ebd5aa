// The manager's path_state family at 4,000 volumes on 8 nodes: what its 32,000 children hold and
// what a scrape of them costs. The heap is measured with mallinfo2, so build without sanitizers.
#include <benchmark/benchmark.h>
#include <malloc.h>

#include <memory>
#include <string>
#include <vector>

#include "base/metrics/metrics.h"
#include "base/sprintf.h"

namespace {

constexpr int kVolumes = 4000;
constexpr int kNodes = 8;

double HeapInUse() { return static_cast<double>(mallinfo2().uordblks); }

std::shared_ptr<base::metrics::GaugeVec> PathState(base::metrics::Registry& r) {
  auto v = std::make_shared<base::metrics::GaugeVec>(
      base::metrics::Opts{.Namespace = "orvane_target_manager",
                          .Name = "path_state",
                          .Help = "ALUA state of the path to @volume_id on @node_id"},
      std::vector<std::string>{"volume_id", "node_id"});
  r.MustRegister(v);
  return v;
}

void Fill(base::metrics::GaugeVec& v) {
  for (int i = 0; i < kVolumes; i++) {
    // Ids as the tool makes them: a UUID's 36 characters; node ids 16.
    const std::string vol = base::Sprintf("%08x-0000-4000-8000-%012x", i, i);
    for (int n = 0; n < kNodes; n++) {
      v.WithLabelValues({vol, base::Sprintf("%016x", n + 1)})->Set(n == 0 ? 0 : 1);
    }
  }
}

// Heap held per child once the family is filled.
void BM_PathStateChildren(benchmark::State& state) {
  double per_child = 0;
  for (auto _ : state) {
    state.PauseTiming();
    base::metrics::Registry r;
    const double before = HeapInUse();
    state.ResumeTiming();
    auto v = PathState(r);
    Fill(*v);
    state.PauseTiming();
    per_child = (HeapInUse() - before) / (kVolumes * kNodes);
    state.ResumeTiming();
  }
  state.counters["bytes_per_child"] = per_child;
}
BENCHMARK(BM_PathStateChildren)->Unit(benchmark::kMillisecond);

// One page of the family: its time and size.
void BM_PathStatePage(benchmark::State& state) {
  base::metrics::Registry r;
  auto v = PathState(r);
  Fill(*v);
  size_t size = 0;
  for (auto _ : state) {
    std::string page = r.Expose();
    size = page.size();
    benchmark::DoNotOptimize(page);
  }
  state.counters["page_bytes"] = static_cast<double>(size);
}
BENCHMARK(BM_PathStatePage)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
