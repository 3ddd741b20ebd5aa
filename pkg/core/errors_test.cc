/*
 * Pins how an error chain becomes an exit code, and how that code becomes the status a process
 * ends with. One table feeds chains built from the core, cluster, path, link and system-call
 * errors to Err2ExitCode and checks IsNotExist on the same rows. The other tests cover the status
 * byte, the message text with and without a cause, the code looked up on demand in a shared error,
 * and the panic behind Bug and BugOn.
 */
#include "pkg/core/errors.h"

#include <gtest/gtest.h>

#include <cerrno>

#include "base/process.h"
#include "dwex_io/dwexerr/dwexerr.h"

namespace core {
namespace {

namespace dw = dwex_io::dwexerr;

TEST(Err2ExitCodeTest, Table) {
  struct Case {
    const char* name;
    base::Error err;
    ExitCode want;
  };
  // The rows fix the precedence: a specific code beats whatever it wraps, while Unknown lets the
  // search go on down the chain. Three unknown wrappers around cluster code 203 therefore give
  // GenOutdated, but InvParams around cluster code 8 stays InvParams. An errno counts inside a
  // path or link error only; bare, or in a SyscallError, ENOENT gives Unknown.
  const Case cases[] = {
      {"none", nullptr, ExitCode::Ok},
      {"unknown without cause", ErrorWithCode(ExitCode::Unknown, "x"), ExitCode::Unknown},
      {"explicit ok", ErrorWithCode(ExitCode::Ok, "x"), ExitCode::Ok},
      {"around cluster 8", Errorf(dw::New(8), "Failed to get"), ExitCode::NotExist},
      {"around cluster 70", Error(dw::New(70), "x"), ExitCode::Exist},
      {"around cluster 203", Error(dw::New(203), "x"), ExitCode::GenOutdated},
      {"around other cluster code", Error(dw::New(4), "x"), ExitCode::Unknown},
      {"bare cluster 8", dw::ErrNotFound, ExitCode::NotExist},
      {"explicit code wins", NewError(dw::New(8), ExitCode::InvParams, "x"), ExitCode::InvParams},
      {"chain of unknowns", Error(Error(Error(dw::New(203), "a"), "b"), "c"),
       ExitCode::GenOutdated},
      {"unknown over explicit", Error(ErrorWithCode(ExitCode::Busy, "a"), "b"), ExitCode::Busy},
      {"open ENOENT", Error(base::PathErr("open", "/x", ENOENT), "x"), ExitCode::NotExist},
      {"open EACCES", Error(base::PathErr("open", "/x", EACCES), "x"), ExitCode::Permission},
      {"open EPERM", base::PathErr("open", "/x", EPERM), ExitCode::Permission},
      {"open EBUSY", Error(base::PathErr("open", "/x", EBUSY), "x"), ExitCode::Busy},
      {"mkdir EEXIST", base::PathErr("mkdir", "/x", EEXIST), ExitCode::Exist},
      {"rmdir ENOTEMPTY", base::PathErr("rmdir", "/x", ENOTEMPTY), ExitCode::Exist},
      {"path other errno", base::PathErr("open", "/x", EIO), ExitCode::Unknown},
      {"link EEXIST",
       std::make_shared<base::LinkError>("link", "/a", "/b", base::ErrnoError(EEXIST)),
       ExitCode::Exist},
      {"path with generic not-exist",
       std::make_shared<base::PathError>("stat", "/x", base::fs::ErrNotExist), ExitCode::NotExist},
      {"bare ENOENT", base::ErrnoError(ENOENT), ExitCode::Unknown},
      {"syscall ENOENT unwrapped",
       std::make_shared<base::SyscallError>("read", base::ErrnoError(ENOENT)), ExitCode::Unknown},
      {"plain text", base::NewError("x"), ExitCode::Unknown},
      {"package exist", ErrExist, ExitCode::Exist},
      {"package not exist", ErrNotExist, ExitCode::NotExist},
      {"package busy", ErrBusy, ExitCode::Busy},
      {"package not supported", ErrNotSupported, ExitCode::NotSupported},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Err2ExitCode(c.err), c.want) << c.name;
    // Checked in both directions, so each row also proves that IsNotExist is false for the other
    // codes, the null error included.
    EXPECT_EQ(IsNotExist(c.err), c.want == ExitCode::NotExist) << c.name;
  }
}

TEST(ExitStatusTest, ModuloByte) {
  EXPECT_EQ(ExitStatus(ExitCode::Unknown), 255);
  EXPECT_EQ(ExitStatus(ExitCode::Ok), 0);
  EXPECT_EQ(ExitStatus(ExitCode::NotSupported), 24);
}

TEST(TcmErrorTest, TextJoinsCause) {
  base::Error cause = ErrorWithCode(ExitCode::Busy, "inner");
  // The separator belongs to the cause: an error without one prints its message alone.
  EXPECT_EQ(Errorf(cause, "Failed to MultiPut")->Text(), "Failed to MultiPut; error: inner");
  EXPECT_EQ(ErrorWithCode(ExitCode::Busy, "alone")->Text(), "alone");
  EXPECT_EQ(ErrNotExist->Text(), "Entry doesn't exists");
}

TEST(TcmErrorTest, SharedErrorKeepsUnknownCode) {
  // The code is resolved on demand, so the stored code of a shared error never changes.
  base::Error err = Error(dw::New(8), "x");
  auto t = base::As<TcmError>(err);
  ASSERT_NE(t, nullptr);
  EXPECT_EQ(t->Code(), ExitCode::NotExist);
  // Read after the call to Code(), so a result cached into the field by that call would show up
  // here.
  EXPECT_EQ(t->C, ExitCode::Unknown);
  EXPECT_TRUE(base::Is(err, dw::ErrNotFound));
}

TEST(BugTest, BugOnFalseDoesNothing) { BugOn(false, "never %d", 1); }

TEST(BugTest, BugAbortsTask) {
  try {
    // Bug must leave by throwing; the line after it is reached only if it returned.
    Bug("broken %s", "thing");
    FAIL() << "Bug returned";
  } catch (const base::BugPanic& p) {
    EXPECT_NE(std::string(p.what()).find("BUG: "), std::string::npos);
  }
}

TEST(BugTest, BugOnTrueAbortsTask) { EXPECT_THROW(BugOn(true, "x"), base::BugPanic); }

}  // namespace
}  // namespace core
