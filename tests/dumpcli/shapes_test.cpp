// Output shapes derived from record declarations, the dump's walk over a
// small command tree, and the table's invariants.
#include <gtest/gtest.h>

#include <optional>
#include <vector>

#include "base/gotime.h"
#include "cmd/commands_dump.h"

namespace vux::cmd {
namespace {

// The two fields tell apart the marks a shape can carry: "nullable" comes from std::optional,
// "(optional)" from kOmitEmpty, and b has both.
struct Leaf {
  std::string a;
  std::optional<int64_t> b;
};
VUX_JSON_RECORD(Leaf, json::Field("a", &Leaf::a), json::Field("b", &Leaf::b, json::kOmitEmpty));

// L4 up to L1 form a chain that is deeper than the shape goes. Starting at Sample, the records
// Sample, L1, L2, L3 and L4 are written out, and the Leaf inside L4 is cut to the plain word
// "object".
struct L4 {
  Leaf deep;
};
VUX_JSON_RECORD(L4, json::Field("deep", &L4::deep));
struct L3 {
  L4 x;
};
VUX_JSON_RECORD(L3, json::Field("x", &L3::x));
struct L2 {
  L3 x;
};
VUX_JSON_RECORD(L2, json::Field("x", &L2::x));
struct L1 {
  L2 x;
};
VUX_JSON_RECORD(L1, json::Field("x", &L1::x));

// Holds one field for each kind of type the derivation treats differently, some with kOmitEmpty
// and some without.
struct Sample {
  std::string name;
  std::string hint;
  std::vector<std::string> tags;
  std::vector<Leaf> items;
  std::map<std::string, double> scores;
  // An optional record is not expanded as a nested object like nest: it is written as one string,
  // "nullable map[a:string ...]", with its fields inside. optRef differs only by the added
  // "(optional)".
  std::optional<Leaf> ref;
  std::optional<Leaf> optRef;
  // A time gives an empty object, not "string"; the created_at check on the real table further
  // down relies on the same rule.
  base::Time when;
  json::Value extra;
  L1 nest;
};
VUX_JSON_RECORD(Sample, json::Field("name", &Sample::name), json::Field("hint", &Sample::hint, json::kOmitEmpty),
                json::Field("tags", &Sample::tags, json::kOmitEmpty), json::Field("items", &Sample::items),
                json::Field("scores", &Sample::scores), json::Field("ref", &Sample::ref),
                json::Field("optRef", &Sample::optRef, json::kOmitEmpty), json::Field("when", &Sample::when),
                json::Field("extra", &Sample::extra), json::Field("nest", &Sample::nest));

TEST(ShapeOf, DerivesFromTheDeclaration) {
  json::Value want = json::Parse(R"J({
    "extra": "any",
    "hint": "string (optional)",
    "items": [{"a": "string", "b": "nullable number (optional)"}],
    "name": "string",
    "nest": {"x": {"x": {"x": {"deep": "object"}}}},
    "optRef": "nullable map[a:string b:nullable number (optional)] (optional)",
    "ref": "nullable map[a:string b:nullable number (optional)]",
    "scores": {"<key>": "number"},
    "tags": ["string"],
    "when": {}
  })J");
  json::Value got = shapeOf<Sample>();
  // Compared in the printed form: keys in byte order, as the dump prints them.
  EXPECT_EQ(json::Pretty(got), json::Pretty(want));
}

// The paths "account" and "albums get" are real ones on purpose: the inventory looks up the output
// by path in the program's own table, so invented names would have no Output to check. Paths leave
// out the root's name.
TEST(Inventory, WalksVisibleTreeWithInheritedFlags) {
  cli::Command root("vux", "root");
  bool pretty = false;
  // Declared on the root only, yet expected in the flags of each listed command, which shows that
  // inherited flags are merged in.
  root.PersistentFlags().BoolVar(&pretty, "pretty", "", false, "p");
  auto group = std::make_unique<cli::Command>("albums", "Manage albums");
  auto leaf = std::make_unique<cli::Command>("get <id>", "Get one");
  leaf->Flags().Bool("json", "j", false, "x");
  // A hidden flag must vanish together with its shorthand: the expectations for "albums get" have
  // neither secret nor s.
  leaf->Flags().Bool("secret", "s", false, "x").hidden = true;
  // The empty action is enough to make the command runnable. "albums" has subcommands and no
  // action, so it alone of the commands built here is checked as a group.
  leaf->run = [](cli::Command&, const std::vector<std::string>&) {};
  group->AddCommand(std::move(leaf));
  auto hidden = std::make_unique<cli::Command>("ghost", "hidden");
  hidden->hidden = true;
  // This child is not hidden itself; it must disappear because the walk does not go below a hidden
  // parent.
  hidden->AddCommand(std::make_unique<cli::Command>("below", "below a hidden one"));
  root.AddCommand(std::move(group));
  root.AddCommand(std::move(hidden));
  root.AddCommand(newCommandsDumpCmd());
  auto account = std::make_unique<cli::Command>("account", "Show account");
  account->run = [](cli::Command&, const std::vector<std::string>&) {};
  account->AddCommand(std::make_unique<cli::Command>("sub", "child"));
  // Added last although it sorts before "albums", so a list in the order of registration would
  // fail the sorted check.
  root.AddCommand(std::move(account));

  std::vector<CommandInfo> list = buildInventory(root);
  std::vector<std::string> paths;
  for (const auto& c : list) paths.push_back(c.Path);
  EXPECT_TRUE(std::is_sorted(paths.begin(), paths.end()));
  for (const char* gone : {"ghost", "ghost below", "__commands", "help"}) {
    EXPECT_EQ(std::count(paths.begin(), paths.end(), gone), 0) << gone;
  }
  // The test never adds completion, so the inventory itself has to bring it into the tree before
  // walking it.
  EXPECT_NE(std::find(paths.begin(), paths.end(), "completion"), paths.end());
  EXPECT_NE(std::find(paths.begin(), paths.end(), "completion bash"), paths.end());

  for (const auto& c : list) {
    SCOPED_TRACE(c.Path);
    EXPECT_NE(std::find(c.Flags.begin(), c.Flags.end(), "help"), c.Flags.end());
    EXPECT_NE(std::find(c.Flags.begin(), c.Flags.end(), "pretty"), c.Flags.end());
    EXPECT_TRUE(std::is_sorted(c.Flags.begin(), c.Flags.end()));
    if (c.Path == "albums") {
      EXPECT_TRUE(c.IsGroup);
    }
    if (c.Path == "account") {
      EXPECT_FALSE(c.IsGroup);  // an action and subcommands
      ASSERT_TRUE(c.Output);
      EXPECT_EQ(c.Output->Note, "");
    }
    if (c.Path == "albums get") {
      EXPECT_FALSE(c.IsGroup);
      EXPECT_EQ(c.Flags, (std::vector<std::string>{"help", "json", "pretty"}));
      EXPECT_EQ(c.Shorthands, std::vector<std::string>{"j"});
      EXPECT_EQ(c.Use, "get <id>");
      ASSERT_TRUE(c.Output) << "the table's entry for this path";
      EXPECT_EQ(c.Output->Note, "");
    }
  }
  // No shorthands: the key is left out.
  std::string text = json::Pretty(CommandInventory{list});
  EXPECT_EQ(text.find("\"shorthands\": []"), std::string::npos);
}

TEST(OutputTable, KindsAndHandWrittenMarks) {
  const auto& t = outputShapes();
  // Lookups use at(), which throws on a path that is not in the table and so fails the test
  // instead of comparing with an empty entry.
  const OutputInfo& text = t.at("media generate text");
  EXPECT_EQ(text.Kind, "text");
  // Text output has no shape: the value is null and the key is left out of the printed entry, with
  // a note in its place.
  EXPECT_TRUE(text.Shape.is_null());
  EXPECT_FALSE(text.Note.empty());
  EXPECT_EQ(json::Pretty(text).find("shape"), std::string::npos);

  const OutputInfo& upload = t.at("media upload");
  ASSERT_TRUE(upload.Shape.is_array());
  // A list is described by an array with a single element that stands for every item, so the size
  // is 1 however many items the command prints.
  EXPECT_EQ(upload.Shape.size(), 1u);
  EXPECT_EQ(upload.Shape[0]["mediaId"], "string (optional)");
  EXPECT_FALSE(upload.HandWritten);

  EXPECT_EQ(t.at("whoami").Shape["user"].is_object(), true);
  EXPECT_EQ(t.at("account").Note, "");
  // These commands have no entry at all, which is why they are counted and not read with at().
  EXPECT_EQ(t.count("albums delete"), 0u);
  EXPECT_EQ(t.count("logout"), 0u);

  // The library listings: arrays of the item shape, derived, not hand-written.
  for (const char* path : {"albums list", "media list"}) {
    const OutputInfo& list = t.at(path);
    ASSERT_TRUE(list.Shape.is_array()) << path;
    EXPECT_EQ(list.Shape.size(), 1u);
    EXPECT_FALSE(list.HandWritten);
    EXPECT_FALSE(list.Note.empty());
  }
  // Commands that return one album must show exactly the element of the album listing; a change to
  // the album record then reaches all three entries or fails here.
  EXPECT_EQ(t.at("albums create").Shape, t.at("albums list").Shape[0]);
  EXPECT_EQ(t.at("albums get").Shape, t.at("albums list").Shape[0]);
  EXPECT_EQ(t.at("albums create").Note, "");
  EXPECT_EQ(t.at("albums get").Note, "");
  const json::Value& album = t.at("albums get").Shape;
  EXPECT_EQ(album["mediaCount"], "number");
  EXPECT_EQ(album["description"], "nullable string (optional)");
  EXPECT_EQ(album["sharePrice"], "nullable number (optional)");
  const json::Value& media = t.at("media list").Shape[0];
  EXPECT_EQ(media["id"], "string");
  EXPECT_EQ(media["file_size"], "number (optional)");
  EXPECT_EQ(media["created_at"], json::Value::object()) << "a date-time, left out when unset";

  const OutputInfo& status = t.at("albums public-link disable");
  EXPECT_TRUE(status.HandWritten);
  // The shape holds the word "null" as a string, like the other type names, and not a JSON null,
  // which would mean that there is no shape.
  EXPECT_EQ(status.Shape["publicUrl"], "null");
  // Printed without HTML escaping and with the optional keys left out.
  EXPECT_NE(json::Pretty(t.at("media upload")).find("--new-album <name>"), std::string::npos);
  // A false HandWritten is dropped from the printed entry, so the key appears only where it is
  // true.
  EXPECT_EQ(json::Pretty(t.at("media upload")).find("hand_written"), std::string::npos);
}

}  // namespace
}  // namespace vux::cmd
