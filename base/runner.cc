#include "base/runner.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <memory>
#include <thread>

#include "base/sprintf.h"

extern char** environ;

namespace base {

std::string ExitError::Text() const {
  if (exit_status_ >= 0) return Sprintf("exit status %d", exit_status_);
  // Go's names: "killed", "terminated", "segmentation fault".
  const char* descr = sigdescr_np(signal_);  // thread-safe, unlike strsignal
  std::string name = descr ? descr : Sprintf("signal %d", signal_);
  if (!name.empty() && name[0] >= 'A' && name[0] <= 'Z') name[0] = static_cast<char>(name[0] + 32);
  return "signal: " + name;
}

Error ExitStatusError(int status) { return std::make_shared<ExitError>(status, 0); }

Error SignalError(int signal, Error cause) {
  return std::make_shared<ExitError>(-1, signal, std::move(cause));
}

int ExitStatusOf(const Error& err) {
  if (!err) return 0;
  auto e = As<ExitError>(err);
  return e ? e->exit_status() : -1;
}

namespace {

// Closes what it holds on every way out.
struct Fd {
  int fd = -1;
  Fd() = default;
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() { Close(); }
  void Close() {
    if (fd >= 0) ::close(fd);
    fd = -1;
  }
};

Error MakePipe(Fd& r, Fd& w) {
  int p[2];
  // Close-on-exec, so a program started meanwhile by another task does not inherit our end and
  // keep the pipe open after ours has exited.
  if (::pipe2(p, O_CLOEXEC) != 0) return std::make_shared<SyscallError>("pipe2", ErrnoError(errno));
  r.fd = p[0];
  w.fd = p[1];
  return nullptr;
}

// Spawn attributes and file actions, destroyed on every way out.
struct SpawnSetup {
  posix_spawnattr_t attr;
  posix_spawn_file_actions_t actions;
  SpawnSetup() {
    posix_spawnattr_init(&attr);
    posix_spawn_file_actions_init(&actions);
  }
  ~SpawnSetup() {
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
  }
};

void Append(std::string& to, const char* data, size_t n, size_t max) {
  if (to.size() < max) to.append(data, std::min(n, max - to.size()));
}

}  // namespace

RunResult ProcessRunner::Run(const Context& ctx, const std::vector<std::string>& argv,
                             Stdout out_mode) {
  RunResult res;
  if (argv.empty()) {
    res.err = NewError("exec: no command");
    return res;
  }
  if (Error err = ctx.Err()) {
    res.err = err;
    return res;
  }
  const std::string& path = argv[0];
  auto start_error = [&](int code) {
    return std::make_shared<PathError>("fork/exec", path, ErrnoError(code));
  };

  Fd out_r, out_w, err_r, err_w;
  if (Error err = MakePipe(err_r, err_w)) {
    res.err = err;
    return res;
  }
  if (out_mode == Stdout::kCapture) {
    if (Error err = MakePipe(out_r, out_w)) {
      res.err = err;
      return res;
    }
  }

  SpawnSetup s;
  posix_spawn_file_actions_addopen(&s.actions, 0, "/dev/null", O_RDONLY, 0);
  if (out_mode == Stdout::kCapture) {
    posix_spawn_file_actions_adddup2(&s.actions, out_w.fd, 1);
  } else {
    posix_spawn_file_actions_addopen(&s.actions, 1, "/dev/null", O_WRONLY, 0);
  }
  posix_spawn_file_actions_adddup2(&s.actions, err_w.fd, 2);
  // Nothing else of ours, whatever the caller left inheritable: a program that leaves something
  // running would hold it open, and a reader waiting for its end would wait for ever.
  posix_spawn_file_actions_addclosefrom_np(&s.actions, 3);
  // The program starts with every signal unblocked and at its default action: daemons block
  // the signals their signal task waits for, and a blocked SIGTERM would be inherited.
  sigset_t none, defaults;
  sigemptyset(&none);
  sigfillset(&defaults);
  sigdelset(&defaults, SIGKILL);
  sigdelset(&defaults, SIGSTOP);
  posix_spawnattr_setsigmask(&s.attr, &none);
  posix_spawnattr_setsigdefault(&s.attr, &defaults);
  // Its own process group, so that a cancelled run also ends whatever the program started.
  posix_spawnattr_setpgroup(&s.attr, 0);
  posix_spawnattr_setflags(&s.attr,
                           POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETPGROUP);

  std::vector<char*> args;
  args.reserve(argv.size() + 1);
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);

  pid_t pid = -1;
  int rc = ::posix_spawn(&pid, path.c_str(), &s.actions, &s.attr, args.data(), environ);
  out_w.Close();
  err_w.Close();
  if (rc != 0) {
    res.err = start_error(rc);
    return res;
  }

  // Kills the program when ctx ends before the program is known to have exited. The program is
  // reaped only after this watcher has stopped, so its pid cannot be reused meanwhile.
  std::atomic<bool> killed{false};
  Event finished;
  std::thread watcher;
  if (ctx.Done() != nullptr) {
    watcher = std::thread([&] {
      if (!finished.Wait(ctx)) {
        killed.store(true);
        ::kill(-pid, SIGKILL);
      }
    });
  }

