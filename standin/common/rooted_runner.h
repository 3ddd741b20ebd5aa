// A program runner for integration tests without a node box: a program that has a stand-in
// runs as [stand-in binary, "--standin-root", R, arguments...], anything else as it is.
//
//   standin::common::RootedRunner runner(root, {{"/usr/sbin/blokk", BLOKK_BIN}});
//   volmgr options: .runner = &runner
#pragma once

#include <map>
#include <string>

#include "base/runner.h"

namespace standin::common {

class RootedRunner : public base::Runner {
 public:
  // programs: fixed program path -> stand-in binary.
  RootedRunner(std::string root, std::map<std::string, std::string> programs,
               base::Runner& inner = base::SystemRunner())
      : root_(std::move(root)), programs_(std::move(programs)), inner_(inner) {}

  using base::Runner::Run;
  base::RunResult Run(const base::Context& ctx, const std::vector<std::string>& argv,
                      base::Stdout out = base::Stdout::kDiscard) override;

  const std::string& root() const { return root_; }

 private:
  const std::string root_;
  const std::map<std::string, std::string> programs_;
  base::Runner& inner_;
};

}  // namespace standin::common
