// The planner: a parsed document plus the probes of its media become an edit
// plan. The steps run in a fixed order; the first problem that cannot be
// repaired ends the run with an error, and every repair leaves one warning.
#include <algorithm>
#include <cmath>
#include <set>
#include <variant>

#include "base/errors.h"
#include "base/text.h"
#include "vuro/layouts.h"
#include "vuro/plan.h"
#include "vuro/scene.h"
#include "vuro/script.h"

namespace vux::vuro {
namespace {

// Turns a parsed document and its media probes into a Plan in one pass of steps that share the
// Planner's members. sortOps files the statements by kind, the early steps build timeline_ from
// cuts, deletes, stills and clips, and prependAppend moves it into p_.Segments. Transitions and
// joins are settled next, because they shorten the output length L_. Texts, captions, overlays,
// chapters, cards and inserts are placed near the end, since their times are mapped through the
// finished segments and held against L_.
constexpr double kSliver = 0.05;  // pieces this short or shorter are dropped

std::string q(std::string_view s) { return base::Quote(s); }

// A zero probe fails this test; a still image passes it as well as a video does.
bool hasPicture(const MediaProbe& p) { return p.W >= 1 && p.H >= 1; }

// The statements of a document, filed by kind (step 2).
struct Sorted {
  // These pointers reach into doc.Ops, so the document must stay alive and unchanged while a
  // Sorted is in use.
  std::vector<const SpeakerOp*> speakers;
  std::vector<const OverlayOp*> overlays;
  std::vector<const StillOp*> stills;
  std::vector<const CaptionLineOp*> captionLines;
  std::vector<const GradeHSLOp*> hsl;
  std::vector<const ClipOp*> clips;
  std::vector<const CutOp*> cuts;
  std::vector<const DeleteOp*> deletes;
  std::vector<const InsertOp*> inserts;
  std::vector<const TextOp*> texts;
  std::vector<const FadeOp*> fades;
  std::vector<const ChapterOp*> chapters;
  std::vector<const CardOp*> cards;
  std::vector<const GradeOp*> grades;
  // Kinds with a single pointer keep the last statement of that kind; earlier ones are overwritten
  // without a warning.
  const CaptionsOp* captions = nullptr;
  const AppendOp* append = nullptr;
  const PrependOp* prepend = nullptr;
  const TransitionOp* transition = nullptr;
  const NormalizeOp* normalize = nullptr;
  const PresentationOp* presentation = nullptr;
  const SourceOp* source = nullptr;
  const BrandOp* brand = nullptr;
  const MusicOp* music = nullptr;
  // Cut, still and clip statements in document order.
  std::vector<const Op*> timeline;
};

Sorted sortOps(const Doc& doc) {
  Sorted s;
  for (const Op& op : doc.Ops) {
    std::visit(
        [&](const auto& o) {
          using T = std::decay_t<decltype(o)>;
          if constexpr (std::is_same_v<T, SpeakerOp>) s.speakers.push_back(&o);
          else if constexpr (std::is_same_v<T, OverlayOp>) s.overlays.push_back(&o);
          else if constexpr (std::is_same_v<T, StillOp>) {
            s.stills.push_back(&o);
            s.timeline.push_back(&op);
          } else if constexpr (std::is_same_v<T, CaptionLineOp>) s.captionLines.push_back(&o);
          else if constexpr (std::is_same_v<T, GradeHSLOp>) s.hsl.push_back(&o);
          else if constexpr (std::is_same_v<T, ClipOp>) {
            s.clips.push_back(&o);
            s.timeline.push_back(&op);
          } else if constexpr (std::is_same_v<T, CutOp>) {
            // cuts and timeline receive cuts in the same order; buildTimeline depends on that when
            // it pairs the n-th cut in the timeline with cutSegs_[n].
            s.cuts.push_back(&o);
            s.timeline.push_back(&op);
          } else if constexpr (std::is_same_v<T, DeleteOp>) s.deletes.push_back(&o);
          else if constexpr (std::is_same_v<T, InsertOp>) s.inserts.push_back(&o);
          else if constexpr (std::is_same_v<T, TextOp>) s.texts.push_back(&o);
          else if constexpr (std::is_same_v<T, FadeOp>) s.fades.push_back(&o);
          else if constexpr (std::is_same_v<T, ChapterOp>) s.chapters.push_back(&o);
          else if constexpr (std::is_same_v<T, CardOp>) s.cards.push_back(&o);
          else if constexpr (std::is_same_v<T, GradeOp>) s.grades.push_back(&o);
          else if constexpr (std::is_same_v<T, CaptionsOp>) s.captions = &o;
          else if constexpr (std::is_same_v<T, AppendOp>) s.append = &o;
          else if constexpr (std::is_same_v<T, PrependOp>) s.prepend = &o;
          else if constexpr (std::is_same_v<T, TransitionOp>) s.transition = &o;
          else if constexpr (std::is_same_v<T, NormalizeOp>) s.normalize = &o;
          else if constexpr (std::is_same_v<T, PresentationOp>) s.presentation = &o;
          else if constexpr (std::is_same_v<T, SourceOp>) s.source = &o;
          else if constexpr (std::is_same_v<T, BrandOp>) s.brand = &o;
          else if constexpr (std::is_same_v<T, MusicOp>) s.music = &o;
          // joins are read in their own step
        },
        op);
  }
  return s;
}

// Serves one run only: run() moves the plan out, and the members are never reset. The document,
// the probes and the text behind fit are held by reference or view and must outlive the object.
class Planner {
 public:
  Planner(const Doc& doc, const ProbeMap& probes, int64_t w, int64_t h, std::string_view fit,
          double fps)
      : doc_(doc), probes_(probes), w_(w), h_(h), fit_(fit), fps_(fps) {}

