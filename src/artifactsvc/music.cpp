// Speech and music from Gemini, answered at once: the request checks, the
// reference photos of a music request, the measured length of a track and
// the storing of a generated file.
#include <fmt/format.h>

#include "artifactsvc/generate.h"
#include "base/files.h"
#include "base/filepath.h"
#include "base/text.h"
#include "base/unicode.h"
#include "geminiclient/geminiclient.h"
#include "highlight/highlight.h"

namespace vux::artifactsvc {

namespace {

// Answers speech and music requests in one round trip: check the body, generate the audio, store
// it, reply with JSON. Both handlers take the same path: acceptRequest fills the request and runs
// the validator, a media call makes the bytes under a deadline, and storeGenerated names, uploads
// and reports them. Music adds a step on either side of the call, fetching reference images before
// it and probing the track's length after it. Validators and helpers report trouble by throwing;
// the handlers turn what they catch into a status and a message.
constexpr int64_t kMaxReferenceBytes = 4 << 20;
// The error texts below spell these limits out as "three" and "4 MiB", so a changed value needs
// its message changed too.
constexpr size_t kMaxReferences = 3;
constexpr auto kSpeechDeadline = std::chrono::seconds(240);
// Spans reference downloads, generation and probe together, since generateMusic passes this one
// context to all three.
constexpr auto kMusicDeadline = std::chrono::seconds(300);
constexpr auto kProbeDeadline = std::chrono::seconds(15);

// ValidateBaseURL returns its error instead of throwing it; rethrowing lets the validators treat
// it like their other checks.
void checkBaseURL(const std::string& baseURL) {
  if (std::exception_ptr e = geminiclient::ValidateBaseURL(baseURL)) std::rethrow_exception(e);
}

// Stores one generated result and answers with where it went.
void storeGenerated(const Server& s, httpd::ResponseWriter& w, const std::string& userID, const std::string& sessionID,
                    const std::string& name, media::genResult g, const std::string& tag) {
  coercedName n;
  try {
    // The name is built by the handlers, not sent by the client, so a failure here is a 500 and
    // not a 400.
    n = coerceFilename(name, generatedMIME(g.Ext));
  } catch (const std::exception&) {
    logLine(fmt::format("[{}] internal filename error: {}", tag, ErrorText(std::current_exception())));
    writeErr(w, 500, "internal error");
    return;
  }
  storedArtifact a;
  try {
    // Only the bytes are moved out of g; its DurationSec is still read for the answer below.
    a = storeArtifact(*s.R2, userID, sessionID, n.Filename, n.MIMEType, std::move(g.Data));
  } catch (const std::exception&) {
    logLine(fmt::format("[{}] R2 upload failed: {}", tag, ErrorText(std::current_exception())));
    writeErr(w, 500, "failed to store artifact");
    return;
  }
  logLine(fmt::format("[{}] stored {} ({} bytes)", tag, logSafe(a.StoragePath), a.SizeBytes));
  WriteJSON(w, 200,
            artifactResponse{true, a.MediaURL, a.StoragePath, a.Filename, a.MIMEType, a.SizeBytes, g.DurationSec});
}

}  // namespace

// The result goes both to the log and into the response body, so the key has to be out of the text
// before either is written.
std::string genErrText(const std::exception_ptr& e, const std::string& apiKey) {
  return base::HideSecret(ErrorText(e), apiKey);
}

// Throws at the first URL that breaks a rule; an empty list passes. It runs during the request
// check and again before the download.
void validateMusicReferences(const std::vector<std::string>& urls) {
  if (urls.size() > kMaxReferences) throw Error("music accepts at most three reference images");
  for (const std::string& raw : urls) {
    // Stays false both when parsing throws and when a test fails, so either way the caller sees
    // the same message.
    bool ok = false;
    try {
      // A NUL would end the URL early for the parser.
      if (raw.find('\0') != std::string::npos) throw Error("NUL in a URL");
      net::URL u = net::ParseURL(raw);
      // User information is refused even when empty ("https://@host/").
      size_t start = raw.find("://");
      std::string_view authority = start == std::string::npos ? "" : std::string_view(raw).substr(start + 3);
      authority = authority.substr(0, authority.find_first_of("/?#"));
      ok = !u.host.empty() && (u.scheme == "https" || u.scheme == "http") && u.userinfo.empty() &&
           authority.find('@') == std::string_view::npos;
    } catch (const std::exception&) {
    }
    if (!ok) throw Error("music image_urls must be http(s) URLs");
  }
}

void validateMusicRequest(const generateRequest& r) {
  validateIDs(r.UserID, r.SessionID);
  if (base::TrimSpace(r.Prompt).empty()) throw Error("prompt is required");
  if (r.GeminiAPIKey.empty()) throw Error("gemini_api_key is required");
  checkBaseURL(r.GeminiBaseURL);
  // An empty model is accepted here; generateMusic puts kDefaultMusicModel in its place.
  if (!r.Model.empty() && r.Model != "lyria-3-clip-preview" && r.Model != "lyria-3-pro-preview" &&
      r.Model != "lyria-3.5") {
    throw Error("unsupported music model");
  }
  validateMusicReferences(r.ImageURLs);
}

std::vector<media::RefImage> downloadMusicReferences(const Context& ctx, const std::vector<std::string>& urls) {
  validateMusicReferences(urls);
  std::vector<media::RefImage> out;
  for (const std::string& url : urls) {
    std::unique_ptr<net::Stream> s = fetchMedia(ctx, url);
    std::string data;
    std::vector<char> buf(64 << 10);
    while (static_cast<int64_t>(data.size()) <= kMaxReferenceBytes) {
      // Reads at most one byte past the limit. With exactly 4194304 bytes held, want is 1: a file
      // of that size then ends and passes, while a larger one yields the extra byte, leaves the
      // loop and is refused without being read further.
      size_t want = std::min<size_t>(buf.size(), static_cast<size_t>(kMaxReferenceBytes + 1) - data.size());
      size_t n = s->Read(buf.data(), want);
      if (n == 0) break;
      data.append(buf.data(), n);
    }
    s->Close();
    if (static_cast<int64_t>(data.size()) > kMaxReferenceBytes) throw Error("reference image exceeds 4 MiB");
    // The type comes from the bytes themselves, not from the URL's extension.
    std::string type = httpd::DetectContentType(data);
    if (type != "image/jpeg" && type != "image/png" && type != "image/webp") {
      throw Error("reference must be JPEG, PNG or WebP");
    }
    out.push_back(media::RefImage{std::move(data), type});
  }
  return out;
}

// Best effort: no ffmpeg, a failed write or a failed probe gives 0, so a finished track is still
// stored when its length can't be measured.
double musicDuration(const Server& s, const Context& ctx, const media::genResult& g) {
  if (s.FFmpeg.empty()) return 0;
  // Declared outside the try so that the file outlives the block that writes it and is there for
  // the probe.
  std::optional<base::TempFile> f;
  try {
    f.emplace("", "reel-music-*" + g.Ext);
    f->Write(g.Data);
    f->Close();
  } catch (const std::exception&) {
    return 0;
  }
  try {
    // An absolute path, so that ffmpeg never reads the name as a protocol.
    return highlight::ProbeMedia(ctx.WithTimeout(kProbeDeadline), s.FFmpeg, base::filepath::Abs(f->path())).Duration;
  } catch (const std::exception&) {
    logLine(fmt::format("[generate-music] duration unavailable: {}", ErrorText(std::current_exception())));
    return 0;
  }
}

media::genResult generateMusic(const Server& s, const Context& ctx, const generateRequest& r) {
  std::vector<media::RefImage> refs;
  try {
    refs = downloadMusicReferences(ctx, r.ImageURLs);
  } catch (const std::exception&) {
    std::exception_ptr cause = std::current_exception();
    // The wrapper type lets handleGenerateMusic tell a reference failure from a generation
    // failure.
    throw musicReferenceError(ErrorText(cause), cause);
  }
  media::genResult g = media::genMusicWithImages(ctx, r.GeminiAPIKey, r.Prompt,
                                                 r.Model.empty() ? std::string(kDefaultMusicModel) : r.Model,
                                                 r.GeminiBaseURL, refs);
  g.DurationSec = musicDuration(s, ctx, g);
  return g;
}

void handleGenerateAudio(Server& s, httpd::Request& req, httpd::ResponseWriter& w, const std::string& body) {
  generateRequest in;
  if (!acceptRequest<generateRequest>(w, body, in, [](const generateRequest& r) {
        validateIDs(r.UserID, r.SessionID);
        if (base::TrimSpace(r.Text).empty()) throw Error("text is required");
        if (r.GeminiAPIKey.empty()) throw Error("gemini_api_key is required");
        checkBaseURL(r.GeminiBaseURL);
      })) {
    return;
  }
  media::genResult g;
  try {
    g = media::GenAudioBytes(req.Ctx().WithTimeout(kSpeechDeadline), in.GeminiAPIKey, in.Text, in.Voice,
                             in.GeminiBaseURL);
  } catch (const std::exception&) {
    std::exception_ptr e = std::current_exception();
    const std::string text = genErrText(e, in.GeminiAPIKey);
    logLine(fmt::format("[generate-audio] generation failed: {}", text));
    writeGenErr(w, 502, "audio generation failed: " + text, e);
    return;
  }
  // Speech isn't probed, so its duration is reported as 0.
  g.DurationSec = 0;
  // Built in its own statement because g is moved in the call below, and the order in which
  // arguments are evaluated is not fixed.
  const std::string name = "speech" + g.Ext;
  storeGenerated(s, w, in.UserID, in.SessionID, name, std::move(g), "generate-audio");
}

void handleGenerateMusic(Server& s, httpd::Request& req, httpd::ResponseWriter& w, const std::string& body) {
  generateRequest in;
  if (!acceptRequest<generateRequest>(w, body, in, validateMusicRequest)) return;
  media::genResult g;
  try {
    g = generateMusic(s, req.Ctx().WithTimeout(kMusicDeadline), in);
  } catch (const std::exception&) {
    std::exception_ptr e = std::current_exception();
    // Reference failures get a fixed message, with none of the cause's text in the answer.
    if (errors::As<musicReferenceError>(e)) {
      writeErr(w, 502, "could not load music reference photos");
      return;
    }
    const std::string text = genErrText(e, in.GeminiAPIKey);
    logLine(fmt::format("[generate-music] generation failed: {}", text));
    writeGenErr(w, 502, "music generation failed: " + text, e);
    return;
  }
  const std::string name = "music" + g.Ext;
  storeGenerated(s, w, in.UserID, in.SessionID, name, std::move(g), "generate-music");
}

}  // namespace vux::artifactsvc
