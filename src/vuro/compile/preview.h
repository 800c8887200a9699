// Preview frames: the argument vector of one ffmpeg run that writes the
// frame of the finished edit at an output time as one JPEG to standard
// output. Only text is built; the caller runs ffmpeg (moving a long graph
// into a script file with ExternalizeFilterGraph) and reads the image.
//
// Three strategies, cheapest first: a plan that is not composed opens only
// the segment under the time (input seek, or the looped still); a composed
// plan with transitions and without inserts renders the few shots around
// the time through the render's own join graph and post stages; any other
// composed plan runs the whole render graph (without music and loudness)
// and cuts the frame out of it.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "vuro/compile.h"
#include "vuro/plan.h"

namespace vux::vuro {

// subtitles: a graph from "[vsin]" to "[vsub]", or "". fontPath "" leaves
// titles out of the simple strategy (the others refuse a plan with titles).
// maxWidth <= 0: no width cap. quality <= 0: 4. t is clamped into the
// output. Throws vux::Error ("plan has no segments", the font messages, a
// CompileArgs error, "missing preview graph").
std::vector<std::string> FrameArgs(const Plan& plan, const std::string& subtitles, const std::string& fontPath,
                                   int64_t maxWidth, int64_t quality, double t);

// The composed-plan branch: the window strategy when previewWindowAt finds
// one, else the whole strategy.
std::vector<std::string> photoFrameArgs(const Plan& plan, const std::string& subtitles, const std::string& fontPath,
                                        int64_t maxWidth, int64_t quality, double t);
// The shots to render for the frame at t; none for fewer than two shots, a
// plan with inserts, or a plan without any transition.
std::optional<previewWindow> previewWindowAt(const Plan& plan, double t);
std::vector<std::string> windowFrameArgs(const Plan& plan, const previewWindow& window, double t,
                                         const std::string& subtitles, const std::string& fontPath, int64_t maxWidth,
                                         int64_t quality);
std::vector<std::string> wholeFrameArgs(const Plan& plan, const std::string& subtitles, const std::string& fontPath,
                                        int64_t maxWidth, int64_t quality, double t);

// a + (b - a) * clamp(t, 0, 1); a itself unless both are present.
std::optional<Point> lerpPoint(const std::optional<Point>& a, const std::optional<Point>& b, double t);

}  // namespace vux::vuro
