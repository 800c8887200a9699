// Hooks for tests of the credential store.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

namespace vux::auth::testing {

// Forgets which store this process chose, so that the next operation chooses
// again (probing the keyring, printing the warning, migrating).
void ResetStoreChoice();

// Replaces the clock (Unix seconds) of the stale test; nullptr restores it.
void SetClock(std::function<int64_t()> now);

// Opens the Secret Service client from this library name from now on ("" =
// the real one), so a test can stand for a machine without it.
void SetKeyringLibrary(const std::string& soname);

}  // namespace vux::auth::testing
