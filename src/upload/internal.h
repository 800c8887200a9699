// What the files of the upload package share: the records every road takes,
// failure recording, the description task, the transfer layer (clients, the
// IPv4 switch, attempts, URL-free errors), the resume files, and the roads
// themselves. Included by the package and by its tests only.
#pragma once

#include <atomic>
#include <map>

#include <fmt/format.h>
#include <chrono>
#include <cstdint>
#include <exception>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/context.h"
#include "base/errors.h"
#include "base/files.h"
#include "base/gotime.h"
#include "client/client.h"
#include "net/net.h"
#include "upload/upload.h"
#include "vuro/probe.h"

namespace vux::upload {

// ---- progress ---------------------------------------------------------------------

// One line on the shell's standard-error writer (a line end is added); lines
// of parallel workers never mix.
void progress(std::string_view line);
template <typename... Args>
void progressf(fmt::format_string<Args...> f, Args&&... args) {
  progress(fmt::format(f, std::forward<Args>(args)...));
}

// ---- what every road receives --------------------------------------------------------

struct Road {
  Context ctx = Context::Background();
  client::Client* c = nullptr;
  std::string albumID;      // as the caller requested it (may be "")
  std::string path;         // the file to read
  std::string name;         // the display name sent to the platform
  int64_t size = 0;
  std::string contentType;
  Options opts;
};

// ---- failure recording (records.cpp) ---------------------------------------------------

// Error = step + ": " + the error's text; Code and Hint from the platform's
// refusal (the storage hint, or the network hint for "put part" steps).
void recordError(Result& r, std::string_view step, const std::exception_ptr& err);
// The platform's machine-readable code of a refusal in the chain, or "".
std::string errorCode(const std::exception_ptr& err);
bool isLikelyMachineCode(std::string_view text);
// "storage limit reached. Upgrade at <subscription page>"
std::string storageQuotaHint();
extern const char* const kNetworkPartHint;

// ---- the description beside a transfer (records.cpp) -----------------------------------

// One describer call running on a thread of its own. It owns copies of what
// it reads and a context of its own, derived from the upload's: when the
// task is dropped before its result was taken (the upload failed), it is
// cancelled and joined, so it never outlives the road that started it, and
// a file the road removes afterwards (a converted JPEG, a proxy) is no
// longer being read. Without a describer the empty result is ready at once.
class DescribeTask {
 public:
  DescribeTask(const Context& ctx, DescribeInput in, DescribeFunc fn);
  ~DescribeTask();
  DescribeTask(const DescribeTask&) = delete;
  DescribeTask& operator=(const DescribeTask&) = delete;

  // Waits for the result (the empty one after a failure).
  DescribeResult Wait();
  // The result when it is already there, without waiting.
  std::optional<DescribeResult> TryTake();

