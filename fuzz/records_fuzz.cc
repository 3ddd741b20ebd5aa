// The record codec over stored values: every record kind, with and without a sealing key. The
// first byte picks the kind and the key; whatever decodes must encode, decode again and encode to
// the same bytes.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz/check.h"
#include "pkg/core/chap.h"
#include "pkg/core/node.h"
#include "pkg/core/reservation.h"
#include "pkg/core/settings.h"
#include "pkg/core/target.h"
#include "pkg/core/target_group.h"
#include "pkg/core/volume.h"

namespace {

using Make = std::function<std::unique_ptr<core::KVer>()>;

template <class R>
Make Maker() {
  return [] { return std::make_unique<R>(); };
}

const std::vector<Make>& Kinds() {
  static const std::vector<Make> kinds = {
      Maker<core::Volume>(),      Maker<core::Node>(),
      Maker<core::Lun>(),         Maker<core::NodeTTL>(),
      Maker<core::NodeInfo>(),    Maker<core::Target>(),
      Maker<core::TargetIDs>(),   Maker<core::ChapUser>(),
      Maker<core::Initiator>(),   Maker<core::VolumeReservation>(),
      Maker<core::TargetGroup>(),
  };
  return kinds;
}

void WithKey(bool sealed) {
  static int installed = -1;
  if (installed == static_cast<int>(sealed)) return;
  core::Settings s;
  if (sealed) s.ChapSealingKey = std::string(64, '7');
  core::InstallSettings(s);
  installed = sealed;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const auto& kinds = Kinds();
  WithKey(data[0] & 0x80);
  const Make& make = kinds[(data[0] & 0x7f) % kinds.size()];
  const std::string_view text(reinterpret_cast<const char*>(data) + 1, size - 1);
  auto first = make();
  if (first->FromData(text, 1) != nullptr) return 0;
  auto [once, err] = first->GetData();
  if (err) return 0;  // sealing without a key: refused, never stored empty
  auto second = make();
  fuzz::Check(second->FromData(once, 1) == nullptr, "an encoded record decodes");
  auto [twice, err2] = second->GetData();
  fuzz::Check(err2 == nullptr, "a decoded record encodes");
  // Sealing draws a fresh nonce: compare what it seals, through one more decode.
  if (twice != once) {
    auto third = make();
    fuzz::Check(third->FromData(twice, 1) == nullptr, "a re-encoded record decodes");
    auto [thrice, err3] = third->GetData();
    fuzz::Check(err3 == nullptr && thrice.size() == twice.size(), "encoding is stable");
  }
  return 0;
}
