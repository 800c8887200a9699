// The clip editor's JSON form of edit documents: what DocToJSON writes, what
// DocFromJSON refuses or fills in, and that the printed text read back by the
// parser is the document DocFromJSON returns.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "base/json.h"
#include "docs/helpers.h"
#include "vuro/docs/doc_json.h"
#include "vuro/script.h"

namespace vux::vuro {
namespace {

using testing::fromJSON;
using testing::fromJSONError;

// Every statement of the cut style (cut and delete never mix).
constexpr std::string_view kCutScript = R"(source "main.mp4"
prepend "intro.mp4"
append "outro.mp4"
cut 00:01.5 00:04 frame=fill focus=0.3,0.4 focus_end=0.6,0.4  # the hook
cut 00:05 00:09 frame=split focus=0.2,0.5 focus2=0.8,0.5
cut 00:10 00:12
transition xfade 0.5
text "Hello ’world’" atsrc 00:01 for 2.5 pos=top size=56 color=white  # title
caption "Said <this> & that" atsrc 00:02 for 1.5
chapter "Part one" at 00:00
card list "Top three" atsrc 00:03 for 4 sub="why" items="a|b|c" accent=#ff0000 pos=top
card quote "We did it" at 00:06 for 3 speaker="Ana"
overlay "logo.png" fromsrc 00:02 for 3 pos=bottom-left scale=0.25 opacity=0.8
overlay "wm.png"
insert "broll.mp4" at 00:02 for 2 from=00:01.25 mode=pip pos=top-left scale=0.3 shape=rect
insert "cut.mp4" atsrc 00:05 for 1
captions style=bold keywords="big deal,wow" accent=yellow size=60 font="Inter" case=upper color=white
speaker "S1" name="Ana" side=left color=red chip=turns
brand name="Acme" logo="logo.png" accent=#00ff00 font="Inter"
grade exposure=0.5 contrast=1.1
grade hsl reds hue=10 sat=-20
music "bed.mp3" start=5 style=promo level=-18 duck=6 fade=2
normalize target=-14
fade in 0.3
fade out 0.5
)";

// The photo statements and a delete document's shape.
constexpr std::string_view kPhotoScript = R"(presentation "gallery" background="black" video="bg.mp4" tilt=-3.5 animation="fade"
scene "opening" frames=90 fps=30 layout=contact photos="[{\"path\":\"a.jpg\"},{\"path\":\"b.jpg\",\"focus\":{\"x\":0.25,\"y\":0.75},\"frame\":\"fill\"},{\"path\":\"c.jpg\"},{\"path\":\"d.jpg\",\"motion\":\"zoom\"}]"  # contact sheet
join after="opening" effect=hero-expand frames=12 impact=6 fps=30 source=1 direction=up
scene "bb" frames=61 fps=30 layout=billboard photos="[{\"path\":\"wall.jpg\"}]" subject="{\"path\":\"fg.mp4\",\"frames\":61,\"fps\":30}"
clip "talk.mp4" 12.5 14.5 id="c1" frames=60 fps=30 layout=billboard frame=fill focus=0.4,0.5 audio=mute props="[{\"id\":\"star\",\"path\":\"star.png\",\"action\":\"hold\",\"startFrame\":0,\"frames\":60,\"x\":0.1,\"y\":0.9,\"size\":0.05,\"layer\":\"front\",\"columns\":1,\"rows\":1,\"count\":1}]"
transition cut
normalize
)";

// A delete document with a still.
constexpr std::string_view kDeleteScript = R"(source "main.mp4"
delete 00:01 00:02.5  # um
still "p.jpg" for 2.5 focus=0.1,0.2 motion=zoom frame=fit  # a still
)";

// Indented output puts each value on a line of its own, so when the long golden text below stops
// matching, gtest's line diff points at the key that moved or changed. The shorter goldens compare
// the compact form from Marshal instead.
std::string prettyJSON(const Doc& d) { return json::Pretty(DocToJSON(d)); }

