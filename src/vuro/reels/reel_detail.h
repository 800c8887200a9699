// Private helpers shared by the reel and music-video files.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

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

// Beat sync's assignment: one beat frame per target (a cut or a join impact,
// as a fractional frame), in ascending order, each within window frames of
// its target, minimising the summed squared distances. first(b) says whether
// the first target may sit at b, between(j, a, b) whether targets j-1 and j
// may sit at a and b, last(b) whether the last may sit at b. Among equal
// costs the earlier beats win. The chosen beat frames, or nullopt when no
// assignment meets every rule.
std::optional<std::vector<int64_t>> assignBeats(const std::vector<double>& targets, const std::vector<int64_t>& beats,
                                                double window, const std::function<bool(int64_t)>& first,
                                                const std::function<bool(size_t, int64_t, int64_t)>& between,
                                                const std::function<bool(int64_t)>& last);

}  // namespace vux::vuro
