// Writing a file whole by a temp file beside it and a rename, with the
// content streamed in by the caller.
#pragma once

#include <sys/types.h>

#include <functional>
#include <string>

namespace vux::base {

// As WriteFileAtomic, with fill writing the content to the temp file's
// descriptor (tmp is its path, for error texts). A link at path is
// replaced, never followed.
void WriteFileAtomicWith(const std::string& path, mode_t mode,
                         const std::function<void(int fd, const std::string& tmp)>& fill);

}  // namespace vux::base
