// Private helpers shared by the reel and music-video files.
#pragma once

#include <string>
#include <string_view>

#include "vuro/doc.h"

namespace vux::vuro {

// The role a scene's defaults and comment use: its role when it is one of
// the five story roles, else "development".
std::string reelRoleKey(std::string_view role);
// Whether d is a join direction word (or empty).
bool isJoinDirection(std::string_view d);
// Parses a builder's printed text under name; a refusal throws
// UnparsedDocError "internal: the <what> document does not parse: ...".
Doc parseBuiltText(const std::string& text, const std::string& name, std::string_view what);

}  // namespace vux::vuro
