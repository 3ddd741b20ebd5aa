// Raw-socket helpers of the server's socket tests: a connection that sends what no well-behaved
// client would, and the pieces of an answer.
#pragma once

#include <arpa/inet.h>
#include <malloc.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <string>
#include <string_view>

#include "pkg/rest/test_util.h"

#if defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define ORV_SANITIZER_HEAP 1
#endif
#endif
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define ORV_SANITIZER_HEAP 1
#endif
#ifdef ORV_SANITIZER_HEAP
// The sanitizers' allocator keeps its own count (g++ ships no header for it).
extern "C" size_t __sanitizer_get_current_allocated_bytes();
#endif

namespace rest::testing::raw {

using std::chrono::milliseconds;

inline const std::string kNoClose = "<no close>";

// A connection that sends what no well-behaved client would.
class RawConn {
 public:
  // To the loopback port, from the loopback address `from` (another peer than 127.0.0.1); with
  // a receive buffer of `rcvbuf` bytes when given (a client that reads nothing then stops the
  // server's writes within a few answers).
  explicit RawConn(int port, const char* from = nullptr, int rcvbuf = 0)
      : fd_(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
    if (rcvbuf > 0) setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &rcvbuf, sizeof(rcvbuf));
    if (from != nullptr) {
      sockaddr_in src{};
      src.sin_family = AF_INET;
      inet_pton(AF_INET, from, &src.sin_addr);
      if (bind(fd_, reinterpret_cast<sockaddr*>(&src), sizeof(src)) != 0) return;
    }
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    connected_ = connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof(a)) == 0;
  }
  ~RawConn() { close(fd_); }
  bool connected() const { return connected_; }

  // Ends the connection with a reset rather than a close.
  void Reset() {
    linger l{1, 0};
    setsockopt(fd_, SOL_SOCKET, SO_LINGER, &l, sizeof(l));
    shutdown(fd_, SHUT_RDWR);
  }
  RawConn(const RawConn&) = delete;
  RawConn& operator=(const RawConn&) = delete;

  bool Send(std::string_view data) {
    while (connected_ && !data.empty()) {
      ssize_t n = send(fd_, data.data(), data.size(), MSG_NOSIGNAL);
      if (n <= 0) return false;
      data.remove_prefix(static_cast<size_t>(n));
    }
    return connected_;
  }

  // What the server sent until it closed the connection; cut short with kNoClose at the bound,
  // which only a server that does not close reaches.
  std::string ReadToClose(std::chrono::milliseconds bound = kAnswerLimit) {
    std::string got;
    got.swap(pending_);
    const auto deadline = std::chrono::steady_clock::now() + bound;
    while (true) {
      auto left =
          std::chrono::duration_cast<milliseconds>(deadline - std::chrono::steady_clock::now());
      pollfd p{fd_, POLLIN, 0};
      if (left.count() <= 0 || poll(&p, 1, static_cast<int>(left.count())) != 1) {
        return got + kNoClose;
      }
      char buf[4096];
      ssize_t n = recv(fd_, buf, sizeof(buf), 0);
      if (n <= 0) return got;
      got.append(buf, static_cast<size_t>(n));
    }
  }

  // The next n bytes from the server; fewer when it closed or the bound passed.
  std::string Read(size_t n, std::chrono::milliseconds bound = kAnswerLimit) {
    std::string got = pending_.substr(0, n);
    pending_.erase(0, got.size());
    const auto deadline = std::chrono::steady_clock::now() + bound;
    while (got.size() < n) {
      auto left =
          std::chrono::duration_cast<milliseconds>(deadline - std::chrono::steady_clock::now());
      pollfd p{fd_, POLLIN, 0};
      if (left.count() <= 0 || poll(&p, 1, static_cast<int>(left.count())) != 1) break;
      char buf[4096];
      ssize_t r = recv(fd_, buf, std::min(sizeof(buf), n - got.size()), 0);
      if (r <= 0) break;
      got.append(buf, static_cast<size_t>(r));
    }
    return got;
  }

  // One answer, by its Content-Length; what came with kNoClose appended when the server closed or
  // the bound passed first. Bytes of a next answer stay for the next read.
  std::string ReadAnswer(std::chrono::milliseconds bound = kAnswerLimit) {
    const auto deadline = std::chrono::steady_clock::now() + bound;
    while (true) {
      const size_t end = pending_.find("\r\n\r\n");
      if (end != std::string::npos) {
        size_t length = 0;
        const size_t at = pending_.find("Content-Length: ");
        if (at < end) length = std::strtoul(pending_.c_str() + at + 16, nullptr, 10);
        if (pending_.size() >= end + 4 + length) {
          std::string answer = pending_.substr(0, end + 4 + length);
          pending_.erase(0, end + 4 + length);
          return answer;
        }
      }
      auto left =
          std::chrono::duration_cast<milliseconds>(deadline - std::chrono::steady_clock::now());
      pollfd p{fd_, POLLIN, 0};
      if (left.count() <= 0 || poll(&p, 1, static_cast<int>(left.count())) != 1) break;
      char buf[64 << 10];
      ssize_t n = recv(fd_, buf, sizeof(buf), 0);
      if (n <= 0) break;
      pending_.append(buf, static_cast<size_t>(n));
    }
    std::string got;
    got.swap(pending_);
    return got + kNoClose;
  }

  // The server closed or reset the connection (or it never connected).
  bool Ended() {
    pollfd p{fd_, POLLRDHUP, 0};
    return !connected_ || poll(&p, 1, 0) == 1;
  }

  // Sends no more: what was sent is all the server gets (shutdown(SHUT_WR), as nc -N does).
  void ShutdownWrite() { shutdown(fd_, SHUT_WR); }

  // Nothing came from the server and it has not closed: the request still waits.
  bool Waiting() {
    pollfd p{fd_, POLLIN | POLLRDHUP, 0};
    return poll(&p, 1, 0) == 0;
  }

 private:
  const int fd_;
  bool connected_ = false;
  std::string pending_;  // read past the last answer
};

// The status line of an answer.
inline std::string StatusLine(const std::string& answer) {
  return answer.substr(0, answer.find("\r\n"));
}

// The body of an answer that has a Content-Length.
inline std::string BodyOf(const std::string& answer) {
  size_t end = answer.find("\r\n\r\n");
  return end == std::string::npos ? "" : answer.substr(end + 4);
}

// How long fn took.
template <class F>
inline milliseconds Took(F fn) {
  const auto start = std::chrono::steady_clock::now();
  fn();
  return std::chrono::duration_cast<milliseconds>(std::chrono::steady_clock::now() - start);
}

// A request that nothing holds up is answered within this; alone it takes milliseconds, so only a
// server that makes it wait for other clients reaches it.
inline constexpr milliseconds kPromptly{1000};

inline std::string Get(const std::string& path, const std::string& headers = "") {
  return "GET " + path + " HTTP/1.1\r\nHost: x\r\n" + headers + "\r\n";
}

// Bytes the process has allocated and not freed.
inline size_t HeapInUse() {
#ifdef ORV_SANITIZER_HEAP
  return __sanitizer_get_current_allocated_bytes();
#else
  const struct mallinfo2 m = mallinfo2();
  return m.uordblks + m.hblkhd;
#endif
}

}  // namespace rest::testing::raw
