// The brand fonts carried inside the executable, written once to a fonts
// directory on disk so that every render can point the subtitle renderer at
// it (its fontsdir option) and ask for the families by name: "Inter",
// "Inter Medium", "Inter SemiBold", "Instrument Serif", "Lalezar" (Arabic
// script) and "Rounded Mplus 1c Bold" (Japanese). Their licence texts go to a
// sibling licences directory.
//
// Several processes may run EnsureDir on one directory at once: every file is
// written under a unique hidden temporary name and renamed into place, and a
// target of the right size counts as done.
#pragma once

#include <span>
#include <string>
#include <string_view>

namespace vux::brandfonts {

// One embedded file of the folder "fonts": a font, or a licence text when its
// name ends in ".txt".
struct EmbeddedFile {
  std::string_view Name;
  std::string_view Data;
};

// The embedded files, in byte order of their names.
std::span<const EmbeddedFile> Embedded();

// Writes the fonts to dir (DefaultDir when empty) and the licence texts to
// LicensesDir(dir), skipping files already there with the right size, and
// returns the fonts directory used. Licence texts left in the fonts directory
// or its old "licenses" folder by earlier versions are removed. Throws
// vux::Error "brand fonts: ..." around the failure; what was written stays.
//
// The fallback under the temporary directory (no home directory) is made
// private (0700) and refused unless it is a real directory of this user that
// no one else can write to.
std::string EnsureDir(const std::string& dir);

// ~/.vux/fonts; without a home directory $TMPDIR/vux-fonts (/tmp when
// TMPDIR is empty).
std::string DefaultDir();

// The cleaned fonts directory (DefaultDir when empty) followed by
// "-licenses": a sibling of it.
std::string LicensesDir(const std::string& dir);

// Writes data to path through a hidden temporary file in the same directory
// renamed into place, mode 0644. A failed rename still counts as success
// when path then exists with exactly data's size (another writer finished
// first).
void writeAtomic(const std::string& path, std::string_view data);

// "Lalezar" for text with an Arabic letter, else "Rounded Mplus 1c Bold" for
// text with kana or Han characters, else "" (keep the Latin family).
std::string ScriptFamily(std::string_view text);
// Some letter (category L) of the Arabic script.
bool HasArabicScript(std::string_view text);
// Some character of the Hiragana, Katakana or Han scripts.
bool HasJapaneseScript(std::string_view text);

}  // namespace vux::brandfonts
