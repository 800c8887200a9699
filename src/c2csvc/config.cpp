// The server's settings from the environment, checked in a fixed order.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <charconv>

#include "base/filepath.h"
#include "base/files.h"
#include "base/osenv.h"
#include "base/text.h"
#include "base/unicode.h"
#include "c2csvc/c2csvc.h"

namespace vux::c2csvc {

namespace {

// A set but empty variable counts as unset.
std::string envOr(const char* name, const std::string& def) {
  std::string v = base::Getenv(name);
  return v.empty() ? def : v;
}

// True for exactly "1" or for "true" in whatever letter case. Other text, such as "yes" or "1"
// with a space after it, reads as false without an error.
bool envFlag(const char* name) {
  std::string v = base::Getenv(name);
  if (v == "1") return true;
  if (v.size() != 4) return false;
  std::string lower;
  for (char c : v) lower.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(c))));
  return lower == "true";
}

// The whole text must be one number. from_chars stops at the first character it cannot use, so
// "12x" is refused by the end-pointer check, and a value beyond int64 is refused through ec. It
// does not take a leading "+" either, which is why "+5" has its sign removed first.
bool parseInt(std::string_view s, int64_t* out) {
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  if (s.empty()) return false;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), *out, 10);
  return ec == std::errc() && p == s.data() + s.size();
}

// The names a server gives its session folders: "session-N-N" (FTP) and
// "session-sftp-N-N".
bool isSessionFolderName(std::string_view name) {
  // "session-12-345" leaves "12-345", two runs of digits, and matches. "session-1-2-3" does not,
  // because the part after the first remaining hyphen is "2-3".
  if (name.substr(0, 8) != "session-") return false;
  name.remove_prefix(8);
  if (name.substr(0, 5) == "sftp-") name.remove_prefix(5);
  size_t dash = name.find('-');
  auto digits = [](std::string_view d) {
    return !d.empty() && std::all_of(d.begin(), d.end(), [](char c) { return c >= '0' && c <= '9'; });
  };
  return dash != std::string_view::npos && digits(name.substr(0, dash)) && digits(name.substr(dash + 1));
}

}  // namespace

// Order and duplicates are kept: "a, ,b,a" gives a, b, a.
std::vector<std::string> splitCSVEnv(const std::string& name) {
  std::vector<std::string> out;
  std::string v = base::Getenv(name);
  size_t start = 0;
  // For "a," the second round starts at v.size(), finds an empty item and ends, so a trailing
  // comma adds nothing.
  while (start <= v.size() && !v.empty()) {
    size_t comma = v.find(',', start);
    std::string item(base::TrimSpace(std::string_view(v).substr(start, comma == std::string::npos ? std::string::npos
                                                                                                   : comma - start)));
    if (!item.empty()) out.push_back(item);
    if (comma == std::string::npos) break;
    start = comma + 1;
  }
  return out;
}

std::pair<int, int> parsePortRange(const std::string& text) {
  // The split is at the first hyphen, so a text like "-5-10" has an empty left side and fails as
  // an invalid range.
  size_t dash = text.find('-');
  if (dash == std::string::npos) throw Errorf("expected \"start-end\", got {}", base::Quote(text));
  int64_t start = 0, end = 0;
  bool ok = parseInt(base::TrimSpace(std::string_view(text).substr(0, dash)), &start) &&
            parseInt(base::TrimSpace(std::string_view(text).substr(dash + 1)), &end);
  // Together the three tests keep both ports within 1 to 65535, so the casts to int lose nothing.
  // Equal ports are accepted as a range of one.
  if (!ok || start <= 0 || end > 65535 || end < start) throw Errorf("invalid range {}", base::Quote(text));
  return {static_cast<int>(start), static_cast<int>(end)};
}

