/*
 * Checks how settings are parsed, validated and installed. The key cases run through both
 * SealingKey and ValidateSettings, which must agree except on an absent key. The install test
 * changes process-wide state that no call here undoes.
 */
#include "pkg/core/settings.h"

#include <gtest/gtest.h>

#include <string>

namespace core {
namespace {

TEST(SettingsTest, SealingKeyNeedsSixtyFourHexDigits) {
  const std::string good = "0123456789abcdefABCDEF0123456789abcdef0123456789abcdef0123456789";
  struct Case {
    std::string value;
    bool ok;
  };
  const Case cases[] = {
      {good, true},
      {"", false},
      {good.substr(0, 62), false},
      {good + "00", false},
      {good.substr(0, 63) + "g", false},
      {good.substr(0, 62) + " 1", false},
  };
  for (const Case& c : cases) {
    Settings s;
    s.ChapSealingKey = c.value;
    auto [key, err] = s.SealingKey();
    EXPECT_EQ(err == nullptr, c.ok) << c.value;
    if (err != nullptr) {
      // The error names the setting and never shows what it holds.
      EXPECT_NE(err->Text().find("ChapSealingKey"), std::string::npos);
      // An empty value is skipped because searching for an empty string matches at position 0.
      if (!c.value.empty()) {
        EXPECT_EQ(err->Text().find(c.value.substr(0, 8)), std::string::npos);
      }
    }
    // A key that is there is refused at start when it is no key; an absent one fails only what
    // seals or unseals.
    const base::Error verr = ValidateSettings(s);
    EXPECT_EQ(verr == nullptr, c.ok || c.value.empty()) << c.value;
    if (verr != nullptr && err != nullptr) {
      EXPECT_EQ(verr->Text(), err->Text());
    }
  }
  Settings s;
  s.ChapSealingKey = good;
  auto key = s.SealingKey().value;
  EXPECT_EQ(key[0], 0x01);
  // Byte 8 comes from digits 16 and 17, "AB", so this and byte 10 ("EF") cover upper-case digits;
  // byte 31 proves the last pair is read.
  EXPECT_EQ(key[8], 0xab);
  EXPECT_EQ(key[10], 0xef);
  EXPECT_EQ(key[31], 0x89);
}

TEST(SettingsTest, NamingAuthorityCharacters) {
  struct Case {
    const char* value;
    bool ok;
  };
  const Case cases[] = {
      {"io.orvane", true},  {"com.example-1.storage", true},
      {"", false},          {"Io.orvane", false},
      {"io:orvane", false}, {"io orvane", false},
      {"io_orvane", false}, {"io.orvan\xc3\xa9", false},
  };
  for (const Case& c : cases) {
    // ChapSealingKey stays empty, which validation accepts, so the naming authority alone decides
    // the result.
    Settings s;
    s.RedirectNamingAuthority = c.value;
    EXPECT_EQ(ValidateSettings(s) == nullptr, c.ok) << c.value;
  }
}

TEST(SettingsTest, InstalledSettingsAreSeenAndOldReferencesStayValid) {
  // Expects the defaults, so nothing in the same process may have installed settings before this
  // point.
  const Settings& before = GetSettings();
  EXPECT_EQ(before.RedirectNamingAuthority, "io.orvane");
  EXPECT_TRUE(before.ChapSealingKey.empty());
  Settings first;
  first.RedirectNamingAuthority = "com.first";
  InstallSettings(first);
  const Settings& one = GetSettings();
  EXPECT_EQ(one.RedirectNamingAuthority, "com.first");
  Settings second;
  second.RedirectNamingAuthority = "com.second";
  InstallSettings(second);
  EXPECT_EQ(GetSettings().RedirectNamingAuthority, "com.second");
  // References taken before an install keep their old values; a reader must call GetSettings again
  // to see new ones.
  EXPECT_EQ(one.RedirectNamingAuthority, "com.first");
  EXPECT_EQ(before.RedirectNamingAuthority, "io.orvane");
}

}  // namespace
}  // namespace core
