/*
 * Builds and checks targets, converts their names to and from the sysfs form, and hands out target
 * port ids from a bitmap. NewTarget is the checked way in: it normalises the name, validates it
 * for its fabric and returns a Dirty record. TargetIDs keeps one bit per RTPI in a BitSet, whose
 * binary form is also its stored form. Portal, Target and Session list their encoded fields in
 * Schema.
 */
#include "pkg/core/target.h"

#include <algorithm>
#include <bit>
#include <cctype>

#include "base/sprintf.h"
#include "pkg/core/errors.h"
#include "pkg/core/log.h"
#include "pkg/core/node.h"
#include "pkg/core/record_io.h"
#include "pkg/core/settings.h"

namespace core {

namespace {

constexpr std::string_view kIQNChars = "abcdefghijklmnopqrstuvwxyz0123456789.:-";

std::string Lower(std::string s) {
  // The cast to unsigned char matters: std::tolower is undefined for negative values, which bytes
  // above 0x7f can be where char is signed.
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

// A fabric other than FC or iSCSI gets no name check at all.
base::Error CheckName(const std::string& wwn, std::string_view fabric) {
  if (fabric == FabricFC) return validNAA(wwn);
  if (fabric == FabricISCSI) return validIQN(wwn);
  return nullptr;
}

}  // namespace

const std::vector<codec::Field<Portal>>& Portal::Schema() {
  static const std::vector<codec::Field<Portal>> fields = {
      codec::Member<Portal>("Addr", &Portal::Addr),
      codec::Member<Portal>("Port", &Portal::Port),
  };
  return fields;
}

std::string Portal::ToString() const { return base::Sprintf("{%s %d}", Addr, Port); }

const std::vector<codec::Field<Target>>& Target::Schema() {
  // Redirect is not among these fields, although ToString prints it.
  static const std::vector<codec::Field<Target>> fields = {
      codec::Member<Target>("WWN", &Target::WWN),
      codec::Member<Target>("RTPI", &Target::RTPI),
      codec::Member<Target>("NodeId", &Target::NodeId),
      codec::Member<Target>("Fabric", &Target::Fabric),
      codec::Member<Target>("Portals", &Target::Portals),
  };
  return fields;
}

std::string Target::ToString() const {
  std::string portals;
  for (const Portal& p : Portals) {
    if (!portals.empty()) portals += " ";
    portals += p.ToString();
  }
  return base::Sprintf("{%s %d %s %s [%s] %t}", WWN, RTPI, NodeId, Fabric, portals, Redirect);
}

std::string Target::GetKey() const {
  // NewTarget does not set Node, so it must be assigned before the key is asked for.
  BugOn(Node == nullptr, "Node pointer is nil");
  return Node->TargetsPrefix() + "/" + WWN;
}

base::Result<std::string> Target::GetData() const {
  return internal::EncodeRecord(*this, "Failed to marshal target %v: %v");
}

base::Error Target::FromData(std::string_view data, uint64_t generation) {
  return internal::DecodeRecord(this, data, generation, "Failed to unmarshal target %v: %v");
}

void Target::AddPortal(const Portal& portal) { Portals.push_back(portal); }

void Target::DelPortal(const Portal& portal) {
  // Removes the first equal portal only. AddPortal does not filter duplicates, so a second copy
  // would remain; an unknown portal is ignored.
  auto it = std::find(Portals.begin(), Portals.end(), portal);
  if (it != Portals.end()) Portals.erase(it);
}

base::Result<std::unique_ptr<Target>> NewTarget(std::string wwn, uint16_t rtpi, std::string node_id,
                                                std::string fabric, std::vector<Portal>& portals) {
  // Lower-casing comes before the check because validIQN refuses capitals: "IQN.2014-06.io:A" is
  // accepted and stored as "iqn.2014-06.io:a".
  wwn = Lower(std::move(wwn));
  if (auto err = CheckName(wwn, fabric)) return {nullptr, err};
  // Zero is also what GenTargetId returns when it finds no free id, so that failure is caught
  // here.
  if (rtpi == 0) return {nullptr, ErrorWithCode(ExitCode::InvParams, "Invalid RTPI")};
  for (Portal& p : portals) {
    if (p.Addr.empty()) {
      return {nullptr, ErrorWithCode(ExitCode::InvParams, "Empty portal address")};
    }
    if (p.Port > 65535 || p.Port < 0) {
      return {nullptr, ErrorfWithCode(ExitCode::InvParams, "Invalid portal port(%d)", p.Port)};
    }
    // Written through the reference, so the caller's list gets the default port too. If a later
    // portal is invalid, the call fails but ports already filled in stay changed.
    if (p.Port == 0) p.Port = DefaultPort;
  }
  auto t = std::make_unique<Target>();
  t->WWN = std::move(wwn);
  t->RTPI = rtpi;
  t->NodeId = std::move(node_id);
  t->Fabric = std::move(fabric);
  t->Portals = portals;
  t->State = ItemState::Dirty;
  return {std::move(t), nullptr};
}

base::Result<std::unique_ptr<Target>> NewTarget(std::string wwn, uint16_t rtpi, std::string node_id,
                                                std::string fabric, std::vector<Portal>&& portals) {
  // The named list is an lvalue, so the call below resolves to the overload above; the filled-in
  // ports are then seen only in the new target.
  std::vector<Portal> list = std::move(portals);
  return NewTarget(std::move(wwn), rtpi, std::move(node_id), std::move(fabric), list);
}

std::string GetRedirectWWN(std::string_view node_id, std::string_view group_id,
                           uint64_t node_index) {
  return GetRedirectWWN(node_id, group_id, node_index, GetSettings().RedirectNamingAuthority);
}

std::string GetRedirectWWN(std::string_view node_id, std::string_view group_id, uint64_t node_index,
                           std::string_view naming_authority) {
  // Keeps the group id up to its first dash, or all of it when there is none. Group "1b2c-33",
  // node "n1", index 2 and authority "io.orvane" give "iqn.2014-06.io.orvane.proxy.1b2c:n1-2".
  std::string_view group_head = group_id.substr(0, group_id.find('-'));
  return base::Sprintf("iqn.2014-06.%s.proxy.%s:%s-%d", naming_authority, group_head, node_id,
                       node_index);
}

base::Error validIQN(std::string_view name) {
  if (name.size() < 4 || name.substr(0, 4) != "iqn.") {
    return ErrorWithCode(ExitCode::InvParams, "ISCSI WWN should start with iqn.*");
  }
  // Every allowed character is ASCII, so any byte of a multi-byte or invalid sequence fails.
  for (char c : name) {
    if (kIQNChars.find(c) == std::string_view::npos) {
      return ErrorfWithCode(ExitCode::InvParams, "ISCSI IQN(%s) contains prohibited symbol",
                            std::string(name));
    }
  }
  return nullptr;
}

base::Error validNAA(std::string_view name) {
  if (name.size() < 4 || name.substr(0, 4) != "naa.") {
    return ErrorWithCode(ExitCode::InvParams, "FC WWN should start with naa.*");
  }
  std::string_view rest = name.substr(4);
  if (rest.find(':') != std::string_view::npos) {
    return ErrorWithCode(ExitCode::InvParams, "WWN shouldn't contain ':' symbols.");
  }
  // Only the length is checked; the characters themselves are not tested for being hexadecimal.
  if (rest.size() != FCPortLength) {
    return ErrorWithCode(ExitCode::InvParams, "Invalid length of WWN port");
  }
  return nullptr;
}

std::string WWN2sysfs(const Target& target) {
  if (target.Fabric == FabricFC) {
    std::string_view wwn = target.WWN;
    // The prefix is optional here, so a bare port name converts as well.
    std::string_view port = wwn.substr(0, 4) == "naa." ? wwn.substr(4) : wwn;
    BugOn(port.size() != FCPortLength, "Invalid wwn length(%s -> %s)", target.WWN,
          std::string(port));
    std::string out;
    // Puts a colon between pairs of characters: a name beginning "2100ab" comes out beginning
    // "21:00:ab".
    for (size_t i = 0; i < port.size(); i += 2) {
      if (i > 0) out += ':';
      out += port.substr(i, 2);
    }
    return out;
  }
  if (target.Fabric == FabricISCSI) return target.WWN;
  // FCoE has no attribute form: the kernel backends refuse such targets themselves.
  return "";
}

std::string WWNFromSysfs(std::string_view name, std::string_view fabric) {
  if (fabric == FabricFC) {
    // Reverses WWN2sysfs for FC by dropping the colons and putting "naa." back in front.
    std::string port;
    for (char c : name) {
      if (c != ':') port += c;
    }
    BugOn(port.size() != FCPortLength, "Invalid wwn length(%s -> %s)", std::string(name), port);
    return "naa." + port;
  }
  if (fabric == FabricISCSI) return std::string(name);
  return "";
}

// BitSet

BitSet::BitSet(uint64_t length) : length_(length), words_(length / 64 + (length % 64 != 0)) {}

bool BitSet::Test(uint64_t i) const {
  // A bit past the end reads as clear, which lets callers probe without checking the length.
  if (i >= length_) return false;
  return (words_[i / 64] >> (i % 64)) & 1;
}

void BitSet::Set(uint64_t i) {
  // Grows to just hold bit i, with new words zeroed: Set(64) on an empty set gives length 65 and
  // two words. The word count must stay the length divided by 64, rounded up, as the other methods
  // index by it.
  if (i >= length_) {
    length_ = i + 1;
    words_.resize(length_ / 64 + (length_ % 64 != 0));
  }
  // The 64-bit one is needed: shifting a plain int by 32 or more is undefined.
  words_[i / 64] |= uint64_t{1} << (i % 64);
}

void BitSet::Clear(uint64_t i) {
  // Clearing past the end does nothing and, unlike Set, never grows the set.
  if (i >= length_) return;
  words_[i / 64] &= ~(uint64_t{1} << (i % 64));
}

uint64_t BitSet::Count() const {
  uint64_t n = 0;
  for (size_t w = 0; w < words_.size(); w++) {
    // With length 70 the last word keeps its low 6 bits, mask 0x3f. A length that is a multiple of
    // 64 must skip the mask, which would come out as zero and drop a full word.
    uint64_t word = words_[w];
    // Bits beyond the length never count, even if a decoded word carried them.
    if (w == words_.size() - 1 && length_ % 64 != 0) word &= (uint64_t{1} << (length_ % 64)) - 1;
    n += static_cast<uint64_t>(std::popcount(word));
  }
  return n;
}

// The result keeps this set's length; words that other does not have are copied unchanged.
BitSet BitSet::Difference(const BitSet& other) const {
  BitSet out = *this;
  for (size_t w = 0; w < out.words_.size() && w < other.words_.size(); w++) {
    out.words_[w] &= ~other.words_[w];
  }
  return out;
}

void BitSet::InPlaceSymmetricDifference(const BitSet& other) {
  // Growing first ensures that every word of other has a counterpart here. Applying the same set
  // twice restores the bits, though not a shorter length.
  if (other.length_ > length_) {
    length_ = other.length_;
    words_.resize(other.words_.size());
  }
  for (size_t w = 0; w < other.words_.size(); w++) words_[w] ^= other.words_[w];
}

bool operator==(const BitSet& a, const BitSet& b) {
  // Length is part of the value: sets with the same bits but different lengths are unequal.
  if (a.length_ != b.length_) return false;
  for (uint64_t i = 0; i < a.length_; i++) {
    if (a.Test(i) != b.Test(i)) return false;
  }
  return true;
}

namespace {

void PutBE64(std::string& out, uint64_t v) {
  for (int shift = 56; shift >= 0; shift -= 8) out += static_cast<char>((v >> shift) & 0xff);
}

uint64_t GetBE64(std::string_view data) {
  uint64_t v = 0;
  // The caller must supply at least 8 bytes. The cast to uint8_t stops a negative char from
  // sign-extending over the higher bytes.
  for (int i = 0; i < 8; i++) v = (v << 8) | static_cast<uint8_t>(data[i]);
  return v;
}

}  // namespace

std::string BitSet::MarshalBinary() const {
  std::string out;
  out.reserve(8 + 8 * words_.size());
  // The length in bits comes first, then the words, all big-endian. A set of length 3 with bits 0
  // and 2 takes 16 bytes: the number 3, then the number 5.
  PutBE64(out, length_);
  for (uint64_t w : words_) PutBE64(out, w);
  return out;
}

base::Error BitSet::UnmarshalBinary(std::string_view data) {
  if (data.size() < 8) return base::NewError("bitset: data too short for its length");
  uint64_t length = GetBE64(data);
  uint64_t words = length / 64 + (length % 64 != 0);
  // Checked before the vector is allocated, so a huge announced length cannot request memory that
  // the data does not back. The subtraction cannot wrap after the size test above; surplus bytes
  // at the end are ignored.
  if (words > (data.size() - 8) / 8) {
    return base::NewError("bitset: data too short for its announced length");
  }
  std::vector<uint64_t> list(words);
  for (uint64_t w = 0; w < words; w++) list[w] = GetBE64(data.substr(8 + 8 * w));
  // Assigned only after both checks, so refused data leaves the set as it was.
  length_ = length;
  words_ = std::move(list);
  return nullptr;
}

std::string BitSet::MarshalJSON() const {
  return "\"" + codec::Base64Encode(MarshalBinary(), /*url_safe=*/true) + "\"";
}

base::Error BitSet::UnmarshalJSON(std::string_view json) {
  auto parsed = codec::Parse(json);
  if (parsed.err) return parsed.err;
  // Only a JSON string is accepted, so null is an error and not an empty set.
  if (!parsed.value.is_string()) return codec::TypeError(parsed.value, "string", "bitset");
  auto raw = codec::Base64Decode(parsed.value.get_ref<const std::string&>(), /*url_safe=*/true);
  if (raw.err) return raw.err;
  return UnmarshalBinary(raw.value);
}

// TargetIDs

uint16_t TargetIDs::GenTargetId() {
  // Finds the lowest free id, where bit b stands for RTPI b + 1. With RTPIs 1, 2 and 4 taken, bits
  // 0, 1 and 3 are set, so bit 2 is claimed and 3 returned. Freed ids are therefore reused.
  for (uint64_t b = 0; b < MaxRTPI; b++) {
    if (b >= Set.Len() || !Set.Test(b)) {
      Set.Set(b);
      State = ItemState::Dirty;
      return static_cast<uint16_t>(b + 1);
    }
  }
  Log().Errorf("Can't gen target rtpi");
  return 0;
}

void TargetIDs::CleanTargetId(uint16_t rtpi) {
  // Zero has no bit: rtpi - 1 would be -1, which converts to the largest uint64_t index.
  BugOn(rtpi == 0, "RTPI can't be zero");
  Set.Clear(rtpi - 1);
  State = ItemState::Dirty;
}

void TargetIDs::SetTargetId(uint16_t rtpi) {
  BugOn(rtpi == 0, "RTPI can't be zero");
  Set.Set(rtpi - 1);
  State = ItemState::Dirty;
}

std::string TargetIDs::GetKey() const { return std::string(TargetIDsKey); }

// Stored as the raw bitmap bytes, not through EncodeRecord as Target is.
base::Result<std::string> TargetIDs::GetData() const { return {Set.MarshalBinary(), nullptr}; }

base::Error TargetIDs::FromData(std::string_view data, uint64_t generation) {
  if (auto err = Set.UnmarshalBinary(data)) {
    Log().Errorf("%v", err);
    return base::NewError(base::Sprintf("Failed to unmarshal bitset: %v", err));
  }
  // Reached only once the bitmap decoded; a failed read returns earlier and keeps the old bits.
  MarkRead(generation);
  return nullptr;
}

const std::vector<codec::Field<Session>>& Session::Schema() {
  static const std::vector<codec::Field<Session>> fields = {
      codec::Member<Session>("Target", &Session::Target),
      codec::Member<Session>("WWN", &Session::WWN),
      codec::Member<Session>("Addr", &Session::Addr, codec::kOmitEmpty),
  };
  return fields;
}

std::string Session::ToString() const { return base::Sprintf("{%s %s %s}", Target, WWN, Addr); }

}  // namespace core
