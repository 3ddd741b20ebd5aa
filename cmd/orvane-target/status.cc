// Commands that show state, and the raw clean-up of the store.
#include <ostream>

#include "base/sprintf.h"
#include "cmd/orvane-target/commands.h"
#include "cmd/orvane-target/helpers.h"
#include "pkg/core/errors.h"

namespace cmd::orvane_target {

std::string KvPrefix(const Invocation& inv) { return "/tcm" + inv.opts.Text("prefix"); }

base::Error KvDump(Invocation& inv) {
  auto [kvs, err] = inv.env.engine->GetWithPrefix(KvPrefix(inv));
  if (err) return core::Error(err, "Failed to get with prefix");
  for (const auto& kv : kvs) {
    inv.out << base::Sprintf("key=%q\n", kv->Key) << "value=" << kv->Value << "\n\n";
  }
  return nullptr;
}

base::Error KvDelete(Invocation& inv) { return inv.env.engine->DeleteWithPrefix(KvPrefix(inv)); }

base::Error GetConfig(Invocation& inv) {
  core::Config& config = inv.env.engine->Config;
  // The running monitor's port beats the configured one; without the port file the configured
  // value is shown.
  if (auto [port, err] = ReadMonitorPort(inv.env.monitor_port_file); !err) {
    config.MonitorPort = port;
  }
  PrintJson(inv.out, inv.err, core::codec::Parse(config.ToJSON()));
  return nullptr;
}

base::Error DumpMgr(Invocation& inv) {
  auto [client, err] = ConnectToManager(inv.env);
  if (err) return err;
  auto [text, derr] = client->Dump();
  if (derr) return derr;
  inv.out << text;
  return nullptr;
}

}  // namespace cmd::orvane_target
