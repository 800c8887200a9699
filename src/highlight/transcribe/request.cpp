// The one request shape both transcription back ends share: the audio goes
// up to the Gemini file store, one request names it, and the upload is
// deleted again however the request ends.
#include "highlight/gemini.h"
#include "highlight/transcribe/transcribe.h"

namespace vux::highlight {

namespace gc = geminiclient;

gc::GenerateContentResponse sendWithUploadedAudio(const Context& ctx, gc::Client& client, const std::string& audioPath,
                                                  const std::string& mimeType, const std::string& model,
                                                  std::vector<gc::Part> lead, const gc::GenerateContentConfig& config,
                                                  const std::string& progressLine, const Progressf& progress) {
  const gc::File file = uploadKeepingTheName(ctx, client, audioPath, mimeType, progress);
  // The upload goes when the request is done, also after a failure or a
  // cancellation (the deletion has a short time-out of its own).
  const DeleteGeminiFileWhenDone done{client, file.Name};
  lead.push_back(gc::Part::FromURI(file.URI, file.MIMEType));
  if (progress) progress(progressLine);
  try {
    return client.GenerateContent(ctx, model, {gc::Content{"user", std::move(lead)}}, config);
  } catch (const std::exception&) {
    throw Wrap(std::current_exception(), "transcribing");
  }
}

}  // namespace vux::highlight
