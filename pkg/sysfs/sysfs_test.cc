#include "pkg/sysfs/sysfs.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "base/test_files.h"
#include "pkg/core/errors.h"
#include "standin/scst/model.h"
#include "standin/scst/model_tree.h"

namespace sysfs {
namespace {

class AttributeTest : public ::testing::Test {
 protected:
  std::string File(const std::string& name, const std::string& content) {
    std::ofstream(dir_ / name) << content;
    return (dir_ / name).string();
  }
  base::TempDir tmp_{"sysfs"};
  const std::filesystem::path dir_ = tmp_.dir();
};

TEST_F(AttributeTest, ReadsNumbersTheWayTheKernelWritesThem) {
  struct Case {
    std::string content;
    bool int_ok;
    int64_t int_value;
    bool uint_ok;
    uint64_t uint_value;
  };
  for (const Case& c : std::vector<Case>{
           {"12\n", false, 0, true, 12},
           {"12", true, 12, true, 12},
           {"-5", true, -5, false, 0},
           {"+7", true, 7, false, 0},
           {" 18446744073709551615 \n", false, 0, true, UINT64_MAX},
           {"18446744073709551616", false, 0, false, 0},
           {"9223372036854775808", false, 0, true, 9223372036854775808u},
           {"", false, 0, false, 0},
           {"0x10", false, 0, false, 0},
           {"+-5", false, 0, false, 0},
           {"-", false, 0, false, 0},
       }) {
    SCOPED_TRACE(c.content);
    Attribute a(File("n", c.content));
    auto text = a.Read();
    ASSERT_EQ(text.err, nullptr);
    EXPECT_EQ(text.value, c.content);
    auto i = a.ReadInt();
    EXPECT_EQ(i.err == nullptr, c.int_ok) << base::ErrText(i.err);
    if (c.int_ok) {
      EXPECT_EQ(i.value, c.int_value);
    }
    auto u = a.ReadUint64();
    EXPECT_EQ(u.err == nullptr, c.uint_ok) << base::ErrText(u.err);
    if (c.uint_ok) {
      EXPECT_EQ(u.value, c.uint_value);
    }
    EXPECT_EQ(a.Fd, 0);
  }
  // Longer than one read buffer.
  const std::string big(3 * minRead + 7, 'z');
  Attribute a(File("big", big));
  EXPECT_EQ(a.Read().value, big);
}

TEST_F(AttributeTest, MissingFileErrorsKeepTheErrorNumber) {
  const std::string path = (dir_ / "missing").string();
  Attribute a(path);
  EXPECT_FALSE(a.Exists());
  auto err = a.Write("1");
  ASSERT_NE(err, nullptr);
  EXPECT_EQ(base::ErrText(err).rfind("open " + path + ": ", 0), 0u) << base::ErrText(err);
  EXPECT_EQ(base::ErrnoOf(err), ENOENT);
  EXPECT_TRUE(base::Is(err, base::fs::ErrNotExist));
  EXPECT_EQ(core::Err2ExitCode(err), core::ExitCode::NotExist);
  EXPECT_EQ(a.Fd, 0);
  auto r = a.Read();
  EXPECT_EQ(base::ErrnoOf(r.err), ENOENT);
  EXPECT_EQ(base::ErrnoOf(a.OpenRO()), ENOENT);  // never creates it
  EXPECT_FALSE(std::filesystem::exists(path));

  // Once the file exists, the same attribute opens it again.
  File("missing", "0");
  EXPECT_TRUE(a.Exists());
  ASSERT_EQ(a.Write("1"), nullptr);
  EXPECT_EQ(a.Read().value, "1");
}

TEST_F(AttributeTest, WritesOnceFromOffsetZeroWithoutLineEnd) {
  Attribute a(File("w", "abcdef"));
  ASSERT_EQ(a.Write("xy"), nullptr);
  EXPECT_EQ(base::ReadText(a.Path), "xycdef");  // no truncation: kernel attributes take one write
  ASSERT_EQ(a.WriteInt(-3), nullptr);
  EXPECT_EQ(base::ReadText(a.Path), "-3cdef");
  ASSERT_EQ(a.WriteUint64(18446744073709551615u), nullptr);
  EXPECT_EQ(base::ReadText(a.Path), "18446744073709551615");

  // A kept-open attribute rewrites and re-reads from offset 0 without reopening.
  ASSERT_EQ(a.Open(), nullptr);
  const int fd = a.Fd;
  ASSERT_EQ(a.Write("7"), nullptr);
  ASSERT_EQ(a.Write("8"), nullptr);
  EXPECT_EQ(a.Read().value.substr(0, 2), "88");
  EXPECT_EQ(a.Fd, fd);
  EXPECT_EQ(a.Close(), nullptr);
  EXPECT_EQ(a.Fd, 0);
  EXPECT_EQ(a.Close(), nullptr);  // closed already: nothing
}

TEST_F(AttributeTest, ReadAndWriteFailuresNameTheOperation) {
  // A directory opens but cannot be read.
  Attribute d(dir_.string());
  auto r = d.Read();
  EXPECT_EQ(base::ErrnoOf(r.err), EISDIR);
  EXPECT_EQ(base::ErrText(r.err).rfind("read " + dir_.string() + ": ", 0), 0u);
  EXPECT_EQ(d.Fd, 0);

  // A kernel attribute that is temporarily unavailable: the caller tests the number.
  int p[2];
  ASSERT_EQ(pipe2(p, O_NONBLOCK | O_CLOEXEC), 0);
  Attribute busy("/fake/attr");
  busy.Fd = p[0];
  r = busy.Read();
  EXPECT_EQ(base::ErrnoOf(r.err), EAGAIN);
  EXPECT_EQ(base::ErrText(r.err).rfind("read /fake/attr: ", 0), 0u);
  EXPECT_EQ(busy.Fd, p[0]);  // the caller's descriptor stays open

  // A write taken only in part is a failure.
  ASSERT_GE(fcntl(p[1], F_SETPIPE_SZ, 4096), 4096);
  Attribute out("/fake/out");
  out.Fd = p[1];
  const int cap = fcntl(p[1], F_GETPIPE_SZ);
  auto err = out.Write(std::string(cap + 100, 'x'));
  EXPECT_EQ(base::ErrText(err), "write /fake/out: short write");
  EXPECT_EQ(out.Close(), nullptr);
  EXPECT_EQ(busy.Close(), nullptr);

  // Closing a descriptor that is no longer valid is a close error, and the attribute is closed.
  Attribute bad("/fake/bad");
  bad.Fd = 1000;
  err = bad.Close();
  EXPECT_EQ(base::ErrnoOf(err), EBADF);
  EXPECT_EQ(base::ErrText(err).rfind("close /fake/bad: ", 0), 0u);
  EXPECT_EQ(bad.Fd, 0);
}

// The kernel hands an attribute over whole in its first read: the short-read stop ends there,
// where a read to the end would ask again. A pipe whose writer stays open tells the two apart, as
// its next read finds nothing yet (EAGAIN); a page that fills the buffer is read on.
TEST_F(AttributeTest, AnAttributeReadEndsAtItsFirstShortRead) {
  for (const size_t size : {size_t{2}, kAttributePage, kAttributePage + 5}) {
    SCOPED_TRACE(size);
    int p[2];
    ASSERT_EQ(pipe2(p, O_NONBLOCK | O_CLOEXEC), 0);
    const std::string text(size, 'v');
    ASSERT_EQ(::write(p[1], text.data(), text.size()), static_cast<ssize_t>(size));
    Attribute a("/fake/attr");
    a.Fd = p[0];
    auto r = a.Read(Attribute::Until::kShortRead);
    if (size == kAttributePage) {
      EXPECT_EQ(base::ErrnoOf(r.err), EAGAIN);  // a full page may go on
    } else {
      EXPECT_EQ(r.err, nullptr) << base::ErrText(r.err);
      EXPECT_EQ(r.value, text);
    }

    ASSERT_EQ(::write(p[1], text.data(), text.size()), static_cast<ssize_t>(size));
    r = a.Read();
    EXPECT_EQ(base::ErrnoOf(r.err), EAGAIN);
    EXPECT_EQ(r.value, text);
    EXPECT_EQ(a.Close(), nullptr);
    ::close(p[1]);
  }
}

// A daemon may run without standard input: the descriptor 0 that open then returns must not be
// taken for "closed".
TEST_F(AttributeTest, WorksWhenOpenWouldReturnDescriptorZero) {
  const std::string path = File("v", "42");
  const int saved = ::dup(0);
  ASSERT_GE(saved, 0);
  ::close(0);
  Attribute kept(path);
  base::Error open_err = kept.OpenRO();
  const int kept_fd = kept.Fd;
  auto read = kept.Read();
  base::Error close_err = kept.Close();
  // Nothing of ours may hold 0 now: the next open takes it again.
  const int probe = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (probe == 0) ::close(probe);
  Attribute once(path);
  auto once_read = once.Read();
  const int probe_after_read = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  ::dup2(saved, 0);
  ::close(saved);
  if (probe > 0) ::close(probe);
  if (probe_after_read > 0) ::close(probe_after_read);

  ASSERT_EQ(open_err, nullptr);
  EXPECT_NE(kept_fd, 0);
  EXPECT_EQ(read.err, nullptr);
  EXPECT_EQ(read.value, "42");
  EXPECT_EQ(close_err, nullptr);
  EXPECT_EQ(probe, 0) << "the attribute's file was left open";
  EXPECT_EQ(once_read.err, nullptr);
  EXPECT_EQ(once_read.value, "42");
  EXPECT_EQ(once.Fd, 0);
  EXPECT_EQ(probe_after_read, 0) << "Read left its own file open";
}

TEST_F(AttributeTest, ExistsIsFalseOnlyForAMissingPath) {
  File("f", "");
  EXPECT_TRUE(Attribute((dir_ / "f").string()).Exists());
  EXPECT_FALSE(Attribute((dir_ / "nope").string()).Exists());
  auto locked = dir_ / "locked";
  std::filesystem::create_directories(locked);
  File("locked/inner", "");
  std::filesystem::permissions(locked, std::filesystem::perms::none);
  EXPECT_TRUE(Attribute((locked / "inner").string()).Exists());
  std::filesystem::permissions(locked, std::filesystem::perms::owner_all);
}

// The same attribute over the SCST model: the kernel's answers come through as the errno of the
// named operation, and a kept-open handle sees each new value.
TEST(AttributeOverModel, KernelAnswersKeepTheirNumbers) {
  standin::scst::Model kernel;
  standin::scst::ModelTree tree(kernel);
  const std::string root = standin::scst::kDefaultRoot;
  ASSERT_EQ(kernel.Write("device_groups/mgmt", "create v1", 0), 0);
  ASSERT_EQ(kernel.Write("device_groups/v1/target_groups/mgmt", "create g", 0), 0);
  const std::string state = root + "/device_groups/v1/target_groups/g/state";

  Attribute a(state, &tree);
  EXPECT_TRUE(a.Exists());
  ASSERT_EQ(a.Write("standby"), nullptr);
  EXPECT_EQ(a.Read().value, "standby\n[key]\n");
  base::Error err = a.Write("sideways");
  EXPECT_EQ(base::ErrnoOf(err), EINVAL);
  EXPECT_EQ(base::ErrText(err).rfind("write " + state + ": ", 0), 0u) << base::ErrText(err);

  Attribute mgmt(root + "/device_groups/mgmt", &tree);
  EXPECT_EQ(core::Err2ExitCode(mgmt.Write("create v1")), core::ExitCode::Exist);

  Attribute missing(root + "/devices/v1/usn", &tree);
  EXPECT_FALSE(missing.Exists());
  EXPECT_EQ(core::Err2ExitCode(missing.Write("x")), core::ExitCode::NotExist);
  EXPECT_EQ(base::ErrText(missing.Read().err).rfind("open ", 0), 0u);

  // Kept open: every read from offset 0 renders the value anew, in 512-byte pieces.
  ASSERT_EQ(a.OpenRO(), nullptr);
  const std::string big(3 * minRead + 11, 'x');
  ASSERT_EQ(kernel.SetStats("device_groups/v1/target_groups/g/state", big), 0);
  EXPECT_EQ(a.Read().value, big + "\n[key]\n");
  ASSERT_EQ(kernel.SetStats("device_groups/v1/target_groups/g/state", "7"), 0);
  EXPECT_EQ(a.Read().value, "7\n[key]\n");
  EXPECT_EQ(tree.OpenHandles(), 1u);
  EXPECT_EQ(a.Close(), nullptr);
  EXPECT_EQ(tree.OpenHandles(), 0u);
}

}  // namespace
}  // namespace sysfs
