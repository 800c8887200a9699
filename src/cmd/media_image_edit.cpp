// vux media image-edit: IEDL recipes validated, inspected and rendered by the
// image-edit runner of the image-edit runtime, singly, in batches or on a
// library image (downloaded, with the loopback bridge to the platform's image
// services), and generated from a brief through the Gemini Interactions API.
#include <algorithm>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "base/errors.h"
#include "base/filepath.h"
#include "base/files.h"
#include "base/json.h"
#include "base/signals.h"
#include "base/unicode.h"
#include "cmd/cmd.h"
#include "cmd/media_image_edit.h"
#include "geminiaccess/geminiaccess.h"
#include "geminiclient/geminiclient.h"
#include "motionrt/motionrt.h"
#include "net/net.h"
#include "output/output.h"

namespace vux::cmd {

namespace fp = base::filepath;
using motionrt::imageEditRequest;

namespace {

// Drives an external runner script under Node: commands fill an imageEditRequest with an action
// name, motionrt::runImageEdit executes it, and JSON text comes back. Validate, inspect, render
// and batch share runAction, which checks the flags and copies them into the request. For a
// library image it validates the recipe, downloads the image and opens a bridge; for batch it
// hands over to runBatch, which turns a directory into items. Generation calls the runner twice,
// first to prepare the model request and then to turn the model's reply into a recipe, with the
// Gemini call in between.
struct imageEditFlags {
  int64_t concurrency = 4;
  std::string runtime;
  std::string node = "node";
  std::string browser;
  std::string mediaID;
  std::string input;
  std::string output;
  std::string resolved;
  std::string bundle;
  std::string format;
  double quality = 0.92;
  std::string mask;
  std::vector<std::string> params;
  std::vector<std::string> assets;
  bool overwrite = false;
  std::chrono::nanoseconds timeout = std::chrono::minutes(2);
  std::string inputDir;
  std::string outputDir;
  std::string report;
};

// Splits "name=value" at the first "=".
bool splitNamed(const std::string& s, std::string* name, std::string* value) {
  // Later equals signs stay in the value: "expr=a=b" gives "expr" and "a=b". For "=x" the name is
  // empty and the result still true, so callers test the name themselves.
  auto eq = s.find('=');
  if (eq == std::string::npos) return false;
  *name = s.substr(0, eq);
  *value = s.substr(eq + 1);
  return true;
}

// Turns the repeated --param and --asset flags into maps. --param size=12 is sent as the number
// 12, size=big as the string "big", and size= as an empty string, because empty text is not valid
// JSON.
void fillNamed(imageEditRequest& req, const imageEditFlags& f) {
  for (const auto& p : f.params) {
    std::string name, value;
    if (!splitNamed(p, &name, &value) || name.empty()) throw Error("--param requires name=value");
    // A repeated name is refused, so a later value cannot silently replace an earlier one.
    if (req.params.count(name)) throw Errorf("duplicate parameter {}", name);
    // JSON keeps its type (numbers, booleans, lists, objects, null, quoted
    // text); anything else is plain text.
    req.params[name] = json::Valid(value) ? json::RawMessage(value) : json::RawMessage(json::Marshal(value));
  }
  for (const auto& a : f.assets) {
    std::string name, path;
    // Unlike a parameter, an asset may not have an empty value, since it is a path.
    if (!splitNamed(a, &name, &path) || name.empty() || path.empty()) throw Error("--asset requires name=path");
    if (req.assets.count(name)) throw Errorf("duplicate asset {}", name);
    req.assets[name] = path;
  }
}

// The result as the runtime wrote it, then a newline; the report first.
void finish(const json::RawMessage& result, const imageEditFlags& f) {
  // If the report cannot be written this throws before anything reaches standard output.
  // --overwrite governs the report as well as the rendered files.
  if (!f.report.empty()) motionrt::writeImageEditReport(f.report, result.text, f.overwrite);
  output::WriteResult(result.text + "\n");
}

// Judges by name alone, ignoring case: "photo.JPG" passes, and the contents are not looked at.
bool isBatchImage(const std::string& name) {
  std::string ext = base::ToLower(fp::Ext(name));
  return ext == ".jpg" || ext == ".jpeg" || ext == ".png" || ext == ".webp";
}

struct settingsResult {
  std::string format;
};
VUX_JSON_RECORD(settingsResult, json::Field("format", &settingsResult::format));

struct batchResult {
  int64_t failures = 0;
};
VUX_JSON_RECORD(batchResult, json::Field("failures", &batchResult::failures));

// Takes req by value because it fills in the items and the concurrency on its own copy. The runner
// is called twice: once for the recipe's settings, once for the whole batch.
void runBatch(const Context& ctx, imageEditRequest req, const imageEditFlags& f, const std::string& runner) {
  if (f.inputDir.empty() || f.outputDir.empty()) throw Error("batch requires --input-dir and --output-dir");
  // Compared as absolute paths, so a relative and an absolute spelling of one directory are
  // recognized as the same.
  if (fp::Abs(f.inputDir) == fp::Abs(f.outputDir)) {
    throw Error("batch output directory must differ from input directory");
  }
  std::vector<std::pair<std::string, bool>> entries;  // name, is a directory
  std::error_code ec;
  // The error_code form does not throw when the directory cannot be opened, so the failure can be
  // reported as a PathError naming the path.
  std::filesystem::directory_iterator it(f.inputDir, ec);
  if (ec) throw base::PathError("open", f.inputDir, ec.value());
  for (const auto& e : it) {
    // A failed type check yields false, which keeps the entry in the list as if it were a file.
    std::error_code dec;
    entries.emplace_back(e.path().filename().string(), e.is_directory(dec));
  }
  // Directory iteration has no fixed order; sorting by name makes the order of items the same from
  // run to run.
  std::sort(entries.begin(), entries.end());
  // Comes after the listing, so an unreadable input directory does not leave an empty output
  // directory behind.
  base::MkdirAll(f.outputDir, 0755);

  // A copy, so that req keeps its batch action. The runner is asked for the recipe's own format,
  // because the output names below need an extension before anything is rendered.
  imageEditRequest settings = req;
  settings.action = "settings";
  settingsResult sr;
  json::Unmarshal(motionrt::runImageEdit(ctx, f.node, runner, settings).text, sr);
  std::string format = f.format.empty() ? sr.format : f.format;

  for (const auto& [name, isDir] : entries) {
    if (isDir || !isBatchImage(name)) continue;
    ctx.ThrowIfDone();
    // With format webp, a.png becomes a.png.edited.webp, and its resolved edit
    // a.png.edited.webp.iedl-resolved.json. Keeping the old extension in the name prevents a.png
    // and a.jpg from colliding.
    std::string out = fp::Join(f.outputDir, name + ".edited." + format);
    req.items.push_back({fp::Join(f.inputDir, name), out, out + ".iedl-resolved.json"});
  }
  if (req.items.empty()) throw Error("no PNG, JPEG or WebP inputs found");
  // Two images with the default of 4 give 2, ten give 4. The result is at least 1, since the list
  // is not empty here and runAction has already limited the flag to 1 through 4.
  req.concurrency = std::min<int64_t>(static_cast<int64_t>(req.items.size()), f.concurrency);
  json::RawMessage result = motionrt::runImageEdit(ctx, f.node, runner, req);
  batchResult br;
  json::Unmarshal(result.text, br);
  // Written before the failure check, so the user gets the full result and report even when some
  // images failed; the throw then makes the command fail.
  finish(result, f);
  if (br.failures >= 1) throw Errorf("{} image(s) failed", br.failures);
}

// Flag values are checked before the runtime is looked up or the runner started.
void runAction(const std::string& action, const std::string& recipe, const imageEditFlags& f, cli::Command& cmd) {
  if (action == "batch" && (f.concurrency < 1 || f.concurrency > 4)) {
    throw Error("--concurrency must be between 1 and 4");
  }
  if (f.timeout.count() <= 0) throw Error("--timeout must be positive");
  if (!f.format.empty() && f.format != "jpeg" && f.format != "png" && f.format != "webp") {
    throw Error("--format must be jpeg, png or webp");
  }
  if (f.quality < 0.1 || f.quality > 1) throw Error("--quality must be between 0.1 and 1");
  std::string runner = motionrt::imageEditRuntime(f.runtime);

  imageEditRequest req;
  // The default 0.92 looks the same as a typed 0.92, so this records whether the user set it and
  // lets the runner tell an override from a default.
  req.qualitySet = cmd.Changed("quality");
  req.action = action;
  req.recipe = recipe;
  // The request carries whole milliseconds: the default of two minutes becomes 120000.
  req.timeout = std::chrono::duration_cast<std::chrono::milliseconds>(f.timeout).count();
  req.concurrency = action == "batch" ? f.concurrency : 0;
  req.browser = f.browser;
  req.mediaId = f.mediaID;
  req.input = f.input;
  req.output = f.output;
  req.resolved = f.resolved;
  req.bundle = f.bundle;
  req.format = f.format;
  req.quality = f.quality;
  req.mask = f.mask;
  req.overwrite = f.overwrite;
  fillNamed(req, f);

  Context ctx = base::RootContext();
  // Declared outside the block below because the request refers to both: the downloaded file and
  // the bridge must stay alive until the runner call at the end of the function returns.
  std::optional<base::TempFile> download;
  std::unique_ptr<motionrt::imageEditBridge> bridge;
  if (!f.mediaID.empty()) {
    if (action == "batch" || !f.input.empty()) throw Error("--media-id cannot be combined with --input or batch");
    // Validates a copy of the request first, so a broken recipe is refused before any client is
    // set up or image downloaded.
    imageEditRequest check = req;
    check.action = "validate";
    motionrt::runImageEdit(ctx, f.node, runner, check);
    // Validation is already done at this point, so the command answers without touching the
    // library.
    if (action == "validate") {
      output::WriteResult("{\"valid\":true}\n");
      return;
    }
    auto client = resolveClient(true);
    download.emplace("", "iedl-library-*");
    // Chunks go straight to disk, so the image is not held in memory whole. The file is closed
    // before its path is given to the runner, which reads it from another process.
    client->DownloadMedia(ctx, f.mediaID, [&](std::string_view chunk) { download->Write(chunk); });
    download->Close();
    req.input = download->path();
    bridge = motionrt::imageEditRemote(ctx, client, f.mediaID);
    req.remote = bridge->base();
  }
  if (action == "batch") {
    runBatch(ctx, req, f, runner);
    return;
  }
  finish(motionrt::runImageEdit(ctx, f.node, runner, req), f);
}

}  // namespace

// The flags write into the struct through the pointers given here, and parsing happens after this
// function returns. The run closure's shared pointer keeps the struct alive until then.
std::unique_ptr<cli::Command> newImageEditAction(const std::string& action) {
  auto f = std::make_shared<imageEditFlags>();
  auto c = std::make_unique<cli::Command>(action + " <recipe.iedl>", action + " an IEDL recipe");
  c->args = cli::ExactArgs(1);
  auto& fl = c->Flags();
  // The other actions do not know this flag; for them runAction sends 0 as the concurrency.
  if (action == "batch") {
    fl.IntVar(&f->concurrency, "concurrency", "", 4, "Maximum simultaneous images in isolated browser contexts (1-4)");
  }
  fl.StringVar(&f->runtime, "runtime", "", "", "Path to packaged image-editor/runner.mjs (or IEDL_RUNTIME)");
  fl.StringVar(&f->node, "node", "", "node", "Node.js executable");
  fl.StringVar(&f->browser, "browser", "", "", "Chrome executable (or CHROME_PATH)");
  fl.StringVar(&f->mediaID, "media-id", "", "", "Explicit library source for authenticated AI operations");
  fl.StringVar(&f->input, "input", "", "", "Explicit source image binding");
  fl.StringVar(&f->output, "output", "o", "", "Local rendered output");
  fl.StringVar(&f->resolved, "resolved", "", "", "Write resolved edit JSON");
  fl.StringVar(&f->bundle, "bundle", "", "", "Write resolved asset bundle");
  fl.StringVar(&f->format, "format", "", "", "Override recipe codec: jpeg, png or webp");
  // The default values given here repeat those in imageEditFlags; change both together.
  fl.Float64Var(&f->quality, "quality", "", 0.92, "Override recipe output quality");
  fl.StringVar(&f->mask, "mask", "", "", "Export this mask as original-space PNG");
  fl.StringArrayVar(&f->params, "param", "", {}, "Typed parameter name=value (repeatable)");
  fl.StringArrayVar(&f->assets, "asset", "", {}, "Explicit asset name=path (repeatable)");
  fl.BoolVar(&f->overwrite, "overwrite", "", false, "Replace existing output files");
  fl.DurationVar(&f->timeout, "timeout", "", std::chrono::minutes(2), "Per-image execution deadline");
  fl.StringVar(&f->inputDir, "input-dir", "", "", "Batch source directory (nonrecursive)");
  fl.StringVar(&f->outputDir, "output-dir", "", "", "Batch output directory");
  fl.StringVar(&f->report, "report", "", "", "Write machine-readable execution report");
  c->run = [f, action](cli::Command& cmd, const std::vector<std::string>& args) { runAction(action, args[0], *f, cmd); };
  return c;
}

// ---- generation

namespace {

constexpr size_t kMaxBrief = 16000;
constexpr size_t kMaxGenerationReply = 1000000;

// The request is held as raw JSON by key, so runGenerate can replace a few keys and pass the rest
// on as the runner wrote them.
struct prepareResult {
  int64_t generationProtocol = 0;
  std::map<std::string, json::RawMessage> request;
};
VUX_JSON_RECORD(prepareResult, json::Field("generationProtocol", &prepareResult::generationProtocol),
                json::Field("request", &prepareResult::request));

struct finishResult {
  std::string text;
  int64_t operations = 0;
};
VUX_JSON_RECORD(finishResult, json::Field("text", &finishResult::text),
                json::Field("operations", &finishResult::operations));

struct generateResult {
  std::string model;
  int64_t operations = 0;
  std::string output;
};
VUX_JSON_RECORD(generateResult, json::Field("model", &generateResult::model),
                json::Field("operations", &generateResult::operations),
                json::Field("output", &generateResult::output));

struct generateFlags {
  std::string brief;
  std::string model = "gemini-3.8-flash";
  std::string output;
  std::string runtime;
  std::string node = "node";
  bool overwrite = false;
};

// Lstat does not follow links, so a dangling symbolic link counts as present. So does a path that
// fails for another reason, such as missing permission: only a not-exist error means the name is
// free.
bool anythingAt(const std::string& path) {
  try {
    base::Lstat(path);
    return true;
  } catch (const std::exception& e) {
    return !base::IsNotExist(std::current_exception());
  }
}

// Turns a brief into a recipe file in three stages: prepare, model call, finish. The recipe format
// itself is left to the runner.
void runGenerate(const generateFlags& f) {
  if (f.brief.empty() || f.brief.size() > kMaxBrief || f.output.empty()) {
    throw Error("provide --brief (up to 16000 characters) and --output");
  }
  // Checked up front so that an existing file stops the command before a model call is spent. The
  // write at the end gets the same flag.
  if (!f.overwrite && anythingAt(f.output)) throw Error("output exists");
  std::string runner = motionrt::imageEditRuntime(f.runtime);
  // One deadline of 120 seconds spans all three stages, so a slow preparation leaves less time for
  // the model.
  Context ctx = base::RootContext().WithTimeout(std::chrono::seconds(120));

  imageEditRequest prep;
  prep.action = "generate-prepare";
  // Preparation sends the brief and no reply; the finishing request further down sends the reply
  // and an empty brief.
  prep.generation = motionrt::imageEditGeneration{f.brief, {}};
  prep.timeout = 120000;
  json::RawMessage prepared;
  try {
    prepared = motionrt::runImageEdit(ctx, f.node, runner, prep);
  } catch (const std::exception&) {
    throw Wrap(std::current_exception(), "could not prepare generation (update CLI and runtime together)");
  }
  prepareResult pr;
  bool usable = false;
  try {
    json::Unmarshal(prepared.text, pr);
    // Malformed JSON, another protocol number and an empty request all end in the same message
    // below, since the cure is the same for each.
    usable = pr.generationProtocol == 1 && !pr.request.empty();
  } catch (const std::exception&) {
    usable = false;
  }
  if (!usable) throw Error("incompatible image generation runtime; update CLI and runtime together");
  pr.request["model"] = json::RawMessage(json::Marshal(f.model));
  // Set over whatever the runner chose. The reply is read as one complete JSON body, which a
  // streamed or background answer would not be.
  for (const char* k : {"store", "stream", "background"}) pr.request[k] = json::RawMessage("false");
  std::string body = json::Marshal(pr.request);

  std::shared_ptr<geminiaccess::Source> src = sharedGeminiSource();
  src->Get(ctx);
  std::string reply;
  try {
    // The reply is assigned, not appended, so it holds one whole response even if the callback is
    // invoked again.
    geminiaccess::Run(ctx, src.get(), [&](const Context& c, const geminiaccess::Access& a) {
      reply = requestImageEditGeneration(c, body, a);
    });
  } catch (const std::exception&) {
    // Errors from the call may quote the credential, so they pass through the source's redaction
    // before going further.
    std::rethrow_exception(src->RedactError(std::current_exception()));
  }

  imageEditRequest fin;
  fin.action = "generate-finish";
  fin.generation = motionrt::imageEditGeneration{"", json::RawMessage(reply)};
  fin.timeout = 120000;
  json::RawMessage finished;
  try {
    finished = motionrt::runImageEdit(ctx, f.node, runner, fin);
  } catch (const std::exception& e) {
    // The runner has seen the model's reply and may quote it, so just the redacted text is kept
    // and the original error is not attached.
    throw Error(src->Redact(e.what()));
  }
  finishResult fr;
  bool ok = false;
  try {
    json::Unmarshal(finished.text, fr);
    // An answer without recipe text, or with zero operations, is treated as a failure, so no empty
    // recipe gets written.
    ok = !fr.text.empty() && fr.operations > 0;
  } catch (const std::exception&) {
    ok = false;
  }
  if (!ok) throw Error("image runtime returned no validated recipe");
  std::string text = fr.text;
  // Removes a single trailing newline; further ones stay.
  if (!text.empty() && text.back() == '\n') text.pop_back();
  motionrt::writeImageEditReport(f.output, text, f.overwrite);
  output::WriteResult(json::Marshal(generateResult{f.model, fr.operations, f.output}) + "\n");
}

}  // namespace

// Sends the prepared body once and returns the reply as text, checked for size, status and JSON
// syntax. What the reply means is left to the runner.
std::string requestImageEditGeneration(const Context& ctx, const std::string& body, const geminiaccess::Access& a) {
  // Comes before the key is put in a header, so a base address that fails validation never
  // receives it. The function returns its error instead of throwing it.
  if (auto err = geminiclient::ValidateBaseURL(a.BaseURL)) std::rethrow_exception(err);
  std::string base = a.BaseURL.empty() ? geminiclient::PublicEndpoint : a.BaseURL;
  while (!base.empty() && base.back() == '/') base.pop_back();
  net::Request req;
  req.method = "POST";
  req.url = base + "/v1beta/interactions";
  req.headers.Add("Content-Type", "application/json");
  req.headers.Add("x-goog-api-key", a.Credential);
  req.body = net::Body::String(body);
  // The time limit comes from the context instead, which runGenerate caps at 120 seconds.
  req.timeout = std::chrono::milliseconds(0);
  // Redirects are not followed, so the key header is not carried to another host. A 3xx answer
  // then falls outside 200 to 299 and is raised as an API error.
  req.max_redirects = 0;
  req.ctx = ctx;
  // Asks for one byte beyond the limit so that overflow can be seen: a body of 1000000 bytes
  // passes, while 1000001 trips the check below.
  req.sink = net::Sink::Whole(kMaxGenerationReply + 1, true);
  net::Response resp = net::Do(std::move(req));
  // Tested before the status, so an oversized error page is reported by its size.
  if (resp.body.size() > kMaxGenerationReply) throw Error("image generation response exceeds size limit");
  if (resp.status < 200 || resp.status > 299) {
    throw geminiclient::APIErrorFromResponse(resp.status, resp.Status(), resp.body);
  }
  // The caller embeds this text as raw JSON in the next runner request, which broken syntax would
  // corrupt.
  if (!json::Valid(resp.body)) throw Error("image generation returned invalid JSON");
  return resp.body;
}

std::unique_ptr<cli::Command> newMediaImageEditGenerateCmd() {
  auto f = std::make_shared<generateFlags>();
  auto c = std::make_unique<cli::Command>("generate", "Generate a validated IEDL recipe from a brief");
  auto& fl = c->Flags();
  fl.StringVar(&f->brief, "brief", "", "", "Requested image-editing recipe");
  fl.StringVar(&f->model, "model", "", "gemini-3.8-flash", "Gemini model supporting Interactions structured output");
  fl.StringVar(&f->output, "output", "o", "", "Write validated .iedl recipe");
  fl.StringVar(&f->runtime, "runtime", "", "", "Path to image-editor/runner.mjs");
  fl.StringVar(&f->node, "node", "", "node", "Node.js executable");
  fl.BoolVar(&f->overwrite, "overwrite", "", false, "Replace existing recipe");
  c->run = [f](cli::Command&, const std::vector<std::string>&) { runGenerate(*f); };
  return c;
}

// Generate has its own constructor because it takes a brief instead of a recipe argument; the four
// actions in the loop differ by name and by batch's extra flag.
std::unique_ptr<cli::Command> newMediaImageEditCmd() {
  auto c = std::make_unique<cli::Command>("image-edit", "Validate and render IEDL image recipes with the shared image worker");
  for (const char* a : {"validate", "inspect", "render", "batch"}) c->AddCommand(newImageEditAction(a));
  c->AddCommand(newMediaImageEditGenerateCmd());
  return c;
}

}  // namespace vux::cmd
