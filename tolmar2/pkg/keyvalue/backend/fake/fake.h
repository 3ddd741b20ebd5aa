// An in-memory key-value client: a store with generations, tombstones and replaying watchers,
// and a node identity and membership that its driver sets by hand, so that the HA library runs
// without a storage cluster.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "tolmar2/pkg/keyvalue/interface.h"

namespace tolmar2::keyvalue::backend::fake {

// Capacity of every watch queue. Deliveries wait while a queue is full; closing the watcher
// ends that wait.
inline constexpr size_t kQueueCapacity = 32;

class KV : public keyvalue::KV, public std::enable_shared_from_this<KV> {
 public:
  KV() = default;

  base::Error Delete(const logging::Context& ctx, const std::string& key,
                     const std::vector<KVOption>& opts) override;
  base::Result<RangeResult> Get(const logging::Context& ctx, const std::string& key,
                                const std::vector<KVOption>& opts) override;
  // Writes the key with an empty value and ttl; the result refreshes nothing.
  base::Result<std::shared_ptr<Keepalive>> NewKeepalive(const logging::Context& ctx,
                                                        const std::string& key,
                                                        std::chrono::nanoseconds ttl) override;
  std::shared_ptr<keyvalue::Watcher> NewWatcher(const logging::Context& ctx) override;
  base::Error Put(const logging::Context& ctx, const std::string& key, const std::string& value,
                  const std::vector<KVOption>& opts) override;

  // Marks the key expired (keys never expire by themselves); a missing key is left alone.
  void Expire(const std::string& key);

  // The store generation and the recorded time to live of a key (0 when none), for drivers.
  uint64_t Generation() const;
  std::chrono::nanoseconds RecordedTTL(const std::string& key) const;

 private:
  class watcher;
  enum entryStatus { entryOK = 0, entryDeleted = 1, entryExpired = 2 };
  struct entry {
    entryStatus status = entryOK;
    std::string value;
    std::chrono::nanoseconds ttl{0};
    uint64_t generation = 0;
  };

  RangeResult Read(const std::string& key, const KVOperation& op);
  base::Error put(const std::string& key, const std::string& value, const KVOperation& op);
  void notifyWatchers(const std::string& key, const entry& e);
  KeyEventChan Watch(const std::shared_ptr<watcher>& w, const std::string& key,
                     const std::vector<KVOption>& opts);
  void Unregister(const watcher* w);
  static KeyWatchEvent Event(const std::string& key, const entry& e);

  mutable std::mutex storeLock_;
  uint64_t generation_ = 0;
  std::map<std::string, entry> store_;
  std::map<std::string, std::chrono::nanoseconds> ttl_;
  std::mutex watchersLock_;
  std::vector<std::shared_ptr<watcher>> watchers_;
};

class Infrastructure : public keyvalue::Membership,
                       public std::enable_shared_from_this<Infrastructure> {
 public:
  Infrastructure() = default;

  // The first leader's node id; empty, with no error, when there is none.
  base::Result<std::string> GetMaster(const logging::Context& ctx) override;
  std::shared_ptr<keyvalue::MemberWatcher> NewMemberWatcher(const logging::Context& ctx) override;
  std::string GetNodeId();
  std::string GetNodeAddress();

  void SetNode(std::string id, std::string address);
  // Replaces the membership; the epoch grows when the leadership changed by the rules of
  // MemberEventDiff::LeaderChange (the stored snapshot taken as the newer one).
  void SetMembers(const std::vector<Member>& members);
  // Replaces the membership and raises the epoch in any case.
  void SetMembersAndEpoch(const std::vector<Member>& members);
  MemberEvent Members();

 private:
  class memberWatcher;
  void Store(const std::vector<Member>& members);
  void Unregister(const memberWatcher* w);

  std::mutex mu_;
  std::string nodeId_;
  std::string nodeAddress_;
  MemberEvent members_;
  std::vector<std::shared_ptr<memberWatcher>> memberWatchers_;
};

class Client : public keyvalue::Interface {
 public:
  Client(std::shared_ptr<fake::KV> kv, std::shared_ptr<fake::Infrastructure> infra)
      : kv_(std::move(kv)), infra_(std::move(infra)) {}

  void Close() override {}
  config::Backend Config() override;
  base::Error Delete(const logging::Context& ctx, const std::string& key,
                     const std::vector<KVOption>& opts) override {
    return kv_->Delete(ctx, key, opts);
  }
  base::Result<RangeResult> Get(const logging::Context& ctx, const std::string& key,
                                const std::vector<KVOption>& opts) override {
    return kv_->Get(ctx, key, opts);
  }
  base::Result<std::string> GetMaster(const logging::Context& ctx) override {
    return infra_->GetMaster(ctx);
  }
  std::string GetNodeAddress() override { return infra_->GetNodeAddress(); }
  std::string GetNodeId() override { return infra_->GetNodeId(); }
  base::Result<std::shared_ptr<Keepalive>> NewKeepalive(const logging::Context& ctx,
                                                        const std::string& key,
                                                        std::chrono::nanoseconds ttl) override {
    return kv_->NewKeepalive(ctx, key, ttl);
  }
  std::shared_ptr<keyvalue::MemberWatcher> NewMemberWatcher(const logging::Context& ctx) override {
    return infra_->NewMemberWatcher(ctx);
  }
  std::shared_ptr<keyvalue::Watcher> NewWatcher(const logging::Context& ctx) override {
    return kv_->NewWatcher(ctx);
  }
  base::Error Put(const logging::Context& ctx, const std::string& key, const std::string& value,
                  const std::vector<KVOption>& opts) override {
    return kv_->Put(ctx, key, value, opts);
  }

  void Expire(const std::string& key) { kv_->Expire(key); }
  void SetNode(std::string id, std::string address) {
    infra_->SetNode(std::move(id), std::move(address));
  }
  void SetMembers(const std::vector<Member>& members) { infra_->SetMembers(members); }
  void SetMembersAndEpoch(const std::vector<Member>& members) {
    infra_->SetMembersAndEpoch(members);
  }

  const std::shared_ptr<fake::KV>& KV() const { return kv_; }
  const std::shared_ptr<fake::Infrastructure>& Infrastructure() const { return infra_; }

 private:
  std::shared_ptr<fake::KV> kv_;
  std::shared_ptr<fake::Infrastructure> infra_;
};

std::shared_ptr<KV> NewKV();
std::shared_ptr<Infrastructure> NewInfrastructure();
std::shared_ptr<Client> NewClient();

}  // namespace tolmar2::keyvalue::backend::fake
