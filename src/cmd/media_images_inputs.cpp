// What the image tools read and write: input formats by their first bytes,
// file-name patterns, argument expansion and directory walks, photo and
// video sources from paths, a folder or an album, output files written whole,
// and the worker loop of the batches.
#include <dirent.h>
#include <malloc.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <mutex>
#include <thread>

#include <re2/re2.h>

#include "base/errors.h"
#include "base/filepath.h"
#include "base/files.h"
#include "base/text.h"
#include "base/unicode.h"
#include "base/urlesc.h"
#include "client/client.h"
#include "cmd/cmd.h"
#include "cmd/media_images.h"
#include "heif/heif.h"
#include "imaging/imaging.h"
#include "net/net.h"
#include "output/output.h"

namespace vux::cmd {

namespace fp = base::filepath;

// ---- formats ------------------------------------------------------------------

std::string sniffInputFormat(const std::string& path) {
  // The format is decided by content alone: the first 32 bytes are read and the extension is never
  // looked at, so a PNG named photo.jpg yields "png". Unreadable, empty and unrecognised files
  // throw.
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) throw Wrap(std::make_exception_ptr(base::PathError("open", path, errno)), "open input");
  char buf[32];
  size_t have = 0;
  int readErr = 0;
  // One read may return fewer bytes than asked for, so the loop goes on until the buffer is full
  // or the file ends. Files shorter than 32 bytes are fine; have tells how much of buf is valid.
  while (have < sizeof buf) {
    ssize_t n = ::read(fd, buf + have, sizeof buf - have);
    if (n < 0) {
      if (errno == EINTR) continue;
      // The code is saved and the throw put off until the descriptor has been closed, because
      // close may change errno and a throw here would leak fd.
      readErr = errno;
      break;
    }
    if (n == 0) break;
    have += static_cast<size_t>(n);
  }
  ::close(fd);
  if (readErr != 0) throw Wrap(std::make_exception_ptr(base::PathError("read", path, readErr)), "read input header");
  if (have == 0) throw Error("read input header: EOF");
  const std::string_view head(buf, have);
  switch (imaging::Sniff(head)) {
    case imaging::Format::PNG:
      return "png";
    case imaging::Format::JPEG:
      return "jpeg";
    case imaging::Format::WebP:
      return "webp";
    default:
      break;
  }
  // HEIF is tested apart because the imaging library's format switch above has no case for it.
  // Callers get "heif" as a format name, but imageFormatOf maps that name to Unknown.
  if (heif::isHEIFHeader(head)) return "heif";
  throw Errorf("unsupported input format: file {} is not PNG, JPEG, WebP, or HEIF/HEIC", base::Quote(path));
}

// ---- patterns and paths ---------------------------------------------------------

std::vector<std::string> splitGlobs(const std::string& value) {
  // Splits at commas, trims each piece and drops empty ones: "*.heic, ,*.png" gives two patterns.
  // An empty value gives an empty list, which matchFilters reads as no restriction.
  std::vector<std::string> out;
  if (value.empty()) return out;
  size_t start = 0;
  // The test is <= so that the piece after the last comma is visited too. When no comma is left,
  // comma becomes value.size() and start ends one past it, which stops the loop.
  while (start <= value.size()) {
    size_t comma = value.find(',', start);
    if (comma == std::string::npos) comma = value.size();
    std::string piece(base::TrimSpace(std::string_view(value).substr(start, comma - start)));
    start = comma + 1;
    if (piece.empty()) continue;
    try {
      // The result is ignored; the match is made only so that a malformed pattern throws here,
      // with its text in the message. matchFilters later uses the variant that does not throw.
      fp::Match(piece, "");
    } catch (const std::exception&) {
      throw Wrapf(std::current_exception(), "invalid glob {}", base::Quote(piece));
    }
    out.push_back(std::move(piece));
  }
  return out;
}

// Exclusion wins over inclusion: with include "*.png" and exclude "draft*", draft1.png is refused.
// An empty include list accepts whatever was not excluded.
bool matchFilters(const std::string& name, const std::vector<std::string>& include,
                  const std::vector<std::string>& exclude) {
  for (const auto& p : exclude)
    if (fp::MatchNoThrow(p, name)) return false;
  if (include.empty()) return true;
  for (const auto& p : include)
    if (fp::MatchNoThrow(p, name)) return true;
  return false;
}

