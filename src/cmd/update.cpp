// The update command: self-update and the image-edit runtime of this build.
#include "cmd/update.h"

#include <cstdio>
#include <fstream>
#include <iterator>

#include "base/context.h"
#include "base/errors.h"
#include "base/files.h"
#include "base/osenv.h"
#include "base/signals.h"
#include "base/testhooks.h"
#include "cmd/cmd.h"
#include "net/net.h"
#include "output/output.h"
#include "update/selfupdate.h"
#include "update/update.h"

namespace vux::cmd {

namespace {

// Filled step by step in runUpdate: the versions first, then Asset once a file is picked, then
// Installed and BinaryPath after the installation. A result printed early therefore lacks "asset"
// and "binary_path", which are left out when empty.
struct updateResult {
  std::string CurrentVersion;
  std::string LatestVersion;
  bool UpdateAvailable = false;
  bool Installed = false;
  std::string BinaryPath;
  std::string Asset;
};
VUX_JSON_RECORD(updateResult, json::Field("current_version", &updateResult::CurrentVersion),
                json::Field("latest_version", &updateResult::LatestVersion),
                json::Field("update_available", &updateResult::UpdateAvailable),
                json::Field("installed", &updateResult::Installed),
                json::Field("binary_path", &updateResult::BinaryPath, json::kOmitEmpty),
                json::Field("asset", &updateResult::Asset, json::kOmitEmpty));

// Printed by runRuntimeOnly after InstallRuntime returned; a failure throws before that, so
// RuntimeInstalled is true in what gets printed.
struct runtimeResult {
  bool RuntimeInstalled = true;
  std::string Version;
};
VUX_JSON_RECORD(runtimeResult, json::Field("runtime_installed", &runtimeResult::RuntimeInstalled),
                json::Field("version", &runtimeResult::Version));

// The parsed flags of one update command. The flag set writes into these fields through pointers,
// so the object must stay alive and in place as long as the command can be parsed or run.
struct updateFlags {
  std::string runtimeManifest;
  bool runtimeOnly = false;
  bool check = false;
  bool force = false;
};

// 1 MiB, or 1048576 bytes; a file of exactly this size is still accepted.
constexpr size_t kMaxManifestFile = 1 << 20;

// Test-only: a local update server. Accepted only for loopback hosts, so a
// stray variable can never point updates at another machine.
void applyTestServer() {
  std::string url = base::TestSetting("VUX_TEST_UPDATE_BASE_URL");
  if (url.empty() || !update::downloadURLAllowed(url)) return;
  try {
    net::URL u = net::ParseURL(url);
    if (u.host != "127.0.0.1" && u.host != "::1" && u.host != "localhost") return;
  } catch (const std::exception&) {
    // A value that can't be parsed is ignored, and updates keep the base URL they had.
    return;
  }
  while (!url.empty() && url.back() == '/') url.pop_back();
  // Paths such as "/cli/latest/install.sh" are appended with their own slash, which is why the
  // trailing ones were removed. The setting is global and holds for the rest of the process.
  update::UpdateBaseURL = url;
}

update::Manifest readManifestFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw base::PathError("open", path, errno);
  // One byte more than the limit is requested, which is how an oversized file shows: a file of
  // 1048577 bytes or more fills the buffer and is refused below, and no more than that is ever
  // held in memory.
  std::string data(kMaxManifestFile + 1, '\0');
  in.read(data.data(), static_cast<std::streamsize>(data.size()));
  // Only bad() means a real read error here. A file shorter than the buffer also sets the end and
  // fail bits, which is the normal case.
  if (in.bad()) throw base::PathError("read", path, errno);
  // Cuts off the unused zero bytes, which the JSON parser would otherwise get as part of the text.
  data.resize(static_cast<size_t>(in.gcount()));
  if (data.size() > kMaxManifestFile) throw Error("runtime manifest too large");
  update::Manifest m;
  json::Unmarshal(data, m);
  return m;
}

// Refuses --runtime-only together with --check or --force before the
// command runs, as the parser does for mutually exclusive flags.
void exclusive(const cli::Command& c, const char* a, const char* b) {
  if (c.Changed(a) && c.Changed(b)) {
    // The message names the group in the caller's order and the flags that were set in
    // alphabetical order: "[runtime-only check]", then "[check runtime-only]". The conversion to
    // std::string makes this compare text, not pointers.
    std::string first = std::string(a) < b ? a : b;
    std::string second = std::string(a) < b ? b : a;
    throw Errorf("if any flags in the group [{} {}] are set none of the others can be; [{} {}] were all set", a,
                 b, first, second);
  }
}

// Installs the runtime that belongs to the running build, not the latest one, and leaves the
// executable itself to runUpdate.
void runRuntimeOnly(const updateFlags& f) {
  Context ctx = base::RootContext();
  update::Manifest m = f.runtimeManifest.empty() ? update::FetchVersionManifest(ctx, BuildVersion)
                                                 : readManifestFile(f.runtimeManifest);
  // Holds for a fetched manifest and a local file alike: a build 1.4.0 given a manifest of 1.5.0
  // stops here, before anything is installed.
  if (m.version != BuildVersion) throw Error("release manifest version mismatch");
  update::InstallRuntime(ctx, m, update::ExecutablePath());
  output::Print(runtimeResult{true, m.version});
}

void runUpdate(const updateFlags& f) {
  // Must come before both branches, since each may fetch from the base URL that this can change.
  applyTestServer();
  if (!f.runtimeManifest.empty() && !f.runtimeOnly) throw Error("--runtime-manifest requires --runtime-only");
  if (f.runtimeOnly) {
    runRuntimeOnly(f);
    return;
  }
  Context ctx = base::RootContext();
  update::Manifest m = update::FetchLatestManifest(ctx);
  updateResult r;
  r.CurrentVersion = BuildVersion;
  r.LatestVersion = m.version;
  r.UpdateAvailable = update::IsNewer(BuildVersion, m.version);
  // --check stops here even together with --force. Without --check, --force goes on although no
  // newer version exists, and the final result then shows UpdateAvailable false with Installed
  // true.
  if (f.check || (!r.UpdateAvailable && !f.force)) {
    output::Print(r);
    return;
  }
  update::ManifestFile asset = update::PickAsset(m);
  r.Asset = asset.name;
  // The size is divided by 1048576, so 15728640 bytes are shown as 15.0 MB.
  output::WriteProgressLine(fmt::format("Downloading {} ({}/{}, {:.1f} MB)...", asset.name, update::BuildOS(),
                                        update::BuildArch(), static_cast<double>(asset.size) / 1048576.0));
  std::string path;
  try {
    path = update::ApplyRelease(ctx, m, asset);
  } catch (const update::NotWritableError& e) {
    throw Error(e.Dir() + " is not writable — re-run with sudo, or reinstall manually:\n  curl -fsSL " +
                update::UpdateBaseURL + "/cli/latest/install.sh | sh");
  }
  output::WriteProgressLine(fmt::format("Installed {} at {}", m.version, path));
  r.Installed = true;
  r.BinaryPath = path;
  output::Print(r);
}

}  // namespace