// Pins the exact text, so key order counts as much as the values. The order is not the same for
// every op: a cut carries its comment last, while a text op carries it straight after "op".
// Reordering the fields of the JSON records breaks this test even when the data stays the same.
TEST(docToJSON, CutDocumentGolden) {
  // Times leave the clock form here and become plain seconds: 00:01.5 is written as 1.5 and
  // from=00:01.25 as 1.25. Lists are split as well, items="a|b|c" at the bars and keywords="big
  // deal,wow" at the comma, so "big deal" stays one keyword.
  Doc d = ParseText(kCutScript, "clip-01.vuro");
  // Several values below never appear in the script and come from parser defaults. The bare
  // overlay "wm.png" is written with anchor from, at 0, pos top-right, scale 0.2 and opacity 1,
  // but without "for". The hsl grade gets its own op name and writes lum 0 though only hue and sat
  // were given. Pretty leaves <, > and & as they are and ends the text with a line break, which is
  // why the closing delimiter stands on its own line.
  EXPECT_EQ(prettyJSON(d), R"GOLDEN({
  "name": "clip-01.vuro",
  "ops": [
    {
      "op": "source",
      "path": "main.mp4"
    },
    {
      "op": "prepend",
      "path": "intro.mp4"
    },
    {
      "op": "append",
      "path": "outro.mp4"
    },
    {
      "op": "cut",
      "start": 1.5,
      "end": 4,
      "frame": "fill",
      "focus": [
        0.3,
        0.4
      ],
      "focus_end": [
        0.6,
        0.4
      ],
      "comment": "the hook"
    },
    {
      "op": "cut",
      "start": 5,
      "end": 9,
      "frame": "split",
      "focus": [
        0.2,
        0.5
      ],
      "focus2": [
        0.8,
        0.5
      ]
    },
    {
      "op": "cut",
      "start": 10,
      "end": 12
    },
    {
      "op": "transition",
      "type": "xfade",
      "dur": 0.5
    },
    {
      "op": "text",
      "comment": "title",
      "text": "Hello ’world’",
      "anchor": "atsrc",
      "at": 1,
      "for": 2.5,
      "pos": "top",
      "size": 56,
      "color": "white"
    },
    {
      "op": "caption",
      "text": "Said <this> & that",
      "anchor": "atsrc",
      "at": 2,
      "for": 1.5
    },
    {
      "op": "chapter",
      "text": "Part one",
      "anchor": "at",
      "at": 0
    },
    {
      "op": "card",
      "text": "Top three",
      "anchor": "atsrc",
      "at": 3,
      "for": 4,
      "pos": "top",
      "accent": "#ff0000",
      "kind": "list",
      "sub": "why",
      "items": [
        "a",
        "b",
        "c"
      ]
    },
    {
      "op": "card",
      "text": "We did it",
      "anchor": "at",
      "at": 6,
      "for": 3,
      "pos": "center",
      "kind": "quote",
      "speaker": "Ana"
    },
    {
      "op": "overlay",
      "path": "logo.png",
      "anchor": "fromsrc",
      "at": 2,
      "for": 3,
      "pos": "bottom-left",
      "scale": 0.25,
      "opacity": 0.8
    },
    {
      "op": "overlay",
      "path": "wm.png",
      "anchor": "from",
      "at": 0,
      "pos": "top-right",
      "scale": 0.2,
      "opacity": 1
    },
    {
      "op": "insert",
      "path": "broll.mp4",
      "anchor": "at",
      "at": 2,
      "for": 2,
      "pos": "top-left",
      "scale": 0.3,
      "from": 1.25,
      "mode": "pip",
      "shape": "rect"
    },
    {
      "op": "insert",
      "path": "cut.mp4",
      "anchor": "atsrc",
      "at": 5,
      "for": 1,
      "mode": "cutaway"
    },
    {
      "op": "captions",
      "pos": "bottom",
      "size": 60,
      "color": "white",
      "style": "bold",
      "keywords": [
        "big deal",
        "wow"
      ],
      "accent": "yellow",
      "font": "Inter",
      "case": "upper"
    },
    {
      "op": "speaker",
      "color": "red",
      "name": "Ana",
      "label": "S1",
      "side": "left",
      "chip": "turns"
    },
    {
      "op": "brand",
      "accent": "#00ff00",
      "font": "Inter",
      "name": "Acme",
      "logo": "logo.png",
      "logo_pos": "top-right",
      "logo_scale": 0.14
    },
    {
      "op": "grade",
      "params": [
        {
          "Key": "exposure",
          "Val": 0.5
        },
        {
          "Key": "contrast",
          "Val": 1.1
        }
      ]
    },
    {
      "op": "grade_hsl",
      "band": "reds",
      "hue": 10,
      "sat": -20,
      "lum": 0
    },
    {
      "op": "music",
      "path": "bed.mp3",
      "start": 5,
      "style": "promo",
      "level": -18,
      "duck": 6,
      "fade": 2
    },
    {
      "op": "normalize",
      "target": -14
    },
    {
      "op": "fade_in",
      "dur": 0.3
    },
    {
      "op": "fade_out",
      "dur": 0.5
    }
  ]
}
)GOLDEN");
}

