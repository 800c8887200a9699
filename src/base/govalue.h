// Go's default text form (%v) of a decoded JSON value.
#pragma once

#include <string>

#include "base/json.h"

namespace vux::json {

// Strings unquoted, numbers as float64, <nil>, [a b] for lists and
// map[k:v ...] with sorted keys for objects.
std::string GoText(const Value& v);

}  // namespace vux::json
