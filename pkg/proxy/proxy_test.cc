#include "pkg/proxy/proxy.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cerrno>
#include <memory>
#include <set>

#include "base/clock.h"
#include "base/eventually.h"
#include "base/log_capture.h"
#include "base/recording_runner.h"
#include "base/sprintf.h"
#include "base/test_hook.h"
#include "pkg/core/errors.h"
#include "pkg/core/log.h"
#include "pkg/core/settings.h"
#include "pkg/core/testing/fake_targeter.h"

namespace proxy {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;
using ::testing::UnorderedElementsAre;

const std::string kMe = "0b0c500000000001";
const std::string kB = "0b0c500000000002";
const std::string kC = "0b0c500000000003";
const std::string kGroup = "4f1d2a3b-aaaa-bbbb-cccc-000000000001";

// The initiator as far as the proxy sees it, behind the runner: node records, sessions, and the
// LUNs each remote target shows. Session N is SCSI host 10+N, so each session has its own
// prefix.
class FakeInitiator {
 public:
  FakeInitiator() {
    runner_.SetDefault([this](const base::Argv& argv) { return Answer(argv); });
  }

  iscsiadm::Initiator& initiator() { return initiator_; }
  base::RecordingRunner& runner() { return runner_; }

  void Show(const std::string& wwn, std::vector<int> luns) {
    base::MutexLock lock(mu_);
    luns_[wwn] = std::move(luns);
  }
  // An extra line of the disk listing.
  void ExtraDisk(std::string line) {
    base::MutexLock lock(mu_);
    extra_ += line + "\n";
  }
  // The next n logins to wwn fail; -1: all of them hang until killed.
  void FailLogins(const std::string& wwn, int n) {
    base::MutexLock lock(mu_);
    fail_logins_[wwn] = n;
  }
  std::set<std::string> Records() const {
    base::MutexLock lock(mu_);
    return records_;
  }
  // WWN of every open session.
  std::multiset<std::string> Sessions() const {
    base::MutexLock lock(mu_);
    std::multiset<std::string> out;
    for (const auto& [sid, wwn] : sessions_) out.insert(wwn);
    return out;
  }
  int Logins(const std::string& wwn) const {
    base::MutexLock lock(mu_);
    auto it = logins_.find(wwn);
    return it == logins_.end() ? 0 : it->second;
  }
  // From now on the targets take only logins with one of these; none: any login.
  void Accept(std::vector<core::RedirectChap> chaps) {
    base::MutexLock lock(mu_);
    accepted_ = std::move(chaps);
  }
  // The user each login offered with CHAP ("" without), in order.
  std::vector<std::string> LoginUsers() const {
    base::MutexLock lock(mu_);
    return login_users_;
  }
  // The other nodes forget every session (their kernels restarted).
  void DropSessions() {
    base::MutexLock lock(mu_);
    sessions_.clear();
  }

