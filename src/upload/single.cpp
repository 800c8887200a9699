// The roads that send a file in one piece: the single presigned upload for
// files under 64 MiB that are not images, and the image pipeline for images
// of any size, which also asks for resized variants. Both ask for an upload
// URL, PUT the bytes, then confirm with the content hash and description.
#include "upload/internal.h"

namespace vux::upload {

const std::vector<std::string> kImageVariants = {"thumbnail", "small", "medium", "large", "xlarge"};

// Each step needs the answer of the one before: the URL request yields the ids and address, the
// PUT stores the bytes, and the confirmation sends the ids back. A failure returns at once without
// setting Status.
Result uploadV1(Road& road, Result result) {
  // Started first so that the description is made while the bytes travel. On an early return its
  // destructor cancels and joins it.
  auto describe =
      describeAsync(road.ctx, DescribeInput{road.path, road.name, road.contentType, ""}, road.opts);
  client::PresignedUploadResponse pre;
  try {
    client::GenerateUploadURLInput in;
    in.FileName = road.name;
    in.FileSize = road.size;
    in.FileType = road.contentType;
    in.AlbumID = road.albumID;
    in.ContentType = road.contentType;
    pre = road.c->GenerateUploadURL(road.ctx, in);
  } catch (const std::exception&) {
    recordError(result, "generate-upload-url", std::current_exception());
    return result;
  }
  // Set before the PUT, so a result that fails later still names the media item.
  result.MediaID = pre.MediaID;
  try {
    // The headers that came with the presigned URL are sent along with the PUT.
    putFile(road.ctx, pre.UploadURL, road.path, road.contentType, pre.Headers);
  } catch (const std::exception& e) {
    result.Err = std::string("put: ") + e.what();
    return result;
  }
  // Blocks until the describer ends. After a failed or absent describer this is "", and the upload
  // is confirmed without a description.
  const std::string description = describe->Wait().Description;
  try {
    client::UploadCompleteInput in;
    in.UploadID = pre.UploadID;
    in.MediaID = pre.MediaID;
    in.FilePath = pre.FilePath;
    in.FileName = road.name;
    in.FileSize = road.size;
    in.ContentType = road.contentType;
    in.FileType = road.contentType;
    in.AlbumID = road.albumID;
    in.ContentHash = road.opts.ContentHash;
    in.AIDescription = description;
    road.c->UploadComplete(road.ctx, in);
  } catch (const std::exception&) {
    recordError(result, "upload-complete", std::current_exception());
    return result;
  }
  // Reached only after the platform has confirmed; stored bytes alone do not count as success.
  result.Status = "ok";
  result.Described = !description.empty();
  return result;
}

Result uploadImageV2(Road& road, Result result) {
  // Checked before the description task starts, so a refused image costs no describer call and no
  // request.
  if (road.albumID.empty()) {
    result.Err =
        "image upload requires --album <id|name> or --new-album <name> (V2 pipeline does not allow defaulting to "
        "All Photos)";
    return result;
  }
  auto describe =
      describeAsync(road.ctx, DescribeInput{road.path, road.name, road.contentType, ""}, road.opts);
  // One object serves both requests, so the confirmation names the same variants as the URL
  // request.
  client::V2ProcessingOptions processing;
  processing.GenerateVariants = true;
  processing.GenerateWebP = true;
  processing.Variants = kImageVariants;
  client::V2PresignedUploadResponse pre;
  try {
    client::V2GenerateUploadURLInput in;
    in.FileName = road.name;
    in.FileSize = road.size;
    in.ContentType = road.contentType;
    in.AlbumID = road.albumID;
    in.NewAlbumName = road.opts.NewAlbumName;
    in.ProcessingOptions = processing;
    pre = road.c->V2GenerateUploadURL(road.ctx, in);
  } catch (const std::exception&) {
    recordError(result, "generate-upload-url (v2)", std::current_exception());
    return result;
  }
  result.MediaID = pre.MediaID;
  try {
    putFile(road.ctx, pre.UploadURL, road.path, road.contentType, {});
  } catch (const std::exception& e) {
    result.Err = std::string("put: ") + e.what();
    return result;
  }
  // The whole result is kept, unlike in uploadV1, because the category tags are sent too.
  const DescribeResult described = describe->Wait();
  try {
    client::V2UploadCompleteInput in;
    in.UploadID = pre.UploadID;
    in.MediaID = pre.MediaID;
    in.JobID = pre.JobID;
    in.FilePath = pre.FilePath;
    in.FileName = road.name;
    in.FileSize = road.size;
    in.ContentType = road.contentType;
    // Uses the album from the platform's answer rather than the one asked for.
    in.AlbumID = pre.AlbumID;
    in.ContentHash = road.opts.ContentHash;
    in.ProcessingOptions = processing;
    in.AIDescription = described.Description;
    in.CategoryTags = described.CategoryTags;
    road.c->V2UploadComplete(road.ctx, in);
  } catch (const std::exception&) {
    recordError(result, "upload-complete (v2)", std::current_exception());
    return result;
  }
  result.Status = "ok";
  // Tags without a description do not count as described.
  result.Described = !described.Description.empty();
  return result;
}

}  // namespace vux::upload
