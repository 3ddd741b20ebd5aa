// Shows the volume image manager on the stand-in disk-image and cluster tools: a volume created
// with a cluster attribute, described, mounted as a node-local stub, swapped to the real image
// under the same device, grown, throttled, swapped back, revoked and deleted; and the refusals
// (an id that is not one path element, a revoke of a deleted image).
//
//   orvane-demo-volumes --root DIR --blokk BIN --orvane BIN
//
// DIR stands for the node: its mount table, the tools' state and the cluster file system's
// mount point live below it. Needs root (cluster attributes, loop devices).
#include <sys/stat.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>

#include "base/sprintf.h"
#include "pkg/core/errors.h"
#include "pkg/core/log.h"
#include "pkg/volmgr/volmgr.h"
#include "standin/common/rooted_runner.h"

namespace {

namespace fs = std::filesystem;

template <class... A>
void Say(std::string_view fmt, const A&... args) {
  std::printf("%s\n", base::Sprintf(fmt, args...).c_str());
  std::fflush(stdout);
}

int Fail(const std::string& what, const base::Error& err) {
  Say("demo: %s: %v", what, err);
  return 1;
}

// A step the volume manager must refuse, with the exit code the tool would end with.
void Refused(const std::string& what, const base::Error& err) {
  if (!err) {
    Say("%s: accepted, but it should have been refused", what);
  } else {
    Say("%s: refused, as expected (exit code %d): %v", what,
        static_cast<int>(core::Err2ExitCode(err)), err);
  }
}

std::string Throttle(const std::string& dir) {
  std::string out;
  for (const char* f : {"read_bps", "write_bps", "read_iops", "write_iops"}) {
    std::ifstream in(dir + "/blkio.throttle." + f + "_device");
    std::string line;
    std::getline(in, line);
    out += base::Sprintf("\n  %s: %s", f, line);
  }
  return out;
}

int Demo(volmgr::VolumeMgr& vm, const std::string& root) {
  auto [vol, err] = vm.Create("db", 32 << 20, "tier=gold");
  if (err) return Fail("create", err);
  Say("created volume %s (serial %s)", vol.VolumeID, vol.Serial);
  // Whatever happens below, the volume's device goes again.
  struct Unmount {
    volmgr::VolumeMgr& vm;
    core::Volume v;
    ~Unmount() { base::IgnoreError(vm.Umount(v)); }  // demo end: nothing left to report to
  } unmount{vm, vol};

  auto [st, serr] = vm.Stat(vol.VolumeID);
  if (serr) return Fail("stat", serr);
  auto [attrs, aerr] = vm.GetVolumeAttrs(vol);
  if (aerr) return Fail("attributes", aerr);
  std::string listed;
  for (const auto& [k, v] : attrs) listed += (listed.empty() ? "" : ", ") + k + "=" + v;
  Say("volume %s: %d bytes, %d in use; cluster attributes %s", st.Name, st.Size, st.UsedSpace,
      listed);

  if (auto e = vm.Mount(vol, /*stub=*/true)) return Fail("mount stub", e);
  auto [n1, nerr] = vm.GetDevNumber(vol);
  if (nerr) return Fail("device number", nerr);
  Say("mounted a node-local stub on %s (%d:%d)", vol.Dev, n1.major, n1.minor);

  vol.Size = 64 << 20;
  if (auto e = vm.Replace(vol, /*stub=*/false)) return Fail("swap to real", e);
  auto [n2, n2err] = vm.GetDevNumber(vol);
  if (n2err) return Fail("device number", n2err);
  Say("swapped the real image under %s (%d:%d), grown first to %d bytes", vol.Dev, n2.major,
      n2.minor, vm.ReadVolumeSize(vol, false).value);

  vol.Limits = {.ReadBPS = 1 << 20, .WriteBPS = 1 << 19, .ReadIOPS = 100, .WriteIOPS = 50};
  if (auto e = vm.SetLimits(vol)) return Fail("limits", e);
  Say("limits written to the block-I/O control group (device major:minor, limit):%s",
      Throttle(root + "/cgroup"));

  if (auto e = vm.Replace(vol, /*stub=*/true)) return Fail("swap to stub", e);
  Say("swapped a fresh stub back under %s", vol.Dev);
  Refused("delete it while it is mounted", vm.Delete(vol));
  if (auto e = vm.Umount(vol)) return Fail("umount", e);

  if (auto e = vm.RevokeVolume(vol)) return Fail("revoke", e);
  Say("revoked the image through the cluster tool: whoever still has it open can no longer write");
  if (auto e = vm.Delete(vol)) return Fail("delete", e);
  Say("deleted the volume");
  Refused("revoke its image again", vm.RevokeVolume(vol));
  Refused("stat of the volume id \"..\"", vm.Stat("..").err);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  std::map<std::string, std::string> opts;
  for (int i = 1; i + 1 < argc; i += 2) opts[argv[i]] = argv[i + 1];
  if (!opts.count("--root") || !opts.count("--blokk") || !opts.count("--orvane")) {
    std::fprintf(stderr, "usage: orvane-demo-volumes --root DIR --blokk BIN --orvane BIN\n");
    return 2;
  }
  const std::string root = opts["--root"];
  fs::create_directories(root + "/proc");
  fs::create_directories(root + "/mnt/vols");
  fs::create_directories(root + "/cgroup");
  fs::create_directories(root + "/var/lib/orvane-standin");
  std::ofstream(root + "/proc/mounts") << "orvane://c1 " << root << "/mnt tmpfs rw 0 0\n";
  std::ofstream(root + "/var/lib/orvane-standin/node.json")
      << R"({"name":"n1","run":"demo-)" << ::getpid() << R"("})";
  for (const char* f : {"read_bps", "write_bps", "read_iops", "write_iops"}) {
    std::ofstream(root + "/cgroup/blkio.throttle." + f + "_device");
  }
  // The log goes to a file the demo shows afterwards, beside the refusals it asked for.
  if (auto err = core::SetLogFile(root + "/orvane-demo-volumes.log")) return Fail("log", err);
  core::Log().SetLevel(base::Level::kInfo);
  standin::common::RootedRunner runner(
      root, {{"/usr/sbin/blokk", opts["--blokk"]}, {"/usr/bin/orvane", opts["--orvane"]}});
  auto [vm, err] = volmgr::NewVolumeMgr({.ClusterName = "c1", .RootDirRelative = "vols"},
                                        {.runner = &runner,
                                         .mounts_file = root + "/proc/mounts",
                                         .cgroup_dir = root + "/cgroup",
                                         .stub_dir = root + "/stubs"});
  if (err) return Fail("volume manager", err);
  int status = Demo(*vm, root);
  std::error_code ec;
  fs::remove_all("/dev/orvane-standin/demo-" + std::to_string(::getpid()), ec);
  fs::remove("/dev/orvane-standin", ec);
  return status;
}