 private:
  base::FakeReply Answer(const base::Argv& a) {
    base::MutexLock lock(mu_);
    if (a[0] == "/usr/bin/lsscsi") {
      std::string out;
      for (const auto& [sid, wwn] : sessions_) {
        for (int lun : luns_[wwn]) {
          out += base::Sprintf("[%d:0:0:%d] disk %s,t,0x1 /dev/sd%d_%d\n", 10 + sid, lun, wwn, sid,
                               lun);
        }
      }
      return {.out = out + extra_};
    }
    const std::string args = Join(a);
    if (a.size() == 9 && a[4] == "new") {
      records_.insert(a[6]);
      auth_.erase(a[6]);
      return {};
    }
    if (a.size() == 13 && a[7] == "-o" && a[8] == "update") {
      if (records_.count(a[4]) == 0)
        return {.err_text = "iscsiadm: No records found\n", .exit = 21};
      auth_[a[4]][a[10]] = a[12];
      return {};
    }
    if (a.size() == 7 && a[4] == "delete") {
      if (records_.erase(a[6]) == 0)
        return {.err_text = "iscsiadm: No records found\n", .exit = 21};
      return {};
    }
    if (a.size() == 8 && a[7] == "-l") {
      const std::string& wwn = a[4];
      ++logins_[wwn];
      if (int& n = fail_logins_[wwn]; n != 0) {
        if (n < 0) return {.hang = true};
        --n;
        return {.err_text = "iscsiadm: login refused\n", .exit = 1};
      }
      if (records_.count(wwn) == 0) return {.err_text = "iscsiadm: No records found\n", .exit = 21};
      auto& auth = auth_[wwn];
      const bool chap = auth["node.session.auth.authmethod"] == "CHAP";
      const core::RedirectChap offered{chap ? auth["node.session.auth.username"] : "",
                                       chap ? auth["node.session.auth.password"] : ""};
      login_users_.push_back(offered.User);
      if (!accepted_.empty() &&
          std::find(accepted_.begin(), accepted_.end(), offered) == accepted_.end()) {
        return {.err_text = "iscsiadm: authorization failure\n", .exit = 24};
      }
      sessions_[next_sid_++] = wwn;
      return {};
    }
    if (a.size() == 3 && a[2] == "session") {
      if (sessions_.empty()) return {.err_text = "iscsiadm: No active sessions.\n", .exit = 21};
      std::string out;
      for (const auto& [sid, wwn] : sessions_) {
        out += base::Sprintf("tcp: [%d] 127.0.0.1:3260,1 %s (non-flash)\n", sid, wwn);
      }
      return {.out = out};
    }
    if (a.size() == 6 && a[3] == "-r") {
      const int sid = std::stoi(a[4]);
      if (sessions_.count(sid) == 0) return {.exit = 21};
      if (a[5] == "-u") sessions_.erase(sid);
      return {};
    }
    ADD_FAILURE() << "unexpected run " << args;
    return {.exit = 2};
  }
  static std::string Join(const base::Argv& a) {
    std::string s;
    for (const auto& x : a) s += x + " ";
    return s;
  }

  base::RecordingRunner runner_;
  iscsiadm::Initiator initiator_{{.session_class = "/nonexistent", .runner = &runner_}};
  mutable base::Mutex mu_;
  std::set<std::string> records_ ORV_GUARDED_BY(mu_);
  std::map<int, std::string> sessions_ ORV_GUARDED_BY(mu_);
  std::map<std::string, std::vector<int>> luns_ ORV_GUARDED_BY(mu_);
  std::map<std::string, int> fail_logins_ ORV_GUARDED_BY(mu_);
  std::map<std::string, int> logins_ ORV_GUARDED_BY(mu_);
  std::string extra_ ORV_GUARDED_BY(mu_);
  // WWN -> the node record's auth settings.
  std::map<std::string, std::map<std::string, std::string>> auth_ ORV_GUARDED_BY(mu_);
  std::vector<core::RedirectChap> accepted_ ORV_GUARDED_BY(mu_);
  std::vector<std::string> login_users_ ORV_GUARDED_BY(mu_);
  int next_sid_ ORV_GUARDED_BY(mu_) = 1;
};

struct NodeSpec {
  std::string id;
  uint32_t ind;
  std::vector<int> luns;
};

std::unique_ptr<core::TargetGroup> Group(const std::vector<NodeSpec>& nodes) {
  auto g = std::make_unique<core::TargetGroup>();
  g->Id = kGroup;
  g->Mode = core::ImplicitAA;
  for (const auto& n : nodes) {
    auto node = std::make_unique<core::Node>();
    node->NodeId = n.id;
    node->Ind = n.ind;
    for (int l : n.luns) {
      auto lun = std::make_unique<core::Lun>();
      lun->Id = l;
      lun->NodeId = n.id;
      node->Luns.push_back(std::move(lun));
    }
    g->addNode(std::move(node));
  }
  return g;
}

// The redirect target that node `exporter` makes for this node (index 0).
std::string WWN(const std::string& exporter) { return core::GetRedirectWWN(exporter, kGroup, 0); }

const core::Portal kPortal{"127.0.0.12", 3260};
const core::RedirectChap kChap{"orvane-proxy-1-0123456789abcdef",
                               "0123456789abcdef0123456789abcdef"};
const core::RedirectChap kNextChap{"orvane-proxy-2-fedcba9876543210",
                                   "fedcba9876543210fedcba9876543210"};

class ProxyTest : public ::testing::Test {
 protected:
  void SetUp() override {
    log_ = std::make_shared<base::LogCapture>();
    old_output_ = core::Log().GetOutput();
    core::Log().SetOutput(log_);
  }
  void TearDown() override {
    if (proxy_) proxy_->Destroy();
    core::Log().SetOutput(old_output_);
  }
  void Make(const core::TargetGroup& g) {
    proxy_ = New(base::Background(), kMe, g, &kernel_,
                 {.initiator = &ini_.initiator(), .clock = &clock_});
    proxy_->SetChap(kChap);
    proxy_->Update(g);
  }
  // Waits until the host has read its disks.
  bool Scanned(const std::string& host) {
    return base::Eventually([&] { return proxy_->Hosts()[host].scanned; });
  }

