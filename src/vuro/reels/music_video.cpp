// MusicVideoText and MusicVideoDoc: a music-video plan checked, built into a
// document of named clips, joins, title, captions, grade, music and fades,
// printed, and parsed back. Transitions too long for their shots are
// shortened with a warning instead of failing.
#include "vuro/reels/music_video.h"

#include <cmath>

#include <fmt/format.h>

#include "vuro/reels/reel_detail.h"
#include "vuro/script.h"
#include "vuro/script_detail.h"

namespace vux::vuro {

using detail::goQuote;

namespace {

// Checking comes first, so the building code can read the plan without testing it again: checkPlan
// settles sources, frame counts and the song, and fitTransitions then returns one transition per
// shot, entry i leading into shot i. MusicVideoText walks shots and transitions together,
// lengthening a clip by the frames of the join after it, then adds title, captions, grade, music
// and fades, and prints the document. Failures are thrown as Error, while shortened joins become
// warnings. MusicVideoDoc parses that printed text, so its document and text agree.
constexpr size_t kMaxShots = 64;
constexpr size_t kMaxClips = 30;
constexpr size_t kMaxFonts = 2;

bool isMusicVideoEffect(std::string_view e) {
  return e == "cut" || e == "xfade" || e == "fadeblack" || e == "wipe" || e == "push" || e == "snap-zoom";
}

// Both letter cases pass and the digest is not compared with the file here; this tests its form
// only.
bool isHex64(std::string_view s) {
  if (s.size() != 64) return false;
  for (char c : s)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'))) return false;
  return true;
}

// Order matters inside this check: frame rate and sources are settled before lengths, and the
// 180-second limit needs a valid rate. MusicVideoText relies on it when it looks up Sources with
// at() and dereferences Song. The two fade lengths are checked later, when their ops are built.
void checkPlan(const MusicVideoPlan& plan) {
  const int64_t fps = plan.FPS;
  if (fps != 24 && fps != 30) throw Error("a music video renders at 24 or 30 fps");
  if (plan.Segments.empty()) throw Error("a music video needs at least one shot");
  if (plan.Segments.size() > kMaxShots) throw Errorf("a music video has at most {} clip lines", kMaxShots);
  // Distinct sources are collected because shots may share a clip: 64 shots are allowed, but they
  // may draw on no more than 30 sources.
  std::set<std::string> usedSources;
  for (size_t i = 0; i < plan.Segments.size(); i++) {
    const std::string& src = plan.Segments[i].Source;
    if (src.empty() || !plan.Sources.count(src)) throw Errorf("shot {} names an unknown clip {}", i + 1, goQuote(src));
    usedSources.insert(src);
  }
  if (usedSources.size() > kMaxClips)
    throw Errorf("a music video uses at most {} distinct clips (got {})", kMaxClips, usedSources.size());
  // The reverse direction of the lookup above: an entry that no shot names is refused. As each
  // entry is visited, a blank path is caught here for all sources at once.
  for (const auto& [id, path] : plan.Sources) {
    if (!usedSources.count(id)) throw Errorf("clip {} is not used by any shot", goQuote(id));
    if (detail::isBlank(path)) throw Errorf("clip {} has no media", goQuote(id));
  }
  validMusicVideoFonts(plan);
  for (size_t i = 0; i < plan.Segments.size(); i++) {
    const MusicVideoSegment& s = plan.Segments[i];
    if (s.NominalFrames < 1) throw Errorf("shot {} needs at least one frame", i + 1);
    // Zero means the baked length is unknown and passes here, but fitTransitions treats it as
    // having no spare frames.
    if (s.BakedFrames != 0 && s.BakedFrames < s.NominalFrames)
      throw Errorf("shot {}'s clip is shorter than its stretch of the song", i + 1);
  }
  // The limit is exclusive: at 24 fps 4320 frames are refused and 4319 is the longest video. Joins
  // need no subtraction, because their overlap is made from extra tail frames.
  if (plan.TotalFrames() >= 180 * fps)
    throw Errorf("the finished video must be under three minutes ({} frames at {} fps is the most)", 180 * fps - 1,
                 fps);
  if (!plan.Song || detail::isBlank(plan.Song->Path)) throw Error("a music video needs its song");
  const MusicVideoSong& song = *plan.Song;
  if (!std::isfinite(song.StartSec) || song.StartSec < 0 || song.StartSec > 86400)
    throw Error("song start must be within 0..86400 seconds");
  // The lowered copy serves this test alone; MusicVideoText lowers the style and applies the promo
  // default again when it fills the music op.
  std::string style = detail::lowerCase(song.Style);
  if (style.empty()) style = "promo";
  if (!inTable(musicStyles, style))
    throw Errorf("unknown song style {} (want podcast, documentary, promo, or ambient)", goQuote(song.Style));
  if (song.FadeOutSec && (!std::isfinite(*song.FadeOutSec) || *song.FadeOutSec < 0 || *song.FadeOutSec > 30))
    throw Error("song fade must be within 0..30 seconds");
}

// The transition into each shot (index 0 unused), fitted to its shots.
std::vector<MusicVideoTransition> fitTransitions(const MusicVideoPlan& plan, std::vector<std::string>& warnings) {
  // Effect, sign and direction are tested before a cut is reset to zero frames, so a cut with a
  // negative length or a bad direction still throws.
  const int64_t fps = plan.FPS;
  std::vector<MusicVideoTransition> out(plan.Segments.size(), MusicVideoTransition{"cut", 0, ""});
  for (size_t i = 1; i < plan.Segments.size(); i++) {
    const size_t N = i + 1;
    const MusicVideoSegment& prev = plan.Segments[i - 1];
    const MusicVideoSegment& cur = plan.Segments[i];
    MusicVideoTransition t{"cut", 0, ""};
    if (cur.TransitionIn) t = *cur.TransitionIn;
    if (!isMusicVideoEffect(t.Effect)) throw Errorf("shot {}: unknown transition {}", N, goQuote(t.Effect));
    if (t.Frames < 0) throw Errorf("shot {}: transition frames must not be negative", N);
    if (!isJoinDirection(t.Direction)) throw Errorf("shot {}: unknown transition direction {}", N, goQuote(t.Direction));
    if (t.Effect == "cut") t.Frames = 0;
    // Two limits apply in turn and may both warn. At 24 fps a 60-frame join is first cut to 48;
    // between shots of 40 and 60 frames it then falls to 40 * 9 / 20 = 18.
    if (t.Frames > 2 * fps) {
      t.Frames = 2 * fps;
      warnings.push_back(fmt::format(
          "the transition into shot {} was shortened to {} frames (the longest a join may be)", N, t.Frames));
    }
    // Integer division rounds down. With at most 45% taken at either end, the joins on both sides
    // of one shot cannot meet; shots of one or two frames get a limit of 0.
    const int64_t limit = std::min(prev.NominalFrames, cur.NominalFrames) * 9 / 20;
    if (t.Frames > limit) {
      t.Frames = limit;
      warnings.push_back(fmt::format(
          "the transition into shot {} was shortened to {} frames (45% of the shorter shot)", N, t.Frames));
    }
    // A join shortened to nothing, or requested with zero frames, becomes a plain cut and loses
    // its direction, so no effect without a length reaches the builder.
    if (t.Frames == 0) t = {"cut", 0, ""};
    // The previous clip must keep running under the join, using frames beyond its nominal stretch.
    // A clip baked at 60 frames for a 48-frame shot has a tail of 12. An unknown baked length
    // gives 0, so a transition with frames after it throws.
    const int64_t tail = prev.BakedFrames == 0 ? 0 : std::max(prev.BakedFrames, prev.NominalFrames) - prev.NominalFrames;
    if (t.Frames > tail)
      throw Errorf("shot {}'s clip has a {}-frame tail; the transition after it needs {}", N - 1, tail, t.Frames);
    out[i] = t;
  }
  return out;
}

void addTitle(const MusicVideoPlan& plan, Doc& doc) {
  if (!plan.Title) return;
  const MusicVideoTitle& title = *plan.Title;
  // Length is counted in characters after flattening, on the same text that goes into the card.
  std::string text = flatten(title.Text);
  if (text.empty() || detail::runeCount(text) > 160) throw Error("the title needs 1..160 characters");
  // The small allowance keeps floating-point error from refusing a title that fills the video
  // exactly, such as 3.2 seconds at 30 fps over 96 frames.
  if (!std::isfinite(title.Seconds) || title.Seconds < 1 || title.Seconds > 15 ||
      title.Seconds * static_cast<double>(plan.FPS) > static_cast<double>(plan.TotalFrames()) + 0.000000001)
    throw Error("the title lasts 1..15 seconds and fits inside the video");
  CardOp card;
  card.Type = "title";
  card.Primary = text;
  card.At = 0;
  card.For = title.Seconds;
  doc.Ops.push_back(card);
  // The title font travels in a brand op of its own after the card; without a font no brand op is
  // added.
  if (!title.Font.empty()) {
    BrandOp brand;
    brand.Font = title.Font;
    doc.Ops.push_back(brand);
  }
}

// A captions op is added even when the plan has no captions, with style "none". Size 0 and an
// empty position count as unset and pass the range checks.
void addCaptions(const MusicVideoPlan& plan, Doc& doc) {
  CaptionsOp op;
  op.Style = "none";
  if (plan.Captions) {
    const MusicVideoCaptions& c = *plan.Captions;
    if (!c.Style.empty()) {
      if (!IsCaptionStyle(c.Style)) {
        std::string ids;
        for (const auto& id : CaptionStyleIDs()) ids += (ids.empty() ? "" : ", ") + id;
        throw Errorf("unknown caption style {} (want one of {})", goQuote(c.Style), ids);
      }
      op.Style = c.Style;
    }
    if (c.Size != 0 && (c.Size < 16 || c.Size > 120)) throw Error("caption size must be within 16..120");
    if (!c.Position.empty() && c.Position != "bottom" && c.Position != "center" && c.Position != "top")
      throw Error("caption position must be bottom, center or top");
    op.Size = c.Size;
    op.Font = c.Font;
    op.Color = c.Color;
    op.Pos = c.Position;
  }
  // Case follows the style finally chosen, so this has to come after the plan's style has replaced
  // the default.
  if (auto style = CaptionStyleByID(op.Style); style && style->Uppercase) op.Case = "upper";
  doc.Ops.push_back(op);
}

void addGrade(const MusicVideoPlan& plan, Doc& doc) {
  if (!plan.Grade) return;
  const MusicVideoGrade& g = *plan.Grade;
  GradeOp grade;
  const std::pair<const char*, const std::optional<double>*> params[] = {{"exposure", &g.Exposure},
                                                                         {"brightness", &g.Brightness},
                                                                         {"contrast", &g.Contrast},
                                                                         {"saturation", &g.Saturation},
                                                                         {"gamma", &g.Gamma}};
  // Presence is tested, not value: a contrast explicitly set to 0 is written, while an unset one
  // is left out. The array fixes the order of the parameters.
  for (const auto& [key, val] : params)
    if (*val) grade.Params.push_back({key, **val});
  if (!grade.Params.empty()) doc.Ops.push_back(grade);
  // HSL bands become one op per entry, even when no basic parameter was set and the grade op
  // itself is omitted.
  for (const MusicVideoHSL& h : g.HSL) {
    GradeHSLOp op;
    op.Band = detail::lowerCase(h.Band);
    // The band is printed bare into the grade line: only the six names.
    if (hslBandCode(op.Band).empty())
      throw Errorf("unknown hsl band {} (want reds, yellows, greens, cyans, blues, or magentas)", goQuote(h.Band));
    op.Hue = h.Hue;
    op.Sat = h.Sat;
    op.Lum = h.Lum;
    doc.Ops.push_back(op);
  }
}

}  // namespace

int64_t MusicVideoPlan::TotalFrames() const {
  int64_t total = 0;
  for (const auto& s : Segments) total += s.NominalFrames;
  return total;
}

// Usable on a plan that has not been checked, since an unset rate cannot divide by zero: 240
// frames give 10 at 24 fps and 240 at rate 0.
double MusicVideoOutputSeconds(const MusicVideoPlan& plan) {
  return static_cast<double>(plan.TotalFrames()) / static_cast<double>(plan.FPS < 2 ? 1 : plan.FPS);
}

bool validFontFamily(std::string_view text) {
  // The length counts characters, while the loop below scans bytes. Other bytes above 0x7F pass,
  // so names in non-Latin scripts are accepted.
  const size_t n = detail::runeCount(text);
  if (n < 1 || n > 64) return false;
  if (detail::trimSpace(text).size() != text.size()) return false;
  for (size_t i = 0; i < text.size(); i++) {
    auto b = static_cast<unsigned char>(text[i]);
    if (b < 0x20 || b == 0x7F) return false;
    // U+0080..U+009F are encoded as C2 80..C2 9F.
    if (b == 0xC2 && i + 1 < text.size() && static_cast<unsigned char>(text[i + 1]) <= 0x9F &&
        static_cast<unsigned char>(text[i + 1]) >= 0x80)
      return false;
    if (b == ',' || b == ';' || b == '{' || b == '}' || b == '\\' || b == '"') return false;
  }
  return true;
}

// An empty caption or title font means none was chosen and passes. A chosen one is checked for
// form and need not match a family in Fonts.
void validMusicVideoFonts(const MusicVideoPlan& plan) {
  if (plan.Fonts.size() > kMaxFonts) throw Errorf("a music video downloads at most {} fonts", kMaxFonts);
  for (size_t i = 0; i < plan.Fonts.size(); i++) {
    const MusicVideoFont& f = plan.Fonts[i];
    if (!validFontFamily(f.Family))
      throw Errorf("font {}: the family must be 1..64 characters without , ; {{ }} or \\", i + 1);
    if (detail::isBlank(f.Path)) throw Errorf("font {} has no file", i + 1);
    if (!isHex64(f.Sha256)) throw Errorf("font {}: sha256 must be 64 hex characters", i + 1);
  }
  if (plan.Captions && !plan.Captions->Font.empty() && !validFontFamily(plan.Captions->Font))
    throw Error("the caption font must be 1..64 characters without , ; { } or \\");
  if (plan.Title && !plan.Title->Font.empty() && !validFontFamily(plan.Title->Font))
    throw Error("the title font must be 1..64 characters without , ; { } or \\");
}

std::string musicVideoClipID(std::string_view shotID, size_t index, std::set<std::string>& used) {
  std::string base = shotID.empty() ? fmt::format("s{:02d}", index + 1) : std::string(shotID);
  if (!detail::isIdentifier(base))
    throw Errorf("shot {}: id must be 1..64 letters, digits, underscores or hyphens", index + 1);
  std::string id = base;
  // The number is added to the original base, not to the last attempt, so repeats of "intro"
  // become "intror1" and "intror2". The base is trimmed to keep the whole within 64 characters: a
  // 64-character id keeps 62 before "r1".
  for (int k = 1; used.count(id); k++) {
    std::string suffix = fmt::format("r{}", k);
    id = base.substr(0, std::min(base.size(), 64 - suffix.size())) + suffix;
  }
  used.insert(id);
  return id;
}

MusicVideoBuilt MusicVideoText(const MusicVideoPlan& plan) {
  checkPlan(plan);
  MusicVideoBuilt built;
  std::vector<MusicVideoTransition> into = fitTransitions(plan, built.Warnings);
  const int64_t fps = plan.FPS;
  Doc doc;
  std::set<std::string> used;
  std::string previous;
  for (size_t i = 0; i < plan.Segments.size(); i++) {
    const MusicVideoSegment& s = plan.Segments[i];
    std::string id = musicVideoClipID(s.ShotID, i, used);
    // The extra frames pay for the overlap. Shots of 48 and 72 frames with a 12-frame join give
    // clips of 60 and 72; less the overlap that is 120 again, so later shots stay in step with the
    // song.
    int64_t frames = s.NominalFrames + (i + 1 < plan.Segments.size() ? into[i + 1].Frames : 0);
    if (frames >= 180 * fps) throw Errorf("shot {}'s clip must be under three minutes", i + 1);
    ClipOp clip;
    clip.Path = plan.Sources.at(s.Source);
    clip.Start = 0;
    clip.End = static_cast<double>(frames) / static_cast<double>(fps);
    clip.ID = id;
    clip.Frames = frames;
    clip.FPS = fps;
    clip.Muted = true;
    doc.Ops.push_back(clip);
    // The join is written after its second clip and points back at the first through previous,
    // which is why previous is updated last. Cuts get no join op.
    if (i > 0 && into[i].Frames > 0) {
      JoinOp join;
      join.After = previous;
      join.Effect = into[i].Effect;
      join.Frames = into[i].Frames;
      join.Impact = EffectImpact(into[i].Effect, into[i].Frames);
      join.FPS = fps;
      join.Direction = into[i].Direction;
      doc.Ops.push_back(join);
    }
    previous = id;
  }
  addTitle(plan, doc);
  addCaptions(plan, doc);
  addGrade(plan, doc);
  const MusicVideoSong& song = *plan.Song;
  MusicOp music;
  music.Path = song.Path;
  music.Start = song.StartSec;
  music.Style = song.Style.empty() ? "promo" : detail::lowerCase(song.Style);
  // The flag keeps an explicit fade of 0 apart from a fade the plan never set.
  if (song.FadeOutSec) {
    music.FadeOut = *song.FadeOutSec;
    music.FadeOutSet = true;
  }
  doc.Ops.push_back(music);
  // Zero means no fade. NaN is not equal to 0, so it gets past the skip and is refused by the
  // finite test.
  for (bool in : {true, false}) {
    double d = in ? plan.FadeInSec : plan.FadeOutSec;
    if (d == 0) continue;
    if (!std::isfinite(d) || d < 0 || d > 10) throw Error("fades last 0..10 seconds");
    doc.Ops.push_back(FadeOp{0, in, d});
  }
  built.Text = PrintDoc(doc);
  return built;
}

MusicVideoDocBuilt MusicVideoDoc(const MusicVideoPlan& plan) {
  MusicVideoBuilt built = MusicVideoText(plan);
  MusicVideoDocBuilt out;
  // Parsing reads built.Text, so it must come before the text is moved into the result.
  out.Doc = parseBuiltText(built.Text, plan.Name.empty() ? "music-video.vuro" : plan.Name, "music video");
  out.Text = std::move(built.Text);
  out.Warnings = std::move(built.Warnings);
  return out;
}

}  // namespace vux::vuro
