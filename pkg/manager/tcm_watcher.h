// The agent's watch of "/tcm": the prefix watcher of the monitors, but its store watch keeps keys
// and generations only (kvstore::WithKeysOnlyState). The agent decodes every record it is handed
// and keeps what it needs; the store's values would be a second copy of "/tcm" (7.9 MB at 4,000
// volumes on 8 nodes). A deletion found by a re-read then comes without the key's last value: the
// agent's handlers take what they need from the key and from what they hold.
#pragma once

#include <atomic>
#include <memory>
#include <string>

#include "base/chan.h"
#include "base/task.h"
#include "pkg/watcher/watcher.h"

namespace manager {

class TcmWatcher : public watcher::WatcherBaseInterface {
 public:
  TcmWatcher() = default;
  ~TcmWatcher() override;
  TcmWatcher(const TcmWatcher&) = delete;
  TcmWatcher& operator=(const TcmWatcher&) = delete;

  // As watcher::WatcherBase's.
  void InitBase(core::Engine* eng, std::string key, watcher::Responder responder) override;
  base::Result<kvstore::KVList> Get() override;
  void Watch() override;
  bool IsRunning() const override { return running_.load(); }
  void Close() override;

 private:
  void Run();

  core::Engine* eng_ = nullptr;
  std::string key_;
  std::shared_ptr<base::Chan<bool>> donech_;
  std::shared_ptr<base::Chan<bool>> stoppedch_;
  watcher::Responder responder_;
  kvstore::WatchChan w_;
  kvstore::StopFunc stop_;
  std::atomic<bool> running_{false};
  std::unique_ptr<base::Task> task_;
};

}  // namespace manager
