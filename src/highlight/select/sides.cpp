// Which transcript speaker sits on which side of the picture: a contact
// sheet of three frames per clip and the clip's speaker lines go to Gemini in
// one request for the whole batch; the answer becomes a side map per clip.
#include <climits>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "base/ffmpeg_args.h"
#include "base/text.h"
#include "base/unicode.h"
#include "geminiaccess/geminiaccess.h"
#include "highlight/gemini.h"
#include "highlight/select/select.h"

namespace vux::highlight {

namespace gc = geminiclient;

namespace {

struct replySpeaker {
  std::string label;
  std::string side;
};
struct replyClip {
  // Kept as 64 bits so that an oversized number in the answer still parses; MapSpeakerSides checks
  // the range before narrowing it to int.
  int64_t index = 0;
  std::vector<replySpeaker> speakers;
};
struct sidesReply {
  std::vector<replyClip> clips;
};
VUX_JSON_RECORD(replySpeaker, json::Field("label", &replySpeaker::label), json::Field("side", &replySpeaker::side));
VUX_JSON_RECORD(replyClip, json::Field("index", &replyClip::index), json::Field("speakers", &replyClip::speakers));
VUX_JSON_RECORD(sidesReply, json::Field("clips", &sidesReply::clips));

}  // namespace

// Runs ffmpeg once per frame, decodes each JPEG and joins the three into one picture in time
// order. A failed decode is rethrown under the name of this step, and no partial sheet is
// returned.
std::string ContactSheet(const Context& ctx, const std::string& ffmpeg, const std::string& source, double start,
                         double end) {
  std::vector<RGBImage> frames;
  // Fractions of the window, so a clip from 10 s to 20 s is sampled at 12, 15 and 18 s, clear of
  // its cuts.
  for (double fraction : {0.2, 0.5, 0.8}) {
    const double t = start + (end - start) * fraction;
    // -ss stands before -i, so ffmpeg seeks in the input rather than decoding up to that time. The
    // height of -2 keeps the aspect ratio and rounds to an even number, and the final "-" sends
    // the one JPEG to stdout, where r.out picks it up.
    const std::vector<std::string> args = {"-hide_banner", "-loglevel", "error",      "-nostats", "-ss",
                                           fmt::format("{:.3f}", t),  "-i",          base::FFmpegFile(source), "-frames:v",
                                           "1",           "-vf",       "scale=480:-2", "-f",      "image2pipe",
                                           "-c:v",        "mjpeg",     "-q:v",       "5",        "-"};
    const base::RunResult r = runFFmpegCollecting(ctx, ffmpeg, args, "contact sheet", true);
    try {
      frames.push_back(decodeJPEG(r.out));
    } catch (const std::exception&) {
      throw Wrap(std::current_exception(), "contact sheet");
    }
  }
  return encodeJPEG(sideBySide(frames), 82);
}

// The enum gives the model a way to say "center" or "offscreen" instead of forcing a left or right
// guess; MapSpeakerSides later drops those two answers.
json::Value speakerSidesSchema() {
  json::Value speaker = {
      {"type", "OBJECT"},
      {"properties",
       {{"label", {{"type", "STRING"}}},
        {"side", {{"type", "STRING"}, {"enum", json::Value::array({"left", "right", "center", "offscreen"})}}}}},
      {"required", json::Value::array({"label", "side"})}};
  json::Value clip = {{"type", "OBJECT"},
                      {"properties",
                       {{"index", {{"type", "INTEGER"}}}, {"speakers", {{"type", "ARRAY"}, {"items", speaker}}}}},
                      {"required", json::Value::array({"index", "speakers"})}};
  return json::Value{{"type", "OBJECT"},
                     {"properties", {{"clips", {{"type", "ARRAY"}, {"items", clip}}}}},
                     {"required", json::Value::array({"clips"})}};
}

// Builds one request from the clips with several speakers, then keeps the usable part of the
// reply. A clip or speaker missing from the result means that no left or right side was given, so
// callers must cope with absent entries. Errors from ffmpeg, the request or the JSON parse end the
// whole batch.
SpeakerSides MapSpeakerSides(const Context& ctx, geminiaccess::Source* src, const std::string& model,
                             const std::string& ffmpeg, const std::string& source,
                             const std::vector<SideRequest>& requests, const Progressf& progress) {
  std::vector<const SideRequest*> kept;
  for (const SideRequest& r : requests) {
    // A clip with one label or none is skipped and costs no frame extraction. The pointers refer
    // into requests, which outlives this call.
    if (r.Labels.size() > 1) kept.push_back(&r);
  }
  // Comes before any ffmpeg run, so having nothing to ask, or no source to ask, costs nothing and
  // gives an empty map.
  if (kept.empty() || src == nullptr) return {};
  const std::string m = model.empty() ? TextModels().front() : model;

  std::string prompt =
      "These contact sheets show three frames each from short clips of a conversation.\n"
      "For every clip, decide on which SIDE of the frame each named speaker sits when they talk\n"
      "(left or right of the picture; center when alone in the middle; offscreen when never visible).\n"
      "Use the mouth movement, gaze and the transcript lines. Answer for every listed speaker.\n"
      "\n";
  // Sheets wait in their own list because the prompt must come first in the request but is
  // complete only after the last clip. The text part before each image ties it to the CLIP number
  // in the prompt.
  std::vector<gc::Part> sheets;
  for (const SideRequest* r : kept) {
    std::string sheet = ContactSheet(ctx, ffmpeg, source, r->Window.Start, r->Window.End);
    prompt += fmt::format("CLIP {} ({:.1f}\u2013{:.1f}s), speakers: {}\n{}\n", r->Index, r->Window.Start,
                          r->Window.End, fmt::join(r->Labels, ", "), r->Lines);
    sheets.push_back(gc::Part::FromText(fmt::format("Contact sheet for clip {}:", r->Index)));
    sheets.push_back(gc::Part::FromBytes(std::move(sheet), "image/jpeg"));
  }
  std::vector<gc::Part> parts;
  parts.push_back(gc::Part::FromText(std::move(prompt)));
  for (gc::Part& p : sheets) parts.push_back(std::move(p));

  gc::GenerateContentConfig config;
  config.ResponseMIMEType = "application/json";
  config.ResponseSchema = speakerSidesSchema();
  config.ThinkingLevel = ThinkingLevelFor(m);
  if (progress) progress(fmt::format("[vux] matching speakers to faces with {}...", m));
  gc::GenerateContentResponse resp;
  geminiaccess::Do(ctx, src, [&](gc::Client& client) {
    // parts is copied here, not moved, so it is still whole if the callback runs again.
    resp = client.GenerateContent(ctx, m, {gc::Content{"user", parts}}, config);
  });
  const std::string text = StripJSONFences(CollectResponseText(resp).first);
  if (text.empty()) throw Error("empty speaker-side response");
  const sidesReply reply = json::Unmarshal<sidesReply>(text);

  SpeakerSides out;
  for (const replyClip& c : reply.clips) {
    // Checked before the cast below, which would otherwise turn an index too large for int into
    // some other clip's number.
    if (c.index < INT_MIN || c.index > INT_MAX) continue;
    SideMap sides;
    for (const replySpeaker& s : c.speakers) {
      const std::string side = base::ToLower(s.side);
      // "Left" becomes "left" and is kept; "center", "offscreen" and unknown words leave the
      // speaker out of the map.
      if (side == "left" || side == "right") sides[s.label] = side;
    }
    // A clip without any left or right speaker gets no entry. If the reply repeats an index, the
    // later entry with a side replaces the earlier one.
    if (!sides.empty()) out[static_cast<int>(c.index)] = std::move(sides);
  }
  return out;
}

}  // namespace vux::highlight