namespace {

// The names in a directory, sorted; "open X: reason" when it cannot be read.
std::vector<std::string> readDirNames(const std::string& dir) {
  DIR* d = ::opendir(dir.c_str());
  if (!d) throw base::PathError("open", dir, errno);
  std::vector<std::string> names;
  // readdir returns null both at the end and on failure, and only errno tells them apart. It has
  // to be zero before the loop for the test after it to mean anything.
  errno = 0;
  while (dirent* e = ::readdir(d)) {
    std::string n = e->d_name;
    if (n != "." && n != "..") names.push_back(std::move(n));
  }
  int err = errno;
  ::closedir(d);
  if (err != 0) throw base::PathError("readdirent", dir, err);
  // Directory order depends on the file system; sorting makes walks and batches list their files
  // in the same order on each run.
  std::sort(names.begin(), names.end());
  return names;
}

// Goes depth first and appends to the shared out list. The patterns are tried on file names only,
// so a directory is entered even if its own name matches an exclude pattern. An unreadable
// directory ends the whole walk with an exception.
void walkInto(const std::string& dir, const std::vector<std::string>& include,
              const std::vector<std::string>& exclude, std::vector<std::string>& out) {
  for (const std::string& name : readDirNames(dir)) {
    // Hidden names are passed over before anything else, so a dot directory is skipped together
    // with all it holds.
    if (name[0] == '.') continue;
    const std::string path = fp::Join(dir, name);
    // Lstat does not follow links. A symbolic link is therefore neither a directory nor a regular
    // file here and drops out, which also keeps a link to a parent directory from causing endless
    // recursion.
    base::FileInfo info = base::Lstat(path);
    if (info.is_dir()) {
      walkInto(path, include, exclude, out);
    } else if (info.is_regular() && matchFilters(name, include, exclude)) {
      out.push_back(path);
    }
  }
}

}  // namespace

std::vector<std::string> walkDir(const std::string& root, const std::vector<std::string>& include,
                                 const std::vector<std::string>& exclude) {
  std::vector<std::string> out;
  try {
    base::FileInfo info = base::Lstat(root);
    // A root that is itself a symbolic link gives an empty list, in line with how links inside the
    // tree are treated.
    if (info.is_symlink()) return out;
    if (!info.is_dir()) {
      // A root that is a single file goes through the same filters as a walked one, tried on its
      // last path element.
      if (info.is_regular() && matchFilters(fp::Base(root), include, exclude)) out.push_back(fp::Clean(root));
      return out;
    }
    walkInto(fp::Clean(root), include, exclude, out);
  } catch (const std::exception&) {
    throw Wrapf(std::current_exception(), "walk {}", base::Quote(root));
  }
  return out;
}

// Turns arguments into files in the order given. Duplicates are not removed: "a.png *.png" lists
// a.png twice, and in a batch the second one then ends as an output collision.
std::vector<std::string> expandPaths(const std::vector<std::string>& args, bool recursive,
                                     const std::vector<std::string>& include,
                                     const std::vector<std::string>& exclude) {
  std::vector<std::string> out;
  for (const std::string& arg : args) {
    struct stat st;
    // The argument is tried as an existing path before it is read as a pattern, so a file really
    // named "photo[1].png" is found as such.
    if (::stat(arg.c_str(), &st) == 0) {
      if (S_ISDIR(st.st_mode)) {
        if (!recursive) throw Errorf("{} is a directory — pass -r/--recursive to walk it", base::Quote(arg));
        auto files = walkDir(arg, include, exclude);
        out.insert(out.end(), files.begin(), files.end());
      } else {
        // A path named outright skips the filters, since the user asked for exactly this file.
        out.push_back(arg);
      }
      continue;
    }
    std::vector<std::string> matches;
    try {
      matches = fp::Glob(arg);
    } catch (const std::exception&) {
      throw Wrapf(std::current_exception(), "glob {}", base::Quote(arg));
    }
    for (const std::string& m : matches) {
      const std::string name = fp::Base(m);
      // Glob matches follow the rules of the walk: hidden names are left out, and the filters
      // below apply.
      if (name.empty() || name[0] == '.') continue;
      if (::stat(m.c_str(), &st) != 0) continue;
      if (S_ISDIR(st.st_mode)) {
        // Without -r a directory that a pattern happens to match is passed over quietly, while one
        // named outright is an error. "*" can thus be used in a folder with subfolders.
        if (recursive) {
          auto files = walkDir(m, include, exclude);
          out.insert(out.end(), files.begin(), files.end());
        }
        continue;
      }
      if (matchFilters(name, include, exclude)) out.push_back(m);
    }
  }
  return out;
}

