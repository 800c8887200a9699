// The slideshow server: its routes, the page's data, the authenticated relay
// of album mode and the per-run access secret beyond loopback.
#include <arpa/inet.h>
#include <sys/stat.h>

#include <climits>
#include <cstdlib>
#include <future>
#include <set>
#include <thread>

#include "base/files.h"
#include "base/json.h"
#include "base/unicode.h"
#include "base/urlesc.h"
#include "base/uuid.h"
#include "client/client.h"
#include "httpd/httpd.h"
#include "net/net.h"
#include "output/output.h"
#include "slideshow/cache.h"
#include "slideshow/internal.h"
#include "slideshow/slideshow.h"

namespace vux::slideshow {

// One slide as the page receives it. In folder mode url is a /local/ path and desc and date stay
// empty; in album mode url is whatever address the platform gave for the media.
struct slideItem {
  std::string url, filename, desc, date, type;
};
VUX_JSON_RECORD(slideItem, json::Field("url", &slideItem::url), json::Field("filename", &slideItem::filename),
                json::Field("desc", &slideItem::desc), json::Field("date", &slideItem::date),
                json::Field("type", &slideItem::type));

// The whole reply of /api/data. Start turns it into text once, so a change made to it afterwards
// would not reach the page.
struct slideData {
  std::vector<slideItem> items;
  // In milliseconds: Start converts the option, so the default of 5 seconds becomes 5000.
  int64_t delay = 0;
  bool metadata = false;
};
VUX_JSON_RECORD(slideData, json::Field("items", &slideData::items), json::Field("delay", &slideData::delay),
                json::Field("metadata", &slideData::metadata));

// Judges the text alone, without a name lookup: a host name other than exactly "localhost" counts
// as not loopback. Start applies it to the bind address and hostAllowed to the Host header, so
// both follow the same rule.
bool isLoopbackHost(std::string_view host) {
  if (host == "localhost") return true;
  std::string h(host);
  in_addr v4{};
  if (inet_pton(AF_INET, h.c_str(), &v4) == 1) return (ntohl(v4.s_addr) >> 24) == 127;
  in6_addr v6{};
  if (inet_pton(AF_INET6, h.c_str(), &v6) == 1) {
    if (IN6_IS_ADDR_LOOPBACK(&v6)) return true;
    // An IPv4-mapped loopback address counts as loopback too.
    if (IN6_IS_ADDR_V4MAPPED(&v6)) return v6.s6_addr[12] == 127;
  }
  return false;
}

namespace {

// An empty result marks an unsupported file, which folderItems skips. The sets hold lower-case
// extensions with their dot, so the lookup depends on lowerExt giving that form.
std::string folderMediaType(const std::string& name) {
  static const std::set<std::string> images{".jpg", ".jpeg", ".png", ".webp", ".gif"};
  static const std::set<std::string> videos{".mp4", ".webm", ".mov"};
  static const std::set<std::string> audio{".mp3", ".wav", ".m4a", ".ogg"};
  std::string ext = lowerExt(name);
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
    entries = base::ReadDirNames(folder);
  } catch (const std::exception&) {
    throw Wrapf(std::current_exception(), "failed to read folder");
  }
  // The folder may itself be reached through a link, so its real path, not the path as given, is
  // what the entries' real paths are compared with.
  std::string root = realPath(folder);
  std::vector<slideItem> items;
  for (const auto& name : entries) {
    if (name.empty() || name[0] == '.') continue;
    std::string type = folderMediaType(name);
    if (type.empty()) continue;
    std::string full = folder + "/" + name;
    struct stat st {};
    // stat follows links, so a link to a regular file passes here; where it leads is tested next.
    if (::stat(full.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
    std::string real = realPath(full);
    // The added slash keeps the match to whole path parts: with root /a/pics, a file under
    // /a/pics2 would otherwise pass as a prefix match.
    if (root.empty() || real.rfind(root + "/", 0) != 0) continue;
    // The URL carries the escaped name while the set keeps the plain one, because serve looks
    // names up in the decoded request path.
    items.push_back({"/local/" + base::url::PathEscape(name), name, "", "", type});
    names->insert(name);
  }
  return items;
}

// The decoded path of a platform path such as "/api/images/x?w=1".
std::string platformPathOf(const std::string& url) {
  // Without a query or fragment the search gives npos, and substr then keeps the whole URL.
  std::string p = url.substr(0, url.find_first_of("?#"));
  auto dec = httpd::UnescapePath(p);
  // A path with a malformed escape is kept undecoded instead of being dropped.
  return dec ? *dec : p;
}

// Makes one slide per record in the given order, preferring the variant prepared for viewing and
// falling back to the original when that is empty.
std::vector<slideItem> albumItems(const client::MediaList& media) {
  std::vector<slideItem> items;
  for (const auto& m : media) {
    slideItem it;
    // A record without a type is shown as an image, so it also gets the image choice of URL below.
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

// The value of one cookie in a Cookie header, "" when absent.
std::string cookieValue(const std::string& header, std::string_view name) {
  size_t pos = 0;
  while (pos < header.size()) {
    size_t end = header.find(';', pos);
    if (end == std::string::npos) end = header.size();
    // Browsers separate cookies with a semicolon and a space, so the space has to go before the
    // name is compared.
    std::string_view part = base::TrimSpace(std::string_view(header).substr(pos, end - pos));
    size_t eq = part.find('=');
    // The part is split at its first equals sign, so the value may contain more of them. The first
    // cookie of that name wins.
    if (eq != std::string_view::npos && part.substr(0, eq) == name) return std::string(part.substr(eq + 1));
    pos = end + 1;
  }
  return "";
}

// Splits "host:port" / "[v6]:port" into host and port ("" when none).
std::pair<std::string, std::string> splitHostPort(const std::string& hp) {
  // An IPv6 address contains colons itself, so the brackets mark its end: "[::1]:8080" gives "::1"
  // and "8080". Without a closing bracket the text comes back whole, which isLoopbackHost then
  // refuses.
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

// The state behind all requests. Start fills it before the serving thread begins, and serve and
// relay change none of its fields, so they read them without a lock. The request callback shares
// ownership of it.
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
    // The secret is empty exactly when the server is bound to loopback, where hostAllowed does the
    // checking.
    if (secret.empty()) return true;
    // The key opens the page from its address; the page's later requests can use the cookie
    // instead. Both comparisons take constant time, so the response time does not tell how much of
    // a guess was right.
    if (net::ConstantTimeEqual(req.Query("key"), secret)) return true;
    return net::ConstantTimeEqual(cookieValue(req.Header("Cookie"), cookieName), secret);
  }

  // The Host check comes before any route. Within the media routes authorization precedes the name
  // lookup, so a caller without access gets 403 whether or not the file exists.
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
        // With this cookie the page's data and media URLs need no key. HttpOnly hides it from
        // scripts, and SameSite=Strict keeps it off requests that come from other sites.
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
      // An exact match with the names listed at start, so a path such as "../x" is a 404, and so
      // is a file added to the folder later.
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
      // The cache handles GET; HEAD requests, and all requests when no cache could be opened, go
      // straight to the platform.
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
    // An IPv6 host needs its brackets back before a port can follow it.
    std::string hostPart = base.host.find(':') != std::string::npos ? "[" + base.host + "]" : base.host;
    if (base.port != 0) hostPart += ":" + std::to_string(base.port);
    // The raw path and query keep the browser's escapes as sent; the decoded path serves just for
    // the lookup in serve.
    out.url = base.scheme + "://" + hostPart + req.RawPath() + (req.RawQuery().empty() ? "" : "?" + req.RawQuery());
    // These headers let the browser seek in a video and revalidate what it holds. Others stay
    // behind, among them the Cookie header with the access secret.
    for (const char* name : {"Range", "If-Range", "If-None-Match", "If-Modified-Since", "Accept"}) {
      for (const auto& v : req.Header().Values(name)) out.headers.Add(name, v);
    }
    try {
      out.headers.Set("Authorization", api->AuthHeaderFor(req.Ctx()));
    } catch (const std::exception& e) {
      // The request still goes out, without the header, and the platform's own answer reaches the
      // browser.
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
      // A browser that skips a slide drops its connection, which is no platform failure: it is
      // neither logged nor answered with 502.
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
    // These headers describe a single connection and must not pass through a relay. Names are
    // compared in lower case because header names ignore case.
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

// What a Show owns. The serving thread holds its own reference to the server, so destroying a Show
// does not stop the serving; Shutdown does.
struct Show::Impl {
  std::shared_ptr<slideshowServer> srv;
  std::shared_ptr<httpd::Server> server;
  std::string address;
  // Holds a null pointer when serving ended normally, otherwise the exception that ended it.
  std::future<std::exception_ptr> served;
};

Show::Show(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Show::~Show() = default;

size_t Show::Items() const { return impl_->srv->data.items.size(); }
const std::string& Show::Address() const { return impl_->address; }

// Waiting leaves the result in place, so this can be called repeatedly until Result takes it.
bool Show::WaitServed(std::chrono::milliseconds wait) {
  return impl_->served.wait_for(wait) == std::future_status::ready;
}

// get blocks until serving ends and empties the future, so call this once, and do not call
// WaitServed after it.
void Show::Result() {
  if (auto err = impl_->served.get()) std::rethrow_exception(err);
}

void Show::Shutdown() { impl_->server->Shutdown(); }

std::unique_ptr<Show> Show::Start(const Context& ctx, const Options& opts) {
  auto srv = std::make_shared<slideshowServer>();
  if (opts.api) {
    srv->album = true;
    srv->api = opts.api;
    client::MediaList media;
    try {
      media = srv->api->ListAlbumMediaAll(ctx, opts.albumID, "");
    } catch (const std::exception&) {
      throw Wrapf(std::current_exception(), "failed to list album media");
    }
    srv->data.items = albumItems(media);
    for (const auto& it : srv->data.items) {
      // Just paths on the platform itself pass through the relay. A full URL stays in the slide,
      // and the browser fetches it directly.
      if (!it.url.empty() && it.url[0] == '/') srv->albumPaths.insert(platformPathOf(it.url));
    }
  } else {
    srv->folder = opts.folder;
    srv->data.items = folderItems(opts.folder, &srv->localNames);
  }
  if (srv->data.items.empty()) throw Error("no supported media found");
  srv->data.delay = std::chrono::duration_cast<std::chrono::milliseconds>(opts.delay).count();
  srv->data.metadata = opts.metadata;
  srv->dataJSON = json::Marshal(srv->data) + "\n";

  const std::string& host = opts.host;
  std::string hostText = host.find(':') != std::string::npos ? "[" + host + "]" : host;
  // The callback may capture srv before its port, secret and base are set, because requests are
  // handled from Serve, which starts at the very end.
  auto server = std::make_shared<httpd::Server>([srv](httpd::Request& req, httpd::ResponseWriter& w) {
    srv->serve(req, w);
  });
  try {
    // Port 0 lets the system choose a free port, which is read back below for the address, the
    // Host check and the cookie name.
    server->Listen(hostText + ":0");
  } catch (const std::exception&) {
    throw Wrapf(std::current_exception(), "failed to start server");
  }
  srv->port = server->Port();
  srv->loopback = isLoopbackHost(host);
  std::string address = "http://" + hostText + ":" + std::to_string(srv->port);
  if (!srv->loopback) {
    srv->secret = base::RandomHex(32);
    // Cookies are shared across the ports of a host, so the port in the name keeps two shows
    // running at once from overwriting each other's secret.
    srv->cookieName = "vux_slideshow_" + std::to_string(srv->port);
    address += "/?key=" + srv->secret;
  }
  if (srv->album) {
    try {
      srv->base = net::ParseURL(srv->api->BaseURL);
    } catch (const std::exception&) {
      throw Wrapf(std::current_exception(), "invalid base URL");
    }
    if (opts.cache) {
      std::string dir = opts.cacheDir.empty() ? defaultSlideshowCacheDir() : opts.cacheDir;
      try {
        srv->cache = newSlideshowCache(dir, opts.cacheLimit, srv->api);
        output::Progressf("Media cache: {}", dir);
      } catch (const std::exception& e) {
        // The cache pointer stays null, which serve takes as the sign to relay each request
        // directly.
        output::Progressf("Slideshow cache disabled ({}); serving directly.", e.what());
      }
    }
  }
  // The server's result, once it stops serving. The serving thread keeps
  // the server alive: it serves until the process ends or Shutdown.
  auto served = std::make_shared<std::promise<std::exception_ptr>>();
  auto impl = std::make_unique<Impl>();
  impl->srv = srv;
  impl->server = server;
  impl->address = std::move(address);
  impl->served = served->get_future();
  // The thread is detached and captures both pointers by value, so it depends on neither this call
  // nor the Show. Each way out of Serve sets the promise, or WaitServed would not report the end.
  std::thread([server, served] {
    try {
      server->Serve();
      served->set_value(nullptr);
    } catch (...) {
      served->set_value(std::current_exception());
    }
  }).detach();
  return std::unique_ptr<Show>(new Show(std::move(impl)));
}

}  // namespace vux::slideshow
