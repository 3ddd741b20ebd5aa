/*
 * Checks how configuration text becomes Config and Settings, layer by layer. ParseConfig is tested
 * on plain strings and decodes over the defaults without range checks; ReadConfig and
 * ReadConfigFile are tested on real files and add file errors and validation. File tests write
 * into a temporary directory held by the fixture and read the result back. Failures are judged by
 * their text and often by the exit status they lead to, and several tests also make sure that the
 * file's contents do not appear in the error.
 */
#include "pkg/core/config.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>

#include "base/test_files.h"
#include "pkg/core/errors.h"

namespace core {
namespace {

namespace fs = std::filesystem;

// 64 hexadecimal digits, which is the length Settings demands for a 32-byte key. Tests that need a
// bad key cut this one short.
constexpr char kKey[] = "00112233445566778899aabbccddeeff00112233445566778899aabbccddeeff";

// The framework builds a new fixture for each test, so each test gets its own TempDir object and
// starts without a config.json from another test.
class ConfigFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // This works out to mode 0755: 0777 without the write bits 0020 and 0002. Others can still
    // search the directory, so a child that has dropped its privileges is stopped by the mode of
    // the file and not by that of the directory.
    fs::permissions(dir_, fs::perms::all & ~fs::perms::others_write & ~fs::perms::group_write);
  }

  // Each call overwrites the same config.json, so a test must be done with one text before it
  // writes the next. The stream is a temporary that closes at the end of its statement, so the
  // text has been flushed by the time the path is returned.
  std::string Write(const std::string& text) {
    const std::string path = (dir_ / "config.json").string();
    std::ofstream(path) << text;
    return path;
  }

  // Must stay above dir_: members are initialized in declaration order, and dir_ takes its value
  // from this one.
  base::TempDir tmp_{"config"};
  const fs::path dir_ = tmp_.dir();
};

TEST(ConfigTest, EmptyObjectGivesTheDefaults) {
  auto [c, err] = ParseConfig("{}");
  ASSERT_EQ(err, nullptr) << base::ErrText(err);
  EXPECT_EQ(c.ClusterName, "");
  EXPECT_EQ(c.DwexLogLevel, 7);
  EXPECT_EQ(c.LogPath, "/var/log/orvane");
  // The member's own default is an empty string. ConfigFromJson passes it through CleanPath even
  // when the key is absent, and that turns "" into ".".
  EXPECT_EQ(c.VolumesRoot, ".");
  EXPECT_EQ(c.Subsystem, "SCST");
  EXPECT_EQ(c.TargetcliLogLevel, "info");
  EXPECT_EQ(c.BlockCacheSize, 0);
  EXPECT_EQ(c.MonitorPort, 0);
  EXPECT_EQ(c.GetTimeout, 3000);
  EXPECT_EQ(c.MonitoringIp, "");
  EXPECT_EQ(c.MonitoringPort, 0);
  EXPECT_EQ(c.RedirectPortal, "");
  EXPECT_EQ(c.HANodeAliveTimeout, 5);
  EXPECT_EQ(c.HANodeUpGracePeriod, 10);
  EXPECT_EQ(c.HANodeDownGracePeriod, 2);
  EXPECT_EQ(c.MonitorGracePeriod, 0);
  EXPECT_EQ(c.PrResponseTimeout, 10);
  EXPECT_EQ(c.GetPrResponseTimeout(), std::chrono::seconds(10));
  EXPECT_EQ(c.GetMonitorGracePeriod(), std::chrono::seconds(0));
}

