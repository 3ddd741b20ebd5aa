// standin-scst: the SCST model served as a file system, so unchanged programs get the kernel's
// errnos from write(), with its control line on <state>/ctl.sock.
//
//   standin-scst --mount DIR --state DIR [--no-pr] [--fc] [--eagain N]
//
// Prints "ready" once mounted (or, without --mount, once the control line is up); SIGTERM
// unmounts it and ends it.
#define FUSE_USE_VERSION 31

#include <fuse.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iostream>
#include <map>
#include <string>

#include "base/mutex.h"
#include "standin/common/control.h"
#include "standin/scst/control.h"
#include "standin/scst/model.h"

namespace {

using standin::scst::Model;

struct Server {
  Model* model = nullptr;
  base::Mutex mu;
  std::map<uint64_t, std::string> texts ORV_GUARDED_BY(mu);  // rendered text per open file
  uint64_t next ORV_GUARDED_BY(mu) = 1;
};

Server* Self() { return static_cast<Server*>(fuse_get_context()->private_data); }

std::string Rel(const char* path) { return path[0] == '/' ? path + 1 : path; }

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

void ToStat(const base::FileStat& st, struct stat* out) {
  std::memset(out, 0, sizeof(*out));
  switch (st.type) {
    case base::FileType::Directory:
      out->st_mode = S_IFDIR | st.mode;
      out->st_nlink = 2;
      break;
    case base::FileType::Symlink:
      out->st_mode = S_IFLNK | 0777;
      out->st_nlink = 1;
      break;
    default:
      out->st_mode = S_IFREG | st.mode;
      out->st_nlink = 1;
  }
  out->st_size = st.size;
}

int GetAttr(const char* path, struct stat* st, struct fuse_file_info*) {
  base::FileStat fs;
  if (int e = Self()->model->Lstat(Rel(path), &fs)) return -e;
  ToStat(fs, st);
  return 0;
}

int ReadLink(const char* path, char* buf, size_t size) {
  std::string to;
  if (int e = Self()->model->ReadLink(Rel(path), &to)) return -e;
  // Relative, so the link holds wherever the tree is bound.
  std::string full;
  const std::string rel = Rel(path);
  for (size_t i = 0; i < rel.size(); ++i) {
    if (rel[i] == '/') full += "../";
  }
  full += to;
  if (size == 0) return -EINVAL;
  const size_t n = std::min(size - 1, full.size());
  std::memcpy(buf, full.data(), n);
  buf[n] = '\0';
  return 0;
}

int ReadDir(const char* path, void* buf, fuse_fill_dir_t fill, off_t, struct fuse_file_info*,
            enum fuse_readdir_flags) {
  std::vector<base::DirEntry> entries;
  if (int e = Self()->model->ReadDir(Rel(path), &entries)) return -e;
  fill(buf, ".", nullptr, 0, static_cast<fuse_fill_dir_flags>(0));
  fill(buf, "..", nullptr, 0, static_cast<fuse_fill_dir_flags>(0));
  for (const auto& e : entries) {
    struct stat st;
    base::FileStat fs{e.type, e.type == base::FileType::Directory ? 0755u : 0644u, 4096};
    ToStat(fs, &st);
    fill(buf, e.name.c_str(), &st, 0, static_cast<fuse_fill_dir_flags>(0));
  }
  return 0;
}

int Open(const char* path, struct fuse_file_info* fi) {
  base::FileStat fs;
  if (int e = Self()->model->Stat(Rel(path), &fs)) return -e;
  if (fs.type == base::FileType::Directory) return -EISDIR;
  fi->direct_io = 1;
  Server* s = Self();
  base::MutexLock lock(s->mu);
  fi->fh = s->next++;
  s->texts[fi->fh];
  return 0;
}

int Create(const char*, mode_t, struct fuse_file_info*) { return -EACCES; }

int Read(const char* path, char* buf, size_t size, off_t offset, struct fuse_file_info* fi) {
  Server* s = Self();
  std::string text;
  if (offset == 0) {
    // Rendered once per read from the start, so the pieces of one read agree.
    if (int e = s->model->Read(Rel(path), &text)) return -e;
    base::MutexLock lock(s->mu);
    s->texts[fi->fh] = text;
  } else {
    base::MutexLock lock(s->mu);
    text = s->texts[fi->fh];
  }
  const size_t off = static_cast<size_t>(offset);
  if (off >= text.size()) return 0;
  const size_t n = std::min(size, text.size() - off);
  std::memcpy(buf, text.data() + off, n);
  return static_cast<int>(n);
}

int Write(const char* path, const char* data, size_t size, off_t offset, struct fuse_file_info*) {
  const pid_t tid = fuse_get_context()->pid;
  standin::scst::Writer w{tid, BlkioGroupOf(tid)};
  if (int e = Self()->model->Write(Rel(path), std::string_view(data, size), offset, w)) return -e;
  return static_cast<int>(size);
}

int Truncate(const char*, off_t, struct fuse_file_info*) { return 0; }

int Release(const char*, struct fuse_file_info* fi) {
  Server* s = Self();
  base::MutexLock lock(s->mu);
  s->texts.erase(fi->fh);
  return 0;
}

void* Init(struct fuse_conn_info*, struct fuse_config* cfg) {
  // Objects a command makes appear at once.
  cfg->entry_timeout = 0;
  cfg->attr_timeout = 0;
  cfg->negative_timeout = 0;
  cfg->direct_io = 1;
  cfg->kernel_cache = 0;
  return fuse_get_context()->private_data;
}

int Usage() {
  std::cerr << "standin-scst: usage: standin-scst --mount DIR --state DIR [--no-pr] [--fc] "
               "[--eagain N]\n";
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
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
  if (!mount.empty()) {
    standin::scst::Knobs k = model.GetKnobs();
    k.require_blkio_writer = true;
    model.SetKnobs(k);
  }

  // The control line's threads never take the signals that end the program.
  sigset_t stop;
  sigemptyset(&stop);
  sigaddset(&stop, SIGTERM);
  sigaddset(&stop, SIGINT);
  pthread_sigmask(SIG_BLOCK, &stop, nullptr);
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
    Server server;
    server.model = &model;
    struct fuse_operations ops = {};
    ops.getattr = GetAttr;
    ops.readlink = ReadLink;
    ops.readdir = ReadDir;
    ops.open = Open;
    ops.create = Create;
    ops.read = Read;
    ops.write = Write;
    ops.truncate = Truncate;
    ops.release = Release;
    ops.init = Init;
    struct fuse_args args = FUSE_ARGS_INIT(0, nullptr);
    fuse_opt_add_arg(&args, "standin-scst");
    fuse_opt_add_arg(&args, "-ofsname=scst_tgt,subtype=standin-scst,allow_other");
    struct fuse* fuse = fuse_new(&args, &ops, sizeof(ops), &server);
    fuse_opt_free_args(&args);
    if (fuse == nullptr || fuse_mount(fuse, mount.c_str()) != 0) {
      std::cerr << "standin-scst: cannot mount " << mount << "\n";
      if (fuse != nullptr) fuse_destroy(fuse);
      control.Stop();
      return 1;
    }
    if (fuse_set_signal_handlers(fuse_get_session(fuse)) != 0) {
      std::cerr << "standin-scst: cannot set signal handlers\n";
      status = 1;
    } else {
      pthread_sigmask(SIG_UNBLOCK, &stop, nullptr);
      std::cout << "ready" << std::endl;
      // An end by SIGTERM or SIGINT comes back as that signal's number.
      const int res = fuse_loop_mt(fuse, 0);
      status = res == 0 || res == SIGTERM || res == SIGINT ? 0 : 1;
      fuse_remove_signal_handlers(fuse_get_session(fuse));
    }
    fuse_unmount(fuse);
    fuse_destroy(fuse);
  }
  control.Stop();
  return status;
}
