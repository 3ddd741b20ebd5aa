// Byte layouts of the messages exchanged between the stand-in storage library and the stand-in
// metadata service, and a strict codec for the key-value message (type 576).
//
// Every frame on the wire is one whole message exactly as laid out in memory: it starts with the
// 24-byte RPC header whose `len` is the frame's length. Integers are little-endian (x86-64).
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "base/error.h"

namespace standin::transport {

// Cluster error codes the stand-ins produce (the storage library's numbering).
namespace code {
inline constexpr uint32_t kNoMem = 1;
inline constexpr uint32_t kProtocol = 2;
inline constexpr uint32_t kAuth = 3;
inline constexpr uint32_t kNet = 4;
inline constexpr uint32_t kNoSpace = 5;
inline constexpr uint32_t kNotFound = 8;
inline constexpr uint32_t kInterrupted = 9;
inline constexpr uint32_t kNetAbort = 10;
inline constexpr uint32_t kConnectTimeout = 11;
inline constexpr uint32_t kAuthTimeout = 12;
inline constexpr uint32_t kResponseTimeout = 13;
inline constexpr uint32_t kCancelRequest = 18;
inline constexpr uint32_t kInvParams = 30;
inline constexpr uint32_t kUnavail = 34;
inline constexpr uint32_t kBadCluster = 35;
inline constexpr uint32_t kTempUnavail = 40;
inline constexpr uint32_t kExists = 70;
inline constexpr uint32_t kMdsNotMaster = 200;
inline constexpr uint32_t kKvGenOutdated = 203;
}  // namespace code

// Message types. 576 is the key-value request; the others belong to the stand-in transport.
inline constexpr uint32_t kMsgError = 1;
inline constexpr uint32_t kMsgHello = 2;
inline constexpr uint32_t kMsgHelloAck = 3;
inline constexpr uint32_t kMsgKvStore = 576;

inline constexpr uint32_t kDefaultMaxMsgSize = 1u << 20;

#pragma pack(push, 1)
struct RpcXid {
  uint64_t origin;
  uint64_t val;
};

struct RpcHdr {
  uint32_t len;
  uint32_t type;
  RpcXid xid;
};
static_assert(sizeof(RpcHdr) == 24);
static_assert(offsetof(RpcHdr, len) == 0 && offsetof(RpcHdr, type) == 4);
static_assert(offsetof(RpcHdr, xid) == 8);

struct MdsHdr {
  RpcHdr rpc;
  uint64_t mds_gen;
  uint32_t cfg_version;
  uint32_t cluster_version;
  uint32_t flags;
  uint32_t reserved;
};
static_assert(sizeof(MdsHdr) == 48);
static_assert(offsetof(MdsHdr, mds_gen) == 24 && offsetof(MdsHdr, cfg_version) == 32);
static_assert(offsetof(MdsHdr, cluster_version) == 36 && offsetof(MdsHdr, flags) == 40);
static_assert(offsetof(MdsHdr, reserved) == 44);

struct KvMsgHdr {
  MdsHdr hdr;
  uint32_t op;
  uint32_t flags;
  uint64_t storage_generation;
  uint64_t reserved[4];
  uint32_t max_size;
  uint32_t size;
};
static_assert(sizeof(KvMsgHdr) == 104);
static_assert(offsetof(KvMsgHdr, op) == 48 && offsetof(KvMsgHdr, flags) == 52);
static_assert(offsetof(KvMsgHdr, storage_generation) == 56 && offsetof(KvMsgHdr, reserved) == 64);
static_assert(offsetof(KvMsgHdr, max_size) == 96 && offsetof(KvMsgHdr, size) == 100);

struct KvItemHdr {
  uint64_t generation;
  uint64_t ttl;
  uint64_t reserved[2];
  uint32_t flags;
  uint32_t size;
  uint32_t key_size;
  uint32_t value_offset;
  uint32_t value_size;
  uint32_t padding;
};
static_assert(sizeof(KvItemHdr) == 56);
static_assert(offsetof(KvItemHdr, ttl) == 8 && offsetof(KvItemHdr, reserved) == 16);
static_assert(offsetof(KvItemHdr, flags) == 32 && offsetof(KvItemHdr, size) == 36);
static_assert(offsetof(KvItemHdr, key_size) == 40 && offsetof(KvItemHdr, value_offset) == 44);
static_assert(offsetof(KvItemHdr, value_size) == 48 && offsetof(KvItemHdr, padding) == 52);

// Error reply: the request's xid, the code, padding up to the library's 48 bytes.
struct ErrorMsg {
  RpcHdr rpc;
  uint32_t code;
  uint8_t padding[20];
};
static_assert(sizeof(ErrorMsg) == 48);
static_assert(offsetof(ErrorMsg, code) == 24);

inline constexpr size_t kClusterNameMax = 64;  // bytes, zero-padded; at most 63 used
inline constexpr size_t kAddrMax = 64;

// Client -> server, first frame on a connection.
struct HelloMsg {
  RpcHdr rpc;
  uint64_t host_id;
  uint32_t max_msg_size;
  uint8_t role;
  uint8_t flags;  // kHelloPinned
  uint8_t padding[2];
  char cluster_name[kClusterNameMax];
};
static_assert(sizeof(HelloMsg) == 104);
inline constexpr uint8_t kHelloPinned = 1;

// Server -> client answer to HELLO.
struct HelloAckMsg {
  RpcHdr rpc;
  uint32_t status;  // 0 or a cluster error code
  uint32_t max_msg_size;
  uint64_t instance_id;
  uint8_t is_master;
  uint8_t padding[7];
  char master_addr[kAddrMax];  // "host:port" of the master instance, zero-padded
};
static_assert(sizeof(HelloAckMsg) == 112);
#pragma pack(pop)

// Key-value operations, message flags and item flags (wire values).
enum class Op : uint32_t {
  kPut = 1,
  kGet = 2,
  kKeepAlive = 3,
  kGetRange = 4,
  kWatchRange = 5,
  kDelete = 6,
};
inline constexpr uint32_t kFlagMoreData = 1;
inline constexpr uint32_t kFlagStrictlyMaster = 2;
inline constexpr uint32_t kFlagSkipEqual = 4;
inline constexpr uint32_t kFlagNonBlocking = 8;
inline constexpr uint32_t kFlagTransactional = 16;

inline constexpr uint32_t kItemExpired = 1;
inline constexpr uint32_t kItemExpireOnMasterChange = 2;
inline constexpr uint32_t kItemDeleted = 4;

const char* OpName(uint32_t op);

// One item of a key-value message. In ranged requests `value` carries the end key.
struct KvItem {
  std::string key;  // bytes; may hold NUL
  std::string value;
  uint64_t generation = 0;
  uint64_t ttl = 0;  // whole seconds
  uint32_t flags = 0;

