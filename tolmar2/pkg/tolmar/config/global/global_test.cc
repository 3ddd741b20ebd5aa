/*
 * Tests the text forms of the settings and Apply on their own, then the monitor against a fake
 * key-value client. The monitor tests store records, start the monitor and read events from
 * subscribers' queues. Events come from the monitor's task, so Next waits for them up to a time
 * limit. That a change was not reported is mostly shown by the next event being a later one.
 */
#include "tolmar2/pkg/tolmar/config/global/global.h"

#include <gtest/gtest.h>

#include "tolmar2/pkg/keyvalue/backend/fake/fake.h"
#include "tolmar2/pkg/tolmar/kvclient/kvclient.h"

namespace tolmar2::tolmar::config::global {
namespace {

using namespace std::chrono_literals;

TEST(Config, TextForms) {
  Config c = NewConfig();
  EXPECT_EQ(c.ToString(),
            "WATCHDOG_TIMEOUT=60\nLOCKOUT_THRESHOLD=2\nSOFT_LOCKOUT_PERIOD=60\n"
            "RESOURCE_SYNC_PERIOD=86400");
  EXPECT_EQ(c.ToJSON(),
            "{\n\t\"lockout_threshold\": 2,\n\t\"soft_lockout_period\": 60,\n"
            "\t\"watchdog_timeout\": 60,\n\t\"resource_sync_period\": 86400\n}");
  EXPECT_EQ(c.ToXML(),
            "<Config>\n\t<lockout_threshold>2</lockout_threshold>\n"
            "\t<soft_lockout_period>60</soft_lockout_period>\n"
            "\t<watchdog_timeout>60</watchdog_timeout>\n"
            "\t<resource_sync_period>86400</resource_sync_period>\n</Config>");
  EXPECT_EQ(String(ParamSoftLockoutPeriod), "SOFT_LOCKOUT_PERIOD");
  EXPECT_EQ(String(static_cast<Param>(9)), "unknown");
  EXPECT_EQ(
      String(Event{{ParamLockoutThreshold, makeValue(3)}, {ParamWatchdogTimeout, makeValue(0)}}),
      "[LOCKOUT_THRESHOLD={3} WATCHDOG_TIMEOUT={0}]");
  EXPECT_EQ(makeValue(30).Seconds(), 30s);
}

TEST(Config, Apply) {
  struct Case {
    std::string name, value;
    std::string err;  // empty: accepted
  };
  const Case cases[] = {
      {"watchdog_timeout", "30", ""},
      {"watchdog_timeout", "0",
       R"(value of parameter "watchdog_timeout" must be greater than zero)"},
      {"WATCHDOG_TIMEOUT", "70000", R"(invalid value "70000" for "WATCHDOG_TIMEOUT" parameter)"},
      {"SOFT_LOCKOUT_PERIOD", "65535", ""},
      {"Resource_Sync_Period", "-1", R"(invalid value "-1" for "Resource_Sync_Period" parameter)"},
      {"RESOURCE_SYNC_PERIOD", "+5", R"(invalid value "+5" for "RESOURCE_SYNC_PERIOD" parameter)"},
      {"LOCKOUT_THRESHOLD", "0", ""},
      {"LOCKOUT_THRESHOLD", "255", ""},
      {"LOCKOUT_THRESHOLD", "256", R"(invalid value "256" for "LOCKOUT_THRESHOLD" parameter)"},
      {"LOCKOUT_THRESHOLD", "", R"(invalid value "" for "LOCKOUT_THRESHOLD" parameter)"},
      {"lockout", "1", R"(unknown config parameter "lockout")"},
  };
  for (const auto& c : cases) {
    Config cfg;
    auto err = cfg.Apply({{c.name, c.value}});
    EXPECT_EQ(base::ErrText(err), c.err.empty() ? "<nil>" : c.err) << c.name << "=" << c.value;
    if (c.err.empty()) {
      // Each accepted value in the table differs from its default, so inequality shows that it was
      // written.
      EXPECT_NE(cfg, Config{}) << c.name;
    } else {
      EXPECT_EQ(cfg, Config{}) << c.name;
    }
  }
  // Settings applied before a failure stay.
  Config cfg;
  // The map puts LOCKOUT_THRESHOLD first, so the 7 is in place when "x" fails.
  EXPECT_NE(cfg.Apply({{"LOCKOUT_THRESHOLD", "7"}, {"WATCHDOG_TIMEOUT", "x"}}), nullptr);
  EXPECT_EQ(cfg.LockoutThreshold, 7u);
}

class MonitorTest : public ::testing::Test {
 protected:
  // Stop may run only once after a successful Start, so a test that stops the monitor itself must
  // clear started_.
  void TearDown() override {
    if (started_) m_->Stop();
  }
  void Store(const std::string& json) {
    ASSERT_EQ(client_->Put(ctx_, proto::GlobalConfigKey, kvclient::Compress(json), {}), nullptr);
  }
  void Start() {
    ASSERT_EQ(m_->Start(ctx_, client_), nullptr);
    started_ = true;
  }
  // None when the time runs out, so a lost event fails the comparison instead of hanging the test.
  std::optional<Event> Next(const EventChan& ch, std::chrono::nanoseconds wait = 5s) {
    auto [c, cancel] = base::WithTimeout(base::Background(), wait);
    auto r = ch->Recv(c);
    cancel();
    if (!r.ok()) return std::nullopt;
    return *r.value;
  }
  // Whole maps are compared, so a parameter too many fails just as a missing one does.
  Event E(std::initializer_list<std::pair<Param, uint64_t>> entries) {
    Event e;
    for (auto [p, v] : entries) e[p] = makeValue(v);
    return e;
  }

