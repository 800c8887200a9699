// The slideshow server: a small HTTP server with a built-in page that plays
// the media of a local folder or of a library album full screen in the
// user's browser. In album mode it relays the page's media requests to the
// platform with the user's access, through an on-disk media cache
// (slideshow/cache.h).
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

#include "base/context.h"

namespace vux::client {
class Client;
}

namespace vux::slideshow {

struct Options {
  // Folder mode: the media files directly in this folder.
  std::string folder;
  // Album mode, when api is set: every media record of the album.
  std::shared_ptr<client::Client> api;
  std::string albumID;

  std::chrono::nanoseconds delay{std::chrono::seconds(5)};  // per image slide
  bool metadata = false;                                    // the caption overlay
  // The address to bind; a host beyond loopback needs the run's access
  // secret in album mode.
  std::string host = "127.0.0.1";

  // Album mode: the on-disk media cache, in cacheDir ("" for
  // defaultSlideshowCacheDir()) and bounded by cacheLimit bytes (0: none).
  bool cache = true;
  std::string cacheDir;
  int64_t cacheLimit = 0;
};

// A slideshow server serving in the background.
class Show {
 public:
  // Lists the media ("failed to list album media", "failed to read folder",
  // "no supported media found"), listens at the host on a free port
  // ("failed to start server"), opens the cache in album mode ("invalid base
  // URL"; a cache that cannot be opened is reported on standard error and
  // left out) and starts serving.
  static std::unique_ptr<Show> Start(const Context& ctx, const Options& opts);
  ~Show();
  Show(const Show&) = delete;
  Show& operator=(const Show&) = delete;

  size_t Items() const;
  // The page's address: http://host:port, with the access secret when the
  // run needs one.
  const std::string& Address() const;

  // Waits up to `wait` for the server to stop serving; true once it has.
  bool WaitServed(std::chrono::milliseconds wait);
  // After WaitServed: throws the error that ended serving, if any.
  void Result();
  // Closes the listener and every connection at once; work in progress is
  // left to end with the process.
  void Shutdown();

 private:
  struct Impl;
  explicit Show(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace vux::slideshow
