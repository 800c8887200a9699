// The object-store client: path-style S3 puts signed with Signature
// Version 4, with a bounded retry, and the stores of generated artifacts.
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>

#include <algorithm>
#include <random>
#include <thread>

#include <fmt/format.h>
#include <re2/re2.h>

#include "artifactsvc/service.h"
#include "base/digest.h"
#include "base/osenv.h"
#include "base/text.h"
#include "base/unicode.h"
#include "httpd/httpd.h"

namespace vux::artifactsvc {

namespace {

// Uploads bytes to an S3-style bucket and reports where they went. The store functions build an
// object key and a matching media URL from one name, then pass through put and PutObject to
// PutReader. That hashes the body once and, for each attempt, takes a new timestamp, signs with
// sigV4Authorization and sends. The signature holds only if the signed host, path and headers
// equal those sent, so both sides are built from the same URL and values.
std::string hmacRaw(std::string_view key, std::string_view msg) {
  unsigned char mac[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()), reinterpret_cast<const unsigned char*>(msg.data()),
       msg.size(), mac, &len);
  return std::string(reinterpret_cast<const char*>(mac), len);
}

// Collapses runs of spaces inside a header value and trims it, as the
// canonical form asks.
std::string canonicalValue(std::string_view v) {
  std::string out;
  bool space = false;
  for (char c : base::TrimSpace(v)) {
    if (c == ' ' || c == '\t') {
      space = true;
      continue;
    }
    // A gap is written only once another character follows, and then as one space: "a", two
    // spaces, a tab and "b" come out as "a b".
    if (space && !out.empty()) out.push_back(' ');
    space = false;
    out.push_back(c);
  }
  return out;
}

// UTC in the form YYYYMMDDTHHMMSSZ. The zero padding matters: sigV4Authorization takes the first
// eight characters as the day.
std::string amzDateNow() {
  std::time_t t = std::time(nullptr);
  std::tm tm{};
  // Fills a local tm; gmtime would return a shared one that another thread could overwrite.
  gmtime_r(&t, &tm);
  return fmt::format("{:04}{:02}{:02}T{:02}{:02}{:02}Z", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour,
                     tm.tm_min, tm.tm_sec);
}

// Compiled once, at first use. The plus sign makes an empty id fail.
const RE2& idPattern() {
  static const RE2 re("^[A-Za-z0-9_-]+$");
  return re;
}

}  // namespace

// Escapes byte by byte and keeps slashes as separators: "a b/é" in UTF-8 becomes "a%20b/%C3%A9". A
// percent sign is escaped as well, so running this twice on one key changes it again.
std::string escapeKey(std::string_view key) {
  std::string out;
  // Unsigned, because std::isalnum is undefined for negative values and bytes above 127 must
  // format as two hex digits.
  for (unsigned char c : key) {
    if (std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~' || c == '/') {
      out.push_back(static_cast<char>(c));
    } else {
      out += fmt::format("%{:02X}", c);
    }
  }
  return out;
}

std::string sigV4Authorization(const SigV4Request& r, const SigV4Key& k, std::string_view amzDate) {
  std::vector<std::pair<std::string, std::string>> hs;
  // Names are lower-cased before the sort, since the canonical form orders headers by their
  // lower-case names. Callers may pass them in any order.
  for (const auto& [n, v] : r.headers) hs.emplace_back(base::ToLower(n), canonicalValue(v));
  std::sort(hs.begin(), hs.end());
  std::string canonHeaders, signedHeaders;
  for (const auto& [n, v] : hs) {
    canonHeaders += n + ":" + v + "\n";
    if (!signedHeaders.empty()) signedHeaders += ";";
    signedHeaders += n;
  }
  // canonHeaders already ends in a newline, so the one added after it makes the blank line that
  // the format requires.
  std::string canonical = r.method + "\n" + r.canonicalURI + "\n" + r.canonicalQuery + "\n" + canonHeaders + "\n" +
                          signedHeaders + "\n" + r.payloadHash;
  std::string day(amzDate.substr(0, 8));
  std::string scope = day + "/" + k.region + "/" + k.service + "/aws4_request";
  std::string toSign = "AWS4-HMAC-SHA256\n" + std::string(amzDate) + "\n" + scope + "\n" + base::SHA256Hex(canonical);
  // Each step keys the next with raw MAC bytes, not hex, which binds the final key to one day,
  // region and service. Only the signature itself is hex-encoded.
  std::string key = hmacRaw("AWS4" + k.secretAccessKey, day);
  key = hmacRaw(key, k.region);
  key = hmacRaw(key, k.service);
  key = hmacRaw(key, "aws4_request");
  std::string sig = base::HexEncode(hmacRaw(key, toSign));
  return "AWS4-HMAC-SHA256 Credential=" + k.accessKeyID + "/" + scope + ", SignedHeaders=" + signedHeaders +
         ", Signature=" + sig;
}

