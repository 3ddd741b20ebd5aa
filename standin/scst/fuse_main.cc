// standin-scst: the SCST model served as a file system, so unchanged programs get the kernel's
// errnos from write(), with its control line on <state>/ctl.sock.
//
//   standin-scst --mount DIR --state DIR [--no-pr] [--fc] [--eagain N]
//
// Prints "ready" once mounted (or, without --mount, once the control line is up); SIGTERM
// unmounts it and ends it.
//
// The kernel keeps every name and its attributes (type, mode, size never change while a name
// lives), and listings come with them (readdirplus), so a walk of the tree costs an open and the
// reads of each attribute, nothing per path element. What a change removes is dropped from the
// kernel's cache before the change is answered, so a removal shows at once; missing names are
// never cached, so new ones show at once too. Contents are never cached (direct I/O): a read
// renders the text once per read from its start.
//
// One thread serves the requests: it stays warm, and a walk meets no hand-over between threads.
// Dropping a name waits for the kernel's lookups under way in its directory, which only that
// thread answers, so a write that removed names is answered by a second thread once they are
// dropped. For the same reason no name is dropped once the serving thread may have stopped (see
// main for the order of the end).
#define FUSE_USE_VERSION 312

#include <fcntl.h>
#include <fuse_lowlevel.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/signalfd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <deque>
#include <fstream>
#include <iostream>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "base/mutex.h"
#include "standin/common/control.h"
#include "standin/scst/control.h"
#include "standin/scst/model.h"

namespace {

using standin::scst::Model;

// How long the kernel may keep a name and its attributes: until the name is removed, which
// drops it at once.
constexpr double kCacheSeconds = 24 * 3600;
constexpr uint64_t kGeneration = 1;
// The number a listing gives a name the kernel holds no number for (as the high-level library).
constexpr fuse_ino_t kUnknownIno = 0xffffffff;

// The blkio group of the calling thread, from its cgroup file ("N:blkio:/path").
std::string BlkioGroupOf(pid_t tid) {
  std::ifstream in("/proc/" + std::to_string(tid) + "/cgroup");
  std::string line;
  while (std::getline(in, line)) {
    const size_t a = line.find(':');
    const size_t b = a == std::string::npos ? a : line.find(':', a + 1);
    if (b == std::string::npos) continue;
    const std::string controllers = line.substr(a + 1, b - a - 1);
    if (controllers == "blkio" || controllers.find("blkio,") == 0 ||
        controllers.find(",blkio") != std::string::npos) {
      return line.substr(b + 1);
    }
  }
  return "";
}

std::string Child(const std::string& dir, const char* name) {
  return dir.empty() ? std::string(name) : dir + "/" + name;
}

struct stat ToStat(const base::FileStat& st, fuse_ino_t ino) {
  struct stat out;
  std::memset(&out, 0, sizeof(out));
  out.st_ino = ino;
  switch (st.type) {
    case base::FileType::Directory:
      out.st_mode = S_IFDIR | st.mode;
      out.st_nlink = 2;
      break;
    case base::FileType::Symlink:
      out.st_mode = S_IFLNK | 0777;
      out.st_nlink = 1;
      break;
    default:
      out.st_mode = S_IFREG | st.mode;
      out.st_nlink = 1;
  }
  out.st_size = st.size;
  return out;
}

base::FileStat StatOfType(base::FileType type) {
  switch (type) {
    case base::FileType::Directory:
      return {type, 0755, 4096};
    case base::FileType::Symlink:
      return {type, 0777, 4096};
    default:
      return {type, 0644, 4096};
  }
}

// An open attribute: its text as rendered by the last read from the start.
struct OpenFile {
  base::Mutex mu;
  std::string text ORV_GUARDED_BY(mu);
};

// An open directory: its entries as listed when read from the start.
struct OpenDir {
  base::Mutex mu;
  std::vector<base::DirEntry> entries ORV_GUARDED_BY(mu);
};

// The inode numbers the kernel knows, each standing for a path. A path keeps its number while it
// lives; a removed path's number stays with the kernel until it forgets it, and the path, made
// again, gets a new one.
class Server {
 public:
  explicit Server(Model* model) : model_(model) {
    base::MutexLock lock(mu_);
    inodes_[FUSE_ROOT_ID] = {"", 1};
    by_path_[""] = FUSE_ROOT_ID;
  }

