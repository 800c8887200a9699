// The release manifest, the version rules and the daily update check that
// refuses builds below the minimum supported version and announces newer
// releases.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/json.h"

namespace vux::update {

// One downloadable file of a release.
struct ManifestFile {
  std::string name;
  std::string os;
  std::string arch;
  int64_t size = 0;  // 0 or less: not stated
  std::string sha256;
  std::string url;
  std::string urlLatest;  // used when url is empty
};

// The release manifest.
struct Manifest {
  std::string version;
  std::string builtAt;
  std::string publicUrlBase;
  std::string skill;
  std::string skillLatest;
  std::vector<ManifestFile> files;
  std::optional<ManifestFile> imageEditRuntime;
  std::string minSupportedVersion;
  std::string minSupportedReason;

  // Whether current is below minSupportedVersion; the reason is
  // minSupportedReason (possibly empty).
  std::pair<bool, std::string> MustUpgrade(std::string_view current) const;
};

VUX_JSON_RECORD(ManifestFile, json::Field("name", &ManifestFile::name),
                json::Field("os", &ManifestFile::os), json::Field("arch", &ManifestFile::arch),
                json::Field("size", &ManifestFile::size), json::Field("sha256", &ManifestFile::sha256),
                json::Field("url", &ManifestFile::url),
                json::Field("urlLatest", &ManifestFile::urlLatest));
VUX_JSON_RECORD(Manifest, json::Field("version", &Manifest::version),
                json::Field("builtAt", &Manifest::builtAt),
                json::Field("publicUrlBase", &Manifest::publicUrlBase),
                json::Field("skill", &Manifest::skill), json::Field("skillLatest", &Manifest::skillLatest),
                json::Field("files", &Manifest::files, json::kNullWhenEmpty),
                json::Field("imageEditRuntime", &Manifest::imageEditRuntime),
                json::Field("minSupportedVersion", &Manifest::minSupportedVersion, json::kOmitEmpty),
                json::Field("minSupportedReason", &Manifest::minSupportedReason, json::kOmitEmpty));

// The update cache, update-cache.json beside config.toml.
struct cacheState {
  int64_t last_check_at = 0;
  std::string latest_version;
  std::string min_supported_version;
  std::string min_supported_reason;
};

VUX_JSON_RECORD(cacheState, json::Field("last_check_at", &cacheState::last_check_at),
                json::Field("latest_version", &cacheState::latest_version),
                json::Field("min_supported_version", &cacheState::min_supported_version, json::kOmitEmpty),
                json::Field("min_supported_reason", &cacheState::min_supported_reason, json::kOmitEmpty));

// "https://" + the update host (a build setting). Replaceable for tests.
extern std::string UpdateBaseURL;
// The current Unix time in seconds (replaceable for tests).
extern std::function<int64_t()> Now;

// One GET of url with a 10-second deadline; the manifest or an error
// ("fetch manifest: ...", "read manifest: ...", "parse manifest: ...",
// "manifest has no version").
Manifest fetchManifest(const Context& ctx, const std::string& url);
// The latest release's manifest.
Manifest FetchLatestManifest(const Context& ctx);
// The manifest of one release; "invalid release version" without a request
// for a version that is not a release version.
Manifest FetchVersionManifest(const Context& ctx, std::string_view version);

bool validReleaseVersion(std::string_view version);

struct Semver {
  int64_t major = 0, minor = 0, patch = 0;
};
// Three dot-separated decimal numbers after an optional leading "v";
// pre-release and build suffixes ignored.
std::optional<Semver> parseSemver(std::string_view version);

// Whether latest is a newer release than current.
bool IsNewer(std::string_view current, std::string_view latest);
// MustUpgrade against an optional manifest (none: false).
std::pair<bool, std::string> MustUpgrade(const Manifest* m, std::string_view current);

std::string cachePath();
// A missing or unparsable file gives an empty state; other read failures
// throw.
cacheState loadCache();
// Writes the cache atomically (directory 0700, file 0600).
void saveCache(const cacheState& state);

using NoticeFunc = std::function<void(const std::string& current, const std::string& latest)>;
using EnforceFunc =
    std::function<void(const std::string& current, const std::string& minimum, const std::string& reason)>;

// The daily check: fetches the latest manifest when the cache is a day old
// (or never stamped), else decides from the cache. Calls at most one of
// enforce (build below the minimum) and notice (newer release). Silent on
// every failure; skipped when VUX_NO_UPDATE_CHECK is "1" or current is empty
// or "dev".
void MaybeEnforce(const std::string& current, const NoticeFunc& notice, const EnforceFunc& enforce);
void decideFromCache(const cacheState& state, const std::string& current, const NoticeFunc& notice,
                     const EnforceFunc& enforce);

}  // namespace vux::update
