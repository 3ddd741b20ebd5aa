// CHAP accounts, initiators with their LUN views, and the sealing of CHAP passwords.
//
// Passwords reach the store only sealed with AES-256-GCM under the ChapSealingKey setting:
// 12-byte nonce, ciphertext, 16-byte tag. A record holding credentials is never shown with its
// password fields (ToString leaves them out).
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "pkg/core/codec.h"
#include "pkg/core/kver.h"

namespace core {

class TargetGroup;

inline constexpr std::string_view AccountsPrefix = "/tcm/accounts/";
inline constexpr size_t kSealNonceSize = 12;
inline constexpr size_t kSealTagSize = 16;

using SealingKey = std::array<uint8_t, 32>;

// nonce || ciphertext || tag under the key.
base::Result<std::string> Seal(const SealingKey& key, std::string_view plain);
// The plain text; the cipher's authentication error when the bytes do not open under the key.
base::Result<std::string> Unseal(const SealingKey& key, std::string_view sealed);

// The fields of a CHAP account. The account record (ChapUser) and the initiator carry them; so
// does a target group, as its "CHAP" member.
struct ChapFields {
  std::string User;
  // Sealed bytes.
  std::string Password;
  std::string Description;
  std::string MutualUser;
  // Plain in memory, sealed in the stored form.
  std::string MutualPassword;
  std::vector<std::string> Tags;
  // The stored text of a mutual password that looks sealed but does not open under the installed
  // key (another node's key, or none). It is written back as it was while MutualPassword still
  // holds it, so a node with the wrong key never re-seals the stored text as a password.
  std::string MutualStored;

  // Seals password into Password under the installed key; on failure Password is unchanged.
  base::Error SetPassword(std::string_view password);
  // The plain password: empty for an empty account, "password is corrupted" when shorter than a
  // nonce, the cipher's error when it does not open.
  base::Result<std::string> GetPassword() const;
  // GetPassword; a failure is a broken invariant.
  std::string MustGetPassword() const;

  // The fields without the passwords, for messages.
  std::string FieldsText() const;
};

class ChapUser : public KVItem, public ChapFields {
 public:
  // "/tcm/accounts/" and User.
  std::string GetKey() const override;
  base::Result<std::string> GetData() const override;
  // Clears the whole record first, so a key absent from the value leaves its field empty.
  base::Error FromData(std::string_view data, uint64_t generation) override;

  // The account as a nested object (a target group's "CHAP"): every field left out when empty.
  static const std::vector<codec::Field<ChapUser>>& Schema();
  std::string ToString() const;
};

// LUN id -> the LUN number the initiator sees; both 0..255.
using LunViews = Table<int, int>;

inline constexpr int kMaxLunNumber = 255;

class Initiator : public KVItem, public ChapFields {
 public:
  std::string WWN;
  std::string Alias;
  LunViews Views;
  // The owning group; not stored.
  core::TargetGroup* TargetGroup = nullptr;

  // The group's initiators prefix, "/" and WWN.
  std::string GetKey() const override;
  base::Result<std::string> GetData() const override;
  base::Error FromData(std::string_view data, uint64_t generation) override;

  base::Error AddView(int lun_id, int mapped_id);
  base::Error DeleteView(int lun_id);

  static const std::vector<codec::Field<Initiator>>& Schema();
  std::string ToString() const;
};

// Lower-cases the WWN and checks it for the fabric (FC: naa, ISCSI: iqn, else no check).
base::Result<std::unique_ptr<Initiator>> NewInitiator(std::string wwn, std::string alias,
                                                      std::string_view fabric);

}  // namespace core
