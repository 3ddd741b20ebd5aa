// standin-fsclient: the cluster file system's client on one node, as far as the system sees it:
// it keeps every key listed in the node's ".orvane.info/ha_keys" alive in the store.
//
//   standin-fsclient [--standin-root R] --cluster C [--period-ms N]
//
// A key that appears is put with its time to live and the host id as value; a listed key is
// renewed every period (put again when the store lost it); a key that leaves the file (or the
// whole file) is deleted. SIGTERM ends the client without deleting anything, so the keys expire.
#include <signal.h>
#include <sys/file.h>
#include <time.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <iostream>
#include <map>
#include <string>

#include "base/context.h"
#include "base/sprintf.h"
#include "dwex_io/dwexerr/dwexerr.h"
#include "dwex_io/types/types.h"
#include "kvstore/kvstore.h"
#include "pkg/core/engine.h"
#include "standin/clusterfs/ha_keys.h"
#include "standin/common/paths.h"
#include "standin/common/state.h"
#include "standin/dwex/dwex_standin.h"

namespace {

using standin::clusterfs::HaKeys;

template <class... A>
void Log(std::string_view fmt, const A&... args) {
  std::string line = "standin-fsclient: " + base::Sprintf(fmt, args...) + "\n";
  std::fputs(line.c_str(), stderr);
  std::fflush(stderr);
}

int Usage(const std::string& what) {
  Log("%s", what);
  std::fputs("usage: standin-fsclient [--standin-root R] --cluster C [--period-ms N]\n", stderr);
  return 2;
}

class Client {
 public:
  Client(core::Engine& eng, std::string root, std::string cluster)
      : eng_(eng), root_(std::move(root)), cluster_(std::move(cluster)) {}

  // One period: reads the file and brings the store in line with it.
  HaKeys Tick() {
    HaKeys want = ReadFile();
    for (const auto& line : want.malformed) Log("skipping malformed line %q", line);
    for (auto it = kept_.begin(); it != kept_.end();) {
      if (want.ttl_s.count(it->first)) {
        ++it;
        continue;
      }
      if (Delete(it->first)) {
        it = kept_.erase(it);
      } else {
        ++it;  // tried again next period
      }
    }
    for (const auto& [key, ttl] : want.ttl_s) {
      auto it = kept_.find(key);
      if (it != kept_.end() && it->second == ttl) {
        Renew(key, ttl);
      } else if (Put(key, ttl)) {
        kept_[key] = ttl;
      }
    }
    return want;
  }

 private:
  HaKeys ReadFile() {
    auto [mount, merr] =
        standin::common::ClusterMount(standin::common::Rooted(root_, "/proc/mounts"), cluster_);
    if (merr || mount.empty()) {
      if (!warned_) Log("cluster %s is not mounted (%v)", cluster_, merr);
      warned_ = true;
      return {};
    }
    warned_ = false;
    const std::string path = mount + "/.orvane.info/ha_keys";
    auto [f, err] =
        standin::common::LockedFile::Open(path, standin::common::LockedFile::Lock::kShared, false);
    if (err) {
      if (base::ErrnoOf(err) != ENOENT) Log("%v", err);
      return {};
    }
    auto [text, rerr] = f->ReadAll();
    if (rerr) {
      Log("%v", rerr);
      return {};
    }
    return standin::clusterfs::ParseHaKeys(text);
  }

  base::ContextWithCancel OpContext() {
    return base::WithTimeout(base::Background(), std::chrono::seconds(5));
  }

  bool Put(const std::string& key, int64_t ttl) {
    auto [ctx, cancel] = OpContext();
    auto r = eng_.GetClient()->Put(ctx, key, eng_.GetNodeId(),
                                   {kvstore::WithTTL(std::chrono::seconds(ttl))});
    cancel();
    if (r.err) {
      Log("put %s ttl=%d: %v", key, ttl, r.err);
      return false;
    }
    Log("put %s ttl=%d", key, ttl);
    return true;
  }