// ---- photo and video sources ------------------------------------------------------

std::tuple<CollageSource, bool, bool> ClassifyCollageSource(const std::string& path) {
  // Judged by the extension alone, in any letter case, without opening the file. The tuple holds
  // the source with its video flag, then whether it can be used, then whether it is HEIF. HEIF is
  // reported apart so that the caller can explain the skip.
  const std::string ext = base::ToLower(fp::Ext(path));
  if (ext == ".jpg" || ext == ".jpeg" || ext == ".png" || ext == ".webp") return {{path, false}, true, false};
  if (ext == ".mp4" || ext == ".mov" || ext == ".m4v") return {{path, true}, true, false};
  if (ext == ".heic" || ext == ".heif") return {{path, false}, false, true};
  return {{path, false}, false, false};
}

namespace {

struct albumItem {
  std::string id;
  std::string fileName;
};

// Returns the first key that holds a non-empty string, so {"fileName": "", "file_name": "a.jpg"}
// gives "a.jpg". Missing keys and values of another type, such as a numeric id, count as absent.
std::string textOf(const json::Value& item, std::initializer_list<const char*> keys) {
  for (const char* k : keys) {
    auto it = item.find(k);
    if (it != item.end() && it->is_string() && !it->get<std::string>().empty()) return it->get<std::string>();
  }
  return "";
}

// Every item of an album, page after page while the platform says more
// follow (at most 1000 pages).
std::vector<albumItem> listAlbumItems(const Context& ctx, client::Client& cl, const std::string& albumID) {
  std::vector<albumItem> items;
  for (int page = 1;; page++) {
    if (page > 1000) throw Errorf("aborted after {} pages — backend never returned hasMore=false", 1000);
    base::url::Values q;
    q.Set("albumId", albumID);
    q.Set("page", std::to_string(page));
    json::Value reply;
    try {
      cl.DoQuery(ctx, "/api/images/", &q, &reply);
    } catch (const std::exception&) {
      throw Wrapf(std::current_exception(), "page {}", page);
    }
    const json::Value* list = nullptr;
    bool more = false;
    // Three reply shapes are accepted: an object with "images", an object with "data", or a bare
    // array. A bare array carries no paging flag, so it is taken as the only page.
    if (reply.is_object()) {
      if (reply.contains("images") && reply["images"].is_array()) {
        list = &reply["images"];
      } else if (reply.contains("data") && reply["data"].is_array()) {
        list = &reply["data"];
      }
      if (reply.contains("pagination") && reply["pagination"].is_object()) {
        const json::Value& p = reply["pagination"];
        more = p.contains("hasMore") && p["hasMore"].is_boolean() && p["hasMore"].get<bool>();
      } else {
        more = reply.contains("hasMore") && reply["hasMore"].is_boolean() && reply["hasMore"].get<bool>();
      }
    } else if (reply.is_array()) {
      list = &reply;
    } else {
      throw Errorf("page {}: unexpected response type", page);
    }
    size_t got = 0;
    if (list) {
      for (const json::Value& it : *list) {
        if (!it.is_object()) continue;
        items.push_back({textOf(it, {"id"}), textOf(it, {"fileName", "file_name"})});
        got++;
      }
    }
    // A page that adds no items ends the listing even if hasMore is true, so a reply that keeps
    // promising more does not lead to a thousand requests.
    if (!more || got == 0) break;
  }
  return items;
}

// A file name from the platform as one harmless path element inside the
// download folder: its last element, never ".", "..", empty, or holding a
// control character; else "<id>.bin" with the id reduced to [A-Za-z0-9_-].
std::string downloadName(const albumItem& item) {
  std::string id;
  for (char c : item.id)
    if (std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == '-') id += c;
  if (id.empty()) id = "item";
  // Trailing slashes go first so that the last element is not empty: "a/b/" becomes "b", and
  // "../../x.jpg" becomes "x.jpg". A name such as "a/.." is left as ".." and falls back to the id.
  std::string name = item.fileName;
  while (!name.empty() && name.back() == '/') name.pop_back();
  if (auto slash = name.rfind('/'); slash != std::string::npos) name = name.substr(slash + 1);
  bool bad = name.empty() || name == "." || name == ".." || name == "\\";
  for (unsigned char c : name)
    if (c < 0x20 || c == 0x7f) bad = true;
  return bad ? id + ".bin" : name;
}

// Downloads the items with 8 workers into dir; the paths of the items that
// arrived whole. Progress: "[n/total] name ok" or "[n/total] id ERROR: ...".
// Each download is streamed into a temporary file and renamed when complete.
std::vector<std::string> downloadAlbumItems(const Context& ctx, client::Client& cl, const std::string& dir,
                                            const std::vector<albumItem>& items) {
  // Paths are all assigned up front on one thread. The workers then only read them, and no two
  // items write to the same file.
  std::vector<std::string> paths;
  std::map<std::string, bool> taken;
  for (const albumItem& it : items) {
    const std::string name = downloadName(it);
    std::string path = fp::Join(dir, name);
    // Later items with a used name get part of their id added. With "beach.jpg" taken, an item
    // with id a1b2c3d4e5 becomes "beach_a1b2c3d4.jpg"; if that is taken as well, the loop below
    // tries "beach_a1b2c3d4-2.jpg".
    if (taken.count(path)) {
      const std::string ext = fp::Ext(name);
      const std::string stem = name.substr(0, name.size() - ext.size());
      // The empty file name forces downloadName into its fallback, "<id>.bin", which gives the id
      // reduced to plain characters. The size() - 4 in the next lines cuts ".bin" off again.
      const std::string id8 = downloadName({it.id.substr(0, 8), ""});
      path = fp::Join(dir, stem + "_" + id8.substr(0, id8.size() - 4) + ext);
      for (int n = 2; taken.count(path); n++) {
        path = fp::Join(dir, stem + "_" + id8.substr(0, id8.size() - 4) + "-" + std::to_string(n) + ext);
      }
    }
    taken[path] = true;
    paths.push_back(path);
  }
  // One char per item, since each worker writes its own element without a lock. The packed
  // elements of vector<bool> share storage, so concurrent writes to them would be a data race.
  std::vector<char> ok(items.size(), 0);
  std::atomic<int> done{0};
  const int total = static_cast<int>(items.size());
  runIndexed(total, 8, [&](int i) {
    const auto ui = static_cast<size_t>(i);
    std::string err;
    try {
      // Tested at the start of each item, so that after a cancellation the remaining items fail at
      // once without a request. The exception is caught below like any other and the item is
      // reported as an error.
      ctx.ThrowIfDone();
      auto stream = cl.StreamGet(ctx, "/api/images/download/" + base::url::PathEscape(items[ui].id));
      const int status = stream->response().status;
      // An error status comes with a message and not a picture; at most 1 MiB of the body is read
      // to build the exception.
      if (status >= 400) {
        std::string body = stream->ReadAll(1 << 20);
        stream->Close();
        throw client::parseAPIError(status, body);
      }
      // The temporary file lies in the target folder itself, which keeps the rename within one
      // file system.
      base::TempFile part(dir, ".dl-*");
      char buf[1 << 16];
      while (size_t n = stream->Read(buf, sizeof buf)) part.Write(std::string_view(buf, n));
      stream->Close();
      part.Close();
      base::Rename(part.path(), paths[ui]);
      part.Release();
      // Set as the last step, so a failure anywhere before it leaves the item out of the returned
      // list. One failed download does not stop the others.
      ok[ui] = 1;
    } catch (const std::exception& e) {
      err = e.what();
    }
    const int n = ++done;
    if (err.empty()) {
      progressLine(fmt::format("[{}/{}] {} ok", n, total, fp::Base(paths[ui])));
    } else {
      progressLine(fmt::format("[{}/{}] {} ERROR: {}", n, total, items[ui].id, err));
    }
  });
  std::vector<std::string> out;
  for (size_t i = 0; i < items.size(); i++)
    if (ok[i]) out.push_back(paths[i]);
  return out;
}

}  // namespace

