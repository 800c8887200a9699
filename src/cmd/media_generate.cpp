// vux media generate image|video|music|audio|text: new media from a prompt
// with Gemini models through the process's one Gemini access source, or an
// image from the OpenAI Images API with the user's own OpenAI key.
#include "cmd/media_generate.h"

#include <iostream>
#include <iterator>
#include <limits>

#include "auth/auth.h"
#include "base/base64.h"
#include "base/filepath.h"
#include "base/files.h"
#include "base/json.h"
#include "base/osenv.h"
#include "base/signals.h"
#include "base/text.h"
#include "base/unicode.h"
#include "cmd/cmd.h"
#include "cmd/keys.h"
#include "cmd/media.h"
#include "geminiaccess/geminiaccess.h"
#include "geminiclient/geminiclient.h"
#include "highlight/gemini.h"
#include "net/net.h"
#include "output/output.h"

namespace vux::cmd {

namespace ga = geminiaccess;

namespace {

// The music, speech and OpenAI commands offer no --model flag, so their model names are fixed
// here. Of these three, only kOpenAIModel is put into a request in this code; kMusicModel and
// kSpeechModel are used just for progress lines and printed results, so editing them changes what
// is reported, not what is asked for.
constexpr const char* kMusicModel = "lyria-3-clip-preview";
constexpr const char* kSpeechModel = "gemini-3.1-flash-tts-preview";
constexpr const char* kOpenAIModel = "gpt-image-2";
// The limit is inclusive: 14 --image values pass and 15 are refused. The image command checks the
// count before it reads the image files.
constexpr int kMaxRefImages = 14;

// The separator goes in front of an item once something has been written, so there is no trailing
// comma: {"a", "b"} gives "a, b" and an empty list gives "".
std::string joined(const std::vector<std::string>& items) {
  std::string out;
  for (const std::string& s : items) {
    if (!out.empty()) out += ", ";
    out += s;
  }
  return out;
}

bool contains(const std::vector<std::string>& items, const std::string& s) {
  for (const std::string& i : items)
    if (i == s) return true;
  return false;
}

// An empty model passes because it means the flag was left out; callers then show the first entry
// of the same list as the model in use. Matching is exact and case-sensitive.
void checkModel(const std::string& model, const std::vector<std::string>& allowed) {
  if (!model.empty() && !contains(allowed, model)) {
    throw Errorf("unsupported model {} — choose one of: {}", base::Quote(model), joined(allowed));
  }
}

// Every output is written whole to a temporary file beside it and renamed
// over it, so a failed write never leaves a half-written file behind.
void writeOutput(const std::string& path, std::string_view data) { base::WriteFileAtomic(path, data, 0644); }

// Lower-casing lets "CLIP.MP4" match the lower-case extensions in the tables below.
std::string lowerExt(const std::string& path) { return base::ToLower(base::filepath::Ext(path)); }

// The music command prints this record too, since its result has the same two keys.
struct generateImageResult {
  std::string model;
  std::string output;
};
VUX_JSON_RECORD(generateImageResult, json::Field("model", &generateImageResult::model),
                json::Field("output", &generateImageResult::output));

// Unlike the image result, this one also echoes the prompt back to the caller.
struct generateVideoResult {
  std::string model;
  std::string output;
  std::string prompt;
};
VUX_JSON_RECORD(generateVideoResult, json::Field("model", &generateVideoResult::model),
                json::Field("output", &generateVideoResult::output),
                json::Field("prompt", &generateVideoResult::prompt));

struct generateAudioResult {
  std::string format;
  std::string model;
  std::string output;
};
VUX_JSON_RECORD(generateAudioResult, json::Field("format", &generateAudioResult::format),
                json::Field("model", &generateAudioResult::model),
                json::Field("output", &generateAudioResult::output));

// Mirrors just the part of the reply that is read: {"data": [{"b64_json": "..."}]}.
struct openAIImage {
  std::string b64_json;
};
VUX_JSON_RECORD(openAIImage, json::Field("b64_json", &openAIImage::b64_json));
struct openAIImagesReply {
  std::vector<openAIImage> data;
};
VUX_JSON_RECORD(openAIImagesReply, json::Field("data", &openAIImagesReply::data));

// A failure whose text names the secret comes back with the secret hidden
// (the cause stays inspectable).
[[noreturn]] void rethrowRedacted(const std::exception_ptr& e, const std::string& secret) {
  // The empty check matters because find("") matches in every string. When the text does not
  // contain the secret, the original exception is rethrown as it was, so its type survives; only a
  // redacted failure becomes a new Error.
  std::string text = ErrorText(e);
  if (secret.empty() || text.find(secret) == std::string::npos) std::rethrow_exception(e);
  throw Error(hide(text, secret), e);
}

// Sends one POST, takes the first image of the reply, decodes it and hands the bytes to
// writeImageWithCorrectExtension. Returns the path really written, which can differ from the
// requested one. The request, the status check and the decoding sit in one try block so that their
// errors all pass through the redaction; writing the file is outside it.
std::string generateOpenAIImage(const Context& ctx, const std::string& key, const std::string& prompt,
                                const std::string& requested) {
  std::string base = media::openAIBaseURL();
  output::Progressf("[vux] generating image with openai {}...", kOpenAIModel);
  std::string bytes;
  try {
    json::Value body = json::Value::object();
    body["model"] = kOpenAIModel;
    body["prompt"] = prompt;
    body["response_format"] = "b64_json";
    net::Request req;
    req.method = "POST";
    req.url = base + "/v1/images/generations";
    req.ctx = ctx;
    req.headers.Set("Content-Type", "application/json");
    req.headers.Set("Authorization", "Bearer " + key);
    req.body = net::Body::String(json::Marshal(body));
    net::Response resp = net::Do(std::move(req));
    // An HTTP error status arrives as an ordinary response, so it is turned into an exception
    // here. The server's body becomes part of the message, and it may quote the key, which is why
    // this throw has to stay inside the outer try.
    if (resp.status >= 400) throw Errorf("OpenAI API error: {}", resp.body);
    openAIImagesReply reply = json::Unmarshal<openAIImagesReply>(resp.body);
    // The emptiness test must come first: front() on an empty vector is undefined behaviour.
    if (reply.data.empty() || reply.data.front().b64_json.empty()) {
      throw Error("no image data returned from OpenAI");
    }
    // The inner try only adds which step failed; the wrapped error is then caught by the outer
    // handler like the others.
    try {
      bytes = base::DecodeBase64(reply.data.front().b64_json);
    } catch (const std::exception&) {
      throw Wrap(std::current_exception(), "failed to decode OpenAI b64_json");
    }
  } catch (const std::exception&) {
    // This call does not return, so the write below is reached only with successfully decoded
    // bytes.
    rethrowRedacted(std::current_exception(), key);
  }
  return writeImageWithCorrectExtension(bytes, requested);
}

// Takes the path that the writer returned rather than the --output value, so the notification, the
// progress line and the JSON result name the file that exists on disk.
void finishImage(const std::string& model, const std::string& written) {
  output::Notify("vux — image ready", written);
  output::Progressf("[vux] wrote image to {}", written);
  output::Print(generateImageResult{model, written});
}

}  // namespace

// ---- shared helpers ---------------------------------------------------------------

media::RefImage loadRefImage(const std::string& path) { return media::loadRefImage(path, "image"); }

// Keeps the order of the paths. An absent flag gives an empty list and so an empty result; an
// exception from one file abandons the whole list.
std::vector<media::RefImage> loadRefImages(const std::vector<std::string>& paths) {
  std::vector<media::RefImage> out;
  for (const std::string& p : paths) out.push_back(loadRefImage(p));
  return out;
}

// Recognises an image by its leading signature bytes, and returns "" when none matches, which
// callers treat as "unknown" rather than as an error. The literals hold no zero byte, which
// compare() would take as the end of the signature.
std::string sniffImageExt(const std::string& data) {
  if (data.size() >= 8 && data.compare(0, 8, "\x89PNG\r\n\x1a\n") == 0) return ".png";
  if (data.size() >= 3 && data.compare(0, 3, "\xFF\xD8\xFF") == 0) return ".jpg";
  // A WebP file starts with "RIFF", then a four-byte size that is skipped, then "WEBP" at offset
  // 8, hence the minimum of 12 bytes. The length test also keeps compare(8, ...) from throwing
  // out_of_range on short data.
  if (data.size() >= 12 && data.compare(0, 4, "RIFF") == 0 && data.compare(8, 4, "WEBP") == 0) return ".webp";
  return "";
}

// Makes the file name agree with the actual bytes, then writes. Requesting "cat.png" and getting
// JPEG data cuts the 4 characters of ".png" from the 7-character name and saves "cat.jpg"; a plain
// "cat" becomes "cat.jpg" as well. Unrecognised data is written under the requested name. Callers
// must report the returned path, not the one they passed in.
std::string writeImageWithCorrectExtension(const std::string& data, const std::string& requested) {
  std::string sniffed = sniffImageExt(data);
  std::string path = requested;
  if (!sniffed.empty()) {
    std::string ext = base::filepath::Ext(requested);
    std::string lower = base::ToLower(ext);
    // JPEG has two accepted spellings, so "photo.jpeg" and "photo.JPG" are left alone instead of
    // being renamed.
    bool agree = lower == sniffed || (sniffed == ".jpg" && (lower == ".jpg" || lower == ".jpeg"));
    if (!agree) {
      path = requested.substr(0, requested.size() - ext.size()) + sniffed;
      // substr(1) drops the dot for the message. On an empty string it would throw out_of_range,
      // so a name without an extension needs the guard; sniffed is known to be non-empty here.
      output::Progressf("[vux] provider returned {}, not {} — saving as {} instead of {}", sniffed.substr(1),
                        lower.empty() ? "" : lower.substr(1), path, requested);
    }
  }
  // The overwrite concerns the corrected path, so a file already at "cat.jpg" is replaced even
  // though "cat.png" was requested.
  writeOutput(path, data);
  return path;
}

// Judges by extension alone and does not open the file. An empty result means unsupported, and the
// caller has to reject it before uploading.
std::string mimeForVideoPath(const std::string& path) {
  std::string ext = lowerExt(path);
  if (ext == ".mp4") return "video/mp4";
  if (ext == ".mov") return "video/quicktime";
  if (ext == ".webm") return "video/webm";
  return "";
}

// Works like mimeForVideoPath but for the wider set that --file accepts. A type added to this
// table should also be added to the error text in uploadTextFiles, which lists the extensions by
// hand.
std::string mimeForTextFile(const std::string& path) {
  static const std::vector<std::pair<std::string, std::string>> types = {
      {".mp3", "audio/mpeg"}, {".wav", "audio/wav"},       {".m4a", "audio/mp4"},  {".aac", "audio/aac"},
      {".flac", "audio/flac"}, {".ogg", "audio/ogg"},      {".mp4", "video/mp4"},  {".mov", "video/quicktime"},
      {".webm", "video/webm"}, {".pdf", "application/pdf"}};
  std::string ext = lowerExt(path);
  for (const auto& [e, mime] : types)
    if (e == ext) return mime;
  return "";
}

// The callback returns nothing, so the audio comes back through the captured variable. It is
// assigned, not appended, so a repeated call would replace the earlier bytes. The source is a
// plain pointer: the caller must keep its shared_ptr alive until this returns.
std::string generateMusicBytes(const Context& ctx, ga::Source* src, const std::string& prompt) {
  std::string bytes;
  ga::Run(ctx, src, [&](const Context& c, const ga::Access& a) {
    bytes = media::genMusicWithImages(c, a.Credential, prompt, "", a.BaseURL, {}).Data;
  });
  return bytes;
}

// Only a value of exactly "-" reads the stream; other values come back untouched, spaces included.
// Piped text is trimmed, so "  hi\n" becomes "hi", and input of nothing but whitespace is an error
// rather than an empty prompt.
std::string readPromptArg(const std::string& value, std::istream& in) {
  if (value != "-") return value;
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad()) throw Error("reading the prompt from stdin: read error");
  std::string trimmed(base::TrimSpace(text));
  if (trimmed.empty()) throw Error("--prompt - reads the prompt from stdin, but nothing was piped in");
  return trimmed;
}

