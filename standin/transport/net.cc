/*
 * Wraps the socket calls beneath the transport: address parsing, listening and connecting over TCP
 * and Unix sockets, and Conn, which moves frames whose header holds their length. The listen and
 * connect functions hand an open descriptor to the caller, or close it themselves on failure and
 * give -1 with the error. ConnectTcp returns its socket in blocking mode, which ReadFrame relies
 * on, while Write bounds its waits with poll. A failed write shuts the connection down, so a
 * reader blocked on the same Conn ends too.
 */
#include "standin/transport/net.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "base/sprintf.h"
#include "standin/transport/wire.h"

namespace standin::transport {

namespace {

// Takes the error number as an argument so that callers can save errno before ::close overwrites
// it.
base::Error Sys(const char* name, int err) {
  return std::make_shared<base::SyscallError>(name, base::ErrnoError(err));
}

base::Result<sockaddr_in> ToSockaddr(const HostPort& hp) {
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(hp.port);
  if (inet_pton(AF_INET, hp.host.c_str(), &sa.sin_addr) != 1) {
    return {{}, base::Errorf("bad IPv4 address %q", hp.host)};
  }
  return {sa, nullptr};
}

// The path must leave room for the terminating zero that sa{} already provides: on Linux, where
// sun_path has 108 bytes, 107 is the longest accepted.
base::Result<sockaddr_un> UnixAddr(const std::string& path) {
  sockaddr_un sa{};
  if (path.size() >= sizeof sa.sun_path) return {sa, base::Errorf("socket path too long %q", path)};
  sa.sun_family = AF_UNIX;
  std::memcpy(sa.sun_path, path.data(), path.size());
  return {sa, nullptr};
}

}  // namespace

std::string HostPort::ToString() const { return host + ":" + std::to_string(port); }

// Splits at the last colon and takes only a numeric IPv4 host, so no name lookup happens; port 0
// is accepted.
base::Result<HostPort> ParseHostPort(const std::string& text) {
  auto colon = text.rfind(':');
  if (colon == std::string::npos || colon == 0 || colon + 1 == text.size()) {
    return {{}, base::Errorf("bad address %q: want host:port", text)};
  }
  HostPort hp;
  hp.host = text.substr(0, colon);
  unsigned long port = 0;
  for (size_t i = colon + 1; i < text.size(); i++) {
    char c = text[i];
    // Testing port before each digit keeps the number from overflowing on long input. 700000 is
    // refused at its last digit, when port is already 70000; 70000 gets through the loop and is
    // caught by the test after it.
    if (c < '0' || c > '9' || port > 65535) {
      return {{}, base::Errorf("bad address %q: bad port", text)};
    }
    port = port * 10 + static_cast<unsigned long>(c - '0');
  }
  if (port > 65535) return {{}, base::Errorf("bad address %q: bad port", text)};
  hp.port = static_cast<uint16_t>(port);
  in_addr tmp;
  if (inet_pton(AF_INET, hp.host.c_str(), &tmp) != 1) {
    return {{}, base::Errorf("bad address %q: bad IPv4 host", text)};
  }
  return {hp, nullptr};
}

base::Result<int> ListenTcp(const HostPort& addr, int backlog) {
  auto [sa, err] = ToSockaddr(addr);
  if (err) return {-1, err};
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return {-1, Sys("socket", errno)};
  int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
    int e = errno;
    ::close(fd);
    return {-1, Sys("bind", e)};
  }
  if (::listen(fd, backlog) != 0) {
    int e = errno;
    ::close(fd);
    return {-1, Sys("listen", e)};
  }
  return {fd, nullptr};
}

base::Result<std::string> SockName(int fd) {
  sockaddr_in sa{};
  socklen_t len = sizeof sa;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len) != 0) {
    return {"", Sys("getsockname", errno)};
  }
  char ip[INET_ADDRSTRLEN] = {};
  ::inet_ntop(AF_INET, &sa.sin_addr, ip, sizeof ip);
  return {std::string(ip) + ":" + std::to_string(ntohs(sa.sin_port)), nullptr};
}

