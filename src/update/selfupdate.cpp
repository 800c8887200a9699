// Self-update: download, verification and the one-rename swap of the
// executable; the managed image-edit runtime folders beside it.
#include "update/selfupdate.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zip.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <set>

#include <openssl/evp.h>

#include "base/digest.h"
#include "base/fd.h"
#include "base/filepath.h"
#include "base/files.h"
#include "base/text.h"
#include "net/net.h"

namespace vux::update {

namespace {

// Ceiling for any single download, 512 MiB; it is also the limit when the manifest gives no size.
constexpr int64_t kMaxDownload = int64_t(512) << 20;
constexpr int64_t kMaxRuntimeArchive = int64_t(256) << 20;
// Ceiling for the unpacked bytes of all entries of one runtime archive together, 512 MiB.
constexpr int64_t kExtractBudget = int64_t(512) << 20;
constexpr zip_int64_t kMaxEntries = 30000;
constexpr const char* kRuntimesDir = ".vux-runtimes";
// Holds the digest of the archive a runtime folder was unpacked from. InstallRuntime writes it
// after the files have been checked, so its presence marks a finished folder.
constexpr const char* kMarker = ".archive-sha256";

const char* const kRequiredFiles[] = {
    "runner.mjs",         "core.mjs",          "runtime.js",
    "browser.mjs",        "worker.js",         "kernels-scalar.wasm",
    "kernels-simd.wasm",  "manifest.json",     "package.json",
    "motion/runner.mjs",  "motion/core.mjs",   "motion/page.js",
    "motion/render.mjs",  "motion/ws.mjs",     "motion/manifest.json",
    "node_modules/puppeteer-core/package.json",
};

// Takes errno as an argument so that callers capture it before their clean-up, whose close and
// unlink may change errno, and throw afterwards.
std::exception_ptr errnoError(std::string_view op, const std::string& path, int err) {
  return std::make_exception_ptr(base::PathError(std::string(op), path, err));
}

// Creates dir/<pattern with "*" randomised> exclusively; returns its path
// and sets fd.
std::string createTemp(const std::string& dir, std::string_view pattern, mode_t mode, base::Fd& out) {
  // O_EXCL makes a name that is already taken fail with EEXIST, and that error alone leads to
  // another random name; any other one, such as a missing permission, is thrown at once.
  for (int attempt = 0; attempt < 100; ++attempt) {
    std::string path = base::filepath::Join(dir, base::RandomName(pattern));
    int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, mode);
    if (fd >= 0) {
      out.Reset(fd);
      return path;
    }
    if (errno != EEXIST) throw base::PathError("open", path, errno);
  }
  throw base::PathError("open", base::filepath::Join(dir, std::string(pattern)), EEXIST);
}

bool equalFoldASCII(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

// Thrown by the download sink to break off a transfer that is too long. It is no std::exception,
// and downloadVerify catches it by its type to report a size mismatch.
struct SizeExceeded {};

// Needed for the marker, which is written with a trailing newline but compared with the bare
// digest.
std::string trimSpace(std::string_view s) {
  size_t b = 0, e = s.size();
  auto sp = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; };
  while (b < e && sp(s[b])) ++b;
  while (e > b && sp(s[e - 1])) --e;
  return std::string(s.substr(b, e - b));
}

// The marker's text, or nullopt when it cannot be read for any reason.
std::optional<std::string> readMarker(const std::string& folder) {
  try {
    return base::ReadFile(base::filepath::Join(folder, kMarker));
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

// Makes a rename inside dir durable. This is best effort: a failure is ignored, because the rename
// itself has already taken place.
void fsyncDir(const std::string& dir) {
  int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd >= 0) {
    ::fsync(fd);
    ::close(fd);
  }
}

bool isLoopbackHost(const std::string& host) {
  return host == "127.0.0.1" || host == "::1" || host == "localhost";
}

}  // namespace

NotWritableError::NotWritableError(std::string dir, std::exception_ptr cause)
    : Error("install directory " + dir + " is not writable: " + ErrorText(cause), cause), dir_(std::move(dir)) {}

std::string_view BuildOS() {
#if defined(__APPLE__)
  return "darwin";
#elif defined(_WIN32)
  return "windows";
#else
  return "linux";
#endif
}

std::string_view BuildArch() {
#if defined(__x86_64__)
  return "amd64";
#elif defined(__aarch64__)
  return "arm64";
#elif defined(__i386__)
  return "386";
#else
  return "unknown";
#endif
}

ManifestFile PickAsset(const Manifest& m) {
  // Matched exactly against the manifest names, for example "vux-linux-amd64"; the first match is
  // taken.
  std::string want = "vux-" + std::string(BuildOS()) + "-" + std::string(BuildArch());
  for (const ManifestFile& f : m.files) {
    if (f.name == want) return f;
  }
  throw Errorf("no release asset for {}/{} in manifest", BuildOS(), BuildArch());
}

bool downloadURLAllowed(const std::string& url) {
  try {
    net::URL u = net::ParseURL(url);
    if (u.scheme == "https") return true;
    return u.scheme == "http" && isLoopbackHost(u.host);
  } catch (const std::exception&) {
    return false;
  }
}

// Bytes reach write before the size and digest are known to be right, so a caller must keep them
// out of use until this returns and discard them when it throws.
void downloadVerify(const Context& ctx, const ManifestFile& file, const ChunkWriter& write) {
  std::string url = file.url.empty() ? file.urlLatest : file.url;
  if (!downloadURLAllowed(url)) {
    throw Errorf("download {}: refusing a non-https URL", file.name);
  }
  if (file.size > kMaxDownload) throw Error("release asset exceeds download limit");
  // A size of 0 or less counts as not given: the general ceiling then applies and the exact size
  // comparison at the end is skipped.
  const int64_t limit = file.size > 0 ? file.size : kMaxDownload;

  EVP_MD_CTX* md = EVP_MD_CTX_new();
  if (!md || EVP_DigestInit_ex(md, EVP_sha256(), nullptr) != 1) {
    EVP_MD_CTX_free(md);
    throw Error("sha256 init failed");
  }
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> mdGuard(md, EVP_MD_CTX_free);

  int64_t count = 0;
  net::Request req;
  req.method = "GET";
  req.url = url;
  req.headers.Set("User-Agent", "vux-cli-updater");
  req.ctx = ctx.WithTimeout(std::chrono::seconds(300));
  req.timeout = std::chrono::milliseconds(0);
  req.divert_status = 201;
  req.max_error_body = 4096;
  req.sink = net::Sink::Writer([&](std::string_view chunk) {
    // Lets through one byte more than the limit, so that an overrun shows in count. With limit
    // 1000, count 990 and a chunk of 20, room is 11, count becomes 1001 and the transfer is broken
    // off.
    int64_t room = limit + 1 - count;
    if (room <= 0) throw SizeExceeded{};
    std::string_view part = chunk.substr(0, static_cast<size_t>(std::min<int64_t>(room, int64_t(chunk.size()))));
    count += static_cast<int64_t>(part.size());
    EVP_DigestUpdate(md, part.data(), part.size());
    try {
      write(part);
    } catch (...) {
      // Wrapped here so that a failure of the caller's writer, such as a full disk, is reported as
      // part of the download.
      throw Wrap(std::current_exception(), "download body");
    }
    if (count > limit) throw SizeExceeded{};
  });
  net::Response resp;
  try {
    resp = net::Do(std::move(req));
  } catch (const SizeExceeded&) {
    throw Errorf("download size mismatch for {}", file.name);
  } catch (const net::TransportError& e) {
    // The byte count tells a connection lost in mid-body from a request that failed before any
    // data came.
    if (count > 0) throw Wrap(std::current_exception(), "download body");
    throw Wrapf(std::current_exception(), "download {}", file.name);
  }
  if (resp.status != 200) throw Errorf("download {}: status {}", file.name, resp.status);
  // Catches the short transfer, which the sink cannot notice: 900 bytes of a stated 1000 end here.
  if (count > limit || (file.size > 0 && count != file.size)) {
    throw Errorf("download size mismatch for {}", file.name);
  }
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned n = 0;
  EVP_DigestFinal_ex(md, digest, &n);
  std::string got = base::HexEncode(digest, n);
  // A manifest entry without a digest is refused like a wrong one, so nothing is accepted
  // unhashed. Letter case is ignored because the manifest may write its hex digits in capitals.
  if (file.sha256.empty() || !equalFoldASCII(file.sha256, got)) {
    throw Errorf("sha256 mismatch: manifest={} got={} — refusing to install", file.sha256, got);
  }
}

// Creates and removes a real file instead of looking at permission bits, so a read-only file
// system is noticed too.
void checkWritable(const std::string& dir) {
  base::Fd fd;
  std::string path = createTemp(dir, ".vux-write-probe-*", 0600, fd);
  ::close(fd.release());
  ::unlink(path.c_str());
}

// The rename puts the new file in place of the old in one step, provided both paths are on the
// same file system; applyTo ensures this by creating its temporary file beside the executable.
void replaceBinary(const std::string& from, const std::string& to) {
  if (::rename(from.c_str(), to.c_str()) != 0) throw base::PathError("rename", from, errno);
}

// Up to the rename the installed executable is untouched, so a failure at any earlier step removes
// the temporary file and leaves the old program in place. The order is download and verify, mode,
// sync, close, rename, then directory sync.
std::string applyTo(const Context& ctx, const ManifestFile& file, const std::string& executable) {
  std::string dir = base::filepath::Dir(executable);
  try {
    checkWritable(dir);
  } catch (...) {
    throw NotWritableError(dir, std::current_exception());
  }
  base::Fd fd;
  std::string tmp;
  try {
    // The file is open to its owner alone while its content is unverified; it gets 0755 after
    // downloadVerify has returned.
    tmp = createTemp(dir, ".vux-update-*", 0700, fd);
  } catch (...) {
    throw Wrap(std::current_exception(), "create temp file");
  }
  auto drop = [&] {
    if (fd.get() >= 0) ::close(fd.release());
    ::unlink(tmp.c_str());
  };
  try {
    downloadVerify(ctx, file, [&](std::string_view chunk) { base::WriteAll(fd.get(), chunk, tmp); });
  } catch (...) {
    drop();
    throw;
  }
  // Sets the mode explicitly because the umask may have masked the one given at creation.
  if (::fchmod(fd.get(), 0755) != 0) {
    auto e = errnoError("chmod", tmp, errno);
    drop();
    throw Wrap(e, "chmod new binary");
  }
  // The new executable reaches the disk before its name does.
  if (::fsync(fd.get()) != 0) {
    auto e = errnoError("sync", tmp, errno);
    drop();
    throw Wrap(e, "close new binary");
  }
  // The descriptor has been given up whether or not close succeeds, so the error path just unlinks
  // and does not call drop.
  if (::close(fd.release()) != 0) {
    auto e = errnoError("close", tmp, errno);
    ::unlink(tmp.c_str());
    throw Wrap(e, "close new binary");
  }
  try {
    replaceBinary(tmp, executable);
  } catch (...) {
    ::unlink(tmp.c_str());
    throw Wrap(std::current_exception(), "replace binary");
  }
  fsyncDir(dir);
  return executable;
}

// The runtime goes first: if its install fails, the old executable stays and still finds its own
// version's folder. The early write check spares a large download into a directory that cannot
// take the result.
std::string applyReleaseTo(const Context& ctx, const Manifest& m, const ManifestFile& file,
                           const std::string& executable) {
  std::string dir = base::filepath::Dir(executable);
  try {
    checkWritable(dir);
  } catch (...) {
    throw NotWritableError(dir, std::current_exception());
  }
  if (hasManagedRuntime(executable)) InstallRuntime(ctx, m, executable);
  return applyTo(ctx, file, executable);
}

// Resolves the kernel's link to the running program, so the result does not depend on how the
// program was called or on PATH.
std::string ExecutablePath() { return base::filepath::EvalSymlinks("/proc/self/exe"); }

std::string ApplyRelease(const Context& ctx, const Manifest& m, const ManifestFile& file) {
  return applyReleaseTo(ctx, m, file, ExecutablePath());
}

// True when at least one folder under the runtimes directory has a marker that is a regular file.
// A missing directory means no runtime; other errors are thrown, since answering false would
// update the executable without its runtime.
bool hasManagedRuntime(const std::string& executable) {
  std::string root = base::filepath::Join(base::filepath::Dir(executable), kRuntimesDir);
  std::error_code ec;
  std::filesystem::directory_iterator it(root, ec);
  if (ec) {
    if (ec == std::errc::no_such_file_or_directory) return false;
    throw base::PathError("open", root, ec.value());
  }
  for (const auto& entry : it) {
    std::error_code dec;
    if (!entry.is_directory(dec)) continue;
    std::string marker = base::filepath::Join(entry.path().string(), kMarker);
    struct stat st;
    if (::lstat(marker.c_str(), &st) != 0) {
      // A folder without a marker, or an entry that is no longer a directory, is passed over.
      if (errno == ENOENT || errno == ENOTDIR) continue;
      throw base::PathError("lstat", marker, errno);
    }
    if (S_ISREG(st.st_mode)) return true;
  }
  return false;
}

std::string RuntimePath(const std::string& executable, const std::string& version) {
  // The version becomes a folder name in the path, so it is validated before being joined.
  if (!validReleaseVersion(version)) return "";
  return base::filepath::Join(base::filepath::Dir(executable), kRuntimesDir, version, "runner.mjs");
}

// Returns quietly when folder is a complete runtime of this version and throws otherwise.
// InstallRuntime calls it on a fresh stage before publishing it, and on an existing folder before
// relying on it.
void runtimeFiles(const std::string& folder, const std::string& version) {
  for (const char* rel : kRequiredFiles) {
    if (!base::IsRegular(base::filepath::Join(folder, rel))) throw Errorf("image-edit runtime missing {}", rel);
  }
  std::string text = base::ReadFile(base::filepath::Join(folder, "release.json"));
  try {
    json::Value v = json::Parse(text);
    // The version must equal the requested one and the protocol must be the integer 1; the string
    // "1" fails. Text that does not parse ends in the same mismatch error below.
    if (v.is_object() && v.contains("version") && v["version"].is_string() &&
        v["version"].get<std::string>() == version && v.contains("protocol") &&
        v["protocol"].is_number_integer() && v["protocol"].get<int64_t>() == 1) {
      return;
    }
  } catch (const std::exception&) {
  }
  throw Error("image-edit runtime release/protocol mismatch");
}

namespace {

// Looks at whole path elements: "a/../b" is refused, while "a..b" passes. A directory entry such
// as "motion/" ends in an empty element, which is allowed.
bool unsafeEntryName(std::string_view name) {
  if (name.empty() || name.find('\\') != std::string_view::npos || name.find(':') != std::string_view::npos ||
      name[0] == '/') {
    return true;
  }
  size_t start = 0;
  while (true) {
    size_t slash = name.find('/', start);
    std::string_view el = name.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start);
    if (el == ".." || el == ".") return true;
    if (slash == std::string_view::npos) return false;
    start = slash + 1;
  }
}

// Discarding closes the archive without writing anything back, which suits one opened just for
// reading.
struct ZipCloser {
  void operator()(zip_t* z) const { zip_discard(z); }
};
struct ZipFileCloser {
  void operator()(zip_file_t* f) const { zip_fclose(f); }
};

}  // namespace

