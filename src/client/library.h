// The records of the media library on the platform: albums and their
// sharing, media items as the program prints them, search and summaries,
// edits, the upload handshakes, media details and the video-editor project.
// The endpoint methods that send and receive them are members of Client
// (client.h); the list types draw themselves as tables for --pretty.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "base/gotime.h"
#include "base/json.h"
#include "client/flexint.h"
#include "output/output.h"

namespace vux::client {

// A plain string-keyed JSON object handed on as the platform sent it.
using JSONObject = std::map<std::string, json::Value>;

// ---------------------------------------------------------------- albums

struct Album {
  std::string ID;                           // id
  std::string Name;                         // name
  std::string UserID;                       // user_id, opt
  std::optional<std::string> Description;   // description, text or null, opt
  std::optional<std::string> Location;      // location, text or null, opt
  bool IsOwned = false;                     // isOwned
  FlexInt MediaCount;                       // mediaCount
  FlexInt SharedWithCount;                  // sharedWithCount, opt
  std::optional<std::string> AlbumCoverURL; // albumCoverUrl, text or null, opt
  std::string OwnerEmail;                   // ownerEmail, opt
  std::optional<double> SharePrice;         // sharePrice, number or null, opt
  std::string ShareCurrency;                // shareCurrency, opt
  std::string SharePaymentStatus;           // sharePaymentStatus, opt
  std::string ShareAccessControl;           // shareAccessControl, opt: "read" or "read_and_write"
};

// The user's own albums; the table shows ID, NAME, MEDIA, OWNER.
struct Albums : std::vector<Album>, output::Renderer {
  using std::vector<Album>::vector;
  void PrettyTable(std::ostream& w) const override;
};

// Albums others shared with the user; the table adds access, price and
// payment status.
struct SharedAlbums : std::vector<Album>, output::Renderer {
  using std::vector<Album>::vector;
  void PrettyTable(std::ostream& w) const override;
};

struct CreateAlbumInput {
  std::string Name;         // name
  std::string Description;  // description, opt
  std::string Location;     // location, opt
};

// Each field is sent whenever it is set, even to "".
struct UpdateAlbumInput {
  std::optional<std::string> Name;         // name
  std::optional<std::string> Description;  // description
  std::optional<std::string> Location;     // location
};

struct AlbumShareTarget {
  std::string Email;                // email
  std::optional<double> Price;      // price, sent whenever set
  std::string Currency;             // currency, opt
  std::string AccessControl;        // access_control, opt: "read" or "read_and_write"
};

struct ShareAlbumInput {
  std::vector<AlbumShareTarget> Shares;     // shares, opt
  std::optional<bool> EnablePublicSharing;  // enablePublicSharing, sent whenever set
};

// ---------------------------------------------------------------- media

// One library item as the program prints it; built by decodeMediaList from
// the platform's camel-case or snake-case objects, never decoded directly.
struct Media {
  std::string ID;             // id
  std::string FileName;       // fileName, opt
  std::string MediaType;      // mediaType, opt
  std::string AlbumID;        // album_id, opt
  std::string AlbumName;      // albumName, opt
  int64_t Width = 0;          // width, opt
  int64_t Height = 0;         // height, opt
  int64_t FileSize = 0;       // file_size, opt
  base::Time CreatedAt;       // created_at, written only when set
  bool HasCreatedAt = false;
  std::string OriginalURL;    // original_url, opt
  std::string ConvertedURL;   // converted_url, opt
  std::string DisplayURL;     // display_url, opt
  std::string AIDescription;  // ai_description, opt
  std::string DateTaken;      // date_taken, opt
};

// One page (or every page) of media; the table shows ID, TYPE, FILENAME,
// SIZE, ALBUM.
struct MediaList : std::vector<Media>, output::Renderer {
  using std::vector<Media>::vector;
  void PrettyTable(std::ostream& w) const override;
};

// Query of ListMedia; empty texts and numbers of 0 or less are not sent.
struct ListMediaInput {
  std::string AlbumID;
  std::string Type;
  std::string Search;
  int64_t Limit = 0;
  int64_t Offset = 0;
  int64_t Page = 0;
  std::string AddedAfter;
  std::string AddedBefore;
};

struct SearchMediaInput {
  std::string Query;
  std::string AlbumID;
  int64_t Limit = 0;
};

struct SearchMediaMatch {
  std::string MediaID;        // media_id
  std::string FileName;       // file_name
  std::string AIDescription;  // ai_description
  std::string AlbumID;        // album_id
  std::string AlbumName;      // album_name
  std::string MediaType;      // media_type
  double Similarity = 0;      // similarity
};

struct SearchMediaResponse {
  std::string Query;                       // query
  int64_t TotalCount = 0;                  // total_count
  std::vector<SearchMediaMatch> Matches;   // matches
};

struct BatchDescribeMediaInput {
  std::string AlbumID;  // album_id, opt
};

// The answer to an album indexing request; draws itself as label-and-value
// lines.
struct BatchDescribeMediaResponse : output::Renderer {
  std::vector<std::string> BatchJobIDs;     // batch_job_ids
  int64_t SummariesTriggered = 0;           // summaries_triggered
  int64_t SummariesFailed = 0;              // summaries_failed
  std::vector<std::string> SummaryErrors;   // summary_errors, opt
  double EstimatedCostUSD = 0;              // estimated_cost_usd
  bool NothingToDo = false;                 // nothing_to_do
  std::string Note;                         // note, opt

