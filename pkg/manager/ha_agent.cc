/*
 * Bridges the HA loop and the manager through one task, Process, which waits at once on loop
 * events, the manager's answers and the batches of the two policies. Each input first updates the
 * registry, policies or metrics as needed, and what the manager must know then goes out through
 * Send, which blocks until it is taken. Becoming master only records the heartbeats; the policies
 * start from that record when the manager answers. Ceasing to be master stops them before the
 * manager is told. Start and Stop run on the caller's thread and share the policies with the task
 * under policies_mu_.
 */
#include "pkg/manager/ha_agent.h"

#include <optional>
#include <typeinfo>
#include <utility>

#include "base/select.h"
#include "base/sprintf.h"
#include "pkg/core/errors.h"
#include "pkg/core/log.h"
#include "tolmar2/pkg/keyvalue/config/config.h"
#include "tolmar2/pkg/logging/logging.h"

namespace manager {

namespace halib = tolmar2::halib;

namespace {

// The type of the event inside the variant as Go's %T shows it ("halib.EventBecomeMaster").
template <class Variant>
std::string TypeOf(const Variant& ev) {
  return std::visit(
      [](const auto& e) { return base::sprintf_internal::ClassTypeName(typeid(e)); }, ev);
}

}  // namespace

std::string HaEventTypeName(const HaEvent& ev) { return TypeOf(ev); }

// The attempts follow one another without a pause, and the message carries only the error of the
// last one.
std::string GetHaStatus(bool active, const RawGetter& get_raw) {
  core::BugOn(!active, "Cannot get HA status in idle mode");
  base::Error err;
  for (int i = 0; i < 5; i++) {
    auto r = get_raw(kHaLockoutKey);
    if (!r.err) return r.value;
    if (core::Err2ExitCode(r.err) == core::ExitCode::NotExist) return "";
    err = r.err;
  }
  core::Bug("Failed to get HA status: %v", err);
}

void PutHaStatus(bool active, const RawPutter& put_raw, const std::string& status) {
  core::BugOn(!active, "Cannot put HA status in idle mode");
  base::Error err;
  for (int i = 0; i < 5; i++) {
    err = put_raw(kHaLockoutKey, status);
    if (!err) return;
  }
  core::Bug("Failed to set HA status: %v", err);
}

HaAgent::HaAgent(HaAgentOptions options)
    : options_(std::move(options)), metrics_(options_.metrics ? *options_.metrics : stats()) {}

HaAgent::~HaAgent() { Stop(); }

base::Error HaAgent::Start(const core::Config& config, std::shared_ptr<balancer::Registry> reg,
                           HaStatusReader get_status, HaStatusWriter put_status,
                           const base::Context& ctx) {
  base::MutexLock lock(stop_mu_);
  // loop_ stays set after Stop, so a stopped agent cannot be started again, while a Start that
  // failed left it null and may be repeated.
  core::BugOn(started_ || loop_ != nullptr, "HA agent started twice");
  auto loop = halib::NewLoop(halib::NewMountClientHeartbeatLocator(kHeartbeatPrefix,
                                                                   kHeartbeatSuffix),
                             options_.loop);
  auto eventch = std::make_shared<base::Chan<halib::Event>>(0);
  auto backend = tolmar2::keyvalue::config::NewOrvaneKVBackend(
      config.ClusterName, {tolmar2::keyvalue::config::WithoutDwexLogHandler()});
  // Members are assigned only once this succeeds; on failure started_ stays false, so a later Stop
  // returns at once.
  if (base::Error err = loop->Start(tolmar2::logging::Context(ctx),
                                    {halib::WithConfig(backend), halib::WithEventChannel(eventch)})) {
    return err;
  }
  loop_ = std::move(loop);
  eventch_ = std::move(eventch);
  reg_ = std::move(reg);
  get_status_ = std::move(get_status);
  put_status_ = std::move(put_status);
  // The config counts seconds and the field nanoseconds: 30 becomes 30,000,000,000.
  up_grace_period_ = std::chrono::seconds(config.HANodeUpGracePeriod);
  down_grace_period_ = std::chrono::seconds(config.HANodeDownGracePeriod);
  started_ = true;
  // Comes last because Process reads the fields above without a lock. The lambda's own ctx hides
  // Start's, so the task follows the context that task_ gives it.
  task_.Start("ha_agent", [this](const base::Context& ctx) { Process(ctx); });
  return nullptr;
}

void HaAgent::Stop() {
  base::MutexLock lock(stop_mu_);
  if (!started_) return;
  started_ = false;
  {
    // Must precede StopPolicies: a StartPolicies that got the lock earlier has its policies
    // stopped below, and one that gets it later sees stopping_ and creates none.
    base::MutexLock plock(policies_mu_);
    stopping_ = true;
  }
  StopPolicies();
  loop_->Stop();
  // Ends a send the manager no longer takes and a wait for its answer, too.
  task_.Stop();
}

bool HaAgent::Send(const base::Context& ctx, HaEvent ev) {
  return outch_.Send(std::move(ev), ctx) == base::ChanStatus::kOk;
}

void HaAgent::Process(const base::Context& ctx) {
  core::Log().Infof("Enter HA agent process");
  // The heartbeat statuses of the current master period until the manager is active.
  std::optional<halib::HeartbeatCache> cache;
  bool alive = true;
  while (alive) {
    // The copy keeps the policies and their channels alive through the wait even if Stop clears
    // policies_ meanwhile, and lets the wait run without the lock, which Stop needs.
    Policies p;
    {
      base::MutexLock lock(policies_mu_);
      p = policies_;
    }
    base::Select sel(ctx);
    sel.Recv(*eventch_, [&](halib::Event ev) {
      core::Log().Infof("halib loop event: %s", TypeOf(ev));
      if (auto* bm = std::get_if<halib::EventBecomeMaster>(&ev)) {
        // The cache holds only the heartbeats put back so far: the paths of the other nodes wait
        // for their crash.
        reg_->ActivationGraceBegin();
        for (const auto& [node, status] : bm->Cache) {
          if (status == halib::HeartbeatOK) reg_->NodeSet(node, core::NodeUp);
        }
        // Copied first because the event is moved into Send. Setting cache after the send is early
        // enough: an answer given at once stays in respch_ until the next pass.
        halib::HeartbeatCache kept = bm->Cache;
        alive = Send(ctx, std::move(*bm));
        cache = std::move(kept);
      } else if (std::holds_alternative<halib::EventCeaseMaster>(ev)) {
        // Stopped before the manager hears of it, so no batch of the ended period follows the
        // cease event.
        StopPolicies();
        for (const auto& node : reg_->Nodes()) metrics_.SetNodeState(node, 0);
        cache.reset();
        alive = Send(ctx, halib::EventCeaseMaster{});
        // Nothing else until the manager is idle: a late answer of the last master period
        // must not start policies.
        while (alive) {
          // Answers of other kinds are dropped: with a late EventBecomeMaster queued before the
          // EventCeaseMaster, the first is discarded and the second ends the wait.
          auto r = respch_.Recv(ctx);
          if (!r.ok()) {
            alive = false;
          } else if (std::holds_alternative<halib::EventCeaseMaster>(*r.value)) {
            break;
          }
        }
      } else if (auto* hb = std::get_if<halib::EventHeartbeat>(&ev)) {
        // Keeps the record current until the answer arrives: a node cached as OK whose heartbeat
        // is then lost goes to the down policy, not the up one.
        if (cache) (*cache)[hb->NodeId] = hb->Status;
        alive = HeartbeatEvent(ctx, hb->NodeId, hb->Status);
      }
    });
    sel.Recv(respch_, [&](HaEvent ev) {
      core::Log().Infof("halib<-mgr response: %s", TypeOf(ev));
      core::BugOn(!std::holds_alternative<halib::EventBecomeMaster>(ev),
                  "unexpected event in response: %s", TypeOf(ev));
      // An answer with no period pending, such as a second one, finds no cache and starts nothing.
      if (cache) {
        StartPolicies(*cache);
        cache.reset();
      }
    });
    // An empty slot adds no case to the select, so without policies only the loop and the manager
    // are waited on.
    if (p[PolicyDown]) {
      sel.Recv(p[PolicyDown]->Crash(), [&](std::vector<std::string> nodes) {
        core::Log().Infof("halib crash event: %v", nodes);
        alive = PolicyEvent(ctx, PolicyDown, nodes);
      });
      sel.Recv(p[PolicyDown]->Status(),
               [](halib::LockoutType s) { core::Bug("halib lockout event: %v", s); });
    }
    if (p[PolicyUp]) {
      sel.Recv(p[PolicyUp]->Crash(), [&](std::vector<std::string> nodes) {
        core::Log().Infof("halib stable event: %v", nodes);
        alive = PolicyEvent(ctx, PolicyUp, nodes);
      });
      sel.Recv(p[PolicyUp]->Status(),
               [](halib::LockoutType s) { core::Bug("halib lockout event: %v", s); });
    }
    if (sel.Wait().cancelled) alive = false;
  }
}

// Moves the node from one policy to the other, so a change of heartbeat withdraws it from the
// opposite one. Without policies only the registry and metrics change here, and Process keeps the
// status in its cache.
bool HaAgent::HeartbeatEvent(const base::Context& ctx, const std::string& node,
                             halib::HeartbeatStatus status) {
  const bool ok = status == halib::HeartbeatOK;
  {
    base::MutexLock lock(policies_mu_);
    if (policies_[PolicyUp] && policies_[PolicyDown]) {
      if (ok) {
        policies_[PolicyDown]->Delete(node);
        policies_[PolicyUp]->Add(node);
      } else {
        policies_[PolicyDown]->Add(node);
        policies_[PolicyUp]->Delete(node);
      }
    }
  }
  if (!ok) {
    // Down at once, so that the node gets no new paths; the paths it holds stay until the down
    // policy reports the crash, so that a blip shorter than the grace moves nothing.
    reg_->NodeSet(node, core::NodeDown, down_grace_period_);
    metrics_.CountHeartbeatLost(node);
    // The crash, if it stays, comes as a batch of the down policy.
    return true;
  }
  reg_->NodeSet(node, core::NodeUp);
  // Sent after policies_mu_ is released, since the send may wait for the manager and Stop needs
  // that lock to get through.
  return Send(ctx, halib::EventHeartbeat{status, node});
}

// Checks each node against the registry again, because its heartbeat may have changed after the
// policy put it in the batch. A crash batch of a and b, with b up again, sends a CrashEvent for a
// alone.
bool HaAgent::PolicyEvent(const base::Context& ctx, PolicyIndex which,
                          const std::vector<std::string>& nodes) {
  std::vector<std::string> result;
  for (const auto& node : nodes) {
    const core::NodeStatus status = reg_->NodeStatus(node);
    if (which == PolicyDown) {
      if (status != core::NodeDown) {
        core::Log().Warningf("Ignore crash event node(%s): already recovered", node);
        continue;
      }
      reg_->NodeCrashed(node);
      metrics_.SetNodeState(node, 0);
      metrics_.CountCrash(node);
    } else {
      if (status == core::NodeDown) {
        core::Log().Warningf("Ignore stable event node(%s): already unstable", node);
        continue;
      }
      reg_->NodeSet(node, balancer::NodeUpStable);
      metrics_.SetNodeState(node, 1);
    }
    result.push_back(node);
  }
  // A batch whose nodes were all dropped sends no event; true keeps the task running.
  if (result.empty()) return true;
  if (which == PolicyDown) return Send(ctx, CrashEvent{std::move(result)});
  return Send(ctx, NodeStableEvent{std::move(result)});
}

void HaAgent::StartPolicies(const halib::HeartbeatCache& cache) {
  // Both calls come before the lock, so Stop need not wait for a slow status read; stopping_ is
  // checked after it because Stop may have begun meanwhile.
  const std::string status = get_status_();
  const std::vector<std::string> known = reg_->NodesKnown();
  base::MutexLock lock(policies_mu_);
  if (stopping_) return;
  std::shared_ptr<halib::Policy> down = halib::NewPolicy(
      down_grace_period_, lockoutThreshold, softLockoutPeriod,
      {halib::WithInitialLockoutStatus(status), halib::WithClock(options_.clock)});
  std::shared_ptr<halib::Policy> up = halib::NewPolicy(
      up_grace_period_, lockoutThreshold, softLockoutPeriod, {halib::WithClock(options_.clock)});
  for (const auto& p : {up, down}) {
    // The background context never ends by itself, so these policies run until StopPolicies stops
    // them.
    if (base::Error err = p->Start(tolmar2::logging::Context(base::Background()))) {
      core::Log().Fatalf("Failed to start HA Policy: %v", err);
    }
  }
  for (const auto& [node, hb] : cache) {
    if (hb == halib::HeartbeatOK) {
      up->Add(node);
    } else {
      down->Add(node);
    }
  }
  // A node the store names but whose heartbeat the cache lacks is reported crashed like a lost
  // one, so that its paths move then; one never seen would keep them otherwise.
  for (const auto& node : known) {
    // With a cache of a OK and b lost, and a, b and c known, the up policy gets a and the down
    // policy gets b and c.
    if (!cache.contains(node)) down->Add(node);
  }
  reg_->ActivationGraceEnd(down_grace_period_);
  policies_[PolicyUp] = std::move(up);
  policies_[PolicyDown] = std::move(down);
}

// Emptying the slots makes a repeated call do nothing, as when Stop follows a cease event. The
// object itself may live on until Process drops its copy.
void HaAgent::StopPolicies() {
  base::MutexLock lock(policies_mu_);
  for (auto& p : policies_) {
    if (p) p->Stop();
    p.reset();
  }
}

}  // namespace manager
