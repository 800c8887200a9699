// The music bed under the program audio: compressed by a sidechain of the
// program in one band (with an optional fixed dip around 1 kHz) or three,
// faded, mixed and limited.
#include <algorithm>
#include <iterator>

#include <fmt/format.h>

#include "vuro/compile.h"

namespace vux::vuro {

// A arrives as a pad label with its brackets, while M is a bare input index and text.Out a bare
// name. The program is split into one heard copy, vx, and one key per compressor, since a pad can
// be consumed only once.
void writeDuckChain(std::string& buf, const std::string& A, int64_t M, const DuckParams& p, double duration,
                    double bedStart, const DuckChainText& text) {
  auto out = std::back_inserter(buf);
  auto num = [&](int decimals, double x) {
    return text.FixedDecimals ? fmt::format("{:.{}f}", x, decimals) : formatMix(decimals, x);
  };
  const std::string D = num(3, duration);
  std::string fmtText = "aformat=sample_fmts=fltp:sample_rates=48000:channel_layouts=stereo";
  // Restamping from the sample count makes the bed start at zero, the origin that atrim's end and
  // the fade's start are measured from.
  if (bedStart > 0) fmtText += ",asetpts=N/SR/TB";
  auto compressor = [&](std::string_view band, std::string_view side, double threshold, std::string_view label) {
    fmt::format_to(out,
                   "[{}][{}]sidechaincompress=threshold={}:ratio={}:attack={}:release={}:makeup=1:link=average:"
                   "detection=rms[{}];",
                   band, side, num(6, threshold), num(2, p.Ratio), num(2, p.AttackMs),
                   num(2, p.ReleaseMs), label);
  };
  std::string B;
  // Without a voice there is nothing to duck under: the program passes at its own level and
  // VoiceGainDb is not applied.
  if (p.NoVoice) {
    fmt::format_to(out, "{}anull[vx];", A);
    fmt::format_to(out, "[{}:a]{},volume={}dB,atrim=end={}[mband];", M, fmtText, num(2, p.MusicGainDb), D);
    B = "mband";
  } else if (p.Multiband) {
    fmt::format_to(out, "{}volume={}dB,asplit=4[vx][sc1][sc2][sc3];", A, num(2, p.VoiceGainDb));
    fmt::format_to(out, "[{}:a]{},volume={}dB,atrim=end={},acrossover=split=250 4000:order=4th[mlo][mmid][mhi];",
                   M, fmtText, num(2, p.MusicGainDb), D);
    // The outer bands share a threshold and the middle one has its own; each needs its own copy of
    // the key.
    compressor("mlo", "sc1", p.ThresholdLin, "blo");
    compressor("mmid", "sc2", p.ThresholdMidLin, "bmid");
    compressor("mhi", "sc3", p.ThresholdLin, "bhi");
    fmt::format_to(out, "[blo][bmid][bhi]amix=inputs=3:normalize=0[mbed];");
    B = "mbed";
  } else {
    // The dip is cut into the bed before the compressor; a depth of zero or less leaves the
    // equalizer out.
    const std::string pocket =
        p.PocketDepthDb > 0 ? ",equalizer=f=1000:t=o:w=4:g=-" + num(2, p.PocketDepthDb) : std::string();
    fmt::format_to(out, "{}volume={}dB,asplit=2[vx][sc1];", A, num(2, p.VoiceGainDb));
    fmt::format_to(out, "[{}:a]{},volume={}dB,atrim=end={}{}[mband];", M, fmtText, num(2, p.MusicGainDb), D,
                   pocket);
    compressor("mband", "sc1", p.ThresholdLin, "mduck");
    B = "mduck";
  }
  if (p.FadeOutSec > 0) {
    // A fade longer than the program starts at 0 and is cut off unfinished: 3 s over a 2 s
    // program.
    fmt::format_to(out, "[{}]afade=t=out:st={}:d={}[mfade];", B, num(3, std::max(0.0, duration - p.FadeOutSec)),
                   num(3, p.FadeOutSec));
    B = "mfade";
  }
  // The program, as first input, sets the length, and normalize=0 keeps both levels as set above.
  fmt::format_to(out, "[vx][{}]amix=inputs=2:duration=first:dropout_transition=0:normalize=0[mx];", B);
  fmt::format_to(out, "[mx]alimiter=limit={}:attack=5:release=50:level=false[{}];", num(6, p.LimitLin), text.Out);
}

}  // namespace vux::vuro
