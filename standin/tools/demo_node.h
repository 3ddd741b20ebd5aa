// The cluster session of a demo program, opened from a node's files given on the command line:
//   --config-root DIR --host-id FILE --config FILE
// DIR holds "<cluster>/mds.list" for the stand-in storage library in place of
// "/etc/orvane/clusters".
#pragma once

#include <cstdio>
#include <cstring>
#include <memory>
#include <string>

#include "pkg/core/engine.h"
#include "standin/dwex/dwex_standin.h"

namespace standin::tools {

// The session, not yet started; null after a usage message.
inline std::unique_ptr<core::Engine> OpenDemoSession(int argc, char** argv,
                                                     const std::string& log_file) {
  std::string config_root, host_id, config;
  for (int i = 1; i + 1 < argc; i += 2) {
    if (!std::strcmp(argv[i], "--config-root")) config_root = argv[i + 1];
    if (!std::strcmp(argv[i], "--host-id")) host_id = argv[i + 1];
    if (!std::strcmp(argv[i], "--config")) config = argv[i + 1];
  }
  if (config_root.empty() || host_id.empty() || config.empty()) {
    std::fprintf(stderr, "usage: %s --config-root DIR --host-id FILE --config FILE\n", argv[0]);
    return nullptr;
  }
  dwex_standin_set_config_root(config_root.c_str());
  core::EngineOptions opts;
  opts.host_id_file = host_id;
  opts.config_file = config;
  return core::NewEngine(log_file, opts);
}

}  // namespace standin::tools
