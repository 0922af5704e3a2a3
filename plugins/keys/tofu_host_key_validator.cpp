#include "plugins/keys/tofu_host_key_validator.h"

#include "plugins/keys/known_hosts_text.h"

namespace velnor::plugins {

TofuHostKeyValidator::TofuHostKeyValidator(std::string_view host, std::int64_t port, HostKeyStore* store)
    : store_(store != nullptr ? *store : HostKeyStore::shared()), name_(knownHostsName(host, port)) {}

platform::Result<void> TofuHostKeyValidator::validate(std::string_view keyText) {
  if (store_.check(name_, keyText) != Verdict::mismatch) return {};
  changed_.store(true);
  return HostKeyChangedError{}.toError();
}

std::vector<std::string> TofuHostKeyValidator::storedKeyTypes() const { return store_.keyTypes(name_); }

}  // namespace velnor::plugins