  // The order carries dependencies. mainSource goes first among the steps that add sources, so
  // that the source line gets index 0. Joins are keyed by segment index and so wait for
  // prependAppend. outputLength needs both transition steps, the frame rate needs the scene rate
  // found in buildTimeline, and framing compares the W and H set by canvas.
  Plan run() {
    s_ = sortOps(doc_);
    checkShape();
    mainSource();
    sourceSegments();
    buildTimeline();
    subjectPlates();
    presentation();
    prependAppend();
    defaultTransition();
    sceneJoins();
    outputLength();
    grade();
    fades();
    music();
    loudness();
    canvas();
    fit();
    frameRate();
    framing();
    captionsLook();
    brand();
    speakers();
    texts();
    captionLines();
    overlays();
    chapters();
    cards();
    inserts();
    brandLogo();
    return std::move(p_);
  }

 private:
  // ---- locations, errors, probes ----

  // The document name, or name:line for a line above 0.
  std::string srcRef(int64_t line) const {
    if (line > 0) return fmt::format("{}:{}", doc_.Name, line);
    return doc_.Name;
  }
  [[noreturn]] void failAt(int64_t line, const std::string& msg) const {
    throw Error(fmt::format("{}: {}", srcRef(line), msg));
  }
  [[noreturn]] static void fail(const std::string& msg) { throw Error(msg); }

  // For media that must have been probed beforehand. A missing entry means the caller's probe map
  // is incomplete, hence the "internal" wording.
  const MediaProbe& probeFor(std::string_view kind, const std::string& path, int64_t line) const {
    auto it = probes_.find(path);
    if (it == probes_.end()) failAt(line, fmt::format("internal: no probe for {} {}", kind, q(path)));
    return it->second;
  }
  // Overlay images and the brand logo: a missing entry is a zero probe.
  MediaProbe probeOrZero(const std::string& path) const {
    auto it = probes_.find(path);
    return it == probes_.end() ? MediaProbe{} : it->second;
  }

  // Does not look for an existing entry, so a path used twice gets two indexes. Indexes stay valid
  // because entries are only appended, except that inserts() may remove the one it has just added.
  int64_t addSource(const std::string& path, SourceRole role, const MediaProbe& probe) {
    p_.Sources.push_back(Source{path, role, probe});
    return int64_t(p_.Sources.size()) - 1;
  }

  // An output time of a timed statement: `atsrc` times are mapped from
  // source 0, and a time in a removed span is snapped with a warning.
  double timeOf(int64_t line, double at, bool srcTime) {
    if (!srcTime) return at;
    // Reads the segments, the transition and the joins, so it is meaningful only after steps 9 to
    // 11.
    auto snapped = p_.snapSourceToOutput(at);
    if (!snapped.Warning.empty()) p_.warnf("{}: {}", srcRef(line), snapped.Warning);
    return snapped.Output;
  }

  // ---- step 3 ----
  void checkShape() {
    if (!s_.source && s_.stills.empty() && s_.clips.empty())
      failAt(0, "missing `source \"...\"` line");
    // Both kinds take pieces out of source 0. Without a source, sourceSegments returns early and
    // cutSegs_ stays empty, while buildTimeline would still index it for each cut.
    if (!s_.source && (!s_.cuts.empty() || !s_.deletes.empty()))
      failAt(0, "cut/delete lines need a `source \"...\"` line (a stills-only document has none)");
    if (!s_.clips.empty() && !s_.deletes.empty()) fail("clip and delete cannot be combined");
    // Deletes are not kept in Sorted::timeline, so the pieces they leave have no document position
    // to interleave with stills.
    if (!s_.stills.empty() && !s_.deletes.empty())
      failAt(s_.stills.front()->Line,
             "still lines cannot be combined with delete lines — use cut lines");
  }

  // ---- step 4 ----
  void mainSource() {
    // Without a source line, index 0 goes to the first still or clip, and ref_ stays empty until a
    // clip fills it.
    if (!s_.source) return;
    const auto& pr = probeFor("source", s_.source->Path, s_.source->Line);
    if (!hasPicture(pr))
      failAt(s_.source->Line,
             fmt::format("{} has no video stream — the source must be a video", q(s_.source->Path)));
    addSource(s_.source->Path, RoleMain, pr);
    ref_ = pr;
  }

