// The framing of a batch of clips: speaker labels per clip, and for
// face-aware framing of a portrait or square canvas the clips' framing
// windows, speaker sides and notes, with one detector, one reframe cache and
// one speaker-side request for the whole batch.
#include <algorithm>

#include <fmt/format.h>

#include "base/errors.h"
#include "base/filepath.h"
#include "base/unicode.h"
#include "highlight/framing/framing.h"

namespace vux::highlight {

// Prepares the framing of a whole batch: speaker labels for each clip, then faces, speaker sides
// and framing decisions. prepareFraming makes two passes over the clips, because the speaker sides
// are asked for in one request that needs the face tracks of the whole batch first. Results,
// tracks and side maps are all tied to a clip by its index in specs. SpeakerLines serves both the
// labels and the text of that request, and leaves out segments that merely touch the window's
// edge.
SpeakerLinesResult SpeakerLines(const vuro::Transcript* transcript, double start, double end) {
  SpeakerLinesResult r;
  if (transcript == nullptr) return r;
  for (const vuro::TranscriptSegment& s : transcript->Segments) {
    if (start >= s.EndS || s.StartS >= end || s.Speaker.empty()) continue;
    if (std::find(r.Labels.begin(), r.Labels.end(), s.Speaker) == r.Labels.end()) r.Labels.push_back(s.Speaker);
    r.Lines += fmt::format("[{:.1f}-{:.1f}] {}: {}\n", s.StartS, s.EndS, s.Speaker, base::TrimSpace(s.Text));
  }
  return r;
}

bool wantsFaceFraming(std::string_view framing) {
  std::string mode = base::ToLower(framing);
  return mode == "face" || mode == "auto" || mode == "split";
}

std::vector<clipPrep> prepareFraming(const Context& ctx, const FramingBatch& batch,
                                     const std::vector<vuro::ClipSpec>& specs, const vuro::Transcript* transcript,
                                     int64_t canvasW, int64_t canvasH, const vuro::MediaProbe& probe,
                                     const std::string& outDir, std::vector<std::string>& warnings) {
  // Sized before any early return, so the result matches specs index by index.
  std::vector<clipPrep> preps(specs.size());
  // Done before the framing check, so clips keep their labels even without face framing.
  if (transcript != nullptr) {
    for (size_t i = 0; i < specs.size(); i++) {
      preps[i].labels = SpeakerLines(transcript, specs[i].StartS, specs[i].EndS).Labels;
    }
  }
  // The canvas check also keeps CropFracFor from dividing by a zero height.
  if (!wantsFaceFraming(batch.Framing) || canvasW <= 0 || canvasH <= 0) return preps;

  std::shared_ptr<facedet::Detector> detector = batch.Detector;
  // Without a detector the batch gets one warning, not one note per clip.
  if (!detector) {
    try {
      detector = facedet::NewCascadeFaceDetector();
    } catch (const std::exception& e) {
      warnings.push_back(std::string("face framing unavailable: ") + e.what());
      return preps;
    }
  }
  ReframeCache cache(base::filepath::Join(outDir, "reframe.json"), batch.Source);
  const double cropFrac = CropFracFor(canvasW, canvasH, probe);

  std::vector<std::vector<FaceTrack>> tracks(specs.size());
  std::vector<SideRequest> requests;
  for (size_t i = 0; i < specs.size(); i++) {
    const vuro::ClipSpec& spec = specs[i];
    std::vector<FrameFaces> faces;
    try {
      faces = DetectFacesInWindow(ctx, batch.FFmpeg, batch.Source, *detector, &cache, spec.StartS, spec.EndS, probe);
    } catch (const std::exception& e) {
      preps[i].notes.push_back(std::string("face detection failed: ") + e.what());
      // Leaves this clip's tracks empty, which makes the second pass skip it while the others go
      // on.
      continue;
    }
    tracks[i] = ClusterFaces(faces);
    // Sides are asked for only where they could matter: at least two stable faces and two
    // speakers.
    if (StableTrackCount(tracks[i]) >= 2 && preps[i].labels.size() >= 2 && transcript != nullptr) {
      requests.push_back({static_cast<int>(i), {spec.StartS, spec.EndS}, preps[i].labels,
                          SpeakerLines(transcript, spec.StartS, spec.EndS).Lines});
    }
  }

  SpeakerSides sides;
  if (!requests.empty() && batch.MapSides) {
    try {
      sides = batch.MapSides(ctx, requests);
    } catch (const std::exception& e) {
      // With no entries, each clip passes an empty side map and DecideFrames falls back to the
      // first speaker as left.
      sides.clear();
      if (batch.Progress) {
        batch.Progress(
            fmt::format("[vux] speaker sides unavailable ({}) — using the first speaker as left", e.what()));
      }
    }
  }

  // A square canvas is not portrait, so it never gets the split layout.
  const bool portrait = canvasH > canvasW;
  for (size_t i = 0; i < specs.size(); i++) {
    if (tracks[i].empty()) continue;
    const vuro::ClipSpec& spec = specs[i];
    std::vector<vuro::TranscriptSegment> segments;
    if (transcript != nullptr) {
      for (const vuro::TranscriptSegment& s : transcript->Segments) {
        // Overlapping segments are passed whole; turnRanges clips them to the window.
        if (s.StartS < spec.EndS && s.EndS > spec.StartS) segments.push_back(s);
      }
    }
    auto side = sides.find(static_cast<int>(i));
    const SideMap noSides;
    std::vector<FrameDecision> decisions =
        DecideFrames(tracks[i], spec.StartS, spec.EndS, batch.Framing, portrait, cropFrac, segments,
                     side != sides.end() ? side->second : noSides, batch.Smooth);
    // Recorded before the check below, so the sides are kept even when no framing comes out.
    if (side != sides.end()) preps[i].sides = side->second;
    if (decisions.empty()) continue;
    preps[i].frames = ToCutFrames(decisions);
    for (const FrameDecision& d : decisions) {
      // Several stretches often share a note, such as "one face" before and after a move; it is
      // listed once per clip.
      if (!d.Note.empty() && std::find(preps[i].notes.begin(), preps[i].notes.end(), d.Note) == preps[i].notes.end())
        preps[i].notes.push_back(d.Note);
    }
  }
  return preps;
}

}  // namespace vux::highlight
