/*
 * Keeps one apply state and moves it by events: Fire looks the move up in Transition, a pure
 * function, stores the new state and then runs the entering action.
 */
#include "pkg/monitor/apply_state_machine.h"

namespace monitor {

std::string_view ApplyStateText(ApplyState s) {
  switch (s) {
    case ApplyState::Syncing:
      return "syncing";
    case ApplyState::Synced:
      return "synced";
    case ApplyState::Failed:
      return "failed";
    case ApplyState::Disabled:
      return "disabled";
  }
  return "unknown";
}

std::string_view ApplyEventText(ApplyEvent e) {
  switch (e) {
    case ApplyEvent::Error:
      return "error";
    case ApplyEvent::Done:
      return "done";
    case ApplyEvent::Disable:
      return "disable";
    case ApplyEvent::New:
      return "new";
    case ApplyEvent::Enable:
      return "enable";
  }
  return "unknown";
}

std::optional<ApplyState> Transition(ApplyState from, ApplyEvent ev) {
  using S = ApplyState;
  switch (ev) {
    case ApplyEvent::Error:
      if (from == S::Syncing) return S::Failed;
      break;
    // A result counts only while syncing: when Disable comes in the middle of an apply, the Done
    // that follows finds Disabled, moves nothing, and the state stays "disabled".
    case ApplyEvent::Done:
      if (from == S::Syncing) return S::Synced;
      break;
    case ApplyEvent::Disable:
      if (from != S::Disabled) return S::Disabled;
      break;
    case ApplyEvent::New:
      // New while already syncing is no move, so the entering action does not run a second time.
      if (from == S::Synced || from == S::Failed) return S::Syncing;
      break;
    case ApplyEvent::Enable:
      if (from == S::Disabled) return S::Syncing;
      break;
  }
  return std::nullopt;
}

bool ApplyStateMachine::Fire(ApplyEvent ev, const base::Error& err) {
  base::MutexLock lock(fire_mu_);
  auto to = Transition(current_.load(), ev);
  if (!to) return false;
  // Stored before the action runs, so Current() called from within it already gives the entered
  // state.
  current_.store(*to);
  // Only "error" carries an error.
  if (on_enter_) on_enter_(*to, ev == ApplyEvent::Error ? err : nullptr);
  return true;
}

}  // namespace monitor