  // ---- step 5 ----
  void sourceSegments() {
    if (!s_.source) return;
    const double D = p_.Sources[0].Probe.Duration;
    if (!s_.cuts.empty()) {
      // One slot per cut line, dropped or not, keeps the positions aligned with the cut
      // statements.
      cutSegs_.resize(s_.cuts.size());
      for (size_t i = 0; i < s_.cuts.size(); ++i) {
        const CutOp& c = *s_.cuts[i];
        if (c.Start >= D)
          failAt(c.Line, fmt::format("cut starts at {} but the source is only {} long",
                                     formatTime(c.Start), formatTime(D)));
        double end = c.End;
        if (end > D) {
          p_.warnf("{}: cut end {} clamped to source duration {}", srcRef(c.Line),
                   formatTime(c.End), formatTime(D));
          end = D;
        }
        // Compares with the previous cut's written end, even if that cut was clamped or dropped.
        // Touching cuts, such as 2-5 and 5-8, are accepted.
        if (i > 0 && c.Start < s_.cuts[i - 1]->End)
          failAt(c.Line,
                 fmt::format("cuts must be chronological and non-overlapping (starts at {}, "
                             "previous cut ends at {})",
                             formatTime(c.Start), formatTime(s_.cuts[i - 1]->End)));
        // Measured after clamping: with a 10 s source, a cut from 9.96 to 12 leaves 0.04 s and is
        // dropped.
        if (end - c.Start <= kSliver) {
          p_.warnf("{}: cut is only {}s long — dropped", srcRef(c.Line),
                   trimFloat(roundMillis(end - c.Start)));
          continue;
        }
        Segment seg;
        seg.SourceIdx = 0;
        seg.In = c.Start;
        seg.Out = end;
        seg.Frame = c.Frame;
        seg.Focus = c.Focus;
        seg.Focus2 = c.Focus2;
        seg.FocusEnd = c.FocusEnd;
        cutSegs_[i] = std::move(seg);
      }
      return;
    }
    if (!s_.deletes.empty()) {
      std::vector<const DeleteOp*> dels = s_.deletes;
      // Sorting a copy by start lets the merge below look only at the last range, whatever order
      // the lines were written in.
      std::stable_sort(dels.begin(), dels.end(),
                       [](const DeleteOp* a, const DeleteOp* b) { return a->Start < b->Start; });
      // Holds the merged ranges to delete; the footage that survives goes to baseSegs_.
      std::vector<std::pair<double, double>> kept;
      for (const DeleteOp* d : dels) {
        double s = std::max(0.0, d->Start), e = std::min(d->End, D);
        if (s >= e) {
          p_.warnf("{}: delete range is outside the source — ignored", srcRef(d->Line));
        } else if (!kept.empty() && s <= kept.back().second) {
          // The larger end is taken because a range may lie wholly inside the one before it.
          // Ranges that only touch are merged too.
          kept.back().second = std::max(kept.back().second, e);
          p_.warnf("{}: overlapping delete ranges merged", srcRef(d->Line));
        } else {
          kept.push_back({s, e});
        }
      }
      // Walks the gaps between the deletions. With a 20 s source and deletes 2-5 and 4-8 merged to
      // 2-8, it keeps 0-2 and 8-20.
      double cursor = 0;
      auto keep = [&](double in, double out) {
        if (out - in <= kSliver) return;
        Segment seg;
        seg.In = in;
        seg.Out = out;
        baseSegs_.push_back(std::move(seg));
      };
      for (const auto& [s, e] : kept) {
        keep(cursor, s);
        cursor = e;
      }
      // The stretch after the last deletion; it is empty, and so skipped, when that deletion
      // reaches the end.
      keep(cursor, D);
      if (baseSegs_.empty()) failAt(0, "the delete ranges remove the whole source");
      return;
    }
    // With neither cuts nor deletes the whole source is a single segment.
    Segment seg;
    seg.In = 0;
    seg.Out = D;
    baseSegs_.push_back(std::move(seg));
  }

  // ---- step 6 ----
  void buildTimeline() {
    if (s_.stills.empty() && s_.clips.empty()) {
      if (!s_.cuts.empty()) {
        timeline_.reserve(cutSegs_.size());
        for (auto& c : cutSegs_)
          if (c) timeline_.push_back(std::move(*c));
      } else {
        timeline_ = std::move(baseSegs_);
      }
      return;
    }
    // Uncut footage goes in whole before all stills and clips, wherever the source line stands.
    // With cut lines, cuts, stills and clips follow document order instead.
    if (s_.source && s_.cuts.empty()) timeline_ = std::move(baseSegs_);
    timeline_.reserve(timeline_.size() + s_.timeline.size());
    size_t cutIdx = 0;
    for (const Op* op : s_.timeline) {
      if (std::holds_alternative<CutOp>(*op)) {
        if (cutSegs_[cutIdx]) timeline_.push_back(std::move(*cutSegs_[cutIdx]));
        // Advances for dropped cuts as well; otherwise every later cut would take its neighbour's
        // segment.
        ++cutIdx;
      } else if (const auto* st = std::get_if<StillOp>(op)) {
        still(*st);
      } else if (const auto* cl = std::get_if<ClipOp>(op)) {
        clip(*cl);
      }
    }
  }

