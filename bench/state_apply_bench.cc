// The monitor's target-group apply on the in-memory kernel target: a group of 8 nodes with 256
// LUNs applied from nothing, and the 256th LUN added to a group that has the other 255. And the
// start of a monitor over the SCST driver on the kernel emulator's in-process model that holds
// that group already (the monitor's own share of a restart, without the emulator's file system),
// and the 256th LUN added to an active/active group there (7 redirect targets on this node).
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <atomic>
#include <filesystem>
#include <fstream>

#include "base/recording_runner.h"
#include "pkg/core/log.h"
#include "pkg/core/testing/fake_targeter.h"
#include "pkg/state/fake_blokk.h"
#include "pkg/state/scst_testing.h"
#include "pkg/state/state.h"

namespace {

// Times target-group applies against kernel targets held in memory. Env builds a throwaway
// directory tree and the volumes, makes State objects and assembles target groups; a group is
// moved into the State that applies it, so an apply needs a freshly built one. For the SCST cases,
// CountedScst puts a counting layer between the driver and the model's file tree, so those
// benchmarks report file operations beside time. Env and CountedScst are lent to a State by
// pointer and must be declared before it.
constexpr char kNode[] = "0a0b0c0d0e0f1011";
constexpr char kGroup[] = "3c9a2f70-1111-4222-8333-444455556666";
// Env's constructor gives a volume port groups 0 to 7 with a literal 8, and Group names a LUN's
// port group by node index, so the two counts must change together.
constexpr int kNodes = 8;
constexpr int kLuns = 256;

// Pads the number to 12 digits: 7 gives an id ending in 000000000007. The result is 36 characters,
// which fits the buffer with its terminator.
std::string VolId(int i) {
  char buf[40];
  snprintf(buf, sizeof buf, "11111111-0000-4000-8000-%012d", i);
  return buf;
}

// Node 0 is the local node, since New passes kNode as the State's own id. The others are fifteen
// ones and a digit, 16 characters like kNode: 3 gives 1111111111111113. One digit is appended, so
// the index must stay below 10.
std::string NodeIdOf(int i) { return i == 0 ? kNode : std::string(15, '1') + char('0' + i); }

class Env {
 public:
  Env() {
    // A writable array, because mkdtemp replaces the X characters in place.
    char tmpl[] = "/tmp/state_bench.XXXXXX";
    dir_ = ::mkdtemp(tmpl);
    namespace fs = std::filesystem;
    fs::create_directories(dir_ + "/mnt/vols");
    fs::create_directories(dir_ + "/cgroup");
    fs::create_directories(dir_ + "/run");
    // The cluster name c1 here must match the ClusterName that New passes, and the mount point is
    // the directory that holds vols.
    std::ofstream(dir_ + "/mounts") << "orvane://c1 " << dir_ << "/mnt tmpfs rw 0 0\n";
    for (const char* f : {"blkio.throttle.read_bps_device", "blkio.throttle.write_bps_device",
                          "blkio.throttle.read_iops_device", "blkio.throttle.write_iops_device"}) {
      // Writing an empty string just leaves an empty file in place.
      std::ofstream(dir_ + "/cgroup/" + f) << "";
    }
    for (int i = 0; i < kLuns; ++i) {
      auto v = std::make_shared<core::Volume>();
      v->VolumeID = VolId(i);
      // The last 12 characters, the padded number, so serials differ between volumes.
      v->Serial = v->VolumeID.substr(v->VolumeID.size() - 12);
      // 16 MiB, in step with the descriptor below: 32768 units of 512 bytes are 16777216 bytes.
      v->Size = 16777216;
      for (uint64_t n = 0; n < 8; ++n) {
        // Port group 0 belongs to node 0, so the active/optimized path is on the local node.
        v->AddTPG(n, n == 0 ? core::ActiveOptimized : core::Standby);
      }
      fs::create_directories(dir_ + "/mnt/vols/" + v->VolumeID);
      std::ofstream(dir_ + "/mnt/vols/" + v->VolumeID + "/DiskDescriptor.xml")
          << "<StandinDisk><Disk_Parameters><Disk_size>32768</Disk_size></Disk_Parameters>"
             "<Image>blokk</Image></StandinDisk>";
      vols_[v->VolumeID] = v;
    }
  }
  ~Env() { std::filesystem::remove_all(dir_); }

