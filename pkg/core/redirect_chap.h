// The CHAP credentials of the logins inside an active/active group: each node's redirect proxy
// logs its initiator in to the redirect targets the other nodes export for it, and those targets
// take no other initiator. Both ends derive the credentials from the cluster's key (its id and its
// bytes): nothing is stored or sent, and a rotation of the key changes them. The user name names
// the key without giving it away; the secret is an HMAC-SHA256 under it.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace core {

struct RedirectChap {
  // "orvane-proxy-<key id>-<16 hex digits>": another key, another name.
  std::string User;
  // 32 hex digits. Never logged, shown or quoted in an error.
  std::string Secret;
  bool operator==(const RedirectChap&) const = default;
};

// The credentials of the cluster key `key_id` whose bytes are `key`.
RedirectChap DeriveRedirectChap(uint64_t key_id, std::string_view key);

// What this node's redirect targets take and what its proxies log in with.
struct RedirectAuth {
  // The current key's; the oldest key a peer may still hold for the first kKeyReadBy after a
  // rotation, while a peer may not have read it.
  RedirectChap Login;
  // The current key's, the previous key's while it is still taken after a rotation, and those of
  // older keys a peer may still log in with.
  std::vector<RedirectChap> Accepted;
  bool operator==(const RedirectAuth&) const = default;
};

}  // namespace core