// What cannot be a node's settings is refused at read, naming what is wrong: a file holding null
// (an emptied file, a template's placeholder) is no object of settings, and a log directory that
// is not absolute would land wherever the program was started (under / for a unit).
TEST_F(ConfigFileTest, RefusesWhatCannotBeSettings) {
  // Null is refused as the whole file but accepted under a key. There Decode skips it, so LogPath
  // keeps its default /var/log/orvane, which is absolute and passes ValidateConfig.
  const struct {
    const char* text;
    const char* refused;
  } cases[] = {
      {"null", "json: cannot unmarshal null into Config: want an object of settings"},
      {R"({"LogPath": "logs"})", "LogPath \"logs\" is not an absolute path"},
      {R"({"LogPath": ""})", "LogPath \"\" is not an absolute path"},
      {R"({"LogPath": "/var/log/orvane"})", nullptr},
      {R"({"LogPath": null})", nullptr},
  };
  for (const auto& c : cases) {
    const std::string path = Write(c.text);
    auto [file, err] = ReadConfigFile(path);
    if (c.refused == nullptr) {
      EXPECT_EQ(err, nullptr) << c.text << ": " << base::ErrText(err);
      continue;
    }
    ASSERT_NE(err, nullptr) << c.text;
    // Undecodable first wraps the cause with the path and then puts its own text in front, so the
    // message reads as prefix, path, cause.
    EXPECT_EQ(base::ErrText(err),
              "Can't unmarshal config; error: " + path + ": " + std::string(c.refused))
        << c.text;
    EXPECT_EQ(Err2ExitCode(err), ExitCode::Unknown) << c.text;
  }
}

TEST(ConfigTest, JsonKeepsTheKeysInFieldOrder) {
  Config c;
  // Set by hand so that the round trip below can match: ParseConfig would turn an empty root into
  // "." and the two texts would differ.
  c.VolumesRoot = ".";
  c.MonitorPort = 4242;
  EXPECT_EQ(c.ToJSON(),
            "{\"ClusterName\":\"\",\"DwexLogLevel\":7,\"LogPath\":\"/var/log/orvane\","
            "\"VolumesRoot\":\".\",\"Subsystem\":\"SCST\",\"TargetcliLogLevel\":\"info\","
            "\"BlockCacheSize\":0,\"MonitorPort\":4242,\"GetTimeout\":3000,"
            "\"MonitoringIp\":\"\",\"MonitoringPort\":0,\"RedirectPortal\":\"\","
            "\"HANodeAliveTimeout\":5,\"HANodeUpGracePeriod\":10,\"HANodeDownGracePeriod\":2,"
            "\"MonitorGracePeriod\":0,\"PrResponseTimeout\":10}");
  // What is written reads back as the same record.
  auto [back, err] = ParseConfig(c.ToJSON(2));
  ASSERT_EQ(err, nullptr);
  // Config defines no equality operator, so the records are compared through their JSON. A new
  // field has to be added to ConfigFields, or this comparison will not notice that it was lost.
  EXPECT_EQ(back.ToJSON(), c.ToJSON());
}

