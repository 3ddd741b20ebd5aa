/*
 * Reads all keys under one prefix and then hands each later change set to a responder on a task of
 * its own. The calls go InitBase, Get, Watch, Close: Get leaves the watch channel and its stop
 * function in the object, and Watch starts the task that drains the channel. Close and that task
 * meet over two channels, one asking for the end and one confirming it.
 */
#include "pkg/manager/tcm_watcher.h"

#include <optional>
#include <utility>

#include "base/select.h"
#include "base/sprintf.h"
#include "pkg/core/engine.h"
#include "pkg/core/errors.h"
#include "pkg/core/log.h"

namespace manager {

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

TcmWatcher::~TcmWatcher() {
  if (running_ || stop_) Close();
}

void TcmWatcher::InitBase(core::Engine* eng, std::string key, watcher::Responder responder) {
  // An earlier watch ends first, so its task never sees the channels and the responder replaced
  // under it.
  if (running_ || stop_) Close();
  donech_ = std::make_shared<base::Chan<bool>>(0);
  stoppedch_ = std::make_shared<base::Chan<bool>>(0);
  eng_ = eng;
  key_ = std::move(key);
  responder_ = std::move(responder);
  w_ = nullptr;
  stop_ = nullptr;
  running_ = false;
}

base::Result<kvstore::KVList> TcmWatcher::Get() {
  core::BugOn(key_.empty(), "Empty key");
  // The task uses w_ and stop_ without a lock, so they may be replaced only while it is not
  // running.
  core::BugOn(running_, "Get on a running %s watcher", key_);
  if (stop_) {
    stop_();
    stop_ = nullptr;
    w_ = nullptr;
  }
  auto r = eng_->GetFullAndWatch(key_, {}, {kvstore::WithKeysOnlyState()});
  // Kept before the error is looked at, so that a stop function returned with a failed read is
  // still called by Close or the next Get.
  w_ = r.Chan;
  stop_ = r.Stop;
  if (r.Err) return {{}, r.Err};
  return {std::move(r.Response.KVs), nullptr};
}

void TcmWatcher::Watch() {
  core::BugOn(w_ == nullptr, "Nil watch channel");
  if (running_) return;
  core::Log().Infof("running %s watcher...", key_);
  running_ = true;
  task_ = std::make_unique<base::Task>("watcher", [this] { Run(); });
}

void TcmWatcher::Run() {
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
      if (!eng_->SessionEnded()) {
        core::Log().Fatalf("Received error in watch response: %v", ResponseText(resp));
      }
      core::Log().Infof("%s watch ended with the session: %v", key_, ResponseText(resp));
      // Nothing more can arrive, but running_ stays true and Close still expects the handshake, so
      // the task waits here for its signal.
      donech_->Recv();
      stopping = true;
    }
    if (stopping) {
      stop_();
      w_ = nullptr;
      core::Log().Infof("stopped %s watcher...", key_);
      stoppedch_->Close();
      return;
    }
    if (!got || resp->KVs.empty()) continue;
    responder_(*resp);
  }
}

void TcmWatcher::Close() {
  if (!donech_) return;
  core::Log().Infof("stopping %s watcher...", key_);
  if (running_) {
    // The responder must not call Close: it runs on the task that this waits for. The closed
    // channel would also end a later Run, so InitBase has to come before the next Watch.
    donech_->Close();
    stoppedch_->Recv();
    task_->Join();
    task_.reset();
    stop_ = nullptr;
    running_ = false;
  } else if (stop_) {
    stop_();
    stop_ = nullptr;
    w_ = nullptr;
  }
}

}  // namespace manager
