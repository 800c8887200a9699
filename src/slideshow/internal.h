// The slideshow package's own helpers, shared by its files and its tests.
#pragma once

#include <string>
#include <string_view>

namespace vux::slideshow {

// "localhost" or a loopback address literal.
bool isLoopbackHost(std::string_view host);

// The lower-cased extension of a path's last element (".jpg"), "" when none.
std::string lowerExt(std::string_view path);

// The built-in page of the slideshow.
extern const char* const kSlideshowPage;

}  // namespace vux::slideshow
