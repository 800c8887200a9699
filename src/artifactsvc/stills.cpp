// Still normalisation: GIF, AVIF and HEIF stills are converted next to
// themselves into files the renderer reads reliably.
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <fstream>

#include <fmt/format.h>

#include "artifactsvc/service.h"
#include "base/ffmpeg_args.h"
#include "base/files.h"
#include "base/process.h"
#include "base/unicode.h"
#include "heif/heif.h"

namespace vux::artifactsvc {

// normalizeStill attaches this to the error it throws once every converter has failed, so callers
// can match the failure while the message also lists each converter's reason.
const errors::Sentinel errUnreadablePhoto(
    "a photo in this reel is in a format the renderer cannot read; open it in your library and try again");

// Returns "GIF", "AVIF", "HEIF" or "" for anything else, judging by content and never by file
// name. The box check needs 12 bytes: a 4-byte big-endian size, "ftyp" and the major brand.
std::string classifyStill(std::string_view head) {
  if (head.size() >= 6 && (head.substr(0, 6) == "GIF87a" || head.substr(0, 6) == "GIF89a")) return "GIF";
  if (head.size() < 12 || head.substr(4, 4) != "ftyp") return "";
  uint32_t box = (uint32_t(static_cast<unsigned char>(head[0])) << 24) |
                 (uint32_t(static_cast<unsigned char>(head[1])) << 16) |
                 (uint32_t(static_cast<unsigned char>(head[2])) << 8) | uint32_t(static_cast<unsigned char>(head[3]));
  std::string_view b = head;
  // Keeps the brand scan inside the ftyp box. A size below 16 or beyond the bytes at hand falls
  // back to the whole buffer. With a size of 24, brands are read at offsets 8, 16 and 20; bytes 12
  // to 15 hold the minor version and are skipped.
  if (box >= 16 && box <= head.size()) b = head.substr(0, box);
  std::vector<std::string_view> brands{b.substr(8, 4)};
  for (size_t i = 16; i + 4 <= b.size(); i += 4) brands.push_back(b.substr(i, 4));
  auto any = [&](std::initializer_list<std::string_view> set) {
    for (std::string_view br : brands)
      for (std::string_view s : set)
        if (br == s) return true;
    return false;
  };
  // The order matters because files list several brands. A major AVIF brand wins outright, then an
  // HEVC brand anywhere, then a compatible AVIF brand. The generic ones come last: major "mif1"
  // with compatible "avif" gives AVIF, not HEIF.
  if (brands[0] == "avif" || brands[0] == "avis") return "AVIF";
  if (any({"heic", "heix", "hevc", "hevx", "heim", "heis", "hevm", "hevs"})) return "HEIF";
  if (any({"avif", "avis"})) return "AVIF";
  if (any({"mif1", "msf1", "heif"})) return "HEIF";
  return "";
}

std::string sniffStill(const std::string& path) {
  std::FILE* f = std::fopen(path.c_str(), "rb");
  if (!f) throw Errorf("open {}: {}", path, base::ErrnoText(errno));
  char buf[64];
  size_t n = std::fread(buf, 1, sizeof buf, f);
  bool bad = std::ferror(f) != 0;
  // Saved before fclose, which may overwrite errno.
  int err = errno;
  std::fclose(f);
  if (bad) throw Errorf("read {}: {}", path, base::ErrnoText(err));
  return classifyStill(std::string_view(buf, n));
}

namespace {

// A dot counts only after the last slash, so "/a.b/photo" becomes "/a.b/photo.png". A GIF misnamed
// "x.png" gets "x-still.png", which keeps the converter from overwriting its own input.
std::string targetFor(const std::string& path, const std::string& ext) {
  size_t slash = path.rfind('/');
  size_t dot = path.rfind('.');
  std::string base = (dot != std::string::npos && (slash == std::string::npos || dot > slash)) ? path.substr(0, dot)
                                                                                                : path;
  std::string t = base + ext;
  if (t == path) t = base + "-still" + ext;
  return t;
}

int64_t fileSize(const std::string& p) {
  std::ifstream in(p, std::ios::binary | std::ios::ate);
  if (!in) return -1;
  return static_cast<int64_t>(in.tellg());
}

std::string viaFFmpeg(const Context& ctx, const std::string& ffmpeg, const std::string& src) {
  if (ffmpeg.empty()) throw Error("ffmpeg unavailable");
  std::string target = targetFor(src, ".png");
  base::RunOptions o;
  o.argv = {ffmpeg, "-hide_banner", "-loglevel", "error", "-nostdin", "-y"};
  const std::vector<std::string> demuxer = base::FFmpegStillInput(src);
  o.argv.insert(o.argv.end(), demuxer.begin(), demuxer.end());
  // One frame only, so an animated GIF becomes its first picture; -update 1 makes ffmpeg treat the
  // target as a single file, not a numbered sequence.
  o.argv.insert(o.argv.end(),
                {"-i", base::FFmpegFile(src), "-frames:v", "1", "-update", "1", base::FFmpegFile(target)});
  o.ctx = ctx.WithTimeout(std::chrono::seconds(120));
  o.combined_output = true;
  o.output_cap = 64 << 10;
  base::RunResult r;
  try {
    r = base::Run(o);
  } catch (const base::ExitError& e) {
    ::unlink(target.c_str());
    throw Errorf("ffmpeg: {}: {}", e.what(), base::TrimSpace(e.result().out));
  } catch (const std::exception& e) {
    ::unlink(target.c_str());
    throw Errorf("ffmpeg: {}: ", e.what());
  }
  // A zero exit status does not prove that a frame was written; fileSize gives -1 for a file that
  // cannot be opened and 0 for an empty one.
  if (fileSize(target) <= 0) {
    ::unlink(target.c_str());
    throw Error("ffmpeg wrote no image");
  }
  return target;
}

std::string viaLibheif(const Context& ctx, const std::string& src) {
  std::string target = targetFor(src, ".jpg");
  heif::ToJPEGFile(ctx.WithTimeout(std::chrono::seconds(120)), src, target, 92);
  return target;
}

}  // namespace

// Returns the path to use, the detected format and the converter that worked. An unrecognised file
// comes back under its own path with the other two empty. After a conversion the source is
// deleted, so callers must switch to the returned path.
normalizedStill normalizeStill(const Context& ctx, const std::string& ffmpeg, const std::string& path) {
  std::string format = sniffStill(path);
  if (format.empty()) return {path, "", ""};
  std::vector<std::string> order;
  if (format == "GIF") order = {"ffmpeg"};
  else if (format == "AVIF") order = {"ffmpeg", "libheif"};
  else order = {"libheif", "ffmpeg"};
  std::vector<std::string> notes;
  // The first converter to succeed ends the loop; a failure is only noted, so the next one still
  // gets its turn with a fresh 120-second limit.
  for (const std::string& name : order) {
    try {
      std::string out = name == "ffmpeg" ? viaFFmpeg(ctx, ffmpeg, path) : viaLibheif(ctx, path);
      ::unlink(path.c_str());
      return {out, format, name};
    } catch (const std::exception& e) {
      notes.push_back(fmt::format("{}: {}", name, e.what()));
    }
  }
  std::string joined;
  for (size_t i = 0; i < notes.size(); i++) joined += (i ? "; " : "") + notes[i];
  throw Error(errUnreadablePhoto.message() + " (" + joined + ")", errUnreadablePhoto.Ptr());
}

}  // namespace vux::artifactsvc
