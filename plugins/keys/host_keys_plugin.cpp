/*
 * Answers the page's questions about stored and offered host keys and carries out its changes to
 * them. The constructor registers the methods, which reject when a required argument is empty,
 * work through store() and resolve with an object. Key texts become page fields through keyFields.
 * Accepting a changed key takes two steps: lookup shows the last offer with its fingerprint, then
 * trustOffered needs that fingerprint back before it replaces the stored entries.
 */
#include "plugins/keys/host_keys_plugin.h"

#include <charconv>

#include "plugins/keys/fingerprint.h"
#include "plugins/keys/known_hosts_text.h"

namespace velnor::plugins {

namespace {

constexpr std::string_view verdictText(Verdict verdict) {
  switch (verdict) {
    case Verdict::trusted:
      return "trusted";
    case Verdict::added:
      return "added";
    case Verdict::mismatch:
      return "mismatch";
  }
  // Reached only by a value outside the enum, which is reported as the strictest verdict.
  return "mismatch";
}

// {type, bits, fingerprint, label}; a key text that is no key gives its type alone.
bridge::Object keyFields(std::string_view key) {
  bridge::Object out;
  if (auto print = fingerprintOf(key)) {
    out["type"] = print->type;
    out["bits"] = print->bits;
    out["fingerprint"] = print->fingerprint;
    out["label"] = print->label;
  } else {
    // bits and label are left out here, so the page cannot count on them being present.
    out["type"] = std::string(key.substr(0, key.find(' ')));
    out["fingerprint"] = "";
  }
  return out;
}

// The host and port a known-hosts name stands for: "[h]:p" or a plain host for port 22.
void addHostAndPort(bridge::Object& out, std::string_view name) {
  std::int64_t port = 22;
  std::string_view host = name;
  if (name.starts_with('[')) {
    const auto close = name.find("]:");
    std::int64_t parsed = 0;
    const auto* end = name.data() + name.size();
    if (close != std::string_view::npos) {
      // "[h]:2222" has close at 2: the digits start at index 4 and the host is the 1 character
      // from index 1.
      const auto [ptr, ec] = std::from_chars(name.data() + close + 2, end, parsed);
      // The digits must run to the end of the name. "[h]:22x" fails here, and the whole name is
      // then reported as host with port 22.
      if (ec == std::errc() && ptr == end) {
        host = name.substr(1, close - 1);
        port = parsed;
      }
    }
  }
  out["host"] = std::string(host);
  out["port"] = port;
}

}  // namespace

HostKeysPlugin::HostKeysPlugin(bridge::PluginContext context, HostKeyStore* store)
    : Plugin(std::move(context)), store_(store) {
  addMethod("list", [this](const bridge::Call& call) { list(call); });
  addMethod("lookup", [this](const bridge::Call& call) { lookup(call); });
  addMethod("forget", [this](const bridge::Call& call) { forget(call); });
  addMethod("trustOffered", [this](const bridge::Call& call) { trustOffered(call); });
}

// Looked up on each use, so with no store given the shared one is not touched until a method runs.
HostKeyStore& HostKeysPlugin::store() const { return store_ != nullptr ? *store_ : HostKeyStore::shared(); }

void HostKeysPlugin::list(const bridge::Call& call) {
  bridge::json::array hosts;
  for (const auto& entry : store().entries()) {
    bridge::Object item = keyFields(entry.key);
    item["name"] = entry.name;
    addHostAndPort(item, entry.name);
    hosts.emplace_back(std::move(item));
  }
  call->resolve(bridge::Object{{"hosts", std::move(hosts)}});
}

void HostKeysPlugin::lookup(const bridge::Call& call) {
  const std::string host = call->getString("host", "");
  if (host.empty()) {
    call->reject(std::string(kNoHost));
    return;
  }
  const std::string name = knownHostsName(host, call->getInt("port").value_or(22));
  bridge::json::array known;
  for (const auto& entry : store().entries()) {
    if (entry.name == name) known.emplace_back(keyFields(entry.key));
  }
  bridge::Object out{{"name", name}, {"known", std::move(known)}};
  if (auto offer = store().lastOffer(name)) {
    bridge::Object offered = keyFields(offer->key);
    offered["verdict"] = verdictText(offer->verdict);
    out["lastOffer"] = std::move(offered);
  }
  call->resolve(std::move(out));
}

void HostKeysPlugin::forget(const bridge::Call& call) {
  const std::string name = call->getString("name", "");
  if (name.empty()) {
    call->reject(std::string(kNoName));
    return;
  }
  const auto fingerprint = call->getString("fingerprint");
  std::size_t removed = 0;
  if (!fingerprint) {
    removed = store().forgetEntries(name);
  } else {
    // Only the entry whose key has this fingerprint.
    for (const auto& entry : store().entries()) {
      const auto print = fingerprintOf(entry.key);
      if (entry.name == name && print && print->fingerprint == *fingerprint) {
        // The loop runs over a copy, so removing here does not disturb it. Two identical lines
        // count right: the first call removes both and returns 2, the second returns 0.
        removed += store().forgetEntries(name, entry.key);
      }
    }
  }
  call->resolve(bridge::Object{{"removed", removed}});
}

void HostKeysPlugin::trustOffered(const bridge::Call& call) {
  const std::string host = call->getString("host", "");
  if (host.empty()) {
    call->reject(std::string(kNoHost));
    return;
  }
  const std::string fingerprint = call->getString("fingerprint", "");
  if (fingerprint.empty()) {
    call->reject(std::string(kNoFingerprint));
    return;
  }
  const std::string name = knownHostsName(host, call->getInt("port").value_or(22));
  // A copy of the offer: the key checked below is the very one stored, even if another handshake
  // records a newer offer meanwhile.
  const auto offer = store().lastOffer(name);
  // A trusted or added verdict means the offer did not conflict with stored entries, so there is
  // no changed key to accept.
  if (!offer || offer->verdict != Verdict::mismatch) {
    call->reject(std::string(kNoOffer));
    return;
  }
  // The user confirmed what the page showed: a key offered since then is not taken instead.
  const auto print = fingerprintOf(offer->key);
  if (!print || print->fingerprint != fingerprint) {
    call->reject(std::string(kOtherOffer));
    return;
  }
  if (!store().replace(name, offer->key)) {
    call->reject(std::string(kNotStored));
    return;
  }
  call->resolve(bridge::Object{{"name", name}, {"fingerprint", print->fingerprint}});
}

}  // namespace velnor::plugins
