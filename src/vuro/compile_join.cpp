// The join graph: every segment's picture and sound as pads, then one
// concat for a plan without transitions, or a chain of two-input joins (cuts,
// xfade/acrossfade transitions, frame-exact scene joins).
#include <algorithm>
#include <cmath>
#include <iterator>
#include <map>

#include <fmt/format.h>

#include "base/errors.h"
#include "vuro/compile.h"
#include "vuro/compile/scenes.h"
#include "vuro/script.h"

namespace vux::vuro {
namespace {

constexpr std::string_view kAudioFormat = "aformat=sample_fmts=fltp:sample_rates=48000:channel_layouts=stereo";

// capFrames: the piece is cut from a shared input over footage that an
// earlier piece already read. ffmpeg decodes a shared input once for all its
// trims, so by the time the join pulls such a piece the decoder has passed
// its end: its trim then reports the end of stream with the timestamp of the
// last decoded frame, and the fps filter repeats the last picture up to that
// time. A second trim after the chain holds the piece to its own length.
void writeSegmentPicture(std::string& buf, const Plan& plan, int64_t i, double start, double end,
                         const inputPlan& ip, bool capFrames) {
  const size_t from = buf.size();
  // Photo scenes, Billboard clips and presented stills; any other piece is
  // a plain clip.
  if (!writeSceneSegment(buf, plan, i, start, end, ip))
    writeClipVideo(buf, plan, ip.segInput[i], i, start, end, ip, plan.Segments[i]);
  if (!capFrames) return;
  const std::string label = fmt::format("[v{}];", i);
  const size_t at = buf.rfind(label);
  if (at != std::string::npos && at >= from) buf.insert(at, ",trim=end=" + formatMix(3, end - start));
}

void writeSegmentSound(std::string& buf, const Plan& plan, int64_t i, double start, double end,
                       const inputPlan& ip) {
  const Segment& seg = plan.Segments[i];
  auto out = std::back_inserter(buf);
  if (!plan.Sources[seg.SourceIdx].Probe.HasAudio || seg.Muted) {
    fmt::format_to(out, "anullsrc=r=48000:cl=stereo,atrim=duration={},asetpts=PTS-STARTPTS,{}[a{}];",
                   formatMix(3, seg.Dur()), kAudioFormat, i);
  } else {
    fmt::format_to(out, "[{}:a]atrim=start={}:end={},asetpts=PTS-STARTPTS,{}[a{}];", ip.segInput[i],
                   formatMix(3, start), formatMix(3, end), kAudioFormat, i);
  }
}

struct JoinWriter {
  const Plan& plan;
  std::string& buf;
  bool video;
  bool audio;

