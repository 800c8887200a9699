// The edit document of one highlight clip, built straight from records: the
// source, an optional intro and outro, one cut per framing window and the
// look the treatment chose. The caller prints it into the clip's .vuro file
// and renders the same document.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "vuro/doc.h"
#include "vuro/proposals.h"

namespace vux::vuro {

// One framing window of a clip (source seconds), from face-aware framing.
struct CutFrame {
  double Start = 0;
  double End = 0;
  std::string Frame;  // fill, fit, split or face
  std::optional<Point> FocusEnd;
  std::optional<Point> Focus;
  std::optional<Point> Focus2;
  std::string Comment;
};

// What the treatment and the framing add to a clip. The op records are
// copied into the document as they are; only missing defaults are filled.
struct ClipDocOpts {
  bool WithTitle = false;
  std::vector<CutFrame> Frames;  // empty: one cut over the whole clip
  std::optional<CaptionsOp> Captions;
  std::optional<BrandOp> Brand;
  std::vector<SpeakerOp> Speakers;
  std::string Intro;  // path of a clip played before; empty: none
  std::string Outro;  // path of a clip played after; empty: none
  std::optional<MusicOp> Music;
  std::vector<CardOp> Cards;
  std::vector<InsertOp> Inserts;
};

// The document "clip-NN" (NN = Rank + 1, two digits) of one clip spec, every
// op with line 0. Never fails. The paths are taken as given; a caller that
// got any of them from outside confines them itself.
Doc ClipDocV2(std::string_view sourcePath, const ClipSpec& spec, const ClipDocOpts& opts);

}  // namespace vux::vuro
