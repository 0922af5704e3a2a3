/*
 * Keeps server host keys in a text file and decides whether an offered key is known, new or
 * different. Operations on the file take the lock, read it afresh through load(), work on its
 * lines and, for a change, write the full set back through store(), so lines that are not the
 * target, even ones that parse as no entry, are carried over. Alongside the file, check() and
 * replace() record the latest offer per name in memory, which lastOffer() hands out.
 * configureShared() has an effect only before the first shared().
 */
#include "plugins/keys/host_key_store.h"

#include <algorithm>
#include <cerrno>
#include <optional>
#include <system_error>

#include "platform/files.h"
#include "plugins/keys/known_hosts_text.h"

namespace velnor::plugins {

namespace {

// Names whose last offer is kept: far more than a person connects to in one run of the host.
constexpr std::size_t kMaxOffers = 1024;

struct SharedSlot {
  std::mutex lock;  // guards configured and store
  std::optional<std::filesystem::path> configured;
  HostKeyStore* store = nullptr;  // never freed: lives for the rest of the process
};

// A function-local static is built on first use, so other static initialisers may call in whatever
// their order.
SharedSlot& sharedSlot() {
  static SharedSlot slot;
  return slot;
}

}  // namespace

HostKeyStore::HostKeyStore(std::filesystem::path url) : url_(std::move(url)) {}

HostKeyStore& HostKeyStore::shared() {
  SharedSlot& slot = sharedSlot();
  std::lock_guard guard(slot.lock);
  if (slot.store == nullptr) {
    std::filesystem::path url;
    if (slot.configured) {
      url = *slot.configured;
    } else if (auto root = platform::Container::defaultRoot()) {
      url = defaultUrl(platform::Container(std::move(*root)));
    }
    // No file (no home folder): every check fails as a mismatch does; nothing is trusted.
    slot.store = new HostKeyStore(std::move(url));
  }
  return *slot.store;
}

bool HostKeyStore::configureShared(std::filesystem::path url) {
  SharedSlot& slot = sharedSlot();
  std::lock_guard guard(slot.lock);
  // The file is fixed once the store exists; holding the same lock as shared() means a concurrent
  // first use either sees this path or makes the call return false.
  if (slot.store != nullptr) return false;
  slot.configured = std::move(url);
  return true;
}

std::filesystem::path HostKeyStore::defaultUrl(const platform::Container& container) {
  // Never elsewhere: a shared temporary folder would let another local user plant the file.
  return container.applicationSupport() / "known_hosts";
}

HostKeyStore::Contents HostKeyStore::load() const {
  auto text = platform::readFile(url_);
  if (text) return {std::move(text).value(), true};
  const int err = text.error().code;
  // A missing file, or a missing folder on the way, counts as empty and may be created; another
  // error, such as EACCES, may hide entries that a rewrite would destroy.
  return {std::string(), err == ENOENT || err == ENOTDIR};
}

bool HostKeyStore::store(const std::vector<std::string_view>& lines) const {
  // check() ignores a failure: a key whose write failed is simply trusted as new next time.
  if (!platform::writeFileAtomically(url_, joinLines(lines), 0644)) return false;
  platform::excludeFromBackup(url_);
  return true;
}

Verdict HostKeyStore::check(std::string_view name, std::string_view key) {
  if (url_.empty()) return Verdict::mismatch;
  std::lock_guard guard(lock_);
  const Contents contents = load();
  std::vector<std::string_view> lines = splitLines(contents.text);
  bool known = false;
  for (auto line : lines) {
    const auto entry = splitEntry(line);
    if (!entry || !entry->key || entry->name != name) continue;
    if (*entry->key == key) {
      remember(name, key, Verdict::trusted);
      return Verdict::trusted;
    }
    // Keep looking: a name can have several keys, and a later line may still match. Mismatch is
    // decided only after the last line.
    known = true;
  }
  if (known || !formsOneEntry(name, key)) {
    remember(name, key, Verdict::mismatch);
    return Verdict::mismatch;
  }

  // Must outlive the store() call, since lines holds only a view of it.
  const std::string line = std::string(name) + " " + std::string(key);
  lines.push_back(line);
  if (contents.replaceable) (void)store(lines);
  remember(name, key, Verdict::added);
  return Verdict::added;
}

// Caller holds lock_. The name that makes way is the first in sort order, not the oldest; a name
// already present replaces its own offer and evicts nothing.
void HostKeyStore::remember(std::string_view name, std::string_view key, Verdict verdict) {
  // Outside input could name any number of hosts: beyond the bound another name makes way.
  if (offers_.size() >= kMaxOffers && offers_.find(name) == offers_.end()) offers_.erase(offers_.begin());
  offers_.insert_or_assign(std::string(name), Offer{std::string(key), verdict});
}

std::optional<HostKeyStore::Offer> HostKeyStore::lastOffer(std::string_view name) {
  std::lock_guard guard(lock_);
  const auto it = offers_.find(name);
  if (it == offers_.end()) return std::nullopt;
  return it->second;
}

std::vector<HostKeyStore::Entry> HostKeyStore::entries() {
  if (url_.empty()) return {};
  std::lock_guard guard(lock_);
  const Contents contents = load();
  std::vector<Entry> out;
  for (auto line : splitLines(contents.text)) {
    const auto entry = splitEntry(line);
    if (entry && entry->key) out.push_back(Entry{std::string(entry->name), std::string(*entry->key)});
  }
  return out;
}

std::size_t HostKeyStore::forgetEntries(std::string_view name, std::optional<std::string_view> key) {
  if (url_.empty()) return 0;
  std::lock_guard guard(lock_);
  const Contents contents = load();
  std::vector<std::string_view> kept;
  std::size_t removed = 0;
  for (auto line : splitLines(contents.text)) {
    const auto entry = splitEntry(line);
    // Without a key, each line of the name goes, even one with no key on it; with one, only lines
    // whose key text is identical.
    if (entry && entry->name == name && (!key || (entry->key && *entry->key == *key))) {
      ++removed;
      continue;
    }
    kept.push_back(line);
  }
  // Reports 0 unless the shortened file was written; with no match the file is not touched.
  if (removed == 0 || !contents.replaceable || !store(kept)) return 0;
  return removed;
}

bool HostKeyStore::replace(std::string_view name, std::string_view key) {
  if (url_.empty() || !formsOneEntry(name, key)) return false;
  std::lock_guard guard(lock_);
  const Contents contents = load();
  if (!contents.replaceable) return false;
  std::vector<std::string_view> kept;
  for (auto line : splitLines(contents.text)) {
    const auto entry = splitEntry(line);
    if (!entry || entry->name != name) kept.push_back(line);
  }
  const std::string line = std::string(name) + " " + std::string(key);
  kept.push_back(line);
  if (!store(kept)) return false;
  // Turns a recorded mismatch into trusted, so lastOffer() no longer presents this key as a
  // changed one.
  remember(name, key, Verdict::trusted);
  return true;
}

void HostKeyStore::forget(std::string_view host, std::int64_t port) {
  if (url_.empty()) return;
  std::lock_guard guard(lock_);
  const std::string bracketed = knownHostsName(host, port);
  const Contents contents = load();
  std::vector<std::string_view> kept;
  for (auto line : splitLines(contents.text)) {
    const auto entry = splitEntry(line);
    // For host "a" and port 2222 both "a" and "[a]:2222" go, while "[a]:2022" stays.
    if (entry && (entry->name == host || entry->name == bracketed)) continue;
    kept.push_back(line);
  }
  if (contents.replaceable) (void)store(kept);
}

std::vector<std::string> HostKeyStore::keyTypes(std::string_view name) {
  std::lock_guard guard(lock_);
  const Contents contents = load();
  std::vector<std::string> types;
  for (auto line : splitLines(contents.text)) {
    const auto entry = splitEntry(line);
    if (!entry || !entry->key || entry->name != name) continue;
    std::string type(entry->key->substr(0, entry->key->find(' ')));
    // Two ssh-rsa keys for a name yield one "ssh-rsa"; the linear search keeps file order.
    if (!type.empty() && std::find(types.begin(), types.end(), type) == types.end()) types.push_back(std::move(type));
  }
  return types;
}

}  // namespace velnor::plugins