// Covers the ops whose settings travel as a nested object. Presentation, composition and join
// objects are written ahead of the "op" key, and the clip's own settings also precede it, so a
// reader must not expect "op" to come first. Some script words change on the way: source=1 on a
// join becomes sourcePhoto, and audio=mute on a clip becomes "muted":true.
TEST(docToJSON, PhotoDocumentGolden) {
  // No name is passed, and the golden shows "vuro" taking its place. The last two ops show values
  // being left out: a hard cut transition has no dur, and a bare normalize has no target, even
  // though the parsed record holds a default one.
  Doc d = ParseText(kPhotoScript);
  // Compact and HTML-escaped, as a reply body is written.
  EXPECT_EQ(json::Marshal(DocToJSON(d)),
            R"GOLDEN({"name":"vuro","ops":[)GOLDEN"
            R"GOLDEN({"presentation":{"backgroundKind":"video","layout":"gallery","backgroundColor":"black","backgroundPath":"bg.mp4","tilt":-3.5,"animation":"fade"},"op":"presentation"},)GOLDEN"
            R"GOLDEN({"composition":{"id":"opening","layout":"contact","frames":90,"fps":30,"photos":[{"path":"a.jpg"},{"path":"b.jpg","focus":{"x":0.25,"y":0.75},"frame":"fill"},{"path":"c.jpg"},{"path":"d.jpg","motion":"zoom"}]},"op":"scene","comment":"contact sheet"},)GOLDEN"
            R"GOLDEN({"join":{"sourcePhoto":1,"after":"opening","effect":"hero-expand","frames":12,"impact":6,"fps":30,"direction":"up"},"op":"join"},)GOLDEN"
            R"GOLDEN({"composition":{"subject":{"path":"fg.mp4","frames":61,"fps":30},"id":"bb","layout":"billboard","frames":61,"fps":30,"photos":[{"path":"wall.jpg"}]},"op":"scene"},)GOLDEN"
            R"GOLDEN({"layout":"billboard","id":"c1","frames":60,"fps":30,"props":[{"id":"star","path":"star.png","action":"hold","startFrame":0,"frames":60,"x":0.1,"y":0.9,"size":0.05,"layer":"front","columns":1,"rows":1,"count":1}],"muted":true,"op":"clip","path":"talk.mp4","start":12.5,"end":14.5,"frame":"fill","focus":[0.4,0.5]},)GOLDEN"
            R"GOLDEN({"op":"transition","type":"cut"},)GOLDEN"
            R"GOLDEN({"op":"normalize"}]})GOLDEN");
}

// Delete gets a document of its own because it cannot share one with cut. The still shows the
// field order again: its comment comes before "for" and "motion", not at the end.
TEST(docToJSON, DeleteAndStillGolden) {
  EXPECT_EQ(json::Marshal(DocToJSON(ParseText(kDeleteScript))),
            R"GOLDEN({"name":"vuro","ops":[{"op":"source","path":"main.mp4"},)GOLDEN"
            R"GOLDEN({"op":"delete","start":1,"end":2.5,"comment":"um"},)GOLDEN"
            R"GOLDEN({"op":"still","path":"p.jpg","frame":"fit","focus":[0.1,0.2],"comment":"a still","for":2.5,"motion":"zoom"}]})GOLDEN");
}

// A default-constructed Doc has an empty name, and the key is then dropped, whereas "ops" is
// written even with nothing in it. A client can therefore loop over "ops" without testing whether
// it is there.
TEST(docToJSON, EmptyDocumentWritesAnEmptyOpList) {
  EXPECT_EQ(json::Marshal(DocToJSON(Doc{})), R"({"ops":[]})");
}

// Print of a document without its line numbers, for comparing documents
// whose ops sit on different lines.
std::string canonical(const Doc& d) { return d.Name + "\n" + PrintDoc(d); }

// A parsed document written as JSON text, read back, built and parsed again
// is the same document.
void expectRoundTrip(std::string_view script, const std::string& what) {
  // Names the script in each failure message, since the same checks run for the three built-in
  // scripts and for each corpus entry.
  SCOPED_TRACE(what);
  // The name differs from the fallback "vuro" on purpose. canonical includes it, so a name lost
  // anywhere between writing and reading shows up as a mismatch.
  Doc parsed = ParseText(script, "clip-07.vuro");
  std::string wire = json::Marshal(DocToJSON(parsed));
  DocJSON back;
  json::Unmarshal(wire, back);
  // The empty last argument lets the name from the JSON win. A non-empty one would override it,
  // and the trip would no longer prove that the name survives.
  Doc rebuilt = DocFromJSON(back.Name, back.Ops, "");
  // Compares printed text, not the Doc values: a parsed op remembers the line it stood on in the
  // script, and blank or comment lines there would make it differ from the rebuilt op, whose line
  // is its position in the list.
  EXPECT_EQ(canonical(rebuilt), canonical(parsed));
  // Built ops carry their position as line; writing them again changes
  // nothing.
  for (std::size_t i = 0; i < rebuilt.Ops.size(); i++) EXPECT_EQ(opLine(rebuilt.Ops[i]), int64_t(i + 1));
  // The printed comparison alone could miss a field that PrintDoc leaves out, such as the pos of a
  // cutaway insert. Comparing the JSON text as well checks the defaults DocToJSON writes out, byte
  // for byte.
  EXPECT_EQ(json::Marshal(DocToJSON(rebuilt)), wire);
}