// Checks the type and the file, uploads the clip and waits for it, then returns a reference for
// the request together with a function that deletes the upload. The caller owns that function and
// must run it once generation has ended, on success and on failure.
std::pair<media::FileRef, cleanupFn> uploadExtendVideo(const Context& ctx, const std::string& path,
                                                       const ga::Access& access) {
  std::string mime = mimeForVideoPath(path);
  if (mime.empty()) {
    throw Errorf("--extend {}: unsupported video type (use .mp4, .mov, or .webm)", base::Quote(path));
  }
  try {
    // The result is dropped: the call is made for the exception it throws on a missing file,
    // before a client is created.
    base::Stat(path);
  } catch (const std::exception&) {
    throw Wrap(std::current_exception(), "--extend");
  }
  std::shared_ptr<geminiclient::Client> cl = ga::NewClient(ctx, access);
  geminiclient::File f = highlight::UploadToGeminiAndWait(
      ctx, *cl, path, mime, [](const std::string& line) { output::WriteProgressLine(line); });
  std::string name = f.Name;
  // The URI goes into the request while the name is what deletion needs. The lambda holds its own
  // copy of the shared_ptr, so the client outlives this function until the cleanup is gone.
  return {media::FileRef{f.URI, mime}, [cl, name] { highlight::DeleteGeminiFile(*cl, name); }};
}

