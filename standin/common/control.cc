/*
 * Carries newline-separated JSON requests and answers over a stream socket, with both the server
 * and the client end. An accept thread starts one thread per connection, which cuts its input into
 * lines, runs each through the handler and sends the answer before taking the next. Connection
 * threads and finished descriptors are shared under mu_, and a pipe wakes the accept thread for
 * Stop. One handler serves all connections at once, so it must do its own locking.
 */
#include "standin/common/control.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>

#include "base/sprintf.h"
#include "standin/transport/net.h"

namespace standin::common {

using json = nlohmann::json;

std::string Str(const json& j, const char* name, bool required) {
  auto it = j.find(name);
  if (it == j.end() || it->is_null()) {
    if (required) throw ControlError{base::Sprintf("missing %q", name)};
    return "";
  }
  if (!it->is_string()) throw ControlError{base::Sprintf("%q must be a string", name)};
  return it->get<std::string>();
}

uint64_t Uint(const json& j, const char* name, uint64_t def, bool required) {
  auto it = j.find(name);
  if (it == j.end() || it->is_null()) {
    if (required) throw ControlError{base::Sprintf("missing %q", name)};
    return def;
  }
  // The JSON parser stores non-negative integers as unsigned, so a parsed 3 passes while -1 and
  // 3.0 do not. A json built in C++ from a plain int is signed and refused even when positive.
  if (!it->is_number_unsigned()) {
    throw ControlError{base::Sprintf("%q must be a non-negative integer", name)};
  }
  return it->get<uint64_t>();
}

bool Bool(const json& j, const char* name, bool def) {
  auto it = j.find(name);
  if (it == j.end() || it->is_null()) return def;
  if (!it->is_boolean()) throw ControlError{base::Sprintf("%q must be true or false", name)};
  return it->get<bool>();
}

json ErrorAnswer(const std::string& text) { return json{{"ok", false}, {"error", text}}; }

json CheckAnswer(const base::Error& err) {
  if (err) return ErrorAnswer(base::ErrText(err));
  return json{{"ok", true}};
}

// Only ControlError and JSON exceptions become answers; a handler has to convert other failures
// itself.
std::string HandleControlLine(const ControlHandler& handler, const std::string& line) {
  json answer;
  try {
    json req = json::parse(line);
    if (!req.is_object()) throw ControlError{"request must be a JSON object"};
    answer = handler(req);
  } catch (const ControlError& e) {
    answer = ErrorAnswer(e.text);
  } catch (const json::exception& e) {
    answer = ErrorAnswer(std::string("bad request: ") + e.what());
  }
  return answer.dump(-1, ' ', false, json::error_handler_t::replace);
}

namespace {

// Whole line out, or an error; the socket is blocking.
base::Error WriteAll(int fd, const std::string& data) {
  size_t done = 0;
  while (done < data.size()) {
    // MSG_NOSIGNAL turns a vanished peer into an EPIPE error instead of a SIGPIPE that would end
    // the process. send may take only part of the data, hence the loop.
    ssize_t n = ::send(fd, data.data() + done, data.size() - done, MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) continue;
      return base::ErrnoError(errno);
    }
    done += static_cast<size_t>(n);
  }
  return nullptr;
}

}  // namespace

ControlServer::~ControlServer() { Stop(); }

base::Error ControlServer::Start(const std::string& where) {
  base::Result<int> r;
  // Up to five digits is a port, a colon without a slash is host:port, the rest is a socket path:
  // "/run/a:1" is a path, and so is "123456".
  bool numeric = !where.empty() && where.size() <= 5 &&
                 where.find_first_not_of("0123456789") == std::string::npos;
  if (numeric) {
    auto port = std::stoul(where);
    if (port > 65535) return base::Errorf("bad control port %q", where);
    r = transport::ListenTcp({"127.0.0.1", static_cast<uint16_t>(port)});
  } else if (where.find('/') == std::string::npos && where.find(':') != std::string::npos) {
    auto [hp, err] = transport::ParseHostPort(where);
    if (err) return err;
    r = transport::ListenTcp(hp);
  } else {
    unix_path_ = where;
    r = transport::ListenUnix(where);
  }
  if (r.err) return r.err;
  // Stored before the steps that can still fail, so that Stop closes it even when Start returns an
  // error.
  listen_fd_ = r.value;
  if (unix_path_.empty()) {
    auto [name, err] = transport::SockName(listen_fd_);
    if (err) return err;
    address_ = name;
  } else {
    address_ = "unix:" + unix_path_;
  }
  if (::pipe2(wake_fd_, O_CLOEXEC) != 0) return base::ErrnoError(errno);
  accept_thread_ = std::thread([this] { AcceptLoop(); });
  return nullptr;
}

