// The REST server's request reader over whatever a client sends, in reads of any size: how the
// reads split never changes the outcome, a refusal comes with one of the answers it names, and
// the room taken stays within the bounds.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz/check.h"
#include "pkg/rest/request_reader.h"

using fuzz::Check;
using rest::RequestReader;

namespace {

constexpr RequestReader::Limits kLimits{.max_header_bytes = 512, .max_body_bytes = 256};
// Headers, body, one chunk size line and one read of slack.
constexpr size_t kMostRoom = 512 + 256 + 4096 + 2 * 4096;

struct Outcome {
  std::vector<std::string> requests;
  RequestReader::State last = RequestReader::State::kEmpty;
  int status = 0;
  bool operator==(const Outcome&) const = default;
};

// Feeds in as reads of the given sizes (in turn), serving every whole request.
Outcome Run(std::string_view in, const std::vector<size_t>& steps) {
  RequestReader r(kLimits);
  Outcome out;
  size_t turn = 0;
  for (;;) {
    while (r.state() == RequestReader::State::kComplete) {
      std::string all;
      const RequestReader::Parts p = r.Request();
      for (size_t i = 0; i < p.count; ++i) all += p.parts[i];
      out.requests.push_back(std::move(all));
      r.Next();
    }
    if (r.state() == RequestReader::State::kRefused || in.empty()) break;
    const size_t want = r.WantedCapacity();
    Check(want != 0, "a reader that is neither whole nor refused wants bytes");
    r.Grow(want);
    Check(r.capacity() <= kMostRoom, "the room stays within the bounds");
    Check(r.space_size() > 0, "there is room for the next read");
    const size_t n = std::min({steps[turn++ % steps.size()], r.space_size(), in.size()});
    std::memcpy(r.space(), in.data(), n);
    in.remove_prefix(n);
    r.Commit(n);
  }
  out.last = r.state();
  out.status = r.status();
  if (out.last == RequestReader::State::kRefused) {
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
  Check(Run(in, {1}) == whole, "byte by byte reads the same");
  return 0;
}
