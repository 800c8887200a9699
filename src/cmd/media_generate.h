// vux media generate: images (Gemini or the OpenAI Images API), video, music,
// speech and text, and the helpers other media commands reuse (reference
// images, the output extension that follows the bytes, music bytes).
#pragma once

#include <functional>
#include <istream>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "base/context.h"
#include "cli/cli.h"
#include "media/media.h"

namespace vux::client {
class Client;
}
namespace vux::geminiaccess {
class Source;
struct Access;
}  // namespace vux::geminiaccess

namespace vux::cmd {

std::unique_ptr<cli::Command> newMediaGenerateCmd();
std::unique_ptr<cli::Command> newMediaGenerateImageCmd();
std::unique_ptr<cli::Command> newMediaGenerateVideoCmd();
std::unique_ptr<cli::Command> newMediaGenerateMusicCmd();
std::unique_ptr<cli::Command> newMediaGenerateAudioCmd();
std::unique_ptr<cli::Command> newMediaGenerateTextCmd();

media::RefImage loadRefImage(const std::string& path);
std::vector<media::RefImage> loadRefImages(const std::vector<std::string>& paths);

// ".png", ".jpg", ".webp" from the first bytes, "" when unknown.
std::string sniffImageExt(const std::string& data);
// Writes data to the requested path, or beside it with the extension of the
// real format when the requested one disagrees; returns the path written.
std::string writeImageWithCorrectExtension(const std::string& data, const std::string& requested);

// .mp4, .mov, .webm; "" otherwise.
std::string mimeForVideoPath(const std::string& path);
// Audio, video and PDF types of --file; "" otherwise.
std::string mimeForTextFile(const std::string& path);

// One music clip through the source (the default Lyria model).
std::string generateMusicBytes(const Context& ctx, geminiaccess::Source* src, const std::string& prompt);

// The flag value, or for "-" the trimmed standard input.
std::string readPromptArg(const std::string& value, std::istream& in);

using cleanupFn = std::function<void()>;
std::pair<media::FileRef, cleanupFn> uploadExtendVideo(const Context& ctx, const std::string& path,
                                                       const geminiaccess::Access& access);
std::pair<std::vector<media::FileRef>, cleanupFn> uploadTextFiles(const Context& ctx,
                                                                  const std::vector<std::string>& paths,
                                                                  const geminiaccess::Access& access);

}  // namespace vux::cmd
