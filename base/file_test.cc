/*
 * Runs the whole-file readers against real files, a kernel file, a directory and a pipe, since
 * each reaches the end of its data differently. Failures are checked by their full text, which
 * shows whether open or read failed. The last test covers the temporary directory helper that the
 * other tests build on.
 */
#include "base/file.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "base/test_files.h"

namespace base {
namespace {

TEST(ReadFileTest, WholeFilesOfEveryKind) {
  TempDir tmp("file_test");
  const std::string big(300'000, 'x');  // past any first guess of the size
  tmp.Put("big", big);
  tmp.Put("empty", "");
  tmp.Put("line", "4321\n");
  struct Case {
    std::string path;
    std::string text;
  };
  // ReadAll's first buffer is the file size plus one: 300001 bytes for the big file, 6 for the
  // line. The empty file has no size to go by and starts from 4096.
  const Case cases[] = {
      {tmp.Path("big"), big},
      {tmp.Path("empty"), ""},
      {tmp.Path("line"), "4321\n"},
  };
  for (const Case& c : cases) {
    auto [text, err] = ReadFile(c.path);
    ASSERT_EQ(err, nullptr) << c.path;
    EXPECT_EQ(text, c.text) << c.path;
  }
  // A kernel file whose size stat does not tell.
  auto [status, err] = ReadFile("/proc/self/status");
  ASSERT_EQ(err, nullptr);
  EXPECT_NE(status.find("\nPid:"), std::string::npos);
  EXPECT_EQ(status.back(), '\n');
}

TEST(ReadFileTest, FailuresNameTheStepAndThePath) {
  TempDir tmp("file_test");
  const std::string missing = tmp.Path("missing");
  auto r = ReadFile(missing);
  ASSERT_NE(r.err, nullptr);
  EXPECT_EQ(r.err->Text(), "open " + missing + ": no such file or directory");
  EXPECT_EQ(r.value, "");
  // A directory can be opened read-only, so the error comes from the read step.
  r = ReadFile(tmp.dir());
  ASSERT_NE(r.err, nullptr);
  EXPECT_EQ(r.err->Text(), "read " + tmp.dir() + ": is a directory");
}

TEST(ReadAllTest, FromTheCurrentOffsetOfAPipeOrAFile) {
  int p[2];
  ASSERT_EQ(::pipe(p), 0);
  ASSERT_EQ(::write(p[1], "from a pipe", 11), 11);
  ::close(p[1]);
  // The write end is closed by now, so read reports the end after 11 bytes; were it still open,
  // ReadAll would block.
  auto [piped, err] = ReadAll(p[0], "/dev/stdin");
  ::close(p[0]);
  ASSERT_EQ(err, nullptr);
  EXPECT_EQ(piped, "from a pipe");

  TempDir tmp("file_test");
  tmp.Put("f", "skipped|kept");
  const int fd = ::open(tmp.Path("f").c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  // Offset 8 is just past "skipped|", so only the last four bytes are left to read.
  ASSERT_EQ(::lseek(fd, 8, SEEK_SET), 8);
  auto rest = ReadAll(fd, "f");
  ::close(fd);
  ASSERT_EQ(rest.err, nullptr);
  EXPECT_EQ(rest.value, "kept");
}

TEST(TempDirTest, GoesWithWhatItHoldsEvenWhereATestTookPermissionsAway) {
  std::string dir;
  {
    // The inner scope makes the destructor run before the check that the directory is gone.
    TempDir tmp("file_test");
    dir = tmp.dir();
    tmp.Put("locked/inner/file", "x");
    ::chmod(tmp.Path("locked/inner").c_str(), 0);
    ::chmod(tmp.Path("locked").c_str(), 0500);
    TempDir other("file_test");
    EXPECT_NE(other.dir(), dir);
  }
  EXPECT_FALSE(std::filesystem::exists(dir));
}

}  // namespace
}  // namespace base
