// Handle of the storage library's process object, which owns the library's event-loop threads.
#pragma once

#include <memory>
#include <string>

struct dwex_process;

namespace dwex_io::event_loop {

class EvtLoop {
 public:
  // Has the library allocate a process object; null when it refuses.
  static std::unique_ptr<EvtLoop> New();

  EvtLoop(const EvtLoop&) = delete;
  EvtLoop& operator=(const EvtLoop&) = delete;

  // Starts the loop threads under name; true on success.
  bool Start(const std::string& name);
  // Asks the loop to end; does not wait.
  void Stop();
  // Blocks until the loop threads ended.
  void Wait();
  // Releases the process object; the handle is empty afterwards. Also after a failed Start.
  void Free();
  void Terminate();
  // False for an empty handle.
  bool IsRunning() const;
  dwex_process* CPtr() const { return ptr_; }

 private:
  EvtLoop() = default;
  dwex_process* ptr_ = nullptr;
};

}  // namespace dwex_io::event_loop
