// Seeding and reading a cluster the way an administrator does: the tool runs inside a node's box
// and writes the store; the helpers here wrap the commands the scenarios use and read volume
// records back.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "pkg/core/volume.h"
#include "test/e2e/cluster.h"

namespace e2e {

struct ToolRun {
  int status = -1;  // exit status; -1 when it did not exit
  std::string out, err;
  std::string Describe() const;  // for failure messages
};

// Runs `orvane-target args...` in node `node`'s box with `input` on standard input.
ToolRun Tool(Cluster& c, int node, const std::vector<std::string>& args,
             const std::string& input = "");

// The iSCSI target of `node` in a group named `group`.
std::string TargetName(const std::string& group, int node);

// tg-create of an iSCSI group with one target per listed node (portal: the node's address),
// then tg-start. `mode` is "explicit" or "implicit". The group id.
base::Result<std::string> CreateGroup(Cluster& c, const std::string& name, const std::string& mode,
                                      const std::vector<int>& nodes, bool active_active = false);
// vol-create of a 16 MiB volume; its id.
base::Result<std::string> CreateVolume(Cluster& c, const std::string& name);
// tg-attach with `preferred` (a node number) as the preferred node.
base::Error Attach(Cluster& c, const std::string& group, const std::string& volume, int lun,
                   int preferred);

// The stored volume record with its generation; none when absent.
std::optional<core::Volume> StoredVolume(Cluster& c, const std::string& volume);
// The node number whose port group is active/optimized in `v`; 0 when none.
int AONode(Cluster& c, const core::Volume& v);
// Access state of node `node`'s port group; -1 when the record or group lacks it.
int PathState(Cluster& c, const core::Volume& v, int node);
// Name of node `node`'s port group in the volume's group; empty when it is not a member.
std::string PortGroupName(Cluster& c, const core::Volume& v, int node);

// One GET over a plain connection: the whole answer, "" when nothing answers.
std::string HttpGet(const std::string& ip, int port, const std::string& path);
// The active manager's metrics text, "" when it does not answer.
std::string ManagerMetrics(Cluster& c);

}  // namespace e2e
