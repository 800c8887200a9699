// HEIF recognition and conversion through libheif's command-line decoder.
#include "heif/heif.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <string_view>

#include "base/filepath.h"
#include "base/files.h"
#include "base/osenv.h"
#include "base/process.h"
#include "base/text.h"
#include "base/unicode.h"

namespace vux::heif {

// Recognises HEIF photos by their leading bytes and converts them by running an external decoder
// program. IsHEIF reads the head of a file and leaves the verdict to isHEIFHeader. The conversions
// find the decoder, build its arguments with jpegCommand or pngCommand, and meet in
// runTranscodeTo, which wants both a run without error and an output file with bytes in it. ToJPEG
// and ToPNG write to a new temporary file, ToJPEGFile to the path it is given.
const errors::Sentinel ErrUnavailable("HEIF transcoding not available on this platform");

bool isHEIFHeader(std::string_view h) {
  // Twelve bytes reach to the end of the major brand; the substr calls below rely on this, as
  // substr throws when it starts past the end.
  if (h.size() < 12) return false;
  if (h.substr(4, 4) != "ftyp") return false;
  static constexpr std::string_view majors[] = {"heic", "heix", "hevc", "hevx", "heim",
                                                "heis", "hevm", "hevs", "mif1", "msf1"};
  const std::string_view major = h.substr(8, 4);
  for (std::string_view m : majors)
    if (major == m) return true;
  // Looks at offsets 16, 20, 24 and 28, so the last slot ends at byte 32, the size of the buffer
  // in IsHEIF. Bytes 12 to 15 hold the minor version, not a brand, and are skipped.
  for (size_t off = 16; off + 4 <= h.size() && off <= 28; off += 4) {
    const std::string_view brand = h.substr(off, 4);
    if (brand == "heic" || brand == "mif1" || brand == "heix") return true;
  }
  return false;
}

bool IsHEIF(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) throw base::PathError("open", path, errno);
  char buf[32];
  size_t have = 0;
  // read may return fewer bytes than asked for, so it is repeated until the buffer is full or the
  // file ends.
  while (have < sizeof buf) {
    ssize_t n = ::read(fd, buf + have, sizeof buf - have);
    if (n < 0) {
      if (errno == EINTR) continue;
      // Saved first because close may overwrite errno.
      int err = errno;
      ::close(fd);
      throw base::PathError("read", path, err);
    }
    if (n == 0) break;
    have += static_cast<size_t>(n);
  }
  ::close(fd);
  return isHEIFHeader(std::string_view(buf, have));
}

std::string Decoder() {
  for (const char* name : {"heif-dec", "heif-convert"}) {
    try {
      // A failed lookup throws, and the empty catch lets the loop go on to the second name.
      return base::filepath::Abs(base::LookPath(name));
    } catch (const std::exception&) {
    }
  }
  throw Error(ErrUnavailable.message() +
                  ": HEIF input requires libheif's `heif-dec` (or `heif-convert`). Install with: apt install "
                  "libheif-examples (Debian/Ubuntu) or apk add libheif-tools (Alpine)",
              ErrUnavailable.Ptr());
}

namespace {

// A value out of range becomes 100, not the nearest bound: 0 gives 100, as does 101.
int clampQuality(int q) { return q >= 1 && q <= 100 ? q : 100; }

void removeQuietly(const std::string& path) { ::unlink(path.c_str()); }

// A missing file counts as 0 bytes, the same as an empty one.
int64_t sizeOf(const std::string& path) {
  auto info = base::StatIfExists(path);
  return info ? info->size : 0;
}

// Runs the decoder and checks that it wrote the output (or the "-1" name
// it uses for the first image of a collection, which is moved into place).
void runTranscodeTo(const Context& ctx, const std::string& decoder, const std::vector<std::string>& args,
                    const std::string& out) {
  base::RunOptions o;
  o.argv = {decoder};
  o.argv.insert(o.argv.end(), args.begin(), args.end());
  o.ctx = ctx;
  o.discard_stdout = true;
  try {
    base::Run(o);
  } catch (const std::exception& e) {
    // Drops partial output. This also removes a file that stood at the destination of ToJPEGFile
    // before the call.
    removeQuietly(out);
    std::string stderrText;
    // Only an ExitError carries the decoder's stderr; for other failures the last part of the
    // message stays empty.
    if (const auto* ee = dynamic_cast<const base::ExitError*>(&e)) stderrText = ee->stderr_text();
    throw Error(fmt::format("HEIF transcode ({}) failed: {}: {}", decoder, e.what(), base::TrimSpace(stderrText)),
                std::current_exception());
  }
  // Tests the size, not mere existence, because the temporary file of runTranscode is there,
  // empty, before the decoder starts.
  if (sizeOf(out) > 0) return;
  const std::string ext = base::filepath::Ext(out);
  // For "/tmp/a.jpg" this is "/tmp/a-1.jpg".
  const std::string alt = out.substr(0, out.size() - ext.size()) + "-1" + ext;
  if (sizeOf(alt) > 0) {
    base::Rename(alt, out);
    return;
  }
  throw Errorf("HEIF transcode ({}) wrote no image", decoder);
}

std::string runTranscode(const std::string& path, const std::string& ext, int quality) {
  const std::string decoder = Decoder();
  base::TempFile tmp("", "vux-heif-*." + ext);
  // The decoder opens the file by its name, so our own handle is not needed.
  tmp.Close();
  const auto args = ext == "jpg" ? jpegCommand(path, tmp.path(), quality) : pngCommand(path, tmp.path());
  runTranscodeTo(Context::Background(), decoder, args, tmp.path());
  return tmp.Release();
}

}  // namespace

namespace {

// A file as the decoder's argument: never read as one of its options (a
// name such as "-i.heic"), so always a path that starts with "/" or ".".
std::string fileArg(const std::string& path) {
  if (path.empty() || path[0] == '/') return path;
  try {
    std::string dir = base::Getwd();
    // "a.heic" in "/home/u" becomes "/home/u/a.heic"; the test for a final "/" avoids a double
    // slash when the directory is the root.
    if (!dir.empty() && dir[0] == '/') return (dir.back() == '/' ? dir : dir + "/") + path;
  } catch (const std::exception&) {
  }
  // Without a usable working directory the "./" still keeps a leading "-" from being read as an
  // option.
  return "./" + path;
}

}  // namespace

std::vector<std::string> jpegCommand(const std::string& src, const std::string& dst, int quality) {
  return {"-q", std::to_string(clampQuality(quality)), fileArg(src), fileArg(dst)};
}

std::vector<std::string> pngCommand(const std::string& src, const std::string& dst) {
  return {fileArg(src), fileArg(dst)};
}

std::string ToJPEG(const std::string& path, int quality) { return runTranscode(path, "jpg", quality); }

// The quality of 0 goes unused, since pngCommand takes none.
std::string ToPNG(const std::string& path) { return runTranscode(path, "png", 0); }

void ToJPEGFile(const Context& ctx, const std::string& src, const std::string& dst, int quality) {
  // Decoder throws before anything runs, so a missing decoder leaves dst untouched.
  runTranscodeTo(ctx, Decoder(), jpegCommand(src, dst, quality), dst);
}

}  // namespace vux::heif