 private:
  Context ctx_;
  std::promise<DescribeResult> promise_;
  std::future<DescribeResult> future_;
  std::optional<DescribeResult> taken_;
  std::thread thread_;
};

// Starts the task ("[name] generating AI description..." when there is a
// describer; a failure prints the warning and yields the empty result).
std::unique_ptr<DescribeTask> describeAsync(const Context& ctx, const DescribeInput& in, const Options& opts);

// ---- transfers (transfer.cpp) ---------------------------------------------------------

// A storage answer of 300 and above: "<Op> failed: <status line>".
class httpStatusError : public Error {
 public:
  httpStatusError(std::string op, int status, std::string text);
  std::string Op;
  int Status = 0;
  std::string Text;
};

// The process-wide switch to IPv4 transfers: off at start, never off again.
extern std::atomic<bool> forceIPv4;
const net::Client& defaultTransferClient();
const net::Client& ipv4TransferClient();

// The error without its presigned URL: a transport failure reads
// "<Op> storage/<object>[#part<N>]: <cause>" and still wraps the cause;
// anything else comes back unchanged.
std::exception_ptr sanitizeTransferError(const std::exception_ptr& err);
// No HTTP status came back (or a reset or broken pipe).
bool isNetworkFailure(const std::exception_ptr& err);

// One attempt of a transfer, on the client it is given, under the attempt's
// own deadline.
using AttemptFunc = std::function<void(const Context& attemptCtx, const net::Client& client, int attempt)>;
// Runs up to attempts attempts with waits of k units between them, the
// switch to IPv4 on the first network failure on the default client, and
// "after N attempts: <last error>" at the end. stopOn404 ends at once on a
// storage 404.
void withAttempts(const Context& ctx, int attempts, std::chrono::milliseconds perAttempt, const std::string& name,
                  bool stopOn404, const AttemptFunc& attempt);

// One whole-file PUT, streamed from disk (3 attempts of at most 30 minutes).
void putFile(const Context& ctx, const std::string& url, const std::string& path, const std::string& contentType,
             const std::map<std::string, std::string>& headers);

// ---- multipart (multipart.cpp) -------------------------------------------------------

// The parts of a size: ceil(size / part size).
int64_t partCountFor(int64_t size);
int64_t countWithETag(const std::vector<client::MultipartPart>& parts);

using ReSign = std::function<std::string(const Context& ctx)>;
// One part from memory: 6 attempts of at most 10 minutes, re-signed from
// the second attempt on; returns the storage's ETag. The bytes are handed
// to the first attempt; a later one gets them from reload (the same range
// of the open file) when given.
std::string putPart(const Context& ctx, const std::string& url, std::string bytes, const std::string& contentType,
                    const std::string& name, const ReSign& resign, const std::function<std::string()>& reload);

using OnPart = std::function<void(const client::MultipartPart& part)>;

struct PartSettings {
  std::string albumID;
  std::string contentType;
  std::string name;  // for progress lines
  int concurrency = 0;
  std::vector<client::MultipartPart> start;  // n entries to resume, else empty
  OnPart onPart;
};

struct PartsOutcome {
  std::vector<client::MultipartPart> parts;
  std::string step;          // "" on success
  std::exception_ptr err;    // nullptr on success
};

// Reads, signs and sends the missing parts with min(n, concurrency) workers;
// the first failure cancels the others.
PartsOutcome uploadParts(const Context& ctx, client::Client& c, int fd, int64_t size, const std::string& uploadID,
                         const std::string& filePath, const PartSettings& s);

class resumeState;
// Passes of uploadParts while each one stores at least one part (at most 20).
PartsOutcome uploadPartsWithPasses(const Context& ctx, client::Client& c, int fd, int64_t size,
                                   const std::string& uploadID, const std::string& filePath,
                                   const std::string& albumID, const std::string& contentType,
                                   const std::string& name, int concurrency, int64_t n, resumeState* state);

// The storage answered 404 for the upload: it no longer exists.
bool isUploadGone(const std::exception_ptr& err);
// The label of a step that a resume can continue ("put part", "sign part").
bool resumableStage(std::string_view step);
std::string resumeHint(int64_t done, int64_t total);

// The upload of a multipart attempt: ids from the resume state (with the
// resume line) or from a new create (which writes a new resume file).
// False when the create failed (recorded in result).
bool beginMultipart(Road& road, Result& result, const base::FileInfo& info, std::unique_ptr<resumeState>& state,
                    client::MultipartCreateResponse& ids);
// Opens the file, describes it beside the parts, sends the missing parts and
// completes (with the client processing of a large video), applying the
// resume protocol to every failure. restart is set when a resumed upload
// turned out to be gone from storage.
Result sendPartsAndComplete(Road& road, Result result, const client::MultipartCreateResponse& ids,
                            resumeState* state, bool loaded, const std::string& proxyPath,
                            const std::optional<client::ClientProcessing>& processing, bool& restart);
// The frame of both resumable roads: collects stale resume files, reads the
// file's information, loads a fitting resume state and runs the attempt
// with it, then once more without one when the attempt asks for a restart.
using ResumableAttempt = std::function<Result(Road& road, Result result, const base::FileInfo& info,
                                              std::unique_ptr<resumeState> state, bool& restart)>;
Result runResumable(Road& road, Result result, const ResumableAttempt& attempt);
// Aborts the upload, removes the resume file and records the failure.
void giveUpMultipart(Road& road, Result& result, const client::MultipartCreateResponse& ids, resumeState* state,
                     std::string_view step, const std::exception_ptr& err);

// Aborts under a context without the caller's cancellation; a failure is a
// warning line.
void abortMultipart(client::Client& c, const std::string& name, const client::MultipartCreateResponse& ids);

// ---- resume files (resume.cpp) -------------------------------------------------------

struct resumeFile {
  int64_t version = 0;
  std::string sourcePath;
  int64_t size = 0;
  int64_t modTimeUnix = 0;
  std::string requestAlbumId;
  std::string albumId;
  std::string name;
  std::string contentType;
  std::string uploadId;
  std::string mediaId;
  std::string filePath;
  std::optional<std::vector<client::MultipartPart>> parts;
  std::optional<client::ClientProcessing> clientProcessing;
  std::string aiDescription;
  base::Time createdAt;
};

// The record of one multipart upload on disk, shared by the part workers.
// Callers hold none at all when resume files are switched off.
class resumeState {
 public:
  resumeFile data;   // guarded by mu
  std::string path;  // "" when resume files are off

