// The two checks callers make before a local skill runs: is the call
// destructive, and does a file path stay inside the working directory.
#include <array>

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

WorkspacePath IsWithinWorkspace(const std::string& path) {
  if (path.empty()) return {};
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
  root = fp::Clean(root);

  std::string p = fp::IsAbs(path) ? fp::Clean(path) : fp::Join(cwd, path);
  // The nearest part of the path that exists decides where it really lies;
  // the rest is appended as written.
  std::string rest;
  std::string resolved;
  for (std::string cur = p;;) {
    try {
      resolved = fp::EvalSymlinks(cur);
      break;
    } catch (const std::exception&) {
    }
    std::string parent = fp::Dir(cur);
    if (parent == cur) {
      resolved = cur;
      break;
    }
    std::string base = fp::Base(cur);
    rest = rest.empty() ? base : base + "/" + rest;
    cur = parent;
  }
  if (!rest.empty()) resolved = fp::Join(resolved, rest);
  resolved = fp::Clean(resolved);

  WorkspacePath out;
  out.Resolved = resolved;
  std::string rel;
  try {
    rel = fp::Rel(root, resolved);
  } catch (const std::exception&) {
    return out;
  }
  out.Within = rel == "." || (rel != ".." && rel.rfind("../", 0) != 0);
  return out;
}

bool OutsideWorkspaceAllowed(bool flag) { return flag || base::EnvIsOne("VUX_ALLOW_OUTSIDE_WORKSPACE"); }

OutsideAccess CheckOutsideWorkspace(std::string_view skillName, const Args& args, bool allowOutside) {
  OutsideAccess out;
  if (skillName != "read_file" && skillName != "write_file") return out;
  const std::string* path = stringArg(args, "path");
  if (path == nullptr) return out;
  try {
    WorkspacePath w = IsWithinWorkspace(*path);
    out.Resolved = w.Resolved;
    out.Outside = !w.Within && !allowOutside;
  } catch (const std::exception& e) {
    out.Error = std::string("workspace check failed: ") + e.what();
  }
  return out;
}

}  // namespace vux::skills
