// The cast environment of the motion commands and the photo cast: library
// and local photos made into files the renderer decodes (HEIC converted
// once), their displayed sizes with the EXIF orientation, and descriptions
// asked of Gemini once per file content.
#include <fcntl.h>
#include <unistd.h>

#include <mutex>
#include <set>

#include <fmt/format.h>

#include "base/errors.h"
#include "base/filepath.h"
#include "base/files.h"
#include "base/text.h"
#include "base/unicode.h"
#include "client/library.h"
#include "cmd/cmd.h"
#include "cmd/media_upload.h"
#include "cmd/motion_films.h"
#include "geminiaccess/geminiaccess.h"
#include "heif/heif.h"
#include "imaging/imaging.h"
#include "output/output.h"

namespace vux::cmd {

namespace fp = base::filepath;

// ---------------------------------------------------------------- environment

motionCastEnv defaultMotionCastEnv() {
  // Only the cache folder path is worked out here. The client, Gemini and the fonts are reached
  // when their function is called, so a command that places only local photos and asks for no
  // descriptions needs neither a token nor a model.
  motionCastEnv env;
  // std::function needs a copyable callable and a once_flag cannot be copied, so the flag and the
  // client slot sit behind shared pointers. Copies of the environment then share one client
  // instead of resolving one each.
  auto once = std::make_shared<std::once_flag>();
  auto held = std::make_shared<std::shared_ptr<client::Client>>();
  env.client = [once, held]() {
    // If resolveClient throws, call_once leaves the flag unset and the exception reaches the
    // caller, so the next call tries again rather than returning an empty client.
    std::call_once(*once, [&] { *held = resolveClient(true); });
    return *held;
  };
  env.describe = [](const Context& ctx, const std::string& path, const std::string& mime) {
    return classifyImageWithGemini(ctx, sharedGeminiSource().get(), path, mime).Description;
  };
  env.font = [](const Context& ctx, const motionFont& f) {
    return cachedMotionFont(ctx, motionrt::motionCacheDir(), f);
  };
  env.cacheDir = motionrt::motionCacheDir();
  return env;
}

motionCastEnv& motionCast() {
  // Built on the first call and handed out by mutable reference, so a member replaced by one
  // caller is what later callers see.
  static motionCastEnv env = defaultMotionCastEnv();
  return env;
}

// ---------------------------------------------------------------- sources

std::vector<motionPhotoRef> rebaseMotionPhotos(const std::vector<motionPhotoRef>& photos, const std::string& oldDir,
                                               const std::string& newDir) {
  return rebaseMotionRefs(photos, oldDir, newDir);
}

// The identity by which a photo is recognised across films. The media id wins over the source, so
// a library photo keeps its key when another variant path is chosen. A local file is compared by
// its resolved path, so the key does not depend on which film folder the source was written for.
// An empty result means the entry has no identity to match.
std::string motionPhotoKey(const std::string& dir, const motionPhotoRef& p) {
  if (!p.mediaId.empty()) return "media:" + p.mediaId;
  std::string path = motionrt::motionFilePath(dir, p.src);
  if (!path.empty()) return "file:" + path;
  return "";
}

std::optional<int64_t> motionCastNumber(const std::string& id, char prefix) {
  if (id.size() < 2 || id[0] != prefix) return std::nullopt;
  size_t i = 1;
  int64_t n = 0;
  while (i < id.size() && id[i] >= '0' && id[i] <= '9') {
    // Keeps n * 10 + 9 within int64_t: a longer run of digits gives no number instead of
    // overflowing.
    if (n > (INT64_MAX - 9) / 10) return std::nullopt;
    n = n * 10 + (id[i] - '0');
    ++i;
  }
  // No digit followed the prefix, as in "px".
  if (i == 1) return std::nullopt;
  return n;
}

// Photos come back in the order of args, and existing entries that args does not name are dropped.
// A photo that was already in the cast keeps its id; a new one is numbered above the highest
// existing id, so a freed number is not given to a different picture. With p1 and p3 in the cast,
// passing p3's photo and a new one yields p3 and p4.
std::vector<motionPhotoRef> buildMotionPhotos(const Context& ctx, const motionCastEnv& env,
                                              const std::vector<std::string>& args,
                                              const std::vector<motionPhotoRef>& existing,
                                              const std::string& existingDir, const std::string& filmDir,
                                              bool describe) {
  constexpr size_t kMax = 12;
  if (args.size() > kMax) throw Errorf("a film can use up to {} photos (got {})", kMax, args.size());
  std::map<std::string, std::string> ids;
  int64_t highest = 0;
  for (const motionPhotoRef& p : existing) {
    // Existing sources are resolved against their own film's folder and new ones against filmDir,
    // which lets the two casts be compared when the film moves.
    std::string key = motionPhotoKey(existingDir, p);
    if (!key.empty()) ids[key] = p.id;
    // Entries without a key count too: their ids are still taken, and a new photo must not receive
    // one of them.
    if (auto n = motionCastNumber(p.id, 'p')) highest = std::max(highest, *n);
  }
  std::vector<motionPhotoRef> out;
  std::set<std::string> seen;
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& arg = args[i];
    output::Progressf("Preparing photo {} of {}: {}", i + 1, args.size(), arg);
    motionPhotoRef p;
    try {
      if (arg.rfind("media:", 0) == 0) {
        p = libraryMotionPhoto(ctx, env, std::string(base::TrimSpace(std::string_view(arg).substr(6))), describe);
      } else {
        p = localMotionPhoto(ctx, env, arg, filmDir, describe);
      }
    } catch (const std::exception&) {
      throw Wrapf(std::current_exception(), "photo {}", arg);
    }
    std::string key = motionPhotoKey(filmDir, p);
    // Checked after the photo is prepared because the key comes from the resolved entry, not from
    // the argument text: two spellings of one path that resolve alike are caught. A library photo
    // and a local copy of it have different keys and may both be listed.
    if (!seen.insert(key).second) throw Errorf("photo {} is listed twice", arg);
    if (auto it = ids.find(key); it != ids.end()) {
      p.id = it->second;
    } else {
      p.id = "p" + std::to_string(++highest);
    }
    out.push_back(std::move(p));
  }
  return out;
}

