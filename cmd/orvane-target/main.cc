// orvane-target: the administration tool of the storage target cluster.
#include <unistd.h>

#include <iostream>
#include <string>
#include <vector>

#include "base/log.h"
#include "base/process.h"
#include "base/sprintf.h"
#include "cmd/orvane-target/stream.h"
#include "cmd/orvane-target/tool.h"
#include "pkg/backends/backends.h"
#include "pkg/core/engine.h"
#include "pkg/core/errors.h"
#include "pkg/core/kvio.h"

int main(int argc, char** argv) {
  namespace tool = cmd::orvane_target;
  std::vector<std::string> args(argv, argv + argc);
  // Help and command lines that cannot run end here, before the host id and the configuration
  // are read: the tool helps on a node that is not configured yet.
  if (auto status = tool::RunWithoutContext(args, std::cout, std::cerr)) {
    tool::LogMistypedCommand(args);
    base::ExitProcess(*status);
  }
  tool::Env env;
  // Ends the process when the host id or the configuration cannot be read.
  auto engine = core::NewEngine();
  env.engine = engine.get();
  core::KVIO kvio(engine.get());
  env.kvio = &kvio;
  // Ends the process when the manager cannot be built.
  auto vm = volmgr::MustNewVolumeMgr({.ClusterName = engine->Config.ClusterName,
                                      .RootDirRelative = engine->Config.VolumesRoot,
                                      .HostId = engine->GetNodeId(),
                                      .SupportSparse = true,
                                      .RequireMount = false});
  env.vm = vm.get();
  if (int status = tool::CheckSubsystem(engine->Config, std::cerr)) base::ExitProcess(status);
  auto [reader, rerr] = backends::NewStateReader(engine->Config.Subsystem);
  if (rerr) {
    std::cerr << base::Sprintf("Can't initialize reader: %v", rerr) << "\n";
    base::ExitProcess(core::ExitStatus(core::ExitCode::Unknown));
  }
  env.reader = reader.get();
  base::FdWriter out_fd(STDOUT_FILENO), err_fd(STDERR_FILENO);
  tool::WriterBuf out_buf(out_fd), err_buf(err_fd);
  std::ostream out(&out_buf), err(&err_buf);
  int status = tool::Run(args, env, STDIN_FILENO, out, err);
  out.flush();
  err.flush();
  // The session is left as it is: the process ends here.
  base::ExitProcess(status);
}
