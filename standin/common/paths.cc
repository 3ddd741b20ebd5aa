#include "standin/common/paths.h"

#include <sys/stat.h>
#include <time.h>

#include <cerrno>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>

#include "base/path.h"
#include "base/sprintf.h"

namespace standin::common {

base::Result<ToolArgs> ParseToolArgs(int argc, char** argv) {
  ToolArgs out;
  int i = 1;
  if (i < argc && argv[i] == kStandinRootFlag) {
    if (i + 1 >= argc || argv[i + 1][0] != '/') {
      return {out, base::NewError("--standin-root needs an absolute directory")};
    }
    out.root = base::CleanPath(argv[i + 1]);
    // Rooted joins by plain concatenation, so "/" would give "//var/lib".
    if (out.root == "/") out.root.clear();
    i += 2;
  }
  for (; i < argc; i++) out.args.emplace_back(argv[i]);
  return {out, nullptr};
}

std::string Rooted(std::string_view root, std::string_view path) {
  return std::string(root) + std::string(path);
}

std::string ToolDir(std::string_view root, std::string_view tool) {
  return Rooted(root, std::string(kStateDir) + "/" + std::string(tool));
}

std::string SharedDir(std::string_view root) { return ToolDir(root, "shared"); }

base::Result<NodeInfo> ReadNodeInfo(std::string_view root) {
  const std::string path = Rooted(root, std::string(kStateDir) + "/node.json");
  std::ifstream in(path);
  // The stream need not set errno, so ENOENT replaces a 0.
  if (!in) return {{}, base::PathErr("open", path, errno ? errno : ENOENT)};
  std::stringstream ss;
  ss << in.rdbuf();
  auto j = nlohmann::json::parse(ss.str(), nullptr, false);
  if (j.is_discarded() || !j.is_object()) return {{}, base::Errorf("%s: not a JSON object", path)};
  NodeInfo n;
  // An absent or non-string field reads as "", so callers must check the ones they need.
  auto field = [&](const char* name) {
    auto it = j.find(name);
    return it != j.end() && it->is_string() ? it->get<std::string>() : std::string();
  };
  n.name = field("name");
  n.run = field("run");
  n.addr = field("addr");
  n.initiator = field("initiator");
  return {n, nullptr};
}

base::Result<std::string> ClusterMount(std::string_view mounts_file, std::string_view cluster) {
  std::ifstream in{std::string(mounts_file)};
  if (!in) return {"", base::PathErr("open", std::string(mounts_file), errno ? errno : ENOENT)};
  // The closing blank keeps cluster "c1" from matching a line for "c10".
  const std::string prefix = "orvane://" + std::string(cluster) + " ";
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind(prefix, 0) != 0) continue;
    std::istringstream fields(line);
    std::string source, mount;
    fields >> source >> mount;
    return {mount, nullptr};
  }
  return {"", nullptr};
}

// Recurses up to the nearest existing parent, then creates downwards: with only /a present, /a/b/c
// makes /a/b first.
base::Error MakeDirs(const std::string& path) {
  if (path.empty()) return nullptr;
  struct stat st;
  if (::stat(path.c_str(), &st) == 0) {
    return S_ISDIR(st.st_mode) ? nullptr : base::PathErr("mkdir", path, ENOTDIR);
  }
  std::string parent = base::Dir(path);
  if (parent != path && parent != "/" && parent != ".") {
    if (auto err = MakeDirs(parent)) return err;
  }
  // Another process may create it between the stat and here, so EEXIST is no failure.
  if (::mkdir(path.c_str(), 0755) != 0 && errno != EEXIST) {
    return base::PathErr("mkdir", path, errno);
  }
  return nullptr;
}

int64_t RealtimeNs() {
  timespec ts;
  clock_gettime(CLOCK_REALTIME, &ts);
  return static_cast<int64_t>(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

}  // namespace standin::common
