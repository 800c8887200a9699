// The subject box of a photo: the region a cropper must keep, asked of a
// text model with a typed JSON schema and clamped to the frame.
#include <algorithm>

#include "base/text.h"
#include "geminiclient/geminiclient.h"
#include "media/internal.h"
#include "media/media.h"

namespace vux::media {

namespace gc = geminiclient;

namespace {

// Asks a text model for one box around the part of a photo worth keeping, and returns it as
// fractions of the frame. DetectSubject forwards to DetectSubjectWithHint with an empty hint; that
// sends the image with the text of subjectPrompt and the schema of subjectSchema, joins the text
// parts of the first candidate, parses them and clamps the numbers. A request or parse that fails
// throws, while a reply without a usable box comes back with Found false.
constexpr const char* kSubjectModel = "gemini-3-flash-preview";

// Out-of-range values move to the nearer bound: -0.2 becomes 0 and 1.3 becomes 1.
double clamp01(double v) { return std::max(0.0, std::min(1.0, v)); }

// All five fields are required, so the model is asked for numbers even when found is false.
json::Value subjectSchema() {
  auto fraction = [](const char* description) {
    return json::Value{{"type", "NUMBER"}, {"description", description}, {"minimum", 0}, {"maximum", 1}};
  };
  json::Value props = json::Value::object();
  props["found"] = json::Value{{"type", "BOOLEAN"}, {"description", "true if a clear main subject was located"}};
  props["x"] = fraction("left edge of the subject box, 0..1");
  props["y"] = fraction("top edge of the subject box, 0..1");
  props["w"] = fraction("width of the subject box, 0..1");
  props["h"] = fraction("height of the subject box, 0..1");
  return json::Value{{"type", "OBJECT"},
                     {"properties", props},
                     {"required", json::Value::array({"found", "x", "y", "w", "h"})}};
}

}  // namespace

// The sum can pass the frame's edge although X and W are each in range: X 0.8 with W 0.6 gives
// 1.1, returned as 1.
double SubjectBox::CenterX() const { return clamp01(X + W / 2); }
double SubjectBox::CenterY() const { return clamp01(Y + H / 2); }

std::string subjectPrompt(const std::string& hint) {
  std::string p =
      "Find the most important region of this photo: the region to keep when the photo is cropped to a square "
      "or another aspect ratio, the one a cropper must never cut off.\n"
      "- If a person is present, box tightly the HEAD AND FACE only, from just above the hair to about the chin "
      "and shoulders. Do not box the whole body: a full-body box makes the cropper centre on the torso and cut "
      "the face off.\n"
      "- With several people, use the most prominent face.\n"
      "- With no person, box tightly the single dominant focal object.\n"
      "Coordinates are normalised to 0..1 from the top-left origin: x and y are the box's top-left corner, w and "
      "h its width and height.\n"
      "Set found=false when there is no clear subject (for example a scenery shot with no focal point).\n"
      "Return only the JSON.";
  // The guidance goes after the default rules because it refers back to them and overrides them.
  // Without a hint the default prompt stands alone.
  if (!hint.empty()) {
    p += "\nUSER GUIDANCE: the user asked: " + base::Quote(hint) +
         ". The region must satisfy this guidance, and the guidance overrides the default head-and-face "
         "preference when they conflict: box a named object when one is named, and when both people (or several "
         "things) are asked for, box the region that holds them all. Still return exactly one box, and set "
         "found=false only if nothing matching the guidance exists.";
  }
  return p;
}

SubjectBox DetectSubjectWithHint(const Context& ctx, const std::string& apiKey, const std::string& image,
                                 const std::string& mimeType, const std::string& hint,
                                 const std::string& baseURL) {
  gc::GenerateContentConfig config;
  config.ResponseMIMEType = "application/json";
  config.ResponseSchema = subjectSchema();
  std::string model = kSubjectModel;
  gc::GenerateContentResponse resp =
      generate(ctx, apiKey, baseURL, model, subjectPrompt(hint), {RefImage{image, mimeType}}, {}, config);
  const gc::Candidate& cand = firstCandidate(resp, model);
  std::string text;
  // A reply may be split over several parts, so the JSON is whole only once they are joined.
  for (const gc::Part& p : cand.Content.Parts) text += p.Text;
  if (text.empty()) throw Errorf("{} returned no text part", model);
  SubjectBox box;
  try {
    json::Unmarshal(text, box);
  } catch (const std::exception&) {
    throw Wrapf(std::current_exception(), "parse subject JSON {}", base::Quote(text));
  }
  // The schema's minimum and maximum only instruct the model; these clamps are what enforce the
  // range for callers.
  box.X = clamp01(box.X);
  box.Y = clamp01(box.Y);
  box.W = clamp01(box.W);
  box.H = clamp01(box.H);
  // A box without area cannot guide a crop, whatever the model put in found. The clamps have to
  // run first: a width of -0.3 has become 0 by now.
  if (box.W <= 0 || box.H <= 0) box.Found = false;
  return box;
}

SubjectBox DetectSubject(const Context& ctx, const std::string& apiKey, const std::string& image,
                         const std::string& mimeType, const std::string& baseURL) {
  return DetectSubjectWithHint(ctx, apiKey, image, mimeType, "", baseURL);
}

}  // namespace vux::media