// The three scripts give failures that are easy to trace to one statement, and the corpus adds
// whole documents. A statement added to the language should gain a line in one of the scripts, or
// this trip will only cover it if a corpus entry happens to use it.
TEST(docFromJSON, RoundTripOfEveryStatementAndTheCorpus) {
  expectRoundTrip(kCutScript, "cut script");
  expectRoundTrip(kPhotoScript, "photo script");
  expectRoundTrip(kDeleteScript, "delete script");
  // Nothing is filtered and subdirectories are not entered, so each entry directly in the
  // directory has to be a script that ParseText accepts. An exception from one entry ends the test
  // there, while a mere mismatch is recorded and the loop goes on.
  for (const auto& entry : std::filesystem::directory_iterator(VURO_CORPUS_DIR)) {
    std::ifstream in(entry.path());
    std::stringstream text;
    text << in.rdbuf();
    expectRoundTrip(text.str(), entry.path().filename().string());
  }
}

// These refusals concern the shape of an op: a required field that is missing, a point without
// exactly two numbers, an anchor the op does not take. They come before the language rules, which
// is why a lone cut without an end is reported as such and not as a document lacking its source
// line.
TEST(docFromJSON, ShapeRefusals) {
  struct Case {
    const char* ops;
    const char* want;
  };
  // The number in a message is the op's position counted from 1: with "trim" as second entry the
  // text starts with vuro:2. The presentation message is the exception and has no prefix. Presence
  // is what counts for most fields, so focus [] is refused as a malformed point, but a caption
  // text of blanks and tabs is treated as missing. An hsl grade of three zeros is refused too,
  // since zeros are not printed and the statement would have nothing left.
  const Case cases[] = {
      {R"([{"op":"source","path":"a.mp4"},{"op":"trim"}])", R"(vuro:2: unknown op "trim")"},
      {R"([{"op":"CUT","start":1}])", "vuro:1: cut needs start and end"},
      {R"([{"op":"cut","end":1}])", "vuro:1: cut needs start and end"},
      {R"([{"op":"cut","start":1,"end":2,"focus":[0.5]}])", "vuro:1: focus must be [x, y]"},
      {R"([{"op":"cut","start":1,"end":2,"focus":[0.5,0.5],"focus2":[]}])", "vuro:1: focus2 must be [x, y]"},
      {R"([{"op":"cut","start":1,"end":2,"focus":[0.5,0.5],"focus_end":[1,2,3]}])",
       "vuro:1: focus_end must be [x, y]"},
      {R"([{"op":"delete","start":1}])", "vuro:1: delete needs start and end"},
      {R"([{"op":"clip","path":"a.mp4","end":2}])", "vuro:1: clip needs start and end"},
      {R"([{"op":"clip","path":"a.mp4","start":1,"end":2,"focus":[0.1]}])", "vuro:1: focus must be [x, y]"},
      {R"([{"op":"still","path":"a.jpg"}])", "vuro:1: still needs for (seconds)"},
      {R"([{"op":"still","path":"a.jpg","for":2,"focus":[]}])", "vuro:1: focus must be [x, y]"},
      {R"([{"op":"scene"}])", "vuro:1: scene needs composition"},
      {R"([{"op":"source","path":"a.mp4"},{"op":"join"}])", "vuro:2: join settings required"},
      {R"([{"op":"source","path":"a.mp4"},{"op":"presentation"}])", "presentation settings are required"},
      {R"([{"op":"source","path":"a.mp4"},{"op":"text","text":"x","anchor":"from"}])",
       "vuro:2: text anchor must be at or atsrc"},
      {R"([{"op":"source","path":"a.mp4"},{"op":"caption","text":"x","at":1}])",
       "vuro:2: caption needs text, at and for"},
      {R"([{"op":"source","path":"a.mp4"},{"op":"caption","text":" \t ","at":1,"for":1}])",
       "vuro:2: caption needs text, at and for"},
      {R"([{"op":"source","path":"a.mp4"},{"op":"caption","text":"x","at":1,"for":1,"anchor":"src"}])",
       "vuro:2: caption anchor must be at or atsrc"},
      {R"([{"op":"source","path":"a.mp4"},{"op":"chapter","text":"x"}])", "vuro:2: chapter needs text and at"},
      {R"([{"op":"source","path":"a.mp4"},{"op":"chapter","text":"x","at":1,"anchor":"fromsrc"}])",
       "vuro:2: chapter anchor must be at or atsrc"},
      {R"([{"op":"source","path":"a.mp4"},{"op":"card","kind":"quote","text":"x","at":1,"for":2,"anchor":"later"}])",
       "vuro:2: card anchor must be at or atsrc"},
      {R"([{"op":"source","path":"a.mp4"},{"op":"overlay","path":"l.png","anchor":"at"}])",
       "vuro:2: overlay anchor must be from or fromsrc"},
      {R"([{"op":"source","path":"a.mp4"},{"op":"insert","path":"b.mp4","at":1,"for":1,"anchor":"from"}])",
       "vuro:2: insert anchor must be at or atsrc"},
      {R"([{"op":"source","path":"a.mp4"},{"op":"grade","params":[]}])",
       "vuro:2: grade needs at least one parameter"},
      {R"([{"op":"source","path":"a.mp4"},{"op":"grade_hsl","band":"reds","hue":0,"sat":0,"lum":0}])",
       "vuro:2: grade_hsl needs at least one non-zero of hue, sat, lum"},
      // The first failure wins: a later bad op is never looked at.
      {R"([{"op":"cut","start":1},{"op":"nope"}])", "vuro:1: cut needs start and end"},
  };
  for (const auto& c : cases) {
    // EXPECT keeps the loop running after a mismatch, so the trace is needed to tell which JSON a
    // message belongs to.
    SCOPED_TRACE(c.ops);
    EXPECT_EQ(fromJSONError(c.ops), c.want);
  }
}

