// vux media slideshow: plays a local folder or a library album full screen
// in the user's browser, served by the slideshow library.
#include "cmd/media_slideshow.h"

#include <chrono>

#include "base/signals.h"
#include "cmd/cmd.h"
#include "cmd/media.h"
#include "output/output.h"
#include "slideshow/slideshow.h"

namespace vux::cmd {

// Turns the flags into slideshow::Options, starts the local server, opens its address in the
// browser and then stays in a polling loop until serving ends or a signal arrives. The work sits
// in an inner function, show, so that the run function can wrap all of it and decide whether an
// exception is a real failure or just the result of Ctrl+C. The server must be started before the
// browser is opened, because the address comes from the running server.
std::unique_ptr<cli::Command> newMediaSlideshowCmd() {
  auto c = std::make_unique<cli::Command>("slideshow", "Start a full-screen slideshow of media from a folder or album");
  c->longHelp =
      "Launches a local web server that plays a slideshow of images, videos and audio from a local folder or a "
      "library album, and opens it in your default browser.\n\n"
      "Controls: Left/Right arrows navigate, Space pauses and plays, 'f' toggles full screen.";
  struct flags {
    std::string folder, album, host, cacheDir;
    std::chrono::nanoseconds delay{};
    bool metadata = false, noCache = false;
    int64_t cacheSize = 2048;
  };
  auto fl = std::make_shared<flags>();
  auto& f = c->Flags();
  f.StringVar(&fl->folder, "folder", "", "", "Local folder containing media");
  f.StringVar(&fl->album, "album", "", "", "Target album ID or case-insensitive name, or 'all' for every album");
  f.DurationVar(&fl->delay, "delay", "", std::chrono::seconds(5), "Time to show each slide");
  f.BoolVar(&fl->metadata, "metadata", "", false, "Show filename and AI description overlay");
  f.StringVar(&fl->host, "host", "", "127.0.0.1", "Host IP to bind the server to (use 0.0.0.0 for LAN access)");
  f.BoolVar(&fl->noCache, "no-cache", "", false,
            "Disable the on-disk media cache (--album only); always fetch from the backend");
  f.StringVar(&fl->cacheDir, "cache-dir", "", "",
              "Directory for the on-disk media cache (default ~/.vux/slideshow-cache)");
  f.Int64Var(&fl->cacheSize, "cache-size", "", 2048, "Max on-disk media cache size in MB (0 = unbounded)");
  auto show = [fl] {
    // Together the two checks leave exactly one source set, which the branch below relies on when
    // it treats "no album" as "folder".
    if (fl->folder.empty() && fl->album.empty()) throw Error("must specify either --folder or --album");
    if (!fl->folder.empty() && !fl->album.empty()) throw Error("--folder and --album are mutually exclusive");
    slideshow::Options o;
    Context ctx = base::RootContext();
    if (!fl->album.empty()) {
      // Only an album needs a client; a folder slideshow leaves o.api unset and so needs no
      // account.
      o.api = resolveClient(true);
      o.albumID = resolveAlbumID(*o.api, fl->album);
    } else {
      o.folder = fl->folder;
    }
    o.delay = fl->delay;
    o.metadata = fl->metadata;
    o.host = fl->host;
    o.cache = !fl->noCache;
    o.cacheDir = fl->cacheDir;
    // Converts megabytes to bytes: the default 2048 becomes 2147483648. Zero and negative values
    // both become 0, which the flag help defines as unbounded.
    o.cacheLimit = fl->cacheSize < 1 ? 0 : fl->cacheSize * 1048576;
    auto server = slideshow::Show::Start(ctx, o);
    output::Progressf("Found {} media items. Starting slideshow...", server->Items());
    output::Progressf("Server running at {}", server->Address());
    output::WriteProgressLine("Press Ctrl+C to stop the server.");
    try {
      openBrowser(server->Address());
    } catch (const std::exception&) {
      // A browser that cannot be started ends the command, although the server is already up.
      throw Wrapf(std::current_exception(), "could not open default browser");
    }
    // Serves until the process is stopped. The stop closes the server and
    // ends the process at once: requests being relayed die with it, as the
    // user asked.
    while (!server->WaitServed(std::chrono::milliseconds(200))) {
      if (ctx.Done()) {
        server->Shutdown();
        base::ExitAfterServing();
      }
    }
    server->Result();
  };
  c->run = [show](cli::Command&, const std::vector<std::string>&) {
    // Ctrl+C ends the slideshow successfully, whatever it was doing.
    base::IgnoreRepeatedSignals();
    try {
      show();
    } catch (...) {
      // Once a signal has been received, whatever exception follows is taken as a consequence of
      // stopping and dropped. Without a signal it goes on to the caller as a failure.
      if (base::ReceivedSignal() != 0) return;
      throw;
    }
  };
  return c;
}

}  // namespace vux::cmd
