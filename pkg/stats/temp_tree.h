// A directory tree under /tmp that stands in for a kernel tree in the collectors' tests; removed
// with the object.
#pragma once

#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>

namespace stats {

class TempTree {
 public:
  TempTree() {
    char tmpl[] = "/tmp/stats_tree.XXXXXX";
    if (mkdtemp(tmpl) == nullptr) throw std::runtime_error("mkdtemp failed");
    root_ = tmpl;
  }
  ~TempTree() {
    std::error_code ec;
    std::filesystem::remove_all(root_, ec);
  }
  TempTree(const TempTree&) = delete;
  TempTree& operator=(const TempTree&) = delete;

  const std::string& root() const { return root_; }
  // Writes root/rel with its parent directories.
  void Put(const std::string& rel, const std::string& text) const {
    const std::filesystem::path p = root_ + "/" + rel;
    std::filesystem::create_directories(p.parent_path());
    std::ofstream(p) << text;
  }
  void Mkdir(const std::string& rel) const {
    std::filesystem::create_directories(root_ + "/" + rel);
  }
  void Remove(const std::string& rel) const { std::filesystem::remove_all(root_ + "/" + rel); }

 private:
  std::string root_;
};

}  // namespace stats
