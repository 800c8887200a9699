// What the generate commands and the local generation skills share: the
// model lists users may choose from, the image types of reference images,
// and where the OpenAI Images API and its key come from.
#include "auth/auth.h"
#include "base/filepath.h"
#include "base/files.h"
#include "base/osenv.h"
#include "base/text.h"
#include "base/unicode.h"
#include "client/client.h"
#include "geminiclient/geminiclient.h"
#include "media/media.h"

namespace vux::media {

namespace {
constexpr const char* kOpenAIDefaultBaseURL = "https://api.openai.com";
}  // namespace

const std::vector<std::string>& imageModels() {
  static const std::vector<std::string> m = {"gemini-3.1-flash-image", "gemini-3-pro-image",
                                             "gemini-2.5-flash-image"};
  return m;
}

const std::vector<std::string>& videoModels() {
  static const std::vector<std::string> m = {"veo-3.1-generate-preview", "veo-3.1-fast-generate-preview",
                                             "veo-3.1-lite-generate-preview"};
  return m;
}

std::string mimeForImagePath(const std::string& path) {
  std::string ext = base::ToLower(base::filepath::Ext(path));
  if (ext == ".jpg" || ext == ".jpeg") return "image/jpeg";
  if (ext == ".png") return "image/png";
  if (ext == ".webp") return "image/webp";
  return "";
}

RefImage loadRefImage(const std::string& path, std::string_view noun) {
  RefImage img;
  try {
    img.Data = base::ReadFile(path);
  } catch (const std::exception&) {
    throw Wrapf(std::current_exception(), "reading {} {}", noun, base::Quote(path));
  }
  img.MIMEType = mimeForImagePath(path);
  if (img.MIMEType.empty()) {
    throw Errorf("unsupported {} type {} — use .png, .jpg, or .webp", noun, base::Quote(base::filepath::Ext(path)));
  }
  return img;
}

std::string openAIBaseURL() {
  std::string base(base::TrimSpace(base::Getenv("OPENAI_BASE_URL")));
  if (base.empty()) return kOpenAIDefaultBaseURL;
  // The key travels in clear text over http, so the endpoint follows the
  // Gemini rule: https, or http only on the loopback interface.
  if (geminiclient::ValidateBaseURL(base)) {
    throw Error("OPENAI_BASE_URL must be an absolute https:// URL (or http://localhost for development)");
  }
  while (!base.empty() && base.back() == '/') base.pop_back();
  return base;
}

std::string resolveOpenAIKey(const Context& ctx, const std::shared_ptr<client::Client>& client) {
  auth::APIKeys stored;
  try {
    stored = auth::LoadAPIKeys();
  } catch (const std::exception&) {
    stored = {};
  }
  if (!stored.openai.empty()) return stored.openai;
  if (!client) return "";
  try {
    client::APIKeys keys = client->GetAPIKeys(ctx);
    if (keys.OpenAIAPIKey.empty()) return "";
    try {
      auth::SaveAPIKeys(stored.gemini, keys.OpenAIAPIKey);
    } catch (const std::exception&) {
      // Keeping a local copy is only a convenience.
    }
    return keys.OpenAIAPIKey;
  } catch (const std::exception&) {
    return "";
  }
}

}  // namespace vux::media
