// Written text files: the name and type rules shared with generated media,
// and the /write-file route.
#include <fmt/format.h>

#include "artifactsvc/generate.h"
#include "base/filepath.h"
#include "base/text.h"
#include "base/unicode.h"

namespace vux::artifactsvc {

namespace {

// Counted in bytes, not characters, and including the extension.
constexpr size_t kMaxNameBytes = 120;

std::string mimeByExt(const std::string& ext) {
  static const std::map<std::string, std::string> table = {
      {".xmp", "application/xml"}, {".csv", "text/csv"},   {".json", "application/json"}, {".srt", "text/plain"},
      {".md", "text/markdown"},    {".txt", "text/plain"}, {".cube", "text/plain"},       {".lut", "text/plain"},
      {".xml", "application/xml"}, {".yaml", "text/yaml"}, {".yml", "text/yaml"},         {".toml", "text/plain"},
      {".ini", "text/plain"}};
  auto it = table.find(base::ToLower(ext));
  return it == table.end() ? "" : it->second;
}

// Matches exactly, so the caller lowercases first and a type with parameters is not found. The
// mapping is not the reverse of mimeByExt: ".srt" gives text/plain, which gives back ".txt".
std::string extByMIME(const std::string& mime) {
  static const std::map<std::string, std::string> table = {
      {"application/xml", ".xml"}, {"text/csv", ".csv"},  {"application/json", ".json"},
      {"text/markdown", ".md"},    {"text/plain", ".txt"}, {"text/yaml", ".yaml"}};
  auto it = table.find(mime);
  return it == table.end() ? "" : it->second;
}

// The text from the last "." of the name on ("" without one).
std::string nameExt(const std::string& name) {
  size_t dot = name.rfind('.');
  return dot == std::string::npos ? "" : name.substr(dot);
}

}  // namespace

std::string generatedMIME(std::string_view ext) {
  const std::string e = base::ToLower(ext);
  if (e == ".mp3") return "audio/mpeg";
  if (e == ".mp4") return "video/mp4";
  if (e == ".wav") return "audio/wav";
  return "";
}

// Reduces a requested name to one clean path element with an extension and settles its MIME type.
// Throws when nothing usable is left, or when neither the name nor the type yields an extension.
coercedName coerceFilename(const std::string& filename, const std::string& mimeType) {
  // The last path element only: no folder of the request survives.
  std::string name = base::filepath::Base(base::TrimSpace(filename));
  std::string clean;
  for (char c : name) {
    // Without the unsigned cast, UTF-8 bytes from 0x80 up could be negative, pass the < 0x20 test
    // and be dropped.
    unsigned char u = static_cast<unsigned char>(c);
    if (u < 0x20 || u == 0x7f) continue;
    clean.push_back(c);
  }
  // Trimmed and checked only after the control bytes are gone, since removing them can expose
  // outer spaces or turn a harmless-looking name into "..".
  name = std::string(base::TrimSpace(clean));
  if (name.empty() || name == "." || name == ".." || name == "/") throw Error("filename is empty or invalid");
  std::string ext = nameExt(name);
  const std::string mime = base::ToLower(base::TrimSpace(mimeType));
  // A name ending in a bare dot has the extension ".", so it does not reach this lookup.
  if (ext.empty()) {
    ext = extByMIME(mime);
    if (ext.empty()) {
      throw Errorf("filename {} has no extension and mime_type {} is unknown", base::Quote(filename),
                   base::Quote(mimeType));
    }
    name += ext;
  }
  coercedName out;
  // A type given in the request wins even if it disagrees with the extension; the table and then
  // the generic binary type only fill a gap.
  out.MIMEType = mime;
  if (out.MIMEType.empty()) out.MIMEType = mimeByExt(ext);
  if (out.MIMEType.empty()) out.MIMEType = "application/octet-stream";
  // Shortens the stem and keeps the extension. A 130-byte ASCII name ending in ".TXT" has a
  // 126-byte stem and a limit of 116, so ten characters go and the result is 120 bytes ending in
  // ".txt". Whole code points are removed, so no UTF-8 sequence is cut in half.
  if (name.size() > kMaxNameBytes) {
    std::u32string stem = base::Runes(std::string_view(name).substr(0, name.size() - ext.size()));
    // The comparison keeps the unsigned subtraction from wrapping when the extension alone fills
    // the limit.
    const size_t limit = ext.size() >= kMaxNameBytes ? 0 : kMaxNameBytes - ext.size();
    // Invalid bytes count as U+FFFD, which is how they are written back.
    size_t bytes = 0;
    for (char32_t r : stem) bytes += static_cast<size_t>(base::RuneLen(r));
    while (bytes > limit && !stem.empty()) {
      bytes -= static_cast<size_t>(base::RuneLen(stem.back()));
      stem.pop_back();
    }
    name = base::FromRunes(stem) + base::ToLower(ext);
  }
  out.Filename = name;
  return out;
}

// Blank content is refused, but accepted content is kept untrimmed. A body of exactly
// kMaxWriteFileBytes still passes.
sanitizedFile coerceWriteFile(const std::string& filename, const std::string& mimeType, const std::string& content) {
  if (base::TrimSpace(content).empty()) throw Error("content is empty");
  if (static_cast<int64_t>(content.size()) > kMaxWriteFileBytes) {
    throw Errorf("content exceeds {} bytes", kMaxWriteFileBytes);
  }
  coercedName n = coerceFilename(filename, mimeType);
  return sanitizedFile{n.Filename, n.MIMEType, content};
}

void handleWriteFile(Server& s, httpd::Request&, httpd::ResponseWriter& w, const std::string& body) {
  writeFileRequest in;
  sanitizedFile f;
  // The validation callback also fills f, so what gets stored below is the coerced name and type,
  // not the raw request fields.
  if (!acceptRequest<writeFileRequest>(w, body, in, [&](const writeFileRequest& r) {
        validateIDs(r.UserID, r.SessionID);
        f = coerceWriteFile(r.Filename, r.MIMEType, r.Content);
      })) {
    return;
  }
  storedArtifact a;
  try {
    // The content is moved out of f here, so later lines take the size and names from the stored
    // artifact.
    a = storeArtifact(*s.R2, in.UserID, in.SessionID, f.Filename, f.MIMEType, std::move(f.Content));
  } catch (const std::exception&) {
    // The full cause goes to the log only; the client gets a fixed message.
    logLine(fmt::format("[write-file] R2 upload failed: {}", ErrorText(std::current_exception())));
    writeErr(w, 500, "failed to store file");
    return;
  }
  logLine(fmt::format("[write-file] stored {} ({} bytes)", logSafe(a.StoragePath), a.SizeBytes));
  WriteJSON(w, 200, artifactResponse{true, a.MediaURL, a.StoragePath, a.Filename, a.MIMEType, a.SizeBytes, 0});
}

}  // namespace vux::artifactsvc
