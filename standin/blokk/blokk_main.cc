// blokk: the node's disk-image tool. Raw sparse images with an XML descriptor beside them,
// attached to loop devices (or, without loop devices, to block nodes that only stand for them).
//
//   blokk init -f expanded -s SECTORS -t none IMAGE
//   blokk list
//   blokk mount DESCRIPTOR
//   blokk umount DESCRIPTOR
//   blokk replace --read-write -d DEV -o CURRENT -i NEW -f FORMAT
//   blokk grow -s SECTORS DESCRIPTOR
//
// Each node keeps its own registry of what it attached (devices/ and images/ in its state
// directory); "list" shows only that. Every attach is also noted in the shared "loops" file, so a
// teardown can find loops whose node is gone.
#include <fcntl.h>
#include <linux/loop.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <map>
#include <optional>
#include <pugixml.hpp>
#include <string>
#include <thread>
#include <vector>

#include "base/error.h"
#include "base/path.h"
#include "base/sprintf.h"
#include "standin/blokk/registry.h"
#include "standin/common/state.h"
#include "standin/common/tool.h"

namespace {

using standin::common::Tool;

constexpr const char* kFormat = "expanded";
constexpr const char* kDescriptorName = "DiskDescriptor.xml";
constexpr const char* kLoopControl = "/dev/loop-control";
constexpr unsigned kNodeMajor = 240;
constexpr const char* kAttrPrefix = "trusted.orvane.";

// A refusal: exit status 1 and one line on standard error.
struct Refused {
  std::string what;
};

bool HasBlank(const std::string& s) {
  for (char c : s) {
    if (c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f') return true;
  }
  return false;
}

std::string Absolute(const std::string& path) {
  if (HasBlank(path)) throw Refused{base::Sprintf("path %q holds white space", path)};
  if (!path.empty() && path[0] == '/') return base::CleanPath(path);
  char cwd[PATH_MAX];
  if (!::getcwd(cwd, sizeof cwd))
    throw Refused{"getcwd: " + base::ErrText(base::ErrnoError(errno))};
  return base::CleanPath(std::string(cwd) + "/" + path);
}

bool Exists(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0;
}

int64_t ParseSectors(const std::string& text) {
  if (text.empty() || text.size() > 18 ||
      text.find_first_not_of("0123456789") != std::string::npos) {
    throw Refused{base::Sprintf("bad size %q", text)};
  }
  int64_t n = std::stoll(text);
  if (n < 1) throw Refused{base::Sprintf("bad size %q", text)};
  return n;
}

// The descriptor holds no absolute path: its image is its own directory joined with <Image>.
std::string RenderDescriptor(int64_t sectors, const std::string& image_name) {
  return base::Sprintf(
      "<StandinDisk><Disk_Parameters><Disk_size>%d</Disk_size><Cylinders>%d</Cylinders>"
      "<Heads>16</Heads><Sectors>63</Sectors><Padding>0</Padding></Disk_Parameters>"
      "<Image>%s</Image><Format>%s</Format></StandinDisk>",
      sectors, sectors / 1008, image_name, kFormat);
}

void WriteDescriptor(const std::string& dir, int64_t sectors, const std::string& image_name) {
  const std::string path = dir + "/" + kDescriptorName;
  std::string tmp = path + ".XXXXXX";
  int fd = ::mkstemp(tmp.data());
  if (fd < 0) throw Refused{base::ErrText(base::PathErr("create", tmp, errno))};
  const std::string text = RenderDescriptor(sectors, image_name);
  bool ok = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
  int e = errno;
  ok = ::fchmod(fd, 0644) == 0 && ok;
  ::close(fd);
  if (!ok || ::rename(tmp.c_str(), path.c_str()) != 0) {
    if (ok) e = errno;
    ::unlink(tmp.c_str());
    throw Refused{base::ErrText(base::PathErr("write", path, e))};
  }
}

struct Descriptor {
  std::string path;   // cleaned, absolute
  std::string image;  // its directory joined with <Image>
  int64_t sectors = 0;
  std::string format;
};

Descriptor ReadDescriptor(const std::string& arg) {
  Descriptor d;
  d.path = Absolute(arg);
  pugi::xml_document doc;
  auto res = doc.load_file(d.path.c_str());
  if (!res) throw Refused{base::Sprintf("descriptor %s unreadable: %s", d.path, res.description())};
  auto root = doc.document_element();
  std::string image = root.child("Image").text().as_string();
  std::string size = root.child("Disk_Parameters").child("Disk_size").text().as_string();
  d.format = root.child("Format").text().as_string();
  if (image.empty() || image.find('/') != std::string::npos || image == "." || image == "..") {
    throw Refused{base::Sprintf("descriptor %s: bad image name %q", d.path, image)};
  }
  d.image = base::CleanPath(base::Dir(d.path) + "/" + image);
  d.sectors = ParseSectors(size);
  return d;
}

// ---- registry ---------------------------------------------------------------------------
//
// The node's registry (registry.h) holds one small file per attached device, so a call about one
// image reads and writes only that image's files, whatever else the node has attached:
//   devices/<device key>   the device's record;
//   images/<dir key>       the keys of the devices whose image lies in that directory, one a
//                          line; its flock is the lock of that directory's images.
// A directory holds an image and its descriptor both. The index may name a device that is gone
// or has moved (a run killed midway leaves it so): every key is checked against its record, so
// the index is written before a record appears there and cleaned after it has left.

using standin::blokk::Record;

// A failure of the registry is the call's refusal.
template <class T>
T OrRefuse(base::Result<T> r) {
  if (r.err) throw Refused{base::ErrText(r.err)};
  return std::move(r.value);
}
void OrRefuse(const base::Error& err) {
  if (err) throw Refused{base::ErrText(err)};
}

// One directory's index, held under its lock until destroyed.
class DirIndex {
 public:
  // exclusive: to change it (a missing index is made); else to read it.
  DirIndex(const Tool& t, const std::string& dir, bool exclusive) : exclusive_(exclusive) {
    const std::string index_dir = standin::blokk::ImagesDir(t.Dir());
    if (exclusive) {
      if (auto err = standin::common::MakeDirs(index_dir)) throw Refused{base::ErrText(err)};
    }
    using standin::common::LockedFile;
    auto [f, err] = LockedFile::Open(
        index_dir + "/" + standin::blokk::DirectoryKey(dir),
        exclusive ? LockedFile::Lock::kExclusive : LockedFile::Lock::kShared, exclusive);
    if (err && base::ErrnoOf(err) == ENOENT && !exclusive) return;  // nothing indexed
    if (err) throw Refused{base::ErrText(err)};
    file_ = std::move(f);
    auto [text, rerr] = file_->ReadAll();
    if (rerr) throw Refused{base::ErrText(rerr)};
    size_t i = 0;
    while (i < text.size()) {
      size_t j = text.find('\n', i);
      if (j == std::string::npos) j = text.size();
      if (j > i) keys_.push_back(text.substr(i, j - i));
      i = j + 1;
    }
  }

  // An index left empty (made for a call that was refused, or emptied) goes, under its lock. Only
  // if Save did not remove it already: the path may name another caller's new index by now.
  ~DirIndex() {
    struct stat st {};
    if (file_ && exclusive_ && keys_.empty() && ::fstat(file_->fd(), &st) == 0 && st.st_nlink > 0) {
      ::unlink(file_->path().c_str());
    }
  }
  DirIndex(const DirIndex&) = delete;
  DirIndex& operator=(const DirIndex&) = delete;

  // The records of this directory's devices. Held exclusively, the keys that name none are
  // dropped at the next change: under the lock nobody else adds to this directory.
  std::vector<std::pair<std::string, Record>> Entries(const Tool& t, const std::string& dir) {
    std::vector<std::pair<std::string, Record>> out;
    std::vector<std::string> live;
    for (const auto& key : keys_) {
      auto e = OrRefuse(standin::blokk::ReadRecord(t.Dir(), key));
      if (!e || base::Dir(e->image) != dir) continue;
      out.emplace_back(key, *e);
      live.push_back(key);
    }
    if (exclusive_) keys_ = std::move(live);
    return out;
  }

  void Add(const std::string& key) {
    if (std::find(keys_.begin(), keys_.end(), key) == keys_.end()) keys_.push_back(key);
    Save();
  }
  void Remove(const std::string& key) {
    keys_.erase(std::remove(keys_.begin(), keys_.end(), key), keys_.end());
    Save();
  }

 private:
  void Save() {
    if (keys_.empty()) {
      // Whoever waits for the lock opens the path again (LockedFile::Open).
      if (::unlink(file_->path().c_str()) != 0 && errno != ENOENT) {
        throw Refused{base::ErrText(base::PathErr("remove", file_->path(), errno))};
      }
      return;
    }
    std::string text;
    for (const auto& k : keys_) text += k + "\n";
    // Written over the old text and then cut, so a run killed in between leaves keys too many
    // (checked away), never too few.
    OrRefuse(file_->Overwrite(text));
  }

  const bool exclusive_;
  std::unique_ptr<standin::common::LockedFile> file_;
  std::vector<std::string> keys_;
};

// ---- devices ----------------------------------------------------------------------------

// Held over loop allocation (exclusive) and swaps (shared): a loop between clear and configure
// looks free to LOOP_CTL_GET_FREE. Swaps of different loops go on side by side; allocations race
// only each other, and the loser's LOOP_CONFIGURE answers EBUSY.
class HostLock {
 public:
  HostLock(const std::string& path, bool exclusive) {
    fd_ = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd_ < 0) throw Refused{base::ErrText(base::PathErr("open", path, errno))};
    while (::flock(fd_, exclusive ? LOCK_EX : LOCK_SH) != 0) {
      if (errno != EINTR) throw Refused{base::ErrText(base::PathErr("flock", path, errno))};
    }
  }
  ~HostLock() { ::close(fd_); }
  int fd() const { return fd_; }

 private:
  int fd_ = -1;
};

bool UseNodes(const Tool& t) {
  if (!Exists(kLoopControl)) return true;
  auto [settings, err] = standin::common::ReadJsonFile(t.Dir() + "/settings.json");
  return !err && settings.is_object() && settings.value("devices", "") == "nodes";
}

std::string NodesDir(const Tool& t) {
  auto [node, err] = standin::common::ReadNodeInfo(t.root());
  std::string run = err || node.run.empty() ? "default" : base::Base(node.run);
  return "/dev/orvane-standin/" + run;
}

class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  int get() const { return fd_; }

