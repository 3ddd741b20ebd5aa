// The pinger against monitor servers on the loopback address, on a fake clock.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <sstream>
#include <thread>

#include "base/chan.h"
#include "base/eventually.h"
#include "base/log_capture.h"
#include "pkg/core/errors.h"
#include "pkg/core/log.h"
#include "pkg/balancer/registry.h"
#include "pkg/rest/client.h"
#include "pkg/rest/server.h"

namespace balancer {
namespace {

using namespace std::chrono_literals;

const std::string kN1 = "00000000000000a1";
const std::string kN2 = "00000000000000a2";
const std::string kN3 = "00000000000000a3";

// Reached only when a ping is not answered at all, never by a slow machine.
constexpr std::chrono::seconds kAnswerLimit{20};

class Monitor : public rest::MonitorListener {
 public:
  Monitor() {
    auto [port, err] = server_->Listen("127.0.0.1:0");
    EXPECT_EQ(err, nullptr);
    addr_ = "127.0.0.1:" + std::to_string(port);
  }
  ~Monitor() override { Close(); }
  void Close() {
    if (server_) {
      EXPECT_EQ(server_->Shutdown(), nullptr);
    }
    server_.reset();
  }
  void GetVolume(rest::ResponseWriter& w, rest::Request&) override { rest::ReplyOk(w); }
  void Ping(std::chrono::nanoseconds) override { pings_++; }
  base::Error PingAllowed(const rest::Request&) override {
    if (!refuse) return nullptr;
    return core::ErrorWithCode(core::ExitCode::Permission,
                               "request refused: its signature does not match");
  }
  std::atomic<bool> refuse{false};
  void PrInvalidateCache(rest::ResponseWriter& w, rest::Request&) override { rest::ReplyOk(w); }
  void STPG(rest::ResponseWriter& w, rest::Request&) override { rest::ReplyOk(w); }
  void UpdateVolume(rest::ResponseWriter& w, rest::Request&) override { rest::ReplyOk(w); }

  const std::string& addr() const { return addr_; }
  int pings() const { return pings_.load(); }

 private:
  std::unique_ptr<rest::Server> server_ =
      rest::NewMonitorServer(*this, rest::ServerOptions{.shutdown_timeout = 10s});
  std::string addr_;
  std::atomic<int> pings_{0};
};

struct Report {
  std::string tag;
  std::string node;
  base::Error err;
};

class PingerTest : public ::testing::Test {
 protected:
  PingReport Reporter(std::string tag) {
    return [this, tag](const std::string& node, const base::Error& err) {
      reports_.Send(Report{tag, node, err});
    };
  }
  Report Next() {
    auto [ctx, cancel] = base::WithTimeout(base::Background(), base::kEventuallyBound);
    auto r = reports_.Recv(ctx);
    cancel();
    EXPECT_TRUE(r.ok()) << "no ping reported";
    return r.ok() ? *r.value : Report{};
  }
  std::string Table() {
    std::ostringstream out;
    EXPECT_EQ(reg_.NodesPrint(out), nullptr);
    return out.str();
  }

  base::FakeClock clock_;
  base::Chan<Report> reports_{16};
  Registry reg_{
      RegistryOptions{.client_timeout = kAnswerLimit, .clock = &clock_, .display_utc_offset = 0}};
};

TEST_F(PingerTest, PingsUpMonitorsWithAnAddressAndRecordsTheTime) {
  Monitor m1;
  reg_.NodeMonitorUp(kN1);
  reg_.NodeMonitorAddrSet(kN1, m1.addr());
  reg_.NodeMonitorUp(kN2);  // up, address not known yet: neither pinged nor reported
  Monitor gone;
  const std::string gone_addr = gone.addr();
  gone.Close();
  reg_.NodeMonitorUp(kN3);
  reg_.NodeMonitorAddrSet(kN3, gone_addr);
  Monitor m4;
  reg_.NodeMonitorAddrSet("00000000000000a4", m4.addr());  // liveness record missing: not pinged

  reg_.PingerStart(4s, Reporter("first"));
  reg_.PingerStart(1s, Reporter("second"));  // running: period and report stay
  ASSERT_TRUE(clock_.BlockUntilWaiters(1));
  clock_.Advance(4s);
  std::map<std::string, base::Error> got;
  for (int i = 0; i < 2; i++) {
    Report r = Next();
    EXPECT_EQ(r.tag, "first");
    got[r.node] = r.err;
  }
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[kN1], nullptr);
  EXPECT_NE(got[kN3], nullptr) << "a failed ping is reported with its error";

  // The answered ping moved the last ping of kN1 to 00:00:04; kN3's stays at creation.
  ASSERT_TRUE(base::Eventually([&] {
    return Table().find(kN1 + " " + m1.addr()) != std::string::npos &&
           Table().find("Jan  1 00:00:04 up") != std::string::npos;
  })) << Table();
  EXPECT_NE(Table().find(kN3 + " " + gone_addr), std::string::npos);
  EXPECT_NE(Table().find("Jan  1 00:00:00 up"), std::string::npos);

