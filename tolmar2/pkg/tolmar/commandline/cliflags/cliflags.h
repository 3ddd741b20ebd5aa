// Option helpers of the HA library's command-line tool and their shell completions.
#pragma once

#include <string>
#include <vector>

namespace tolmar2::tolmar::commandline::cliflags {

// Values of the colour option: "auto", "never", "always".
const std::vector<std::string>& validColorWhen();

}  // namespace tolmar2::tolmar::commandline::cliflags
