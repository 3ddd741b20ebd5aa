/*
 * Turns the two raw sources of evidence, the metadata service's history and the cluster tool's
 * revocation log, into the Change and Revoke records that InvariantChecker takes. Both readers
 * return parse failures as errors and let no JSON exception out.
 */
#include "test/e2e/history.h"

#include <cerrno>
#include <nlohmann/json.hpp>
#include <sstream>

#include "base/file.h"
#include "base/sprintf.h"
#include "standin/nodebox/child.h"
#include "standin/nodebox/control_call.h"

namespace e2e {

using nlohmann::json;

base::Result<std::vector<Change>> FetchHistory(const std::string& control_socket,
                                               const std::string& prefix, uint64_t since) {
  auto answer = standin::nodebox::ControlCall(
      control_socket, {{"cmd", "history"}, {"prefix", prefix}, {"since", since}});
  if (answer.err) return {{}, answer.err};
  std::vector<Change> out;
  // at() and get() throw on an absent or mistyped field, so one bad entry discards the whole
  // answer and no partial history is returned.
  try {
    for (const auto& c : answer.value.at("changes")) {
      out.push_back({c.at("generation").get<uint64_t>(), c.at("key").get<std::string>(),
                     c.at("value").get<std::string>(), c.at("flags").get<uint32_t>(),
                     c.at("ttl").get<uint64_t>(), c.at("time_ns").get<int64_t>()});
    }
  } catch (const json::exception& e) {
    return {{}, base::Errorf("history answer: %s", e.what())};
  }
  return {out, nullptr};
}

base::Result<std::vector<Revoke>> ReadRevocationLog(const std::string& file) {
  auto text = base::ReadFile(file);
  if (text.err) {
    if (base::ErrnoOf(text.err) == ENOENT) return {{}, nullptr};
    return {{}, text.err};
  }
  std::vector<Revoke> out;
  std::istringstream in(text.value);
  int n = 0;
  for (std::string line; std::getline(in, line);) {
    // Counted before blank lines are skipped, so the number in an error matches the file.
    n++;
    if (line.empty()) continue;
    try {
      json j = json::parse(line);
      // Times, path and result are required; node, cluster and image may be absent and are then
      // empty.
      out.push_back({j.at("t_start").get<int64_t>(), j.at("t_end").get<int64_t>(),
                     j.value("node", ""), j.value("cluster", ""), j.at("path").get<std::string>(),
                     j.value("image", ""), j.at("result").get<std::string>()});
    } catch (const json::exception& e) {
      // Unlike FetchHistory, this hands back the entries read before the bad line along with the
      // error.
      return {out, base::Errorf("%s line %d: %s", file, n, e.what())};
    }
  }
  return {out, nullptr};
}

}  // namespace e2e
