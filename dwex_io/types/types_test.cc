/*
 * Checks how node ids print, which host id files load, and that cluster ids keep their word order.
 */
#include "dwex_io/types/types.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

namespace dwex_io::types {
namespace {

TEST(NodeIdTest, StringIsSixteenLowerCaseDigits) {
  EXPECT_EQ(NodeId{0}.String(), "0000000000000000");
  EXPECT_EQ(NodeId{0xABC}.String(), "0000000000000abc");
  EXPECT_EQ(NodeId{0xFFFFFFFFFFFFFFFF}.String(), "ffffffffffffffff");
}

TEST(NodeIdTest, LoadHostIdReadsTheLibraryFormat) {
  // The process id keeps simultaneous runs from sharing a file.
  auto path = std::filesystem::temp_directory_path() / ("host_id-" + std::to_string(getpid()));
  struct Case {
    std::string content;
    bool ok;
    uint64_t want;
  };
  for (const Case& c : {
           // The newline is optional, but upper case and 15 or 17 digits are refused.
           Case{"00000000000a0b1c\n", true, 0xa0b1c},
           Case{"0123456789abcdef", true, 0x0123456789abcdef},
           Case{"0123456789ABCDEF\n", false, 0},
           Case{"0123456789abcde\n", false, 0},
           Case{"0123456789abcdef0\n", false, 0},
           Case{"", false, 0},
       }) {
    std::ofstream(path) << c.content;
    // Starting from 7 shows that a refused file leaves the old value alone.
    NodeId id{7};
    EXPECT_EQ(id.LoadHostId(path.string()), c.ok) << c.content;
    EXPECT_EQ(id.Val, c.ok ? c.want : 7) << c.content;
  }
  std::filesystem::remove(path);
  NodeId id;
  // The file was just removed, so this is the missing-file case.
  EXPECT_FALSE(id.LoadHostId(path.string()));
}

TEST(ClusterIdTest, InitKeepsTheOrder) {
  ClusterId c;
  c.Init(1, 2);
  EXPECT_EQ(c.Val[0], 1u);
  EXPECT_EQ(c.Val[1], 2u);
}

}  // namespace
}  // namespace dwex_io::types