TEST(ConfigTest, DecodesOverTheDefaults) {
  // Each case brings its own check, because each looks at different fields. All texts here must
  // decode without error; the refused ones have a separate test.
  struct Case {
    const char* name;
    const char* json;
    std::function<void(const Config&)> check;
  };
  const Case cases[] = {
      {"exact keys",
       R"({"ClusterName":"c1","DwexLogLevel":2,"MonitoringIp":"10.0.0.1","MonitoringPort":3260,
          "Subsystem":"TCM","PrResponseTimeout":30,"MonitorGracePeriod":15})",
       [](const Config& c) {
         EXPECT_EQ(c.ClusterName, "c1");
         EXPECT_EQ(c.DwexLogLevel, 2);
         EXPECT_EQ(c.MonitoringIp, "10.0.0.1");
         EXPECT_EQ(c.MonitoringPort, 3260);
         EXPECT_EQ(c.Subsystem, "TCM");
         EXPECT_EQ(c.GetPrResponseTimeout(), std::chrono::seconds(30));
         EXPECT_EQ(c.GetMonitorGracePeriod(), std::chrono::seconds(15));
         EXPECT_EQ(c.LogPath, "/var/log/orvane");  // untouched
       }},
      {"keys in any case",
       R"({"clustername":"c2","DWEXLOGLEVEL":0,"hanodealivetimeout":9,"redirectPORTAL":"h:1"})",
       [](const Config& c) {
         // None of these keys equals a field name exactly, so Match finds them in its second pass,
         // which ignores the case of ASCII letters.
         EXPECT_EQ(c.ClusterName, "c2");
         EXPECT_EQ(c.DwexLogLevel, 0);
         EXPECT_EQ(c.HANodeAliveTimeout, 9);
         EXPECT_EQ(c.RedirectPortal, "h:1");
       }},
      {"null keeps the default", R"({"DwexLogLevel":null,"LogPath":null,"GetTimeout":null})",
       [](const Config& c) {
         // Decode passes over a null before it looks at the field's type, so integers and strings
         // alike keep their defaults.
         EXPECT_EQ(c.DwexLogLevel, 7);
         EXPECT_EQ(c.LogPath, "/var/log/orvane");
         EXPECT_EQ(c.GetTimeout, 3000);
       }},
      {"unknown keys and the settings stay out",
       R"({"Unknown":[1,{"a":2}],"ChapSealingKey":"00ff","RedirectNamingAuthority":"x.y",
          "BlockCacheSize":64})",
       [](const Config& c) {
         // The two settings keys have no entry in ConfigFields and are skipped like any unknown
         // key. ParseConfig builds no Settings either, so a key of four digits raises no error
         // here.
         EXPECT_EQ(c.BlockCacheSize, 64);
         EXPECT_EQ(c.ToJSON().find("ChapSealingKey"), std::string::npos);
         EXPECT_EQ(c.ToJSON().find("RedirectNamingAuthority"), std::string::npos);
         EXPECT_EQ(c.ToJSON().find("00ff"), std::string::npos);
       }},
      {"integer limits",
       R"({"GetTimeout":9223372036854775807,"BlockCacheSize":-9223372036854775808,
          "DwexLogLevel":-1})",
       [](const Config& c) {
         // ParseConfig asks only that an integer fit int64. ValidateConfig would refuse this
         // timeout, as its limit is 86400000, and would refuse the negative cache size below as
         // well.
         EXPECT_EQ(c.GetTimeout, INT64_MAX);
         EXPECT_EQ(c.BlockCacheSize, INT64_MIN);
         EXPECT_EQ(c.DwexLogLevel, -1);
       }},
      {"volumes root cleaned", R"({"VolumesRoot":"a//b/./c/../"})",
       [](const Config& c) { EXPECT_EQ(c.VolumesRoot, "a/b"); }},
      {"rooted volumes root", R"({"VolumesRoot":"/../vols//x/"})",
       [](const Config& c) { EXPECT_EQ(c.VolumesRoot, "/vols/x"); }},
      {"empty volumes root", R"({"VolumesRoot":""})",
       [](const Config& c) { EXPECT_EQ(c.VolumesRoot, "."); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto [config, err] = ParseConfig(c.json);
    ASSERT_EQ(err, nullptr) << base::ErrText(err);
    c.check(config);
  }
}

TEST(ConfigTest, RejectsBadFilesWithoutQuotingThem) {
  // 1.0 and 1e3 are whole numbers in value, but the parser gives them a floating type and Decode
  // refuses that for an integer field. 9223372036854775808 is one past the int64 maximum: it
  // arrives as unsigned and fails the range check. -9223372036854775809 fits no integer type,
  // arrives as floating and fails as a wrong type.
  const char* bad[] = {
      R"({"GetTimeout":1.5})",
      R"({"GetTimeout":1.0})",
      R"({"GetTimeout":1e3})",
      R"({"DwexLogLevel":"7"})",
      R"({"DwexLogLevel":true})",
      R"({"ClusterName":5})",
      R"({"ClusterName":["a"]})",
      R"({"LogPath":{}})",
      R"({"GetTimeout":9223372036854775808})",
      R"({"GetTimeout":-9223372036854775809})",
      R"([])",
      R"("config")",
      R"({"ClusterName":"secret-ish")",
      R"({"ClusterName":"secret-ish"} trailing)",
      R"({ClusterName:"secret-ish"})",
      "",
  };
  for (const char* text : bad) {
    auto [c, err] = ParseConfig(text);
    ASSERT_NE(err, nullptr) << text;
    EXPECT_EQ(err->Text().find("secret-ish"), std::string::npos) << err->Text();
    // A failed parse returns a fresh Config{}, not one filled up to the point of the error. Its
    // VolumesRoot is still "", not ".", since the path is cleaned only after decoding succeeds.
    EXPECT_EQ(c.ToJSON(), Config{}.ToJSON()) << text;
  }
}

TEST_F(ConfigFileTest, ReadsTheFile) {
  const std::string path = Write(R"({"ClusterName":"prod","VolumesRoot":"vols/"})");
  auto [c, err] = ReadConfig(path);
  ASSERT_EQ(err, nullptr) << base::ErrText(err);
  EXPECT_EQ(c.ClusterName, "prod");
  EXPECT_EQ(c.VolumesRoot, "vols");
}

