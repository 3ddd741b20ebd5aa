// Whole-file text and temporary directories for tests that arrange and inspect files: no error
// values, a test checks what it reads.
//   base::TempDir tmp;  // a fixture member: a fresh directory, gone with the fixture
//   const std::string conf = tmp.Put("conf", "key value\n");
//   EXPECT_EQ(base::ReadText(tmp.Path("out")), "done\n");
#pragma once

#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <string_view>
#include <system_error>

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

// A directory of its own under the temporary directory (TMPDIR, else /tmp), named after `prefix`
// and unique to the object, so parallel test programs and repeated cases never meet. Removed
// with all it holds when the object goes, after giving the owner back every permission a test
// took away.
class TempDir {
 public:
  explicit TempDir(std::string_view prefix = "orv_test") {
    std::string tmpl =
        (std::filesystem::temp_directory_path() / (std::string(prefix) + ".XXXXXX")).string();
    if (::mkdtemp(tmpl.data()) == nullptr) throw std::runtime_error("mkdtemp " + tmpl);
    dir_ = tmpl;
  }
  ~TempDir() {
    GiveBack(dir_);
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::string& dir() const { return dir_; }
  // dir/rel.
  std::string Path(std::string_view rel) const { return dir_ + "/" + std::string(rel); }
  // Writes dir/rel, making its parent directories; dir/rel.
  std::string Put(std::string_view rel, const std::string& text) const {
    const std::string path = Path(rel);
    std::filesystem::create_directories(std::filesystem::path(path).parent_path());
    WriteText(path, text);
    return path;
  }
  void Mkdir(std::string_view rel) const { std::filesystem::create_directories(Path(rel)); }
  void Remove(std::string_view rel) const { std::filesystem::remove_all(Path(rel)); }

 private:
  // The owner's permissions on every directory, so that remove_all can list and empty it.
  static void GiveBack(const std::filesystem::path& dir) {
    namespace fs = std::filesystem;
    std::error_code ec;
    fs::permissions(dir, fs::perms::owner_all, fs::perm_options::add, ec);
    for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
      if (it->is_directory(ec) && !it->is_symlink(ec)) GiveBack(it->path());
    }
  }

  std::string dir_;
};

}  // namespace base
