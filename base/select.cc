/*
 * Turns the cases collected on a Select into a single wait. Run passes them to RunCases in the
 * order they were added, with the Select's own context as an extra last case, then translates the
 * winning index into a Selected and calls the winner's Complete.
 */
#include "base/select.h"

#include <optional>

#include "base/process.h"

namespace base {
namespace internal {
namespace {

// A case that never completes: the end of a context that cannot end.
class NeverCase : public Case {
 public:
  std::mutex* Lock() override { return &mu_; }
  bool Poll() override { return false; }
  void Enqueue(Waiter*, int) override {}
  void Dequeue() override {}

 private:
  std::mutex mu_;
};

// Holds a copy of the context, so that its state outlives the wait.
class DoneCase : public Case {
 public:
  DoneCase(const Context& ctx, std::function<void()> fn)
      : ctx_(ctx), inner_(*ctx_.Done()), fn_(std::move(fn)) {}
  std::mutex* Lock() override { return inner_.Lock(); }
  bool Poll() override { return inner_.Poll(); }
  void Enqueue(Waiter* w, int index) override { inner_.Enqueue(w, index); }
  void Dequeue() override { inner_.Dequeue(); }
  void Complete() override {
    if (fn_) fn_();
  }

 private:
  // Must stay declared before inner_, which is built from this copy's Done(); members are
  // initialized in declaration order.
  Context ctx_;
  EventCase inner_;
  std::function<void()> fn_;
};

}  // namespace
}  // namespace internal

Select& Select::OnEvent(const Event& ev, std::function<void()> fn) {
  cases_.push_back(std::make_unique<internal::SelectEventCase>(ev, std::move(fn)));
  return *this;
}

Select& Select::OnDone(const Context& ctx, std::function<void()> fn) {
  if (ctx.Done() == nullptr) {
    // The placeholder keeps its slot, so a case added after it still gets index 1, not 0.
    cases_.push_back(std::make_unique<internal::NeverCase>());
  } else {
    cases_.push_back(std::make_unique<internal::DoneCase>(ctx, std::move(fn)));
  }
  return *this;
}

Selected Select::Wait() { return Run(true); }

Selected Select::Poll() { return Run(false); }

Selected Select::Run(bool block) {
  if (used_) AbortTask("Select: a Select waits once");
  used_ = true;
  std::vector<internal::Case*> cases;
  cases.reserve(cases_.size() + 1);
  for (auto& c : cases_) cases.push_back(c.get());
  std::optional<internal::EventCase> done;
  if (const Event* ev = ctx_.Done()) {
    done.emplace(*ev);
    cases.push_back(&*done);
  }
  Selected r;
  int won = internal::RunCases(cases, block);
  if (won < 0) return r;
  // With two cases added, the context's case has index 2, which no added case can have.
  if (static_cast<size_t>(won) == cases_.size()) {
    r.cancelled = true;
    return r;
  }
  r.index = won;
  // Read before Complete, which may move the received item out.
  r.closed = cases_[won]->Closed();
  cases_[won]->Complete();
  return r;
}

}  // namespace base
