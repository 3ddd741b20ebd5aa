/*
 * Turns outside input (JSON, sizes, passwords) and stored cluster state into values for a command,
 * and opens signed REST connections to the manager node. Failures travel back in a Result or
 * Error, several of them rewritten with an exit code and a message fit for the user; PrintJson
 * instead logs the error and ends the process. Changes to shared stored state go through
 * RetryLostWrite, which reruns a whole read-change-write step when another writer got in first. A
 * connection is built in order: the manager's address from the store, then the signer, then
 * optionally this node's own address.
 */
#include "cmd/orvane-target/helpers.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <ctime>
#include <fstream>
#include <iostream>
#include <limits>

#include "base/context.h"
#include "base/file.h"
#include "base/process.h"
#include "base/sprintf.h"
#include "base/strconv.h"
#include "base/test_hook.h"
#include "cmd/orvane-target/tool.h"
#include "pkg/core/errors.h"
#include "pkg/core/kvio.h"
#include "pkg/core/log.h"
#include "pkg/core/names.h"
#include "pkg/core/node.h"
#include "pkg/rest/cluster_key.h"
#include "pkg/volmgr/volmgr.h"

namespace cmd::orvane_target {

namespace {

// The end of the input as the error of a read that wanted more.
const base::Error kEOF = base::NewError("EOF");

}  // namespace

base::Result<std::string> ReadJSON(const std::string& path, int in) {
  base::Result<std::string> res;
  if (!path.empty()) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
      return {"", core::Errorf(base::PathErr("open", path, errno), "Can't open file %s", path)};
    }
    res = base::ReadAll(fd, path);
    ::close(fd);
  } else {
    // Without a path only a pipe is accepted. A terminal, which would leave the command waiting
    // for typing, is refused, and so is a regular file redirected to the input.
    struct stat st;
    if (::fstat(in, &st) != 0 || !S_ISFIFO(st.st_mode)) {
      return {"", core::ErrorWithCode(core::ExitCode::InvParams, "Empty stdin input")};
    }
    // The descriptor in stays open, since it belongs to the caller; only the file opened above is
    // closed here.
    res = base::ReadAll(in, "/dev/stdin");
  }
  if (res.err) return res;
  if (res.value.empty()) return {"", core::ErrorWithCode(core::ExitCode::InvParams, "Empty input")};
  return res;
}

void PrintJson(std::ostream& out, std::ostream& err, const base::Result<core::Json>& v) {
  if (v.err) {
    // The standard logger's line: local date and time, then the message.
    std::time_t now = std::time(nullptr);
    std::tm tm{};
    localtime_r(&now, &tm);
    char stamp[32];
    std::strftime(stamp, sizeof stamp, "%Y/%m/%d %H:%M:%S", &tm);
    // Flushing out first keeps earlier output ahead of the error line when both streams go to the
    // same place.
    out.flush();
    err << stamp << " " << v.err->Text() << "\n";
    err.flush();
    base::ExitProcess(1);
  }
  std::string text = core::codec::Dump(v.value, 2);
  // Only a top-level null becomes an empty list; nulls nested inside the value are printed as they
  // are.
  if (text == "null") text = "[]";
  out << text << "\n";
}

base::Result<int64_t> Units2Bytes(const std::map<std::string, int64_t>& units, std::string_view s) {
  auto invalid = [] {
    return base::Result<int64_t>{
        0, core::ErrorWithCode(core::ExitCode::InvParams, "Invalid size format")};
  };
  if (s.empty()) return invalid();
  // The last character alone selects the unit; if it is not in the table, the whole string is
  // parsed as a plain number. With K mapped to 1024, "4K" gives 4 * 1024 = 4096.
  auto unit = units.find(std::string(1, s.back()));
  if (unit == units.end()) return base::ParseInt(s, 10, 64);
  auto [n, err] = base::ParseInt(s.substr(0, s.size() - 1), 10, 64);
  if (err) return {n, err};
  const int64_t m = unit->second;
  // Checked by division because the product itself could overflow. For a multiplier of 1024 the
  // largest n let through is 9007199254740991; one more would make exactly 2^63. Multipliers must
  // be positive for these bounds to hold.
  if (n > std::numeric_limits<int64_t>::max() / m || n < std::numeric_limits<int64_t>::min() / m) {
    return invalid();
  }
  return {n * m, nullptr};
}

base::Result<int64_t> ReadMonitorPort(const std::string& path) {
  auto [data, err] = base::ReadFile(path);
  if (err) return {0, err};
  return base::Atoi(data);
}

