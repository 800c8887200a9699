// The one request shape both transcription back ends share: the audio goes
// up to the Gemini file store, one request names it, and the upload is
// deleted again however the request ends.
#include <atomic>
#include <thread>

#include "highlight/gemini.h"
#include "highlight/transcribe/transcribe.h"

namespace vux::highlight {

namespace gc = geminiclient;

std::chrono::milliseconds UploadCancelGrace = std::chrono::seconds(5);

namespace {

// Uploads and waits like UploadToGeminiAndWait, but a cancellation of ctx
// while the upload is in flight does not cut it at once: an upload the
// service has already stored, whose reply is still on its way, would
// otherwise stay there unnamed and could never be deleted. The transfer gets
// a short grace to finish; a file that arrives after ctx ended is deleted
// and ctx's error thrown.
gc::File uploadKeepingTheName(const Context& ctx, gc::Client& client, const std::string& audioPath,
                              const std::string& mimeType, const Progressf& progress) {
  const Context up = Context::Background().WithCancel();
  std::atomic<bool> finished{false};
  std::thread watch([&] {
    while (!finished && !ctx.WaitFor(std::chrono::milliseconds(50))) {
    }
    const auto until = Context::Clock::now() + UploadCancelGrace;
    while (!finished && Context::Clock::now() < until) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    if (!finished) up.Cancel();
  });
  gc::File file;
  std::exception_ptr err;
  try {
    file = UploadToGeminiAndWait(up, client, audioPath, mimeType, progress);
  } catch (...) {
    err = std::current_exception();
  }
  finished = true;
  watch.join();
  if (std::exception_ptr done = ctx.Err()) {
    if (!err) DeleteGeminiFile(client, file.Name);
    std::rethrow_exception(done);
  }
  if (err) std::rethrow_exception(err);
  return file;
}

}  // namespace

gc::GenerateContentResponse sendWithUploadedAudio(const Context& ctx, gc::Client& client, const std::string& audioPath,
                                                  const std::string& mimeType, const std::string& model,
                                                  std::vector<gc::Part> lead, const gc::GenerateContentConfig& config,
                                                  const std::string& progressLine, const Progressf& progress) {
  const gc::File file = uploadKeepingTheName(ctx, client, audioPath, mimeType, progress);
  // The upload goes when the request is done, also after a failure or a
  // cancellation (the deletion has a short time-out of its own).
  struct DeleteWhenDone {
    gc::Client& client;
    std::string name;
    ~DeleteWhenDone() { DeleteGeminiFile(client, name); }
  } done{client, file.Name};
  lead.push_back(gc::Part::FromURI(file.URI, file.MIMEType));
  if (progress) progress(progressLine);
  try {
    return client.GenerateContent(ctx, model, {gc::Content{"user", std::move(lead)}}, config);
  } catch (const std::exception&) {
    throw Wrap(std::current_exception(), "transcribing");
  }
}

}  // namespace vux::highlight