  bool operator==(const KvItem&) const = default;
};

// A decoded key-value message (request or reply).
struct KvMessage {
  RpcXid xid{0, 0};
  uint32_t op = 0;
  uint32_t flags = 0;
  uint64_t storage_generation = 0;
  uint32_t max_size = 0;
  std::vector<KvItem> items;
};

// The bytes one item takes on the wire.
inline size_t ItemWireSize(const KvItem& item) {
  return sizeof(KvItemHdr) + item.key.size() + item.value.size();
}

// Whole message: 104-byte header, items back to back, `len` and `type` set.
std::vector<uint8_t> EncodeKv(const KvMessage& msg);

// Strict decode with full bounds checks: the frame's `len` must equal its size, `size` must equal
// the bytes after the header, every item must lie inside the items area with its key and value.
// Any violation is the cluster error kProtocol (see CodeOf).
base::Result<KvMessage> DecodeKv(std::span<const uint8_t> frame);

std::vector<uint8_t> EncodeError(const RpcXid& xid, uint32_t error_code);
// The code an error frame carries (a zero code reads as kProtocol); nullopt when the frame has
// not the error frame's size, and the stream is then not to be trusted.
std::optional<uint32_t> DecodeError(std::span<const uint8_t> frame);

struct Hello {
  RpcXid xid{0, 0};
  uint64_t host_id = 0;
  uint32_t max_msg_size = kDefaultMaxMsgSize;
  uint8_t role = 0;
  bool pinned = false;
  std::string cluster_name;
};
std::vector<uint8_t> EncodeHello(const Hello& hello);
base::Result<Hello> DecodeHello(std::span<const uint8_t> frame);

struct HelloAck {
  RpcXid xid{0, 0};
  uint32_t status = 0;
  uint32_t max_msg_size = 0;
  uint64_t instance_id = 0;
  bool is_master = false;
  std::string master_addr;
};
std::vector<uint8_t> EncodeHelloAck(const HelloAck& ack);
base::Result<HelloAck> DecodeHelloAck(std::span<const uint8_t> frame);

// Header fields of any frame of at least 24 bytes (callers check the size first).
RpcHdr PeekHeader(std::span<const uint8_t> frame);

// A cluster error code as an error value ("dwex error %d").
class CodeError : public base::ErrorBase {
 public:
  explicit CodeError(uint32_t code) : code_(code) {}
  uint32_t code() const { return code_; }
  std::string Text() const override;

 private:
  uint32_t code_;
};
base::Error CodeErr(uint32_t code);
// The code carried by err (CodeError anywhere in the chain), 0 for success, kUnknown 4095 else.
uint32_t CodeOf(const base::Error& err);

}  // namespace standin::transport