void ControlServer::Stop() {
  if (stopping_.exchange(true)) return;
  // Nothing is running without a listening socket; returning here also keeps the unlink below off
  // a path that Start failed to listen on.
  if (listen_fd_ < 0) return;
  if (wake_fd_[1] >= 0) {
    char b = 0;
    (void)!::write(wake_fd_[1], &b, 1);
  }
  // Joined first, so no connection can be added while the existing ones are shut down.
  if (accept_thread_.joinable()) accept_thread_.join();
  std::map<int, std::thread> threads;
  {
    base::MutexLock lock(mu_);
    // A finished connection's descriptor is closed and its number may belong to someone else.
    for (auto& [fd, t] : conn_threads_) {
      if (std::find(finished_.begin(), finished_.end(), fd) == finished_.end()) {
        ::shutdown(fd, SHUT_RDWR);
      }
    }
    // Moved out so the joins run without mu_: Serve takes it before it ends, and joining under it
    // would deadlock.
    threads.swap(conn_threads_);
    finished_.clear();
  }
  for (auto& [fd, t] : threads) t.join();
  ::close(listen_fd_);
  for (int& fd : wake_fd_) {
    if (fd >= 0) ::close(fd);
    fd = -1;
  }
  if (!unix_path_.empty()) ::unlink(unix_path_.c_str());
}

void ControlServer::AcceptLoop() {
  while (true) {
    pollfd p[2] = {{listen_fd_, POLLIN, 0}, {wake_fd_[0], POLLIN, 0}};
    if (::poll(p, 2, -1) < 0) continue;
    if (p[1].revents & POLLIN) return;
    int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    std::vector<std::thread> done;
    {
      base::MutexLock lock(mu_);
      for (int f : finished_) {
        auto it = conn_threads_.find(f);
        if (it == conn_threads_.end()) continue;
        done.push_back(std::move(it->second));
        conn_threads_.erase(it);
      }
      finished_.clear();
      // The thread of a closed descriptor that the kernel handed out again is joined above,
      // before its number is reused here.
      if (fd >= 0) conn_threads_.emplace(fd, std::thread([this, fd] { Serve(fd); }));
    }
    for (auto& t : done) t.join();
  }
}

void ControlServer::Serve(int fd) {
  std::string buf;
  char chunk[4096];
  while (true) {
    ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    buf.append(chunk, static_cast<size_t>(n));
    size_t nl;
    bool broken = false;
    // One recv may bring several requests or part of one; bytes after the last line break wait in
    // buf for the next. Blank lines get no answer.
    while (!broken && (nl = buf.find('\n')) != std::string::npos) {
      std::string line = buf.substr(0, nl);
      buf.erase(0, nl + 1);
      if (line.find_first_not_of(" \t\r") == std::string::npos) continue;
      broken = WriteAll(fd, HandleControlLine(handler_, line) + "\n") != nullptr;
    }
    if (broken) break;
  }
  // Close and report under one lock: the kernel may hand the number out again at once, and the
  // accept loop must find it in finished_ before it files the new connection.
  base::MutexLock lock(mu_);
  ::close(fd);
  finished_.push_back(fd);
}

base::Result<std::unique_ptr<ControlClient>> ControlClient::Dial(
    const std::string& where, std::chrono::milliseconds timeout) {
  base::Result<int> r;
  bool numeric = !where.empty() && where.size() <= 5 &&
                 where.find_first_not_of("0123456789") == std::string::npos;
  if (numeric) {
    r = transport::ConnectTcp({"127.0.0.1", static_cast<uint16_t>(std::stoul(where))}, "", timeout);
  } else if (where.find('/') == std::string::npos && where.find(':') != std::string::npos) {
    auto [hp, err] = transport::ParseHostPort(where);
    if (err) return {nullptr, err};
    r = transport::ConnectTcp(hp, "", timeout);
  } else {
    r = transport::ConnectUnix(where);
  }
  if (r.err) return {nullptr, r.err};
  return {std::unique_ptr<ControlClient>(new ControlClient(r.value)), nullptr};
}

ControlClient::~ControlClient() { ::close(fd_); }

// The line must not be blank, since the server skips those and this would keep waiting. An
// embedded line break would make two requests, with the second answer going to the next call.
base::Result<std::string> ControlClient::CallLine(const std::string& line) {
  if (auto err = WriteAll(fd_, line + "\n")) return {"", err};
  size_t nl;
  while ((nl = buf_.find('\n')) == std::string::npos) {
    char chunk[4096];
    ssize_t n = ::recv(fd_, chunk, sizeof chunk, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return {"", base::ErrnoError(errno)};
    if (n == 0) return {"", base::NewError("control connection closed")};
    buf_.append(chunk, static_cast<size_t>(n));
  }
  std::string answer = buf_.substr(0, nl);
  buf_.erase(0, nl + 1);
  return {answer, nullptr};
}

base::Result<json> ControlClient::Call(const json& request) {
  auto [line, err] = CallLine(request.dump(-1, ' ', false, json::error_handler_t::replace));
  if (err) return {json(), err};
  json answer = json::parse(line, nullptr, false);
  if (answer.is_discarded() || !answer.is_object()) {
    return {json(), base::Errorf("bad control answer %q", line)};
  }
  auto ok = answer.find("ok");
  // Only the JSON value true counts as success. The answer is returned along with the error, so a
  // caller can still read its other fields.
  if (ok == answer.end() || *ok != true) {
    auto e = answer.find("error");
    return {answer, base::NewError(e != answer.end() && e->is_string() ? e->get<std::string>()
                                                                       : "request failed")};
  }
  return {answer, nullptr};
}

}  // namespace standin::common
