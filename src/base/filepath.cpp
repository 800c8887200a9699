/*
 * Rewrites, compares and matches slash-separated paths, mostly as plain text; the file system
 * comes in where a result depends on it, as in Abs, Glob and EvalSymlinks. Clean is the common
 * base: Join, Dir, Rel and EvalSymlinks pass text through it, so doubled slashes and dots need no
 * care elsewhere. Matching cuts a pattern into chunks at its stars and fits them to the name from
 * left to right. A malformed pattern travels as a private exception inside the matcher and becomes
 * an error or a flag at the public entry points. Glob checks the whole pattern first, then expands
 * it one directory level at a time.
 */
#include "base/filepath.h"

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "base/files.h"
#include "base/osenv.h"
#include "base/unicode.h"

namespace vux::base::filepath {

const errors::Sentinel kErrBadPattern("syntax error in pattern");

// Uses out as a stack of elements in one pass over path. dotdot marks the part a later ".." may
// not remove: the root slash, or the ".." elements a relative path begins with. For "a/../../b"
// the first ".." empties out, the second is written and moves dotdot to 2, and the result is
// "../b".
std::string Clean(std::string_view path) {
  const size_t n = path.size();
  const bool rooted = n > 0 && path[0] == '/';
  std::string out;
  out.reserve(n + 1);
  size_t r = 0, dotdot = 0;
  if (rooted) {
    out.push_back('/');
    r = dotdot = 1;
  }
  while (r < n) {
    if (path[r] == '/') {
      r++;
    } else if (path[r] == '.' && (r + 1 == n || path[r + 1] == '/')) {
      r++;
    } else if (path[r] == '.' && path[r + 1] == '.' && (r + 2 == n || path[r + 2] == '/')) {
      r += 2;
      // Drops the last element with the slash before it: in "a/b" w stops at 1, leaving "a". A
      // rooted path with nothing left to drop ignores the "..", since the root is its own parent.
      if (out.size() > dotdot) {
        size_t w = out.size() - 1;
        while (w > dotdot && out[w] != '/') w--;
        out.resize(w);
      } else if (!rooted) {
        if (!out.empty()) out.push_back('/');
        out += "..";
        dotdot = out.size();
      }
    } else {
      if ((rooted && out.size() != 1) || (!rooted && !out.empty())) out.push_back('/');
      for (; r < n && path[r] != '/'; r++) out.push_back(path[r]);
    }
  }
  if (out.empty()) out = ".";
  return out;
}

std::string Join(std::initializer_list<std::string_view> elems) {
  bool started = false;
  std::string s;
  for (auto e : elems) {
    // Leading empty elements are skipped, or "" and "a" would join to the rooted "/a"; later ones
    // only leave a doubled slash for Clean to fold.
    if (!started && e.empty()) continue;
    if (started) s.push_back('/');
    started = true;
    s += e;
  }
  return started ? Clean(s) : std::string();
}

// Same steps as Join for a list built at run time; a change to how empty elements are treated
// belongs in both.
std::string JoinList(const std::vector<std::string>& elems) {
  bool started = false;
  std::string s;
  for (const auto& e : elems) {
    if (!started && e.empty()) continue;
    if (started) s.push_back('/');
    started = true;
    s += e;
  }
  return started ? Clean(s) : std::string();
}

bool IsAbs(std::string_view path) { return !path.empty() && path[0] == '/'; }

std::string Abs(std::string_view path) {
  if (IsAbs(path)) return Clean(path);
  return Join(Getwd(), path);
}

std::string Base(std::string_view path) {
  if (path.empty()) return ".";
  while (!path.empty() && path.back() == '/') path.remove_suffix(1);
  auto i = path.rfind('/');
  if (i != std::string_view::npos) path = path.substr(i + 1);
  if (path.empty()) return "/";
  return std::string(path);
}

std::string Dir(std::string_view path) {
  auto i = path.rfind('/');
  // The slash stays in the slice so that "/a" yields "/"; without it Clean would get an empty path
  // and answer ".".
  return Clean(i == std::string_view::npos ? std::string_view() : path.substr(0, i + 1));
}

std::string Ext(std::string_view path) {
  // Stops at a slash, so the dot in "a.d/b" gives no extension, while ".profile" is all extension.
  for (size_t i = path.size(); i > 0 && path[i - 1] != '/'; i--) {
    if (path[i - 1] == '.') return std::string(path.substr(i - 1));
  }
  return "";
}

std::pair<std::string, std::string> Split(std::string_view path) {
  auto i = path.rfind('/');
  if (i == std::string_view::npos) return {"", std::string(path)};
  return {std::string(path.substr(0, i + 1)), std::string(path.substr(i + 1))};
}

std::string Rel(std::string_view basepath, std::string_view targpath) {
  std::string base = Clean(basepath);
  std::string targ = Clean(targpath);
  if (targ == base) return ".";
  if (base == ".") base.clear();
  const bool base_slashed = !base.empty() && base[0] == '/';
  const bool targ_slashed = !targ.empty() && targ[0] == '/';
  auto fail = [&]() {
    return Error("Rel: can't make " + std::string(targpath) + " relative to " + std::string(basepath));
  };
  if (base_slashed != targ_slashed) throw fail();
  const size_t bl = base.size(), tl = targ.size();
  size_t b0 = 0, bi = 0, t0 = 0, ti = 0;
  // Walks both paths element by element until b0 and t0 stand at the first elements that differ.
  // Equal paths returned above, so a difference is certain and the loop ends.
  for (;;) {
    while (bi < bl && base[bi] != '/') bi++;
    while (ti < tl && targ[ti] != '/') ti++;
    if (std::string_view(targ).substr(t0, ti - t0) != std::string_view(base).substr(b0, bi - b0)) break;
    if (bi < bl) bi++;
    if (ti < tl) ti++;
    b0 = bi;
    t0 = ti;
  }
  // Climbing out of a leftover ".." would need the name of the directory it left, which the text
  // does not hold.
  if (std::string_view(base).substr(b0, bi - b0) == "..") throw fail();
  // Each base element left over costs one "..". From "a/b/c" to "a/d" the walk stops at "b/c",
  // whose one slash gives "../..", and the rest of the target makes it "../../d".
  if (b0 != bl) {
    size_t seps = static_cast<size_t>(std::count(base.begin() + static_cast<long>(b0), base.end(), '/'));
    std::string buf = "..";
    for (size_t i = 0; i < seps; i++) buf += "/..";
    if (t0 != tl) {
      buf.push_back('/');
      buf += targ.substr(t0);
    }
    return buf;
  }
  return targ.substr(t0);
}

// ---- Match ----

namespace {

struct BadPattern {};

// Splits off the leading stars and the chunk up to the next star outside a
// class.
void ScanChunk(std::string_view& pattern, bool& star, std::string_view& chunk) {
  star = false;
  while (!pattern.empty() && pattern[0] == '*') {
    pattern.remove_prefix(1);
    star = true;
  }
  // "*a*b" comes apart as a star with chunk "a", leaving "*b" for the next call. An escaped byte
  // is stepped over, and a star inside brackets is an ordinary class member.
  bool inrange = false;
  size_t i = 0;
  for (; i < pattern.size(); i++) {
    char c = pattern[i];
    if (c == '\\') {
      if (i + 1 < pattern.size()) i++;
    } else if (c == '[') {
      inrange = true;
    } else if (c == ']') {
      inrange = false;
    } else if (c == '*' && !inrange) {
      break;
    }
  }
  chunk = pattern.substr(0, i);
  pattern.remove_prefix(i);
}

// Takes one class member, escaped or not, off the front of chunk. Text must remain after it,
// because the class still needs its ']'; the caller relies on this when it reads chunk[0] straight
// afterwards.
char32_t GetEsc(std::string_view& chunk) {
  if (chunk.empty() || chunk[0] == '-' || chunk[0] == ']') throw BadPattern{};
  if (chunk[0] == '\\') {
    chunk.remove_prefix(1);
    if (chunk.empty()) throw BadPattern{};
  }
  DecodedRune d = DecodeRune(chunk);
  if (d.rune == kRuneError && d.size == 1) throw BadPattern{};
  chunk.remove_prefix(d.size);
  if (chunk.empty()) throw BadPattern{};
  return d.rune;
}

// Matches chunk against the start of s; returns whether it matched and sets
// rest. Throws BadPattern for a malformed chunk even after a mismatch.
bool MatchChunk(std::string_view chunk, std::string_view s, std::string_view& rest) {
  // A mismatch is only recorded, so the rest of the chunk is still parsed and its faults still
  // throw. Once failed is set, s may be empty, which is why each read of it sits behind this flag.
  bool failed = false;
  while (!chunk.empty()) {
    if (!failed && s.empty()) failed = true;
    switch (chunk[0]) {
      case '[': {
        char32_t r = 0;
        if (!failed) {
          DecodedRune d = DecodeRune(s);
          r = d.rune;
          s.remove_prefix(d.size);
        }
        chunk.remove_prefix(1);
        bool negated = false;
        if (!chunk.empty() && chunk[0] == '^') {
          negated = true;
          chunk.remove_prefix(1);
        }
        bool match = false;
        int nrange = 0;
        for (;;) {
          // A ']' closes the class only after a first member. Before that it reaches GetEsc, which
          // rejects it, so "[]" is malformed.
          if (!chunk.empty() && chunk[0] == ']' && nrange > 0) {
            chunk.remove_prefix(1);
            break;
          }
          char32_t lo = GetEsc(chunk);
          char32_t hi = lo;
          if (chunk[0] == '-') {
            chunk.remove_prefix(1);
            hi = GetEsc(chunk);
          }
          if (lo <= r && r <= hi) match = true;
          nrange++;
        }
        if (match == negated) failed = true;
        break;
      }
      case '?':
        if (!failed) {
          if (s[0] == '/') failed = true;
          s.remove_prefix(DecodeRune(s).size);
        }
        chunk.remove_prefix(1);
        break;
      case '\\':
        chunk.remove_prefix(1);
        if (chunk.empty()) throw BadPattern{};
        [[fallthrough]];
      default:
        if (!failed) {
          if (chunk[0] != s[0]) failed = true;
          s.remove_prefix(1);
        }
        chunk.remove_prefix(1);
    }
  }
  if (failed) return false;
  rest = s;
  return true;
}

// Takes the chunks in turn, each at its leftmost fit, without going back to an earlier star. For
// "a*b" and "axb", "a" leaves "xb"; "b" does not fit there, so the star takes "x" and "b" uses up
// the name.
bool MatchImpl(std::string_view pattern, std::string_view name) {
  while (!pattern.empty()) {
    bool star;
    std::string_view chunk;
    ScanChunk(pattern, star, chunk);
    if (star && chunk.empty()) {
      // A trailing star matches the rest unless it holds a '/'.
      return name.find('/') == std::string_view::npos;
    }
    std::string_view t;
    bool ok = MatchChunk(chunk, name, t);
    // The last chunk must use up the name; otherwise try the star.
    if (ok && (t.empty() || !pattern.empty())) {
      name = t;
      continue;
    }
    bool matched = false;
    if (star) {
      // The star takes one more byte each round and stops before a '/'. A last chunk must also
      // reach the end of the name: "*a" against "aa" passes over the first 'a' and settles on the
      // second.
      for (size_t i = 0; i < name.size() && name[i] != '/'; i++) {
        if (MatchChunk(chunk, name.substr(i + 1), t)) {
          if (pattern.empty() && !t.empty()) continue;
          name = t;
          matched = true;
          break;
        }
      }
    }
    if (matched) continue;
    // No match: still report a malformed remainder of the pattern.
    while (!pattern.empty()) {
      ScanChunk(pattern, star, chunk);
      MatchChunk(chunk, "", t);
    }
    return false;
  }
  return name.empty();
}

// A backslash counts as well, because an escaped name must go through the matcher to lose its
// escapes.
bool HasMeta(std::string_view path) { return path.find_first_of("*?[\\") != std::string_view::npos; }

// Strips the trailing slash that Split leaves: "a/" becomes "a", the root keeps its own, and no
// directory at all means ".".
std::string CleanGlobPath(const std::string& path) {
  if (path.empty()) return ".";
  if (path == "/") return path;
  return path.substr(0, path.size() - 1);
}

void GlobDir(const std::string& dir, std::string_view pattern, std::vector<std::string>& matches) {
  struct stat st;
  if (::stat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return;
  DIR* d = ::opendir(dir.c_str());
  if (!d) return;
  std::vector<std::string> names;
  while (struct dirent* e = ::readdir(d)) {
    std::string_view n = e->d_name;
    if (n == "." || n == "..") continue;
    names.emplace_back(n);
  }
  ::closedir(d);
  std::sort(names.begin(), names.end());
  for (const auto& n : names) {
    if (Match(pattern, n)) matches.push_back(Join(dir, n));
  }
}

std::vector<std::string> GlobImpl(const std::string& pattern) {
  Match(pattern, "");  // throws for a malformed pattern
  if (!HasMeta(pattern)) {
    struct stat st;
    if (::lstat(pattern.c_str(), &st) != 0) return {};
    return {pattern};
  }
  auto [d, file] = Split(pattern);
  std::string dir = CleanGlobPath(d);
  std::vector<std::string> matches;
  if (!HasMeta(dir)) {
    GlobDir(dir, file, matches);
    return matches;
  }
  // The recursion needs dir to differ from pattern, or it would repeat the same call without end.
  if (dir == pattern) kErrBadPattern.Throw();
  for (const auto& m : GlobImpl(dir)) GlobDir(m, file, matches);
  return matches;
}

}  // namespace

bool Match(std::string_view pattern, std::string_view name) {
  try {
    return MatchImpl(pattern, name);
  } catch (const BadPattern&) {
    kErrBadPattern.Throw();
  }
}

bool MatchNoThrow(std::string_view pattern, std::string_view name, bool* bad) {
  if (bad) *bad = false;
  try {
    return MatchImpl(pattern, name);
  } catch (const BadPattern&) {
    if (bad) *bad = true;
    return false;
  }
}

std::vector<std::string> Glob(std::string_view pattern) { return GlobImpl(std::string(pattern)); }

// Moves elements from path to dest, which holds the part already resolved, free of links. At a
// link, its target is put before the unread rest and the walk goes on over the new text. With
// "x/l/f" and l pointing to "../y", dest falls back to "x", path becomes "../y/f", and dest grows
// to "x/../y/f", cleaned to "y/f".
std::string EvalSymlinks(std::string_view p) {
  std::string path(p);
  size_t vol_len = (!path.empty() && path[0] == '/') ? 1 : 0;
  std::string vol = path.substr(0, vol_len);
  std::string dest = vol;
  int links = 0;
  size_t start = vol_len, end = vol_len;
  for (; start < path.size(); start = end) {
    while (start < path.size() && path[start] == '/') start++;
    end = start;
    while (end < path.size() && path[end] != '/') end++;
    std::string_view comp = std::string_view(path).substr(start, end - start);
    if (comp.empty()) break;
    if (comp == ".") continue;
    if (comp == "..") {
      // Back up to the previous element when there is one to drop.
      long r = static_cast<long>(dest.size()) - 1;
      for (; r >= static_cast<long>(vol_len); r--) {
        if (dest[static_cast<size_t>(r)] == '/') break;
      }
      // A single element has no slash to cut at and a kept ".." cannot be undone, so ".." is
      // appended: "a" becomes "a/..". As dest holds no links, Clean may fold this by text alone at
      // the end.
      if (r < static_cast<long>(vol_len) || dest.substr(static_cast<size_t>(r + 1)) == "..") {
        if (dest.size() > vol_len) dest += "/";
        dest += "..";
      } else {
        dest.resize(static_cast<size_t>(r));
      }
      continue;
    }
    if (!dest.empty() && dest.back() != '/') dest += "/";
    dest += comp;
    struct stat st;
    if (::lstat(dest.c_str(), &st) != 0) throw PathError("lstat", dest, errno);
    if (!S_ISLNK(st.st_mode)) {
      // Anything after a non-directory is an error, even a lone trailing slash.
      if (!S_ISDIR(st.st_mode) && end < path.size()) throw PathError("lstat", dest + path.substr(end), ENOTDIR);
      continue;
    }
    if (++links > 255) throw Error("EvalSymlinks: too many links");
    // The extra byte shows whether the target was cut off: a completely filled buffer is doubled
    // and read again. A link that reports no size starts from 256.
    std::string link(static_cast<size_t>(st.st_size > 0 ? st.st_size : 256) + 1, '\0');
    for (;;) {
      ssize_t n = ::readlink(dest.c_str(), link.data(), link.size());
      if (n < 0) throw PathError("readlink", dest, errno);
      if (static_cast<size_t>(n) < link.size()) {
        link.resize(static_cast<size_t>(n));
        break;
      }
      link.resize(link.size() * 2);
    }
    // The unread rest is empty or begins with the slash after the link. comp pointed into the old
    // path and must not be used from here on.
    path = link + path.substr(end);
    if (!link.empty() && link[0] == '/') {
      // An absolute target discards what was resolved so far and makes the result absolute even
      // for a relative argument.
      dest = "/";
      end = 1;
      vol = "/";
      vol_len = 1;
    } else {
      // A relative target counts from the directory that holds the link, so the link's own name is
      // dropped from dest.
      long r = static_cast<long>(dest.size()) - 1;
      for (; r >= static_cast<long>(vol_len); r--) {
        if (dest[static_cast<size_t>(r)] == '/') break;
      }
      if (r < static_cast<long>(vol_len)) {
        dest = vol;
      } else {
        dest.resize(static_cast<size_t>(r));
      }
      end = 0;
    }
  }
  return Clean(dest);
}

// Empty entries are kept: "a::b" gives "a", "" and "b", and a trailing ':' adds a last "".
std::vector<std::string> SplitList(std::string_view list) {
  std::vector<std::string> out;
  if (list.empty()) return out;
  size_t start = 0;
  for (;;) {
    auto i = list.find(':', start);
    out.emplace_back(list.substr(start, i == std::string_view::npos ? std::string_view::npos : i - start));
    if (i == std::string_view::npos) break;
    start = i + 1;
  }
  return out;
}

}  // namespace vux::base::filepath
