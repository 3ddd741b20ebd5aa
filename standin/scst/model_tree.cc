/*
 * Presents a Model as a file tree with absolute paths and open handles, and adds a small blkio
 * directory whose "tasks" file lets a thread join the group. Locate decides which of these a path
 * belongs to and gives the path relative to it. Open stores that in a Handle, which ReadAt and
 * WriteAt later look up by number. The mutex guards the handle table only: model calls run without
 * it, on a copy of the handle. Failures are returned as positive errno values.
 */
#include "standin/scst/model_tree.h"

#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace standin::scst {

namespace {

// The kernel's id of the calling thread, not of the process; this is the number a cgroup-v1 tasks
// file works with.
int64_t ThreadId() { return static_cast<int64_t>(::syscall(SYS_gettid)); }

// True if path is dir itself, with rel empty, or lies below it, with rel as the rest after the
// slash. On false rel is left alone. dir must not end in a slash: with "/x/" the path "/x/a" would
// not match.
bool Under(const std::string& path, const std::string& dir, std::string* rel) {
  if (path == dir) {
    rel->clear();
    return true;
  }
  // The slash check keeps "/a/bc" from counting as below "/a/b". The size comparison comes first
  // so that the index is in range.
  if (path.size() > dir.size() && path.compare(0, dir.size(), dir) == 0 &&
      path[dir.size()] == '/') {
    *rel = path.substr(dir.size() + 1);
    return true;
  }
  return false;
}

}  // namespace

ModelTree::ModelTree(Model& model, std::string root, std::string blkio_dir)
    : model_(model), root_(std::move(root)), blkio_dir_(std::move(blkio_dir)) {}

// The model's root is tried first and wins if the two directories overlap. Below the blkio
// directory only "tasks" exists; any other name there is Nowhere.
ModelTree::Where ModelTree::Locate(const std::string& path, std::string* rel) const {
  if (Under(path, root_, rel)) return Where::Model;
  std::string in_group;
  if (Under(path, blkio_dir_, &in_group)) {
    if (in_group.empty()) return Where::BlkioDir;
    if (in_group == "tasks") return Where::BlkioTasks;
  }
  return Where::Nowhere;
}

// Opens only what exists. CreateTruncate on a missing path gives EACCES instead of ENOENT, because
// the caller asked for a file to be made. *handle is set on success only.
int ModelTree::Open(const std::string& path, Mode mode, int* handle) {
  Handle h;
  h.where = Locate(path, &h.rel);
  base::FileStat st;
  switch (h.where) {
    case Where::Nowhere:
      return mode == Mode::CreateTruncate ? EACCES : ENOENT;
    case Where::BlkioDir:
      if (mode != Mode::Read) return EISDIR;
      break;
    case Where::BlkioTasks:
      break;
    case Where::Model:
      // The kernel's trees make no files on request; truncation means nothing to an attribute.
      if (int e = model_.Stat(h.rel, &st)) return mode == Mode::CreateTruncate ? EACCES : e;
      if (st.type == base::FileType::Directory && mode != Mode::Read) return EISDIR;
      break;
  }
  // CreateTruncate gives a handle that can write but not read.
  h.can_read = mode == Mode::Read || mode == Mode::ReadWrite;
  h.can_write = mode != Mode::Read;
  base::MutexLock lock(mu_);
  *handle = next_++;
  handles_.emplace(*handle, std::move(h));
  return 0;
}

