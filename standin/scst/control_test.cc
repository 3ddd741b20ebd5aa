/*
 * Runs control requests against one in-process Model and checks the answers, with direct Model
 * reads and writes to set up state and confirm effects. A table covers accepted and refused
 * requests first; logins, target_info, dump and reset follow. The steps share the model and build
 * on each other, so their order matters.
 */
#include "standin/scst/control.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace standin::scst {
namespace {

using nlohmann::json;

TEST(Control, OperationsAndRefusals) {
  // The add_fc_target cases need the FC driver; without it the first would be refused too.
  Model m({.fc = true});
  ASSERT_EQ(m.Write("targets/iscsi/mgmt", "add_target iqn.a:t", 0), 0);
  ASSERT_EQ(m.Write("targets/iscsi/iqn.a:t/enabled", "1", 0), 0);
  struct Case {
    json request;
    bool ok;
    std::string error;  // part of the refusal
  };
  // Order counts: set_stats writes below the session added before it, and the second add_fc_target
  // is refused because the first one took the name.
  const std::vector<Case> cases = {
      {{{"cmd", "status"}}, true, ""},
      {{{"cmd", "frob"}}, false, "unknown command frob"},
      {json::array(), false, "must be an object"},
      {{{"nocmd", 1}}, false, "missing \"cmd\""},
      {{{"cmd", "set"}, {"eagain_mgmt", 5u}}, false, "0 ... 4"},
      {{{"cmd", "set"}, {"pending_reads", "x"}}, false, "non-negative integer"},
      {{{"cmd", "add_session"},
        {"target", "iqn.a:t"},
        {"initiator", "iqn.i:h"},
        {"ip", "10.0.0.5"},
        {"luns", {0, 1}}},
       true,
       ""},
      {{{"cmd", "add_session"}, {"target", "iqn.a:absent"}, {"initiator", "iqn.i:h"}},
       false,
       "no such target"},
      {{{"cmd", "set_stats"},
        {"stats", {{"targets/iscsi/iqn.a:t/sessions/iqn.i:h/read_cmd_count", "7"}}}},
       true,
       ""},
      {{{"cmd", "set_stats"}, {"stats", {{"nowhere", "7"}}}}, false, "errno"},
      {{{"cmd", "add_fc_target"}, {"wwn", "21:00:00:1b:32:a1:b2:c3"}}, true, ""},
      {{{"cmd", "add_fc_target"}, {"wwn", "21:00:00:1b:32:a1:b2:c3"}}, false, "exists"},
      {{{"cmd", "del_session"}, {"target", "iqn.a:t"}, {"initiator", "nobody"}}, false, "no such"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.request.dump());
    const json answer = Control(m, c.request);
    EXPECT_EQ(answer["ok"], c.ok);
    if (!c.ok) {
      EXPECT_THAT(answer["error"].get<std::string>(), ::testing::HasSubstr(c.error));
    }
  }
  std::string text;
  ASSERT_EQ(m.Read("targets/iscsi/iqn.a:t/sessions/iqn.i:h/read_cmd_count", &text), 0);
  // Set as "7", read back with a newline added. The session is still there, so the refused
  // del_session for "nobody" did not touch it.
  EXPECT_EQ(text, "7\n");

  // A login is answered, taken or refused; only a malformed one is an error.
  ASSERT_EQ(m.Write("targets/iscsi/mgmt", "add_target_attribute iqn.a:t IncomingUser joe pw-1", 0),
            0);
  ASSERT_EQ(m.Write("targets/iscsi/enabled", "1", 0), 0);
  const json login = {{"cmd", "login"}, {"target", "iqn.a:t"}, {"initiator", "iqn.i:l"}};
  json answer = Control(m, login);
  EXPECT_EQ(answer["ok"], true);
  EXPECT_EQ(answer["refused"], "authorization failure");
  json with = login;
  with["user"] = "joe";
  with["secret"] = "pw-1";
  answer = Control(m, with);
  EXPECT_EQ(answer["ok"], true);
  // Looked up with count, since operator[] on a non-const json would insert a null member.
  EXPECT_EQ(answer.count("refused"), 0u);
  // Empty although LUNs 0 and 1 were given above: those went with the session of iqn.i:h, and this
  // login is iqn.i:l.
  EXPECT_EQ(answer["luns"], json::array());
  EXPECT_EQ(Control(m, {{"cmd", "login"}, {"target", "iqn.a:t"}})["ok"], false);
  // Turns the service off but not the target, so target_info must report the two apart: enabled
  // true, service_on false.
  ASSERT_EQ(m.Write("targets/iscsi/enabled", "0", 0), 0);

  const json info = Control(m, {{"cmd", "target_info"}, {"target", "iqn.a:t"}});
  EXPECT_EQ(info["exists"], true);
  EXPECT_EQ(info["enabled"], true);
  EXPECT_EQ(info["service_on"], false);
  const json dump = Control(m, {{"cmd", "dump"}});
  EXPECT_THAT(dump["tree"].get<std::string>(),
              ::testing::HasSubstr("targets/iscsi/iqn.a:t/enabled = 1"));
  // Comes last because it removes the target the earlier steps rely on.
  ASSERT_EQ(Control(m, {{"cmd", "reset"}})["ok"], true);
  EXPECT_EQ(Control(m, {{"cmd", "target_info"}, {"target", "iqn.a:t"}})["exists"], false);
}

}  // namespace
}  // namespace standin::scst
