// A fixture that runs whole command lines of the tool in process, each with its own session to
// the stand-in metadata service, as a separate process of the program would have.
#pragma once

#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <future>
#include <optional>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "base/clock.h"
#include "base/log_capture.h"
#include "base/sprintf.h"
#include "base/test_files.h"
#include "cmd/orvane-target/commands.h"
#include "cmd/orvane-target/stream.h"
#include "cmd/orvane-target/tool.h"
#include "pkg/core/engine.h"
#include "pkg/core/kvio.h"
#include "pkg/core/log.h"
#include "pkg/core/node.h"
#include "standin/dwex/local_cluster.h"

namespace cmd::orvane_target::testing {

// The id of the test's node i.
inline std::string NodeIdOf(int i) {
  return base::Sprintf("%016x", static_cast<uint64_t>(0xa0 + i));
}

struct Outcome {
  int status;
  std::string out, err, log;
};

struct RunOptions {
  // Standard input: a pipe holding this text, or /dev/null.
  std::optional<std::string> in;
  std::string cluster = "c1";
  core::Config config;  // ClusterName is replaced by `cluster`
  // With a fake clock the run happens on another thread while the test moves the clock on by
  // `step` whenever the run waits for it.
  base::FakeClock* clock = nullptr;
  std::chrono::nanoseconds step = std::chrono::seconds(5);
  // Whether the clock is moved on at all (a test may want the run to wait on it untouched).
  bool advance = true;
  // Called on the test's thread while the run goes on (the run then happens on another thread).
  std::function<void()> during;
  // Standard output refuses every write (a full disk, a closed pipe); `out` stays empty.
  bool broken_out = false;
};

// A writer that refuses everything, as a full disk does.
class RefusingWriter : public base::LogWriter {
 public:
  base::Error Write(std::string_view) override {
    return std::make_shared<base::SyscallError>("write", base::ErrnoError(ENOSPC));
  }
};

class ToolFixture : public ::testing::Test {
 protected:
  static constexpr uint64_t kNodeId = 0xab;

  static void SetUpTestSuite() {
    cluster_ = new standin::LocalCluster("tool");
    ASSERT_EQ(cluster_->Start(), nullptr);
  }
  static void TearDownTestSuite() {
    delete cluster_;
    cluster_ = nullptr;
  }

  void SetUp() override {
    log_ = std::make_shared<base::LogCapture>();
    old_output_ = core::Log().GetOutput();
    core::Log().SetOutput(log_);
    // The test's own session, for arranging and inspecting the store.
    helper_ = NewEngine({});
    ASSERT_EQ(helper_->Start(), nullptr);
    ASSERT_EQ(helper_->DeleteWithPrefix("/tcm"), nullptr);  // a clean store per test
    kvio_ = std::make_unique<core::KVIO>(helper_.get());
  }
  void TearDown() override {
    kvio_.reset();
    helper_.reset();
    core::Log().SetOutput(old_output_);
  }

  static std::unique_ptr<core::Engine> NewEngine(core::Config config,
                                                 const std::string& cluster = "c1") {
    config.ClusterName = cluster;
    return std::make_unique<core::Engine>(dwex_io::types::NodeId{kNodeId}, config);
  }

  Outcome Run(std::vector<std::string> args, RunOptions o = {}) {
    args.insert(args.begin(), "orvane-target");
    auto engine = NewEngine(o.config, o.cluster);
    engine->SetLogLevel(engine->Config.DwexLogLevel);
    core::KVIO kvio(engine.get());
    Env env;
    env.engine = engine.get();
    env.kvio = &kvio;
    env.reader = reader_;
    env.vm = vm_;
    env.clock = o.clock;
    env.rest.clock = o.clock;
    env.monitor_port_file = dir_ + "/.monitor_port";
    std::ostringstream good_out, err;
    RefusingWriter refusing;
    WriterBuf refused(refusing);
    std::ostream broken_out(&refused);
    std::ostream& out = o.broken_out ? broken_out : good_out;
    log_->Clear();
    int in = -1;
    if (o.in) {
      int fds[2];
      EXPECT_EQ(::pipe(fds), 0);
      EXPECT_EQ(::write(fds[1], o.in->data(), o.in->size()), static_cast<ssize_t>(o.in->size()));
      ::close(fds[1]);
      in = fds[0];
    } else {
      in = ::open("/dev/null", O_RDONLY);
    }
    int status = 0;
    if (o.clock == nullptr && !o.during) {
      status = cmd::orvane_target::Run(args, env, in, out, err);
    } else {
      auto run = std::async(std::launch::async,
                            [&] { return cmd::orvane_target::Run(args, env, in, out, err); });
      if (o.during) o.during();
      const auto bound = std::chrono::steady_clock::now() + std::chrono::seconds(120);
      while (run.wait_for(std::chrono::milliseconds(o.clock && o.advance ? 0 : 20)) !=
                 std::future_status::ready &&
             std::chrono::steady_clock::now() < bound) {
        if (o.clock && o.advance && o.clock->BlockUntilWaiters(1, std::chrono::milliseconds(20))) {
          o.clock->Advance(o.step);
        }
      }
      EXPECT_EQ(run.wait_for(std::chrono::seconds(0)), std::future_status::ready)
          << "the run did not end";
      status = run.get();
    }
    ::close(in);
    started_ = engine->IsStarted();
    return {status, good_out.str(), err.str(), log_->Text()};
  }

  // The command's option list as the tool prints it.
  static std::string List(const std::string& command) {
    Options o(command, FindCommand(command)->options);
    std::ostringstream s;
    o.Flags().PrintDefaults(s);
    return s.str();
  }

  bool Logged(const Outcome& r, std::string_view text) const {
    return r.log.find(text) != std::string::npos;
  }

  // A stored group, read through the test's own session.
  std::unique_ptr<core::TargetGroup> Group(const std::string& id) {
    auto [g, err] = kvio_->GetTargetGroup(id);
    EXPECT_EQ(err, nullptr);
    return std::move(g);
  }

  // Every key under "/tcm" with its generation: equal snapshots mean nothing was written.
  std::vector<std::pair<std::string, uint64_t>> Snapshot() {
    std::vector<std::pair<std::string, uint64_t>> out;
    auto [kvs, err] = helper_->GetWithPrefix("/tcm");
    EXPECT_EQ(err, nullptr);
    for (const auto& kv : kvs) out.emplace_back(kv->Key, kv->Generation);
    return out;
  }

  static inline standin::LocalCluster* cluster_ = nullptr;
  base::TempDir tmp_{"orvane-target-tool"};
  const std::string dir_ = tmp_.dir();
  std::shared_ptr<base::LogCapture> log_;
  std::shared_ptr<base::LogWriter> old_output_;
  std::unique_ptr<core::Engine> helper_;
  std::unique_ptr<core::KVIO> kvio_;
  core::StateReader* reader_ = nullptr;
  volmgr::VolumeMgr* vm_ = nullptr;
  bool started_ = false;
};

}  // namespace cmd::orvane_target::testing
