// Words about media with Gemini: a photo's search description and category
// tags, the summary of a video or a recording, and the choice of a video
// small enough to send when it has no audio track.
#include "base/files.h"
#include "base/json.h"
#include "base/unicode.h"
#include "geminiaccess/geminiaccess.h"
#include "geminiclient/geminiclient.h"
#include "highlight/gemini.h"
#include "imagetools/imagetools.h"
#include "media/media.h"

namespace vux::imagetools {

namespace gc = geminiclient;

namespace {

// Sends a photo, video or recording to a Gemini model and turns the reply into a classification or
// trimmed text. The functions taking an access source run their client-taking counterparts inside
// geminiaccess::Do and carry the result out through a captured variable. Those counterparts build
// the media part, call GenerateContent and join the answer with replyText. Uploaded copies are
// deleted by local guard objects, so this happens on a throw as well as on success. Choosing a
// silent video is separate and looks only at file sizes.
constexpr int64_t kInlineImageLimit = 15 * 1024 * 1024;
constexpr int64_t kSilentVideoLimit = 100 * 1024 * 1024;

const char* const kClassifyModel = "gemini-3.1-flash-lite";
// Written "models/gemini-3-flash-preview" in the API's resource form; the
// client adds the "models/" segment itself.
const char* const kSummaryModel = "gemini-3-flash-preview";

// The three names asked for here must stay in step with classificationSchema and
// classificationReply, which describe the same object to the API and to the parser.
const char* const kClassifyPrompt =
    "Analyze this photo for a photo library. Provide THREE things:\n"
    "1. categories: 1-3 concise tags, MOST RELEVANT FIRST. Choose from common buckets: People, Animals, Birds, "
    "Food, Nature, Landscape, Places, Indoor, Vehicles, Document, Receipt, Screenshot — or a short noun if none "
    "fits. Prefer fewer accurate tags over many vague ones.\n"
    "2. isLowValue: true if this is a receipt, screenshot, document scan, or an accidental/blurry shot the user "
    "would not want highlighted.\n"
    "3. description: 2-3 sentences describing the photo FOR SEARCH — concrete subjects, objects, scene type, "
    "mood. No hedging (\"appears to be\"), no meta-commentary (\"this image shows\"); state it directly.";

// The Files API upload's progress, as whole lines among other workers'.
highlight::Progressf progressPrinter() {
  return [](const std::string& line) { progressLine(line); };
}

// The text parts of the first candidate that are not thoughts, joined.
std::string replyText(const gc::GenerateContentResponse& resp) {
  std::string out;
  // No candidates gives an empty string rather than an error; summarizeWithGeminiClient rejects
  // that itself.
  if (resp.Candidates.empty()) return out;
  for (const gc::Part& p : resp.Candidates.front().Content.Parts) {
    if (!p.Thought) out += p.Text;
  }
  return out;
}

json::Value classificationSchema() {
  json::Value s = json::Value::object();
  s["type"] = "OBJECT";
  json::Value props = json::Value::object();
  props["categories"] = json::Value::object(
      {{"type", "ARRAY"},
       {"items", json::Value::object({{"type", "STRING"}})},
       {"description", "1-3 short category labels, most relevant first"}});
  props["isLowValue"] =
      json::Value::object({{"type", "BOOLEAN"}, {"description", "True for receipts/screenshots/documents/blurry shots"}});
  props["description"] = json::Value::object({{"type", "STRING"}, {"description", "2-3 sentence search description"}});
  s["properties"] = props;
  // All three properties are required, so the model is told not to leave one out when it has
  // little to say.
  s["required"] = json::Value::array({"categories", "isLowValue", "description"});
  return s;
}

struct classificationReply {
  std::vector<std::string> categories;
  bool isLowValue = false;
  std::string description;
};
VUX_JSON_RECORD(classificationReply, json::Field("categories", &classificationReply::categories),
                json::Field("isLowValue", &classificationReply::isLowValue),
                json::Field("description", &classificationReply::description));

}  // namespace

ImageClassification parseImageClassification(const std::string& reply) {
  // The model may wrap its JSON in a Markdown code fence, which the JSON parser would reject.
  // Trimming first puts such a fence at the very start of the text.
  std::string text = media::stripCodeFences(std::string(base::TrimSpace(reply)));
  classificationReply parsed;
  try {
    json::Unmarshal(text, parsed);
  } catch (const std::exception&) {
    throw Wrap(std::current_exception(), "parsing classification JSON");
  }
  ImageClassification out;
  out.Description = std::string(base::TrimSpace(parsed.description));
  // A description is mandatory, and one of only white space counts as empty. An empty category
  // list is accepted and gives an empty string.
  if (out.Description.empty()) throw Error("Gemini returned an empty description");
  for (const std::string& c : parsed.categories) {
    // The separator goes in front of all but the first tag: "Dog" and "Beach" become "Dog, Beach".
    if (!out.Categories.empty()) out.Categories += ", ";
    out.Categories += c;
  }
  return out;
}

ImageClassification classifyImageWithGeminiClient(const Context& ctx, gc::Client& client, const std::string& path,
                                                  const std::string& mimeType) {
  const int64_t size = base::Stat(path).size;
  gc::Part image;
  std::string uploaded;
  // Refers to the variable uploaded rather than copying it, so it sees the name assigned later.
  // While the name is empty, as for an inline image or a failed upload, the destructor deletes
  // nothing.
  struct DeleteAfter {
    gc::Client& client;
    std::string& name;
    ~DeleteAfter() {
      if (!name.empty()) highlight::DeleteGeminiFile(client, name);
    }
  } cleanup{client, uploaded};
  // Exactly 15728640 bytes still goes inline; one byte more takes the upload path.
  if (size > kInlineImageLimit) {
    gc::File f = highlight::UploadToGeminiAndWait(ctx, client, path, mimeType, progressPrinter());
    // Stored right after the upload, so that a failure in any later step still deletes the remote
    // copy.
    uploaded = f.Name;
    image = gc::Part::FromURI(f.URI, f.MIMEType);
  } else {
    image = gc::Part::FromBytes(base::ReadFile(path), mimeType);
  }
  gc::GenerateContentConfig cfg;
  // Leaves room for a few sentences and tags. A reply cut off at this limit would be incomplete
  // JSON and fail in parseImageClassification.
  cfg.MaxOutputTokens = 512;
  cfg.ResponseMIMEType = "application/json";
  cfg.ResponseSchema = classificationSchema();
  gc::GenerateContentResponse resp = client.GenerateContent(
      ctx, kClassifyModel, {gc::Content{"user", {image, gc::Part::FromText(kClassifyPrompt)}}}, cfg);
  return parseImageClassification(replyText(resp));
}

ImageClassification classifyImageWithGemini(const Context& ctx, geminiaccess::Source* src, const std::string& path,
                                            const std::string& mimeType) {
  ImageClassification out;
  // The callback assigns out as a whole, so nothing from an earlier call could mix into the
  // result.
  geminiaccess::Do(ctx, src, [&](gc::Client& client) { out = classifyImageWithGeminiClient(ctx, client, path, mimeType); });
  return out;
}

std::string summarizeWithGeminiClient(const Context& ctx, gc::Client& client, const std::string& path,
                                      const std::string& mimeType, const std::string& prompt) {
  gc::File f = highlight::UploadToGeminiAndWait(ctx, client, path, mimeType, progressPrinter());
  // Created only once the upload has returned, so there is always a file to delete and no check
  // for an empty name is needed. It keeps its own copy of the name.
  struct DeleteAfter {
    gc::Client& client;
    std::string name;
    ~DeleteAfter() { highlight::DeleteGeminiFile(client, name); }
  } cleanup{client, f.Name};
  // No config is passed, unlike for classification: the reply is free text, with no schema or
  // token limit set here.
  gc::GenerateContentResponse resp =
      client.GenerateContent(ctx, kSummaryModel, {gc::Content{"", {gc::Part::FromURI(f.URI, f.MIMEType),
                                                                    gc::Part::FromText(prompt)}}});
  std::string summary(base::TrimSpace(replyText(resp)));
  // Also covers a reply without candidates and one made up only of thoughts, since replyText
  // returns an empty string for both.
  if (summary.empty()) throw Error("Gemini returned an empty summary");
  return summary;
}

std::string summarizeWithGemini(const Context& ctx, geminiaccess::Source* src, const std::string& path,
                                const std::string& mimeType, const std::string& prompt) {
  std::string out;
  geminiaccess::Do(ctx, src,
                   [&](gc::Client& client) { out = summarizeWithGeminiClient(ctx, client, path, mimeType, prompt); });
  return out;
}

std::string pickSilentVideoCandidate(const std::string& path, const std::string& name,
                                     const std::string& contentType, const std::string& proxyPath) {
  // The original is tried before the proxy, so the proxy is used only when the original cannot be
  // read or is too large.
  for (const std::string& p : {path, proxyPath}) {
    if (p.empty()) continue;
    std::optional<base::FileInfo> fi;
    // A failed Stat only rules out this candidate; letting it escape would keep the proxy from
    // being tried.
    try {
      fi = base::Stat(p);
    } catch (const std::exception&) {
      continue;
    }
    // The limit is inclusive: 104857600 bytes is accepted.
    if (fi->size <= kSilentVideoLimit) return p;
  }
  // Shifting by 20 turns bytes into MiB, so the message says 100 and follows the constant if it
  // changes.
  throw Errorf("video has no audio track and no copy under {}MB to send to Gemini", kSilentVideoLimit >> 20);
}

}  // namespace vux::imagetools