// Accepts an id, a name or "all". A blank value gives an empty string, and a UUID is returned as
// it is without asking the platform. "all" is tested before the names, so an album that is called
// "All" can be reached only by its id.
std::string resolveAlbumID(const Context& ctx, client::Client& cl, const std::string& value) {
  const std::string v(base::TrimSpace(value));
  if (v.empty()) return "";
  if (base::EqualFold(v, "all")) return "all";
  if (RE2::FullMatch(v, uuidPattern())) return v;
  json::Value albums;
  try {
    cl.Do(ctx, "GET", "/api/albums/", &albums);
  } catch (const std::exception&) {
    throw Wrapf(std::current_exception(), "list albums to resolve --album={}", base::Quote(v));
  }
  if (albums.is_array()) {
    for (const json::Value& a : albums) {
      if (!a.is_object()) continue;
      // Names are compared trimmed and without regard to case, and the first match in the
      // platform's order wins.
      if (base::EqualFold(base::TrimSpace(textOf(a, {"name"})), v)) return textOf(a, {"id"});
    }
  }
  throw Errorf(
      "no album named {} (case-insensitive). Run 'vux albums list' to see your albums, or pass --new-album {} to "
      "create one on upload",
      base::Quote(v), base::Quote(v));
}

// Exactly one origin is used: explicit paths come before the folder, and the folder before the
// album. Explicit paths keep their order, which the caller may care about; the other two are
// sorted.
collectedSources collectCollageSources(const Context& ctx, const std::vector<std::string>& paths,
                                       const std::string& folder, const std::string& album) {
  collectedSources out;
  // The temporary directory must outlive this function, because the sources returned may point
  // into it. The cleanup closure shares ownership, so the directory stays until cleanup is called
  // or its last copy is gone. For paths and folders the optional stays empty and cleanup does
  // nothing.
  auto tmp = std::make_shared<std::optional<base::TempDir>>();
  out.cleanup = [tmp] { tmp->reset(); };
  std::vector<std::string> list;
  if (!paths.empty()) {
    list = paths;
  } else if (!folder.empty()) {
    try {
      for (const std::string& name : readDirNames(folder)) {
        const std::string p = fp::Join(folder, name);
        // Only the folder's direct entries are taken; subdirectories are dropped and not walked.
        if (!base::Lstat(p).is_dir()) list.push_back(p);
      }
    } catch (const std::exception&) {
      throw Wrap(std::current_exception(), "--folder");
    }
    std::sort(list.begin(), list.end());
  } else if (!album.empty()) {
    std::shared_ptr<client::Client> cl = resolveClient(true);
    const std::string id = resolveAlbumID(ctx, *cl, album);
    std::vector<albumItem> items;
    try {
      items = listAlbumItems(ctx, *cl, id);
    } catch (const std::exception&) {
      throw Wrap(std::current_exception(), "list album media");
    }
    if (items.empty()) throw Errorf("album {} has no media", base::Quote(album));
    try {
      tmp->emplace(base::TempDirPath(), "vux-collage-src-*");
    } catch (const std::exception&) {
      throw Wrap(std::current_exception(), "create temp dir");
    }
    output::Progressf("[vux] downloading {} album items...", items.size());
    list = downloadAlbumItems(ctx, *cl, (*tmp)->path(), items);
    std::sort(list.begin(), list.end());
  }
  for (const std::string& p : list) {
    auto [src, usable, isHEIF] = ClassifyCollageSource(p);
    if (isHEIF) {
      output::Progressf("[vux] skipping {} — HEIF/HEIC is not supported; convert it first with `vux media convert`",
                        base::Quote(p));
      continue;
    }
    // Other file types are passed over without a message, so a folder may hold notes or sidecar
    // files among its photos. The same goes for an explicit path with an unknown extension.
    if (!usable) continue;
    try {
      base::Stat(p);
    } catch (const std::exception&) {
      // The caller never receives out when this throws, so the downloaded files are removed here
      // first.
      out.cleanup();
      throw Wrapf(std::current_exception(), "source {}", base::Quote(p));
    }
    out.sources.push_back(src);
  }
  return out;
}

