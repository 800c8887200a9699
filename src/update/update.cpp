// Release manifests, version comparison and the daily update check.
#include "update/update.h"

#include <chrono>

#include "base/filepath.h"
#include "base/files.h"
#include "base/osenv.h"
#include "net/net.h"

#ifndef VUX_UPDATE_HOST
// Fetches the release manifest as JSON, compares versions numerically and reports the outcome
// through callbacks. MaybeEnforce drives the check: it loads the cache and decides from it while
// it is fresh, otherwise it fetches, stamps and saves before deciding. When the fetch fails, the
// cached fields decide, so a minimum learned earlier still applies offline. Both paths test the
// minimum before the notice.
#define VUX_UPDATE_HOST "updates.vux.example"
#endif

namespace vux::update {

// Has no trailing slash, because the paths appended to it start with one.
std::string UpdateBaseURL = std::string("https://") + VUX_UPDATE_HOST;

std::function<int64_t()> Now = [] {
  return static_cast<int64_t>(
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
          .count());
};

namespace {

constexpr int64_t kCheckInterval = 86400;
constexpr int64_t kMaxManifestBytes = 1 << 20;

// Builds matched here get neither a notice nor a refusal. The size test comes first because size()
// - 6 is unsigned and would wrap for shorter strings.
bool skipsComparison(std::string_view current) {
  return current.empty() || current == "dev" ||
         (current.size() >= 6 && current.substr(current.size() - 6) == "-dirty");
}

// Strict order: equal versions give false, so a build exactly at the minimum is accepted.
bool less(const Semver& a, const Semver& b) {
  if (a.major != b.major) return a.major < b.major;
  if (a.minor != b.minor) return a.minor < b.minor;
  return a.patch < b.patch;
}

}  // namespace

std::optional<Semver> parseSemver(std::string_view v) {
  if (!v.empty() && v[0] == 'v') v.remove_prefix(1);
  // Cutting the suffix first keeps its dots out of the count: "v1.4.0-rc.1" becomes "1.4.0". A
  // pre-release therefore compares equal to its final release.
  size_t cut = v.find_first_of("-+");
  if (cut != std::string_view::npos) v = v.substr(0, cut);
  uint64_t parts[3] = {0, 0, 0};
  int n = 0;
  size_t start = 0;
  while (true) {
    size_t dot = v.find('.', start);
    std::string_view part = v.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
    // Tested before the store below, so a fourth part returns here instead of writing past
    // parts[2].
    if (n == 3) return std::nullopt;
    uint64_t value = 0;  // wraps like the unchecked accumulation it mirrors
    for (char c : part) {
      if (c < '0' || c > '9') return std::nullopt;
      value = value * 10 + static_cast<uint64_t>(c - '0');
    }
    parts[n++] = value;
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  if (n != 3) return std::nullopt;
  return Semver{static_cast<int64_t>(parts[0]), static_cast<int64_t>(parts[1]), static_cast<int64_t>(parts[2])};
}

// The version becomes one path segment of the manifest URL. Slashes, percent signs and question
// marks are refused, and the alphanumeric first character rules out "..".
bool validReleaseVersion(std::string_view v) {
  auto alnum = [](char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
  };
  if (v.empty() || v.size() > 128 || !alnum(v[0])) return false;
  for (char c : v.substr(1)) {
    if (!alnum(c) && c != '.' && c != '_' && c != '+' && c != '-') return false;
  }
  return true;
}

bool IsNewer(std::string_view current, std::string_view latest) {
  if (skipsComparison(current) || current == latest) return false;
  auto c = parseSemver(current);
  auto l = parseSemver(latest);
  if (c && l) return less(*c, *l);
  // With either side unparsable there is no order, so any difference counts as newer: "nightly"
  // against "1.2.0" gives true.
  return true;
}

std::pair<bool, std::string> MustUpgrade(const Manifest* m, std::string_view current) {
  if (!m || m->minSupportedVersion.empty() || skipsComparison(current)) return {false, ""};
  auto c = parseSemver(current);
  auto min = parseSemver(m->minSupportedVersion);
  // Unlike IsNewer, an unparsable version on either side gives false, so a malformed minimum
  // refuses nobody. Parts compare as numbers: 1.9.0 is below 1.10.0.
  if (c && min && less(*c, *min)) return {true, m->minSupportedReason};
  return {false, ""};
}

std::pair<bool, std::string> Manifest::MustUpgrade(std::string_view current) const {
  // The qualifier is needed because the member's own name hides the free function.
  return update::MustUpgrade(this, current);
}

Manifest fetchManifest(const Context& ctx, const std::string& url) {
  net::Request req;
  req.method = "GET";
  req.url = url;
  req.headers.Set("User-Agent", "vux-cli-updater");
  req.ctx = ctx.WithTimeout(std::chrono::seconds(10));
  req.timeout = std::chrono::milliseconds(0);
  req.sink = net::Sink::Whole(kMaxManifestBytes, true);
  net::Response resp;
  try {
    resp = net::Do(std::move(req));
  } catch (const net::TransportError&) {
    throw Wrap(std::current_exception(), "fetch manifest");
  } catch (const net::BodyTooLargeError&) {
    throw Wrap(std::current_exception(), "read manifest");
  }
  // Checked before parsing, so an error page is reported by its status and not as bad JSON.
  if (resp.status != 200) throw Errorf("fetch manifest: status {}", resp.status);
  Manifest m;
  try {
    json::Unmarshal(resp.body, m);
  } catch (const std::exception&) {
    throw Wrap(std::current_exception(), "parse manifest");
  }
  // An empty version must not get through: in the cache it means that no release is known.
  if (m.version.empty()) throw Error("manifest has no version");
  return m;
}

Manifest FetchLatestManifest(const Context& ctx) {
  return fetchManifest(ctx, UpdateBaseURL + "/cli/latest/manifest.json");
}

Manifest FetchVersionManifest(const Context& ctx, std::string_view version) {
  if (!validReleaseVersion(version)) throw Error("invalid release version");
  return fetchManifest(ctx, UpdateBaseURL + "/cli/" + std::string(version) + "/manifest.json");
}

std::string cachePath() {
  return base::filepath::Join({base::UserConfigDir(), "vux", "update-cache.json"});
}

cacheState loadCache() {
  std::string path = cachePath();
  std::string data;
  try {
    data = base::ReadFile(path);
  } catch (const std::exception&) {
    // Only a missing file counts as a first run. Other read errors reach MaybeEnforce, which then
    // ends without fetching or saving.
    if (base::IsNotExist(std::current_exception())) return {};
    throw;
  }
  cacheState st;
  try {
    json::Unmarshal(data, st);
  } catch (const std::exception&) {
    // The empty state has a zero stamp, so the check is due and the next save replaces the damaged
    // file.
    return {};
  }
  return st;
}

void saveCache(const cacheState& state) {
  std::string path = cachePath();
  base::MkdirAll(base::filepath::Dir(path), 0700);
  // A unique temporary name in the same directory, renamed over the file, so
  // that processes checking at the same time never mix their writes.
  base::WriteFileAtomic(path, json::MarshalNoEscape(state), 0600);
}

void decideFromCache(const cacheState& state, const std::string& current, const NoticeFunc& notice,
                     const EnforceFunc& enforce) {
  if (enforce && !state.min_supported_version.empty()) {
    // A manifest holding just the two minimum fields lets cached data go through the same rule as
    // fetched data.
    Manifest m;
    m.minSupportedVersion = state.min_supported_version;
    m.minSupportedReason = state.min_supported_reason;
    auto [must, reason] = m.MustUpgrade(current);
    if (must) {
      enforce(current, state.min_supported_version, reason);
      return;
    }
  }
  if (notice && !state.latest_version.empty() && IsNewer(current, state.latest_version)) {
    notice(current, state.latest_version);
  }
}

void MaybeEnforce(const std::string& current, const NoticeFunc& notice, const EnforceFunc& enforce) {
  // A "-dirty" build passes this test: it still refreshes the cache, but the comparisons then skip
  // it.
  if (base::EnvIsOne("VUX_NO_UPDATE_CHECK") || current.empty() || current == "dev") return;
  cacheState state;
  try {
    state = loadCache();
  } catch (const std::exception&) {
    return;
  }
  int64_t now = Now();
  // With a stamp of 1000, the check is not due at 87399 (86399 seconds later) but is at 87400.
  bool due = state.last_check_at <= 0 || now - state.last_check_at >= kCheckInterval;
  if (!due) {
    decideFromCache(state, current, notice, enforce);
    return;
  }
  std::optional<Manifest> m;
  try {
    m = FetchLatestManifest(Context::Background());
  } catch (const std::exception&) {
  }
  // Stamped even after a failed fetch, so an offline machine waits a day instead of retrying on
  // every run.
  state.last_check_at = now;
  if (m) {
    // Empty values are copied too, so a minimum dropped from the manifest also disappears from the
    // cache.
    state.latest_version = m->version;
    state.min_supported_version = m->minSupportedVersion;
    state.min_supported_reason = m->minSupportedReason;
  }
  // Saved before any callback runs, so the stamp is kept even if enforce ends the process. If
  // saving fails, the decision below still happens.
  try {
    saveCache(state);
  } catch (const std::exception&) {
  }
  if (!m) {
    decideFromCache(state, current, notice, enforce);
    return;
  }
  if (enforce) {
    auto [must, reason] = m->MustUpgrade(current);
    if (must) {
      enforce(current, m->minSupportedVersion, reason);
      return;
    }
  }
  if (notice && IsNewer(current, m->version)) notice(current, m->version);
}

}  // namespace vux::update
