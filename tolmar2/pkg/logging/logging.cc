/*
 * Builds log entries for components and carries a component's identity down through cancellation
 * scopes. NewComponent stamps an entry with a name and the object's address, NewChildContext
 * copies both into a child scope, and SetParent writes them as parent fields into an entry used
 * under that scope.
 */
#include "tolmar2/pkg/logging/logging.h"

#include "base/sprintf.h"

namespace tolmar2::logging {

namespace {

// A missing field gives an empty text, so an entry without component fields can still name a
// parent.
std::string FieldOr(const base::Entry& entry, const char* key) {
  auto it = entry.fields().find(key);
  return it == entry.fields().end() ? std::string() : it->second;
}

}  // namespace

ContextWithCancel WithCancel(const Context& parent) {
  auto [ctx, cancel] = base::WithCancel(parent.Base());
  std::shared_ptr<const ParentInfo> info;
  // Parent() exposes only a raw pointer, so the information is copied; the new scope then does not
  // depend on the parent's lifetime.
  if (parent.Parent()) info = std::make_shared<const ParentInfo>(*parent.Parent());
  return {Context(std::move(ctx), std::move(info)), std::move(cancel)};
}

base::Logger& Logger() {
  // Never destroyed: entries point at it from every task until the process ends.
  static base::Logger* logger = new base::Logger(base::LoggerOptions{.level = base::Level::kInfo});
  return *logger;
}

base::Entry NewComponent(const std::string& name, const void* instance) {
  return Logger().WithFields(
      {{"component", name},
       {"instance_id",
        base::Sprintf("%x", static_cast<uint64_t>(reinterpret_cast<uintptr_t>(instance)))}});
}

base::Entry NewComponentWithInitMsg(const std::string& name, const void* instance,
                                    const Context& parent) {
  base::Entry e = NewComponent(name, instance);
  ComponentInitMsg(e, parent);
  return e;
}

void ComponentInitMsg(const base::Entry& entry, const Context& ctx) {
  // Dropped at the logger's default level of info; it shows once the level is lowered to debug.
  SetParent(entry, ctx).Debugf("init");
}

ContextWithCancel NewChildContext(const Context& ctx, const base::Entry& entry) {
  auto [child, cancel] = base::WithCancel(ctx.Base());
  auto info = std::make_shared<const ParentInfo>(
      ParentInfo{FieldOr(entry, "component"), FieldOr(entry, "instance_id")});
  return {Context(std::move(child), std::move(info)), std::move(cancel)};
}

base::Entry SetParent(const base::Entry& entry, const Context& ctx) {
  const ParentInfo* p = ctx.Parent();
  if (!p) return entry;
  return entry.WithFields({{"parent", p->parent}, {"parent_id", p->parentId}});
}

}  // namespace tolmar2::logging
