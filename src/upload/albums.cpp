// The album an upload lands in: found by name or made, and the error of an
// upload that names none.
#include <algorithm>

#include <fmt/format.h>

#include "base/signals.h"
#include "base/text.h"
#include "base/unicode.h"
#include "client/client.h"
#include "upload/upload.h"

namespace vux::upload {

// Resolves an album name to an ID, creating the album only when the lookup finds none, and builds
// the error for an upload that names no album. The trimmed name serves both the lookup and the
// creation.
std::string resolveOrCreateAlbum(client::Client& c, const std::string& name) {
  std::string n(base::TrimSpace(name));
  if (n.empty()) throw Error("album name cannot be empty");
  try {
    return client::resolveAlbumID(c, n);
  } catch (const std::exception& e) {
    // The "no album named" text is the only sign of a missing album, so its wording matters. Other
    // failures are rethrown, since creating then could duplicate an existing album.
    if (std::string_view(e.what()).find("no album named") == std::string_view::npos) throw;
  }
  try {
    return c.CreateAlbum(base::RootContext(), client::CreateAlbumInput{n, "", ""}).ID;
  } catch (...) {
    throw Wrapf(std::current_exception(), "create album {}", base::Quote(n));
  }
}

Error needsAlbumError(client::Client& c) {
  client::Albums albums;
  try {
    albums = c.ListAlbums(base::RootContext());
  } catch (const std::exception&) {
    // A failed listing is treated like having no albums, so the caller still gets the usage
    // message.
    albums.clear();
  }
  if (albums.empty()) {
    return Error(
        "uploads require --album <id|name> or --new-album <name>. Run 'vux albums create --name \"...\"' to make "
        "one");
  }
  std::string msg = "uploads require --album <id|name> or --new-album <name>.\nYour albums:\n";
  // With 14 albums, 10 are listed and the last line says 4 more.
  const size_t shown = std::min<size_t>(albums.size(), 10);
  for (size_t i = 0; i < shown; i++) msg += fmt::format("  {}  {}\n", albums[i].ID, albums[i].Name);
  if (albums.size() > shown) {
    msg += fmt::format("  ... {} more (run 'vux albums list' to see all)\n", albums.size() - shown);
  }
  return Error(msg);
}

}  // namespace vux::upload
