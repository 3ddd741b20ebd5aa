// The stand-in LIO shell under a temporary root, for the tests of the driver and the reader.
// Included by tests only.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "base/log.h"
#include "base/log_capture.h"
#include "base/mutex.h"
#include "base/recording_runner.h"
#include "base/test_files.h"
#include "pkg/tcm/reader.h"
#include "pkg/tcm/tcm.h"
#include "standin/common/rooted_runner.h"

namespace tcm::testing {

// The whole file; "" when it cannot be read.
inline std::string ReadAll(const std::string& path) {
  std::ifstream in(path);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// Records every argument list given to the shell (without the program) and runs it.
class Tap : public base::Runner {
 public:
  explicit Tap(base::Runner& inner) : inner_(inner) {}
  using base::Runner::Run;
  base::RunResult Run(const base::Context& ctx, const std::vector<std::string>& argv,
                      base::Stdout out) override {
    {
      base::MutexLock lock(&mu_);
      calls_.emplace_back(argv.begin() + 1, argv.end());
    }
    return inner_.Run(ctx, argv, out);
  }
  std::vector<base::Argv> Calls() const {
    base::MutexLock lock(&mu_);
    return calls_;
  }
  void Clear() {
    base::MutexLock lock(&mu_);
    calls_.clear();
  }

 private:
  base::Runner& inner_;
  mutable base::Mutex mu_;
  std::vector<base::Argv> calls_ ORV_GUARDED_BY(mu_);
};

// The real file tree, remembering what was opened for writing and failing the opens for writing
// of paths that contain a given text.
class SpyTree : public base::FileTree {
 public:
  int Open(const std::string& path, Mode mode, int* handle) override {
    if (mode != Mode::Read) {
      written_.push_back(path);
      if (!fail_.empty() && path.find(fail_) != std::string::npos) return fail_errno_;
    }
    return real_.Open(path, mode, handle);
  }
  int ReadAt(int h, int64_t off, char* buf, size_t len, size_t* n) override {
    return real_.ReadAt(h, off, buf, len, n);
  }
  int WriteAt(int h, int64_t off, std::string_view data, size_t* n) override {
    return real_.WriteAt(h, off, data, n);
  }
  int Close(int h) override { return real_.Close(h); }
  int Stat(const std::string& path, base::FileStat* st) override { return real_.Stat(path, st); }
  int Lstat(const std::string& path, base::FileStat* st) override { return real_.Lstat(path, st); }
  int ReadDir(const std::string& path, std::vector<base::DirEntry>* entries) override {
    return real_.ReadDir(path, entries);
  }
  int ReadLink(const std::string& path, std::string* target) override {
    return real_.ReadLink(path, target);
  }

  void FailWrites(std::string match, int err = EACCES) {
    fail_ = std::move(match);
    fail_errno_ = err;
  }
  // Paths opened for writing, in order; the test is single-threaded apart from the blkio step,
  // which the driver waits for.
  const std::vector<std::string>& Written() const { return written_; }

 private:
  base::FileTree& real_ = base::RealFileTree();
  std::string fail_;
  int fail_errno_ = EACCES;
  std::vector<std::string> written_;
};

// One node's LIO: configfs, the shell's state, the blkio group and the snapshots' temporary
// directory, all under one temporary root that goes with the object.
class ShellLIO {
 public:
  ShellLIO() {
    std::filesystem::create_directories(root_ + "/tmp");
    std::filesystem::create_directories(root_ + "/blkio/orvane-target");
    std::ofstream(root_ + "/blkio/orvane-target/tasks") << "";
    rooted_ = std::make_unique<standin::common::RootedRunner>(
        root_, std::map<std::string, std::string>{{kTargetcli, TARGETCLI_BIN}});
    tap_ = std::make_unique<Tap>(*rooted_);
    driver_ = std::make_unique<TCM>(DriverOptions());
  }
  ShellLIO(const ShellLIO&) = delete;
  ShellLIO& operator=(const ShellLIO&) = delete;

  Options DriverOptions() {
    return Options{.root = Cfs(""),
                   .qlini_mode = root_ + "/sys/module/qla2xxx/parameters/qlini_mode",
                   .blkio_dir = root_ + "/blkio/orvane-target",
                   .tree = &tree_,
                   .runner = tap_.get(),
                   .log = &log_};
  }
  ReaderOptions ReaderOpts() {
    return ReaderOptions{.tmp_dir = root_ + "/tmp", .runner = tap_.get(), .log = &log_};
  }
  // A fresh snapshot.
  std::unique_ptr<Reader> Snapshot() {
    auto [reader, err] = NewReader(ReaderOpts());
    EXPECT_EQ(err, nullptr) << base::ErrText(err);
    return std::move(reader);
  }

  // A configfs path below its root (no trailing "/" for "").
  std::string Cfs(const std::string& rel) const {
    return root_ + "/sys/kernel/config/target" + (rel.empty() ? "" : "/" + rel);
  }
  bool Exists(const std::string& rel) const { return std::filesystem::exists(Cfs(rel)); }
  std::string Value(const std::string& rel) const {
    if (!Exists(rel)) return "(absent)";
    std::string v = ReadAll(Cfs(rel));
    if (!v.empty() && v.back() == '\n') v.pop_back();
    return v;
  }
  void Write(const std::string& abs_under_root, const std::string& text) {
    std::filesystem::create_directories(
        std::filesystem::path(root_ + abs_under_root).parent_path());
    std::ofstream(root_ + abs_under_root) << text;
  }
  // Lines of the shell's own fault rules (see standin/common/tool.h).
  void Faults(const std::string& lines) {
    Write("/var/lib/orvane-standin/targetcli/faults", lines);
  }

  const std::string& root() const { return root_; }
  TCM& driver() { return *driver_; }
  Tap& tap() { return *tap_; }
  SpyTree& tree() { return tree_; }
  std::string LogText() const { return capture_->Text(); }
  void ClearLog() { capture_->Clear(); }

 private:
  base::TempDir tmp_{"tcm_test"};
  const std::string root_ = tmp_.dir();
  SpyTree tree_;
  std::shared_ptr<base::LogCapture> capture_ = std::make_shared<base::LogCapture>();
  base::Logger log_{{.level = base::Level::kDebug, .output = capture_}};
  std::unique_ptr<standin::common::RootedRunner> rooted_;
  std::unique_ptr<Tap> tap_;
  std::unique_ptr<TCM> driver_;
};

}  // namespace tcm::testing
