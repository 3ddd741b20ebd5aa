/*
 * Keeps CHAP credentials for two kinds of stored record, ChapUser and Initiator, with passwords
 * sealed by AES-256-GCM under a key from the settings. The login password is sealed as soon as it
 * is set and stays sealed in memory until GetPassword opens it. The mutual password is held in the
 * clear and sealed only when a record is encoded, then opened again on decoding. Both records
 * share their credential fields and the code that describes them; an initiator adds its name,
 * alias and LUN views.
 */
#include "pkg/core/chap.h"

#include <openssl/evp.h>
#include <openssl/rand.h>

#include <cctype>
#include <memory>

#include "base/sprintf.h"
#include "pkg/core/errors.h"
#include "pkg/core/log.h"
#include "pkg/core/record_io.h"
#include "pkg/core/settings.h"
#include "pkg/core/target.h"
#include "pkg/core/target_group.h"

namespace core {

namespace {

using CipherCtx = std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)>;

base::Error CipherError(const char* what) { return base::NewError(std::string("cipher: ") + what); }

// The cast to unsigned char matters, because tolower is undefined for negative values other than
// EOF.
std::string Lower(std::string s) {
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

// The sealed stored text of a mutual password: base64 of nonce || ciphertext || tag.
base::Error EncodeMutualPassword(const std::string& plain, const std::string& stored, Json& obj) {
  // An empty password writes no key at all.
  if (plain.empty()) return nullptr;
  // The value is still the text that could not be opened on decoding, so it goes back unchanged.
  // Sealing it would wrap an already sealed text a second time.
  if (!stored.empty() && plain == stored) {
    obj["MutualPassword"] = stored;
    return nullptr;
  }
  auto key = GetSettings().SealingKey();
  if (key.err) return key.err;
  // Each sealing draws a new nonce, so encoding the same password twice gives different texts.
  auto sealed = Seal(key.value, plain);
  if (sealed.err) return sealed.err;
  obj["MutualPassword"] = codec::Base64Encode(sealed.value);
  return nullptr;
}

// A value that opens under the key is sealed; anything else is a password kept in the clear. A
// value that could be sealed but does not open is remembered in *stored (see MutualStored).
base::Error DecodeMutualPassword(const Json& j, std::string* out, std::string* stored) {
  // A null leaves both outputs as they were.
  if (j.is_null()) return nullptr;
  if (auto err = codec::FromJson(j, out, "MutualPassword")) return err;
  // Cleared before the checks, so the early return below does not keep the text of a previous
  // decode.
  stored->clear();
  auto raw = codec::Base64Decode(*out);
  // Text that is not base64, or too short to hold a nonce and a tag, cannot be sealed and stays in
  // *out as a plain password.
  if (raw.err || raw.value.size() < kSealNonceSize + kSealTagSize) return nullptr;
  auto key = GetSettings().SealingKey();
  // A missing key is handled like a failed opening: the record still loads, and the text is
  // remembered so that encoding can write it back untouched.
  auto plain = key.err ? base::Result<std::string>{"", key.err} : Unseal(key.value, raw.value);
  if (plain.err == nullptr) {
    *out = std::move(plain.value);
  } else {
    *stored = *out;
  }
  return nullptr;
}

// A template because the field descriptions are typed by record, while the members they point to
// live in the shared ChapFields base.
template <class R>
void AppendChapFields(std::vector<codec::Field<R>>& fields) {
  fields.push_back(codec::Member<R>("User", &ChapFields::User, codec::kOmitEmpty));
  fields.push_back(
      codec::Member<R>("Password", &ChapFields::Password, codec::kOmitEmpty | codec::kBase64));
  fields.push_back(codec::Member<R>("Description", &ChapFields::Description, codec::kOmitEmpty));
  fields.push_back(codec::Member<R>("MutualUser", &ChapFields::MutualUser, codec::kOmitEmpty));
  // This field needs its own hooks because its form in memory differs from the stored one.
  // Password is sealed already and only needs base64.
  codec::Field<R> mutual;
  mutual.name = "MutualPassword";
  mutual.encode = [](const R& r, Json& obj) {
    return EncodeMutualPassword(r.MutualPassword, r.MutualStored, obj);
  };
  mutual.decode = [](R& r, const Json& j) {
    return DecodeMutualPassword(j, &r.MutualPassword, &r.MutualStored);
  };
  fields.push_back(std::move(mutual));
  fields.push_back(codec::Member<R>("Tags", &ChapFields::Tags, codec::kOmitEmpty));
}

}  // namespace

// Returns nonce, ciphertext and tag in one string, the layout Unseal takes apart again.
base::Result<std::string> Seal(const SealingKey& key, std::string_view plain) {
  // GCM loses its protection if a nonce repeats under one key, so a new random one is drawn for
  // each call.
  unsigned char nonce[kSealNonceSize];
  if (RAND_bytes(nonce, sizeof nonce) != 1) {
    return {"", base::NewError("crypto/rand: random source failed")};
  }
  CipherCtx ctx(EVP_CIPHER_CTX_new(), EVP_CIPHER_CTX_free);
  // The cipher is chosen first and the key and nonce last, because the nonce length has to be set
  // in between.
  if (!ctx || EVP_EncryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN, kSealNonceSize, nullptr) != 1 ||
      EVP_EncryptInit_ex(ctx.get(), nullptr, nullptr, key.data(), nonce) != 1) {
    return {"", CipherError("set-up failed")};
  }
  std::string out(reinterpret_cast<const char*>(nonce), kSealNonceSize);
  // Sized in full before dst is taken, since a later growth could move the buffer. GCM ciphertext
  // is as long as its plaintext.
  out.resize(kSealNonceSize + plain.size() + kSealTagSize);
  auto* dst = reinterpret_cast<unsigned char*>(out.data()) + kSealNonceSize;
  int len = 0;
  int total = 0;
  // An empty password skips the update and yields only a nonce and a tag.
  if (!plain.empty()) {
    if (EVP_EncryptUpdate(ctx.get(), dst, &len,
                          reinterpret_cast<const unsigned char*>(plain.data()),
                          static_cast<int>(plain.size())) != 1) {
      return {"", CipherError("seal failed")};
    }
    total = len;
  }
  // The tag can be fetched only after this final step.
  if (EVP_EncryptFinal_ex(ctx.get(), dst + total, &len) != 1) {
    return {"", CipherError("seal failed")};
  }
  total += len;
  if (EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, kSealTagSize, dst + total) != 1) {
    return {"", CipherError("seal failed")};
  }
  out.resize(kSealNonceSize + static_cast<size_t>(total) + kSealTagSize);
  return {std::move(out), nullptr};
}