 private:
  int fd_;
};

Fd OpenOrRefuse(const std::string& path, int flags) {
  int fd = ::open(path.c_str(), flags | O_CLOEXEC);
  if (fd < 0) throw Refused{base::ErrText(base::PathErr("open", path, errno))};
  return Fd(fd);
}

// 0 or errno.
int Configure(const std::string& dev, const std::string& image) {
  Fd backing = OpenOrRefuse(image, O_RDWR);
  Fd loop = OpenOrRefuse(dev, O_RDWR);
  loop_config cfg{};
  cfg.fd = static_cast<__u32>(backing.get());
  std::strncpy(reinterpret_cast<char*>(cfg.info.lo_file_name), image.c_str(), LO_NAME_SIZE - 1);
  return ::ioctl(loop.get(), LOOP_CONFIGURE, &cfg) == 0 ? 0 : errno;
}

void Clear(const std::string& dev) {
  Fd loop = OpenOrRefuse(dev, O_RDWR);
  if (::ioctl(loop.get(), LOOP_CLR_FD) != 0 && errno != ENXIO) {
    throw Refused{base::ErrText(base::PathErr("clear", dev, errno))};
  }
}

void NoteLoop(const Tool& t, const std::string& dev, const std::string& image) {
  char real[PATH_MAX];
  std::string shown = ::realpath(image.c_str(), real) ? real : image;
  if (auto err = standin::common::MakeDirs(t.Shared())) throw Refused{base::ErrText(err)};
  if (auto err =
          standin::common::AppendLine(t.Shared() + "/loops", base::Base(dev) + " " + shown)) {
    throw Refused{base::ErrText(err)};
  }
}

