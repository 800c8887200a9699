// Speech: a direct generateContent call to the text-to-speech model, whose
// 16-bit mono PCM at 24 kHz is put behind a WAV header.
#include "base/base64.h"
#include "geminiclient/geminiclient.h"
#include "media/media.h"
#include "net/net.h"

namespace vux::media {

namespace gc = geminiclient;

namespace {

constexpr const char* kSpeechModel = "gemini-3.1-flash-tts-preview";

// Appends the value lowest byte first, as WAV requires, whatever the byte order of the machine:
// 24000 (0x5DC0) becomes C0 5D 00 00.
void putU32(std::string& out, uint32_t v) {
  for (int i = 0; i < 4; i++) out.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
}

void putU16(std::string& out, uint16_t v) {
  out.push_back(static_cast<char>(v & 0xFF));
  out.push_back(static_cast<char>((v >> 8) & 0xFF));
}

// The speech client's settings: one overall limit per request (the HTTP
// layer has no separate handshake and header limits).
const net::Client& speechClient() {
  // Built on the first call and shared by later ones; C++ makes the initialization of a
  // function-local static thread-safe.
  static const net::Client client(net::ClientOptions{std::chrono::seconds(240), false, std::chrono::seconds(10), {}});
  return client;
}

// These records mirror the nesting of the reply down to the audio data. They are declared from the
// inside out because each struct uses the one before it.
struct speechInlineData {
  std::string mimeType;
  std::string data;
};
VUX_JSON_RECORD(speechInlineData, json::Field("mimeType", &speechInlineData::mimeType),
                json::Field("data", &speechInlineData::data));
struct speechPart {
  speechInlineData inlineData;
};
VUX_JSON_RECORD(speechPart, json::Field("inlineData", &speechPart::inlineData));
struct speechContent {
  std::vector<speechPart> parts;
};
VUX_JSON_RECORD(speechContent, json::Field("parts", &speechContent::parts));
struct speechCandidate {
  speechContent content;
};
VUX_JSON_RECORD(speechCandidate, json::Field("content", &speechCandidate::content));
struct speechReply {
  std::vector<speechCandidate> candidates;
};
VUX_JSON_RECORD(speechReply, json::Field("candidates", &speechReply::candidates));

}  // namespace

std::string AddWavHeader(const std::string& pcm, int sampleRate, int channels, int bitsPerSample) {
  std::string out;
  out.reserve(44 + pcm.size());
  // The size fields of a WAV file are 32 bits wide, so the PCM data plus 36 must fit in that
  // range.
  auto len = static_cast<uint32_t>(pcm.size());
  out += "RIFF";
  // The RIFF size leaves out its own first 8 bytes: 44 - 8 = 36 header bytes plus the data. 48000
  // bytes of PCM give 48036.
  putU32(out, 36 + len);
  out += "WAVE";
  out += "fmt ";
  putU32(out, 16);
  putU16(out, 1);
  putU16(out, static_cast<uint16_t>(channels));
  putU32(out, static_cast<uint32_t>(sampleRate));
  // Bytes per second, then bytes per sample frame. For 24000 Hz, one channel and 16 bits these are
  // 48000 and 2. Multiplying before dividing by 8 keeps the integer division exact for whole-byte
  // samples.
  putU32(out, static_cast<uint32_t>(sampleRate * channels * bitsPerSample / 8));
  putU16(out, static_cast<uint16_t>(channels * bitsPerSample / 8));
  putU16(out, static_cast<uint16_t>(bitsPerSample));
  out += "data";
  putU32(out, len);
  out += pcm;
  return out;
}

std::optional<std::vector<std::string>> requestSpeech(const Context& ctx, const net::Client& http,
                                                      const std::string& apiKey, const std::string& text,
                                                      const std::string& voice, const std::string& baseURL) {
  // Runs before the request is built, so the key is never sent to a refused address.
  if (std::exception_ptr e = gc::ValidateBaseURL(baseURL)) std::rethrow_exception(e);
  json::Value body = json::Value::object();
  body["contents"] = json::Value::array({json::Value{{"parts", json::Value::array({json::Value{{"text", text}}})}}});
  body["generationConfig"] = json::Value{
      {"responseModalities", json::Value::array({"AUDIO"})},
      {"speechConfig", {{"voiceConfig", {{"prebuiltVoiceConfig", {{"voiceName", voice}}}}}}}};
  body["model"] = kSpeechModel;

  net::Request req;
  req.method = "POST";
  req.url = gc::GenerateContentURL(baseURL, kSpeechModel);
  req.ctx = ctx;
  req.headers.Set("Content-Type", "application/json");
  req.headers.Set("x-goog-api-key", apiKey);
  req.body = net::Body::String(json::Marshal(body));
  net::Response resp = http.Do(std::move(req));
  // The status is tested before parsing, since an error body has a different shape from
  // speechReply.
  if (resp.status >= 400) throw gc::APIErrorFromResponse(resp.status, resp.Status(), resp.body);
  speechReply reply = json::Unmarshal<speechReply>(resp.body);
  // Kept apart from an empty vector, so that the caller can tell a reply without candidates from a
  // candidate without parts.
  if (reply.candidates.empty()) return std::nullopt;
  std::vector<std::string> parts;
  for (const speechPart& p : reply.candidates.front().content.parts) parts.push_back(p.inlineData.data);
  return parts;
}

genResult GenAudioBytes(const Context& ctx, const std::string& apiKey, const std::string& text,
                        const std::string& voice, const std::string& baseURL) {
  std::string v = voice.empty() ? "Puck" : voice;
  // Maps this spelling to the one sent to the model; it has to happen here because requestSpeech
  // passes the voice on as given.
  if (v == "Aoide") v = "Aoede";
  std::optional<std::vector<std::string>> parts;
  try {
    parts = requestSpeech(ctx, speechClient(), apiKey, text, v, baseURL);
  } catch (const gc::APIError&) {
    // Only API errors get this prefix; other failures, such as a refused base URL, leave
    // unchanged.
    throw Wrap(std::current_exception(), "Gemini API error");
  }
  if (!parts) throw Errorf("no candidates returned from {}", kSpeechModel);
  for (const std::string& data : *parts) {
    // The first part with data decides the outcome: it is returned, or its decoding failure ends
    // the call without trying later parts.
    if (data.empty()) continue;
    std::string pcm;
    try {
      pcm = base::DecodeBase64(data);
    } catch (const std::exception&) {
      throw Wrap(std::current_exception(), "failed to decode audio data");
    }
    // These numbers must match the PCM the model sends, or the sound plays at the wrong speed or
    // as noise.
    return genResult{AddWavHeader(pcm, 24000, 1, 16), ".wav", 0};
  }
  throw Error("no audio data found in response");
}

}  // namespace vux::media