  Model& model() { return *model_; }

  // With nullptr: no name is dropped from then on. Waits for a drop under way, which needs the
  // serving thread to answer the lookups it waits for.
  void SetSession(fuse_session* se) ORV_EXCLUDES(notify_mu_) {
    base::MutexLock lock(notify_mu_);
    se_ = se;
  }

  // The path of a number; false when the kernel names one it was never given.
  bool PathOf(fuse_ino_t ino, std::string* path) ORV_EXCLUDES(mu_) {
    base::MutexLock lock(mu_);
    auto it = inodes_.find(ino);
    if (it == inodes_.end()) return false;
    *path = it->second.path;
    return true;
  }

  // The number of a path the kernel now keeps one more time.
  fuse_ino_t Remember(const std::string& path) ORV_EXCLUDES(mu_) {
    base::MutexLock lock(mu_);
    auto [it, fresh] = by_path_.try_emplace(path, 0);
    if (fresh) {
      it->second = next_ino_++;
      inodes_[it->second] = {path, 0};
    }
    inodes_[it->second].lookups++;
    return it->second;
  }

  // The number of a path, or one that stands for none yet.
  fuse_ino_t Known(const std::string& path) ORV_EXCLUDES(mu_) {
    base::MutexLock lock(mu_);
    auto it = by_path_.find(path);
    return it == by_path_.end() ? kUnknownIno : it->second;
  }

  void Forget(fuse_ino_t ino, uint64_t n) ORV_EXCLUDES(mu_) {
    base::MutexLock lock(mu_);
    auto it = inodes_.find(ino);
    if (it == inodes_.end() || ino == FUSE_ROOT_ID) return;
    it->second.lookups -= std::min(n, it->second.lookups);
    if (it->second.lookups > 0) return;
    auto p = by_path_.find(it->second.path);
    if (p != by_path_.end() && p->second == ino) by_path_.erase(p);
    inodes_.erase(it);
  }

  // Told what a change removed. On the serving thread (a write under way) the drop waits for
  // the notifier, which answers the write after it; elsewhere (the control line, the model's
  // timers) it happens at once.
  void Removed(const std::vector<std::string>& paths) ORV_EXCLUDES(mu_, notify_mu_) {
    if (t_deferred != nullptr) {
      t_deferred->insert(t_deferred->end(), paths.begin(), paths.end());
      return;
    }
    Drop(paths);
  }

  // A write whose answer waits until what it removed has been dropped.
  struct Answer {
    fuse_req_t req;
    int err;
    size_t size;
    std::vector<std::string> removed;
  };
  void Defer(Answer a) ORV_EXCLUDES(queue_mu_) {
    base::MutexLock lock(queue_mu_);
    answers_.push_back(std::move(a));
    queue_cv_.Signal();
  }

  // The notifier's loop; returns once Stop was called and every answer is out. Answers left
  // after the session is let go drop nothing.
  void Notifier() ORV_EXCLUDES(queue_mu_) {
    while (true) {
      Answer a;
      {
        base::MutexLock lock(queue_mu_);
        while (answers_.empty() && !stopping_) queue_cv_.Wait(queue_mu_);
        if (answers_.empty()) return;
        a = std::move(answers_.front());
        answers_.pop_front();
      }
      Drop(a.removed);
      if (a.err != 0) {
        fuse_reply_err(a.req, a.err);
      } else {
        fuse_reply_write(a.req, a.size);
      }
    }
  }
  void Stop() ORV_EXCLUDES(queue_mu_) {
    base::MutexLock lock(queue_mu_);
    stopping_ = true;
    queue_cv_.SignalAll();
  }

