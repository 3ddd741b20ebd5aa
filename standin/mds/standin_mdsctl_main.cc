// standin-mdsctl: sends control lines to a running standin-mds and prints the answers.
//
//   standin-mdsctl --control PATH|PORT '{"cmd":"status"}' ['{"cmd":...}' ...]
//
// Exits 1 when an answer is not ok, 2 on bad usage or a failed connection.
#include <unistd.h>

#include <iostream>
#include <string>

#include "base/error.h"
#include "standin/transport/net.h"

int main(int argc, char** argv) {
  if (argc < 4 || std::string(argv[1]) != "--control") {
    std::cerr << "usage: standin-mdsctl --control PATH|PORT JSON...\n";
    return 2;
  }
  std::string where = argv[2];
  base::Result<int> r;
  if (where.find_first_not_of("0123456789") == std::string::npos) {
    r = standin::transport::ConnectTcp({"127.0.0.1", static_cast<uint16_t>(std::stoul(where))}, "",
                                       std::chrono::seconds(5));
  } else {
    r = standin::transport::ConnectUnix(where);
  }
  if (r.err) {
    std::cerr << "standin-mdsctl: " << base::ErrText(r.err) << "\n";
    return 2;
  }
  standin::transport::Conn conn(r.value);
  int status = 0;
  std::string buf;
  for (int i = 3; i < argc; i++) {
    std::string line = std::string(argv[i]) + "\n";
    if (conn.Write(line.data(), line.size())) return 2;
    size_t nl;
    while ((nl = buf.find('\n')) == std::string::npos) {
      char chunk[4096];
      ssize_t n = ::read(conn.fd(), chunk, sizeof chunk);
      if (n <= 0) return 2;
      buf.append(chunk, static_cast<size_t>(n));
    }
    std::string answer = buf.substr(0, nl);
    buf.erase(0, nl + 1);
    std::cout << answer << "\n";
    if (answer.find("\"ok\":true") == std::string::npos) status = 1;
  }
  return status;
}