base::Result<core::Volume> StatVolumeId(const Env& env, const std::string& id) {
  auto res = env.vm->Stat(id);
  // Stat opens the volume's directory first: that open failing to find it is an unknown id.
  const auto* open = dynamic_cast<const base::PathError*>(res.err.get());
  // The path suffix tells the volume's own directory from files inside it: for id "v1", a missing
  // ".../v1" is an unknown volume, while a missing ".../v1/x" keeps its original error. The
  // pointer borrows from res.err, so don't use it after the assignment below.
  if (open != nullptr && open->op == "open" && core::IsNotExist(res.err) &&
      open->path.ends_with("/" + id)) {
    res.err = core::ErrorfWithCode(core::ExitCode::NotExist, "Volume(%s) doesn't exist", id);
  }
  return res;
}

namespace {

constexpr int kLostWriteAttempts = 5;

}  // namespace

// Runs attempt up to five times, repeating only on GenOutdated; success or a different error
// returns at once. The pauses are 50, 100, 150 and 200 ms, so at most half a second is spent
// sleeping. Each call of attempt must read its state afresh, or it would submit the same outdated
// copy again.
base::Error RetryLostWrite(const Env& env, const std::string& what,
                           const std::function<base::Error()>& attempt) {
  base::Clock& clock = env.clock != nullptr ? *env.clock : base::SystemClock();
  for (int n = 1;; n++) {
    base::Error err = attempt();
    if (core::Err2ExitCode(err) != core::ExitCode::GenOutdated) return err;
    // The last failure keeps the GenOutdated code, so callers can still tell a lost race from
    // other errors.
    if (n == kLostWriteAttempts) return core::NewError(err, core::ExitCode::GenOutdated, what);
    core::Log().Infof("%s; trying again: %v", what, err);
    // A monitor writes its node state twice (syncing, then synced) within a fraction of a second
    // of the change it applies: the pauses, 0.05 to 0.2 s, outlast such a burst.
    base::IgnoreError(clock.Sleep(base::Background(), std::chrono::milliseconds(50) * n));
  }
}

base::Error FreeTargetIds(const Env& env, const std::string& what,
                          const std::vector<uint16_t>& freed) {
  return RetryLostWrite(env, what, [&]() -> base::Error {
    // Read inside the lambda so that each retry removes the ids from the current table, preserving
    // what the other writer changed.
    auto [ids, err] = env.kvio->GetTargetsIDs();
    if (err) return err;
    for (uint16_t rtpi : freed) ids->CleanTargetId(rtpi);
    // Sits between read and write, the window in which another writer can make this copy outdated.
    ORV_TEST_HOOK("tool.write");
    return env.kvio->PutTargetIDs(*ids);
  });
}

base::Result<std::unique_ptr<core::TargetGroup>> ReadTargetGroup(const Env& env,
                                                                 const std::string& id) {
  // The id is one component of the group's keys: a prefix of other keys is no group's id.
  if (auto nerr = core::CheckName("target group id", id)) return {nullptr, nerr};
  auto res = env.kvio->GetTargetGroup(id);
  if (core::IsNotExist(res.err)) {
    res.err = core::ErrorfWithCode(core::ExitCode::NotExist, "Target Group(%s) doesn't exists", id);
  }
  return res;
}

// Replaces a NotExist error, whatever its text, with one about the user; other errors pass through
// unchanged.
base::Error FilterNotExist(base::Error err) {
  if (core::Err2ExitCode(err) == core::ExitCode::NotExist) {
    return core::ErrorWithCode(core::ExitCode::NotExist, "User does not exist");
  }
  return err;
}

namespace {

// A line typed at the terminal in; backspace takes back a byte, carriage returns are dropped.
base::Result<std::string> ReadTerminalLine(int in) {
  std::string line;
  for (;;) {
    char c;
    ssize_t n = ::read(in, &c, 1);
    if (n < 0) {
      if (errno == EINTR) continue;
      return {"", base::PathErr("read", "/dev/stdin", errno)};
    }
    if (n == 0) {
      // End of input with nothing collected is an error, but a partly typed line counts as the
      // answer.
      if (line.empty()) return {"", kEOF};
      return {line, nullptr};
    }
    if (c == '\n') return {line, nullptr};
    if (c == '\b') {
      if (!line.empty()) line.pop_back();
    } else if (c != '\r') {
      line += c;
    }
  }
}

}  // namespace

