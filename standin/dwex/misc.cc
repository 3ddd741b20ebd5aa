// Host id, log lines, profiler flag, network addresses, error numbers and the test settings.
#include <arpa/inet.h>
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>

#include "standin/dwex/dwex_standin.h"
#include "standin/dwex/internal.h"

extern "C" {
// Highest level that still gets through: dwex_log drops a line whose low level byte is greater
// than this.
int __dwex_log_level = DWEX_LOG_INFO;
int __dwex_profiler_enabled = 1;
}

namespace standin::dwex {
namespace {

constexpr char kDefaultConfigRoot[] = "/etc/orvane/clusters";

// mu guards both strings. Readers take copies under it, so a test may change a setting while other
// threads use the library.
struct Settings {
  std::mutex mu;
  std::string config_root = kDefaultConfigRoot;
  std::string host_id_file;  // empty: the path the caller gives
};

// Built on first use and never destroyed, so threads still running at process exit can read the
// settings.
Settings& Set() {
  static Settings* s = new Settings();
  return *s;
}

std::atomic<dwex_log_handler_fn> g_handler{nullptr};

// Hands the text to the handler without a newline and with its length, or writes it to standard
// error when no handler is set. The handler pointer is loaded once, so a concurrent change cannot
// turn it null between the test and the call.
void Emit(unsigned level, const char* buf, unsigned size) {
  dwex_log_handler_fn fn = g_handler.load();
  if (fn != nullptr) {
    fn(level, buf, size);
    return;
  }
  // Text and newline are joined first so that the line goes out in one write.
  std::string line(buf, size);
  line += '\n';
  (void)!write(2, line.data(), line.size());
}

}  // namespace

std::string ConfigRoot() {
  std::lock_guard lock(Set().mu);
  return Set().config_root;
}

// The test setting wins over the caller's path. An empty result means no path at all, which
// dwex_load_host_id refuses with -EINVAL.
std::string HostIdFile(const char* given) {
  std::lock_guard lock(Set().mu);
  if (!Set().host_id_file.empty()) return Set().host_id_file;
  return given != nullptr ? given : "";
}

}  // namespace standin::dwex

