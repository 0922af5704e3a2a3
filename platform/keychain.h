#pragma once
// A small keychain with generic-password item semantics: one owner-only file per item.

#include <cstdint>
#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

namespace velnor::platform {

namespace keychain_status {
constexpr int kSuccess = 0;
constexpr int kItemNotFound = -25300;
constexpr int kDuplicateItem = -25299;
constexpr int kIo = -36;     // I/O error reading or writing the item
constexpr int kParam = -50;  // a parameter was not valid
}  // namespace keychain_status

// The text the system gives for a keychain status, e.g. "The specified item could not be found
// in the keychain.".
std::string keychainStatusText(int status);

// Items keyed by (service, account) under one folder. Thread safety: any thread; each
// operation is atomic on its own (add never replaces an existing item).
class Keychain {
 public:
  explicit Keychain(std::filesystem::path folder);

  // 0 with the item's data, or kItemNotFound, or kIo.
  int copyMatching(const std::string& service, const std::string& account, std::vector<std::uint8_t>& out) const;
  // 0, kDuplicateItem when an item exists, or kIo.
  int add(const std::string& service, const std::string& account, const std::vector<std::uint8_t>& data);
  // 0 or kItemNotFound.
  int remove(const std::string& service, const std::string& account);

  std::filesystem::path itemPath(const std::string& service, const std::string& account) const;

 private:
  std::filesystem::path folder_;
};

}  // namespace velnor::platform