  void PrettyTable(std::ostream& w) const override;
};

// Each field is sent whenever it is set: absent leaves it alone, "" clears.
struct UpdateMediaInput {
  std::optional<std::string> FileName;       // file_name
  std::optional<std::string> AIDescription;  // ai_description
  std::optional<std::string> CategoryTags;   // category_tags
  std::optional<std::string> DateTaken;      // date_taken
};

struct UpdatedMedia {
  std::string ID;                            // id
  std::string FileName;                      // file_name
  std::optional<std::string> AIDescription;  // ai_description, text or null
  std::optional<std::string> CategoryTags;   // category_tags, text or null
  std::optional<std::string> DateTaken;      // date_taken, text or null
  std::string AlbumID;                       // album_id
};

struct UpdateMediaResult {
  UpdatedMedia Media;        // media
  bool Reembedding = false;  // reembedding
};

struct MediaDetails {
  std::string ID;                 // id
  std::string MediaType;          // mediaType
  std::string Src;                // src
  std::string ConvertedSrc;       // convertedSrc
  json::Value Duration;           // duration, any JSON value
  std::string Dimensions;         // dimensions
  std::string AIDescription;      // ai_description
  json::RawMessage ImageVariants; // imageVariants, kept byte for byte
};

struct VideoEditorProject {
  std::string ID;         // id
  std::string Name;       // name
  std::string CreatedAt;  // createdAt
  std::string UpdatedAt;  // updatedAt
  int64_t Version = 0;    // version
};

// What `workflow attachment get` prints about a file it downloaded.
struct WorkflowAttachmentGetResult {
  std::string AttachmentID;  // attachment_id
  std::string FileName;      // file_name
  std::string Path;          // path
  int64_t SizeBytes = 0;     // size_bytes
  std::string ContentType;   // content_type
};

// ---------------------------------------------------------------- uploads

struct GenerateUploadURLInput {
  std::string FileName;     // fileName
  int64_t FileSize = 0;     // fileSize
  std::string FileType;     // fileType
  std::string AlbumID;      // albumId, opt
  std::string AlbumName;    // albumName, opt
  std::string ContentType;  // contentType, opt
};

struct PresignedUploadResponse {
  std::string UploadURL;                       // uploadUrl
  std::string UploadID;                        // uploadId
  std::string MediaID;                         // mediaId
  std::string FilePath;                        // filePath
  std::string StoragePath;                     // storagePath, opt
  std::map<std::string, std::string> Headers;  // headers, opt: sent with the upload
  std::string OriginalFileName;                // originalFileName, opt
};

struct UploadCompleteInput {
  std::string UploadID;       // uploadId
  std::string MediaID;        // mediaId
  std::string FilePath;       // filePath
  std::string FileName;       // fileName
  int64_t FileSize = 0;       // fileSize
  std::string ContentType;    // contentType
  std::string FileType;       // fileType
  std::string AlbumID;        // albumId, opt
  std::string ContentHash;    // contentHash, opt
  std::string AIDescription;  // aiDescription, opt
};

struct UploadCompleteResponse {
  std::string ID;         // id
  std::string FileName;   // fileName
  std::string MediaType;  // mediaType, opt
};

struct MultipartCreateInput {
  std::string FileName;      // fileName
  int64_t FileSize = 0;      // fileSize
  std::string ContentType;   // contentType
  std::string AlbumID;       // albumId, opt
  std::string NewAlbumName;  // newAlbumName, opt
};

struct MultipartCreateResponse {
  std::string UploadID;             // uploadId
  std::string MediaID;              // mediaId
  std::string FilePath;             // filePath
  std::string AlbumID;              // albumId
  std::string MediaType;            // mediaType
  bool WasNewAlbumCreated = false;  // wasNewAlbumCreated
};

// Both keys begin with a capital letter.
struct MultipartPart {
  int64_t PartNumber = 0;  // PartNumber
  std::string ETag;        // ETag
};

struct ClientProcessing {
  std::string ThumbnailPath;  // thumbnailPath
  std::string ConvertedPath;  // convertedPath, opt
  double Duration = 0;        // duration, seconds
  std::string Dimensions;     // dimensions
  std::string DateTaken;      // dateTaken, opt
};

struct MultipartCompleteInput {
  std::string UploadID;                              // uploadId
  std::string MediaID;                               // mediaId
  std::string FilePath;                              // filePath
  std::string FileName;                              // fileName
  std::string ContentType;                           // contentType
  std::string AlbumID;                               // albumId, always sent
  std::string ContentHash;                           // contentHash, opt
  std::vector<MultipartPart> Parts;                  // parts
  std::optional<client::ClientProcessing> Processing;  // clientProcessing, opt
  std::string AIDescription;                         // aiDescription, opt
};

struct DerivativesCreateInput {
  std::string MediaID;           // mediaId
  std::string OriginalFilePath;  // originalFilePath
  std::string Kind;              // kind
  std::string FileName;          // fileName
  int64_t FileSize = 0;          // fileSize
  std::string ContentType;       // contentType
};

// mode "single": one upload to url; "multipart": parts signed with uploadId
// and filePath, then DerivativesComplete.
struct DerivativesCreateResponse {
  std::string Mode;      // mode
  std::string FilePath;  // filePath
  std::string URL;       // url, opt
  std::string UploadID;  // uploadId, opt
};

struct V2ProcessingOptions {
  bool GenerateVariants = false;      // generateVariants
  bool GenerateWebP = false;          // generateWebP
  bool ExtractAI = false;             // extractAI, opt
  std::vector<std::string> Variants;  // variants, opt
};

struct V2GenerateUploadURLInput {
  std::string FileName;                                  // fileName
  int64_t FileSize = 0;                                  // fileSize
  std::string ContentType;                               // contentType
  std::string AlbumID;                                   // albumId, always sent
  std::string NewAlbumName;                              // newAlbumName, opt
  std::optional<V2ProcessingOptions> ProcessingOptions;  // processingOptions, opt
};

struct V2PresignedUploadResponse {
  std::string UploadURL;                  // uploadUrl
  std::string UploadID;                   // uploadId
  std::string MediaID;                    // mediaId
  std::string JobID;                      // jobId
  std::string FilePath;                   // filePath
  std::string AlbumID;                    // albumId
  std::string AlbumName;                  // albumName, opt
  std::string MediaType;                  // mediaType
  bool WasNewAlbumCreated = false;        // wasNewAlbumCreated, opt
  V2ProcessingOptions ProcessingOptions;  // processingOptions
};

struct V2UploadCompleteInput {
  std::string UploadID;                   // uploadId
  std::string MediaID;                    // mediaId
  std::string JobID;                      // jobId
  std::string FilePath;                   // filePath
  std::string FileName;                   // fileName
  int64_t FileSize = 0;                   // fileSize
  std::string ContentType;                // contentType
  std::string AlbumID;                    // albumId
  std::string AltText;                    // altText, opt
  std::string ContentHash;                // contentHash, opt
  V2ProcessingOptions ProcessingOptions;  // processingOptions
  std::string AIDescription;              // aiDescription, opt
  std::string CategoryTags;               // categoryTags, opt
};

struct V2UploadCompleteResponse {
  std::string ID;                // id
  std::string MediaType;         // mediaType
  std::string FileName;          // fileName
  std::string AlbumID;           // albumId
  std::string AlbumName;         // albumName, opt
  std::string ProcessingStatus;  // processingStatus
  std::string JobID;             // jobId
};

struct BackedUpItem {
  std::string ContentHash;  // content_hash
  std::string MediaID;      // media_id
};

struct CheckBackedUpResponse {
  std::vector<BackedUpItem> BackedUp;  // backed_up
  std::vector<std::string> NotFound;   // not_found
};

// ---------------------------------------------------------------- helpers

// The items of a JSON array of platform media objects, in order; elements
// that are not objects are skipped.
MediaList decodeMediaList(const json::Value& items);

// "/api/images/variant/<path>" of the first image variant present (xlarge,
// large, medium; webp before jpeg), "" when none.
std::string displayVariantURL(const json::Value& imageVariants);

// An id as one path segment: percent-encoded ("/" becomes "%2F"), and "."
// or ".." with their dots encoded so that no id can name another path.
std::string escapeSegment(std::string_view id);

// The Go-style type name of a decoded JSON value for error texts
// ("string", "float64", "bool", "<nil>", "[]interface {}", ...).
std::string jsonTypeName(const json::Value& v);

}  // namespace vux::client

