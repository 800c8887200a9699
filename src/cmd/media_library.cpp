// media list, download, update, delete, generate-summary, semantic-search:
// single items of the user's library on the platform.
#include "base/files.h"
#include "base/signals.h"
#include "base/unicode.h"
#include "cmd/cmd.h"
#include "cmd/library.h"
#include "download/download.h"
#include "output/output.h"

namespace vux::cmd {

namespace {

// Builds the media subcommands, one factory function per command: each registers its flags, then
// stores a run function that the command line calls after parsing. Parsed values live in a block
// held by a shared_ptr, which the run function captures, because the factory has returned by the
// time the flags are filled in. A run checks its flags first where it has any checks, then gets a
// client from resolveClient, makes one platform call and prints the reply. Download is the
// exception: it can stream raw bytes to standard output, and then prints no record.
struct mediaDownloadResult {
  std::string ContentType;
  std::string ID;
  std::string Path;
};
// The key strings here, not the member names, are what appears in the printed JSON, so a member
// can be renamed freely while a changed key alters the output that callers of the command read.
VUX_JSON_RECORD(mediaDownloadResult, json::Field("contentType", &mediaDownloadResult::ContentType),
                json::Field("id", &mediaDownloadResult::ID), json::Field("path", &mediaDownloadResult::Path));

// Printed by the delete command after DeleteMedia has returned, so Status only ever holds
// "deleted"; a call that throws prints no such record.
struct mediaDeleteResult {
  std::string ID;
  std::string Status;
};
VUX_JSON_RECORD(mediaDeleteResult, json::Field("id", &mediaDeleteResult::ID),
                json::Field("status", &mediaDeleteResult::Status));

}  // namespace

std::unique_ptr<cli::Command> newMediaListCmd() {
  auto c = std::make_unique<cli::Command>("list", "List media (filter by album, type, upload date, or search query)");
  // The flag set is given raw pointers into this object, so it has to outlive the factory. The
  // copy of the shared_ptr captured by run keeps it alive as long as the command.
  auto in = std::make_shared<client::ListMediaInput>();
  auto& f = c->Flags();
  f.StringVar(&in->AlbumID, "album", "", "", "Filter by album ID");
  f.StringVar(&in->Type, "type", "", "", "Filter by media type (image|video)");
  f.StringVar(&in->Search, "search", "", "", "Search query (filename, AI description)");
  f.StringVar(&in->AddedAfter, "added-after", "", "", "Only items uploaded on/after this ISO 8601 date (e.g. 2026-08-01)");
  f.StringVar(&in->AddedBefore, "added-before", "", "", "Only items uploaded on/before this ISO 8601 date");
  // The value goes to the platform call as given, without a range check here; 0 stands for a limit
  // the user did not choose.
  f.IntVar(&in->Limit, "limit", "", 0, "Max results per call (server caps at 100; default 20)");
  f.IntVar(&in->Offset, "offset", "", 0, "Result offset, for paging past the limit");
  c->run = [in](cli::Command&, const std::vector<std::string>&) {
    auto cl = resolveClient(true);
    output::Print(cl->ListMedia(base::RootContext(), *in));
  };
  return c;
}

std::unique_ptr<cli::Command> newMediaDownloadCmd() {
  auto c = std::make_unique<cli::Command>("download <mediaId>", "Download a media file");
  c->args = cli::ExactArgs(1);
  auto out = std::make_shared<std::string>();
  c->Flags().StringVar(out.get(), "output", "", "", "Output file path (default: stdout)");
  c->run = [out](cli::Command&, const std::vector<std::string>& args) {
    auto cl = resolveClient(true);
    const std::string& id = args[0];
    Context ctx = base::RootContext();
    // Only the bare form is refused: an explicit "--output -" makes out non-empty and passes, as
    // does standard output sent to a file or pipe. No return follows the Errorf call, so the code
    // relies on it not coming back; otherwise the bytes would be written just below.
    if (out->empty() && output::StdoutIsTerminal()) {
      // The bytes are the platform's: on a terminal they would be read as
      // control sequences (a clipboard write, a retitled window).
      output::Errorf(1, "error", "pass --output FILE to save it, or --output - to write it to the terminal anyway",
                     "refusing to write media {} to a terminal", base::Quote(id));
    }
    // Streams the media chunk by chunk instead of holding it in memory. The early return matters:
    // a JSON record printed after the bytes would end up inside the user's piped file.
    if (out->empty() || *out == "-") {
      cl->DownloadMedia(ctx, id, [](std::string_view chunk) { output::WriteBytes(chunk); });
      return;
    }
    // Written beside the name and renamed when complete: a failed transfer
    // leaves no partial file, and a file already at the name stays intact.
    std::string contentType = download::DownloadFile(ctx, *cl, id, *out);
    // Reached only when the media went to a named file, so standard output is free for the record.
    // The content type comes from the transfer, the other two fields from the command line.
    output::Print(mediaDownloadResult{contentType, id, *out});
  };
  return c;
}

std::unique_ptr<cli::Command> newMediaUpdateCmd() {
  auto c = std::make_unique<cli::Command>("update <mediaId>",
                                          "Update a media item's name, description, tags, or capture date");
  c->longHelp =
      "Changes only the fields you pass; everything else stays as it is.\n\n"
      "To blank a field use its --clear-* switch (--clear-description, --clear-tags, --clear-date-taken); an "
      "empty value such as --description \"\" is refused. A media item must keep a name.\n\n"
      "A new description re-indexes the item for semantic search in the background: the reply then says "
      "\"reembedding\": true.";
  c->args = cli::ExactArgs(1);
  // Each text field except the name has a matching clear switch. Whether a text flag was given is
  // not stored here but asked of cmd.Changed, since an empty string alone cannot tell "not passed"
  // from "passed empty".
  struct flags {
    std::string name, description, tags, dateTaken;
    bool clearDescription = false, clearTags = false, clearDateTaken = false;
  };
  auto fl = std::make_shared<flags>();
  auto& f = c->Flags();
  f.StringVar(&fl->name, "name", "", "", "New display filename");
  f.StringVar(&fl->description, "description", "", "", "New searchable description (re-indexes for semantic search)");
  f.StringVar(&fl->tags, "tags", "", "", "Comma-separated tags, e.g. \"Instagram, Vertical\"");
  f.StringVar(&fl->dateTaken, "date-taken", "", "", "Capture timestamp (ISO-8601)");
  f.BoolVar(&fl->clearDescription, "clear-description", "", false, "Remove the description");
  f.BoolVar(&fl->clearTags, "clear-tags", "", false, "Remove all tags");
  f.BoolVar(&fl->clearDateTaken, "clear-date-taken", "", false, "Remove the capture date");
  c->run = [fl](cli::Command& cmd, const std::vector<std::string>& args) {
    // Ends the command with a message and a hint. The checks below have no return after calling
    // it, so they depend on output::Fail not coming back.
    auto refuse = [](const std::string& msg, const std::string& hint) { output::Fail(3, msg, "flags", hint); };
    struct pair {
      const char* flag;
      const char* clear;
      bool cleared;
    };
    const pair pairs[] = {{"description", "clear-description", fl->clearDescription},
                          {"tags", "clear-tags", fl->clearTags},
                          {"date-taken", "clear-date-taken", fl->clearDateTaken}};
    // Runs before the check for empty values, so --tags "" together with --clear-tags is reported
    // as a conflict. Once this loop has passed, pick never sees a field both given and cleared. A
    // clear switch set to false does not conflict.
    for (const auto& p : pairs) {
      if (cmd.Changed(p.flag) && p.cleared) {
        refuse(std::string("--") + p.flag + " and --" + p.clear + " are mutually exclusive", "");
      }
    }
    const std::pair<const char*, const std::string*> values[] = {
        {"name", &fl->name}, {"description", &fl->description}, {"tags", &fl->tags}, {"date-taken", &fl->dateTaken}};
    // Whitespace counts as empty: --description "  " is refused and the hint names
    // --clear-description. The hint is built from the flag name, so each clear switch must be
    // spelled "clear-" plus its flag. The name has no such switch and gets its own hint.
    for (const auto& [flag, value] : values) {
      if (cmd.Changed(flag) && base::TrimSpace(*value).empty()) {
        std::string name = flag;
        refuse("--" + name + " cannot be empty",
               name == "name" ? "a media item must have a name" : "pass --clear-" + name + " to remove it");
      }
    }
    client::UpdateMediaInput in;
    // Maps a field to three states: the given text, an empty string that asks for removal, or
    // nullopt for "leave as it is". For example --clear-tags yields "", while omitting both tag
    // flags yields nullopt. The text is passed on untrimmed.
    auto pick = [&](const char* flag, const std::string& value, bool cleared) -> std::optional<std::string> {
      if (cmd.Changed(flag)) return value;
      if (cleared) return std::string();
      return std::nullopt;
    };
    if (cmd.Changed("name")) in.FileName = fl->name;
    in.AIDescription = pick("description", fl->description, fl->clearDescription);
    in.CategoryTags = pick("tags", fl->tags, fl->clearTags);
    in.DateTaken = pick("date-taken", fl->dateTaken, fl->clearDateTaken);
    // Tests whether the optionals are set, not whether their text is empty, so a lone --clear-tags
    // still counts as a change. A run with no field set stops here, before a client is resolved.
    if (!in.FileName && !in.AIDescription && !in.CategoryTags && !in.DateTaken) {
      refuse("nothing to update", "pass at least one of --name, --description, --tags, --date-taken (or a --clear-* flag)");
    }
    auto cl = resolveClient(true);
    output::Print(cl->UpdateMedia(base::RootContext(), args[0], in));
  };
  return c;
}

std::unique_ptr<cli::Command> newMediaDeleteCmd() {
  auto c = std::make_unique<cli::Command>("delete <mediaId>", "Delete a media item (requires admin scope)");
  c->args = cli::ExactArgs(1);
  auto yes = std::make_shared<bool>(false);
  c->Flags().BoolVar(yes.get(), "yes", "", false, "Skip confirmation prompt");
  c->run = [yes](cli::Command&, const std::vector<std::string>& args) {
    // Asked before the client is resolved, so declining makes no platform call. It ends the
    // command normally and prints no record.
    if (!confirm(*yes, "Delete media " + args[0] + "?")) return;
    auto cl = resolveClient(true);
    cl->DeleteMedia(base::RootContext(), args[0]);
    output::Print(mediaDeleteResult{args[0], "deleted"});
  };
  return c;
}

std::unique_ptr<cli::Command> newMediaGenerateSummaryCmd() {
  auto c = std::make_unique<cli::Command>(
      "generate-summary <mediaId>",
      "Generate an AI description/summary for one media item (sync for images, async for video/audio)");
  c->longHelp =
      "Images are described at once: the reply carries the new description, and the item's semantic-search "
      "embedding is refreshed.\n\n"
      "Video and audio are described later by the platform's video-description service: the command returns the "
      "platform's accepted reply, and the description shows up in later listings.\n\n"
      "--force overwrites an existing image description; for video and audio it has no further effect (the reply "
      "then says \"force_ignored\": true).\n\n"
      "The account needs a Gemini API key configured (in the web settings, or with 'vux keys set gemini <key>').";
  c->args = cli::ExactArgs(1);
  auto force = std::make_shared<bool>(false);
  c->Flags().BoolVar(force.get(), "force", "", false,
                     "Regenerate even if ai_description is already set (images only; ignored for video/audio)");
  c->run = [force](cli::Command&, const std::vector<std::string>& args) {
    auto cl = resolveClient(true);
    // The choice between an immediate and a later description is not made here: the same call
    // serves images, video and audio, and its reply is printed as it comes.
    output::Print(cl->GenerateMediaSummary(base::RootContext(), args[0], *force));
  };
  return c;
}

std::unique_ptr<cli::Command> newMediaSemanticSearchCmd() {
  auto c = std::make_unique<cli::Command>("semantic-search <query>",
                                          "Vector-search the library by meaning (vs. lexical `media list --search`)");
  c->longHelp =
      "The platform embeds the query with Gemini and ranks your described items by cosine similarity. Any token "
      "may use it.\n\n"
      "`media list --search` is the lexical alternative (file names, captions, EXIF text).\n\n"
      "Items without a description are not found until they are described (`media generate-summary`, "
      "`albums generate-summary`).";
  c->args = cli::ExactArgs(1);
  auto in = std::make_shared<client::SearchMediaInput>();
  c->Flags().StringVar(&in->AlbumID, "album", "", "", "Restrict the search to one album");
  c->Flags().IntVar(&in->Limit, "limit", "", 10, "Max matches to return (1-50)");
  c->run = [in](cli::Command&, const std::vector<std::string>& args) {
    auto cl = resolveClient(true);
    // Works on a copy, so the object the flags are bound to keeps only flag values and the query
    // from the positional argument stays local to this run.
    client::SearchMediaInput q = *in;
    q.Query = args[0];
    output::Print(cl->SearchMedia(base::RootContext(), q));
  };
  return c;
}

}  // namespace vux::cmd
