// The manager's path_state family at 4,000 volumes on 8 nodes: what its 32,000 series hold, as a
// gauge vector's children and as the manager keeps them, and what a scrape of them costs. The heap
// is measured with mallinfo2 and a count of operator new's blocks, so build without sanitizers.
#include <benchmark/benchmark.h>
#include <malloc.h>

#include <atomic>
#include <cstdlib>
#include <memory>
#include <new>
#include <string>
#include <vector>

#include "base/metrics/metrics.h"
#include "base/sprintf.h"
#include "pkg/manager/metrics.h"

// The heap that operator new holds, and the most it held since the last Reset: a page's peak.
namespace heap {
std::atomic<size_t> live{0}, peak{0};
void Add(void* p) {
  const size_t now = live.fetch_add(malloc_usable_size(p)) + malloc_usable_size(p);
  size_t seen = peak.load();
  while (now > seen && !peak.compare_exchange_weak(seen, now)) {
  }
}
void Sub(void* p) { live.fetch_sub(malloc_usable_size(p)); }
void Reset() { peak.store(live.load()); }
}  // namespace heap

void* operator new(size_t n) {
  void* p = std::malloc(n == 0 ? 1 : n);
  if (!p) throw std::bad_alloc();
  heap::Add(p);
  return p;
}
void* operator new[](size_t n) { return operator new(n); }
void operator delete(void* p) noexcept {
  if (!p) return;
  heap::Sub(p);
  std::free(p);
}
void operator delete[](void* p) noexcept { operator delete(p); }
void operator delete(void* p, size_t) noexcept { operator delete(p); }
void operator delete[](void* p, size_t) noexcept { operator delete(p); }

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

template <class F>
void Fill(F set) {
  for (int i = 0; i < kVolumes; i++) {
    // Ids as the tool makes them: a UUID's 36 characters; node ids 16.
    const std::string vol = base::Sprintf("%08x-0000-4000-8000-%012x", i, i);
    for (int n = 0; n < kNodes; n++) set(vol, base::Sprintf("%016x", n + 1), n == 0 ? 0 : 1);
  }
}

void Fill(base::metrics::GaugeVec& v) {
  Fill([&](const std::string& vol, const std::string& node, int state) {
    v.WithLabelValues({vol, node})->Set(state);
  });
}

void Fill(manager::Metrics& m) {
  Fill([&](const std::string& vol, const std::string& node, int state) {
    m.SetPathState(vol, node, state);
  });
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

// Heap held per series as the manager keeps them.
void BM_ManagerPathStates(benchmark::State& state) {
  double per_series = 0;
  for (auto _ : state) {
    state.PauseTiming();
    const double before = HeapInUse();
    state.ResumeTiming();
    auto m = std::make_unique<manager::Metrics>();
    Fill(*m);
    state.PauseTiming();
    per_series = (HeapInUse() - before) / (kVolumes * kNodes);
    m.reset();
    state.ResumeTiming();
  }
  state.counters["bytes_per_series"] = per_series;
}
BENCHMARK(BM_ManagerPathStates)->Unit(benchmark::kMillisecond);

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

// The manager's page with the family filled: its time and size.
void BM_ManagerPathStatesPage(benchmark::State& state) {
  base::metrics::Registry r;
  manager::Metrics m;
  if (m.Register(r)) std::abort();
  Fill(m);
  size_t size = 0, capacity = 0, peak = 0;
  for (auto _ : state) {
    const size_t before = heap::live.load();
    heap::Reset();
    std::string page = r.Expose();
    peak = heap::peak.load() - before;
    size = page.size();
    capacity = page.capacity();
    benchmark::DoNotOptimize(page);
  }
  state.counters["page_bytes"] = static_cast<double>(size);
  // The most heap the scrape held beside what the family keeps: the page and what it is made of.
  state.counters["page_peak_heap"] = static_cast<double>(peak);
  // What the page's string holds: above its size only what was reserved and not written.
  state.counters["page_capacity"] = static_cast<double>(capacity);
}
BENCHMARK(BM_ManagerPathStatesPage)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
