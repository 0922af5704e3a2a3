#pragma once
// The known-hosts file: first-use trust of server host keys.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/container.h"

namespace velnor::plugins {

enum class Verdict {
  trusted,   // a stored key for the name equals the offered key
  added,     // the name had no entry; the key is stored now
  mismatch,  // the name has entries and none equals the offered key
};

// Thread safety: any thread; every check and forget is one read-modify-write of the file under
// the store's lock.
class HostKeyStore {
 public:
  explicit HostKeyStore(std::filesystem::path url);
  HostKeyStore(const HostKeyStore&) = delete;
  HostKeyStore& operator=(const HostKeyStore&) = delete;

  // The process-wide store. Its file is the one given to configureShared, else
  // defaultUrl(Container(Container::defaultRoot())); fixed at the first call. Without either
  // (no home folder) it has no file and every check gives mismatch.
  static HostKeyStore& shared();
  // Sets the shared store's file; call once at start (the host, tests) before the first use of
  // shared(). Returns false, changing nothing, when the shared store already exists.
  static bool configureShared(std::filesystem::path url);
  // "known_hosts" in the container's Application Support folder, which the host makes at its
  // start (it does not start without it). Never a shared folder.
  static std::filesystem::path defaultUrl(const platform::Container& container);

  const std::filesystem::path& url() const { return url_; }

  // Compares `key` (OpenSSH public-key text) with the entries for `name`, storing it when the
  // name has none. A name or key that cannot form one line of the file is never stored and
  // gives mismatch, so outside input cannot add or change other entries.
  Verdict check(std::string_view name, std::string_view key);
  // Removes the entries of `host` for port 22 and for `port`; always rewrites the file.
  void forget(std::string_view host, std::int64_t port);
  // The key algorithms stored for `name`, in file order without repeats (for ordering the
  // host-key algorithms offered in the handshake).
  std::vector<std::string> keyTypes(std::string_view name);

  // One line of the file. Thread safety: a plain value type.
  struct Entry {
    std::string name;
    std::string key;
  };
  // Every entry with a key, in file order.
  std::vector<Entry> entries();
  // Removes the entries of exactly `name` (of only the key `key` when given); how many went.
  std::size_t forgetEntries(std::string_view name, std::optional<std::string_view> key = std::nullopt);
  // Puts `key` in place of every entry of `name`. False, changing nothing, when they cannot
  // form one line of the file or the file cannot be replaced.
  bool replace(std::string_view name, std::string_view key);

  // The last key a handshake offered for a name in this process, and what the check said.
  struct Offer {
    std::string key;
    Verdict verdict = Verdict::trusted;
  };
  std::optional<Offer> lastOffer(std::string_view name);

 private:
  struct Contents {
    std::string text;
    bool replaceable = true;  // false: a file exists that could not be read; never overwrite it
  };
  Contents load() const;
  bool store(const std::vector<std::string_view>& lines) const;  // false: not written

  void remember(std::string_view name, std::string_view key, Verdict verdict);

  const std::filesystem::path url_;
  std::mutex lock_;                                   // guards every read-modify-write of the file at url_, and offers_
  std::map<std::string, Offer, std::less<>> offers_;  // by name; at most kMaxOffers
};

}  // namespace velnor::plugins