base::Result<std::string> ReadPassword(int in, std::ostream& out) {
  if (::isatty(in)) {
    out << "Enter Password: " << std::flush;
    termios old_state{};
    if (::tcgetattr(in, &old_state) != 0) return {"", base::ErrnoError(errno)};
    termios quiet = old_state;
    quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
    // Canonical mode delivers whole lines, ISIG keeps Ctrl-C working, and ICRNL turns the Enter
    // key's carriage return into the newline that ends ReadTerminalLine.
    quiet.c_lflag |= ICANON | ISIG;
    quiet.c_iflag |= ICRNL;
    if (::tcsetattr(in, TCSANOW, &quiet) != 0) return {"", base::ErrnoError(errno)};
    // The result is held rather than returned directly, so the old terminal settings come back
    // even when the read fails; otherwise the shell would be left without echo.
    auto res = ReadTerminalLine(in);
    ::tcsetattr(in, TCSANOW, &old_state);
    out << "\n" << std::flush;
    return res;
  }
  // Up to the first newline, in blocks as a buffered reader takes them.
  std::string data;
  char buf[4096];
  for (;;) {
    ssize_t n = ::read(in, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return {"", base::PathErr("read", "/dev/stdin", errno)};
    }
    // Unlike the terminal branch, input that ends before a newline is an error even if bytes have
    // arrived.
    if (n == 0) return {"", kEOF};
    data.append(buf, static_cast<size_t>(n));
    if (auto nl = data.find('\n'); nl != std::string::npos) {
      // Whatever followed the newline in this block has already been consumed and is dropped, so a
      // later read of in won't see it.
      data.resize(nl);
      return {data, nullptr};
    }
  }
}

base::Result<core::AluaAccessState> String2aluaState(const std::string& name) {
  static const std::map<std::string, core::AluaAccessState> kStates = {
      {"active", core::ActiveOptimized},
      {"Active/Optimized", core::ActiveOptimized},
      {"nonoptimized", core::ActiveNonOptimized},
      {"Active/NonOptimized", core::ActiveNonOptimized},
      {"standby", core::Standby},
      {"Standby", core::Standby},
      {"transitioning", core::Transitioning},
      {"Transitioning", core::Transitioning},
  };
  // The match is exact and case-sensitive: "active" is known, "Active" is not.
  auto it = kStates.find(name);
  if (it == kStates.end()) {
    // The state beside the error is only a filler, so check the error before using it.
    return {core::ActiveOptimized, base::NewError(base::Sprintf("Unknown ALUA state %s", name))};
  }
  return {it->second, nullptr};
}

std::string AgentName(const Env& env) {
  return base::Sprintf("orvane-target-%s", env.engine->GetNodeId());
}

base::Result<rest::ClientOptions> SignedOptions(const Env& env) {
  // Works on a copy, leaving env.rest untouched. A signer already set there wins, and then no key
  // is loaded from the store.
  rest::ClientOptions options = env.rest;
  if (options.signer) return {options, nullptr};
  auto auth = std::make_shared<rest::Authenticator>(rest::StoreKeySource(*env.engine), env.clock);
  if (auto err = auth->Load()) return {options, err};
  options.signer = std::move(auth);
  return {options, nullptr};
}

base::Result<std::unique_ptr<rest::Client>> ConnectToManager(const Env& env,
                                                             bool from_published_address) {
  core::NodeInfo info;
  // NodeId selects the record to fetch, so it has to be set before the call fills in the rest.
  info.NodeId = std::string(core::ManagerNodeId);
  if (auto err = env.engine->GetWithContext(base::Background(), info)) {
    return {nullptr, core::ErrorWithCode(core::ExitCode::Unknown,
                                         "Cannot get orvane-target-manager information")};
  }
  auto [options, err] = SignedOptions(env);
  if (err) return {nullptr, err};
  if (from_published_address) {
    core::NodeInfo self;
    self.NodeId = env.engine->GetNodeId();
    if (auto ierr = env.engine->GetWithContext(base::Background(), self)) {
      return {nullptr, core::Errorf(ierr, "Cannot get this node's published address")};
    }
    // Taken from this node's own stored record, so the option carries the same address that the
    // cluster has on file for it.
    options.local_ip = self.MonitoringAddr.Ip;
  }
  return {rest::NewClientWithIP(info.MonitoringAddr.Ip, static_cast<int>(info.MonitoringAddr.Port),
                                AgentName(env), std::move(options)),
          nullptr};
}

// False covers each way of failing: no manager record, no usable signer, or no answer from the
// manager. Call ConnectToManager directly when the reason matters.
bool IsManagerReachable(const Env& env) {
  auto [client, err] = ConnectToManager(env);
  if (err) return false;
  return client->IsReachable();
}

}  // namespace cmd::orvane_target
