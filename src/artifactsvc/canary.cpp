// The render canary: a synthetic reel of N photo scenes from one drawn photo,
// rendered at 1080x1920 through the same renderer, media slots and fonts as
// a real reel, answered with what it cost. Nothing is stored, no webhook.
#include <charconv>
#include <cmath>

#include <fmt/format.h>
#include <re2/re2.h>

#include "artifactsvc/render.h"
#include "base/filepath.h"
#include "base/files.h"
#include "base/gotime.h"
#include "base/osenv.h"
#include "base/text.h"
#include "base/unicode.h"
#include "brandfonts/brandfonts.h"
#include "ffmpegcap/ffmpegcap.h"
#include "highlight/highlight.h"
#include "imaging/imaging.h"

namespace vux::artifactsvc {

namespace {

using namespace std::chrono_literals;

// Measures what a render costs on this machine by running a made-up one on request. The handler
// checks the input, fills in defaults for zeros, takes media slots, and only then starts the clock
// and calls renderCanary. That function gets a test photo, builds a plan using it in each scene,
// probes, renders into a temporary folder and gathers the figures. Photos are shared between
// requests through a locked cache and kept on disk, while the video and the message collector
// belong to one run. The slots are given back by a guard when the handler ends.
constexpr int kMaxCanaryScenes = 20;
constexpr double kMaxSceneSeconds = 4;
constexpr double kMaxMegapixels = 32;
constexpr auto kCanaryDeadline = 600s;
constexpr size_t kMaxLibassMessages = 20;
constexpr std::string_view kCanaryLayout = "push-drift";

// The three size fields start at zero, which the handler reads as not given and replaces with its
// defaults.
struct renderCanaryRequest {
  int64_t Timestamp = 0;
  std::string UserID;
  int64_t Scenes = 0;
  double SceneSeconds = 0;
  double Megapixels = 0;
};
VUX_JSON_RECORD(renderCanaryRequest, json::Field("timestamp", &renderCanaryRequest::Timestamp),
                json::Field("user_id", &renderCanaryRequest::UserID),
                json::Field("scenes", &renderCanaryRequest::Scenes),
                json::Field("scene_seconds", &renderCanaryRequest::SceneSeconds),
                json::Field("megapixels", &renderCanaryRequest::Megapixels));

// The photos drawn so far, by size. The files live in a private folder of
// this user's cache, so a later process finds them again.
struct photoCache {
  // Guards paths and is held while a photo is drawn, so two requests for the same size do not both
  // draw it.
  std::mutex mu;
  // Keyed by the pixel size, such as 6000x4000, so two megapixel values that round to the same
  // size share one file.
  std::map<std::string, std::string> paths;
};
photoCache& canaryPhotos() {
  static photoCache c;
  return c;
}

// <user cache>/vux/render-canary: made 0700, and refused when it is a link,
// belongs to someone else or others may write to it.
std::string canaryPhotoDir() {
  return base::EnsurePrivateDirs(base::filepath::Join(base::UserCacheDir(), "vux"), {"render-canary"});
}

// A photo an earlier process left in the folder: a plain file, not a link.
bool keptPhoto(const std::string& path) {
  try {
    // Lstat looks at the entry itself, so a link is not followed and fails the regular-file test.
    // An empty file is refused as well.
    base::FileInfo fi = base::Lstat(path);
    return fi.is_regular() && fi.size > 0;
  } catch (const std::exception&) {
    return false;
  }
}

}  // namespace

std::array<uint8_t, 3> canaryPixel(int x, int y, int w, int h) {
  const double g = (x % 97 < 2 || y % 97 < 2) ? 40 : 0;
  const double fx = static_cast<double>(x) / w;
  const double fy = static_cast<double>(y) / h;
  auto chan = [](double v) { return static_cast<uint8_t>(std::min(255.0, v)); };
  return {chan(40 + 170 * fx + g), chan(60 + 150 * fy + g), chan(90 + 120 * (1 - fx) * fy + g)};
}

// Works out a 3:2 photo with even sides. For 24 megapixels, the root of 36,000,000 gives a width
// of 6000 and a height of 4000.
canaryPhotoFile canaryPhoto(double megapixels) {
  const int W = 2 * static_cast<int>(std::round(0.5 * std::sqrt(megapixels * 1'000'000 * 1.5)));
  const int H = 2 * static_cast<int>(std::round(0.5 * W / 1.5));
  const std::string size = fmt::format("{}x{}", W, H);
  photoCache& c = canaryPhotos();
  std::lock_guard<std::mutex> lk(c.mu);
  // A remembered path is checked again, because the file may have been deleted since.
  if (auto it = c.paths.find(size); it != c.paths.end() && base::Exists(it->second)) return {it->second, W, H};
  const std::string dir = canaryPhotoDir();
  const std::string path = base::filepath::Join(dir, "vux-render-canary-" + size + ".jpg");
  if (keptPhoto(path)) {
    c.paths[size] = path;
    return {path, W, H};
  }
  imaging::Image img(W, H, 3);
  for (int y = 0; y < H; y++) {
    uint8_t* row = img.Row(y);
    for (int x = 0; x < W; x++) {
      std::array<uint8_t, 3> px = canaryPixel(x, y, W, H);
      row[3 * x] = px[0];
      row[3 * x + 1] = px[1];
      row[3 * x + 2] = px[2];
    }
  }
  // Written under a temporary name in the same folder and then renamed, so the final name does not
  // show a half-written photo that a later process would accept.
  base::TempFile tmp(dir, "vux-render-canary-*.jpg");
  std::string jpeg = imaging::EncodeJPEG(img, 88);
  // Drops the raw pixels, 72,000,000 bytes at 6000x4000, as soon as the JPEG exists, so they are
  // not held while the file is written.
  img = imaging::Image();
  tmp.Write(jpeg);
  tmp.Close();
  base::Rename(tmp.path(), path);
  // Comes after the rename, when the file belongs to the cache and no longer to the temporary
  // object.
  tmp.Release();
  c.paths[size] = path;
  return {path, W, H};
}

// The first file that can be read decides, even if its content gives no limit. A result of 0
// stands for no known limit.
int64_t cgroupMemoryLimitFrom(const std::vector<std::string>& files) {
  for (const std::string& f : files) {
    std::string text;
    try {
      text = base::ReadFile(f);
    } catch (const std::exception&) {
      continue;
    }
    std::string_view t = base::TrimSpace(text);
    if (t.empty() || t == "max") return 0;
    int64_t v = 0;
    auto [p, ec] = std::from_chars(t.data(), t.data() + t.size(), v);
    // The whole text has to be a number. Values above 2^50 count as unlimited, because cgroup v1
    // shows a missing limit as a huge number rather than as max.
    if (ec != std::errc() || p != t.data() + t.size() || v < 1 || v > (int64_t(1) << 50)) return 0;
    return v;
  }
  return 0;
}

// The cgroup v2 file is asked first, then the v1 one.
int64_t cgroupMemoryLimit() {
  return cgroupMemoryLimitFrom({"/sys/fs/cgroup/memory.max", "/sys/fs/cgroup/memory/memory.limit_in_bytes"});
}

// Chunks may end in the middle of a line, so the rest is kept in partial_ for the next call. A
// carriage return also ends a line, as ffmpeg redraws its progress with it; the empty lines this
// produces are dropped by take.
void libassLog::Write(std::string_view b) {
  std::lock_guard<std::mutex> lk(mu_);
  partial_.append(b);
  for (;;) {
    size_t cut = partial_.find_first_of("\r\n");
    if (cut == std::string::npos) break;
    take(std::string_view(partial_).substr(0, cut));
    partial_.erase(0, cut + 1);
  }
}

// Must be called with mu_ held. The line is a view into partial_, so what is kept is copied before
// the caller erases it.
void libassLog::take(std::string_view line) {
  static const RE2 prefix(R"(^\[Parsed_(?:ass|subtitles)_\d+ @ 0x[0-9a-fA-F]+\] )");
  re2::StringPiece rest(line.data(), line.size());
  // Only lines from the ass or subtitles filter pass, and the prefix is cut off. It contains an
  // address that differs between runs, so leaving it in would defeat the duplicate check.
  if (!RE2::Consume(&rest, prefix)) return;
  std::string msg(base::TrimSpace(std::string_view(rest.data(), rest.size())));
  // Each message is kept once, and after 20 different ones the rest are ignored.
  if (msg.empty() || seen_.count(msg) || lines_.size() >= kMaxLibassMessages) return;
  seen_.insert(msg);
  lines_.push_back(std::move(msg));
}

std::vector<std::string> libassLog::Lines() {
  std::lock_guard<std::mutex> lk(mu_);
  // A last line without a line ending is still waiting in partial_. Call this when the output is
  // complete, or an unfinished line would be taken as two.
  if (!partial_.empty()) {
    take(partial_);
    partial_.clear();
  }
  return lines_;
}

// Throws when the photo, the probe or the render fails; missing brand fonts are tolerated. The
// first two errors are wrapped with the name of their step.
renderCanaryReport renderCanary(const Context& ctx, const std::string& ffmpeg, int scenes, double sceneSeconds,
                                double megapixels) {
  canaryPhotoFile photo;
  try {
    photo = canaryPhoto(megapixels);
  } catch (const std::exception&) {
    throw Wrap(std::current_exception(), "synthetic photo");
  }
  base::TempDir work("vux-canary-*");
  vuro::ReelPlan plan;
  plan.Title = "Render canary";
  plan.Mood = "calm";
  vuro::Presentation pres;
  pres.Layout = std::string(kCanaryLayout);
  pres.BackgroundColor = "#e8e5dc";
  pres.Animation = "none";
  plan.Presentation = pres;
  static const char* const motions[] = {"zoom", "pan", "zoomout", "pan", "none"};
  for (int k = 1; k <= scenes; k++) {
    vuro::ReelScene s;
    s.ID = fmt::format("canary-{}", k);
    s.Layout = std::string(kCanaryLayout);
    s.Role = "development";
    s.Path = photo.path;
    s.Focus = vuro::Point{0.5, 0.5};
    s.Frame = "fill";
    s.Dur = sceneSeconds;
    s.Caption = fmt::format("Render canary {} of {}", k, scenes);
    // Scenes cycle through the five motions, so the sixth begins with zoom again.
    s.Motion = motions[(k - 1) % 5];
    // Each scene points to the same file, so its decoded size is the same in all of them and cost
    // varies with the number of scenes.
    s.Photos.push_back({photo.path, s.Focus, "fill", s.Motion});
    plan.Scenes.push_back(std::move(s));
  }
  vuro::BuiltDoc built = vuro::ReelDoc(plan);
  vuro::ProbeMap probes;
  try {
    probes = highlight::ProbeEditSources(ctx, ffmpeg, built.Doc);
  } catch (const std::exception&) {
    throw Wrap(std::current_exception(), "probe");
  }
  std::string fontsDir;
  try {
    fontsDir = brandfonts::EnsureDir("");
  } catch (const std::exception&) {
    // Fonts are not essential to the measurement, so the render goes on with an empty folder name.
    fontsDir.clear();
  }
  // Shared with the log callback, which keeps its own reference however often it is copied.
  auto collector = std::make_shared<libassLog>();
  highlight::RenderStats stats;
  highlight::RenderClipOpts o;
  o.FFmpeg = ffmpeg;
  o.W = 1080;
  o.H = 1920;
  o.Fit = "cover";
  o.FPS = 30;
  // Asks this ffmpeg build for the ass filter, since not every build includes it.
  o.TitlesViaASS = ffmpegcap::HasFilter(ffmpeg, "ass");
  o.FontsDir = fontsDir;
  o.OutPath = work.Join("canary.mp4");
  // Output still reaches stderr as usual, and the collector picks out the subtitle messages from
  // the same bytes.
  o.Log = [collector](std::string_view b) {
    std::fwrite(b.data(), 1, b.size(), stderr);
    collector->Write(b);
  };
  // Points to a local that has to stay alive until RenderClipDoc returns; its figures are read
  // only after that.
  o.Stats = &stats;
  highlight::RenderResult r = highlight::RenderClipDoc(ctx, built.Doc, probes, o);
  // The size is read while work still exists, because the output lies in that temporary folder.
  base::FileInfo fi = base::Stat(o.OutPath);
  renderCanaryReport rep;
  rep.Layout = std::string(kCanaryLayout);
  rep.Photo = fmt::format("{}x{}", photo.W, photo.H);
  rep.Scenes = scenes;
  rep.Seconds = r.Plan.OutputDuration();
  // Uses the same 30 as o.FPS above, so 10 s of output count as 300 frames. The two must be
  // changed together.
  rep.Frames = static_cast<int64_t>(std::round(rep.Seconds * 30));
  rep.Width = 1080;
  rep.Height = 1920;
  rep.FFmpegMS = std::chrono::duration_cast<std::chrono::milliseconds>(stats.FFmpegDuration).count();
  rep.PeakRSSBytes = stats.PeakRSSBytes;
  rep.MemoryLimitBytes = cgroupMemoryLimit();
  rep.MediaJobSlots = mediaSlots().cap();
  rep.SoloAfterScenes = soloAfterScenes;
  rep.JobSourceBudgetBytes = currentMediaPolicy().jobBudget;
  rep.OutputBytes = fi.size;
  rep.Warnings = r.Warnings;
  // Read after the render has returned, so the final unfinished line can be flushed as well.
  rep.LibassMessages = collector->Lines();
  return rep;
}

void Server::handleRenderCanary(httpd::Request& req, httpd::ResponseWriter& w, const std::string& body) {
  renderCanaryRequest in;
  try {
    json::Unmarshal(body, in);
  } catch (const std::exception&) {
    return writeErr(w, 400, "invalid JSON body");
  }
  if (in.UserID.empty() || in.UserID.size() > 64 || in.UserID.find_first_of("/\\") != std::string::npos) {
    return writeErr(w, 400, "user_id is required (a label for the log)");
  }
  // Defaults are filled in before the range checks, so a zero is accepted while a negative number
  // is refused.
  if (in.Scenes == 0) in.Scenes = 5;
  if (in.Scenes < 1 || in.Scenes > kMaxCanaryScenes) {
    return writeErr(w, 400, fmt::format("scenes must be 1..{}", kMaxCanaryScenes));
  }
  if (in.SceneSeconds == 0) in.SceneSeconds = 2;
  // The negated form also refuses NaN, for which both comparisons are false.
  if (!(in.SceneSeconds >= 1 && in.SceneSeconds <= kMaxSceneSeconds)) {
    return writeErr(w, 400, fmt::format("scene_seconds must be 1..{}", base::FormatFloatG(kMaxSceneSeconds)));
  }
  if (in.Megapixels == 0) in.Megapixels = 24;
  if (!(in.Megapixels >= 1 && in.Megapixels <= kMaxMegapixels)) {
    return writeErr(w, 400, fmt::format("megapixels must be 1..{}", base::FormatFloatG(kMaxMegapixels)));
  }
  if (FFmpeg.empty()) return writeErr(w, 500, "ffmpeg unavailable on the render service (set $FFMPEG or pass --ffmpeg)");
  // Above soloAfterScenes the canary takes every media slot and so runs with no other slot holder
  // beside it; otherwise it takes one.
  const int want = in.Scenes > soloAfterScenes ? mediaSlots().cap() : 1;
  std::optional<releaseFunc> release = acquireMediaSlots(want, kCanarySlotWait);
  if (!release) return writeErr(w, 503, "the render service is busy; try the canary again in a minute");
  // Returns the slots on success and on error. It is declared only after the check for an empty
  // release.
  struct giveBack {
    releaseFunc f;
    ~giveBack() { f(); }
  } g{*release};
  const std::string who = logSafe(in.UserID);
  // Started after the slots are held, so waiting for them does not use up the 600 s.
  Context ctx = req.Ctx().WithTimeout(kCanaryDeadline);
  auto started = std::chrono::steady_clock::now();
  renderCanaryReport rep;
  try {
    rep = renderCanary(ctx, FFmpeg, static_cast<int>(in.Scenes), in.SceneSeconds, in.Megapixels);
  } catch (const std::exception& e) {
    std::string msg = e.what();
    // A render stopped by its deadline can look like a crash, so the clock is compared with the
    // deadline and the message says which it was.
    std::optional<Context::Clock::time_point> dl = ctx.Deadline();
    if (dl && Context::Clock::now() >= *dl) {
      msg = fmt::format("did not finish within {} (stopped by the canary's clock, not out of memory): {}",
                        base::FormatDuration(kCanaryDeadline), msg);
    }
    logLine(fmt::format("[render-canary] {}: {}", who, msg));
    return writeErr(w, 500, "the canary render failed: " + msg);
  }
  // Covers the photo, the probe and the render, but not the wait for slots, which ended before
  // started was taken.
  rep.TotalMS =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started).count();
  // Shifting right by 20 turns bytes into whole MiB, so 536,870,912 prints as 512. A limit of 0
  // means none was found.
  logLine(fmt::format("[render-canary] {}: {} x {:.1f}s {} stills at {}, {} frames, ffmpeg {} ms, peak rss {} MiB, "
                      "limit {} MiB, {} slots",
                      who, rep.Scenes, in.SceneSeconds, rep.Photo, rep.Layout, rep.Frames, rep.FFmpegMS,
                      rep.PeakRSSBytes >> 20, rep.MemoryLimitBytes >> 20, rep.MediaJobSlots));
  WriteJSON(w, 200, rep);
}

}  // namespace vux::artifactsvc