// The entry's source names the user's own file, while its size and description are read from the
// decodable copy. For a HEIC photo these are two different files.
motionPhotoRef localMotionPhoto(const Context& ctx, const motionCastEnv& env, const std::string& arg,
                                const std::string& filmDir, bool describe) {
  std::string path = fp::Abs(arg);
  base::FileInfo st = base::Stat(path);
  if (!st.is_regular()) throw Error("not a file");
  std::string decodable = motionDecodablePhoto(ctx, env.cacheDir, path);
  motionPhotoRef p;
  p.src = motionrt::motionFileSrc(filmDir, path);
  return finishMotionPhoto(ctx, env, std::move(p), decodable, describe);
}

motionPhotoRef libraryMotionPhoto(const Context& ctx, const motionCastEnv& env, const std::string& mediaID,
                                  bool describe) {
  if (mediaID.empty()) throw Error("media: needs a media id");
  std::shared_ptr<client::Client> c = env.client();
  client::MediaDetails item = c->GetMediaDetails(ctx, mediaID);
  if (item.MediaType != "image") throw Errorf("is a {}; a film's cast takes photos", item.MediaType);
  std::string platformPath;
  if (!item.ImageVariants.empty()) {
    // Variants that do not parse are treated like variants with nothing placeable: the path stays
    // empty and the item's own source is used below.
    try {
      platformPath = motionPlaceableVariant(json::Parse(item.ImageVariants.text));
    } catch (const std::exception&) {
    }
  }
  if (platformPath.empty()) platformPath = item.Src;
  // The path is fetched with the user's token and written into the film:
  // it must stay below the library's images however the server decodes it.
  if (!motionrt::platformPathWithin(platformPath, "/api/images/")) {
    throw Errorf("the library gave no image path to download ({})", base::Quote(platformPath));
  }
  std::string local = cachedMotionMedia(ctx, *c, env.cacheDir, mediaID, platformPath);
  std::string decodable = motionDecodablePhoto(ctx, env.cacheDir, local);
  motionPhotoRef p;
  p.mediaId = mediaID;
  p.src = platformPath;
  // A description the library already holds is set before finishing, which then skips the request
  // to Gemini.
  p.description = motionDescription(item.AIDescription);
  return finishMotionPhoto(ctx, env, std::move(p), decodable, describe);
}

