/*
 * Checks how errors match, convert and print. Most cases build a short chain with an Errno at its
 * root, then look for a sentinel, a number or a concrete kind through the wrappers. The expected
 * texts rely on the C library's English messages with the first letter lowered. Null is tested as
 * a value of its own: it prints as "<nil>" and matches only another null.
 */
#include "base/error.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <memory>
#include <sstream>

namespace base {
namespace {

TEST(ErrorTest, MatchesThroughWrappedCauses) {
  Error cause = PathErr("open", "/x", ENOENT);
  Error wrapped = Wrap(cause, "reading config");
  EXPECT_TRUE(Is(wrapped, cause));
  // Three links are visited: the wrap and the PathError match neither by pointer nor by their own
  // Is, then the Errno at the root claims the sentinel.
  EXPECT_TRUE(Is(wrapped, fs::ErrNotExist));
  EXPECT_FALSE(Is(wrapped, fs::ErrExist));
  EXPECT_EQ(ErrnoOf(wrapped), ENOENT);
  EXPECT_EQ(ErrText(wrapped), "reading config: open /x: no such file or directory");
  ASSERT_NE(As<PathError>(wrapped), nullptr);
  EXPECT_EQ(As<PathError>(wrapped)->path, "/x");
  EXPECT_EQ(As<LinkError>(wrapped), nullptr);
}

TEST(ErrorTest, UsedLikeTheSharedPointerItWraps) {
  Error none;
  EXPECT_EQ(none, nullptr);
  EXPECT_FALSE(none);
  Error err = std::make_shared<PathError>("open", "/x", ErrnoError(EIO));
  Error copy = err;
  EXPECT_EQ(copy, err);  // shared, not copied
  // The texts are equal, but NewError allocates a new object and the comparison is between
  // pointers.
  EXPECT_NE(err, NewError(err->Text()));
  auto path = std::dynamic_pointer_cast<const PathError>(err);
  ASSERT_NE(path, nullptr);
  EXPECT_EQ(path->op, "open");
  Error back = path;  // and back from the concrete kind
  EXPECT_TRUE(Is(back, err));
  // Unwrap steps from the PathError to its Errno, and the search for the number starts there.
  EXPECT_EQ(ErrnoOf(back->Unwrap()), EIO);

  auto [n, rerr] = Result<int>{7, err};
  EXPECT_EQ(n, 7);
  EXPECT_EQ(rerr, err);

  std::ostringstream printed;
  PrintTo(err, &printed);
  EXPECT_EQ(printed.str(), "open /x: input/output error");
}

TEST(ErrorTest, ErrnoMatchesGenericFileErrors) {
  struct Case {
    int code;
    const Error* target;
    bool want;
  } cases[] = {
      {EEXIST, &fs::ErrExist, true},     {ENOTEMPTY, &fs::ErrExist, true},
      {ENOENT, &fs::ErrNotExist, true},  {EACCES, &fs::ErrPermission, true},
      {EPERM, &fs::ErrPermission, true}, {EBUSY, &fs::ErrExist, false},
      {ENOENT, &fs::ErrExist, false},
  };
  for (const auto& c : cases) {
    // The two false rows cover a number that belongs to no generic error and one that belongs to a
    // different one. The code is printed to tell which row failed.
    EXPECT_EQ(Is(ErrnoError(c.code), *c.target), c.want) << c.code;
  }
}

TEST(ErrorTest, ErrnoMatchesAnyErrnoOfTheSameNumber) {
  Error err = Wrap(PathErr("open", "/x", ENOENT), "read");
  EXPECT_TRUE(Is(err, ErrnoError(ENOENT)));
  EXPECT_FALSE(Is(err, ErrnoError(EEXIST)));
  // A plain error with the same text is not the same error.
  EXPECT_FALSE(Is(err, NewError("no such file or directory")));
  EXPECT_TRUE(Is(nullptr, nullptr));
  EXPECT_FALSE(Is(nullptr, fs::ErrNotExist));
  EXPECT_FALSE(Is(err, nullptr));
  EXPECT_EQ(ErrnoOf(NewError("x")), 0);
  // A null error gives the search loop nothing to visit, so it ends at once with null.
  EXPECT_EQ(As<Errno>(nullptr), nullptr);
}

TEST(ErrorTest, Texts) {
  EXPECT_EQ(ErrText(nullptr), "<nil>");
  EXPECT_EQ(ErrText(std::make_shared<LinkError>("rename", "/a", "/b", ErrnoError(EXDEV))),
            "rename /a /b: invalid cross-device link");
  EXPECT_EQ(ErrText(std::make_shared<SyscallError>("epoll_wait", ErrnoError(EINTR))),
            "epoll_wait: interrupted system call");
  EXPECT_EQ(ErrText(ErrCanceled), "context canceled");
}

}  // namespace
}  // namespace base
