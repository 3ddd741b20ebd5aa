#include "base/task.h"

#include <pthread.h>

#include "base/process.h"
#include "base/test_hook.h"

namespace base {
namespace {

// The task whose body runs on this thread, to refuse a Stop that would wait for itself.
thread_local const Task* current_task = nullptr;

}  // namespace

void Task::StartBody(std::string name, Body body, const Context& parent) {
  if (started_) AbortTask("Task \"" + name_ + "\": started twice");
  started_ = true;
  name_ = std::move(name);
  auto [ctx, cancel] = WithCancel(parent);
  ctx_ = ctx;
  cancel_ = cancel;
  // Busy from now, not from when the thread gets going: WaitTasksIdle must not see a task that
  // is about to run as idle.
  ORV_IDLE_TASK_STARTING();
  thread_ = std::thread([this, body = std::move(body)] {
    ORV_IDLE_ADOPT_THREAD();
    current_task = this;
    pthread_setname_np(pthread_self(), name_.substr(0, 15).c_str());
    RunTaskBody(name_.c_str(), [&] { body(ctx_); });
    current_task = nullptr;
    ORV_IDLE_TASK_ENDED();
    stopped_.Set();
  });
}

void Task::RequestStop() {
  if (cancel_) cancel_();
}

void Task::Join() {
  if (current_task == this) AbortTask("Task \"" + name_ + "\": stopped from its own task");
  std::lock_guard lock(join_mu_);
  if (thread_.joinable()) thread_.join();
}

void Task::Stop() {
  RequestStop();
  Join();
}

}  // namespace base