  // Open files and directories are kept here: the kernel releases none that is open when the
  // mount ends. The handle is the object's address.
  template <class T>
  uint64_t Keep(std::unique_ptr<T> h) ORV_EXCLUDES(handles_mu_) {
    const uint64_t fh = reinterpret_cast<uint64_t>(h.get());
    base::MutexLock lock(handles_mu_);
    handles_.emplace(fh, std::shared_ptr<void>(std::move(h)));
    return fh;
  }
  void Let(uint64_t fh) ORV_EXCLUDES(handles_mu_) {
    base::MutexLock lock(handles_mu_);
    handles_.erase(fh);
  }

  // Set on the serving thread while a write runs: where its removals go.
  static thread_local std::vector<std::string>* t_deferred;

 private:
  // Drops removed paths from the kernel's cache: the entry in its directory, and with it what
  // the kernel keeps below.
  void Drop(const std::vector<std::string>& paths) ORV_EXCLUDES(mu_, notify_mu_) {
    struct Drop {
      fuse_ino_t parent;
      std::string name;
    };
    std::vector<Drop> drops;
    {
      base::MutexLock lock(mu_);
      for (const auto& path : paths) {
        // The path and everything below it ("path/..." sorts between "path/" and "path0").
        by_path_.erase(path);
        by_path_.erase(by_path_.lower_bound(path + "/"), by_path_.lower_bound(path + "0"));
        const size_t slash = path.rfind('/');
        const std::string parent = slash == std::string::npos ? "" : path.substr(0, slash);
        auto it = by_path_.find(parent);
        if (it == by_path_.end()) continue;  // the kernel knows nothing there
        drops.push_back({it->second, slash == std::string::npos ? path : path.substr(slash + 1)});
      }
    }
    // Outside our locks: the kernel waits for the lookups under way in that directory, which
    // the serving thread answers.
    base::MutexLock lock(notify_mu_);
    if (se_ == nullptr) return;
    for (const auto& d : drops) {
      (void)fuse_lowlevel_notify_inval_entry(se_, d.parent, d.name.c_str(), d.name.size());
    }
  }

  struct Inode {
    std::string path;
    uint64_t lookups = 0;
  };

  Model* const model_;
  base::Mutex mu_;
  std::unordered_map<fuse_ino_t, Inode> inodes_ ORV_GUARDED_BY(mu_);
  std::map<std::string, fuse_ino_t> by_path_ ORV_GUARDED_BY(mu_);  // ordered: subtrees
  fuse_ino_t next_ino_ ORV_GUARDED_BY(mu_) = FUSE_ROOT_ID + 1;
  // Held while notifying, so the session outlives every notification.
  base::Mutex notify_mu_ ORV_ACQUIRED_AFTER(mu_);
  fuse_session* se_ ORV_GUARDED_BY(notify_mu_) = nullptr;
  base::Mutex handles_mu_;
  std::unordered_map<uint64_t, std::shared_ptr<void>> handles_ ORV_GUARDED_BY(handles_mu_);
  // Writes waiting for the notifier: no more than the writers waiting for their answers.
  base::Mutex queue_mu_;
  base::CondVar queue_cv_;
  std::deque<Answer> answers_ ORV_GUARDED_BY(queue_mu_);
  bool stopping_ ORV_GUARDED_BY(queue_mu_) = false;
};

thread_local std::vector<std::string>* Server::t_deferred = nullptr;

// The end of the serving loop: set once, by a stop signal or by the loop's own end, never
// cleared. Its descriptor turns readable when set, to wake a poll.
class EndFlag {
 public:
  EndFlag() : fd_(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}
  ~EndFlag() {
    if (fd_ >= 0) close(fd_);
  }
  EndFlag(const EndFlag&) = delete;
  EndFlag& operator=(const EndFlag&) = delete;