int ModelTree::ReadAt(int handle, int64_t offset, char* buf, size_t len, size_t* n) {
  Handle h;
  {
    // The handle is copied so that the lock is free during the model call; a slow read then does
    // not hold up other handles.
    base::MutexLock lock(mu_);
    auto it = handles_.find(handle);
    if (it == handles_.end()) return EBADF;
    h = it->second;
  }
  if (!h.can_read) return EBADF;
  if (h.where == Where::BlkioDir) return EISDIR;
  // The text is rendered once per read from offset 0, so pieces of one read agree.
  if (offset == 0 && h.where == Where::Model) {
    if (int e = model_.Read(h.rel, &h.text)) return e;
    base::MutexLock lock(mu_);
    // Another thread may have closed the handle while the model was read, so it is looked up again
    // before the text is stored.
    auto it = handles_.find(handle);
    if (it == handles_.end()) return EBADF;
    it->second.text = h.text;
  }
  // Later offsets use the stored text. With "active\n", 7 bytes, a read at offset 4 with room for
  // 100 returns 3 bytes, and one at offset 7 returns 0, the end.
  const size_t off = static_cast<size_t>(offset);
  *n = off >= h.text.size() ? 0 : std::min(len, h.text.size() - off);
  if (*n > 0) std::memcpy(buf, h.text.data() + off, *n);
  return 0;
}

int ModelTree::WriteAt(int handle, int64_t offset, std::string_view data, size_t* n) {
  Handle h;
  {
    base::MutexLock lock(mu_);
    auto it = handles_.find(handle);
    if (it == handles_.end()) return EBADF;
    h = it->second;
  }
  if (!h.can_write) return EBADF;
  // Taken from the thread that calls WriteAt, so the call must run on the thread that is to count
  // as the writer.
  const int64_t tid = ThreadId();
  if (h.where == Where::BlkioTasks) {
    // "0" is the writer itself, as in the kernel's cgroup-v1 tasks file.
    if (data != "0" && data != "0\n" && data != std::to_string(tid)) return EINVAL;
    model_.JoinBlkio(tid);
    *n = data.size();
    return 0;
  }
  if (h.where != Where::Model) return EISDIR;
  // The offset is passed on for the model to judge. The writer carries the group its thread has
  // joined through "tasks". A write is taken whole or fails, so *n is never a partial count.
  if (int e = model_.Write(h.rel, data, offset, Writer{tid, model_.BlkioGroupOf(tid)})) return e;
  *n = data.size();
  return 0;
}

int ModelTree::Close(int handle) {
  base::MutexLock lock(mu_);
  // Erasing tells whether the handle existed, so a second close gives EBADF.
  return handles_.erase(handle) == 1 ? 0 : EBADF;
}

int ModelTree::Stat(const std::string& path, base::FileStat* st) {
  std::string rel;
  switch (Locate(path, &rel)) {
    case Where::Model:
      return model_.Stat(rel, st);
    case Where::BlkioDir:
      *st = base::FileStat{base::FileType::Directory, 0755, 0};
      return 0;
    case Where::BlkioTasks:
      *st = base::FileStat{base::FileType::Regular, 0644, 0};
      return 0;
    case Where::Nowhere:
      break;
  }
  return ENOENT;
}

int ModelTree::Lstat(const std::string& path, base::FileStat* st) {
  std::string rel;
  // Only the model has links; elsewhere Lstat and Stat agree.
  if (Locate(path, &rel) == Where::Model) return model_.Lstat(rel, st);
  return Stat(path, st);
}

int ModelTree::ReadDir(const std::string& path, std::vector<base::DirEntry>* entries) {
  std::string rel;
  switch (Locate(path, &rel)) {
    case Where::Model:
      return model_.ReadDir(rel, entries);
    case Where::BlkioDir:
      *entries = {base::DirEntry{"tasks", base::FileType::Regular}};
      return 0;
    case Where::BlkioTasks:
      return ENOTDIR;
    case Where::Nowhere:
      break;
  }
  return ENOENT;
}

int ModelTree::ReadLink(const std::string& path, std::string* target) {
  std::string rel;
  if (Locate(path, &rel) != Where::Model) return ENOENT;
  std::string in_model;
  if (int e = model_.ReadLink(rel, &in_model)) return e;
  *target = root_ + "/" + in_model;
  return 0;
}

// Counts handles not yet closed, which lets a test find leaked ones.
size_t ModelTree::OpenHandles() const {
  base::MutexLock lock(mu_);
  return handles_.size();
}

}  // namespace standin::scst
