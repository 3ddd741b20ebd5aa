#include "pkg/watcher/watcher.h"

#include <optional>
#include <utility>

#include "base/select.h"
#include "base/sprintf.h"
#include "pkg/core/engine.h"
#include "pkg/core/errors.h"
#include "pkg/core/log.h"

namespace watcher {

namespace {

// The response's fields in braces; empty for a closed queue.
std::string ResponseText(const std::optional<kvstore::WatchResponse>& r) {
  if (!r) return "";
  std::string kvs;
  for (const auto& kv : r->KVs) {
    if (!kvs.empty()) kvs += " ";
    kvs += base::Sprintf("%q", kv->Key);
  }
  return base::Sprintf("{%d [%s] %t %v}", r->StorageGeneration, kvs, r->Closed, r->Error);
}

}  // namespace

WatcherBase::~WatcherBase() {
  if (running_ || stop_) Close();
}

void WatcherBase::InitBase(core::Engine* eng, std::string key, Responder responder) {
  // Preparing a watcher that still runs or holds a watch would free the signals under its task
  // and leave the store watch open.
  if (running_ || stop_) Close();
  donech_ = std::make_shared<base::Chan<bool>>(0);
  stoppedch_ = std::make_shared<base::Chan<bool>>(0);
  Eng = eng;
  Key = std::move(key);
  responser_ = std::move(responder);
  w_ = nullptr;
  stop_ = nullptr;
  running_ = false;
}

base::Result<kvstore::KVList> WatcherBase::Get() {
  core::BugOn(Key.empty(), "Empty key");
  core::BugOn(running_, "Get on a running %s watcher", Key);
  if (stop_) {
    // A second read replaces the watch of the first, which nothing else would release.
    stop_();
    stop_ = nullptr;
    w_ = nullptr;
  }
  kvstore::OpOpts opts;
  if (KeysOnly) opts.push_back(kvstore::WithKeysOnlyState());
  auto r = Eng->GetFullAndWatch(Key, End, opts);
  w_ = r.Chan;
  stop_ = r.Stop;
  if (r.Err) return {{}, r.Err};
  return {std::move(r.Response.KVs), nullptr};
}

void WatcherBase::Watch() {
  core::BugOn(w_ == nullptr, "Nil watch channel");
  if (running_) return;
  core::Log().Infof("running %s watcher...", Key);
  running_ = true;
  task_ = std::make_unique<base::Task>("watcher", [this] { Run(); });
}

void WatcherBase::Run() {
  while (true) {
    bool stopping = false;
    std::optional<kvstore::WatchResponse> resp;
    bool got = false;
    base::Select(base::Context())
        .Recv(*w_,
              [&](std::optional<kvstore::WatchResponse> r) {
                resp = std::move(r);
                got = true;
              })
        .Recv(*donech_, [&](std::optional<bool>) { stopping = true; })
        .Wait();
    if (!stopping && got && (!resp || resp->Error)) {
      // A stop signal while the daemon starts ends its session before it closes its watchers.
      if (!Eng->SessionEnded()) {
        // Only the store client's own out-of-memory error ends a watch without us stopping it.
        core::Log().Fatalf("Received error in watch response: %v", ResponseText(resp));
      }
      core::Log().Infof("%s watch ended with the session: %v", Key, ResponseText(resp));
      donech_->Recv();
      stopping = true;
    }
    if (stopping) {
      stop_();
      w_ = nullptr;
      core::Log().Infof("stopped %s watcher...", Key);
      stoppedch_->Close();
      return;
    }
    if (!got) continue;
    if (resp->KVs.empty()) continue;
    responser_(*resp);
  }
}

void WatcherBase::Close() {
  if (!donech_) return;  // never prepared
  core::Log().Infof("stopping %s watcher...", Key);
  if (running_) {
    donech_->Close();
    stoppedch_->Recv();
    task_->Join();
    task_.reset();
    stop_ = nullptr;
    running_ = false;
  } else if (stop_) {
    // Opened by Get but never watched: nothing else would release it.
    stop_();
    stop_ = nullptr;
    w_ = nullptr;
  }
}

}  // namespace watcher
