// standin-mds: the stand-in metadata service as a process, driven over its control line.
//
//   standin-mds --cluster c1 --instances 3 --host-ids a,b,c --control /run/mds.sock
//               [--ports 7001,7002,7003] [--master 1] [--max-msg-size N] [--virtual-clock]
//
// Prints one "ready ..." line once every instance listens, serves until SIGTERM or SIGINT.
#include <signal.h>

#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

#include "base/sprintf.h"
#include "standin/mds/cluster.h"
#include "standin/mds/control.h"

namespace {

// Empty items between commas are kept, but a trailing comma adds none: "a,,b" gives three parts
// and "a,b," gives two. An empty string gives an empty list, which main treats like an option that
// was not given.
std::vector<std::string> Split(const std::string& s) {
  std::vector<std::string> out;
  std::stringstream in(s);
  std::string part;
  while (std::getline(in, part, ',')) out.push_back(part);
  return out;
}

// Returns 2 so that main can return the result directly; failures to start return 1 instead.
int Usage(const std::string& why) {
  std::cerr << "standin-mds: " << why << "\n"
            << "usage: standin-mds --cluster NAME --instances N --host-ids H1,H2,... "
               "--control PATH|PORT [--ports P1,...] [--master ID] [--max-msg-size N] "
               "[--virtual-clock]\n";
  return 2;
}

// Accepts plain decimal digits only, so signs and spaces fail. The 19-digit cap keeps std::stoull
// from throwing, since 9999999999999999999 still fits in 64 bits. On failure *out is left
// untouched.
bool ParseUint(const std::string& s, uint64_t* out) {
  if (s.empty() || s.find_first_not_of("0123456789") != std::string::npos || s.size() > 19) {
    return false;
  }
  *out = std::stoull(s);
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  standin::mds::ClusterOptions opts;
  uint64_t instances = 1;
  std::vector<std::string> host_ids, ports;
  std::string control;
  for (int i = 1; i < argc; i++) {
    std::string a = argv[i];
    // Takes the next argument and moves the loop's own index past it, so the value is not read
    // again as an option.
    auto value = [&](std::string* out) {
      if (i + 1 >= argc) return false;
      *out = argv[++i];
      return true;
    };
    std::string v;
    uint64_t n = 0;
    // Must be tested before value() runs, because this flag takes no value and would otherwise
    // swallow the next option.
    if (a == "--virtual-clock") {
      opts.virtual_clock = true;
    } else if (!value(&v)) {
      // An unknown option at the end of the line also lands here, hence the two-way message.
      return Usage("missing value or unknown option " + a);
    } else if (a == "--cluster") {
      opts.cluster_name = v;
    } else if (a == "--instances") {
      if (!ParseUint(v, &instances) || instances == 0 || instances > 64) {
        return Usage("bad --instances " + v);
      }
    } else if (a == "--host-ids") {
      host_ids = Split(v);
    } else if (a == "--ports") {
      ports = Split(v);
    } else if (a == "--control") {
      control = v;
    } else if (a == "--master") {
      if (!ParseUint(v, &opts.master_id)) return Usage("bad --master " + v);
    } else if (a == "--max-msg-size") {
      // The upper bound of 2^30 also keeps the cast to uint32_t lossless.
      if (!ParseUint(v, &n) || n < 256 || n > (1u << 30)) return Usage("bad --max-msg-size " + v);
      opts.max_msg_size = static_cast<uint32_t>(n);
    } else {
      return Usage("unknown option " + a);
    }
  }
  if (control.empty()) return Usage("--control is required");
  // Counts are compared only after the loop, so --host-ids and --ports may come before
  // --instances.
  if (!host_ids.empty() && host_ids.size() != instances) {
    return Usage("--host-ids needs one id per instance");
  }
  if (!ports.empty() && ports.size() != instances) return Usage("--ports needs one per instance");
  for (uint64_t k = 0; k < instances; k++) {
    standin::mds::InstanceConfig cfg;
    cfg.id = k + 1;
    cfg.name = "mds" + std::to_string(k + 1);
    // Without --host-ids, an instance's host id is its own number, counted from 1.
    uint64_t host = k + 1;
    if (!host_ids.empty()) {
      const std::string& h = host_ids[k];
      // Sixteen hex digits are exactly 64 bits, so the base-16 std::stoull below cannot overflow
      // or throw.
      if (h.empty() || h.size() > 16 ||
          h.find_first_not_of("0123456789abcdefABCDEF") != std::string::npos) {
        return Usage("bad host id " + h + ": want up to 16 hex digits");
      }
      host = std::stoull(h, nullptr, 16);
    }
    cfg.host_id = base::Sprintf("%016x", host);
    if (!ports.empty()) {
      uint64_t n = 0;
      // Without --ports, cfg.listen keeps its default.
      if (!ParseUint(ports[k], &n) || n > 65535) return Usage("bad port " + ports[k]);
      cfg.listen = "127.0.0.1:" + ports[k];
    }
    opts.instances.push_back(cfg);
  }

  // Block the stop signals before any thread starts, so that only sigwait sees them.
  sigset_t stop;
  sigemptyset(&stop);
  sigaddset(&stop, SIGTERM);
  sigaddset(&stop, SIGINT);
  pthread_sigmask(SIG_BLOCK, &stop, nullptr);
  // With SIGPIPE ignored, writing to a closed connection returns an error instead of killing the
  // process.
  signal(SIGPIPE, SIG_IGN);

  standin::mds::MdsCluster cluster(opts);
  if (auto err = cluster.Start()) {
    std::cerr << "standin-mds: " << base::ErrText(err) << "\n";
    return 1;
  }
  standin::common::ControlServer ctl(standin::mds::ControlHandlerFor(cluster));
  if (auto err = ctl.Start(control)) {
    std::cerr << "standin-mds: control: " << base::ErrText(err) << "\n";
    cluster.Stop();
    return 1;
  }
  // Builds a comma-separated list of id@address pairs for the ready line.
  std::string mds;
  for (auto id : cluster.InstanceIds()) {
    if (!mds.empty()) mds += ",";
    mds += std::to_string(id) + "@" + cluster.Address(id);
  }
  // std::endl flushes, so a parent reading through a pipe sees the line at once.
  std::cout << "ready cluster=" << opts.cluster_name << " control=" << ctl.address()
            << " mds=" << mds << std::endl;
  int sig = 0;
  sigwait(&stop, &sig);
  // The control server stops first because its handler works on the cluster.
  ctl.Stop();
  cluster.Stop();
  std::cout << "stopped" << std::endl;
  return 0;
}
