#include "pkg/monitor/apply_state_machine.h"

#include <gtest/gtest.h>

#include <atomic>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/event.h"
#include "base/eventually.h"

namespace monitor {
namespace {

using S = ApplyState;
using E = ApplyEvent;

constexpr S kStates[] = {S::Syncing, S::Synced, S::Failed, S::Disabled};
constexpr E kEvents[] = {E::Error, E::Done, E::Disable, E::New, E::Enable};

struct Entered {
  S state;
  std::string err;
};

// A machine brought into `at` by the shortest path, with its entering actions recorded from then.
struct Machine {
  explicit Machine(S at)
      : fsm([this](S s, const base::Error& err) {
          entered.push_back({s, err ? base::ErrText(err) : ""});
        }) {
    if (at == S::Synced) fsm.Fire(E::Done);
    if (at == S::Failed) fsm.Fire(E::Error, base::NewError("setup"));
    if (at == S::Disabled) fsm.Fire(E::Disable);
    entered.clear();
  }
  std::vector<Entered> entered;
  ApplyStateMachine fsm;
};

TEST(ApplyStateMachineTest, StartsSyncingWithoutEnteringAction) {
  Machine m(S::Syncing);
  EXPECT_EQ(m.fsm.Current(), S::Syncing);
  EXPECT_TRUE(m.entered.empty());
}

// Every event in every state: the move the table names, with the entering action run once and
// carrying the error of "error" only; everything else changes nothing and runs nothing.
TEST(ApplyStateMachineTest, EveryEventInEveryState) {
  struct Move {
    S from;
    E ev;
    S to;
  };
  const std::vector<Move> moves = {
      {S::Syncing, E::Error, S::Failed},     {S::Syncing, E::Done, S::Synced},
      {S::Syncing, E::Disable, S::Disabled}, {S::Synced, E::Disable, S::Disabled},
      {S::Failed, E::Disable, S::Disabled},  {S::Synced, E::New, S::Syncing},
      {S::Failed, E::New, S::Syncing},       {S::Disabled, E::Enable, S::Syncing},
  };
  for (S from : kStates) {
    for (E ev : kEvents) {
      std::optional<S> want;
      for (const Move& mv : moves) {
        if (mv.from == from && mv.ev == ev) want = mv.to;
      }
      SCOPED_TRACE(std::string(ApplyStateText(from)) + " + " + std::string(ApplyEventText(ev)));
      EXPECT_EQ(Transition(from, ev), want);
      Machine m(from);
      const bool moved = m.fsm.Fire(ev, base::NewError("boom"));
      EXPECT_EQ(moved, want.has_value());
      if (!want) {
        EXPECT_EQ(m.fsm.Current(), from);
        EXPECT_TRUE(m.entered.empty());
        continue;
      }
      EXPECT_EQ(m.fsm.Current(), *want);
      ASSERT_EQ(m.entered.size(), 1u);
      EXPECT_EQ(m.entered[0].state, *want);
      EXPECT_EQ(m.entered[0].err, ev == E::Error ? "boom" : "");
    }
  }
}

TEST(ApplyStateMachineTest, TextsAreTheReportedOnes) {
  EXPECT_EQ(ApplyStateText(S::Syncing), "syncing");
  EXPECT_EQ(ApplyStateText(S::Synced), "synced");
  EXPECT_EQ(ApplyStateText(S::Failed), "failed");
  EXPECT_EQ(ApplyStateText(S::Disabled), "disabled");
}

// A second firing waits for the first one's entering action; the state reads meanwhile.
TEST(ApplyStateMachineTest, FiringsAreSerialisedWithTheirEnteringAction) {
  base::Event in_action, release;
  std::vector<std::string> order;
  ApplyStateMachine fsm([&](S s, const base::Error&) {
    order.push_back("enter " + std::string(ApplyStateText(s)));
    if (s == S::Synced) {
      in_action.Set();
      release.Wait();
    }
    order.push_back("leave " + std::string(ApplyStateText(s)));
  });
  std::thread first([&] { fsm.Fire(E::Done); });
  in_action.Wait();
  EXPECT_EQ(fsm.Current(), S::Synced);
  std::atomic<bool> second_done{false};
  std::thread second([&] {
    fsm.Fire(E::Disable);
    second_done = true;
  });
  // The second firing cannot get through while the first holds its action open.
  EXPECT_FALSE(second_done.load());
  release.Set();
  first.join();
  second.join();
  EXPECT_EQ(order, (std::vector<std::string>{"enter synced", "leave synced", "enter disabled",
                                             "leave disabled"}));
  EXPECT_EQ(fsm.Current(), S::Disabled);
}

}  // namespace
}  // namespace monitor
