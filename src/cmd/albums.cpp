// The albums group: listing, details, creation, changes, deletion, parallel
// download, indexing for semantic search, sharing by e-mail and the public
// link.
#include <cmath>
#include <cstdio>
#include <iostream>
#include <iterator>
#include <set>

#include <fmt/format.h>

#include "base/files.h"
#include "base/signals.h"
#include "base/text.h"
#include "base/unicode.h"
#include "base/urlesc.h"
#include "cmd/cmd.h"
#include "cmd/library.h"
#include "download/download.h"
#include "output/output.h"

namespace vux::cmd {

namespace {

// Reply of the delete command, built locally from the id given on the command line and not from a
// server reply.
struct albumStatusResult {
  std::string ID;
  std::string Status;
};
VUX_JSON_RECORD(albumStatusResult, json::Field("id", &albumStatusResult::ID),
                json::Field("status", &albumStatusResult::Status));

// Reply of the unshare command. Status is "unshared" for a direct share and "revoked" for a
// pending invitation, so a caller can tell which kind was found.
struct unshareResult {
  std::string AlbumID;
  std::string Email;
  std::string Status;
};
VUX_JSON_RECORD(unshareResult, json::Field("albumId", &unshareResult::AlbumID),
                json::Field("email", &unshareResult::Email), json::Field("status", &unshareResult::Status));

// The comparison is exact, so "Read" is refused. Both --share specs and --shares-file entries go
// through it, which keeps the two ways of input to the same set of values.
bool validAccess(const std::string& a) { return a == "read" || a == "read_and_write"; }

// The id of the first element of list (an array) whose emailKey equals email
// ignoring case and whose id is a text.
std::string findShare(const client::JSONObject& shares, const char* listKey, const char* emailKey,
                      const std::string& email) {
  // A missing list and one that is not an array are treated like an empty list: the result is an
  // empty string, not an error.
  auto it = shares.find(listKey);
  if (it == shares.end() || !it->second.is_array()) return "";
  for (const json::Value& e : it->second) {
    if (!e.is_object()) continue;
    auto em = e.find(emailKey);
    auto id = e.find("id");
    // An entry lacking a text e-mail or a text id is passed over, so a later entry for the same
    // address can still match.
    if (em == e.end() || !em->is_string() || id == e.end() || !id->is_string()) continue;
    if (base::EqualFold(em->get_ref<const std::string&>(), email)) return id->get<std::string>();
  }
  return "";
}

// Gives JSON null when the reply has no token, which publicAlbumURL in turn answers with null.
// Callers need no check of their own.
json::Value tokenOf(const client::JSONObject& reply) {
  auto it = reply.find("publicShareToken");
  return it == reply.end() ? json::Value() : it->second;
}

// Shortens the builders below. Without an args rule the command keeps whatever default
// cli::Command sets.
std::unique_ptr<cli::Command> command(const char* use, const char* shortHelp, cli::ArgsFn args = nullptr) {
  auto c = std::make_unique<cli::Command>(use, shortHelp);
  if (args) c->args = std::move(args);
  return c;
}

std::unique_ptr<cli::Command> newAlbumsListCmd() {
  auto c = command("list", "List albums you own");
  c->longHelp =
      "Lists the albums you own. Albums other people shared with you are listed by 'vux albums list-shared' "
      "(a separate endpoint with its own output shape).";
  c->run = [](cli::Command&, const std::vector<std::string>&) {
    output::Print(resolveClient(true)->ListAlbums(base::RootContext()));
  };
  return c;
}

std::unique_ptr<cli::Command> newAlbumsListSharedCmd() {
  auto c = command("list-shared", "List albums other users have shared with you");
  c->longHelp =
      "Lists the albums other people shared with you, with each share's price, currency, payment status and "
      "access level (\"read\" or \"read_and_write\").\n\n"
      "Slower than 'albums list': the platform reconciles the payment status of each pending share with the "
      "payment provider, so do not poll it in a tight loop.";
  c->run = [](cli::Command&, const std::vector<std::string>&) {
    output::Print(resolveClient(true)->ListSharedAlbums(base::RootContext()));
  };
  return c;
}

std::unique_ptr<cli::Command> newAlbumsGetCmd() {
  auto c = command("get <id>", "Get full details for an album", cli::ExactArgs(1));
  c->run = [](cli::Command&, const std::vector<std::string>& args) {
    output::Print(resolveClient(true)->GetAlbum(base::RootContext(), args[0]));
  };
  return c;
}

std::unique_ptr<cli::Command> newAlbumsCreateCmd() {
  auto c = command("create", "Create a new album");
  // The flag set holds raw pointers into this object and fills them at parsing, after this
  // function has returned. Shared ownership, captured by the run function, keeps the targets alive
  // until then.
  auto in = std::make_shared<client::CreateAlbumInput>();
  c->Flags().StringVar(&in->Name, "name", "", "", "Album name (required)");
  c->Flags().StringVar(&in->Description, "description", "", "", "Album description");
  c->Flags().StringVar(&in->Location, "location", "", "", "Album location");
  c->MarkFlagRequired("name");
  c->run = [in](cli::Command&, const std::vector<std::string>&) {
    output::Print(resolveClient(true)->CreateAlbum(base::RootContext(), *in));
  };
  return c;
}

// Sends just the fields whose flags were typed, so the others are not mistaken for a request to
// clear them.
std::unique_ptr<cli::Command> newAlbumsUpdateCmd() {
  auto c = command("update <id>", "Update album metadata", cli::ExactArgs(1));
  auto v = std::make_shared<client::CreateAlbumInput>();
  c->Flags().StringVar(&v->Name, "name", "", "", "New album name");
  c->Flags().StringVar(&v->Description, "description", "", "", "New description");
  c->Flags().StringVar(&v->Location, "location", "", "", "New location");
  c->run = [v](cli::Command& cmd, const std::vector<std::string>& args) {
    client::UpdateAlbumInput in;
    // Tests whether the flag was given, not whether it is empty: --name "" sets an empty name,
    // while leaving the flag out keeps the field unset.
    if (cmd.Changed("name")) in.Name = v->Name;
    if (cmd.Changed("description")) in.Description = v->Description;
    if (cmd.Changed("location")) in.Location = v->Location;
    output::Print(resolveClient(true)->UpdateAlbum(base::RootContext(), args[0], in));
  };
  return c;
}

// With --force-delete the album's media is deleted first, item by item, and then the album itself.
std::unique_ptr<cli::Command> newAlbumsDeleteCmd() {
  auto c = command("delete <id>", "Delete an album (requires admin scope)", cli::ExactArgs(1));
  auto yes = std::make_shared<bool>(false);
  auto force = std::make_shared<bool>(false);
  c->Flags().BoolVar(yes.get(), "yes", "", false, "Skip confirmation prompt");
  c->Flags()
      .BoolVar(force.get(), "force-delete", "", false,
               "Force delete all media in the album before deleting the album itself")
      .hidden = true;
  c->run = [yes, force](cli::Command&, const std::vector<std::string>& args) {
    // Asked before a client is resolved, so declining makes no request. The answer covers the
    // forced media deletion too, which asks nothing further.
    if (!confirm(*yes, "Delete album " + args[0] + "?")) return;
    auto cl = resolveClient(true);
    Context ctx = base::RootContext();
    // Has to come before DeleteAlbum. If it throws, the album itself is left in place, though
    // items deleted up to then are gone.
    if (*force) forceDeleteAlbumMedia(ctx, *cl, args[0]);
    cl->DeleteAlbum(ctx, args[0]);
    output::Print(albumStatusResult{args[0], "deleted"});
  };
  return c;
}

// Lists the whole album first, then downloads the items with the given number in parallel.
// Standard output receives a list of results for an empty album and for an interrupted run as
// well.
std::unique_ptr<cli::Command> newAlbumsDownloadCmd() {
  auto c = command("download <albumId>", "Download every media item in an album to a local directory",
                   cli::ExactArgs(1));
  struct flags {
    std::string output, type;
    int64_t concurrency = 4;
  };
  auto fl = std::make_shared<flags>();
  c->Flags().StringVar(&fl->output, "output", "", "", "Output directory (created if missing) — required");
  c->Flags().StringVar(&fl->type, "type", "", "", "Filter by media type: \"image\", \"video\", \"audio\" (default: all)");
  c->Flags().IntVar(&fl->concurrency, "concurrency", "", 4, "Parallel downloads");
  c->MarkFlagRequired("output");
  c->run = [fl](cli::Command&, const std::vector<std::string>& args) {
    const std::string& albumID = args[0];
    // Catches a flag that is given but empty, as in --output "".
    if (fl->output.empty()) throw Error("--output is required");
    try {
      base::MkdirAll(fl->output, 0755);
    } catch (...) {
      throw Wrap(std::current_exception(), "create output dir");
    }
    // The accepted values are exact lowercase words; an empty value means no filter and is passed
    // on as such to the listing.
    if (!fl->type.empty() && fl->type != "image" && fl->type != "video" && fl->type != "audio") {
      throw Error("--type must be \"image\", \"video\", \"audio\", or empty");
    }
    auto cl = resolveClient(true);
    Context ctx = base::RootContext();
    // Fetches the full listing up front, so the number of items is known before the first download
    // starts.
    client::MediaList media = cl->ListAlbumMediaAll(ctx, albumID, fl->type);
    if (media.empty()) {
      output::Progressf("album {} has no media{}", albumID, fl->type.empty() ? "" : " of type " + fl->type);
      // An empty list is still printed, so a program reading the output gets an array in this case
      // too.
      output::Print(std::vector<download::Result>{});
      return;
    }
    std::vector<download::Item> items;
    items.reserve(media.size());
    // The id and the file name are all the downloader receives; the rest of the listing is dropped
    // here.
    for (const auto& m : media) items.push_back({m.ID, m.FileName});
    output::Progressf("downloading {} item(s) from album {} to {}", items.size(), albumID, fl->output);
    std::vector<download::Result> results = download::Run(ctx, *cl, fl->output, items, fl->concurrency);
    // A cancelled context does not necessarily show as an exception from Run, so it is checked
    // before anything is reported as finished.
    if (ctx.Done()) {
      // Stopped by a signal: what completed is printed, the stop is the
      // command's outcome and nothing says the download completed.
      output::Print(results);
      throw Wrap(ctx.Err(), "download interrupted");
    }
    output::Notify("vux — download complete", fmt::format("{} item(s) → {}", results.size(), fl->output));
    output::Print(results);
  };
  return c;
}

std::unique_ptr<cli::Command> newAlbumsGenerateSummaryCmd() {
  auto c = command("generate-summary <albumId>",
                   "Index every item in this album for semantic search (Gemini Batch API)", cli::ExactArgs(1));
  c->longHelp =
      "Submits the album for semantic-search indexing. Images are embedded from their thumbnail and any "
      "description through Gemini's batch interface, at half the standard rate; video and audio without a "
      "description are summarised by the platform's video-description service and embedded when that summary "
      "arrives.\n\n"
      "Idempotent: items already indexed with the same description are skipped. The work completes "
      "asynchronously (minutes to hours); the reply names the submitted batch jobs and the number of summaries "
      "triggered.";
  c->run = [](cli::Command&, const std::vector<std::string>& args) {
    // The album id is the single field set, so the request covers the album as a whole and names
    // no individual items.
    client::BatchDescribeMediaInput in;
    in.AlbumID = args[0];
    output::Print(resolveClient(true)->BatchDescribeMedia(base::RootContext(), in));
  };
  return c;
}

// Takes the recipients either from --share specs or from a JSON file, turns both into the same
// target type, and sends them in a single call.
std::unique_ptr<cli::Command> newAlbumsShareCmd() {
  auto c = command("share <id>", "Share an album with one or more people (free or paid)", cli::ExactArgs(1));
  c->longHelp =
      "Adds direct e-mail shares, free and paid mixed; only the album's owner can share. At most 20 recipients a "
      "call (a platform limit).\n\n"
      "People who already have an account get a direct share; other addresses get a pending invitation valid "
      "for 7 days. Both are notified by e-mail.";
  struct flags {
    std::vector<std::string> shares;
    std::string sharesFile, currency = "USD";
  };
  auto fl = std::make_shared<flags>();
  c->Flags().StringSliceVar(&fl->shares, "share", "", {},
                            "Share spec 'email[:price[:access]]'. Repeatable or comma-separated.");
  c->Flags().StringVar(&fl->sharesFile, "shares-file", "", "",
                       "Path to JSON array of share objects (or '-' for stdin)");
  c->Flags().StringVar(&fl->currency, "currency", "", "USD", "Currency for --share specs that include a price");
  c->run = [fl](cli::Command&, const std::vector<std::string>& args) {
    // Exactly one source must be used: this line refuses none, the next one refuses both, so the
    // branch below can choose by looking at the file name alone.
    if (fl->shares.empty() && fl->sharesFile.empty()) throw Error("pass at least one --share or --shares-file");
    if (!fl->shares.empty() && !fl->sharesFile.empty()) throw Error("--share and --shares-file are mutually exclusive");
    client::ShareAlbumInput in;
    if (!fl->sharesFile.empty()) {
      in.Shares = loadSharesFile(fl->sharesFile);
    } else {
      // The specs are parsed before the request is made, so one bad spec stops the command with
      // nobody shared. The currency is the same for all of them and has effect just where a price
      // is set.
      for (const auto& spec : fl->shares) in.Shares.push_back(parseShareSpec(spec, fl->currency));
    }
    output::Print(resolveClient(true)->ShareAlbum(base::RootContext(), args[0], in));
  };
  return c;
}

std::unique_ptr<cli::Command> newAlbumsSharesCmd() {
  auto c = command("shares <id>", "View all shares for an album (direct + pending + public link)", cli::ExactArgs(1));
  c->run = [](cli::Command&, const std::vector<std::string>& args) {
    auto cl = resolveClient(true);
    client::JSONObject reply = cl->ListAlbumShares(base::RootContext(), args[0]);
    // Added to the server's reply on the client side; it is null when the reply has no usable
    // token.
    reply["publicUrl"] = publicAlbumURL(cl->BaseURL, args[0], tokenOf(reply));
    output::Print(reply);
  };
  return c;
}

// The platform removes shares by id, so the address is first looked up in the album's share list.
// A direct share is tried before a pending invitation, and a single run revokes at most one.
std::unique_ptr<cli::Command> newAlbumsUnshareCmd() {
  auto c = command("unshare <id>", "Revoke a direct or pending share on an album", cli::ExactArgs(1));
  c->longHelp =
      "Revokes the share of the --user address on the album given by id: a direct share, or else a pending "
      "invitation. The platform refuses (400) to unshare a user who has contributed media to the album.";
  auto user = std::make_shared<std::string>();
  auto yes = std::make_shared<bool>(false);
  c->Flags().StringVar(user.get(), "user", "", "", "Email of the recipient to revoke");
  c->Flags().BoolVar(yes.get(), "yes", "", false, "Skip confirmation prompt");
  c->run = [user, yes](cli::Command&, const std::vector<std::string>& args) {
    const std::string& albumID = args[0];
    if (user->empty()) throw Error("--user <email> is required");
    auto cl = resolveClient(true);
    Context ctx = base::RootContext();
    client::JSONObject shares;
    try {
      shares = cl->ListAlbumShares(ctx, albumID);
    } catch (...) {
      throw Wrap(std::current_exception(), "failed to list shares");
    }
    // At most one of the two ids is non-empty, so the order of the two branches below does not
    // change the outcome.
    auto [direct, pending] = findShareByEmail(shares, *user);
    if (!direct.empty()) {
      // Declining ends the command normally and prints no result.
      if (!confirm(*yes, "Revoke direct share for " + *user + " on album " + albumID + "?")) return;
      cl->UnshareAlbum(ctx, albumID, direct);
      output::Print(unshareResult{albumID, *user, "unshared"});
      return;
    }
    if (!pending.empty()) {
      if (!confirm(*yes, "Revoke pending share for " + *user + " on album " + albumID + "?")) return;
      // A pending invitation is addressed by its own id alone, whereas the direct share above
      // needs the album id as well.
      cl->DeletePendingShare(ctx, pending);
      output::Print(unshareResult{albumID, *user, "revoked"});
      return;
    }
    // Reached when neither list has the address, so a mistyped e-mail is an error and not a silent
    // success.
    throw Errorf("no share found for email {}", base::Quote(*user));
  };
  return c;
}

// One builder serves both directions: the flag picks the wording, and the run function captures it
// as the value to send.
std::unique_ptr<cli::Command> newPublicLinkSwitchCmd(bool enable) {
  auto c = enable ? command("enable <id>", "Generate (or fetch existing) public share link for an album",
                            cli::ExactArgs(1))
                  : command("disable <id>", "Disable the public share link for an album", cli::ExactArgs(1));
  if (enable) {
    c->longHelp =
        "Returns publicUrl, the link to post (the same one the web share dialog copies), and publicShareToken, "
        "the token inside it. Viewers without an account sign up before the album opens. The platform refuses "
        "when the album has paid direct shares.";
  }
  c->run = [enable](cli::Command&, const std::vector<std::string>& args) {
    auto cl = resolveClient(true);
    client::ShareAlbumInput in;
    // No recipients are set in this request; it carries just the switch for the public link.
    in.EnablePublicSharing = enable;
    client::JSONObject reply = cl->ShareAlbum(base::RootContext(), args[0], in);
    // The link is derived from the token in the reply, so a reply without one, as may follow
    // disabling, gives null here.
    reply["publicUrl"] = publicAlbumURL(cl->BaseURL, args[0], tokenOf(reply));
    output::Print(reply);
  };
  return c;
}

std::unique_ptr<cli::Command> newPublicLinkGetCmd() {
  auto c = command("get <id>", "Show the current public share link for an album (null if disabled)",
                   cli::ExactArgs(1));
  c->run = [](cli::Command&, const std::vector<std::string>& args) {
    auto cl = resolveClient(true);
    client::JSONObject shares = cl->ListAlbumShares(base::RootContext(), args[0]);
    json::Value token = tokenOf(shares);
    // A fresh object rather than the full share list, with all three keys set, so a disabled link
    // shows as explicit nulls instead of missing keys.
    client::JSONObject out;
    out["albumId"] = args[0];
    out["publicShareToken"] = token;
    out["publicUrl"] = publicAlbumURL(cl->BaseURL, args[0], token);
    output::Print(out);
  };
  return c;
}

std::unique_ptr<cli::Command> newAlbumsPublicLinkCmd() {
  auto c = command("public-link", "Manage the public share link for an album");
  c->AddCommand(newPublicLinkSwitchCmd(true));
  c->AddCommand(newPublicLinkSwitchCmd(false));
  c->AddCommand(newPublicLinkGetCmd());
  return c;
}

}  // namespace

// Splits a spec of the form email[:price[:access]]. For example "<email>:4.5:read_and_write" gives
// a price of 4.5 in the given currency with write access, and a bare e-mail gives a free share
// with read access.
client::AlbumShareTarget parseShareSpec(const std::string& spec, const std::string& currency) {
  std::vector<std::string> parts;
  size_t start = 0;
  // Splits at no more than two colons; the rest, further colons included, becomes the last part. A
  // fourth field such as "read:x" therefore fails the access check instead of being dropped.
  while (parts.size() < 2) {
    size_t colon = spec.find(':', start);
    if (colon == std::string::npos) break;
    parts.push_back(spec.substr(start, colon - start));
    start = colon + 1;
  }
  // Runs even when no colon was found, so parts has at least one element and parts[0] below
  // exists.
  parts.push_back(spec.substr(start));

  client::AlbumShareTarget t;
  t.Email = std::string(base::TrimSpace(parts[0]));
  if (t.Email.empty() || t.Email.find('@') == std::string::npos) {
    throw Errorf("invalid --share spec {}: email is required and must contain '@'", base::Quote(spec));
  }
  if (parts.size() >= 2) {
    std::string price(base::TrimSpace(parts[1]));
    // An empty price is allowed, which lets "<email>::read_and_write" set the access of a free
    // share.
    if (!price.empty()) {
      double v = 0;
      try {
        v = base::ParseFloat(price);
      } catch (const std::exception&) {
        // Turns unreadable text into NaN, so that one check below reports it together with
        // infinite values.
        v = std::nan("");
      }
      // Inf and NaN parse as numbers but no price can be either.
      if (!std::isfinite(v)) {
        throw Errorf("invalid --share spec {}: price {} is not a number", base::Quote(spec), base::Quote(price));
      }
      // Price and currency are set together or not at all: "0" leaves both unset, the same as
      // giving no price.
      if (v > 0) {
        t.Price = v;
        t.Currency = currency;
      }
    }
  }
  // The default, kept when the access part is missing or blank.
  t.AccessControl = "read";
  if (parts.size() >= 3) {
    std::string access(base::TrimSpace(parts[2]));
    if (!access.empty()) {
      if (!validAccess(access)) {
        throw Errorf("invalid --share spec {}: access_control must be 'read' or 'read_and_write'", base::Quote(spec));
      }
      t.AccessControl = access;
    }
  }
  return t;
}

// Reads the share targets from a file or standard input and checks them. The checks cover the
// whole list before it is returned, so one bad entry stops the command before any request.
std::vector<client::AlbumShareTarget> loadSharesFile(const std::string& path) {
  std::string data;
  if (path == "-") {
    // Reads until end of input, so a terminal user has to close the stream before the command goes
    // on.
    data.assign(std::istreambuf_iterator<char>(std::cin), std::istreambuf_iterator<char>());
  } else {
    try {
      data = base::ReadFile(path);
    } catch (...) {
      throw Wrap(std::current_exception(), "open --shares-file");
    }
  }
  std::vector<client::AlbumShareTarget> entries;
  try {
    size_t used = 0;
    json::Value v = json::ParsePrefix(data, &used);
    // Conversion sits in the same try block as parsing: invalid JSON and JSON of the wrong shape
    // are both reported as a parse failure.
    json::FromValue(v, entries);
  } catch (...) {
    throw Wrap(std::current_exception(), "parse --shares-file");
  }
  for (size_t i = 0; i < entries.size(); i++) {
    const auto& e = entries[i];
    if (base::TrimSpace(e.Email).empty() || e.Email.find('@') == std::string::npos) {
      // The number counts from 0, so "entry 0" is the first object in the array.
      throw Errorf("--shares-file entry {}: email is required and must contain '@'", i);
    }
    // An empty access value passes and stays empty, whereas parseShareSpec fills in "read".
    if (!e.AccessControl.empty() && !validAccess(e.AccessControl)) {
      throw Errorf("--shares-file entry {}: access_control must be 'read' or 'read_and_write'", i);
    }
  }
  return entries;
}

// Returns the ids as a pair of direct and pending. The pending list is searched when no direct
// share matches, and a pair of empty strings means the address is in neither.
std::pair<std::string, std::string> findShareByEmail(const client::JSONObject& shares, const std::string& email) {
  std::string direct = findShare(shares, "directShares", "email", email);
  if (!direct.empty()) return {direct, ""};
  // Pending entries keep the address under a different key than direct ones.
  return {"", findShare(shares, "pendingShares", "target_email", email)};
}

// Builds the public link, or gives JSON null when the token is not a text or is empty. With album
// "7" and token "t1" the result is the base URL followed by "/album/7?shareToken=t1".
json::Value publicAlbumURL(const std::string& baseURL, const std::string& albumID, const json::Value& token) {
  if (!token.is_string() || token.get_ref<const std::string&>().empty()) return json::Value();
  std::string root = baseURL;
  // Drops one trailing slash, since the path added below begins with its own.
  if (!root.empty() && root.back() == '/') root.pop_back();
  // The id is escaped as a path segment and the token as a query value, because the two places
  // reserve different characters.
  return root + "/album/" + base::url::PathEscape(albumID) + "?shareToken=" +
         base::url::QueryEscape(token.get<std::string>());
}

// Deletes page by page, asking for the listing afresh after each round instead of following a
// cursor, since deletions shift what a page holds. If 5 items come 2 to a page, the rounds delete
// 2, 2 and 1, and a fourth, empty listing ends the loop.
void forceDeleteAlbumMedia(const Context& ctx, client::Client& c, const std::string& albumID) {
  // Remembers ids across rounds, so an item that the listing still shows after its deletion is not
  // deleted twice.
  std::set<std::string> deleted;
  for (;;) {
    client::ListMediaInput in;
    in.AlbumID = albumID;
    client::MediaList page;
    try {
      page = c.ListMedia(ctx, in);
    } catch (...) {
      throw Wrap(std::current_exception(), "failed to list media for force delete");
    }
    // The normal way out: nothing is left to delete.
    if (page.empty()) return;
    bool anyID = false;
    bool anyNew = false;
    for (const auto& m : page) {
      // An item without an id cannot be deleted, so it counts neither as progress nor as a reason
      // to go on.
      if (m.ID.empty()) continue;
      anyID = true;
      if (deleted.count(m.ID) != 0) continue;
      anyNew = true;
      try {
        c.DeleteMedia(ctx, m.ID);
      } catch (...) {
        throw Wrapf(std::current_exception(), "failed to delete media {}", m.ID);
      }
      // Recorded after the call has returned, so the set holds just the ids whose deletion did not
      // throw.
      deleted.insert(m.ID);
    }
    // A page with no ids at all offers nothing to act on; asking again could repeat forever, so
    // the function returns without an error.
    if (!anyID) return;
    // A listing that keeps returning deleted items would never end.
    if (!anyNew) {
      throw Errorf("failed to list media for force delete: the album still lists {} media item(s) already deleted",
                   page.size());
    }
  }
}

// Attaches the subcommands to a group command created by the caller. The public-link entry is
// itself a group, with enable, disable and get below it.
void addAlbumsCommands(cli::Command& albums) {
  albums.AddCommand(newAlbumsListCmd());
  albums.AddCommand(newAlbumsListSharedCmd());
  albums.AddCommand(newAlbumsGetCmd());
  albums.AddCommand(newAlbumsCreateCmd());
  albums.AddCommand(newAlbumsUpdateCmd());
  albums.AddCommand(newAlbumsDeleteCmd());
  albums.AddCommand(newAlbumsDownloadCmd());
  albums.AddCommand(newAlbumsGenerateSummaryCmd());
  albums.AddCommand(newAlbumsShareCmd());
  albums.AddCommand(newAlbumsSharesCmd());
  albums.AddCommand(newAlbumsUnshareCmd());
  albums.AddCommand(newAlbumsPublicLinkCmd());
}

}  // namespace vux::cmd
