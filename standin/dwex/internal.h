// Insides of the stand-in storage library shared by its files.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "platform/dwex/dwex_platform.h"

namespace standin::dwex {

// Runs job inside the process context: queued on the loop while it runs, else at once (on a
// fresh thread when the caller is a thread of the library's transport, which must never wait
// for the context).
void RunJob(dwex_process* proc, std::function<void()> job);

// Marks the calling thread as a transport thread for RunJob while on is set.
void SetTransportThread(bool on);

// Endpoints of the process, refreshed from their connections whenever the context is entered.
void AttachEndpoint(dwex_process* proc, dwex_rpc* ep);
void DetachEndpoint(dwex_process* proc, dwex_rpc* ep);
void RefreshEndpoint(dwex_rpc* ep);

// A message: the object, then its bytes in one buffer. The magic word lets a server find the
// request from the header a handler holds.
struct MsgBlock {
  dwex_msg msg;
  uint32_t size;
  uint32_t magic;
  dwex_msg* req;  // a response of the endpoint layer: the request it answers
};
MsgBlock* Block(dwex_msg* msg);
dwex_msg* NewMsg(uint32_t size);
// The accounting of dwex_free_msg, without the endpoint reference.
void FreeMsg(dwex_msg* msg);
uint8_t* MsgData(dwex_msg* msg);
// The message whose header is at hdr, when it is one of ours.
dwex_msg* MsgFromHeader(void* hdr);
// Completes one sending on the loop: error or response, the endpoint refreshed, done, then the
// library's own reference on the response goes.
void Complete(dwex_process* proc, dwex_msg* msg, uint32_t code, std::vector<uint8_t> reply);

std::string ConfigRoot();
std::string HostIdFile(const char* given);

struct Counters {
  std::atomic<int> endpoints{0};
  std::atomic<int> msgs{0};
  std::atomic<int> clients{0};
  std::atomic<int> bugs{0};
  std::atomic<bool> fail_start{false};
  std::atomic<bool> fail_alloc{false};
  std::atomic<int> fail_env{0};
};
Counters& Stats();

}  // namespace standin::dwex
