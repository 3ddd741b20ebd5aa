/*
 * Turns the body of a failed answer into one error. The body is parsed as JSON and its fields are
 * collected in one pass, then defaults fill the gaps. Whatever stops that becomes the local error
 * in RequestError's text, beside the status and the raw body.
 */
#include "pkg/rest/error_answer.h"

#include <cstdint>
#include <vector>

#include "base/sprintf.h"
#include "pkg/core/codec.h"
#include "pkg/core/errors.h"
#include "pkg/rest/http.h"

namespace rest {
namespace {

base::Result<base::Error> DecodeErrorRecord(const std::string& body) {
  auto [doc, err] = core::codec::Parse(body);
  if (err) return {nullptr, err};
  if (!doc.is_object()) return {nullptr, base::NewError("json: error record is not an object")};
  std::vector<std::string> names = {"message", "code"};
  std::string message;
  int64_t code = 0;
  bool seen[2] = {false, false};
  for (auto it = doc.begin(); it != doc.end(); ++it) {
    // The index is a position in names, so the order there must agree with the i == 0 test below.
    int i = core::codec::MatchField(names, it.key());
    // The first non-null value of a field wins; a null leaves it open for a later matching key.
    if (i < 0 || seen[i] || it.value().is_null()) continue;
    seen[i] = true;
    base::Error e = i == 0 ? core::codec::FromJson(it.value(), &message, "message")
                           : core::codec::FromJson(it.value(), &code, "code");
    if (e) return {nullptr, e};
  }
  // A failure must never read as success or as nothing.
  if (code == 0) code = -1;
  if (message.empty()) message = "empty error";
  return {core::ErrorWithCode(static_cast<core::ExitCode>(code), message), nullptr};
}

}  // namespace

base::Error RequestError(int status, const std::string& body, const base::Error& local) {
  return base::Errorf("Request failed: %s(%d): %s (local error: %s)", StatusText(status), status,
                      body, base::ErrText(local));
}

base::Error DecodeErrorAnswer(int status, const std::string& body) {
  auto [tcm, err] = DecodeErrorRecord(body);
  return err ? RequestError(status, body, err) : tcm;
}

}  // namespace rest