  bool ok() const { return fd_ >= 0; }
  void Set() {
    set_.store(true);
    const uint64_t one = 1;
    // Only the counter's overflow fails, and then it is readable already.
    (void)!write(fd_, &one, sizeof one);
  }
  bool IsSet() const { return set_.load(); }
  int fd() const { return fd_; }

 private:
  const int fd_;
  std::atomic<bool> set_{false};
};

Server* Self(fuse_req_t req) { return static_cast<Server*>(fuse_req_userdata(req)); }

void ReplyEntry(fuse_req_t req, Server* s, const std::string& path, const base::FileStat& st) {
  fuse_entry_param e;
  std::memset(&e, 0, sizeof(e));
  e.ino = s->Remember(path);
  e.generation = kGeneration;
  e.attr = ToStat(st, e.ino);
  e.attr_timeout = kCacheSeconds;
  e.entry_timeout = kCacheSeconds;
  if (fuse_reply_entry(req, &e) != 0) s->Forget(e.ino, 1);  // the caller is gone
}

void Lookup(fuse_req_t req, fuse_ino_t parent, const char* name) {
  Server* s = Self(req);
  std::string dir;
  if (!s->PathOf(parent, &dir)) {
    fuse_reply_err(req, ESTALE);
    return;
  }
  const std::string path = Child(dir, name);
  base::FileStat st;
  // A missing name is not cached: made by a command, it shows at once.
  if (int e = s->model().Lstat(path, &st)) {
    fuse_reply_err(req, e);
    return;
  }
  ReplyEntry(req, s, path, st);
}

void Forget(fuse_req_t req, fuse_ino_t ino, uint64_t nlookup) {
  Self(req)->Forget(ino, nlookup);
  fuse_reply_none(req);
}

void ForgetMulti(fuse_req_t req, size_t count, struct fuse_forget_data* forgets) {
  for (size_t i = 0; i < count; ++i) Self(req)->Forget(forgets[i].ino, forgets[i].nlookup);
  fuse_reply_none(req);
}

// The path of a number the kernel holds; false once a number it should no longer hold is
// answered as stale.
bool PathOf(fuse_req_t req, Server* s, fuse_ino_t ino, std::string* path) {
  if (s->PathOf(ino, path)) return true;
  fuse_reply_err(req, ESTALE);
  return false;
}

// As PathOf, with what the model has there; false once a failure is answered.
bool PathAndStat(fuse_req_t req, Server* s, fuse_ino_t ino, std::string* path, base::FileStat* st) {
  if (!PathOf(req, s, ino, path)) return false;
  if (int e = s->model().Stat(*path, st)) {
    fuse_reply_err(req, e);
    return false;
  }
  return true;
}

void GetAttr(fuse_req_t req, fuse_ino_t ino, struct fuse_file_info*) {
  Server* s = Self(req);
  std::string path;
  if (!PathOf(req, s, ino, &path)) return;
  base::FileStat st;
  if (int e = s->model().Lstat(path, &st)) {
    fuse_reply_err(req, e);
    return;
  }
  struct stat out = ToStat(st, ino);
  fuse_reply_attr(req, &out, kCacheSeconds);
}

// Truncation is taken and does nothing, as sysfs does.
void SetAttr(fuse_req_t req, fuse_ino_t ino, struct stat*, int, struct fuse_file_info* fi) {
  GetAttr(req, ino, fi);
}

void ReadLink(fuse_req_t req, fuse_ino_t ino) {
  Server* s = Self(req);
  std::string rel, to;
  if (!s->PathOf(ino, &rel)) {
    fuse_reply_err(req, ESTALE);
    return;
  }
  if (int e = s->model().ReadLink(rel, &to)) {
    fuse_reply_err(req, e);
    return;
  }
  // Relative, so the link holds wherever the tree is bound.
  std::string full;
  for (char c : rel) {
    if (c == '/') full += "../";
  }
  full += to;
  fuse_reply_readlink(req, full.c_str());
}

void OpenDirectory(fuse_req_t req, fuse_ino_t ino, struct fuse_file_info* fi) {
  Server* s = Self(req);
  std::string path;
  base::FileStat st;
  if (!PathAndStat(req, s, ino, &path, &st)) return;
  if (st.type != base::FileType::Directory) {
    fuse_reply_err(req, ENOTDIR);
    return;
  }
  fi->fh = s->Keep(std::make_unique<OpenDir>());
  if (fuse_reply_open(req, fi) != 0) s->Let(fi->fh);
}

// Entries from offset off on: "." and ".." (offsets 1 and 2), then the listing. With plus, each
// entry comes with its attributes, and the kernel keeps it as if looked up.
int FillDirectory(fuse_req_t req, Server* s, OpenDir* dir, fuse_ino_t ino, const std::string& path,
                  off_t off, bool plus, std::vector<char>* out, size_t* used_out)
    ORV_REQUIRES(dir->mu) {
  if (off == 0) {
    std::vector<base::DirEntry> entries;
    if (int e = s->model().ReadDir(path, &entries)) return e;
    dir->entries = std::move(entries);
  }
  char* const buf = out->data();
  const size_t size = out->size();
  size_t used = 0;
  for (size_t i = static_cast<size_t>(off); i < dir->entries.size() + 2; ++i) {
    const bool dots = i < 2;
    const std::string name = i == 0 ? "." : i == 1 ? ".." : dir->entries[i - 2].name;
    const base::FileStat st =
        StatOfType(dots ? base::FileType::Directory : dir->entries[i - 2].type);
    const off_t next = static_cast<off_t>(i + 1);
    size_t need;
    if (plus && !dots) {
      const std::string child = Child(path, name.c_str());
      // A later request of one listing serves the names its first request read: one removed
      // since then, and dropped from the kernel's cache, would be kept again for a day.
      base::FileStat now;
      if (off != 0 && s->model().Lstat(child, &now) != 0) continue;
      fuse_entry_param e;
      std::memset(&e, 0, sizeof(e));
      e.ino = s->Remember(child);
      e.generation = kGeneration;
      e.attr = ToStat(st, e.ino);
      e.attr_timeout = kCacheSeconds;
      e.entry_timeout = kCacheSeconds;
      need = fuse_add_direntry_plus(req, buf + used, size - used, name.c_str(), &e, next);
      if (need > size - used) {
        s->Forget(e.ino, 1);  // not sent
        break;
      }
    } else if (plus) {
      // The kernel takes nothing from the dots but their names and numbers.
      fuse_entry_param e;
      std::memset(&e, 0, sizeof(e));
      e.attr = ToStat(st, ino);
      need = fuse_add_direntry_plus(req, buf + used, size - used, name.c_str(), &e, next);
      if (need > size - used) break;
    } else {
      // A listing names no number it has not given (an entry numbered 0 would be skipped).
      struct stat attr = ToStat(st, dots ? ino : s->Known(Child(path, name.c_str())));
      need = fuse_add_direntry(req, buf + used, size - used, name.c_str(), &attr, next);
      if (need > size - used) break;
    }
    used += need;
  }
  *used_out = used;
  return 0;
}

void ReadDirectory(fuse_req_t req, fuse_ino_t ino, size_t size, off_t off,
                   struct fuse_file_info* fi, bool plus) {
  Server* s = Self(req);
  auto* dir = reinterpret_cast<OpenDir*>(fi->fh);
  std::string path;
  if (!PathOf(req, s, ino, &path)) return;
  // Answered after the lock is let go: with the answer, the directory may be closed and its
  // handle freed.
  std::vector<char> buf(size);
  size_t used = 0;
  int err = 0;
  {
    base::MutexLock lock(dir->mu);
    err = FillDirectory(req, s, dir, ino, path, off, plus, &buf, &used);
  }
  if (err != 0) {
    fuse_reply_err(req, err);
    return;
  }
  fuse_reply_buf(req, buf.data(), used);
}

void ReadDir(fuse_req_t req, fuse_ino_t ino, size_t size, off_t off, struct fuse_file_info* fi) {
  ReadDirectory(req, ino, size, off, fi, false);
}

void ReadDirPlus(fuse_req_t req, fuse_ino_t ino, size_t size, off_t off,
                 struct fuse_file_info* fi) {
  ReadDirectory(req, ino, size, off, fi, true);
}

void ReleaseDir(fuse_req_t req, fuse_ino_t, struct fuse_file_info* fi) {
  Self(req)->Let(fi->fh);
  fuse_reply_err(req, 0);
}

void Open(fuse_req_t req, fuse_ino_t ino, struct fuse_file_info* fi) {
  Server* s = Self(req);
  std::string path;
  base::FileStat st;
  if (!PathAndStat(req, s, ino, &path, &st)) return;
  if (st.type == base::FileType::Directory) {
    fuse_reply_err(req, EISDIR);
    return;
  }
  // Mounted without the kernel's own checks: a file others may not read (a CHAP user's
  // secret) is root's alone, as in sysfs.
  if ((st.mode & S_IROTH) == 0 && fuse_req_ctx(req)->uid != 0) {
    fuse_reply_err(req, EACCES);
    return;
  }
  fi->direct_io = 1;
  fi->keep_cache = 0;
  fi->fh = s->Keep(std::make_unique<OpenFile>());
  if (fuse_reply_open(req, fi) != 0) s->Let(fi->fh);
}

void Create(fuse_req_t req, fuse_ino_t, const char*, mode_t, struct fuse_file_info*) {
  fuse_reply_err(req, EACCES);
}

void Read(fuse_req_t req, fuse_ino_t ino, size_t size, off_t offset, struct fuse_file_info* fi) {
  Server* s = Self(req);
  auto* file = reinterpret_cast<OpenFile*>(fi->fh);
  std::string path;
  if (!PathOf(req, s, ino, &path)) return;
  // Answered after the lock is let go: with the answer, the file may be closed and its handle
  // freed.
  std::string piece;
  {
    base::MutexLock lock(file->mu);
    if (offset == 0) {
      // Rendered once per read from the start, so the pieces of one read agree.
      std::string text;
      if (int e = s->model().Read(path, &text)) {
        lock.Unlock();
        fuse_reply_err(req, e);
        return;
      }
      file->text = std::move(text);
    }
    const size_t off = static_cast<size_t>(offset);
    if (off < file->text.size()) piece = file->text.substr(off, size);
  }
  fuse_reply_buf(req, piece.data(), piece.size());
}

void Write(fuse_req_t req, fuse_ino_t ino, const char* data, size_t size, off_t offset,
           struct fuse_file_info*) {
  Server* s = Self(req);
  std::string path;
  if (!PathOf(req, s, ino, &path)) return;
  const pid_t tid = fuse_req_ctx(req)->pid;
  standin::scst::Writer w{tid, ""};
  // Only the blkio binding asks who writes; reading its group costs a file per write.
  const size_t slash = path.rfind('/');
  if (path.compare(slash == std::string::npos ? 0 : slash + 1, std::string::npos, "blkio_cgroup") ==
      0) {
    w.blkio_cgroup = BlkioGroupOf(tid);
  }
  std::vector<std::string> removed;
  Server::t_deferred = &removed;
  const int err = s->model().Write(path, std::string_view(data, size), offset, w);
  Server::t_deferred = nullptr;
  // What the write removed leaves the kernel's cache before the answer.
  if (!removed.empty()) {
    s->Defer({req, err, size, std::move(removed)});
  } else if (err != 0) {
    fuse_reply_err(req, err);
  } else {
    fuse_reply_write(req, size);
  }
}

void Release(fuse_req_t req, fuse_ino_t, struct fuse_file_info* fi) {
  Self(req)->Let(fi->fh);
  fuse_reply_err(req, 0);
}

void Init(void*, struct fuse_conn_info* conn) {
  // Every listing brings its entries' attributes.
  if (conn->capable & FUSE_CAP_READDIRPLUS) {
    conn->want |= FUSE_CAP_READDIRPLUS;
    conn->want &= ~FUSE_CAP_READDIRPLUS_AUTO;
  }
  // An open for writing that truncates costs no separate request.
  if (conn->capable & FUSE_CAP_ATOMIC_O_TRUNC) conn->want |= FUSE_CAP_ATOMIC_O_TRUNC;
}

// The serving loop. A kernel target answers a sysfs read on the reader's own CPU; through FUSE each
// request is a hand-over between two threads, and an idle virtual CPU that halts between them
// costs a wake-up worth hundreds of microseconds. So the server stays awake for a short while
// after each request (a reader walking the tree sends its next one within microseconds) and only
// then sleeps in poll. Ends with 0 once `end` is set or the mount ended, or with the failing
// read's error.
int ServeLoop(fuse_session* se, const EndFlag& end) {
  constexpr auto kAwake = std::chrono::microseconds(200);
  const int fd = fuse_session_fd(se);
  const int flags = fcntl(fd, F_GETFL);
  // A blocking read could not be woken for the end.
  if (flags < 0 || fcntl(fd, F_SETFL, flags | O_NONBLOCK) < 0) return errno;
  fuse_buf buf = {};
  int res = 0;
  auto last = std::chrono::steady_clock::now();
  while (!fuse_session_exited(se) && !end.IsSet()) {
    res = fuse_session_receive_buf(se, &buf);
    if (res == -EAGAIN) {
      res = 0;
      if (std::chrono::steady_clock::now() - last < kAwake) {
        sched_yield();
        continue;
      }
      pollfd p[2] = {{fd, POLLIN, 0}, {end.fd(), POLLIN, 0}};
      if (poll(p, 2, -1) < 0 && errno != EINTR) {
        res = -errno;
        break;
      }
      continue;
    }
    if (res == -EINTR) {
      res = 0;
      continue;
    }
    if (res <= 0) break;  // 0: the mount ended
    fuse_session_process_buf(se, &buf);
    last = std::chrono::steady_clock::now();
  }
  free(buf.mem);
  fuse_session_reset(se);
  return res < 0 ? -res : 0;
}

int Usage() {
  std::cerr << "standin-scst: usage: standin-scst --mount DIR --state DIR [--no-pr] [--fc] "
               "[--eagain N]\n";
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  // No thread takes the signals that end the program: they are waited for. Blocked before any
  // thread starts (the model's clock starts its timer thread), since each inherits the mask.
  sigset_t stop;
  sigemptyset(&stop);
  sigaddset(&stop, SIGTERM);
  sigaddset(&stop, SIGINT);
  sigaddset(&stop, SIGHUP);
  pthread_sigmask(SIG_BLOCK, &stop, nullptr);
  std::string mount, state;
  standin::scst::Options options;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if ((a == "--mount" || a == "--state" || a == "--eagain") && i + 1 < argc) {
      const std::string v = argv[++i];
      if (a == "--mount") mount = v;
      if (a == "--state") state = v;
      if (a == "--eagain") {
        if (v.size() != 1 || v[0] < '0' || v[0] > '4') return Usage();
        options.eagain_mgmt = v[0] - '0';
      }
    } else if (a == "--no-pr") {
      options.no_pr = true;
    } else if (a == "--fc") {
      options.fc = true;
    } else {
      return Usage();
    }
  }
  if (state.empty()) return Usage();

