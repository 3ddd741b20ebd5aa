// orvane-target: the administration tool of the storage target cluster.
#include <unistd.h>

#include <iostream>
#include <string>
#include <vector>

#include "base/process.h"
#include "cmd/orvane-target/tool.h"
#include "pkg/core/engine.h"
#include "pkg/core/kvio.h"

int main(int argc, char** argv) {
  namespace tool = cmd::orvane_target;
  std::vector<std::string> args(argv, argv + argc);
  tool::Env env;
  // Ends the process when the host id or the configuration cannot be read.
  auto engine = core::NewEngine();
  env.engine = engine.get();
  core::KVIO kvio(engine.get());
  env.kvio = &kvio;
  if (int status = tool::CheckSubsystem(engine->Config, std::cerr)) base::ExitProcess(status);
  int status = tool::Run(args, env, STDIN_FILENO, std::cout, std::cerr);
  std::cout.flush();
  std::cerr.flush();
  // The session is left as it is: the process ends here.
  base::ExitProcess(status);
}
