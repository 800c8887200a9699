// What the Gemini calls of the pipeline and of the media commands share: the
// supported text models, the reading of a reply's text, the removal of a
// code fence around a JSON reply, the thinking setting of a model, and the
// upload of a local file to the Gemini file store with the wait until it is
// usable.
#pragma once

#include <chrono>
#include <exception>
#include <string>
#include <utility>
#include <vector>

#include "base/context.h"
#include "geminiclient/geminiclient.h"
#include "highlight/highlight.h"

namespace vux::highlight {

// The supported text models; the first is the default.
const std::vector<std::string>& TextModels();
// The models joined with ", " for messages.
std::string TextModelList();
bool IsTextModel(const std::string& name);

// The text of the first candidate's parts that are not thoughts, joined and
// trimmed, and that candidate's finish reason ("none" when there is no
// candidate or no reason).
std::pair<std::string, std::string> CollectResponseText(const geminiclient::GenerateContentResponse& resp);

// The text trimmed; one that begins with ``` loses its first line and a
// closing ``` line, and is trimmed again.
std::string StripJSONFences(const std::string& text);

// "LOW" for the models whose name begins with "gemini-3", "" (no thinking
// setting) for the others.
std::string ThinkingLevelFor(const std::string& model);

// Uploads path (display name: its base name) and waits until the file is
// ACTIVE. A failure after the upload deletes the file first (with a context
// of its own, so a cancelled caller still cleans up).
geminiclient::File UploadToGeminiAndWait(const Context& ctx, geminiclient::Client& client, const std::string& path,
                                         const std::string& mimeType, const Progressf& progress);

// Deletes an uploaded file with a short time-out of its own; the result is
// ignored.
void DeleteGeminiFile(geminiclient::Client& client, const std::string& name);

// Deletes an uploaded file (as DeleteGeminiFile does) when it goes out of
// scope, however the scope is left.
struct DeleteGeminiFileWhenDone {
  geminiclient::Client& client;
  std::string name;
  ~DeleteGeminiFileWhenDone() { DeleteGeminiFile(client, name); }
};

// Uploads and waits like UploadToGeminiAndWait, but a cancellation of ctx
// while the upload is in flight does not cut it at once: an upload the
// service has already stored, whose reply is still on its way, would
// otherwise stay there unnamed and could never be deleted. The transfer gets
// UploadCancelGrace to finish; a file that arrives after ctx ended is
// deleted and ctx's error thrown.
geminiclient::File uploadKeepingTheName(const Context& ctx, geminiclient::Client& client, const std::string& path,
                                        const std::string& mimeType, const Progressf& progress);

// The service refused the request itself: a Gemini API error with status 400
// or 404 somewhere in the chain.
bool isAPIRejection(const std::exception_ptr& err);

// Between two state queries (2 s), the longest wait (10 min) and the grace a
// cancelled upload gets to finish (5 s); tests shorten them.
extern std::chrono::milliseconds UploadPollInterval;
extern std::chrono::milliseconds UploadWaitLimit;
extern std::chrono::milliseconds UploadCancelGrace;

}  // namespace vux::highlight
