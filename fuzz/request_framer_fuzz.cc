// The REST server's request framing over whatever a client sends, in reads of any size: how the
// reads split never changes the requests framed or the refusal, a refusal is one of the answers
// it names, and the memory held stays within the bounds.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz/check.h"
#include "pkg/rest/request_framer.h"

using fuzz::Check;
using rest::RequestFramer;

namespace {

constexpr rest::FramerLimits kLimits{
    .max_header_bytes = 512, .max_header_fields = 8, .max_body_bytes = 256};
// What a connection holds without asking for more (as the server's), so that both ways of
// counting a body, by its bytes and by its announced length, are gone through.
constexpr size_t kFree = 300;
// The largest buffer (a header's or a streaming body's) and the largest body.
constexpr size_t kMostHeld = (16 << 10) + kLimits.max_body_bytes;

struct Outcome {
  std::vector<std::string> requests;
  RequestFramer::State last = RequestFramer::State::kEmpty;
  int status = 0;
  bool operator==(const Outcome&) const = default;
};

std::string Show(rest::Request r) {
  std::string s = r.method + " " + r.path + "?" + r.raw_query + "\n";
  for (const auto& [k, v] : r.query) s += "q " + k + "=" + v + "\n";
  for (const auto& [k, v] : r.headers) s += k + ": " + v + "\n";
  return s + "\n" + r.body;
}

// Feeds in as reads of the given sizes (in turn), taking every whole request.
Outcome Run(std::string_view in, const std::vector<size_t>& steps) {
  RequestFramer f(kLimits);
  Outcome out;
  size_t turn = 0;
  for (;;) {
    while (f.state() == RequestFramer::State::kComplete) {
      out.requests.push_back(Show(f.Take()));
      f.Next();
    }
    if (f.state() == RequestFramer::State::kRefused || in.empty()) break;
    const size_t need = f.Need(kFree);
    Check(need != 0, "a framer that is neither whole nor refused wants bytes");
    Check(need <= kMostHeld, "the memory held stays within the bounds");
    size_t space = 0;
    char* at = f.Prepare(&space);
    Check(space > 0, "there is room for the next read");
    Check(f.Held() <= need, "the buffer made ready is within what was counted for it");
    const size_t n = std::min({steps[turn++ % steps.size()], space, in.size()});
    std::memcpy(at, in.data(), n);
    in.remove_prefix(n);
    f.Commit(n);
    Check(f.Held() <= need, "a read holds no more than was counted for it");
  }
  out.last = f.state();
  out.status = f.status();
  if (out.last == RequestFramer::State::kRefused) {
    const int s = out.status;
    Check(s == 400 || s == 413 || s == 431 || s == 501, "a refusal is one of its answers");
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // The first bytes choose the sizes of the reads, the rest is what the client sent.
  if (size < 3) return 0;
  const std::vector<size_t> steps = {size_t{data[0]} + 1, size_t{data[1]} + 1,
                                     size_t{data[2]} % 7 + 1};
  const std::string_view in(reinterpret_cast<const char*>(data) + 3, size - 3);
  const Outcome whole = Run(in, {in.size() + 1});
  Check(Run(in, steps) == whole, "the outcome does not depend on how reads split");
  Check(Run(in, {1}) == whole, "byte by byte frames the same");
  return 0;
}
