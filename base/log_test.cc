/*
 * Checks the log line format, level filtering, entry fields, the panic and fatal paths, and that
 * lines stay whole under concurrent writers. Format tests call FormatLogLine directly. Most logger
 * tests send lines through a Logger into an in-memory writer and compare the full text, which
 * works because the clock is a fixed function. Fatal ends the process, so those cases run as death
 * tests and match the child's standard error. The last test bypasses the logger and writes through
 * FdWriter to a real pipe.
 */
#include "base/log.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/process.h"

namespace base {
namespace {

// Keeps each Write as an element of its own, so a test can check how many writes carried the text
// as well as the bytes. The lock is needed because ConcurrentLinesStayWhole writes from several
// threads.
class CaptureWriter : public LogWriter {
 public:
  Error Write(std::string_view data) override {
    std::lock_guard lock(mu_);
    // Copied and stored before fail_ is looked at: the view need not outlive the call, and a
    // failing writer still records what it was given.
    writes_.emplace_back(data);
    return fail_ ? NewError("disk full") : nullptr;
  }
  // Returns a copy made under the lock, so the caller can walk it without holding mu_.
  std::vector<std::string> Writes() {
    std::lock_guard lock(mu_);
    return writes_;
  }
  std::string All() {
    std::string out;
    for (const auto& w : Writes()) out += w;
    return out;
  }
  bool fail_ = false;