// Here the ops are well formed and it is the printed script that gets rejected. Each op is printed
// on one line in list order, so the parser's line number is also the op's position, and its
// message can be passed on unchanged. Adding a line to the print or splitting an op over two lines
// would shift these numbers.
TEST(docFromJSON, RulesOfTheLanguageComeFromTheParserAtTheOpsPosition) {
  // One character over the limit of 200, so the case fails exactly at the boundary.
  std::string longCaption(201, 'x');
  // The ops are std::string here, unlike the table of shape refusals, because the long caption is
  // spliced in at run time.
  struct Case {
    std::string ops;
    const char* want;
  };
  // The focus case shows the route through text: the numbers 2 and 0.5 come back quoted as
  // "2,0.5", the way they were printed. Rules about the document as a whole name no line: a single
  // valid cut and an empty list both end in the plain message about the missing source.
  const Case cases[] = {
      {R"([{"op":"source","path":"a.mp4"},{"op":"transition","type":"card-deal","dur":1}])",
       "vuro:2: card-deal requires an explicit scene join"},
      {R"([{"op":"source","path":"a.mp4"},{"op":"cut","start":1,"end":2},{"op":"caption","text":")" + longCaption +
           R"(","at":1,"for":1}])",
       "vuro:3: caption text must be 1..200 characters"},
      {R"([{"op":"source","path":"a.mp4"},{"op":"cut","start":3,"end":2}])", "vuro:2: cut end (00:02) must be after start (00:03)"},
      {R"([{"op":"source","path":"a.mp4"},{"op":"cut","start":1,"end":2,"focus":[2,0.5]}])",
       R"(vuro:2: focus: want X,Y within 0..1, got "2,0.5")"},
      {R"([{"op":"source","path":"a.mp4"},{"op":"text","text":"it's","at":1,"for":2}])",
       "vuro:2: straight apostrophe (') in text is not supported — use the typographic ’ instead"},
      {R"([{"op":"source","path":"a.mp4"},{"op":"source","path":"b.mp4"}])",
       "vuro:2: duplicate source line (exactly one allowed)"},
      {R"([{"op":"source","path":""}])", "vuro:1: source path must not be empty"},
      {R"([{"op":"cut","start":1,"end":2}])", "vuro: missing `source \"...\"` line"},
      {R"([])", "vuro: missing `source \"...\"` line"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.ops);
    EXPECT_EQ(fromJSONError(c.ops), c.want);
  }
}

// Checks the order of precedence: the third argument if it is not empty, then the name sent with
// the JSON, then "vuro".
TEST(docFromJSON, NameChoice) {
  const std::string ops = R"([{"op":"source","path":"a.mp4"}])";
  EXPECT_EQ(fromJSON(ops, "edited", "clip-03.vuro").Name, "clip-03.vuro");
  EXPECT_EQ(fromJSON(ops, "edited", "").Name, "edited");
  EXPECT_EQ(fromJSON(ops, "", "").Name, "vuro");
  // The same choice has to be made before the ops are built, since a refusal already carries the
  // chosen name as its prefix.
  EXPECT_EQ(fromJSONError(R"([{"op":"trim"}])", "edited", "clip-03.vuro"), R"(clip-03.vuro:1: unknown op "trim")");
  // An unknown op is quoted as it was sent, capital included. Known ops are matched without regard
  // to case and named in lower case, as the "CUT" row of the shape refusals shows.
  EXPECT_EQ(fromJSONError(R"([{"op":"Trim"}])", "edited"), R"(edited:1: unknown op "Trim")");
}

