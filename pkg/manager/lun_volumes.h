// The volume of every LUN record the key-value agent follows, for a LUN's deletion that comes
// without the record (a re-read of a watch that keeps keys only reports none). Compact: at 4,000
// volumes on 8 nodes it holds 32,000 LUNs in about 1 MB, where their records took 3.6 MB; each
// node's LUN prefix is held once, each volume id once for all of its LUNs. Not synchronized:
// the agent's exclusive lock guards it.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace manager {

class LunVolumes {
 public:
  LunVolumes() = default;
  // It keeps an iterator into itself.
  LunVolumes(const LunVolumes&) = delete;
  LunVolumes& operator=(const LunVolumes&) = delete;

  // The volume of the LUN key (".../luns/<node>/<LUN>"), replacing what the key had.
  void Set(std::string_view lun_key, const std::string& volume_id);
  // Forgets the key; its volume, "" when it had none.
  std::string Take(std::string_view lun_key);
  // Whether a LUN of the key's node names the volume.
  bool Names(std::string_view lun_key, const std::string& volume_id) const;
  void Clear();
  size_t size() const { return size_; }

 private:
  struct Slot {
    uint64_t lun;  // the key's last element packed with its length: no block of its own
    const std::string* volume;  // a key of volumes_
  };
  using Slots = std::vector<Slot>;  // by lun
  // The key's node prefix and its packed LUN; false when the LUN does not pack (longer than
  // this system writes it).
  static bool Split(std::string_view key, std::string_view& node, uint64_t& lun);
  const std::string* Ref(const std::string& volume_id);
  void Unref(const std::string* volume);

  using Nodes = std::map<std::string, Slots, std::less<>>;
  // The slots of the node prefix, created when `add`; null when there are none.
  Slots* SlotsOf(std::string_view node, bool add);
  Nodes nodes_;
  // The node of the last key seen: a load hands in every LUN of a node in a row, and the
  // prefixes differ only far in.
  Nodes::iterator last_ = nodes_.end();
  // Keys whose LUN does not pack, whole.
  std::map<std::string, const std::string*, std::less<>> odd_;
  // Volume id -> the slots that name it. Hashed: a load looks one up for every LUN, and a
  // tree's walk over thousands of ids was most of the index's cost.
  std::unordered_map<std::string, uint32_t> volumes_;
  size_t size_ = 0;
};

}  // namespace manager
