// The upload pool: local files into the user's library through presigned
// storage URLs. Each file takes one road by its content type and size: the
// image pipeline (images, any size, with resized variants), one presigned
// PUT (under 64 MiB), a multipart upload in 16 MiB parts with a resume file
// (64 MiB and more), or, for videos over 2 GiB, a poster and a playback
// proxy made locally with ffmpeg before the parts. Failures are per file:
// they end up in the file's Result, never as an error of the batch.
//
// Progress goes to the shell's standard-error writer: the pool's lines begin
// "[done/total]", the roads' lines "[file name]". Presigned URLs never
// appear in a message, a result or a log line.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <ostream>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/errors.h"
#include "output/output.h"
#include "upload/result.h"

namespace vux::client {
class Client;
}

namespace vux::upload {

// What the describer is given for one file.
struct DescribeInput {
  std::string Path;         // the local file to read (the converted JPEG for a HEIF photo)
  std::string Name;         // the file name shown to the platform
  std::string ContentType;
  std::string ProxyPath;    // the local proxy of a video over 2 GiB made in this run, else ""
};

struct DescribeResult {
  std::string Description;
  std::string CategoryTags;  // categories as one text; only the image pipeline sends it on
};

// Produces an AI description of a file while its bytes upload. Called from
// several threads at once; the context ends when the upload no longer needs
// the description.
using DescribeFunc = std::function<DescribeResult(const Context& ctx, const DescribeInput& in)>;

// Settings of one run; every worker uses its own copy.
struct Options {
  std::string NewAlbumName;  // album the platform creates at upload time (image pipeline, multipart create)
  std::string ContentHash;   // precomputed quick content key; "" = computed per file
  int PartConcurrency = 0;   // part workers of one multipart upload; 0 or less = 4
  std::string FFmpegPath;    // needed only for videos over 2 GiB
  DescribeFunc DescribeMedia;
};

// The results in input order; draws the FILE/STATUS/MEDIAID/ERROR table.
struct Results : std::vector<Result>, output::Renderer {
  using std::vector<Result>::vector;
  void PrettyTable(std::ostream& w) const override;
};

// Uploads paths with max(1, concurrency) file workers and returns one Result
// per path. Prints "[d/n] name ok (mediaId=...)" or "[d/n] name ERROR: ..."
// per file and "Finished: ok/n uploaded successfully" at the end. When the
// context ends first, a path no worker took is an error "canceled", an
// upload in progress ends as an error (a multipart one "upload interrupted",
// resumable), and the last line is "Interrupted: ok/n uploaded
// successfully".
Results RunWithOptions(const Context& ctx, client::Client& c, const std::string& albumID,
                       const std::vector<std::string>& paths, int concurrency, const Options& opts);

// One file, without the pool's lines.
Result UploadOne(const Context& ctx, client::Client& c, const std::string& albumID, const std::string& path,
                 const Options& opts);

// The MIME type by the name's last extension (lower-cased):
// application/octet-stream when unknown or absent.
std::string ContentTypeFor(const std::string& name);

// ---- the album of an upload

// The id of the album of that name (case-insensitive), created when missing.
std::string resolveOrCreateAlbum(client::Client& c, const std::string& name);
// The error an upload without an album reports, listing up to 10 albums.
Error needsAlbumError(client::Client& c);

// ---- files named by upload arguments

// Patterns of one comma-separated --include/--exclude value.
std::vector<std::string> splitGlobs(const std::string& value);
// A base name passes when no exclude pattern matches and, with include
// patterns, one of them matches.
bool matchFilters(const std::string& name, const std::vector<std::string>& include,
                  const std::vector<std::string>& exclude);
// The names in a directory ("." and ".." left out), sorted; throws
// "open <dir>: <reason>".
std::vector<std::string> listDirNames(const std::string& dir);
// The regular files under root, depth first in lexical order, hidden entries
// and symbolic links skipped.
std::vector<std::string> walkDir(const std::string& root, const std::vector<std::string>& include,
                                 const std::vector<std::string>& exclude);
// Files named by upload arguments: files as given, directories walked with
// recursive, anything else expanded as a pattern.
std::vector<std::string> expandPaths(const std::vector<std::string>& args, bool recursive,
                                     const std::vector<std::string>& include, const std::vector<std::string>& exclude);

// Sizes and waits of the transfers. The defaults are the product's; tests
// lower them, in process by writing Tuning() and in black-box runs through
// the test-only environment variables VUX_TEST_UPLOAD_PART_SIZE,
// VUX_TEST_UPLOAD_MULTIPART_MIN, VUX_TEST_UPLOAD_LARGE_VIDEO_MIN (bytes) and
// VUX_TEST_UPLOAD_WAIT_MS (the wait unit), read once at first use. They
// exist so that tests never write gigabytes or sleep for seconds; no user
// setting depends on them.
struct TransferTuning {
  int64_t PartSize = int64_t{16} << 20;        // bytes per part of a multipart upload
  int64_t MultipartMin = int64_t{64} << 20;    // files of this size and more go in parts
  int64_t LargeVideoMin = int64_t{2} << 30;    // videos above this get a local poster and proxy
  std::chrono::milliseconds WaitUnit{1000};    // the wait after failed attempt k is k units
};
TransferTuning& Tuning();

}  // namespace vux::upload

namespace vux::json {
template <>
struct Codec<upload::Results> : Codec<std::vector<upload::Result>> {};
}  // namespace vux::json
