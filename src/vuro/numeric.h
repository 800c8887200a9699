// Small numeric helpers the edit documents and the web export share.
#pragma once

#include <algorithm>

namespace vux::vuro {

// x held within [lo, hi]; lo when the range is empty (hi < lo).
inline double clampTo(double x, double lo, double hi) { return std::max(lo, std::min(hi, x)); }

}  // namespace vux::vuro
