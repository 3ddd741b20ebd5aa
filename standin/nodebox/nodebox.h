// Simulated storage nodes on one machine: each node runs in a box of its own (mount, PID and UTS
// namespaces) whose fixed paths lead to that node's directories and stand-ins, so the programs run
// unchanged. A Run owns the boxes of one harness and everything they leave behind.
//
// Layout of a run directory <base>/<name>/ (name = the owner's pid, ".k" for later runs of the
// same process):
//   owner                   "<pid> <start time>" of the harness; the sweeper's test of life
//   layer/usr/{bin,sbin}    links to the built programs, the lower layer of every box's /usr
//   shared/                 /var/lib/orvane-standin/shared in every box (loops, portals, ...)
//   mnt/<cluster>/          the cluster file system (tmpfs "orvane://<cluster>")
//   logs/                   output of the harness-side processes
//   <node>/                 one per node: root/{etc,var,run} uppers, orvane.info, scst, scst-mount,
//                           configfs, iscsi_session, blkio, logs
//
// Threads: a Run and its nodes belong to the harness's main thread. Every process is started
// from it, because the death signal that ties them to the harness follows the forking thread.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "base/error.h"

namespace standin::nodebox {

inline constexpr char kDefaultBase[] = "/tmp/orvane-e2e";

// The programs of a box's /usr layer: path below /usr, path below the build tree. The layer links
// those that are built.
struct LayerProgram {
  std::string usr_path;
  std::string build_path;
};
const std::vector<LayerProgram>& LayerPrograms();

struct RunOptions {
  std::string base_dir = kDefaultBase;
  std::string cluster = "c1";
  std::string build_dir;  // the build tree; empty: the one this library was built in
};

struct NodeOptions {
  std::string name;      // host name and directory; "n<index>" when empty
  int index = 1;         // 1 … 200: loopback address 127.0.0.(10+index)
  std::string id;        // 16 lower-case hex digits; derived from the index when empty
  std::vector<std::string> mds;  // "host:port" lines of mds.list
  std::string iscsi_config = "{}";  // /etc/orvane/iscsi/config.json
  std::string initiator;            // iSCSI initiator name; derived when empty
  std::string qlini_mode = "enabled";
  bool emulator = true;                     // run the SCST emulator when it is built
  std::vector<std::string> emulator_args;  // more options of the emulator
};

// The id of node `index`: 16 hex digits that never begin with fifteen zeros.
std::string NodeId(int index);

struct SpawnOptions {
  std::string stdout_file;  // empty: <node>/logs/<name>.out
  std::string stderr_file;  // empty: <node>/logs/<name>.err
  bool restart = false;     // started again by RestartNode
};

class Run;

class Node {
 public:
  Node(const Node&) = delete;
  Node& operator=(const Node&) = delete;
  ~Node();

  const std::string& name() const { return opts_.name; }
  const std::string& id() const { return opts_.id; }
  const std::string& addr() const { return addr_; }
  const std::string& dir() const { return dir_; }
  // A path inside the box as the host sees it (the node's upper layers and directories).
  // Only for paths the node owns: "/etc/orvane/...", "/var/...", "/run/...".
  std::string HostPath(const std::string& box_path) const;
  // The emulator's control socket; empty without an emulator.
  std::string EmulatorSocket() const;
  // The emulator's host pid, 0 without one.
  pid_t emulator() const { return emulator_; }
  bool up() const { return holder_ > 0; }
  pid_t holder() const { return holder_; }

  // Starts argv inside the box (argv[0] is looked up in /usr/sbin, /usr/bin, /sbin, /bin when not
  // absolute). The returned pid is the host's; a name in use by a running process is refused.
  base::Result<pid_t> Spawn(const std::string& name, const std::vector<std::string>& argv,
                            SpawnOptions options = {});
  // Runs argv in the box to its end; its wait status.
  base::Result<int> Exec(const std::vector<std::string>& argv, SpawnOptions options = {});
  // Waits for a spawned process's end; its wait status.
  base::Result<int> Wait(const std::string& name);
  // One signal to one spawned process.
  base::Error KillProcess(const std::string& name, int sig);
  // Power loss: everything in the box dies; the node's kernel, loops and /run are reset.
  base::Error KillNode();
  // A new box over the same node directory; the processes spawned with `restart` start again,
  // in their order.
  base::Error RestartNode();
  // Host pid of a running spawned process, 0 when none.
  pid_t Pid(const std::string& name) const;

