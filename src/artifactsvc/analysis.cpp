// The beat analysis of a song, answered at once: download, probe, analyse a
// window of at most 180 seconds and answer in seconds of the whole track.
#include <cmath>

#include <fmt/format.h>

#include "artifactsvc/generate.h"
#include "base/unicode.h"
#include "base/files.h"
#include "base/filepath.h"
#include "highlight/highlight.h"

namespace vux::artifactsvc {

namespace {

// Handles one analysis request from validation to JSON reply on the caller's own connection. It
// takes one of the shared analysis slots, downloads the song into a temporary folder, probes it,
// and runs the beat detector on the part asked for. Each step that fails writes its own error
// reply and returns, and the slot is given back by a guard on every path. The deadline starts only
// after the slot is won, so time spent queueing does not shorten the work.
constexpr auto kAnalysisDeadline = std::chrono::seconds(90);
constexpr size_t kMaxRequestID = 200;

bool validUserID(std::string_view id) { return !id.empty() && validID(id); }

}  // namespace

// Scales, rounds halves away from zero and scales back: 1.23456 to 3 places becomes 1234.56, then
// 1235, then 1.235.
double roundTo(double v, int n) {
  const double p = std::pow(10.0, n);
  return std::round(v * p) / p;
}

analyzeMusicResponse analyzeResponseFor(const beatdetect::Result& r, double start, double window, double track) {
  analyzeMusicResponse out;
  out.BPM = roundTo(r.BPM, 2);
  for (double b : r.Beats) {
    // Beat times count from the start of the window. With start 30, a beat at 1.25 is reported as
    // 31.25; beats at or past the window's end are dropped.
    if (b < window) out.Beats.push_back(roundTo(b + start, 3));
  }
  // A period of zero would make the fmod below yield NaN, so such a grid is left out of the
  // answer.
  if (r.Grid && r.Grid->PeriodSec > 0) {
    const double period = r.Grid->PeriodSec;
    // fmod keeps the sign of its first argument, so adding one period and reducing again brings
    // the phase into 0 up to the period. A phase of -0.1 with period 0.5 becomes 0.4, reported as
    // 30.4 when start is 30.
    double phase = std::fmod(std::fmod(r.Grid->PhaseSec, period) + period, period);
    out.Grid = analyzeGrid{roundTo(r.Grid->BPM, 2), roundTo(period, 5), roundTo(start + phase, 3),
                           r.Grid->Confidence};
  }
  out.Energy.StartSec = roundTo(r.Energy.StartSec, 3);
  out.Energy.Hop = r.Energy.Hop;
  for (double v : r.Energy.Values) out.Energy.Values.push_back(roundTo(v, 3));
  out.TrackDurationSec = roundTo(track, 3);
  out.Analyzed = analyzeWindow{roundTo(start, 3), roundTo(start + window, 3)};
  return out;
}

void handleAnalyzeMusic(Server& s, httpd::Request& req, httpd::ResponseWriter& w, const std::string& body) {
  analyzeMusicRequest in;
  // The check throws the text meant for the caller. On false the handler returns without writing,
  // leaving the reply to acceptRequest.
  if (!acceptRequest<analyzeMusicRequest>(w, body, in, [](const analyzeMusicRequest& r) {
        if (!validUserID(r.UserID)) {
          throw Error("user_id is required and may only contain letters, digits, '_' and '-'");
        }
        if (r.RequestID.empty() || r.RequestID.size() > kMaxRequestID) {
          throw Error("request_id is required and must be at most 200 bytes");
        }
        if (r.SongURL.rfind("https://", 0) != 0 && r.SongURL.rfind("http://", 0) != 0) {
          throw Error("song_url must be an http(s) URL");
        }
        // The isfinite test is needed because NaN would slip through both comparisons.
        if (!std::isfinite(r.StartSec) || r.StartSec < 0 || r.StartSec > beatdetect::MaxStartSec) {
          throw Error("start_sec must be within 0..86400");
        }
        if (!std::isfinite(r.DurationSec) || r.DurationSec <= 0) throw Error("duration_sec must be positive");
      })) {
    return;
  }
  std::string ffmpeg;
  try {
    ffmpeg = s.ffmpegBin();
  } catch (const std::exception& e) {
    return writeErr(w, 500, e.what());
  }
  if (!analysisSlots().put(std::chrono::steady_clock::now() + kAnalysisSlotWait)) {
    return writeErr(w, 503, "the analysis service is busy; please try again shortly");
  }
  // Created only after put succeeded, so the busy reply above does not give back a slot it never
  // had.
  struct slotGuard {
    ~slotGuard() { analysisSlots().take(); }
  } slot;
  const std::string id = logSafe(in.RequestID);
  Context ctx = req.Ctx().WithTimeout(kAnalysisDeadline);
  // An optional lets the folder be created inside the try yet live to the end of the handler, as
  // the probe and the analysis both read from it.
  std::optional<base::TempDir> dir;
  try {
    dir.emplace("", "vux-analyze-*");
  } catch (const std::exception&) {
    return writeErr(w, 500, "internal temp error");
  }
  // Only a plain extension becomes part of the local name.
  std::string ext = safeExtFromURL(base::ToLower(in.SongURL));
  const std::string song = base::filepath::Abs(dir->Join("song" + ext));
  try {
    downloadMedia(ctx, in.SongURL, song, mediaKind::mediaAudio, nullptr);
  } catch (const std::exception&) {
    std::exception_ptr e = std::current_exception();
    // The log gets the redacted error, while the caller gets a separate text made for users.
    logLine(fmt::format("[analyze-music] request {}: download failed: {}", id, redactErr(e)));
    return writeErr(w, 422, userSafeDownloadError("the song", e));
  }
  vuro::MediaProbe probe;
  try {
    probe = highlight::ProbeMedia(ctx, ffmpeg, song);
  } catch (const std::exception&) {
    return writeErr(w, 422, "the song could not be read");
  }
  // Written as a negated comparison so that a NaN duration is refused along with zero and negative
  // ones.
  if (!probe.HasAudio || !(probe.Duration > 0)) return writeErr(w, 422, "the song could not be read");
  // A start exactly at the end is refused too, which guarantees a window longer than zero below.
  if (probe.Duration <= in.StartSec) {
    return writeErr(w, 400, fmt::format("start_sec is past the end of the {:.1f} s track", probe.Duration));
  }
  // The shortest of three limits wins. For a 240 s track, start 100 and 300 s asked for, the
  // choices are 300, 180 and 140, so 140 s are analysed.
  const double window = std::min({in.DurationSec, beatdetect::MaxWindowSec, probe.Duration - in.StartSec});
  beatdetect::Result r;
  try {
    r = beatdetect::AnalyzeFrom(ctx, ffmpeg, song, window, in.StartSec);
  } catch (const std::exception&) {
    logLine(fmt::format("[analyze-music] request {}: {}", id, ErrorText(std::current_exception())));
    return writeErr(w, 422, "the song could not be analysed");
  }
  WriteJSON(w, 200, analyzeResponseFor(r, in.StartSec, window, probe.Duration));
}

}  // namespace vux::artifactsvc
