// The quick content key of a media file: the platform recognises media it
// already holds by this key, sent with every upload completion and asked
// about before uploading. It covers the file's size and, for files above
// 512 KiB, only the first and the last 256 KiB, so its cost stops growing
// with the file.
#pragma once

#include <string>

namespace vux::contenthash {

// SHA-256 over the size (8 bytes, little-endian) and the file's bytes (all
// of them up to 512 KiB; else the first 256 KiB and everything from
// size - 256 KiB on), as 64 lower-case hex digits. File-system errors are
// thrown as they come (a directory fails on reading). Stateless; any number
// may run at once.
std::string PreKey(const std::string& path);

}  // namespace vux::contenthash