std::unique_ptr<cli::Command> newUpdateCmd() {
  auto c = std::make_unique<cli::Command>("update", "Check for and install the latest vux CLI");
  // The base URL is put into the help when the command is built, before applyTestServer runs, so
  // the help shows the address in force at that time.
  c->longHelp =
      "Self-update the vux CLI to the latest published release.\n\n"
      "Fetches " +
      update::UpdateBaseURL +
      "/cli/latest/manifest.json, picks the right binary\n"
      "for this OS/arch, verifies the published sha256, and atomically replaces\n"
      "this executable. If a managed image-edit runtime is already installed, its\n"
      "matching version is staged first. Core-only users do not download a runtime.\n"
      "Use --runtime-only to provision the runtime for a manually downloaded executable\n"
      "or an update performed by an older binary-only CLI. Node 20+ and Chrome/Chromium\n"
      "are host prerequisites for image editing.\n\n"
      "Pass --check to print whether an update is available without installing it.\n"
      "Pass --force to reinstall even if you're already on the latest version.";
  // Shared with the run callback, whose copy keeps the fields alive after this function returns.
  auto f = std::make_shared<updateFlags>();
  cli::FlagSet& fs = c->Flags();
  fs.StringVar(&f->runtimeManifest, "runtime-manifest", "", "",
               "Local release manifest for installer/offline release verification");
  fs.BoolVar(&f->runtimeOnly, "runtime-only", "", false,
             "Install the matching image-edit runtime for this executable (also repairs older binary-only "
             "updates)");
  fs.BoolVar(&f->check, "check", "", false, "Only check for updates; do not install");
  fs.BoolVar(&f->force, "force", "", false, "Reinstall even if already on the latest version");
  // Runs before the command itself. --check and --force are not excluded from each other; only
  // --runtime-only is checked against each of them.
  c->args = [](cli::Command& cmd, const std::vector<std::string>& args) {
    cli::NoArgs()(cmd, args);
    exclusive(cmd, "runtime-only", "check");
    exclusive(cmd, "runtime-only", "force");
  };
  c->run = [f](cli::Command&, const std::vector<std::string>&) { runUpdate(*f); };
  return c;
}

}  // namespace vux::cmd
