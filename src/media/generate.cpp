// Text, Python code, images and music: one user content (the prompt, then
// inline images, then files), one content-generation call, and the first
// candidate of the reply.
#include <set>

#include "base/text.h"
#include "base/unicode.h"
#include "geminiclient/geminiclient.h"
#include "media/internal.h"
#include "media/media.h"

namespace vux::media {

namespace gc = geminiclient;

namespace {

constexpr const char* kDefaultTextModel = "gemini-3-flash-preview";
constexpr const char* kDefaultImageModel = "gemini-3.1-flash-image";
constexpr const char* kDefaultMusicModel = "lyria-3-clip-preview";

// Parts are run together with no separator, so an answer the model split over several parts reads
// as one text. Content without parts gives an empty string, which the callers turn into an error
// of their own.
std::string joinTexts(const gc::Content& c) {
  std::string out;
  for (const gc::Part& p : c.Parts) out += p.Text;
  return out;
}

}  // namespace

gc::GenerateContentResponse generate(const Context& ctx, const std::string& apiKey, const std::string& baseURL,
                                     const std::string& model, const std::string& prompt,
                                     const std::vector<RefImage>& images, const std::vector<FileRef>& files,
                                     const gc::GenerateContentConfig& config) {
  std::shared_ptr<gc::Client> cl = gc::New(ctx, apiKey, baseURL);
  // The order of the parts is fixed here: prompt, then images, then files. Both lists may be
  // empty, which leaves a message of text alone.
  gc::Content content{"user", {gc::Part::FromText(prompt)}};
  for (const RefImage& img : images) content.Parts.push_back(gc::Part::FromBytes(img.Data, img.MIMEType));
  for (const FileRef& f : files) content.Parts.push_back(gc::Part::FromURI(f.URI, f.MIMEType));
  return cl->GenerateContent(ctx, model, {content}, config);
}

// Returns a reference into resp, so the response must outlive every use of the candidate. The
// callers keep it in a local variable for that reason; passing the result of generate() straight
// in would leave the reference dangling.
const gc::Candidate& firstCandidate(const gc::GenerateContentResponse& resp, const std::string& model) {
  if (resp.Candidates.empty()) throw Errorf("no candidates returned from {}", model);
  const gc::Candidate& c = resp.Candidates.front();
  if (!c.HasContent) {
    throw Errorf("{} returned no content (finish reason: {})", model,
                 c.FinishReason.empty() ? "unknown" : c.FinishReason);
  }
  return c;
}

std::string stripCodeFences(const std::string& text) {
  std::string t(base::TrimSpace(text));
  // rfind with position 0 tests only the start of the text. A fenced block that follows some prose
  // is therefore left as it is, fences included.
  if (t.rfind("```", 0) != 0) return t;
  std::vector<std::string> lines;
  size_t start = 0;
  while (true) {
    size_t nl = t.find('\n', start);
    lines.push_back(t.substr(start, nl == std::string::npos ? std::string::npos : nl - start));
    if (nl == std::string::npos) break;
    start = nl + 1;
  }
  // Counted before the opening line is erased. With a single line, such as a lone fence, nothing
  // remains after the erase, and lines.back() may not be called on an empty vector; n >= 2 rules
  // that out.
  size_t n = lines.size();
  // The whole first line goes, so a language tag beside the fence goes with it. For the three
  // lines "```python", "print(1)" and "```" the result is "print(1)". When the closing fence is
  // missing, as in a reply cut short, the last line is kept.
  lines.erase(lines.begin());
  if (n >= 2 && base::TrimSpace(lines.back()) == "```") lines.pop_back();
  std::string out;
  for (size_t i = 0; i < lines.size(); i++) {
    if (i > 0) out += '\n';
    out += lines[i];
  }
  return std::string(base::TrimSpace(out));
}

// Each level is checked for its type before it is read, so an entry of an unexpected shape is
// skipped and the answer still comes back with whatever sources could be read.
void addGrounding(TextGenResult& r, const json::Value& metadata) {
  if (!metadata.is_object()) return;
  if (auto q = metadata.find("webSearchQueries"); q != metadata.end() && q->is_array()) {
    for (const json::Value& v : *q) {
      if (v.is_string()) r.SearchQueries.push_back(v.get<std::string>());
    }
  }
  auto chunks = metadata.find("groundingChunks");
  if (chunks == metadata.end() || !chunks->is_array()) return;
  std::set<std::string> seen;
  for (const json::Value& ch : *chunks) {
    if (!ch.is_object()) continue;
    auto web = ch.find("web");
    if (web == ch.end() || !web->is_object()) continue;
    std::string uri;
    if (auto u = web->find("uri"); u != web->end() && u->is_string()) uri = u->get<std::string>();
    // A blank address is passed over before it reaches the set. For a repeated address the first
    // chunk wins: its title and its place in the list are kept, and later titles are dropped. The
    // comparison is exact, on the untrimmed string.
    if (base::TrimSpace(uri).empty() || !seen.insert(uri).second) continue;
    std::string title;
    if (auto t = web->find("title"); t != web->end() && t->is_string()) title = t->get<std::string>();
    r.Citations.push_back(TextCitation{title, uri});
  }
}

TextGenResult GenTextDetailedWithOptions(const Context& ctx, const std::string& apiKey, const std::string& prompt,
                                         const TextGenOptions& opts) {
  gc::GenerateContentConfig config;
  if (opts.Search) config.Tools.push_back(gc::Tool{true, false, false});
  // The schema and the JSON reply type are set together; without a schema both stay at their
  // defaults and the model answers in free text.
  if (opts.ResponseSchema) {
    config.ResponseMIMEType = "application/json";
    config.ResponseJSONSchema = *opts.ResponseSchema;
  }
  std::string model = opts.Model.empty() ? kDefaultTextModel : opts.Model;
  gc::GenerateContentResponse resp =
      generate(ctx, apiKey, opts.BaseURL, model, prompt, opts.Images, opts.Files, config);
  const gc::Candidate& cand = firstCandidate(resp, model);
  std::string text = stripCodeFences(joinTexts(cand.Content));
  // Checked after the fences are stripped, because a reply made of nothing but fences becomes
  // empty only then.
  if (base::TrimSpace(text).empty()) throw Error("model returned no text");
  TextGenResult r;
  r.Text = text;
  addGrounding(r, cand.GroundingMetadata);
  return r;
}

std::string pythonCodePrompt(const std::vector<std::string>& allowedHosts, const std::string& task) {
  std::string hosts;
  for (size_t i = 0; i < allowedHosts.size(); i++) {
    if (i > 0) hosts += ", ";
    hosts += allowedHosts[i];
  }
  // The text lands in the sentence about allowed hosts, so an empty list reads "ONLY to these
  // hosts (HTTPS): none (no network access)". Otherwise the names are joined as "a.com, b.com".
  if (allowedHosts.empty()) hosts = "none (no network access)";
  return "You are a Python code generator for a sandboxed execution environment. Output ONLY one "
         "self-contained Python 3 script that solves the task below: no prose, no explanation, no markdown "
         "fences.\n"
         "\n"
         "The sandbox enforces these hard rules, and code that breaks any of them is rejected:\n"
         "- Use the Python standard library only (urllib.request for HTTP); no packages from outside it.\n"
         "- Do not use subprocess, os.system, os.popen, os.exec*, os.fork, multiprocessing, ctypes, socket, "
         "signal or resource.\n"
         "- No UI toolkits (tkinter, PyQt, PySide, pygame) and no GPU or machine-learning libraries (torch, "
         "tensorflow, cupy, pycuda).\n"
         "- No eval, exec, compile, __import__ or dunder-attribute escapes.\n"
         "- Do not delete or rename files; read and write files only inside the working directory.\n"
         "- Network access is allowed ONLY to these hosts (HTTPS): " +
         hosts +
         ". Any other host will be refused.\n"
         "- Print the final result to standard output. No endless loops: the script is killed at the "
         "wall-clock limit.\n"
         "\n"
         "Task:\n" +
         task;
}

std::string GenPythonCode(const Context& ctx, const std::string& apiKey, const std::string& task,
                          const std::vector<std::string>& allowedHosts, const std::string& baseURL) {
  std::string model = kDefaultTextModel;
  gc::GenerateContentResponse resp =
      generate(ctx, apiKey, baseURL, model, pythonCodePrompt(allowedHosts, task), {}, {}, {});
  const gc::Candidate& cand = firstCandidate(resp, model);
  // The prompt asks for bare code, yet a model may still wrap it in fences, so they are stripped
  // here before the emptiness check.
  std::string code = stripCodeFences(joinTexts(cand.Content));
  if (base::TrimSpace(code).empty()) throw Error("model returned no code");
  return code;
}

genResult GenImageBytes(const Context& ctx, const std::string& apiKey, const std::string& prompt,
                        const ImageGenOptions& opts) {
  gc::GenerateContentConfig config;
  // Either setting alone is enough to send the image configuration; the other then goes along as
  // an empty string.
  if (!opts.AspectRatio.empty() || !opts.ImageSize.empty()) {
    config.Image = gc::ImageConfig{opts.AspectRatio, opts.ImageSize};
  }
  // Image search implies the first flag as well. Search alone gives {true, false, false}, the same
  // tool the text routine uses, while ImageSearch gives three true flags whether or not Search is
  // set.
  if (opts.Search || opts.ImageSearch) {
    config.Tools.push_back(gc::Tool{true, opts.ImageSearch, opts.ImageSearch});
  }
  std::string model = opts.Model.empty() ? kDefaultImageModel : opts.Model;
  gc::GenerateContentResponse resp = generate(ctx, apiKey, opts.BaseURL, model, prompt, opts.Images, {}, config);
  const gc::Candidate& cand = firstCandidate(resp, model);
  for (const gc::Part& p : cand.Content.Parts) {
    // Text parts carry no inline data, and images marked as thoughts belong to the model's
    // reasoning, so neither may be returned as the result. The first part that passes is the
    // answer, and later images are ignored.
    if (!p.InlineData || p.Thought) continue;
    const std::string& mime = p.InlineData->MIMEType;
    // Types other than JPEG and WebP keep ".png", so an unfamiliar type still yields a file. The
    // comparison is exact, including letter case.
    std::string ext = ".png";
    if (mime == "image/jpg" || mime == "image/jpeg") ext = ".jpg";
    if (mime == "image/webp") ext = ".webp";
    return genResult{p.InlineData->Data, ext, 0};
  }
  throw Errorf("no image data found in response from {}", model);
}

genResult genMusicWithImages(const Context& ctx, const std::string& apiKey, const std::string& prompt,
                             const std::string& model, const std::string& baseURL,
                             const std::vector<RefImage>& images) {
  std::string m = model.empty() ? kDefaultMusicModel : model;
  gc::GenerateContentResponse resp = generate(ctx, apiKey, baseURL, m, prompt, images, {}, {});
  const gc::Candidate& cand = firstCandidate(resp, m);
  for (const gc::Part& p : cand.Content.Parts) {
    if (!p.InlineData || p.InlineData->Data.empty()) continue;
    // Cuts off parameters: "audio/mpeg; rate=44100" becomes "audio/mpeg". Without a semicolon find
    // gives npos, and substr then takes the whole string.
    std::string mime = p.InlineData->MIMEType.substr(0, p.InlineData->MIMEType.find(';'));
    mime = base::ToLower(mime);
    // Unlike images there is no default extension: a part of another type is skipped and the
    // search goes on, ending in the error below when none matches.
    if (mime == "audio/mp3" || mime == "audio/mpeg") return genResult{p.InlineData->Data, ".mp3", 0};
    if (mime == "audio/wav" || mime == "audio/x-wav") return genResult{p.InlineData->Data, ".wav", 0};
  }
  throw Error("no music data found in response");
}

genResult GenMusicBytes(const Context& ctx, const std::string& apiKey, const std::string& prompt,
                        const std::string& model, const std::string& baseURL) {
  return genMusicWithImages(ctx, apiKey, prompt, model, baseURL, {});
}

}  // namespace vux::media