extern "C" {

// Takes either sign, so ETIMEDOUT and -ETIMEDOUT give the same code; a number without a case
// becomes DWEX_ERR_UNKNOWN.
dwex_err_t dwex_errno_to_err(int err) {
  if (err < 0) err = -err;
  switch (err) {
    case 0:
      return 0;
    case ENOMEM:
      return DWEX_ERR_NOMEM;
    case ENOTCONN:
    case ECONNRESET:
    case ECONNREFUSED:
    case EPIPE:
    case ENETUNREACH:
    case EHOSTUNREACH:
      return DWEX_ERR_NET;
    case ECONNABORTED:
      return DWEX_ERR_NET_ABORT;
    case EINVAL:
      return DWEX_ERR_INVALID;
    case ETIMEDOUT:
      return DWEX_ERR_RESPONSE_TIMEOUT;
    case EAGAIN:
      return DWEX_ERR_TEMP_UNAVAIL;
    case EINTR:
      return DWEX_ERR_INTERRUPTED;
    case ENOENT:
      return DWEX_ERR_NOT_FOUND;
    case EEXIST:
      return DWEX_ERR_EXISTS;
    case EPERM:
    case EACCES:
      return DWEX_ERR_PERM;
    case ENOSPC:
      return DWEX_ERR_NOSPACE;
    case EIO:
      return DWEX_ERR_IO;
    case ENOTSUP:
      return DWEX_ERR_UNSUPPORTED;
    case ENOTDIR:
      return DWEX_ERR_NOT_DIR;
    case EISDIR:
      return DWEX_ERR_IS_DIR;
    case EROFS:
      return DWEX_ERR_READONLY;
    default:
      return DWEX_ERR_UNKNOWN;
  }
}

// Accepts exactly 16 lowercase hex digits with at most one newline after them. Returns 0 or a
// negative errno, and writes *id only on success.
int dwex_load_host_id(uint64_t* id, const char* path) {
  std::string file = standin::dwex::HostIdFile(path);
  if (file.empty() || id == nullptr) return -EINVAL;
  int fd = open(file.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return -errno;
  // Larger than the 17 bytes a valid file can have, so extra content shows up in n: 16 digits
  // followed by "\r\n" read as 18 and are refused.
  char buf[32];
  ssize_t n = read(fd, buf, sizeof buf);
  // close may overwrite errno, so the value left by read is kept first.
  int saved = errno;
  close(fd);
  if (n < 0) return -saved;
  if (n == 17 && buf[16] == '\n') n = 16;
  if (n != 16) return -EINVAL;
  uint64_t v = 0;
  for (int i = 0; i < 16; i++) {
    char c = buf[i];
    int d;
    if (c >= '0' && c <= '9') {
      d = c - '0';
    } else if (c >= 'a' && c <= 'f') {
      d = c - 'a' + 10;
    } else {
      return -EINVAL;
    }
    // Each digit adds four bits, so 16 digits fill the 64 bits exactly; "1f" goes from 1 to 1 * 16
    // + 15 = 31.
    v = v << 4 | static_cast<uint64_t>(d);
  }
  *id = v;
  return 0;
}

void dwex_set_log_handler(dwex_log_handler_fn fn) { standin::dwex::g_handler.store(fn); }

void dwex_log(unsigned level, const char* fmt, ...) {
  // Only the low byte is compared; the handler still receives the level with its higher bits.
  if (static_cast<int>(level & 0xFF) > __atomic_load_n(&__dwex_log_level, __ATOMIC_RELAXED)) {
    return;
  }
  char text[1024];
  va_list ap;
  va_start(ap, fmt);
  int n = vsnprintf(text, sizeof text, fmt, ap);
  va_end(ap);
  if (n < 0) return;
  // vsnprintf returns the length the full text would have had: 1500 is cut to the 1023 characters
  // that are in the buffer.
  if (n >= static_cast<int>(sizeof text)) n = sizeof text - 1;
  standin::dwex::Emit(level, text, static_cast<unsigned>(n));
}

// Reads "<count>x<size>" with an optional K, M or G: "10x5M" gives count 10 and size 5 * 1048576 =
// 5242880. Returns -1 for anything else and then leaves both outputs untouched.
int parse_logrotate_diskspace(const char* spec, unsigned* count, unsigned long long* size) {
  if (spec == nullptr) return -1;
  char* end = nullptr;
  // strtoul sets errno on overflow but never clears it, so an old value would look like a failure.
  errno = 0;
  unsigned long c = std::strtoul(spec, &end, 10);
  if (errno != 0 || end == spec || *end != 'x') return -1;
  const char* s = end + 1;
  // strtoull would skip blanks and take a sign, so "10x-5" has to be stopped here.
  if (*s < '0' || *s > '9') return -1;
  unsigned long long v = std::strtoull(s, &end, 10);
  if (errno != 0) return -1;
  unsigned long long mult = 1;
  switch (*end) {
    case '\0':
      break;
    case 'K':
      mult = 1ull << 10;
      end++;
      break;
    case 'M':
      mult = 1ull << 20;
      end++;
      break;
    case 'G':
      mult = 1ull << 30;
      end++;
      break;
    default:
      return -1;
  }
  // The division tests for overflow before the multiplication happens; with G the largest size
  // accepted is 17179869183.
  if (*end != '\0' || c > 0xFFFFFFFFul || (v != 0 && v > ~0ull / mult)) return -1;
  *count = static_cast<unsigned>(c);
  *size = v * mult;
  return 0;
}

static unsigned long long g_rotate_size = 0;
static unsigned g_rotate_files = 0;
void dwex_set_logrotate_size(unsigned long long size) { g_rotate_size = size; }
void dwex_set_logrotate_filenum(unsigned count) { g_rotate_files = count; }

// Returns 0 or a positive-style DWEX_ERR code, unlike dwex_format_netaddr, which returns a length
// or a negative errno. The port goes into bytes 0 and 1 in network order (8080 as 1f 90) and the
// IPv4 address into bytes 2 to 5.
int dwex_parse_netaddr(const char* text, DWEX_NET_ADDR_T* addr) {
  if (text == nullptr || addr == nullptr) return DWEX_ERR_INV_PARAMS;
  const char* colon = std::strrchr(text, ':');
  if (colon == nullptr || colon == text) return DWEX_ERR_INV_PARAMS;
  std::string host(text, colon - text);
  const char* p = colon + 1;
  // At most five digits keeps the sum at 99999 or less, so it cannot wrap before the range check.
  if (*p == '\0' || std::strlen(p) > 5) return DWEX_ERR_INV_PARAMS;
  unsigned port = 0;
  for (; *p != '\0'; p++) {
    if (*p < '0' || *p > '9') return DWEX_ERR_INV_PARAMS;
    port = port * 10 + static_cast<unsigned>(*p - '0');
  }
  if (port > 65535) return DWEX_ERR_INV_PARAMS;
  in_addr ip{};
  if (inet_pton(AF_INET, host.c_str(), &ip) != 1) return DWEX_ERR_INV_PARAMS;
  // Clears the bytes IPv4 does not use, so equal texts give equal structures.
  std::memset(addr, 0, sizeof *addr);
  addr->type = DWEX_NET_ADDR_IPV4;
  uint16_t nport = htons(static_cast<uint16_t>(port));
  std::memcpy(addr->addr, &nport, 2);
  std::memcpy(addr->addr + 2, &ip, 4);
  return 0;
}

int dwex_format_netaddr(char* buf, size_t size, const DWEX_NET_ADDR_T* addr) {
  if (buf == nullptr || addr == nullptr || addr->type != DWEX_NET_ADDR_IPV4) return -EINVAL;
  uint16_t nport;
  in_addr ip;
  std::memcpy(&nport, addr->addr, 2);
  std::memcpy(&ip, addr->addr + 2, 4);
  char host[INET_ADDRSTRLEN];
  if (inet_ntop(AF_INET, &ip, host, sizeof host) == nullptr) return -EINVAL;
  int n = std::snprintf(buf, size, "%s:%u", host, static_cast<unsigned>(ntohs(nport)));
  // n excludes the terminator, so n equal to size is already a cut text. The longest result has 21
  // characters, and 22 bytes are enough for it.
  if (n < 0 || static_cast<size_t>(n) >= size) return -ENOSPC;
  return n;
}

// Null brings back the default root.
void dwex_standin_set_config_root(const char* dir) {
  auto& s = standin::dwex::Set();
  std::lock_guard lock(s.mu);
  s.config_root = dir != nullptr ? dir : standin::dwex::kDefaultConfigRoot;
}

void dwex_standin_set_host_id_file(const char* path) {
  auto& s = standin::dwex::Set();
  std::lock_guard lock(s.mu);
  s.host_id_file = path != nullptr ? path : "";
}

// Skips the level check of dwex_log, so a test can reach the handler with any level.
void dwex_standin_emit_log(unsigned level, const char* buf, unsigned size) {
  standin::dwex::Emit(level, buf, size);
}

}  // extern "C"
