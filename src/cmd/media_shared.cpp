// Shared functions of the media and album commands: album references by id
// or name, upload arguments expanded into files, and the browser opener.
#include <dirent.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <set>

#include <fmt/format.h>

#include "base/filepath.h"
#include "base/files.h"
#include "base/process.h"
#include "base/signals.h"
#include "base/text.h"
#include "base/unicode.h"
#include "cmd/cmd.h"
#include "cmd/media.h"
#include "vuro/script.h"

extern char** environ;

namespace vux::cmd {

namespace fp = base::filepath;

// ---------------------------------------------------------------- albums

std::string resolveAlbumID(client::Client& c, const std::string& value) {
  std::string v(base::TrimSpace(value));
  if (v.empty()) return "";
  if (base::EqualFold(v, "all")) return "all";
  if (RE2::FullMatch(v, uuidPattern())) return v;
  client::Albums albums;
  try {
    albums = c.ListAlbums(base::RootContext());
  } catch (...) {
    throw Wrapf(std::current_exception(), "list albums to resolve --album={}", base::Quote(v));
  }
  for (const client::Album& a : albums) {
    if (base::EqualFold(base::TrimSpace(a.Name), v)) return a.ID;
  }
  throw Errorf(
      "no album named {} (case-insensitive). Run 'vux albums list' to see your albums, or pass --new-album {} to "
      "create one on upload",
      base::Quote(v), base::Quote(v));
}

std::string resolveOrCreateAlbum(client::Client& c, const std::string& name) {
  std::string n(base::TrimSpace(name));
  if (n.empty()) throw Error("album name cannot be empty");
  try {
    return resolveAlbumID(c, n);
  } catch (const std::exception& e) {
    if (std::string_view(e.what()).find("no album named") == std::string_view::npos) throw;
  }
  try {
    return c.CreateAlbum(base::RootContext(), client::CreateAlbumInput{n, "", ""}).ID;
  } catch (...) {
    throw Wrapf(std::current_exception(), "create album {}", base::Quote(n));
  }
}

Error needsAlbumError(client::Client& c) {
  client::Albums albums;
  try {
    albums = c.ListAlbums(base::RootContext());
  } catch (const std::exception&) {
    albums.clear();
  }
  if (albums.empty()) {
    return Error(
        "uploads require --album <id|name> or --new-album <name>. Run 'vux albums create --name \"...\"' to make "
        "one");
  }
  std::string msg = "uploads require --album <id|name> or --new-album <name>.\nYour albums:\n";
  const size_t shown = std::min<size_t>(albums.size(), 10);
  for (size_t i = 0; i < shown; i++) msg += fmt::format("  {}  {}\n", albums[i].ID, albums[i].Name);
  if (albums.size() > shown) {
    msg += fmt::format("  ... {} more (run 'vux albums list' to see all)\n", albums.size() - shown);
  }
  return Error(msg);
}

// ---------------------------------------------------------------- patterns and paths

std::vector<std::string> splitGlobs(const std::string& value) {
  std::vector<std::string> out;
  if (value.empty()) return out;
  size_t start = 0;
  for (;;) {
    size_t comma = value.find(',', start);
    std::string_view piece = std::string_view(value).substr(start, comma == std::string::npos ? std::string::npos
                                                                                               : comma - start);
    std::string p(base::TrimSpace(piece));
    if (!p.empty()) {
      try {
        fp::Match(p, "");
      } catch (...) {
        throw Wrapf(std::current_exception(), "invalid glob {}", base::Quote(p));
      }
      out.push_back(std::move(p));
    }
    if (comma == std::string::npos) break;
    start = comma + 1;
  }
  return out;
}

bool matchFilters(const std::string& name, const std::vector<std::string>& include,
                  const std::vector<std::string>& exclude) {
  for (const auto& p : exclude) {
    if (fp::MatchNoThrow(p, name)) return false;
  }
  if (include.empty()) return true;
  return std::any_of(include.begin(), include.end(), [&](const std::string& p) { return fp::MatchNoThrow(p, name); });
}

std::vector<std::string> listDirNames(const std::string& dir) {
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) throw base::PathError("open", dir, errno);
  std::vector<std::string> names;
  errno = 0;
  while (struct dirent* e = ::readdir(d)) {
    std::string_view n = e->d_name;
    if (n != "." && n != "..") names.emplace_back(n);
    errno = 0;
  }
  int err = errno;
  ::closedir(d);
  if (err != 0) throw base::PathError("readdirent", dir, err);
  std::sort(names.begin(), names.end());
  return names;
}

namespace {

void walkInto(const std::string& dir, const std::vector<std::string>& include, const std::vector<std::string>& exclude,
              std::vector<std::string>& out) {
  for (const std::string& name : listDirNames(dir)) {
    if (name[0] == '.') continue;
    std::string path = fp::Join(dir, name);
    base::FileInfo fi = base::Lstat(path);
    if (fi.is_dir()) {
      walkInto(path, include, exclude, out);
    } else if (fi.is_regular() && matchFilters(name, include, exclude)) {
      out.push_back(path);
    }
  }
}

}  // namespace

