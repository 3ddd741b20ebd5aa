// standin-mdsctl: sends control lines to a running standin-mds and prints the answers.
//
//   standin-mdsctl --control PATH|PORT '{"cmd":"status"}' ['{"cmd":...}' ...]
//
// Exits 1 when an answer is not ok, 2 on bad usage or a failed connection.
#include <iostream>
#include <string>

#include "base/error.h"
#include "standin/common/control.h"

int main(int argc, char** argv) {
  if (argc < 4 || std::string(argv[1]) != "--control") {
    std::cerr << "usage: standin-mdsctl --control PATH|PORT JSON...\n";
    return 2;
  }
  auto [client, err] = standin::common::ControlClient::Dial(argv[2]);
  if (err) {
    std::cerr << "standin-mdsctl: " << base::ErrText(err) << "\n";
    return 2;
  }
  int status = 0;
  for (int i = 3; i < argc; i++) {
    auto [answer, cerr] = client->CallLine(argv[i]);
    if (cerr) return 2;
    std::cout << answer << "\n";
    if (answer.find("\"ok\":true") == std::string::npos) status = 1;
  }
  return status;
}
