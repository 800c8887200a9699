// Lexical path functions with the semantics of Go's path/filepath on Unix,
// plus Match/Glob (filepath.Match rules) and EvalSymlinks.
#pragma once

#include <initializer_list>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/errors.h"

namespace vux::base::filepath {

// Go's filepath.ErrBadPattern: "syntax error in pattern".
extern const errors::Sentinel kErrBadPattern;

// Shortest lexically equivalent path: "a//b/../c/" -> "a/c", "" -> ".".
std::string Clean(std::string_view path);

// Joins non-empty elements with "/" and cleans the result; all empty -> "".
std::string Join(std::initializer_list<std::string_view> elems);
std::string JoinList(const std::vector<std::string>& elems);
template <typename... Args>
std::string Join(const Args&... args) {
  return Join({std::string_view(args)...});
}

bool IsAbs(std::string_view path);
// Absolute form of path (joined onto the current directory when relative),
// cleaned. Throws when the current directory cannot be read.
std::string Abs(std::string_view path);

// Last element, trailing slashes removed: "" -> ".", "///" -> "/".
std::string Base(std::string_view path);
// All but the last element, cleaned: "a/b" -> "a", "b" -> ".".
std::string Dir(std::string_view path);
// Extension from the last dot of the last element: "a/b.tar.gz" -> ".gz".
std::string Ext(std::string_view path);
// Splits after the last "/": {dir, file}, dir keeps its trailing slash.
std::pair<std::string, std::string> Split(std::string_view path);

// Relative path from basepath to targpath (lexical). Throws
// "Rel: can't make X relative to Y" when one is absolute and the other not,
// or the base reaches above the target with "..".
std::string Rel(std::string_view basepath, std::string_view targpath);

// Go's filepath.Match: '*' (no '/'), '?', '[...]' classes with ranges and
// '^' negation, '\\' escapes. Throws kErrBadPattern's error for a malformed
// pattern (also when the fault lies past the point where the match failed,
// as current Go does).
bool Match(std::string_view pattern, std::string_view name);
// Returns false instead of throwing on a bad pattern; *bad set when given.
bool MatchNoThrow(std::string_view pattern, std::string_view name, bool* bad = nullptr);

// Go's filepath.Glob: names matching pattern, sorted per directory; I/O
// errors are ignored; only a bad pattern throws.
std::vector<std::string> Glob(std::string_view pattern);

// Path after resolving every symbolic link (Go's filepath.EvalSymlinks); the
// result is cleaned, relative when path was relative. Throws a PathError
// ("lstat X: no such file or directory") for a missing element.
std::string EvalSymlinks(std::string_view path);

// Splits a PATH-like list on ':' (Go's filepath.SplitList; "" -> {}).
std::vector<std::string> SplitList(std::string_view list);

}  // namespace vux::base::filepath