 private:
  std::mutex mu_;
  std::vector<std::string> writes_;
};

// 1559384430 s is 10:20:30 UTC on 2019-06-01; the offset of 7200 s shows it as 12:20:30 with
// "+02:00", and the 500,000,000 ns print as ".5".
Time FixedTime() { return Time::Unix(1559384430, 500'000'000).WithOffset(7200); }

struct LoggerFixture : ::testing::Test {
  // Must stay declared before log: members are initialized in declaration order, and log's options
  // take this pointer.
  std::shared_ptr<CaptureWriter> out = std::make_shared<CaptureWriter>();
  Logger log{LoggerOptions{Level::kDebug, out, &FixedTime}};
};

TEST(LogFormatTest, QuotingRule) {
  struct Case {
    std::string value;
    std::string shown;
  };
  // The NUL case passes its length, 5, because conversion from a plain literal would stop at the
  // NUL. Valid UTF-8 is quoted but kept as it is, while the lone 0xff byte is escaped. An empty
  // value stays bare.
  const Case cases[] = {
      {"plain", "plain"},
      {"AZaz09-._/@^+", "AZaz09-._/@^+"},
      {"", ""},
      {"two words", "\"two words\""},
      {"a=b", "\"a=b\""},
      {"10:20", "\"10:20\""},
      {"say \"hi\"", "\"say \\\"hi\\\"\""},
      {"line\nbreak", "\"line\\nbreak\""},
      {"tab\there", "\"tab\\there\""},
      {"back\\slash", "\"back\\\\slash\""},
      {"caf\xc3\xa9", "\"caf\xc3\xa9\""},
      {std::string("nul\0x", 5), "\"nul\\x00x\""},
      {"bad\xff", "\"bad\\xff\""},
  };
  for (const Case& c : cases) {
    const std::string line = FormatLogLine(FixedTime(), Level::kInfo, "m", {{"k", c.value}});
    EXPECT_EQ(line, "time=\"2019-06-01T12:20:30.5+02:00\" level=info msg=m k=" + c.shown + "\n")
        << c.value;
  }
}

TEST(LogFormatTest, LineLayout) {
  struct Case {
    const char* name;
    Level level;
    std::string msg;
    LogFields fields;
    std::string line;
  };
  const std::string t = "time=\"2019-06-01T12:20:30.5+02:00\" ";
  // Fields that reuse time, level or msg get the prefix "fields." and are sorted under that new
  // name, so "b" comes before "fields.level".
  const Case cases[] = {
      {"plain message", Level::kInfo, "hello", {}, t + "level=info msg=hello\n"},
      {"fields sorted by name",
       Level::kWarning,
       "Failed to PUT",
       {{"zeta", "1"}, {"alpha", "x y"}, {"component", "orvane"}},
       t + "level=warning msg=\"Failed to PUT\" alpha=\"x y\" component=orvane zeta=1\n"},
      {"empty message has no msg field", Level::kError, "", {{"a", "b"}}, t + "level=error a=b\n"},
      {"own names cannot be faked",
       Level::kDebug,
       "real",
       {{"msg", "fake"}, {"level", "panic"}, {"time", "x"}, {"b", "1"}},
       t + "level=debug msg=real b=1 fields.level=panic fields.msg=fake fields.time=x\n"},
      {"level names", Level::kPanic, "p", {}, t + "level=panic msg=p\n"},
      {"fatal", Level::kFatal, "f", {}, t + "level=fatal msg=f\n"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(FormatLogLine(FixedTime(), c.level, c.msg, c.fields), c.line) << c.name;
  }
  // A whole second in UTC prints no fraction, and "Z" in place of an offset.
  EXPECT_EQ(FormatLogLine(Time::Unix(1559384430, 0), Level::kInfo, "x", {}),
            "time=\"2019-06-01T10:20:30Z\" level=info msg=x\n");
}

TEST_F(LoggerFixture, LevelFiltering) {
  const Level all[] = {Level::kPanic,   Level::kFatal, Level::kError,
                       Level::kWarning, Level::kInfo,  Level::kDebug};
  // Tries all 36 pairs of set level and line level. Lower values are more severe: with kPanic set,
  // kFatal is still enabled but kError is not.
  for (Level set : all) {
    log.SetLevel(set);
    EXPECT_EQ(log.GetLevel(), set);
    for (Level l : all) {
      // Panic and fatal lines are written whatever the level.
      const bool want = l <= Level::kFatal || l <= set;
      EXPECT_EQ(log.Enabled(l), want) << LevelName(set) << " " << LevelName(l);
    }
  }
  log.SetLevel(Level::kWarning);
  log.Debugf("d %d", 1);
  log.Infof("i %d", 2);
  log.Warningf("w %d", 3);
  log.Errorf("e %d", 4);
  // The filter holds for entries made from the logger too: at kWarning this one is dropped and the
  // next is kept.
  log.WithField("component", "orvane").Infof("dropped");
  log.WithField("component", "orvane").Errorf("kept");
  EXPECT_EQ(out->All(),
            "time=\"2019-06-01T12:20:30.5+02:00\" level=warning msg=\"w 3\"\n"
            "time=\"2019-06-01T12:20:30.5+02:00\" level=error msg=\"e 4\"\n"
            "time=\"2019-06-01T12:20:30.5+02:00\" level=error msg=kept component=orvane\n");
}

TEST_F(LoggerFixture, EntriesCarryTheirFields) {
  // Each With call yields a further entry and leaves its source alone: the error added for the
  // first line must not show up in the second, which starts from component again.
  const Entry component = log.WithField("component", "ha").WithField("instance_id", 3);
  component.WithError(NewError("no quorum")).Infof("lost %s", "master");
  component.WithFields({{"node", "00ff"}}).Debugf("up");
  log.Infof("bare");  // the logger itself gains no fields
  const auto w = out->Writes();
  ASSERT_EQ(w.size(), 3u);
  EXPECT_EQ(w[0],
            "time=\"2019-06-01T12:20:30.5+02:00\" level=info msg=\"lost master\" component=ha "
            "error=\"no quorum\" instance_id=3\n");
  EXPECT_EQ(w[1],
            "time=\"2019-06-01T12:20:30.5+02:00\" level=debug msg=up component=ha instance_id=3 "
            "node=00ff\n");
  EXPECT_EQ(w[2], "time=\"2019-06-01T12:20:30.5+02:00\" level=info msg=bare\n");
}

TEST_F(LoggerFixture, OutputAndClockCanBeChanged) {
  auto other = std::make_shared<CaptureWriter>();
  log.SetOutput(other);
  // A clock at the epoch cannot be confused with FixedTime, so the expected line proves that the
  // new clock was used.
  log.SetNow([] { return Time::Unix(0, 0); });
  log.Infof("moved");
  EXPECT_TRUE(out->Writes().empty());
  EXPECT_EQ(other->All(), "time=\"1970-01-01T00:00:00Z\" level=info msg=moved\n");
}

TEST_F(LoggerFixture, FailedWriteIsNotedOnStandardError) {
  // Set before anything is logged, and standard error is captured before Errorf, since the notice
  // is written there during the call.
  out->fail_ = true;
  ::testing::internal::CaptureStderr();
  log.Errorf("lost line");
  const std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(err, "Failed to write to log, disk full\n");
}

TEST_F(LoggerFixture, PanicAbortsTheTaskAfterWriting) {
  // The level is below what a debug or info line needs, yet the panic line is expected, as it
  // ignores the level.
  log.SetLevel(Level::kError);
  try {
    log.WithField("k", "v").Panicf("BUG: %s", "broken");
    // Reached only if Panicf comes back normally; it has to throw BugPanic, whose text is the
    // formatted message without the fields.
    FAIL() << "Panicf returned";
  } catch (const BugPanic& e) {
    EXPECT_EQ(std::string(e.what()), "BUG: broken");
  }
  EXPECT_EQ(out->All(),
            "time=\"2019-06-01T12:20:30.5+02:00\" level=panic msg=\"BUG: broken\" k=v\n");
}

TEST(LoggerDeathTest, FatalEndsTheProcessWithOne) {
  // The block runs in a child process, so its exit leaves the test run alive. With a null writer
  // the line goes to standard error, where the pattern may match any part of it, so the time is
  // left out.
  EXPECT_EXIT(
      {
        Logger log(LoggerOptions{Level::kError, nullptr, &FixedTime});
        log.Fatalf("Failed to start: %v", NewError("no port"));
      },
      ::testing::ExitedWithCode(1), "level=fatal msg=\"Failed to start: no port\"");
  // Fatal lines get through even at kPanic, the strictest setting.
  EXPECT_EXIT(
      {
        Logger log(LoggerOptions{Level::kPanic, nullptr, &FixedTime});
        log.WithField("a", 1).Fatalf("x");
      },
      ::testing::ExitedWithCode(1), "level=fatal msg=x a=1");
}

// The capture writer lives in the child, out of the parent's reach, so the match can come only
// from the copy on standard error.
TEST(LoggerDeathTest, FatalGoesToStandardErrorAlsoWhenTheLogIsAFile) {
  // A daemon whose settings end it at start: its starter sees why, not only the log file.
  EXPECT_EXIT(
      {
        Logger log(LoggerOptions{Level::kError, std::make_shared<CaptureWriter>(), &FixedTime});
        log.WithField("key", "Subsystem").Fatalf("Invalid target subsystem %s", "FOO");
      },
      ::testing::ExitedWithCode(1),
      "level=fatal msg=\"Invalid target subsystem FOO\" key=Subsystem");
}

// The pattern spans both lines and so checks their order: the fatal line first, then the hook's
// text.
TEST(LoggerDeathTest, FatalFlushesThroughTheExitHooks) {
  // The exit hooks run before the process ends, so a buffered sink registered there is drained.
  EXPECT_EXIT(
      {
        AddExitHook([] { IgnoreError(FdWriter(2).Write("flushed\n")); });  // seen or not: the check
        Logger log(LoggerOptions{Level::kInfo, nullptr, &FixedTime});
        log.Fatalf("bye");
      },
      ::testing::ExitedWithCode(1), "msg=bye\nflushed\n");
}

TEST(LoggerTest, ConcurrentLinesStayWhole) {
  auto out = std::make_shared<CaptureWriter>();
  Logger log(LoggerOptions{Level::kDebug, out, &FixedTime});
  constexpr int kThreads = 8;
  constexpr int kLines = 200;
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i) {
    // i is captured by value because the loop goes on changing it; log may be captured by
    // reference because all threads are joined before it goes away.
    threads.emplace_back([&log, i] {
      for (int j = 0; j < kLines; ++j) log.WithField("t", i).Infof("line %d", j);
    });
  }
  for (auto& t : threads) t.join();
  const auto w = out->Writes();
  // 8 threads with 200 lines each must give exactly 1600 writes, one per line.
  ASSERT_EQ(w.size(), size_t{kThreads * kLines});
  for (const auto& line : w) {
    // The first newline must be the last byte, so no write holds two lines. An empty string would
    // pass this check, as npos equals size() - 1 there, but fails the next one.
    ASSERT_EQ(line.find('\n'), line.size() - 1) << line;
    ASSERT_EQ(line.rfind("time=", 0), 0u) << line;
  }
}

// Standard error is shared by every logger of the process (the HA library's logs there all the
// time) and is often a pipe, where a write past PIPE_BUF may be split and interleaved with
// another thread's.
TEST(FdWriterTest, ConcurrentLongLinesStayWholeOnAPipe) {
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  constexpr int kThreads = 4;
  constexpr int kLines = 20;
  constexpr size_t kLineSize = 200'000;
  std::string got;
  // The reader has to run alongside the writers: the 16,000,000 bytes they send far exceed what a
  // pipe holds, and they would block for good without it.
  std::thread reader([&] {
    char buf[1 << 16];
    ssize_t n;
    while ((n = read(fds[0], buf, sizeof buf)) > 0) got.append(buf, static_cast<size_t>(n));
  });
  {
    FdWriter w(fds[1]);
    std::vector<std::thread> writers;
    for (int i = 0; i < kThreads; ++i) {
      writers.emplace_back([&w, i] {
        // Each thread repeats its own letter, 'a' to 'd', 199,999 times before the newline, so
        // bytes from another thread stand out.
        const std::string line = std::string(kLineSize - 1, static_cast<char>('a' + i)) + "\n";
        for (int j = 0; j < kLines; ++j) EXPECT_EQ(w.Write(line), nullptr);
      });
    }
    for (auto& t : writers) t.join();
  }
  // read returns 0 only once the write end is closed, so this must come before the join, or the
  // reader would never finish. The join in turn makes got safe to read here without a lock.
  close(fds[1]);
  reader.join();
  close(fds[0]);
  ASSERT_EQ(got.size(), kThreads * kLines * kLineSize);
  for (size_t at = 0; at < got.size(); at += kLineSize) {
    const std::string line = got.substr(at, kLineSize);
    // The first byte that differs from the line's first letter must be the newline at index
    // 199,999; an earlier one means two lines were mixed.
    ASSERT_EQ(line.find_first_not_of(line[0]), kLineSize - 1) << "line at " << at << " is mixed";
    ASSERT_EQ(line.back(), '\n');
  }
}

}  // namespace
}  // namespace base
