/*
 * Keeps a list of items sorted by key and works out what changed between two such lists. Update
 * relies on the key order and preserves it; Diff walks both lists in step, so it needs each sorted
 * with one item per key. Items are shared as pointers to const, so a change to one is made on a
 * copy.
 */
#include <algorithm>
#include <memory>

#include "kvstore/kvstore.h"

namespace kvstore {

// kv must not be null. Deleted items are stored like others, which lets Diff skip them later.
void GetResponse::Update(KVPtr kv) {
  auto it = std::lower_bound(KVs.begin(), KVs.end(), kv->Key,
                             [](const KVPtr& a, const std::string& key) { return a->Key < key; });
  if (it != KVs.end() && (*it)->Key == kv->Key) {
    if ((*it)->Generation < kv->Generation) *it = std::move(kv);
    return;
  }
  KVs.insert(it, std::move(kv));
}

KVList GetResponse::Diff(const GetResponse* newer) const { return kvstore::Diff(this, newer); }

GetResponse GetResponse::Copy() const {
  GetResponse c;
  c.StorageGeneration = StorageGeneration;
  c.More = More;
  c.KVs.reserve(KVs.size());
  for (const auto& kv : KVs) c.KVs.push_back(std::make_shared<const KV>(kv->Copy()));
  return c;
}

KVList Diff(const GetResponse* older, const GetResponse* newer) {
  if (!newer) return {};
  if (!older) return newer->KVs;
  KVList out;
  auto gone = [&](const KVPtr& o) {
    // Already reported gone by the watch that kept it: once is enough.
    if (o->Flags & (Deleted | Expired)) return;
    KV c = o->Copy();
    c.Flags |= Deleted;
    if (c.TTL.count() != 0) c.Flags |= Expired;
    out.push_back(std::make_shared<const KV>(std::move(c)));
  };
  auto fresh = [&](const KVPtr& n) {
    KV c = n->Copy();
    if (c.TTL.count() != 0 && (c.Flags & Deleted)) c.Flags |= Expired;
    out.push_back(std::make_shared<const KV>(std::move(c)));
  };
  const auto& o = older->KVs;
  const auto& n = newer->KVs;
  size_t i = 0, j = 0;
  while (i < o.size() || j < n.size()) {
    if (j == n.size() || (i < o.size() && o[i]->Key < n[j]->Key)) {
      gone(o[i++]);
    } else if (i == o.size() || n[j]->Key < o[i]->Key) {
      fresh(n[j++]);
    } else {
      // The generation alone decides; a different value under the same generation is no change.
      if (o[i]->Generation != n[j]->Generation) fresh(n[j]);
      ++i;
      ++j;
    }
  }
  std::stable_sort(out.begin(), out.end(),
                   [](const KVPtr& a, const KVPtr& b) { return a->Generation < b->Generation; });
  // A deletion that sorts last takes newer's store generation: a key last stored at 9 and absent
  // at 30 is reported at 30. Earlier deletions keep the key's old generation.
  if (!out.empty() && (out.back()->Flags & Deleted)) {
    KV last = out.back()->Copy();
    last.Generation = newer->StorageGeneration;
    out.back() = std::make_shared<const KV>(std::move(last));
  }
  return out;
}

}  // namespace kvstore
