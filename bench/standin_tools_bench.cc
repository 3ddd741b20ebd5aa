// What one call of the node's stand-in tools (blokk, orvane) costs beside a process that does
// nothing, on a node with 10 and with 1,000 images. Run as root (block nodes are made with mknod)
// on an optimised build:
//
//   cmake --build build/bench --target standin_tools_bench blokk orvane
//   build/bench/bench/standin_tools_bench [--calls 200] [--few 10] [--many 1000] [--blokk P]
//                                         [--orvane P]
//
// Two nodes are built under a temporary root, one with --few images and one with --many: each
// image mounted on a block node (the fallback without loop devices, which every figure of the
// system bench uses), and as many lines in the revocation log. Then, round after round, each call
// runs once on each node right after a run of /bin/true, so all three see the same load. Two
// tables, of wall time and of CPU time (the child's user and system time, which the load disturbs
// less), give the medians in µs, each call's ratio to /bin/true and the many-image node against
// the few-image one. "list" prints a line per image, so it costs what its output does.
#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "base/flags.h"
#include "base/sprintf.h"
#include "bench/usage.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using Argv = std::vector<std::string>;

// A failure: main reports it once the bench's files and block nodes are gone.
struct Failed {
  std::string what;
};

[[noreturn]] void Die(const std::string& what) { throw Failed{what}; }

int64_t NowNs() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<int64_t>(ts.tv_sec) * 1'000'000'000 + ts.tv_nsec;
}

// Where a run's standard error goes, to be shown when it fails.
std::string g_err_file;

struct Cost {
  int64_t wall = 0, cpu = 0;  // ns; cpu: the child's user and system time
};

// Runs argv with its output discarded. A failed run ends the bench.
Cost Run(const Argv& argv) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, g_err_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                   0644);
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  const int64_t t0 = NowNs();
  pid_t pid;
  const int spawned = posix_spawn(&pid, args[0], &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (spawned != 0) Die("cannot start " + argv[0] + ": " + strerror(spawned));
  int status = 0;
  rusage ru{};
  while (wait4(pid, &status, 0, &ru) < 0) {
    if (errno != EINTR) Die("wait4 " + argv[0] + ": " + strerror(errno));
  }
  const int64_t t = NowNs() - t0;
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    std::string cmd;
    for (const auto& a : argv) cmd += " " + a;
    std::ifstream err(g_err_file);
    std::string text((std::istreambuf_iterator<char>(err)), std::istreambuf_iterator<char>());
    Die("failed:" + cmd + "\n" + text);
  }
  auto ns = [](const timeval& tv) { return tv.tv_sec * 1'000'000'000L + tv.tv_usec * 1000L; };
  return {t, ns(ru.ru_utime) + ns(ru.ru_stime)};
}

void Write(const std::string& path, const std::string& text) {
  fs::create_directories(fs::path(path).parent_path());
  std::ofstream out(path, std::ios::app);
  out << text;
  if (!out) Die("cannot write " + path);
}

// One simulated node under its own root, with its cluster mount inside the root.
class Node {
 public:
  Node(const std::string& dir, std::string run, int images)
      : root_(dir), run_(std::move(run)), images_(images) {
    const std::string state = root_ + "/var/lib/orvane-standin";
    Write(state + "/node.json", nlohmann::json{{"name", "bench"},
                                               {"run", run_},
                                               {"addr", "127.0.0.10"},
                                               {"initiator", "iqn.2020-01.bench:n"}}
                                    .dump());
    Write(state + "/blokk/settings.json", R"({"devices":"nodes"})");
    Write(root_ + "/proc/mounts", "orvane://c1 " + Mount() + " tmpfs rw 0 0\n");
    std::string log;
    for (int i = 0; i < images_; i++) {
      for (const char* kind : {"vols", "stubs"}) {
        fs::create_directories(Dir(kind, i));
        Tool(blokk,
             {"init", "-f", "expanded", "-s", "2048", "-t", "none", Dir(kind, i) + "/blokk"});
      }
      Tool(blokk, {"mount", Dir("stubs", i) + "/DiskDescriptor.xml"});
      log += nlohmann::json{{"t_start", 0},    {"t_end", 0},     {"node", "bench"},
                            {"cluster", "c1"}, {"path", Rel(i)}, {"image", Mount() + "/" + Rel(i)},
                            {"result", "ok"}}
                 .dump() +
             "\n";
    }
    Write(state + "/shared/revoke.log", log);
    fs::create_directories(Mount() + "/extra");
    Tool(blokk, {"init", "-f", "expanded", "-s", "2048", "-t", "none", Mount() + "/extra/blokk"});
  }

