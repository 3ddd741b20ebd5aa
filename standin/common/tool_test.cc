#include "standin/common/tool.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "base/recording_runner.h"
#include "base/test_files.h"
#include "standin/common/rooted_runner.h"
#include "standin/common/state.h"

namespace standin::common {
namespace {

// Which rule each run takes, and how the counts run down.
TEST(FaultsTest, FirstMatchingRuleWithRunsLeftApplies) {
  base::TempDir dir("standin_common_test");
  const std::string file = dir.dir() + "/faults";
  // The blank line between the rules must be skipped, not refused. The second rule gives no count,
  // so it gets the default of 1.
  base::WriteText(file, R"({"match":"revoke","action":"timeout","count":2})"
                        "\n\n"
                        R"({"match":"get-attr /a","action":"fail","exit":3,"stderr":"boom","ms":5})"
                        "\n"
                        R"({"match":"*","action":"delay","count":0,"ms":1})"
                        "\n");
  struct Case {
    std::vector<std::string> args;
    std::string want_action;  // "" none
  };
  const Case cases[] = {
      {{"-c", "c1", "revoke", "-p", "x"}, "timeout"},
      {{"get-attr", "/a/b"}, "fail"},
      {{"-c", "c1", "revoke", "-p", "x"}, "timeout"},
      // Both counted rules ran out; the "always" rule answers everything from now on.
      {{"-c", "c1", "revoke", "-p", "x"}, "delay"},
      {{"get-attr", "/a/b"}, "delay"},
      {{"list"}, "delay"},
  };
  // Order matters, since each call rewrites the counts for the next. The "revoke" rule goes 2, 1,
  // -1 over its two uses, and "get-attr /a" goes 1, -1 after matching as a substring of "get-attr
  // /a/b".
  for (const auto& c : cases) {
    auto [fault, err] = TakeFault(file, c.args);
    ASSERT_EQ(err, nullptr);
    EXPECT_EQ(fault ? fault->action : "", c.want_action);
  }
  auto [none, err] = TakeFault(dir.dir() + "/missing", {"list"});
  EXPECT_EQ(err, nullptr);
  EXPECT_FALSE(none.has_value());

  // Exit 4, "e" and 9 all differ from the defaults (1, empty and 0), so a field that was not read
  // would show.
  base::WriteText(file, R"({"match":"x","action":"fail","exit":4,"stderr":"e","ms":9})"
                        "\n");
  auto [f, ferr] = TakeFault(file, {"x"});
  ASSERT_TRUE(f.has_value());
  EXPECT_EQ(f->exit, 4);
  EXPECT_EQ(f->stderr_text, "e");
  EXPECT_EQ(f->ms, 9);

  base::WriteText(file, "{bad\n");
  EXPECT_NE(TakeFault(file, {"x"}).err, nullptr);
  // Valid JSON with a count of the wrong type: the parse succeeds, and the error comes from the
  // exception raised while the fields are read.
  base::WriteText(file, R"({"match":"x","count":"two"})"
                        "\n");
  EXPECT_NE(TakeFault(file, {"x"}).err, nullptr);
}

TEST(StateTest, JsonFileRoundTripAndRefusedChange) {
  base::TempDir dir("standin_common_test");
  const std::string file = dir.dir() + "/state.json";
  auto [empty, err] = ReadJsonFile(file);
  EXPECT_EQ(err, nullptr);
  EXPECT_TRUE(empty.is_null());
  ASSERT_EQ(UpdateJsonFile(file,
                           [](nlohmann::json& j) {
                             // The file does not exist yet, so j starts as null; indexing makes it
                             // an object and push_back makes "mounts" an array.
                             j["mounts"].push_back({{"dev", "loop3"}});
                             return base::Error();
                           }),
            nullptr);
  // A failing change writes nothing.
  EXPECT_NE(UpdateJsonFile(file,
                           [](nlohmann::json& j) {
                             // The edit touches only the copy in memory. The read below must still
                             // find loop3, which proves the error kept the cleared list from being
                             // written.
                             j["mounts"].clear();
                             return base::NewError("no");
                           }),
            nullptr);
  auto [j, rerr] = ReadJsonFile(file);
  ASSERT_EQ(rerr, nullptr);
  EXPECT_EQ(j.dump(), R"({"mounts":[{"dev":"loop3"}]})");
}

TEST(RootedRunnerTest, StandInProgramsGetTheRoot) {
  base::RecordingRunner inner;
  RootedRunner runner("/tmp/r", {{"/usr/sbin/blokk", "/build/blokk"}}, inner);
  // The listed program is swapped for its build path and gets the root flag in front of its own
  // arguments, the one place where ParseToolArgs takes it as the root. A program not in the map
  // passes through unchanged.
  runner.Run({"/usr/sbin/blokk", "mount", "/v/DiskDescriptor.xml"});
  runner.Run({"/usr/bin/lsscsi", "-t"});
  EXPECT_EQ(inner.Calls(),
            (std::vector<base::Argv>{
                {"/build/blokk", "--standin-root", "/tmp/r", "mount", "/v/DiskDescriptor.xml"},
                {"/usr/bin/lsscsi", "-t"},
            }));
}

TEST(PathsTest, ToolArgsAndClusterMount) {
  struct Case {
    std::vector<const char*> argv;
    std::string root;
    std::vector<std::string> args;
    bool fails;
  };
  const Case cases[] = {
      {{"blokk", "list"}, "", {"list"}, false},
      {{"blokk", "--standin-root", "/tmp/r/", "list"}, "/tmp/r", {"list"}, false},
      // Only a leading flag is the root; later it is an argument.
      {{"blokk", "list", "--standin-root", "/x"}, "", {"list", "--standin-root", "/x"}, false},
      {{"blokk", "--standin-root", "rel", "list"}, "", {}, true},
      {{"blokk", "--standin-root"}, "", {}, true},
  };
  for (const auto& c : cases) {
    std::vector<char*> argv;
    for (auto* a : c.argv) argv.push_back(const_cast<char*>(a));
    auto [args, err] = ParseToolArgs(static_cast<int>(argv.size()), argv.data());
    EXPECT_EQ(err != nullptr, c.fails);
    if (c.fails) continue;
    EXPECT_EQ(args.root, c.root);
    EXPECT_EQ(args.args, c.args);
  }

  base::TempDir dir("standin_common_test");
  // c10 comes first so that a mere prefix match on c1 would wrongly give /mnt/ten. Of the two c1
  // mounts the earlier one is expected.
  base::WriteText(dir.dir() + "/mounts",
                  "orvane://c10 /mnt/ten tmpfs rw 0 0\n"
                  "orvane://c1 /mnt/one tmpfs rw 0 0\n"
                  "orvane://c1 /mnt/other tmpfs rw 0 0\n");
  EXPECT_EQ(ClusterMount(dir.dir() + "/mounts", "c1").value, "/mnt/one");
  // A cluster without a mount yields an empty path, while a mount table that cannot be read is an
  // error.
  EXPECT_EQ(ClusterMount(dir.dir() + "/mounts", "c2").value, "");
  EXPECT_NE(ClusterMount(dir.dir() + "/none", "c1").err, nullptr);
}

}  // namespace
}  // namespace standin::common
