#include "standin/nodebox/control_call.h"

#include <poll.h>
#include <unistd.h>

#include <cerrno>

#include "base/sprintf.h"
#include "standin/transport/net.h"

namespace standin::nodebox {

base::Result<nlohmann::json> ControlCall(const std::string& socket_path,
                                         const nlohmann::json& request,
                                         std::chrono::milliseconds bound) {
  const std::string what = base::Sprintf("control %s %s", socket_path, request.value("cmd", ""));
  auto fd = transport::ConnectUnix(socket_path);
  if (fd.err) return {{}, base::Wrap(fd.err, what)};
  transport::Conn conn(fd.value);
  std::string line = request.dump() + "\n";
  if (auto err = conn.Write(line.data(), line.size(), bound)) return {{}, base::Wrap(err, what)};
  const auto deadline = std::chrono::steady_clock::now() + bound;
  std::string got;
  while (got.find('\n') == std::string::npos) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return {{}, base::Errorf("%s: no answer", what)};
    pollfd p{conn.fd(), POLLIN, 0};
    int r = poll(&p, 1, static_cast<int>(left.count()));
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) return {{}, base::Wrap(base::ErrnoError(errno), what)};
    if (r == 0) continue;
    char buf[65536];
    ssize_t n = read(conn.fd(), buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return {{}, base::Wrap(base::ErrnoError(errno), what)};
    if (n == 0) return {{}, base::Errorf("%s: connection closed", what)};
    got.append(buf, static_cast<size_t>(n));
  }
  got.resize(got.find('\n'));
  auto answer = nlohmann::json::parse(got, nullptr, false);
  if (answer.is_discarded() || !answer.is_object()) {
    return {{}, base::Errorf("%s: not a JSON object: %q", what, got)};
  }
  if (answer.value("ok", false) != true) {
    std::string text = answer.contains("error") && answer["error"].is_string()
                           ? answer["error"].get<std::string>()
                           : got;
    return {answer, base::Errorf("%s: %s", what, text)};
  }
  return {answer, nullptr};
}

}  // namespace standin::nodebox
