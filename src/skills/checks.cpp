// The two checks callers make before a local skill runs: is the call
// destructive, and does a file path stay inside the working directory.
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <deque>
#include <optional>

#include "base/filepath.h"
#include "base/osenv.h"
#include "base/unicode.h"
#include "skills/internal.h"
#include "skills/skills.h"

namespace vux::skills {

namespace fp = base::filepath;

namespace {

constexpr std::array<std::string_view, 3> kPrivilegePrefixes = {"sudo", "doas", "pkexec"};

constexpr std::array<std::string_view, 23> kDestructiveCommands = {
    "rm",       "rmdir",   "dd",     "mkfs",   "mkfs.ext4", "mkfs.ext3", "mkfs.xfs", "mkfs.btrfs",
    "mkfs.fat", "mkfs.vfat", "mkswap", "swapoff", "fdisk",   "parted",    "sgdisk",   "wipefs",
    "kill",     "pkill",   "killall", "shred",  "wipe",      "truncate",  "format"};

constexpr std::array<std::string_view, 8> kDestructiveFragments = {
    ">", "/dev/sd", "/dev/nvme", "/dev/disk", "/dev/hd", "chmod -R", "chown -R", ":(){"};

template <size_t N>
bool oneOf(const std::array<std::string_view, N>& set, std::string_view w) {
  for (std::string_view s : set) {
    if (s == w) return true;
  }
  return false;
}

}  // namespace

bool IsDestructive(std::string_view command) {
  std::vector<std::string_view> words = base::Fields(command);
  size_t i = 0;
  while (i < words.size() && oneOf(kPrivilegePrefixes, words[i])) {
    ++i;
    while (i < words.size() && !words[i].empty() && words[i][0] == '-') {
      std::string_view opt = words[i++];
      // These options take the next word as their value.
      if (opt == "-u" || opt == "-g" || opt == "-H") ++i;
    }
  }
  for (; i < words.size(); ++i) {
    if (oneOf(kDestructiveCommands, words[i])) return true;
  }
  for (std::string_view f : kDestructiveFragments) {
    if (command.find(f) != std::string_view::npos) return true;
  }
  return false;
}

namespace {

std::vector<std::string> elements(std::string_view path) {
  std::vector<std::string> out;
  size_t i = 0;
  while (i < path.size()) {
    size_t j = path.find('/', i);
    if (j == std::string_view::npos) j = path.size();
    if (j > i) out.emplace_back(path.substr(i, j - i));
    i = j + 1;
  }
  return out;
}

std::string joined(const std::vector<std::string>& parts) {
  std::string out;
  for (const std::string& p : parts) out += "/" + p;
  return out.empty() ? "/" : out;
}

std::optional<std::string> readLink(const std::string& path) {
  std::string buf(256, '\0');
  for (;;) {
    ssize_t n = ::readlink(path.c_str(), buf.data(), buf.size());
    if (n < 0) return std::nullopt;
    if (static_cast<size_t>(n) < buf.size()) return buf.substr(0, static_cast<size_t>(n));
    buf.resize(buf.size() * 2);
  }
}

// The most links followed in one path, as the kernel allows.
constexpr int kMaxLinks = 40;

}  // namespace

std::string resolveAsKernel(const std::string& root, const std::string& path) {
  std::vector<std::string> at = fp::IsAbs(path) ? std::vector<std::string>{} : elements(root);
  std::deque<std::string> todo;
  for (std::string& e : elements(path)) todo.push_back(std::move(e));
  size_t missing = 0;  // how many of the last elements of `at` do not exist
  int links = 0;
  while (!todo.empty()) {
    std::string e = std::move(todo.front());
    todo.pop_front();
    if (e == ".") continue;
    if (e == "..") {
      // The parent of the directory really reached (a link already
      // replaced by where it leads), or of a name that does not exist.
      if (!at.empty()) at.pop_back();
      if (missing > 0) missing--;
      continue;
    }
    if (missing > 0) {
      at.push_back(std::move(e));
      missing++;
      continue;
    }
    std::string here = joined(at) == "/" ? "/" + e : joined(at) + "/" + e;
    struct stat st {};
    if (::lstat(here.c_str(), &st) != 0) {
      at.push_back(std::move(e));
      missing = 1;
      continue;
    }
    if (S_ISLNK(st.st_mode)) {
      struct stat target {};
      // A last element that is a link to nothing stays itself: a write
      // replaces the link and never creates what it names.
      bool last = todo.empty();
      std::optional<std::string> to = readLink(here);
      if ((last && ::stat(here.c_str(), &target) != 0) || !to || ++links > kMaxLinks) {
        at.push_back(std::move(e));
        missing = last ? 0 : 1;
        continue;
      }
      std::vector<std::string> parts = elements(*to);
      for (auto it = parts.rbegin(); it != parts.rend(); ++it) todo.push_front(*it);
      if (fp::IsAbs(*to)) at.clear();
      continue;
    }
    at.push_back(std::move(e));
  }
  return joined(at);
}

std::string workspaceRoot() {
  std::string cwd;
  try {
    cwd = base::Getwd();
  } catch (const std::exception&) {
    throw Wrap(std::current_exception(), "resolve cwd");
  }
  std::string root = cwd;
  try {
    root = fp::EvalSymlinks(cwd);
  } catch (const std::exception&) {
    // The directory as reported.
  }
  return fp::Clean(root);
}

bool insideRoot(const std::string& root, const std::string& resolved) {
  std::string rel;
  try {
    rel = fp::Rel(root, resolved);
  } catch (const std::exception&) {
    return false;
  }
  return rel == "." || (rel != ".." && rel.rfind("../", 0) != 0);
}

WorkspacePath IsWithinWorkspace(const std::string& path) {
  if (path.empty()) return {};
  std::string root = workspaceRoot();
  WorkspacePath out;
  // Judged the way the kernel opens it: element by element from the
  // working directory, each link replaced by where it leads before the
  // elements after it, so "link/.." is the parent of the link's target and
  // a link inside that leads outside counts as outside.
  out.Resolved = resolveAsKernel(root, path);
  out.Within = insideRoot(root, out.Resolved);
  return out;
}

bool OutsideWorkspaceAllowed(bool flag) { return flag || base::EnvIsOne("VUX_ALLOW_OUTSIDE_WORKSPACE"); }

std::vector<std::string> pathsOfCall(std::string_view skillName, const Args& args) {
  std::vector<std::string> out;
  if (skillName == "read_file" || skillName == "write_file") {
    if (const std::string* path = stringArg(args, "path")) out.push_back(*path);
    return out;
  }
  if (skillName == "local_generate_image" || skillName == "local_generate_video" ||
      skillName == "local_generate_music" || skillName == "local_generate_audio") {
    // The name the skill will really write: the first free one.
    if (const std::string* path = stringArg(args, "path"); path != nullptr && !path->empty()) {
      out.push_back(getUniquePath(*path));
    }
  }
  if (skillName == "local_generate_image") {
    if (const json::Value* refs = arg(args, "reference_images"); refs != nullptr && refs->is_array()) {
      for (const json::Value& r : *refs) {
        if (r.is_string() && !r.get_ref<const std::string&>().empty()) out.push_back(r.get<std::string>());
      }
    }
  }
  return out;
}

OutsideAccess CheckOutsideWorkspace(std::string_view skillName, const Args& args, bool allowOutside) {
  OutsideAccess out;
  try {
    for (const std::string& path : pathsOfCall(skillName, args)) {
      WorkspacePath w = IsWithinWorkspace(path);
      if (out.Resolved.empty() && out.Paths.empty()) out.Resolved = w.Resolved;
      if (w.Within) continue;
      if (out.Paths.empty()) out.Resolved = w.Resolved;
      out.Paths.push_back(w.Resolved);
    }
  } catch (const std::exception& e) {
    out.Error = std::string("workspace check failed: ") + e.what();
    return out;
  }
  out.Outside = !out.Paths.empty() && !allowOutside;
  return out;
}

}  // namespace vux::skills