  // The disk-image tool's registry of this node: what is mounted where, in device order. On
  // failures, the mounts that could be read come with the first error.
  struct BlokkMount {
    std::string dev;    // "/dev/loopN" (or the fallback's node)
    std::string image;  // as the box sees it
  };
  base::Result<std::vector<BlokkMount>> BlokkMounts() const;

 private:
  friend class Run;
  Node(Run& run, NodeOptions opts);
  base::Error Prepare();
  base::Error StartEmulator();
  base::Error StartBox();
  // Kills the box and waits for it and every intermediate; no reset.
  void StopBox();
  base::Error ResetKernel();
  base::Error DetachRegistryLoops();
  // The initiator's sessions and their class directories end with the power.
  base::Error EndInitiatorSessions();
  void StopEmulator();

  struct Proc {
    pid_t mid = 0;    // the intermediate, our child
    pid_t pid = 0;    // the process in the box
    bool done = false;
    int status = 0;
    std::vector<std::string> argv;
    SpawnOptions options;
  };

  Run& run_;
  NodeOptions opts_;
  std::string addr_;
  std::string dir_;
  std::string cgroup_;  // the node's real blkio group, empty in the plain-file mode
  pid_t holder_ = 0;
  pid_t emulator_ = 0;
  int exec_seq_ = 0;
  std::vector<std::string> restart_order_;
  std::map<std::string, Proc> procs_;
};

class Run {
 public:
  // Makes the run directory and the cluster mount. The caller's mount namespace must be private
  // to it (PrepareHarnessProcess).
  static base::Result<std::unique_ptr<Run>> Create(RunOptions options);
  ~Run();  // Teardown(false) unless it ran
  Run(const Run&) = delete;
  Run& operator=(const Run&) = delete;

  const std::string& dir() const { return dir_; }
  const std::string& name() const { return name_; }
  const std::string& cluster() const { return opts_.cluster; }
  std::string SharedDir() const { return dir_ + "/shared"; }
  std::string ClusterMount() const { return dir_ + "/mnt/" + opts_.cluster; }
  // The blkio mode the boxes got: "cgroup" (a real v1 group per node) or "files".
  const char* BlkioMode() const { return real_blkio_ ? "cgroup" : "files"; }
  // Path of a built program, empty when it is not built.
  std::string Program(const std::string& build_path) const;

  // Builds a node: its directories, seeded files, emulator and box.
  base::Result<Node*> AddNode(NodeOptions options);
  Node* node(const std::string& name);
  std::vector<Node*> nodes();

  // Starts a process on the host side (output in <run>/logs/<name>.{out,err}) and waits for its
  // line starting with `ready_prefix` (skipped when empty); the line.
  base::Result<std::string> StartDaemon(const std::string& name,
                                        const std::vector<std::string>& argv,
                                        const std::string& ready_prefix);
  pid_t DaemonPid(const std::string& name) const;
  void StopDaemon(const std::string& name);

  // Drops every packet from or to the node's address (nftables); without nft, stops the node's
  // processes instead. Reconnect undoes either.
  base::Error CutOff(Node& node);
  base::Error Reconnect(Node& node);

  // Kills every box and process, removes every mount, loop and cgroup, and the directory unless
  // `keep` (a failed test), in which case its path is printed. Runs once.
  base::Error Teardown(bool keep);

 private:
  explicit Run(RunOptions options) : opts_(std::move(options)) {}
  base::Error Init();
  base::Error WritePortals();
  base::Error Nft(const std::string& script);

  friend class Node;
  RunOptions opts_;
  std::string dir_;
  std::string name_;
  bool real_blkio_ = false;
  bool torn_down_ = false;
  bool have_cluster_mount_ = false;
  int nft_seq_ = 0;
  std::vector<std::unique_ptr<Node>> nodes_;
  std::map<std::string, pid_t> daemons_;
  std::map<std::string, bool> cut_;  // node name -> by nft (true) or SIGSTOP (false)
};

// Cleans every run below `base_dir` whose owner is gone: loops, device nodes, cgroups, the
// directory. Runs whose owner lives, and runs kept after a failure, are left alone.
base::Error Sweep(const std::string& base_dir = kDefaultBase);

// The set-up of a harness process, before any thread starts: a private mount namespace and a
// network namespace of its own with lo up, then the sweeper. Empty on success, else why the
// boxes cannot run here (not root, no namespaces).
std::string PrepareHarnessProcess(const std::string& base_dir = kDefaultBase);

// Detaches loop devices whose backing file is `backing` under the host-wide loop lock; lines of
// "loopN <backing file>". Only loops whose backing file still matches are touched.
base::Error DetachLoops(const std::vector<std::pair<std::string, std::string>>& loops);

}  // namespace standin::nodebox
