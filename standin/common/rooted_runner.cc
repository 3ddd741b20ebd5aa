/*
 * Looks up argv[0] as an exact string; a match puts the binary and the root flag ahead of the
 * arguments, where ParseToolArgs expects them. An empty argv passes through unchanged.
 */
#include "standin/common/rooted_runner.h"

#include "standin/common/paths.h"

namespace standin::common {

base::RunResult RootedRunner::Run(const base::Context& ctx, const std::vector<std::string>& argv,
                                  base::Stdout out) {
  auto it = argv.empty() ? programs_.end() : programs_.find(argv[0]);
  if (it == programs_.end()) return inner_.Run(ctx, argv, out);
  std::vector<std::string> rooted = {it->second, std::string(kStandinRootFlag), root_};
  rooted.insert(rooted.end(), argv.begin() + 1, argv.end());
  return inner_.Run(ctx, rooted, out);
}

}  // namespace standin::common