  logging::Context ctx_;
  std::shared_ptr<keyvalue::backend::fake::Client> client_ = keyvalue::backend::fake::NewClient();
  std::shared_ptr<Monitor> m_ = NewMonitor();
  bool started_ = false;
  const std::vector<Param> all_ = {ParamLockoutThreshold, ParamSoftLockoutPeriod,
                                   ParamWatchdogTimeout, ParamResourceSyncPeriod};
};

TEST_F(MonitorTest, InitialRecordAbsentSettingsBecomeZero) {
  Store(R"({"capabilities":["basic"],"lockout_threshold":3})");
  // Subscribed before Start, because the initial difference goes only to queues that exist when it
  // is delivered.
  auto ch = m_->Subscribe(all_);
  Start();
  // Soft lockout and watchdog are absent from the record and decode to 0, against defaults of 60.
  // The resource sync period falls back to 86400, which equals its default, and so is not in the
  // event.
  EXPECT_EQ(
      Next(ch),
      E({{ParamLockoutThreshold, 3}, {ParamSoftLockoutPeriod, 0}, {ParamWatchdogTimeout, 0}}));
  EXPECT_EQ(m_->Value(ParamResourceSyncPeriod).Uint(), 86400u);
  EXPECT_EQ(m_->Value(ParamLockoutThreshold).Uint(), 3u);
  EXPECT_FALSE(m_->Value(static_cast<Param>(7)).IsSet());
}

TEST_F(MonitorTest, ResourceSyncPeriodNeedsItsCapability) {
  auto ch = m_->Subscribe({ParamResourceSyncPeriod, ParamLockoutThreshold});
  Start();  // no record yet: the defaults hold and nothing is delivered
  Store(R"({"capabilities":["basic","gc:rsp"],"lockout_threshold":2,"resource_sync_period":600})");
  // The record also takes soft lockout and watchdog from 60 to 0, which this filter drops; its
  // threshold of 2 is the default.
  EXPECT_EQ(Next(ch), E({{ParamResourceSyncPeriod, 600}}));
  // The 600 is still stored, but without gc:rsp it does not count and the period returns to 86400.
  Store(R"({"capabilities":["basic"],"lockout_threshold":2,"resource_sync_period":600})");
  EXPECT_EQ(Next(ch), E({{ParamResourceSyncPeriod, 86400}}));
  Store(R"({"capabilities":["basic","gc:rsp"],"lockout_threshold":2})");  // none stored: default
  Store(R"({"capabilities":["basic"],"lockout_threshold":5})");
  // The record without a stored period gave 86400 again, an empty difference; an event for it
  // would have come before this one.
  EXPECT_EQ(Next(ch), E({{ParamLockoutThreshold, 5}}));
}

TEST_F(MonitorTest, RefusedRecordsChangeNothing) {
  auto ch = m_->Subscribe({ParamLockoutThreshold});
  Store(R"({"capabilities":["basic"],"lockout_threshold":4})");
  Start();
  EXPECT_EQ(Next(ch), E({{ParamLockoutThreshold, 4}}));
  // An unknown capability, a negative threshold and plain JSON. Were one of them accepted, its
  // event would come before the 6 expected below.
  const std::string refused[] = {
      kvclient::Compress(R"({"capabilities":["basic","future:x"],"lockout_threshold":9})"),
      kvclient::Compress(R"({"lockout_threshold":-9})"),
      R"({"capabilities":["basic"],"lockout_threshold":9})",  // not compressed
  };
  for (const auto& v : refused) {
    ASSERT_EQ(client_->Put(ctx_, proto::GlobalConfigKey, v, {}), nullptr);
  }
  // A deletion resets nothing: the settings stay at the accepted 4.
  ASSERT_EQ(client_->Delete(ctx_, proto::GlobalConfigKey, {}), nullptr);
  // The next accepted record is compared with the last accepted one.
  Store(R"({"capabilities":["basic"],"lockout_threshold":6})");
  EXPECT_EQ(Next(ch), E({{ParamLockoutThreshold, 6}}));
  EXPECT_EQ(m_->Current().LockoutThreshold, 6u);
}

TEST_F(MonitorTest, SubscribersSeeOnlyTheirParameters) {
  auto watchdog = m_->Subscribe({ParamWatchdogTimeout});
  auto lockout = m_->Subscribe({ParamLockoutThreshold});
  auto nothing = m_->Subscribe({});
  // Both periods equal their defaults of 60, so the first difference holds the threshold alone.
  Store(
      R"({"capabilities":["basic"],"lockout_threshold":3,"watchdog_timeout":60,"soft_lockout_period":60})");
  Start();
  EXPECT_EQ(Next(lockout), E({{ParamLockoutThreshold, 3}}));
  Store(
      R"({"capabilities":["basic"],"lockout_threshold":3,"watchdog_timeout":20,"soft_lockout_period":60})");
  // The watchdog subscriber's first event is this change: the lockout change never reached it.
  EXPECT_EQ(Next(watchdog), E({{ParamWatchdogTimeout, 20}}));
  EXPECT_FALSE(nothing->TryRecv().ok());
}

TEST_F(MonitorTest, UnsubscribeDoesNotWaitBehindABlockedDelivery) {
  auto stuck = m_->Subscribe({ParamLockoutThreshold});
  auto other = m_->Subscribe({ParamLockoutThreshold});
  Start();
  Store(R"({"capabilities":["basic"],"lockout_threshold":3})");
  // Reading this empties other's queue, so the next delivery can stall only at stuck, which comes
  // first in the list.
  EXPECT_EQ(Next(other), E({{ParamLockoutThreshold, 3}}));
  // stuck's queue holds one event; the next delivery waits for room.
  Store(R"({"capabilities":["basic"],"lockout_threshold":4})");
  // Works whether or not the delivery of 4 has reached the full queue yet: the cancel frees a send
  // that waits, and a removed subscriber is sent nothing.
  m_->Unsubscribe(stuck);
  EXPECT_TRUE(stuck->IsClosed());
  EXPECT_EQ(Next(other), E({{ParamLockoutThreshold, 4}}));
  m_->Unsubscribe(stuck);  // gone already: nothing happens
}

TEST_F(MonitorTest, StopEndsADeliveryThatWaits) {
  auto ch = m_->Subscribe({ParamLockoutThreshold});
  Store(R"({"capabilities":["basic"],"lockout_threshold":3})");
  Start();
  Store(R"({"capabilities":["basic"],"lockout_threshold":4})");
  Store(R"({"capabilities":["basic"],"lockout_threshold":5})");
  // The 3 fills the queue and nobody reads it, so a delivery of 4 could wait for ever; Stop has to
  // end that wait through the context or it would hang here.
  m_->Stop();
  started_ = false;
  EXPECT_FALSE(ch->IsClosed());  // subscribers simply receive nothing more
}

}  // namespace
}  // namespace tolmar2::tolmar::config::global
