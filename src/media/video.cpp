// Video with Veo: a long-running operation started with the prompt and the
// options, polled until done, and the first generated video downloaded
// through the Files API of the configured endpoint.
#include "base/base64.h"
#include "geminiclient/geminiclient.h"
#include "media/media.h"
#include "net/net.h"

namespace vux::media {

namespace gc = geminiclient;

std::chrono::milliseconds VideoPollInterval = std::chrono::seconds(10);

namespace {

constexpr const char* kDefaultVideoModel = "veo-3.1-generate-preview";

json::Value imageValue(const RefImage& img) {
  return json::Value{{"bytesBase64Encoded", base::EncodeBase64(img.Data)}, {"mimeType", img.MIMEType}};
}

const json::Value* member(const json::Value& v, const char* key) {
  if (!v.is_object()) return nullptr;
  auto it = v.find(key);
  return it == v.end() ? nullptr : &*it;
}

// What to download for a generated video's URI. The key goes only to the
// configured endpoint: a URI on that endpoint is used as it is; a URI on any
// other host is reduced to the Files API name it carries ("files/<id>"),
// which the client fetches from its own endpoint. A URI that names no file
// is refused rather than fetched from a host the reply chose.
std::string videoDownloadRef(const std::string& uri, const gc::Client& cl) {
  if (cl.sameOrigin(uri)) return uri;
  std::string path;
  try {
    path = net::ParseURL(uri).path;
  } catch (const std::exception&) {
    path = uri;
  }
  size_t at = path.find("files/");
  if (at != std::string::npos && (at == 0 || path[at - 1] == '/')) {
    std::string id = path.substr(at + 6);
    id = id.substr(0, id.find_first_of(":/?"));
    if (!id.empty()) return "files/" + id;
  }
  throw Error("the generated video is not on the configured Gemini endpoint");
}

}  // namespace

std::optional<json::Value> buildVideoConfig(const VideoGenOptions& opts) {
  json::Value cfg = json::Value::object();
  if (!opts.AspectRatio.empty()) cfg["aspectRatio"] = opts.AspectRatio;
  if (!opts.Resolution.empty()) cfg["resolution"] = opts.Resolution;
  if (!opts.NegativePrompt.empty()) cfg["negativePrompt"] = opts.NegativePrompt;
  if (opts.DurationSeconds > 0) cfg["durationSeconds"] = static_cast<int32_t>(opts.DurationSeconds);
  if (opts.LastFrame) cfg["lastFrame"] = imageValue(*opts.LastFrame);
  if (!opts.ReferenceImages.empty()) {
    json::Value refs = json::Value::array();
    for (const RefImage& r : opts.ReferenceImages) {
      refs.push_back(json::Value{{"image", imageValue(r)}, {"referenceType", "ASSET"}});
    }
    cfg["referenceImages"] = refs;
  }
  if (cfg.empty()) return std::nullopt;
  return cfg;
}

json::Value buildVideoInstance(const std::string& prompt, const VideoGenOptions& opts) {
  json::Value inst = json::Value::object();
  inst["prompt"] = prompt;
  if (opts.FirstFrame) inst["image"] = imageValue(*opts.FirstFrame);
  if (opts.Extend) {
    json::Value v = json::Value::object();
    v["uri"] = opts.Extend->URI;
    if (!opts.Extend->MIMEType.empty()) v["mimeType"] = opts.Extend->MIMEType;
    inst["video"] = v;
  }
  return inst;
}

genResult GenVideoBytes(const Context& ctx, const std::string& apiKey, const std::string& prompt,
                        const VideoGenOptions& opts) {
  if (opts.LastFrame && !opts.FirstFrame) throw Error("last frame requires an initial image");
  if (!opts.ReferenceImages.empty() && (opts.FirstFrame || opts.LastFrame)) {
    throw Error("reference images cannot be combined with an initial or last frame image");
  }
  if (opts.Extend && (opts.FirstFrame || opts.LastFrame || !opts.ReferenceImages.empty())) {
    throw Error("video extension cannot be combined with frame or reference images");
  }
  std::shared_ptr<gc::Client> cl = gc::New(ctx, apiKey, opts.BaseURL);

  // The request: the source and the frames travel in the instance, the
  // other settings as parameters.
  json::Value instance = buildVideoInstance(prompt, opts);
  json::Value body = json::Value::object();
  if (std::optional<json::Value> cfg = buildVideoConfig(opts)) {
    json::Value params = json::Value::object();
    for (auto it = cfg->begin(); it != cfg->end(); ++it) {
      if (it.key() == "lastFrame" || it.key() == "referenceImages") {
        instance[it.key()] = it.value();
      } else {
        params[it.key()] = it.value();
      }
    }
    if (!params.empty()) body["parameters"] = params;
  }
  body["instances"] = json::Value::array({instance});

  std::string model = opts.Model.empty() ? kDefaultVideoModel : opts.Model;
  gc::Operation op = cl->GenerateVideos(ctx, model, body);
  while (!op.Done) {
    if (ctx.WaitFor(VideoPollInterval)) std::rethrow_exception(ctx.Err());
    try {
      op = cl->GetOperation(ctx, op.Name);
    } catch (const std::exception&) {
      throw Wrap(std::current_exception(), "failed to get operation status");
    }
  }

  const json::Value* samples = nullptr;
  if (const json::Value* r = member(op.Response, "generateVideoResponse")) samples = member(*r, "generatedSamples");
  if (samples == nullptr || !samples->is_array() || samples->empty()) {
    throw Error("video generation failed: no videos in response");
  }
  const json::Value* video = member(samples->front(), "video");
  if (video == nullptr || !video->is_object()) throw Error("video generation returned an empty video");

  std::string data;
  const json::Value* uri = member(*video, "uri");
  const json::Value* inlineBytes = member(*video, "bytesBase64Encoded");
  try {
    if (uri != nullptr && uri->is_string() && !uri->get<std::string>().empty()) {
      std::string ref = videoDownloadRef(uri->get<std::string>(), *cl);
      cl->Download(ctx, ref, [&data](std::string_view chunk) { data.append(chunk); });
    } else if (inlineBytes != nullptr && inlineBytes->is_string()) {
      data = base::DecodeBase64(inlineBytes->get<std::string>());
    }
  } catch (const std::exception&) {
    throw Wrap(std::current_exception(), "failed to download video");
  }
  if (data.empty()) throw Error("video generation produced no data");
  return genResult{std::move(data), ".mp4", 0};
}

}  // namespace vux::media