// ---- outputs ------------------------------------------------------------------------

namespace {
mode_t processUmask() {
  // The mask can only be read by setting it, which leaves the whole process with mask 0 for a
  // moment. Doing this once in a static initialiser keeps it to a single moment, and other threads
  // that call this function wait until the old mask is back.
  static const mode_t mask = [] {
    mode_t m = ::umask(0);
    ::umask(m);
    return m;
  }();
  return mask;
}
}  // namespace

// Takes the names that sniffInputFormat returns, exactly as spelled: "jpeg" is known, while "jpg"
// and "heif" give Unknown.
imaging::Format imageFormatOf(const std::string& name) {
  if (name == "png") return imaging::Format::PNG;
  if (name == "jpeg") return imaging::Format::JPEG;
  if (name == "webp") return imaging::Format::WebP;
  return imaging::Format::Unknown;
}

imaging::Image decodeInputImage(const std::string& path, const std::string& format) {
  try {
    // The path error is caught ahead of the general one, so a file that cannot be opened reads as
    // "open input" and a damaged picture as "decode input".
    return imaging::DecodeFile(path, imageFormatOf(format));
  } catch (const base::PathError&) {
    throw Wrap(std::current_exception(), "open input");
  } catch (const std::exception&) {
    throw Wrap(std::current_exception(), "decode input");
  }
}

