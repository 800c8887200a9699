/*
 * Serves HTTP in front of an object store, recomputes the AWS Signature Version 4 of incoming
 * requests and passes on those that match. The server's handler enters serve(), which reads the
 * whole body, checks the path prefix, has verify() look for the first failed check, and then
 * either refuses with XML or forwards and relays the answer. The outcome of these checks is
 * recorded under a mutex before the answer is written, and the public accessors work on copies of
 * that record. The options are set before the server starts and only read afterwards.
 */
#include "support/s3front.h"

#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <algorithm>
#include <atomic>
#include <ctime>
#include <mutex>
#include <optional>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "base/digest.h"
#include "net/net.h"

namespace vux::testsupport {

namespace {

// 1 GiB, the most that is read of a request's body; forward() sets the same bound on the store's
// answer.
constexpr size_t kMaxBody = size_t(1) << 30;
constexpr std::string_view kUnsigned = "UNSIGNED-PAYLOAD";

// Returns the 32 raw bytes of HMAC-SHA256, not hex: verify() feeds each result back in as the next
// key.
std::string hmac(std::string_view key, std::string_view msg) {
  unsigned char mac[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()), reinterpret_cast<const unsigned char*>(msg.data()),
       msg.size(), mac, &len);
  return std::string(reinterpret_cast<const char*>(mac), len);
}

std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// Returns a view into s, so the text behind it must outlive the result.
std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// Keeps empty fields: "a//b" gives "a", "" and "b", and an empty string gives one empty field. The
// credential check relies on this when it counts the parts. The views point into s.
std::vector<std::string_view> split(std::string_view s, char sep) {
  std::vector<std::string_view> out;
  for (size_t start = 0;;) {
    size_t at = s.find(sep, start);
    out.push_back(s.substr(start, at == std::string_view::npos ? std::string_view::npos : at - start));
    if (at == std::string_view::npos) return out;
    start = at + 1;
  }
}

// The URI encoding of the signing rules: every byte but the unreserved ones
// (and "/" in paths) as %XX with upper-case digits.
std::string uriEncode(std::string_view s, bool keepSlash) {
  std::string out;
  // Taken as unsigned char, because isalnum is undefined for negative values and a byte such as
  // 0xC3 has to print as "%C3".
  for (unsigned char c : s) {
    if (std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~' || (keepSlash && c == '/')) {
      out.push_back(static_cast<char>(c));
    } else {
      out += fmt::format("%{:02X}", c);
    }
  }
  return out;
}

// Header values as they enter the canonical request: trimmed, inner runs of
// blanks made one space, several values joined by ",".
std::string canonicalValue(const std::vector<std::string>& values) {
  std::string out;
  for (size_t i = 0; i < values.size(); i++) {
    if (i > 0) out += ",";
    // A run of blanks is only remembered and written as one space when the next other character
    // comes, so "a \t b" becomes "a b".
    bool blank = false;
    for (char c : trim(values[i])) {
      if (c == ' ' || c == '\t') {
        blank = true;
        continue;
      }
      if (blank) out.push_back(' ');
      blank = false;
      out.push_back(c);
    }
  }
  return out;
}

// Enough for element text; quotes stay as they are, so the result does not suit attribute values.
std::string xmlEscape(std::string_view s) {
  std::string out;
  for (char c : s) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      default: out.push_back(c);
    }
  }
  return out;
}

