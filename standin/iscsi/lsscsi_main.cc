// lsscsi: the SCSI disks the node's iSCSI sessions brought in, as "lsscsi -t" lists them (four
// fields a line: address, type, transport, device).
#include <iostream>

#include "standin/common/state.h"
#include "standin/common/tool.h"
#include "standin/iscsi/state.h"

int main(int argc, char** argv) {
  return standin::common::ToolMain("lsscsi", argc, argv, [](standin::common::Tool& t) {
    if (t.args() != std::vector<std::string>{"-t"}) return t.Fail(1, "only -t is supported");
    auto [j, err] = standin::common::ReadJsonFile(standin::iscsi::StatePath(t.root()));
    if (err) return t.Fail(1, base::ErrText(err));
    auto [s, perr] = standin::iscsi::StateFromJson(j);
    if (perr) return t.Fail(1, base::ErrText(perr));
    std::cout << standin::iscsi::DiskLines(s);
    return 0;
  });
}
