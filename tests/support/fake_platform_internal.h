// What the parts of the fake platform share: JSON replies and the route
// adder each part installs its routes through.
#pragma once

#include <functional>
#include <string>

#include "base/json.h"
#include "support/fake_platform.h"

namespace vux::testsupport::fakeplatform {

inline Reply JSONReply(int status, const vux::json::Value& v) {
  return Reply::JSON(status, vux::json::MarshalNoEscape(v));
}

inline Reply ErrorReply(int status, const std::string& message) {
  vux::json::Value v = vux::json::Value::object();
  v["error"] = message;
  return JSONReply(status, v);
}

// The request body as JSON: {} when empty, null when it does not parse.
inline vux::json::Value ParseBody(const RecordedRequest& r) {
  if (r.body.empty()) return vux::json::Value::object();
  try {
    return vux::json::Parse(r.body);
  } catch (...) {
    return vux::json::Value();
  }
}

// Adds a built-in route (method, pattern such as "/api/x/{id}", handler).
using RouteAdder = std::function<void(const std::string&, const std::string&, FakeRouteHandler)>;

}  // namespace vux::testsupport::fakeplatform