  void still(const StillOp& st) {
    const auto& pr = probeFor("still", st.Path, st.Line);
    if (!hasPicture(pr)) failAt(st.Line, fmt::format("{} is not an image ffmpeg can decode", q(st.Path)));
    int64_t idx = addSource(st.Path, RoleStill, pr);
    Segment seg;
    seg.SourceIdx = idx;
    seg.In = 0;
    // Holds for plain stills only; a composition replaces it below with a length counted in
    // frames.
    seg.Out = roundMillis(st.Dur);
    seg.Frame = st.Frame;
    seg.Focus = st.Focus;
    seg.Motion = st.Motion == "none" ? "" : st.Motion;
    if (st.Composition) {
      const SceneComposition& c = *st.Composition;
      if (auto e = ValidateComposition(c); !e.empty()) failAt(st.Line, e);
      // Ids must be unique across still scenes and named clips, since a join finds its scene by id
      // alone.
      if (sceneIDs_.count(c.ID)) failAt(st.Line, fmt::format("duplicate scene id {}", q(c.ID)));
      sceneIDs_.insert(c.ID);
      // The first scene or named clip sets the rate, and later scenes must equal it. The output
      // rate, when given, must equal it too.
      if (sceneRate_ > 0 && c.FPS != sceneRate_) failAt(st.Line, "scene frame rates must match");
      sceneRate_ = c.FPS;
      if (fps_ > 0 && double(c.FPS) != fps_) failAt(st.Line, "scene fps differs from output fps");
      for (const auto& prop : c.Props) {
        const auto& pp = probeFor("prop", prop.Path, st.Line);
        if (auto e = ValidatePropAtlas(prop, pp.W, pp.H); !e.empty()) failAt(st.Line, e);
      }
      // The document is const, so generated events go into a copy.
      SceneComposition comp = c;
      if (c.Layout == "beat-sheet" && c.Events.empty()) {
        comp.Events = SheetEvents(c.Frames, int64_t(c.Photos.size()), 0, 0);
        // The first validation saw no events, so the generated ones need a check of their own.
        if (auto e = validateSheetEvents(comp); !e.empty()) failAt(st.Line, e);
      }
      seg.Subject = comp.Subject;
      seg.SceneID = comp.ID;
      // The frame count decides the length: 90 frames at 30 fps give 3 s, whatever duration the
      // still line states.
      seg.Out = double(c.Frames) / double(c.FPS);
      seg.PhotoSources[0] = idx;
      // The move comes after the lines that read comp, which is left in a moved-from state.
      seg.Composition = std::move(comp);
      // Starts at 1 because slot 0 already points at the still's own source. The MaxScenePhotos
      // bound limits how far PhotoSources is written.
      for (size_t i = 1; i < c.Photos.size() && i < size_t(MaxScenePhotos); ++i) {
        const auto& photo = c.Photos[i];
        const auto& php = probeFor("photo", photo.Path, st.Line);
        if (!hasPicture(php)) failAt(st.Line, "photo is not an image");
        seg.PhotoSources[i] = addSource(photo.Path, RoleStill, php);
      }
    }
    timeline_.push_back(std::move(seg));
  }

  void clip(const ClipOp& c) {
    const auto& pr = probeFor("clip", c.Path, c.Line);
    if (!hasPicture(pr))
      failAt(c.Line, fmt::format("{} has no video stream — {} must be a video", q(c.Path), "clip"));
    // With no source line the first clip can take index 0, and the time maps then treat it as the
    // main video.
    int64_t idx = addSource(c.Path, RoleMain, pr);
    const double d = pr.Duration;
    // Written as a negated test so that a NaN duration fails as well. The end may overshoot by 1
    // ms, so a 5 s file accepts an end of 5.001.
    if (!(d > 0 && std::isfinite(d) && c.Start < d && c.End <= d + 0.001))
      failAt(c.Line, "clip interval is outside source duration");
    // Only the first clip of a document without a source line becomes the reference for canvas and
    // frame rate.
    if (!ref_) ref_ = pr;
    // Used only for the minimum length. The output rate comes first, then the clip's own, then a
    // probed rate from 10 to 120, then 30. At 25 fps a clip needs 0.04 s.
    double rate = 30;
    if (fps_ > 0) rate = fps_;
    else if (c.FPS > 0) rate = double(c.FPS);
    else if (pr.FPS >= 10 && pr.FPS <= 120) rate = pr.FPS;
    const double length = c.duration();
    if (length < 1 / rate - 1e-9) failAt(c.Line, "clip must contain at least one output frame");
    // Only a named clip counts as a scene and takes part in the shared rate; an unnamed one may
    // state a different FPS.
    if (!c.ID.empty()) {
      if (sceneIDs_.count(c.ID)) failAt(c.Line, fmt::format("duplicate scene id {}", q(c.ID)));
      sceneIDs_.insert(c.ID);
      if ((sceneRate_ > 0 && c.FPS != sceneRate_) || (fps_ > 0 && double(c.FPS) != fps_))
        failAt(c.Line, "scene fps differs from output fps");
      sceneRate_ = c.FPS;
    }
    Segment seg;
    seg.Subject = c.Subject;
    seg.Layout = c.Layout;
    seg.SceneID = c.ID;
    seg.SourceIdx = idx;
    seg.In = c.Start;
    seg.Out = c.Start + length;
    seg.Frame = c.Frame;
    seg.Focus = c.Focus;
    seg.Muted = c.Muted;
    seg.Props = c.Props;
    for (const auto& prop : c.Props) {
      const auto& pp = probeFor("clip overlay", prop.Path, c.Line);
      if (auto e = ValidatePropAtlas(prop, pp.W, pp.H); !e.empty()) failAt(c.Line, e);
    }
    timeline_.push_back(std::move(seg));
  }

  // ---- step 7 ----
  void subjectPlates() {
    for (const auto& seg : timeline_) {
      if (!seg.Subject) continue;
      const auto& pr = probeFor("subject foreground", seg.Subject->Path, 0);
      if (auto e = validateSubjectProbe(*seg.Subject, pr.W, pr.H, pr.Duration, pr.FPS); !e.empty())
        fail(e);
    }
  }

