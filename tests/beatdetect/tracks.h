// Music-like test tracks with known beats, made by ffmpeg's aevalsrc: click
// tracks, drum patterns (straight or swung) and a tonal bed of plucked
// chords, optionally after a stretch of silence. Shared by the beat tests and
// the beat benchmark.
#pragma once

#include <chrono>
#include <cmath>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "base/process.h"

namespace vux::testtracks {

enum class Style { Click, Drums, Swing, Tonal };

struct Track {
  Style style = Style::Click;
  double bpm = 120;
  double lead = 0;      // seconds of silence before the first beat
  double seconds = 10;  // length of the file
};

inline const char* StyleName(Style s) {
  switch (s) {
    case Style::Click: return "click";
    case Style::Drums: return "drums";
    case Style::Swing: return "swing";
    case Style::Tonal: return "tonal";
  }
  return "?";
}

// The aevalsrc expression of a track: time u = t - lead, beat period P.
inline std::string Expression(const Track& tr) {
  const std::string P = fmt::format("{:.6f}", 60.0 / tr.bpm);
  const std::string u = fmt::format("(t-{:.3f})", tr.lead);
  const std::string gate = fmt::format("gte(t,{:.3f})", tr.lead);
  std::string body;
  switch (tr.style) {
    case Style::Click:
      // A 1 kHz burst that decays in about 25 ms on every beat.
      body = fmt::format("0.8*sin(2*PI*1000*t)*exp(-40*mod({u},{P}))", fmt::arg("u", u), fmt::arg("P", P));
      break;
    case Style::Drums:
    case Style::Swing: {
      // Kick on every beat (a falling sine with a short noisy attack), snare
      // on the back beats, a softer hi-hat on the off-beat eighth (at two
      // thirds of the beat when swung).
      const char* off = tr.style == Style::Swing ? "2/3" : "1/2";
      body = fmt::format(
          "0.8*sin(2*PI*(50*mod({u},{P})+3*(1-exp(-30*mod({u},{P})))))*exp(-10*mod({u},{P}))"
          "+0.5*(2*random(2)-1)*exp(-250*mod({u},{P}))"
          "+0.4*(2*random(0)-1)*exp(-22*mod({u}-{P},2*{P}))*gte({u},{P})"
          "+0.12*(2*random(1)-1)*exp(-90*mod({u}-{P}*{off},{P}))*gte({u},{P}*{off})",
          fmt::arg("u", u), fmt::arg("P", P), fmt::arg("off", off));
      break;
    }
    case Style::Tonal:
      // Plucked chords, A minor and F major in turn every four beats.
      body = fmt::format(
          "0.22*(0.25+0.75*exp(-7*mod({u},{P})))*if(lt(mod(floor({u}/(4*{P})),2),1),"
          "sin(2*PI*220*t)+sin(2*PI*261.63*t)+sin(2*PI*329.63*t),"
          "sin(2*PI*174.61*t)+sin(2*PI*220*t)+sin(2*PI*261.63*t))",
          fmt::arg("u", u), fmt::arg("P", P));
      break;
  }
  return gate + "*(" + body + ")";
}

// The true beat times of a track.
inline std::vector<double> Beats(const Track& tr) {
  std::vector<double> out;
  const double P = 60.0 / tr.bpm;
  for (int k = 0;; k++) {
    double t = tr.lead + k * P;
    if (t >= tr.seconds) break;
    out.push_back(t);
  }
  return out;
}

// Writes the track as a 22.05 kHz mono WAV file at path.
inline void Make(const std::string& ffmpeg, const Track& tr, const std::string& path) {
  base::RunOptions o;
  o.argv = {ffmpeg, "-hide_banner", "-loglevel", "error", "-y", "-f", "lavfi", "-i",
            fmt::format("aevalsrc=exprs='{}':s=22050:d={:.3f}", Expression(tr), tr.seconds), path};
  o.timeout = std::chrono::seconds(120);
  base::Run(o);
}

}  // namespace vux::testtracks
