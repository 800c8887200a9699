// The highlight clip document.
#include "vuro/docs/clip_doc.h"

#include <fmt/format.h>

#include "vuro/catalog.h"
#include "vuro/transcript_text.h"

namespace vux::vuro {

using txt::roundMs;

namespace {

// Only an empty field takes the value, so a setting the caller chose stays as it is.
void defaultText(std::string& field, std::string_view value) {
  if (field.empty()) field = value;
}

}  // namespace

// The ops are added in a fixed order: source, intro, cuts, outro, the look, title, fades, music.
// Each option record is copied before its gaps are filled, so opts stays unchanged.
Doc ClipDocV2(std::string_view sourcePath, const ClipSpec& spec, const ClipDocOpts& opts) {
  Doc doc;
  // Rank counts from 0, so Rank 0 gives "clip-01". Two digits is a minimum width: Rank 99 gives
  // "clip-100".
  doc.Name = fmt::format("clip-{:02d}", spec.Rank + 1);
  auto& ops = doc.Ops;
  ops.push_back(SourceOp{0, std::string(sourcePath)});
  if (!opts.Intro.empty()) ops.push_back(PrependOp{0, opts.Intro});

  if (opts.Frames.empty()) {
    CutOp c;
    c.Start = roundMs(spec.StartS);
    c.End = roundMs(spec.EndS);
    c.Comment = spec.Hook;
    ops.push_back(std::move(c));
  }
  for (std::size_t i = 0; i < opts.Frames.size(); i++) {
    const CutFrame& f = opts.Frames[i];
    CutOp c;
    c.Start = roundMs(f.Start);
    c.End = roundMs(f.End);
    // "face" asks the renderer to find the face; the cut line leaves the mode
    // to it.
    if (f.Frame != "face") c.Frame = f.Frame;
    c.Focus = f.Focus;
    c.Focus2 = f.Focus2;
    c.FocusEnd = f.FocusEnd;
    // The condition is the whole of i == 0 && f.Comment.empty(). Only the first cut falls back to
    // the hook; a later cut keeps its own comment even when that is empty.
    c.Comment = i == 0 && f.Comment.empty() ? spec.Hook : f.Comment;
    ops.push_back(std::move(c));
  }
  if (!opts.Outro.empty()) ops.push_back(AppendOp{0, opts.Outro});

  if (opts.Captions) {
    CaptionsOp c = *opts.Captions;
    c.Line = 0;
    defaultText(c.Style, "clean");
    defaultText(c.Pos, "bottom");
    defaultText(c.Case, "keep");
    ops.push_back(std::move(c));
  }
  if (opts.Brand) {
    BrandOp b = *opts.Brand;
    b.Line = 0;
    // Position and scale are filled only when there is a logo to place.
    if (!b.Logo.empty()) {
      const BrandDefaults& defaults = mustCatalog().Brand;
      defaultText(b.LogoPos, defaults.LogoPos);
      if (b.LogoScale <= 0) b.LogoScale = defaults.LogoScale;
    }
    ops.push_back(std::move(b));
  }
  for (SpeakerOp s : opts.Speakers) {
    s.Line = 0;
    ops.push_back(std::move(s));
  }
  for (CardOp c : opts.Cards) {
    c.Line = 0;
    defaultText(c.Pos, "center");
    ops.push_back(std::move(c));
  }
  for (InsertOp in : opts.Inserts) {
    in.Line = 0;
    defaultText(in.Mode, "cutaway");
    defaultText(in.Pos, "top-right");
    if (in.Scale <= 0) in.Scale = 0.35;
    defaultText(in.Shape, "circle");
    ops.push_back(std::move(in));
  }
  if (opts.WithTitle && !spec.Title.empty()) {
    TextOp t;
    t.Text = spec.Title;
    t.At = roundMs(spec.StartS);
    // At holds a source time, so the flag must say so: for a clip starting at 125 s the title sits
    // at source second 125, not 125 s into the output.
    t.SrcTime = true;
    t.For = 2.5;
    t.Pos = "top";
    t.Size = 56;
    t.Color = "white";
    ops.push_back(std::move(t));
  }
  ops.push_back(FadeOp{0, true, 0.3});
  ops.push_back(FadeOp{0, false, 0.3});
  if (opts.Music) {
    MusicOp m = *opts.Music;
    m.Line = 0;
    defaultText(m.Style, "podcast");
    ops.push_back(std::move(m));
  }
  return doc;
}

}  // namespace vux::vuro
