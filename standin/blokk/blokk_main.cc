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
// Each node keeps its own registry of what it attached (mounts.json in its state directory);
// "list" shows only that. Every attach is also noted in the shared "loops" file, so a teardown
// can find loops whose node is gone.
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
#include <cstring>
#include <iostream>
#include <map>
#include <nlohmann/json.hpp>
#include <pugixml.hpp>
#include <string>
#include <thread>
#include <vector>

#include "base/error.h"
#include "base/path.h"
#include "base/sprintf.h"
#include "standin/common/state.h"
#include "standin/common/tool.h"

namespace {

using json = nlohmann::json;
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

struct Entry {
  std::string dev, image, descriptor;
};

std::vector<Entry> Entries(const json& reg) {
  std::vector<Entry> out;
  if (!reg.is_object() || !reg.contains("mounts")) return out;
  for (const auto& m : reg["mounts"]) {
    out.push_back({m.value("dev", ""), m.value("image", ""), m.value("descriptor", "")});
  }
  return out;
}

void Store(json& reg, const std::vector<Entry>& entries) {
  json mounts = json::array();
  for (const auto& e : entries) {
    mounts.push_back({{"dev", e.dev}, {"image", e.image}, {"descriptor", e.descriptor}});
  }
  reg = json{{"mounts", mounts}};
}

// Runs fn over the registry under its exclusive lock and keeps what fn left there. A refusal
// leaves the registry as it was.
void WithRegistry(const Tool& t, const std::function<void(std::vector<Entry>&)>& fn) {
  std::optional<Refused> refused;
  auto err = standin::common::UpdateJsonFile(t.Dir() + "/mounts.json", [&](json& reg) {
    auto entries = Entries(reg);
    try {
      fn(entries);
    } catch (const Refused& r) {
      refused = r;
      return base::NewError(r.what);
    }
    Store(reg, entries);
    return base::Error();
  });
  if (refused) throw *refused;
  if (err) throw Refused{base::ErrText(err)};
}

// ---- devices ----------------------------------------------------------------------------

// Held over loop allocation and swaps: LOOP_CTL_GET_FREE names the same loop to everyone until
// it is configured, and a loop between clear and configure looks free.
class HostLock {
 public:
  explicit HostLock(const std::string& path) {
    fd_ = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd_ < 0) throw Refused{base::ErrText(base::PathErr("open", path, errno))};
    while (::flock(fd_, LOCK_EX) != 0) {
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
  HostLock lock(kLoopControl);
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

std::string AttachNode(const Tool& t) {
  const std::string dir = NodesDir(t);
  if (auto err = standin::common::MakeDirs(dir)) throw Refused{base::ErrText(err)};
  HostLock lock(dir);
  for (unsigned n = 0; n < 1u << 20; n++) {
    std::string dev = base::Sprintf("%s/%d", dir, n);
    if (Exists(dev)) continue;
    if (::mknod(dev.c_str(), S_IFBLK | 0600, makedev(kNodeMajor, n)) != 0) {
      throw Refused{base::ErrText(base::PathErr("mknod", dev, errno))};
    }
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
  auto [reg, err] = standin::common::ReadJsonFile(t.Dir() + "/mounts.json");
  if (err) throw Refused{base::ErrText(err)};
  for (const auto& e : Entries(reg)) std::cout << e.dev.substr(5) << " " << e.image << "\n";
  return 0;
}

int Mount(Tool& t) {
  if (t.args().size() != 2) return t.Usage("usage: mount DESCRIPTOR");
  Descriptor d = ReadDescriptor(t.args()[1]);
  if (!Exists(d.image)) throw Refused{base::Sprintf("image %s missing", d.image)};
  std::string dev;
  WithRegistry(t, [&](std::vector<Entry>& entries) {
    for (const auto& e : entries) {
      if (e.descriptor == d.path || e.image == d.image) {
        throw Refused{base::Sprintf("%s is already mounted on %s", d.image, e.dev)};
      }
    }
    dev = UseNodes(t) ? AttachNode(t) : AttachLoop(t, d.image);
    entries.push_back({dev, d.image, d.path});
  });
  std::cout << "Mounting " << d.image << "\n"
            << "Adding delta dev=" << dev << " img=" << d.image << " (rw)\n";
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

int Umount(Tool& t) {
  if (t.args().size() != 2) return t.Usage("usage: umount DESCRIPTOR");
  const std::string desc = Absolute(t.args()[1]);
  WithRegistry(t, [&](std::vector<Entry>& entries) {
    auto it = std::find_if(entries.begin(), entries.end(),
                           [&](const Entry& e) { return e.descriptor == desc; });
    if (it == entries.end()) throw Refused{base::Sprintf("%s is not mounted", desc)};
    Detach(t, it->dev);
    entries.erase(it);
  });
  return 0;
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
  WithRegistry(t, [&](std::vector<Entry>& entries) {
    auto it = std::find_if(entries.begin(), entries.end(),
                           [&](const Entry& e) { return e.dev == dev && e.image == cur; });
    if (it == entries.end()) throw Refused{base::Sprintf("%s is not mounted on %s", cur, dev)};
    if (!nodes) {
      HostLock lock(kLoopControl);
      Clear(dev);
      // Whoever still holds the device defers the clear; the loop is ours until configured,
      // since allocation waits for the lock.
      int e = EBUSY;
      for (int i = 0; i < 100 && e == EBUSY; i++) {
        e = Configure(dev, next);
        if (e == EBUSY) std::this_thread::sleep_for(std::chrono::milliseconds(10));
      }
      if (e != 0) throw Refused{base::ErrText(base::PathErr("configure", dev, e))};
      NoteLoop(t, dev, next);
    }
    it->image = next;
    it->descriptor = base::Dir(next) + "/" + kDescriptorName;
  });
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
  auto [reg, err] = standin::common::ReadJsonFile(t.Dir() + "/mounts.json");
  if (err) throw Refused{base::ErrText(err)};
  for (const auto& e : Entries(reg)) {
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
