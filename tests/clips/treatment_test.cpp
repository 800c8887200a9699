// The treatment: its checks and normalisation, the keywords JSON form, and
// the clip-document options it gives one clip.
#include <gtest/gtest.h>

#include "base/json.h"
#include "highlight/clips/clips.h"
#include "support/errors.h"

namespace vux::highlight {
namespace {

using testsupport::ErrorOf;

// Exercises the treatment code as plain data, without rendering or asking a model. Validate checks
// a treatment and rewrites its colors and font in place, the JSON functions read and print
// keywords as a word or a list, and DocOpts combines a treatment, a clip's spec and its input into
// document options. The DocOpts tests do not call Validate first, so DocOpts has to bring colors
// and words into their standard form itself. Most tests walk a table of cases. The spec built here
// is a 10 s clip in which just the keywords vary.
vuro::ClipSpec specWithKeywords(std::vector<std::string> keywords) {
  vuro::ClipSpec s;
  s.StartS = 10;
  s.EndS = 20;
  s.Title = "A title";
  s.Keywords = std::move(keywords);
  return s;
}

TEST(Treatment, NormalizeColor) {
  struct Case {
    std::string in, want, err;
  };
  // Spaces are trimmed, letters lowered and a leading 0x or # dropped, even both as in
  // "0x#ff8800". What remains must be a known name or six hex digits, so "#fff" is too short and
  // "ff88zz" has wrong digits. The message quotes the input as it was given, spaces included.
  const std::vector<Case> cases = {
      {"  White ", "white", ""},
      {"FF8800", "#ff8800", ""},
      {"0xFF8800", "#ff8800", ""},
      {"#FF8800", "#ff8800", ""},
      {"0x#ff8800", "#ff8800", ""},
      {"#fff", "", "bad color \"#fff\" (want a name like white or hex like #rrggbb)"},
      {"ff88zz", "", "bad color \"ff88zz\" (want a name like white or hex like #rrggbb)"},
      {" Teal ", "", "bad color \" Teal \" (want a name like white or hex like #rrggbb)"},
      {"", "", "bad color \"\" (want a name like white or hex like #rrggbb)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    if (c.err.empty()) {
      EXPECT_EQ(NormalizeColor(c.in), c.want);
    } else {
      EXPECT_EQ(ErrorOf([&] { NormalizeColor(c.in); }), c.err);
    }
  }
  // This variant does not throw: what it cannot convert comes back untouched, so "Teal" keeps its
  // capital.
  EXPECT_EQ(canonicalColorOrRaw(""), "");
  EXPECT_EQ(canonicalColorOrRaw("0XABCDEF"), "#abcdef");
  EXPECT_EQ(canonicalColorOrRaw("Teal"), "Teal");
}

TEST(Treatment, ValidateFirstComplaintAndNormalises) {
  struct Case {
    std::string name;
    std::function<void(Treatment&)> set;
    std::string err;
  };
  // Makes n different words, w0, w1 and so on, so that the cases with 16 and 17 keywords differ in
  // nothing but the count, which sits right at the limit.
  auto list = [](int n) {
    std::vector<std::string> words;
    for (int i = 0; i < n; i++) words.push_back("w" + std::to_string(i));
    return Keywords{"list", words};
  };
  const std::vector<Case> cases = {
      {"framing any case", [](Treatment& t) { t.Framing = "FACE"; }, ""},
      {"framing", [](Treatment& t) { t.Framing = "left"; }, "framing must be center, face, auto, or split"},
      {"cards", [](Treatment& t) { t.Cards = "some"; }, "cards must be auto or none"},
      {"recentre", [](Treatment& t) { t.Recentre = "jump"; }, "recentre must be pan or cut"},
      {"caption style exact", [](Treatment& t) { t.Captions = CaptionTreatment{.Style = "Bold"}; },
       "unknown caption style \"Bold\""},
      {"caption accent", [](Treatment& t) { t.Captions = CaptionTreatment{.Accent = "#fff"}; },
       "captions accent: bad color \"#fff\" (want a name like white or hex like #rrggbb)"},
      {"caption pos exact", [](Treatment& t) { t.Captions = CaptionTreatment{.Pos = "Top"}; },
       "captions pos must be bottom, center, or top"},
      {"16 keywords", [&](Treatment& t) { t.Captions = CaptionTreatment{.Keywords = list(16)}; }, ""},
      {"17 keywords", [&](Treatment& t) { t.Captions = CaptionTreatment{.Keywords = list(17)}; },
       "at most 16 keywords"},
      {"brand accent", [](Treatment& t) { t.Brand = BrandTreatment{.Accent = "teal"}; },
       "brand accent: bad color \"teal\" (want a name like white or hex like #rrggbb)"},
      {"brand font", [](Treatment& t) { t.Brand = BrandTreatment{.Font = "{}\\"}; }, "brand font: "},
      {"blank speaker name",
       [](Treatment& t) { t.Brand = BrandTreatment{.Speakers = {{"Speaker 1", "Ann"}, {"Speaker 2", "  "}}}; },
       "every speaker needs a label and a name"},
      {"chips", [](Treatment& t) { t.Brand = BrandTreatment{.SpeakerChips = "Sometimes"}; },
       "speakerChips must be intro, turns, always, or off"},
      {"chips any case", [](Treatment& t) { t.Brand = BrandTreatment{.SpeakerChips = "Turns"}; }, ""},
      {"music style any case", [](Treatment& t) { t.Music = MusicTreatment{.Style = "Promo"}; }, ""},
      {"music style", [](Treatment& t) { t.Music = MusicTreatment{.Style = "disco"}; },
       "unknown music style \"disco\""},
      {"order: framing before cards",
       [](Treatment& t) {
         // Two bad values at once: the one complaint must be about the framing, because checking
         // stops at the first.
         t.Framing = "x";
         t.Cards = "x";
       },
       "framing must be center, face, auto, or split"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Treatment t;
    c.set(t);
    // ErrorOf returns an empty string when nothing was thrown, which is how the valid cases are
    // recognised.
    const std::string got = ErrorOf([&] { Validate(&t); });
    if (c.err.empty()) {
      EXPECT_EQ(got, "");
    } else {
      // The expected text is compared with the start of the message alone, so a message may go on
      // after it.
      EXPECT_EQ(got.substr(0, c.err.size()), c.err);
    }
  }
  // No treatment is valid; an exception here would fail the test.
  Validate(nullptr);

  Treatment t;
  t.Captions = CaptionTreatment{.Accent = "0xFF8800"};
  t.Brand = BrandTreatment{.Accent = " RED ", .Font = "  Instrument   Serif "};
  Validate(&t);
  // Validate writes the standard forms back into the treatment it was given. Code that runs after
  // it sees "#ff8800" and not "0xFF8800".
  EXPECT_EQ(t.Captions->Accent, "#ff8800");
  EXPECT_EQ(t.Brand->Accent, "red");
  // The expectation is computed with the same function and not written out, so the test holds
  // Validate to whatever that function returns.
  EXPECT_EQ(t.Brand->Font, SanitizeFontFamily("  Instrument   Serif "));

  // What passed before the failure stays normalised.
  Treatment partial;
  // The accent is handled before the position. "middle" is refused, but by then "FFFFFF" has
  // already become "#ffffff", so a caller cannot count on an unchanged treatment after an error.
  partial.Captions = CaptionTreatment{.Accent = "FFFFFF", .Pos = "middle"};
  EXPECT_NE(ErrorOf([&] { Validate(&partial); }), "");
  EXPECT_EQ(partial.Captions->Accent, "#ffffff");
}

TEST(Treatment, ZeroAndQuestions) {
  EXPECT_TRUE(IsZero(nullptr));
  Treatment t;
  // A catalog version alone, or a media reference without content, does not make a treatment count
  // as set. The media id added below does.
  t.Catalog = "v1";
  t.Intro = MediaRef{};
  EXPECT_TRUE(IsZero(&t));
  t.Intro = MediaRef{.MediaID = "m1"};
  EXPECT_FALSE(IsZero(&t));

  // The defaults without a treatment: no face framing, no cards, and smooth recentring, the one
  // that is on unless "cut" is chosen.
  EXPECT_FALSE(WantsFaces(nullptr));
  EXPECT_TRUE(SmoothRecentre(nullptr));
  EXPECT_FALSE(WantsCards(nullptr));
  Treatment q;
  for (const char* f : {"Face", "AUTO", "split"}) {
    q.Framing = f;
    EXPECT_TRUE(WantsFaces(&q)) << f;
  }
  q.Framing = "center";
  EXPECT_FALSE(WantsFaces(&q));
  q.Recentre = "CUT";
  EXPECT_FALSE(SmoothRecentre(&q));
  q.Cards = "Auto";
  EXPECT_TRUE(WantsCards(&q));

  // Two entries share a label, and the first one wins. Labels are compared exactly, so "speaker 1"
  // finds nothing and gives an empty name.
  q.Brand = BrandTreatment{.Speakers = {{"Speaker 1", "Ann"}, {"Speaker 1", "Bob"}}};
  EXPECT_EQ(SpeakerDisplayName(&q, "Speaker 1"), "Ann");
  EXPECT_EQ(SpeakerDisplayName(&q, "speaker 1"), "");
  EXPECT_EQ(SpeakerDisplayName(nullptr, "Speaker 1"), "");
}

TEST(Treatment, KeywordsJSON) {
  struct Case {
    std::string in;
    std::string mode;
    // An absent list and an empty one are different things: "auto" and "none" leave it absent,
    // while [] is a real list without entries.
    std::optional<std::vector<std::string>> list;
  };
  // An empty string and null both read as auto, and words are trimmed and lowered first. Entries
  // of a list keep their spelling, as "Foo" does.
  const std::vector<Case> reads = {
      {"\" AUTO \"", "auto", std::nullopt},
      {"\"\"", "auto", std::nullopt},
      {"null", "auto", std::nullopt},
      {"\"None\"", "none", std::nullopt},
      {"[\"Foo\",\"bar baz\"]", "list", std::vector<std::string>{"Foo", "bar baz"}},
      {"[]", "list", std::vector<std::string>{}},
  };
  for (const Case& c : reads) {
    SCOPED_TRACE(c.in);
    const CaptionTreatment ct = json::Unmarshal<CaptionTreatment>("{\"keywords\":" + c.in + "}");
    EXPECT_EQ(ct.Keywords.Mode, c.mode);
    EXPECT_EQ(ct.Keywords.List, c.list);
  }
  // A number, an unknown word, a list holding something other than strings and an object all end
  // in the same message.
  for (const std::string bad : {"5", "\"some\"", "[1]", "{}"}) {
    SCOPED_TRACE(bad);
    EXPECT_EQ(ErrorOf([&] { json::Unmarshal<CaptionTreatment>("{\"keywords\":" + bad + "}"); }),
              "keywords must be \"auto\", \"none\" or a list");
  }
  // In list mode an absent list prints as null, which the table above shows is read as auto. An
  // empty mode prints as "auto".
  EXPECT_EQ(json::Marshal(CaptionTreatment{.Keywords = {"list", std::nullopt}}), "{\"keywords\":null}");
  EXPECT_EQ(json::Marshal(CaptionTreatment{.Keywords = {"", std::nullopt}}), "{\"keywords\":\"auto\"}");
  EXPECT_EQ(json::Marshal(CaptionTreatment{.Keywords = {"none", std::nullopt}}), "{\"keywords\":\"none\"}");

  // A full treatment prints, reads back and prints the same.
  Treatment t;
  t.Catalog = "v1";
  t.Framing = "auto";
  // In order: style, keywords, accent, position and uppercase.
  t.Captions = CaptionTreatment{"pop", {"list", std::vector<std::string>{"one", "two"}}, "#ff8800", "top", false};
  t.Brand = BrandTreatment{.Name = "Show", .Logo = MediaRef{.Path = "/l.png"}, .Speakers = {{"Speaker 1", "Ann"}},
                           .SpeakerChips = "turns"};
  t.Intro = MediaRef{.MediaID = "m1", .Name = "intro.mp4"};
  t.Music = MusicTreatment{.Path = "/m.mp3", .Style = "promo", .Level = -20.5};
  const std::string once = json::Marshal(t);
  // Comparing the printed text covers the fields that are printed without needing an equality
  // operator for the treatment.
  EXPECT_EQ(json::Marshal(json::Unmarshal<Treatment>(once)), once);
  // An explicit false must be printed. Leaving it out would read back as unset, and then the style
  // decides about capitals, as the pop case of the captions test shows.
  EXPECT_NE(once.find("\"uppercase\":false"), std::string::npos);
  EXPECT_EQ(once.find("outro"), std::string::npos);
}

TEST(Treatment, DocOptsWithoutTreatment) {
  DocInput in;
  in.Style = "clean";
  in.WithTitle = true;
  in.Frames = {vuro::CutFrame{10, 20, "fill"}};
  in.Cards = {vuro::CardOp{.Type = "quote"}};
  in.Labels = {"Speaker 1"};
  // Title, frames and cards come from the input and pass through. Captions, brand and speakers
  // need a treatment: here the spec's keyword "word" does not lead to captions, and the label
  // "Speaker 1" has no name to show.
  const vuro::ClipDocOpts o = DocOpts(nullptr, specWithKeywords({"word"}), in);
  EXPECT_TRUE(o.WithTitle);
  EXPECT_EQ(o.Frames.size(), 1u);
  EXPECT_EQ(o.Cards.size(), 1u);
  EXPECT_FALSE(o.Captions);
  EXPECT_FALSE(o.Brand);
  EXPECT_TRUE(o.Speakers.empty());
  EXPECT_EQ(o.Intro, "");
  EXPECT_FALSE(o.Music);
}

TEST(Treatment, DocOptsCaptions) {
  const std::string text = "we ship the product demo today and the launch is big";
  struct Case {
    std::string name;
    std::optional<CaptionTreatment> captions;
    std::string inputStyle;
    std::vector<std::string> specKeywords;
    // Whether a captions operation is expected; the columns after it are compared only if so.
    bool want;
    std::string style, pos, caseWord;
    std::vector<std::string> keywords;
  };
  // "none" in either the treatment or the input switches the operation off. Otherwise the
  // treatment's style wins over the input's, and an unset uppercase follows the style, so pop
  // gives "upper" and clean gives "keep". Without a caption treatment it takes a spec keyword to
  // get the operation. Keywords missing from the clip's text are dropped: "Launch" stays because
  // the text has "launch", in the spelling it was given, and "nowhere" goes.
  const std::vector<Case> cases = {
      {"spec keywords, no caption treatment", std::nullopt, "clean", {"product demo", "absent word"}, true, "clean",
       "bottom", "keep", {"product demo"}},
      {"no spec keywords, no caption treatment", std::nullopt, "clean", {}, false, "", "", "", {}},
      {"treatment style none", CaptionTreatment{.Style = "none"}, "clean", {"launch"}, false, "", "", "", {}},
      {"input style none", CaptionTreatment{.Style = "bold"}, "none", {"launch"}, false, "", "", "", {}},
      {"pop kept lower", CaptionTreatment{.Style = "pop", .Uppercase = false}, "clean", {}, true, "pop", "bottom",
       "keep", {}},
      {"pop upper by catalog", CaptionTreatment{.Style = "pop"}, "clean", {}, true, "pop", "bottom", "upper", {}},
      {"clean forced upper", CaptionTreatment{.Pos = "top", .Uppercase = true}, "clean", {}, true, "clean", "top",
       "upper", {}},
      {"list filtered against the text",
       CaptionTreatment{.Keywords = {"list", std::vector<std::string>{"Launch", "nowhere"}}}, "bold", {"demo"}, true,
       "bold", "bottom", "keep", {"Launch"}},
      {"keywords none", CaptionTreatment{.Keywords = {"none", std::nullopt}}, "bold", {"demo"}, true, "bold",
       "bottom", "keep", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Treatment t;
    // Gives the treatment some content even in the cases that have no caption treatment.
    t.Framing = "face";
    t.Captions = c.captions;
    DocInput in;
    in.Style = c.inputStyle;
    in.ClipText = text;
    const vuro::ClipDocOpts o = DocOpts(&t, specWithKeywords(c.specKeywords), in);
    ASSERT_EQ(o.Captions.has_value(), c.want);
    // Nothing more to compare, and reading through the empty optional below would be undefined.
    if (!c.want) continue;
    EXPECT_EQ(o.Captions->Style, c.style);
    EXPECT_EQ(o.Captions->Pos, c.pos);
    EXPECT_EQ(o.Captions->Case, c.caseWord);
    EXPECT_EQ(o.Captions->Keywords, c.keywords);
    EXPECT_EQ(o.Captions->Color, "");
    EXPECT_EQ(o.Captions->Font, "");
  }

  // Without clip text the keywords are not checked against it.
  Treatment t;
  t.Captions = CaptionTreatment{.Accent = "ORANGE"};
  DocInput in;
  in.Style = "clean";
  const vuro::ClipDocOpts o = DocOpts(&t, specWithKeywords({"anything"}), in);
  ASSERT_TRUE(o.Captions);
  // With text to search, "anything" would have been dropped, as "absent word" is above.
  EXPECT_EQ(o.Captions->Keywords, std::vector<std::string>{"anything"});
  EXPECT_EQ(o.Captions->Accent, "orange");
}

TEST(Treatment, DocOptsBrandSpeakersMediaMusic) {
  Treatment t;
  t.Brand = BrandTreatment{.Accent = "0x00FF00",
                           .Logo = MediaRef{.Path = "/brand/logo.png"},
                           .Speakers = {{"Speaker 1", "Ann"}, {"Speaker 2", "Bob"}},
                           .SpeakerChips = "intro"};
  t.Intro = MediaRef{.Path = "/in.mp4"};
  // A reference with an id but no path gives no outro, because the document names files by path.
  t.Outro = MediaRef{.MediaID = "only-id"};
  // Level is left unset and Duck is given. The two flags checked below keep "not set" apart from a
  // number that was really chosen.
  t.Music = MusicTreatment{.Path = "/bed.mp3", .Style = "Promo", .Duck = -9};
  DocInput in;
  in.Style = "clean";
  // The labels narrow the speakers to those of this clip: two are named in the brand, but only Bob
  // is expected.
  in.Labels = {"Speaker 2"};
  in.Sides = SideMap{{"Speaker 2", "right"}};
  vuro::ClipDocOpts o = DocOpts(&t, specWithKeywords({}), in);
  ASSERT_TRUE(o.Brand);
  EXPECT_EQ(o.Brand->Accent, "#00ff00");
  EXPECT_EQ(o.Brand->Logo, "/brand/logo.png");
  EXPECT_EQ(o.Brand->LogoPos, "");
  ASSERT_EQ(o.Speakers.size(), 1u);
  EXPECT_EQ(o.Speakers[0].Name, "Bob");
  EXPECT_EQ(o.Speakers[0].Side, "right");
  // "intro" comes out as an empty chip setting, whereas "Turns" further down is written out in
  // lower case.
  EXPECT_EQ(o.Speakers[0].Chip, "");
  EXPECT_EQ(o.Intro, "/in.mp4");
  EXPECT_EQ(o.Outro, "");
  ASSERT_TRUE(o.Music);
  EXPECT_EQ(o.Music->Style, "promo");
  EXPECT_FALSE(o.Music->LevelSet);
  EXPECT_TRUE(o.Music->DuckSet);
  EXPECT_EQ(o.Music->Duck, -9);

  // No labels means no narrowing, so both speakers appear. The first has no entry in the side map,
  // which leaves its side empty.
  in.Labels.clear();
  t.Brand->SpeakerChips = "Turns";
  o = DocOpts(&t, specWithKeywords({}), in);
  ASSERT_EQ(o.Speakers.size(), 2u);
  EXPECT_EQ(o.Speakers[0].Chip, "turns");
  EXPECT_EQ(o.Speakers[0].Side, "");

  // A brand with only speakers makes no brand operation.
  t.Brand = BrandTreatment{.Speakers = {{"Speaker 1", "Ann"}}};
  o = DocOpts(&t, specWithKeywords({}), in);
  EXPECT_FALSE(o.Brand);
  EXPECT_EQ(o.Speakers.size(), 1u);
}

}  // namespace
}  // namespace vux::highlight