Config ConfigFromEnv() {
  Config c;
  c.APIBaseURL = base::Getenv("TOR_VAN_API_URL");
  while (!c.APIBaseURL.empty() && c.APIBaseURL.back() == '/') c.APIBaseURL.pop_back();
  // The C2C variable wins when both are set; an empty one falls through to the webhook secret.
  c.SharedSecret = envOr("C2C_AUTH_SHARED_SECRET", base::Getenv("TOR_VAN_WEBHOOK_SHARED_SECRET"));
  c.ListenAddr = envOr("C2C_LISTEN_ADDR", ":2121");
  c.PublicHost = base::Getenv("C2C_PUBLIC_HOST");
  c.TLSCertFile = base::Getenv("C2C_TLS_CERT_FILE");
  c.TLSKeyFile = base::Getenv("C2C_TLS_KEY_FILE");
  c.AllowPlainFTP = envFlag("C2C_ALLOW_PLAIN_FTP");
  std::string tmp = base::Getenv("TMPDIR");
  c.SpoolDir = envOr("C2C_SPOOL_DIR", base::filepath::Join(tmp.empty() ? "/tmp" : tmp, "vux-c2c"));
  c.Verbose = envFlag("C2C_VERBOSE") || envFlag("C2C_DEBUG");
  c.SFTPListenAddr = base::Getenv("C2C_SFTP_LISTEN_ADDR");
  c.SFTPHostKeyDir = base::Getenv("C2C_SFTP_HOST_KEY_DIR");
  c.SFTPKex = splitCSVEnv("C2C_SFTP_KEX");
  c.SFTPCiphers = splitCSVEnv("C2C_SFTP_CIPHERS");
  c.SFTPMACs = splitCSVEnv("C2C_SFTP_MACS");

  // The simple values are all read before these checks, whose order decides which message a setup
  // with several mistakes gets.
  if (c.APIBaseURL.empty()) throw Error("TOR_VAN_API_URL is not set");
  if (c.SharedSecret.empty()) throw Error("C2C_AUTH_SHARED_SECRET (or TOR_VAN_WEBHOOK_SHARED_SECRET) is not set");
  if (std::string v = base::Getenv("C2C_MAX_FILE_BYTES"); !v.empty()) {
    int64_t n = 0;
    if (!parseInt(v, &n) || n <= 0) throw Errorf("C2C_MAX_FILE_BYTES: invalid value {}", base::Quote(v));
    c.MaxFileBytes = n;
  }
  // Without the variable both ports stay 0, which the FTP engine takes as leave to use whatever
  // port the system gives.
  if (std::string v = base::Getenv("C2C_PASSIVE_PORT_RANGE"); !v.empty()) {
    try {
      std::tie(c.PassivePortStart, c.PassivePortEnd) = parsePortRange(v);
    } catch (...) {
      // parsePortRange does not know which variable it parses, so the name is added here.
      throw Wrap(std::current_exception(), "C2C_PASSIVE_PORT_RANGE");
    }
  }
  if (c.TLSCertFile.empty() && !c.AllowPlainFTP) {
    throw Error(
        "C2C_TLS_CERT_FILE/C2C_TLS_KEY_FILE are required (or set C2C_ALLOW_PLAIN_FTP=1 for LAN/dev testing)");
  }
  // The test above lets a missing certificate pass when plain FTP is allowed. This one still
  // refuses a certificate without its key, or a key without its certificate.
  if (c.TLSCertFile.empty() != c.TLSKeyFile.empty()) {
    throw Error("C2C_TLS_CERT_FILE and C2C_TLS_KEY_FILE must be set together");
  }
  return c;
}

void cleanSpoolOrphans(const std::string& dir, bool sole) {
  DIR* d = ::opendir(dir.c_str());
  // A spool that does not exist yet, or cannot be opened, has nothing to clean and is no error.
  if (!d) return;
  auto cutoff = std::chrono::system_clock::now() - std::chrono::hours(24);
  // Names are collected first and removed after closedir, so the directory does not change while
  // readdir walks it.
  std::vector<std::string> stale;
  while (dirent* e = ::readdir(d)) {
    std::string name = e->d_name;
    if (name.rfind("session-", 0) != 0) continue;
    struct stat st {};
    // The link itself is examined, not its target, so a symbolic link named session-... is skipped
    // as no directory.
    if (::fstatat(dirfd(d), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISDIR(st.st_mode)) continue;
    auto mtime = std::chrono::system_clock::time_point(std::chrono::duration_cast<std::chrono::system_clock::duration>(
        std::chrono::seconds(st.st_mtim.tv_sec) + std::chrono::nanoseconds(st.st_mtim.tv_nsec)));
    // A folder "session-3-77" one minute old goes only when sole is set; at 25 hours it goes in
    // either case, as does a folder "session-old" that fits no server pattern.
    if ((sole && isSessionFolderName(name)) || mtime <= cutoff) stale.push_back(name);
  }
  ::closedir(d);
  for (const auto& name : stale) {
    // A folder that cannot be removed must not keep the rest from being cleaned.
    try {
      base::RemoveAll(base::filepath::Join(dir, name));
    } catch (...) {
    }
  }
}

}  // namespace vux::c2csvc
