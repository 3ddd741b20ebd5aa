/*
 * Runs the registry against a real temporary directory and the parser against literal strings. The
 * first test is one sequence in which later steps rely on the links left by earlier ones: an empty
 * listing, three writes, a replacement, a broken link made by hand and a repeated removal. The
 * second touches no files and walks a table of texts.
 */
#include "standin/blokk/registry.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include "base/test_files.h"

namespace standin::blokk {
namespace {

// The node box reads what the tool wrote; a record it cannot read must not hide the others,
// nor be taken for none.
TEST(RegistryTest, RecordsReadBackInDeviceOrderAndABadOneIsNamed) {
  base::TempDir dir("standin_blokk_registry_test");
  const std::string state = dir.dir();
  auto none = ReadRecords(state);
  EXPECT_EQ(none.err, nullptr) << "nothing ever attached";
  EXPECT_TRUE(none.value.empty());

  // Written as loop9, node, loop1, so the sorted listing expected below differs from the order of
  // insertion; "/dev/loop" sorts before "/dev/orvane" because 'l' precedes 'o'.
  const Record loop9{"/dev/loop9", "/m/vols/a/blokk", "/m/vols/a/DiskDescriptor.xml"};
  const Record node{"/dev/orvane-standin/r1/3", "/m/vols/b/blokk", "/m/vols/b/DiskDescriptor.xml"};
  const Record loop1{"/dev/loop1", "/m/vols/c/blokk", "/m/vols/c/DiskDescriptor.xml"};
  for (const Record& r : {loop9, node, loop1}) {
    ASSERT_EQ(WriteRecord(state, DeviceKey(r.dev), r), nullptr);
  }
  // One name per device, in one directory.
  EXPECT_EQ(DeviceKey(loop9.dev), "loop9");
  EXPECT_EQ(DeviceKey(node.dev), "orvane-standin%2Fr1%2F3");
  auto all = ReadRecords(state);
  ASSERT_EQ(all.err, nullptr) << base::ErrText(all.err);
  EXPECT_EQ(all.value, (std::vector<Record>{loop1, loop9, node}));

  // A record replaced in place: one rename, the old text gone.
  const Record moved{"/dev/loop9", "/m/vols/d/blokk", "/m/vols/d/DiskDescriptor.xml"};
  ASSERT_EQ(WriteRecord(state, DeviceKey(moved.dev), moved), nullptr);
  auto one = ReadRecord(state, DeviceKey("/dev/loop9"));
  ASSERT_EQ(one.err, nullptr);
  EXPECT_EQ(one.value, moved);

  // Made with symlink directly, since WriteRecord joins three fields. Two fields leave nothing for
  // the third, so parsing fails, and the name has no leading dot, so the listing does not skip it.
  const std::string bad = DevicesDir(state) + "/loop5";
  ASSERT_EQ(::symlink("/dev/loop5 /only/two", bad.c_str()), 0);
  auto partly = ReadRecords(state);
  EXPECT_EQ(base::ErrText(partly.err), "registry record " + bad + " is malformed");
  EXPECT_EQ(partly.value, (std::vector<Record>{loop1, moved, node}));

  ASSERT_EQ(RemoveRecord(state, DeviceKey("/dev/loop1")), nullptr);
  ASSERT_EQ(RemoveRecord(state, DeviceKey("/dev/loop1")), nullptr) << "removing none";
  auto gone = ReadRecord(state, DeviceKey("/dev/loop1"));
  EXPECT_EQ(gone.err, nullptr);
  EXPECT_FALSE(gone.value.has_value());
}

TEST(RegistryTest, ParseTakesExactlyThreeFields) {
  const struct {
    const char* text;
    bool ok;
  } cases[] = {
      {"/dev/loop0 /i /d", true},
      {"/dev/loop0 /i", false},
      {"/dev/loop0 /i /d /x", false},
      {"/dev/loop0  /i /d", false},
      {"", false},
  };
  // The doubled blank fails on its empty second field, and the four-field text fails because "/x"
  // is left over after the third.
  for (const auto& c : cases) {
    EXPECT_EQ(ParseRecord(c.text).has_value(), c.ok) << "\"" << c.text << "\"";
  }
}

}  // namespace
}  // namespace standin::blokk
