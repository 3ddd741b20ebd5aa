/*
 * Checks the control line first without a socket, as exact request and answer text, and then over
 * a real Unix socket with two clients at once. Both tests use the same small handler, whose
 * commands exercise the typed field readers and whose fall-through is a refusal.
 */
#include "standin/common/control.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <thread>

#include "base/test_files.h"

namespace standin::common {
namespace {

using json = nlohmann::json;

json Echo(const json& req) {
  const std::string cmd = Str(req, "cmd");
  if (cmd == "echo") return {{"ok", true}, {"text", Str(req, "text")}, {"n", Uint(req, "n", 7)}};
  if (cmd == "flag") return {{"ok", true}, {"on", Bool(req, "on", false)}};
  throw ControlError{"unknown command " + cmd};
}

TEST(ControlLineTest, AnswersAndRefusals) {
  struct Case {
    std::string line, want;
  };
  // Exact text can be compared because nlohmann::json keeps object keys sorted: "n" before "ok"
  // before "text", whatever order Echo lists them in.
  const Case cases[] = {
      {R"({"cmd":"echo","text":"hi"})", R"({"n":7,"ok":true,"text":"hi"})"},
      {R"({"cmd":"echo","text":"hi","n":3})", R"({"n":3,"ok":true,"text":"hi"})"},
      {R"({"cmd":"flag","on":true})", R"({"ok":true,"on":true})"},
      {R"({"cmd":"echo"})", R"({"error":"missing \"text\"","ok":false})"},
      {R"({"cmd":"echo","text":1})", R"({"error":"\"text\" must be a string","ok":false})"},
      {R"({"cmd":"echo","text":"x","n":-1})",
       R"({"error":"\"n\" must be a non-negative integer","ok":false})"},
      {R"({"cmd":"flag","on":"yes"})", R"({"error":"\"on\" must be true or false","ok":false})"},
      {R"({"cmd":"nope"})", R"({"error":"unknown command nope","ok":false})"},
      {R"([1,2])", R"({"error":"request must be a JSON object","ok":false})"},
  };
  for (const auto& c : cases) EXPECT_EQ(HandleControlLine(Echo, c.line), c.want) << c.line;
  // Only "ok" is checked, as the rest of the message is the JSON library's own wording.
  EXPECT_EQ(json::parse(HandleControlLine(Echo, "{nope"))["ok"], false);
}

// Two clients over one Unix socket, each getting its own answers in order.
TEST(ControlServerTest, ServesClientsOverAUnixSocket) {
  base::TempDir tmp("control_test");
  const std::string sock = tmp.Path("ctl.sock");
  {
    ControlServer server(Echo);
    ASSERT_EQ(server.Start(sock), nullptr);
    EXPECT_EQ(server.address(), "unix:" + sock);
    std::vector<std::thread> threads;
    // One int per thread, each written only by its own thread; vector<bool> would pack both into
    // one shared word.
    std::vector<int> bad(2, 0);
    for (int t = 0; t < 2; t++) {
      threads.emplace_back([&, t] {
        auto [client, err] = ControlClient::Dial(sock);
        if (err) {
          bad[t]++;
          return;
        }
        for (int i = 0; i < 20; i++) {
          // Unique per client and round, such as "1/7", so an answer that went astray shows.
          std::string text = std::to_string(t) + "/" + std::to_string(i);
          auto [answer, cerr] = client->Call({{"cmd", "echo"}, {"text", text}});
          if (cerr || answer["text"] != text) bad[t]++;
        }
        auto [answer, cerr] = client->Call({{"cmd", "nope"}});
        if (base::ErrText(cerr) != "unknown command nope") bad[t]++;
      });
    }
    for (auto& t : threads) t.join();
    EXPECT_EQ(bad, std::vector<int>(2, 0));
    // The destructor calls Stop again, which then returns at once.
    server.Stop();
    EXPECT_NE(::access(sock.c_str(), F_OK), 0);
  }
}

}  // namespace
}  // namespace standin::common
