/*
 * Allocates messages and turns the outcome of a sending into a finished request. Complete does its
 * work inside the process context: it stores either a response or an error in the request, and
 * only then calls done. NewMsg raises the live-message count and FreeMsg lowers it, so each block
 * has to end in FreeMsg once.
 */
#include <cstring>

#include "standin/dwex/internal.h"

namespace standin::dwex {
namespace {

constexpr uint32_t kMsgMagic = 0x45504d53;  // "SMPE"
// Rounded up to a multiple of 16 to keep the bytes aligned: a 100-byte object would put them at
// 112.
constexpr size_t kMsgHead = (sizeof(MsgBlock) + 15) & ~size_t{15};

void* Chunk(dwex_msg* msg, uint32_t offset, uint32_t* len) {
  MsgBlock* b = Block(msg);
  // An offset equal to the size is valid and leaves length 0; with size 64, offset 40 leaves 24.
  if (offset > b->size) return nullptr;
  if (len != nullptr) *len = b->size - offset;
  return MsgData(msg) + offset;
}

}  // namespace

MsgBlock* Block(dwex_msg* msg) { return reinterpret_cast<MsgBlock*>(msg); }

uint8_t* MsgData(dwex_msg* msg) { return static_cast<uint8_t*>(msg->priv); }

dwex_msg* NewMsg(uint32_t size) {
  auto* raw = static_cast<uint8_t*>(__dwex_malloc(kMsgHead + size));
  if (raw == nullptr) return nullptr;
  auto* b = reinterpret_cast<MsgBlock*>(raw);
  b->size = size;
  b->magic = kMsgMagic;
  b->req = nullptr;
  b->msg.priv = raw + kMsgHead;
  b->msg.get_chunk = Chunk;
  Stats().msgs.fetch_add(1);
  return &b->msg;
}

void FreeMsg(dwex_msg* msg) {
  Block(msg)->magic = 0;
  Stats().msgs.fetch_sub(1);
  __dwex_free(msg);
}

dwex_msg* MsgFromHeader(void* hdr) {
  if (hdr == nullptr) return nullptr;
  auto* b = reinterpret_cast<MsgBlock*>(static_cast<uint8_t*>(hdr) - kMsgHead);
  if (b->magic != kMsgMagic || b->msg.priv != hdr) return nullptr;
  return &b->msg;
}

void Complete(dwex_process* proc, dwex_msg* msg, uint32_t code, std::vector<uint8_t> reply) {
  RunJob(proc, [msg, code, reply = std::move(reply)] {
    dwex_msg* resp = nullptr;
    if (code == 0) {
      resp = NewMsg(static_cast<uint32_t>(reply.size()));
      if (resp == nullptr) {
        msg->error = (msg->error & ~DWEX_MSG_ERROR_MASK) | DWEX_ERR_NOMEM;
      } else {
        std::memcpy(MsgData(resp), reply.data(), reply.size());
        resp->_iocount = 1;
        resp->done = FreeMsg;
        msg->error &= ~DWEX_MSG_ERROR_MASK;
      }
    } else {
      msg->error = (msg->error & ~DWEX_MSG_ERROR_MASK) | (code & DWEX_MSG_ERROR_MASK);
    }
    msg->response = resp;
    // Endpoints of the endpoint layer have no metadata-service connection: nothing to refresh.
    if (msg->rpc != nullptr) RefreshEndpoint(msg->rpc);
    if (msg->done != nullptr) msg->done(msg);
    // done may have freed msg, so only resp is touched here. A handler that keeps the response
    // needs its own hold from dwex_msg_io_sched.
    if (resp != nullptr) dwex_msg_io_end(resp);
  });
}

}  // namespace standin::dwex
