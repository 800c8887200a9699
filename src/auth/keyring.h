// The OS keyring (Secret Service over D-Bus) as three operations on
// (service, account) pairs. Private to the auth package.
#pragma once

#include <optional>
#include <string>

namespace vux::auth::keyring {

// Stores secret under (service, account), replacing an earlier one.
void Set(const std::string& service, const std::string& account, const std::string& secret);
// The secret, nullopt when there is no entry; throws on any other failure.
std::optional<std::string> Get(const std::string& service, const std::string& account);
// Removes the entry; throws on failure (a missing entry is not one).
void Delete(const std::string& service, const std::string& account);

}  // namespace vux::auth::keyring