  // ---- step 8 ----
  void presentation() {
    if (!s_.presentation) return;
    const PresentationOp& po = *s_.presentation;
    if (s_.stills.empty() && timeline_.empty())
      failAt(po.Line, "presentation needs at least one still scene");
    // Stays 0 when no background path is given; index 0 then belongs to some other source and
    // names no background.
    int64_t bg = 0;
    if (!po.P.BackgroundPath.empty()) {
      const auto& pr = probeFor("background", po.P.BackgroundPath, po.Line);
      if (!hasPicture(pr)) failAt(po.Line, "background must be an image");
      if (po.P.BackgroundKind == "video" && !(pr.Duration > 0 && std::isfinite(pr.Duration)))
        failAt(po.Line, "background video needs a finite duration");
      bg = addSource(po.P.BackgroundPath, RoleBackground, pr);
    }
    for (auto& seg : timeline_) {
      // Only stills and clips with the billboard layout are presented on the background; other
      // footage is left as it is.
      if (p_.Sources[size_t(seg.SourceIdx)].Role == RoleStill || seg.Layout == "billboard") {
        seg.Presentation = po.P;
        seg.BackgroundSourceIdx = bg;
      }
    }
  }

  // ---- step 9 ----
  void prependAppend() {
    // Uses the file from 0 to its full duration. These sources are added after those of the
    // timeline, so they never get index 0 and the source time maps pass over them.
    auto video = [&](const std::string& path, int64_t line, std::string_view kind,
                     SourceRole role) {
      const auto& pr = probeFor(kind, path, line);
      if (!hasPicture(pr))
        failAt(line, fmt::format("{} has no video stream — {} must be a video", q(path), kind));
      Segment seg;
      seg.SourceIdx = addSource(path, role, pr);
      seg.In = 0;
      seg.Out = pr.Duration;
      return seg;
    };
    p_.Segments.reserve(timeline_.size() + 2);
    if (s_.prepend)
      p_.Segments.push_back(video(s_.prepend->Path, s_.prepend->Line, "prepend", RolePrepend));
    // A prepended video shifts every timeline segment up by one, so segment indexes must not be
    // stored before this step.
    for (auto& seg : timeline_) p_.Segments.push_back(std::move(seg));
    timeline_.clear();
    if (s_.append)
      p_.Segments.push_back(video(s_.append->Path, s_.append->Line, "append", RoleAppend));
  }

  // ---- step 10 ----
  void defaultTransition() {
    auto& t = p_.Transition;
    t = vuro::defaultTransition();
    if (s_.transition) {
      t.Type = s_.transition->Type;
      t.Dur = s_.transition->Dur;
    }
    // Shots, not segments, are measured, because contiguous segments play through without a
    // transition.
    const auto shots = p_.Shots();
    if (shots.size() >= 2 && t.Dur > 0) {
      double m = INFINITY;
      for (const auto& shot : shots) {
        double len = 0;
        for (int64_t i : shot) len += p_.Segments[size_t(i)].Dur();
        m = std::min(m, len);
      }
      // A middle shot can give up time at both ends; at 45% each, at least a tenth of it stays
      // clear. With a shortest shot of 2 s, a 1 s transition becomes 0.9 s.
      if (t.Dur > 0.45 * m) {
        // Rounded down to the millisecond; the tiny allowance keeps 0.45 x 4
        // from landing on 1.799 through binary rounding.
        double clamped = std::floor(0.45 * m * 1000 + 1e-9) / 1000;
        p_.warnf("transition {} clamped to {} (must stay under 45% of the shortest shot, {})",
                 trimFloat(t.Dur), trimFloat(clamped), trimFloat(roundMillis(m)));
        t.Dur = clamped;
      }
    }
    // A length of zero, written or reached by clamping, discards the type as well.
    if (t.Dur <= 0) t = vuro::defaultTransition();
  }

  // ---- step 11 ----
  void sceneJoins() {
    const int64_t n = int64_t(p_.Segments.size());
    // Reads the document again because sortOps does not file joins.
    for (const Op& op : doc_.Ops) {
      const auto* j = std::get_if<JoinOp>(&op);
      if (!j) continue;
      // Plain footage has an empty scene id: an empty target names no scene.
      int64_t found = -1;
      for (int64_t i = 0; i < n && !j->After.empty(); ++i)
        if (p_.Segments[size_t(i)].SceneID == j->After) {
          found = i;
          break;
        }
      // Final means last in p_.Segments, so an appended video counts as a segment that can follow
      // the last scene.
      if (found < 0 || found == n - 1) failAt(j->Line, "join after must name a non-final scene");
      // The key is the incoming segment, as TransitionBefore expects. The named scene has an id,
      // so this boundary is never contiguous and the entry is not bypassed.
      const int64_t k = found + 1;
      if (p_.Joins.count(k)) failAt(j->Line, fmt::format("duplicate join after {}", j->After));
      if (j->FPS != sceneRate_) failAt(j->Line, "join fps differs from scenes");
      const double dur = double(j->Frames) / double(j->FPS);
      const auto& a = p_.Segments[size_t(k - 1)];
      const auto& b = p_.Segments[size_t(k)];
      // Too long a join is an error, not a clamp. At 30 fps, 18 frames last 0.6 s, which fails
      // beside a 1.2 s scene, whose limit is 0.54 s.
      if (dur > 0.45 * std::min(a.Dur(), b.Dur()) + 1e-9)
        failAt(j->Line, "join exceeds 45% of an adjacent scene");
      if (auto e = ValidatePhotoJoin(a.Composition ? &*a.Composition : nullptr,
                                     b.Composition ? &*b.Composition : nullptr, j->Effect,
                                     j->SourcePhoto);
          !e.empty())
        failAt(j->Line, e);
      vuro::Transition t;
      t.SourcePhoto = j->SourcePhoto;
      t.Direction = j->Direction;
      t.Impact = j->Impact;
      t.Type = j->Effect;
      t.Dur = dur;
      p_.Joins[k] = std::move(t);
    }
  }

