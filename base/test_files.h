// Whole-file text for tests that arrange and inspect files: no error values, a test checks what
// it reads.
//   base::WriteText(dir + "/mounts", "orvane://c1 " + dir + "/mnt tmpfs rw 0 0\n");
//   EXPECT_EQ(base::ReadText(dir + "/out"), "done\n");
#pragma once

#include <fstream>
#include <sstream>
#include <string>

namespace base {

// The file's bytes; "" when it cannot be read.
inline std::string ReadText(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Replaces the file's bytes (creates it; the directory must exist).
inline void WriteText(const std::string& path, const std::string& text) {
  std::ofstream(path, std::ios::binary) << text;
}

}  // namespace base
