// vux media slideshow: a loopback server with a built-in page that plays a
// local folder or a library album full screen in the user's browser.
#include <sys/stat.h>

#include <climits>
#include <cstdlib>
#include <future>
#include <thread>
#include <set>

#include "base/digest.h"
#include "base/uuid.h"
#include "base/files.h"
#include "base/json.h"
#include "base/signals.h"
#include "base/unicode.h"
#include "base/urlesc.h"
#include "cmd/cmd.h"
#include "cmd/media.h"
#include "cmd/slideshow.h"
#include "net/net.h"
#include "output/output.h"

namespace vux::cmd {

struct slideItem {
  std::string url, filename, desc, date, type;
};
VUX_JSON_RECORD(slideItem, json::Field("url", &slideItem::url), json::Field("filename", &slideItem::filename),
                json::Field("desc", &slideItem::desc), json::Field("date", &slideItem::date),
                json::Field("type", &slideItem::type));

struct slideData {
  std::vector<slideItem> items;
  int64_t delay = 0;
  bool metadata = false;
};
VUX_JSON_RECORD(slideData, json::Field("items", &slideData::items), json::Field("delay", &slideData::delay),
                json::Field("metadata", &slideData::metadata));

extern const char* const kSlideshowPage;

namespace {

std::string lowerExtension(const std::string& name) {
  size_t dot = name.rfind('.');
  if (dot == std::string::npos) return "";
  std::string ext = name.substr(dot);
  for (auto& c : ext) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return ext;
}

std::string folderMediaType(const std::string& name) {
  static const std::set<std::string> images{".jpg", ".jpeg", ".png", ".webp", ".gif"};
  static const std::set<std::string> videos{".mp4", ".webm", ".mov"};
  static const std::set<std::string> audio{".mp3", ".wav", ".m4a", ".ogg"};
  std::string ext = lowerExtension(name);
  if (images.count(ext)) return "image";
  if (videos.count(ext)) return "video";
  if (audio.count(ext)) return "audio";
  return "";
}

// The real path of p, "" when it does not resolve.
std::string realPath(const std::string& p) {
  char buf[PATH_MAX];
  if (!::realpath(p.c_str(), buf)) return "";
  return buf;
}

// The media files directly in the folder, by name. Hidden files and entries
// that resolve outside the folder (symbolic links) are left out: the server
// serves exactly these names and nothing else.
std::vector<slideItem> folderItems(const std::string& folder, std::set<std::string>* names) {
  std::vector<std::string> entries;
  try {
    entries = listDirNames(folder);
  } catch (const std::exception&) {
    throw Wrapf(std::current_exception(), "failed to read folder");
  }
  std::string root = realPath(folder);
  std::vector<slideItem> items;
  for (const auto& name : entries) {
    if (name.empty() || name[0] == '.') continue;
    std::string type = folderMediaType(name);
    if (type.empty()) continue;
    std::string full = folder + "/" + name;
    struct stat st {};
    if (::stat(full.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
    std::string real = realPath(full);
    if (root.empty() || real.rfind(root + "/", 0) != 0) continue;
    items.push_back({"/local/" + base::url::PathEscape(name), name, "", "", type});
    names->insert(name);
  }
  return items;
}

// The decoded path of a platform path such as "/api/images/x?w=1".
std::string platformPathOf(const std::string& url) {
  std::string p = url.substr(0, url.find_first_of("?#"));
  auto dec = httpd::UnescapePath(p);
  return dec ? *dec : p;
}

std::vector<slideItem> albumItems(const client::MediaList& media) {
  std::vector<slideItem> items;
  for (const auto& m : media) {
    slideItem it;
    it.type = m.MediaType.empty() ? "image" : m.MediaType;
    if (it.type == "image") {
      it.url = !m.DisplayURL.empty() ? m.DisplayURL : m.OriginalURL;
    } else if (it.type == "video") {
      it.url = !m.ConvertedURL.empty() ? m.ConvertedURL : m.OriginalURL;
    } else {
      it.url = m.OriginalURL;
    }
    it.filename = m.FileName;
    it.desc = m.AIDescription;
    it.date = m.DateTaken;
    items.push_back(std::move(it));
  }
  return items;
}

std::string randomSecret() { return base::RandomHex(32); }

bool sameSecret(std::string_view a, const std::string& secret) {
  // Constant time: every byte is compared whatever the earlier ones were.
  if (a.size() != secret.size()) return false;
  unsigned char diff = 0;
  for (size_t i = 0; i < a.size(); i++) diff |= static_cast<unsigned char>(a[i] ^ secret[i]);
  return diff == 0;
}

// The value of one cookie in a Cookie header, "" when absent.
std::string cookieValue(const std::string& header, std::string_view name) {
  size_t pos = 0;
  while (pos < header.size()) {
    size_t end = header.find(';', pos);
    if (end == std::string::npos) end = header.size();
    std::string_view part = base::TrimSpace(std::string_view(header).substr(pos, end - pos));
    size_t eq = part.find('=');
    if (eq != std::string_view::npos && part.substr(0, eq) == name) return std::string(part.substr(eq + 1));
    pos = end + 1;
  }
  return "";
}

// Splits "host:port" / "[v6]:port" into host and port ("" when none).
std::pair<std::string, std::string> splitHostPort(const std::string& hp) {
  if (!hp.empty() && hp[0] == '[') {
    size_t close = hp.find(']');
    if (close == std::string::npos) return {hp, ""};
    std::string rest = hp.substr(close + 1);
    return {hp.substr(1, close - 1), rest.size() > 1 && rest[0] == ':' ? rest.substr(1) : ""};
  }
  size_t colon = hp.rfind(':');
  if (colon == std::string::npos) return {hp, ""};
  return {hp.substr(0, colon), hp.substr(colon + 1)};
}

struct slideshowServer {
  slideData data;
  std::string dataJSON;
  std::string folder;                  // folder mode
  std::set<std::string> localNames;    // folder mode: the files served
  std::set<std::string> albumPaths;    // album mode: the platform paths served
  bool album = false;
  bool loopback = true;
  std::string secret;                  // "" when none is needed
  std::string cookieName;
  int port = 0;
  std::shared_ptr<client::Client> api;
  net::URL base;
  std::unique_ptr<slideshowCache> cache;

  bool hostAllowed(const httpd::Request& req) const {
    if (!loopback) return true;
    auto [h, p] = splitHostPort(req.Host());
    return isLoopbackHost(h) && p == std::to_string(port);
  }

  // Sets the cookie when the address carried the secret.
  bool authorized(const httpd::Request& req) const {
    if (secret.empty()) return true;
    if (sameSecret(req.Query("key"), secret)) return true;
    return sameSecret(cookieValue(req.Header("Cookie"), cookieName), secret);
  }

  void serve(httpd::Request& req, httpd::ResponseWriter& w) {
    if (!hostAllowed(req)) {
      w.Error(403, "forbidden");
      return;
    }
    const std::string& path = req.Path();
    if (path == "/") {
      if (!authorized(req)) {
        w.Error(403, "forbidden");
        return;
      }
      if (!secret.empty()) {
        w.Header().Set("Set-Cookie", cookieName + "=" + secret + "; Path=/; HttpOnly; SameSite=Strict");
      }
      w.Header().Set("Content-Type", "text/html");
      w.WriteHeader(200);
      w.Write(kSlideshowPage);
      return;
    }
    if (path == "/api/data") {
      if (!authorized(req)) {
        w.Error(403, "forbidden");
        return;
      }
      w.Header().Set("Content-Type", "application/json");
      w.WriteHeader(200);
      w.Write(dataJSON);
      return;
    }
    if (!album && path.rfind("/local/", 0) == 0) {
      if (!authorized(req)) {
        w.Error(403, "forbidden");
        return;
      }
      std::string name = path.substr(7);
      if (!localNames.count(name)) {
        w.Error(404, "404 page not found");
        return;
      }
      w.ServeFile(req, folder + "/" + name);
      return;
    }
    if (album && path.rfind("/api/images/", 0) == 0) {
      if (req.Method() != "GET" && req.Method() != "HEAD") {
        w.Error(405, "method not allowed");
        return;
      }
      if (!authorized(req)) {
        w.Error(403, "forbidden");
        return;
      }
      if (!albumPaths.count(path)) {
        w.Error(404, "404 page not found");
        return;
      }
      if (req.Method() == "GET" && cache) {
        cache->ServeHTTP(req, w);
      } else {
        relay(req, w);
      }
      return;
    }
    w.Error(404, "404 page not found");
  }

  // Forwards the request to the platform with the user's access.
  void relay(httpd::Request& req, httpd::ResponseWriter& w) {
    net::Request out;
    out.method = req.Method();
    std::string hostPart = base.host.find(':') != std::string::npos ? "[" + base.host + "]" : base.host;
    if (base.port != 0) hostPart += ":" + std::to_string(base.port);
    out.url = base.scheme + "://" + hostPart + req.RawPath() + (req.RawQuery().empty() ? "" : "?" + req.RawQuery());
    for (const char* name : {"Range", "If-Range", "If-None-Match", "If-Modified-Since", "Accept"}) {
      for (const auto& v : req.Header().Values(name)) out.headers.Add(name, v);
    }
    try {
      out.headers.Set("Authorization", api->AuthHeaderFor(req.Ctx()));
    } catch (const std::exception& e) {
      output::Progressf("Proxy auth error: {}", e.what());
    }
    out.timeout = std::chrono::milliseconds(0);
    out.ctx = req.Ctx();
    out.max_redirects = 0;
    out.divert_status = 0;
    std::unique_ptr<net::Stream> s;
    try {
      s = net::Open(std::move(out));
    } catch (const std::exception& e) {
      if (req.ClientGone()) {
        w.Abort();
        return;
      }
      output::Progressf("Proxy error for {}: {}", req.Path(), e.what());
      w.WriteHeader(502);
      return;
    }
    const net::Response& r = s->response();
    if (r.status >= 400) output::Progressf("Proxy backend returned {} for {}", r.status, req.Path());
    static const std::set<std::string> hop{"connection", "keep-alive", "proxy-authenticate", "proxy-authorization",
                                           "te", "trailer", "transfer-encoding", "upgrade"};
    for (const auto& [k, v] : r.headers.All()) {
      std::string lk = k;
      for (auto& c : lk) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      if (!hop.count(lk)) w.Header().Add(k, v);
    }
    w.WriteHeader(r.status);
    relayBody(*s, w);
  }
};

}  // namespace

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
    if (fl->folder.empty() && fl->album.empty()) throw Error("must specify either --folder or --album");
    if (!fl->folder.empty() && !fl->album.empty()) throw Error("--folder and --album are mutually exclusive");
    auto srv = std::make_shared<slideshowServer>();
    Context ctx = base::RootContext();
    if (!fl->album.empty()) {
      srv->album = true;
      srv->api = resolveClient(true);
      std::string albumID = resolveAlbumID(*srv->api, fl->album);
      client::MediaList media;
      try {
        media = srv->api->ListAlbumMediaAll(ctx, albumID, "");
      } catch (const std::exception&) {
        throw Wrapf(std::current_exception(), "failed to list album media");
      }
      srv->data.items = albumItems(media);
      for (const auto& it : srv->data.items) {
        if (!it.url.empty() && it.url[0] == '/') srv->albumPaths.insert(platformPathOf(it.url));
      }
    } else {
      srv->folder = fl->folder;
      srv->data.items = folderItems(fl->folder, &srv->localNames);
    }
    if (srv->data.items.empty()) throw Error("no supported media found");
    srv->data.delay = std::chrono::duration_cast<std::chrono::milliseconds>(fl->delay).count();
    srv->data.metadata = fl->metadata;
    srv->dataJSON = json::Marshal(srv->data) + "\n";

    const std::string& host = fl->host;
    std::string hostText = host.find(':') != std::string::npos ? "[" + host + "]" : host;
    auto server = std::make_shared<httpd::Server>([srv](httpd::Request& req, httpd::ResponseWriter& w) {
      srv->serve(req, w);
    });
    try {
      server->Listen(hostText + ":0");
    } catch (const std::exception&) {
      throw Wrapf(std::current_exception(), "failed to start server");
    }
    srv->port = server->Port();
    srv->loopback = isLoopbackHost(host);
    std::string address = "http://" + hostText + ":" + std::to_string(srv->port);
    if (!srv->loopback) {
      srv->secret = randomSecret();
      srv->cookieName = "vux_slideshow_" + std::to_string(srv->port);
      address += "/?key=" + srv->secret;
    }
    if (srv->album) {
      try {
        srv->base = net::ParseURL(srv->api->BaseURL);
      } catch (const std::exception&) {
        throw Wrapf(std::current_exception(), "invalid base URL");
      }
      if (!fl->noCache) {
        std::string dir = fl->cacheDir.empty() ? defaultSlideshowCacheDir() : fl->cacheDir;
        int64_t limit = fl->cacheSize < 1 ? 0 : fl->cacheSize * 1048576;
        try {
          srv->cache = newSlideshowCache(dir, limit, srv->api);
          output::Progressf("Media cache: {}", dir);
        } catch (const std::exception& e) {
          output::Progressf("Slideshow cache disabled ({}); serving directly.", e.what());
        }
      }
    }
    // The server's result, once it stops serving.
    auto served = std::make_shared<std::promise<std::exception_ptr>>();
    auto result = served->get_future();
    std::thread([server, served] {
      try {
        server->Serve();
        served->set_value(nullptr);
      } catch (...) {
        served->set_value(std::current_exception());
      }
    }).detach();
    output::Progressf("Found {} media items. Starting slideshow...", srv->data.items.size());
    output::Progressf("Server running at {}", address);
    output::WriteProgressLine("Press Ctrl+C to stop the server.");
    try {
      openBrowser(address);
    } catch (const std::exception&) {
      throw Wrapf(std::current_exception(), "could not open default browser");
    }
    // Serves until the process is stopped. The stop closes the server and
    // ends the process at once: requests being relayed die with it, as the
    // user asked.
    while (result.wait_for(std::chrono::milliseconds(200)) != std::future_status::ready) {
      if (ctx.Done()) {
        server->Shutdown();
        base::ExitAfterServing();
      }
    }
    if (auto err = result.get()) std::rethrow_exception(err);
  };
  c->run = [show](cli::Command&, const std::vector<std::string>&) {
    // Ctrl+C ends the slideshow successfully, whatever it was doing.
    base::IgnoreRepeatedSignals();
    try {
      show();
    } catch (...) {
      if (base::ReceivedSignal() != 0) return;
      throw;
    }
  };
  return c;
}

}  // namespace vux::cmd
