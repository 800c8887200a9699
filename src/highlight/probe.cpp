// Media probing through ffmpeg's banner, the paths of edit documents, and
// which grading filters a build offers.
#include <re2/re2.h>

#include <type_traits>

#include "base/ffmpeg_args.h"
#include "base/filepath.h"
#include "base/files.h"
#include "base/process.h"
#include "base/text.h"
#include "base/unicode.h"
#include "ffmpegcap/ffmpegcap.h"
#include "highlight/highlight.h"
#include "vuro/scene.h"

namespace vux::highlight {

namespace {

// The banner ffmpeg writes for `-i path` with no output (its non-zero exit
// status is expected). An image is read from exactly the file named, never
// as the numbered sequence its name may spell.
std::string banner(const Context& ctx, const std::string& ffmpeg, const std::string& path, bool image = false) {
  // The run below ignores ffmpeg's exit status, so a missing file is caught here with a clear
  // error and not as a banner that fails to parse.
  base::Stat(path);
  base::RunOptions opts;
  opts.argv = {ffmpeg, "-hide_banner"};
  if (image) {
    // These options apply to the input that follows them, so they must come before -i.
    const std::vector<std::string> demuxer = base::FFmpegStillInput(path);
    opts.argv.insert(opts.argv.end(), demuxer.begin(), demuxer.end());
  }
  opts.argv.insert(opts.argv.end(), {"-i", base::FFmpegFile(path)});
  opts.discard_stdout = true;
  opts.ctx = ctx;
  base::RunResult r = base::RunUnchecked(opts);
  // A cancelled run may leave half a banner, which would be reported as a bad file; the context's
  // error is thrown in its place.
  if (r.canceled) {
    if (auto err = ctx.Err()) std::rethrow_exception(err);
    throw Error("context canceled");
  }
  return r.err;
}

// Runs f and puts the role, such as "music", in front of its error. An empty role lets the error
// through unchanged.
template <typename F>
auto withRole(std::string_view role, F&& f) -> decltype(f()) {
  if (role.empty()) return f();
  try {
    return f();
  } catch (const std::exception&) {
    throw Wrap(std::current_exception(), role);
  }
}

vuro::MediaProbe mediaFromBanner(const std::string& text, const std::string& path) {
  try {
    return vuro::ParseProbe(text);
  } catch (const std::exception&) {
    throw Wrapf(std::current_exception(), "probing {}", base::Quote(path));
  }
}

vuro::MediaProbe stillFromBanner(const std::string& text, const std::string& path) {
  vuro::MediaProbe p;
  try {
    p = vuro::ParseStillProbe(text);
  } catch (const std::exception&) {
    throw Wrapf(std::current_exception(), "probing still {}", base::Quote(path));
  }
  // A banner can parse and still give no picture size; such a file is refused here, so a returned
  // still has a nonzero width and height.
  if (p.W == 0 || p.H == 0) throw Errorf("probing still {}: not an image ffmpeg can decode", base::Quote(path));
  // ffmpeg may report the length of one frame for an image, for example 0.04 s at 25 frames per
  // second. It is cleared so that a still never appears to have a length of its own.
  p.Duration = 0;
  return p;
}

}  // namespace

vuro::MediaProbe ProbeMedia(const Context& ctx, const std::string& ffmpeg, const std::string& path) {
  return mediaFromBanner(banner(ctx, ffmpeg, path), path);
}

vuro::MediaProbe ProbeStill(const Context& ctx, const std::string& ffmpeg, const std::string& path) {
  return stillFromBanner(banner(ctx, ffmpeg, path, true), path);
}

// Copying packets to the null output makes ffmpeg walk the whole stream, while -progress writes
// key=value lines to standard output, where they are collected. A file without a sound stream
// fails at -map and ends in the wrapped error.
double MeasureSoundLength(const Context& ctx, const std::string& ffmpeg, const std::string& path) {
  base::Stat(path);
  base::RunOptions opts;
  opts.argv = {ffmpeg, "-hide_banner", "-nostats", "-loglevel", "error", "-i", base::FFmpegFile(path), "-map", "0:a:0",
               "-c", "copy", "-f", "null", "-", "-progress", "pipe:1"};
  opts.ctx = ctx;
  opts.output_cap = 1 << 20;
  base::RunResult r;
  try {
    r = base::Run(opts);
  } catch (const std::exception&) {
    throw Wrapf(std::current_exception(), "measuring the length of {}", base::Quote(path));
  }
  // The progress report's last time, in microseconds.
  static const RE2 outTime(R"((?m)^out_time_us=(\d+)$)");
  // FindAndConsume moves rest past each match, so the loop ends with the last report, the one
  // nearest the end of the stream. Lines whose value isn't all digits don't match. A last value of
  // 61500000 gives 61.5 seconds.
  re2::StringPiece rest(r.out);
  std::string us, last;
  while (RE2::FindAndConsume(&rest, outTime, &us)) last = us;
  double seconds = 0;
  try {
    if (!last.empty()) seconds = static_cast<double>(base::ParseInt(last, 10, 64)) / 1e6;
  } catch (const std::exception&) {
    seconds = 0;
  }
  // Catches three cases at once: no matching line, a time of 0, and a number too large to parse,
  // which the handler above turned into 0.
  if (!(seconds > 0)) throw Errorf("measuring the length of {}: ffmpeg reported no time", base::Quote(path));
  return seconds;
}

double TranscriptBound(const vuro::MediaProbe& probe) { return probe.DurationEstimated ? 0 : probe.Duration; }

void checkOverlayImage(const std::string& path, std::string_view role) {
  try {
    base::Stat(path);
  } catch (const std::exception&) {
    throw Wrap(std::current_exception(), role);
  }
  // Only the name is examined, not the content. "photo.HEIC" gives ".heic" and is refused; a name
  // without a dot has no extension and passes.
  std::string base = base::filepath::Base(path);
  size_t dot = base.rfind('.');
  std::string ext = dot == std::string::npos ? "" : base::ToLower(std::string_view(base).substr(dot));
  if (ext == ".heic" || ext == ".heif") {
    throw Errorf("{} {} is HEIC — convert it first with `vux media convert`", role, base::Quote(path));
  }
}

// Meant to run once per document: with a relative dir such as "edit", a second pass would turn
// "edit/a.mp4" into "edit/edit/a.mp4". Operations of types not named below are left as they are.
void ResolveEditDocPaths(vuro::Doc& doc, const std::string& dir) {
  // An absolute path is returned as written, without cleaning. With dir "/work/edit",
  // "../a/./b.mp4" becomes "/work/a/b.mp4". An empty path counts as relative and would turn into
  // dir itself, which is why the optional logo and background are tested before the call.
  auto mapPath = [&](const std::string& p) -> std::string {
    if (!p.empty() && p[0] == '/') return p;
    return base::filepath::Clean(base::filepath::Join(dir, p));
  };
  auto mapSubject = [&](std::optional<vuro::SubjectPlate>& s) {
    if (s) s->Path = mapPath(s->Path);
  };
  for (vuro::Op& op : doc.Ops) {
    std::visit(
        [&](auto& o) {
          using T = std::decay_t<decltype(o)>;
          if constexpr (std::is_same_v<T, vuro::SourceOp> || std::is_same_v<T, vuro::PrependOp> ||
                        std::is_same_v<T, vuro::AppendOp> || std::is_same_v<T, vuro::MusicOp> ||
                        std::is_same_v<T, vuro::InsertOp> || std::is_same_v<T, vuro::OverlayOp>) {
            o.Path = mapPath(o.Path);
          } else if constexpr (std::is_same_v<T, vuro::BrandOp>) {
            if (!o.Logo.empty()) o.Logo = mapPath(o.Logo);
          } else if constexpr (std::is_same_v<T, vuro::PresentationOp>) {
            if (!o.P.BackgroundPath.empty()) o.P.BackgroundPath = mapPath(o.P.BackgroundPath);
          } else if constexpr (std::is_same_v<T, vuro::StillOp>) {
            // A still can name its own file or those of a composition, so the mapping is left to a
            // helper, whose result replaces the operation.
            o = vuro::MapStillPaths(mapPath, o);
          } else if constexpr (std::is_same_v<T, vuro::ClipOp>) {
            o.Path = mapPath(o.Path);
            mapSubject(o.Subject);
            for (auto& prop : o.Props) prop.Path = mapPath(prop.Path);
          }
        },
        op);
  }
}

// The map is keyed by the path as the document spells it, so two spellings of one file are probed
// separately. Operations are visited in document order and the first failure ends the call.
vuro::ProbeMap ProbeEditSources(const Context& ctx, const std::string& ffmpeg, const vuro::Doc& doc) {
  vuro::ProbeMap probes;
  auto media = [&](const std::string& path, std::string_view role) {
    // The first use of a path decides how it is read: a file already probed as a source keeps that
    // result when an insert names it later. The same test opens the two helpers below.
    if (probes.count(path)) return;
    probes[path] = withRole(role, [&] { return ProbeMedia(ctx, ffmpeg, path); });
  };
  auto still = [&](const std::string& path) {
    if (probes.count(path)) return;
    probes[path] = ProbeStill(ctx, ffmpeg, path);
  };
  // An insert is a video or a still image; an image has no length of its
  // own (ffmpeg reports none, or one frame's) and lasts as the insert asks.
  auto insert = [&](const std::string& path) {
    if (probes.count(path)) return;
    probes[path] = withRole("insert", [&] {
      // A name with an image extension is read as the image it names.
      std::string text = banner(ctx, ffmpeg, path, true);
      // One banner serves both the choice and the parsing, so an insert costs a single ffmpeg run.
      // A still comes out with duration 0, a video with its own.
      return vuro::IsStillImageBanner(text) ? stillFromBanner(text, path) : mediaFromBanner(text, path);
    });
  };
  for (const vuro::Op& op : doc.Ops) {
    std::visit(
        [&](const auto& o) {
          using T = std::decay_t<decltype(o)>;
          if constexpr (std::is_same_v<T, vuro::SourceOp>) {
            media(o.Path, "source");
          } else if constexpr (std::is_same_v<T, vuro::PrependOp>) {
            media(o.Path, "prepend");
          } else if constexpr (std::is_same_v<T, vuro::AppendOp>) {
            media(o.Path, "append");
          } else if constexpr (std::is_same_v<T, vuro::MusicOp>) {
            media(o.Path, "music");
          } else if constexpr (std::is_same_v<T, vuro::InsertOp>) {
            insert(o.Path);
          } else if constexpr (std::is_same_v<T, vuro::OverlayOp>) {
            // Overlay images and logos are only checked; they get no entry in the returned map.
            checkOverlayImage(o.Path, "overlay");
          } else if constexpr (std::is_same_v<T, vuro::BrandOp>) {
            if (!o.Logo.empty()) checkOverlayImage(o.Logo, "brand logo");
          } else if constexpr (std::is_same_v<T, vuro::PresentationOp>) {
            if (!o.P.BackgroundPath.empty()) {
              // Only the kind "video" is probed as media; any other kind with a path is read as a
              // still. The empty role leaves the error without a prefix.
              if (o.P.BackgroundKind == "video") media(o.P.BackgroundPath, "");
              else still(o.P.BackgroundPath);
            }
          } else if constexpr (std::is_same_v<T, vuro::StillOp>) {
            // With a composition, the operation's own path isn't probed; the files come from its
            // photos, props and optional subject.
            if (!o.Composition) {
              still(o.Path);
            } else {
              for (const auto& ph : o.Composition->Photos) still(ph.Path);
              for (const auto& pr : o.Composition->Props) still(pr.Path);
              if (o.Composition->Subject) media(o.Composition->Subject->Path, "subject foreground");
            }
          } else if constexpr (std::is_same_v<T, vuro::ClipOp>) {
            // The subject is probed as media since it is a moving foreground, while the props
            // further down are stills.
            if (o.Subject) media(o.Subject->Path, "subject foreground");
            media(o.Path, "clip");
            for (const auto& pr : o.Props) still(pr.Path);
          }
        },
        op);
  }
  return probes;
}

// ffmpeg is asked about a filter only when the plan uses it. A false flag can therefore mean
// either "not needed" or "not available"; only the second adds a warning.
GradeCaps GradeCapabilities(const std::string& ffmpeg, const vuro::Plan& plan) {
  GradeCaps caps;
  if (plan.Grade.Exposure != 0) {
    caps.HasExposure = ffmpegcap::HasFilter(ffmpeg, "exposure");
    if (!caps.HasExposure)
      caps.Warnings.push_back("this ffmpeg has no `exposure` filter — approximating exposure with a brightness offset");
  }
  if (!plan.HSL.empty()) {
    caps.HasHueSaturation = ffmpegcap::HasFilter(ffmpeg, "huesaturation");
    if (!caps.HasHueSaturation)
      caps.Warnings.push_back(
          "this ffmpeg has no `huesaturation` filter (needs ffmpeg 5.0+) — `grade hsl` lines skipped");
  }
  return caps;
}

}  // namespace vux::highlight
