// A named thread with a stop handshake: Stop() signals the task (its context ends) and waits
// until the body returned.
//
//   base::Task t("watcher", [this](const base::Context& ctx) {
//     while (true) {
//       auto r = responses.Recv(ctx);
//       if (!r.ok()) return;  // stopped or closed
//       Handle(*r.value);
//     }
//   });
//   ...
//   t.Stop();
//
// A Bug (base::BugPanic) or any other exception escaping the body ends the process
// (base::RunTaskBody). Stop from the task's own thread is a programming error and aborts the
// task rather than deadlocking.
#pragma once

#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <type_traits>
#include <utility>

#include "base/context.h"
#include "base/event.h"

namespace base {

class Task {
 public:
  using Body = std::function<void(const Context&)>;

  // A task not started; Stop and Join are no-ops on it.
  Task() = default;
  // Starts body at once. The task's context derives from parent: its end stops the task too.
  template <class F>
  Task(std::string name, F&& body, const Context& parent = Context()) {
    Start(std::move(name), std::forward<F>(body), parent);
  }
  Task(const Task&) = delete;
  Task& operator=(const Task&) = delete;
  ~Task() { Stop(); }

  // Starts the body; a task starts once. The name is the thread's name (first 15 bytes).
  template <class F>
  void Start(std::string name, F&& body, const Context& parent = Context()) {
    if constexpr (std::is_invocable_v<F&, const Context&>) {
      StartBody(std::move(name), Body(std::forward<F>(body)), parent);
    } else {
      StartBody(
          std::move(name), [fn = std::forward<F>(body)](const Context&) mutable { fn(); }, parent);
    }
  }

  // Signals the task: its context ends. Does not wait.
  void RequestStop();
  // Waits until the body returned.
  void Join();
  // RequestStop, then Join.
  void Stop();

  // Set once the body returned.
  const Event& Stopped() const { return stopped_; }
  bool Started() const { return started_; }
  const std::string& name() const { return name_; }
  const Context& context() const { return ctx_; }

 private:
  void StartBody(std::string name, Body body, const Context& parent);

  std::string name_;
  Context ctx_;
  CancelFunc cancel_;
  Event stopped_;
  std::thread thread_;
  std::mutex join_mu_;
  bool started_ = false;
};

}  // namespace base
