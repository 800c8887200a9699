// The brand fonts directory: writing the embedded fonts and licence texts,
// and the script tests that pick a fallback family.
#include "brandfonts/brandfonts.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include <fmt/format.h>

#include "base/errors.h"
#include "base/filepath.h"
#include "base/files.h"
#include "base/osenv.h"
#include "base/unicode.h"
#include "brandfonts/embedded.h"

namespace vux::brandfonts {

namespace fp = base::filepath;

namespace {

// Subdirectory of the fonts directory that EnsureDir clears of licence texts.
constexpr std::string_view kLegacyLicenses = "licenses";

bool isLicense(std::string_view name) { return name.size() >= 4 && name.substr(name.size() - 4) == ".txt"; }

// The default directory and whether it is the shared fallback under the
// temporary directory.
struct defaultDir {
  std::string path;
  bool shared = false;
};

// An empty HOME counts as unset, and so does an empty TMPDIR, which gives /tmp/vux-fonts.
defaultDir resolveDefault() {
  std::string home = base::Getenv("HOME");
  if (!home.empty()) return {fp::Join(home, ".vux", "fonts"), false};
  std::string tmp = base::Getenv("TMPDIR");
  if (tmp.empty()) tmp = "/tmp";
  return {fp::Join(tmp, "vux-fonts"), true};
}

// The shared fallback lies under a temporary directory that other users may write to, so it goes
// through EnsurePrivateDir instead of a plain 0755 creation.
void makeDir(const std::string& path, bool shared) {
  if (shared) {
    base::EnsurePrivateDir(path);
  } else {
    base::MkdirAll(path, 0755);
  }
}

}  // namespace

std::span<const EmbeddedFile> Embedded() { return {detail::kEmbeddedFiles, detail::kEmbeddedCount}; }

std::string DefaultDir() { return resolveDefault().path; }

// The result is a sibling of the fonts directory, not a child. Clean drops a trailing slash first,
// so "/a/fonts/" gives "/a/fonts-licenses".
std::string LicensesDir(const std::string& dir) {
  return fp::Clean(dir.empty() ? DefaultDir() : dir) + "-licenses";
}

void writeAtomic(const std::string& path, std::string_view data) {
  try {
    base::WriteFileAtomic(path, data, 0644);
  } catch (const std::exception&) {
    // Another writer may have put the same file in place meanwhile.
    std::exception_ptr err = std::current_exception();
    // A rename that fails with EEXIST means the target already exists, which counts as success.
    const auto* pe = errors::As<base::PathError>(err);
    if (pe && pe->op() == "rename" && pe->err() == EEXIST) return;
    // After other failures, a regular file of the expected size is accepted as the other writer's
    // result; otherwise the original exception goes on to the caller.
    struct stat st;
    if (::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) &&
        static_cast<std::size_t>(st.st_size) == data.size())
      return;
    throw;
  }
}

// Creates both directories, writes what is absent or differs in size, and returns the fonts
// directory actually used. Repeated calls rewrite nothing that already matches.
std::string EnsureDir(const std::string& dirArg) {
  std::string dir = dirArg;
  bool shared = false;
  if (dir.empty()) {
    defaultDir d = resolveDefault();
    dir = d.path;
    shared = d.shared;
  }
  try {
    makeDir(dir, shared);
    const std::string licenses = LicensesDir(dir);
    makeDir(licenses, shared);
    const std::string legacy = fp::Join(dir, kLegacyLicenses);
    for (const EmbeddedFile& f : Embedded()) {
      const std::string name(f.Name);
      std::string target = fp::Join(dir, name);
      // Licence texts are removed from the fonts directory and its old subdirectory, then kept in
      // the sibling one. The unlink results are ignored because the files are usually absent.
      if (isLicense(name)) {
        ::unlink(target.c_str());
        ::unlink(fp::Join(legacy, name).c_str());
        target = fp::Join(licenses, name);
      }
      struct stat st;
      // Only the size is compared, so a truncated file is written again without reading any
      // contents.
      if (::stat(target.c_str(), &st) == 0 && static_cast<std::size_t>(st.st_size) == f.Data.size()) continue;
      writeAtomic(target, f.Data);
    }
    ::rmdir(legacy.c_str());  // only when empty; failures do not matter
  } catch (const std::exception&) {
    throw Wrap(std::current_exception(), "brand fonts");
  }
  return dir;
}

// Requires a letter as well as the script, so Arabic digits or marks alone do not count.
bool HasArabicScript(std::string_view text) {
  for (char32_t r : base::Runes(text))
    if (base::IsLetter(r) && base::IsScript(r, base::Script::Arabic)) return true;
  return false;
}

// Han characters suffice, so text in Chinese alone also returns true.
bool HasJapaneseScript(std::string_view text) {
  for (char32_t r : base::Runes(text)) {
    if (base::IsScript(r, base::Script::Hiragana) || base::IsScript(r, base::Script::Katakana) ||
        base::IsScript(r, base::Script::Han))
      return true;
  }
  return false;
}

// Arabic is tested first and wins in mixed text; "" means neither script was found.
std::string ScriptFamily(std::string_view text) {
  if (HasArabicScript(text)) return "Lalezar";
  if (HasJapaneseScript(text)) return "Rounded Mplus 1c Bold";
  return "";
}

}  // namespace vux::brandfonts