  // ---- step 12 ----
  void outputLength() {
    L_ = p_.OutputDuration();
    // Documents with clips are exempt: a clip has already been checked to hold one frame, which at
    // 30 fps is about 0.033 s and below the sliver limit. The test also catches a document whose
    // cuts were all dropped.
    if (L_ <= kSliver && s_.clips.empty())
      failAt(0, fmt::format("the edit keeps almost nothing ({:.2f}s)", L_));
  }

  // ---- step 13 ----
  void grade() {
    p_.Grade = IdentityGrade;
    // Parameters accumulate over all grade lines; for a repeated key the last value wins, and
    // other keys are ignored.
    for (const GradeOp* g : s_.grades)
      for (const auto& kv : g->Params) {
        if (kv.Key == "exposure") p_.Grade.Exposure = kv.Val;
        else if (kv.Key == "brightness") p_.Grade.Brightness = kv.Val;
        else if (kv.Key == "contrast") p_.Grade.Contrast = kv.Val;
        else if (kv.Key == "saturation") p_.Grade.Saturation = kv.Val;
        else if (kv.Key == "gamma") p_.Grade.Gamma = kv.Val;
      }
    // Every HSL line adds its own entry, so a band named twice appears twice, in document order.
    for (const GradeHSLOp* h : s_.hsl) p_.HSL.push_back(HSLAdjust{h->Band, h->Hue, h->Sat, h->Lum});
  }

  // ---- step 14 ----
  void fades() {
    // Each direction keeps the duration of its last statement.
    for (const FadeOp* f : s_.fades) (f->In ? p_.FadeIn : p_.FadeOut) = f->Dur;
    const double sum = p_.FadeIn + p_.FadeOut;
    if (L_ < sum) {
      p_.warnf("fade in + fade out exceed the output duration; both clamped");
      // One factor for both preserves their ratio: fades of 2 s and 4 s on a 3 s output become 1 s
      // and 2 s.
      const double k = L_ / sum;
      p_.FadeIn = roundMillis(p_.FadeIn * k);
      p_.FadeOut = roundMillis(p_.FadeOut * k);
    }
  }

  // ---- step 15 ----
  void music() {
    if (!s_.music) return;
    const MusicOp& m = *s_.music;
    const auto& pr = probeFor("music", m.Path, m.Line);
    if (!pr.HasAudio) failAt(m.Line, fmt::format("{} has no audio stream", q(m.Path)));
    // The negated form also rejects NaN. A start of 0 skips the comparison with the duration, so a
    // track probed without a length can still be used from its beginning.
    if (!(std::isfinite(m.Start) && m.Start >= 0 && m.Start <= 86400) ||
        (m.Start > 0 && !(m.Start < pr.Duration)))
      failAt(m.Line, "music start must be before the end of the track");
    MusicBed bed;
    bed.SourceIdx = addSource(m.Path, RoleMusic, pr);
    bed.Start = m.Start;
    bed.Style = m.Style;
    bed.Level = m.Level;
    bed.LevelSet = m.LevelSet;
    bed.Duck = m.Duck;
    bed.DuckSet = m.DuckSet;
    bed.FadeOut = m.FadeOut;
    bed.FadeOutSet = m.FadeOutSet;
    p_.Music = std::move(bed);
  }

  // ---- step 16 ----
  void loudness() {
    if (s_.normalize) p_.Normalize = LoudnessTarget{s_.normalize->Target, s_.normalize->Peak};
  }

  // ---- step 17 ----
  void canvas() {
    p_.W = w_;
    p_.H = h_;
    // If either side is below 1, both come from the reference probe and the valid one is ignored.
    if (w_ < 1 || h_ < 1) {
      const MediaProbe r = ref_.value_or(MediaProbe{});
      // Rounds down to an even size, so 1081 becomes 1080. Sizes passed in by the caller are not
      // rounded.
      p_.W = r.W - r.W % 2;
      p_.H = r.H - r.H % 2;
    }
  }

  // ---- step 18 ----
  void fit() {
    // An empty fit means contain; any other unknown word is an error.
    if (fit_.empty()) p_.Fit = "contain";
    else if (fit_ == "cover" || fit_ == "contain") p_.Fit = std::string(fit_);
    else failAt(0, fmt::format("unknown fit {} (use {} or {})", q(fit_), q("contain"), q("cover")));
  }

  // ---- step 19 ----
  void frameRate() {
    p_.FPS = fps_;
    // No conflict with fps_ can arise here, since scenes were rejected earlier when their rate
    // differed from a given output rate.
    if (sceneRate_ > 0) p_.FPS = double(sceneRate_);
    if (p_.FPS > 0) return;
    const MediaProbe r = ref_.value_or(MediaProbe{});
    // The rate is used even when ok is false, so the 30 fps in the warning has to agree with what
    // NormalizedFPS returns in that case.
    auto [rate, ok] = r.NormalizedFPS();
    if (!ok)
      p_.warnf("source frame rate unknown or implausible ({}) — rendering at 30 fps",
               base::FormatFloat(r.FPS, 'g', 3));
    p_.FPS = rate;
  }

