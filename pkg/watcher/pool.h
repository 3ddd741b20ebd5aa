// A fixed set of worker tasks, and strands over it: the items of one strand run one at a time, in
// the order they were posted, on whichever worker is free. A monitor runs every volume's applies
// on one pool, one strand per volume, instead of a thread per volume.
//
//   watcher::WorkPool pool("vol-apply", 8);
//   watcher::Strand strand(pool);
//   strand.Post([&] { Apply(next); });   // after every item posted before it
//   ...
//   strand.Close();                      // drops what has not started, waits for what runs
//
// An item that would have to wait for something only another party releases (a lock held by a
// request) does not wait on its worker: it holds its strand (Hold), hands its work to a task of
// its own choosing, and that task resumes the strand (Resume). The workers then go on with the
// other strands.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "base/chan.h"
#include "base/event.h"
#include "base/mutex.h"
#include "base/task.h"

namespace watcher {

class WorkPool {
 public:
  // Starts `workers` tasks (at least one), each named after the pool.
  WorkPool(std::string name, size_t workers);
  // Waits for the running items; strands still holding items are dropped with them.
  ~WorkPool();
  WorkPool(const WorkPool&) = delete;
  WorkPool& operator=(const WorkPool&) = delete;

  size_t Workers() const { return workers_.size(); }
  // One item on its own, in no order with any other. False (and dropped) once the pool stopped.
  bool Post(std::function<void()> fn);

  struct StrandCore;

 private:
  friend class Strand;
  void Schedule(const std::shared_ptr<StrandCore>& s);
  void Work(const base::Context& ctx);

  const std::string name_;
  // Strands with an item to run, each at most once. Never full: every strand is in it at most once
  // and each has an owner that bounds them.
  base::Chan<std::shared_ptr<StrandCore>> ready_;
  std::vector<std::unique_ptr<base::Task>> workers_;
};

class Strand {
 public:
  explicit Strand(WorkPool& pool);
  // Close.
  ~Strand();
  Strand(const Strand&) = delete;
  Strand& operator=(const Strand&) = delete;

  // Runs fn after every item posted before it, never beside another item of this strand. False
  // (and fn dropped, that is destroyed unrun) once the strand is closed.
  bool Post(std::function<void()> fn);
  // From a running item only: when it returns, the strand runs nothing more until Resume.
  void Hold();
  // Any task: the strand goes on with its next item.
  void Resume();
  // Drops the items not started yet, then waits until none runs or is held. Nothing runs on the
  // strand afterwards; from one of its own items it is a Bug.
  void Close();

 private:
  WorkPool& pool_;
  std::shared_ptr<WorkPool::StrandCore> core_;
};

}  // namespace watcher