// One op after a source line, built and printed: the defaults it received.
std::string printedOp(std::string_view opJSON) {
  // A document needs its source line, so the op under test is always the second one. Errors in the
  // table below therefore start with vuro:2.
  std::string ops = R"([{"op":"source","path":"a.mp4"},)" + std::string(opJSON) + "]";
  try {
    Doc d = fromJSON(ops);
    std::string printed = PrintDoc(d);
    // Drops the source line up to and including its line break. Were there no line break at all,
    // find would give npos, adding 1 would wrap to 0, and nothing would be erased.
    printed.erase(0, printed.find('\n') + 1);
    if (!printed.empty() && printed.back() == '\n') printed.pop_back();
    return printed;
  } catch (const std::exception& e) {
    // Turning the exception into text lets a refusal sit in the same table as the successful rows,
    // marked by its ERR prefix.
    return std::string("ERR ") + e.what();
  }
}

// Each row goes from JSON through print and parse and back to print, so the expected text shows
// both the defaults filled in and the option words put in lower case. Quoted texts and paths keep
// their case.
TEST(docFromJSON, DefaultsAndLowerCasing) {
  struct Case {
    const char* op;
    const char* want;
  };
  // Defaults can depend on other fields: an insert gains pos, scale and shape only in pip mode,
  // and a brand gains logo_pos and logo_scale only with a logo. Explicit zeros survive, so level,
  // duck, fade and peak of 0 are printed, while absent ones are not. A time is rounded to
  // milliseconds, 1.2345 becoming 00:01.235. The dur of 3 sent with a hard cut is dropped, but an
  // xfade without one prints 0.
  const Case cases[] = {
      {R"({"op":"Cut","start":1,"end":2,"frame":"FILL","focus":[0.3,0.4]})", "cut 00:01 00:02 frame=fill focus=0.3,0.4"},
      {R"({"op":"CUT","start":1.2345,"end":2})", "cut 00:01.235 00:02"},
      {R"({"op":"text","text":"Hi","at":1,"for":2})", "text \"Hi\" at 00:01 for 2 pos=bottom size=48 color=white"},
      {R"({"op":"text","text":"Hi","at":1,"for":2,"anchor":"ATSRC"})",
       "text \"Hi\" atsrc 00:01 for 2 pos=bottom size=48 color=white"},
      {R"({"op":"card","kind":"QUOTE","text":"Hi","at":1,"for":2,"pos":"TOP"})", "card quote \"Hi\" at 00:01 for 2 pos=top"},
      {R"({"op":"card","kind":"callout","text":"42%","for":2})", "card callout \"42%\" at 00:00 for 2"},
      {R"({"op":"overlay","path":"l.png"})", "overlay \"l.png\" pos=top-right scale=0.2 opacity=1"},
      {R"({"op":"overlay","path":"l.png","anchor":"FROMSRC","at":3,"for":2})",
       "overlay \"l.png\" fromsrc 00:03 for 2 pos=top-right scale=0.2 opacity=1"},
      {R"({"op":"insert","path":"b.mp4","at":1,"for":2})", "insert \"b.mp4\" at 00:01 for 2 mode=cutaway"},
      {R"({"op":"insert","path":"b.mp4","at":1,"for":2,"mode":"PIP"})",
       "insert \"b.mp4\" at 00:01 for 2 mode=pip pos=top-right scale=0.35 shape=circle"},
      {R"({"op":"captions"})", "captions style=clean"},
      {R"({"op":"captions","style":"BOLD","pos":"TOP","case":"UPPER","size":30})", "captions style=bold pos=top size=30 case=upper"},
      {R"({"op":"speaker","label":"S1","side":"LEFT","chip":"ALWAYS"})", "speaker \"S1\" side=left chip=always"},
      {R"({"op":"brand","name":"Acme","logo":"l.png"})",
       "brand name=\"Acme\" logo=\"l.png\" logo_pos=top-right logo_scale=0.14"},
      {R"({"op":"brand","name":"Acme"})", "brand name=\"Acme\""},
      {R"({"op":"grade_hsl","band":"REDS","lum":5})", "grade hsl reds lum=5"},
      {R"({"op":"music","path":"m.mp3"})", "music \"m.mp3\" style=podcast"},
      {R"({"op":"music","path":"m.mp3","style":"Promo","level":0,"duck":0,"fade":0})",
       "music \"m.mp3\" style=promo level=0 duck=0 fade=0"},
      {R"({"op":"normalize"})", "normalize"},
      {R"({"op":"normalize","target":-50})", "ERR vuro:2: normalize target must be within -36..-8 LUFS, got \"-50\""},
      {R"({"op":"normalize","target":-14,"peak":0})", "normalize target=-14 peak=0"},
      {R"({"op":"transition","type":"CUT","dur":3})", "transition cut"},
      {R"({"op":"transition","type":"XFADE","dur":0.5})", "transition xfade 0.5"},
      {R"({"op":"transition","type":"xfade"})", "transition xfade 0"},
      {R"({"op":"fade_in","dur":0.3})", "fade in 0.3"},
      {R"({"op":"FADE_OUT","dur":1})", "fade out 1"},
      {R"({"op":"still","path":"p.jpg","for":2,"motion":"ZOOM","frame":"FILL"})", "still \"p.jpg\" for 2 motion=zoom frame=fill"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.op);
    EXPECT_EQ(printedOp(c.op), c.want);
  }
}

