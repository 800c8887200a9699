// Base64 (RFC 4648) with "=" padding, as Go's base64.StdEncoding and
// base64.URLEncoding write and read it.
#pragma once

#include <string>
#include <string_view>

namespace vux::base {

std::string EncodeBase64(std::string_view in);

// Decodes padded standard Base64; line breaks (\r, \n) are skipped. Bad
// input throws vux::Error "illegal base64 data at input byte N".
std::string DecodeBase64(std::string_view in);
// The same with the URL-safe alphabet ("-_" in place of "+/").
std::string DecodeBase64URL(std::string_view in);

}  // namespace vux::base