std::string AttachLoop(const Tool& t, const std::string& image) {
  HostLock lock(kLoopControl, true);
  for (int attempt = 0; attempt < 64; attempt++) {
    int n = ::ioctl(lock.fd(), LOOP_CTL_GET_FREE);
    if (n < 0) throw Refused{base::ErrText(base::PathErr("get free loop", kLoopControl, errno))};
    std::string dev = base::Sprintf("/dev/loop%d", n);
    // A fresh loop's node may take a moment to appear.
    for (int i = 0; i < 100 && !Exists(dev); i++)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    int e = Configure(dev, image);
    if (e == 0) {
      NoteLoop(t, dev, image);
      return dev;
    }
    if (e != EBUSY) throw Refused{base::ErrText(base::PathErr("configure", dev, e))};
  }
  throw Refused{"no free loop device"};
}

// The numbers are handed out in turn, from a hint that the nodes of the run share; mknod refuses
// a number that is taken, so a stale hint only costs a step.
std::string AttachNode(const Tool& t) {
  constexpr unsigned kNumbers = 1u << 20;
  const std::string dir = NodesDir(t);
  if (auto err = standin::common::MakeDirs(dir)) throw Refused{base::ErrText(err)};
  const std::string hint_file = dir + "/.next";
  unsigned start = 0;
  if (int fd = ::open(hint_file.c_str(), O_RDONLY | O_CLOEXEC); fd >= 0) {
    char buf[32] = {};
    if (::read(fd, buf, sizeof buf - 1) > 0) {
      start = static_cast<unsigned>(std::strtoul(buf, nullptr, 10)) % kNumbers;
    }
    ::close(fd);
  }
  for (unsigned i = 0; i < kNumbers; i++) {
    const unsigned n = (start + i) % kNumbers;
    std::string dev = base::Sprintf("%s/%d", dir, n);
    if (::mknod(dev.c_str(), S_IFBLK | 0600, makedev(kNodeMajor, n)) != 0) {
      if (errno == EEXIST) continue;
      throw Refused{base::ErrText(base::PathErr("mknod", dev, errno))};
    }
    const std::string next = std::to_string((n + 1) % kNumbers) + "\n";
    const std::string tmp = base::Sprintf("%s.%d", hint_file, ::getpid());
    int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    bool ok = fd >= 0 && ::write(fd, next.data(), next.size()) == static_cast<ssize_t>(next.size());
    if (fd >= 0) ::close(fd);
    // Only a hint: a lost one makes the next call step further.
    if (!ok || ::rename(tmp.c_str(), hint_file.c_str()) != 0) ::unlink(tmp.c_str());
    return dev;
  }
  throw Refused{"no free device node"};
}

