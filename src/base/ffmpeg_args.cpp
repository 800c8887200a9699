#include "base/ffmpeg_args.h"

#include <array>

#include "base/filepath.h"
#include "base/osenv.h"
#include "base/unicode.h"

namespace vux::base {

std::string FFmpegFile(std::string_view path) {
  if (path.empty() || filepath::IsAbs(path)) return std::string(path);
  // Joined, not cleaned: "a/../b" and "x//y" name what they name for the
  // kernel, which a lexical clean may not keep.
  std::string dir;
  try {
    dir = Getwd();
  } catch (const std::exception&) {
    return "file:" + std::string(path);
  }
  if (dir.empty() || dir.back() != '/') dir += '/';
  return dir + std::string(path);
}

bool HasVideoContainerExt(std::string_view path) {
  // The containers ffmpeg writes video to by these names.
  static constexpr std::array<std::string_view, 19> kExts = {
      ".mp4", ".m4v", ".mov", ".mkv", ".webm", ".avi", ".ts",  ".m2ts", ".mts", ".flv",
      ".wmv", ".asf", ".3gp", ".3g2", ".mxf",  ".ogv", ".nut", ".mpg",  ".mpeg"};
  const std::string ext = ToLower(filepath::Ext(path));
  for (std::string_view e : kExts)
    if (ext == e) return true;
  return false;
}

std::vector<std::string> FFmpegVideoOutput(std::string_view path) {
  if (HasVideoContainerExt(path)) return {FFmpegFile(path)};
  return {"-f", "mp4", FFmpegFile(path)};
}

}  // namespace vux::base
