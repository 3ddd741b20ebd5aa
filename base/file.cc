#include "base/file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

namespace base {

Result<std::string> ReadAll(int fd, const std::string& name) {
  // Read straight into the string, which grows off the stack: a thread keeps every stack page it
  // ever touched, and a state snapshot runs to megabytes. A regular file's size is a good first
  // guess (+1 to see its end in the next call); /proc and sysfs files tell no true size.
  size_t guess = 4096;
  struct stat st;
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0) {
    guess = static_cast<size_t>(st.st_size) + 1;
  }
  std::string out;
  size_t len = 0;
  while (true) {
    if (len == out.size()) out.resize(std::max(guess, 2 * out.size()));
    const ssize_t n = ::read(fd, out.data() + len, out.size() - len);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return {"", PathErr("read", name, errno)};
    if (n == 0) break;
    len += static_cast<size_t>(n);
  }
  out.resize(len);
  // What the caller keeps is what it read, give or take half.
  if (out.capacity() > 2 * len + 64) out.shrink_to_fit();
  return {std::move(out), nullptr};
}

Result<std::string> ReadFile(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return {"", PathErr("open", path, errno)};
  auto r = ReadAll(fd, path);
  ::close(fd);
  return r;
}

}  // namespace base
