// One attribute file of the kernel (sysfs, configfs, control group files): whole-file reads and
// single writes from offset 0, through a file tree (the real one unless given). Errors are
// file-operation errors ("read /path: reason") that keep the system's error number (base::ErrnoOf),
// so callers can test for EAGAIN and the exit-code translation applies.
//
//   sysfs::Attribute a{root + "/targets/iscsi/enabled"};
//   if (auto err = a.Write("1")) ...          // opens and closes it for the call
//   a.OpenRO(); auto [v, err] = a.ReadUint64(); ... a.Close();  // kept open: re-read from 0
#pragma once

#include <cstdint>
#include <string>

#include "base/error.h"
#include "base/file_tree.h"

namespace sysfs {

// Read buffer size.
inline constexpr size_t minRead = 512;
// The most the kernel shows of one attribute: a page.
inline constexpr size_t kAttributePage = 4096;

class Attribute {
 public:
  Attribute() = default;
  explicit Attribute(std::string path, base::FileTree* tree = &base::RealFileTree())
      : Path(std::move(path)), tree_(tree) {}
  Attribute(const Attribute&) = delete;
  Attribute& operator=(const Attribute&) = delete;
  Attribute(Attribute&& other) noexcept
      : Path(std::move(other.Path)), Fd(other.Fd), tree_(other.tree_) {
    other.Fd = 0;
  }
  // Closes an open handle.
  ~Attribute();

  std::string Path;
  int Fd = 0;  // the tree's handle; 0 when closed

  // False only when the path does not exist.
  bool Exists() const;
  // Open an existing file, never creating it. A failure leaves the attribute closed.
  base::Error Open();
  base::Error OpenRO();
  base::Error OpenWO();
  // Fd is 0 afterwards, also on failure. Nothing to do when closed.
  base::Error Close();

  // Where a whole-file read ends.
  enum class Until {
    kEmptyRead,  // at a read that returns nothing: any file, read in minRead pieces
    // At a read that does not fill its page: the kernel hands a sysfs attribute over whole in
    // its first read, so this spares the second round trip that would only find the end. Not for
    // files of many records (control group lists, /proc), whose reads may end short of the end.
    kShortRead,
  };
  base::Result<std::string> Read(Until until = Until::kEmptyRead);
  // The text as read, so a trailing line end fails.
  base::Result<int64_t> ReadInt();
  // The text without surrounding white space.
  base::Result<uint64_t> ReadUint64();

  // One write call of the value, without a line end.
  base::Error Write(std::string_view value);
  base::Error WriteInt(int64_t value);
  base::Error WriteUint64(uint64_t value);

 private:
  base::Error OpenMode(base::FileTree::Mode mode);

  base::FileTree* tree_ = &base::RealFileTree();
};

}  // namespace sysfs