  Model model(options);
  // The observer keeps the server: the model's timers may still remove a session while main
  // unwinds.
  auto server = std::make_shared<Server>(&model);
  model.OnRemoved([server](const std::vector<std::string>& paths) { server->Removed(paths); });
  if (!mount.empty()) {
    standin::scst::Knobs k = model.GetKnobs();
    k.require_blkio_writer = true;
    model.SetKnobs(k);
  }

  standin::common::ControlServer control(
      [&](const nlohmann::json& req) { return standin::scst::Control(model, req); });
  if (auto err = control.Start(state + "/ctl.sock")) {
    std::cerr << "standin-scst: " << base::ErrText(err) << "\n";
    return 1;
  }

  int status = 0;
  if (mount.empty()) {
    std::cout << "ready" << std::endl;
    int sig = 0;
    sigwait(&stop, &sig);
  } else {
    struct fuse_lowlevel_ops ops = {};
    ops.init = Init;
    ops.lookup = Lookup;
    ops.forget = Forget;
    ops.forget_multi = ForgetMulti;
    ops.getattr = GetAttr;
    ops.setattr = SetAttr;
    ops.readlink = ReadLink;
    ops.opendir = OpenDirectory;
    ops.readdir = ReadDir;
    ops.readdirplus = ReadDirPlus;
    ops.releasedir = ReleaseDir;
    ops.open = Open;
    ops.create = Create;
    ops.read = Read;
    ops.write = Write;
    ops.release = Release;
    struct fuse_args args = FUSE_ARGS_INIT(0, nullptr);
    fuse_opt_add_arg(&args, "standin-scst");
    fuse_opt_add_arg(&args, "-ofsname=scst_tgt,subtype=standin-scst,allow_other");
    struct fuse_session* se = fuse_session_new(&args, &ops, sizeof(ops), server.get());
    fuse_opt_free_args(&args);
    if (se == nullptr || fuse_session_mount(se, mount.c_str()) != 0) {
      std::cerr << "standin-scst: cannot mount " << mount << "\n";
      if (se != nullptr) fuse_session_destroy(se);
      control.Stop();
      return 1;
    }
    server->SetSession(se);
    EndFlag end;
    const int signals = signalfd(-1, &stop, SFD_CLOEXEC);
    if (!end.ok() || signals < 0) {
      std::cerr << "standin-scst: cannot wait for signals\n";
      status = 1;
    } else {
      // The order of the end. A drop of names waits for the kernel's lookups under way in their
      // directory, and only the serving thread answers them. So the notifications stop first,
      // while the loop still serves (SetSession waits for the drop under way), and only then
      // does the loop end; a write answered after that drops nothing, and nobody is left to
      // wait for. The stopper takes the stop signal; a loop that ended by itself (the mount
      // went away) wakes it through `end`.
      std::thread stopper([&server, &end, signals] {
        pollfd p[2] = {{signals, POLLIN, 0}, {end.fd(), POLLIN, 0}};
        while (poll(p, 2, -1) < 0 && errno == EINTR) {
        }
        // Taken off the queue, so that whoever watches the process sees the stop was received.
        if (p[0].revents & POLLIN) {
          signalfd_siginfo taken;
          (void)!read(signals, &taken, sizeof taken);
        }
        server->SetSession(nullptr);
        end.Set();
      });
      std::thread notifier([server] { server->Notifier(); });
      std::cout << "ready" << std::endl;
      // An end by SIGTERM, SIGINT or SIGHUP: 0, as an unmount.
      const int res = ServeLoop(se, end);
      end.Set();
      stopper.join();
      server->Stop();
      notifier.join();
      status = res == 0 ? 0 : 1;
    }
    if (signals >= 0) close(signals);
    // No notification after this point: the control line and the model's timers may still run.
    server->SetSession(nullptr);
    fuse_session_unmount(se);
    fuse_session_destroy(se);
  }
  control.Stop();
  return status;
}