// Tests the dimensions without needing any pixels. The error is wrapped as in encodeImageAs, so a
// size the format cannot hold reads the same whether it is found here or while encoding.
void checkEncodable(const std::string& format, int64_t w, int64_t h) {
  try {
    imaging::CheckSize(imageFormatOf(format), w, h);
  } catch (const std::exception&) {
    throw Wrapf(std::current_exception(), "encode {}", format);
  }
}

namespace {
// The threads one picture's scaling and PNG compression may use: every core
// (at most 8) for a single file; in a batch, the cores shared among the
// workers.
thread_local int pictureThreads = 0;
}  // namespace

int imageThreads() {
  if (pictureThreads > 0) return pictureThreads;
  // hardware_concurrency may return 0 when the count is unknown; the clamp turns that into 1.
  return static_cast<int>(std::clamp(std::thread::hardware_concurrency(), 1u, 8u));
}

std::string encodeImageAs(const imaging::Image& img, const std::string& format, int quality) {
  try {
    // PNG has its own call because it can use several threads. It takes no quality, so the quality
    // argument has no effect for this format.
    if (format == "png") return imaging::EncodePNG(img, imageThreads());
    return imaging::Encode(img, imageFormatOf(format), quality);
  } catch (const std::exception&) {
    throw Wrapf(std::current_exception(), "encode {}", format);
  }
}

void writeImageOutput(const std::string& path, const std::string& bytes) {
  // The result is dropped on purpose. The call makes each writer wait for the first reading of the
  // mask, so none of them creates a file while the mask is briefly 0.
  processUmask();
  try {
    struct stat lst;
    if (::lstat(path.c_str(), &lst) == 0) {
      struct stat st;
      // A link, a device or a pipe is written through, as a truncating
      // write would; a regular file is replaced whole, keeping its mode.
      if (S_ISLNK(lst.st_mode) || !S_ISREG(lst.st_mode) || ::stat(path.c_str(), &st) != 0) {
        base::WriteFile(path, bytes, 0666);
        return;
      }
      // Without the explicit mode the replacement would lose the permissions of the old file: one
      // with 0600 stays 0600.
      base::WriteFileAtomic(path, bytes, st.st_mode & 07777);
      return;
    }
    // For a new file the mode is worked out by hand: with a umask of 022, 0666 becomes 0644.
    base::WriteFileAtomic(path, bytes, 0666 & ~processUmask());
  } catch (const std::exception&) {
    throw Wrap(std::current_exception(), "create output");
  }
}

