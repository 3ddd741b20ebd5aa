/*
 * Exercises rotation on real files in a temporary directory: naming, size limits, compression,
 * pruning, leftovers from an earlier run, a removed log file and concurrent writers. Most tests
 * open a small-limit file with a scripted clock, write lines, then call WaitIdle before they look
 * at the directory, because compression and pruning happen on another thread. Contents are read
 * back from disk, so a lost or misplaced line shows.
 */
#include "base/rotating_file.h"

#include <gtest/gtest.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "base/test_files.h"

namespace base {
namespace {

namespace fs = std::filesystem;

// What zcat makes of a file, or "<zcat failed>".
std::string Zcat(const std::string& path) {
  // The shell runs this command, so path must not contain a single quote. The exit status from
  // pclose is what tells a damaged archive from a good one.
  FILE* p = ::popen(("zcat '" + path + "' 2>/dev/null").c_str(), "r");
  if (p == nullptr) return "<zcat failed>";
  std::string out;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  return ::pclose(p) == 0 ? out : "<zcat failed>";
}

// A clock that moves one second each time it is read, from 2019-06-01T10:20:30Z.
struct SteppingClock {
  // Shared, so that copies of the returned function advance one counter; atomic, so that they may
  // be called from several threads.
  std::shared_ptr<std::atomic<int64_t>> sec = std::make_shared<std::atomic<int64_t>>(1559384430);
  std::function<Time()> Fn() const {
    // The offset of one hour is there to catch names built from local time: they would read
    // 11-20-30 instead of 10-20-30.
    return [s = sec] { return Time::Unix(s->fetch_add(1), 0).WithOffset(3600); };
  }
};

class RotatingFileTest : public ::testing::Test {
 protected:
  // The "logs" directory is not created here, so tests that do not make it themselves also check
  // that Open does.
  std::string Path(const std::string& name = "orvane-target-monitor.log") const {
    return (dir_ / "logs" / name).string();
  }

