// Volume commands.
#include <ostream>

#include "base/backoff.h"
#include "base/sprintf.h"
#include "base/test_hook.h"
#include "cmd/orvane-target/commands.h"
#include "cmd/orvane-target/helpers.h"
#include "pkg/core/errors.h"
#include "pkg/core/log.h"
#include "pkg/volmgr/volmgr.h"

namespace cmd::orvane_target {

namespace {

// The volume id becomes one element of a REST path.
base::Error CheckVolumeId(const std::string& id) {
  if (id.empty() || id == "." || id == ".." || id.find('/') != std::string::npos) {
    return core::ErrorfWithCode(core::ExitCode::InvParams, "Invalid volume id %q", id);
  }
  return nullptr;
}

// A client of this node's monitor: at its configured MonitoringIp (where a monitor with that
// setting listens only), else at "localhost".
base::Result<std::unique_ptr<rest::Client>> LocalMonitor(Invocation& inv) {
  auto [port, err] = ReadMonitorPort(inv.env.monitor_port_file);
  if (err) return {nullptr, base::NewError(base::Sprintf("Can't read monitor port: %v", err))};
  auto [options, oerr] = SignedOptions(inv.env);
  if (oerr) return {nullptr, oerr};
  const std::string& ip = inv.env.engine->Config.MonitoringIp;
  return {rest::NewClientWithIP(ip.empty() ? "localhost" : ip, static_cast<int>(port),
                                AgentName(inv.env), std::move(options)),
          nullptr};
}

// A volume without a stored record: one that is not there at all is named as such.
base::Error UnattachedVolume(const Env& env, const std::string& id) {
  if (auto serr = StatVolumeId(env, id).err) return serr;
  return core::ErrorfWithCode(core::ExitCode::NotExist, "Volume(%s) not attached", id);
}

}  // namespace

base::Error ListVolumes(Invocation& inv) {
  auto [ids, err] = inv.env.vm->List();
  if (err) return err;
  core::Json list = core::Json::array();
  const std::string& group = inv.opts.Text("id");
  if (!inv.opts.Bool("attached")) {
    // With --id the ids of that group's volumes: a group that is not there is named, not
    // every volume listed.
    if (!group.empty()) {
      if (auto gerr = ReadTargetGroup(inv.env, group).err) return gerr;
    }
    for (const auto& id : ids) {
      if (!group.empty()) {
        auto [vol, verr] = inv.env.kvio->GetVolume(id);
        if (verr || vol->TargetGroup != group) continue;
      }
      list.push_back(id);
    }
    PrintJson(inv.out, inv.err, {std::move(list), nullptr});
    return nullptr;
  }
  for (const auto& id : ids) {
    auto [vol, verr] = inv.env.kvio->GetVolume(id);
    if (verr) continue;  // not attached anywhere
    if (!group.empty() && vol->TargetGroup != group) continue;
    auto res = core::codec::EncodeObject(*vol);
    if (res.err) PrintJson(inv.out, inv.err, res);  // ends the process
    list.push_back(std::move(res.value));
  }
  PrintJson(inv.out, inv.err, {std::move(list), nullptr});
  return nullptr;
}

base::Error SetVolumeLimits(Invocation& inv) {
  const Options& o = inv.opts;
  const std::string& id = o.Text("id");
  return RetryLostWrite(inv.env,
                        base::Sprintf("Volume(%s) changed while its limits were being set", id),
                        [&]() -> base::Error {
                          auto [vol, err] = inv.env.kvio->GetVolume(id);
                          if (core::IsNotExist(err)) return UnattachedVolume(inv.env, id);
                          if (err) return err;
                          auto take = [&](const char* option, int64_t* limit) {
                            if (o.Int(option) >= 0) *limit = o.Int(option);
                          };
                          take("read-bps", &vol->Limits.ReadBPS);
                          take("read-iops", &vol->Limits.ReadIOPS);
                          take("write-bps", &vol->Limits.WriteBPS);
                          take("write-iops", &vol->Limits.WriteIOPS);
                          ORV_TEST_HOOK("tool.write");
                          return inv.env.kvio->PutVolume(*vol);
                        });
}

base::Error SetVolume(Invocation& inv) {
  const Options& o = inv.opts;
  auto [new_state, nerr] = String2aluaState(o.Text("state"));
  if (nerr) return nerr;
  auto [old_state, perr] = String2aluaState(o.Text("prev-state"));
  if (perr) return perr;
  if (auto ierr = CheckVolumeId(o.Text("id"))) return ierr;
  auto [client, cerr] = LocalMonitor(inv);
  if (cerr) return cerr;
  core::STPG stpg;
  stpg.VolumeID = o.Text("id");
  stpg.TPG = o.Text("tpg");
  stpg.OldState = old_state;
  stpg.NewState = new_state;
  // The monitor's write of the volume record loses to a change made since its read (another
  // node's switch, a new limit): the request is sent again and read anew there.
  return RetryLostWrite(
      inv.env,
      base::Sprintf("Volume(%s) changed while its port group states were being set", stpg.VolumeID),
      [&] { return client->SPTGRetryWithTimeout(stpg, std::chrono::seconds(15)); });
}

base::Error GetVolume(Invocation& inv) {
  if (auto ierr = CheckVolumeId(inv.opts.Text("id"))) return ierr;
  // An id that names no volume is told here, not as a volume the monitor does not serve.
  if (auto serr = StatVolumeId(inv.env, inv.opts.Text("id")).err) return serr;
  auto [client, cerr] = LocalMonitor(inv);
  if (cerr) return cerr;
  return client->GetVolume(inv.opts.Text("id")).err;
}

}  // namespace cmd::orvane_target