  client::MultipartCreateResponse createResponse() const;
  std::vector<client::MultipartPart> prefilledParts(int64_t total) const;
  int64_t partCount() const;
  void addPart(const client::MultipartPart& p);
  void setClientProcessing(const client::ClientProcessing& cp);
  void setDescription(const std::string& text);
  void captureDescription(DescribeTask* task);
  void save();
  void saveLocked();
  void discard();

  mutable std::mutex mu;
};

// <home>/.vux/uploads, or "" without a home directory (resume files off).
std::string defaultResumeDir();
// The directory in use; tests point it elsewhere.
extern std::string resumeDir;
// The clock of the age checks (tests move it).
extern std::function<std::chrono::system_clock::time_point()> resumeNow;
constexpr std::chrono::seconds kResumeMaxAge{518400};  // six days

std::string resumeStatePath(const std::string& sourcePath, const std::string& requestAlbumID);
std::unique_ptr<resumeState> newResumeState(const std::string& sourcePath, const std::string& requestAlbumID,
                                            const base::FileInfo& info, const std::string& name,
                                            const client::MultipartCreateResponse& created,
                                            const std::string& contentType);
std::unique_ptr<resumeState> loadResumeState(const std::string& sourcePath, const std::string& requestAlbumID,
                                             const base::FileInfo& info, const std::string& name,
                                             const std::string& contentType);
// Removes stale files of the resume directory, once per process.
void gcResumeStates();
// Lets gcResumeStates run again (tests).
void resetResumeGC();

// ---- the roads ---------------------------------------------------------------------

Result uploadV1(Road& road, Result result);
Result uploadImageV2(Road& road, Result result);
Result uploadMultipart(Road& road, Result result);
Result uploadLargeVideo(Road& road, Result result);
// The router: picks the road by content type and size.
Result runUpload(Road& road, Result result);

extern const std::vector<std::string> kImageVariants;

// ---- very large videos (largevideo.cpp) ------------------------------------------------

struct LocalDerivatives {
  std::string PosterPath;
  std::string ProxyPath;
  double Duration = 0;
  std::string Dimensions;
  std::string DateTaken;

  // Removes the poster and proxy files that are set.
  void cleanup();
};

LocalDerivatives processLocalVideo(const Context& ctx, const std::string& ffmpeg, const std::string& src,
                                   const std::string& name);
vuro::MediaProbe probeVideo(const Context& ctx, const std::string& ffmpeg, const std::string& src);
std::string extractPoster(const Context& ctx, const std::string& ffmpeg, const std::string& src);
bool needsProxy(const std::string& name, const vuro::MediaProbe& p);
// The proxy's ffmpeg arguments after the program.
std::vector<std::string> proxyArgs(const std::string& src, const vuro::MediaProbe& p, const std::string& out);
std::string encodeProxy(const Context& ctx, const std::string& ffmpeg, const std::string& src,
                        const vuro::MediaProbe& p);
std::string parseCreationTime(const std::string& text);
std::string uploadDerivative(const Context& ctx, client::Client& c, const std::string& mediaID,
                             const std::string& sourceFilePath, const std::string& albumID, const std::string& kind,
                             const std::string& localPath, const std::string& contentType, const std::string& name,
                             int partConcurrency);

}  // namespace vux::upload
