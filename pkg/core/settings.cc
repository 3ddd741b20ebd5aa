#include "pkg/core/settings.h"

#include <atomic>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

#include "base/sprintf.h"

namespace core {
namespace {

int HexValue(char ch) {
  if (ch >= '0' && ch <= '9') return ch - '0';
  if (ch >= 'a' && ch <= 'f') return ch - 'a' + 10;
  if (ch >= 'A' && ch <= 'F') return ch - 'A' + 10;
  return -1;
}

struct Installed {
  std::mutex mu;
  // Every installed value stays alive: readers hold plain references.
  std::vector<std::unique_ptr<const Settings>> all;
  std::atomic<const Settings*> current{nullptr};
};

Installed& Registry() {
  static auto* installed = new Installed;  // never destroyed: read by threads until _exit
  return *installed;
}

}  // namespace

base::Result<std::array<uint8_t, 32>> Settings::SealingKey() const {
  std::array<uint8_t, 32> key{};
  if (ChapSealingKey.empty()) {
    return {key, base::NewError("ChapSealingKey is not set in the configuration file")};
  }
  if (ChapSealingKey.size() != 2 * key.size()) {
    return {key, base::NewError("ChapSealingKey must be 64 hexadecimal digits (a 32-byte key)")};
  }
  for (size_t i = 0; i < key.size(); ++i) {
    const int hi = HexValue(ChapSealingKey[2 * i]);
    const int lo = HexValue(ChapSealingKey[2 * i + 1]);
    if (hi < 0 || lo < 0) {
      key.fill(0);
      return {key, base::NewError("ChapSealingKey must be 64 hexadecimal digits (a 32-byte key)")};
    }
    key[i] = static_cast<uint8_t>(hi << 4 | lo);
  }
  return {key, nullptr};
}

base::Error ValidateSettings(const Settings& settings) {
  // Refused at start, as every other setting, rather than at the first CHAP account; an absent
  // key fails only what seals or unseals.
  if (!settings.ChapSealingKey.empty()) {
    if (base::Error err = settings.SealingKey().err) return err;
  }
  const std::string& a = settings.RedirectNamingAuthority;
  if (a.empty()) return base::NewError("RedirectNamingAuthority must not be empty");
  for (const char ch : a) {
    // The iSCSI name characters, without ":" which ends the naming authority of a name.
    const bool ok = (ch >= 'a' && ch <= 'z') || (ch >= '0' && ch <= '9') || ch == '.' || ch == '-';
    if (!ok) {
      return base::Errorf("RedirectNamingAuthority %q may hold only a-z, 0-9, \".\" and \"-\"", a);
    }
  }
  return nullptr;
}

const Settings& GetSettings() {
  if (const Settings* s = Registry().current.load(std::memory_order_acquire)) return *s;
  static const auto* defaults = new Settings;
  return *defaults;
}

void InstallSettings(Settings settings) {
  Installed& r = Registry();
  auto owned = std::make_unique<const Settings>(std::move(settings));
  std::lock_guard lock(r.mu);
  r.current.store(owned.get(), std::memory_order_release);
  r.all.push_back(std::move(owned));
}

}  // namespace core
