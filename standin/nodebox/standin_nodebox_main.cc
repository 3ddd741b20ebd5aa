// standin-nodebox: simulated storage nodes for scripts, on the node box library.
//
//   standin-nodebox create --dir D [--nodes N] [--cluster C]
//       starts a supervisor that owns a run below D: a metadata service (control socket
//       D/mds.sock, one instance per node), N boxes and, where built, each node's file-system
//       client; prints "ready <run directory>" once they are up
//   standin-nodebox exec --dir D --node NAME -- PROGRAM [ARG...]
//       runs PROGRAM in the node's box with this terminal's streams; exits as it did
//   standin-nodebox kill|restart --dir D --node NAME     power loss, and a new box
//   standin-nodebox destroy --dir D                      everything goes
//   standin-nodebox sweep --dir D                        cleans after supervisors that died
#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/sprintf.h"
#include "standin/nodebox/child.h"
#include "standin/nodebox/control_call.h"
#include "standin/nodebox/nodebox.h"
#include "standin/transport/net.h"

namespace {

using nlohmann::json;
using standin::nodebox::Node;
using standin::nodebox::Run;

int Usage(const std::string& why) {
  std::cerr << "standin-nodebox: " << why << "\n"
            << "usage: standin-nodebox create --dir D [--nodes N] [--cluster C]\n"
            << "       standin-nodebox exec --dir D --node NAME -- PROGRAM [ARG...]\n"
            << "       standin-nodebox kill|restart --dir D --node NAME\n"
            << "       standin-nodebox destroy --dir D\n"
            << "       standin-nodebox sweep --dir D\n";
  return 2;
}

json Handle(Run& run, const json& req, bool* done) {
  const std::string cmd = req.value("cmd", "");
  if (cmd == "destroy") {
    *done = true;
    auto err = run.Teardown(false);
    return err ? json{{"ok", false}, {"error", base::ErrText(err)}} : json{{"ok", true}};
  }
  Node* node = run.node(req.value("node", ""));
  if (node == nullptr) return {{"ok", false}, {"error", "no node " + req.value("node", "")}};
  base::Error err;
  if (cmd == "holder") {
    if (!node->up()) return {{"ok", false}, {"error", node->name() + " is down"}};
    return {{"ok", true}, {"holder", node->holder()}};
  } else if (cmd == "kill") {
    err = node->KillNode();
  } else if (cmd == "restart") {
    err = node->RestartNode();
  } else {
    return {{"ok", false}, {"error", "unknown command " + cmd}};
  }
  return err ? json{{"ok", false}, {"error", base::ErrText(err)}} : json{{"ok", true}};
}

// The supervisor: owns the run and answers one JSON line per connection on D/nodebox.sock. The
// requests are served on this thread, not by the threaded control server: boxes started here
// die with the thread that forked them.
int Supervise(const std::string& dir, int nodes, const std::string& cluster, int ready_fd) {
  auto tell = [&](const std::string& line) {
    std::string l = line + "\n";
    (void)!write(ready_fd, l.data(), l.size());
    close(ready_fd);
  };
  if (auto why = standin::nodebox::PrepareHarnessProcess(dir); !why.empty()) {
    tell("error " + why);
    return 1;
  }
  auto created = Run::Create({.base_dir = dir, .cluster = cluster});
  if (created.err) {
    tell("error " + base::ErrText(created.err));
    return 1;
  }
  Run& run = *created.value;
  std::string ids;
  for (int i = 1; i <= nodes; i++) ids += (i > 1 ? "," : "") + standin::nodebox::NodeId(i);
  auto ready = run.StartDaemon("mds",
                               {run.Program("standin/mds/standin-mds"), "--cluster", cluster,
                                "--instances", std::to_string(nodes), "--host-ids", ids,
                                "--control", dir + "/mds.sock"},
                               "ready");
  if (ready.err) {
    tell("error " + base::ErrText(ready.err));
    return 1;
  }
  std::vector<std::string> mds;
  std::istringstream parts(ready.value.substr(ready.value.find("mds=") + 4));
  for (std::string p; std::getline(parts, p, ',');) mds.push_back(p.substr(p.find('@') + 1));
  const bool fsclient = !run.Program("standin/clusterfs/standin-fsclient").empty();
  for (int i = 1; i <= nodes; i++) {
    auto node = run.AddNode({.index = i, .mds = mds});
    base::Error err = node.err;
    if (!err && fsclient) {
      err = node.value->Spawn("fsclient", {"standin-fsclient", "--cluster", cluster},
                              {.restart = true})
                .err;
    }
    if (err) {
      tell("error " + base::ErrText(err));
      return 1;
    }
  }
  const std::string sock = dir + "/nodebox.sock";
  auto listener = standin::transport::ListenUnix(sock);
  if (listener.err) {
    tell("error " + base::ErrText(listener.err));
    return 1;
  }
  tell("ready " + run.dir());
  for (bool done = false; !done;) {
    int fd = accept4(listener.value, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) {
      if (errno == EINTR) continue;
      break;
    }
    std::string line;
    char c;
    while (read(fd, &c, 1) == 1 && c != '\n') line += c;
    auto req = json::parse(line, nullptr, false);
    json answer = req.is_object() ? Handle(run, req, &done)
                                  : json{{"ok", false}, {"error", "not a JSON object"}};
    std::string out = answer.dump() + "\n";
    (void)!write(fd, out.data(), out.size());
    close(fd);
  }
  close(listener.value);
  unlink(sock.c_str());
  return 0;
}

int Create(const std::string& dir, int nodes, const std::string& cluster) {
  if (auto err = standin::nodebox::MakeDirs(dir)) {
    std::cerr << "standin-nodebox: " << base::ErrText(err) << "\n";
    return 1;
  }
  int p[2];
  if (pipe2(p, O_CLOEXEC) < 0) return 1;
  pid_t pid = fork();
  if (pid == 0) {
    close(p[0]);
    setsid();
    int null = open("/dev/null", O_RDWR);
    dup2(null, 0);
    int log = open((dir + "/supervisor.log").c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
    dup2(log, 1);
    dup2(log, 2);
    // A daemon keeps nothing of its caller but the line it reports on: whoever reads the
    // caller's output through an inherited pipe would wait for the supervisor's end.
    const int ready = p[1] == 3 ? 3 : dup3(p[1], 3, O_CLOEXEC);
    close_range(4, ~0U, 0);
    _exit(Supervise(dir, nodes, cluster, ready));
  }
  close(p[1]);
  std::string line;
  char c;
  while (read(p[0], &c, 1) == 1 && c != '\n') line += c;
  close(p[0]);
  if (line.rfind("ready ", 0) != 0) {
    std::cerr << "standin-nodebox: " << (line.empty() ? "supervisor ended" : line) << "\n";
    return 1;
  }
  std::cout << line << "\n";
  return 0;
}

// Joins the box's namespaces (this process has one thread) and runs the program there.
int Exec(const std::string& dir, const std::string& node, std::vector<char*> argv) {
  auto holder =
      standin::nodebox::ControlCall(dir + "/nodebox.sock", {{"cmd", "holder"}, {"node", node}});
  if (holder.err) {
    std::cerr << "standin-nodebox: " << base::ErrText(holder.err) << "\n";
    return 1;
  }
  const int pid = holder.value["holder"];
  // The boxes share the supervisor's network namespace, where the metadata service listens.
  const char* ns[] = {"net", "uts", "pid", "mnt"};
  const int types[] = {CLONE_NEWNET, CLONE_NEWUTS, CLONE_NEWPID, CLONE_NEWNS};
  for (int i = 0; i < 4; i++) {
    std::string path = base::Sprintf("/proc/%d/ns/%s", pid, ns[i]);
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0 || setns(fd, types[i]) < 0) {
      std::cerr << "standin-nodebox: join " << path << ": " << strerror(errno) << "\n";
      return 1;
    }
    close(fd);
  }
  if (chdir("/") < 0) return 1;
  argv.push_back(nullptr);
  pid_t child = fork();
  if (child == 0) {
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    execvp(argv[0], argv.data());
    std::cerr << "standin-nodebox: exec " << argv[0] << ": " << strerror(errno) << "\n";
    _exit(127);
  }
  auto st = standin::nodebox::WaitChild(child);
  // No exit handlers: the leak checker's helper would start inside the box's PID namespace,
  // where it cannot reach this process, and wait for it forever.
  if (st.err) _exit(1);
  _exit(WIFEXITED(st.value) ? WEXITSTATUS(st.value) : 128 + WTERMSIG(st.value));
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) return Usage("no command");
  const std::string cmd = argv[1];
  std::string dir, node, cluster = "c1";
  int nodes = 3;
  int i = 2;
  for (; i < argc; i++) {
    std::string a = argv[i];
    if (a == "--") {
      i++;
      break;
    }
    if (i + 1 >= argc) return Usage("missing value of " + a);
    std::string v = argv[++i];
    if (a == "--dir") {
      dir = v;
    } else if (a == "--node") {
      node = v;
    } else if (a == "--cluster") {
      cluster = v;
    } else if (a == "--nodes") {
      nodes = atoi(v.c_str());
      if (nodes < 1 || nodes > 16) return Usage("--nodes wants 1 … 16");
    } else {
      return Usage("unknown option " + a);
    }
  }
  if (dir.empty()) return Usage("--dir is required");
  if (cmd == "create") return Create(dir, nodes, cluster);
  if (cmd == "sweep") {
    if (auto err = standin::nodebox::Sweep(dir)) {
      std::cerr << "standin-nodebox: " << base::ErrText(err) << "\n";
      return 1;
    }
    return 0;
  }
  if (cmd == "exec") {
    if (node.empty() || i >= argc) return Usage("exec wants --node and a program");
    return Exec(dir, node, std::vector<char*>(argv + i, argv + argc));
  }
  json req;
  if (cmd == "destroy") {
    req = {{"cmd", "destroy"}};
  } else if (cmd == "kill" || cmd == "restart") {
    if (node.empty()) return Usage(cmd + " wants --node");
    req = {{"cmd", cmd}, {"node", node}};
  } else {
    return Usage("unknown command " + cmd);
  }
  auto r = standin::nodebox::ControlCall(dir + "/nodebox.sock", req);
  if (r.err) {
    std::cerr << "standin-nodebox: " << base::ErrText(r.err) << "\n";
    return 1;
  }
  return 0;
}
