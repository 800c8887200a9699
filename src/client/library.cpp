// The library endpoints: albums and sharing, media listing, search,
// summaries, edits, deletion and download, the upload handshakes, media
// details, the video-editor project and workflow attachments.
#include "client/library.h"

#include <cmath>

#include <fmt/format.h>

#include "base/text.h"
#include "base/urlesc.h"
#include "client/client.h"

namespace vux::client {

namespace {


// The first key whose value is a non-empty text.
std::string firstString(const json::Value& obj, std::initializer_list<const char*> keys) {
  // Key order is priority. A key that is missing, holds another type or holds an empty text does
  // not end the search, so {"fileName": "", "file_name": "a.jpg"} gives "a.jpg" when asked for
  // fileName, then file_name.
  for (const char* k : keys) {
    auto it = obj.find(k);
    if (it != obj.end() && it->is_string()) {
      const std::string& s = it->get_ref<const std::string&>();
      if (!s.empty()) return s;
    }
  }
  return "";
}

// A JSON number truncated toward zero; 0 for values no 64-bit integer holds.
int64_t truncated(const json::Value& v) {
  if (v.is_number_integer()) {
    // Unsigned values above the signed range are clamped to its maximum, not turned into 0:
    // 9223372036854775808 gives 9223372036854775807. A plain conversion would come out negative.
    if (v.is_number_unsigned() && v.get<uint64_t>() > static_cast<uint64_t>(INT64_MAX)) return INT64_MAX;
    return v.get<int64_t>();
  }
  double d = v.get<double>();
  // 9.2e18 lies just below 2^63 (about 9.223e18), so whatever passes this test fits the cast
  // below; casting a double outside the integer's range is undefined behaviour. NaN and infinities
  // become 0 here, while 2.7 goes on to give 2 and -1.9 gives -1.
  if (!std::isfinite(d) || std::fabs(d) >= 9.2e18) return 0;
  return static_cast<int64_t>(std::trunc(d));
}

// The first key whose value is a JSON number, even when that number is 0.
std::optional<int64_t> firstNumber(const json::Value& obj, std::initializer_list<const char*> keys) {
  for (const char* k : keys) {
    auto it = obj.find(k);
    // Unlike firstString, a zero ends the search: {"fileSize": 0, "file_size": 5} yields 0. A
    // quoted number such as "12" is not a JSON number and is passed over.
    if (it != obj.end() && it->is_number()) return truncated(*it);
  }
  return std::nullopt;
}

// Reads a streamed reply of 400 or above into its APIError.
[[noreturn]] void throwStreamError(net::Stream& s) {
  // Status and body are both taken from the stream before it is closed; the APIError is then built
  // from these local copies.
  int status = s.response().status;
  std::string body = s.ReadAll(1 << 20);
  s.Close();
  throw parseAPIError(status, body);
}

// Copies the rest of a stream into the writer; returns the byte count.
int64_t copyStream(net::Stream& s, const BodyWriter& writer) {
  // One 64 KiB buffer serves the whole transfer, so memory use does not grow with the size of the
  // download.
  std::string buf(64 << 10, '\0');
  int64_t total = 0;
  for (;;) {
    size_t n = s.Read(buf.data(), buf.size());
    if (n == 0) break;
    // The view points into buf, which the next Read overwrites, so a writer that wants to keep the
    // bytes must copy them before it returns. An exception from the writer leaves the loop at
    // once; the chunks handed over earlier stay delivered.
    writer(std::string_view(buf.data(), n));
    // Counting n rather than the buffer size keeps short reads correct: 150000 bytes may arrive as
    // 65536, 65536 and 18928, or in smaller pieces, with the same total.
    total += static_cast<int64_t>(n);
  }
  return total;
}

// Body of GenerateMediaSummary. The field carries no omit flag, so false is sent explicitly too.
struct ForceBody {
  bool Force = false;
};
VUX_JSON_RECORD(ForceBody, json::Field("force", &ForceBody::Force));

// Body of MultipartSignPart, which fills it by position. Three members are strings, so changing
// their order here would still compile there and send values under the wrong keys. Only albumId is
// left out when empty.
struct SignPartBody {
  std::string UploadID;
  std::string FilePath;
  int64_t PartNumber = 0;
  std::string AlbumID;
};
VUX_JSON_RECORD(SignPartBody, json::Field("uploadId", &SignPartBody::UploadID),
                json::Field("filePath", &SignPartBody::FilePath),
                json::Field("partNumber", &SignPartBody::PartNumber),
                json::Field("albumId", &SignPartBody::AlbumID, json::kOmitEmpty));

struct SignPartReply {
  std::string URL;
};
VUX_JSON_RECORD(SignPartReply, json::Field("url", &SignPartReply::URL));

// Body of MultipartAbort, also filled by position: upload id, file path, album id. An empty album
// id is left out of the JSON, while the other two are sent even when empty.
struct AbortBody {
  std::string UploadID;
  std::string FilePath;
  std::string AlbumID;
};
VUX_JSON_RECORD(AbortBody, json::Field("uploadId", &AbortBody::UploadID), json::Field("filePath", &AbortBody::FilePath),
                json::Field("albumId", &AbortBody::AlbumID, json::kOmitEmpty));

// Body of DerivativesComplete. The parts are written in the order in which the caller lists them;
// nothing here sorts or checks them.
struct DerivativesCompleteBody {
  std::string UploadID;
  std::string FilePath;
  std::vector<MultipartPart> Parts;
};
VUX_JSON_RECORD(DerivativesCompleteBody, json::Field("uploadId", &DerivativesCompleteBody::UploadID),
                json::Field("filePath", &DerivativesCompleteBody::FilePath),
                json::Field("parts", &DerivativesCompleteBody::Parts));

struct CheckBackedUpBody {
  std::vector<std::string> ContentHashes;
};
VUX_JSON_RECORD(CheckBackedUpBody, json::Field("content_hashes", &CheckBackedUpBody::ContentHashes));

// ProjectData stays a JSON value, so the project is nested in the body as JSON and not as a quoted
// text.
struct ProjectBody {
  std::string Name;
  json::Value ProjectData;
};
VUX_JSON_RECORD(ProjectBody, json::Field("name", &ProjectBody::Name),
                json::Field("project_data", &ProjectBody::ProjectData));

}  // namespace

// ---------------------------------------------------------------- helpers

std::string escapeSegment(std::string_view id) {
  std::string s = base::url::PathEscape(id);
  // "." and ".." would be resolved away by the HTTP layer and address
  // another resource: send their dots escaped.
  if (s == "." || s == "..") return s == "." ? "%2E" : "%2E%2E";
  // Only an id that is exactly "." or ".." needs the extra escaping above. Dots inside a longer
  // id, such as "a.b" or "...", are not path steps and stay as they are.
  return s;
}

// Names the kind of a JSON value for the "unexpected response type" errors of ListMedia and
// ListAlbumMediaAll, using the names of Go's decoded JSON types. Every kind of number falls to the
// default, so 3 and 3.5 are both "float64".
std::string jsonTypeName(const json::Value& v) {
  switch (v.type()) {
    case json::Value::value_t::null:
      return "<nil>";
    case json::Value::value_t::boolean:
      return "bool";
    case json::Value::value_t::string:
      return "string";
    case json::Value::value_t::array:
      return "[]interface {}";
    case json::Value::value_t::object:
      return "map[string]interface {}";
    default:
      return "float64";
  }
}

// Size outranks format: the outer loop settles the size before a smaller one is tried, so an
// xlarge jpeg wins over a large webp. Entries of the wrong type or with an empty path are skipped.
// The result is a path without a host, for example "/api/images/variant/" followed by "u/1.webp",
// or "" when no listed size has a usable path.
std::string displayVariantURL(const json::Value& variants) {
  if (!variants.is_object()) return "";
  for (const char* size : {"xlarge", "large", "medium"}) {
    auto s = variants.find(size);
    if (s == variants.end() || !s->is_object()) continue;
    for (const char* format : {"webp", "jpeg"}) {
      auto f = s->find(format);
      if (f == s->end() || !f->is_object()) continue;
      auto p = f->find("path");
      if (p != f->end() && p->is_string() && !p->get_ref<const std::string&>().empty()) {
        return "/api/images/variant/" + p->get<std::string>();
      }
    }
  }
  return "";
}

// Lenient decoder shared by ListMedia and ListAlbumMediaAll. Anything but an array gives an empty
// list, and elements that are not objects are dropped, so the result can be shorter than the
// input. A field that is missing or has the wrong type never rejects its item.
MediaList decodeMediaList(const json::Value& items) {
  MediaList out;
  if (!items.is_array()) return out;
  for (const json::Value& obj : items) {
    if (!obj.is_object()) continue;
    Media m;
    // A numeric id is not converted to text; such an item stays in the list without its ID set.
    if (auto it = obj.find("id"); it != obj.end() && it->is_string()) m.ID = it->get<std::string>();
    m.FileName = firstString(obj, {"fileName", "file_name"});
    m.MediaType = firstString(obj, {"mediaType", "media_type"});
    m.AlbumID = firstString(obj, {"albumId", "album_id"});
    m.AlbumName = firstString(obj, {"albumName"});
    m.OriginalURL = firstString(obj, {"src", "original_url", "originalUrl"});
    m.ConvertedURL = firstString(obj, {"convertedSrc", "converted_url", "convertedUrl"});
    m.AIDescription = firstString(obj, {"ai_description", "aiDescription"});
    // The creation time stands in when no date taken is given. The spellings are tried in the
    // opposite order to the line below, so an item with both and no date taken shows created_at
    // here but takes CreatedAt from createdAt.
    m.DateTaken = firstString(obj, {"dateTaken", "date_taken", "created_at", "createdAt"});
    std::string created = firstString(obj, {"createdAt", "created_at"});
    if (!created.empty()) {
      try {
        // The flag is raised only after the parse has succeeded. A time that does not parse costs
        // the item its timestamp, not its place in the list, so check HasCreatedAt before using
        // CreatedAt.
        m.CreatedAt = base::ParseRFC3339(created);
        m.HasCreatedAt = true;
      } catch (const std::exception&) {
        m.HasCreatedAt = false;
      }
    }
    if (auto it = obj.find("width"); it != obj.end() && it->is_number()) m.Width = truncated(*it);
    if (auto it = obj.find("height"); it != obj.end() && it->is_number()) m.Height = truncated(*it);
    // A missing size and a reported size of 0 both end as 0 and cannot be told apart afterwards.
    m.FileSize = firstNumber(obj, {"fileSize", "file_size"}).value_or(0);
    if (auto it = obj.find("imageVariants"); it != obj.end()) m.DisplayURL = displayVariantURL(*it);
    out.push_back(std::move(m));
  }
  return out;
}

// ---------------------------------------------------------------- tables

void Albums::PrettyTable(std::ostream& w) const {
  auto t = output::NewTab(w);
  t.Row("ID", "NAME", "MEDIA", "OWNER");
  for (const Album& a : *this) t.Row(a.ID, a.Name, a.MediaCount.Value, a.OwnerEmail);
  t.Flush();
}

void SharedAlbums::PrettyTable(std::ostream& w) const {
  auto t = output::NewTab(w);
  t.Row("ID", "NAME", "MEDIA", "OWNER", "ACCESS", "PRICE", "PAYMENT");
  for (const Album& a : *this) {
    // Empty fields get a readable default in the table only; the albums themselves are not
    // changed.
    std::string access = a.ShareAccessControl.empty() ? "read" : a.ShareAccessControl;
    std::string price = "free";
    // An absent, zero or negative price shows as "free", and the currency is then not looked at. A
    // price of 4.5 without a currency prints as "4.50 USD".
    if (a.SharePrice && *a.SharePrice > 0) {
      price = fmt::format("{:.2f} {}", *a.SharePrice, a.ShareCurrency.empty() ? "USD" : a.ShareCurrency);
    }
    std::string payment = a.SharePaymentStatus.empty() ? "n/a" : a.SharePaymentStatus;
    t.Row(a.ID, a.Name, a.MediaCount.Value, a.OwnerEmail, access, price, payment);
  }
  t.Flush();
}

void MediaList::PrettyTable(std::ostream& w) const {
  auto t = output::NewTab(w);
  t.Row("ID", "TYPE", "FILENAME", "SIZE", "ALBUM");
  for (const Media& m : *this) t.Row(m.ID, m.MediaType, m.FileName, m.FileSize, m.AlbumName);
  t.Flush();
}

void BatchDescribeMediaResponse::PrettyTable(std::ostream& w) const {
  auto t = output::NewTab(w);
  // With nothing to do, the status row is the whole table: job, cost and note rows are not
  // printed, even if the reply filled them.
  if (NothingToDo) {
    t.Row("Status", "Already indexed — nothing to do");
    t.Flush();
    return;
  }
  t.Row("Batch jobs submitted", BatchJobIDs.size());
  for (const auto& id : BatchJobIDs) t.Row("  job", id);
  t.Row("Summaries triggered", SummariesTriggered);
  // The failure count appears only when above 0, but the error rows below depend on their own list
  // and print whatever the count is.
  if (SummariesFailed > 0) t.Row("Summaries failed", SummariesFailed);
  for (const auto& e : SummaryErrors) t.Row("  error", e);
  // Four decimals keep amounts below one cent visible: 0.0042 prints as "$0.0042", where two
  // decimals would show "$0.00".
  t.Row("Estimated cost", fmt::format("${:.4f}", EstimatedCostUSD));
  if (!Note.empty()) t.Row("Note", Note);
  t.Flush();
}

// ---------------------------------------------------------------- albums

Albums Client::ListAlbums(const Context& ctx) {
  Albums out;
  // The cast makes Do deduce the plain vector as its output type, so the reply is decoded as a
  // JSON list of albums. It still fills out itself, since Albums derives from that vector and adds
  // the table on top.
  Do(ctx, "GET", "/api/albums/", static_cast<std::vector<Album>*>(&out));
  return out;
}

SharedAlbums Client::ListSharedAlbums(const Context& ctx) {
  SharedAlbums out;
  Do(ctx, "GET", "/api/albums/shared-albums-with-me", static_cast<std::vector<Album>*>(&out));
  return out;
}

JSONObject Client::GetAlbum(const Context& ctx, const std::string& albumID) {
  JSONObject out;
  Do(ctx, "GET", "/api/albums/" + escapeSegment(albumID) + "/details", &out);
  return out;
}

Album Client::CreateAlbum(const Context& ctx, const CreateAlbumInput& in) {
  Album out;
  Do(ctx, "POST", "/api/albums/", in, &out);
  return out;
}

JSONObject Client::UpdateAlbum(const Context& ctx, const std::string& albumID, const UpdateAlbumInput& in) {
  JSONObject out;
  Do(ctx, "PUT", "/api/albums/" + escapeSegment(albumID) + "/details", in, &out);
  return out;
}

void Client::DeleteAlbum(const Context& ctx, const std::string& albumID) {
  Do(ctx, "DELETE", "/api/albums/" + escapeSegment(albumID));
}

JSONObject Client::ShareAlbum(const Context& ctx, const std::string& albumID, const ShareAlbumInput& in) {
  JSONObject out;
  Do(ctx, "POST", "/api/albums/" + escapeSegment(albumID) + "/share", in, &out);
  return out;
}

JSONObject Client::ListAlbumShares(const Context& ctx, const std::string& albumID) {
  JSONObject out;
  Do(ctx, "GET", "/api/albums/" + escapeSegment(albumID) + "/shares", &out);
  return out;
}

void Client::UnshareAlbum(const Context& ctx, const std::string& albumID, const std::string& shareID) {
  // Each id is escaped on its own, so the slashes written here remain the only separators and both
  // ids stay in their own segments.
  Do(ctx, "DELETE", "/api/albums/" + escapeSegment(albumID) + "/share/" + escapeSegment(shareID));
}

void Client::DeletePendingShare(const Context& ctx, const std::string& shareID) {
  Do(ctx, "DELETE", "/api/albums/pending-shares/" + escapeSegment(shareID));
}

// ---------------------------------------------------------------- media

MediaList Client::ListMedia(const Context& ctx, const ListMediaInput& in) {
  // Unset filters stay out of the query: empty texts are skipped, and so are numbers of 0 or
  // below. An offset of 0 is therefore not sent, and the platform's own default applies.
  base::url::Values q;
  auto text = [&](const char* key, const std::string& v) {
    if (!v.empty()) q.Set(key, v);
  };
  auto number = [&](const char* key, int64_t v) {
    if (v > 0) q.Set(key, std::to_string(v));
  };
  text("albumId", in.AlbumID);
  text("mediaType", in.Type);
  text("search", in.Search);
  text("addedAfter", in.AddedAfter);
  text("addedBefore", in.AddedBefore);
  number("limit", in.Limit);
  number("offset", in.Offset);
  number("page", in.Page);
  // The reply is read as a raw JSON value because it may have one of three shapes: an object with
  // "data", an object with "images", or a bare array.
  json::Value reply;
  DoQuery(ctx, "/api/images/", &q, &reply);
  if (reply.is_object()) {
    // The key must hold an array to be chosen, so {"data": null, "images": [...]} falls through to
    // images. An empty data array does count and returns an empty list without a look at images.
    if (auto it = reply.find("data"); it != reply.end() && it->is_array()) return decodeMediaList(*it);
    if (auto it = reply.find("images"); it != reply.end() && it->is_array()) return decodeMediaList(*it);
    // An object with neither array is an error here, so an unfamiliar reply cannot pass for an
    // empty library. ListAlbumMediaAll treats the same reply as an empty last page.
    throw Error("unexpected media list response shape: missing data or images array");
  }
  if (reply.is_array()) return decodeMediaList(reply);
  throw Errorf("unexpected media list response type {}", jsonTypeName(reply));
}

MediaList Client::ListAlbumMediaAll(const Context& ctx, const std::string& albumID, const std::string& mediaType) {
  if (albumID.empty()) throw Error("albumId is required");
  constexpr int kMaxPages = 1000;
  MediaList all;
  for (int page = 1;; page++) {
    // The test comes before the request, so pages 1 to 1000 are fetched and the error is thrown
    // when page reaches 1001. The items gathered move into the exception, from which a caller can
    // still use them.
    if (page > kMaxPages) {
      throw MediaPageCapError(
          fmt::format("aborted after {} pages — backend never returned hasMore=false", kMaxPages), std::move(all));
    }
    base::url::Values q;
    q.Set("albumId", albumID);
    q.Set("page", std::to_string(page));
    if (!mediaType.empty()) q.Set("type", mediaType);
    json::Value reply;
    try {
      DoQuery(ctx, "/api/images/", &q, &reply);
    } catch (...) {
      // The page number is added to the original failure. Unlike the page cap, this error does not
      // carry the items of earlier pages; they are lost with the local list.
      throw Wrapf(std::current_exception(), "page {}", page);
    }
    json::Value items;
    // Continuing needs an explicit boolean true. A missing hasMore, or one sent as a text or
    // number, leaves this false and ends the listing after the current page.
    bool more = false;
    if (reply.is_object()) {
      // Images is preferred over data here, the reverse of ListMedia. With neither array, items
      // stays null, decodes to an empty list and ends the loop.
      if (auto it = reply.find("images"); it != reply.end() && it->is_array()) {
        items = *it;
      } else if (auto d = reply.find("data"); d != reply.end() && d->is_array()) {
        items = *d;
      }
      auto pg = reply.find("pagination");
      // When a pagination object exists it alone decides: {"pagination": {}, "hasMore": true}
      // stops, because the outer flag is read only without such an object.
      if (pg != reply.end() && pg->is_object()) {
        auto hm = pg->find("hasMore");
        more = hm != pg->end() && hm->is_boolean() && hm->get<bool>();
      } else {
        auto hm = reply.find("hasMore");
        more = hm != reply.end() && hm->is_boolean() && hm->get<bool>();
      }
    } else if (reply.is_array()) {
      // A bare array has no place for a hasMore flag, so it is taken as the complete listing.
      items = reply;
    } else {
      throw Errorf("page {}: unexpected response type {}", page, jsonTypeName(reply));
    }
    MediaList got = decodeMediaList(items);
    bool empty = got.empty();
    for (auto& m : got) all.push_back(std::move(m));
    // An empty page ends the listing even if hasMore is true, which avoids asking on for pages
    // that bring nothing. Emptiness is judged after decoding, so a page without a single JSON
    // object counts as empty.
    if (!more || empty) return all;
  }
}

JSONObject Client::GenerateMediaSummary(const Context& ctx, const std::string& mediaID, bool force) {
  JSONObject out;
  Do(ctx, "POST", "/api/images/" + escapeSegment(mediaID) + "/generate-description", ForceBody{force}, &out);
  return out;
}

SearchMediaResponse Client::SearchMedia(const Context& ctx, const SearchMediaInput& in) {
  base::url::Values q;
  // The search text is sent even when empty, while the album and the limit are left out when
  // unset.
  q.Set("q", in.Query);
  if (!in.AlbumID.empty()) q.Set("album_id", in.AlbumID);
  if (in.Limit > 0) q.Set("limit", std::to_string(in.Limit));
  SearchMediaResponse out;
  DoQuery(ctx, "/api/images/semantic-search", &q, &out);
  return out;
}

BatchDescribeMediaResponse Client::BatchDescribeMedia(const Context& ctx, const BatchDescribeMediaInput& in) {
  BatchDescribeMediaResponse out;
  Do(ctx, "POST", "/api/images/generate-descriptions/batch", in, &out);
  return out;
}

void Client::DeleteMedia(const Context& ctx, const std::string& mediaID) {
  Do(ctx, "DELETE", "/api/images/" + escapeSegment(mediaID));
}

UpdateMediaResult Client::UpdateMedia(const Context& ctx, const std::string& mediaID, const UpdateMediaInput& in) {
  UpdateMediaResult out;
  Do(ctx, "PATCH", "/api/images/" + escapeSegment(mediaID), in, &out);
  return out;
}

std::string Client::DownloadMedia(const Context& ctx, const std::string& mediaID, const BodyWriter& writer) {
  auto s = StreamGet(ctx, "/api/images/download/" + escapeSegment(mediaID));
  // StreamGet returns refused replies like any other, so the status must be checked before
  // copying; otherwise the error body would reach the writer as if it were media.
  if (s->response().status >= 400) throwStreamError(*s);
  // The header value is copied while the stream is open and returned only after the whole body has
  // been written. If reading or writing throws, the caller gets no content type and the writer may
  // already hold part of the item.
  std::string contentType = s->response().headers.Get("Content-Type");
  copyStream(*s, writer);
  s->Close();
  return contentType;
}

MediaDetails Client::GetMediaDetails(const Context& ctx, const std::string& mediaID) {
  MediaDetails out;
  Do(ctx, "GET", "/api/images/" + escapeSegment(mediaID) + "/details", &out);
  return out;
}

std::string Client::PlaybackURL(const MediaDetails& d) const {
  // The converted file is preferred and the source is the fallback; with both empty the call
  // throws, naming the media id.
  const std::string& path = d.ConvertedSrc.empty() ? d.Src : d.ConvertedSrc;
  if (path.empty()) throw Errorf("media {} has no src", d.ID);
  std::string root = BaseURL;
  if (!root.empty() && root.back() == '/') root.pop_back();
  // Base and path are joined without a separator, so the path has to bring its own leading slash.
  return root + path;
}

// ---------------------------------------------------------------- uploads

PresignedUploadResponse Client::GenerateUploadURL(const Context& ctx, const GenerateUploadURLInput& in) {
  PresignedUploadResponse out;
  Do(ctx, "POST", "/api/images/generate-upload-url", in, &out);
  return out;
}

UploadCompleteResponse Client::UploadComplete(const Context& ctx, const UploadCompleteInput& in) {
  UploadCompleteResponse out;
  Do(ctx, "POST", "/api/images/upload-complete", in, &out);
  return out;
}

MultipartCreateResponse Client::MultipartCreate(const Context& ctx, const MultipartCreateInput& in) {
  MultipartCreateResponse out;
  Do(ctx, "POST", "/api/images/multipart/create", in, &out);
  return out;
}

std::string Client::MultipartSignPart(const Context& ctx, const std::string& uploadID, const std::string& filePath,
                                      const std::string& albumID, int64_t partNumber) {
  SignPartReply out;
  Do(ctx, "POST", "/api/images/multipart/sign-part", SignPartBody{uploadID, filePath, partNumber, albumID}, &out);
  return out.URL;
}

JSONObject Client::MultipartComplete(const Context& ctx, const MultipartCompleteInput& in) {
  JSONObject out;
  Do(ctx, "POST", "/api/images/multipart/complete", in, &out);
  return out;
}

void Client::MultipartAbort(const Context& ctx, const std::string& uploadID, const std::string& filePath,
                            const std::string& albumID) {
  // No output is passed, so the content of a successful reply is ignored; a refusal still surfaces
  // as an APIError.
  DoBody(ctx, "POST", "/api/images/multipart/abort", AbortBody{uploadID, filePath, albumID});
}

DerivativesCreateResponse Client::DerivativesCreate(const Context& ctx, const DerivativesCreateInput& in) {
  DerivativesCreateResponse out;
  Do(ctx, "POST", "/api/images/derivatives/create", in, &out);
  return out;
}

void Client::DerivativesComplete(const Context& ctx, const std::string& uploadID, const std::string& filePath,
                                 const std::vector<MultipartPart>& parts) {
  DoBody(ctx, "POST", "/api/images/derivatives/complete", DerivativesCompleteBody{uploadID, filePath, parts});
}

V2PresignedUploadResponse Client::V2GenerateUploadURL(const Context& ctx, const V2GenerateUploadURLInput& in) {
  V2PresignedUploadResponse out;
  Do(ctx, "POST", "/api/v2/images/generate-upload-url", in, &out);
  return out;
}

V2UploadCompleteResponse Client::V2UploadComplete(const Context& ctx, const V2UploadCompleteInput& in) {
  V2UploadCompleteResponse out;
  Do(ctx, "POST", "/api/v2/images/upload-complete", in, &out);
  return out;
}

CheckBackedUpResponse Client::CheckBackedUp(const Context& ctx, const std::vector<std::string>& contentHashes) {
  CheckBackedUpResponse out;
  Do(ctx, "POST", "/api/images/check-backed-up", CheckBackedUpBody{contentHashes}, &out);
  return out;
}

// ---------------------------------------------------------------- editor, workflows

VideoEditorProject Client::CreateVideoEditorProject(const Context& ctx, const std::string& name,
                                                    const json::Value& projectData) {
  VideoEditorProject out;
  Do(ctx, "POST", "/api/video-editor/projects", ProjectBody{name, projectData}, &out);
  return out;
}

std::pair<std::string, int64_t> Client::DownloadWorkflowAttachment(const Context& ctx,
                                                                   const std::string& attachmentID,
                                                                   const BodyWriter& writer) {
  auto s = StreamGet(ctx, "/api/workflows/fonts/" + escapeSegment(attachmentID) + "/download");
  if (s->response().status >= 400) throwStreamError(*s);
  std::string contentType = s->response().headers.Get("Content-Type");
  // The number is what was actually handed to the writer, not a length declared by the reply.
  int64_t n = copyStream(*s, writer);
  s->Close();
  return {contentType, n};
}

}  // namespace vux::client