  // Sets Started by hand under the State's mutex instead of calling Start, so nothing Start does
  // is run. The lock is released on return, while the State lives on in the returned pointer.
  std::unique_ptr<state::State> NewStarted() {
    auto st = New(nullptr);
    base::WriterMutexLock lock(st->Mutex);
    st->Started = true;
    return st;
  }

  // Not started; over the SCST model when given, else the in-memory kernel.
  std::unique_ptr<state::State> New(state::testing::ScstKernel* scst) {
    state::Options o;
    o.volmgr = {.runner = &runner_,
                .mounts_file = dir_ + "/mounts",
                .cgroup_dir = dir_ + "/cgroup",
                .stub_dir = dir_ + "/stubs"};
    // One fake serves as both targeter and reader, so what is written through one can be read
    // through the other. It is made anew per call, hence a new State begins with an empty kernel;
    // the lambdas' copies keep it alive after New returns.
    auto kernel = std::make_shared<core::FakeTargeter>();
    o.new_targeter = [kernel](std::string_view) {
      return base::Result<std::shared_ptr<core::Targeter>>{kernel, nullptr};
    };
    o.new_reader = [kernel](std::string_view) {
      return base::Result<std::shared_ptr<core::StateReader>>{kernel, nullptr};
    };
    o.run_dir = dir_ + "/run";
    // Over receives the options filled in so far and its result replaces them, so this has to
    // follow the assignments above.
    if (scst) o = scst->Over(o);
    auto [st, err] = state::NewState({.Subsystem = "SCST",
                                      .NodeId = kNode,
                                      .ClusterName = "c1",
                                      .VolumeRootRelative = "vols",
                                      .LogLevel = "info"},
                                     o);
    if (err) abort();
    // The explicit move is needed: a structured binding is not moved implicitly on return, and a
    // unique_ptr cannot be copied.
    return std::move(st);
  }

  // Gives the nodes the same LUNs, LUN l backed by volume l; what differs per node is the port
  // group. With 255 LUNs the highest number is 254, so asking for 256 adds just LUN 255.
  std::unique_ptr<core::TargetGroup> Group(int luns, core::AluaMode mode = core::Explicit) const {
    auto g = std::make_unique<core::TargetGroup>();
    g->Id = kGroup;
    g->Type = "ISCSI";
    g->ACL = true;
    g->Mode = mode;
    for (int i = 0; i < kNodes; ++i) {
      auto n = std::make_unique<core::Node>();
      n->NodeId = NodeIdOf(i);
      n->Ind = i;
      // Runs from 100 to 107, clear of the targets' RTPI values 1 to 8.
      n->RRTPI = 100 + i;
      // The group now owns the node and n is empty, so the returned pointer is used from here on.
      core::Node* node = g->addNode(std::move(n));
      auto t = std::make_unique<core::Target>();
      t->WWN = "iqn.2024-01.io.bench:" + node->NodeId;
      t->RTPI = i + 1;
      t->Fabric = "ISCSI";
      t->Portals = {{"10.0.0.1", 3260}};
      node->addTarget(std::move(t));
      for (int l = 0; l < luns; ++l) {
        auto lun = std::make_unique<core::Lun>();
        lun->Id = l;
        lun->VolumeID = VolId(l);
        lun->TPGName = core::TPGName(i);
        node->addLun(std::move(lun));
      }
    }
    auto ini = std::make_unique<core::Initiator>();
    ini->WWN = "iqn.2024-01.io.client:host1";
    ini->Views = core::LunViews::Empty();
    // The initiator sees LUN l under the same number; entries past the group's LUNs stay as Empty
    // left them.
    for (int l = 0; l < luns; ++l) ini->Views[l] = l;
    g->addInitiator(std::move(ini));
    return g;
  }