// Throws unless all four required variables are set; R2_ENDPOINT is optional and replaces the
// address built from the account.
std::shared_ptr<R2Client> NewR2Client() {
  std::string account = base::Getenv("R2_ACCOUNT_ID");
  std::string keyID = base::Getenv("R2_ACCESS_KEY_ID");
  std::string secret = base::Getenv("R2_SECRET_ACCESS_KEY");
  std::string bucket = base::Getenv("R2_BUCKET_NAME");
  if (account.empty() || keyID.empty() || secret.empty() || bucket.empty()) {
    throw Error("R2_ACCOUNT_ID, R2_ACCESS_KEY_ID, R2_SECRET_ACCESS_KEY, R2_BUCKET_NAME must all be set");
  }
  // Trailing slashes are dropped below because objectURL adds its own; otherwise the path would
  // start with two.
  std::string endpoint(base::TrimSpace(base::Getenv("R2_ENDPOINT")));
  if (endpoint.empty()) endpoint = "https://" + account + "." + std::string(kR2Domain);
  while (!endpoint.empty() && endpoint.back() == '/') endpoint.pop_back();
  // Parsed here so that a malformed endpoint fails when the client is made, not at the first
  // upload.
  try {
    net::URL u = net::ParseURL(endpoint);
    if (u.host.empty() || (u.scheme != "http" && u.scheme != "https")) throw Error("endpoint must be an http(s) URL");
  } catch (const std::exception&) {
    throw Wrap(std::current_exception(), "create S3 session");
  }
  R2Client::Options o;
  o.endpoint = endpoint;
  o.bucket = bucket;
  o.accessKeyID = keyID;
  o.secretAccessKey = secret;
  return std::make_shared<R2Client>(o);
}

std::string R2Client::objectURL(const std::string& key) const {
  return o_.endpoint + "/" + escapeKey(o_.bucket) + "/" + escapeKey(key);
}

// Works out the host and path to sign from the very URL that is sent.
sentTarget sentTargetOf(const std::string& url) {
  const net::URL u = net::ParseURL(url);
  sentTarget t;
  // A colon in the bare host means an IPv6 address, which needs brackets in the Host header: "::1"
  // with port 9000 ends up as "[::1]:9000".
  t.host = u.host.find(':') != std::string::npos ? "[" + u.host + "]" : u.host;
  // The HTTP client leaves the scheme's own port out of the Host header.
  const int defaultPort = u.scheme == "https" ? 443 : 80;
  if (u.port != 0 && u.port != defaultPort) t.host += fmt::format(":{}", u.port);
  // The path as sent, the endpoint's own path included, in the canonical
  // encoding (each byte outside the unreserved set and "/" escaped once).
  std::optional<std::string> raw = httpd::UnescapePath(u.path);
  // Decoding first prevents double escaping: "%20" turns into a space and back into "%20", where
  // escaping it directly would give "%2520". A path that can't be decoded is escaped as it stands.
  t.canonicalURI = escapeKey(raw ? *raw : u.path);
  if (t.canonicalURI.empty()) t.canonicalURI = "/";
  return t;
}

namespace {

// Whether an attempt's failure is worth another attempt: transport faults
// (but not our own deadline or cancellation), throttling and server errors.
bool retryableStatus(int status) { return status == 429 || status >= 500; }

}  // namespace