// Works in two passes: all paths are checked first and only then does uploading begin, so an
// unsupported third file is reported before the first two have been sent. On success the caller
// must run the returned cleanup; on an exception this function has already run it.
std::pair<std::vector<media::FileRef>, cleanupFn> uploadTextFiles(const Context& ctx,
                                                                  const std::vector<std::string>& paths,
                                                                  const ga::Access& access) {
  // Without files no client is created, and the cleanup does nothing, so the caller can run it
  // without asking whether there were uploads.
  if (paths.empty()) return {{}, [] {}};
  std::vector<std::string> mimes;
  for (const std::string& p : paths) {
    std::string mime = mimeForTextFile(p);
    if (mime.empty()) {
      throw Errorf(
          "--file {}: unsupported type (use audio .mp3/.wav/.m4a/.aac/.flac/.ogg, video .mp4/.mov/.webm, or "
          ".pdf; plain text goes in --prompt)",
          base::Quote(p));
    }
    try {
      base::Stat(p);
    } catch (const std::exception&) {
      throw Wrap(std::current_exception(), "--file");
    }
    // Kept parallel to paths: mimes[i] belongs to paths[i] in the upload loop.
    mimes.push_back(mime);
  }
  std::shared_ptr<geminiclient::Client> cl = ga::NewClient(ctx, access);
  // The cleanup is created before the first upload but must delete names added later. Sharing the
  // vector through a pointer makes that work; capturing a plain vector by value would freeze it
  // while empty.
  auto names = std::make_shared<std::vector<std::string>>();
  cleanupFn cleanup = [cl, names] {
    for (const std::string& n : *names) highlight::DeleteGeminiFile(*cl, n);
  };
  std::vector<media::FileRef> refs;
  for (size_t i = 0; i < paths.size(); i++) {
    try {
      geminiclient::File f = highlight::UploadToGeminiAndWait(
          ctx, *cl, paths[i], mimes[i], [](const std::string& line) { output::WriteProgressLine(line); });
      // The name is recorded as soon as the upload returns, so a failure on a later file can still
      // delete this one.
      names->push_back(f.Name);
      refs.push_back(media::FileRef{f.URI, mimes[i]});
    } catch (const std::exception&) {
      // If the third of three uploads fails, the first two are deleted and the error thrown names
      // the third path. The exception is saved first so that it can be wrapped after the cleanup
      // has run.
      std::exception_ptr e = std::current_exception();
      cleanup();
      throw Wrapf(e, "--file {}", base::Quote(paths[i]));
    }
  }
  return {refs, cleanup};
}