TEST_F(ConfigFileTest, MissingFileIsEmptyConfig) {
  const std::string path = (dir_ / "none.json").string();
  auto [c, err] = ReadConfig(path);
  ASSERT_NE(err, nullptr);
  auto tcm = base::As<TcmError>(err);
  ASSERT_NE(tcm, nullptr);
  EXPECT_EQ(tcm->Code(), ExitCode::EmptyConfig);
  EXPECT_EQ(tcm->E, nullptr);
  // The text has no "Can't read config" in front: ReadAll handles ENOENT on a path of its own,
  // which sets the code EmptyConfig and passes on the message of the failed open unchanged.
  EXPECT_EQ(err->Text(), "open " + path + ": no such file or directory");
  EXPECT_EQ(ExitStatus(Err2ExitCode(err)), 18);
}

// Root reads any file: the child drops to an ordinary user first. Ends with the exit status of
// the error.
void ReadAsNobodyAndExit(const std::string& path) {
  // Setting the real, effective and saved ids together leaves no way back to root. Statuses 100 to
  // 102 tell which step went wrong: dropping the user, a read that succeeded, or an unexpected
  // message. The status expected by the test is 16, so none of them can pass for success.
  if (::geteuid() == 0 && ::setresuid(65534, 65534, 65534) != 0) _exit(100);
  auto [c, err] = ReadConfig(path);
  if (err == nullptr) _exit(101);
  if (err->Text().rfind("Can't read config; error: open " + path, 0) != 0) _exit(102);
  _exit(ExitStatus(Err2ExitCode(err)));
}

TEST_F(ConfigFileTest, UnreadableFileTakesTheCodeOfItsError) {
  const std::string path = Write("{}");
  ::chmod(path.c_str(), 0);
  // The read runs in a child process, so the change of user does not affect the test itself or the
  // tests after it.
  EXPECT_EXIT(ReadAsNobodyAndExit(path), ::testing::ExitedWithCode(16), "");
  // A directory opens but does not read.
  auto [c, err] = ReadConfig(dir_.string());
  ASSERT_NE(err, nullptr);
  // The message says "read" where the child's said "open", which shows that the failure came at
  // the later step.
  EXPECT_EQ(err->Text().rfind("Can't read config; error: read " + dir_.string(), 0), 0u)
      << err->Text();
}

TEST_F(ConfigFileTest, NumbersPastADoubleAreAnErrorNotAnAbort) {
  // The largest double is about 1.8e308, so 400 nines overflow it, as do 1e400 and -1e309. The
  // library reports this with an exception other than parse_error, and Parse needs its second
  // catch for it. The number under an unknown key fails too, because the whole text is parsed
  // before any key is matched.
  const std::string digits(400, '9');
  const std::string texts[] = {
      R"({"GetTimeout":1e400})",
      R"({"NobodyReadsThis":-1e309})",
      R"({"GetTimeout":)" + digits + "}",
  };
  for (const std::string& text : texts) {
    SCOPED_TRACE(text);
    auto [c, err] = ReadConfig(Write(text));
    ASSERT_NE(err, nullptr);
    EXPECT_EQ(err->Text().rfind("Can't unmarshal config; error: ", 0), 0u) << err->Text();
    // Looks for fragments, not whole numbers, so a message that quoted only part of the input
    // would also be caught.
    EXPECT_EQ(err->Text().find("e40"), std::string::npos) << err->Text();
    EXPECT_EQ(err->Text().find("999"), std::string::npos) << err->Text();
  }
}

TEST_F(ConfigFileTest, MalformedFileIsUnknown) {
  // The closing brace is left out, so the text ends early, right after the key.
  const std::string path = Write(std::string(R"({"ChapSealingKey":")") + kKey + "\"");
  auto [c, err] = ReadConfig(path);
  ASSERT_NE(err, nullptr);
  // The file is named: the operator reads the text on a terminal, far from the path.
  EXPECT_EQ(err->Text().rfind("Can't unmarshal config; error: " + path + ": ", 0), 0u)
      << err->Text();
  EXPECT_EQ(err->Text().find(kKey), std::string::npos);
  EXPECT_EQ(ExitStatus(Err2ExitCode(err)), 255);
  // ReadConfigFile calls Parse itself instead of going through ParseConfig, so its error path
  // needs a check of its own.
  auto [f, ferr] = ReadConfigFile(path);
  ASSERT_NE(ferr, nullptr);
  EXPECT_EQ(ferr->Text().find(kKey), std::string::npos);
}