  TempDir tmp_{"rotating"};
  // Initialised from tmp_, so it must be declared after it.
  const fs::path dir_ = tmp_.dir();
};

TEST(RotatingFileNameTest, BackupNames) {
  // 7,999,999 ns is just short of 8 ms and must be cut to 007, not rounded up. The offset makes
  // the local hour 05, while the names must show 10.
  const Time t = Time::Unix(1559384430, 7'999'999).WithOffset(-5 * 3600);
  struct Case {
    std::string path, backup;
  };
  const Case cases[] = {
      {"/var/log/orvane/orvane-target-monitor.log",
       "/var/log/orvane/orvane-target-monitor-2019-06-01T10-20-30.007.log"},
      {"/var/log/orvane/plain", "/var/log/orvane/plain-2019-06-01T10-20-30.007"},
      {"/d/a.b.log", "/d/a.b-2019-06-01T10-20-30.007.log"},
      {"rel.log", "rel-2019-06-01T10-20-30.007.log"},
  };
  for (const Case& c : cases) EXPECT_EQ(RotatingFile::BackupName(c.path, t), c.backup);
}

TEST_F(RotatingFileTest, RotatesKeepsTenGzippedBackupsAndLosesNothingElse) {
  SteppingClock clock;
  auto [f, err] = RotatingFile::Open({Path(), 100, 10, true, clock.Fn()});
  ASSERT_EQ(err, nullptr) << ErrText(err);
  // 30-byte lines, three to a file: 45 lines make 15 rotations.
  std::vector<std::string> lines;
  // A fourth line would pass the 100-byte limit, so each file takes three. The 45 lines fill 15
  // files: 14 are moved aside and the last stays live, which leaves four backups to prune.
  for (int i = 0; i < 45; ++i) {
    char line[31];
    snprintf(line, sizeof line, "line %03d xxxxxxxxxxxxxxxxxxx\n", i);
    lines.emplace_back(line);
    ASSERT_EQ(f->Write(lines.back()), nullptr);
  }
  // Until the worker is idle, a backup may still be uncompressed or due for removal.
  f->WaitIdle();
  const std::vector<std::string> backups = f->Backups();
  ASSERT_EQ(backups.size(), 10u);
  for (size_t i = 0; i < backups.size(); ++i) {
    SCOPED_TRACE(backups[i]);
    EXPECT_TRUE(backups[i].ends_with(".log.gz"));
    // The newest ten, oldest first, each holding three whole lines.
    const size_t first = 3 * (i + 4);
    EXPECT_EQ(Zcat(backups[i]), lines[first] + lines[first + 1] + lines[first + 2]);
  }
  // Rotation times come from the clock, in UTC.
  EXPECT_EQ(fs::path(backups.front()).filename(),
            "orvane-target-monitor-2019-06-01T10-20-34.000.log.gz");
  EXPECT_EQ(ReadText(Path()), lines[42] + lines[43] + lines[44]);
  // Nothing but the live file and the backups is left (no temporaries).
  EXPECT_EQ(std::distance(fs::directory_iterator(dir_ / "logs"), fs::directory_iterator()), 11);
}

TEST_F(RotatingFileTest, RotationsInOneMillisecondDoNotOverwrite) {
  // A clock that stands still, so every rotation asks for the same name.
  const auto same = [] { return Time::Unix(1559384430, 0); };
  auto [f, err] = RotatingFile::Open({Path(), 10, 10, false, same});
  ASSERT_EQ(err, nullptr);
  // Each line is 9 bytes against a limit of 10, so every line after the first rotates: three
  // backups, stamped .000, .001 and .002.
  for (const char* line : {"aaaaaaaa\n", "bbbbbbbb\n", "cccccccc\n", "dddddddd\n"}) {
    ASSERT_EQ(f->Write(line), nullptr);
  }
  f->WaitIdle();
  const auto backups = f->Backups();
  ASSERT_EQ(backups.size(), 3u);
  EXPECT_EQ(ReadText(backups[0]), "aaaaaaaa\n");
  EXPECT_EQ(ReadText(backups[1]), "bbbbbbbb\n");
  EXPECT_EQ(ReadText(backups[2]), "cccccccc\n");
  EXPECT_EQ(fs::path(backups[2]).filename(), "orvane-target-monitor-2019-06-01T10-20-30.002.log");
  EXPECT_EQ(ReadText(Path()), "dddddddd\n");
}

TEST_F(RotatingFileTest, AppendsToAnExistingFileAndCountsItsSize) {
  fs::create_directories(dir_ / "logs");
  // 91 bytes with the newline, written before Open, so the limit is met only if the existing size
  // is counted.
  std::ofstream(Path()) << std::string(90, 'o') << "\n";
  SteppingClock clock;
  auto [f, err] = RotatingFile::Open({Path(), 100, 10, false, clock.Fn()});
  ASSERT_EQ(err, nullptr);
  ASSERT_EQ(f->Write("short\n"), nullptr);  // 97 bytes
  ASSERT_EQ(f->Write("ab\n"), nullptr);     // exactly the limit: still fits
  EXPECT_TRUE(f->Backups().empty());
  // 100 bytes plus these 18 is over the limit, so the file is moved aside before the line is
  // written.
  ASSERT_EQ(f->Write("this one does not\n"), nullptr);
  f->WaitIdle();
  const auto backups = f->Backups();
  ASSERT_EQ(backups.size(), 1u);
  EXPECT_EQ(ReadText(backups[0]), std::string(90, 'o') + "\nshort\nab\n");
  EXPECT_EQ(ReadText(Path()), "this one does not\n");
}

// Someone removed the log file (or moved it away) under the running program: the next
// rotation starts a new file where it was, instead of failing on every line from then on and
// writing into a file nobody can open.
TEST_F(RotatingFileTest, RemovedFileIsStartedAnewAtTheNextRotation) {
  SteppingClock clock;
  auto [f, err] = RotatingFile::Open({Path(), 16, 10, false, clock.Fn()});
  ASSERT_EQ(err, nullptr);
  ASSERT_EQ(f->Write("a\n"), nullptr);
  ASSERT_EQ(::unlink(Path().c_str()), 0);
  ASSERT_EQ(f->Write("b\n"), nullptr);  // still the removed file
  // 4 bytes counted so far plus 15 is over 16, so this line rotates. The rename finds no file, and
  // a new one is opened without queueing a backup.
  ASSERT_EQ(f->Write("past the limit\n"), nullptr);
  f->WaitIdle();
  EXPECT_EQ(ReadText(Path()), "past the limit\n");
  // The first two lines went with the removed file, so there is nothing to keep as a backup.
  EXPECT_TRUE(f->Backups().empty());
}

TEST_F(RotatingFileTest, OversizedLineGetsAFileOfItsOwn) {
  SteppingClock clock;
  auto [f, err] = RotatingFile::Open({Path(), 16, 10, false, clock.Fn()});
  ASSERT_EQ(err, nullptr);
  const std::string big(40, 'x');
  ASSERT_EQ(f->Write("small\n"), nullptr);
  // 6 + 41 bytes is over 16, so "small" is moved aside and the long line goes whole into the empty
  // file. The next line then finds 41 bytes there and rotates again.
  ASSERT_EQ(f->Write(big + "\n"), nullptr);
  ASSERT_EQ(f->Write("after\n"), nullptr);
  f->WaitIdle();
  const auto backups = f->Backups();
  ASSERT_EQ(backups.size(), 2u);
  EXPECT_EQ(ReadText(backups[0]), "small\n");
  EXPECT_EQ(ReadText(backups[1]), big + "\n");
  EXPECT_EQ(ReadText(Path()), "after\n");
}

TEST_F(RotatingFileTest, LeftoverBackupsAreCompressedAndPrunedAtOpen) {
  fs::create_directories(dir_ / "logs");
  // An uncompressed backup, as a process that ended before compressing would leave it.
  const std::string left = (dir_ / "logs" / "app-2019-06-01T10-20-30.000.log").string();
  std::ofstream(left) << "from before\n";
  for (int i = 0; i < 3; ++i) {
    const std::string old =
        (dir_ / "logs" / ("app-2018-01-01T00-00-0" + std::to_string(i) + ".000.log.gz")).string();
    // Not real gzip data, which does no harm: names ending in ".gz" are not queued for
    // compression.
    std::ofstream(old) << "old";
  }
  std::ofstream(dir_ / "logs" / "app-notatime.log") << "unrelated";
  std::ofstream(dir_ / "logs" / "other-2018-01-01T00-00-00.000.log") << "unrelated";
  // The programs share one log directory and one name may start another's.
  std::ofstream(dir_ / "logs" / "app-monitor-2017-01-01T00-00-00.000.log.gz") << "unrelated";
  SteppingClock clock;
  // No line is written, so the work seen below comes from Open alone. Four stamps match "app" and
  // the limit is 2, so the two oldest of 2018 are removed.
  auto [f, err] = RotatingFile::Open({Path("app.log"), 100, 2, true, clock.Fn()});
  ASSERT_EQ(err, nullptr);
  f->WaitIdle();
  const auto backups = f->Backups();
  ASSERT_EQ(backups.size(), 2u);
  EXPECT_EQ(fs::path(backups[0]).filename(), "app-2018-01-01T00-00-02.000.log.gz");
  EXPECT_EQ(backups[1], left + ".gz");
  EXPECT_EQ(Zcat(backups[1]), "from before\n");
  EXPECT_FALSE(fs::exists(left));
  EXPECT_TRUE(fs::exists(dir_ / "logs" / "app-notatime.log"));
  EXPECT_TRUE(fs::exists(dir_ / "logs" / "other-2018-01-01T00-00-00.000.log"));
  EXPECT_TRUE(fs::exists(dir_ / "logs" / "app-monitor-2017-01-01T00-00-00.000.log.gz"));
}

TEST_F(RotatingFileTest, OpenFailsWhereNoFileCanBe) {
  fs::create_directories(dir_);
  std::ofstream(dir_ / "file") << "x";
  // "file" is a regular file, so no directory can be made beneath it and Open fails before a
  // worker is started.
  auto [f, err] = RotatingFile::Open({(dir_ / "file" / "sub" / "a.log").string()});
  EXPECT_EQ(f, nullptr);
  EXPECT_NE(err, nullptr);
  auto [g, err2] = RotatingFile::Open({""});
  EXPECT_NE(err2, nullptr);
}

TEST_F(RotatingFileTest, ConcurrentWritersLoseNoLineAcrossRotations) {
  SteppingClock clock;
  // The high backup limit keeps pruning out of the way, so each line written must still be on disk
  // at the end.
  auto [f, err] = RotatingFile::Open({Path(), 4096, 1000, false, clock.Fn()});
  ASSERT_EQ(err, nullptr);
  constexpr int kThreads = 6, kLines = 300;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kLines; ++i) {
        ASSERT_EQ(f->Write("t" + std::to_string(t) + " line " + std::to_string(i) + "\n"), nullptr);
      }
    });
  }
  for (auto& th : threads) th.join();
  f->WaitIdle();
  std::vector<std::string> files = f->Backups();
  files.push_back(Path());
  // The lines come to 20940 bytes, which at 4096 a file needs at least six files, so rotations do
  // happen while the threads write.
  ASSERT_GT(files.size(), 2u);
  // A multiset keeps duplicates, so a line written twice shows as well as one lost or torn.
  std::multiset<std::string> seen;
  for (const auto& file : files) {
    const std::string data = ReadText(file);
    EXPECT_LE(data.size(), 4096u) << file;
    std::istringstream in(data);
    for (std::string line; std::getline(in, line);) seen.insert(line);
  }
  EXPECT_EQ(seen.size(), size_t{kThreads * kLines});
  for (int t = 0; t < kThreads; ++t) {
    for (int i = 0; i < kLines; ++i) {
      EXPECT_EQ(seen.count("t" + std::to_string(t) + " line " + std::to_string(i)), 1u);
    }
  }
}

TEST_F(RotatingFileTest, LoggerWritesThroughIt) {
  SteppingClock clock;
  auto [f, err] = RotatingFile::Open({Path(), 1 << 20, 10, true, clock.Fn()});
  ASSERT_EQ(err, nullptr);
  Logger log(LoggerOptions{Level::kInfo, f, [] { return Time::Unix(1559384430, 0); }});
  log.Infof("to the file");
  // Read back with no flush or wait: Write has already handed the line to the kernel.
  EXPECT_EQ(ReadText(Path()), "time=\"2019-06-01T10:20:30Z\" level=info msg=\"to the file\"\n");
  struct stat st;
  ASSERT_EQ(::stat(Path().c_str(), &st), 0);
  // Masks the permission bits for others; the file is created with 0640, which has none of them.
  EXPECT_EQ(st.st_mode & 0007, 0u) << "log file readable by anyone";
}

}  // namespace
}  // namespace base
