// HTTP status reason phrases, shared by the client and the server layer.
#pragma once

#include <string_view>

namespace vux::base {

// Go's http.StatusText: "Not Found" for 404, "I'm a teapot" for 418, "" for a
// code without one.
std::string_view HTTPStatusText(int code);

}  // namespace vux::base
