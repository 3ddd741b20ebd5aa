// State files of the stand-ins: JSON, changed under an exclusive flock and read under a shared
// one, so concurrent runs of a tool (and its tests) never see half a change.
#pragma once

#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "base/error.h"

namespace standin::common {

// An open file held under flock until destroyed.
class LockedFile {
 public:
  enum class Lock { kShared, kExclusive };
  // create: a missing file is created (mode 0644; its directory must exist). Else a missing file
  // fails with the path error of ENOENT. A file removed while the lock was awaited is opened
  // again, so a lock holder may remove the file it holds.
  static base::Result<std::unique_ptr<LockedFile>> Open(const std::string& path, Lock lock,
                                                        bool create);
  ~LockedFile();
  LockedFile(const LockedFile&) = delete;
  LockedFile& operator=(const LockedFile&) = delete;

  base::Result<std::string> ReadAll();
  // Replaces the whole content.
  base::Error Replace(std::string_view text);
  // Replaces the whole content by writing over it from the start and then cutting what is left:
  // a writer killed midway leaves the new text followed by the old one's tail, never a file cut
  // short.
  base::Error Overwrite(std::string_view text);
  base::Error Append(std::string_view text);
  int fd() const { return fd_; }
  const std::string& path() const { return path_; }

 private:
  LockedFile(int fd, std::string path) : fd_(fd), path_(std::move(path)) {}
  int fd_;
  std::string path_;
};

// The file's JSON under a shared lock; a missing or empty file reads as null.
base::Result<nlohmann::json> ReadJsonFile(const std::string& path);
// Reads the file's JSON (null when missing or empty), lets `change` edit it and writes it back,
// all under one exclusive lock. A change that fails writes nothing.
base::Error UpdateJsonFile(const std::string& path,
                           const std::function<base::Error(nlohmann::json&)>& change);
// Appends one line (a line end is added) in one write to a file opened for appending, creating
// the file: lines of concurrent writers never mix, and none waits for another.
base::Error AppendLine(const std::string& path, std::string_view line);

}  // namespace standin::common