// Gives, for each output, the index of the first input it would overwrite, or -1. With inputs
// a.png and b.png, the outputs ./b.png and c.png give 1 and -1. Empty outputs stay at -1.
std::vector<int> outputsOverInputs(const std::vector<std::string>& inputs, const std::vector<std::string>& outputs) {
  struct id {
    std::string abs;
    bool exists = false;
    dev_t dev = 0;
    ino_t ino = 0;
  };
  auto identify = [](const std::string& p) {
    id r;
    // If no absolute path can be formed, the cleaned path is used, so the comparison still works
    // on text.
    try {
      r.abs = fp::Abs(p);
    } catch (const std::exception&) {
      r.abs = fp::Clean(p);
    }
    struct stat st;
    if (::stat(p.c_str(), &st) == 0) {
      r.exists = true;
      r.dev = st.st_dev;
      r.ino = st.st_ino;
    }
    return r;
  };
  std::vector<id> in;
  for (const auto& p : inputs) in.push_back(identify(p));
  std::vector<int> hit(outputs.size(), -1);
  for (size_t o = 0; o < outputs.size(); o++) {
    if (outputs[o].empty()) continue;
    const id out = identify(outputs[o]);
    for (size_t i = 0; i < in.size(); i++) {
      // Equal absolute paths catch inputs that do not exist. Device and inode numbers catch one
      // file under two names, such as a hard link or a symbolic link, and are compared only if
      // both files exist, since they are zero otherwise.
      const bool same = out.abs == in[i].abs ||
                        (out.exists && in[i].exists && out.dev == in[i].dev && out.ino == in[i].ino);
      if (same) {
        hit[o] = static_cast<int>(i);
        break;
      }
    }
  }
  return hit;
}

// ---- batches --------------------------------------------------------------------------

void runIndexed(int n, int workers, const std::function<void(int)>& fn) {
  if (n <= 0) return;
  // More workers than jobs would only wait for nothing.
  const int w = std::clamp(workers, 1, n);
  // The shared counter hands out each index once, so a slow job does not hold up the rest. With
  // more than one worker the order of the jobs is not fixed, and fn must not let an exception
  // escape, because that would end the process.
  std::atomic<int> next{0};
  auto loop = [&] {
    for (int i = next++; i < n; i = next++) fn(i);
  };
  // A single worker runs on the calling thread, in index order and without starting a thread.
  if (w == 1) {
    loop();
    return;
  }
  std::vector<std::thread> pool;
  pool.reserve(static_cast<size_t>(w));
  for (int i = 0; i < w; i++) pool.emplace_back(loop);
  // All jobs are finished when this returns, so callers may use references to their own locals in
  // fn and read the results afterwards without a lock.
  for (auto& t : pool) t.join();
}

namespace {

json::Value collisionRecord(const std::string& input, const std::string& message) {
  json::Value r = json::Value::object();
  r["input"] = input;
  r["status"] = "error";
  r["error"] = message;
  return r;
}

json::Value failureRecord(const std::string& input, const std::string& output, const std::string& message) {
  json::Value r = collisionRecord(input, message);
  r["output"] = output;
  return r;
}

// The planned outputs of a batch, each claimed by the first input that names
// it; a later claimant, and an output that is one of the inputs, get a
// collision record instead of a job.
std::vector<std::optional<json::Value>> claimOutputs(const std::vector<std::string>& inputs,
                                                     const std::vector<std::string>& outputs) {
  // An empty slot means the job may run; a filled one is the final record for that input.
  std::vector<std::optional<json::Value>> early(inputs.size());
  std::map<std::string, size_t> claimed;
  for (size_t i = 0; i < inputs.size(); i++) {
    // emplace leaves an existing entry alone, so it keeps pointing to the first claimant. With
    // x/a.png and y/a.png both going to out/a.jpg, the first is converted and the second gets the
    // record that names x/a.png.
    auto [it, fresh] = claimed.emplace(outputs[i], i);
    if (!fresh) {
      early[i] = collisionRecord(inputs[i], fmt::format("output collision: {} would overwrite output of {}",
                                                        base::Quote(outputs[i]), base::Quote(inputs[it->second])));
    }
  }
  // Each output is compared with all inputs, not only its own, because an output that replaces a
  // later input would destroy it before its turn.
  const std::vector<int> over = outputsOverInputs(inputs, outputs);
  for (size_t i = 0; i < inputs.size(); i++) {
    if (early[i] || over[i] < 0) continue;
    early[i] = collisionRecord(inputs[i], fmt::format("output collision: {} would overwrite input {}",
                                                      base::Quote(outputs[i]),
                                                      base::Quote(inputs[static_cast<size_t>(over[i])])));
  }
  return early;
}

}  // namespace