  // The programs under test (--blokk, --orvane).
  static inline std::string blokk = BLOKK_BIN, orvane = ORVANE_BIN;

  Argv ToolArgv(const std::string& tool, const Argv& args) const {
    Argv argv = {tool, "--standin-root", root_};
    argv.insert(argv.end(), args.begin(), args.end());
    return argv;
  }
  void Tool(const std::string& tool, const Argv& args) const { Run(ToolArgv(tool, args)); }

  std::string Mount() const { return root_ + "/mnt/c1"; }
  std::string Rel(int i) const { return base::Sprintf("vols/v%d/blokk", i); }
  std::string Dir(const char* kind, int i) const {
    return base::Sprintf("%s/%s/v%d", Mount(), kind, i);
  }
  // The block node of the i-th image mounted.
  std::string Dev(int i) const { return base::Sprintf("%s/%d", NodesDir(), i); }
  std::string NodesDir() const { return "/dev/orvane-standin/" + run_; }
  int images() const { return images_; }

 private:
  std::string root_, run_;
  int images_;
};

// One kind of call: its argument list in a round (and whatever it needs made first, untimed).
struct Call {
  std::string name;
  const std::string* tool;
  std::function<Argv(const Node&, int round)> args;
};

// The median of one measure, in µs.
double Median(const std::vector<Cost>& costs, int64_t Cost::*measure) {
  std::vector<int64_t> v;
  for (const auto& c : costs) v.push_back(c.*measure);
  std::sort(v.begin(), v.end());
  return static_cast<double>(v[v.size() / 2]) / 1e3;
}

}  // namespace

namespace {
void Bench(const std::string& dir, const std::string& run, int64_t calls, int few, int many);
}  // namespace

int main(int argc, char** argv) {
  base::FlagSet flags("standin_tools_bench");
  int64_t* calls = flags.Int("calls", 200, "calls of each kind on each node");
  int64_t* few = flags.Int("few", 10, "images on the first node");
  int64_t* many = flags.Int("many", 1000, "images on the second node");
  std::string* blokk = flags.String("blokk", Node::blokk, "the disk-image tool");
  std::string* orvane = flags.String("orvane", Node::orvane, "the cluster tool");
  if (flags.Parse(Argv(argv + 1, argv + argc))) return base::FlagSet::kExitStatus;
  if (!flags.Args().empty()) {
    return bench::UsageError(flags, "unexpected argument " + flags.Args().front());
  }
  if (*calls < 1 || *calls > 1'000'000) {
    return bench::UsageError(flags, "--calls must be 1 … 1000000");
  }
  // "blokk replace" swaps the second image.
  if (*few < 2 || *few > 100'000 || *many < 2 || *many > 100'000) {
    return bench::UsageError(flags, "--few and --many must be 2 … 100000");
  }
  if (geteuid() != 0) {
    std::cerr << "standin_tools_bench: needs root (block nodes)\n";
    return 1;
  }
  Node::blokk = *blokk;
  Node::orvane = *orvane;

  char tmpl[] = "/tmp/standin_tools_bench.XXXXXX";
  if (!mkdtemp(tmpl)) {
    std::cerr << "standin_tools_bench: mkdtemp\n";
    return 1;
  }
  const std::string dir = tmpl;
  g_err_file = dir + "/stderr";
  const std::string run = "tools-bench-" + std::to_string(getpid());
  int status = 0;
  try {
    Bench(dir, run, *calls, static_cast<int>(*few), static_cast<int>(*many));
  } catch (const Failed& f) {
    std::cerr << "standin_tools_bench: " << f.what << "\n";
    status = 1;
  } catch (const std::exception& e) {  // the file system's
    std::cerr << "standin_tools_bench: " << e.what() << "\n";
    status = 1;
  }
  // Block nodes live outside the root.
  std::error_code ec;
  for (const char* which : {"-few", "-many"})
    fs::remove_all("/dev/orvane-standin/" + run + which, ec);
  fs::remove("/dev/orvane-standin", ec);  // only when no other run uses it
  fs::remove_all(dir, ec);
  return status;
}

