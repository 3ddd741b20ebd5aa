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
#include "pkg/rest/http_server.h"

using fuzz::Check;
using rest::RequestFramer;

namespace {

constexpr size_t kMaxHeader = 512;
constexpr size_t kMaxBody = 256;
// The largest buffer (a streaming body's) and what a read into it may add to the body.
constexpr size_t kMostHeld = 3 * (64 << 10);

struct Outcome {
  std::vector<std::string> requests;
  RequestFramer::State last = RequestFramer::State::kEmpty;
  int status = 0;
  bool operator==(const Outcome&) const = default;
};

std::string Show(rest::Request r) {
  std::string s = r.method + " " + r.path + "?" + r.raw_query + "\n";
  for (const auto& [k, v] : r.headers) s += k + ": " + v + "\n";
  return s + "\n" + r.body;
}

// Feeds in as reads of the given sizes (in turn), taking every whole request.
Outcome Run(std::string_view in, const std::vector<size_t>& steps) {
  RequestFramer f(kMaxHeader, kMaxBody);
  Outcome out;
  size_t turn = 0;
  for (;;) {
    while (f.state() == RequestFramer::State::kComplete) {
      out.requests.push_back(Show(f.Take()));
      f.Next();
    }
    if (f.state() == RequestFramer::State::kRefused || in.empty()) break;
    // Now and then the least buffer, as where memory is short.
    const size_t want = turn % 5 == 4 ? f.LeastCapacity() : f.WantedCapacity();
    Check(want != 0, "a framer that is neither whole nor refused wants bytes");
    const size_t projected = f.HeldAfterRead(want);
    Check(projected <= kMostHeld, "the memory held stays within the bounds");
    f.Resize(want);
    Check(f.space_size() > 0, "there is room for the next read");
    const size_t n = std::min({steps[turn++ % steps.size()], f.space_size(), in.size()});
    std::memcpy(f.space(), in.data(), n);
    in.remove_prefix(n);
    f.Commit(n);
    Check(f.Held() <= projected, "a read holds no more than was taken for it");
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
