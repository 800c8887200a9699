// The library commands on the platform: media list, download, update,
// delete, summaries and semantic search; the albums group with sharing and
// public links; the Instagram group.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/json.h"
#include "cli/cli.h"
#include "client/client.h"

namespace vux::cmd {

// ---- media (media_library.cpp)
std::unique_ptr<cli::Command> newMediaListCmd();
std::unique_ptr<cli::Command> newMediaDownloadCmd();
std::unique_ptr<cli::Command> newMediaUpdateCmd();
std::unique_ptr<cli::Command> newMediaDeleteCmd();
std::unique_ptr<cli::Command> newMediaGenerateSummaryCmd();
std::unique_ptr<cli::Command> newMediaSemanticSearchCmd();

// ---- albums (albums.cpp)
void addAlbumsCommands(cli::Command& albums);

// One recipient of a --share spec "email[:price[:access]]"; a price above 0
// makes a paid share in currency. A price that is not a finite number is
// refused.
client::AlbumShareTarget parseShareSpec(const std::string& spec, const std::string& currency);
// The recipients of a --shares-file (a JSON array; "-" reads standard input).
std::vector<client::AlbumShareTarget> loadSharesFile(const std::string& path);
// The direct share id and the pending share id of an address (at most one
// non-empty); addresses compare ignoring case.
std::pair<std::string, std::string> findShareByEmail(const client::JSONObject& shares, const std::string& email);
// <base>/album/<id>?shareToken=<token>, or null unless the token is a
// non-empty text.
json::Value publicAlbumURL(const std::string& baseURL, const std::string& albumID, const json::Value& token);
// Deletes every item of an album page by page. Stops with an error when a
// page lists only items this run has deleted already.
void forceDeleteAlbumMedia(const Context& ctx, client::Client& c, const std::string& albumID);

// ---- instagram (instagram.cpp)
void addInstagramCommands(cli::Command& instagram);

// The reply text of --text or --text-file, checked: valid UTF-8, not blank,
// at most 1000 code points.
std::string instagramReplyText(const std::string& text, const std::string& textFile);

}  // namespace vux::cmd
