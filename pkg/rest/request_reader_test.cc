#include "pkg/rest/request_reader.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

namespace rest {
namespace {

using State = RequestReader::State;

// Feeds in in reads of at most step bytes, as a connection's reads would bring it, until the
// reader wants no more.
void Feed(RequestReader& r, std::string_view& in, size_t step) {
  while (!in.empty()) {
    const size_t want = r.WantedCapacity();
    if (want == 0) return;
    r.Grow(want);
    const size_t n = std::min({step, r.space_size(), in.size()});
    std::memcpy(r.space(), in.data(), n);
    in.remove_prefix(n);
    r.Commit(n);
  }
}

// The request as the HTTP library reads it.
std::string Joined(const RequestReader& r) {
  std::string all;
  const RequestReader::Parts p = r.Request();
  for (size_t i = 0; i < p.count; ++i) all += p.parts[i];
  return all;
}

const std::string kPost = "POST /a HTTP/1.1\r\nHost: x\r\n";
const std::string kChunked = kPost + "Transfer-Encoding: chunked\r\n\r\n";

TEST(RequestReaderTest, FramingTable) {
  struct Case {
    std::string name, in;
    State state;
    int status = 0;            // of a refused request
    std::string request = "";  // what the library reads of a whole one; "" for all of in
    std::string next = "";     // a whole request that came after it
  };
  const std::string get = "GET /b?x=1 HTTP/1.1\r\nHost: x\r\n\r\n";
  const std::vector<Case> cases = {
      {"no body", get, State::kComplete},
      {"length", kPost + "Content-Length: 5\r\n\r\nhello", State::kComplete},
      {"the same length twice", kPost + "Content-Length: 5\r\ncontent-length:5\r\n\r\nhello",
       State::kComplete},
      {"pipelined", kPost + "Content-Length: 5\r\n\r\nhello" + get, State::kComplete, 0,
       kPost + "Content-Length: 5\r\n\r\nhello", get},
      {"body of a GET is framed too", "GET / HTTP/1.1\r\nContent-Length: 3\r\n\r\nabc" + get,
       State::kComplete, 0, "GET / HTTP/1.1\r\nContent-Length: 3\r\n\r\nabc", get},
      {"body unfinished", kPost + "Content-Length: 10\r\n\r\nhello", State::kPartial},
      {"headers unfinished", kPost + "Content-Length: 10\r\n", State::kPartial},
      {"chunks, extension and trailer",
       kChunked + "3\r\nabc\r\n2;x=y\r\nde\r\n0\r\nT: 1\r\n\r\n" + get, State::kComplete, 0,
       kChunked + "5\r\nabcde\r\n0\r\n\r\n", get},
      {"no chunks", kChunked + "0\r\n\r\n", State::kComplete, 0, kChunked + "0\r\n\r\n"},
      {"upper-case hex, any case of chunked",
       kPost + "transfer-encoding: CHUNKED\r\n\r\nA \r\n0123456789\r\n0\r\n\r\n", State::kComplete,
       0, kPost + "transfer-encoding: CHUNKED\r\n\r\na\r\n0123456789\r\n0\r\n\r\n"},
      {"chunked up to the bound", kChunked + "40\r\n" + std::string(64, 'x') + "\r\n0\r\n\r\n",
       State::kComplete, 0, kChunked + "40\r\n" + std::string(64, 'x') + "\r\n0\r\n\r\n"},
      {"chunks unfinished", kChunked + "3\r\nab", State::kPartial},
      // A line of 4096 bytes is allowed, whether its CR and LF come in one read or two.
      {"chunk size line at its bound",
       kChunked + "1;" + std::string(4094, 'e') + "\r\nx\r\n0\r\n\r\n", State::kComplete, 0,
       kChunked + "1\r\nx\r\n0\r\n\r\n"},

      {"length past the bound", kPost + "Content-Length: 65\r\n\r\n", State::kRefused, 413},
      {"length past any integer", kPost + "Content-Length: 99999999999999999999999\r\n\r\n",
       State::kRefused, 413},
      {"chunks past the bound", kChunked + "20\r\n" + std::string(32, 'x') + "\r\n21\r\n",
       State::kRefused, 413},
      {"chunk size past any integer", kChunked + "fffffffffffffffffffff\r\n", State::kRefused, 413},
      {"two lengths", kPost + "Content-Length: 5\r\nContent-Length: 6\r\n\r\nhello!",
       State::kRefused, 400},
      {"length not a number", kPost + "Content-Length: 5x\r\n\r\nhello", State::kRefused, 400},
      {"length signed", kPost + "Content-Length: +5\r\n\r\nhello", State::kRefused, 400},
      {"length empty", kPost + "Content-Length: \r\n\r\n", State::kRefused, 400},
      {"chunk size not hex", kChunked + "zz\r\n", State::kRefused, 400},
      {"chunk size empty", kChunked + "\r\n", State::kRefused, 400},
      {"chunk size negative", kChunked + "-1\r\n", State::kRefused, 400},
      {"chunk size with a prefix", kChunked + "0x1\r\n", State::kRefused, 400},
      {"chunk size and junk", kChunked + "5 x\r\n", State::kRefused, 400},
      {"chunk longer than its size", kChunked + "5\r\nhelloX", State::kRefused, 400},
      {"chunk size line too long", kChunked + "1;" + std::string(5000, 'e'), State::kRefused, 400},
      {"other transfer coding", kPost + "Transfer-Encoding: gzip\r\n\r\n", State::kRefused, 501},
      {"chunked twice", kPost + "Transfer-Encoding: chunked\r\nTransfer-Encoding: chunked\r\n\r\n",
       State::kRefused, 501},
      {"headers past their bound", "GET / HTTP/1.1\r\nX: " + std::string(300, 'a'), State::kRefused,
       431},
      {"trailer past the header bound",
       kChunked + "0\r\nT: " + std::string(300 - kChunked.size(), 'a') + "\r\n\r\n",
       State::kRefused, 431},
  };
  for (const Case& c : cases) {
    // Whole, in odd pieces, and byte by byte: the outcome never depends on how reads split.
    for (size_t step : {c.in.size(), size_t{7}, size_t{1}}) {
      SCOPED_TRACE(c.name + ", reads of " + std::to_string(step));
      RequestReader r({.max_header_bytes = 256, .max_body_bytes = 64});
      std::string_view in = c.in;
      Feed(r, in, step);
      ASSERT_EQ(r.state(), c.state);
      if (c.state == State::kRefused) {
        EXPECT_EQ(r.status(), c.status);
        continue;
      }
      if (c.state != State::kComplete) continue;
      EXPECT_EQ(Joined(r), c.request.empty() ? c.in : c.request);
      r.Next();
      Feed(r, in, step);
      if (c.next.empty()) {
        EXPECT_EQ(r.state(), State::kEmpty);
      } else {
        ASSERT_EQ(r.state(), State::kComplete);
        EXPECT_EQ(Joined(r), c.next);
      }
    }
  }
}

// A large body takes room once, of its own size, and gives it back when it was served.
TEST(RequestReaderTest, RoomFollowsTheRequest) {
  RequestReader r({.max_header_bytes = 1024, .max_body_bytes = 1 << 20});
  const std::string head = kPost + "Content-Length: 100000\r\n\r\n";
  const std::string in = head + std::string(100000, 'b') + "GET / HTTP/1.1\r\n";
  std::string_view rest = in;
  Feed(r, rest, 4096);
  ASSERT_EQ(r.state(), State::kComplete);
  EXPECT_EQ(r.capacity(), head.size() + 100000);
  r.Next();
  EXPECT_EQ(r.state(), State::kEmpty);
  EXPECT_EQ(r.capacity(), RequestReader::kInitialCapacity);
  Feed(r, rest, 4096);
  EXPECT_EQ(r.state(), State::kPartial);
}

TEST(RequestReaderTest, ContinueOnlyForABodyStillToCome) {
  struct Case {
    std::string name, in;
    bool go_on;
  };
  const std::vector<Case> cases = {
      {"body to come", kPost + "Expect: 100-continue\r\nContent-Length: 3\r\n\r\n", true},
      {"body came", kPost + "Expect: 100-continue\r\nContent-Length: 3\r\n\r\nabc", false},
      {"no body", "GET / HTTP/1.1\r\nExpect: 100-continue\r\n\r\n", false},
      {"not asked", kPost + "Content-Length: 3\r\n\r\n", false},
      {"body refused", kPost + "Expect: 100-continue\r\nContent-Length: 99\r\n\r\n", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RequestReader r({.max_header_bytes = 256, .max_body_bytes = 64});
    std::string_view in = c.in;
    Feed(r, in, in.size());
    EXPECT_EQ(r.TakeContinue(), c.go_on);
    EXPECT_FALSE(r.TakeContinue());
  }
}

}  // namespace
}  // namespace rest
