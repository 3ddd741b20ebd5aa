// What the monitor's state needs of a redirect proxy: the proxy of one active/active group logs
// this node in to the redirect targets the other nodes export for it and registers the disks it
// finds. The state creates one per such group, follows every apply with Update, hands it the
// other nodes' redirect portals and destroys it when the group goes.
#pragma once

#include <functional>
#include <memory>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "pkg/core/redirect_chap.h"
#include "pkg/core/target.h"
#include "pkg/core/target_group.h"
#include "pkg/core/targeter.h"

namespace state {

// Called with the state's lock held (never the other way round: a proxy takes no state lock).
class RedirectProxy {
 public:
  virtual ~RedirectProxy() = default;
  // Follows the group as just applied; the proxy keeps its own copy, not a reference.
  virtual void Update(const core::TargetGroup& group) = 0;
  // Starts the host of that node with its redirect portal; "host %s not found" when the node
  // has no host. A started host keeps its portal and answers success.
  virtual base::Error SetPortal(std::string_view node_id, const core::Portal& portal) = 0;
  // Unregisters every disk and stops every host. A SetPortal that reaches the proxy afterwards
  // starts nothing.
  virtual void Destroy() = 0;
  // The CHAP credentials of every later login to the other nodes' redirect targets.
  virtual void SetChap(const core::RedirectChap& chap) = 0;
};

// Makes the proxy of a group: the state's context (the proxies' parent scope), this node's id,
// the group and the kernel driver the state itself uses.
using ProxyFactory = std::function<std::shared_ptr<RedirectProxy>(
    const base::Context& ctx, std::string_view node_id, const core::TargetGroup& group,
    std::shared_ptr<core::Targeter> targeter)>;

}  // namespace state
