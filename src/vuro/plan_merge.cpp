// Plan merging: several planned clips become one project plan played one
// after the other, with one source per input file and every timed item moved
// to where its clip starts.
#include <algorithm>
#include <map>
#include <string>

#include "base/errors.h"
#include "vuro/plan.h"

namespace vux::vuro {
namespace {

// Keeps scene ids of different clips apart: intro in the first two clips becomes m0_intro and
// m1_intro. k counts the kept clips from 0, while the warnings count them from 1.
std::string prefixed(size_t k, const std::string& id) { return fmt::format("m{}_{}", k, id); }

}  // namespace

std::string sourceRoleClass(SourceRole role) {
  switch (role) {
    case RoleMain:
    case RolePrepend:
    case RoleAppend:
      return "video";
    case RoleOverlay:
      return "overlay";
    case RoleMusic:
      return "music";
    case RoleInsert:
      return "insert";
    case RoleStill:
      return "still";
    case RoleBackground:
      return "background";
  }
  // Reached for a value outside the enumerators; its number then serves as the class.
  return std::to_string(int64_t(role));
}

// Works in two passes. The first appends all segments and sources and records where each clip
// begins; the second moves the timed items, which needs the finished segment list to find each
// clip's start time.
MergeResult MergePlans(const std::vector<std::shared_ptr<const Plan>>& plans) {
  std::vector<std::shared_ptr<const Plan>> clips;
  for (const auto& p : plans)
    if (p && !p->Segments.empty()) clips.push_back(p);
  if (clips.empty()) throw Error("nothing to merge");
  // Hands back the same shared plan, not a copy, so its scene ids get no prefix.
  if (clips.size() == 1) return MergeResult{clips[0], {}};

  MergeResult result;
  auto& warnings = result.Warnings;
  const Plan& first = *clips.front();
  auto merged = std::make_shared<Plan>();
  Plan& m = *merged;
  m.W = first.W;
  m.H = first.H;
  m.FPS = first.FPS;
  m.Fit = first.Fit;
  m.Transition = first.Transition;
  m.Grade = first.Grade;
  m.HSL = first.HSL;
  m.FadeIn = first.FadeIn;
  // The project opens like its first clip and closes like its last.
  m.FadeOut = clips.back()->FadeOut;

  std::map<std::string, int64_t> keyed;  // class NUL path -> merged index
  auto addSource = [&](const Source& s) {
    std::string key = sourceRoleClass(s.Role);
    key.push_back('\0');
    key += s.Path;
    // The index offered is the one the source would get if new. A known key keeps its old index:
    // one file used as main and as append shares an entry, while main and insert give two.
    auto [it, fresh] = keyed.emplace(std::move(key), int64_t(m.Sources.size()));
    if (fresh) m.Sources.push_back(s);
    return it->second;
  };

  std::vector<std::vector<int64_t>> sourceMaps(clips.size());
  std::vector<int64_t> starts(clips.size());

  for (size_t k = 0; k < clips.size(); ++k) {
    const Plan& c = *clips[k];
    if (c.W != first.W || c.H != first.H)
      warnings.push_back(fmt::format("clip {} renders at {}x{}, the project keeps {}x{}", k + 1, c.W,
                                     c.H, first.W, first.H));
    if (!(c.Transition == first.Transition))
      warnings.push_back(fmt::format(
          "clip {} uses a {} transition, the project keeps the first clip's", k + 1, c.Transition.Type));
    // Taken before this clip's segments are appended, so it is the merged index of its first one.
    starts[k] = int64_t(m.Segments.size());
    auto& smap = sourceMaps[k];
    for (const auto& s : c.Sources) smap.push_back(addSource(s));
    auto mapIdx = [&](int64_t i) {
      // An index outside the clip's source list is passed through unchanged.
      return i >= 0 && size_t(i) < smap.size() ? smap[size_t(i)] : i;
    };

    for (size_t i = 0; i < c.Segments.size(); ++i) {
      Segment seg = c.Segments[i];
      if (!seg.SceneID.empty()) seg.SceneID = prefixed(k, seg.SceneID);
      // Joins are keyed by segment index, so the key shifts with the clip: join 1 of a clip that
      // follows 3 merged segments becomes 4.
      if (auto it = c.Joins.find(int64_t(i)); it != c.Joins.end())
        m.Joins[int64_t(m.Segments.size())] = it->second;
      if (seg.Composition) {
        if (!seg.Composition->ID.empty()) seg.Composition->ID = prefixed(k, seg.Composition->ID);
        // Entries past the photo count name no source and stay 0; mapping them could turn them
        // into some other index.
        const size_t photos = std::min(seg.Composition->Photos.size(), size_t(MaxScenePhotos));
        for (size_t p = 0; p < photos; ++p) seg.PhotoSources[p] = mapIdx(seg.PhotoSources[p]);
      }
      seg.SourceIdx = mapIdx(seg.SourceIdx);
      // Without a background path the index refers to nothing, so it is left alone.
      if (seg.Presentation && !seg.Presentation->BackgroundPath.empty())
        seg.BackgroundSourceIdx = mapIdx(seg.BackgroundSourceIdx);
      m.Segments.push_back(std::move(seg));
    }
  }

  bool haveCaptions = false, haveBrand = false, haveNormalize = false;
  for (size_t k = 0; k < clips.size(); ++k) {
    const Plan& c = *clips[k];
    const auto& smap = sourceMaps[k];
    auto mapIdx = [&](int64_t i) {
      return i >= 0 && size_t(i) < smap.size() ? smap[size_t(i)] : i;
    };
    // Asked of the merged plan, so overlaps between shots are already taken off. An item at 2.5 in
    // a clip that starts at 10 lands at 12.5.
    const double w = m.SegmentOutputStart(starts[k]);
    auto moved = [&](double start) { return roundMillis(start + w); };

    // Items that only move in time.
    auto appendMoved = [&](const auto& from, auto& into) {
      for (auto item : from) {
        item.Start = moved(item.Start);
        into.push_back(std::move(item));
      }
    };
    appendMoved(c.Texts, m.Texts);
    appendMoved(c.CaptionLines, m.CaptionLines);
    appendMoved(c.Cards, m.Cards);
    appendMoved(c.Chapters, m.Chapters);
    for (auto in : c.Inserts) {
      in.SourceIdx = mapIdx(in.SourceIdx);
      in.Start = moved(in.Start);
      m.Inserts.push_back(std::move(in));
    }
    for (auto o : c.Overlays) {
      o.SourceIdx = mapIdx(o.SourceIdx);
      // A duration of 0 means to the end of the video, so such an overlay is kept once for the
      // project and starts at 0. Source, position and scale decide what counts as the same;
      // opacity does not, and the first one's stays.
      if (o.Dur <= 0) {
        bool dup = false;
        for (const auto& have : m.Overlays)
          if (have.SourceIdx == o.SourceIdx && have.Dur <= 0 && have.Pos == o.Pos &&
              have.Scale == o.Scale) {
            dup = true;
            break;
          }
        if (dup) continue;
        o.Start = 0;
      } else {
        o.Start = moved(o.Start);
      }
      m.Overlays.push_back(std::move(o));
    }
    if (c.Music) {
      if (!m.Music) {
        // The first bed found is kept with its settings. Its Start is an offset into the track,
        // not an output time, so it is not moved.
        MusicBed bed = *c.Music;
        bed.SourceIdx = mapIdx(bed.SourceIdx);
        m.Music = std::move(bed);
      } else {
        const auto& own = c.Sources.at(size_t(c.Music->SourceIdx)).Path;
        const auto& kept = m.Sources.at(size_t(m.Music->SourceIdx)).Path;
        // A later clip that uses the same track causes no warning.
        if (own != kept)
          warnings.push_back(fmt::format(
              "clip {} has its own music bed; the project keeps the first clip's", k + 1));
      }
    }
    // Captions, brand and loudness each come from the first clip that has them, possibly three
    // different clips; later ones are passed over without a warning.
    if (!haveCaptions && c.Captions) {
      m.Captions = c.Captions;
      haveCaptions = true;
    }
    if (!haveBrand && c.Brand) {
      m.Brand = c.Brand;
      haveBrand = true;
    }
    if (!haveNormalize && c.Normalize) {
      m.Normalize = c.Normalize;
      haveNormalize = true;
    }
    // The speaker list is taken whole from the first clip that has one; lists are not combined.
    if (m.Speakers.empty() && !c.Speakers.empty()) m.Speakers = c.Speakers;
    // The clips' planning warnings go into the merged plan, apart from the merge's own in
    // result.Warnings.
    m.Warnings.insert(m.Warnings.end(), c.Warnings.begin(), c.Warnings.end());
  }

  result.Plan = std::move(merged);
  return result;
}

}  // namespace vux::vuro
