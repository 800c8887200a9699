// Self-update of the running executable and the managed image-edit runtime
// installed beside it (.vux-runtimes/<version>).
#pragma once

#include <cstdint>
#include <exception>
#include <functional>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/errors.h"
#include "update/update.h"

namespace vux::update {

// The executable's directory is not writable. Text
// "install directory <Dir> is not writable: <cause>"; the cause is wrapped.
class NotWritableError : public Error {
 public:
  NotWritableError(std::string dir, std::exception_ptr cause);
  const std::string& Dir() const { return dir_; }

 private:
  std::string dir_;
};

// The build's platform words ("linux", "amd64").
std::string_view BuildOS();
std::string_view BuildArch();

// The manifest file named "vux-<os>-<arch>"; "no release asset for %s/%s in
// manifest" when none.
ManifestFile PickAsset(const Manifest& m);

// Replaces the running executable (symbolic links resolved) with file,
// staging the new release's runtime first when a managed runtime is present.
std::string ApplyRelease(const Context& ctx, const Manifest& m, const ManifestFile& file);
std::string applyReleaseTo(const Context& ctx, const Manifest& m, const ManifestFile& file,
                           const std::string& executable);
// Downloads file beside executable and swaps it in with one rename.
std::string applyTo(const Context& ctx, const ManifestFile& file, const std::string& executable);

// Streams file's URL into write while hashing it; checks size and SHA-256.
using ChunkWriter = std::function<void(std::string_view chunk)>;
void downloadVerify(const Context& ctx, const ManifestFile& file, const ChunkWriter& write);

void checkWritable(const std::string& dir);
void replaceBinary(const std::string& from, const std::string& to);

bool hasManagedRuntime(const std::string& executable);
void InstallRuntime(const Context& ctx, const Manifest& m, const std::string& executable);
void extractRuntime(const std::string& archive, const std::string& dest);
void runtimeFiles(const std::string& folder, const std::string& version);

// <dir of executable>/.vux-runtimes/<version>/runner.mjs, "" for a version
// that is not a release version. Does not look at the disk.
std::string RuntimePath(const std::string& executable, const std::string& version);

// The running executable with symbolic links resolved.
std::string ExecutablePath();

// Downloads are https only; plain http is allowed only for loopback hosts
// (local test servers). Exposed for tests.
bool downloadURLAllowed(const std::string& url);

}  // namespace vux::update
