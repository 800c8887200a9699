// What the generation routines share inside the package.
#pragma once

#include <string>
#include <vector>

#include "geminiclient/geminiclient.h"
#include "media/media.h"

namespace vux::media {

// One content-generation call: a client for the key and base URL (a refused
// base URL comes back unchanged), one user content of the prompt, the
// inline images and the files.
geminiclient::GenerateContentResponse generate(const Context& ctx, const std::string& apiKey,
                                               const std::string& baseURL, const std::string& model,
                                               const std::string& prompt, const std::vector<RefImage>& images,
                                               const std::vector<FileRef>& files,
                                               const geminiclient::GenerateContentConfig& config);

// The first candidate: "no candidates returned from <model>", or "<model>
// returned no content (finish reason: <reason or unknown>)".
const geminiclient::Candidate& firstCandidate(const geminiclient::GenerateContentResponse& resp,
                                              const std::string& model);

}  // namespace vux::media
