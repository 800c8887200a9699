// The REST calls of the Gemini client: content generation, long-running
// operations and files.
#include "base/base64.h"
#include "base/files.h"
#include "base/text.h"
#include "base/urlesc.h"
#include "geminiclient/geminiclient.h"
#include "net/net.h"

namespace vux::geminiclient {

namespace {

// Replies may carry the URL-safe alphabet or leave the padding out; both
// read as the standard form.
std::string base64Decode(std::string_view in) {
  std::string clean;
  // Line breaks and spaces are dropped before the length is measured, so the padding below counts
  // only real data. For example "-_8" becomes "+/8" and, being three characters long, gains one
  // "=" to give "+/8=".
  for (char c : in) {
    if (c == '-') c = '+';
    if (c == '_') c = '/';
    if (c != '\n' && c != '\r' && c != ' ') clean.push_back(c);
  }
  while (clean.size() % 4 != 0) clean.push_back('=');
  // Whatever the decoder throws is replaced by one fixed message, so callers see the client's own
  // Error type and none of the data.
  try {
    return base::DecodeBase64(clean);
  } catch (const std::exception&) {
    throw Error("gemini: invalid base64 data");
  }
}

// Reads a string field leniently: a value that is no object, a missing key and a field of another
// type all give "". The parsers below rely on this to read optional fields without checking first,
// so they cannot tell an absent string from an empty one.
std::string str(const json::Value& v, std::string_view key) {
  if (!v.is_object()) return "";
  auto it = v.find(std::string(key));
  return it != v.end() && it->is_string() ? it->get<std::string>() : "";
}

// A part is sent as exactly one kind, and the first match wins: inline data, then file data, then
// text. Text set beside either kind of data is not sent, and a part with nothing set goes out as
// an empty text.
json::Value partValue(const Part& p) {
  json::Value v = json::Value::object();
  if (p.InlineData) {
    v["inlineData"] = {{"mimeType", p.InlineData->MIMEType}, {"data", base::EncodeBase64(p.InlineData->Data)}};
  } else if (p.FileData) {
    v["fileData"] = {{"mimeType", p.FileData->MIMEType}, {"fileUri", p.FileData->FileURI}};
    // Written only beside fileData; on an inline or text part the setting has no effect.
    if (!p.MediaProcessing.empty()) v["mediaProcessing"] = p.MediaProcessing;
  } else {
    v["text"] = p.Text;
  }
  return v;
}

json::Value contentValue(const Content& c) {
  json::Value v = json::Value::object();
  if (!c.Role.empty()) v["role"] = c.Role;
  // Starts as an explicit array so that a content without parts is sent with "parts": [] and not
  // with a null.
  json::Value parts = json::Value::array();
  for (const Part& p : c.Parts) parts.push_back(partValue(p));
  v["parts"] = parts;
  return v;
}

// An offset as text: the service writes "1.5s"; a bare number is kept in
// its shortest form.
std::string offsetText(const json::Value& v, std::string_view key) {
  auto it = v.find(std::string(key));
  if (it == v.end()) return "";
  if (it->is_string()) return it->get<std::string>();
  if (it->is_number()) return json::Marshal(*it);
  return "";
}

AudioTranscription transcriptionFrom(const json::Value& v) {
  AudioTranscription t;
  t.Text = str(v, "text");
  if (auto it = v.find("finished"); it != v.end() && it->is_boolean()) t.Finished = it->get<bool>();
  t.LanguageCode = str(v, "languageCode");
  t.SpeakerLabel = str(v, "speakerLabel");
  if (auto words = v.find("words"); words != v.end() && words->is_array()) {
    for (const json::Value& w : *words) {
      // Entries that are not objects are skipped here because offsetText searches its argument
      // without checking the type itself.
      if (!w.is_object()) continue;
      t.Words.push_back(TranscribedWord{str(w, "word"), offsetText(w, "startOffset"), offsetText(w, "endOffset")});
    }
  }
  return t;
}

// Turns one content object of a reply into parts. Unknown or mistyped fields are ignored, but
// inline data that fails to decode throws and ends the parsing of the whole reply.
Content contentFrom(const json::Value& v) {
  Content c;
  c.Role = str(v, "role");
  if (!v.is_object()) return c;
  auto parts = v.find("parts");
  if (parts == v.end() || !parts->is_array()) return c;
  // Each array element yields one Part, even an element that is not an object, so positions in
  // Parts match positions in the reply.
  for (const json::Value& pv : *parts) {
    Part p;
    p.Text = str(pv, "text");
    if (pv.is_object()) {
      if (auto it = pv.find("thought"); it != pv.end() && it->is_boolean()) p.Thought = it->get<bool>();
      if (auto it = pv.find("inlineData"); it != pv.end() && it->is_object()) {
        // Data is decoded here, once, so Blob holds raw bytes on the way in, just as partValue
        // expects raw bytes on the way out.
        p.InlineData = Blob{str(*it, "mimeType"), base64Decode(str(*it, "data"))};
      }
      if (auto it = pv.find("fileData"); it != pv.end() && it->is_object()) {
        p.FileData = FileData{str(*it, "mimeType"), str(*it, "fileUri")};
      }
      if (auto it = pv.find("audioTranscription"); it != pv.end() && it->is_object()) {
        p.AudioTranscription = transcriptionFrom(*it);
      }
    }
    c.Parts.push_back(std::move(p));
  }
  return c;
}

// Reads the state of a long-running operation. A failure reported inside the body is stored in
// op.Error and not thrown, because the HTTP call itself succeeded; callers must look at Error as
// well as Done.
Operation operationFrom(std::string_view body) {
  json::Value v = json::Parse(body);
  Operation op;
  op.Name = str(v, "name");
  if (auto it = v.find("done"); it != v.end() && it->is_boolean()) op.Done = it->get<bool>();
  if (auto it = v.find("error"); it != v.end() && it->is_object()) {
    int code = 0;
    // Reading through double accepts a code written either as 5 or as 5.0; without a numeric code
    // it stays 0.
    if (auto c = it->find("code"); c != it->end() && c->is_number()) code = static_cast<int>(c->get<double>());
    std::vector<json::Value> details;
    if (auto d = it->find("details"); d != it->end() && d->is_array()) {
      for (const auto& x : *d) details.push_back(x);
    }
    op.Error.emplace(code, str(*it, "message"), str(*it, "status"), std::move(details));
  }
  if (auto it = v.find("response"); it != v.end()) op.Response = *it;
  return op;
}

File fileFrom(const json::Value& v) {
  File f;
  f.Name = str(v, "name");
  f.DisplayName = str(v, "displayName");
  f.MIMEType = str(v, "mimeType");
  // The size may come as a JSON number or as a string, the usual JSON form of 64-bit integers in
  // Google APIs.
  if (auto it = v.find("sizeBytes"); it != v.end()) {
    if (it->is_number()) f.SizeBytes = it->get<int64_t>();
    // The leading "0" makes an empty string read as 0 where stoll would throw. It does not change
    // other values, since stoll reads base 10 by default: "1024" becomes "01024" and still gives
    // 1024. A number too large for the type throws std::out_of_range.
    if (it->is_string()) f.SizeBytes = std::stoll("0" + it->get<std::string>());
  }
  f.State = str(v, "state");
  f.URI = str(v, "uri");
  f.DownloadURI = str(v, "downloadUri");
  return f;
}

}  // namespace

Part Part::FromText(std::string text) {
  Part p;
  p.Text = std::move(text);
  return p;
}

Part Part::FromBytes(std::string data, std::string mimeType) {
  Part p;
  p.InlineData = Blob{std::move(mimeType), std::move(data)};
  return p;
}

Part Part::FromURI(std::string uri, std::string mimeType) {
  Part p;
  p.FileData = geminiclient::FileData{std::move(mimeType), std::move(uri)};
  return p;
}

// Builds the request body without sending it. Settings that are unset or empty are left out
// altogether, which leaves the choice to the service instead of sending an empty value.
json::Value GenerateContentBody(const std::vector<Content>& contents, const GenerateContentConfig& config) {
  json::Value body = json::Value::object();
  json::Value list = json::Value::array();
  for (const Content& c : contents) list.push_back(contentValue(c));
  body["contents"] = list;
  if (config.SystemInstruction) body["systemInstruction"] = contentValue(*config.SystemInstruction);
  if (!config.Tools.empty()) {
    json::Value tools = json::Value::array();
    for (const Tool& t : config.Tools) {
      json::Value tv = json::Value::object();
      if (t.GoogleSearch) {
        json::Value gs = json::Value::object();
        // searchTypes appears only when at least one kind is asked for. GoogleSearch alone gives
        // "googleSearch": {}, while adding ImageSearch gives {"searchTypes": {"imageSearch": {}}}.
        if (t.WebSearch || t.ImageSearch) {
          json::Value types = json::Value::object();
          if (t.WebSearch) types["webSearch"] = json::Value::object();
          if (t.ImageSearch) types["imageSearch"] = json::Value::object();
          gs["searchTypes"] = types;
        }
        tv["googleSearch"] = gs;
      }
      tools.push_back(tv);
    }
    body["tools"] = tools;
  }
  json::Value gen = json::Value::object();
  // The test is for presence, not for a nonzero value, so a temperature explicitly set to 0 is
  // still sent.
  if (config.Temperature) gen["temperature"] = *config.Temperature;
  if (config.MaxOutputTokens) gen["maxOutputTokens"] = *config.MaxOutputTokens;
  if (!config.ResponseMIMEType.empty()) gen["responseMimeType"] = config.ResponseMIMEType;
  if (config.ResponseSchema) gen["responseSchema"] = *config.ResponseSchema;
  if (config.ResponseJSONSchema) gen["responseJsonSchema"] = *config.ResponseJSONSchema;
  if (!config.ResponseModalities.empty()) gen["responseModalities"] = config.ResponseModalities;
  if (config.Image) {
    json::Value img = json::Value::object();
    if (!config.Image->AspectRatio.empty()) img["aspectRatio"] = config.Image->AspectRatio;
    if (!config.Image->ImageSize.empty()) img["imageSize"] = config.Image->ImageSize;
    gen["imageConfig"] = img;
  }
  if (!config.ThinkingLevel.empty()) gen["thinkingConfig"] = {{"thinkingLevel", config.ThinkingLevel}};
  if (config.AudioTranscription) {
    const AudioTranscriptionConfig& a = *config.AudioTranscription;
    json::Value at = json::Value::object();
    // Both switches are written even when false, unlike the mode and the language codes, which are
    // sent only when filled in.
    at["diarization"] = a.Diarization;
    at["wordTimestamp"] = a.WordTimestamp;
    if (!a.Mode.empty()) at["mode"] = a.Mode;
    if (!a.LanguageCodes.empty()) at["languageCodes"] = a.LanguageCodes;
    gen["audioTranscriptionConfig"] = at;
  }
  // Without a single generation setting the key is omitted, so no empty generationConfig reaches
  // the service.
  if (!gen.empty()) body["generationConfig"] = gen;
  return body;
}

// Joins the text of the first candidate's parts in order, with no separator and with thought parts
// included. Later candidates are ignored, and a reply without candidates gives "".
std::string GenerateContentResponse::Text() const {
  std::string out;
  if (Candidates.empty()) return out;
  for (const Part& p : Candidates.front().Content.Parts) out += p.Text;
  return out;
}

// Returns copies of the first candidate's blobs, already decoded, in part order; parts without
// inline data are passed over.
std::vector<Blob> GenerateContentResponse::InlineData() const {
  std::vector<Blob> out;
  if (Candidates.empty()) return out;
  for (const Part& p : Candidates.front().Content.Parts) {
    if (p.InlineData) out.push_back(*p.InlineData);
  }
  return out;
}

GenerateContentResponse ParseGenerateContentResponse(std::string_view body) {
  GenerateContentResponse r;
  // The whole reply is kept beside the parsed fields, so callers can still reach anything not
  // picked out below. Valid JSON that is not an object returns with Raw alone filled in.
  r.Raw = json::Parse(body);
  if (!r.Raw.is_object()) return r;
  if (auto it = r.Raw.find("candidates"); it != r.Raw.end() && it->is_array()) {
    for (const json::Value& cv : *it) {
      Candidate c;
      if (cv.is_object()) {
        if (auto ct = cv.find("content"); ct != cv.end() && ct->is_object()) {
          c.Content = contentFrom(*ct);
          // Tells a candidate that came without content from one whose content has no parts; both
          // leave Parts empty.
          c.HasContent = true;
        }
      }
      c.FinishReason = str(cv, "finishReason");
      if (cv.is_object()) {
        if (auto gm = cv.find("groundingMetadata"); gm != cv.end()) c.GroundingMetadata = *gm;
      }
      r.Candidates.push_back(std::move(c));
    }
  }
  if (auto it = r.Raw.find("usageMetadata"); it != r.Raw.end()) r.UsageMetadata = *it;
  if (auto it = r.Raw.find("promptFeedback"); it != r.Raw.end()) r.PromptFeedback = *it;
  return r;
}

// Hides this client's own key in a text, for messages that may quote a request.
std::string Client::Redact(std::string text) const { return base::HideSecret(std::move(text), key_); }

Client::Client(std::string apiKey, std::string baseURL) : key_(std::move(apiKey)) {
  endpoint_ = baseURL.empty() ? PublicEndpoint : baseURL;
  while (!endpoint_.empty() && endpoint_.back() == '/') endpoint_.pop_back();
}

bool Client::sameOrigin(const std::string& url) const { return net::SameOrigin(endpoint_, url); }

// Sends one JSON request and returns the reply body, throwing an API error for any status from 400
// up. The key is attached without an origin check, so pass only addresses built from endpoint_;
// UploadFile and Download, which may leave that origin, build their own requests.
std::string Client::call(const Context& ctx, std::string_view method, const std::string& url,
                         const std::optional<std::string>& body) {
  net::Request req;
  req.method = std::string(method);
  req.url = url;
  req.ctx = ctx;
  req.headers.Set("x-goog-api-key", key_);
  // Without a body neither content nor Content-Type is set, as the GET and DELETE calls need; an
  // empty string would still count as a body.
  if (body) {
    req.headers.Set("Content-Type", "application/json");
    req.body = net::Body::String(*body);
  }
  net::Response resp = net::Do(std::move(req));
  if (resp.status >= 400) throw APIErrorFromResponse(resp.status, resp.Status(), resp.body);
  return resp.body;
}

GenerateContentResponse Client::GenerateContent(const Context& ctx, std::string_view model,
                                                const std::vector<Content>& contents,
                                                const GenerateContentConfig& config) {
  std::string body = json::Marshal(GenerateContentBody(contents, config));
  return ParseGenerateContentResponse(call(ctx, "POST", GenerateContentURL(endpoint_, model), body));
}

// Starts the work and returns at once with an operation, usually unfinished. Its Name is what
// GetOperation takes to ask for the state again.
Operation Client::GenerateVideos(const Context& ctx, std::string_view model, const json::Value& body) {
  std::string url = endpoint_ + "/v1beta/models/" + std::string(model) + ":predictLongRunning";
  return operationFrom(call(ctx, "POST", url, json::Marshal(body)));
}

// The name goes straight after "/v1beta/", so it must carry its full resource path, as the service
// returned it in Operation.Name.
Operation Client::GetOperation(const Context& ctx, std::string_view name) {
  return operationFrom(call(ctx, "GET", endpoint_ + "/v1beta/" + std::string(name), std::nullopt));
}

// Uploads in two requests: the first announces size and type and obtains a session address, the
// second sends the bytes there. The file is measured before the first and read only for the
// second, so it must stay unchanged in between.
File Client::UploadFile(const Context& ctx, const std::string& path, std::string_view mimeType,
                        std::string_view displayName) {
  int64_t size = base::Stat(path).size;
  net::Request start;
  start.method = "POST";
  start.url = endpoint_ + "/upload/v1beta/files";
  start.ctx = ctx;
  start.headers.Set("x-goog-api-key", key_);
  start.headers.Set("X-Goog-Upload-Protocol", "resumable");
  start.headers.Set("X-Goog-Upload-Command", "start");
  start.headers.Set("X-Goog-Upload-Header-Content-Length", std::to_string(size));
  start.headers.Set("X-Goog-Upload-Header-Content-Type", std::string(mimeType));
  start.headers.Set("Content-Type", "application/json");
  json::Value meta = json::Value::object();
  // Without a display name the metadata is sent as an empty object, {}.
  if (!displayName.empty()) meta["file"] = {{"displayName", std::string(displayName)}};
  start.body = net::Body::String(json::Marshal(meta));
  net::Response sr = net::Do(std::move(start));
  if (sr.status >= 400) throw APIErrorFromResponse(sr.status, sr.Status(), sr.body);
  std::string uploadURL = sr.headers.Get("X-Goog-Upload-URL");
  if (uploadURL.empty()) throw Error("gemini: upload session has no upload URL");
  // Resolving against the endpoint also allows a relative session address, and gives the origin
  // check below a full URL to compare.
  uploadURL = net::ResolveURL(endpoint_, uploadURL);

  net::Request up;
  up.method = "POST";
  up.url = uploadURL;
  up.ctx = ctx;
  // The key goes only to the endpoint's own origin.
  if (sameOrigin(uploadURL)) up.headers.Set("x-goog-api-key", key_);
  // The whole file travels in this one request, starting at offset 0 and closing the session, so
  // there are no further chunks and no resuming after a failure.
  up.headers.Set("X-Goog-Upload-Command", "upload, finalize");
  up.headers.Set("X-Goog-Upload-Offset", "0");
  up.headers.Set("Content-Type", std::string(mimeType));
  up.body = net::Body::File(path);
  net::Response ur = net::Do(std::move(up));
  if (ur.status >= 400) throw APIErrorFromResponse(ur.status, ur.Status(), ur.body);
  json::Value v = json::Parse(ur.body);
  // Accepts the file description either wrapped in "file" or as the bare top-level object.
  if (v.is_object() && v.contains("file")) return fileFrom(v["file"]);
  return fileFrom(v);
}

File Client::GetFile(const Context& ctx, std::string_view name) {
  return fileFrom(json::Parse(call(ctx, "GET", endpoint_ + "/v1beta/" + std::string(name), std::nullopt)));
}

// The reply body is discarded; a refusal surfaces as the exception thrown by call.
void Client::DeleteFile(const Context& ctx, std::string_view name) {
  call(ctx, "DELETE", endpoint_ + "/v1beta/" + std::string(name), std::nullopt);
}

void Client::Download(const Context& ctx, std::string_view uriOrName,
                      const std::function<void(std::string_view)>& writer) {
  std::string url;
  std::string ref(uriOrName);
  // A full address is used as it stands, while a resource name is expanded: "files/abc" becomes
  // the endpoint plus "/v1beta/files/abc:download?alt=media".
  if (ref.rfind("http://", 0) == 0 || ref.rfind("https://", 0) == 0) {
    url = ref;
  } else {
    url = endpoint_ + "/v1beta/" + ref + ":download?alt=media";
  }
  net::Request req;
  req.method = "GET";
  req.url = url;
  req.ctx = ctx;
  // A generated file's URI on another host never receives the key.
  if (sameOrigin(url)) req.headers.Set("x-goog-api-key", key_);
  // The content is handed to the writer instead of being returned, so the caller decides where the
  // bytes go.
  req.sink = net::Sink::Writer(writer);
  net::Response resp = net::Do(std::move(req));
  if (resp.status >= 400) throw APIErrorFromResponse(resp.status, resp.Status(), resp.body);
}

std::shared_ptr<Client> New(const Context&, const std::string& apiKey, const std::string& baseURL) {
  // The address is checked here and not in the constructor, so clients should be made through New.
  // A null result means the address was accepted; otherwise the error is thrown before a client
  // exists.
  if (std::exception_ptr e = ValidateBaseURL(baseURL)) std::rethrow_exception(e);
  return std::make_shared<Client>(apiKey, baseURL);
}

}  // namespace vux::geminiclient
