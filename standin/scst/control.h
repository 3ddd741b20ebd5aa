// The emulator's control operations, one JSON request each ({"cmd": ...}), answered with
// {"ok":true,...} or {"ok":false,"error":...}. The control socket of standin-scst serves them;
// in-process tests call the Model's methods directly.
//
//   {"cmd":"add_session","target":"iqn...","initiator":"iqn...","ip":"10.0.0.5","luns":[0]}
//   {"cmd":"set","eagain_mgmt":3,"pending_reads":0}
//   {"cmd":"fail","match":"add_target ","errno":5,"count":1}
//   {"cmd":"login","target":"iqn...","initiator":"iqn...","ip":"10.0.0.5","user":"u","secret":"s"}
//
// A login is answered {"ok":true,"luns":[...]} when the kernel takes it, else {"ok":true,
// "refused":<why>}: "target not found", "target disabled", "iSCSI service off" or "authorization
// failure". The secret is neither logged nor kept.
#pragma once

#include <nlohmann/json.hpp>

#include "standin/scst/model.h"

namespace standin::scst {

// status, dump, log, clear_log, set, fail, eagain_attr, add_fc_target, add_session,
// del_session, set_stats, target_info, login, reset.
nlohmann::json Control(Model& model, const nlohmann::json& request);

}  // namespace standin::scst
