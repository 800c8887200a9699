// `vux media upload`, the upload of one finished file into an album that
// the render commands share, and the Gemini services that put words to a
// photo, a video or a recording for the upload's --describe.
#pragma once

#include <memory>
#include <string>

#include "base/context.h"
#include "cli/cli.h"
#include "upload/upload.h"

namespace vux::geminiaccess {
class Source;
}
namespace vux::geminiclient {
class Client;
}

namespace vux::cmd {

std::unique_ptr<cli::Command> newMediaUploadCmd();

// Uploads one finished file into the album named by albumRef (id or name)
// or into newAlbum (reused or created by name); at most one of the two is
// set, neither means no album. Prints "[vux] uploading collage to album
// %q..." and returns the album's label (the trimmed new name, or the
// reference as given). A file that does not upload fails with
// "<file>: <error>".
std::string uploadCollageResult(const Context& ctx, const std::string& path, const std::string& albumRef,
                                const std::string& newAlbum);

// ---- words about media with Gemini ---------------------------------------------

struct ImageClassification {
  std::string Description;  // trimmed
  std::string Categories;   // joined with ", " in the model's order
};

// A photo's search description and one to three category tags
// (gemini-3.1-flash-lite; inline up to 15 MiB, else through the Files API,
// the uploaded copy deleted afterwards).
ImageClassification classifyImageWithGemini(const Context& ctx, geminiaccess::Source* src, const std::string& path,
                                            const std::string& mimeType);
ImageClassification classifyImageWithGeminiClient(const Context& ctx, geminiclient::Client& client,
                                                  const std::string& path, const std::string& mimeType);
ImageClassification parseImageClassification(const std::string& reply);

// A free-text summary of an audio or video file, always sent through the
// Files API.
std::string summarizeWithGemini(const Context& ctx, geminiaccess::Source* src, const std::string& path,
                                const std::string& mimeType, const std::string& prompt);
std::string summarizeWithGeminiClient(const Context& ctx, geminiclient::Client& client, const std::string& path,
                                      const std::string& mimeType, const std::string& prompt);

// The file to send for a video without an audio track: the file itself,
// else its proxy, the first that is at most 100 MiB.
std::string pickSilentVideoCandidate(const std::string& path, const std::string& name,
                                     const std::string& contentType, const std::string& proxyPath);

// The describer of --describe: images are classified, silent videos
// summarised from their picture, everything else from its audio.
upload::DescribeFunc buildUploadDescriber(std::shared_ptr<geminiaccess::Source> src, std::string ffmpeg);

}  // namespace vux::cmd