std::vector<std::string> walkDir(const std::string& root, const std::vector<std::string>& include,
                                 const std::vector<std::string>& exclude) {
  std::vector<std::string> out;
  try {
    base::FileInfo fi = base::Lstat(root);
    if (!fi.is_dir()) {
      // A symbolic link, even to a directory, is not followed.
      if (fi.is_regular() && matchFilters(fp::Base(root), include, exclude)) out.push_back(fp::Clean(root));
      return out;
    }
    walkInto(root, include, exclude, out);
  } catch (...) {
    throw Wrapf(std::current_exception(), "walk {}", base::Quote(root));
  }
  return out;
}

std::vector<std::string> expandPaths(const std::vector<std::string>& args, bool recursive,
                                     const std::vector<std::string>& include, const std::vector<std::string>& exclude) {
  std::vector<std::string> out;
  auto append = [&](std::vector<std::string> more) { out.insert(out.end(), more.begin(), more.end()); };
  for (const std::string& arg : args) {
    std::optional<base::FileInfo> fi;
    try {
      fi = base::Stat(arg);
    } catch (const std::exception&) {
      fi.reset();
    }
    if (fi) {
      if (fi->is_dir()) {
        if (!recursive) throw Errorf("{} is a directory — pass -r/--recursive to walk it", base::Quote(arg));
        append(walkDir(arg, include, exclude));
      } else {
        out.push_back(arg);
      }
      continue;
    }
    std::vector<std::string> matches;
    try {
      matches = fp::Glob(arg);
    } catch (...) {
      throw Wrapf(std::current_exception(), "glob {}", base::Quote(arg));
    }
    for (const std::string& m : matches) {
      std::string name = fp::Base(m);
      if (!name.empty() && name[0] == '.') continue;
      std::optional<base::FileInfo> mi;
      try {
        mi = base::Stat(m);
      } catch (const std::exception&) {
        continue;
      }
      if (mi->is_dir()) {
        if (recursive) append(walkDir(m, include, exclude));
        continue;
      }
      if (matchFilters(name, include, exclude)) out.push_back(m);
    }
  }
  return out;
}

// ---------------------------------------------------------------- outputs

void refuseExistingOutput(const std::string& output, bool yes) {
  if (!output.empty() && !yes && base::Exists(output)) {
    throw Errorf("--output {} already exists — pass --yes to overwrite", base::Quote(output));
  }
}

void refuseOverwritingInputs(const std::string& output, const std::vector<std::string>& inputs) {
  std::optional<base::FileInfo> out;
  try {
    out = base::StatIfExists(output);
  } catch (const std::exception&) {
    return;
  }
  if (!out) return;
  for (const std::string& input : inputs) {
    std::optional<base::FileInfo> in;
    try {
      in = base::StatIfExists(input);
    } catch (const std::exception&) {
      continue;
    }
    if (in && in->SameFile(*out)) {
      throw Errorf("refusing to render over an input: the output {} is the same file as the input {}",
                   base::Quote(output), base::Quote(input));
    }
  }
}

void refuseUnfitVideoOutput(const std::string& output) {
  static const std::set<std::string> audio = {".wav", ".wave", ".mp3", ".m4a", ".aac", ".flac", ".ogg", ".oga",
                                              ".opus", ".wma", ".aif", ".aiff", ".ac3", ".amr", ".mka", ".mp2"};
  static const std::set<std::string> image = {".gif", ".png", ".jpg", ".jpeg", ".webp", ".bmp", ".tif",
                                              ".tiff", ".heic", ".heif", ".avif"};
  const std::string ext = base::ToLower(fp::Ext(output));
  if (audio.count(ext) || image.count(ext)) {
    throw Errorf("--output {}: {} names {} format, but this writes a video (name it .mp4)", base::Quote(output),
                 base::Quote(fp::Ext(output)), audio.count(ext) ? "an audio" : "an image");
  }
  const std::string dir = fp::Dir(output);
  std::optional<base::FileInfo> info;
  try {
    info = base::StatIfExists(dir);
  } catch (const std::exception&) {
    throw Wrapf(std::current_exception(), "--output {}", base::Quote(output));
  }
  if (!info) throw Errorf("--output {}: the folder {} does not exist", base::Quote(output), base::Quote(dir));
  if (!info->is_dir()) throw Errorf("--output {}: {} is not a folder", base::Quote(output), base::Quote(dir));
}

void refuseUnscriptablePath(const std::string& path, std::string_view role) {
  const std::string c = vuro::unquotableChar(path);
  if (c.empty()) return;
  throw Errorf("{} {}: a path holding {} cannot be written into an edit script", role, base::Quote(path), c);
}

// ---------------------------------------------------------------- browser

void openBrowser(const std::string& url) {
  // The lookup gives the usual "executable file not found in $PATH" text.
  std::string prog = base::LookPath("xdg-open");
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t none;
  sigemptyset(&none);
  sigset_t defaults = base::HandledSignals();
  sigaddset(&defaults, SIGPIPE);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &defaults);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  std::vector<char*> argv{prog.data(), const_cast<char*>(url.c_str()), nullptr};
  pid_t pid = 0;
  int rc = posix_spawn(&pid, prog.c_str(), &fa, &attr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  posix_spawnattr_destroy(&attr);
  if (rc != 0) throw Errorf("fork/exec {}: {}", prog, base::ErrnoText(rc));
}

}  // namespace vux::cmd