// The shared last step of both photo sources. Size is measured whether or not a description is
// wanted, and a description already present is kept.
motionPhotoRef finishMotionPhoto(const Context& ctx, const motionCastEnv& env, motionPhotoRef p,
                                 const std::string& decodable, bool describe) {
  motionImageSizeResult size = motionImageSize(decodable);
  p.width = size.width;
  p.height = size.height;
  if (p.description.empty() && describe) {
    try {
      // The MIME type is built from the format found in the file's bytes, so a wrong file
      // extension does not mislead the model.
      p.description = cachedMotionDescription(ctx, env, decodable, "image/" + size.format);
    } catch (const std::exception&) {
      throw Error(fmt::format("describing it: {} (pass --no-describe to skip)", ErrorText(std::current_exception())),
                  std::current_exception());
    }
  }
  return p;
}

std::string motionPlaceableVariant(const json::Value& variants) {
  if (!variants.is_object()) return "";
  // Size outranks format: an xlarge webp is taken before a large jpeg. Entries that are absent, of
  // the wrong type or empty are passed over, so {"large":{"webp":{"path":"a/b.webp"}}} gives
  // "/api/images/variant/a/b.webp".
  for (const char* size : {"xlarge", "large", "medium"}) {
    auto s = variants.find(size);
    if (s == variants.end() || !s->is_object()) continue;
    for (const char* format : {"jpeg", "webp"}) {
      auto f = s->find(format);
      if (f == s->end() || !f->is_object()) continue;
      auto path = f->find("path");
      if (path == f->end() || !path->is_string()) continue;
      std::string v = path->get<std::string>();
      if (!v.empty()) return "/api/images/variant/" + v;
    }
  }
  return "";
}

std::string motionDescription(const std::string& text) {
  std::string joined;
  for (std::string_view w : base::Fields(text)) {
    if (!joined.empty()) joined += ' ';
    joined += w;
  }
  // Counted and cut in code points rather than bytes, so the cut cannot split a UTF-8 sequence.
  std::u32string runes = base::Runes(joined);
  if (runes.size() > 400) return base::FromRunes(std::u32string_view(runes).substr(0, 400));
  return joined;
}

// ---------------------------------------------------------------- cache

std::string cachedMotionMedia(const Context& ctx, client::Client& c, const std::string& cacheDir,
                              const std::string& mediaID, const std::string& platformPath) {
  std::string dir = motionrt::motionCacheSubdir(cacheDir, "media");
  std::string target = fp::Join(cacheDir, motionrt::motionMediaCacheName(mediaID, platformPath));
  if (motionrt::motionCacheEntryPresent(target)) return target;
  // The download goes to a temporary name and takes the entry's name only when complete, so an
  // interrupted transfer is not later mistaken for a cached file. Release follows the rename:
  // until that succeeds, the guard still owns the file.
  base::TempFile tmp(dir, ".download-*");
  c.DownloadURL(ctx, platformPath, [&](std::string_view chunk) { tmp.Write(chunk); });
  tmp.Close();
  base::Rename(tmp.path(), target);
  tmp.Release();
  return target;
}