// ---- commands --------------------------------------------------------------------

std::unique_ptr<cli::Command> newMediaGenerateCmd() {
  auto c = std::make_unique<cli::Command>("generate", "Generate media (image, video, music, audio)");
  c->AddCommands(newMediaGenerateImageCmd(), newMediaGenerateVideoCmd(), newMediaGenerateMusicCmd(),
                 newMediaGenerateAudioCmd(), newMediaGenerateTextCmd());
  return c;
}

// The two providers part early in run: openai uses only the prompt and output flags, with the
// user's own key, and returns; gemini reads the remaining flags and goes through the shared access
// source. Both end in finishImage. Flags are looked up by name, so a renamed flag must be changed
// in both places.
std::unique_ptr<cli::Command> newMediaGenerateImageCmd() {
  auto c = std::make_unique<cli::Command>("image", "Generate an image from a text prompt");
  cli::FlagSet& f = c->Flags();
  f.String("provider", "", "gemini", "Provider: gemini|openai");
  f.String("prompt", "", "", "Text prompt for generation");
  f.String("output", "", "generated_image.png", "Output file path");
  // The default named in the help is typed by hand, while the name shown at run time is the first
  // entry of imageModels(). Keep the two in step when the list changes.
  f.String("model", "", "", "Gemini image model (default gemini-3.1-flash-image): " + joined(media::imageModels()));
  f.String("aspect-ratio", "", "", "Aspect ratio, e.g. 1:1, 16:9, 9:16, 21:9 (Gemini only)");
  f.String("resolution", "", "", "Image size: 512, 1K, 2K, 4K (Gemini 3.x only; ignored by 2.5)");
  f.StringArray("image", "", {}, "Reference/input image file (repeatable; for editing/composition)");
  f.Bool("grounding", "", false, "Enable Google Search grounding (web)");
  f.Bool("grounding-images", "", false, "Enable Google Search image-search grounding (gemini-3.1-flash-image only)");
  c->MarkFlagRequired("prompt");
  c->run = [](cli::Command& cmd, const std::vector<std::string>&) {
    Context ctx = base::RootContext();
    const std::string provider = cmd.LookupFlag("provider")->String();
    const std::string prompt = cmd.LookupFlag("prompt")->String();
    const std::string out = cmd.LookupFlag("output")->String();
    if (provider == "openai") {
      std::shared_ptr<client::Client> cl = resolveClient(true);
      std::string key = media::resolveOpenAIKey(ctx, cl);
      if (key.empty()) throw Error("OpenAI API key not set. Run 'vux keys set openai <key>' first");
      finishImage(kOpenAIModel, generateOpenAIImage(ctx, key, prompt, out));
      return;
    }
    if (provider != "gemini") throw Errorf("unsupported provider: {}", provider);

    std::shared_ptr<ga::Source> src = sharedGeminiSource();
    // The return value is not used. Calling it here lets a failure to obtain access stop the
    // command before reference images are read.
    src->Get(ctx);
    const std::string model = cmd.LookupFlag("model")->String();
    checkModel(model, media::imageModels());
    const std::vector<std::string>& images = cmd.LookupFlag("image")->StringSlice();
    if (images.size() > static_cast<size_t>(kMaxRefImages)) {
      throw Errorf("too many --image inputs ({}) — the model accepts at most {} reference images", images.size(),
                   kMaxRefImages);
    }
    media::ImageGenOptions opts;
    opts.Model = model;
    opts.AspectRatio = cmd.LookupFlag("aspect-ratio")->String();
    opts.ImageSize = cmd.LookupFlag("resolution")->String();
    opts.Images = loadRefImages(images);
    opts.Search = cmd.LookupFlag("grounding")->Bool();
    opts.ImageSearch = cmd.LookupFlag("grounding-images")->Bool();
    // For display only: the options still carry the empty model when the flag was left out.
    const std::string shown = model.empty() ? media::imageModels().front() : model;
    output::Progressf("[vux] generating image with {}...", shown);
    media::genResult res;
    // The base URL belongs to the access passed to the callback, so it is set on a copy of the
    // options. The shared options stay unchanged, and each call starts from the same values.
    ga::Run(ctx, src.get(), [&](const Context& c2, const ga::Access& a) {
      media::ImageGenOptions o = opts;
      o.BaseURL = a.BaseURL;
      res = media::GenImageBytes(c2, a.Credential, prompt, o);
    });
    finishImage(shown, writeImageWithCorrectExtension(res.Data, out));
  };
  return c;
}

