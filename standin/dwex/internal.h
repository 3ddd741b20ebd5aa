// Insides of the stand-in storage library shared by its files.
#pragma once

#include <atomic>
#include <functional>
#include <string>

#include "standin/dwex/dwex_platform.h"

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
