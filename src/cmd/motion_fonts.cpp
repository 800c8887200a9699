// Motion fonts: each font of the runtime's catalogue as a local TrueType
// file checked against its SHA-256, from an offline folder, the cache, or a
// download over https that takes its final name only once it matches.
#include <sys/stat.h>

#include <cstdlib>

#include <fmt/format.h>

#include "base/digest.h"
#include "base/errors.h"
#include "base/filepath.h"
#include "base/files.h"
#include "base/osenv.h"
#include "base/signals.h"
#include "base/testhooks.h"
#include "base/text.h"
#include "cmd/motion_films.h"
#include "net/net.h"
#include "output/output.h"

namespace vux::cmd {

namespace fp = base::filepath;

namespace {

constexpr int64_t kMaxFontBytes = 64LL << 20;

// Whether the file's content hashes to want exactly (unreadable: no).
bool fontMatches(const std::string& path, const std::string& want) {
  try {
    return motionrt::motionFileHash(path) == want;
  } catch (const std::exception&) {
    return false;
  }
}

// Fonts come only over https. Tests serve a font catalogue from a loopback
// fake over plain http, allowed by a test-only setting (which a user's build
// never obeys) and for loopback hosts alone.
bool fontURLAllowed(const std::string& address) {
  net::URL u;
  try {
    u = net::ParseURL(address);
  } catch (const std::exception&) {
    return false;
  }
  if (u.host.empty()) return false;
  if (u.scheme == "https") return true;
  return u.scheme == "http" && base::TestSetting("VUX_TEST_MOTION_FONTS_LOOPBACK_HTTP") == "1" &&
         net::IsLoopbackHost(u.host);
}

// Thrown by the sink to stop a body at the size limit.
struct fontCut {};

// The font in dir, downloaded unless a file with its bytes is there. In the
// motion cache (cacheEntry) that file must be a plain file of ours: a link,
// a FIFO or another's file under the name is replaced by a fresh download.
std::string fetchMotionFont(const Context& ctx, const std::string& dir, const motionFont& f, bool cacheEntry) {
  std::string target = fp::Join(dir, f.sha256 + ".ttf");
  if (cacheEntry ? motionrt::motionCacheEntryHash(target) == f.sha256 : fontMatches(target, f.sha256)) return target;
  if (!fontURLAllowed(f.url)) throw Errorf("no https address for it ({})", base::Quote(f.url));

  base::MkdirAll(dir, 0755);
  base::TempFile tmp(dir, ".font-*");
  base::SHA256Stream hash;
  int64_t kept = 0;
  net::Request req;
  req.url = f.url;
  req.ctx = ctx;
  req.timeout = std::chrono::seconds(120);
  // Only a 200 reply's body reaches the file (others are read aside), and
  // at most 64 MiB of it: a longer body is cut there and fails the hash.
  req.divert_status = 201;
  req.sink = net::Sink::Writer([&](std::string_view chunk) {
    int64_t room = kMaxFontBytes - kept;
    bool cut = static_cast<int64_t>(chunk.size()) > room;
    if (cut) chunk = chunk.substr(0, static_cast<size_t>(room));
    tmp.Write(chunk);
    hash.Update(chunk);
    kept += static_cast<int64_t>(chunk.size());
    if (cut) throw fontCut{};
  });
  int status = 200;
  std::string statusLine;
  try {
    net::Response resp = net::Do(std::move(req));
    status = resp.status;
    statusLine = resp.Status();
  } catch (const fontCut&) {
  }
  if (status != 200) throw Errorf("the font CDN answered {} for {}", statusLine, f.url);
  tmp.Close();
  if (hash.HexDigest() != f.sha256) throw Errorf("the file at {} does not match its hash", f.url);
  if (::chmod(tmp.path().c_str(), 0644) != 0) throw Errorf("chmod {}: {}", tmp.path(), base::ErrnoText(errno));
  base::Rename(tmp.path(), target);
  tmp.Release();
  return target;
}

}  // namespace

std::string downloadMotionFont(const Context& ctx, const std::string& dir, const motionFont& f) {
  return fetchMotionFont(ctx, dir, f, false);
}

std::string cachedMotionFont(const Context& ctx, const std::string& cacheDir, const motionFont& f) {
  if (f.sha256.size() != 64) throw Error("no hash");
  const char* offline = std::getenv("TORVAN_MOTION_FONTS");
  if (offline != nullptr && *offline != '\0') {
    std::string path = fp::Join(offline, f.sha256 + ".ttf");
    if (fontMatches(path, f.sha256)) return path;
  }
  return fetchMotionFont(ctx, motionrt::motionCacheSubdir(cacheDir, "fonts"), f, true);
}

namespace {

struct motionFontsResult {
  std::string dir;
  int64_t fonts = 0;
  int64_t bytes = 0;
};
VUX_JSON_RECORD(motionFontsResult, json::Field("dir", &motionFontsResult::dir),
                json::Field("fonts", &motionFontsResult::fonts), json::Field("bytes", &motionFontsResult::bytes));

struct motionFontCatalog {
  std::vector<motionFont> fonts;
};
VUX_JSON_RECORD(motionFontCatalog, json::Field("fonts", &motionFontCatalog::fonts));

}  // namespace

std::unique_ptr<cli::Command> newMotionFontsCmd() {
  auto c = std::make_unique<cli::Command>("fonts", "Download every font a film can use, for offline renders");
  c->longHelp =
      "Fetch the shared font catalog and the site's Inter and JetBrains Mono, each checked against its SHA-256, "
      "into the motion cache or --dir.\n\n"
      "Renders otherwise fetch only the fonts a film names, on first use. A folder made with --dir can be named "
      "by $TORVAN_MOTION_FONTS, so that a machine without network renders from it.";
  c->args = cli::NoArgs();
  auto dir = std::make_shared<std::string>();
  auto host = std::make_shared<motionHost>();
  c->Flags().StringVar(dir.get(), "dir", "", "", "Folder for the font files (default: the motion cache)");
  host->bind(c->Flags());
  c->run = [dir, host](cli::Command&, const std::vector<std::string>&) {
    const Context ctx = base::RootContext();
    std::string folder = dir->empty() ? motionrt::motionCacheSubdir("fonts") : *dir;
    motionrt::motionRequest req;
    req["action"] = motionrt::motionValue(std::string("fonts"));
    json::RawMessage raw =
        motionrt::runMotionSession(ctx, host->runtime, host->node, req, motionrt::kMotionShortTimeout);
    motionFontCatalog cat;
    json::Unmarshal(raw.empty() ? "null" : raw.text, cat);
    motionFontsResult res;
    res.dir = folder;
    for (size_t i = 0; i < cat.fonts.size(); ++i) {
      const motionFont& f = cat.fonts[i];
      output::Progressf("Font {} of {}: {}", i + 1, cat.fonts.size(), f.label);
      std::string path;
      try {
        path = fetchMotionFont(ctx, folder, f, dir->empty());
      } catch (const std::exception&) {
        throw Wrapf(std::current_exception(), "{}", f.label);
      }
      ++res.fonts;
      if (auto st = base::StatIfExists(path)) res.bytes += st->size;
    }
    output::Print(res);
  };
  return c;
}

}  // namespace vux::cmd