// The run goes through flag combinations, the overwrite check and loading of frames before any
// upload or generation. Inside the access callback the clip to extend is uploaded, the video
// generated and the upload deleted; the output is written only after that has succeeded.
std::unique_ptr<cli::Command> newMediaGenerateVideoCmd() {
  auto c = std::make_unique<cli::Command>("video", "Generate a video from a text prompt (Gemini Veo)");
  cli::FlagSet& f = c->Flags();
  f.String("prompt", "", "", "Text prompt for video generation");
  f.String("output", "", "generated_video.mp4", "Output file path");
  f.String("model", "", "", "Veo model (default veo-3.1-generate-preview): " + joined(media::videoModels()));
  f.String("image", "", "", "Initial/first frame image for image-to-video (.png/.jpg/.webp)");
  f.String("last-frame", "", "", "Final frame for an interpolation video (requires --image)");
  f.StringArray("reference-image", "", {},
                "Asset reference image (repeatable; cannot combine with --image/--last-frame)");
  f.String("extend", "", "",
           "Continue a previously generated Veo clip (video extension): path to the .mp4 to extend. Uploaded via "
           "the Gemini Files API first; cannot combine with --image/--last-frame/--reference-image.");
  f.String("aspect-ratio", "", "", "Aspect ratio: 16:9 or 9:16");
  f.Int("duration", "", 0, "Clip duration in seconds");
  f.String("resolution", "", "", "Resolution: 720p, 1080p, or 4k");
  f.String("negative-prompt", "", "", "What to avoid in the generated video");
  f.Bool("yes", "", false, "Overwrite the output file if it already exists");
  c->MarkFlagRequired("prompt");
  c->run = [](cli::Command& cmd, const std::vector<std::string>&) {
    Context ctx = base::RootContext();
    std::shared_ptr<ga::Source> src = sharedGeminiSource();
    src->Get(ctx);
    const std::string prompt = cmd.LookupFlag("prompt")->String();
    const std::string out = cmd.LookupFlag("output")->String();
    const std::string model = cmd.LookupFlag("model")->String();
    const std::string image = cmd.LookupFlag("image")->String();
    const std::string lastFrame = cmd.LookupFlag("last-frame")->String();
    const std::vector<std::string>& refs = cmd.LookupFlag("reference-image")->StringSlice();
    const std::string extend = cmd.LookupFlag("extend")->String();
    const std::string resolution = cmd.LookupFlag("resolution")->String();
    checkModel(model, media::videoModels());
    // The first frame can stand alone but the last cannot. Reference images exclude both frames,
    // and --extend excludes all three kinds of input.
    if (!lastFrame.empty() && image.empty()) {
      throw Error("--last-frame requires --image (interpolation needs a first frame)");
    }
    if (!refs.empty() && (!image.empty() || !lastFrame.empty())) {
      throw Error("--reference-image cannot be combined with --image/--last-frame");
    }
    if (!extend.empty()) {
      if (!image.empty() || !lastFrame.empty() || !refs.empty()) {
        throw Error("--extend cannot be combined with --image/--last-frame/--reference-image");
      }
      // Leaving --resolution out is accepted along with an explicit "720p"; "1080p", for example,
      // is refused here instead of after the upload.
      if (!resolution.empty() && resolution != "720p") {
        throw Error(
            "--extend only supports 720p (the Veo API limits video extension to 720p) — drop --resolution or set "
            "it to 720p");
      }
    }
    // Done ahead of the generation, which may take minutes, so that a refusal does not waste a
    // finished video.
    refuseExistingOutput(out, cmd.LookupFlag("yes")->Bool());

    media::VideoGenOptions opts;
    opts.Model = model;
    opts.AspectRatio = cmd.LookupFlag("aspect-ratio")->String();
    opts.DurationSeconds = cmd.LookupFlag("duration")->Int();
    // The request carries the duration as a 32-bit integer.
    if (opts.DurationSeconds > std::numeric_limits<int32_t>::max()) {
      // 2147483647 passes and 2147483648 is refused. The flag defaults to 0 when it is not given.
      throw Errorf("--duration must be at most {} seconds", std::numeric_limits<int32_t>::max());
    }
    opts.Resolution = resolution;
    opts.NegativePrompt = cmd.LookupFlag("negative-prompt")->String();
    // Each frame is loaded only when its flag was given, so an absent one keeps its default state
    // in the options.
    if (!image.empty()) opts.FirstFrame = loadRefImage(image);
    if (!lastFrame.empty()) opts.LastFrame = loadRefImage(lastFrame);
    opts.ReferenceImages = loadRefImages(refs);
    const std::string shown = model.empty() ? media::videoModels().front() : model;

    media::genResult res;
    ga::Run(ctx, src.get(), [&](const Context& c2, const ga::Access& a) {
      media::VideoGenOptions o = opts;
      o.BaseURL = a.BaseURL;
      // Starts as a function that does nothing, so both exits below can call it whether or not a
      // clip was uploaded.
      cleanupFn cleanup = [] {};
      if (!extend.empty()) {
        // The upload happens inside the callback so that it uses the same access as the generation
        // that refers to the file.
        auto [ref, done] = uploadExtendVideo(c2, extend, a);
        o.Extend = ref;
        cleanup = done;
      }
      output::Progressf("[vux] generating video with {} (this may take minutes)...", shown);
      // The uploaded clip has to be deleted on both ways out. Catching everything and rethrowing
      // with a bare throw passes the original exception on to ga::Run unchanged.
      try {
        res = media::GenVideoBytes(c2, a.Credential, prompt, o);
      } catch (...) {
        cleanup();
        throw;
      }
      cleanup();
    });
    // Written under exactly the requested name; the extension correction applies to images only.
    writeOutput(out, res.Data);
    output::Notify("vux — video ready", out);
    output::Print(generateVideoResult{shown, out, prompt});
  };
  return c;
}