namespace cmd::orvane_target {

namespace {

base::Result<int64_t> SizeOption(Invocation& inv) {
  const std::string& text = inv.opts.Text("size");
  auto [size, err] = Units2Bytes(inv.env.unitMap, text);
  if (err) {
    return {0, core::ErrorfWithCode(core::ExitCode::InvParams, "Invalid size format(%s)", text)};
  }
  return {size, nullptr};
}

// The stored record when there is one, else the directory's identity; with the image's
// allocation and attributes.
base::Result<core::Json> Describe(Invocation& inv, const std::string& id) {
  Env& env = inv.env;
  core::Volume vol;
  if (auto [stored, err] = env.kvio->GetVolume(id); !err) {
    vol = std::move(*stored);
  } else {
    auto [stat, serr] = StatVolumeId(env, id);
    if (serr) return {core::Json(), serr};
    vol = std::move(stat);
  }
  auto [used, uerr] = env.vm->UsedSpace(vol);
  if (uerr) return {core::Json(), uerr};
  vol.UsedSpace = used;
  auto [attrs, aerr] = env.vm->GetVolumeAttrs(vol);
  if (aerr) return {core::Json(), aerr};
  vol.Attrs = std::move(attrs);
  auto res = core::codec::EncodeObject(vol);
  if (res.err) PrintJson(inv.out, inv.err, res);  // ends the process
  return res;
}

}  // namespace

base::Error CreateVolume(Invocation& inv) {
  auto [size, err] = SizeOption(inv);
  if (err) return err;
  auto [vol, cerr] = inv.env.vm->Create(inv.opts.Text("name"), size, inv.opts.Text("orvane-attr"));
  if (cerr) return cerr;
  core::Json id = core::Json::object();
  id["Id"] = vol.VolumeID;
  PrintJson(inv.out, inv.err, {std::move(id), nullptr});
  return nullptr;
}

base::Error DeleteVolume(Invocation& inv) {
  Env& env = inv.env;
  auto [vol, err] = StatVolumeId(env, inv.opts.Text("id"));
  if (err) return err;
  auto [groups, gerr] = env.kvio->GetTargetGroups();
  if (gerr) return gerr;
  for (const auto& g : groups) {
    if (g->IsVolumeAttached(vol.VolumeID)) {
      return core::ErrorWithCode(core::ExitCode::Attached,
                                 "Can't delete volume that attached to Target Group");
    }
  }
  // A volume mounted here is waited for, about a minute at most: the device of a volume detached
  // a moment ago closes within a second. Only one that stays mounted needs the operator.
  base::RetryOptions retry;
  retry.budget = std::chrono::seconds(60);
  retry.clock = env.clock;
  base::Error derr = base::Retry(base::Background(), retry, [&]() -> base::Error {
    base::Error e = env.vm->Delete(vol);
    if (e && core::Err2ExitCode(e) != core::ExitCode::Busy) return base::Final(e);
    return e;
  });
  if (derr && core::Err2ExitCode(derr) == core::ExitCode::Busy) {
    core::Log().Errorf(volmgr::kVolumeInUse, vol.VolumeID);
  }
  return derr;
}

base::Error StatVolume(Invocation& inv) {
  const std::string& id = inv.opts.Text("id");
  if (!id.empty()) {
    auto res = Describe(inv, id);
    if (res.err) return res.err;
    PrintJson(inv.out, inv.err, res);
    return nullptr;
  }
  if (!inv.opts.Bool("all")) return base::NewError("Volume ID(--id) or (--all) must be specified");
  auto [ids, err] = inv.env.vm->List();
  if (err) return err;
  core::Json list = core::Json::array();
  for (const auto& v : ids) {
    auto res = Describe(inv, v);
    if (res.err) return res.err;
    list.push_back(std::move(res.value));
  }
  PrintJson(inv.out, inv.err, {std::move(list), nullptr});
  return nullptr;
}

base::Error GrowVolume(Invocation& inv) {
  Env& env = inv.env;
  auto [size, err] = SizeOption(inv);
  if (err) return err;
  const std::string& id = inv.opts.Text("id");
  core::Volume probe;
  probe.VolumeID = id;
  if (env.vm->IsAttached(probe)) {
    return RetryLostWrite(
        env, base::Sprintf("Volume(%s) changed while its size was being set", id),
        [&]() -> base::Error {
          auto [stored, rerr] = env.kvio->GetVolume(id);
          if (rerr) {
            return core::ErrorWithCode(core::ExitCode::NotAttached,
                                       "Volume doesn't attached to TCM Target Group");
          }
          if (stored->Size >= size) {
            return core::ErrorWithCode(core::ExitCode::InvParams, "Not allowed to decrease size");
          }
          // The monitors grow their images when they see the larger stored size.
          stored->Size = size;
          ORV_TEST_HOOK("tool.write");
          return env.kvio->PutVolume(*stored);
        });
  }
  auto [vol, serr] = StatVolumeId(env, id);
  if (serr) return serr;
  auto [dev, derr] = env.vm->GetVolumeDev(vol);
  if (derr) return derr;
  if (!dev.empty()) {
    return core::ErrorWithCode(core::ExitCode::NotAttached, "Volume doesn't attached but mounted");
  }
  return env.vm->Grow(vol, size);
}

base::Error VolumeAttrs(Invocation& inv) {
  auto [vol, err] = StatVolumeId(inv.env, inv.opts.Text("id"));
  if (err) return err;
  if (inv.action == "set") return inv.env.vm->SetVolumeAttr(vol, inv.opts.Text("orvane-attr"));
  auto [attrs, aerr] = inv.env.vm->GetVolumeAttrs(vol);
  if (aerr) return aerr;
  auto res = core::codec::MapToJson(attrs);
  if (!res.err && res.value.is_null()) res.value = core::Json::object();
  PrintJson(inv.out, inv.err, res);
  return nullptr;
}

}  // namespace cmd::orvane_target
