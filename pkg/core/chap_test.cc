/*
 * Exercises how CHAP passwords are sealed and opened, how accounts and initiators survive a trip
 * through their stored form, and which LUN views and names are accepted. Sealing reads its key
 * from the installed settings, so the fixture installs one before each of its tests, and some
 * tests swap it midway to act as a second node. The initiator tests at the end run outside the
 * fixture because they seal nothing.
 */
#include "pkg/core/chap.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "base/process.h"
#include "pkg/core/codec.h"
#include "pkg/core/errors.h"
#include "pkg/core/settings.h"

namespace core {
namespace {

class ChapTest : public ::testing::Test {
 protected:
  void SetUp() override { UseKey('a'); }
  void TearDown() override { InstallSettings(Settings{}); }
  // The 64 hex digits spell the 32 bytes of a SealingKey, so digit must itself be a hex digit.
  // Installing replaces the whole settings object, leaving the other settings at their defaults.
  static void UseKey(char digit) {
    Settings s;
    s.ChapSealingKey = std::string(64, digit);
    InstallSettings(s);
  }
};

TEST_F(ChapTest, SealTwiceDiffersAndOpens) {
  for (const std::string& pw : {std::string("secret"), std::string()}) {
    ChapUser a, b;
    a.User = b.User = "u";
    ASSERT_EQ(a.SetPassword(pw), nullptr);
    ASSERT_EQ(b.SetPassword(pw), nullptr);
    EXPECT_NE(a.Password, b.Password);
    // The 28 extra bytes are the 12-byte nonce and the 16-byte tag: "secret" seals to 34 bytes and
    // the empty password to 28, so a sealed empty password differs from a missing one.
    EXPECT_EQ(a.Password.size(), pw.size() + 28);
    EXPECT_EQ(a.GetPassword().value, pw);
    EXPECT_EQ(b.GetPassword().value, pw);
  }
}

TEST_F(ChapTest, UnsealFailures) {
  ChapUser empty;
  auto res = empty.GetPassword();
  EXPECT_EQ(res.err, nullptr);
  EXPECT_EQ(res.value, "");

  ChapUser no_pw;
  // Only the user name sets this account apart from the empty one above, yet its missing password
  // is now an error.
  no_pw.User = "u";
  EXPECT_EQ(base::ErrText(no_pw.GetPassword().err), "password is corrupted");
  EXPECT_EQ(Err2ExitCode(no_pw.GetPassword().err), ExitCode::Unknown);
  // Eleven bytes are one short of the nonce, so the length check refuses them before the cipher
  // runs.
  no_pw.Password = std::string(11, 'x');
  EXPECT_EQ(base::ErrText(no_pw.GetPassword().err), "password is corrupted");

  ChapUser sealed;
  sealed.User = "u";
  ASSERT_EQ(sealed.SetPassword("pw"), nullptr);
  UseKey('b');
  EXPECT_NE(sealed.GetPassword().err, nullptr);
  EXPECT_THROW(sealed.MustGetPassword(), base::BugPanic);
  // With the right key back, the failure below can come only from the damaged byte.
  UseKey('a');
  std::string damaged = sealed.Password;
  // Sealed "pw" is 30 bytes: nonce in 0 to 11, ciphertext in 12 and 13, tag from 14. This flips a
  // bit in the first tag byte.
  damaged[14] ^= 1;
  sealed.Password = damaged;
  EXPECT_NE(sealed.GetPassword().err, nullptr);
}

TEST_F(ChapTest, MissingOrShortKeyFailsWithoutQuotingIt) {
  // No key, a key two digits short, and one of the right length that is not hex.
  const std::string keys[] = {"", std::string(62, 'c'), std::string(64, 'z')};
  for (const std::string& key : keys) {
    Settings s;
    s.ChapSealingKey = key;
    InstallSettings(s);
    ChapUser u;
    u.User = "u";
    u.Password = "unchanged";
    base::Error err = u.SetPassword("pw");
    ASSERT_NE(err, nullptr) << key.size();
    EXPECT_EQ(u.Password, "unchanged");
    // Searching for an empty string succeeds at position 0 in any text, so the check means
    // something only for a non-empty key.
    if (!key.empty()) {
      EXPECT_EQ(err->Text().find(key), std::string::npos);
    }
    // A record that must seal cannot be encoded: its value is an error, never empty data.
    u.MutualPassword = "mutual";
    auto data = u.GetData();
    EXPECT_NE(data.err, nullptr);
  }
}

TEST_F(ChapTest, MutualPasswordSealedInTheStoredFormAndReadInTheClear) {
  ChapUser clear;
  // A password stored in the clear is accepted on reading and gets sealed by the next GetData.
  ASSERT_EQ(clear.FromData(R"({"User":"u","MutualUser":"m","MutualPassword":"plain-secret"})", 1),
            nullptr);
  EXPECT_EQ(clear.MutualPassword, "plain-secret");
  auto data = clear.GetData();
  ASSERT_EQ(data.err, nullptr);
  EXPECT_EQ(data.value.find("plain-secret"), std::string::npos);
  ChapUser back;
  ASSERT_EQ(back.FromData(data.value, 2), nullptr);
  EXPECT_EQ(back.MutualPassword, "plain-secret");
  // A password that merely looks like base64 stays as written.
  ASSERT_EQ(back.FromData(R"({"MutualPassword":"AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA"})", 3),
            nullptr);
  EXPECT_EQ(back.MutualPassword, "AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA");
}

// A node with another key (or none) must not re-seal the stored text as if it were the password:
// it writes it back untouched, and the node with the right key still opens it.
TEST_F(ChapTest, MutualPasswordThatDoesNotOpenIsWrittenBackAsStored) {
  Initiator in;
  in.WWN = "iqn.x";
  in.MutualUser = "m";
  in.MutualPassword = "mutualsecret";
  auto sealed = in.GetData();
  ASSERT_EQ(sealed.err, nullptr);
  auto stored = nlohmann::json::parse(sealed.value)["MutualPassword"].get<std::string>();

  // The zero character stands for a node with no key at all.
  for (char other : {'b', '\0'}) {
    SCOPED_TRACE(other ? "another key" : "no key");
    if (other) {
      UseKey(other);
    } else {
      InstallSettings(Settings{});
    }
    Initiator elsewhere;
    ASSERT_EQ(elsewhere.FromData(sealed.value, 2), nullptr);
    elsewhere.Alias = "renamed";
    auto rewritten = elsewhere.GetData();
    ASSERT_EQ(rewritten.err, nullptr);
    // Equal text proves that nothing was sealed again, since a new seal takes a new nonce and
    // would differ even for the same password.
    EXPECT_EQ(nlohmann::json::parse(rewritten.value)["MutualPassword"], stored);

    UseKey('a');
    Initiator back;
    ASSERT_EQ(back.FromData(rewritten.value, 3), nullptr);
    EXPECT_EQ(back.MutualPassword, "mutualsecret");
  }
}

TEST_F(ChapTest, TextFormsNeverShowPasswords) {
  Initiator in;
  in.WWN = "iqn.x";
  in.User = "u";
  ASSERT_EQ(in.SetPassword("topsecret"), nullptr);
  in.MutualPassword = "mutualsecret";
  std::string text = base::Sprintf("%v", in);
  EXPECT_EQ(text.find("mutualsecret"), std::string::npos);
  // Password holds raw bytes, so its base64 form is searched for; eight characters cover the first
  // six bytes of the nonce.
  EXPECT_EQ(text.find(codec::Base64Encode(in.Password).substr(0, 8)), std::string::npos);
  EXPECT_NE(text.find("iqn.x"), std::string::npos);
}

TEST(InitiatorTest, Views) {
  Initiator in;
  struct Case {
    int lun, mapped;
    ExitCode code;
  };
  // The cases share one initiator and their order matters: refused ranges add nothing, 1->5 is
  // added, repeating it is accepted, and 1->6 then conflicts with it.
  const Case cases[] = {
      {1, 300, ExitCode::InvParams}, {1, -1, ExitCode::InvParams}, {256, 1, ExitCode::InvParams},
      {1, 5, ExitCode::Ok},          {1, 5, ExitCode::Ok},         {1, 6, ExitCode::Exist},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Err2ExitCode(in.AddView(c.lun, c.mapped)), c.code) << c.lun << "->" << c.mapped;
  }
  EXPECT_EQ(base::ErrText(in.AddView(1, 6)), "LUN view  already exists as LUN #1 Mapped=5");
  EXPECT_EQ(base::ErrText(in.AddView(1, 300)),
            "Invalid LUN mapping 1->300. Number should be in range [0:255]");
  EXPECT_EQ(in.Views, (LunViews{{1, 5}}));
  EXPECT_EQ(in.DeleteView(1), nullptr);
  // Deleting a view that is already gone succeeds, so a delete can be repeated.
  EXPECT_EQ(in.DeleteView(1), nullptr);
  EXPECT_TRUE(in.Views.empty());
}

TEST(InitiatorTest, NewInitiatorChecksTheName) {
  EXPECT_EQ(base::ErrText(NewInitiator("iqn.a", "", "FC").err), "FC WWN should start with naa.*");
  auto any = NewInitiator("Whatever_Name", "al", "FCoE");
  ASSERT_EQ(any.err, nullptr);
  EXPECT_EQ(any.value->WWN, "whatever_name");
  EXPECT_EQ(any.value->State, ItemState::None);
  // The views start present but empty; MapToJson writes such a table as {} and a nil one as null.
  EXPECT_FALSE(any.value->Views.IsNil());
  EXPECT_EQ(Err2ExitCode(NewInitiator("iqn.a b", "", "ISCSI").err), ExitCode::InvParams);
}

}  // namespace
}  // namespace core
