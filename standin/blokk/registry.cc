/*
 * Keeps small records as symbolic links whose target text is the data, so reading one is a single
 * readlinkat and replacing one is a single rename. Device and directory paths become file names
 * through a shared escaping step, and callers pass the resulting device key to the functions that
 * read, write or remove a record. Single reads and the full listing both end in the ReadRecord
 * that takes a dirfd, which hands the link text to ParseRecord. A missing link yields an empty
 * result there, while a text that does not parse is an error.
 */
#include "standin/blokk/registry.h"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdint>

#include "base/sprintf.h"
#include "standin/common/paths.h"

namespace standin::blokk {

namespace {

// A name for a path within one directory of the registry.
std::string Escape(std::string_view path) {
  std::string out;
  for (char c : path) {
    // The percent sign is escaped too, so two different paths never share a name: "a/b" gives
    // "a%2Fb", while a literal "a%2Fb" gives "a%252Fb".
    if (c == '%') {
      out += "%25";
    } else if (c == '/') {
      out += "%2F";
    } else {
      out += c;
    }
  }
  return out;
}

base::Error Malformed(const std::string& shown) {
  return base::Errorf("registry record %s is malformed", shown);
}

}  // namespace

std::string DevicesDir(const std::string& state_dir) { return state_dir + "/devices"; }

std::string DeviceKey(const std::string& dev) {
  return Escape(dev.rfind("/dev/", 0) == 0 ? std::string_view(dev).substr(5) : dev);
}

std::string ImagesDir(const std::string& state_dir) { return state_dir + "/images"; }

std::string DirectoryKey(const std::string& dir) {
  std::string key = Escape(dir);
  // The limit applies to the escaped form, where each slash takes three bytes: a path of 150 bytes
  // with 30 slashes and no percent sign grows to 210 and is hashed.
  if (key.size() <= 200) return key;
  uint64_t h = 14695981039346656037ull;  // FNV-1a
  for (unsigned char c : dir) {
    h ^= c;
    h *= 1099511628211ull;
  }
  return base::Sprintf("#%016x", h);
}

std::optional<Record> ParseRecord(std::string_view text) {
  Record r;
  for (std::string* field : {&r.dev, &r.image, &r.descriptor}) {
    const size_t blank = text.find(' ');
    *field = std::string(text.substr(0, blank));
    // Two blanks in a row leave an empty field between them, which is refused here, as is a text
    // that runs out before the third field.
    if (field->empty()) return std::nullopt;
    text = blank == std::string_view::npos ? std::string_view() : text.substr(blank + 1);
  }
  if (!text.empty()) return std::nullopt;
  return r;
}

base::Result<std::optional<Record>> ReadRecord(int dirfd, const char* name,
                                               const std::string& shown) {
  char buf[3 * PATH_MAX];
  // readlinkat adds no terminating zero, so the length of the text must come from n.
  const ssize_t n = ::readlinkat(dirfd, name, buf, sizeof buf);
  if (n < 0) {
    if (errno == ENOENT) return {std::nullopt, nullptr};
    return {std::nullopt, base::PathErr("read", shown, errno)};
  }
  // A text that fills the buffer may have been cut.
  if (static_cast<size_t>(n) == sizeof buf) return {std::nullopt, Malformed(shown)};
  auto r = ParseRecord(std::string_view(buf, static_cast<size_t>(n)));
  if (!r) return {std::nullopt, Malformed(shown)};
  return {std::move(r), nullptr};
}

base::Result<std::optional<Record>> ReadRecord(const std::string& state_dir,
                                               const std::string& key) {
  const std::string path = DevicesDir(state_dir) + "/" + key;
  return ReadRecord(AT_FDCWD, path.c_str(), path);
}

base::Result<std::vector<Record>> ReadRecords(const std::string& state_dir) {
  const std::string dir = DevicesDir(state_dir);
  base::Result<std::vector<Record>> out;
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) {
    if (errno != ENOENT) out.err = base::PathErr("open", dir, errno);  // ENOENT: none ever made
    return out;
  }
  while (const dirent* e = ::readdir(d)) {
    if (e->d_name[0] == '.') continue;  // also a record being written
    auto [r, err] = ReadRecord(::dirfd(d), e->d_name, dir + "/" + e->d_name);
    if (err && !out.err) out.err = err;
    if (r) out.value.push_back(std::move(*r));  // none: removed meanwhile
  }
  ::closedir(d);
  // readdir promises no order. The comparison is by text, so "/dev/loop10" comes before
  // "/dev/loop2".
  std::sort(out.value.begin(), out.value.end(),
            [](const Record& a, const Record& b) { return a.dev < b.dev; });
  return out;
}

base::Error WriteRecord(const std::string& state_dir, const std::string& key, const Record& r) {
  const std::string dir = DevicesDir(state_dir);
  if (auto err = standin::common::MakeDirs(dir)) return err;
  const std::string path = dir + "/" + key;
  // The leading dot makes ReadRecords pass over the unfinished link, and the pid keeps writers
  // with different pids from using the same temporary name.
  const std::string tmp = base::Sprintf("%s/.%s.%d", dir, key, ::getpid());
  const std::string text = r.dev + " " + r.image + " " + r.descriptor;
  ::unlink(tmp.c_str());  // left by a run killed midway with our pid
  if (::symlink(text.c_str(), tmp.c_str()) != 0) return base::PathErr("create", tmp, errno);
  if (::rename(tmp.c_str(), path.c_str()) != 0) {
    // Saved first, since the unlink below may change errno.
    const int err = errno;
    ::unlink(tmp.c_str());
    return base::PathErr("write", path, err);
  }
  return nullptr;
}

base::Error RemoveRecord(const std::string& state_dir, const std::string& key) {
  const std::string path = DevicesDir(state_dir) + "/" + key;
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) return base::PathErr("remove", path, errno);
  return nullptr;
}

}  // namespace standin::blokk
