// The instagram group: the connected professional account's conversations
// read and answered through the platform. Sends are guarded (preview unless
// --send, a stable request id for a send), and attachments are verified
// before they take their local name.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <optional>

#include <fmt/format.h>
#include <re2/re2.h>

#include "base/filepath.h"
#include "base/files.h"
#include "base/signals.h"
#include "base/text.h"
#include "base/unicode.h"
#include "cmd/cmd.h"
#include "cmd/library.h"
#include "output/output.h"

namespace vux::cmd {

namespace {

namespace fp = base::filepath;

// Builds the subcommands that read and answer Instagram conversations and attaches them to their
// group. A run function checks its flags first, then gets a client from resolveClient, makes one
// client call and prints the result, so bad input fails before a client is resolved. Flag values
// live in shared pointers: the flag set holds a raw pointer to the storage, and the copy captured
// by the run function keeps it alive after the builder returns. Failures leave a run function as
// exceptions.
constexpr size_t kMaxDraftInput = 120000;
// Counted in code points rather than bytes. The error text in instagramReplyText spells the number
// out, so the two must change together.
constexpr size_t kMaxReplyRunes = 1000;
// The draft command's error text repeats this number too.
constexpr int kMaxDraftContext = 20;

// Printed once a download has its final name; failures throw before that point, hence the default
// of true for Success. The download command fills it by position, and three members are strings,
// so reordering them would compile and print values under the wrong keys.
struct attachmentResult {
  int64_t Bytes = 0;
  std::string ContentType;
  std::string File;
  std::string SHA256;
  bool Success = true;
};
VUX_JSON_RECORD(attachmentResult, json::Field("bytes", &attachmentResult::Bytes),
                json::Field("content_type", &attachmentResult::ContentType),
                json::Field("file", &attachmentResult::File), json::Field("sha256", &attachmentResult::SHA256),
                json::Field("success", &attachmentResult::Success));

const RE2& requestIDPattern() {
  // Compiled once, on first use. The length limits are inclusive: "req-0001" has 8 characters and
  // matches, "req-001" has 7 and does not.
  static const RE2 re("^[a-zA-Z0-9_-]{8,100}$");
  return re;
}

// Reads at most limit bytes of a descriptor.
std::string readUpTo(int fd, const std::string& name, size_t limit) {
  std::string out;
  char buf[16384];
  // A read from a pipe or terminal may return less than asked for, so reading goes on until end of
  // file or the limit.
  while (out.size() < limit) {
    // The request never passes the limit. With a limit of 120001, seven full reads give 114688
    // bytes and the next one asks for at most 5313.
    ssize_t n = ::read(fd, buf, std::min(sizeof buf, limit - out.size()));
    if (n < 0) {
      // A signal interrupted the read before any data arrived, so it is simply tried again.
      if (errno == EINTR) continue;
      throw base::PathError("read", name, errno);
    }
    if (n == 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  return out;
}

std::unique_ptr<cli::Command> newInstagramStatusCmd() {
  auto c = std::make_unique<cli::Command>("status", "Check the saved Instagram connection and messaging access");
  c->args = cli::NoArgs();
  c->run = [](cli::Command&, const std::vector<std::string>&) {
    output::Print(resolveClient(true)->InstagramStatus(base::RootContext()));
  };
  return c;
}

// conversations and messages: one page of a listing with a checked --limit.
std::unique_ptr<cli::Command> newInstagramListCmd(bool conversations) {
  // Also shown in the flag's help and used by the check below, so the three stay in step.
  // Conversations allow 1 to 50 with a default of 25; messages allow 1 to 20 with a default of 20.
  const int max = conversations ? 50 : 20;
  auto c = conversations ? std::make_unique<cli::Command>("conversations", "List one page of Instagram conversations")
                         : std::make_unique<cli::Command>("messages <conversationId>",
                                                          "Read up to the 20 most recent messages in a conversation");
  c->args = conversations ? cli::NoArgs() : cli::ExactArgs(1);
  auto limit = std::make_shared<int64_t>(conversations ? 25 : 20);
  auto after = std::make_shared<std::string>();
  c->Flags().IntVar(limit.get(), "limit", "", *limit, fmt::format("Number to read, 1–{}", max));
  // For messages the flag is not registered at all, and the cursor string stays empty and unused.
  if (conversations) c->Flags().StringVar(after.get(), "after", "", "", "Cursor from paging.after; never a Graph URL");
  c->run = [conversations, max, limit, after](cli::Command&, const std::vector<std::string>& args) {
    // Out-of-range values are refused rather than clamped: 51 conversations is an error, not a
    // page of 50.
    if (*limit < 1 || *limit > max) throw Errorf("--limit must be between 1 and {}", max);
    auto cl = resolveClient(true);
    Context ctx = base::RootContext();
    output::Print(conversations ? cl->InstagramConversations(ctx, *limit, *after)
                                : cl->InstagramMessages(ctx, args[0], *limit));
  };
  return c;
}

std::unique_ptr<cli::Command> newInstagramReplyCmd() {
  auto c = std::make_unique<cli::Command>("reply <incomingMessageId>",
                                          "Preview a text reply; --send sends it with a stable --request-id");
  c->longHelp =
      "Answers an incoming message from the last 24 hours. Without --send the reply is only previewed; --send "
      "performs a real send.\n\n"
      "When retrying the same send, reuse the same --request-id and exactly the same text. After an error, read "
      "the receipt ('vux instagram receipt <requestId>') and the messages first: the platform never retries a send "
      "whose outcome is uncertain.\n\n"
      "A sent status means that Meta accepted the message, not that it was delivered or that anything was booked.";
  c->args = cli::ExactArgs(1);
  // Gathers the flag values in one shared block, so a single captured pointer keeps all of them
  // alive for the run function.
  struct flags {
    std::string text, textFile, requestID;
    bool send = false;
  };
  auto fl = std::make_shared<flags>();
  c->Flags().StringVar(&fl->text, "text", "", "", "Exact reply text");
  c->Flags().StringVar(&fl->textFile, "text-file", "", "", "UTF-8 reply file (preserves newlines)");
  c->Flags().StringVar(&fl->requestID, "request-id", "", "", "Stable unique ID for this send");
  c->Flags().BoolVar(&fl->send, "send", "", false, "Send the reply; default is a read-only preview");
  c->run = [fl](cli::Command&, const std::vector<std::string>& args) {
    client::InstagramReplyInput in;
    in.ReplyToMessageID = args[0];
    // The text is checked for a preview as well, so a reply that is too long or blank already
    // fails there.
    in.Text = instagramReplyText(fl->text, fl->textFile);
    // The id is demanded before a real send because the receipt command looks the outcome up by it
    // and a retry must repeat it. A preview skips this check and passes on whatever was given,
    // even an empty id.
    if (fl->send && !RE2::FullMatch(fl->requestID, requestIDPattern())) {
      throw Error("--send requires --request-id (8–100 letters, digits, underscores or hyphens)");
    }
    in.RequestID = fl->requestID;
    output::Print(resolveClient(true)->InstagramReply(base::RootContext(), in, fl->send));
  };
  return c;
}

std::unique_ptr<cli::Command> newInstagramDraftCmd() {
  auto c = std::make_unique<cli::Command>(
      "draft", "Draft an isolated text reply without character tools, shared history, or sending");
  c->args = cli::NoArgs();
  auto input = std::make_shared<std::string>();
  c->Flags().StringVar(input.get(), "input-file", "", "",
                       "JSON request file; - reads stdin (message text is kept out of process arguments)");
  c->run = [input](cli::Command&, const std::vector<std::string>&) {
    if (input->empty()) throw Error("provide --input-file with character_id, instructions, and context; use - for stdin");
    std::string data;
    if (*input == "-") {
      // One byte more than allowed is requested, so that input over the limit can be told from
      // input that just fits: 120000 bytes pass, while 120001 trip the size check below. Memory
      // use stays bounded however long the input is.
      data = readUpTo(0, "/dev/stdin", kMaxDraftInput + 1);
    } else {
      int fd = ::open(input->c_str(), O_RDONLY | O_CLOEXEC);
      if (fd < 0) throw base::PathError("open", *input, errno);
      // The descriptor is a plain int with no owner, so it has to be closed by hand on the failure
      // path as well as after a good read.
      try {
        data = readUpTo(fd, *input, kMaxDraftInput + 1);
      } catch (...) {
        ::close(fd);
        throw;
      }
      ::close(fd);
    }
    // This must come before parsing, since oversized input has been cut off and would otherwise be
    // reported as broken JSON.
    if (data.size() > kMaxDraftInput) throw Errorf("draft input exceeds {} bytes", kMaxDraftInput);
    client::InstagramDraftInput in;
    try {
      json::Unmarshal(data, in);
    } catch (...) {
      throw Wrap(std::current_exception(), "invalid draft JSON");
    }
    // Context is tested before use; a request without one counts as zero messages and is refused
    // below, just like an empty list.
    size_t contexts = in.Context ? in.Context->size() : 0;
    // Instructions made of white space alone count as missing, whereas the character id is only
    // tested for being empty.
    if (in.CharacterID.empty() || base::TrimSpace(in.Instructions).empty() || contexts == 0 ||
        contexts > kMaxDraftContext) {
      throw Error("draft requires character_id, instructions, and 1–20 context messages");
    }
    output::Print(resolveClient(true)->InstagramDraft(base::RootContext(), in));
  };
  return c;
}

std::unique_ptr<cli::Command> newInstagramAttachmentsCmd() {
  auto c = std::make_unique<cli::Command>(
      "attachments <conversationId>", "List available image/video attachments in the latest 20 messages (no download)");
  c->args = cli::ExactArgs(1);
  c->run = [](cli::Command&, const std::vector<std::string>& args) {
    output::Print(resolveClient(true)->InstagramAttachments(base::RootContext(), args[0]));
  };
  return c;
}

// Gives a finished temporary file its final name without ever replacing
// what exists there.
void linkNoReplace(const std::string& from, const std::string& to) {
  // A hard link fails with EEXIST if the target name is taken, so the check and the naming are one
  // atomic step. A plain rename would silently overwrite a file created in the meantime.
  if (::link(from.c_str(), to.c_str()) == 0) return;
  int err = errno;
  // These codes can mean that the file system does not support hard links. The fallback is a
  // rename that also refuses an existing target; any other error, EEXIST included, is reported
  // straight away.
  if (err == EPERM || err == EOPNOTSUPP || err == ENOSYS) {
    if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return;
    err = errno;
  }
  throw Errorf("link {} {}: {}", from, to, base::ErrnoText(err));
}

std::unique_ptr<cli::Command> newInstagramDownloadAttachmentCmd() {
  auto c = std::make_unique<cli::Command>("download-attachment <incomingMessageId>",
                                          "Download one Instagram image/video to a new local file (100 MiB maximum)");
  c->args = cli::ExactArgs(1);
  auto attachment = std::make_shared<std::string>();
  auto out = std::make_shared<std::string>();
  c->Flags().StringVar(attachment.get(), "attachment-id", "", "", "Attachment ID from instagram attachments");
  c->Flags().StringVar(out.get(), "output", "", "", "New local file path; existing files are never replaced");
  c->run = [attachment, out](cli::Command&, const std::vector<std::string>& args) {
    if (attachment->empty() || out->empty()) throw Error("provide --attachment-id and --output");
    // Made absolute first, so the temporary file's directory, the errors and the printed result
    // all use the same full path.
    std::string path = fp::Abs(*out);
    struct stat st;
    // lstat does not follow links, so even a dangling symbolic link counts as an existing file.
    // This check just saves a pointless download; linkNoReplace is what finally guards against a
    // name taken later.
    if (::lstat(path.c_str(), &st) == 0) throw base::PathError("open", path, EEXIST);
    if (errno != ENOENT) throw base::PathError("open", path, errno);
    auto cl = resolveClient(true);
    // The bytes go to a private temporary file beside the output; it takes
    // the output's name only once every check has passed.
    std::optional<base::TempFile> made;
    try {
      // The temporary file must be in the output's own directory because neither a hard link nor a
      // rename works across file systems. A failure here is reported under the output path, the
      // name the user knows.
      made.emplace(fp::Dir(path), ".download-*");
    } catch (const base::PathError& e) {
      throw base::PathError("open", path, e.err());
    }
    base::TempFile& tmp = *made;
    // The time limit of 120 seconds is set on the context of the download call.
    Context ctx = base::RootContext().WithTimeout(std::chrono::seconds(120));
    // Chunks go to the file as they arrive, so the attachment is not gathered in memory here.
    client::InstagramAttachmentDownload got =
        cl->DownloadInstagramAttachment(ctx, args[0], *attachment, [&](std::string_view chunk) { tmp.Write(chunk); });
    // The data is flushed to disk before the file gets its final name; otherwise a crash could
    // leave that name on incomplete contents.
    if (::fsync(tmp.fd()) != 0) throw base::PathError("sync", tmp.path(), errno);
    tmp.Close();
    linkNoReplace(tmp.path(), path);
    // After a hard link the file has two names, and this drops the temporary one.
    tmp.Remove();
    // Syncing the directory makes the new name itself durable. It is best effort: the file is
    // already in place, so a failure to open or sync the directory does not fail the command.
    int dir = ::open(fp::Dir(path).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir >= 0) {
      ::fsync(dir);
      ::close(dir);
    }
    output::Print(attachmentResult{got.Bytes, got.ContentType, path, got.SHA256, true});
  };
  return c;
}

std::unique_ptr<cli::Command> newInstagramReceiptCmd() {
  auto c = std::make_unique<cli::Command>("receipt <requestId>", "Read the saved outcome of a reply attempt");
  c->args = cli::ExactArgs(1);
  c->run = [](cli::Command&, const std::vector<std::string>& args) {
    output::Print(resolveClient(true)->InstagramReceipt(base::RootContext(), args[0]));
  };
  return c;
}

}  // namespace

std::string instagramReplyText(const std::string& text, const std::string& textFile) {
  // The two emptiness tests are equal both when neither source is given and when both are, so one
  // comparison refuses both cases. An explicitly empty --text counts as not given.
  if (text.empty() == textFile.empty()) throw Error("provide exactly one of --text or --text-file");
  std::string t = text.empty() ? base::ReadFile(textFile) : text;
  // Trimming serves the blank test alone. The text is returned unchanged, so a trailing newline
  // from a file is kept and counts toward the limit. The limit is in code points: 1000 four-byte
  // characters pass although they take 4000 bytes.
  if (!base::ValidUTF8(t) || base::TrimSpace(t).empty() || base::RuneCount(t) > kMaxReplyRunes) {
    throw Error("reply must contain 1–1000 UTF-8 characters");
  }
  return t;
}

// The list builder is used twice: true makes the conversations command, false the messages
// command.
void addInstagramCommands(cli::Command& instagram) {
  instagram.AddCommand(newInstagramStatusCmd());
  instagram.AddCommand(newInstagramListCmd(true));
  instagram.AddCommand(newInstagramListCmd(false));
  instagram.AddCommand(newInstagramReplyCmd());
  instagram.AddCommand(newInstagramDraftCmd());
  instagram.AddCommand(newInstagramAttachmentsCmd());
  instagram.AddCommand(newInstagramDownloadAttachmentCmd());
  instagram.AddCommand(newInstagramReceiptCmd());
}

}  // namespace vux::cmd