base::Result<std::string> Unseal(const SealingKey& key, std::string_view sealed) {
  // Without this check the lengths computed below would wrap around for short input.
  if (sealed.size() < kSealNonceSize + kSealTagSize) {
    return {"", CipherError("message authentication failed")};
  }
  auto nonce = reinterpret_cast<const unsigned char*>(sealed.data());
  std::string_view body =
      sealed.substr(kSealNonceSize, sealed.size() - kSealNonceSize - kSealTagSize);
  // Copied because the control call takes a pointer to non-const data.
  std::string tag(sealed.substr(sealed.size() - kSealTagSize));
  CipherCtx ctx(EVP_CIPHER_CTX_new(), EVP_CIPHER_CTX_free);
  if (!ctx || EVP_DecryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN, kSealNonceSize, nullptr) != 1 ||
      EVP_DecryptInit_ex(ctx.get(), nullptr, nullptr, key.data(), nonce) != 1) {
    return {"", CipherError("set-up failed")};
  }
  std::string out(body.size(), '\0');
  int len = 0;
  int total = 0;
  if (!body.empty()) {
    if (EVP_DecryptUpdate(ctx.get(), reinterpret_cast<unsigned char*>(out.data()), &len,
                          reinterpret_cast<const unsigned char*>(body.data()),
                          static_cast<int>(body.size())) != 1) {
      return {"", CipherError("message authentication failed")};
    }
    total = len;
  }
  // The tag must be in place before the final step, which does the comparison. Bytes decrypted so
  // far are unverified until then, so a mismatch returns an empty string and not out.
  if (EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, kSealTagSize, tag.data()) != 1 ||
      EVP_DecryptFinal_ex(ctx.get(), reinterpret_cast<unsigned char*>(out.data()) + total, &len) !=
          1) {
    return {"", CipherError("message authentication failed")};
  }
  out.resize(static_cast<size_t>(total + len));
  return {std::move(out), nullptr};
}

// ChapFields

base::Error ChapFields::SetPassword(std::string_view password) {
  auto key = GetSettings().SealingKey();
  if (key.err) return key.err;
  auto sealed = Seal(key.value, password);
  if (sealed.err) return sealed.err;
  // Assigned only after sealing succeeded, so a failure leaves the old password in place.
  Password = std::move(sealed.value);
  return nullptr;
}

base::Result<std::string> ChapFields::GetPassword() const {
  // No user and no password means no credentials are set, which is not an error. A user with an
  // empty password falls through to the corrupted case.
  if (Password.empty() && User.empty()) return {"", nullptr};
  if (Password.size() < kSealNonceSize) {
    return {"", ErrorWithCode(ExitCode::Unknown, "password is corrupted")};
  }
  auto key = GetSettings().SealingKey();
  if (key.err) return {"", key.err};
  return Unseal(key.value, Password);
}

// For callers that cannot go on without the password: a failure is raised as a bug and not
// returned.
std::string ChapFields::MustGetPassword() const {
  auto res = GetPassword();
  if (res.err) Bug("Failed to get password %v", res.err);
  return res.value;
}

// Leaves out both passwords, as ToString of both record types builds on this text.
std::string ChapFields::FieldsText() const {
  return base::Sprintf("%s %s %s %v", User, Description, MutualUser, Tags);
}

