// Output streams of the program: buffered, written through a base::LogWriter (which goes on
// after short and interrupted writes), remembering why a write failed.
#pragma once

#include <array>
#include <ostream>
#include <streambuf>

#include "base/error.h"
#include "base/log.h"

namespace cmd::orvane_target {

class WriterBuf : public std::streambuf {
 public:
  explicit WriterBuf(base::LogWriter& writer) : writer_(writer) {
    setp(buf_.data(), buf_.data() + buf_.size());
  }
  // The first failed write's error; once set, nothing more is written.
  base::Error error() const { return error_; }

 protected:
  int_type overflow(int_type c) override {
    if (Drain() != 0) return traits_type::eof();
    if (!traits_type::eq_int_type(c, traits_type::eof())) {
      *pptr() = traits_type::to_char_type(c);
      pbump(1);
    }
    return traits_type::not_eof(c);
  }
  int sync() override { return Drain(); }

 private:
  int Drain() {
    if (error_) return -1;
    std::string_view pending(pbase(), static_cast<size_t>(pptr() - pbase()));
    setp(buf_.data(), buf_.data() + buf_.size());
    if (!pending.empty()) error_ = writer_.Write(pending);
    return error_ ? -1 : 0;
  }

  base::LogWriter& writer_;
  std::array<char, 4096> buf_;
  base::Error error_;
};

// Why writing to out failed: the writer's error when out writes through a WriterBuf.
inline base::Error StreamError(std::ostream& out) {
  if (out.good()) return nullptr;
  if (auto* buf = dynamic_cast<WriterBuf*>(out.rdbuf()); buf != nullptr && buf->error()) {
    return buf->error();
  }
  return base::NewError("write failed");
}

}  // namespace cmd::orvane_target
