#include "pkg/core/stop_signals.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <memory>
#include <string>
#include <vector>

#include "base/chan.h"
#include "base/eventually.h"
#include "base/log_capture.h"
#include "pkg/core/log.h"

namespace core {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

// Signals as the test hands them over, in place of sigwait.
class Signals {
 public:
  StopSignals::Source Source() {
    return [this](const base::Context& ctx) {
      auto r = ch_.Recv(ctx);
      return r.ok() ? *r.value : 0;
    };
  }
  void Send(int sig) { ASSERT_EQ(ch_.Send(sig), base::ChanStatus::kOk); }
  // Only when the task waits for a signal.
  bool TrySend(int sig) { return ch_.TrySend(sig); }

 private:
  base::Chan<int> ch_{0};
};

class StopSignalsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    Log().SetOutput(capture_);
    Log().SetLevel(base::Level::kInfo);
  }
  void TearDown() override { Log().SetOutput(nullptr); }
  std::string Logged() const { return capture_->Text(); }

  std::shared_ptr<base::LogCapture> capture_ = std::make_shared<base::LogCapture>();
};

TEST_F(StopSignalsTest, EachSignalIsLoggedAndAStopEndsOnlyAStartUpStillRunning) {
  struct Case {
    std::string name;
    std::vector<int> before_started;  // signals while starting up
    std::vector<int> after_started;   // signals once started
    bool startup_ended;               // the start-up context was cancelled
    bool stopping;
    std::vector<std::string> logged;  // these lines, in this order
  };
  const std::string hangup =
      "msg=\"Signal received: Hangup; ignored (the settings are read at "
      "start only)\"";
  const Case cases[] = {
      {"SIGTERM during start-up",
       {SIGTERM},
       {},
       true,
       true,
       {"msg=\"Signal received: Terminated\""}},
      {"SIGINT once started", {}, {SIGINT}, false, true, {"msg=\"Signal received: Interrupt\""}},
      {"SIGHUP changes nothing", {SIGHUP}, {SIGHUP}, false, false, {hangup, hangup}},
      {"SIGHUP, then SIGTERM during start-up",
       {SIGHUP, SIGTERM},
       {},
       true,
       true,
       {hangup, "msg=\"Signal received: Terminated\""}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    capture_->Clear();
    Signals sigs;
    StopSignals s(sigs.Source());
    // A signal is taken once Send returns; its line and then its effect follow.
    auto settle = [&](size_t lines, bool stop) {
      return base::Eventually([&] {
        const std::string text = Logged();
        size_t n = 0;
        for (size_t at = 0; (at = text.find("Signal received", at)) != std::string::npos; at++) n++;
        return n == lines && (!stop || s.Stopping());
      });
    };
    for (int sig : c.before_started) sigs.Send(sig);
    ASSERT_TRUE(settle(c.before_started.size(), c.startup_ended));
    s.Started();
    for (int sig : c.after_started) sigs.Send(sig);
    ASSERT_TRUE(settle(c.before_started.size() + c.after_started.size(), c.stopping));
    if (c.stopping) s.Wait();
    EXPECT_EQ(s.Startup().IsDone(), c.startup_ended);
    EXPECT_EQ(s.Stopping(), c.stopping);
    const std::string text = Logged();
    size_t at = 0;
    for (const std::string& line : c.logged) {
      at = text.find(line, at);
      ASSERT_NE(at, std::string::npos) << line << " in\n" << text;
      at += line.size();
    }
  }
}

TEST_F(StopSignalsTest, ASecondStopFindsNobodyToTakeIt) {
  Signals sigs;
  StopSignals s(sigs.Source());
  sigs.Send(SIGTERM);
  s.Wait();
  // The task ended with the first stop: a later one stays pending, as a blocked signal does in
  // the daemon, and the stop in progress goes on.
  EXPECT_FALSE(sigs.TrySend(SIGINT));
  EXPECT_THAT(Logged(), Not(HasSubstr("Interrupt")));
}

}  // namespace
}  // namespace core