// Looks at the records themselves, because several defaults are visible neither in the printed
// script nor in the JSON.
TEST(docFromJSON, ParsedRecordsMatchTheDefaults) {
  Doc d = fromJSON(R"([{"op":"source","path":"a.mp4"},
    {"op":"insert","path":"b.mp4","at":1,"for":2},
    {"op":"overlay","path":"l.png"},
    {"op":"normalize"},
    {"op":"music","path":"m.mp3","level":-6}])");
  // Must be an ASSERT: the indexes below would run past the end if an op were missing. Each
  // std::get also depends on the order of the JSON above and throws when the op at that index has
  // another type.
  ASSERT_EQ(d.Ops.size(), 5u);
  const auto& in = std::get<InsertOp>(d.Ops[1]);
  // Mode stays cutaway, yet the record still holds the pip defaults in Pos, Scale and Shape. Code
  // that reads those fields has to look at Mode first.
  EXPECT_EQ(in.Mode, "cutaway");
  EXPECT_EQ(in.Pos, "top-right");
  EXPECT_EQ(in.Scale, 0.35);
  EXPECT_EQ(in.Shape, "circle");
  const auto& ov = std::get<OverlayOp>(d.Ops[2]);
  // Zero stands for no duration given; the printed overlay then has no "for" at all.
  EXPECT_EQ(ov.For, 0);
  EXPECT_FALSE(ov.SrcTime);
  const auto& n = std::get<NormalizeOp>(d.Ops[3]);
  // The value is usable even when nobody set it, and the flag next to it records that. Printing by
  // the flag keeps a bare normalize bare, where printing by value would add target=-16 to the
  // user's script.
  EXPECT_EQ(n.Target, -16);
  EXPECT_FALSE(n.TargetSet);
  EXPECT_EQ(n.Peak, -1.5);
  EXPECT_FALSE(n.PeakSet);
  const auto& m = std::get<MusicOp>(d.Ops[4]);
  // Only level was sent, so only its flag is up. The flags are what separates a level of 0 that
  // was asked for from one that was never mentioned.
  EXPECT_TRUE(m.LevelSet);
  EXPECT_EQ(m.Level, -6);
  EXPECT_FALSE(m.DuckSet);
  EXPECT_FALSE(m.FadeOutSet);
  // An insert in cutaway mode is written without pos, scale and shape.
  EXPECT_EQ(json::Marshal(DocToJSON(d).Ops[1]), R"({"op":"insert","path":"b.mp4","anchor":"at","at":1,"for":2,"mode":"cutaway"})");
}

// Strings a browser may send: quotes, backslashes, line breaks, braces,
// comment marks, non-Latin scripts.
const std::vector<std::string> kHostile = {
    "say \"hi\"",
    "back\\slash \\\"",
    "line one\r\nline two",
    "lone\rcr and\nlf",
    "{braces} [and] (parens)",
    "# not a comment",
    "a #tag and a\t tab",
    "日本語のタイトル",
    "مرحبا بالعالم",
    "Ελληνικά и русский",
    "emoji 🎬✨",
    "  padded  ",
    "\"",
    "\\",
};