// inputs and outputs run in parallel and must have the same length. The result has one record per
// input in input order, whatever order the jobs finish in. An exception from job becomes an error
// record and the batch goes on.
json::Value runImageBatch(const std::vector<std::string>& inputs, const std::vector<std::string>& outputs,
                          int workers, const char* verb, const std::function<json::Value(size_t)>& job) {
#ifdef __GLIBC__
  // Every photo of a batch takes buffers of tens of megabytes: kept in the
  // workers' arenas, they serve the next photo without mapping (and
  // faulting in) fresh pages each time, which costs a fifth of the CPU time
  // of a batch. Set before the workers start; the process ends with the
  // command.
  ::mallopt(M_MMAP_THRESHOLD, 512 << 20);
  ::mallopt(M_TRIM_THRESHOLD, 1 << 30);
#endif
  std::vector<std::optional<json::Value>> slots = claimOutputs(inputs, outputs);
  std::vector<int> todo;
  for (size_t i = 0; i < inputs.size(); i++)
    if (!slots[i]) todo.push_back(static_cast<int>(i));
  std::atomic<int> done{0};
  const size_t total = inputs.size();
  // The number of workers that will really run, limited in the same way as in runIndexed. The
  // inner max keeps the clamp valid when collisions leave nothing to do.
  const int running = std::clamp(workers, 1, std::max(1, static_cast<int>(todo.size())));
  // Keeps workers times picture threads near the core count: 8 cores and 4 workers give 2 threads
  // each, while 12 workers on 8 cores give 0, raised to 1.
  const int share = std::max(1, static_cast<int>(std::thread::hardware_concurrency()) / running);
  runIndexed(static_cast<int>(todo.size()), workers, [&](int k) {
    // The variable is thread-local, so it has to be set inside the job, on the thread that will
    // encode; setting it before runIndexed would not reach the pool threads.
    pictureThreads = share;
    const auto i = static_cast<size_t>(todo[static_cast<size_t>(k)]);
    json::Value rec;
    std::string err;
    try {
      rec = job(i);
      // Added after job returns, so the record must be a JSON object that can take a key.
      rec["status"] = "ok";
    } catch (const std::exception& e) {
      err = e.what();
      rec = failureRecord(inputs[i], outputs[i], err);
    }
    const int n = ++done;
    if (err.empty()) {
      progressLine(fmt::format("[{}/{}] {} {} -> {}", n, total, verb, inputs[i], outputs[i]));
    } else {
      progressLine(fmt::format("[{}/{}] failed {}: {}", n, total, inputs[i], err));
    }
    // Each job owns a different slot, so no lock is needed here.
    slots[i] = std::move(rec);
  });
  json::Value list = json::Value::array();
  // Every slot holds a value by now: collisions were filled in by claimOutputs and the others by
  // their jobs, which makes the unchecked dereference valid.
  for (auto& s : slots) list.push_back(std::move(*s));
  return list;
}

void progressLine(const std::string& line) {
  // One mutex for the whole process, so lines from parallel workers do not run into each other.
  // Album downloads and image batches both report through here.
  static std::mutex mu;
  std::lock_guard<std::mutex> lock(mu);
  output::WriteProgressLine(line);
}

}  // namespace vux::cmd
