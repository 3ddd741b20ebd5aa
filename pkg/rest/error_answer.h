// The error an answer other than 200 stands for. Its body is the peer's error record; anything
// else a peer (or whatever answers at its address) sends is reported, never taken for success.
#pragma once

#include <string>

#include "base/error.h"

namespace rest {

// The peer's error record {"message": ..., "code": ...} as a core::TcmError with that text and
// code (no code or code 0: -1; no text: "empty error"). A body that is not such a record gives
// RequestError.
base::Error DecodeErrorAnswer(int status, const std::string& body);

// "Request failed: <status text>(<status>): <body> (local error: <local>)", the error of an
// answer that cannot be read.
base::Error RequestError(int status, const std::string& body, const base::Error& local);

}  // namespace rest
