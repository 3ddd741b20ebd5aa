/*
 * Wraps the library's process object in a handle: New allocates it, Start, Stop and Wait drive it,
 * and Free or Terminate gives it up. There is no destructor that does so, hence the owner must
 * call one of the two.
 */
#include "dwex_io/event_loop/event_loop.h"

#include <vector>

#include "platform/dwex/dwex_platform.h"

namespace dwex_io::event_loop {

std::unique_ptr<EvtLoop> EvtLoop::New() {
  std::unique_ptr<EvtLoop> loop(new EvtLoop());
  if (dwex_process_alloc(&loop->ptr_) != 0) return nullptr;
  return loop;
}

bool EvtLoop::Start(const std::string& name) {
  std::vector<char> buf(name.begin(), name.end());
  buf.push_back('\0');
  // The library keeps its own copy; ours goes right after the call.
  return dwex_process_start(ptr_, buf.data()) == 0;
}

void EvtLoop::Stop() { dwex_process_terminate(ptr_); }

void EvtLoop::Wait() { dwex_process_wait(ptr_); }

void EvtLoop::Free() {
  if (ptr_ == nullptr) return;
  // The teardown works on the object, so it must come before its memory is returned.
  dwex_process_fini(ptr_);
  __dwex_free(ptr_);
  ptr_ = nullptr;
}

void EvtLoop::Terminate() {
  if (ptr_ == nullptr) return;
  dwex_process_free(ptr_);
  ptr_ = nullptr;
}

bool EvtLoop::IsRunning() const {
  if (ptr_ == nullptr) return false;
  return dwex_process_is_running(ptr_) != 0;
}

}  // namespace dwex_io::event_loop
