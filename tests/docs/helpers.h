// Shared helpers of the document tests.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"
#include "vuro/docs/doc_json.h"
#include "vuro/script.h"

namespace vux::vuro::testing {

// Decodes a JSON list of ops and builds the document.
inline Doc fromJSON(std::string_view opsJSON, std::string_view jsonName = {}, std::string_view fileName = {}) {
  std::vector<OpJSON> ops;
  json::Unmarshal(opsJSON, ops);
  return DocFromJSON(jsonName, ops, fileName);
}

// The error text of fromJSON, or "" when it succeeds.
inline std::string fromJSONError(std::string_view opsJSON, std::string_view jsonName = {},
                                 std::string_view fileName = {}) {
  try {
    fromJSON(opsJSON, jsonName, fileName);
  } catch (const std::exception& e) {
    return e.what();
  }
  return "";
}

}  // namespace vux::vuro::testing