  // Both pipes are drained together: a program that fills one while we block on the other
  // would never finish. The buffer is not on the stack: a caller's thread keeps every stack page
  // it ever touched, and a monitor runs programs from a thousand volume tasks.
  const size_t buf_size = 65536;
  auto buf = std::make_unique_for_overwrite<char[]>(buf_size);
  bool out_open = out_r.fd >= 0, err_open = true;
  while (out_open || err_open) {
    pollfd p[2];
    int n = 0, out_i = -1, err_i = -1;
    if (out_open) {
      out_i = n;
      p[n++] = {out_r.fd, POLLIN, 0};
    }
    if (err_open) {
      err_i = n;
      p[n++] = {err_r.fd, POLLIN, 0};
    }
    if (::poll(p, n, -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    auto drain = [&](int i, Fd& fd, std::string& to, bool& open) {
      if (i < 0 || p[i].revents == 0) return;
      ssize_t got = ::read(fd.fd, buf.get(), buf_size);
      if (got > 0) {
        Append(to, buf.get(), static_cast<size_t>(got), max_capture_);
      } else if (got == 0 || errno != EINTR) {
        open = false;
      }
    };
    drain(out_i, out_r, res.out, out_open);
    drain(err_i, err_r, res.err_text, err_open);
  }

  // Normally both ends are at EOF here; after a failed poll, closing them keeps a program that
  // still writes from blocking forever on a pipe nobody reads.
  out_r.Close();
  err_r.Close();
  siginfo_t info{};
  while (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOWAIT) != 0 && errno == EINTR) {
  }
  finished.Set();
  if (watcher.joinable()) watcher.join();
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }

  if (WIFEXITED(status)) {
    if (WEXITSTATUS(status) != 0) res.err = ExitStatusError(WEXITSTATUS(status));
  } else if (WIFSIGNALED(status)) {
    int sig = WTERMSIG(status);
    res.err = SignalError(sig, killed.load() && sig == SIGKILL ? ctx.Err() : nullptr);
  }
  return res;
}

Runner& SystemRunner() {
  static ProcessRunner* runner = new ProcessRunner();  // never destroyed: used until _exit
  return *runner;
}

namespace {

bool IsBlank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

bool EndsWithPasswordKey(std::string_view key) {
  static constexpr std::string_view kWord = "password";
  if (key.size() < kWord.size()) return false;
  std::string_view tail = key.substr(key.size() - kWord.size());
  for (size_t i = 0; i < kWord.size(); i++) {
    char c = tail[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
    if (c != kWord[i]) return false;
  }
  return true;
}

// An iSCSI node record setting ("node.session.auth.password", "...password_in").
bool IsPasswordSetting(std::string_view name) {
  if (name.ends_with("_in")) name.remove_suffix(3);
  return EndsWithPasswordKey(name);
}

}  // namespace

std::string MaskSecretsText(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  // Words after "IncomingUser": 1 is the user, 2 the secret.
  int after_incoming = 0;
  size_t i = 0;
  while (i < text.size()) {
    if (IsBlank(text[i])) {
      out.push_back(text[i++]);
      continue;
    }
    size_t end = i;
    while (end < text.size() && !IsBlank(text[end])) end++;
    std::string_view word = text.substr(i, end - i);
    i = end;
    if (after_incoming == 2) {
      out += "*";
      after_incoming = 0;
      continue;
    }
    after_incoming = after_incoming == 1 ? 2 : (word == "IncomingUser" ? 1 : 0);
    size_t eq = word.find('=');
    if (eq != std::string_view::npos && EndsWithPasswordKey(word.substr(0, eq))) {
      out.append(word.substr(0, eq + 1));
      out += "*";
    } else {
      out.append(word);
    }
  }
  return out;
}

std::vector<std::string> MaskSecrets(const std::vector<std::string>& argv) {
  std::vector<std::string> out;
  out.reserve(argv.size());
  // The user and the secret of "IncomingUser" may also come as arguments of their own.
  int after_incoming = 0;
  // iscsiadm's "-n <setting> -v <value>": the value of a password setting is a secret.
  bool after_name = false, secret_setting = false, value_next = false;
  for (const auto& a : argv) {
    if (after_incoming == 2 || value_next) {
      out.push_back("*");
      after_incoming = 0;
      value_next = false;
      continue;
    }
    after_incoming = after_incoming == 1 ? 2 : (a == "IncomingUser" ? 1 : 0);
    if (after_name) {
      secret_setting = IsPasswordSetting(a);
      after_name = false;
    } else if (a == "-n" || a == "--name") {
      after_name = true;
    } else if (a == "-v" || a == "--value") {
      value_next = secret_setting;
      secret_setting = false;
    }
    // An argument is one value, blanks and all.
    size_t eq = a.find('=');
    if (eq != std::string::npos && EndsWithPasswordKey(std::string_view(a).substr(0, eq))) {
      out.push_back(a.substr(0, eq + 1) + "*");
    } else {
      out.push_back(MaskSecretsText(a));
    }
  }
  return out;
}

}  // namespace base
