// The treatment of a clips run: its checks, the questions the pipeline asks
// of it, its JSON form for keywords, and the clip-document options it gives
// one clip.
#include <algorithm>

#include <fmt/format.h>

#include "audiomix/audiomix.h"
#include "base/errors.h"
#include "base/text.h"
#include "base/unicode.h"
#include "highlight/clips/clips.h"
#include "vuro/catalog.h"
#include "vuro/doc.h"

namespace vux::json {

// A list becomes an array and the other modes become a word, with any unknown mode written as
// "auto". List mode without a list is written as null, which Decode reads back as "auto".
void Codec<highlight::Keywords>::Encode(Writer& w, const highlight::Keywords& k) {
  if (k.Mode == "list") {
    if (!k.List) {
      w.Null();
      return;
    }
    w.BeginArray();
    for (const std::string& word : *k.List) w.String(word);
    w.EndArray();
    return;
  }
  w.String(k.Mode == "none" ? "none" : "auto");
}

// Accepts null, a word or an array of strings. The output is assigned only once the input has
// proved valid, so a throw leaves the caller's value as it was.
void Codec<highlight::Keywords>::Decode(const Value& v, highlight::Keywords& out, Decoder&) {
  const Error bad("keywords must be \"auto\", \"none\" or a list");
  if (v.is_null()) {
    out = highlight::Keywords{"auto", std::nullopt};
    return;
  }
  if (v.is_string()) {
    // Case and surrounding blanks are ignored, so " None " is read as "none".
    const std::string mode = base::ToLower(base::TrimSpace(v.get<std::string>()));
    if (mode.empty() || mode == "auto") {
      out = highlight::Keywords{"auto", std::nullopt};
    } else if (mode == "none") {
      out = highlight::Keywords{"none", std::nullopt};
    } else {
      throw bad;
    }
    return;
  }
  if (!v.is_array()) throw bad;
  // Words are kept exactly as given. An empty array stays an empty list and does not turn into
  // "auto", so it asks for no keywords at all.
  std::vector<std::string> words;
  for (const Value& e : v) {
    if (!e.is_string()) throw bad;
    words.push_back(e.get<std::string>());
  }
  out = highlight::Keywords{"list", std::move(words)};
}

}  // namespace vux::json