// The hash is part of the signed headers, so it must be known before sending. Files are hashed
// from disk, a file part only over its own range.
std::string payloadSHA256(const net::Body& body) {
  switch (body.kind) {
    case net::Body::Kind::kNone:
      return base::SHA256Hex("");
    case net::Body::Kind::kString:
      return base::SHA256Hex(body.data);
    case net::Body::Kind::kFile:
      return base::SHA256File(body.path);
    case net::Body::Kind::kFilePart:
      return base::SHA256FileRange(body.path, body.offset, body.length);
    case net::Body::Kind::kReader:
      break;
  }
  // A reader can be neither hashed ahead of sending nor sent again by a
  // retry.
  throw Error("a streamed body cannot be stored; pass the bytes or a file");
}

// Returns on a 2xx answer and throws otherwise, with the key in the message. One deadline covers
// hashing, attempts and waits together.
void R2Client::PutReader(const Context& parent, const std::string& key, const std::string& contentType,
                         net::Body body) const {
  Context ctx = parent.WithTimeout(o_.deadline);
  std::string payloadHash;
  try {
    payloadHash = payloadSHA256(body);
  } catch (const std::exception&) {
    throw Wrap(std::current_exception(), fmt::format("R2 PutObject {}", key));
  }
  const std::string url = objectURL(key);
  const sentTarget target = sentTargetOf(url);
  net::Client client;
  std::mt19937_64 rng(std::random_device{}());
  int attempts = 0;
  std::exception_ptr lastErr;
  bool ok = false;
  // maxRetries counts the attempts after the first, so 3 allows four in all.
  for (int k = 0; k <= o_.maxRetries; k++) {
    if (k > 0) {
      // The delay doubles up to maxDelay. With a minimum of 100 ms and a maximum of 1000 ms the
      // bases are 100, 200, 400, 800, then 1000. Capping the shift at 20 keeps a long run of
      // retries from overflowing it.
      auto base = std::min<int64_t>(o_.maxDelay.count(), o_.minDelay.count() << std::min(k - 1, 20));
      std::uniform_int_distribution<int64_t> jitter(base / 2, base);
      // Jitter picks from half the base up to the base, but never below minDelay: a base of 400
      // gives 200 to 400 ms, a base of 100 exactly 100.
      auto wait = std::chrono::milliseconds(std::max<int64_t>(o_.minDelay.count(), jitter(rng)));
      if (ctx.Done() || ctx.WaitFor(wait)) {
        // The deadline or a cancellation ends the put: never retried.
        lastErr = ctx.Err();
        break;
      }
    }
    attempts++;
    // Taken anew for each attempt, as the store rejects signatures whose time is too far from its
    // own.
    std::string date = amzDateNow();
    SigV4Request sr;
    sr.method = "PUT";
    sr.canonicalURI = target.canonicalURI;
    // These must match the headers added to the request below, value for value, or the signature
    // won't verify.
    sr.headers = {{"host", target.host}, {"x-amz-content-sha256", payloadHash}, {"x-amz-date", date},
                  {"content-type", contentType}, {"cache-control", "public, max-age=86400"}};
    sr.payloadHash = payloadHash;
    net::Request req;
    req.method = "PUT";
    req.url = url;
    // The path is covered by the signature, so it must not be normalised on the way out.
    req.path_as_is = true;
    // The signature is valid for this host and path only, so a redirect is not followed; its
    // status ends the put as an error.
    req.max_redirects = 0;
    req.ctx = ctx;
    req.timeout = std::chrono::milliseconds(0);
    // Sent as signed, whatever the client would have written.
    req.headers.Add("Host", target.host);
    req.headers.Add("Content-Type", contentType);
    req.headers.Add("Cache-Control", "public, max-age=86400");
    req.headers.Add("x-amz-content-sha256", payloadHash);
    req.headers.Add("x-amz-date", date);
    req.headers.Add("Authorization", sigV4Authorization(sr, {o_.accessKeyID, o_.secretAccessKey, "auto", "s3"}, date));
    // Copied, not moved: a later attempt needs the body again.
    req.body = body;
    req.sink = net::Sink::Whole(64 << 10, true);
    try {
      net::Response resp = client.Do(std::move(req));
      if (resp.status >= 200 && resp.status < 300) {
        ok = true;
        break;
      }
      lastErr = std::make_exception_ptr(
          Errorf("status code: {}, body: {}", resp.status, base::TrimSpace(std::string_view(resp.body).substr(0, 512))));
      // Another 4xx would be refused again, so 403 stops here, while 429 and 503 go round.
      if (!retryableStatus(resp.status)) break;
    } catch (const net::TransportError& e) {
      lastErr = std::current_exception();
      if (ctx.Done()) break;
      (void)e;
    } catch (const std::exception&) {
      // The body could not be read (a file gone): not worth repeating.
      lastErr = std::current_exception();
      break;
    }
  }
  if (attempts > 1) {
    logLine(fmt::format("[r2] PutObject {} finished after {} attempts (success={})", logSafe(key), attempts,
                        ok ? "true" : "false"));
  }
  if (ok) return;
  if (!lastErr) lastErr = ctx.Err();
  if (ctx.Done() && errors::As<net::TransportError>(lastErr)) {
    // The deadline or cancellation cut the attempt short: it is the cause.
    lastErr = ctx.Err();
  }
  throw Wrap(lastErr, fmt::format("R2 PutObject {}", key));
}