  const state::VolumePtrMap& Volumes() const { return vols_; }

 private:
  std::string dir_;
  base::RecordingRunner runner_;
  // Built from runner_, which must therefore be declared first.
  state::testing::FakeBlokk blokk_{runner_};
  state::VolumePtrMap vols_;
};

void BM_ApplyGroup(benchmark::State& bs) {
  core::SetLogLevel(0);
  Env env;
  for (auto _ : bs) {
    bs.PauseTiming();
    auto st = env.NewStarted();
    // The volumes go in, untimed, before the group whose LUNs name them.
    for (const auto& [id, v] : env.Volumes()) st->AddVolume(v);
    auto group = env.Group(kLuns);
    bs.ResumeTiming();
    if (st->AddTargetGroup(std::move(group))) bs.SkipWithError("apply failed");
    bs.PauseTiming();
    base::IgnoreError(st->DeleteTargetGroup(env.Group(kLuns)));  // only the apply is measured
    bs.ResumeTiming();
  }
}
BENCHMARK(BM_ApplyGroup)->Unit(benchmark::kMillisecond);

// Keeps one State across iterations and swings it between 255 and 256 LUNs. Both calls pass the
// full volume map, so the step measured differs from the standing group by one LUN.
void BM_AddLastLun(benchmark::State& bs) {
  core::SetLogLevel(0);
  Env env;
  auto st = env.NewStarted();
  for (const auto& [id, v] : env.Volumes()) st->AddVolume(v);
  if (st->AddTargetGroup(env.Group(kLuns - 1))) bs.SkipWithError("apply failed");
  for (auto _ : bs) {
    bs.PauseTiming();
    auto with = env.Group(kLuns);
    bs.ResumeTiming();
    if (st->SetTargetGroupAndVolumes(std::move(with), env.Volumes())) {
      bs.SkipWithError("apply failed");
    }
    bs.PauseTiming();
    // Back to one LUN less, unmeasured; a failure shows in the next measured apply.
    base::IgnoreError(st->SetTargetGroupAndVolumes(env.Group(kLuns - 1), env.Volumes()));
    bs.ResumeTiming();
  }
}
BENCHMARK(BM_AddLastLun)->Unit(benchmark::kMillisecond);

// Counts the file operations that reach the kernel's tree: each is a round trip to the kernel
// (and to the emulator's file system on a development machine).
class CountingTree : public base::FileTree {
 public:
  explicit CountingTree(base::FileTree& inner) : inner_(inner) {}
  int Open(const std::string& path, Mode mode, int* handle) override {
    // Counted before forwarding, so a failed operation counts too; opening, reading once and
    // closing a file makes three.
    ++ops;
    return inner_.Open(path, mode, handle);
  }
  int ReadAt(int handle, int64_t offset, char* buf, size_t len, size_t* n) override {
    ++ops;
    return inner_.ReadAt(handle, offset, buf, len, n);
  }
  int WriteAt(int handle, int64_t offset, std::string_view data, size_t* n) override {
    ++ops;
    return inner_.WriteAt(handle, offset, data, n);
  }
  int Close(int handle) override {
    ++ops;
    return inner_.Close(handle);
  }
  int Stat(const std::string& path, base::FileStat* st) override {
    ++ops;
    return inner_.Stat(path, st);
  }
  int Lstat(const std::string& path, base::FileStat* st) override {
    ++ops;
    return inner_.Lstat(path, st);
  }
  int ReadDir(const std::string& path, std::vector<base::DirEntry>* entries) override {
    ++ops;
    return inner_.ReadDir(path, entries);
  }
  int ReadLink(const std::string& path, std::string* target) override {
    ++ops;
    return inner_.ReadLink(path, target);
  }
  std::atomic<int64_t> ops{0};

