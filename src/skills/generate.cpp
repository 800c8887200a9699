// The four generation skills: an image (Gemini or the OpenAI Images API), a
// Veo video, a music clip and speech, each saved under a name that replaces
// no existing file.
#include <sys/stat.h>

#include <cerrno>
#include <map>
#include <mutex>

#include "base/base64.h"
#include "base/filepath.h"
#include "base/files.h"
#include "base/text.h"
#include "base/unicode.h"
#include "client/client.h"
#include "geminiaccess/geminiaccess.h"
#include "geminiaccess/per_client.h"
#include "geminiclient/geminiclient.h"
#include "media/media.h"
#include "net/net.h"
#include "skills/internal.h"
#include "skills/skills.h"

namespace vux::skills {

namespace ga = geminiaccess;
namespace gc = geminiclient;
namespace fp = base::filepath;

namespace {

// Turns one tool call into one generated file. A handler reads its arguments, settles access and a
// free output name, collects the provider's bytes in memory and hands them to saveGenerated, so a
// generation that fails leaves no output behind. The Gemini handlers work through ga::Run, whose
// callback leaves its data in a captured variable that is read once the run is over. Missing
// access, an unsupported model or a reply without data becomes an error result; failed decoding
// and a failed final write are thrown to the caller.
constexpr const char* kOpenAIImageModel = "gpt-image-2";
constexpr const char* kMusicModel = "lyria-3-clip-preview";
constexpr const char* kDefaultVoice = "Puck";

// The client's source after one access query; the failure's text otherwise.
std::shared_ptr<ga::Source> readyGeminiSource(const Context& ctx, const std::shared_ptr<client::Client>& cl,
                                              std::string* failure) {
  std::shared_ptr<ga::Source> src = ga::SourceFor(cl);
  // The value of Get is dropped: the call is made for its exception, so that missing access shows
  // up before any model or option is examined.
  try {
    src->Get(ctx);
  } catch (const std::exception& e) {
    *failure = e.what();
    return nullptr;
  }
  return src;
}

// The common start of the Gemini skills: the access first, then the name of
// the output.
struct GeminiCall {
  std::shared_ptr<ga::Source> src;
  std::string path;
  std::string failure;  // no access: reported to the character
};

GeminiCall startGemini(const Context& ctx, const std::shared_ptr<client::Client>& cl, const Args& args) {
  GeminiCall g;
  g.src = readyGeminiSource(ctx, cl, &g.failure);
  // Without access the path stays empty, so a caller must test src before it uses path.
  if (g.src) g.path = getUniquePath(stringOr(args, "path"));
  return g;
}

// Runs one of the media routines with the access's credential and base URL
// and returns its bytes.
template <class Options, class Gen>
std::string generateBytes(const Context& ctx, ga::Source* src, const Options& opts, Gen gen) {
  std::string bytes;
  ga::Run(ctx, src, [&](const Context& c, const ga::Access& a) {
    // Works on a copy because the base URL belongs to this access, while the caller's options stay
    // as they were. Should the callback run again, it starts from the same options and replaces
    // the bytes instead of adding to them.
    Options o = opts;
    o.BaseURL = a.BaseURL;
    bytes = gen(c, a.Credential, o).Data;
  });
  return bytes;
}

std::optional<std::string> unsupportedModel(const std::string& model, const std::vector<std::string>& allowed) {
  // An absent model is no error: the empty name goes on unchanged in the options.
  if (model.empty()) return std::nullopt;
  for (const std::string& m : allowed) {
    if (m == model) return std::nullopt;
  }
  return fmt::format("unsupported model {} — choose one of: {}", base::Quote(model), fmt::join(allowed, ", "));
}

// The common ending of every generation skill.
Result saveGenerated(const std::string& path, const std::string& data) {
  // The parent mode lets "cats/my_cat.png" be saved when "cats" does not exist yet. A write
  // failure is not caught here and reaches the skill's caller as an exception.
  writeUserFile(path, data, 0644, 0755);
  Result r = Result::object();
  r["success"] = true;
  r["path"] = path;
  // Both members hold the name really written, which can differ from the one asked for: "cat.png"
  // may come back as "cat_1.png".
  r["actual_path"] = path;
  return r;
}

// Reference images: the text elements of an array, read whole and typed by
// their extension.
std::vector<media::RefImage> loadRefImages(const json::Value* v) {
  std::vector<media::RefImage> out;
  // A missing argument or one that is not an array means no reference images, not a failure.
  if (v == nullptr || !v->is_array()) return out;
  for (const json::Value& e : *v) {
    // Elements that are not text, or are empty, are passed over silently: ["a.png", 5, ""] loads
    // one image.
    if (!e.is_string() || e.get_ref<const std::string&>().empty()) continue;
    const std::string& path = e.get_ref<const std::string&>();
    media::RefImage img;
    try {
      // One bad file ends the whole load. The read comes before the type test, so an unreadable
      // "x.gif" reports the read error, not the unsupported type.
      img.Data = readUserFile(path);
    } catch (const std::exception&) {
      throw Wrapf(std::current_exception(), "reading reference image {}", base::Quote(path));
    }
    img.MIMEType = media::mimeForImagePath(path);
    if (img.MIMEType.empty()) {
      throw Errorf("unsupported reference image type {} — use .png, .jpg, or .webp", base::Quote(fp::Ext(path)));
    }
    out.push_back(std::move(img));
  }
  return out;
}

// ---- OpenAI Images API

struct openAIImage {
  std::string b64_json;
};
VUX_JSON_RECORD(openAIImage, json::Field("b64_json", &openAIImage::b64_json));
struct openAIImages {
  std::vector<openAIImage> data;
};
VUX_JSON_RECORD(openAIImages, json::Field("data", &openAIImages::data));

// Takes just the prompt and the output name; the model is fixed, and the Gemini options of the
// call do not reach this function.
Result generateOpenAIImage(const Context& ctx, const std::shared_ptr<client::Client>& cl, const std::string& prompt,
                           const std::string& path) {
  std::string key = media::resolveOpenAIKey(ctx, cl);
  if (key.empty()) return errorResult("OpenAI API key not set");
  net::Request req;
  req.method = "POST";
  req.url = media::openAIBaseURL() + "/v1/images/generations";
  req.ctx = ctx;
  req.headers.Set("Content-Type", "application/json");
  req.headers.Set("Authorization", "Bearer " + key);
  req.body = net::Body::String(
      json::Marshal(json::Value{{"model", kOpenAIImageModel}, {"prompt", prompt}, {"response_format", "b64_json"}}));
  net::Response resp = net::Do(std::move(req));
  // Read whatever the status: an error reply without data is an empty
  // generation.
  openAIImages reply = json::Unmarshal<openAIImages>(resp.body);
  // An empty list must be caught before front() is used below.
  if (reply.data.empty()) return errorResult("Generation failed");
  std::string bytes;
  try {
    bytes = base::DecodeBase64(reply.data.front().b64_json);
  } catch (const std::exception&) {
    throw Wrap(std::current_exception(), "decode image data");
  }
  return saveGenerated(path, bytes);
}

}  // namespace

// With "cats/a.png" and "cats/a_1.png" both taken, the answer is "cats/a_2.png".
std::string getUniquePath(const std::string& path) {
  // Anything that can be inspected counts as taken, a dangling link too; a
  // name that cannot be inspected ends the search (writing it reports why).
  auto taken = [](const std::string& p, bool* stop) {
    struct stat st {};
    if (::lstat(p.c_str(), &st) == 0) return true;
    // ENOENT alone means the name is free. Any other error, such as a directory that may not be
    // searched, would probably meet the next candidate too.
    if (errno != ENOENT) *stop = true;
    return false;
  };
  bool stop = false;
  if (!taken(path, &stop)) return path;
  // The extension runs from the last "." of the last element.
  std::string ext = fp::Ext(path);
  // Cutting from the end keeps the directory and earlier dots: "a.b/c.tar.gz" splits into
  // "a.b/c.tar" and ".gz", so the first candidate is "a.b/c.tar_1.gz". A name without an extension
  // just gets "_1" at its end.
  std::string base = path.substr(0, path.size() - ext.size());
  for (int n = 1;; ++n) {
    std::string candidate = fmt::format("{}_{}{}", base, n, ext);
    // taken answers false when it sets stop, so a name that cannot be inspected is returned here
    // as well.
    if (!taken(candidate, &stop) || stop) return candidate;
  }
}

Result generateImage(const Context& ctx, const std::shared_ptr<client::Client>& cl, const Args& args) {
  std::string prompt = stringOr(args, "prompt");
  // Chosen before the provider is known, since both branches need it; this is why startGemini,
  // which asks for access first, is not used here.
  std::string path = getUniquePath(stringOr(args, "path"));
  std::string provider = stringOr(args, "provider");
  if (provider == "openai") return generateOpenAIImage(ctx, cl, prompt, path);
  // An absent provider means Gemini. The comparison is exact, so "Gemini" with a capital is
  // refused.
  if (!provider.empty() && provider != "gemini") return errorResult("Generation failed");

  std::string failure;
  std::shared_ptr<ga::Source> src = readyGeminiSource(ctx, cl, &failure);
  if (!src) return errorResult(failure);
  std::string model = stringOr(args, "model");
  if (auto bad = unsupportedModel(model, media::imageModels())) return errorResult(*bad);
  media::ImageGenOptions opts;
  opts.Model = model;
  opts.AspectRatio = stringOr(args, "aspect_ratio");
  opts.ImageSize = stringOr(args, "resolution");
  const json::Value* grounding = arg(args, "grounding");
  // Needs a real JSON true; the text "true" or the number 1 leaves the search off.
  opts.Search = grounding != nullptr && grounding->is_boolean() && grounding->get<bool>();
  try {
    // Caught here so that a bad reference path is reported to the character, while errors from the
    // generation itself are thrown.
    opts.Images = loadRefImages(arg(args, "reference_images"));
  } catch (const std::exception& e) {
    return errorResult(e.what());
  }
  return saveGenerated(path, generateBytes(ctx, src.get(), opts, [&](const Context& c, const std::string& key,
                                                                      const media::ImageGenOptions& o) {
                         return media::GenImageBytes(c, key, prompt, o);
                       }));
}

Result generateVideo(const Context& ctx, const std::shared_ptr<client::Client>& cl, const Args& args) {
  std::string prompt = stringOr(args, "prompt");
  GeminiCall g = startGemini(ctx, cl, args);
  if (!g.src) return errorResult(g.failure);
  std::string model = stringOr(args, "model");
  if (auto bad = unsupportedModel(model, media::videoModels())) return errorResult(*bad);
  media::VideoGenOptions opts;
  opts.Model = model;
  opts.AspectRatio = stringOr(args, "aspect_ratio");
  opts.Resolution = stringOr(args, "resolution");
  opts.NegativePrompt = stringOr(args, "negative_prompt");
  // A duration given as text, such as "8", is ignored and the option keeps its default.
  if (const json::Value* d = arg(args, "duration"); d != nullptr && d->is_number()) {
    // Whole seconds, cut toward zero; values past the integer range saturate.
    double secs = d->get<double>();
    // Converting a double outside the int64_t range is undefined behaviour. The bound lies
    // slightly below INT64_MAX (about 9.22e18), so whatever reaches the cast fits; 7.9 becomes 7.
    if (secs >= 9.2e18) opts.DurationSeconds = INT64_MAX;
    else if (secs <= -9.2e18) opts.DurationSeconds = INT64_MIN;
    else opts.DurationSeconds = static_cast<int64_t>(secs);
  }
  return saveGenerated(g.path, generateBytes(ctx, g.src.get(), opts, [&](const Context& c, const std::string& key,
                                                                          const media::VideoGenOptions& o) {
                         return media::GenVideoBytes(c, key, prompt, o);
                       }));
}

Result generateMusic(const Context& ctx, const std::shared_ptr<client::Client>& cl, const Args& args) {
  std::string prompt = stringOr(args, "prompt");
  GeminiCall g = startGemini(ctx, cl, args);
  if (!g.src) return errorResult(g.failure);
  // Unset means no audio part was found, which differs from a part whose data is empty.
  std::optional<std::string> bytes;
  ga::Run(ctx, g.src.get(), [&](const Context& c, const ga::Access& a) {
    std::shared_ptr<gc::Client> client = ga::NewClient(c, a);
    gc::GenerateContentResponse resp =
        client->GenerateContent(c, kMusicModel, {gc::Content{"user", {gc::Part::FromText(prompt)}}});
    // Drops what an earlier run of the callback may have left, so that a reply without audio
    // cannot pass off older bytes as its own.
    bytes.reset();
    if (resp.Candidates.empty()) return;
    // Searches the first candidate alone and stops at its first inline part; text parts before it
    // are skipped.
    for (const gc::Part& p : resp.Candidates.front().Content.Parts) {
      if (p.InlineData) {
        bytes = p.InlineData->Data;
        return;
      }
    }
  });
  if (!bytes) return errorResult("No audio data found");
  return saveGenerated(g.path, *bytes);
}

Result generateAudio(const Context& ctx, const std::shared_ptr<client::Client>& cl, const Args& args) {
  std::string text = stringOr(args, "text");
  std::string voice = stringOr(args, "voice");
  // Applies to an absent voice and to one that is not text; any other name is passed on unchecked.
  if (voice.empty()) voice = kDefaultVoice;
  GeminiCall g = startGemini(ctx, cl, args);
  if (!g.src) return errorResult(g.failure);

  std::optional<std::string> encoded;
  ga::Run(ctx, g.src.get(), [&](const Context& c, const ga::Access& a) {
    // No time-out of its own: the call's context bounds it.
    std::optional<std::vector<std::string>> parts =
        media::requestSpeech(c, net::Client(), a.Credential, text, voice, a.BaseURL);
    encoded.reset();
    // No value and an empty list both leave encoded unset and end in the same error result below.
    if (parts && !parts->empty()) encoded = parts->front();
  });
  if (!encoded) return errorResult("Failed to generate audio");
  std::string pcm;
  try {
    pcm = base::DecodeBase64(*encoded);
  } catch (const std::exception&) {
    throw Wrap(std::current_exception(), "decode audio data");
  }
  // The extension survives the renaming, so "speech_1.wav" still gets its header, as does
  // "SPEECH.WAV". Under any other extension the decoded bytes are saved as they came.
  if (base::ToLower(fp::Ext(g.path)) == ".wav") pcm = media::AddWavHeader(pcm, 24000, 1, 16);
  return saveGenerated(g.path, pcm);
}

}  // namespace vux::skills
