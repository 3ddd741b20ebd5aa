// Runs a metrics page through scripts/check-metrics: the page must parse as a Prometheus scraper
// parses it, and its names keep the format's conventions (as `promtool check metrics` checks them).
// For tests; the test target defines ORV_SOURCE_DIR (the source tree's root).
//
//   auto c = base::metrics::CheckConformance(registry.Expose(), {"kept_counter"});
//   EXPECT_EQ(c.status, 0) << c.output;
#pragma once

#include <stdio.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

#ifndef ORV_SOURCE_DIR
#error "the test target defines ORV_SOURCE_DIR"
#endif

namespace base::metrics {

struct Conformance {
  int status = -1;     // 0: no problem; 1: problems; else the checker did not run
  std::string output;  // one "name: problem" line each
};

// `kept`: families exempt from the naming rules (names that stay as dashboards know them).
inline Conformance CheckConformance(const std::string& page, const std::vector<std::string>& kept) {
  Conformance c;
  char path[] = "/tmp/metrics_page_XXXXXX";
  int fd = ::mkstemp(path);
  if (fd < 0) return c;
  const bool written = ::write(fd, page.data(), page.size()) == static_cast<ssize_t>(page.size());
  ::close(fd);
  if (!written) {
    ::unlink(path);
    return c;
  }
  std::string cmd = std::string(ORV_SOURCE_DIR) + "/scripts/check-metrics";
  for (const std::string& k : kept) cmd += " --kept '" + k + "'";
  cmd += std::string(" ") + path + " 2>&1";
  if (FILE* p = ::popen(cmd.c_str(), "r")) {
    char buf[4096];
    size_t n;
    while ((n = ::fread(buf, 1, sizeof buf, p)) > 0) c.output.append(buf, n);
    const int st = ::pclose(p);
    c.status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
  }
  ::unlink(path);
  return c;
}

}  // namespace base::metrics