// Has the simplest flow of the Gemini commands: one prompt goes through generateMusicBytes and the
// bytes are written to the requested path as they come.
std::unique_ptr<cli::Command> newMediaGenerateMusicCmd() {
  auto c = std::make_unique<cli::Command>("music", "Generate music from a text prompt (using Gemini Lyria 3 Clip)");
  c->Flags().String("prompt", "", "", "Text prompt for music generation");
  c->Flags().String("output", "", "generated_music.mp3", "Output file path");
  c->MarkFlagRequired("prompt");
  c->run = [](cli::Command& cmd, const std::vector<std::string>&) {
    Context ctx = base::RootContext();
    std::shared_ptr<ga::Source> src = sharedGeminiSource();
    src->Get(ctx);
    const std::string out = cmd.LookupFlag("output")->String();
    output::Progressf("[vux] generating music with {}...", kMusicModel);
    // The local src keeps the source alive while the helper works with the plain pointer.
    std::string bytes = generateMusicBytes(ctx, src.get(), cmd.LookupFlag("prompt")->String());
    writeOutput(out, bytes);
    output::Notify("vux — music ready", out);
    output::Progressf("[vux] wrote music to {}", out);
    output::Print(generateImageResult{kMusicModel, out});
  };
  return c;
}

// Follows the music command, with a voice added to the request. The voice is passed on without
// being checked against the names in the help text.
std::unique_ptr<cli::Command> newMediaGenerateAudioCmd() {
  auto c = std::make_unique<cli::Command>("audio", "Generate speech from text (Text-to-Speech)");
  c->Flags().String("text", "", "", "Text to convert to speech");
  c->Flags().String("output", "", "generated_audio.wav", "Output file path");
  c->Flags().String("voice", "", "Puck", "Voice name (Aoede, Charon, Fenrir, Kore, Puck)");
  c->MarkFlagRequired("text");
  c->run = [](cli::Command& cmd, const std::vector<std::string>&) {
    Context ctx = base::RootContext();
    std::shared_ptr<ga::Source> src = sharedGeminiSource();
    src->Get(ctx);
    const std::string out = cmd.LookupFlag("output")->String();
    const std::string text = cmd.LookupFlag("text")->String();
    const std::string voice = cmd.LookupFlag("voice")->String();
    output::Progressf("[vux] generating speech with {}...", kSpeechModel);
    media::genResult res;
    ga::Run(ctx, src.get(), [&](const Context& c2, const ga::Access& a) {
      res = media::GenAudioBytes(c2, a.Credential, text, voice, a.BaseURL);
    });
    writeOutput(out, res.Data);
    output::Notify("vux — audio ready", out);
    output::Progressf("[vux] wrote audio to {}", out);
    // The format is a fixed value and is not derived from the extension of --output.
    output::Print(generateAudioResult{"wav", kSpeechModel, out});
  };
  return c;
}

