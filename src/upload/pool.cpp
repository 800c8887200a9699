// The pool: file workers take the paths in order, each file is routed to its
// road, and every outcome lands in its own Result.
#include <unistd.h>

#include "base/filepath.h"
#include "contenthash/contenthash.h"
#include "heif/heif.h"
#include "upload/internal.h"

namespace vux::upload {

// The order of the tests matters: images leave first at any size, then videos strictly above
// LargeVideoMin. The rest is split by size, and a file of exactly MultipartMin bytes goes up in
// parts.
Result runUpload(Road& road, Result result) {
  if (road.contentType.rfind("image/", 0) == 0) return uploadImageV2(road, std::move(result));
  if (road.contentType.rfind("video/", 0) == 0 && road.size > Tuning().LargeVideoMin) {
    return uploadLargeVideo(road, std::move(result));
  }
  if (road.size < Tuning().MultipartMin) return uploadV1(road, std::move(result));
  return uploadMultipart(road, std::move(result));
}

namespace {

// The converted JPEG of a HEIF photo, removed when its road returns.
struct TempPath {
  std::string path;
  ~TempPath() {
    if (!path.empty()) ::unlink(path.c_str());
  }
};

// Replaces the last extension: "IMG_1.HEIC" becomes "IMG_1.jpeg". A name without a dot just gets
// the suffix.
std::string jpegName(const std::string& path) {
  std::string base = base::filepath::Base(path);
  size_t dot = base.rfind('.');
  if (dot != std::string::npos) base.resize(dot);
  return base + ".jpeg";
}

Result uploadOne(const Context& ctx, client::Client& c, const std::string& albumID, const std::string& path,
                 Options opts) {
  Result result;
  result.File = path;
  // Starts as an error, so an early return only has to fill in Err; a road has to set "ok" itself.
  result.Status = "error";
  base::FileInfo info;
  try {
    info = base::Stat(path);
  } catch (const std::exception& e) {
    result.Err = std::string("stat: ") + e.what();
    return result;
  }
  if (info.is_dir()) {
    result.Err = "is a directory";
    return result;
  }
  if (opts.ContentHash.empty()) {
    try {
      // The key is made from the original file, before any HEIF conversion. opts is this call's
      // own copy, so one file's key does not reach the next.
      opts.ContentHash = contenthash::PreKey(path);
    } catch (const std::exception&) {
      // Uploaded without a key.
    }
  }

  Road road;
  road.ctx = ctx;
  road.c = &c;
  road.albumID = albumID;
  road.opts = opts;

  bool heifFile = false;
  try {
    heifFile = heif::IsHEIF(path);
  } catch (const std::exception&) {
    heifFile = false;
  }
  if (heifFile) {
    // Lives until runUpload below has returned, so the JPEG is still on disk while it is being
    // sent. If the conversion or the Stat fails, control leaves this block and the original file
    // is uploaded.
    TempPath jpeg;
    try {
      jpeg.path = heif::ToJPEG(path, 100);
    } catch (const std::exception&) {
      // Sent as it is.
    }
    if (!jpeg.path.empty()) {
      std::optional<base::FileInfo> ji;
      try {
        ji = base::Stat(jpeg.path);
      } catch (const std::exception&) {
      }
      if (ji) {
        road.path = jpeg.path;
        // The upload carries the photo's own name with a new extension, not the name of the
        // temporary file.
        road.name = jpegName(path);
        road.size = ji->size;
        road.contentType = "image/jpeg";
        return runUpload(road, std::move(result));
      }
    }
  }
  road.path = path;
  road.name = base::filepath::Base(path);
  road.size = info.size;
  road.contentType = ContentTypeFor(road.name);
  return runUpload(road, std::move(result));
}

}  // namespace

Result UploadOne(const Context& ctx, client::Client& c, const std::string& albumID, const std::string& path,
                 const Options& opts) {
  return uploadOne(ctx, c, albumID, path, opts);
}

// Results keep the order of paths whatever order the files finish in: each worker writes only to
// the slot of the index it took, so the vector needs no lock.
Results RunWithOptions(const Context& ctx, client::Client& c, const std::string& albumID,
                       const std::vector<std::string>& paths, int concurrency, const Options& opts) {
  const int64_t total = static_cast<int64_t>(paths.size());
  Results results(paths.size());
  std::atomic<int64_t> next{0}, done{0}, ok{0};
  auto worker = [&] {
    for (;;) {
      // Checked before an index is taken, so files left over after a cancellation keep an empty
      // Status.
      if (ctx.Done()) return;
      const int64_t i = next.fetch_add(1);
      if (i >= total) return;
      const std::string& path = paths[static_cast<size_t>(i)];
      Result r = uploadOne(ctx, c, albumID, path, opts);
      const int64_t d = done.fetch_add(1) + 1;
      if (r.Status == "ok") {
        ok.fetch_add(1);
        progressf("[{}/{}] {} ok (mediaId={})", d, total, base::filepath::Base(path), r.MediaID);
      } else {
        progressf("[{}/{}] {} ERROR: {}", d, total, base::filepath::Base(path), r.Err);
      }
      results[static_cast<size_t>(i)] = std::move(r);
    }
  };
  // A concurrency of 0 or less still gives one worker. Workers beyond the number of paths find no
  // index and return.
  const int workers = std::max(1, concurrency);
  std::vector<std::thread> threads;
  for (int i = 0; i < workers; i++) threads.emplace_back(worker);
  for (auto& t : threads) t.join();
  if (ctx.Done()) {
    // Files no worker reached before the stop.
    for (size_t i = 0; i < paths.size(); i++) {
      // uploadOne sets a Status on each return, so an empty one marks a file that was not started.
      // If 3 of 5 files were taken before the stop, the last 2 are reported as canceled.
      if (results[i].Status.empty()) {
        results[i].File = paths[i];
        results[i].Status = "error";
        results[i].Err = "canceled";
      }
    }
    progressf("Interrupted: {}/{} uploaded successfully", ok.load(), total);
    return results;
  }
  progressf("Finished: {}/{} uploaded successfully", ok.load(), total);
  return results;
}

}  // namespace vux::upload