namespace vux::client {

VUX_JSON_RECORD(Album, json::Field("id", &Album::ID), json::Field("name", &Album::Name),
                json::Field("user_id", &Album::UserID, json::kOmitEmpty),
                json::Field("description", &Album::Description, json::kOmitEmpty),
                json::Field("location", &Album::Location, json::kOmitEmpty),
                json::Field("isOwned", &Album::IsOwned), json::Field("mediaCount", &Album::MediaCount),
                json::Field("sharedWithCount", &Album::SharedWithCount, json::kOmitEmpty),
                json::Field("albumCoverUrl", &Album::AlbumCoverURL, json::kOmitEmpty),
                json::Field("ownerEmail", &Album::OwnerEmail, json::kOmitEmpty),
                json::Field("sharePrice", &Album::SharePrice, json::kOmitEmpty),
                json::Field("shareCurrency", &Album::ShareCurrency, json::kOmitEmpty),
                json::Field("sharePaymentStatus", &Album::SharePaymentStatus, json::kOmitEmpty),
                json::Field("shareAccessControl", &Album::ShareAccessControl, json::kOmitEmpty));

VUX_JSON_RECORD(CreateAlbumInput, json::Field("name", &CreateAlbumInput::Name),
                json::Field("description", &CreateAlbumInput::Description, json::kOmitEmpty),
                json::Field("location", &CreateAlbumInput::Location, json::kOmitEmpty));

VUX_JSON_RECORD(UpdateAlbumInput, json::Field("name", &UpdateAlbumInput::Name, json::kOmitEmpty),
                json::Field("description", &UpdateAlbumInput::Description, json::kOmitEmpty),
                json::Field("location", &UpdateAlbumInput::Location, json::kOmitEmpty));

VUX_JSON_RECORD(AlbumShareTarget, json::Field("email", &AlbumShareTarget::Email),
                json::Field("price", &AlbumShareTarget::Price, json::kOmitEmpty),
                json::Field("currency", &AlbumShareTarget::Currency, json::kOmitEmpty),
                json::Field("access_control", &AlbumShareTarget::AccessControl, json::kOmitEmpty));

VUX_JSON_RECORD(ShareAlbumInput, json::Field("shares", &ShareAlbumInput::Shares, json::kOmitEmpty),
                json::Field("enablePublicSharing", &ShareAlbumInput::EnablePublicSharing, json::kOmitEmpty));

VUX_JSON_RECORD(Media, json::Field("id", &Media::ID), json::Field("fileName", &Media::FileName, json::kOmitEmpty),
                json::Field("mediaType", &Media::MediaType, json::kOmitEmpty),
                json::Field("album_id", &Media::AlbumID, json::kOmitEmpty),
                json::Field("albumName", &Media::AlbumName, json::kOmitEmpty),
                json::Field("width", &Media::Width, json::kOmitEmpty),
                json::Field("height", &Media::Height, json::kOmitEmpty),
                json::Field("file_size", &Media::FileSize, json::kOmitEmpty),
                json::Given("created_at", &Media::CreatedAt, &Media::HasCreatedAt),
                json::Field("original_url", &Media::OriginalURL, json::kOmitEmpty),
                json::Field("converted_url", &Media::ConvertedURL, json::kOmitEmpty),
                json::Field("display_url", &Media::DisplayURL, json::kOmitEmpty),
                json::Field("ai_description", &Media::AIDescription, json::kOmitEmpty),
                json::Field("date_taken", &Media::DateTaken, json::kOmitEmpty));

VUX_JSON_RECORD(SearchMediaMatch, json::Field("media_id", &SearchMediaMatch::MediaID),
                json::Field("file_name", &SearchMediaMatch::FileName),
                json::Field("ai_description", &SearchMediaMatch::AIDescription),
                json::Field("album_id", &SearchMediaMatch::AlbumID),
                json::Field("album_name", &SearchMediaMatch::AlbumName),
                json::Field("media_type", &SearchMediaMatch::MediaType),
                json::Field("similarity", &SearchMediaMatch::Similarity));

VUX_JSON_RECORD(SearchMediaResponse, json::Field("query", &SearchMediaResponse::Query),
                json::Field("total_count", &SearchMediaResponse::TotalCount),
                json::Field("matches", &SearchMediaResponse::Matches));

VUX_JSON_RECORD(BatchDescribeMediaInput, json::Field("album_id", &BatchDescribeMediaInput::AlbumID, json::kOmitEmpty));

VUX_JSON_RECORD(BatchDescribeMediaResponse,
                json::Field("batch_job_ids", &BatchDescribeMediaResponse::BatchJobIDs),
                json::Field("summaries_triggered", &BatchDescribeMediaResponse::SummariesTriggered),
                json::Field("summaries_failed", &BatchDescribeMediaResponse::SummariesFailed),
                json::Field("summary_errors", &BatchDescribeMediaResponse::SummaryErrors, json::kOmitEmpty),
                json::Field("estimated_cost_usd", &BatchDescribeMediaResponse::EstimatedCostUSD),
                json::Field("nothing_to_do", &BatchDescribeMediaResponse::NothingToDo),
                json::Field("note", &BatchDescribeMediaResponse::Note, json::kOmitEmpty));

VUX_JSON_RECORD(UpdateMediaInput, json::Field("file_name", &UpdateMediaInput::FileName, json::kOmitEmpty),
                json::Field("ai_description", &UpdateMediaInput::AIDescription, json::kOmitEmpty),
                json::Field("category_tags", &UpdateMediaInput::CategoryTags, json::kOmitEmpty),
                json::Field("date_taken", &UpdateMediaInput::DateTaken, json::kOmitEmpty));

VUX_JSON_RECORD(UpdatedMedia, json::Field("id", &UpdatedMedia::ID), json::Field("file_name", &UpdatedMedia::FileName),
                json::Field("ai_description", &UpdatedMedia::AIDescription),
                json::Field("category_tags", &UpdatedMedia::CategoryTags),
                json::Field("date_taken", &UpdatedMedia::DateTaken),
                json::Field("album_id", &UpdatedMedia::AlbumID));

VUX_JSON_RECORD(UpdateMediaResult, json::Field("media", &UpdateMediaResult::Media),
                json::Field("reembedding", &UpdateMediaResult::Reembedding));

VUX_JSON_RECORD(MediaDetails, json::Field("id", &MediaDetails::ID), json::Field("mediaType", &MediaDetails::MediaType),
                json::Field("src", &MediaDetails::Src), json::Field("convertedSrc", &MediaDetails::ConvertedSrc),
                json::Field("duration", &MediaDetails::Duration),
                json::Field("dimensions", &MediaDetails::Dimensions),
                json::Field("ai_description", &MediaDetails::AIDescription),
                json::Field("imageVariants", &MediaDetails::ImageVariants));

VUX_JSON_RECORD(VideoEditorProject, json::Field("id", &VideoEditorProject::ID),
                json::Field("name", &VideoEditorProject::Name),
                json::Field("createdAt", &VideoEditorProject::CreatedAt),
                json::Field("updatedAt", &VideoEditorProject::UpdatedAt),
                json::Field("version", &VideoEditorProject::Version));

VUX_JSON_RECORD(WorkflowAttachmentGetResult, json::Field("attachment_id", &WorkflowAttachmentGetResult::AttachmentID),
                json::Field("file_name", &WorkflowAttachmentGetResult::FileName),
                json::Field("path", &WorkflowAttachmentGetResult::Path),
                json::Field("size_bytes", &WorkflowAttachmentGetResult::SizeBytes),
                json::Field("content_type", &WorkflowAttachmentGetResult::ContentType));

VUX_JSON_RECORD(GenerateUploadURLInput, json::Field("fileName", &GenerateUploadURLInput::FileName),
                json::Field("fileSize", &GenerateUploadURLInput::FileSize),
                json::Field("fileType", &GenerateUploadURLInput::FileType),
                json::Field("albumId", &GenerateUploadURLInput::AlbumID, json::kOmitEmpty),
                json::Field("albumName", &GenerateUploadURLInput::AlbumName, json::kOmitEmpty),
                json::Field("contentType", &GenerateUploadURLInput::ContentType, json::kOmitEmpty));

VUX_JSON_RECORD(PresignedUploadResponse, json::Field("uploadUrl", &PresignedUploadResponse::UploadURL),
                json::Field("uploadId", &PresignedUploadResponse::UploadID),
                json::Field("mediaId", &PresignedUploadResponse::MediaID),
                json::Field("filePath", &PresignedUploadResponse::FilePath),
                json::Field("storagePath", &PresignedUploadResponse::StoragePath, json::kOmitEmpty),
                json::Field("headers", &PresignedUploadResponse::Headers, json::kOmitEmpty),
                json::Field("originalFileName", &PresignedUploadResponse::OriginalFileName, json::kOmitEmpty));

VUX_JSON_RECORD(UploadCompleteInput, json::Field("uploadId", &UploadCompleteInput::UploadID),
                json::Field("mediaId", &UploadCompleteInput::MediaID),
                json::Field("filePath", &UploadCompleteInput::FilePath),
                json::Field("fileName", &UploadCompleteInput::FileName),
                json::Field("fileSize", &UploadCompleteInput::FileSize),
                json::Field("contentType", &UploadCompleteInput::ContentType),
                json::Field("fileType", &UploadCompleteInput::FileType),
                json::Field("albumId", &UploadCompleteInput::AlbumID, json::kOmitEmpty),
                json::Field("contentHash", &UploadCompleteInput::ContentHash, json::kOmitEmpty),
                json::Field("aiDescription", &UploadCompleteInput::AIDescription, json::kOmitEmpty));

VUX_JSON_RECORD(UploadCompleteResponse, json::Field("id", &UploadCompleteResponse::ID),
                json::Field("fileName", &UploadCompleteResponse::FileName),
                json::Field("mediaType", &UploadCompleteResponse::MediaType, json::kOmitEmpty));

VUX_JSON_RECORD(MultipartCreateInput, json::Field("fileName", &MultipartCreateInput::FileName),
                json::Field("fileSize", &MultipartCreateInput::FileSize),
                json::Field("contentType", &MultipartCreateInput::ContentType),
                json::Field("albumId", &MultipartCreateInput::AlbumID, json::kOmitEmpty),
                json::Field("newAlbumName", &MultipartCreateInput::NewAlbumName, json::kOmitEmpty));

VUX_JSON_RECORD(MultipartCreateResponse, json::Field("uploadId", &MultipartCreateResponse::UploadID),
                json::Field("mediaId", &MultipartCreateResponse::MediaID),
                json::Field("filePath", &MultipartCreateResponse::FilePath),
                json::Field("albumId", &MultipartCreateResponse::AlbumID),
                json::Field("mediaType", &MultipartCreateResponse::MediaType),
                json::Field("wasNewAlbumCreated", &MultipartCreateResponse::WasNewAlbumCreated));

VUX_JSON_RECORD(MultipartPart, json::Field("PartNumber", &MultipartPart::PartNumber),
                json::Field("ETag", &MultipartPart::ETag));

VUX_JSON_RECORD(ClientProcessing, json::Field("thumbnailPath", &ClientProcessing::ThumbnailPath),
                json::Field("convertedPath", &ClientProcessing::ConvertedPath, json::kOmitEmpty),
                json::Field("duration", &ClientProcessing::Duration),
                json::Field("dimensions", &ClientProcessing::Dimensions),
                json::Field("dateTaken", &ClientProcessing::DateTaken, json::kOmitEmpty));

VUX_JSON_RECORD(MultipartCompleteInput, json::Field("uploadId", &MultipartCompleteInput::UploadID),
                json::Field("mediaId", &MultipartCompleteInput::MediaID),
                json::Field("filePath", &MultipartCompleteInput::FilePath),
                json::Field("fileName", &MultipartCompleteInput::FileName),
                json::Field("contentType", &MultipartCompleteInput::ContentType),
                json::Field("albumId", &MultipartCompleteInput::AlbumID),
                json::Field("contentHash", &MultipartCompleteInput::ContentHash, json::kOmitEmpty),
                json::Field("parts", &MultipartCompleteInput::Parts),
                json::Field("clientProcessing", &MultipartCompleteInput::Processing, json::kOmitEmpty),
                json::Field("aiDescription", &MultipartCompleteInput::AIDescription, json::kOmitEmpty));

VUX_JSON_RECORD(DerivativesCreateInput, json::Field("mediaId", &DerivativesCreateInput::MediaID),
                json::Field("originalFilePath", &DerivativesCreateInput::OriginalFilePath),
                json::Field("kind", &DerivativesCreateInput::Kind),
                json::Field("fileName", &DerivativesCreateInput::FileName),
                json::Field("fileSize", &DerivativesCreateInput::FileSize),
                json::Field("contentType", &DerivativesCreateInput::ContentType));

VUX_JSON_RECORD(DerivativesCreateResponse, json::Field("mode", &DerivativesCreateResponse::Mode),
                json::Field("filePath", &DerivativesCreateResponse::FilePath),
                json::Field("url", &DerivativesCreateResponse::URL, json::kOmitEmpty),
                json::Field("uploadId", &DerivativesCreateResponse::UploadID, json::kOmitEmpty));

VUX_JSON_RECORD(V2ProcessingOptions, json::Field("generateVariants", &V2ProcessingOptions::GenerateVariants),
                json::Field("generateWebP", &V2ProcessingOptions::GenerateWebP),
                json::Field("extractAI", &V2ProcessingOptions::ExtractAI, json::kOmitEmpty),
                json::Field("variants", &V2ProcessingOptions::Variants, json::kOmitEmpty));

VUX_JSON_RECORD(V2GenerateUploadURLInput, json::Field("fileName", &V2GenerateUploadURLInput::FileName),
                json::Field("fileSize", &V2GenerateUploadURLInput::FileSize),
                json::Field("contentType", &V2GenerateUploadURLInput::ContentType),
                json::Field("albumId", &V2GenerateUploadURLInput::AlbumID),
                json::Field("newAlbumName", &V2GenerateUploadURLInput::NewAlbumName, json::kOmitEmpty),
                json::Field("processingOptions", &V2GenerateUploadURLInput::ProcessingOptions, json::kOmitEmpty));

VUX_JSON_RECORD(V2PresignedUploadResponse, json::Field("uploadUrl", &V2PresignedUploadResponse::UploadURL),
                json::Field("uploadId", &V2PresignedUploadResponse::UploadID),
                json::Field("mediaId", &V2PresignedUploadResponse::MediaID),
                json::Field("jobId", &V2PresignedUploadResponse::JobID),
                json::Field("filePath", &V2PresignedUploadResponse::FilePath),
                json::Field("albumId", &V2PresignedUploadResponse::AlbumID),
                json::Field("albumName", &V2PresignedUploadResponse::AlbumName, json::kOmitEmpty),
                json::Field("mediaType", &V2PresignedUploadResponse::MediaType),
                json::Field("wasNewAlbumCreated", &V2PresignedUploadResponse::WasNewAlbumCreated, json::kOmitEmpty),
                json::Field("processingOptions", &V2PresignedUploadResponse::ProcessingOptions));

VUX_JSON_RECORD(V2UploadCompleteInput, json::Field("uploadId", &V2UploadCompleteInput::UploadID),
                json::Field("mediaId", &V2UploadCompleteInput::MediaID),
                json::Field("jobId", &V2UploadCompleteInput::JobID),
                json::Field("filePath", &V2UploadCompleteInput::FilePath),
                json::Field("fileName", &V2UploadCompleteInput::FileName),
                json::Field("fileSize", &V2UploadCompleteInput::FileSize),
                json::Field("contentType", &V2UploadCompleteInput::ContentType),
                json::Field("albumId", &V2UploadCompleteInput::AlbumID),
                json::Field("altText", &V2UploadCompleteInput::AltText, json::kOmitEmpty),
                json::Field("contentHash", &V2UploadCompleteInput::ContentHash, json::kOmitEmpty),
                json::Field("processingOptions", &V2UploadCompleteInput::ProcessingOptions),
                json::Field("aiDescription", &V2UploadCompleteInput::AIDescription, json::kOmitEmpty),
                json::Field("categoryTags", &V2UploadCompleteInput::CategoryTags, json::kOmitEmpty));

VUX_JSON_RECORD(V2UploadCompleteResponse, json::Field("id", &V2UploadCompleteResponse::ID),
                json::Field("mediaType", &V2UploadCompleteResponse::MediaType),
                json::Field("fileName", &V2UploadCompleteResponse::FileName),
                json::Field("albumId", &V2UploadCompleteResponse::AlbumID),
                json::Field("albumName", &V2UploadCompleteResponse::AlbumName, json::kOmitEmpty),
                json::Field("processingStatus", &V2UploadCompleteResponse::ProcessingStatus),
                json::Field("jobId", &V2UploadCompleteResponse::JobID));

VUX_JSON_RECORD(BackedUpItem, json::Field("content_hash", &BackedUpItem::ContentHash),
                json::Field("media_id", &BackedUpItem::MediaID));

VUX_JSON_RECORD(CheckBackedUpResponse, json::Field("backed_up", &CheckBackedUpResponse::BackedUp),
                json::Field("not_found", &CheckBackedUpResponse::NotFound));

}  // namespace vux::client

namespace vux::json {

// The list types encode as plain JSON arrays.
template <>
struct Codec<client::Albums> : Codec<std::vector<client::Album>> {};
template <>
struct Codec<client::SharedAlbums> : Codec<std::vector<client::Album>> {};
template <>
struct Codec<client::MediaList> : Codec<std::vector<client::Media>> {};

}  // namespace vux::json