// Flags and the schema file are checked first, then the prompt is read, then Gemini access is
// obtained. The answer leaves by exactly one of three ways: a file, a JSON envelope on stdout, or
// plain text on stdout.
std::unique_ptr<cli::Command> newMediaGenerateTextCmd() {
  auto c = std::make_unique<cli::Command>("text", "Generate text from a prompt (Gemini text model)");
  c->longHelp =
      "Generate text with a Gemini text model.\n"
      "\n"
      "The answer goes to stdout by default, so it can be piped or captured; --output writes it to a file "
      "instead. Markdown code fences around the answer are stripped.\n"
      "\n"
      "--image sends local images inline with the prompt. --file sends audio, video or PDF files: they are "
      "uploaded to the Gemini Files API first and deleted afterwards.\n"
      "\n"
      "Use --prompt - to read the prompt from stdin: the safe way to pass a long prompt, or one with quotes or "
      "newlines.";
  cli::FlagSet& f = c->Flags();
  f.String("prompt", "", "", "Text prompt, or - to read it from stdin");
  f.String("output", "", "", "Write the response to a file instead of stdout");
  f.String("model", "", "", "Text model (default gemini-3-flash-preview): " + highlight::TextModelList());
  f.StringArray("image", "", {}, "Local image to include alongside the prompt (repeatable; .png/.jpg/.webp)");
  f.StringArray("file", "", {},
                "Local audio/video/PDF to include alongside the prompt (repeatable; uploaded via the Gemini Files "
                "API, deleted after)");
  f.Bool("grounding", "", false, "Use Google Search and include its public sources in --response-json");
  f.String("schema-file", "", "", "JSON Schema file for structured application/json output");
  f.Bool("response-json", "", false, "Write a JSON envelope with text, citations, and search queries to stdout");
  f.Bool("yes", "", false, "Overwrite the output file if it already exists");
  c->MarkFlagRequired("prompt");
  c->run = [](cli::Command& cmd, const std::vector<std::string>&) {
    Context ctx = base::RootContext();
    const std::string model = cmd.LookupFlag("model")->String();
    const std::string out = cmd.LookupFlag("output")->String();
    const bool responseJSON = cmd.LookupFlag("response-json")->Bool();
    if (!model.empty() && !highlight::IsTextModel(model)) {
      throw Errorf("unsupported model {} — choose one of: {}", base::Quote(model), highlight::TextModelList());
    }
    refuseExistingOutput(out, cmd.LookupFlag("yes")->Bool());
    // Both options claim the result, so they are refused together. The branches at the end rely on
    // this: once --output has been handled, --response-json can only mean stdout.
    if (responseJSON && !out.empty()) {
      throw Error("--response-json writes its result to stdout and cannot be combined with --output");
    }
    // Stays unset when no schema file is given, which keeps "no schema" distinct from an empty
    // object {}.
    std::optional<json::Value> schema;
    if (const std::string schemaFile = cmd.LookupFlag("schema-file")->String(); !schemaFile.empty()) {
      std::string text;
      // Reading and parsing have separate handlers so that the message tells a missing file from
      // malformed JSON.
      try {
        text = base::ReadFile(schemaFile);
      } catch (const std::exception&) {
        throw Wrap(std::current_exception(), "reading --schema-file");
      }
      json::Value v;
      try {
        v = json::Parse(text);
      } catch (const std::exception&) {
        throw Wrap(std::current_exception(), "parsing --schema-file as JSON");
      }
      // Text such as [1, 2] or "x" is valid JSON and gets past the parser, so the top-level type
      // needs its own check.
      if (!v.is_object()) throw Error("--schema-file must contain a JSON object");
      schema = std::move(v);
    }
    // Read after the flag and schema checks, so a mistake there is reported without first waiting
    // for stdin to end.
    const std::string prompt = readPromptArg(cmd.LookupFlag("prompt")->String(), std::cin);

    std::shared_ptr<ga::Source> src = sharedGeminiSource();
    src->Get(ctx);
    media::TextGenOptions opts;
    opts.Model = model;
    opts.Images = loadRefImages(cmd.LookupFlag("image")->StringSlice());
    opts.Search = cmd.LookupFlag("grounding")->Bool();
    opts.ResponseSchema = schema;
    const std::vector<std::string>& files = cmd.LookupFlag("file")->StringSlice();
    const std::string shown = model.empty() ? highlight::TextModels().front() : model;

    media::TextGenResult res;
    ga::Run(ctx, src.get(), [&](const Context& c2, const ga::Access& a) {
      // Stays outside the try block because uploadTextFiles deletes its own uploads when it
      // throws. Once it has returned, deleting them is this callback's duty, on both paths below.
      auto [refs, cleanup] = uploadTextFiles(c2, files, a);
      media::TextGenOptions o = opts;
      o.Files = refs;
      o.BaseURL = a.BaseURL;
      output::Progressf("[vux] generating text with {}...", shown);
      try {
        res = media::GenTextDetailedWithOptions(c2, a.Credential, prompt, o);
      } catch (...) {
        cleanup();
        throw;
      }
      cleanup();
    });
    if (!out.empty()) {
      // A newline is added to the model's text here and on stdout. With --output nothing is
      // printed as a result; only the progress line names the file.
      writeOutput(out, res.Text + "\n");
      output::Progressf("[vux] wrote text to {}", out);
      return;
    }
    if (responseJSON) {
      // Serialises the whole result record rather than just its text, which is how citations and
      // search queries reach the caller.
      output::WriteResult(json::MarshalNoEscape(res) + "\n");
      return;
    }
    output::WriteText(res.Text + "\n");
  };
  return c;
}

}  // namespace vux::cmd
