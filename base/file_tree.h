// The seam through which kernel-side code reaches file trees (sysfs, configfs, control groups):
// every call answers a system error number (0 for success), so a stand-in kernel can sit behind
// it in tests and give the same answers the kernel would. Production code uses RealFileTree().
//
//   base::FileTree& tree = base::RealFileTree();
//   int h;
//   if (int e = tree.Open(path, base::FileTree::Mode::Write, &h)) return base::PathErr("open",
//   path, e); size_t n; int e = tree.WriteAt(h, 0, "1", &n); tree.Close(h);
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace base {

enum class FileType { Regular, Directory, Symlink, Other };

struct FileStat {
  FileType type = FileType::Other;
  uint32_t mode = 0;  // permission bits
  int64_t size = 0;
};

struct DirEntry {
  std::string name;
  FileType type = FileType::Other;  // of the entry itself, links not followed
};

class FileTree {
 public:
  enum class Mode {
    Read,
    Write,           // an existing file, never created or truncated
    ReadWrite,       // the same, for both
    CreateTruncate,  // for writing; made with mode 0644 when absent, emptied when present
  };

  virtual ~FileTree() = default;

  // Handles are positive; 0 never names an open file.
  virtual int Open(const std::string& path, Mode mode, int* handle) = 0;
  // Up to len bytes from offset; *n == 0 at the end.
  virtual int ReadAt(int handle, int64_t offset, char* buf, size_t len, size_t* n) = 0;
  // One write call; *n is what was taken.
  virtual int WriteAt(int handle, int64_t offset, std::string_view data, size_t* n) = 0;
  // The handle is gone afterwards, also on failure.
  virtual int Close(int handle) = 0;
  virtual int Stat(const std::string& path, FileStat* st) = 0;
  virtual int Lstat(const std::string& path, FileStat* st) = 0;
  // Entries without "." and "..", in name order.
  virtual int ReadDir(const std::string& path, std::vector<DirEntry>* entries) = 0;
  virtual int ReadLink(const std::string& path, std::string* target) = 0;
};

// The file system of the process. Its handles are file descriptors; on a stream (a pipe) the
// offsets are ignored.
FileTree& RealFileTree();

}  // namespace base