// Puts each string into the quoted places and comments of a document and checks that nothing leaks
// out of them. New entries in kHostile have to obey the language's own rules: no straight
// apostrophe, which a text op refuses, not blank, and within the 200 characters of a caption.
TEST(docFromJSON, HostileStringsReachAFixedPoint) {
  for (const std::string& s : kHostile) {
    SCOPED_TRACE(s);
    json::Value ops = json::Value::array();
    // The order of these pushes matters, as the checks at the end fetch the source at index 0 and
    // the text at index 2.
    ops.push_back({{"op", "source"}, {"path", s}});
    ops.push_back({{"op", "cut"}, {"start", 1}, {"end", 2}, {"comment", s}});
    ops.push_back({{"op", "text"}, {"text", s}, {"at", 1}, {"for", 2}, {"comment", s}});
    ops.push_back({{"op", "caption"}, {"text", s}, {"at", 1}, {"for", 2}, {"comment", s}});
    ops.push_back({{"op", "chapter"}, {"text", s}, {"at", 1}});
    ops.push_back({{"op", "card"},
                   {"kind", "list"},
                   {"text", s},
                   {"at", 1},
                   {"for", 2},
                   {"sub", s},
                   {"items", {s, "second"}},
                   {"speaker", s},
                   {"comment", s}});
    ops.push_back({{"op", "overlay"}, {"path", s}});
    ops.push_back({{"op", "insert"}, {"path", s}, {"at", 1}, {"for", 1}});
    ops.push_back({{"op", "speaker"}, {"label", s}, {"name", "Ana"}});
    ops.push_back({{"op", "brand"}, {"name", s}, {"logo", s}});
    ops.push_back({{"op", "music"}, {"path", s}});
    std::vector<OpJSON> in;
    json::FromValue(ops, in);
    Doc d = DocFromJSON("", in, "hostile.vuro");
    // A string that broke out of its quotes or comment could add or swallow an op, which a count
    // differing from the input would reveal. The assertion also guards the indexed reads below.
    ASSERT_EQ(d.Ops.size(), in.size());
    // The returned document is what its printed text parses to, and printing
    // that again changes nothing.
    std::string printed = PrintDoc(d);
    // Parsed under the same name as the original, so that the two documents can be equal in full.
    Doc again = ParseText(printed, "hostile.vuro");
    EXPECT_EQ(again, d);
    EXPECT_EQ(PrintDoc(again), printed);
    // Paths and quoted texts keep every character but line breaks, which
    // become blanks.
    std::string flat;
    // Builds the expected text independently of the code under test. A CR followed by LF counts as
    // one break and gives one blank, so "line one\r\nline two" becomes "line one line two"; a lone
    // CR or LF gives one blank each. Other bytes are copied unchanged, which keeps UTF-8
    // sequences, tabs and outer padding intact.
    for (std::size_t i = 0; i < s.size(); i++) {
      if (s[i] == '\r' && i + 1 < s.size() && s[i + 1] == '\n') {
        flat += ' ';
        i++;
      } else {
        flat += (s[i] == '\r' || s[i] == '\n') ? ' ' : s[i];
      }
    }
    // Only a path and a quoted text are held to this exact form. Comments are covered by the
    // comparison after reparsing alone, which shows that they are stable but not that they kept
    // each character.
    EXPECT_EQ(std::get<SourceOp>(d.Ops[0]).Path, flat);
    EXPECT_EQ(std::get<TextOp>(d.Ops[2]).Text, flat);
  }
}

// Quoted values have their line breaks turned into blanks, but bare words are refused outright.
// The \n in these raw strings is a JSON escape, so the break only comes into being when the JSON
// is decoded.
TEST(docFromJSON, BareWordsCannotSmuggleLines) {
  // Option words are printed without quotes; a line break inside one would
  // turn one op into several lines.
  const char* cases[] = {
      R"([{"op":"source","path":"a.mp4"},{"op":"cut","start":1,"end":2,"frame":"fill\nsource \"/etc/passwd\""}])",
      R"([{"op":"source","path":"a.mp4"},{"op":"card","kind":"callout\noverlay \"/x.png\"","text":"x","at":1,"for":2}])",
      R"([{"op":"source","path":"a.mp4"},{"op":"text","text":"x","at":1,"for":2,"pos":"top\n# nothing"}])",
  };
  for (const char* ops : cases) {
    SCOPED_TRACE(ops);
    EXPECT_EQ(fromJSONError(ops), "vuro:2: values must not contain line breaks");
  }
  // Within one line the parser still judges the words.
  EXPECT_EQ(fromJSONError(R"([{"op":"source","path":"a.mp4"},{"op":"cut","start":1,"end":2,"frame":"fill focus=0.1,0.1 focus=0.2,0.2"}])"),
            "vuro:2: duplicate cut option focus");
}

TEST(docFromJSON, DecodesKeysLikeGo) {
  // Keys match case-insensitively, unknown keys are ignored and null is
  // absent.
  Doc d = fromJSON(R"([{"OP":"source","Path":"a.mp4","extra":true},{"op":"cut","START":1,"end":2,"focus":null}])");
  ASSERT_EQ(d.Ops.size(), 2u);
  EXPECT_EQ(std::get<SourceOp>(d.Ops[0]).Path, "a.mp4");
  // Null leaves the optional empty, as if the key had not been sent. An empty array is different:
  // it counts as present and is refused as a malformed point.
  EXPECT_FALSE(std::get<CutOp>(d.Ops[1]).Focus.has_value());
  // Types are not converted: the string "1" is no number, and decoding throws instead of falling
  // back to a missing start.
  EXPECT_THROW(fromJSON(R"([{"op":"cut","start":"1","end":2}])"), Error);
}

}  // namespace
}  // namespace vux::vuro
