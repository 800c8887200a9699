// `vux media upload`, the upload of one finished file into an album that
// the render commands share, and the describer of the upload's --describe
// over the Gemini services of imagetools that put words to a photo, a video
// or a recording.
#pragma once

#include <memory>
#include <string>

#include "base/context.h"
#include "cli/cli.h"
#include "imagetools/imagetools.h"
#include "upload/upload.h"

namespace vux::geminiaccess {
class Source;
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

// ---- words about media with Gemini (imagetools) ---------------------------------

using imagetools::classifyImageWithGemini;
using imagetools::ImageClassification;
using imagetools::pickSilentVideoCandidate;
using imagetools::summarizeWithGemini;

// The describer of --describe: images are classified, silent videos
// summarised from their picture, everything else from its audio.
upload::DescribeFunc buildUploadDescriber(std::shared_ptr<geminiaccess::Source> src, std::string ffmpeg);

}  // namespace vux::cmd
