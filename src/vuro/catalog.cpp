/*
 * Turns the embedded JSON into a Catalog and answers lookups on it. The first query runs loaded(),
 * which decodes the bytes through decodeCatalog and keeps either the catalog or the error text in
 * one static record that later queries share. The accessors differ in how they report a failed
 * load: TreatmentCatalog throws, mustCatalog and the caption lookups built on it abort the
 * process, and the mood lookups return nullptr or an empty list. Pointers and references handed
 * out point into that static record, so they stay valid while the program runs.
 */
#include "vuro/catalog.h"

#include <cstdio>
#include <cstdlib>
#include <mutex>

#include <nlohmann/json.hpp>

#include "base/errors.h"
#include "vuro/script_detail.h"

namespace vux::vuro {
namespace detail {
extern const unsigned char kCatalogData[];
extern const std::size_t kCatalogSize;
}  // namespace detail

namespace {

using CatalogJSON = nlohmann::json;

// Go-like decoding of one field: absent or null keeps the zero value; a value
// of the wrong type is an error from the reader.
template <typename T>
void field(const CatalogJSON& j, const char* key, T& out) {
  // On a JSON value that is not an object, find returns end(), so a list entry such as 5 or null
  // decodes to an element with its default values instead of failing.
  auto it = j.find(key);
  if (it == j.end() || it->is_null()) return;
  // The JSON library would convert 1.5 to 1 or true to 1 without complaint; this check turns both
  // into an error.
  if constexpr (std::is_same_v<T, int64_t>) {
    if (!it->is_number_integer()) throw Errorf("json: cannot decode {} into an integer", key);
  }
  out = it->template get<T>();
}

// Appends one decoded element per array entry, in document order. A missing or null key leaves out
// as it was, while any other non-array value throws.
template <typename T, typename F>
void list(const CatalogJSON& j, const char* key, std::vector<T>& out, F each) {
  auto it = j.find(key);
  if (it == j.end() || it->is_null()) return;
  if (!it->is_array()) throw Errorf("json: cannot decode {} into a list", key);
  for (const auto& e : *it) {
    T v;
    each(e, v);
    out.push_back(std::move(v));
  }
}

void decodeStyle(const CatalogJSON& j, CaptionStyle& s) {
  field(j, "id", s.ID);
  field(j, "label", s.Label);
  field(j, "description", s.Description);
  field(j, "fontSize", s.FontSize);
  field(j, "bold", s.Bold);
  field(j, "borderStyle", s.BorderStyle);
  field(j, "outline", s.Outline);
  field(j, "shadow", s.Shadow);
  field(j, "marginV", s.MarginV);
  field(j, "primary", s.Primary);
  field(j, "secondary", s.Secondary);
  field(j, "outlineColor", s.OutlineColor);
  field(j, "outlineAlpha", s.OutlineAlpha);
  field(j, "back", s.Back);
  field(j, "backAlpha", s.BackAlpha);
  field(j, "highlight", s.Highlight);
  field(j, "karaoke", s.Karaoke);
  field(j, "kinetic", s.Kinetic);
  field(j, "uppercase", s.Uppercase);
  field(j, "phraseWords", s.PhraseWords);
  field(j, "popMs", s.PopMs);
  field(j, "popScale", s.PopScale);
}

void decodeMood(const CatalogJSON& j, Mood& m) {
  field(j, "id", m.ID);
  field(j, "label", m.Label);
  field(j, "description", m.Description);
  field(j, "sceneSeconds", m.SceneSeconds);
  field(j, "motion", m.Motion);
  // Unlike field, a transition of the wrong type is skipped here, not reported, and the mood keeps
  // an empty type and a duration of 0.
  if (auto it = j.find("transition"); it != j.end() && it->is_object()) {
    field(*it, "type", m.Transition.Type);
    field(*it, "dur", m.Transition.Dur);
  }
  field(j, "captionStyle", m.CaptionStyle);
  field(j, "captionSize", m.CaptionSize);
  field(j, "titleCard", m.TitleCard);
  field(j, "musicStyle", m.MusicStyle);
  field(j, "fadeOut", m.FadeOut);
}

struct Loaded {
  Catalog catalog;
  std::string error;  // empty when the catalog loaded
};

// The error is stored as text because an exception leaving the initialiser of a function static
// would leave it uninitialised, and the next call would decode again.
const Loaded& loaded() {
  static const Loaded l = [] {
    Loaded r;
    try {
      r.catalog = decodeCatalog(std::string_view(
          reinterpret_cast<const char*>(detail::kCatalogData), detail::kCatalogSize));
    } catch (const std::exception& e) {
      r.error = e.what();
    }
    return r;
  }();
  return l;
}

}  // namespace

Catalog decodeCatalog(std::string_view text) {
  Catalog c;
  // Parser and type errors raised inside this block gain the "treatment catalog" prefix. The shape
  // check sits after it and writes the prefix itself, so the prefix appears once in either case.
  try {
    CatalogJSON j = CatalogJSON::parse(text);
    if (!j.is_object()) throw Error("json: cannot decode a non-object into the catalog");
    field(j, "schemaVersion", c.SchemaVersion);
    field(j, "id", c.ID);
    field(j, "scriptHeight", c.ScriptHeight);
    field(j, "positions", c.Positions);
    field(j, "captionPositions", c.CaptionPositions);
    list(j, "captionStyles", c.CaptionStyles, decodeStyle);
    if (auto it = j.find("brandDefaults"); it != j.end() && it->is_object()) {
      field(*it, "accent", c.Brand.Accent);
      field(*it, "logoPos", c.Brand.LogoPos);
      field(*it, "logoScale", c.Brand.LogoScale);
    }
    list(j, "fonts", c.Fonts, [](const CatalogJSON& f, CatalogFont& font) {
      field(f, "id", font.ID);
      field(f, "family", font.Family);
      list(f, "files", font.Files, [](const CatalogJSON& x, CatalogFontFile& file) {
        field(x, "weight", file.Weight);
        field(x, "style", file.Style);
        field(x, "file", file.File);
      });
    });
    list(j, "moods", c.Moods, decodeMood);
  } catch (const std::exception& e) {
    throw Wrap(std::current_exception(), "treatment catalog");
  }
  // Missing fields pass the decoding silently, so this is where they are caught: the document {}
  // arrives with schemaVersion 0, an empty id and 0 caption styles, and is refused. Fonts, moods
  // and positions may be empty.
  if (c.SchemaVersion != 1 || c.ID.empty() || c.CaptionStyles.empty()) {
    throw Errorf("treatment catalog: unexpected shape (schemaVersion {}, id {}, {} caption styles)",
                 c.SchemaVersion, detail::goQuote(c.ID), c.CaptionStyles.size());
  }
  return c;
}

const Catalog& TreatmentCatalog() {
  const Loaded& l = loaded();
  // Each call throws a new Error made from the stored text, without decoding again.
  if (!l.error.empty()) throw Error(l.error);
  return l.catalog;
}

const Catalog& mustCatalog() {
  const Loaded& l = loaded();
  if (!l.error.empty()) {
    std::fprintf(stderr, "vux: internal error: %s\n", l.error.c_str());
    std::abort();
  }
  return l.catalog;
}

// Exact, case-sensitive comparison in catalog order; with duplicate ids the first style wins.
std::optional<CaptionStyle> CaptionStyleByID(std::string_view id) {
  for (const auto& s : mustCatalog().CaptionStyles)
    if (s.ID == id) return s;
  return std::nullopt;
}

std::vector<std::string> CaptionStyleIDs() {
  std::vector<std::string> ids;
  for (const auto& s : mustCatalog().CaptionStyles) ids.push_back(s.ID);
  return ids;
}

bool IsCaptionStyle(std::string_view id) {
  for (const auto& s : mustCatalog().CaptionStyles)
    if (s.ID == id) return true;
  return false;
}

// Checks the captionPositions list, which is separate from the catalog's general positions.
bool isCaptionPosition(std::string_view position) {
  for (const auto& p : mustCatalog().CaptionPositions)
    if (p == position) return true;
  return false;
}

// Returns nullptr both for an unknown id and for a catalog that failed to load; call
// TreatmentCatalog to tell the two apart.
const Mood* MoodByID(std::string_view id) {
  const Loaded& l = loaded();
  if (!l.error.empty()) return nullptr;
  for (const auto& m : l.catalog.Moods)
    if (m.ID == id) return &m;
  return nullptr;
}

// Ids in catalog order. A failed load gives an empty list, the same as a catalog without moods.
std::vector<std::string> MoodIDs() {
  std::vector<std::string> ids;
  const Loaded& l = loaded();
  if (!l.error.empty()) return ids;
  for (const auto& m : l.catalog.Moods) ids.push_back(m.ID);
  return ids;
}

}  // namespace vux::vuro
