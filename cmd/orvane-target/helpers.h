// Routines the tool's command handlers share.
#pragma once

#include <cstdint>
#include <functional>
#include <iosfwd>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "pkg/core/codec.h"
#include "pkg/core/target_group.h"
#include "pkg/core/volume.h"
#include "pkg/rest/client.h"

namespace cmd::orvane_target {

struct Env;

// The JSON text of a file, or with an empty path of standard input when that is a pipe.
// "Can't open file %s" with the open error's code, "Empty stdin input" (ExitCode::InvParams)
// when standard input is not a pipe, "Empty input" (ExitCode::InvParams) when nothing was read.
base::Result<std::string> ReadJSON(const std::string& path, int in);

// Writes v indented by two blanks per level and a newline; an absent list or map (null) is
// written as "[]". A value that cannot be encoded ends the process with status 1 after the
// error was written to err with the date and time in front.
void PrintJson(std::ostream& out, std::ostream& err, const base::Result<core::Json>& v);
template <core::codec::HasSchema R>
void PrintJson(std::ostream& out, std::ostream& err, const R& record) {
  PrintJson(out, err, core::codec::EncodeObject(record));
}

// A size with an optional upper-case unit suffix ("512", "1K", "-1M") in bytes. A product that
// does not fit 64 bits is refused with "Invalid size format" (ExitCode::InvParams), like an empty
// text.
base::Result<int64_t> Units2Bytes(const std::map<std::string, int64_t>& units, std::string_view s);

// The local monitor's REST port from its port file: decimal digits and nothing else.
base::Result<int64_t> ReadMonitorPort(const std::string& path);

// A "not exists" error (code 12) becomes "User does not exist" (12); others pass unchanged.
base::Error FilterNotExist(base::Error err);

// The volume manager's Stat of a volume id. An id that names no volume directory is refused with
// "Volume(%s) doesn't exist" (ExitCode::NotExist), which names the volume; every other failure
// passes unchanged.
base::Result<core::Volume> StatVolumeId(const Env& env, const std::string& id);

// Runs `attempt` (its reads, its change in memory and one conditional write) again while the
// write loses to another program's write (ExitCode::GenOutdated), a few times over about a
// second: the monitors write their node states while they apply what the tool changed. When
// every try lost, the result is `what` with the status of the lost write and its error inside.
base::Error RetryLostWrite(const Env& env, const std::string& what,
                           const std::function<base::Error()>& attempt);

// Frees the port ids in the store's id set: read, freed and written again until the write holds
// (RetryLostWrite, with `what`).
base::Error FreeTargetIds(const Env& env, const std::string& what,
                          const std::vector<uint16_t>& freed);

// The target group of that id; none is "Target Group(%s) doesn't exists" (ExitCode::NotExist),
// an id that cannot be a key's component is refused (ExitCode::InvParams).
base::Result<std::unique_ptr<core::TargetGroup>> ReadTargetGroup(const Env& env,
                                                                 const std::string& id);

// One line from standard input: from a terminal after the prompt "Enter Password: " on out with
// echo off; otherwise the first line of the input, which must end in a newline.
base::Result<std::string> ReadPassword(int in, std::ostream& out);

// The ALUA state of a command-line state name; "Unknown ALUA state %s" otherwise.
base::Result<core::AluaAccessState> String2aluaState(const std::string& name);

// "orvane-target-" and the node id in 16 lower-case hexadecimal digits.
std::string AgentName(const Env& env);

// The REST client options of the environment with a signer over the cluster's key (read, or
// made, now), so that the daemons take the requests as a member's. A signer the environment
// brings (tests) is kept.
base::Result<rest::ClientOptions> SignedOptions(const Env& env);

// A REST client of the active manager, whose address the manager publishes in the node-info
// record of the reserved node id, signing its requests. With from_published_address its
// requests leave from the address this node publishes in its own node-info record (where the
// manager takes reservation calls from). Sends nothing.
base::Result<std::unique_ptr<rest::Client>> ConnectToManager(const Env& env,
                                                             bool from_published_address = false);

// Whether a TCP connection to the manager's address opens.
bool IsManagerReachable(const Env& env);

}  // namespace cmd::orvane_target
