// Random identifiers in the RFC 4122 text form.
#pragma once

#include <string>

namespace vux::base {

// A new random (version 4, variant 10) UUID as 36 lower-case characters,
// "xxxxxxxx-xxxx-4xxx-yxxx-xxxxxxxxxxxx". Reads the kernel's random source;
// throws vux::Error when it cannot.
std::string NewUUID();

}  // namespace vux::base