// ChapUser

const std::vector<codec::Field<ChapUser>>& ChapUser::Schema() {
  // Built on the first call and kept for the life of the program, so the returned reference stays
  // valid.
  static const std::vector<codec::Field<ChapUser>> fields = [] {
    std::vector<codec::Field<ChapUser>> f;
    AppendChapFields(f);
    return f;
  }();
  return fields;
}

std::string ChapUser::ToString() const { return "{" + FieldsText() + "}"; }

std::string ChapUser::GetKey() const {
  // Without a user name the key would be the bare prefix, shared by all such records.
  BugOn(User.empty(), "ChapUser empty");
  return std::string(AccountsPrefix) + User;
}

base::Result<std::string> ChapUser::GetData() const {
  return internal::EncodeRecord(*this, "Failed to marshal ChapUser %v: %v");
}

base::Error ChapUser::FromData(std::string_view data, uint64_t generation) {
  // Reset first, because fields that are empty are omitted from the stored text and would
  // otherwise keep the values of an earlier record.
  static_cast<ChapFields&>(*this) = ChapFields{};
  State = ItemState::None;
  Generation = 0;
  return internal::DecodeRecord(this, data, generation, "Failed to unmarshal ChapUser %v: %v");
}

// Initiator

const std::vector<codec::Field<Initiator>>& Initiator::Schema() {
  static const std::vector<codec::Field<Initiator>> fields = [] {
    // The initiator's own fields come before the shared ones and are not marked to be omitted when
    // empty.
    std::vector<codec::Field<Initiator>> f = {
        codec::Member<Initiator>("WWN", &Initiator::WWN),
        codec::Member<Initiator>("Alias", &Initiator::Alias),
        codec::Member<Initiator>("Views", &Initiator::Views),
    };
    AppendChapFields(f);
    return f;
  }();
  return fields;
}

std::string Initiator::ToString() const {
  std::string views;
  // LUN 3 mapped to 7 prints as map[3:7]; further pairs follow after a space.
  for (const auto& [lun, mapped] : Views) {
    if (!views.empty()) views += " ";
    views += std::to_string(lun) + ":" + std::to_string(mapped);
  }
  return base::Sprintf("{%s %s map[%s] %s}", WWN, Alias, views, FieldsText());
}

std::string Initiator::GetKey() const {
  // The group supplies the key's prefix, so the pointer has to be set before the key is asked for.
  BugOn(TargetGroup == nullptr, "TargetGroup pointer is nil");
  return TargetGroup->InitiatorsPrefix() + "/" + WWN;
}

base::Result<std::string> Initiator::GetData() const {
  return internal::EncodeRecord(*this, "Failed to marshal initiator %v: %v");
}

base::Error Initiator::FromData(std::string_view data, uint64_t generation) {
  auto err = internal::DecodeRecord(this, data, generation, "Failed to unmarshal initiator %v: %v");
  // A record without views gets an empty map in place of nil, matching what NewInitiator creates.
  if (err == nullptr && Views.IsNil()) Views.SetEmpty();
  return err;
}

base::Error Initiator::AddView(int lun_id, int mapped_id) {
  if (lun_id < 0 || lun_id > kMaxLunNumber || mapped_id < 0 || mapped_id > kMaxLunNumber) {
    return ErrorfWithCode(ExitCode::InvParams,
                          "Invalid LUN mapping %d->%d. Number should be in range [0:255]", lun_id,
                          mapped_id);
  }
  auto it = Views.find(lun_id);
  if (it != Views.end()) {
    // Repeating a mapping is accepted. With 3->5 present, adding 3->5 succeeds, while 3->6 fails
    // with Exist and reports the 5.
    if (it->second == mapped_id) return nullptr;
    return ErrorfWithCode(ExitCode::Exist, "LUN view  already exists as LUN #%d Mapped=%d", lun_id,
                          it->second);
  }
  Views[lun_id] = mapped_id;
  return nullptr;
}

base::Error Initiator::DeleteView(int lun_id) {
  // Removing a LUN that has no view does nothing and still counts as success.
  Views.erase(lun_id);
  return nullptr;
}

base::Result<std::unique_ptr<Initiator>> NewInitiator(std::string wwn, std::string alias,
                                                      std::string_view fabric) {
  // Lowered before the check and before storing, since the name becomes part of the key and
  // spellings that differ only in case must give the same one.
  wwn = Lower(std::move(wwn));
  if (fabric == FabricFC) {
    if (auto err = validNAA(wwn)) return {nullptr, err};
  } else if (fabric == FabricISCSI) {
    if (auto err = validIQN(wwn)) return {nullptr, err};
  }
  // The target group is not set here; the caller must do so before using GetKey.
  auto in = std::make_unique<Initiator>();
  in->WWN = std::move(wwn);
  in->Alias = std::move(alias);
  in->Views = LunViews::Empty();
  return {std::move(in), nullptr};
}

}  // namespace core
