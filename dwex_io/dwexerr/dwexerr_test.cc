/*
 * Checks the error values made from library codes: the text they carry, their comparison by code
 * even through wrapping, and the numbers behind the named constants.
 */
#include "dwex_io/dwexerr/dwexerr.h"

#include <gtest/gtest.h>

#include <string>

#include "platform/dwex/dwex_platform.h"

namespace dwex_io::dwexerr {
namespace {

TEST(DwexErrTest, TextCarriesCodeAndLibraryText) {
  // The expected text is built from dwex_strerror itself, so the test does not depend on the
  // library's wording.
  for (uint32_t code : {8u, 4095u, 203u, 9999u}) {
    std::string want =
        "dwex error " + std::to_string(code) + ": " + dwex_strerror(static_cast<int>(code));
    EXPECT_EQ(New(code)->Text(), want);
  }
  EXPECT_STRNE(dwex_strerror(4095), "");
}

TEST(DwexErrTest, EqualByCode) {
  base::Error fresh = New(8);
  EXPECT_TRUE(base::Is(fresh, ErrNotFound));
  EXPECT_FALSE(base::Is(fresh, ErrExists));
  EXPECT_TRUE(IsCode(base::Wrap(fresh, "read"), ErrNotFound));
  EXPECT_FALSE(IsCode(nullptr, ErrNotFound));
  EXPECT_EQ(CodeOf(base::Wrap(New(203), "w")), 203u);
  // Code 0 stands for no library error: a plain error yields 0, and New(0) gives null rather than
  // an error object.
  EXPECT_EQ(CodeOf(base::NewError("x")), 0u);
  EXPECT_EQ(New(0), nullptr);
}

TEST(DwexErrTest, NamedCodesKeepLibraryNumbers) {
  EXPECT_EQ(ErrNoMem->Code(), 1u);
  EXPECT_EQ(ErrNotFound->Code(), 8u);
  EXPECT_EQ(ErrExists->Code(), 70u);
  EXPECT_EQ(ErrMDSNotMaster->Code(), 200u);
  EXPECT_EQ(ErrMDSKVStoreGenOutdated->Code(), 203u);
  EXPECT_EQ(ErrPeerCertificateRejected->Code(), 404u);
  EXPECT_EQ(ErrUnknown->Code(), 4095u);
}

}  // namespace
}  // namespace dwex_io::dwexerr