// Runs on the background context, so only the client's own deadline can end it.
void R2Client::PutObject(const std::string& key, const std::string& contentType, std::string bytes) const {
  PutReader(Context::Background(), key, contentType, net::Body::String(std::move(bytes)));
}

// Gives two digits per byte. A failed generator throws, so a predictable id is never handed out.
std::string randomHex(size_t n) {
  std::string b(n, '\0');
  if (RAND_bytes(reinterpret_cast<unsigned char*>(b.data()), static_cast<int>(n)) != 1) {
    throw Error("crypto/rand: no random bytes available");
  }
  return base::HexEncode(b);
}

std::string randomID() { return randomHex(16); }

bool validID(std::string_view id) { return RE2::FullMatch(id, idPattern()); }

void validateIDs(const std::string& userID, const std::string& sessionID) {
  if (userID.empty() || sessionID.empty()) throw Error("user_id and session_id are required");
  if (!validID(userID)) throw Error("user_id contains invalid characters");
  if (!validID(sessionID)) throw Error("session_id contains invalid characters");
}

// Empty is allowed; storeCollage then makes up a random id.
void validateCollageMediaID(const std::string& mediaID) {
  if (!mediaID.empty() && !validID(mediaID)) throw Error("media_id contains invalid characters");
}

namespace {

storedArtifact put(const R2Client& c, std::string key, std::string mediaURL, const std::string& filename,
                   const std::string& mimeType, std::string bytes) {
  // Read before the bytes are moved into the upload. The result is built only after PutObject
  // returns, so it describes an object that was stored.
  int64_t size = static_cast<int64_t>(bytes.size());
  c.PutObject(key, mimeType, std::move(bytes));
  return storedArtifact{std::move(key), std::move(mediaURL), filename, mimeType, size};
}

}  // namespace

storedArtifact storeArtifact(const R2Client& c, const std::string& userID, const std::string& sessionID,
                             const std::string& filename, const std::string& mimeType, std::string bytes) {
  // The ids become key segments: only ids of the id rule may.
  validateIDs(userID, sessionID);
  // The random prefix keeps two files of the same name apart. For user u1 and session s1 the key
  // is u1/playground/s1/ plus this name, and the URL ends in u1/s1/ plus the same name.
  std::string name = randomID() + "_" + filename;
  return put(c, userID + "/playground/" + sessionID + "/" + name,
             "/api/playground/media/" + userID + "/" + sessionID + "/" + name, filename, mimeType, std::move(bytes));
}

storedArtifact storeCollage(const R2Client& c, const std::string& userID, const std::string& mediaID,
                            const std::string& filename, const std::string& mimeType, std::string bytes) {
  if (!validID(userID)) throw Error("user_id contains invalid characters");
  validateCollageMediaID(mediaID);
  // With a media id the name is fixed, so storing the same filename again for that user and id
  // writes to the same key.
  std::string name = (mediaID.empty() ? randomID() : mediaID) + "_" + filename;
  return put(c, userID + "/collages/" + name, "/api/images/original/" + userID + "/collages/" + name, filename,
             mimeType, std::move(bytes));
}

// Takes no user or session, so nothing in the key or URL ties the track to a person.
storedArtifact storePublicMusic(const R2Client& c, const std::string& filename, const std::string& mimeType,
                                std::string bytes) {
  std::string name = randomID() + "_" + filename;
  return put(c, "public_music/" + name, "/api/images/background-music/" + name, filename, mimeType,
             std::move(bytes));
}

}  // namespace vux::artifactsvc
