// The persistent-reservation helper that the kernel target runs: one request of the kernel,
// forwarded to the active manager's reservation service, answered on standard output.
#pragma once

#include <array>
#include <cstdint>
#include <string>

#include "base/error.h"

namespace cmd::orvane_target {

struct Invocation;

// The reply status byte.
enum PrCmdStatus : uint8_t {
  PR_CMD_STATUS_OK = 0,
  PR_CMD_STATUS_PREEMPT = 1,
  PR_CMD_STATUS_TIMEOUT = 2,
  PR_CMD_STATUS_NOT_EXISTS = 3,
  PR_CMD_STATUS_UNKNOWN = 255,
};

// The 16-byte header in front of every blob, little-endian, without padding.
struct PrHeader {
  static constexpr size_t kSize = 16;
  uint32_t size = 0;  // blob bytes that follow
  uint8_t status = 0;
  std::array<uint8_t, 3> reserved{};
  uint64_t reserved2 = 0;

  std::array<char, kSize> Pack() const;
  static PrHeader Unpack(const char* data);
  std::string ToString() const;
};

// The status byte of a request's final error.
PrCmdStatus PrStatusOf(const base::Error& err);

// Serves the request named by cmd ("read", "write-lock" or "write-unlock"); the result is that
// of writing the reply (a refused or failed request goes into the reply's status).
base::Error PrAction(Invocation& inv, const std::string& cmd);

}  // namespace cmd::orvane_target
