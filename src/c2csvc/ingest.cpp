// A finished spool file into the camera's album: skipped when the library
// already holds its content key, else uploaded through the upload pool's
// single-file path, with one renewal of the session's token when the
// platform refuses it; the spool copy is then freed and remembered.
#include <fmt/format.h>

#include "base/context.h"
#include "base/files.h"
#include "base/gotime.h"
#include "base/stdlog.h"
#include "base/text.h"
#include "c2csvc/internal.h"
#include "client/client.h"
#include "client/library.h"
#include "contenthash/contenthash.h"
#include "output/output.h"
#include "upload/upload.h"

namespace vux::c2csvc {

namespace {

std::optional<base::FileInfo> statQuiet(const std::string& path) {
  try {
    return base::Stat(path);
  } catch (...) {
    return std::nullopt;
  }
}

}  // namespace

// The subscription page's address is the program's setting for it, the one
// the upload hints name.
const errors::Sentinel& errQuotaExceeded() {
  static const errors::Sentinel s("VUX storage quota exceeded \xe2\x80\x94 upgrade at " + output::WebSubscriptionURL);
  return s;
}

void session::ingest(const std::string& realPath, const std::string& virtualPath) {
  Context ctx = Context::Background().WithTimeout(std::chrono::minutes(30));
  auto start = std::chrono::steady_clock::now();
  int64_t size = 0;
  if (auto st = statQuiet(realPath)) size = st->size;
  std::string key;
  try {
    key = contenthash::PreKey(realPath);
  } catch (...) {
    throw Wrap(std::current_exception(), "hash");
  }
  auto [albumID, albumName] = boundAlbum();
  client::CheckBackedUpResponse dup;
  try {
    withClient([&](client::Client& c) { dup = c.CheckBackedUp(ctx, {key}); });
  } catch (...) {
    throw Wrap(std::current_exception(), "dedup check");
  }
  if (!dup.BackedUp.empty()) {
    base::Logf("{}: {} ({} bytes): already backed up (media {}) \xe2\x80\x94 skipping upload", logPrefix("conn", *this),
               base::Quote(virtualPath), size, dup.BackedUp.front().MediaID);
    return;
  }
  upload::Options opts;
  opts.ContentHash = key;
  upload::Result res = upload::UploadOne(ctx, *api_, albumID, realPath, opts);
  if (res.Status != "ok" && res.Err.find("HTTP 401") != std::string::npos) {
    bool renewed = false;
    try {
      reauth();
      renewed = true;
    } catch (...) {
    }
    if (renewed) {
      std::tie(albumID, albumName) = boundAlbum();
      upload::Options again;
      again.ContentHash = key;
      res = upload::UploadOne(ctx, *api_, albumID, realPath, again);
    }
  }
  if (res.Status != "ok") {
    if (res.Code == "storage_quota_exceeded") errQuotaExceeded().Throw();
    throw Errorf("upload failed: {}", res.Err);
  }
  markIngested();
  auto took = std::chrono::round<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
  base::Logf("{}: {} ({} bytes) \xe2\x86\x92 album {} (media {}) in {}", logPrefix("conn", *this),
             base::Quote(virtualPath), size, base::Quote(albumName), res.MediaID, base::FormatDuration(took));
}

void session::finishUpload(const std::string& realPath, const std::string& virtualPath) {
  ingest(realPath, virtualPath);
  auto st = statQuiet(realPath);
  if (!st) return;
  rememberIngested(virtualPath, st->size, st->mtime);
  try {
    base::Remove(realPath);
  } catch (const std::exception& e) {
    base::Logf("{}: {}: could not free spool file after ingest: {}", logPrefix("conn", *this),
               base::Quote(virtualPath), e.what());
  }
}

}  // namespace vux::c2csvc
