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

namespace {

// True when ffmpeg picks a video container from the extension of path's
// last element (any letter case).
bool hasVideoContainerExt(std::string_view path) {
  static constexpr std::array<std::string_view, 19> kExts = {
      ".mp4", ".m4v", ".mov", ".mkv", ".webm", ".avi", ".ts",  ".m2ts", ".mts", ".flv",
      ".wmv", ".asf", ".3gp", ".3g2", ".mxf",  ".ogv", ".nut", ".mpg",  ".mpeg"};
  const std::string ext = ToLower(filepath::Ext(path));
  for (std::string_view e : kExts)
    if (ext == e) return true;
  return false;
}

// True when ffmpeg's image demuxer knows the extension of path's last
// element (any letter case), so that it may choose that demuxer for it.
bool hasImageDemuxerExt(std::string_view path) {
  static constexpr std::array<std::string_view, 40> kExts = {
      ".png",  ".pns",   ".mng", ".jpg", ".jpeg", ".jps",  ".mpo", ".ljpg", ".jls", ".webp",
      ".bmp",  ".tif",   ".tiff", ".dng", ".tga", ".ppm",  ".pgm", ".pbm",  ".pam", ".pfm",
      ".phm",  ".pgmyuv", ".sgi", ".pcx", ".ptx", ".xbm",  ".xpm", ".xwd",  ".dpx", ".exr",
      ".j2c",  ".j2k",   ".jp2", ".jpc", ".jxl", ".qoi",  ".hdr", ".svg",  ".svgz", ".dds"};
  const std::string ext = ToLower(filepath::Ext(path));
  for (std::string_view e : kExts)
    if (ext == e) return true;
  return false;
}

}  // namespace

std::vector<std::string> FFmpegStillInput(std::string_view path) {
  if (FFmpegFile(path).find('%') == std::string::npos || !hasImageDemuxerExt(path)) return {};
  return {"-f", "image2", "-pattern_type", "none"};
}

std::vector<std::string> FFmpegVideoOutput(std::string_view path) {
  if (hasVideoContainerExt(path)) return {FFmpegFile(path)};
  return {"-f", "mp4", FFmpegFile(path)};
}

}  // namespace vux::base
