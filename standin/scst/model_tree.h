// The SCST model behind the file-tree seam, for unit tests of the kernel-side code: paths under
// the SCST root go to the model, the blkio group directory's "tasks" file puts the writing
// thread into the group (as the kernel's does), and every other path does not exist.
//
//   standin::scst::Model kernel;
//   standin::scst::ModelTree tree(kernel);
//   scst::SCST driver({.tree = &tree});
#pragma once

#include <map>
#include <optional>
#include <string>

#include "base/file_tree.h"
#include "base/mutex.h"
#include "standin/scst/model.h"

namespace standin::scst {

inline constexpr char kDefaultRoot[] = "/sys/kernel/scst_tgt";
inline constexpr char kDefaultBlkioDir[] = "/sys/fs/cgroup/blkio/orvane-target";

class ModelTree final : public base::FileTree {
 public:
  explicit ModelTree(Model& model, std::string root = kDefaultRoot,
                     std::string blkio_dir = kDefaultBlkioDir);

  int Open(const std::string& path, Mode mode, int* handle) override;
  int ReadAt(int handle, int64_t offset, char* buf, size_t len, size_t* n) override;
  int WriteAt(int handle, int64_t offset, std::string_view data, size_t* n) override;
  int Close(int handle) override;
  int Stat(const std::string& path, base::FileStat* st) override;
  int Lstat(const std::string& path, base::FileStat* st) override;
  int ReadDir(const std::string& path, std::vector<base::DirEntry>* entries) override;
  int ReadLink(const std::string& path, std::string* target) override;

  // Handles not yet closed.
  size_t OpenHandles() const;

 private:
  enum class Where { Model, BlkioDir, BlkioTasks, Nowhere };
  Where Locate(const std::string& path, std::string* rel) const;

  struct Handle {
    Where where = Where::Nowhere;
    std::string rel;
    bool can_read = false;
    bool can_write = false;
    std::string text;  // rendered at each read from offset 0
  };

  Model& model_;
  const std::string root_;
  const std::string blkio_dir_;
  mutable base::Mutex mu_;
  std::map<int, Handle> handles_ ORV_GUARDED_BY(mu_);
  int next_ ORV_GUARDED_BY(mu_) = 1;
};

}  // namespace standin::scst
