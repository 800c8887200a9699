// The treatment catalog: caption styles, positions, brand defaults, brand
// fonts and reel moods, built into the executable and decoded once on first
// use (thread-safe). Read-only afterwards.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vux::vuro {

struct CaptionStyle {
  std::string ID;
  std::string Label;
  std::string Description;
  int64_t FontSize = 0;
  bool Bold = false;
  int64_t BorderStyle = 0;
  int64_t Outline = 0;
  int64_t Shadow = 0;
  int64_t MarginV = 0;
  std::string Primary;
  std::string Secondary;
  std::string OutlineColor;
  double OutlineAlpha = 0;
  std::string Back;
  double BackAlpha = 0;
  std::string Highlight;
  bool Karaoke = false;
  bool Kinetic = false;
  bool Uppercase = false;
  int64_t PhraseWords = 0;
  int64_t PopMs = 0;
  double PopScale = 0;
  bool operator==(const CaptionStyle&) const = default;
};

struct BrandDefaults {
  std::string Accent;
  std::string LogoPos;
  double LogoScale = 0;
};

struct CatalogFontFile {
  int64_t Weight = 0;
  std::string Style;
  std::string File;
};

struct CatalogFont {
  std::string ID;
  std::string Family;
  std::vector<CatalogFontFile> Files;
};

struct MoodTransition {
  std::string Type;
  double Dur = 0;
};

struct Mood {
  std::string ID;
  std::string Label;
  std::string Description;
  std::map<std::string, double> SceneSeconds;  // story role -> seconds
  std::map<std::string, std::string> Motion;   // story role -> camera motion
  MoodTransition Transition;
  std::string CaptionStyle;
  int64_t CaptionSize = 0;
  bool TitleCard = false;
  std::string MusicStyle;
  double FadeOut = 0;
};

struct Catalog {
  int64_t SchemaVersion = 0;
  std::string ID;
  int64_t ScriptHeight = 0;
  std::vector<std::string> Positions;
  std::vector<std::string> CaptionPositions;
  std::vector<CaptionStyle> CaptionStyles;
  BrandDefaults Brand;  // "brandDefaults"
  std::vector<CatalogFont> Fonts;
  std::vector<Mood> Moods;
};

// The built-in catalog, decoded on the first call; every later call returns
// the same catalog or throws the same vux::Error ("treatment catalog: ...").
const Catalog& TreatmentCatalog();
// The catalog, or a fatal internal error (abort with the load error).
const Catalog& mustCatalog();
// Decodes and checks one catalog document (unknown keys ignored); throws
// vux::Error "treatment catalog: ..." on failure.
Catalog decodeCatalog(std::string_view json);

// A copy of the style with exactly this id, or nullopt.
std::optional<CaptionStyle> CaptionStyleByID(std::string_view id);
// The style ids in catalog order.
std::vector<std::string> CaptionStyleIDs();
bool IsCaptionStyle(std::string_view id);
bool isCaptionPosition(std::string_view position);
// The shared mood with this id (read-only), or nullptr.
const Mood* MoodByID(std::string_view id);
std::vector<std::string> MoodIDs();

}  // namespace vux::vuro