  void Renew(const std::string& key, int64_t ttl) {
    auto [ctx, cancel] = OpContext();
    auto r = eng_.GetClient()->KeepAlive(ctx, key);
    cancel();
    if (!r.err) return;
    if (dwex_io::dwexerr::IsCode(r.err, dwex_io::dwexerr::ErrNotFound)) {
      Log("keep-alive %s: not found, putting it again", key);
      Put(key, ttl);
      return;
    }
    Log("keep-alive %s: %v", key, r.err);
  }

  bool Delete(const std::string& key) {
    auto [ctx, cancel] = OpContext();
    auto r = eng_.GetClient()->Delete(ctx, key);
    cancel();
    if (r.err && !dwex_io::dwexerr::IsCode(r.err, dwex_io::dwexerr::ErrNotFound)) {
      Log("delete %s: %v", key, r.err);
      return false;
    }
    Log("delete %s", key);
    return true;
  }

  core::Engine& eng_;
  const std::string root_;
  const std::string cluster_;
  std::map<std::string, int64_t> kept_;
  bool warned_ = false;
};

// Waits up to d for SIGTERM or SIGINT; true when one came.
bool WaitForStop(const sigset_t& set, std::chrono::milliseconds d) {
  timespec ts{static_cast<time_t>(d.count() / 1000), static_cast<long>(d.count() % 1000) * 1000000};
  int sig = ::sigtimedwait(&set, nullptr, &ts);
  return sig == SIGTERM || sig == SIGINT;
}

}  // namespace

int main(int argc, char** argv) {
  auto [parsed, perr] = standin::common::ParseToolArgs(argc, argv);
  if (perr) return Usage(base::ErrText(perr));
  std::string cluster;
  int64_t period_ms = 0;
  const auto& a = parsed.args;
  for (size_t i = 0; i < a.size(); i++) {
    if (a[i] == "--cluster" && i + 1 < a.size()) {
      cluster = a[++i];
    } else if (a[i] == "--period-ms" && i + 1 < a.size() && !a[i + 1].empty() &&
               a[i + 1].size() < 9 &&
               a[i + 1].find_first_not_of("0123456789") == std::string::npos) {
      period_ms = std::stoll(a[++i]);
    } else {
      return Usage(base::Sprintf("bad argument %q", a[i]));
    }
  }
  if (cluster.empty()) return Usage("--cluster is required");

  // Before any thread starts, so every thread of the process leaves these to sigtimedwait.
  sigset_t stop;
  sigemptyset(&stop);
  sigaddset(&stop, SIGTERM);
  sigaddset(&stop, SIGINT);
  pthread_sigmask(SIG_BLOCK, &stop, nullptr);

  const std::string root = parsed.root;
  const std::string clusters_dir = standin::common::Rooted(root, "/etc/orvane/clusters");
  const std::string host_id_file = standin::common::Rooted(root, dwex_io::types::kHostIdFile);
  if (!root.empty()) {
    dwex_standin_set_config_root(clusters_dir.c_str());
    dwex_standin_set_host_id_file(host_id_file.c_str());
  }
  dwex_io::types::NodeId id;
  if (!id.LoadHostId(host_id_file)) {
    Log("cannot load the host id from %s", host_id_file);
    return 1;
  }
  core::Config config;
  config.ClusterName = cluster;
  core::Engine eng(id, config);
  while (auto err = eng.Start()) {
    Log("cannot reach cluster %s: %v", cluster, err);
    if (WaitForStop(stop, std::chrono::seconds(1))) return 0;
  }
  Log("started for cluster %s as %s", cluster, eng.GetNodeId());

  Client client(eng, root, cluster);
  while (true) {
    HaKeys keys = client.Tick();
    auto period = period_ms > 0 ? std::chrono::milliseconds(period_ms)
                                : standin::clusterfs::RenewalPeriod(keys);
    if (WaitForStop(stop, period)) break;
  }
  Log("stopping; the keys are left to expire");
  eng.Stop();
  return 0;
}