  base::FakeClock clock_;
  FakeInitiator ini_;
  core::FakeTargeter kernel_;
  std::shared_ptr<base::LogCapture> log_;
  std::shared_ptr<base::LogWriter> old_output_;
  std::unique_ptr<Proxy> proxy_;
};

TEST_F(ProxyTest, PortalsStartHostsOnce) {
  auto g = Group({{kMe, 0, {5}}, {kB, 1, {5}}, {kC, 2, {5}}});
  Make(*g);
  auto hosts = proxy_->Hosts();
  ASSERT_EQ(hosts.size(), 2u);
  EXPECT_FALSE(hosts[kB].started);
  EXPECT_EQ(hosts[kC].idx, 2u);

  EXPECT_EQ(base::ErrText(proxy_->SetPortal(kMe, kPortal)), "host " + kMe + " not found");
  EXPECT_EQ(base::ErrText(proxy_->SetPortal("0b0c5000000000ff", kPortal)),
            "host 0b0c5000000000ff not found");

  ASSERT_EQ(proxy_->SetPortal(kB, kPortal), nullptr);
  ASSERT_EQ(proxy_->SetPortal(kB, {"127.0.0.99", 3261}), nullptr);  // changes nothing
  ASSERT_TRUE(Scanned(kB));
  EXPECT_EQ(ini_.runner().Calls()[0], (base::Argv{"/usr/sbin/iscsiadm", "-m", "node", "-o", "new",
                                                  "-T", WWN(kB), "-p", "127.0.0.12:3260,1"}));
  // C never got a usable portal: no node record, no session, no disks.
  hosts = proxy_->Hosts();
  EXPECT_FALSE(hosts[kC].started);
  EXPECT_FALSE(hosts[kC].session.has_value());
  EXPECT_THAT(ini_.Records(), ElementsAre(WWN(kB)));
  EXPECT_THAT(ini_.Sessions(), ElementsAre(WWN(kB)));
  int news = 0;
  for (const auto& c : ini_.runner().Calls()) news += c.size() > 4 && c[4] == "new";
  EXPECT_EQ(news, 1);

  proxy_->Destroy();
  EXPECT_THAT(ini_.Records(), IsEmpty());
  EXPECT_THAT(ini_.Sessions(), IsEmpty());
}

TEST_F(ProxyTest, RegistersOnlyTheDisksOfThisNodesLuns) {
  // B's redirect target shows LUNs 5 and 7; this node has 5 and 9.
  auto g = Group({{kMe, 0, {5, 9}}, {kB, 1, {5, 7}}});
  ini_.Show(WWN(kB), {5, 7});
  Make(*g);
  ASSERT_EQ(proxy_->SetPortal(kB, kPortal), nullptr);
  ASSERT_TRUE(Scanned(kB));
  EXPECT_THAT(kernel_.SCSIDisks(), ElementsAre("11:0:0:5"));
  auto hosts = proxy_->Hosts();
  EXPECT_THAT(hosts[kB].disks, ::testing::SizeIs(2));  // 7 recorded, never registered
  auto luns = proxy_->Luns();
  ASSERT_EQ(luns.size(), 2u);
  EXPECT_EQ(luns[5][kB].ID, "11:0:0:5");
  EXPECT_THAT(luns[9], IsEmpty());

  // A LUN that leaves the group is dropped; its disk stays registered.
  auto g2 = Group({{kMe, 0, {9}}, {kB, 1, {7}}});
  proxy_->Update(*g2);
  EXPECT_THAT(proxy_->Luns(), ElementsAre(::testing::Key(9)));
  EXPECT_THAT(kernel_.SCSIDisks(), ElementsAre("11:0:0:5"));
}

// LUNs attached after the sessions opened: the proxy scans them again, also when the other node
// adds the LUN to its redirect target only after this node applied the change; the disks found
// before stay registered throughout.
TEST_F(ProxyTest, LunsAddedLaterAreTakenUp) {
  auto g = Group({{kMe, 0, {0}}, {kB, 1, {0}}});
  ini_.Show(WWN(kB), {0});
  Make(*g);
  ASSERT_EQ(proxy_->SetPortal(kB, kPortal), nullptr);
  ASSERT_TRUE(Scanned(kB));
  ASSERT_THAT(kernel_.SCSIDisks(), ElementsAre("11:0:0:0"));

  // B has not applied LUN 1 yet when this node does.
  auto g2 = Group({{kMe, 0, {0, 1}}, {kB, 1, {0, 1}}});
  proxy_->Update(*g2);
  ASSERT_TRUE(base::Eventually([&] {
    int rescans = 0;
    for (const auto& c : ini_.runner().Calls()) rescans += c.size() == 6 && c[5] == "-R";
    return rescans == 1;
  }));
  ASSERT_TRUE(clock_.BlockUntilWaiters(1, base::kEventuallyBound));
  EXPECT_THAT(kernel_.SCSIDisks(), ElementsAre("11:0:0:0"));
  ini_.Show(WWN(kB), {0, 1});
  clock_.Advance(std::chrono::minutes(2));
  ASSERT_TRUE(base::Eventually([&] { return kernel_.SCSIDisks().size() == 2; }));
  EXPECT_THAT(kernel_.SCSIDisks(), UnorderedElementsAre("11:0:0:0", "11:0:0:1"));
  EXPECT_EQ(proxy_->Luns()[1][kB].ID, "11:0:0:1");
  for (const auto& name : kernel_.CallNames()) EXPECT_NE(name, "UnregisterSCSIDisk");
  EXPECT_THAT(ini_.Sessions(), ElementsAre(WWN(kB)));
}

TEST_F(ProxyTest, RemovingANodeCleansUpOnlyItsHost) {
  auto g = Group({{kMe, 0, {1, 2}}, {kB, 1, {1, 2}}, {kC, 2, {1, 2}}});
  ini_.Show(WWN(kB), {1, 2});
  ini_.Show(WWN(kC), {1, 2});
  Make(*g);
  ASSERT_EQ(proxy_->SetPortal(kB, kPortal), nullptr);
  ASSERT_TRUE(Scanned(kB));
  ASSERT_EQ(proxy_->SetPortal(kC, {"127.0.0.13", 3260}), nullptr);
  ASSERT_TRUE(Scanned(kC));
  ASSERT_EQ(kernel_.SCSIDisks().size(), 4u);

  auto g2 = Group({{kMe, 0, {1, 2}}, {kB, 1, {1, 2}}});
  proxy_->Update(*g2);
  // C's disks, session and node record are gone; B keeps its own.
  const auto disks = kernel_.SCSIDisks();
  const std::string b_prefix = proxy_->Hosts()[kB].disks.begin()->second.GetPrefix();
  EXPECT_THAT(disks, UnorderedElementsAre(b_prefix + ":1", b_prefix + ":2"));
  EXPECT_THAT(ini_.Sessions(), ElementsAre(WWN(kB)));
  EXPECT_THAT(ini_.Records(), ElementsAre(WWN(kB)));
  EXPECT_THAT(proxy_->Hosts(), ElementsAre(::testing::Key(kB)));
  for (const auto& [lun, by_host] : proxy_->Luns()) EXPECT_EQ(by_host.count(kC), 0u) << lun;

  proxy_->Destroy();
  EXPECT_THAT(kernel_.SCSIDisks(), IsEmpty());
  EXPECT_THAT(ini_.Sessions(), IsEmpty());
  EXPECT_THAT(ini_.Records(), IsEmpty());
}

// A disk whose unregister the kernel refused stays owed: it is unregistered again, paced on the
// clock, until it is gone; the disk unregistered at once is the control.
TEST_F(ProxyTest, AFailedUnregisterIsTriedAgainUntilItHolds) {
  if (!base::TestHooks::kEnabled) GTEST_SKIP() << "hooks are compiled out";
  auto g = Group({{kMe, 0, {1, 2}}, {kB, 1, {1, 2}}, {kC, 2, {1, 2}}});
  ini_.Show(WWN(kB), {1, 2});
  ini_.Show(WWN(kC), {1, 2});
  Make(*g);
  ASSERT_EQ(proxy_->SetPortal(kB, kPortal), nullptr);
  ASSERT_TRUE(Scanned(kB));
  ASSERT_EQ(proxy_->SetPortal(kC, {"127.0.0.13", 3260}), nullptr);
  ASSERT_TRUE(Scanned(kC));
  const std::string c_prefix = proxy_->Hosts()[kC].disks.begin()->second.GetPrefix();
  kernel_.FailCall("UnregisterSCSIDisk", std::make_shared<base::Errno>(EIO), 1, c_prefix + ":1");
  proxy_->Update(*Group({{kMe, 0, {1, 2}}, {kB, 1, {1, 2}}}));
  EXPECT_EQ(kernel_.SCSIDisks().count(c_prefix + ":1"), 1u);
  EXPECT_EQ(kernel_.SCSIDisks().count(c_prefix + ":2"), 0u);
  for (int advances = 0; kernel_.SCSIDisks().count(c_prefix + ":1") != 0; ++advances) {
    ASSERT_LT(advances, 3);
    ASSERT_TRUE(clock_.BlockUntilWaiters(1));
    clock_.Advance(std::chrono::minutes(2));
    ASSERT_TRUE(base::WaitTasksIdle());
  }
  EXPECT_EQ(kernel_.SCSIDisks().size(), 2u);                             // B's
  EXPECT_TRUE(base::Eventually([&] { return clock_.Waiters() == 0; }));  // nothing owed
}

// A kernel that has no pass-through disks (LIO answers every unregister NotSupported, as it
// answers every registration) owes nothing: no retry task unregisters, on the clock, a disk that
// was never registered; a disk already gone is the control.
TEST_F(ProxyTest, AnUnregisterTheKernelCannotDoIsNotOwed) {
  if (!base::TestHooks::kEnabled) GTEST_SKIP() << "needs the test hooks (WaitTasksIdle)";
  for (const base::Error& answer : {core::ErrNotSupported, core::ErrNotExist}) {
    SCOPED_TRACE(base::ErrText(answer));
    kernel_.ClearCalls();
    auto g = Group({{kMe, 0, {1, 2}}, {kB, 1, {1, 2}}, {kC, 2, {1, 2}}});
    ini_.Show(WWN(kB), {1, 2});
    ini_.Show(WWN(kC), {1, 2});
    Make(*g);
    ASSERT_EQ(proxy_->SetPortal(kB, kPortal), nullptr);
    ASSERT_TRUE(Scanned(kB));
    ASSERT_EQ(proxy_->SetPortal(kC, {"127.0.0.13", 3260}), nullptr);
    ASSERT_TRUE(Scanned(kC));
    kernel_.FailCall("UnregisterSCSIDisk", answer, 1000);
    proxy_->Update(*Group({{kMe, 0, {1, 2}}, {kB, 1, {1, 2}}}));
    for (int i = 0; i < 3; ++i) {
      clock_.Advance(std::chrono::minutes(2));
      ASSERT_TRUE(base::WaitTasksIdle());
    }
    int unregisters = 0;
    for (const auto& c : kernel_.CallNames()) unregisters += c == "UnregisterSCSIDisk";
    EXPECT_EQ(unregisters, 2);  // C's two disks, once each
    kernel_.FailCall("UnregisterSCSIDisk", nullptr, 0);
    proxy_->Destroy();
    proxy_.reset();
  }
}

// A disk whose unregister is owed and that a later scan finds again under the same address is
// wanted again: the kernel answers its registration Exist (it never went), and the retry task
// must not take it out from under the LUN that counts it as registered. A disk the kernel let
// go of at once is the control.
TEST_F(ProxyTest, ADiskFoundAgainIsNoLongerOwedToTheUnregisterRetry) {
  if (!base::TestHooks::kEnabled) GTEST_SKIP() << "needs the test hooks (WaitTasksIdle)";
  for (const bool refused : {true, false}) {
    SCOPED_TRACE(refused ? "its unregister refused" : "control: unregistered at once");
    auto g = Group({{kMe, 0, {1}}, {kB, 1, {1}}});
    ini_.Show(WWN(kB), {1});
    Make(*g);
    ASSERT_EQ(proxy_->SetPortal(kB, kPortal), nullptr);
    ASSERT_TRUE(Scanned(kB));
    const std::string disk = proxy_->Luns()[1][kB].ID;
    ASSERT_EQ(kernel_.SCSIDisks().count(disk), 1u);
    // The LUN goes missing from one scan: its disk is let go of.
    ini_.Show(WWN(kB), {});
    if (refused) {
      kernel_.FailCall("UnregisterSCSIDisk", std::make_shared<base::Errno>(EBUSY), 1000, disk);
    }
    proxy_->Update(*Group({{kMe, 0, {1, 2}}, {kB, 1, {1, 2}}}));
    ASSERT_TRUE(base::Eventually([&] { return proxy_->Luns()[1][kB].ID.empty(); }));
    EXPECT_EQ(kernel_.SCSIDisks().count(disk), refused ? 1u : 0u);
    // It comes back under the same address.
    ini_.Show(WWN(kB), {1, 2});
    for (int advances = 0; proxy_->Luns()[1][kB].ID != disk; ++advances) {
      ASSERT_LT(advances, 10);
      clock_.Advance(std::chrono::seconds(30));
      ASSERT_TRUE(base::WaitTasksIdle());
    }
    // The kernel lets go of disks again; the retry task, if any, has its turns.
    kernel_.FailCall("UnregisterSCSIDisk", nullptr, 0);
    for (int i = 0; i < 3; ++i) {
      clock_.Advance(std::chrono::minutes(2));
      ASSERT_TRUE(base::WaitTasksIdle());
    }
    EXPECT_EQ(kernel_.SCSIDisks().count(disk), 1u);
    EXPECT_EQ(proxy_->Luns()[1][kB].ID, disk);
    proxy_->Destroy();
    proxy_.reset();
    ASSERT_THAT(kernel_.SCSIDisks(), IsEmpty());
  }
}

TEST_F(ProxyTest, FailedLoginsAreTriedAgainUntilOneSucceeds) {
  auto g = Group({{kMe, 0, {3}}, {kB, 1, {3}}});
  ini_.Show(WWN(kB), {3});
  ini_.FailLogins(WWN(kB), 2);
  Make(*g);
  ASSERT_EQ(proxy_->SetPortal(kB, kPortal), nullptr);
  // Each failed login waits on the clock before the next. One advance may let more than one
  // attempt through: a pause armed while the clock advances ends within the same advance.
  for (int advances = 0; ini_.Logins(WWN(kB)) < 3; ++advances) {
    ASSERT_LT(advances, 3) << "logins: " << ini_.Logins(WWN(kB));
    ASSERT_TRUE(
        base::Eventually([&] { return clock_.Waiters() >= 1 || ini_.Logins(WWN(kB)) >= 3; }));
    if (ini_.Logins(WWN(kB)) >= 3) break;
    EXPECT_THAT(kernel_.SCSIDisks(), IsEmpty());
    clock_.Advance(std::chrono::minutes(2));
  }
  ASSERT_TRUE(Scanned(kB));
  EXPECT_THAT(kernel_.SCSIDisks(), ElementsAre("11:0:0:3"));
  EXPECT_EQ(ini_.Logins(WWN(kB)), 3);
  EXPECT_THAT(log_->Text(), HasSubstr("handler: rescan failed"));
}

// Every login offers the cluster's CHAP credentials as the proxy last got them: none before it
// has any (it does not log in), the new ones after a key rotation.
TEST_F(ProxyTest, LogsInWithTheCredentialsItWasGiven) {
  auto g = Group({{kMe, 0, {3}}, {kB, 1, {3}}});
  ini_.Show(WWN(kB), {3});
  ini_.Accept({kChap});
  proxy_ = New(base::Background(), kMe, *g, &kernel_,
               {.initiator = &ini_.initiator(), .clock = &clock_});
  proxy_->Update(*g);
  ASSERT_EQ(proxy_->SetPortal(kB, kPortal), nullptr);
  ASSERT_TRUE(clock_.BlockUntilWaiters(1, base::kEventuallyBound));
  EXPECT_EQ(ini_.Logins(WWN(kB)), 0);
  EXPECT_THAT(log_->Text(), HasSubstr("no CHAP credentials"));

  proxy_->SetChap(kChap);
  clock_.Advance(std::chrono::minutes(2));
  ASSERT_TRUE(Scanned(kB));
  EXPECT_THAT(kernel_.SCSIDisks(), ElementsAre("11:0:0:3"));
  EXPECT_THAT(ini_.LoginUsers(), ElementsAre(kChap.User));

  // The key rotated and its grace ended on B: the session B's kernel kept is gone, and the next
  // login offers the new credentials.
  ini_.Accept({kNextChap});
  proxy_->SetChap(kNextChap);
  ini_.DropSessions();
  auto g2 = Group({{kMe, 0, {3, 4}}, {kB, 1, {3, 4}}});
  ini_.Show(WWN(kB), {3, 4});
  proxy_->Update(*g2);
  ASSERT_TRUE(clock_.BlockUntilWaiters(1, base::kEventuallyBound));
  clock_.Advance(std::chrono::minutes(2));
  ASSERT_TRUE(base::Eventually([&] { return kernel_.SCSIDisks().size() == 2; }));
  EXPECT_THAT(ini_.LoginUsers(), ElementsAre(kChap.User, kNextChap.User));
  EXPECT_THAT(ini_.Sessions(), ElementsAre(WWN(kB)));
  EXPECT_THAT(log_->Text(), Not(HasSubstr(kChap.Secret)));
  EXPECT_THAT(log_->Text(), Not(HasSubstr(kNextChap.Secret)));
}

TEST_F(ProxyTest, DestroyStopsHostsThatStillTry) {
  struct Case {
    const char* name;
    int fail;  // logins that fail; -1: the login hangs until killed
  };
  for (const Case& c : {Case{"retrying", 1000}, Case{"hanging", -1}}) {
    SCOPED_TRACE(c.name);
    FakeInitiator ini;
    core::FakeTargeter kernel;
    auto g = Group({{kMe, 0, {3}}, {kB, 1, {3}}, {kC, 2, {3}}});
    ini.Show(WWN(kB), {3});
    ini.FailLogins(WWN(kC), c.fail);
    auto p = New(base::Background(), kMe, *g, &kernel,
                 {.initiator = &ini.initiator(), .clock = &clock_});
    p->SetChap(kChap);
    p->Update(*g);
    ASSERT_EQ(p->SetPortal(kB, kPortal), nullptr);
    ASSERT_EQ(p->SetPortal(kC, kPortal), nullptr);
    ASSERT_TRUE(base::Eventually([&] { return ini.Logins(WWN(kC)) >= 1; }));
    ASSERT_TRUE(base::Eventually([&] { return kernel.SCSIDisks().size() == 1; }));
    p->Destroy();
    EXPECT_THAT(ini.Sessions(), IsEmpty());
    EXPECT_THAT(ini.Records(), IsEmpty());
    EXPECT_THAT(kernel.SCSIDisks(), IsEmpty());
    // A portal that arrives late creates nothing.
    const size_t runs = ini.runner().Calls().size();
    EXPECT_NE(p->SetPortal(kB, kPortal), nullptr);
    EXPECT_EQ(ini.runner().Calls().size(), runs);
  }
}

TEST_F(ProxyTest, ANodeWithAnotherIndexIsReplaced) {
  auto g = Group({{kMe, 0, {3}}, {kB, 1, {3}}});
  ini_.Show(WWN(kB), {3});
  Make(*g);
  ASSERT_EQ(proxy_->SetPortal(kB, kPortal), nullptr);
  ASSERT_TRUE(Scanned(kB));
  ASSERT_EQ(kernel_.SCSIDisks().size(), 1u);

  auto g2 = Group({{kMe, 0, {3}}, {kB, 4, {3}}});
  proxy_->Update(*g2);
  auto hosts = proxy_->Hosts();
  EXPECT_EQ(hosts[kB].idx, 4u);
  EXPECT_FALSE(hosts[kB].started);
  EXPECT_THAT(ini_.Sessions(), IsEmpty());
  EXPECT_THAT(ini_.Records(), IsEmpty());
  EXPECT_THAT(kernel_.SCSIDisks(), IsEmpty());
  EXPECT_THAT(log_->Text(), HasSubstr("level=error"));
  EXPECT_THAT(log_->Text(), HasSubstr("moved from index 1 to 4"));
  // The new host starts like any other.
  ASSERT_EQ(proxy_->SetPortal(kB, kPortal), nullptr);
  ASSERT_TRUE(base::Eventually([&] { return kernel_.SCSIDisks().size() == 1; }));
}

TEST_F(ProxyTest, ADiskBehindAnotherPrefixIsNotRegistered) {
  auto g = Group({{kMe, 0, {3, 4}}, {kB, 1, {3, 4}}});
  ini_.Show(WWN(kB), {3});
  ini_.ExtraDisk("[99:0:0:4] disk " + WWN(kB) + ",t,0x1 /dev/sdz");
  Make(*g);
  ASSERT_EQ(proxy_->SetPortal(kB, kPortal), nullptr);
  ASSERT_TRUE(Scanned(kB));
  EXPECT_THAT(kernel_.SCSIDisks(), ElementsAre("11:0:0:3"));
  EXPECT_THAT(log_->Text(), HasSubstr("Unexpected prefix for disk 99:0:0:4"));
}

TEST_F(ProxyTest, RefusedRegistrationsAreLoggedAndKept) {
  auto g = Group({{kMe, 0, {3}}, {kB, 1, {3}}});
  ini_.Show(WWN(kB), {3});
  kernel_.FailCall("RegisterSCSIDisk", core::ErrNotSupported);
  Make(*g);
  ASSERT_EQ(proxy_->SetPortal(kB, kPortal), nullptr);
  ASSERT_TRUE(base::Eventually(
      [&] { return log_->Text().find("can't register disk 11:0:0:3") != std::string::npos; }));
  EXPECT_EQ(proxy_->Luns()[3][kB].ID, "11:0:0:3");
  kernel_.FailCall("UnregisterSCSIDisk", core::ErrNotExist);
  proxy_->Destroy();
  EXPECT_THAT(log_->Text(), HasSubstr("proxy: can't unregister disk 11:0:0:3"));
  EXPECT_THAT(ini_.Sessions(), IsEmpty());
}

// A registration the kernel refuses for a passing reason (not Exist, not NotSupported) is not
// counted: the host scans again, paced, until the disk is registered.
TEST_F(ProxyTest, AFailedRegistrationIsTriedAgainUntilItHolds) {
  auto g = Group({{kMe, 0, {3}}, {kB, 1, {3}}});
  ini_.Show(WWN(kB), {3});
  kernel_.FailCall("RegisterSCSIDisk", base::NewError("write failed"), 2);
  Make(*g);
  ASSERT_EQ(proxy_->SetPortal(kB, kPortal), nullptr);
  ASSERT_TRUE(base::Eventually(
      [&] { return log_->Text().find("can't register disk 11:0:0:3") != std::string::npos; }));
  // A scan waits on the clock before the next; one advance may let more than one through.
  for (int advances = 0; kernel_.SCSIDisks().empty(); ++advances) {
    ASSERT_LT(advances, 3);
    ASSERT_TRUE(
        base::Eventually([&] { return clock_.Waiters() >= 1 || !kernel_.SCSIDisks().empty(); }));
    if (!kernel_.SCSIDisks().empty()) break;
    EXPECT_THAT(proxy_->Luns()[3], IsEmpty());
    clock_.Advance(std::chrono::minutes(2));
  }
  EXPECT_THAT(kernel_.SCSIDisks(), ElementsAre("11:0:0:3"));
  EXPECT_EQ(proxy_->Luns()[3][kB].ID, "11:0:0:3");
  int registrations = 0;
  for (const auto& c : kernel_.CallNames()) registrations += c == "RegisterSCSIDisk";
  EXPECT_EQ(registrations, 3);
}

}  // namespace
}  // namespace proxy