namespace {

void Bench(const std::string& dir, const std::string& run, int64_t calls, int few, int many) {
  const int64_t t0 = NowNs();
  std::vector<Node> nodes;
  nodes.emplace_back(dir + "/few", run + "-few", few);
  nodes.emplace_back(dir + "/many", run + "-many", many);
  std::cout << base::Sprintf("nodes of %d and %d images built in %.1f s under %s\n", few, many,
                             (NowNs() - t0) / 1e9, dir);

  const std::vector<Call> kinds = {
      {"blokk list", &Node::blokk, [](const Node&, int) { return Argv{"list"}; }},
      // Image 1 swaps between its stub and its real image; image 0 stays as mounted.
      {"blokk replace", &Node::blokk,
       [](const Node& n, int r) {
         const std::string stub = n.Dir("stubs", 1) + "/blokk", real = n.Dir("vols", 1) + "/blokk";
         const std::string dev = n.Dev(1);
         return r % 2 == 0 ? Argv{"replace", "--read-write", "-d", dev,  "-o",
                                  stub,      "-i",           real, "-f", "expanded"}
                           : Argv{"replace", "--read-write", "-d", dev,  "-o",
                                  real,      "-i",           stub, "-f", "expanded"};
       }},
      {"blokk grow", &Node::blokk,
       [](const Node& n, int r) {
         return Argv{"grow", "-s", std::to_string(4096 + 8 * r),
                     n.Dir("stubs", 0) + "/DiskDescriptor.xml"};
       }},
      {"blokk init", &Node::blokk,
       [](const Node& n, int r) {
         const std::string d = n.Mount() + "/new/" + std::to_string(r);
         fs::create_directories(d);
         return Argv{"init", "-f", "expanded", "-s", "2048", "-t", "none", d + "/blokk"};
       }},
      {"blokk mount", &Node::blokk,
       [](const Node& n, int) {
         return Argv{"mount", n.Mount() + "/extra/DiskDescriptor.xml"};
       }},
      {"blokk umount", &Node::blokk,
       [](const Node& n, int) {
         return Argv{"umount", n.Mount() + "/extra/DiskDescriptor.xml"};
       }},
      {"orvane revoke", &Node::orvane,
       [](const Node& n, int r) {
         return Argv{"-c", "c1", "revoke", "-t", "10", "-p", n.Rel(r % n.images())};
       }},
      {"orvane get-attr", &Node::orvane,
       [](const Node& n, int r) {
         return Argv{"get-attr", n.Dir("vols", r % n.images()) + "/blokk"};
       }},
  };
  struct Times {
    std::vector<Cost> none, few, many;
  };
  std::vector<Times> times(kinds.size());
  for (int r = 0; r < calls; r++) {
    for (size_t k = 0; k < kinds.size(); k++) {
      times[k].none.push_back(Run({"/bin/true"}));
      times[k].few.push_back(Run(nodes[0].ToolArgv(*kinds[k].tool, kinds[k].args(nodes[0], r))));
      times[k].many.push_back(Run(nodes[1].ToolArgv(*kinds[k].tool, kinds[k].args(nodes[1], r))));
    }
  }

  for (auto [measure, what] : {std::pair{&Cost::wall, "wall time"}, {&Cost::cpu, "CPU time"}}) {
    std::cout << base::Sprintf("\nmedian %s\n%-16s %10s %10s %10s %8s %8s %10s\n", what, "call",
                               "true µs", base::Sprintf("%d img µs", few),
                               base::Sprintf("%d img µs", many), "few/true", "many/true",
                               "many/few");
    for (size_t k = 0; k < kinds.size(); k++) {
      const double none = Median(times[k].none, measure), a = Median(times[k].few, measure),
                   b = Median(times[k].many, measure);
      std::cout << base::Sprintf("%-16s %10.0f %10.0f %10.0f %8.2f %8.2f %10.2f\n", kinds[k].name,
                                 none, a, b, a / none, b / none, b / a);
    }
  }
}

}  // namespace