// Connects in non-blocking mode so that timeout bounds the wait, then switches the socket back to
// blocking.
base::Result<int> ConnectTcp(const HostPort& addr, const std::string& bind_ip,
                             std::chrono::milliseconds timeout) {
  auto [sa, err] = ToSockaddr(addr);
  if (err) return {-1, err};
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return {-1, Sys("socket", errno)};
  auto fail = [fd](const char* name, int e) -> base::Result<int> {
    ::close(fd);
    return {-1, Sys(name, e)};
  };
  if (!bind_ip.empty()) {
    auto [local, lerr] = ToSockaddr(HostPort{bind_ip, 0});
    if (lerr) {
      ::close(fd);
      return {-1, lerr};
    }
    if (::bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0) {
      return fail("bind", errno);
    }
  }
  if (::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
    if (errno != EINPROGRESS) return fail("connect", errno);
    pollfd p{fd, POLLOUT, 0};
    int r = ::poll(&p, 1, static_cast<int>(timeout.count()));
    if (r == 0) return fail("connect", ETIMEDOUT);
    if (r < 0) return fail("poll", errno);
    // POLLOUT only says that the attempt has ended, well or badly; SO_ERROR tells which.
    int soerr = 0;
    socklen_t len = sizeof soerr;
    ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &soerr, &len);
    if (soerr != 0) return fail("connect", soerr);
  }
  int flags = ::fcntl(fd, F_GETFL);
  ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
  int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  return {fd, nullptr};
}

// Removes the name at path first, since a socket file left by an earlier listener would make bind
// fail with EADDRINUSE.
base::Result<int> ListenUnix(const std::string& path) {
  auto [sa, aerr] = UnixAddr(path);
  if (aerr) return {-1, aerr};
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return {-1, Sys("socket", errno)};
  ::unlink(path.c_str());
  if (::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 || ::listen(fd, 16) != 0) {
    int e = errno;
    ::close(fd);
    return {-1, Sys("bind", e)};
  }
  return {fd, nullptr};
}

base::Result<int> ConnectUnix(const std::string& path) {
  auto [sa, aerr] = UnixAddr(path);
  if (aerr) return {-1, aerr};
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return {-1, Sys("socket", errno)};
  if (::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
    int e = errno;
    ::close(fd);
    return {-1, Sys("connect", e)};
  }
  return {fd, nullptr};
}

Conn::~Conn() {
  if (fd_ >= 0) ::close(fd_);
}

// Wakes a thread blocked in recv but leaves the descriptor open until the destructor, so its
// number cannot be reused while another thread still holds this Conn.
void Conn::Shutdown() { ::shutdown(fd_, SHUT_RDWR); }

// The lock is held for the whole buffer so that frames from different threads do not interleave.
// MSG_DONTWAIT makes a full send buffer return EAGAIN even on a blocking socket, and timeout then
// bounds each wait for room, not the whole write. After a failure part of the frame may be out, so
// the stream cannot be continued.
base::Error Conn::Write(const void* data, size_t size, std::chrono::milliseconds timeout) {
  std::lock_guard lock(write_mu_);
  const auto* p = static_cast<const uint8_t*>(data);
  while (size > 0) {
    ssize_t n = ::send(fd_, p, size, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n > 0) {
      p += n;
      size -= static_cast<size_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      pollfd pf{fd_, POLLOUT, 0};
      int r = ::poll(&pf, 1, static_cast<int>(timeout.count()));
      // A signal is no reason to give the connection up.
      if (r > 0 || (r < 0 && errno == EINTR)) continue;
      // A peer that stops reading must not stall the writer forever.
      Shutdown();
      return CodeErr(code::kNet);
    }
    Shutdown();
    return CodeErr(code::kNet);
  }
  return nullptr;
}

// End of stream, even between two frames, gives kNet just like a receive error. No lock is taken,
// so only one thread may read at a time.
base::Result<std::vector<uint8_t>> Conn::ReadFrame(uint32_t max_size) {
  auto read_full = [this](uint8_t* p, size_t n) -> bool {
    while (n > 0) {
      ssize_t r = ::recv(fd_, p, n, 0);
      if (r > 0) {
        p += r;
        n -= static_cast<size_t>(r);
      } else if (r < 0 && errno == EINTR) {
        continue;
      } else {
        return false;
      }
    }
    return true;
  };
  std::vector<uint8_t> frame(sizeof(RpcHdr));
  if (!read_full(frame.data(), frame.size())) return {{}, CodeErr(code::kNet)};
  RpcHdr h = PeekHeader(frame);
  // The length counts the header too: a smaller value would make the subtraction below wrap
  // around, and one above max_size is refused before memory is allocated for it.
  if (h.len < sizeof(RpcHdr) || h.len > max_size)
    return {std::move(frame), CodeErr(code::kProtocol)};
  frame.resize(h.len);
  if (!read_full(frame.data() + sizeof(RpcHdr), h.len - sizeof(RpcHdr))) {
    return {{}, CodeErr(code::kNet)};
  }
  return {std::move(frame), nullptr};
}

}  // namespace standin::transport
