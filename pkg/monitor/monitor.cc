#include "pkg/monitor/monitor.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <string>
#include <utility>

#include "base/malloc.h"
#include "base/select.h"
#include "base/sprintf.h"
#include "base/test_hook.h"
#include "pkg/core/errors.h"
#include "pkg/core/log.h"
#include "pkg/rest/cluster_key.h"
#include "pkg/scst/collector.h"
#include "pkg/tcm/collector.h"

namespace monitor {
namespace {

constexpr mode_t kPortFileMode = 0644;

}  // namespace

base::Error WritePortFile(const std::string& dir, int port) {
  // Every failure names the port file: the temporary one beside it is ours alone, and gone.
  const std::string path = dir + "/" + kPortFileName;
  std::string tmp = dir + "/tmp.XXXXXX";
  int fd = ::mkstemp(tmp.data());
  if (fd < 0) return base::PathErr("create", path, errno);
  auto fail = [&](const char* op) {
    base::Error err = base::PathErr(op, path, errno);
    ::close(fd);
    ::unlink(tmp.c_str());
    return err;
  };
  const std::string text = std::to_string(port);
  std::string_view left = text;
  while (!left.empty()) {
    ssize_t n = ::write(fd, left.data(), left.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return fail("write");
    left.remove_prefix(static_cast<size_t>(n));
  }
  if (::fchmod(fd, kPortFileMode) != 0) return fail("chmod");
  if (::close(fd) != 0) {
    base::Error err = base::PathErr("write", path, errno);
    ::unlink(tmp.c_str());
    return err;
  }
  if (::rename(tmp.c_str(), path.c_str()) != 0) {
    base::Error err = base::PathErr("rename", path, errno);
    ::unlink(tmp.c_str());
    return err;
  }
  return nullptr;
}

std::string HostOfAddr(const std::string& addr) {
  std::string host = addr;
  size_t colon = host.rfind(':');
  if (colon != std::string::npos) host = host.substr(0, colon);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
  }
  return host;
}

Monitor::Monitor(MonitorOptions options)
    : options_(std::move(options)),
      clock_(options_.clock ? *options_.clock : base::SystemClock()),
      metrics_registry_(options_.metrics_registry ? *options_.metrics_registry
                                                  : base::metrics::DefaultRegistry()) {}

Monitor::~Monitor() {
  if (started_) Stop();
}

base::Result<std::unique_ptr<Monitor>> NewMonitor(MonitorOptions options) {
  std::unique_ptr<Monitor> m(new Monitor(std::move(options)));
  // The log file only once the lock is ours: it belongs to the monitor that holds it.
  m->eng_ = core::LoadEngine(m->options_.engine);
  // Only now: a start on a machine without its host id or configuration leaves nothing behind.
  for (const std::string& dir : {m->RunDir(), m->options_.state.run_dir}) {
    if (auto err = MakeRunDir(dir)) {
      return {nullptr,
              base::NewError(base::Sprintf("Failed to create directory %s - %v", dir, err))};
    }
  }
  // Before the node's state, the kernel target, the store and the port file: a second monitor
  // must change none of what the running one keeps.
  auto [lock, lerr] =
      core::TakeInstanceLock(m->RunDir(), core::kMonitorLockFile, "orvane-target-monitor");
  if (lerr) return {nullptr, lerr};
  m->lock_ = std::move(lock);
  m->eng_->OpenLogFile(m->options_.log_file);
  const std::string id = m->eng_->GetNodeId();
  m->node_.NodeId = id;
  m->nodeinfo_.NodeId = id;
  const core::Config& c = m->eng_->Config;
  auto [st, err] = state::NewState({.Subsystem = m->eng_->GetSubsystem(),
                                    .NodeId = id,
                                    .ClusterName = c.ClusterName,
                                    .VolumeRootRelative = c.VolumesRoot,
                                    .LogLevel = c.TargetcliLogLevel,
                                    .BlockCacheSize = m->eng_->GetBlockCacheSize()},
                                   m->options_.state);
  if (base::Is(err, core::ErrClusterNotMounted)) {
    return {nullptr, m->eng_->ClusterError(err, "No mount in /proc/mounts of")};
  }
  if (err) return {nullptr, err};
  m->state_ = std::move(st);
  m->handlers_ = std::make_unique<Handlers>(
      *m->state_, *m->eng_,
      HandlersOptions{.node_id = id, .get_timeout = std::chrono::milliseconds(c.GetTimeout)});
  return {std::move(m), nullptr};
}

void Monitor::BeginGracePeriod(const base::Context& ctx) {
  const auto period = eng_->Config.GetMonitorGracePeriod();
  if (period.count() <= 0) return;
  core::Log().Infof("BEGIN GRACE PERIOD");
  // A path left as it was (active/optimized perhaps) is what the period is to prevent: the
  // offline step is tried again while the period lasts. InGrace logs what failed.
  const base::TimePoint end = clock_.Now() + period;
  bool cancelled = false;
  while (true) {
    const bool done = state_->InGrace() == nullptr;
    const auto left = end - clock_.Now();
    if (left <= std::chrono::nanoseconds::zero()) break;
    cancelled = clock_.Sleep(ctx, done ? left : std::min<std::chrono::nanoseconds>(
                                                        left, kGraceRetryPeriod)) != nullptr;
    if (cancelled || done) break;
  }
  if (cancelled) {
    core::Log().Infof("CANCEL GRACE PERIOD");
  } else {
    core::Log().Infof("END GRACE PERIOD");
  }
}

base::Error Monitor::Start(const base::Context& ctx) {
  core::Log().Infof("Starting target monitor on host %s...", node_.NodeId);
  // Failures to reach the cluster name it and where it is set, for the operator's terminal.
  if (auto err = eng_->Start2("", ctx)) {
    core::Log().Errorf("%v", err);
    return eng_->ClusterConnectError(err, "Can't connect to");
  }
  if (auto err = start(ctx)) {
    if (ctx.IsDone()) return err;  // asked to stop: the cluster is not to blame
    return eng_->ClusterConnectError(err, "Can't write to the store of");
  }
  // The keep-alive task must not outlive the session it renews through. A stop during the start
  // is a stop: the tool must not find the port of a monitor that is gone.
  auto stop_engine = [this, &ctx] {
    if (keepalive_) keepalive_->Stop();
    eng_->Stop();
    if (ctx.IsDone()) removePortFile();
  };
  state_->OnNodeAddr(
      [this](const std::string& id, const std::string& addr) { members_.Set(id, addr); });
  w_ = NewRootWatcher(eng_.get(), state_.get(), node_.NodeId, {.clock = &clock_});
  if (auto err = w_->Init()) {
    core::Log().Errorf("%v", err);
    w_->Stop();
    stop_engine();
    return err;
  }
  if (auto err = state_->Start()) {
    core::Log().Errorf("%v", err);
    w_->Stop();
    stop_engine();
    return err;
  }
  if (auto err = w_->Start()) {
    core::Log().Errorf("%v", err);
    w_->Stop();
    base::IgnoreError(state_->unload());  // the start's error is the one to report
    stop_engine();
    return err;
  }
  if (eng_->GetSubsystem() == core::SubsystemTCM) {
    collector_ = tcm::NewCollector({.clock = &clock_});
  } else {
    collector_ = scst::NewCollector({.clock = &clock_});
  }
  if (auto err = metrics_registry_.Register(collector_)) {
    core::Log().Errorf("Can't register the kernel statistics: %v", err);
    collector_.reset();
  }
  auto [key, err] =
      NewHAKey(eng_->Config.ClusterName, HeartbeatKey(node_.NodeId), kHAKeyDescription,
               eng_->Config.HANodeAliveTimeout, options_.mounts_file);
  if (!err) {
    haKey_ = std::move(key);
    err = haKey_->Register();
  }
  if (err) {
    w_->Stop();
    base::IgnoreError(state_->unload());  // the start's error is the one to report
    stop_engine();
    return err;
  }
  if (auto err = metrics_registry_.Register(refused_)) {
    core::Log().Errorf("Can't register the count of refused requests: %v", err);
  } else {
    refused_registered_ = true;
  }
  redirect_auth_->Start();
  leftovers_.Start("leftovers", [this](const base::Context& tctx) {
    auto tick = clock_.NewTicker(kLeftoverRetryPeriod);
    while (true) {
      base::Select sel(tctx);
      sel.OnTicker(*tick, [] {});
      if (sel.Wait().cancelled) return;
      state_->RetryLeftovers();
      w_->RetryUnread();
    }
  });
  started_ = true;
  return nullptr;
}

base::Error Monitor::start(const base::Context& ctx) {
  if (auto err = eng_->PutWithTTL(node_)) {
    // Asked to stop while it waited: the session already logged that at info.
    if (!ctx.IsDone()) core::Log().Errorf("%v", err);
    return err;
  }
  // Before listening: no request is taken without a proof checked against the cluster's key.
  auth_ = std::make_unique<rest::Authenticator>(rest::StoreKeySource(*eng_), &clock_);
  if (auto err = auth_->Load()) {
    if (!ctx.IsDone()) core::Log().Errorf("%v", err);
    return err;
  }
  // Before the state starts: it makes no redirect target without them.
  redirect_auth_ = std::make_unique<RedirectAuthKeeper>(
      rest::StoreKeySource(*eng_),
      [this](core::RedirectAuth a) { return state_->SetRedirectAuth(std::move(a)); }, &clock_);
  redirect_auth_->Refresh();
  const core::Config& c = eng_->Config;
  // Empty is the default and means none: only a value that does not parse is worth a word.
  if (!c.RedirectPortal.empty()) {
    auto [portal, perr] = eng_->GetRedirectPortal();
    if (perr) {
      core::Log().Warningf("Redirect portal is unknown: %v", perr);
    } else {
      nodeinfo_.RedirectPortal = portal;
      state_->SetRedirectTargetPortal(portal);
    }
  }
  if (!c.MonitoringIp.empty()) {
    nodeinfo_.MonitoringAddr = {.Ip = c.MonitoringIp, .Port = c.MonitoringPort, .IsStatic = true};
    const std::string host =
        c.MonitoringIp.find(':') != std::string::npos ? "[" + c.MonitoringIp + "]" : c.MonitoringIp;
    listen(host + ":" + std::to_string(c.MonitoringPort));
    base::IgnoreError(eng_->PutWithTTL(nodeinfo_));  // the keep-alive writes it again
  } else {
    nodeinfo_.MonitoringAddr.IsStatic = false;
    nodeinfo_.MonitoringAddr.Port = listen(":0");
    updateMonitoringAddr();
  }
  keepalive_ = std::make_unique<KeepAlive>(
      *eng_, node_, nodeinfo_,
      [this] {
        updateMonitoringAddr();
        // A burst of work (a settle, a failover, a restart) leaves freed blocks below the heap's
        // top: the node that took 300 paths kept 21 MB of them, more than it held in use.
        base::ReturnFreedMemory();
      },
      KeepAliveOptions{.clock = &clock_});
  keepalive_->Start();
  return nullptr;
}

int Monitor::listen(const std::string& addr) {
  rest::ServerOptions o;
  o.members = &members_;
  auto server = rest::NewMonitorServer(*handlers_, std::move(o));
  server->RequireAuth(auth_.get());
  server->CountRefusals(refused_.get());
  server->WithPrometheusHandler(rest::PrometheusHandler(metrics_registry_));
  auto [port, err] = server->Listen(addr);
  if (err && !eng_->Config.MonitoringIp.empty()) {
    // The address is the operator's: say where it is set (the fatal line reaches standard error).
    core::Log()
        .WithFields(
            {{"file", options_.engine.config_file}, {"key", "MonitoringIp, MonitoringPort"}})
        .Fatalf("Failed to listen addr %s: %v", addr, err);
  }
  if (err) core::Log().Fatalf("Failed to listen addr %s: %v", addr, err);
  if (auto werr = WritePortFile(RunDir(), port)) {
    core::Log().Fatalf("WriteFile() error: %s", werr);
  }
  server_ = std::move(server);
  port_ = port;
  return port;
}

void Monitor::updateMonitoringAddr() {
  if (nodeinfo_.MonitoringAddr.IsStatic) return;
  auto [addr, err] = eng_->GetLocalAddr();
  if (err) {
    core::Log().Warningf("failed to obtain local address");
    return;
  }
  std::string ip = HostOfAddr(addr);
  if (ip == nodeinfo_.MonitoringAddr.Ip) {
    ORV_TEST_HOOK("monitor.address.checked");
    return;
  }
  // Taken only once stored: the next tick writes an address the store did not take again, and
  // the keep-alive never renews a record that names the old one as if it were current.
  core::NodeInfo next = nodeinfo_;
  next.MonitoringAddr.Ip = ip;
  if (auto perr = eng_->PutWithTTL(next)) {
    core::Log().Errorf("Failed to set key(%s): %s", next.GetKey(), perr);
    ORV_TEST_HOOK("monitor.address.checked");
    return;
  }
  nodeinfo_ = std::move(next);
  ORV_TEST_HOOK("monitor.address.checked");
}

std::string Monitor::RunDir() const {
  return options_.run_dir.empty() ? options_.state.run_dir : options_.run_dir;
}

void Monitor::removePortFile() const { ::unlink((RunDir() + "/" + kPortFileName).c_str()); }

void Monitor::Stop() {
  if (!started_) return;
  started_ = false;
  core::Log().Infof("Stopping TCM monitor...");
  if (haKey_) base::IgnoreError(haKey_->Unregister());  // logged; the stop goes on
  redirect_auth_->Stop();
  leftovers_.Stop();
  // The server logs a shutdown that ran out of time itself.
  if (server_) base::IgnoreError(server_->Shutdown());
  removePortFile();
  if (auto err = state_->unload()) core::Log().Errorf("%v", err);
  w_->Stop();
  keepalive_->Stop();
  eng_->Stop();
  if (collector_) metrics_registry_.Unregister(collector_);
  if (std::exchange(refused_registered_, false)) metrics_registry_.Unregister(refused_);
  core::Log().Infof("Stopped");
}

}  // namespace monitor
