// Commands that show state, and the raw clean-up of the store.
#include <chrono>
#include <ostream>

#include "base/clock.h"
#include "base/sprintf.h"
#include "cmd/orvane-target/commands.h"
#include "cmd/orvane-target/helpers.h"
#include "pkg/core/errors.h"
#include "pkg/rest/cluster_key.h"

namespace cmd::orvane_target {

// The option's text is appended as it stands, with no separator added: "/nodes" selects the keys
// that start with "/tcm/nodes". KvDump and KvDelete share this, so a dump shows what a delete with
// the same prefix would match.
std::string KvPrefix(const Invocation& inv) { return "/tcm" + inv.opts.Text("prefix"); }

base::Error KvDump(Invocation& inv) {
  auto [kvs, err] = inv.env.engine->GetWithPrefix(KvPrefix(inv));
  if (err) return core::Error(err, "Failed to get with prefix");
  for (const auto& kv : kvs) {
    // The key is quoted, the value is written raw.
    inv.out << base::Sprintf("key=%q\n", kv->Key) << "value=" << kv->Value << "\n\n";
  }
  return nullptr;
}

base::Error ClusterKeyRotate(Invocation& inv) {
  base::Clock& clock = inv.env.clock ? *inv.env.clock : base::SystemClock();
  auto [done, err] = rest::RotateClusterKey(*inv.env.engine, clock.Now());
  if (err) return err;
  auto ns = [](auto d) { return std::chrono::duration_cast<std::chrono::nanoseconds>(d); };
  inv.out << base::Sprintf(
      "Cluster key %d now signs the programs' requests; key %d is still taken for %s\n",
      done.current, done.previous, ns(rest::kPreviousKeyGrace));
  // The new key signs and the one before it stays accepted for a while, so a third, older key has
  // to go.
  if (done.dropped) {
    // Within the last rotation's grace: a program may still sign with the key dropped now.
    const auto age = std::chrono::duration_cast<std::chrono::seconds>(done.dropped_age);
    // The age is cut to whole seconds, so 4.9 s counts as 4 s and the time left comes out slightly
    // long rather than short. Zero or less means the redirect logins are no longer covered, which
    // selects the other message.
    const auto logins = rest::kKeyReadBy + rest::kAuthWindow - age;
    if (logins > std::chrono::seconds::zero()) {
      // A node may not have read the last rotation yet: its proxies still log in with it.
      inv.out << base::Sprintf(
          "Key %d, replaced %s ago, is refused from now on: a request still signed with it is "
          "refused once and sent again under the newest key; redirect logins with its CHAP user "
          "are still taken for %s, until every node has read the keys\n",
          *done.dropped, ns(age), ns(logins));
    } else {
      inv.out << base::Sprintf(
          "Key %d, replaced %s ago, is refused from now on: a request still signed with it is "
          "refused once and sent again under the newest key, and a redirect login with its CHAP "
          "user fails until the proxy's node reads the keys (within %s)\n",
          *done.dropped, ns(age), ns(rest::kKeyRefresh));
    }
  }
  return nullptr;
}

base::Error ClusterKeyShow(Invocation& inv) {
  base::Clock& clock = inv.env.clock ? *inv.env.clock : base::SystemClock();
  rest::ClusterKeyRecord rec;
  if (base::Error err = inv.env.engine->Get(rec)) {
    // A missing record is a normal state before the first program has run, so it is reported as
    // text and the command succeeds; other read errors fail it.
    if (!core::IsNotExist(err)) return core::Error(err, "Can't read the cluster key");
    inv.out << "No cluster key yet: the first program that starts makes one\n";
    return nullptr;
  }
  // Cuts to whole seconds before converting, so no fractions are printed. The two times below are
  // cut separately: 2.5 s after a rotation the age shows as 2 s, and the age and the remaining
  // time can add up to a second less than the grace.
  auto ns = [](auto d) {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(
        std::chrono::duration_cast<std::chrono::seconds>(d));
  };
  const rest::ClusterKeys& keys = rec.Keys;
  inv.out << base::Sprintf("Cluster key %d signs the programs' requests\n", keys.current.id);
  if (!keys.previous) return nullptr;
  const base::TimePoint now = clock.Now();
  const base::TimePoint end = keys.rotated + rest::kPreviousKeyGrace;
  // At exactly the end of the grace the key already counts as refused.
  if (now < end) {
    inv.out << base::Sprintf("Key %d, replaced %s ago, is still taken for %s\n", keys.previous->id,
                             ns(now - keys.rotated), ns(end - now));
  } else {
    inv.out << base::Sprintf("Key %d, replaced %s ago, is refused\n", keys.previous->id,
                             ns(now - keys.rotated));
  }
  return nullptr;
}

base::Error KvDelete(Invocation& inv) { return inv.env.engine->DeleteWithPrefix(KvPrefix(inv)); }

base::Error GetConfig(Invocation& inv) {
  core::Config& config = inv.env.engine->Config;
  // The running monitor's port beats the configured one; without the port file the configured
  // value is shown.
  if (auto [port, err] = ReadMonitorPort(inv.env.monitor_port_file); !err) {
    // config is a reference, so this changes the engine's own configuration for the rest of the
    // run; it has to happen before ToJSON below.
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

namespace cmd::orvane_target {

// Lists the sessions of the named targets, or of the targets the reader finds when no name is
// given. The array is printed only at the end, so an error on the way leaves no partial list.
base::Error SessionList(Invocation& inv) {
  Env& env = inv.env;
  auto [groups, err] = env.kvio->GetTargetGroups();
  if (err) return err;
  std::vector<std::string> names;
  const std::string& wwns = inv.opts.Text("wwn");
  if (!wwns.empty()) {
    // Splits at the commas: "a,b" gives "a" from position 0 and "b" from position 2. Empty pieces
    // are kept as names, and a name given twice lists its sessions twice.
    for (size_t start = 0;;) {
      size_t comma = wwns.find(',', start);
      names.push_back(wwns.substr(start, comma == std::string::npos ? comma : comma - start));
      if (comma == std::string::npos) break;
      start = comma + 1;
    }
  } else {
    auto [targets, rerr] = env.reader->ReadTargets();
    if (rerr) return rerr;
    for (const auto& t : targets) names.push_back(t.WWN);
  }
  core::Json list = core::Json::array();
  for (const auto& name : names) {
    for (const auto& g : groups) {
      const core::Target* target = g->FindTargetByWWN(name);
      // A name that no group holds is passed over without an error.
      if (target == nullptr) continue;
      auto [sessions, serr] = env.reader->ReadSessions(*target);
      if (serr) return serr;
      for (const auto& s : sessions) {
        auto res = core::codec::EncodeObject(s);
        if (res.err) return res.err;
        list.push_back(std::move(res.value));
      }
      // The first group that holds the target settles it, so its sessions are not listed again for
      // a later group.
      break;
    }
  }
  PrintJson(inv.out, inv.err, {std::move(list), nullptr});
  return nullptr;
}

}  // namespace cmd::orvane_target