 private:
  // Borrowed, not owned: the wrapped tree must outlive this object.
  base::FileTree& inner_;
};

// The SCST driver and reader over the emulator's model, every file operation counted.
struct CountedScst {
  CountedScst() {
    // The body runs after both members are initialized, so the address of counted is valid. Driver
    // and reader keep that address, so the struct must stay where it was built.
    kernel.driver = std::make_shared<scst::SCST>(scst::Options{.tree = &counted});
    kernel.reader = std::make_shared<scst::Reader>(scst::Options{.tree = &counted}, "io.orvane");
  }
  state::testing::ScstKernel kernel;
  CountingTree counted{kernel.tree};
};

void BM_RestartOverTheSCSTModel(benchmark::State& bs) {
  core::SetLogLevel(0);
  Env env;
  CountedScst scst;
  state::testing::ScstKernel& kernel = scst.kernel;
  CountingTree& counted = scst.counted;
  auto start = [&] {
    auto st = env.New(&kernel);
    // A copy per start, so changes a State makes to its volumes do not carry into the next run.
    for (const auto& [id, v] : env.Volumes()) st->AddVolume(std::make_shared<core::Volume>(*v));
    if (st->AddTargetGroup(env.Group(kLuns)) || st->Start()) bs.SkipWithError("start failed");
    return st;
  };
  start();  // the previous run: the kernel holds the group, the cache names it
  // Drops the operations of the first start, which had to create everything.
  counted.ops = 0;
  for (auto _ : bs) start();
  // kAvgIterations divides the total by the iterations: 3000 operations over 3 starts are shown as
  // 1000.
  bs.counters["file_ops"] = benchmark::Counter(static_cast<double>(counted.ops.load()),
                                               benchmark::Counter::kAvgIterations);
}
BENCHMARK(BM_RestartOverTheSCSTModel)->Unit(benchmark::kMillisecond);

void BM_AddLastLunActiveActiveOverTheSCSTModel(benchmark::State& bs) {
  core::SetLogLevel(0);
  Env env;
  CountedScst scst;
  state::testing::ScstKernel& kernel = scst.kernel;
  CountingTree& counted = scst.counted;
  auto st = env.New(&kernel);
  // The redirect portal and credentials are set before Start, and the group is added to a State
  // already running. The single credential is both the login and the one accepted.
  st->SetRedirectTargetPortal({"10.0.0.1", 3260});
  const core::RedirectChap chap = core::DeriveRedirectChap(1, std::string(32, 'k'));
  if (st->SetRedirectAuth({.Login = chap, .Accepted = {chap}})) bs.SkipWithError("no auth");
  if (st->Start()) bs.SkipWithError("start failed");
  for (const auto& [id, v] : env.Volumes()) st->AddVolume(v);
  if (st->AddTargetGroup(env.Group(kLuns - 1, core::ImplicitAA))) bs.SkipWithError("apply failed");
  counted.ops = 0;
  for (auto _ : bs) {
    if (st->SetTargetGroupAndVolumes(env.Group(kLuns, core::ImplicitAA), env.Volumes())) {
      bs.SkipWithError("apply failed");
    }
    bs.PauseTiming();
    // Saved before the undo and restored after it: if the count stands at 40 and the undo raises
    // it to 75, it goes back to 40.
    const int64_t ops = counted.ops.load();
    base::IgnoreError(
        st->SetTargetGroupAndVolumes(env.Group(kLuns - 1, core::ImplicitAA), env.Volumes()));
    counted.ops = ops;  // only the measured applies count
    bs.ResumeTiming();
  }
  bs.counters["file_ops"] = benchmark::Counter(static_cast<double>(counted.ops.load()),
                                               benchmark::Counter::kAvgIterations);
}
BENCHMARK(BM_AddLastLunActiveActiveOverTheSCSTModel)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
