// The text of a monitor's busy answer (23) while it applies target groups: its whole state is at
// work, not one volume's apply. The manager tells it apart from a volume's own busy answers.
#pragma once

#include <string_view>

namespace core {

inline constexpr std::string_view kStateBusyText = "state busy: target groups are being applied";

}  // namespace core
