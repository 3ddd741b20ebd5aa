// CHAP account commands.
#include <algorithm>
#include <cctype>
#include <ostream>

#include "base/sprintf.h"
#include "cmd/orvane-target/commands.h"
#include "cmd/orvane-target/helpers.h"
#include "pkg/core/chap.h"
#include "pkg/core/errors.h"

namespace cmd::orvane_target {

namespace {

// Carries out the CHAP account commands: create, list, show, change, delete, read back the
// password and tag. Commands on an existing account load it through ReadAccount, work on that copy
// in memory and, where they change it, write it back through the engine. Target groups and their
// initiators hold their own copies of the CHAP fields, matched by user name, so a change must
// reach those copies and a delete must first find none.
bool HasBlankOrControl(std::string_view s) {
  return std::any_of(s.begin(), s.end(), [](unsigned char c) {
    return std::isspace(c) || std::iscntrl(c);
  });
}

// On failure the pointer is null, so callers test the error before they dereference the account.
base::Result<std::unique_ptr<core::ChapUser>> ReadAccount(Invocation& inv) {
  auto [account, err] = inv.env.kvio->GetChapUser(inv.opts.Text("user"));
  if (err) return {nullptr, FilterNotExist(err)};
  return {std::move(account), nullptr};
}

// A password from standard input, sealed into the account.
base::Error SetNewPassword(Invocation& inv, core::ChapUser& account) {
  auto [password, err] = ReadPassword(inv.in, inv.out);
  if (err) return err;
  if (auto perr = CheckPassword(password)) return perr;
  return account.SetPassword(password);
}

// Neither shown nor listed.
void HideSecrets(core::ChapUser& account) {
  // Clears only the copy in memory. An account that went through here must not be stored again, or
  // its password and tags would be lost.
  account.Password.clear();
  account.Tags.clear();
}

}  // namespace

// Refuses "a b" and "a/b" alike; an empty name passes this check.
base::Error CheckUserName(const std::string& name) {
  // The name becomes a store key and a field of the kernel's management commands.
  if (HasBlankOrControl(name) || name.find('/') != std::string::npos) {
    return core::ErrorfWithCode(core::ExitCode::InvParams, "Invalid user name %q", name);
  }
  return nullptr;
}

base::Error CheckPassword(const std::string& password) {
  // The kernel keeps a user and its secret as two blank-separated fields. Never quoted.
  if (HasBlankOrControl(password)) {
    // Unlike the user name above, the refused value is left out of the message, so a password
    // doesn't end up on a terminal or in a log.
    return core::ErrorWithCode(core::ExitCode::InvParams,
                               "Invalid password: blanks and control characters are not allowed");
  }
  return nullptr;
}

base::Error CreateAccount(Invocation& inv) {
  core::ChapUser account;
  account.User = inv.opts.Text("user");
  account.Description = inv.opts.Text("desc");
  // The name is checked first, so a bad one is refused before a password is asked for.
  if (auto err = CheckUserName(account.User)) return err;
  if (auto err = SetNewPassword(inv, account)) return err;
  return inv.env.engine->Put(account);
}

base::Error ListAccount(Invocation& inv) {
  auto [kvs, err] = inv.env.engine->GetWithPrefix(core::AccountsPrefix);
  if (err) return err;
  core::Json list = core::Json::array();
  for (const auto& kv : kvs) {
    core::ChapUser account;
    if (account.FromData(kv->Value, kv->Generation)) continue;  // not an account: not listed
    HideSecrets(account);
    auto res = core::codec::EncodeObject(account);
    if (res.err) PrintJson(inv.out, inv.err, res);  // ends the process
    list.push_back(std::move(res.value));
  }
  PrintJson(inv.out, inv.err, {std::move(list), nullptr});
  return nullptr;
}

base::Error StatAccount(Invocation& inv) {
  auto [account, err] = ReadAccount(inv);
  if (err) return err;
  HideSecrets(*account);
  auto [text, merr] = core::codec::Marshal(*account);
  if (merr) return merr;
  inv.out << text << "\n";
  return nullptr;
}

base::Error SetAccount(Invocation& inv) {
  auto [account, err] = ReadAccount(inv);
  if (err) return err;
  if (inv.action == "password") {
    if (auto perr = SetNewPassword(inv, *account)) return perr;
  } else {
    // Every action other than "password" lands here and replaces the description, even with an
    // empty text.
    account->Description = inv.opts.Text("desc");
  }
  auto [groups, gerr] = inv.env.kvio->GetTargetGroups();
  if (gerr) return gerr;
  // The account and every copy of it change together.
  std::vector<core::KVer*> items = {account.get()};
  const core::ChapFields& fields = *account;
  for (const auto& g : groups) {
    if (g->CHAP.User == account->User) {
      // Assigns only the ChapFields part; whatever else the group's CHAP object or the initiator
      // holds stays as it was read.
      static_cast<core::ChapFields&>(g->CHAP) = fields;
      items.push_back(g.get());
    }
    for (const auto& [wwn, in] : g->Initiators) {
      if (in->User != account->User) continue;
      static_cast<core::ChapFields&>(*in) = fields;
      items.push_back(in.get());
    }
  }
  // The items are bare pointers into account and groups, which both have to live until this call
  // returns.
  return inv.env.engine->MultiPut(items);
}

base::Error DeleteAccount(Invocation& inv) {
  auto [account, err] = ReadAccount(inv);
  if (err) return err;
  if (!account->Tags.empty()) {
    return core::ErrorWithCode(core::ExitCode::ObjectInUse,
                               "Cannot delete user with associated tags");
  }
  auto [groups, gerr] = inv.env.kvio->GetTargetGroups();
  if (gerr) return gerr;
  for (const auto& g : groups) {
    bool used = g->CHAP.User == account->User;
    // Keeps an earlier match: once used is true, a later initiator with another user can't reset
    // it.
    for (const auto& [wwn, in] : g->Initiators) used = used || in->User == account->User;
    if (used) {
      return core::ErrorWithCode(core::ExitCode::ObjectInUse,
                                 "Cannot delete user which is associated with TG/ACL(s)");
    }
  }
  return inv.env.engine->Delete(*account);
}

base::Error GetPass(Invocation& inv) {
  auto [account, err] = ReadAccount(inv);
  if (err) return err;
  auto [password, perr] = account->GetPassword();
  if (perr) return perr;
  inv.out << password << "\n";
  return nullptr;
}

// Adding a tag that is present, or removing one that is absent, succeeds without a write.
base::Error TagAccount(Invocation& inv) {
  auto [account, err] = ReadAccount(inv);
  if (err) return err;
  const std::string& tag = inv.opts.Text("tag");
  auto& tags = account->Tags;
  if (inv.action == "add") {
    if (std::find(tags.begin(), tags.end(), tag) != tags.end()) return nullptr;
    tags.push_back(tag);
  } else {
    // Moves the kept tags to the front: removing "a" from {a, b, a} puts b first and returns
    // position 1, and the erase below cuts the list to {b}.
    auto end = std::remove(tags.begin(), tags.end(), tag);
    if (end == tags.end()) return nullptr;
    tags.erase(end, tags.end());
  }
  return inv.env.engine->Put(*account);
}

}  // namespace cmd::orvane_target
