/*
 * Drives the helpers through real descriptors, namely pipes, a pseudo-terminal and files in a
 * temporary directory, because some of them act differently by the kind of input they get. Pipe
 * and Pty supply those inputs. Text and Code turn an error into the message and the exit status a
 * user of the tool would see, and the tests compare these exactly. Several tests are tables in
 * which an empty expected error marks a row that must succeed.
 */
#include "cmd/orvane-target/helpers.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <pty.h>
#include <termios.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <future>
#include <sstream>

#include "base/eventually.h"
#include "base/test_files.h"
#include "cmd/orvane-target/tool.h"
#include "pkg/core/errors.h"

namespace cmd::orvane_target {
namespace {

namespace fs = std::filesystem;
using core::codec::Member;

// A pipe whose write end has been given `data` and closed: what a shell pipe looks like to
// the tool once the writer is done.
class Pipe {
 public:
  explicit Pipe(const std::string& data) {
    int fds[2];
    EXPECT_EQ(::pipe(fds), 0);
    read_ = fds[0];
    // Nothing reads the pipe yet, so the data has to fit the pipe's buffer; a larger text would
    // block here for good.
    EXPECT_EQ(::write(fds[1], data.data(), data.size()), static_cast<ssize_t>(data.size()));
    ::close(fds[1]);
  }
  ~Pipe() { ::close(read_); }
  int fd() const { return read_; }

 private:
  int read_ = -1;
};

// A pseudo-terminal: the tool gets the terminal side, the test types on the other.
class Pty {
 public:
  // The null arguments leave out the device name and keep the default terminal settings and window
  // size.
  Pty() { EXPECT_EQ(::openpty(&master_, &slave_, nullptr, nullptr, nullptr), 0); }
  ~Pty() {
    ::close(master_);
    ::close(slave_);
  }
  int terminal() const { return slave_; }
  void Type(const std::string& s) {
    EXPECT_EQ(::write(master_, s.data(), s.size()), static_cast<ssize_t>(s.size()));
  }
  bool EchoOn() const {
    // The flags are read from the terminal side, the same descriptor ReadPassword is given, so a
    // change made there shows here at once.
    termios t{};
    ::tcgetattr(slave_, &t);
    return (t.c_lflag & ECHO) != 0;
  }
  // What the terminal has shown so far.
  std::string Screen() {
    std::string out;
    // The master side is made non-blocking for the loop, so that it ends when no output is left
    // instead of waiting for more. The old flags come back afterwards. Reading consumes the
    // output, so a second call returns just what was added since.
    int flags = ::fcntl(master_, F_GETFL);
    ::fcntl(master_, F_SETFL, flags | O_NONBLOCK);
    char buf[256];
    for (ssize_t n; (n = ::read(master_, buf, sizeof buf)) > 0;) out.append(buf, n);
    ::fcntl(master_, F_SETFL, flags);
    return out;
  }