std::string motionDecodablePhoto(const Context& ctx, const std::string& cacheDir, const std::string& path) {
  if (!heif::IsHEIF(path)) return path;
  std::string dir = motionrt::motionCacheSubdir(cacheDir, "heic");
  // Named by a hash of the file, not by its path: a renamed or moved photo reuses its conversion,
  // and an edited one gets a new entry.
  std::string target = fp::Join(dir, motionrt::motionFileHash(path) + ".jpg");
  if (motionrt::motionCacheEntryPresent(target)) return target;
  // The converter writes a JPEG under a fresh temporary name with the right
  // extension (it would write through whatever it found under a name known
  // in advance); only a finished conversion takes the cache entry's name.
  std::string partial = fp::Join(dir, base::RandomName(fp::Base(target) + ".partial-*.jpg"));
  // Removes the partial file on every way out. After a successful rename the name is gone, and the
  // failed unlink is ignored.
  struct Cleanup {
    std::string path;
    ~Cleanup() {
      ::unlink(path.c_str());
    }
  } cleanup{partial};
  try {
    heif::ToJPEGFile(ctx, path, partial, 92);
  } catch (const std::exception&) {
    throw Wrap(std::current_exception(), "converting HEIC");
  }
  // A converter that returns without an exception is not taken as proof of a file; the result is
  // checked before it can become a cache entry.
  if (!motionrt::motionCacheEntryPresent(partial)) throw Error("converting HEIC: the converter wrote no JPEG");
  base::Rename(partial, target);
  return target;
}

// The size as displayed, read from the header without decoding pixels. The bytes read first serve
// both to recognise the format and to find the orientation.
motionImageSizeResult motionImageSize(const std::string& path) {
  std::string head;
  {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) throw Errorf("open {}: {}", path, base::ErrnoText(errno));
    // The orientation walk reads at most 128 KiB of a JPEG.
    head.resize(131072);
    size_t got = 0;
    while (got < head.size()) {
      ssize_t n = ::read(fd, head.data() + got, head.size() - got);
      if (n < 0 && errno == EINTR) continue;
      // End of file and a read error both end the loop; what was read so far goes on to the format
      // check.
      if (n <= 0) break;
      got += static_cast<size_t>(n);
    }
    ::close(fd);
    // Cuts off the zero padding so that the checks below see only bytes from the file.
    head.resize(got);
  }
  imaging::Format f = imaging::Sniff(head);
  if (f == imaging::Format::Unknown) throw Error("not a photo the renderer can draw (JPEG, PNG, WebP, GIF or HEIC)");
  imaging::DecodeOptions opts;
  opts.headerOnly = true;
  imaging::Image img;
  try {
    img = imaging::DecodeFile(path, f, opts);
  } catch (const std::exception& e) {
    std::string msg = e.what();
    // A missing file keeps its own message; other decoding failures become the one message that
    // lists the accepted formats.
    if (msg.find("no such file") != std::string::npos) throw;
    throw Error("not a photo the renderer can draw (JPEG, PNG, WebP, GIF or HEIC)");
  }
  if (img.W <= 0 || img.H <= 0) throw Error("the photo has no size");
  motionImageSizeResult r{img.W, img.H, std::string(imaging::FormatName(f))};
  if (f == imaging::Format::JPEG) {
    int o = imaging::jpegOrientation(head);
    // EXIF orientations 5 to 8 include a quarter turn, so the stored sides change places: 4032 by
    // 3024 with orientation 6 is shown as 3024 by 4032.
    if (o >= 5 && o <= 8) std::swap(r.width, r.height);
  }
  return r;
}

std::string cachedMotionDescription(const Context& ctx, const motionCastEnv& env, const std::string& path,
                                    const std::string& mime) {
  // Keyed by content, so the same picture under another path is not described again.
  std::string hash = motionrt::motionFileHash(path);
  std::string dir = motionrt::motionCacheSubdir(env.cacheDir, "describe");
  std::string file = fp::Join(dir, hash + ".txt");
  // A description is a line of at most 400 code points; anything larger
  // (or not a plain file of ours) is no entry of this cache.
  if (auto text = motionrt::readMotionCacheEntry(file, 64 << 10)) {
    // Normalised again on reading, which also drops the newline added on writing. A blank entry
    // counts as a miss and the model is asked.
    std::string cached = motionDescription(*text);
    if (!cached.empty()) return cached;
  }
  std::string d = motionDescription(env.describe(ctx, path, mime));
  if (d.empty()) throw Error("the model returned no description");
  // The description is already in hand, so a failed write is ignored; the cost is another request
  // next time.
  try {
    // Renamed over whatever was there: never written through it.
    base::WriteFileAtomic(file, d + "\n", 0644);
  } catch (const std::exception&) {
  }
  return d;
}

}  // namespace vux::cmd
