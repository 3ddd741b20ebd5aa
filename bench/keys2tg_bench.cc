// Rebuilding target-group trees from a flat, key-sorted listing of "/tcm": 100 groups of 8
// nodes with 256 LUNs each (about 206,000 records), the size of a large installation.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdlib>
#include <memory>
#include <string>

#include "base/sprintf.h"
#include "kvstore/kvstore.h"
#include "pkg/core/keys.h"
#include "pkg/core/log.h"
#include "pkg/core/target_group.h"
#include "pkg/core/volume.h"

namespace {

// Attached per group rather than per node: BuildListing puts 256 volumes on the group's first
// node.
constexpr int kLunsPerNode = 256;

// Serializes one record into a listing entry of its own, so the pair stays valid after the group
// it came from is gone.
kvstore::KVPtr PairOf(const core::KVer& record, uint64_t generation) {
  auto data = record.GetData();
  if (data.err) std::abort();
  auto kv = std::make_shared<kvstore::KV>();
  kv->Key = record.GetKey();
  kv->Value = std::move(data.value);
  kv->Generation = generation;
  return kv;
}

kvstore::KVList BuildListing(int groups) {
  // Attaching logs every volume; building is not what is measured.
  core::Log().SetLevel(base::Level::kWarning);
  kvstore::KVList pairs;
  uint64_t gen = 1;
  for (int g = 0; g < groups; g++) {
    auto [tg, err] =
        core::NewTargetGroup("tg" + std::to_string(g), "ISCSI", core::ImplicitAP, true);
    if (err) std::abort();
    for (int n = 0; n < static_cast<int>(core::MaxNodes); n++) {
      // Ids stay distinct across groups while MaxNodes is at most 16: g=2, n=3 gives 35, written
      // 0000000000000023.
      auto node = core::NewNode(base::Sprintf("%016x", static_cast<uint64_t>(g * 16 + n)), 1);
      if (tg->AddNode(std::move(node.value))) std::abort();
    }
    for (int l = 0; l < kLunsPerNode; l++) {
      core::Volume v;
      v.VolumeID = core::NewUUID();
      // Needs the node loop above to have run, since it names Nodes[0].
      if (tg->AttachVolume(v, l, tg->Nodes[0]->NodeId)) std::abort();
      // Taken after the attach, so whatever that writes into v is in the stored value.
      pairs.push_back(PairOf(v, gen++));
    }
    pairs.push_back(PairOf(*tg, gen++));
    for (const auto& list : {tg->GetNodes(), tg->GetLuns()}) {
      for (core::KVer* r : list) pairs.push_back(PairOf(*r, gen++));
    }
  }
  // Records were appended group by group; sorting by key bytes gives the listing its order, and
  // generations no longer ascend along it.
  std::sort(pairs.begin(), pairs.end(),
            [](const auto& a, const auto& b) { return a->Key < b->Key; });
  return pairs;
}

void BM_Keys2TargetGroups(benchmark::State& state) {
  const int groups = static_cast<int>(state.range(0));
  const kvstore::KVList pairs = BuildListing(groups);
  for (auto _ : state) {
    auto res = core::Keys2TargetGroups(pairs);
    // A rebuild that loses or splits groups ends the run instead of yielding a time.
    if (res.value.size() != static_cast<size_t>(groups)) std::abort();
    benchmark::DoNotOptimize(res.value.data());
  }
  // Items are records, so the rates for 1 and 100 groups compare directly.
  state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(pairs.size()));
  state.counters["records"] = static_cast<double>(pairs.size());
}
BENCHMARK(BM_Keys2TargetGroups)->Arg(1)->Arg(100)->Unit(benchmark::kMillisecond);

void BM_GetKeyType(benchmark::State& state) {
  const kvstore::KVList pairs = BuildListing(1);
  size_t i = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(core::GetKeyType(*pairs[i]));
    // Wrapping by comparison keeps a division out of the timed loop.
    if (++i == pairs.size()) i = 0;
  }
}
BENCHMARK(BM_GetKeyType);

}  // namespace

BENCHMARK_MAIN();
