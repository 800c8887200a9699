// The deep health report: ffmpeg runs, libass burns a caption, and every
// built-in font family resolves to the shipped face.
#include <sys/stat.h>

#include <fstream>

#include <fmt/format.h>
#include <re2/re2.h>

#include "artifactsvc/service.h"
#include "base/filepath.h"
#include "base/files.h"
#include "base/gotime.h"
#include "base/process.h"
#include "base/unicode.h"
#include "brandfonts/brandfonts.h"
#include "heif/heif.h"
#include "vuro/compile.h"

namespace vux::artifactsvc {

namespace {

// These strings tie the probe together: they are the Fontname of each style, the names matched
// against the log, and the keys of the report's fonts map. A new family is probed with the default
// sample text unless probeASS gives it its own.
const std::vector<std::string>& families() {
  static const std::vector<std::string> f = {"Inter", "Instrument Serif", "Lalezar", "Rounded Mplus 1c Bold"};
  return f;
}

// Holds the last passing result and the ffmpeg path it was obtained with; a failed run is not
// kept. The mutex guards all the other fields.
struct healthCache {
  std::mutex mu;
  bool have = false;
  std::string ffmpeg;
  deepChecks result;
};
healthCache& cache() {
  static healthCache c;
  return c;
}

}  // namespace


// Gives each family one style and one dialogue line, joined by the index in the style name (S0, S1
// and so on). The lines all start at zero, so a single rendered frame makes libass look up every
// family.
std::string probeASS(const std::vector<std::string>& fams) {
  std::string s =
      "[Script Info]\nScriptType: v4.00+\nPlayResX: 320\nPlayResY: 180\n\n[V4+ Styles]\n"
      "Format: Name, Fontname, Fontsize, PrimaryColour, SecondaryColour, OutlineColour, BackColour, Bold, Italic, "
      "Underline, StrikeOut, ScaleX, ScaleY, Spacing, Angle, BorderStyle, Outline, Shadow, Alignment, MarginL, "
      "MarginR, MarginV, Encoding\n";
  for (size_t i = 0; i < fams.size(); i++) {
    // Alignment is i % 9 + 1, so the four families take positions 1 to 4 instead of sharing one
    // spot. Encoding -1 asks libass to detect the base text direction.
    s += fmt::format(
        "Style: S{},{},20,&H00FFFFFF,&H00FFFFFF,&H00000000,&H00000000,0,0,0,0,100,100,0,0,1,1,0,{},10,10,10,{}\n", i,
        fams[i], i % 9 + 1, fams[i] == "Lalezar" ? -1 : 1);
  }
  s += "\n[Events]\nFormat: Layer, Start, End, Style, Name, MarginL, MarginR, MarginV, Effect, Text\n";
  for (size_t i = 0; i < fams.size(); i++) {
    std::string sample = fams[i] == "Lalezar"                  ? "\xD8\xB3\xD9\x84\xD8\xA7\xD9\x85"
                         : fams[i] == "Rounded Mplus 1c Bold" ? "\xE3\x81\x93\xE3\x82\x93\xE3\x81\xAB\xE3\x81\xA1\xE3\x81\xAF"
                                                               : "Smoke";
    s += fmt::format("Dialogue: 0,0:00:00.00,0:00:05.00,S{},,0,0,0,,{}\n", i, sample);
  }
  return s;
}

// Maps each requested family to the face libass chose. For example, "fontselect: (Inter, 400, 0)
// -> Inter-Regular, 0, Inter-Regular" yields Inter -> Inter-Regular; text before the match, such
// as a log prefix, is ignored.
std::map<std::string, std::string> parseFontSelect(std::string_view output) {
  static const RE2 re(R"(fontselect: \((.+), \d+, \d+\) -> (.+), -?\d+, )");
  std::map<std::string, std::string> out;
  size_t start = 0;
  // start may equal the size when the output ends in a newline; substr then gives an empty line,
  // and the missing newline ends the loop.
  while (start <= output.size()) {
    size_t nl = output.find('\n', start);
    std::string_view line = output.substr(start, nl == std::string_view::npos ? std::string_view::npos : nl - start);
    std::string fam, face;
    if (RE2::PartialMatch(line, re, &fam, &face)) {
      // The first lookup of a family wins, so a later one for the same name cannot replace it.
      if (!out.count(fam)) out[fam] = std::string(base::TrimSpace(face));
    }
    if (nl == std::string_view::npos) break;
    start = nl + 1;
  }
  return out;
}

// A face with a slash is taken for a font file path, not a face from the supplied fonts:
// "Inter-Regular" passes, "/usr/share/fonts/x.ttf" does not.
bool embeddedFace(std::string_view face) {
  return !face.empty() && face != "(null)" && face.find('/') == std::string_view::npos;
}

healthCheck libheifCheck() {
  try {
    return {true, heif::Decoder() + " (last resort for HEIC originals)"};
  } catch (const std::exception&) {
    return {false, "not installed: a HEIC original fails its render instead of being converted"};
  }
}

// Runs in stages, each needing the one before: ffmpeg's version, the font directory, the script,
// the burn, then the log. The first stage to fail ends the run.
deepChecks runDeepHealth(const Context& ctx, const std::string& ffmpeg, const std::string& fontsDir) {
  deepChecks r;
  // Seeded first so that an early failure still lists every family, with an empty face.
  for (const std::string& f : families()) r.fonts[f] = "";
  // Fills in only the checks not yet decided. If the burn fails, ffmpeg keeps its pass while
  // libass and fonts both fail with the same detail.
  auto fail = [&](const std::string& detail) {
    for (const char* name : {"ffmpeg", "libass", "fonts"}) {
      if (!r.checks.count(name)) r.checks[name] = {false, detail};
    }
    return r;
  };
  if (ffmpeg.empty()) return fail("ffmpeg unavailable on this instance (set $FFMPEG or pass --ffmpeg)");
  try {
    base::RunOptions o;
    o.argv = {ffmpeg, "-hide_banner", "-version"};
    o.ctx = ctx;
    o.output_cap = 1 << 20;
    base::RunResult res = base::Run(o);
    std::string_view out = res.out;
    r.checks["ffmpeg"] = {true, std::string(base::TrimSpace(out.substr(0, out.find('\n'))))};
  } catch (const std::exception& e) {
    return fail(fmt::format("ffmpeg did not run: {}", e.what()));
  }
  std::string dir;
  try {
    dir = brandfonts::EnsureDir(fontsDir);
  } catch (const std::exception& e) {
    return fail(fmt::format("the brand fonts could not be written: {}", e.what()));
  }
  // The optional lets construction fail inside the try while the directory stays in scope until
  // the burn is over.
  std::optional<base::TempDir> tmp;
  try {
    tmp.emplace("", "vux-health-*");
  } catch (const std::exception&) {
    return fail("internal temp error");
  }
  // A captioned render refuses a render folder whose path holds a single
  // quote (libass cannot take one): neither may the report prove that road.
  if (base::filepath::Abs(tmp->path()).find('\'') != std::string::npos) {
    return fail(
        "the temp directory path contains a single quote, which libass cannot consume \xE2\x80\x94 set TMPDIR to a "
        "plain path");
  }
  const std::string script = tmp->Join("probe.ass");
  {
    std::ofstream f(script, std::ios::binary);
    f << probeASS(families());
    // Closing flushes the buffer, so the test below also sees a late write error and ffmpeg reads
    // a complete script.
    f.close();
    if (!f) return fail("internal temp error");
    ::chmod(script.c_str(), 0644);
  }
  std::string output;
  try {
    base::RunOptions o;
    // Verbose logging is required: the font selection lines parsed below are not printed at
    // ffmpeg's default level. One small frame goes to the null muxer, so no video is written.
    o.argv = {ffmpeg, "-hide_banner", "-nostdin", "-v", "verbose", "-f", "lavfi", "-i", "color=c=black:s=320x180:d=0.1",
              "-vf", "ass=filename=" + vuro::FilterPath(script) + ":fontsdir=" + vuro::FilterPath(dir), "-frames:v", "1", "-f",
              "null", "-"};
    o.ctx = ctx;
    // ffmpeg logs to stderr, so without this the parser would have no font lines to read.
    o.combined_output = true;
    o.output_cap = 4 << 20;
    output = base::Run(o).out;
  } catch (const base::ExitError& e) {
    if (e.result().out.find("No such filter") != std::string::npos) {
      return fail("ffmpeg has no ass filter (built without libass)");
    }
    return fail(fmt::format("the caption burn failed: {}", e.what()));
  } catch (const std::exception& e) {
    return fail(fmt::format("the caption burn failed: {}", e.what()));
  }
  // This label stays when the log has no source line; the burn itself has already succeeded.
  std::string libass = "libass burned";
  {
    size_t at = output.find("libass source: ");
    if (at != std::string::npos) {
      size_t from = at + std::string_view("libass source: ").size();
      size_t nl = output.find('\n', from);
      libass = "libass " + std::string(base::TrimSpace(std::string_view(output).substr(from, nl == std::string::npos ? std::string::npos : nl - from)));
    }
  }
  r.checks["libass"] = {true, libass};
  auto selected = parseFontSelect(output);
  std::vector<std::string> good, problems;
  for (const std::string& fam : families()) {
    auto it = selected.find(fam);
    std::string face = it == selected.end() ? "" : it->second;
    r.fonts[fam] = face;
    if (face.empty()) problems.push_back(fam + " was never looked up");
    else if (!embeddedFace(face)) problems.push_back(fmt::format("{} fell back to {}", fam, face));
    else good.push_back(fmt::format("{}: {}", fam, face));
  }
  auto join = [](const std::vector<std::string>& v) {
    std::string s;
    for (size_t i = 0; i < v.size(); i++) s += (i ? "; " : "") + v[i];
    return s;
  };
  // One bad family fails the whole check, and the detail then lists only the problems; the fonts
  // map still shows every face.
  r.checks["fonts"] = problems.empty() ? healthCheck{true, join(good)} : healthCheck{false, join(problems)};
  return r;
}

void Server::handleDeepHealth(httpd::Request& req, httpd::ResponseWriter& w) {
  deepChecks checks;
  {
    healthCache& c = cache();
    // Held during the probe, so simultaneous requests wait and then reuse a passing result instead
    // of each starting ffmpeg.
    std::lock_guard<std::mutex> lk(c.mu);
    // A result counts only for the ffmpeg path it was made with; another path runs the probe
    // again.
    if (c.have && c.ffmpeg == FFmpeg) {
      checks = c.result;
    } else {
      // The one 20-second limit spans both ffmpeg runs.
      checks = runDeepHealth(req.Ctx().WithTimeout(std::chrono::seconds(20)), FFmpeg, "");
      c.have = false;
      bool allOk = !checks.checks.empty();
      for (const auto& [n, hc] : checks.checks) allOk = allOk && hc.Ok;
      if (allOk) {
        c.have = true;
        c.ffmpeg = FFmpeg;
        c.result = checks;
      }
    }
  }
  deepHealthReport rep;
  // An empty set of checks counts as degraded, not healthy.
  bool healthy = !checks.checks.empty();
  for (const auto& [n, hc] : checks.checks) healthy = healthy && hc.Ok;
  rep.Status = healthy ? "healthy" : "degraded";
  rep.Time = base::FormatRFC3339(base::Now());
  rep.Checks = checks.checks;
  rep.Fonts = checks.fonts;
  // Computed on each request and kept apart from the checks, so a missing decoder does not turn
  // the answer into a 503.
  rep.Optional["libheif"] = libheifCheck();
  // Only whether each setting is present is reported, not its value; pyexec needs both its URL and
  // its secret.
  rep.Settings = {{"shared_secret", !SharedSecret.empty()},
                  {"r2", R2 != nullptr},
                  {"backend_url", !APIBaseURL.empty()},
                  {"pyexec", !PyExecURL.empty() && !PyExecSecret.empty()}};
  rep.MediaHosts = currentMediaPolicy().hosts.patterns;
  WriteJSON(w, healthy ? 200 : 503, rep);
}

}  // namespace vux::artifactsvc
