// Random identifiers: RFC 4122 UUIDs and hexadecimal secrets.
#pragma once

#include <cstddef>
#include <string>

namespace vux::base {

// A new random (version 4, variant 10) UUID as 36 lower-case characters,
// "xxxxxxxx-xxxx-4xxx-yxxx-xxxxxxxxxxxx". Reads the kernel's random source;
// throws vux::Error when it cannot.
std::string NewUUID();

// n bytes of the kernel's random source as 2n lower-case hex digits (access
// secrets in URLs). Throws vux::Error when the source cannot be read.
std::string RandomHex(size_t n);

}  // namespace vux::base
