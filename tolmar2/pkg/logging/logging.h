// The HA library's own logger and its component loggers.
//
// The library logs through a process-wide logger of its own (standard error, level info), apart
// from the program log. A component logger is an entry of it with the fields "component" and
// "instance_id"; a component made by another one names its parent through the cancellation
// scope it was created under (NewChildContext, SetParent).
#pragma once

#include <memory>
#include <string>

#include "base/context.h"
#include "base/log.h"

namespace tolmar2::logging {

struct ParentInfo {
  std::string parent;
  std::string parentId;
};

// A cancellation scope that may also carry the identity of the component that made it. It
// converts to base::Context, so every base wait takes it as it is.
class Context {
 public:
  Context() = default;
  Context(base::Context ctx) : ctx_(std::move(ctx)) {}  // NOLINT: no parent information
  Context(base::Context ctx, std::shared_ptr<const ParentInfo> parent)
      : ctx_(std::move(ctx)), parent_(std::move(parent)) {}

  operator const base::Context&() const { return ctx_; }  // NOLINT
  const base::Context& Base() const { return ctx_; }
  base::Error Err() const { return ctx_.Err(); }
  bool IsDone() const { return ctx_.IsDone(); }
  const base::Event* Done() const { return ctx_.Done(); }
  // Null when the scope carries none.
  const ParentInfo* Parent() const { return parent_.get(); }

 private:
  base::Context ctx_;
  std::shared_ptr<const ParentInfo> parent_;
};

struct ContextWithCancel {
  Context ctx;
  base::CancelFunc cancel;
};

// base::WithCancel that keeps the parent information.
ContextWithCancel WithCancel(const Context& parent);

// The library's process-wide logger.
base::Logger& Logger();

// instance: the component object (or a function's entry address); shown as lower-case hex
// without prefix.
base::Entry NewComponent(const std::string& name, const void* instance);
base::Entry NewComponentWithInitMsg(const std::string& name, const void* instance,
                                    const Context& parent);
// Logs "init" at debug level, naming the parent carried by ctx.
void ComponentInitMsg(const base::Entry& entry, const Context& ctx);
// A child scope naming entry's component and instance as the parent.
ContextWithCancel NewChildContext(const Context& ctx, const base::Entry& entry);
// entry with "parent" and "parent_id" from ctx, or entry unchanged when ctx carries none.
base::Entry SetParent(const base::Entry& entry, const Context& ctx);

}  // namespace tolmar2::logging
