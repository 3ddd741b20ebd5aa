// Reads everything under one key prefix and then hands every later change under it, in order,
// to its user's responder, in a task of its own, until closed.
//
//   watcher::WatcherBase w;
//   w.InitBase(engine, "/tcm", [&](const kvstore::WatchResponse& r) { Apply(r); });
//   auto [kvs, err] = w.Get();   // the full read; the watch continues after it
//   ... build the initial state from kvs ...
//   w.Watch();
//   ...
//   w.Close();                   // never from the responder
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <string>

#include "base/chan.h"
#include "base/error.h"
#include "base/task.h"
#include "kvstore/kvstore.h"

namespace core {
class Engine;
}

namespace watcher {

using Responder = std::function<void(const kvstore::WatchResponse&)>;

class WatcherBaseInterface {
 public:
  virtual ~WatcherBaseInterface() = default;
  virtual void Close() = 0;
  virtual base::Result<kvstore::KVList> Get() = 0;
  virtual void InitBase(core::Engine* eng, std::string key, Responder responder) = 0;
  virtual bool IsRunning() const = 0;
  virtual void Watch() = 0;
};

// The watchers of the target monitor.
class Watcher {
 public:
  virtual ~Watcher() = default;
  // Reads the prefix and builds the initial state.
  virtual base::Error Init() = 0;
  // Begins watching.
  virtual base::Error Start() = 0;
  virtual void Stop() = 0;
};

class WatcherBase : public WatcherBaseInterface {
 public:
  WatcherBase() = default;
  // Closes a watcher that is still running or holds a watch.
  ~WatcherBase() override;
  WatcherBase(const WatcherBase&) = delete;
  WatcherBase& operator=(const WatcherBase&) = delete;

  // Prepares the watcher, also again after Close.
  void InitBase(core::Engine* eng, std::string key, Responder responder) override;
  // The full read of Key; the watch then continues from it. An empty Key is a Bug.
  base::Result<kvstore::KVList> Get() override;
  // Starts the watcher task once; without a successful Get it is a Bug.
  void Watch() override;
  // May be asked from any task.
  bool IsRunning() const override { return running_.load(); }
  // Stops the watcher task and waits for it; a watch opened by Get and never watched is
  // released too.
  void Close() override;

  core::Engine* Eng = nullptr;
  std::string Key;
  // Empty: every key under Key. Otherwise every key from Key up to (not including) End; kept
  // across InitBase.
  std::string End;
  // The watch's state keeps keys and generations, not values (kvstore::WithKeysOnlyState): a
  // deletion that a re-read finds then comes without the key's last value. Kept across InitBase.
  bool KeysOnly = false;

 private:
  void Run();

  std::shared_ptr<base::Chan<bool>> donech_;
  std::shared_ptr<base::Chan<bool>> stoppedch_;
  Responder responser_;
  kvstore::WatchChan w_;
  kvstore::StopFunc stop_;
  std::atomic<bool> running_{false};
  std::unique_ptr<base::Task> task_;
};

}  // namespace watcher