TEST_F(ConfigFileTest, SettingsComeFromTheSameFile) {
  // The sealing key's name is in lower case on purpose: Settings fields are matched by the same
  // rules as those of Config.
  const std::string path = Write(std::string(R"({"ClusterName":"prod","chapsealingkey":")") + kKey +
                                 R"(","RedirectNamingAuthority":"com.example"})");
  auto [file, err] = ReadConfigFile(path);
  ASSERT_EQ(err, nullptr) << base::ErrText(err);
  EXPECT_EQ(file.config.ClusterName, "prod");
  EXPECT_EQ(file.config.ToJSON().find(kKey), std::string::npos);
  EXPECT_EQ(file.settings.RedirectNamingAuthority, "com.example");
  auto [key, kerr] = file.settings.SealingKey();
  ASSERT_EQ(kerr, nullptr);
  // Two digits make one byte: key[1] comes from "11", and key[15] and key[31] from the "ff" that
  // ends each half of the text.
  EXPECT_EQ(key[0], 0x00);
  EXPECT_EQ(key[1], 0x11);
  EXPECT_EQ(key[15], 0xff);
  EXPECT_EQ(key[31], 0xff);

  // Without them: no key, the default naming authority.
  auto [plain, perr] = ReadConfigFile(Write("{}"));
  ASSERT_EQ(perr, nullptr);
  EXPECT_EQ(plain.settings.RedirectNamingAuthority, "io.orvane");
  // A file without a key still loads. The error appears only when SealingKey is asked for one.
  EXPECT_NE(plain.settings.SealingKey().err, nullptr);
}

TEST_F(ConfigFileTest, BadSettingsRejectTheFileButNotTheConfig) {
  // The capital letters make the naming authority invalid. ReadConfigFile validates Settings and
  // refuses the file, while ReadConfig never decodes Settings and so accepts the same text.
  const std::string path = Write(R"({"ClusterName":"prod","RedirectNamingAuthority":"Io.Orvane"})");
  auto [file, err] = ReadConfigFile(path);
  ASSERT_NE(err, nullptr);
  EXPECT_EQ(
      err->Text().rfind("Can't unmarshal config; error: " + path + ": RedirectNamingAuthority", 0),
      0u)
      << err->Text();
  auto [c, cerr] = ReadConfig(path);
  EXPECT_EQ(cerr, nullptr);
  EXPECT_EQ(c.ClusterName, "prod");
  // A key of the wrong JSON type is named, not shown.
  auto [f2, err2] = ReadConfigFile(Write(R"({"ChapSealingKey":1234567})"));
  ASSERT_NE(err2, nullptr);
  EXPECT_EQ(err2->Text().find("1234567"), std::string::npos) << err2->Text();
  // So is a text that is no key: refused at start, not when CHAP is first used.
  const std::string short_key = std::string(kKey).substr(0, 63);
  // With 63 of the 64 digits, all of them still hexadecimal, the length is the only thing wrong
  // with this key.
  const std::string short_path = Write(R"({"ChapSealingKey":")" + short_key + "\"}");
  auto [f3, err3] = ReadConfigFile(short_path);
  ASSERT_NE(err3, nullptr);
  EXPECT_EQ(err3->Text(), "Can't unmarshal config; error: " + short_path +
                              ": ChapSealingKey must be 64 hexadecimal digits (a 32-byte key)");
  EXPECT_EQ(ExitStatus(Err2ExitCode(err3)), 255);
}