  // ---- step 20 ----
  void framing() {
    auto clampPoint = [](std::optional<Point>& pt) {
      if (pt) {
        pt->X = clamp(pt->X, 0, 1);
        pt->Y = clamp(pt->Y, 0, 1);
      }
    };
    for (auto& seg : p_.Segments) {
      // A face frame still present at this point has no focus to aim at, so all focus points are
      // cleared with it.
      if (seg.Frame == "face") {
        p_.warnf("cut at {}: frame=face was not resolved (no face data) — rendered as a centred fill",
                 formatTime(seg.In));
        seg.Frame = "fill";
        seg.Focus.reset();
        seg.Focus2.reset();
        seg.FocusEnd.reset();
      }
      // Tested before the canvas shape, so that a still on a landscape canvas is already a fill
      // below and gets one warning, not two.
      if (seg.Frame == "split" && p_.Sources[size_t(seg.SourceIdx)].Role == RoleStill) {
        p_.warnf("a still cannot split — rendered as fill");
        seg.Frame = "fill";
        seg.Focus2.reset();
      }
      // A square canvas does not count as portrait. Focus is kept here and serves the fill; only
      // the second focus goes.
      if (seg.Frame == "split" && p_.W >= p_.H) {
        p_.warnf("cut at {}: frame=split needs a portrait canvas — rendered as fill on its first focus",
                 formatTime(seg.In));
        seg.Frame = "fill";
        seg.Focus2.reset();
      }
      clampPoint(seg.Focus);
      clampPoint(seg.Focus2);
      clampPoint(seg.FocusEnd);
      // Comes last because the repairs above can turn a split into a fill. An end point stays only
      // on a fill that also has a starting focus.
      if (!(seg.Frame == "fill" && seg.Focus)) seg.FocusEnd.reset();
    }
  }

  // ---- steps 21-23 ----
  void captionsLook() {
    if (!s_.captions) return;
    const CaptionsOp& c = *s_.captions;
    p_.Captions = CaptionSpec{c.Color, c.Style, c.Keywords, c.Accent, c.Pos, c.Size, c.Font, c.Case};
  }
  void brand() {
    if (s_.brand) p_.Brand = vuro::Brand{s_.brand->Name, s_.brand->Accent, s_.brand->Font};
  }
  void speakers() {
    // A speaker without a chip setting gets "intro".
    for (const SpeakerOp* sp : s_.speakers)
      p_.Speakers.push_back(
          SpeakerMap{sp->Label, sp->Name, sp->Side, sp->Color, sp->Chip.empty() ? "intro" : sp->Chip});
  }

  // ---- step 24 ----
  void texts() {
    for (const TextOp* t : s_.texts) {
      double at = timeOf(t->Line, t->At, t->SrcTime);
      if (at >= L_) {
        p_.warnf("{}: text starts after the video ends — pulled back", srcRef(t->Line));
        // Moves the text back far enough to show in full: on a 10 s output, 3 s of text at 12 s
        // starts at 7 s. If it is longer than the output it starts at 0 and is trimmed.
        at = std::max(0.0, L_ - t->For);
      }
      // A text that starts in time keeps its start and loses its tail: at 9 s of 10 s, a 3 s text
      // lasts 1 s.
      const double dur = std::min(t->For, L_ - at);
      p_.Texts.push_back(
          PlacedText{t->Text, roundMillis(at), roundMillis(dur), t->Pos, t->Size, t->Color});
    }
  }

  // ---- step 25 ----
  void captionLines() {
    for (const CaptionLineOp* c : s_.captionLines) {
      double at = timeOf(c->Line, c->At, c->SrcTime);
      // Late captions follow the same rule as late texts: pulled back, not dropped.
      if (at >= L_) {
        p_.warnf("{}: caption starts after the video ends — pulled back", srcRef(c->Line));
        at = std::max(0.0, L_ - c->For);
      }
      const double dur = std::min(c->For, L_ - at);
      p_.CaptionLines.push_back(PlacedCaption{c->Text, roundMillis(at), roundMillis(dur)});
    }
  }

  // ---- step 26 ----
  void overlays() {
    for (const OverlayOp* o : s_.overlays) {
      const int64_t idx = addSource(o->Path, RoleOverlay, probeOrZero(o->Path));
      double at = timeOf(o->Line, o->From, o->SrcTime);
      if (at >= L_) {
        p_.warnf("{}: overlay starts after the video ends — pulled back", srcRef(o->Line));
        // An overlay without a duration is given the last 3 s, or the whole output if that is
        // shorter: it starts at 7 s of 10 s, and at 0 of 2 s.
        at = o->For > 0 ? std::max(0.0, L_ - o->For) : std::max(0.0, L_ - std::min(L_, 3.0));
      }
      // A duration of zero or less is passed on untouched, not trimmed to the output.
      const double dur = o->For > 0 ? std::min(o->For, L_ - at) : o->For;
      p_.Overlays.push_back(
          PlacedOverlay{idx, roundMillis(at), roundMillis(dur), o->Pos, o->Scale, o->Opacity});
    }
  }

