// The disk-image tool for tests and benchmarks of the monitor's state: its mounts are kept in
// memory by the default answer of a recording runner.
#pragma once

#include <functional>
#include <map>
#include <string>

#include "base/mutex.h"
#include "base/path.h"
#include "base/recording_runner.h"

namespace state::testing {

inline constexpr char kBlokk[] = "/usr/sbin/blokk";

// The disk-image tool's mounts, in memory: "list" shows them, "mount" and "umount" change them.
// Every image is mounted on /dev/null (a device that exists, so the limits find its numbers)
// unless a volume is given another device.
class FakeBlokk {
 public:
  explicit FakeBlokk(base::RecordingRunner& runner) {
    runner.SetDefault([this](const base::Argv& argv) { return Answer(argv); });
  }

  std::map<std::string, std::string> Mounted() const {
    base::MutexLock lock(mu_);
    return mounted_;
  }
  // Called before every image swap ("replace"), e.g. to note where it falls among other calls.
  void OnSwap(std::function<void(const base::Argv&)> fn) {
    base::MutexLock lock(mu_);
    on_swap_ = std::move(fn);
  }
  void SetDevice(const std::string& image, const std::string& dev) {
    base::MutexLock lock(mu_);
    devices_[image] = dev;
  }

 private:
  base::FakeReply Answer(const base::Argv& argv) {
    base::MutexLock lock(mu_);
    if (on_swap_ && argv.size() > 1 && argv[1] == "replace") on_swap_(argv);
    if (argv.size() < 2 || argv[0] != kBlokk) return {};
    if (argv[1] == "list") {
      std::string out;
      for (const auto& [image, dev] : mounted_) out += dev + " " + image + "\n";
      return {.out = out};
    }
    if (argv[1] == "mount" && argv.size() == 3) {
      const std::string image = base::Dir(argv[2]) + "/blokk";
      const std::string dev = devices_.count(image) ? devices_[image] : "null";
      mounted_[image] = dev;
      return {.out = "Mounting " + image + "\nAdding delta dev=/dev/" + dev + " img=" + image +
                     " (rw)\n"};
    }
    if (argv[1] == "replace") {
      std::string current, next;
      for (size_t i = 2; i + 1 < argv.size(); ++i) {
        if (argv[i] == "-o") current = argv[i + 1];
        if (argv[i] == "-i") next = argv[i + 1];
      }
      auto it = mounted_.find(current);
      if (it == mounted_.end()) return {.err_text = "not mounted\n", .exit = 1};
      mounted_[next] = it->second;
      mounted_.erase(current);
      return {};
    }
    if (argv[1] == "umount" && argv.size() == 3) {
      mounted_.erase(base::Dir(argv[2]) + "/blokk");
      return {};
    }
    return {};
  }

  mutable base::Mutex mu_;
  std::map<std::string, std::string> mounted_ ORV_GUARDED_BY(mu_);  // image -> device name
  std::map<std::string, std::string> devices_ ORV_GUARDED_BY(mu_);
  std::function<void(const base::Argv&)> on_swap_ ORV_GUARDED_BY(mu_);
};

}  // namespace state::testing