  // The next pass comes one period later, and the 16 s window follows the last answered ping.
  ASSERT_TRUE(clock_.BlockUntilWaiters(1));
  clock_.Advance(13s);  // the pass due at 8 s; PingerStop waits for its pings
  reg_.PingerStop();
  EXPECT_EQ(m4.pings(), 0);
  EXPECT_GE(m1.pings(), 2);
  EXPECT_TRUE(reg_.IsNodeMonitorUp(kN1, 16s));
  EXPECT_FALSE(reg_.IsNodeMonitorUp(kN3, 16s));
  EXPECT_THAT(reg_.NodeMonitorsList(16s), ::testing::Contains(kN1));

  reg_.PingerStop();  // twice: harmless
}

// A ping whose POST the node refused (the manager's proof) reset no watchdog: it is a failed
// ping, the node's last ping stays, and the refusal is logged once, naming the node, until a
// ping is taken again.
TEST_F(PingerTest, ARefusedPingIsAFailedPing) {
  auto capture = std::make_shared<base::LogCapture>();
  const auto old = core::Log().GetOutput();
  core::Log().SetOutput(capture);
  Monitor m1;
  m1.refuse = true;
  reg_.NodeMonitorUp(kN1);
  reg_.NodeMonitorAddrSet(kN1, m1.addr());
  reg_.PingerStart(4s, Reporter("p"));
  struct Pass {
    bool refused;
    const char* last_ping;
  };
  const Pass passes[] = {{true, "00:00:00"}, {true, "00:00:00"}, {false, "00:00:12"}};
  for (const Pass& p : passes) {
    m1.refuse = p.refused;
    ASSERT_TRUE(clock_.BlockUntilWaiters(1));
    clock_.Advance(4s);
    Report r = Next();
    EXPECT_EQ(r.err != nullptr, p.refused) << base::ErrText(r.err);
    ASSERT_TRUE(base::Eventually([&] {
      return Table().find(std::string("Jan  1 ") + p.last_ping) != std::string::npos;
    })) << Table();
  }
  reg_.PingerStop();
  core::Log().SetOutput(old);
  EXPECT_EQ(capture->LevelsOf("node(" + kN1 + ") refused the manager's ping"),
            std::vector<std::string>{"warning"})
      << capture->Text();
  EXPECT_EQ(capture->LevelsOf("node(" + kN1 + ") takes the manager's ping again"),
            std::vector<std::string>{"info"})
      << capture->Text();
}

TEST_F(PingerTest, StopWithoutStartAndRestart) {
  reg_.PingerStop();
  Monitor m1;
  reg_.NodeMonitorUp(kN1);
  reg_.NodeMonitorAddrSet(kN1, m1.addr());
  reg_.PingerStart(4s, Reporter("a"));
  reg_.PingerStop();
  reg_.PingerStart(2s, Reporter("b"));  // a stopped pinger takes the new period and report
  ASSERT_TRUE(clock_.BlockUntilWaiters(1));
  clock_.Advance(2s);
  Report r = Next();
  EXPECT_EQ(r.tag, "b");
  EXPECT_EQ(r.err, nullptr);
  reg_.PingerStop();
}

// Status, address and liveness changes from other tasks while the pinger walks the entries and
// its pings store their times.
TEST_F(PingerTest, ConcurrentChanges) {
  Monitor m1, m2;
  for (const auto& [n, a] : {std::pair{kN1, m1.addr()}, std::pair{kN2, m2.addr()}}) {
    reg_.NodeMonitorUp(n);
    reg_.NodeMonitorAddrSet(n, a);
  }
  std::atomic<int> reports{0};
  reg_.PingerStart(4s, [&](const std::string&, const base::Error&) { reports++; });
  std::atomic<bool> stop{false};
  std::thread changer([&] {
    for (int i = 0; !stop; i++) {
      const std::string& n = i % 2 ? kN1 : kN2;
      if (i % 3 == 0) reg_.NodeMonitorDown(n);
      reg_.NodeMonitorUp(n);
      reg_.NodeMonitorAddrSet(n, i % 2 ? m1.addr() : m2.addr());
      reg_.NodeSet(n, core::NodeUp);
      reg_.NodeSet(n, i % 4 ? NodeUpStable : core::NodeDown);
      std::ostringstream table;
      EXPECT_EQ(reg_.NodesPrint(table), nullptr);
      (void)reg_.NodeMonitorsList(16s);
      (void)reg_.NodeMonitorClient(n, "manager");
    }
  });
  for (int pass = 0; pass < 5; pass++) {
    ASSERT_TRUE(clock_.BlockUntilWaiters(1));
    clock_.Advance(4s);
  }
  ASSERT_TRUE(base::Eventually([&] { return reports.load() > 0; }));
  stop = true;
  changer.join();
  reg_.PingerStop();
}

}  // namespace
}  // namespace balancer
