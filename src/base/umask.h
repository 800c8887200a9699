// The process's file-mode creation mask, for files written by temp file and
// rename that should get the mode a plain create would have given them.
#pragma once

#include <sys/types.h>

namespace vux::base {

// Read from /proc/self/status, which leaves the mask alone (so no other
// thread can create a file under a zero mask meanwhile); where that file
// cannot be read, by setting and restoring the mask.
mode_t ProcessUmask();

}  // namespace vux::base