namespace vux::highlight {

namespace {

// The comparison is exact, so callers that accept any letter case must lower the value first.
bool oneOf(std::string_view v, std::initializer_list<std::string_view> allowed) {
  return std::find(allowed.begin(), allowed.end(), v) != allowed.end();
}

bool isHex6(std::string_view s) {
  if (s.size() != 6) return false;
  return std::all_of(s.begin(), s.end(), [](char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
  });
}

}  // namespace

bool isZeroRef(const std::optional<MediaRef>& ref) { return !ref || ref->IsZero(); }

// True when there is no treatment or nothing in it is set. Intro and outro references that are
// themselves zero count as unset, but a captions, brand or music block counts as set merely by
// being present.
bool IsZero(const Treatment* t) {
  if (t == nullptr) return true;
  return t->Framing.empty() && t->Cards.empty() && t->Recentre.empty() && !t->Captions && !t->Brand &&
         isZeroRef(t->Intro) && isZeroRef(t->Outro) && !t->Music;
}

// Text that colorHex recognises is returned trimmed and in lower case, so "White" gives "white",
// not a hex value. Anything else must be six hex digits after an optional prefix: "FFAA00" becomes
// "#ffaa00". The error quotes the text as the caller wrote it.
std::string NormalizeColor(std::string_view text) {
  std::string s = base::ToLower(base::TrimSpace(text));
  if (!vuro::colorHex(s).empty()) return s;
  std::string_view rest = s;
  if (rest.starts_with("0x")) rest.remove_prefix(2);
  if (rest.starts_with("#")) rest.remove_prefix(1);
  if (isHex6(rest)) return "#" + std::string(rest);
  throw Errorf("bad color {} (want a name like white or hex like #rrggbb)", base::Quote(text));
}

// The lenient form used by DocOpts: a colour that cannot be normalised is passed on unchanged
// instead of stopping the clip.
std::string canonicalColorOrRaw(std::string_view text) {
  if (text.empty()) return "";
  try {
    return NormalizeColor(text);
  } catch (const std::exception&) {
    return std::string(text);
  }
}

// Checks and partly rewrites the treatment: accents and the font are replaced by their normal
// form, while framing, cards, recentre and chips keep the caller's letter case. Code reading those
// must therefore ignore case, as the helpers below do. The first problem throws, and rewrites made
// before it remain.
void Validate(Treatment* t) {
  if (t == nullptr) return;
  if (!oneOf(base::ToLower(t->Framing), {"", "center", "face", "auto", "split"})) {
    throw Error("framing must be center, face, auto, or split");
  }
  if (!oneOf(base::ToLower(t->Cards), {"", "auto", "none"})) throw Error("cards must be auto or none");
  if (!oneOf(base::ToLower(t->Recentre), {"", "pan", "cut"})) throw Error("recentre must be pan or cut");
  if (t->Captions) {
    CaptionTreatment& c = *t->Captions;
    if (!c.Style.empty() && !vuro::IsCaptionStyle(c.Style)) {
      throw Errorf("unknown caption style {}", base::Quote(c.Style));
    }
    if (!c.Accent.empty()) {
      try {
        c.Accent = NormalizeColor(c.Accent);
      } catch (...) {
        throw Wrap(std::current_exception(), "captions accent");
      }
    }
    // Unlike the choices above, the position is compared as written, so "Top" is refused. DocOpts
    // copies it into the captions operation without lowering it.
    if (!c.Pos.empty() && !oneOf(c.Pos, {"bottom", "center", "top"})) {
      throw Error("captions pos must be bottom, center, or top");
    }
    // A list of 16 passes and 17 throws. The limit applies only to an explicit list, not to
    // keywords that come with a clip spec.
    if (c.Keywords.Mode == "list" && c.Keywords.List && c.Keywords.List->size() > 16) {
      throw Error("at most 16 keywords");
    }
  }
  if (t->Brand) {
    BrandTreatment& b = *t->Brand;
    if (!b.Accent.empty()) {
      try {
        b.Accent = NormalizeColor(b.Accent);
      } catch (...) {
        throw Wrap(std::current_exception(), "brand accent");
      }
    }
    if (!b.Font.empty()) {
      try {
        b.Font = SanitizeFontFamily(b.Font);
      } catch (...) {
        throw Wrap(std::current_exception(), "brand font");
      }
    }
    for (const SpeakerName& s : b.Speakers) {
      if (base::TrimSpace(s.Label).empty() || base::TrimSpace(s.Name).empty()) {
        throw Error("every speaker needs a label and a name");
      }
    }
    if (!oneOf(base::ToLower(b.SpeakerChips), {"", "intro", "turns", "always", "off"})) {
      throw Error("speakerChips must be intro, turns, always, or off");
    }
  }
  if (t->Music && !t->Music->Style.empty() && !audiomix::IsStyle(base::ToLower(t->Music->Style))) {
    throw Errorf("unknown music style {}", base::Quote(t->Music->Style));
  }
}

bool WantsFaces(const Treatment* t) { return t != nullptr && wantsFaceFraming(t->Framing); }

// Smooth is the default: without a treatment, or with anything but "cut", this is true.
bool SmoothRecentre(const Treatment* t) { return t == nullptr || !base::EqualFold(t->Recentre, "cut"); }

// Cards must be asked for. An empty setting counts as no, although Validate accepts it.
bool WantsCards(const Treatment* t) { return t != nullptr && base::EqualFold(t->Cards, "auto"); }

// Labels must match exactly and the first match wins. An empty result means that no name was given
// for the label.
std::string SpeakerDisplayName(const Treatment* t, const std::string& label) {
  if (t == nullptr || !t->Brand) return "";
  for (const SpeakerName& s : t->Brand->Speakers) {
    if (s.Label == label) return s.Name;
  }
  return "";
}

// Turns the run's treatment and one clip's spec into document options. Without a treatment only
// the title, frames and cards are set, even if the spec carries keywords. It does not throw on a
// bad colour.
vuro::ClipDocOpts DocOpts(const Treatment* t, const vuro::ClipSpec& spec, const DocInput& in) {
  vuro::ClipDocOpts o;
  o.WithTitle = in.WithTitle;
  o.Frames = in.Frames;
  o.Cards = in.Cards;
  if (t == nullptr) return o;

  const CaptionTreatment* ct = t->Captions ? &*t->Captions : nullptr;
  // A captions operation is written only when captions are on and there is something to say beyond
  // the style: a captions block in the treatment, or keywords on the spec.
  if (!in.Style.empty() && in.Style != "none" && (ct != nullptr || !spec.Keywords.empty())) {
    // The treatment's style wins over the run's. With "clean" for the run and "none" in the
    // treatment, no captions operation is written.
    const std::string style = (ct != nullptr && !ct->Style.empty()) ? ct->Style : in.Style;
    if (style != "none") {
      vuro::CaptionsOp op;
      op.Style = style;
      op.Pos = (ct != nullptr && !ct->Pos.empty()) ? ct->Pos : "bottom";
      op.Accent = ct != nullptr ? canonicalColorOrRaw(ct->Accent) : "";
      const std::string mode = ct != nullptr ? ct->Keywords.Mode : "auto";
      const bool check = !in.ClipText.empty();
      if (mode == "list") {
        // The mode can be "list" only if it came from ct, since the default is "auto", so ct is
        // not null here. A missing list counts as empty.
        const std::vector<std::string> list = ct->Keywords.List.value_or(std::vector<std::string>{});
        op.Keywords = vuro::FilterKeywords(list, in.ClipText, check);
      } else if (mode != "none") {
        op.Keywords = vuro::FilterKeywords(spec.Keywords, in.ClipText, check);
      }
      // An explicit setting in the treatment decides first, then the style's own entry in the
      // catalog. A style not found there keeps the case as spoken.
      bool upper = false;
      if (ct != nullptr && ct->Uppercase) {
        upper = *ct->Uppercase;
      } else if (std::optional<vuro::CaptionStyle> cs = vuro::CaptionStyleByID(style)) {
        upper = cs->Uppercase;
      }
      op.Case = upper ? "upper" : "keep";
      o.Captions = std::move(op);
    }
  }

  if (t->Brand) {
    const BrandTreatment& b = *t->Brand;
    // A brand block that only names speakers adds no brand operation, but its speakers are still
    // written below.
    if (!b.Name.empty() || !b.Accent.empty() || !b.Font.empty() || !isZeroRef(b.Logo)) {
      vuro::BrandOp op;
      op.Name = b.Name;
      op.Accent = canonicalColorOrRaw(b.Accent);
      op.Font = b.Font;
      op.Logo = b.Logo ? b.Logo->Path : "";
      o.Brand = std::move(op);
    }
    std::string chip = base::ToLower(b.SpeakerChips);
    // "intro" is written as an empty chip, the same as leaving the setting out.
    if (chip == "intro") chip.clear();
    for (const SpeakerName& s : b.Speakers) {
      // When the clip's labels are known, only speakers among them are written: labels A and B
      // leave out a brand speaker C. With no labels known, all brand speakers are kept.
      if (!in.Labels.empty() && std::find(in.Labels.begin(), in.Labels.end(), s.Label) == in.Labels.end()) continue;
      vuro::SpeakerOp op;
      op.Label = s.Label;
      op.Name = s.Name;
      if (in.Sides) {
        auto it = in.Sides->find(s.Label);
        // A speaker whose side was not determined keeps the operation's default side.
        if (it != in.Sides->end()) op.Side = it->second;
      }
      op.Chip = chip;
      o.Speakers.push_back(std::move(op));
    }
  }
  if (!isZeroRef(t->Intro)) o.Intro = t->Intro->Path;
  if (!isZeroRef(t->Outro)) o.Outro = t->Outro->Path;
  if (t->Music && !t->Music->Path.empty()) {
    vuro::MusicOp op;
    op.Path = t->Music->Path;
    op.Style = base::ToLower(t->Music->Style);
    // The flag separates a level given as 0 from no level at all, which the number alone could not
    // show. Duck works the same way.
    if (t->Music->Level) {
      op.Level = *t->Music->Level;
      op.LevelSet = true;
    }
    if (t->Music->Duck) {
      op.Duck = *t->Music->Duck;
      op.DuckSet = true;
    }
    o.Music = std::move(op);
  }
  return o;
}

}  // namespace vux::highlight