  // ---- step 27 ----
  void chapters() {
    // Chapters are gathered first, because neither document order nor mapped source times
    // guarantee ascending starts, which the spacing check needs.
    std::vector<PlacedChapter> placed;
    for (const ChapterOp* c : s_.chapters) {
      const double at = timeOf(c->Line, c->At, c->SrcTime);
      if (at >= L_) {
        p_.warnf("{}: chapter starts after the video ends — dropped", srcRef(c->Line));
        continue;
      }
      placed.push_back(PlacedChapter{c->Title, roundMillis(std::max(0.0, at))});
    }
    // A stable sort keeps document order for equal starts, so the chapter written first is the one
    // that survives.
    std::stable_sort(placed.begin(), placed.end(),
                     [](const PlacedChapter& a, const PlacedChapter& b) { return a.Start < b.Start; });
    // Starts are whole milliseconds; compare them as such so that 0.7 and 1.2
    // count as half a second apart.
    auto ms = [](double t) { return std::llround(t * 1000); };
    for (auto& c : placed) {
      // Measures from the last chapter accepted, not the last one seen: of 0, 0.3 and 0.6 s, the
      // second is dropped and the third stays.
      if (!p_.Chapters.empty() && ms(c.Start) - ms(p_.Chapters.back().Start) < 500) {
        p_.warnf("chapter {} starts within half a second of the previous one — dropped", q(c.Title));
        continue;
      }
      p_.Chapters.push_back(std::move(c));
    }
  }

  // ---- step 28 ----
  void cards() {
    for (const CardOp* c : s_.cards) {
      const double at = timeOf(c->Line, c->At, c->SrcTime);
      // Unlike texts, a card past the end is dropped; one that starts in time is trimmed to the
      // end of the output.
      if (at >= L_) {
        p_.warnf("{}: card starts after the video ends — dropped", srcRef(c->Line));
        continue;
      }
      const double dur = std::min(c->For, L_ - at);
      p_.Cards.push_back(PlacedCard{c->Type, roundMillis(at), roundMillis(dur), c->Primary, c->Sub,
                                    c->Items, c->Accent, c->Pos, c->Speaker});
    }
  }

  // ---- step 29 ----
  void inserts() {
    for (const InsertOp* in : s_.inserts) {
      // Unlike overlay images, an insert must have a probe, since its picture size is checked and
      // its duration limits the range taken.
      const auto& pr = probeFor("insert", in->Path, in->Line);
      if (!hasPicture(pr))
        failAt(in->Line, fmt::format("{} has no video stream — an insert must be a video or image",
                                     q(in->Path)));
      const int64_t idx = addSource(in->Path, RoleInsert, pr);
      const double at = timeOf(in->Line, in->At, in->SrcTime);
      if (at >= L_) {
        p_.warnf("{}: insert starts after the video ends — dropped", srcRef(in->Line));
        // Takes back the source added above. This works only while nothing between the two lines
        // adds another source, which would be removed instead.
        p_.Sources.pop_back();
        continue;
      }
      const double P = pr.Duration;
      double from = in->From, d = in->For;
      // Without a positive duration there is no end to measure against, so the in-point and length
      // stay as written.
      if (P > 0) {
        if (from >= P) {
          p_.warnf("{}: insert in-point {} is past the end of {} — using 0", srcRef(in->Line),
                   formatTime(from), q(in->Path));
          from = 0;
        }
        // Trims to what the file still holds: from 6 s in an 8 s file, a request for 5 s gives 2
        // s.
        if (from + d > P) d = P - from;
      }
      d = std::min(d, L_ - at);
      // Checked after both trims, against the file and against the output, because either can
      // leave next to nothing.
      if (d <= kSliver) {
        p_.warnf("{}: insert would be shorter than a frame — dropped", srcRef(in->Line));
        p_.Sources.pop_back();
        continue;
      }
      p_.Inserts.push_back(PlacedInsert{idx, roundMillis(at), roundMillis(d), roundMillis(from),
                                        in->Mode, in->Pos, in->Scale, in->Shape});
    }
  }

  // ---- step 30 ----
  void brandLogo() {
    // Runs after all other steps, so the logo is the last entry in Overlays. It is stored with
    // start 0, duration 0 and full opacity.
    if (!s_.brand || s_.brand->Logo.empty()) return;
    const int64_t idx = addSource(s_.brand->Logo, RoleOverlay, probeOrZero(s_.brand->Logo));
    p_.Overlays.push_back(PlacedOverlay{idx, 0, 0, s_.brand->LogoPos, s_.brand->LogoScale, 1});
  }

  const Doc& doc_;
  const ProbeMap& probes_;
  const int64_t w_, h_;
  const std::string_view fit_;
  const double fps_;

  // Filled step by step; the time queries called on it during planning see only what earlier steps
  // have stored.
  Plan p_;
  Sorted s_;
  std::optional<MediaProbe> ref_;             // the reference probe (canvas, rate)
  std::vector<std::optional<Segment>> cutSegs_;  // per cut line; empty when dropped
  std::vector<Segment> baseSegs_;             // deletes or the whole file
  // Filled in step 6 and emptied in step 9; from then on p_.Segments holds the segments.
  std::vector<Segment> timeline_;
  std::set<std::string> sceneIDs_;
  int64_t sceneRate_ = 0;  // fixed by the first scene or named clip
  double L_ = 0;           // output length of step 12
};

}  // namespace

// A w or h below 1 takes the canvas from the reference video, and an fps of 0 or less leaves the
// rate to the scenes or the reference. Each call builds a fresh Planner, so no state carries over
// between documents.
Plan Normalize(const Doc& doc, const ProbeMap& probes, int64_t w, int64_t h, std::string_view fit,
               double fps) {
  return Planner(doc, probes, w, h, fit, fps).run();
}

}  // namespace vux::vuro
