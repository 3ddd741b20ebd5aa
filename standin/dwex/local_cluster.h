// An in-process metadata service that the stand-in storage library in this process talks to:
// Start() also writes the cluster's server list under a temporary configuration root and points
// the library at it. For integration tests of everything that opens a cluster connection.
#pragma once

#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>

#include "base/error.h"
#include "standin/dwex/dwex_standin.h"
#include "standin/mds/cluster.h"

namespace standin {

class LocalCluster : public mds::MdsCluster {
 public:
  // tag names the configuration root; blocking watches end after 100 ms unless the options say
  // otherwise, so tests stay quick.
  explicit LocalCluster(const std::string& tag, mds::ClusterOptions options = {})
      : MdsCluster(WithShortWatches(std::move(options))),
        root_(std::filesystem::temp_directory_path() /
              (tag + "-" + std::to_string(getpid()) + "-" + std::to_string(++count_))) {}

  ~LocalCluster() {
    Stop();
    dwex_standin_set_config_root(nullptr);
    std::error_code ec;
    std::filesystem::remove_all(root_, ec);
  }

  base::Error Start() {
    if (auto err = MdsCluster::Start()) return err;
    std::filesystem::path dir = root_ / cluster_name();
    std::filesystem::remove_all(root_);
    std::filesystem::create_directories(dir);
    std::ofstream list(dir / "mds.list");
    for (const auto& addr : Addresses()) list << addr << "\n";
    list.close();
    dwex_standin_set_config_root(root_.c_str());
    return nullptr;
  }

  // The configuration root: "<root>/<cluster>/mds.list"; tests may keep their own files there.
  const std::filesystem::path& root() const { return root_; }

 private:
  static mds::ClusterOptions WithShortWatches(mds::ClusterOptions o) {
    if (o.settings.watch_wait == mds::Settings{}.watch_wait) {
      o.settings.watch_wait = std::chrono::milliseconds(100);
    }
    return o;
  }

  static inline int count_ = 0;
  std::filesystem::path root_;
};

}  // namespace standin
