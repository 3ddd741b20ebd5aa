// The apply state of one target group on this node, as the node reports it in its own node
// record of the group: "syncing" until the group is applied, then "synced" or "failed", and
// "disabled" while the node is disabled in the group.
#pragma once

#include <atomic>
#include <functional>
#include <optional>
#include <string_view>

#include "base/error.h"
#include "base/mutex.h"

namespace monitor {

enum class ApplyState { Syncing, Synced, Failed, Disabled };
enum class ApplyEvent { Error, Done, Disable, New, Enable };

// "syncing", "synced", "failed", "disabled": the texts the manager and the tool read.
std::string_view ApplyStateText(ApplyState s);
// "error", "done", "disable", "new", "enable".
std::string_view ApplyEventText(ApplyEvent e);
// The whole transition table; nullopt where the event has no transition.
std::optional<ApplyState> Transition(ApplyState from, ApplyEvent ev);

class ApplyStateMachine {
 public:
  // Runs after every move, inside the firing, with the event's error ("error" only).
  using OnEnter = std::function<void(ApplyState entered, const base::Error& err)>;

  // Starts in "syncing" without running on_enter.
  explicit ApplyStateMachine(OnEnter on_enter) : on_enter_(std::move(on_enter)) {}
  ApplyStateMachine(const ApplyStateMachine&) = delete;
  ApplyStateMachine& operator=(const ApplyStateMachine&) = delete;

  // Any task. A second firing waits until the first, its entering action included, returned,
  // so on_enter must not fire this machine. True when the machine moved.
  bool Fire(ApplyEvent ev, const base::Error& err = nullptr) ORV_EXCLUDES(fire_mu_);
  // Any task, also during a firing.
  ApplyState Current() const { return current_.load(); }

 private:
  const OnEnter on_enter_;
  base::Mutex fire_mu_;
  std::atomic<ApplyState> current_{ApplyState::Syncing};
};

}  // namespace monitor