// ---- commands ---------------------------------------------------------------------------

// "-x value" options of a command, in any order, and its positional arguments.
struct Parsed {
  std::map<std::string, std::string> opts;
  std::vector<std::string> pos;
};

Parsed ParseOpts(const std::vector<std::string>& args, const std::vector<std::string>& with_value,
                 const std::vector<std::string>& flags) {
  Parsed p;
  for (size_t i = 1; i < args.size(); i++) {
    const std::string& a = args[i];
    if (std::find(flags.begin(), flags.end(), a) != flags.end()) {
      p.opts[a] = "";
    } else if (std::find(with_value.begin(), with_value.end(), a) != with_value.end()) {
      if (i + 1 >= args.size()) throw Refused{"option " + a + " needs a value"};
      p.opts[a] = args[++i];
    } else if (!a.empty() && a[0] == '-') {
      throw Refused{"unknown option " + a};
    } else {
      p.pos.push_back(a);
    }
  }
  return p;
}

void CopyClusterAttrs(const std::string& from, const std::string& to) {
  ssize_t n = ::llistxattr(from.c_str(), nullptr, 0);
  if (n <= 0) return;
  std::string names(static_cast<size_t>(n), '\0');
  n = ::llistxattr(from.c_str(), names.data(), names.size());
  for (size_t i = 0; n > 0 && i < static_cast<size_t>(n);) {
    std::string name(names.c_str() + i);
    i += name.size() + 1;
    if (name.rfind(kAttrPrefix, 0) != 0) continue;
    char value[4096];
    ssize_t len = ::lgetxattr(from.c_str(), name.c_str(), value, sizeof value);
    if (len < 0) continue;
    if (::lsetxattr(to.c_str(), name.c_str(), value, static_cast<size_t>(len), 0) != 0) {
      throw Refused{base::ErrText(base::PathErr("setxattr", to, errno))};
    }
  }
}