 private:
  int master_ = -1, slave_ = -1;
};

// A null error reads as "<nil>", which the password table uses for its successful rows.
std::string Text(const base::Error& err) { return base::ErrText(err); }
int Code(const base::Error& err) { return core::ExitStatus(core::Err2ExitCode(err)); }

TEST(ReadJSONTest, Sources) {
  base::TempDir dir("orvane-target-helpers");
  const std::string file = dir.Put("t.json", "{\"a\":1}");
  const std::string empty_file = dir.Put("empty.json", "");
  {
    Pipe in("[1,2]");
    auto [data, err] = ReadJSON("", in.fd());
    EXPECT_EQ(err, nullptr);
    EXPECT_EQ(data, "[1,2]");
  }
  {
    Pipe in("");
    // An empty pipe is still a pipe, so it passes the check on the kind of input and fails later,
    // with a different text than a regular file or a terminal.
    auto res = ReadJSON("", in.fd());
    EXPECT_EQ(Text(res.err), "Empty input");
    EXPECT_EQ(Code(res.err), 17);
  }
  {
    // Standard input redirected from a regular file, or a terminal, is never read.
    int fd = ::open(file.c_str(), O_RDONLY);
    auto res = ReadJSON("", fd);
    EXPECT_EQ(Text(res.err), "Empty stdin input");
    EXPECT_EQ(Code(res.err), 17);
    // The offset is still 0, which proves that no byte of the redirected file was consumed.
    EXPECT_EQ(::lseek(fd, 0, SEEK_CUR), 0);
    ::close(fd);
    Pty pty;
    res = ReadJSON("", pty.terminal());
    EXPECT_EQ(Text(res.err), "Empty stdin input");
    EXPECT_EQ(Code(res.err), 17);
  }
  {
    // A path wins over standard input.
    Pipe in("ignored");
    auto res = ReadJSON(file, in.fd());
    EXPECT_EQ(res.err, nullptr);
    EXPECT_EQ(res.value, "{\"a\":1}");
    // The pipe still holds its text, yet an empty file is an error: there is no falling back to
    // standard input once a path is given.
    res = ReadJSON(empty_file, in.fd());
    EXPECT_EQ(Text(res.err), "Empty input");
  }
  const std::string missing = dir.Path("missing.json");
  // The descriptor -1 would fail on any use, so this also shows that a path leaves standard input
  // alone.
  auto res = ReadJSON(missing, -1);
  EXPECT_EQ(Text(res.err), "Can't open file " + missing + "; error: open " + missing +
                               ": no such file or directory");
  EXPECT_EQ(Code(res.err), 12);
}

// A record with one field for each encoding rule under test: escaped text, base64 bytes, a list, a
// filled table and a table that is never set.
struct Shown {
  std::string Name;
  std::string Bytes;
  std::vector<std::string> List;
  core::Table<std::string, int64_t> Map;
  core::Table<int64_t, int64_t> Absent;
  // The order of this list is the order of the members in the printed object.
  static const std::vector<core::codec::Field<Shown>>& Schema() {
    static const std::vector<core::codec::Field<Shown>> f = {
        Member<Shown>("Name", &Shown::Name), Member<Shown>("Bytes", &Shown::Bytes, core::codec::kBase64),
        Member<Shown>("List", &Shown::List), Member<Shown>("Map", &Shown::Map),
        Member<Shown>("Absent", &Shown::Absent)};
    return f;
  }
};

TEST(PrintJsonTest, ByteExact) {
  auto print = [](const base::Result<core::Json>& v) {
    std::ostringstream out, err;
    PrintJson(out, err, v);
    EXPECT_EQ(err.str(), "");
    return out.str();
  };
  EXPECT_EQ(print({core::Json(nullptr), nullptr}), "[]\n");
  // A default-constructed table counts as absent and prints as "[]", while Table::Empty() is
  // present without entries and prints as "{}".
  EXPECT_EQ(print(core::codec::MapToJson(core::Table<std::string, int64_t>())), "[]\n");
  EXPECT_EQ(print(core::codec::MapToJson(core::Table<std::string, int64_t>::Empty())), "{}\n");
  EXPECT_EQ(print({core::Json::array(), nullptr}), "[]\n");

  Shown s;
  s.Name = "<a&b>";
  // The length is explicit because the first byte is NUL, which would otherwise end the literal at
  // once. The bytes 00 fb ff encode to "APv/", whose slash shows the standard base64 alphabet
  // rather than the URL one.
  s.Bytes = std::string("\x00\xfb\xff", 3);
  s.List = {"x"};
  // Filled with "b" before "a" so that the sorted order of the output cannot come from the order
  // of insertion.
  s.Map = {{"b", 2}, {"a", 1}};
  std::ostringstream out, err;
  PrintJson(out, err, s);
  // Inside a record the unset table stays null; only an absent value at the top level becomes
  // "[]".
  EXPECT_EQ(out.str(),
            "{\n"
            "  \"Name\": \"\\u003ca\\u0026b\\u003e\",\n"
            "  \"Bytes\": \"APv/\",\n"
            "  \"List\": [\n"
            "    \"x\"\n"
            "  ],\n"
            "  \"Map\": {\n"
            "    \"a\": 1,\n"
            "    \"b\": 2\n"
            "  },\n"
            "  \"Absent\": null\n"
            "}\n");
}

TEST(PrintJsonDeathTest, UnencodableValueEndsTheProcess) {
  std::ostringstream out;
  // The statement runs in a child process, so its exit does not end the test run. It must write to
  // std::cerr because the pattern is matched against the child's standard error.
  EXPECT_EXIT(PrintJson(out, std::cerr, {core::Json(), base::NewError("cannot seal")}),
              ::testing::ExitedWithCode(1), R"(^[0-9]{4}/[0-9]{2}/[0-9]{2} [0-9:]{8} cannot seal)");
}

TEST(Units2BytesTest, Table) {
  struct Case {
    std::string in;
    int64_t want;
    std::string err;
  };
  // The T rows sit at the 64-bit limits: 8388607T is 2^63 - 2^40 and fits, 8388608T is 2^63 and is
  // one too many, and -8388609T falls below -2^63. The error texts show that a known suffix is cut
  // off before the number is parsed: " 1K" complains about " 1", but "1k" about the whole text.
  const Case cases[] = {
      {"1K", 1024, ""},
      {"2G", 2147483648, ""},
      {"512", 512, ""},
      {"-1M", -1048576, ""},
      {"1T", int64_t{1} << 40, ""},
      {"8388607T", int64_t{8388607} << 40, ""},
      {"", 0, "Invalid size format"},
      {"8388608T", 0, "Invalid size format"},
      {"-8388609T", 0, "Invalid size format"},
      {"1k", 0, "strconv.ParseInt: parsing \"1k\": invalid syntax"},
      {"K", 0, "strconv.ParseInt: parsing \"\": invalid syntax"},
      {" 1K", 0, "strconv.ParseInt: parsing \" 1\": invalid syntax"},
      {"1.5G", 0, "strconv.ParseInt: parsing \"1.5\": invalid syntax"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    auto [n, err] = Units2Bytes(UnitMap(), c.in);
    if (c.err.empty()) {
      EXPECT_EQ(err, nullptr);
      EXPECT_EQ(n, c.want);
    } else {
      EXPECT_EQ(Text(err), c.err);
    }
  }
  EXPECT_EQ(Code(Units2Bytes(UnitMap(), "").err), 17);
}

TEST(ReadMonitorPortTest, Table) {
  base::TempDir dir("orvane-target-helpers");
  struct Case {
    std::string content;
    int64_t want;
    std::string err;
  };
  // Even a trailing newline is refused, so the port file must hold the bare digits.
  const Case cases[] = {
      {"3260", 3260, ""},
      {"3260\n", 0, "strconv.Atoi: parsing \"3260\\n\": invalid syntax"},
      {" 3260", 0, "strconv.Atoi: parsing \" 3260\": invalid syntax"},
      {"", 0, "strconv.Atoi: parsing \"\": invalid syntax"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.content);
    auto [port, err] = ReadMonitorPort(dir.Put(".monitor_port", c.content));
    if (c.err.empty()) {
      EXPECT_EQ(err, nullptr);
      EXPECT_EQ(port, c.want);
    } else {
      EXPECT_EQ(Text(err), c.err);
      EXPECT_EQ(Code(err), 255);
    }
  }
  auto missing = ReadMonitorPort(dir.Path("none"));
  EXPECT_EQ(Code(missing.err), 12);
}

TEST(FilterNotExistTest, OnlyNotExistIsRenamed) {
  auto renamed = FilterNotExist(core::ErrNotExist);
  EXPECT_EQ(Text(renamed), "User does not exist");
  EXPECT_EQ(Code(renamed), 12);
  // A system error with ENOENT counts as "not exists" too, not just the core error value.
  EXPECT_EQ(Text(FilterNotExist(base::PathErr("open", "/x", ENOENT))), "User does not exist");
  EXPECT_EQ(FilterNotExist(core::ErrBusy), core::ErrBusy);
  EXPECT_EQ(FilterNotExist(nullptr), nullptr);
}

TEST(ReadPasswordTest, FromAPipe) {
  struct Case {
    std::string in;
    std::string want;
    std::string err;
  };
  // Only the newline is stripped, so "\r" stays in the password, and later lines are not returned.
  // Input that ends before a newline gives EOF and an empty password, not the part read so far.
  const Case cases[] = {
      {"abc\n", "abc", ""},
      {"abc\r\nrest\n", "abc\r", ""},
      {"\n", "", ""},
      {"abc", "", "EOF"},
      {"", "", "EOF"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    Pipe in(c.in);
    std::ostringstream out;
    auto [pw, err] = ReadPassword(in.fd(), out);
    EXPECT_EQ(Text(err), c.err.empty() ? "<nil>" : c.err);
    EXPECT_EQ(pw, c.want);
    EXPECT_EQ(out.str(), "");
  }
}

TEST(ReadPasswordTest, FromATerminalWithoutEcho) {
  Pty pty;
  // Echo has to be on at the start; otherwise the wait below would succeed before ReadPassword had
  // switched it off.
  ASSERT_TRUE(pty.EchoOn());
  std::ostringstream out;
  // ReadPassword blocks until a line arrives, so it runs on its own thread while this one does the
  // typing.
  auto reading = std::async(std::launch::async, [&] { return ReadPassword(pty.terminal(), out); });
  // Typed only once echo is off, as a person would at the prompt.
  ASSERT_TRUE(base::Eventually([&] { return !pty.EchoOn(); }));
  pty.Type("s3cret\n");
  ASSERT_EQ(reading.wait_for(std::chrono::seconds(30)), std::future_status::ready);
  auto [pw, err] = reading.get();
  EXPECT_EQ(err, nullptr);
  EXPECT_EQ(pw, "s3cret");
  // The newline after the prompt comes from ReadPassword, since the typed one is not echoed.
  EXPECT_EQ(out.str(), "Enter Password: \n");
  EXPECT_EQ(pty.Screen().find("s3cret"), std::string::npos);
  // Echo must be back on after the read, or the user's shell would stay silent.
  EXPECT_TRUE(pty.EchoOn());
}

TEST(String2aluaStateTest, Table) {
  const std::pair<std::string, core::AluaAccessState> known[] = {
      {"active", core::ActiveOptimized},
      {"Active/Optimized", core::ActiveOptimized},
      {"nonoptimized", core::ActiveNonOptimized},
      {"Active/NonOptimized", core::ActiveNonOptimized},
      {"standby", core::Standby},
      {"Standby", core::Standby},
      {"transitioning", core::Transitioning},
      {"Transitioning", core::Transitioning},
  };
  for (const auto& [name, state] : known) {
    auto res = String2aluaState(name);
    EXPECT_EQ(res.err, nullptr) << name;
    EXPECT_EQ(res.value, state) << name;
  }
  // Names match by exact case, and the offline and unavailable names are refused like any unknown
  // word.
  for (std::string name : {"ACTIVE", "offline", "Offline", "unavailable", ""}) {
    auto res = String2aluaState(name);
    EXPECT_EQ(Text(res.err), "Unknown ALUA state " + name);
    EXPECT_EQ(Code(res.err), 255);
  }
}

}  // namespace
}  // namespace cmd::orvane_target
