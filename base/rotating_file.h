// A log file that is moved aside when it grows past a size limit.
//
// Backups are named after the rotation time in UTC, "<stem>-2019-06-01T10-20-30.000<ext>", and
// compressed to "<name>.gz" by a background thread; only the newest max_backups remain. A line is
// never split across files, and a line longer than the limit gets a file of its own.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/error.h"
#include "base/log.h"
#include "base/time.h"

namespace base {

struct RotatingFileOptions {
  std::string path;
  int64_t max_size = int64_t{50} << 20;
  int max_backups = 10;
  bool compress = true;
  std::function<Time()> now;  // null: Time::Now; names use its UTC fields
};

class RotatingFile : public LogWriter {
 public:
  // Opens path for appending, creating it and its directory when missing. Backups left
  // uncompressed by an earlier process are compressed now.
  static Result<std::shared_ptr<RotatingFile>> Open(RotatingFileOptions options);
  ~RotatingFile() override;

  Error Write(std::string_view data) override;
  Error Flush() override;

  // Waits until every queued compression and clean-up has finished.
  void WaitIdle();

  // The backup name for a rotation at t (no ".gz"), in the file's directory.
  static std::string BackupName(const std::string& path, const Time& t);
  // Backups of path that exist now, oldest first (compressed or not).
  std::vector<std::string> Backups() const;

 private:
  explicit RotatingFile(RotatingFileOptions options);
  Error OpenFile();
  Error RotateLocked();
  void Enqueue(std::string backup);
  void Worker();
  void Prune();

  RotatingFileOptions options_;
  std::string dir_, stem_, ext_;

  std::mutex mu_;  // guards fd_ and size_
  int fd_ = -1;
  int64_t size_ = 0;

  std::mutex work_mu_;
  std::condition_variable work_cv_;
  std::deque<std::string> queue_;  // uncompressed backups to compress ("" = prune only)
  bool busy_ = false;
  bool stopping_ = false;
  std::thread worker_;
};

}  // namespace base
