// Album references: an album given by id, as "all", or by its name.
#include <re2/re2.h>

#include "base/signals.h"
#include "base/text.h"
#include "base/unicode.h"
#include "client/client.h"

namespace vux::client {

namespace {

// Album ids, compiled on first use.
const RE2& uuidPattern() {
  static const RE2 re("(?i)^[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}$");
  return re;
}

}  // namespace

std::string resolveAlbumID(Client& c, const std::string& value) {
  std::string v(base::TrimSpace(value));
  if (v.empty()) return "";
  if (base::EqualFold(v, "all")) return "all";
  if (RE2::FullMatch(v, uuidPattern())) return v;
  Albums albums;
  try {
    albums = c.ListAlbums(base::RootContext());
  } catch (...) {
    throw Wrapf(std::current_exception(), "list albums to resolve --album={}", base::Quote(v));
  }
  for (const Album& a : albums) {
    if (base::EqualFold(base::TrimSpace(a.Name), v)) return a.ID;
  }
  throw Errorf(
      "no album named {} (case-insensitive). Run 'vux albums list' to see your albums, or pass --new-album {} to "
      "create one on upload",
      base::Quote(v), base::Quote(v));
}

}  // namespace vux::client
