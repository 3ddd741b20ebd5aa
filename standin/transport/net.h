// Sockets and framing shared by both ends: TCP on loopback (or a Unix socket for the control
// line), whole frames whose first u32 is their length.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/error.h"

namespace standin::transport {

struct HostPort {
  std::string host;
  uint16_t port = 0;
  std::string ToString() const;  // "host:port"
};
// "host:port" (IPv4 dotted host, decimal port 0..65535).
base::Result<HostPort> ParseHostPort(const std::string& text);

// Listening TCP socket; port 0 takes an ephemeral port. Returns the file descriptor.
base::Result<int> ListenTcp(const HostPort& addr, int backlog = 64);
// The bound local address of a socket, "ip:port".
base::Result<std::string> SockName(int fd);
// Blocking connect with a time limit, optionally bound to a local IP first.
base::Result<int> ConnectTcp(const HostPort& addr, const std::string& bind_ip,
                             std::chrono::milliseconds timeout);

base::Result<int> ListenUnix(const std::string& path);
base::Result<int> ConnectUnix(const std::string& path);

// A connected stream socket owned by shared holders, so that the descriptor is closed (and can
// be reused by the kernel) only when nobody can write to it any more.
class Conn {
 public:
  explicit Conn(int fd) : fd_(fd) {}
  ~Conn();
  Conn(const Conn&) = delete;
  Conn& operator=(const Conn&) = delete;

  int fd() const { return fd_; }
  // Writes all bytes (several threads may write; frames never interleave). Gives up after
  // `timeout` without progress, and then shuts the connection down.
  base::Error Write(const void* data, size_t size,
                    std::chrono::milliseconds timeout = std::chrono::seconds(5));
  base::Error WriteFrame(const std::vector<uint8_t>& frame) {
    return Write(frame.data(), frame.size());
  }
  // Reads one frame; a frame shorter than 24 bytes or longer than max_size is an error
  // (kProtocol) and the stream cannot be trusted after it. Blocks until a frame, end of stream
  // (error kNet) or Shutdown.
  base::Result<std::vector<uint8_t>> ReadFrame(uint32_t max_size);
  // Wakes every blocked reader and writer; further I/O fails.
  void Shutdown();

 private:
  int fd_;
  std::mutex write_mu_;
};

}  // namespace standin::transport
