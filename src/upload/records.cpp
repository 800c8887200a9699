// The records the roads share: progress lines, failure recording with the
// platform's code and advice, the description task beside a transfer, the
// result table, content types and the transfer sizes.
#include <cstdlib>

#include "base/filepath.h"
#include "base/osenv.h"
#include "base/testhooks.h"
#include "base/text.h"
#include "base/unicode.h"
#include "upload/internal.h"

namespace vux::upload {

// ---------------------------------------------------------------- progress

void progress(std::string_view line) {
  // One lock for the whole process: description threads and uploads report at the same time, and
  // each line must reach the output layer whole before the next one starts.
  static std::mutex mu;
  std::lock_guard<std::mutex> lk(mu);
  output::WriteProgressLine(line);
}

// ---------------------------------------------------------------- tuning

namespace {

// Accepts a value only when the whole text is a decimal number above zero; otherwise def stands.
// So "1048576" is taken, while "16M" (parsing stops at the M), "0" and "-5" all fall back.
int64_t envBytes(const char* name, int64_t def) {
  std::string v = base::TestSetting(name);
  if (v.empty()) return def;
  char* end = nullptr;
  long long n = std::strtoll(v.c_str(), &end, 10);
  return end && *end == '\0' && n > 0 ? static_cast<int64_t>(n) : def;
}

}  // namespace

// The initialiser runs once, on the first call, and the language makes that safe between threads.
// The reference lets a test's write reach later callers, but no lock covers such writes, so make
// them before transfers start.
TransferTuning& Tuning() {
  static TransferTuning t = [] {
    TransferTuning d;
    d.PartSize = envBytes("VUX_TEST_UPLOAD_PART_SIZE", d.PartSize);
    d.MultipartMin = envBytes("VUX_TEST_UPLOAD_MULTIPART_MIN", d.MultipartMin);
    d.LargeVideoMin = envBytes("VUX_TEST_UPLOAD_LARGE_VIDEO_MIN", d.LargeVideoMin);
    d.WaitUnit = std::chrono::milliseconds(envBytes("VUX_TEST_UPLOAD_WAIT_MS", d.WaitUnit.count()));
    return d;
  }();
  return t;
}

// ---------------------------------------------------------------- content types

std::string ContentTypeFor(const std::string& name) {
  // Only a dot in the last path element counts: "clip.MP4" gives ".mp4", while in "v1.2/readme" a
  // slash follows the last dot, so the name has no extension.
  size_t dot = name.rfind('.');
  if (dot == std::string::npos || name.find('/', dot) != std::string::npos) return "application/octet-stream";
  std::string ext = base::ToLower(std::string_view(name).substr(dot));
  static const std::pair<const char*, const char*> table[] = {
      {".jpg", "image/jpeg"},  {".jpeg", "image/jpeg"},      {".png", "image/png"},   {".gif", "image/gif"},
      {".webp", "image/webp"}, {".hif", "image/heic"},       {".heic", "image/heic"}, {".heif", "image/heic"},
      {".mp4", "video/mp4"},   {".m4v", "video/mp4"},        {".mov", "video/quicktime"},
      {".mkv", "video/x-matroska"}, {".webm", "video/webm"}, {".mp3", "audio/mpeg"},  {".m4a", "audio/mp4"},
      {".wav", "audio/wav"},
  };
  for (const auto& [e, type] : table)
    if (ext == e) return type;
  return "application/octet-stream";
}

// ---------------------------------------------------------------- failures

const char* const kNetworkPartHint =
    "the network dropped this part repeatedly — retry the upload; on flaky links lower --part-concurrency (e.g. 1)";

std::string storageQuotaHint() {
  // The web app's subscription page is a setting of the output layer.
  return "storage limit reached. Upgrade at " + output::WebSubscriptionURL;
}

// Accepts 1 to 64 characters of a-z, 0-9 and underscore. "album_not_found" passes; "Not found"
// fails at its capital N.
bool isLikelyMachineCode(std::string_view text) {
  if (text.empty() || text.size() > 64) return false;
  for (char ch : text) {
    bool ok = (ch >= 'a' && ch <= 'z') || (ch >= '0' && ch <= '9') || ch == '_';
    if (!ok) return false;
  }
  return true;
}

// The explicit code wins; a message shaped like a code is the second choice. Errors that hold no
// APIError give "".
std::string errorCode(const std::exception_ptr& err) {
  const auto* api = errors::As<client::APIError>(err);
  if (!api) return "";
  if (!api->Code.empty()) return api->Code;
  if (isLikelyMachineCode(api->Message)) return api->Message;
  return "";
}

// Replaces Err, Code and Hint together, so no advice from an earlier failure lingers. Status and
// MediaID stay as the caller left them.
void recordError(Result& r, std::string_view step, const std::exception_ptr& err) {
  r.Err = std::string(step) + ": " + ErrorText(err);
  r.Code = errorCode(err);
  r.Hint.clear();
  if (r.Code == "storage_quota_exceeded") r.Hint = storageQuotaHint();
  // Searching from position 0 makes this a prefix test: "put part 7" gets the network hint,
  // "generate-upload-url" does not. A quota hint set above is kept.
  if (r.Hint.empty() && step.rfind("put part", 0) == 0) r.Hint = kNetworkPartHint;
}

// ---------------------------------------------------------------- description

DescribeTask::DescribeTask(const Context& ctx, DescribeInput in, DescribeFunc fn)
    : ctx_(ctx.WithCancel()), future_(promise_.get_future()) {
  // Without a describer the promise is fulfilled here and no thread starts, so Wait and TryTake
  // answer at once with an empty result.
  if (!fn) {
    promise_.set_value(DescribeResult{});
    return;
  }
  // Must come before the thread starts, because in is moved into the lambda and its name is gone
  // afterwards.
  progressf("[{}] generating AI description...", in.Name);
  thread_ = std::thread([this, in = std::move(in), fn = std::move(fn)] {
    DescribeResult out;
    try {
      out = fn(ctx_, in);
      out.Description = std::string(base::TrimSpace(out.Description));
    } catch (const std::exception& e) {
      // A failed description becomes an empty one instead of an exception, so Wait does not
      // rethrow it and the upload can still be confirmed.
      out = DescribeResult{};
      // A task stopped by its own upload says nothing more.
      if (!ctx_.Done()) {
        progressf("[{}] warning: AI description failed ({}) — uploading without one", in.Name, e.what());
      }
    }
    promise_.set_value(std::move(out));
  });
}

// Cancelling before joining matters: a road that returns early would otherwise sit here until the
// describer finished. The join is needed because the thread uses this object.
DescribeTask::~DescribeTask() {
  ctx_.Cancel();
  if (thread_.joinable()) thread_.join();
}

// A future can be read only once, so the result is kept in taken_ and both readers can be called
// repeatedly, in either order.
DescribeResult DescribeTask::Wait() {
  if (!taken_) taken_ = future_.get();
  return *taken_;
}

// Never blocks: a wait of zero seconds only asks whether the result is there, and nullopt means it
// is not ready yet.
std::optional<DescribeResult> DescribeTask::TryTake() {
  if (taken_) return taken_;
  if (future_.wait_for(std::chrono::seconds(0)) != std::future_status::ready) return std::nullopt;
  taken_ = future_.get();
  return taken_;
}

std::unique_ptr<DescribeTask> describeAsync(const Context& ctx, const DescribeInput& in, const Options& opts) {
  return std::make_unique<DescribeTask>(ctx, in, opts.DescribeMedia);
}

// ---------------------------------------------------------------- table

void Results::PrettyTable(std::ostream& w) const {
  output::TabWriter tw(w);
  tw.Row("FILE", "STATUS", "MEDIAID", "ERROR");
  int64_t ok = 0;
  for (const Result& r : *this) {
    if (r.Status == "ok") {
      ok++;
      tw.Row(base::filepath::Base(r.File), "ok", r.MediaID, "");
    } else {
      tw.Row(base::filepath::Base(r.File), "error", "", r.Err);
    }
  }
  // The rows must be flushed before the summary is written straight to w, or the summary could
  // come out ahead of them.
  tw.Flush();
  w << fmt::format("\nFinished: {}/{} uploaded successfully\n", ok, size());
}

}  // namespace vux::upload