int Init(Tool& t) {
  Parsed p = ParseOpts(t.args(), {"-f", "-s", "-t"}, {});
  if (p.pos.size() != 1 || !p.opts.count("-f") || !p.opts.count("-s") || !p.opts.count("-t")) {
    return t.Usage("usage: init -f FORMAT -s SECTORS -t none IMAGE");
  }
  if (p.opts["-f"] != kFormat)
    throw Refused{base::Sprintf("format %q not supported", p.opts["-f"])};
  if (p.opts["-t"] != "none") throw Refused{base::Sprintf("-t %q not supported", p.opts["-t"])};
  int64_t sectors = ParseSectors(p.opts["-s"]);
  const std::string image = Absolute(p.pos[0]);
  const std::string dir = base::Dir(image);
  struct stat st;
  if (::stat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
    throw Refused{base::Sprintf("directory %s missing", dir)};
  }
  int fd = ::open(image.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
  if (fd < 0) throw Refused{base::ErrText(base::PathErr("create", image, errno))};
  bool ok = ::ftruncate(fd, sectors * 512) == 0;
  int e = errno;
  ::close(fd);
  try {
    if (!ok) throw Refused{base::ErrText(base::PathErr("truncate", image, e))};
    WriteDescriptor(dir, sectors, base::Base(image));
    CopyClusterAttrs(dir, image);
  } catch (const Refused&) {
    ::unlink(image.c_str());
    throw;
  }
  return 0;
}

int List(Tool& t) {
  if (t.args().size() != 1) return t.Usage("usage: list");
  const std::vector<Record> entries = OrRefuse(standin::blokk::ReadRecords(t.Dir()));
  std::string out;
  for (const auto& e : entries) out += e.dev.substr(5) + " " + e.image + "\n";
  std::cout << out;
  return 0;
}

void Detach(const Tool& t, const std::string& dev) {
  if (UseNodes(t)) {
    if (::unlink(dev.c_str()) != 0 && errno != ENOENT) {
      throw Refused{base::ErrText(base::PathErr("remove", dev, errno))};
    }
    return;
  }
  Clear(dev);
}

int Mount(Tool& t) {
  if (t.args().size() != 2) return t.Usage("usage: mount DESCRIPTOR");
  Descriptor d = ReadDescriptor(t.args()[1]);
  if (!Exists(d.image)) throw Refused{base::Sprintf("image %s missing", d.image)};
  const std::string dir = base::Dir(d.image);
  DirIndex index(t, dir, true);
  for (const auto& [key, e] : index.Entries(t, dir)) {
    if (e.descriptor == d.path || e.image == d.image) {
      throw Refused{base::Sprintf("%s is already mounted on %s", d.image, e.dev)};
    }
  }
  const std::string dev = UseNodes(t) ? AttachNode(t) : AttachLoop(t, d.image);
  const std::string key = standin::blokk::DeviceKey(dev);
  try {
    index.Add(key);
    OrRefuse(standin::blokk::WriteRecord(t.Dir(), key, {dev, d.image, d.path}));
  } catch (const Refused&) {
    try {
      Detach(t, dev);
    } catch (const Refused&) {
      // The refusal that matters is the one above; the shared loop list still names the loop.
    }
    throw;
  }
  std::cout << "Mounting " << d.image << "\n"
            << "Adding delta dev=" << dev << " img=" << d.image << " (rw)\n";
  return 0;
}

int Umount(Tool& t) {
  if (t.args().size() != 2) return t.Usage("usage: umount DESCRIPTOR");
  const std::string desc = Absolute(t.args()[1]);
  const std::string dir = base::Dir(desc);
  DirIndex index(t, dir, true);
  for (const auto& [key, e] : index.Entries(t, dir)) {
    if (e.descriptor != desc) continue;
    Detach(t, e.dev);
    OrRefuse(standin::blokk::RemoveRecord(t.Dir(), key));
    index.Remove(key);
    return 0;
  }
  throw Refused{base::Sprintf("%s is not mounted", desc)};
}

int Replace(Tool& t) {
  Parsed p = ParseOpts(t.args(), {"-d", "-o", "-i", "-f"}, {"--read-write"});
  if (!p.pos.empty() || !p.opts.count("--read-write") || !p.opts.count("-d") ||
      !p.opts.count("-o") || !p.opts.count("-i") || !p.opts.count("-f")) {
    return t.Usage("usage: replace --read-write -d DEV -o CURRENT -i NEW -f FORMAT");
  }
  if (p.opts["-f"] != kFormat)
    throw Refused{base::Sprintf("format %q not supported", p.opts["-f"])};
  const std::string dev = p.opts["-d"];
  const std::string cur = Absolute(p.opts["-o"]);
  const std::string next = Absolute(p.opts["-i"]);
  if (!Exists(next)) throw Refused{base::Sprintf("image %s missing", next)};
  const bool nodes = UseNodes(t);
  // Both directories' locks, always in the same order.
  const std::string cur_dir = base::Dir(cur), next_dir = base::Dir(next);
  std::optional<DirIndex> first, second;
  using standin::blokk::DirectoryKey;
  const bool cur_first = DirectoryKey(cur_dir) <= DirectoryKey(next_dir);
  first.emplace(t, cur_first ? cur_dir : next_dir, true);
  if (DirectoryKey(cur_dir) != DirectoryKey(next_dir))
    second.emplace(t, cur_first ? next_dir : cur_dir, true);
  DirIndex& cur_index = cur_first ? *first : *second;
  DirIndex& next_index = !second || !cur_first ? *first : *second;

  const std::string key = standin::blokk::DeviceKey(dev);
  auto e = OrRefuse(standin::blokk::ReadRecord(t.Dir(), key));
  if (!e || e->dev != dev || e->image != cur) {
    throw Refused{base::Sprintf("%s is not mounted on %s", cur, dev)};
  }
  if (!nodes) {
    HostLock lock(kLoopControl, false);
    Clear(dev);
    // Whoever still holds the device defers the clear; the loop is ours until configured,
    // since allocation waits for the lock.
    auto attach = [&](const std::string& image) {
      int err = EBUSY;
      for (int i = 0; i < 100 && err == EBUSY; i++) {
        err = Configure(dev, image);
        if (err == EBUSY) std::this_thread::sleep_for(std::chrono::milliseconds(10));
      }
      if (err != 0) throw Refused{base::ErrText(base::PathErr("configure", dev, err))};
    };
    try {
      attach(next);
    } catch (const Refused&) {
      // A failed swap must leave the old image under the device.
      try {
        attach(cur);
      } catch (const Refused&) {
      }
      throw;
    }
    NoteLoop(t, dev, next);
  }
  next_index.Add(key);
  OrRefuse(
      standin::blokk::WriteRecord(t.Dir(), key, {dev, next, next_dir + "/" + kDescriptorName}));
  if (&next_index != &cur_index) cur_index.Remove(key);
  return 0;
}

int Grow(Tool& t) {
  Parsed p = ParseOpts(t.args(), {"-s"}, {});
  if (p.pos.size() != 1 || !p.opts.count("-s")) return t.Usage("usage: grow -s SECTORS DESCRIPTOR");
  int64_t sectors = ParseSectors(p.opts["-s"]);
  Descriptor d = ReadDescriptor(p.pos[0]);
  if (sectors < d.sectors) {
    throw Refused{base::Sprintf("size %d is below the current size %d", sectors, d.sectors)};
  }
  if (::truncate(d.image.c_str(), sectors * 512) != 0) {
    throw Refused{base::ErrText(base::PathErr("truncate", d.image, errno))};
  }
  WriteDescriptor(base::Dir(d.path), sectors, base::Base(d.image));
  if (UseNodes(t)) return 0;
  const std::string dir = base::Dir(d.path);
  DirIndex index(t, dir, false);
  for (const auto& [key, e] : index.Entries(t, dir)) {
    if (e.descriptor != d.path) continue;
    Fd loop = OpenOrRefuse(e.dev, O_RDWR);
    if (::ioctl(loop.get(), LOOP_SET_CAPACITY, 0) != 0) {
      throw Refused{base::ErrText(base::PathErr("set capacity", e.dev, errno))};
    }
  }
  return 0;
}

int Blokk(Tool& t) {
  if (t.args().empty()) return t.Usage("usage: blokk init|list|mount|umount|replace|grow ...");
  static const std::map<std::string, int (*)(Tool&)> commands = {
      {"init", Init},     {"list", List},       {"mount", Mount},
      {"umount", Umount}, {"replace", Replace}, {"grow", Grow},
  };
  auto it = commands.find(t.args()[0]);
  if (it == commands.end()) return t.Usage(base::Sprintf("unknown command %q", t.args()[0]));
  try {
    return it->second(t);
  } catch (const Refused& r) {
    return t.Fail(1, r.what);
  }
}

}  // namespace

int main(int argc, char** argv) { return standin::common::ToolMain("blokk", argc, argv, Blokk); }
