// workflow run / artifact put / attachment get: the managed-run entry point
// and the tools a running workflow program calls.
#include "cmd/workflow.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <optional>

#include <fmt/format.h>

#include "base/filepath.h"
#include "base/files.h"
#include "base/signals.h"
#include "base/umask.h"
#include "cmd/cmd.h"
#include "output/output.h"
#include "workflowrunner/workflowrunner.h"

namespace vux::cmd {

namespace {

namespace fp = base::filepath;
namespace wr = workflowrunner;

// Downloads the attachment into a temporary file beside out, which takes
// out's name only when the whole download arrived: a failure leaves an
// existing file as it was and nothing new behind.
client::WorkflowAttachmentGetResult downloadAttachment(client::Client& c, const std::string& id,
                                                       const std::string& out) {
  // Looked up once, before the download, because the answer also decides the permissions given to
  // the finished file.
  std::optional<base::FileInfo> existing = base::StatIfExists(out);
  // A directory is refused at the start with the error that opening it for writing would give, so
  // no download is spent on it.
  if (existing && existing->is_dir()) throw base::PathError("open", out, EISDIR);
  // A file we could not have truncated is not replaced either.
  if (existing && ::access(out.c_str(), W_OK) != 0) throw base::PathError("open", out, errno);
  // Optional because the file is created inside the try block but has to outlive it.
  std::optional<base::TempFile> made;
  try {
    // The temporary file sits in the destination's own folder, so the final rename stays on one
    // filesystem, where it replaces the target in a single step; a rename across filesystems
    // fails.
    made.emplace(fp::Dir(out), ".vux-attachment-*");
  } catch (const base::PathError& e) {
    // The error names the path the user gave, not the temporary name, which would mean nothing to
    // them.
    throw base::PathError("open", out, e.err());
  }
  base::TempFile& tmp = *made;
  // Each chunk goes to the file as it arrives, so the attachment is not gathered in memory here.
  // An exception from the transfer or a write leaves before the rename, with out untouched.
  auto [contentType, size] =
      c.DownloadWorkflowAttachment(base::RootContext(), id, [&](std::string_view chunk) { tmp.Write(chunk); });
  // A replaced file keeps its permissions; a new one gets what an ordinary create would give: with
  // umask 022, 0666 becomes 0644, and with 077 it becomes 0600.
  mode_t mode = existing ? existing->perm() : 0666 & ~base::ProcessUmask();
  // Set through the open descriptor, and fchmod does not apply the umask, which is why the line
  // above does so itself.
  if (::fchmod(tmp.fd(), mode) != 0) throw base::PathError("chmod", tmp.path(), errno);
  // The data is flushed to disk before the rename, so a crash can't leave the final name on a file
  // whose contents were never written. This and fchmod need the descriptor, so both come before
  // Close.
  if (::fsync(tmp.fd()) != 0) throw base::PathError("sync", tmp.path(), errno);
  tmp.Close();
  base::Rename(tmp.path(), out);
  // Given up only after the rename succeeded, since the temporary name is then gone; if Rename
  // throws, the object still owns its file.
  tmp.Release();
  return client::WorkflowAttachmentGetResult{id, fp::Base(out), out, size, contentType};
}

}  // namespace

// Runs one workflow and turns the outcome into an exit code: 3 for bad settings, 1 when the run
// can't be carried out or its program does not succeed, and 0 otherwise.
std::unique_ptr<cli::Command> newWorkflowRunCmd() {
  auto c = std::make_unique<cli::Command>("run", "Execute the workflow named by WORKFLOW_RUN_ID (cloud runner entrypoint)");
  c->longHelp =
      "Fetches the program of the run named by WORKFLOW_RUN_ID from the platform, runs it with python3 in a\n"
      "fresh private working directory, streams its output back to the run's log while it runs, and reports\n"
      "the final status. Prints one JSON line {\"error\",\"exit_code\",\"status\"} and exits 0 only when the\n"
      "program succeeded.\n"
      "\n"
      "Settings (environment only):\n"
      "  WORKFLOW_RUN_ID         required: the run to execute\n"
      "  TOR_VAN_API_URL         required: the platform's API address (trailing \"/\" removed; https, or\n"
      "                          http to a loopback host)\n"
      "  VUX_TOKEN               required: the run's scoped, expiring access token\n"
      "  RUN_CALLBACK_SECRET     required: key of the signed callbacks; never passed to the program\n"
      "  GEMINI_API_KEY          optional: only needed when the workflow generates or analyses media\n"
      "  GOOGLE_GEMINI_BASE_URL  optional, only with the key: the AI-credits proxy the key belongs to\n"
      "  WORKFLOW_TIMEOUT_S      wall clock of the program in seconds (default 1800, at most 10800)\n"
      "  PYTHON_BIN              interpreter (default python3)\n"
      "  WORKFLOW_ARGS           optional JSON array of strings appended to the program's command line";
  c->args = cli::NoArgs();
  c->run = [](cli::Command&, const std::vector<std::string>&) {
    wr::Config cfg;
    try {
      cfg = wr::LoadConfig();
    } catch (const std::exception& e) {
      // The message is passed as an argument of "{}", so braces in it are not read as a format.
      // The code below uses cfg without another check and so relies on this call not returning.
      output::Errorf(3, "config", "see `vux workflow run --help`", "{}", e.what());
    }
    // Comes after the settings are loaded, as it needs them, and before Run, so that it is in
    // force when the program starts.
    wr::ProtectRunner(cfg);
    // Cancelled at SIGINT or SIGTERM: the program's whole group is killed.
    Context ctx = base::RootContext().WithCancel();
    output::WriteProgressLine(fmt::format("[vux workflow] run {} starting (build {})", cfg.RunID, client::Version()));
    wr::Result r;
    try {
      r = wr::Run(ctx, cfg);
    } catch (const std::exception& e) {
      output::Errorf(1, "workflow", "", "{}", e.what());
    }
    // The result is printed before the status is looked at, because Exit ends the process; a
    // failed run still gives its JSON line.
    wr::PrintResult(*output::Stdout, r);
    // Anything but "succeeded" counts as failure, so a status added later also exits with 1 unless
    // it is handled here.
    if (r.Status != "succeeded") output::Exit(1);
  };
  return c;
}

// Loads the settings of the surrounding run, uploads the one file named, and prints what the
// upload returned. Missing settings and a failed upload exit with different codes, 3 and 1, so a
// calling program can tell them apart.
std::unique_ptr<cli::Command> newWorkflowArtifactPutCmd() {
  auto c = std::make_unique<cli::Command>("put <path>", "Upload a file to this run's artifact hub");
  c->args = cli::ExactArgs(1);
  // The flag writes through a raw pointer into this string; the callback's shared copy keeps it
  // alive once this function has returned.
  auto label = std::make_shared<std::string>();
  c->Flags().StringVar(label.get(), "label", "", "", "Short description shown beside the file in the UI");
  c->run = [label](cli::Command&, const std::vector<std::string>& args) {
    wr::ArtifactConfig cfg;
    try {
      cfg = wr::LoadArtifactConfig();
    } catch (const std::exception& e) {
      output::Errorf(3, "config", "`workflow artifact put` only works inside a managed run", "{}", e.what());
    }
    wr::ArtifactResult r;
    try {
      // An omitted --label arrives here as an empty string.
      r = wr::PutArtifact(base::RootContext(), cfg, args[0], *label);
    } catch (const std::exception& e) {
      output::Errorf(1, "artifact", "", "{}", e.what());
    }
    output::Print(r);
  };
  return c;
}

// Only a group: it has no run callback of its own, and the work is done by its put subcommand.
std::unique_ptr<cli::Command> newWorkflowArtifactCmd() {
  auto c = std::make_unique<cli::Command>("artifact", "Store files produced by the running workflow");
  c->longHelp =
      "Artifacts are for a run's output: reports, CSV files, manifests, transcripts. They are shown in the web\n"
      "app beside the run's logs and can be downloaded later. Finished media belongs in an album: use\n"
      "`vux media upload`.\n"
      "\n"
      "Works only inside a managed run, whose runner sets WORKFLOW_RUN_ID, TOR_VAN_API_URL and VUX_TOKEN,\n"
      "and only while the run is still active.";
  c->AddCommand(newWorkflowArtifactPutCmd());
  return c;
}

std::unique_ptr<cli::Command> newWorkflowAttachmentGetCmd() {
  auto c = std::make_unique<cli::Command>("get <attachmentId>", "Download a workflow attachment to a local file");
  c->args = cli::ExactArgs(1);
  auto out = std::make_shared<std::string>();
  c->Flags().StringVar(out.get(), "output", "", "", "Destination file path (required)");
  // The callback uses the path without checking that it was given, and relies on this for it.
  c->MarkFlagRequired("output");
  c->run = [out](cli::Command&, const std::vector<std::string>& args) {
    // Held in a local variable because downloadAttachment takes the client by reference and needs
    // it until the transfer is over.
    auto cl = resolveClient(true);
    // Printing comes after the file has its final name, so a printed result means that the
    // download is complete and in place.
    output::Print(downloadAttachment(*cl, args[0], *out));
  };
  return c;
}

std::unique_ptr<cli::Command> newWorkflowAttachmentCmd() {
  auto c = std::make_unique<cli::Command>("attachment", "Fetch files attached to a workflow");
  c->longHelp =
      "Attachments are files the workflow's author attached to its plan; today these are uploaded fonts\n"
      "(.ttf or .otf) for --font flags. Attached albums and media are fetched with `vux albums download`\n"
      "and `vux media download` instead.\n"
      "\n"
      "Uses the tool's ordinary authentication: the run's token inside a managed run, your login elsewhere.\n"
      "The attachment id comes from the workflow's plan.";
  c->AddCommand(newWorkflowAttachmentGetCmd());
  return c;
}

// Fills in a group command that the caller created: it sets the long help and attaches the run,
// artifact and attachment subcommands, the last two being groups themselves.
void addWorkflowCommands(cli::Command& workflow) {
  workflow.longHelp =
      "Managed Workflows are AI-generated Python programs that drive this tool. They are authored in the web\n"
      "app under the /workflows page; `vux workflow run` is what executes one inside the managed cloud runner.";
  workflow.AddCommands(newWorkflowRunCmd(), newWorkflowArtifactCmd(), newWorkflowAttachmentCmd());
}

}  // namespace vux::cmd
