#include "pkg/core/daemon_exit.h"

#include <cstdio>
#include <string>

#include "base/fatal_epilogue.h"
#include "base/process.h"
#include "pkg/core/log.h"
#include "pkg/core/log_bridge.h"

namespace core {

int DaemonStatus(int code) { return code == 0 ? 0 : 255; }

void ExitDaemon(int code) {
  const int status = DaemonStatus(code);
  Log().Infof("Exited with code %d", status);
  base::ExitProcess(status);
}

void LogExitOnFatal() {
  base::SetFatalEpilogue([](int status) { Log().Infof("Exited with code %d", status); });
}

void FailDaemon(const base::Error& err, const std::function<void()>& after_text) {
  const std::string text = base::ErrText(err) + "\n";
  if (!LogFileSetUp()) {
    // The program log is standard error still: one line says it all.
    std::fputs(text.c_str(), stderr);
    if (after_text) after_text();
    base::ExitProcess(DaemonStatus(-1));
  }
  // The storage library's account of the failure goes first.
  DrainLibraryLog();
  Log().Errorf("%v", err);
  std::fputs(text.c_str(), stderr);
  if (after_text) after_text();
  ExitDaemon(-1);
}

}  // namespace core