// Each integer setting just inside and just outside the range in which it can work: a value
// outside is refused at start, naming the key and the range, and never reaches its user (a
// heartbeat time to live of 0 stores no key at all).
TEST_F(ConfigFileTest, RefusesIntegersOutsideTheirRange) {
  struct Case {
    const char* key;
    int64_t value;
    const char* refused;  // the range the error gives; null when the value is taken
  };
  // 86400 is 24 * 60 * 60, one day in seconds. GetTimeout has the same bound in milliseconds,
  // 86400000.
  constexpr const char* kSeconds = "0 to 86400 (seconds)";
  constexpr const char* kSecondsFrom1 = "1 to 86400 (seconds)";
  // INT32_MIN and INT32_MAX are widened to int64_t before 1 is taken or added, as the sum would
  // overflow an int. BlockCacheSize reads "0 or more" because RangeText leaves out an upper limit
  // equal to the int64 maximum.
  const Case cases[] = {
      {"DwexLogLevel", INT32_MIN, nullptr},
      {"DwexLogLevel", INT32_MAX, nullptr},
      {"DwexLogLevel", int64_t{INT32_MIN} - 1, "-2147483648 to 2147483647"},
      {"DwexLogLevel", int64_t{INT32_MAX} + 1, "-2147483648 to 2147483647"},
      {"BlockCacheSize", 0, nullptr},
      {"BlockCacheSize", INT64_MAX, nullptr},
      {"BlockCacheSize", -1, "0 or more"},
      // Not read by any program: whatever it holds.
      {"MonitorPort", INT64_MIN, nullptr},
      {"MonitorPort", INT64_MAX, nullptr},
      {"GetTimeout", 1, nullptr},
      {"GetTimeout", 86400000, nullptr},
      {"GetTimeout", 0, "1 to 86400000 (milliseconds)"},
      {"GetTimeout", -3000, "1 to 86400000 (milliseconds)"},
      {"GetTimeout", 86400001, "1 to 86400000 (milliseconds)"},
      {"MonitoringPort", 0, nullptr},
      {"MonitoringPort", 65535, nullptr},
      {"MonitoringPort", -1, "0 to 65535"},
      {"MonitoringPort", 65536, "0 to 65535"},
      {"HANodeAliveTimeout", 1, nullptr},
      {"HANodeAliveTimeout", 86400, nullptr},
      {"HANodeAliveTimeout", 0, kSecondsFrom1},
      {"HANodeAliveTimeout", -5, kSecondsFrom1},
      {"HANodeAliveTimeout", 86401, kSecondsFrom1},
      {"HANodeUpGracePeriod", 0, nullptr},
      {"HANodeUpGracePeriod", 86400, nullptr},
      {"HANodeUpGracePeriod", -1, kSeconds},
      {"HANodeUpGracePeriod", 86401, kSeconds},
      {"HANodeDownGracePeriod", 0, nullptr},
      {"HANodeDownGracePeriod", 86400, nullptr},
      {"HANodeDownGracePeriod", -1, kSeconds},
      {"HANodeDownGracePeriod", 86401, kSeconds},
      {"MonitorGracePeriod", 0, nullptr},
      {"MonitorGracePeriod", 86400, nullptr},
      {"MonitorGracePeriod", -1, kSeconds},
      {"MonitorGracePeriod", 86401, kSeconds},
      {"PrResponseTimeout", 1, nullptr},
      {"PrResponseTimeout", 86400, nullptr},
      {"PrResponseTimeout", 0, kSecondsFrom1},
      {"PrResponseTimeout", 86401, kSecondsFrom1},
  };
  for (const Case& c : cases) {
    const std::string json =
        std::string(R"({"ClusterName":"c1",")") + c.key + "\":" + std::to_string(c.value) + "}";
    SCOPED_TRACE(json);
    const std::string path = Write(json);
    auto [file, err] = ReadConfigFile(path);
    // The same file goes through both readers, which must agree: each calls ValidateConfig and
    // wraps the refusal with the path, so a single expected text serves for both.
    auto [config, cerr] = ReadConfig(path);
    if (c.refused == nullptr) {
      ASSERT_EQ(err, nullptr) << base::ErrText(err);
      ASSERT_EQ(cerr, nullptr) << base::ErrText(cerr);
      // ToJSON writes no space after the colon by default, so the key and value can be searched
      // for as one piece.
      EXPECT_NE(
          file.config.ToJSON().find("\"" + std::string(c.key) + "\":" + std::to_string(c.value)),
          std::string::npos);
      continue;
    }
    const std::string want = "Can't unmarshal config; error: " + path + ": " + c.key + " " +
                             std::to_string(c.value) + " is out of range: want " + c.refused;
    EXPECT_EQ(base::ErrText(err), want);
    EXPECT_EQ(ExitStatus(Err2ExitCode(err)), 255);
    EXPECT_EQ(base::ErrText(cerr), want);
  }
}

}  // namespace
}  // namespace core