  void concat(const std::vector<int64_t>& list, std::string_view vLabel, std::string_view aLabel) {
    auto out = std::back_inserter(buf);
    if (!video) {
      for (auto i : list) fmt::format_to(out, "[a{}]", i);
      fmt::format_to(out, "concat=n={}:v=0:a=1{};", list.size(), aLabel);
    } else if (audio) {
      for (auto i : list) fmt::format_to(out, "[v{}][a{}]", i, i);
      fmt::format_to(out, "concat=n={}:v=1:a=1{}{};", list.size(), vLabel, aLabel);
    } else {
      for (auto i : list) fmt::format_to(out, "[v{}]", i);
      fmt::format_to(out, "concat=n={}:v=1:a=0{};", list.size(), vLabel);
    }
  }
};

// The transition text of a join with a positive duration into shot segment s.
std::string joinTransitionText(const Plan& plan, const Transition& t, int64_t s) {
  const bool sceneJoins = !plan.Joins.empty();
  if (sceneJoins && t.Type == "push" && plan.FPS * t.Dur <= 1) return "transition=custom:expr='B'";
  if (!sceneJoins && t.Type == "fadeblack") return "transition=" + xfadeName("fadeblack");
  if (t.Type == "card-deal" && StackPair(plan, s)) return "transition=custom:expr='A'";
  if (t.Type == "push" && GalleryPair(plan, s)) return galleryWalkFilter(t.Direction);
  return transitionFilter(t);
}

}  // namespace

std::pair<std::string, std::string> writeJoinGraph(const Plan& plan, std::string& buf, bool wantVideo,
                                                   bool wantAudio,
                                                   const std::optional<previewWindow>& window,
                                                   const inputPlan& ip) {
  auto out = std::back_inserter(buf);
  auto shots = plan.Shots();
  if (window)
    shots = std::vector<std::vector<int64_t>>(shots.begin() + window->firstShot,
                                              shots.begin() + window->lastShot + 1);
  std::vector<int64_t> segs;
  for (const auto& shot : shots) segs.insert(segs.end(), shot.begin(), shot.end());

  // 1. Segment pads.
  if (wantVideo) writeStillSources(buf, plan, ip);
  std::map<int64_t, double> readUpTo;  // shared input -> furthest Out of the pieces so far
  for (int64_t i : segs) {
    const Segment& seg = plan.Segments[i];
    const bool own = ip.perSegment || ip.isStill[i];
    const double start = own ? 0 : seg.In;
    const double end = own ? seg.Dur() : seg.Out;
    bool capFrames = false;
    if (!own) {
      auto [it, fresh] = readUpTo.try_emplace(ip.segInput[i], seg.Out);
      capFrames = !fresh && seg.In < it->second;
      it->second = std::max(it->second, seg.Out);
    }
    if (wantVideo) writeSegmentPicture(buf, plan, i, start, end, ip, capFrames);
    if (wantAudio) writeSegmentSound(buf, plan, i, start, end, ip);
  }

  JoinWriter jw{plan, buf, wantVideo, wantAudio};
  const std::string F = trimFloat(plan.FPS);
  const bool sceneJoins = !plan.Joins.empty();

  // 2. Fast paths of a render.
  if (!window) {
    if (segs.size() == 1) {
      if (wantVideo) fmt::format_to(out, "[v{}]null[vj];", segs[0]);
      if (wantAudio) fmt::format_to(out, "[a{}]anull[aj];", segs[0]);
      return {"[vj]", "[aj]"};
    }
    if ((plan.Transition.Dur <= 0 && plan.Joins.empty()) || shots.size() == 1) {
      jw.concat(segs, "[vj]", "[aj]");
      return {"[vj]", "[aj]"};
    }
  }

  // 3. Shot pads.
  const size_t n = shots.size();
  std::vector<double> durs(n, 0);
  std::vector<std::string> V(n), A(n);
  for (size_t k = 0; k < n; k++) {
    for (int64_t i : shots[k]) durs[k] += plan.Segments[i].Dur();
    if (shots[k].size() == 1) {
      V[k] = fmt::format("[v{}]", shots[k][0]);
      A[k] = fmt::format("[a{}]", shots[k][0]);
      continue;
    }
    V[k] = fmt::format("[sv{}]", k);
    A[k] = fmt::format("[sa{}]", k);
    if (wantVideo) {
      jw.concat(shots[k], fmt::format("[svc{}]", k), A[k]);
      fmt::format_to(out, "[svc{}]fps={}{};", k, F, V[k]);
    } else {
      jw.concat(shots[k], "", A[k]);
    }
  }

  // 4. A window that begins after shot 0 holds its first shot to the frame.
  if (window && window->firstShotFrames > 0 && wantVideo) {
    fmt::format_to(out, "{}tpad=stop_mode=clone:stop_duration=0.1,trim=end_frame={}[vwf];", V[0],
                   window->firstShotFrames);
    V[0] = "[vwf]";
  }
  const std::string joined = window ? "[vjw]" : "[vj]";

  bool anyXfade = false;
  if (n == 1) {
    if (wantVideo) fmt::format_to(out, "{}null{};", V[0], joined);
    if (wantAudio) fmt::format_to(out, "{}anull[aj];", A[0]);
  } else {
    // 5. The join chain.
    std::string curV = V[0], curA = A[0];
    double acc = durs[0];
    for (size_t j = 1; j < n; j++) {
      const int64_t s = shots[j].front();
      const Transition T = plan.TransitionBefore(s);
      const double d = T.Dur;
      if (d > 0) anyXfade = true;
      double offset;
      int64_t endFrame;
      if (window) {
        const double S = window->startTime;
        const int64_t F0 = window->startFrame;
        offset = static_cast<double>(std::llround((S + acc - d) * plan.FPS) - F0) / plan.FPS;
        endFrame = std::llround((S + acc + durs[j] - d) * plan.FPS) - F0;
      } else {
        offset = acc - d;
        endFrame = std::llround((acc + durs[j] - d) * plan.FPS);
      }
      const bool last = j == n - 1;
      const std::string outV = last ? joined : fmt::format("[vx{}]", j);
      const std::string outA = last ? std::string("[aj]") : fmt::format("[ax{}]", j);
      // Scene joins, and every transition: xfade skips one timestamp at the
      // end of its overlap (the later picture then runs a frame behind) and
      // a transition shorter than a frame loses frames, so the join is held
      // to the frame count of the timeline and re-stamped.
      const std::string raw = wantVideo && (sceneJoins || d > 0) ? fmt::format("[joinraw{}]", j) : outV;

      if (d <= 0) {
        if (wantVideo) fmt::format_to(out, "{}{}concat=n=2:v=1:a=0,fps={}{};", curV, V[j], F, raw);
        if (wantAudio) fmt::format_to(out, "{}{}concat=n=2:v=0:a=1{};", curA, A[j], outA);
      } else {
        if (wantVideo) {
          double D = d;
          if (sceneJoins && T.Type == "push" && d * plan.FPS > 1) D = d - 1 / plan.FPS;
          auto [flip, text] = slideFlip(joinTransitionText(plan, T, s));
          std::string first = curV, second = V[j], suffix;
          if (!flip.empty()) {
            first = fmt::format("[jfa{}]", j);
            second = fmt::format("[jfb{}]", j);
            fmt::format_to(out, "{}format=yuv444p,{}{};{}format=yuv444p,{}{};", curV, flip, first, V[j], flip,
                           second);
            suffix = "," + flip;
          }
          fmt::format_to(out, "{}{}xfade={}:duration={}:offset={}{}{};", first, second, text, trimFloat(D),
                         trimFloat(offset), suffix, raw);
        }
        if (wantAudio)
          fmt::format_to(out, "{}{}acrossfade=d={}:c1=tri:c2=tri{};", curA, A[j], trimFloat(d), outA);
      }
      if (raw != outV) {
        fmt::format_to(out, "{}tpad=stop_mode=clone:stop_duration=0.1,trim=end_frame={},setpts=N/({}*TB){};",
                       raw, endFrame, F, outV);
      }
      acc += durs[j] - d;
      curV = outV;
      curA = outA;
    }
  }

  // 6. A window's frames carry the times they have in the whole output.
  if (window && wantVideo) {
    std::string label = "[vjw]";
    if (hasXfade(plan) && !anyXfade) {
      fmt::format_to(out, "color=c=black:s={}x{}:r={}:d={}[vjtail];", plan.W, plan.H, F,
                     trimFloat(2 / plan.FPS));
      fmt::format_to(out, "[vjw][vjtail]xfade=transition=custom:expr='A':duration={}:offset={}[vjx];",
                     trimFloat(1 / plan.FPS), trimFloat(static_cast<double>(window->frames - 1) / plan.FPS));
      label = "[vjx]";
    }
    fmt::format_to(out, "{}setpts=(N+{})/({}*TB)[vj];", label, window->startFrame, F);
  }
  return {"[vj]", "[aj]"};
}

}  // namespace vux::vuro
