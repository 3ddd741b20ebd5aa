/*
 * Converts between wire frames and the structs the rest of the transport uses, for key-value
 * messages, errors and the hello exchange, and maps error objects to numeric codes and back.
 * Encoders fill a zeroed struct, set len to the full frame size and copy it into a buffer sized
 * beforehand. The decoders that return a Result check the frame's real size before reading it and
 * fail with kProtocol on a mismatch. Integers keep the host's byte order.
 */
#include "standin/transport/wire.h"

#include <cstring>

#include "base/sprintf.h"

namespace standin::transport {

namespace {

// Copying avoids a misaligned read, since items can start at any offset in a frame. The caller
// must have checked that sizeof(T) bytes are there.
template <class T>
T Load(const uint8_t* p) {
  T v;
  std::memcpy(&v, p, sizeof v);
  return v;
}

template <class T>
void Store(std::vector<uint8_t>& buf, size_t at, const T& v) {
  std::memcpy(buf.data() + at, &v, sizeof v);
}

base::Error Malformed() { return CodeErr(code::kProtocol); }

// Stops at the first zero or at max, so a field filled to its last byte is read without running
// past it.
std::string FixedText(const char* p, size_t max) {
  size_t n = 0;
  while (n < max && p[n] != 0) n++;
  return std::string(p, n);
}

}  // namespace

const char* OpName(uint32_t op) {
  switch (static_cast<Op>(op)) {
    case Op::kPut:
      return "put";
    case Op::kGet:
      return "get";
    case Op::kKeepAlive:
      return "keepalive";
    case Op::kGetRange:
      return "getrange";
    case Op::kWatchRange:
      return "watchrange";
    case Op::kDelete:
      return "delete";
  }
  return "unknown";
}

std::string CodeError::Text() const { return base::Sprintf("dwex error %d", code_); }

base::Error CodeErr(uint32_t code) { return std::make_shared<CodeError>(code); }

// Null gives 0, a CodeError its own code, and an error of another type 4095, so a failure without
// a code is not taken for success.
uint32_t CodeOf(const base::Error& err) {
  if (!err) return 0;
  if (auto c = base::As<CodeError>(err)) return c->code();
  return 4095;
}

// A frame shorter than a header gives an all-zero one, so callers that care must check the size as
// well.
RpcHdr PeekHeader(std::span<const uint8_t> frame) {
  RpcHdr h{};
  if (frame.size() >= sizeof h) std::memcpy(&h, frame.data(), sizeof h);
  return h;
}

std::vector<uint8_t> EncodeKv(const KvMessage& msg) {
  size_t items_size = 0;
  for (const auto& it : msg.items) items_size += ItemWireSize(it);
  std::vector<uint8_t> buf(sizeof(KvMsgHdr) + items_size, 0);
  KvMsgHdr h{};
  h.hdr.rpc.len = static_cast<uint32_t>(buf.size());
  h.hdr.rpc.type = kMsgKvStore;
  h.hdr.rpc.xid = msg.xid;
  h.op = msg.op;
  h.flags = msg.flags;
  h.storage_generation = msg.storage_generation;
  h.max_size = msg.max_size;
  h.size = static_cast<uint32_t>(items_size);
  Store(buf, 0, h);
  size_t at = sizeof(KvMsgHdr);
  // Each item is written as header, key, value; the total must equal ItemWireSize, by which buf
  // was sized, or the copies would run past its end.
  for (const auto& it : msg.items) {
    KvItemHdr ih{};
    ih.generation = it.generation;
    ih.ttl = it.ttl;
    ih.flags = it.flags;
    ih.size = static_cast<uint32_t>(ItemWireSize(it));
    ih.key_size = static_cast<uint32_t>(it.key.size());
    // Counted from the end of the item header, where the key comes first: a 3-byte key and a
    // 5-byte value give offset 3 and a body of 8.
    ih.value_offset = static_cast<uint32_t>(it.key.size());
    ih.value_size = static_cast<uint32_t>(it.value.size());
    Store(buf, at, ih);
    at += sizeof ih;
    std::memcpy(buf.data() + at, it.key.data(), it.key.size());
    at += it.key.size();
    std::memcpy(buf.data() + at, it.value.data(), it.value.size());
    at += it.value.size();
  }
  return buf;
}

base::Result<KvMessage> DecodeKv(std::span<const uint8_t> frame) {
  if (frame.size() < sizeof(KvMsgHdr)) return {{}, Malformed()};
  const auto h = Load<KvMsgHdr>(frame.data());
  if (h.hdr.rpc.len != frame.size() || h.hdr.rpc.type != kMsgKvStore) return {{}, Malformed()};
  if (h.size != frame.size() - sizeof(KvMsgHdr)) return {{}, Malformed()};
  KvMessage msg;
  msg.xid = h.hdr.rpc.xid;
  msg.op = h.op;
  msg.flags = h.flags;
  msg.storage_generation = h.storage_generation;
  msg.max_size = h.max_size;
  const uint8_t* items = frame.data() + sizeof(KvMsgHdr);
  // 64-bit arithmetic throughout: no declared size can wrap past the checks.
  uint64_t off = 0;
  const uint64_t total = h.size;
  while (off < total) {
    if (total - off < sizeof(KvItemHdr)) return {{}, Malformed()};
    const auto ih = Load<KvItemHdr>(items + off);
    const uint64_t body = uint64_t{ih.key_size} + ih.value_size;
    // size must be exactly header plus body, so it is at least one header long and the loop always
    // moves forward.
    if (ih.size != sizeof(KvItemHdr) + body || ih.size > total - off) return {{}, Malformed()};
    // The value may start anywhere as long as it ends inside the body: with a body of 8, offset 3
    // and size 5 pass, while offset 4 and size 5 make 9 and fail.
    if (uint64_t{ih.value_offset} + ih.value_size > body) return {{}, Malformed()};
    const uint8_t* p = items + off + sizeof(KvItemHdr);
    KvItem it;
    it.key.assign(reinterpret_cast<const char*>(p), ih.key_size);
    it.value.assign(reinterpret_cast<const char*>(p + ih.value_offset), ih.value_size);
    it.generation = ih.generation;
    it.ttl = ih.ttl;
    it.flags = ih.flags;
    msg.items.push_back(std::move(it));
    off += ih.size;
  }
  return {std::move(msg), nullptr};
}

std::vector<uint8_t> EncodeError(const RpcXid& xid, uint32_t error_code) {
  std::vector<uint8_t> buf(sizeof(ErrorMsg), 0);
  ErrorMsg m{};
  m.rpc.len = sizeof(ErrorMsg);
  m.rpc.type = kMsgError;
  m.rpc.xid = xid;
  m.code = error_code;
  Store(buf, 0, m);
  return buf;
}

// Checks only the size, so callers test the type first. A zero code is turned into kProtocol,
// because completions take 0 as success.
std::optional<uint32_t> DecodeError(std::span<const uint8_t> frame) {
  if (frame.size() != sizeof(ErrorMsg)) return std::nullopt;
  ErrorMsg em;
  std::memcpy(&em, frame.data(), sizeof em);
  return em.code != 0 ? em.code : code::kProtocol;
}

std::vector<uint8_t> EncodeHello(const Hello& hello) {
  std::vector<uint8_t> buf(sizeof(HelloMsg), 0);
  HelloMsg m{};
  m.rpc.len = sizeof(HelloMsg);
  m.rpc.type = kMsgHello;
  m.rpc.xid = hello.xid;
  m.host_id = hello.host_id;
  m.max_msg_size = hello.max_msg_size;
  m.role = hello.role;
  m.flags = hello.pinned ? kHelloPinned : 0;
  // At most kClusterNameMax - 1 bytes are copied into the zeroed field, so a longer name is cut
  // and a terminating zero remains.
  std::memcpy(m.cluster_name, hello.cluster_name.data(),
              std::min(hello.cluster_name.size(), kClusterNameMax - 1));
  Store(buf, 0, m);
  return buf;
}

base::Result<Hello> DecodeHello(std::span<const uint8_t> frame) {
  if (frame.size() != sizeof(HelloMsg)) return {{}, Malformed()};
  const auto m = Load<HelloMsg>(frame.data());
  if (m.rpc.len != sizeof(HelloMsg) || m.rpc.type != kMsgHello) return {{}, Malformed()};
  Hello h;
  h.xid = m.rpc.xid;
  h.host_id = m.host_id;
  h.max_msg_size = m.max_msg_size;
  h.role = m.role;
  h.pinned = (m.flags & kHelloPinned) != 0;
  h.cluster_name = FixedText(m.cluster_name, kClusterNameMax);
  return {std::move(h), nullptr};
}

std::vector<uint8_t> EncodeHelloAck(const HelloAck& ack) {
  std::vector<uint8_t> buf(sizeof(HelloAckMsg), 0);
  HelloAckMsg m{};
  m.rpc.len = sizeof(HelloAckMsg);
  m.rpc.type = kMsgHelloAck;
  m.rpc.xid = ack.xid;
  m.status = ack.status;
  m.max_msg_size = ack.max_msg_size;
  m.instance_id = ack.instance_id;
  m.is_master = ack.is_master ? 1 : 0;
  // Cut like the cluster name above, leaving room for the zero that FixedText stops at.
  std::memcpy(m.master_addr, ack.master_addr.data(),
              std::min(ack.master_addr.size(), kAddrMax - 1));
  Store(buf, 0, m);
  return buf;
}

base::Result<HelloAck> DecodeHelloAck(std::span<const uint8_t> frame) {
  if (frame.size() != sizeof(HelloAckMsg)) return {{}, Malformed()};
  const auto m = Load<HelloAckMsg>(frame.data());
  if (m.rpc.len != sizeof(HelloAckMsg) || m.rpc.type != kMsgHelloAck) return {{}, Malformed()};
  HelloAck a;
  a.xid = m.rpc.xid;
  a.status = m.status;
  a.max_msg_size = m.max_msg_size;
  a.instance_id = m.instance_id;
  a.is_master = m.is_master != 0;
  a.master_addr = FixedText(m.master_addr, kAddrMax);
  return {std::move(a), nullptr};
}

}  // namespace standin::transport