// Unpacks into dest, which should be a fresh directory, since existing files are not overwritten.
// A throw leaves the entries written so far behind; InstallRuntime removes them along with its
// stage.
void extractRuntime(const std::string& archive, const std::string& dest) {
  int err = 0;
  std::unique_ptr<zip_t, ZipCloser> z(zip_open(archive.c_str(), ZIP_RDONLY | ZIP_CHECKCONS, &err));
  if (!z) {
    // The consistency check refuses an archive that names one entry twice
    // before any entry is read.
    if (err == ZIP_ER_EXISTS) throw Error("duplicate runtime archive entry");
    zip_error_t ze;
    zip_error_init_with_code(&ze, err);
    std::string msg = std::string("open runtime archive: ") + zip_error_strerror(&ze);
    zip_error_fini(&ze);
    throw Error(msg);
  }
  zip_int64_t n = zip_get_num_entries(z.get(), 0);
  if (n > kMaxEntries) throw Error("runtime archive has too many entries");
  std::set<std::string> seen;
  int64_t used = 0;
  for (zip_int64_t i = 0; i < n; ++i) {
    // The raw name: no code-page conversion that could hide a byte.
    const char* raw = zip_get_name(z.get(), static_cast<zip_uint64_t>(i), ZIP_FL_ENC_RAW);
    // A name that cannot be read becomes empty and is refused on the next line, which also
    // guarantees a last character for the directory test.
    std::string name = raw ? raw : "";
    if (unsafeEntryName(name)) throw Error("unsafe runtime archive path");
    bool isDir = name.back() == '/';
    std::string target = base::filepath::Join(dest, name);
    // The joined path is compared, not the raw name, so two spellings that lead to one target
    // count as duplicates.
    if (!seen.insert(target).second) throw Error("duplicate runtime archive entry");

    zip_uint8_t opsys = 0;
    zip_uint32_t attr = 0;
    zip_file_get_external_attributes(z.get(), static_cast<zip_uint64_t>(i), 0, &opsys, &attr);
    // Only the file-type bits count; writers that record no type mean a
    // plain file.
    mode_t type = opsys == ZIP_OPSYS_UNIX ? static_cast<mode_t>(attr >> 16) & S_IFMT : 0;
    if (type == S_IFDIR) isDir = true;
    if (isDir) {
      base::MkdirAll(target, 0755);
      continue;
    }
    if (type != 0 && type != S_IFREG) throw Error("runtime archive contains a link or special file");

    zip_stat_t st;
    zip_stat_init(&st);
    if (zip_stat_index(z.get(), static_cast<zip_uint64_t>(i), 0, &st) != 0 || !(st.valid & ZIP_STAT_SIZE)) {
      throw Errorf("read runtime archive entry {}: {}", name, zip_strerror(z.get()));
    }
    int64_t size = static_cast<int64_t>(st.size);
    // The unsigned comparison comes first because a huge size turns negative when cast and would
    // slip past the second one. The second uses what is left: with 500 MiB used, an entry of 13
    // MiB exceeds the remaining 12.
    if (st.size > static_cast<zip_uint64_t>(kExtractBudget) || size > kExtractBudget - used) {
      throw Error("runtime archive exceeds extraction budget");
    }
    // An archive may list files without entries for their directories, so the parents are created
    // here.
    base::MkdirAll(base::filepath::Dir(target), 0755);
    // O_EXCL insists on a new file and does not follow a symbolic link that already has this name.
    base::Fd out(::open(target.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644));
    if (out.get() < 0) throw base::PathError("open", target, errno);
    ::fchmod(out.get(), 0644);

    std::unique_ptr<zip_file_t, ZipFileCloser> zf(zip_fopen_index(z.get(), static_cast<zip_uint64_t>(i), 0));
    if (!zf) throw Errorf("open runtime archive entry {}: {}", name, zip_strerror(z.get()));
    int64_t copied = 0;
    // The stated size is just a claim, so one byte more is asked for. An entry stated as 10 bytes
    // but longer yields 11 and fails the comparison below; an empty one reads 0 and passes.
    const int64_t cap = size + 1;
    char buf[1 << 16];
    while (copied < cap) {
      zip_uint64_t want = static_cast<zip_uint64_t>(std::min<int64_t>(sizeof buf, cap - copied));
      zip_int64_t got = zip_fread(zf.get(), buf, want);
      if (got < 0) throw Errorf("read runtime archive entry {}: {}", name, zip_file_strerror(zf.get()));
      if (got == 0) break;
      base::WriteAll(out.get(), std::string_view(buf, static_cast<size_t>(got)), target);
      copied += got;
    }
    if (copied != size) throw Error("runtime entry size mismatch");
    if (::close(out.release()) != 0) throw base::PathError("close", target, errno);
    used += size;
  }
}

