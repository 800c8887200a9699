// Speaker sides: contact sheets made with the real ffmpeg, the one request
// for a batch against the fake Gemini, and how its answer becomes side maps.
#include <sys/stat.h>

#include <gtest/gtest.h>

#include "base/files.h"
#include "base/base64.h"
#include "fixtures.h"
#include "support/media.h"
#include "support/tempdir.h"

namespace vux::highlight {
namespace {

using namespace testing;
namespace tm = testsupport::media;

// Videos made once for this binary: 2 s and 20 s of 320 x 180.
struct Sources {
  // Declared first because members are initialised in order and both clips below are written into
  // dir.path().
  testsupport::ProcessTempDir dir{"vux-select-sides-*"};
  // The last field of the spec is the audio flag, so both clips are silent; the sheets need
  // pictures alone.
  std::string shortClip = tm::Video(dir.path(), {2, 320, 180, 10, false}, "short.mp4");
  std::string longClip = tm::Video(dir.path(), {20, 320, 180, 5, false}, "long.mp4");
};
// The first call runs ffmpeg twice and later calls reuse the two files. The object sits on the
// heap and is not deleted, so its destructor does not run at exit and the returned reference stays
// valid for the whole process.
const Sources& sources() {
  static const Sources* s = new Sources();
  return *s;
}

// An ffmpeg that writes its arguments to a log and then runs the real one
// (or, with garbage set, prints something that is no JPEG).
struct LoggingFFmpeg {
  // Must stay ahead of path and log, whose initialisers join names onto this directory.
  base::TempDir dir{"vux-select-ffmpeg-*"};
  std::string path = dir.Join("ffmpeg");
  std::string log = dir.Join("args.log");
  explicit LoggingFFmpeg(bool garbage = false) {
    // "$*" joins the arguments with spaces, so one run becomes one line of the log, and >> keeps
    // the lines of earlier runs. An argument with a line break in it would count as two calls.
    std::string script = "#!/bin/sh\nprintf '%s\\n' \"$*\" >> '" + log + "'\n";
    // "$@" hands the arguments on one by one, unlike the flattened log line, and exec lets the
    // output and exit status of the real ffmpeg reach the caller. The garbage branch exits with
    // status 0, so the bad picture has to be noticed from its bytes.
    script += garbage ? "printf 'not a picture'\n" : "exec '" + tm::FFmpeg() + "' \"$@\"\n";
    // Mode 0755 sets the execute bit, without which the script could not be started as a program.
    base::WriteFile(path, script, 0755);
  }
  // Splits the log into one entry per run, oldest first. The file exists once the script has run,
  // so call this after the code under test.
  std::vector<std::string> calls() const {
    std::vector<std::string> out;
    const std::string text = base::ReadFile(log);
    for (size_t at = 0; at < text.size();) {
      const size_t nl = text.find('\n', at);
      // For "a\nb\n" the loop takes "a" at 0 and "b" at 2, then stops at 4 with no empty entry at
      // the end. Without a closing line break nl is npos, substr stops at the end of the text, and
      // the next line ends the loop.
      out.push_back(text.substr(at, nl - at));
      at = nl == std::string::npos ? text.size() : nl + 1;
    }
    return out;
  }
};

// Goes through the logging script, so one run shows both which frames were asked for and what
// picture came out of them.
TEST(SpeakerSides, ContactSheetFramesAndSize) {
  LoggingFFmpeg ff;
  const std::string sheet = ContactSheet(bg(), ff.path, sources().longClip, 10, 20);
  const std::vector<std::string> calls = ff.calls();
  // An assertion that stops the test, because the loop below indexes three calls.
  ASSERT_EQ(calls.size(), 3u);
  // The frames lie at 20, 50 and 80 percent of the window: 10 + 0.2 * 10 = 12, then 15 and 18. The
  // window edges themselves are not sampled.
  const char* times[] = {"12.000", "15.000", "18.000"};
  for (size_t i = 0; i < 3; i++) {
    // -ss stands before -i, which makes ffmpeg seek in the input instead of decoding up to the
    // time. The height of -2 follows the aspect ratio and is kept even.
    EXPECT_EQ(calls[i], fmt::format("-hide_banner -loglevel error -nostats -ss {} -i {} -frames:v 1 -vf scale=480:-2 "
                                    "-f image2pipe -c:v mjpeg -q:v 5 -",
                                    times[i], sources().longClip));
  }
  // Three frames of 480 make the width 1440, and 180 * 480 / 320 gives the height 270.
  const RGBImage img = decodeJPEG(sheet);
  EXPECT_EQ(img.W, 1440);
  EXPECT_EQ(img.H, 270);
}

// Two ways to fail under one prefix: ffmpeg ends with an error status, or it succeeds and its
// output cannot be decoded.
TEST(SpeakerSides, ContactSheetFailures) {
  const std::string missing = sources().dir.Join("missing.mp4");
  // The status is on the first line and the message goes on with ffmpeg's own output, which is
  // where the file name comes from.
  const std::string err = ErrorOf([&] { ContactSheet(bg(), tm::FFmpeg(), missing, 0, 1); });
  EXPECT_TRUE(err.starts_with("contact sheet: exit status 1\n")) << err;
  EXPECT_NE(err.find("missing.mp4"), std::string::npos) << err;

  LoggingFFmpeg garbage(true);
  const std::string bad = ErrorOf([&] { ContactSheet(bg(), garbage.path, sources().shortClip, 0, 1); });
  EXPECT_TRUE(bad.starts_with("contact sheet: not a JPEG picture: ")) << bad;
}

// The widths add up and the tallest frame sets the height: 2 + 1 = 3 wide and max(1, 2) = 2 high.
// The shorter frame sits at the top with black below it.
TEST(SpeakerSides, FramesSideBySideOnBlack) {
  RGBImage red{2, 1, {255, 0, 0, 255, 0, 0}};
  RGBImage green{1, 2, {0, 255, 0, 0, 255, 0}};
  const RGBImage sheet = sideBySide({red, green});
  EXPECT_EQ(sheet.W, 3);
  EXPECT_EQ(sheet.H, 2);
  // Pixels are rows of RGB bytes: the first row is red, red, green and the second black, black,
  // green.
  EXPECT_EQ(sheet.Pix, (std::vector<uint8_t>{255, 0, 0, 255, 0, 0, 0, 255, 0,  //
                                             0, 0, 0, 0, 0, 0, 0, 255, 0}));
  // Round trip through the encoder keeps the size.
  const RGBImage back = decodeJPEG(encodeJPEG(sheet, 82));
  // JPEG is lossy, so the size is compared and the pixel values are not.
  EXPECT_EQ(back.W, 3);
  EXPECT_EQ(back.H, 2);
  EXPECT_TRUE(ErrorOf([] { decodeJPEG(""); }).starts_with("not a JPEG picture"));
}

// Builds one transcript line per label, such as "[0.2-1.2] Speaker 1: hello". The loop reads
// r.Labels because labels has been moved from by then.
SideRequest request(int index, double start, double end, std::vector<std::string> labels) {
  SideRequest r;
  r.Index = index;
  r.Window = {start, end};
  r.Labels = std::move(labels);
  for (const std::string& l : r.Labels) r.Lines += fmt::format("[{:.1f}-{:.1f}] {}: hello\n", start, end, l);
  return r;
}

// Groups flat triples by clip index. The map puts the clips in ascending order, while the speakers
// of a clip keep the order given, repeated labels included.
json::Value sidesAnswer(std::vector<std::tuple<int, std::string, std::string>> entries) {
  std::map<int, json::Value> clips;
  for (const auto& [index, label, side] : entries) {
    if (!clips.count(index)) clips[index] = json::Value{{"index", index}, {"speakers", json::Value::array()}};
    clips[index]["speakers"].push_back(json::Value{{"label", label}, {"side", side}});
  }
  json::Value list = json::Value::array();
  for (auto& [_, c] : clips) list.push_back(c);
  return json::Value{{"clips", list}};
}

// Follows one batch from requests to side map: which clips are asked about, what is sent for them,
// and which entries of the answer survive.
TEST(SpeakerSides, OneRequestForTheBatch) {
  SelectRun r;
  const std::string model = "gemini-3.5-flash-lite";
  // The fence around the JSON has to be stripped. "Left" is lowercased, offscreen and center
  // entries are dropped, so clip 5 vanishes altogether, and of the two entries for X the later one
  // wins. Clip 7 was not asked about and is still kept.
  r.g.Queue(model, GeminiReply::Text("```json\n" +
                                     json::Marshal(sidesAnswer({{3, "Speaker 1", "Left"},
                                                                {3, "Speaker 2", "offscreen"},
                                                                {5, "A", "center"},
                                                                {5, "B", "center"},
                                                                {7, "X", "right"},
                                                                {7, "X", "left"}})) +
                                     "\n```"));
  // Clip 4 has a single speaker, so there is nothing to tell apart and it must appear neither in
  // the prompt nor among the sheets.
  const std::vector<SideRequest> reqs = {request(3, 0.2, 1.2, {"Speaker 1", "Speaker 2"}),
                                         request(4, 0, 1, {"Solo"}),
                                         request(5, 1, 2, {"A", "B"})};
  const SpeakerSides sides = MapSpeakerSides(bg(), r.src.get(), model, tm::FFmpeg(), sources().shortClip, reqs, r.print);
  EXPECT_EQ(sides, (SpeakerSides{{3, {{"Speaker 1", "left"}}}, {7, {{"X", "left"}}}}));
  EXPECT_EQ(r.progress, std::vector<std::string>{"[vux] matching speakers to faces with gemini-3.5-flash-lite..."});

  const std::vector<json::Value> bodies = r.g.GenerateBodies(model);
  ASSERT_EQ(bodies.size(), 1u);
  const json::Value& parts = bodies[0]["contents"][0]["parts"];
  // One prompt, then a caption and a picture for both remaining clips: 1 + 2 * 2 = 5.
  ASSERT_EQ(parts.size(), 5u);
  EXPECT_EQ(parts[0]["text"],
            "These contact sheets show three frames each from short clips of a conversation.\n"
            "For every clip, decide on which SIDE of the frame each named speaker sits when they talk\n"
            "(left or right of the picture; center when alone in the middle; offscreen when never visible).\n"
            "Use the mouth movement, gaze and the transcript lines. Answer for every listed speaker.\n"
            "\n"
            "CLIP 3 (0.2\u20131.2s), speakers: Speaker 1, Speaker 2\n" +
                reqs[0].Lines + "\n" + "CLIP 5 (1.0\u20132.0s), speakers: A, B\n" + reqs[2].Lines + "\n");
  EXPECT_EQ(parts[1]["text"], "Contact sheet for clip 3:");
  EXPECT_EQ(parts[3]["text"], "Contact sheet for clip 5:");
  for (int i : {2, 4}) {
    EXPECT_EQ(parts[i]["inlineData"]["mimeType"], "image/jpeg");
    const RGBImage sheet = decodeJPEG(base::DecodeBase64(parts[i]["inlineData"]["data"].get<std::string>()));
    EXPECT_EQ(sheet.W, 1440);
    EXPECT_EQ(sheet.H, 270);
  }
  EXPECT_EQ(bodies[0]["generationConfig"]["thinkingConfig"]["thinkingLevel"], "LOW");
  // Compared as serialised text, so a change in the order of the schema's keys would show as well.
  EXPECT_EQ(json::Marshal(bodies[0]["generationConfig"]["responseSchema"]), json::Marshal(speakerSidesSchema()));
  EXPECT_EQ(json::Marshal(speakerSidesSchema()["properties"]["clips"]["items"]["properties"]["speakers"]["items"]
                                             ["properties"]["side"]["enum"]),
            R"(["left","right","center","offscreen"])");
}

// Covers the quiet exits, which give an empty map, and the failures, which throw.
TEST(SpeakerSides, NothingToAskAndFailures) {
  {
    SelectRun r;
    const SpeakerSides none = MapSpeakerSides(bg(), r.src.get(), "", tm::FFmpeg(), sources().shortClip,
                                              {request(0, 0, 1, {"A"}), request(1, 0, 1, {})}, r.print);
    EXPECT_TRUE(none.empty());
    EXPECT_TRUE(r.g.GenerateBodies().empty());
    // A null source is accepted even when a clip has two speakers to tell apart: the result is
    // empty and no progress line is printed.
    EXPECT_TRUE(MapSpeakerSides(bg(), nullptr, "", tm::FFmpeg(), sources().shortClip, {request(0, 0, 1, {"A", "B"})},
                                r.print)
                    .empty());
    EXPECT_TRUE(r.progress.empty());
  }
  struct Case {
    std::string model;
    GeminiReply reply;
    // A prefix of the expected error. With "" the prefix check passes for whatever text comes, so
    // that row rests on the check that the error is not empty.
    std::string err;
  } cases[] = {
      {"", GeminiReply::NoContent("STOP"), "empty speaker-side response"},
      {"", GeminiReply::Text("{\"clips\": 3}"), ""},
      {"other-model", GeminiReply::ServerError(), "Error 500"},
  };
  for (Case& c : cases) {
    SelectRun r;
    // An empty model name resolves to this default, so the reply has to be queued under the
    // resolved name.
    r.g.Queue(c.model.empty() ? "gemini-3-flash-preview" : c.model, c.reply);
    const std::string err = ErrorOf([&] {
      MapSpeakerSides(bg(), r.src.get(), c.model, tm::FFmpeg(), sources().shortClip, {request(0, 0, 1, {"A", "B"})},
                      r.print);
    });
    EXPECT_FALSE(err.empty());
    EXPECT_TRUE(err.starts_with(c.err)) << err;
    if (c.model == "other-model") {
      // A model name outside the known ones gets no thinking setting in its request.
      EXPECT_FALSE(r.g.GenerateBodies().at(0)["generationConfig"].contains("thinkingConfig"));
    }
  }
  {
    // A sheet that cannot be made ends the call before anything is sent.
    SelectRun r;
    const std::string err = ErrorOf([&] {
      MapSpeakerSides(bg(), r.src.get(), "", tm::FFmpeg(), sources().dir.Join("gone.mp4"),
                      {request(0, 0, 1, {"A", "B"})}, r.print);
    });
    EXPECT_TRUE(err.starts_with("contact sheet: ")) << err;
    EXPECT_TRUE(r.g.GenerateBodies().empty());
  }
}

TEST(SpeakerSides, SpeakerRecordJSON) {
  // An empty side is left out of the record, while an empty name is still written.
  EXPECT_EQ(json::Marshal(SpeakerSide{"Speaker 1", "Ana", "left"}), R"({"label":"Speaker 1","name":"Ana","side":"left"})");
  EXPECT_EQ(json::Marshal(SpeakerSide{"Speaker 2", "", ""}), R"({"label":"Speaker 2","name":""})");
}

}  // namespace
}  // namespace vux::highlight