// Lower-case digits only: a digest in upper case is refused as an invalid header value, before any
// comparison with the body.
bool isHex64(std::string_view s) {
  if (s.size() != 64) return false;
  return std::all_of(s.begin(), s.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

// Accepts just the 16 characters of the form YYYYMMDDTHHMMSSZ.
std::optional<std::chrono::system_clock::time_point> parseAmzDate(std::string_view s) {
  std::tm tm{};
  if (s.size() != 16 || s[8] != 'T' || s[15] != 'Z') return std::nullopt;
  auto num = [&](size_t at, size_t n, int* out) {
    int v = 0;
    for (size_t i = at; i < at + n; i++) {
      if (s[i] < '0' || s[i] > '9') return false;
      v = v * 10 + (s[i] - '0');
    }
    *out = v;
    return true;
  };
  if (!num(0, 4, &tm.tm_year) || !num(4, 2, &tm.tm_mon) || !num(6, 2, &tm.tm_mday) || !num(9, 2, &tm.tm_hour) ||
      !num(11, 2, &tm.tm_min) || !num(13, 2, &tm.tm_sec)) {
    return std::nullopt;
  }
  // tm counts years from 1900 and months from 0, so "20240131T120000Z" gives 124 and 0. timegm
  // then reads the fields as UTC, whatever the machine's time zone.
  tm.tm_year -= 1900;
  tm.tm_mon -= 1;
  return std::chrono::system_clock::from_time_t(timegm(&tm));
}

// A refusal: the status, the code and message of the production store, and
// extra elements that help to see why.
struct Refusal {
  int status;
  std::string code;
  std::string message;
  // Element names and their text. refuse() escapes only the text, so the names must be valid XML
  // names.
  std::vector<std::pair<std::string, std::string>> extra;
};

}  // namespace

struct S3Front::Impl {
  Options o;
  // Guards seen, which the server's handler appends to while a test may be reading it.
  mutable std::mutex mu;
  std::vector<Seen> seen;
  // Numbers the refusals, for their request ids.
  std::atomic<uint64_t> ids{0};
  // Declared last and so destroyed first, while the members its handler uses still exist.
  std::unique_ptr<httpd::Server> server;

  // The first check the request fails, or none.
  std::optional<Refusal> verify(const httpd::Request& req, const std::string& body) const {
    const std::string auth = req.Header("Authorization");
    if (auth.empty()) return Refusal{403, "AccessDenied", "Access Denied", {}};
    // The trailing blank is part of the match, so a longer scheme name that merely begins the same
    // way does not pass.
    const std::string_view kAlgo = "AWS4-HMAC-SHA256 ";
    if (auth.compare(0, kAlgo.size(), kAlgo) != 0) {
      return Refusal{400, "InvalidArgument", "Unsupported Authorization Type", {{"ArgumentName", "Authorization"}}};
    }
    // The components may come in any order, with or without blanks after the commas. Unknown names
    // are ignored, and of a repeated name the last value counts.
    std::string credential, signedList, signature;
    for (std::string_view part : split(std::string_view(auth).substr(kAlgo.size()), ',')) {
      part = trim(part);
      size_t eq = part.find('=');
      if (eq == std::string_view::npos) continue;
      std::string_view name = part.substr(0, eq), value = part.substr(eq + 1);
      if (name == "Credential") credential = value;
      if (name == "SignedHeaders") signedList = value;
      if (name == "Signature") signature = value;
    }
    if (credential.empty() || signedList.empty() || signature.empty()) {
      return Refusal{400, "AuthorizationHeaderMalformed",
                     "The authorization header is malformed; the authorization header requires three components: "
                     "Credential, SignedHeaders, and Signature.",
                     {}};
    }
    // Five parts, as in "KEY/20240131/auto/s3/aws4_request". An access key that contains a slash
    // would give six and be refused here.
    std::vector<std::string_view> cred = split(credential, '/');
    if (cred.size() != 5) {
      return Refusal{400, "AuthorizationHeaderMalformed",
                     "The authorization header is malformed; the Credential is mal-formed; expecting "
                     "\"<YOUR-AKID>/YYYYMMDD/REGION/SERVICE/aws4_request\".",
                     {}};
    }
    if (cred[0] != o.accessKeyID) {
      return Refusal{403,
                     "InvalidAccessKeyId",
                     "The AWS Access Key Id you provided does not exist in our records.",
                     {{"AWSAccessKeyId", std::string(cred[0])}}};
    }
    if (cred[2] != o.region) {
      return Refusal{400, "AuthorizationHeaderMalformed",
                     fmt::format("The authorization header is malformed; the region '{}' is wrong; expecting '{}'",
                                 cred[2], o.region),
                     {{"Region", o.region}}};
    }
    if (cred[3] != o.service) {
      return Refusal{400, "AuthorizationHeaderMalformed",
                     fmt::format("The authorization header is malformed; incorrect service \"{}\". This endpoint "
                                 "belongs to \"{}\".",
                                 cred[3], o.service),
                     {}};
    }
    if (cred[4] != "aws4_request") {
      return Refusal{400, "AuthorizationHeaderMalformed",
                     fmt::format("The authorization header is malformed; incorrect terminal \"{}\". This endpoint "
                                 "uses \"aws4_request\".",
                                 cred[4]),
                     {}};
    }
    const std::string amzDate = req.Header("x-amz-date");
    std::optional<std::chrono::system_clock::time_point> when = parseAmzDate(amzDate);
    if (!when) {
      return Refusal{403, "AccessDenied", "AWS authentication requires a valid Date or x-amz-date header", {}};
    }
    // The first eight characters exist, since parseAmzDate has accepted the length.
    if (cred[1] != std::string_view(amzDate).substr(0, 8)) {
      return Refusal{400, "AuthorizationHeaderMalformed",
                     "The authorization header is malformed; Invalid credential date. Date is not the same as "
                     "X-Amz-Date.",
                     {}};
    }
    const auto now = o.now ? o.now() : std::chrono::system_clock::now();
    // The distance counts in both directions, so a date in the future is held to the same limit.
    // With the default of 900 seconds, a request exactly 900 seconds off still passes.
    const auto skew = now > *when ? now - *when : *when - now;
    if (skew > o.maxSkew) {
      return Refusal{403,
                     "RequestTimeTooSkewed",
                     "The difference between the request time and the current time is too large.",
                     {{"RequestTime", amzDate}, {"MaxAllowedSkewMilliseconds", std::to_string(o.maxSkew.count() * 1000)}}};
    }
    const std::string payload = req.Header("x-amz-content-sha256");
    if (payload.empty()) {
      return Refusal{400, "InvalidRequest", "Missing required header for this request: x-amz-content-sha256", {}};
    }
    if (payload != kUnsigned && !isHex64(payload)) {
      return Refusal{400,
                     "InvalidArgument",
                     "x-amz-content-sha256 must be UNSIGNED-PAYLOAD, STREAMING-AWS4-HMAC-SHA256-PAYLOAD, or a valid "
                     "sha256 value.",
                     {{"ArgumentName", "x-amz-content-sha256"}, {"ArgumentValue", payload}}};
    }
    // The names are compared as the client listed them, so they must be in lower case: "Host" in
    // the list does not count as "host".
    std::vector<std::string_view> signedNames = split(signedList, ';');
    std::string unsignedNames;
    auto isSigned = [&](std::string_view name) {
      return std::find(signedNames.begin(), signedNames.end(), name) != signedNames.end();
    };
    if (!isSigned("host")) unsignedNames = "host";
    // The request's own header names are lowered first, so "X-Amz-Date" is found as "x-amz-date".
    for (const auto& [name, value] : req.Header().All()) {
      std::string n = lower(name);
      if (n.compare(0, 6, "x-amz-") == 0 && !isSigned(n) && unsignedNames.find(n) == std::string::npos) {
        unsignedNames += (unsignedNames.empty() ? "" : ",") + n;
      }
    }
    if (!unsignedNames.empty()) {
      return Refusal{403,
                     "AccessDenied",
                     "There were headers present in the request which were not signed",
                     {{"HeadersNotSigned", unsignedNames}}};
    }

    // The canonical request, rebuilt from what arrived.
    std::optional<std::string> path = httpd::UnescapePath(req.RawPath());
    // Decoding and encoding again brings different spellings of one path to a single form:
    // "/a%7eb" and "/a~b" both become "/a~b". A path that cannot be decoded is encoded as it
    // arrived.
    std::string canonicalURI = uriEncode(path ? *path : req.RawPath(), true);
    if (canonicalURI.empty()) canonicalURI = "/";
    std::vector<std::pair<std::string, std::string>> query;
    if (!req.RawQuery().empty()) {
      for (std::string_view pair : split(req.RawQuery(), '&')) {
        if (pair.empty()) continue;
        size_t eq = pair.find('=');
        // Without "=", eq is npos and substr takes the whole pair as the key. The value is then
        // empty, and "uploads" enters the canonical query as "uploads=".
        std::string_view k = pair.substr(0, eq);
        std::string_view v = eq == std::string_view::npos ? std::string_view() : pair.substr(eq + 1);
        std::optional<std::string> dk = httpd::UnescapePath(k), dv = httpd::UnescapePath(v);
        query.emplace_back(uriEncode(dk ? *dk : std::string(k), false), uriEncode(dv ? *dv : std::string(v), false));
      }
    }
    // Sorted after the encoding, by key and then by value, because the signing rules order the
    // encoded forms. The order in which the client sent the parameters does not matter.
    std::sort(query.begin(), query.end());
    std::string canonicalQuery;
    for (const auto& [k, v] : query) canonicalQuery += (canonicalQuery.empty() ? "" : "&") + k + "=" + v;
    std::string canonicalHeaders;
    // Follows the client's order of names, as the signed list does below. A listed header that the
    // request lacks contributes an empty value, so its absence shows up as a signature mismatch
    // unless the client signed it empty.
    for (std::string_view name : signedNames) {
      std::vector<std::string> values = req.Header().Values(name);
      // When the header collection has no host entry, the request's own host value stands in for
      // it.
      if (name == "host" && values.empty()) values = {req.Host()};
      canonicalHeaders += std::string(name) + ":" + canonicalValue(values) + "\n";
    }
    // canonicalHeaders already ends in a line feed, so the one added here makes the blank line
    // before the signed list. The payload line is the header's value as sent; whether the body
    // agrees with it is checked last.
    const std::string canonical = req.Method() + "\n" + canonicalURI + "\n" + canonicalQuery + "\n" +
                                  canonicalHeaders + "\n" + signedList + "\n" + payload;
    // The configured region and service equal those of the credential, which were compared above.
    const std::string scope = fmt::format("{}/{}/{}/aws4_request", cred[1], o.region, o.service);
    const std::string toSign =
        "AWS4-HMAC-SHA256\n" + amzDate + "\n" + scope + "\n" + base::SHA256Hex(canonical);
    // The signing key is derived in a chain over date, region, service and terminator, so it holds
    // for one day, region and service only. Changing the order of the steps gives another key.
    std::string key = hmac("AWS4" + o.secretAccessKey, cred[1]);
    key = hmac(key, o.region);
    key = hmac(key, o.service);
    key = hmac(key, "aws4_request");
    const std::string want = base::HexEncode(hmac(key, toSign));
    // The refusal carries the string to sign and the canonical request, so that a failing client's
    // own values can be compared line by line.
    if (!net::ConstantTimeEqual(want, signature)) {
      return Refusal{403,
                     "SignatureDoesNotMatch",
                     "The request signature we calculated does not match the signature you provided. Check your "
                     "key and signing method.",
                     {{"AWSAccessKeyId", o.accessKeyID},
                      {"StringToSign", toSign},
                      {"SignatureProvided", signature},
                      {"CanonicalRequest", canonical}}};
    }
    // The signature covers only the claimed digest; this comparison ties the body to it. With
    // UNSIGNED-PAYLOAD there is no digest to compare.
    if (payload != kUnsigned) {
      const std::string got = base::SHA256Hex(body);
      if (got != payload) {
        return Refusal{400,
                       "XAmzContentSHA256Mismatch",
                       "The provided 'x-amz-content-sha256' header does not match what was computed.",
                       {{"ClientComputedContentSHA256", payload}, {"S3ComputedContentSHA256", got}}};
      }
    }
    return std::nullopt;
  }

  void refuse(httpd::ResponseWriter& w, const Refusal& r) {
    // Incremented before use, so the first refusal gets "0000000000000001". The header and both
    // XML elements carry the same id.
    const std::string id = fmt::format("{:016X}", ++ids);
    std::string xml = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<Error><Code>" + r.code + "</Code><Message>" +
                      xmlEscape(r.message) + "</Message>";
    for (const auto& [name, value] : r.extra) xml += "<" + name + ">" + xmlEscape(value) + "</" + name + ">";
    xml += "<RequestId>" + id + "</RequestId><HostId>" + id + "</HostId></Error>";
    w.Header().Set("Content-Type", "application/xml");
    w.Header().Set("x-amz-request-id", id);
    w.WriteHeader(r.status);
    w.Write(xml);
  }

  // Headers that belong to one connection or to the front itself, dropped in both directions.
  // Length and transfer encoding describe the framing of a single message, and the Authorization
  // header was meant for the front. The case of the names does not matter.
  static bool hopHeader(std::string_view name) {
    static const std::vector<std::string_view> dropped = {"Host", "Authorization", "Connection", "Content-Length",
                                                          "Transfer-Encoding", "Expect", "Keep-Alive", "TE",
                                                          "Upgrade"};
    return std::any_of(dropped.begin(), dropped.end(), [&](std::string_view d) { return httpd::EqualFold(d, name); });
  }

  // Sends a verified request on to the store behind; its answer, or a 502
  // when the store could not be reached.
  net::Response forward(const httpd::Request& req, std::string body) const {
    net::Request up;
    up.method = req.Method();
    // Cutting by length is right only because serve() has already refused targets that do not
    // begin with the prefix. With the prefix "/store", "/store/b/k" goes on as "/b/k"; an empty
    // prefix cuts nothing.
    up.url = o.upstream + req.Target().substr(o.pathPrefix.size());
    up.path_as_is = true;
    // A redirect is not followed here, so that following it is left to the client.
    up.max_redirects = 0;
    up.timeout = std::chrono::seconds(120);
    for (const auto& [name, value] : req.Header().All()) {
      if (!hopHeader(name)) up.headers.Add(name, value);
    }
    // An empty PUT or POST still gets a body, of length zero, as when an empty object is stored.
    // Other methods get one only when the client sent something.
    if (!body.empty() || req.Method() == "PUT" || req.Method() == "POST") up.body = net::Body::String(std::move(body));
    up.sink = net::Sink::Whole(int64_t(1) << 30);
    try {
      return net::Do(std::move(up));
    } catch (const std::exception& e) {
      net::Response r;
      r.status = 502;
      r.headers.Add("Content-Type", "text/plain");
      r.body = std::string("store behind the front failed: ") + e.what();
      return r;
    }
  }

  void relay(httpd::ResponseWriter& w, const net::Response& r) {
    for (const auto& h : r.headers.All()) {
      if (!hopHeader(h.name)) w.Header().Add(h.name, h.value);
    }
    w.WriteHeader(r.status);
    if (!r.body.empty()) w.Write(r.body);
  }

  void record(Seen s) {
    std::lock_guard<std::mutex> lk(mu);
    seen.push_back(std::move(s));
  }

  void serve(httpd::Request& req, httpd::ResponseWriter& w) {
    Seen s;
    s.method = req.Method();
    s.target = req.Target();
    // Copied before the checks, so the record holds the headers as received, Authorization
    // included.
    s.headers = req.Header();
    std::optional<std::string> body;
    try {
      // Read whole and up front, because the digest check needs all of the body and nothing may
      // reach the store before it.
      body = req.ReadBody(kMaxBody);
    } catch (const std::exception&) {
      w.Abort();
      return;
    }
    if (!body) {
      refuse(w, {400, "EntityTooLarge", "Your proposed upload exceeds the maximum allowed object size.", {}});
      return;
    }
    s.size = body->size();
    s.bodySHA256 = base::SHA256Hex(*body);
    std::optional<Refusal> r;
    // The added slash keeps the prefix "/store" from matching "/store2/x". A target of just
    // "/store" is refused as well.
    if (!o.pathPrefix.empty() && req.Target().rfind(o.pathPrefix + "/", 0) != 0) {
      r = Refusal{404, "NoSuchBucket", "The specified bucket does not exist", {}};
    } else {
      r = verify(req, *body);
    }
    // Recorded before the answer leaves, so that a client that has its
    // answer finds the record.
    if (r) {
      s.refusal = r->code;
      s.status = r->status;
      record(std::move(s));
      refuse(w, *r);
      return;
    }
    // The body is moved away here, so its size and digest had to be taken before.
    net::Response answer = forward(req, std::move(*body));
    s.status = answer.status;
    record(std::move(s));
    relay(w, answer);
  }
};

S3Front::S3Front(Options o) : impl_(std::make_unique<Impl>()) {
  // The options must be in place before Start, as requests may arrive from then on. The handler
  // holds a pointer to Impl, whose address stays the same for as long as this object lives.
  impl_->o = std::move(o);
  Impl* impl = impl_.get();
  impl_->server = std::make_unique<httpd::Server>([impl](httpd::Request& req, httpd::ResponseWriter& w) {
    impl->serve(req, w);
  });
  impl_->server->Start(impl_->o.listen);
}

// Stops the server while all of Impl is still intact.
S3Front::~S3Front() { impl_->server->Shutdown(); }

// Asks the server for its port, since the default listen address ends in port 0, which lets the
// system choose one.
std::string S3Front::url() const { return fmt::format("http://127.0.0.1:{}", impl_->server->Port()); }

std::vector<S3Front::Seen> S3Front::Requests() const {
  // Returns a copy made under the lock, so the caller can walk it while further requests come in.
  std::lock_guard<std::mutex> lk(impl_->mu);
  return impl_->seen;
}

std::vector<S3Front::Seen> S3Front::Refused() const {
  std::vector<Seen> out;
  // Requests() returned a copy, so moving entries out of it leaves the record untouched.
  for (Seen& s : Requests()) {
    if (!s.refusal.empty()) out.push_back(std::move(s));
  }
  return out;
}

size_t S3Front::ExpectNoneRefused(size_t from) const {
  // The checks and the returned count use the same copy. If it holds 3 requests, 3 is returned,
  // and one that arrives meanwhile has index 3 and falls to the next check. A `from` past the end
  // checks nothing.
  const std::vector<Seen> seen = Requests();
  for (size_t i = from; i < seen.size(); i++) {
    const Seen& s = seen[i];
    if (!s.refusal.empty()) {
      ADD_FAILURE() << "the object store refused " << s.method << " " << s.target << ": " << s.refusal;
    }
  }
  return seen.size();
}

}  // namespace vux::testsupport
