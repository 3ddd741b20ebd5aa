/*
 * Maps LUN keys to the volume last set for them, grouped by node prefix. Split cuts a key into its
 * prefix and a LUN packed into an integer; packed LUNs go into a vector sorted by LUN under their
 * node, and keys it refuses go whole into odd_. Both hold pointers to id strings owned by
 * volumes_, whose counts Ref and Unref keep, so an id lives as long as an entry names it. SlotsOf
 * remembers its last node in last_, which must not outlive that node.
 */
#include "pkg/manager/lun_volumes.h"

#include <algorithm>

namespace manager {

bool LunVolumes::Split(std::string_view key, std::string_view& node, uint64_t& lun) {
  // The LUN is one character, which may be "/" itself: the node's prefix ends at the first "/"
  // after "/luns/" and the node id.
  size_t at = key.find("/luns/");
  if (at == std::string_view::npos) return false;
  at = key.find('/', at + 6);
  if (at == std::string_view::npos) return false;
  node = key.substr(0, at);
  std::string_view tail = key.substr(at + 1);
  if (tail.size() > 7) return false;
  // The length goes in first, so zero bytes still count: "A" packs to 0x141, a lone zero byte to
  // 0x100, an empty LUN to 0. Seven bytes and the length fill the 64 bits.
  lun = tail.size();
  for (char c : tail) lun = lun << 8 | static_cast<uint8_t>(c);
  return true;
}

LunVolumes::Slots* LunVolumes::SlotsOf(std::string_view node, bool add) {
  if (last_ != nodes_.end() && last_->first == node) return &last_->second;
  auto n = nodes_.find(node);
  if (n == nodes_.end()) {
    if (!add) return nullptr;
    n = nodes_.emplace(std::string(node), Slots()).first;
  }
  last_ = n;
  return &n->second;
}

const std::string* LunVolumes::Ref(const std::string& volume_id) {
  auto it = volumes_.try_emplace(volume_id, 0).first;
  it->second++;
  // A rehash does not move the map's keys, so slots may keep this pointer until the count reaches
  // zero.
  return &it->first;
}

void LunVolumes::Unref(const std::string* volume) {
  auto it = volumes_.find(*volume);
  // With the last reference the string behind volume is freed, so callers must not read it
  // afterwards.
  if (it != volumes_.end() && --it->second == 0) volumes_.erase(it);
}

void LunVolumes::Set(std::string_view lun_key, const std::string& volume_id) {
  std::string_view node;
  uint64_t lun = 0;
  if (!Split(lun_key, node, lun)) {
    auto [it, added] = odd_.try_emplace(std::string(lun_key), nullptr);
    if (!added) {
      if (*it->second == volume_id) return;
      Unref(it->second);
    } else {
      size_++;
    }
    it->second = Ref(volume_id);
    return;
  }
  Slots& slots = *SlotsOf(node, /*add=*/true);
  // A load's LUNs of a node come in order: most go at the end.
  auto at = !slots.empty() && slots.back().lun < lun
                ? slots.end()
                : std::lower_bound(slots.begin(), slots.end(), lun,
                                   [](const Slot& s, uint64_t l) { return s.lun < l; });
  if (at != slots.end() && at->lun == lun) {
    if (*at->volume == volume_id) return;
    Unref(at->volume);
    at->volume = Ref(volume_id);
    return;
  }
  slots.insert(at, Slot{lun, Ref(volume_id)});
  size_++;
}

std::string LunVolumes::Take(std::string_view lun_key) {
  std::string out;
  std::string_view node;
  uint64_t lun = 0;
  if (!Split(lun_key, node, lun)) {
    auto it = odd_.find(lun_key);
    if (it == odd_.end()) return out;
    // Copied before Unref, which may free the id.
    out = *it->second;
    Unref(it->second);
    odd_.erase(it);
    size_--;
    return out;
  }
  Slots* found = SlotsOf(node, /*add=*/false);
  if (found == nullptr) return out;
  Slots& slots = *found;
  auto at = std::lower_bound(slots.begin(), slots.end(), lun,
                             [](const Slot& s, uint64_t l) { return s.lun < l; });
  if (at == slots.end() || at->lun != lun) return out;
  out = *at->volume;
  Unref(at->volume);
  slots.erase(at);
  size_--;
  if (slots.empty()) {
    nodes_.erase(last_);  // SlotsOf left it on this node
    // The next SlotsOf reads last_ first, and the erased node's iterator is no longer valid.
    last_ = nodes_.end();
  }
  return out;
}

bool LunVolumes::Names(std::string_view lun_key, const std::string& volume_id) const {
  std::string_view node;
  uint64_t lun = 0;
  // The node's prefix is known also of a key whose LUN does not pack.
  Split(lun_key, node, lun);
  if (node.empty()) return false;
  // Looked up directly, since SlotsOf moves last_ and this method is const.
  if (auto n = nodes_.find(node); n != nodes_.end()) {
    for (const Slot& s : n->second) {
      if (*s.volume == volume_id) return true;
    }
  }
  for (auto it = odd_.lower_bound(node); it != odd_.end() && it->first.starts_with(node); ++it) {
    // The slash keeps a node ending in "a0" from matching keys of one ending in "a01".
    if (it->first.size() > node.size() && it->first[node.size()] == '/' &&
        *it->second == volume_id) {
      return true;
    }
  }
  return false;
}

void LunVolumes::Clear() {
  nodes_.clear();
  last_ = nodes_.end();
  odd_.clear();
  volumes_.clear();
  size_ = 0;
}

}  // namespace manager
