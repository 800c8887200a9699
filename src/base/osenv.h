// The environment, the user's directories, the host and the terminal, with
// the texts of Go's os package.
#pragma once

#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace vux::base {

// $name, "" when unset.
std::string Getenv(const char* name);
std::string Getenv(const std::string& name);
// nullopt when unset (an empty value is set).
std::optional<std::string> LookupEnv(const std::string& name);
// True when the variable is exactly "1" (the on/off switches).
bool EnvIsOne(const std::string& name);
void Setenv(const std::string& name, const std::string& value);
void Unsetenv(const std::string& name);
// Our environment as "K=V" strings.
std::vector<std::string> Environ();

// $HOME; throws "$HOME is not defined".
std::string UserHomeDir();
// $XDG_CONFIG_HOME when set (throws "path in $XDG_CONFIG_HOME is relative"
// when not absolute), else $HOME/.config; throws "neither $XDG_CONFIG_HOME
// nor $HOME are defined".
std::string UserConfigDir();
// The same for $XDG_CACHE_HOME and $HOME/.cache.
std::string UserCacheDir();

// The kernel's host name.
std::string Hostname();

// The current directory; throws "getwd: <reason>".
std::string Getwd();

// The path of the running executable (/proc/self/exe, " (deleted)" removed).
std::string Executable();

// True when fd is a terminal.
bool IsTerminal(int fd);
// Columns and rows of the terminal on fd, nullopt when not a terminal.
std::optional<std::pair<int, int>> TerminalSize(int fd);

// Reads a line from fd with echo off and returns it without the line end.
// The terminal mode is restored before returning, also when the read is
// interrupted or a SIGINT/SIGTERM arrives meanwhile. Throws when fd is not a
// terminal ("inappropriate ioctl for device") or on a read error; EOF before
// any byte returns what was read (possibly "").
std::string ReadPassword(int fd);

}  // namespace vux::base
