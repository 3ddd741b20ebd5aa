// Shell completion functions of the HA library's command-line tool, registered by the packages
// that define the options they complete.
#pragma once

#include <map>
#include <string>

namespace tolmar2::tolmar::commandline::bashcomp {

inline constexpr char kClusterConfigDir[] = "/etc/orvane/clusters";

// Adds or replaces the function name; every line of body starts with a tab.
void Register(const std::string& name, const std::string& body);

// A copy of the registry: function name to body.
std::map<std::string, std::string> registry();

}  // namespace tolmar2::tolmar::commandline::bashcomp
