/*
 * Sends one JSON request over a freshly dialled control connection and adds the socket path and
 * command to any error.
 */
#include "standin/nodebox/control_call.h"

#include "base/sprintf.h"
#include "standin/common/control.h"

namespace standin::nodebox {

base::Result<nlohmann::json> ControlCall(const std::string& socket_path,
                                         const nlohmann::json& request,
                                         std::chrono::milliseconds bound) {
  const std::string what = base::Sprintf("control %s %s", socket_path, request.value("cmd", ""));
  auto client = common::ControlClient::Dial(socket_path, bound);
  if (client.err) return {{}, base::Wrap(client.err, what)};
  auto answer = client.value->Call(request);
  // The value that came with the error is passed on beside it.
  if (answer.err) return {answer.value, base::Wrap(answer.err, what)};
  return answer;
}

}  // namespace standin::nodebox
