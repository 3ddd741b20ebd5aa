/*
 * Drives a test cluster through its command-line tool, run inside a node's box, and reads the
 * outcome back from the metadata store. The set-up helpers run the tool on node 1 and hand back an
 * id or an error that carries the whole run. The query helpers join a volume record, which the
 * caller fetched earlier, with the group's node records, which are read from the store again on
 * each call. They report failure as an empty or sentinel value, so a test can poll them until the
 * cluster gets there.
 */
#include "test/e2e/seed.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include "base/file.h"
#include "base/sprintf.h"
#include "standin/nodebox/child.h"

namespace e2e {

using nlohmann::json;

namespace {

// Every byte as an octal escape: printf(1) in the box turns it back, NUL bytes included.
std::string PrintfEscaped(const std::string& data) {
  std::string out;
  // The unsigned loop variable keeps high bytes positive: 0xff becomes \377. Escaping plain
  // characters too means that a percent sign in the data, \045, never reaches printf as a format
  // directive.
  for (unsigned char ch : data) out += base::Sprintf("\\%03o", static_cast<int>(ch));
  return out;
}

base::Result<std::string> IdOf(const ToolRun& r) {
  // Parsing without exceptions turns output that is not JSON into a value that fails is_object(),
  // so it ends as an error too.
  json j = json::parse(r.out, nullptr, false);
  if (r.status != 0 || !j.is_object() || !j.contains("Id")) {
    return {"", base::NewError(r.Describe())};
  }
  return {j["Id"].get<std::string>(), nullptr};
}

}  // namespace

std::string ToolRun::Describe() const {
  return base::Sprintf("exit %d, stdout %q, stderr %q", status, out, err);
}

// Runs to completion before returning. The sequence number is a plain static, so calls must not
// overlap between threads.
ToolRun Tool(Cluster& c, int node, const std::vector<std::string>& args, const std::string& input) {
  auto& n = c.node(node);
  std::vector<std::string> argv;
  if (input.empty()) {
    argv = {"orvane-target"};
  } else {
    // The second "sh" becomes $0 and the escaped input $1; after the shift, "$@" holds just the
    // tool's arguments. The tool is last in the pipeline, so the shell's exit status is the
    // tool's.
    argv = {"sh", "-c", "printf \"$1\" | { shift; exec orvane-target \"$@\"; }", "sh",
            PrintfEscaped(input)};
  }
  argv.insert(argv.end(), args.begin(), args.end());
  static int seq = 0;
  const std::string base = base::Sprintf("%s/logs/tool-%d", n.dir(), ++seq);
  ToolRun r;
  auto st = n.Exec(argv, {.stdout_file = base + ".out", .stderr_file = base + ".err"});
  r.out = base::ReadFile(base + ".out").value;
  r.err = base::ReadFile(base + ".err").value;
  unlink((base + ".out").c_str());
  unlink((base + ".err").c_str());
  // When the command could not be run, or ended by a signal, status keeps its initial value.
  if (st.err) {
    r.err += base::ErrText(st.err);
  } else if (WIFEXITED(st.value)) {
    r.status = WEXITSTATUS(st.value);
  }
  return r;
}

std::string TargetName(const std::string& group, int node) {
  return base::Sprintf("iqn.2026-12.io.orvane:%s-n%d", group, node);
}

base::Result<std::string> CreateGroup(Cluster& c, const std::string& name, const std::string& mode,
                                      const std::vector<int>& nodes, bool active_active) {
  json targets = json::array();
  for (int i : nodes) {
    // The extra braces around Portals make it an array holding one object.
    targets.push_back({{"WWN", TargetName(name, i)},
                       {"NodeId", c.node(i).id()},
                       {"Portals", {{{"Addr", c.node(i).addr()}, {"Port", 3260}}}}});
  }
  std::vector<std::string> args = {"tg-create", "--name", name, "--type", "ISCSI", "--mode", mode};
  if (active_active) args.push_back("--active-active");
  auto id = IdOf(Tool(c, 1, args, targets.dump()));
  if (id.err) return {"", base::Wrap(id.err, "tg-create " + name)};
  // If the start fails, the caller gets no id, yet the group created above stays in the store.
  auto started = Tool(c, 1, {"tg-start", "--id", id.value});
  if (started.status != 0) return {"", base::NewError("tg-start: " + started.Describe())};
  return id;
}

base::Result<std::string> CreateVolume(Cluster& c, const std::string& name) {
  auto id = IdOf(Tool(c, 1, {"vol-create", "--name", name, "--size", "16M"}));
  if (id.err) return {"", base::Wrap(id.err, "vol-create " + name)};
  return id;
}

base::Error Attach(Cluster& c, const std::string& group, const std::string& volume, int lun,
                   int preferred) {
  auto r = Tool(c, 1,
                {"tg-attach", "--id", group, "--volume", volume, "--lun", std::to_string(lun),
                 "--node", c.node(preferred).id()});
  if (r.status != 0) return base::NewError("tg-attach " + volume + ": " + r.Describe());
  return nullptr;
}

// A failed request, an absent record and an unreadable one all give nullopt; the caller cannot
// tell them apart.
std::optional<core::Volume> StoredVolume(Cluster& c, const std::string& volume) {
  auto r = c.Mds({{"cmd", "get"}, {"key", std::string(core::VolumesPrefix) + volume}});
  if (r.err || !r.value.value("ok", false)) return std::nullopt;
  core::Volume v;
  if (v.FromData(r.value.value("value", ""), r.value.value("generation", uint64_t{0}))) {
    return std::nullopt;
  }
  return v;
}

namespace {

// Port-group name of each node of the volume's group, from the stored node records.
std::map<int, std::string> PortGroups(Cluster& c, const core::Volume& v) {
  std::map<int, std::string> out;
  auto nodes = c.Dump("/tcm/tg/" + v.TargetGroup + "/nodes/");
  // An empty map makes AONode answer 0, PathState -1 and PortGroupName an empty string.
  if (nodes.err) return out;
  for (int i = 1; i <= c.size(); i++) {
    auto it = nodes.value.find("/tcm/tg/" + v.TargetGroup + "/nodes/" + c.node(i).id());
    if (it == nodes.value.end()) continue;
    json rec = json::parse(it->second, nullptr, false);
    if (rec.is_object() && rec.contains("Ind")) {
      out[i] = core::TPGName(rec["Ind"].get<uint64_t>());
    }
  }
  return out;
}

}  // namespace

// Nodes count from 1, so 0 means that no node was found. With several active/optimized paths the
// lowest node wins: nodes 1 and 3 give 1.
int AONode(Cluster& c, const core::Volume& v) {
  for (const auto& [node, name] : PortGroups(c, v)) {
    for (const auto& [tpg_name, tpg] : v.TPGS) {
      if (tpg_name == name && tpg.AccessState == core::ActiveOptimized) return node;
    }
  }
  return 0;
}

int PathState(Cluster& c, const core::Volume& v, int node) {
  auto groups = PortGroups(c, v);
  auto it = groups.find(node);
  if (it == groups.end()) return -1;
  for (const auto& [tpg_name, tpg] : v.TPGS) {
    if (tpg_name == it->second) return static_cast<int>(tpg.AccessState);
  }
  return -1;
}

std::string PortGroupName(Cluster& c, const core::Volume& v, int node) {
  auto groups = PortGroups(c, v);
  auto it = groups.find(node);
  return it == groups.end() ? "" : it->second;
}

std::string HttpGet(const std::string& ip, int port, const std::string& path) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return "";
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(static_cast<uint16_t>(port));
  inet_pton(AF_INET, ip.c_str(), &sa.sin_addr);
  std::string out;
  if (connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0) {
    // HTTP/1.0 without keep-alive has the server close the connection after its answer, which ends
    // the read loop below. The returned text still includes the status line and headers.
    const std::string req = "GET " + path + " HTTP/1.0\r\nHost: x\r\n\r\n";
    if (write(fd, req.data(), req.size()) == static_cast<ssize_t>(req.size())) {
      char buf[4096];
      for (ssize_t n; (n = read(fd, buf, sizeof buf)) > 0;) out.append(buf, static_cast<size_t>(n));
    }
  }
  close(fd);
  return out;
}

// The manager's address comes from its own record in the store, so the result is empty until that
// record exists and names one.
std::string ManagerMetrics(Cluster& c) {
  auto r = c.Mds({{"cmd", "get"}, {"key", std::string("/tcm/nodes/info/") + kManagerId}});
  if (r.err || !r.value.value("ok", false)) return "";
  json rec = json::parse(r.value.value("value", ""), nullptr, false);
  if (!rec.is_object() || !rec.contains("MonitoringAddr")) return "";
  return HttpGet(rec["MonitoringAddr"].value("Ip", ""), rec["MonitoringAddr"].value("Port", 0),
                 "/metrics");
}

}  // namespace e2e
