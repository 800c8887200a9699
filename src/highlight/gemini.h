// What the Gemini calls of the pipeline and of the media commands share: the
// supported text models, the reading of a reply's text, the removal of a
// code fence around a JSON reply, the thinking setting of a model, and the
// upload of a local file to the Gemini file store with the wait until it is
// usable.
#pragma once

#include <chrono>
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

// Between two state queries (2 s) and the longest wait (10 min); tests
// shorten them.
extern std::chrono::milliseconds UploadPollInterval;
extern std::chrono::milliseconds UploadWaitLimit;

}  // namespace vux::highlight
