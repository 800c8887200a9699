/*
 * Checks the built-in treatment catalog: the values decoded from its document, lookups by id, one
 * shared instance across threads, and the refusal of documents with an unexpected shape.
 * TreatmentCatalog() returns a reference, and the tests compare addresses to show that it is the
 * same object each time. The expected values repeat the document's, so a change there has to be
 * made here too.
 */
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "vuro/catalog.h"

namespace vux::vuro {
namespace {

TEST(Catalog, BuiltInDocument) {
  const Catalog& c = TreatmentCatalog();
  EXPECT_EQ(c.SchemaVersion, 1);
  EXPECT_EQ(c.ID, "v1");
  EXPECT_EQ(c.ScriptHeight, 288);
  EXPECT_EQ(c.Positions.size(), 7u);
  EXPECT_EQ(c.Brand.Accent, "#ffee00");
  EXPECT_EQ(c.Brand.LogoPos, "top-right");
  EXPECT_EQ(c.Brand.LogoScale, 0.14);
  ASSERT_EQ(c.Fonts.size(), 2u);
  EXPECT_EQ(c.Fonts[0].Files.size(), 4u);
  EXPECT_EQ(c.Fonts[1].Files[0].File, "InstrumentSerif-Italic.ttf");
  EXPECT_EQ(&TreatmentCatalog(), &c);  // decoded once
}

// Ids match by exact case, so "Pop" misses. A missing style is an empty optional, a missing mood a
// null pointer.
TEST(Catalog, Lookups) {
  auto pop = CaptionStyleByID("pop");
  ASSERT_TRUE(pop.has_value());
  EXPECT_EQ(pop->Label, "Kinetic");
  EXPECT_EQ(pop->PhraseWords, 4);
  EXPECT_EQ(pop->PopMs, 120);
  EXPECT_EQ(pop->PopScale, 0.6);
  EXPECT_TRUE(pop->Uppercase);
  EXPECT_FALSE(CaptionStyleByID("Pop").has_value());
  EXPECT_EQ(CaptionStyleByID("minimal")->OutlineAlpha, 0.608);
  // "none" is a real style with font size 0, not a failed lookup.
  auto none = CaptionStyleByID("none");
  ASSERT_TRUE(none.has_value());
  EXPECT_EQ(none->FontSize, 0);
  EXPECT_EQ(none->Highlight, "none");

  EXPECT_EQ(CaptionStyleIDs(), (std::vector<std::string>{"clean", "bold", "minimal", "karaoke", "pop", "none"}));
  EXPECT_TRUE(IsCaptionStyle("karaoke"));
  EXPECT_TRUE(isCaptionPosition("center"));
  EXPECT_FALSE(isCaptionPosition("top-left"));

  EXPECT_EQ(MoodIDs(), (std::vector<std::string>{"dramatic", "exciting", "calm"}));
  const Mood* calm = MoodByID("calm");
  ASSERT_NE(calm, nullptr);
  EXPECT_EQ(calm->Transition.Type, "xfade");
  EXPECT_EQ(calm->Transition.Dur, 0.6);
  EXPECT_EQ(calm->CaptionStyle, "clean");
  EXPECT_EQ(calm->CaptionSize, 40);
  EXPECT_EQ(calm->SceneSeconds.at("reveal"), 3.5);
  EXPECT_EQ(MoodByID("dramatic")->Motion.at("reveal"), "zoomout");
  EXPECT_EQ(MoodByID("sleepy"), nullptr);
}

TEST(Catalog, ConcurrentFirstUse) {
  std::vector<std::thread> threads;
  // Sized up front, so each thread writes its own slot without a lock; the slots are read only
  // after the joins.
  std::vector<const Catalog*> seen(8);
  for (int i = 0; i < 8; i++) threads.emplace_back([&, i] { seen[i] = &TreatmentCatalog(); });
  for (auto& t : threads) t.join();
  for (auto* p : seen) EXPECT_EQ(p, seen[0]);
}

TEST(Catalog, RefusesUnexpectedShapes) {
  // Returns the exception's text, or an empty string when the document is accepted.
  auto err = [](std::string_view doc) {
    try {
      decodeCatalog(doc);
    } catch (const std::exception& e) {
      return std::string(e.what());
    }
    return std::string();
  };
  // Each of the three refused documents breaks one condition: the version, the id, then the
  // styles.
  EXPECT_EQ(err(R"({"schemaVersion":2,"id":"v1","captionStyles":[{"id":"a"}]})"),
            "treatment catalog: unexpected shape (schemaVersion 2, id \"v1\", 1 caption styles)");
  EXPECT_EQ(err(R"({"schemaVersion":1,"id":"","captionStyles":[{"id":"a"}]})"),
            "treatment catalog: unexpected shape (schemaVersion 1, id \"\", 1 caption styles)");
  EXPECT_EQ(err(R"({"schemaVersion":1,"id":"v1","extra":true})"),
            "treatment catalog: unexpected shape (schemaVersion 1, id \"v1\", 0 caption styles)");
  // Unknown keys are accepted, so the document above is refused for its 0 styles, not for "extra".
  EXPECT_EQ(err(R"({"schemaVersion":1,"id":"v1","captionStyles":[{"id":"a"}],"unknown":[1]})"), "");
  // For malformed JSON only the prefix is fixed; the rest of the message is left open.
  EXPECT_EQ(err("{").rfind("treatment catalog: ", 0), 0u);
}

}  // namespace
}  // namespace vux::vuro
