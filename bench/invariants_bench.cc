// The end-to-end invariant checker after every round of a long soak at 8 nodes and 1,000
// volumes: each round moves a node's 125 volumes away and back (a revoke and two versions a move).
// The figure is the check after one more round, over a history of N rounds checked before.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "base/sprintf.h"
#include "pkg/core/volume.h"
#include "test/e2e/invariants.h"

namespace {

constexpr int kNodes = 8;
constexpr int kVolumes = 1000;

std::string Id(int v) { return base::Sprintf("0b0c5e00-0000-4000-8000-%012d", v); }

struct Round {
  std::vector<e2e::Change> changes;
  std::vector<e2e::Revoke> revokes;
};

// Round `r`: node r % kNodes loses its volumes to the next node, then takes them back.
class History {
 public:
  History() {
    for (int v = 0; v < kVolumes; v++) Write(v, v % kNodes, first_);
  }
  const Round& first() const { return first_; }
  Round Next() {
    Round out;
    const int node = round_++ % kNodes;
    for (int step = 0; step < 2; step++) {
      for (int v = node; v < kVolumes; v += kNodes) {
        now_ += 1000;
        out.revokes.push_back({now_ - 500, now_, "n1", "c1", "vols/" + Id(v) + "/blokk",
                               "/mnt/c1/vols/" + Id(v) + "/blokk", "ok"});
        Write(v, step == 0 ? (node + 1) % kNodes : node, out);
      }
    }
    return out;
  }

 private:
  void Write(int v, int ao, Round& out) {
    core::Volume vol;
    vol.VolumeID = Id(v);
    vol.TargetGroup = "tg";
    vol.Epoch = ++epoch_[static_cast<size_t>(v)];
    vol.Size = 1 << 24;
    for (int n = 0; n < kNodes; n++) {
      vol.AddTPG(static_cast<uint64_t>(n), n == ao ? core::ActiveOptimized : core::Standby);
    }
    auto data = vol.GetData();
    if (data.err) std::abort();
    now_ += 1000;
    out.changes.push_back({++generation_, std::string(core::VolumesPrefix) + Id(v), data.value,
                           e2e::kWritten, 0, now_});
  }

  std::vector<uint64_t> epoch_ = std::vector<uint64_t>(kVolumes);
  uint64_t generation_ = 0;
  int64_t now_ = 0;
  int round_ = 0;
  Round first_;
};

void BM_CheckAfterRounds(benchmark::State& state) {
  for (auto _ : state) {
    state.PauseTiming();
    History h;
    e2e::InvariantChecker checker;
    std::vector<e2e::Revoke> log;
    checker.Add(h.first().changes);
    for (int r = 0; r < state.range(0); r++) {
      Round round = h.Next();
      checker.Add(round.changes);
      log.insert(log.end(), round.revokes.begin(), round.revokes.end());
      if (!checker.Check(log).empty()) std::abort();
    }
    Round last = h.Next();
    log.insert(log.end(), last.revokes.begin(), last.revokes.end());
    state.ResumeTiming();
    checker.Add(last.changes);
    if (!checker.Check(log).empty()) std::abort();
  }
}
BENCHMARK(BM_CheckAfterRounds)->Arg(1)->Arg(10)->Arg(40)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