// Builds the runtime in a hidden stage folder and publishes it with one rename, so the version
// folder appears complete or not at all. A folder that already carries the same digest is checked
// and kept without a download.
void InstallRuntime(const Context& ctx, const Manifest& m, const std::string& executable) {
  if (!m.imageEditRuntime || !validReleaseVersion(m.version)) {
    throw Error("release manifest has no versioned image-edit runtime");
  }
  const ManifestFile& rt = *m.imageEditRuntime;
  // Stricter than downloadVerify: here a size is required, so the exact length is always compared.
  if (rt.size < 1 || rt.size > kMaxRuntimeArchive || rt.sha256.size() != 64) {
    throw Error("invalid image-edit runtime metadata");
  }
  std::string dir = base::filepath::Dir(executable);
  std::string root = base::filepath::Join(dir, kRuntimesDir);
  std::string target = base::filepath::Join(root, m.version);
  if (auto marker = readMarker(target)) {
    if (trimSpace(*marker) == rt.sha256) {
      runtimeFiles(target, m.version);
      return;
    }
    // A version's folder is not replaced once it has a marker, because an executable of that
    // version may be using it.
    throw Errorf("runtime for {} already exists with different bytes; refusing to overwrite", m.version);
  }

  if (::mkdir(root.c_str(), 0755) != 0 && errno != EEXIST) {
    throw NotWritableError(dir, errnoError("mkdir", root, errno));
  }
  std::string stage;
  for (int attempt = 0; attempt < 100 && stage.empty(); ++attempt) {
    // The stage lies beside the target so that the final rename stays within one file system.
    std::string p = base::filepath::Join(root, base::RandomName(".stage-*"));
    if (::mkdir(p.c_str(), 0700) == 0) {
      stage = p;
    } else if (errno != EEXIST) {
      throw NotWritableError(dir, errnoError("mkdir", p, errno));
    }
  }
  if (stage.empty()) throw base::PathError("mkdir", base::filepath::Join(root, ".stage-*"), EEXIST);
  base::Fd fd;
  std::string archive;
  // Runs on every way out, including a throw. The archive is removed in each case, the stage
  // unless its name was cleared after the rename. Errors of the removal are swallowed, as a
  // destructor must not throw while another exception is in flight.
  struct Cleanup {
    std::string stage, archive;
    ~Cleanup() {
      if (!archive.empty()) ::unlink(archive.c_str());
      if (!stage.empty()) {
        try {
          base::RemoveAll(stage);
        } catch (const std::exception&) {
        }
      }
    }
  } cleanup{stage, ""};
  archive = createTemp(root, ".runtime-*.zip", 0600, fd);
  cleanup.archive = archive;

  downloadVerify(ctx, rt, [&](std::string_view chunk) { base::WriteAll(fd.get(), chunk, archive); });
  // Closed before extractRuntime opens the archive by its path, so that a late write error shows
  // here first.
  if (::close(fd.release()) != 0) throw base::PathError("close", archive, errno);

  extractRuntime(archive, stage);
  runtimeFiles(stage, m.version);
  // Written after the file check, so a stage that failed it does not carry a marker.
  base::WriteFile(base::filepath::Join(stage, kMarker), rt.sha256 + "\n", 0644);
  ::chmod(base::filepath::Join(stage, kMarker).c_str(), 0644);
  // The stage was made with 0700; other users must be able to enter the folder once it is
  // published.
  if (::chmod(stage.c_str(), 0755) != 0) throw base::PathError("chmod", stage, errno);
  fsyncDir(stage);

  // Renaming a directory succeeds when the target is absent or an empty directory, and fails when
  // it holds files.
  if (::rename(stage.c_str(), target.c_str()) != 0) {
    // Saved because reading the marker may change errno before the error is thrown.
    int err = errno;
    // Another process may have published the same version in the meantime. With an equal digest
    // its folder is checked and accepted, and our stage is removed on return.
    if (auto marker = readMarker(target); marker && trimSpace(*marker) == rt.sha256) {
      runtimeFiles(target, m.version);
      return;
    }
    throw base::PathError("rename", stage, err);
  }
  // The stage now lives under the target's name, so Cleanup has nothing left to remove there.
  cleanup.stage.clear();
  fsyncDir(root);
}

}  // namespace vux::update
