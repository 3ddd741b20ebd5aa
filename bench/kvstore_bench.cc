// Key-value client against the stand-in metadata service on loopback: put, get, multi-put and a
// watch stream, with one and with eight client threads.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>

#include "base/context.h"
#include "dwex_io/event_loop/event_loop.h"
#include "dwex_io/rpc/rpc.h"
#include "kvstore/kvstore.h"
#include "kvstore/mds.h"
#include "standin/dwex/dwex_standin.h"
#include "standin/mds/cluster.h"

namespace {

// One service and one client for the whole run.
struct Env {
  // The order matters: the service must be up before its address can be written, and the address
  // list and config root are in place before the client for "c1" is made. The loop starts once the
  // client is attached to it.
  Env() {
    root = std::filesystem::temp_directory_path() / ("kvstore-bench-" + std::to_string(getpid()));
    std::filesystem::create_directories(root / "c1");
    cluster = std::make_unique<standin::mds::MdsCluster>(standin::mds::ClusterOptions{});
    if (cluster->Start()) std::abort();
    // The temporary stream closes at the end of this statement, so the file is complete before the
    // client is made.
    std::ofstream(root / "c1" / "mds.list") << cluster->Addresses()[0] << "\n";
    dwex_standin_set_config_root(root.c_str());
    loop = dwex_io::event_loop::EvtLoop::New();
    auto eng = dwex_io::rpc::NewEngine(*loop, dwex_io::rpc::ROLE_TOOL);
    auto [cl, err] = dwex_io::rpc::NewMDSClient(eng, "c1");
    if (err) std::abort();
    mds = std::move(cl);
    // Start here returns true on success, whereas the cluster's Start above returns an error that
    // is true on failure.
    if (!loop->Start("kv bench loop")) std::abort();
    kv = kvstore::NewClient(mds.get());
  }
  std::filesystem::path root;
  std::unique_ptr<standin::mds::MdsCluster> cluster;
  std::unique_ptr<dwex_io::event_loop::EvtLoop> loop;
  std::unique_ptr<dwex_io::rpc::MDSClient> mds;
  std::unique_ptr<kvstore::Client> kv;
};

Env& GetEnv() {
  // Initialization of a function's static is thread-safe: with eight threads arriving at once, one
  // builds the service and the others wait.
  static Env* env = new Env();  // lives to process end: the loop threads outlive main
  return *env;
}

// Gives a thread 1,000 keys of its own, reused in turn: thread 3 with i=1005 gets "/bench/t3/k5".
std::string Key(const benchmark::State& state, int64_t i) {
  return "/bench/t" + std::to_string(state.thread_index()) + "/k" + std::to_string(i % 1000);
}

void BM_Put(benchmark::State& state) {
  auto& kv = *GetEnv().kv;
  base::Context ctx;
  int64_t i = 0;
  for (auto _ : state) {
    if (kv.Put(ctx, Key(state, i++), std::string(128, 'v')).err) state.SkipWithError("put");
  }
  state.SetItemsProcessed(state.iterations());
}
// Threads mostly wait for answers, so rates are taken over wall time; CPU time would overstate
// them.
BENCHMARK(BM_Put)->Threads(1)->Threads(8)->UseRealTime();

void BM_Get(benchmark::State& state) {
  auto& kv = *GetEnv().kv;
  base::Context ctx;
  // Writes the whole range Key can return for this thread, so the timed gets ask for keys that
  // exist.
  for (int64_t i = 0; i < 1000; ++i) {
    if (kv.Put(ctx, Key(state, i), std::string(128, 'v')).err) {
      state.SkipWithError("put");
      return;
    }
  }
  int64_t i = 0;
  for (auto _ : state) {
    if (kv.Get(ctx, Key(state, i++)).err) state.SkipWithError("get");
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_Get)->Threads(1)->Threads(8)->UseRealTime();

void BM_MultiPut(benchmark::State& state) {
  auto& kv = *GetEnv().kv;
  base::Context ctx;
  std::vector<kvstore::KV> kvs;
  for (int i = 0; i < 16; ++i) kvs.push_back({Key(state, i), std::string(128, 'v'), 0, 0, {}});
  for (auto _ : state) {
    if (kv.MultiPut(ctx, kvs, {kvstore::WithFlags(kvstore::Transactional)}).err) {
      state.SkipWithError("multi-put");
    }
  }
  // Counts pairs, not calls, for comparison with BM_Put: 10 iterations are 160 items.
  state.SetItemsProcessed(state.iterations() * 16);
}
BENCHMARK(BM_MultiPut)->Threads(1)->Threads(8)->UseRealTime();

// Changes per second seen by one watch of a prefix while the benchmark threads write under it.
void BM_WatchStream(benchmark::State& state) {
  auto& env = GetEnv();
  base::Context ctx;
  // Static because the benchmark's threads share them; they also outlast a run, so thread 0 resets
  // the count.
  static std::atomic<int64_t> seen{0};
  static kvstore::WatchResult watch;
  static std::unique_ptr<std::thread> consumer;
  // Threads wait for one another on entering the timed loop, so the watch is set up before the
  // first put.
  if (state.thread_index() == 0) {
    seen = 0;
    watch = env.kv->Watch(ctx, "/stream/", {kvstore::WithPrefix()});
    consumer = std::make_unique<std::thread>([ch = watch.Chan] {
      while (true) {
        auto r = ch->Recv();
        // The consumer's way out, on which the join below depends.
        if (!r.ok() || r.value->Closed) return;
        // One result can carry several changes, so pairs are summed rather than results.
        seen += static_cast<int64_t>(r.value->KVs.size());
      }
    });
  }
  int64_t i = 0;
  for (auto _ : state) {
    const std::string key =
        "/stream/t" + std::to_string(state.thread_index()) + "/" + std::to_string(i++ % 100);
    if (env.kv->Put(ctx, key, "x").err) state.SkipWithError("put");
  }
  // Leaving the loop is also a meeting point, so the other threads' puts are done before the watch
  // stops.
  if (state.thread_index() == 0) {
    // Must precede the join, or the consumer could wait in Recv forever.
    watch.Stop();
    consumer->join();
    consumer.reset();
    // Counters are summed over threads; setting this in one thread counts the shared total once.
    state.counters["changes_seen"] =
        benchmark::Counter(static_cast<double>(seen.load()), benchmark::Counter::kIsRate);
  }
}
BENCHMARK(BM_WatchStream)->Threads(1)->Threads(8)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
