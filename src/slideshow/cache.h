// The slideshow's on-disk media cache of album mode: a stored file is served
// from disk with ranges; a missing one is fetched once, streamed to the
// browser and written to a download file that takes its final name only
// when complete.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <string_view>

#include "client/client.h"
#include "httpd/httpd.h"

namespace vux::net {
class Stream;
}

namespace vux::slideshow {

// Copies the rest of a platform reply's body to the browser, flushing each
// chunk, until either side ends; closes the body.
void relayBody(net::Stream& body, httpd::ResponseWriter& w);

// A directory of plain files named by the SHA-256 of the URL path they hold,
// filled from the platform as the browser asks for them.
class slideshowCache {
 public:
  slideshowCache(std::string dir, int64_t maxSize, std::shared_ptr<client::Client> api);

  const std::string dir;
  const int64_t maxSize;  // 0: no limit
  std::shared_ptr<client::Client> api;
  // A fill is abandoned after this long without data.
  std::chrono::milliseconds idleTimeout{std::chrono::seconds(60)};

  // The GET handler of the media route.
  void ServeHTTP(httpd::Request& req, httpd::ResponseWriter& w);

  // <dir>/<sha256 hex of the decoded URL path>
  std::string entryPath(std::string_view urlPath) const;
  // At most one fill per path and kMaxFills at once.
  bool beginFill(const std::string& urlPath);
  void endFill(const std::string& urlPath);
  // Removes the oldest stored files until the total is within maxSize.
  void evictIfNeeded();
  // Removes download files at least a day old.
  void sweepStaleTemps();

  static constexpr size_t kMaxFills = 4;

 private:
  void serveFile(httpd::Request& req, httpd::ResponseWriter& w, const std::string& path);
  void streamMiss(httpd::Request& req, httpd::ResponseWriter& w);

  std::mutex mu_;
  std::set<std::string> fills_;
};

// Creates dir (private) and sweeps stale downloads; "create cache dir: %w".
std::unique_ptr<slideshowCache> newSlideshowCache(const std::string& dir, int64_t maxSize,
                                                  std::shared_ptr<client::Client> api);
// ~/.vux/slideshow-cache, else vux-slideshow-cache in the temporary directory.
std::string defaultSlideshowCacheDir();
// True for no range and for "bytes=0-" (unit in any case, blanks ignored).
bool isFullObjectRange(std::string_view rangeHeader);
// The media type for the URL path's extension, "" when unknown.
std::string contentTypeForPath(std::string_view urlPath);
}  // namespace vux::slideshow
