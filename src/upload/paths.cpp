// Files named by upload arguments: comma-separated include and exclude
// patterns, directories walked in lexical order, patterns expanded.

#include <algorithm>
#include <optional>

#include "base/errors.h"
#include "base/filepath.h"
#include "base/files.h"
#include "base/text.h"
#include "base/unicode.h"
#include "upload/upload.h"

namespace vux::upload {

namespace fp = base::filepath;

// Splits at commas, trims each piece and drops empty ones: "*.jpg, ,*.png" gives two patterns. A
// comma cannot be part of a pattern.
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
        // The result of the match is ignored; the call is there to throw on a malformed pattern,
        // so the user hears of it before any file is looked at.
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

// Exclusion wins over inclusion, and an empty include list admits every name not excluded. With
// include "*.jpg" and exclude "a*", "b.jpg" passes but "a.jpg" does not.
bool matchFilters(const std::string& name, const std::vector<std::string>& include,
                  const std::vector<std::string>& exclude) {
  for (const auto& p : exclude) {
    if (fp::MatchNoThrow(p, name)) return false;
  }
  if (include.empty()) return true;
  return std::any_of(include.begin(), include.end(), [&](const std::string& p) { return fp::MatchNoThrow(p, name); });
}

std::vector<std::string> listDirNames(const std::string& dir) { return base::ReadDirNames(dir); }

namespace {

void walkInto(const std::string& dir, const std::vector<std::string>& include, const std::vector<std::string>& exclude,
              std::vector<std::string>& out) {
  for (const std::string& name : listDirNames(dir)) {
    // Skips hidden entries before their type is known, so a hidden directory is left out with all
    // it contains.
    if (name[0] == '.') continue;
    std::string path = fp::Join(dir, name);
    // Lstat does not follow symbolic links, so links are neither walked nor collected and a link
    // back to a parent cannot cause endless recursion.
    base::FileInfo fi = base::Lstat(path);
    if (fi.is_dir()) {
      // The filters apply to file names only; a directory is entered whatever its name matches.
      walkInto(path, include, exclude, out);
    } else if (fi.is_regular() && matchFilters(name, include, exclude)) {
      out.push_back(path);
    }
  }
}

}  // namespace

// The root itself is not subject to the hidden-name rule. An error anywhere below it abandons the
// whole walk, and no partial list is returned.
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

// Keeps the order of the arguments and does not remove duplicates, so a file named twice is listed
// twice.
std::vector<std::string> expandPaths(const std::vector<std::string>& args, bool recursive,
                                     const std::vector<std::string>& include, const std::vector<std::string>& exclude) {
  std::vector<std::string> out;
  auto append = [&](std::vector<std::string> more) { out.insert(out.end(), more.begin(), more.end()); };
  for (const std::string& arg : args) {
    std::optional<base::FileInfo> fi;
    try {
      // An existing path is taken literally before it is tried as a pattern, so a file really
      // called "a[1].jpg" can be named directly.
      fi = base::Stat(arg);
    } catch (const std::exception&) {
      fi.reset();
    }
    if (fi) {
      if (fi->is_dir()) {
        if (!recursive) throw Errorf("{} is a directory — pass -r/--recursive to walk it", base::Quote(arg));
        append(walkDir(arg, include, exclude));
      } else {
        // A file named outright skips both the filters and the hidden-name rule, unlike the
        // matches of a pattern below.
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
        // A match that cannot be examined, such as a dangling link, is passed over and the other
        // matches still count.
        continue;
      }
      if (mi->is_dir()) {
        // Without recursive, a directory matched by a pattern is skipped silently, because "*" may
        // well match some; only one named outright is an error.
        if (recursive) append(walkDir(m, include, exclude));
        continue;
      }
      if (matchFilters(name, include, exclude)) out.push_back(m);
    }
  }
  return out;
}

}  // namespace vux::upload
