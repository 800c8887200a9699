// Shared functions of the media commands: the checks of a tool's output and
// of a path bound for an edit script, and the browser opener.
#include <fcntl.h>
#include <spawn.h>

#include <csignal>
#include <optional>
#include <set>

#include "base/filepath.h"
#include "base/files.h"
#include "base/process.h"
#include "base/signals.h"
#include "base/text.h"
#include "cmd/cmd.h"
#include "cmd/media.h"
#include "vuro/script.h"

// Holds the checks that the media commands run on paths before starting costly work, and the
// launch of a page in the browser. The checks return nothing and throw with a message ready for
// the user, so callers simply run them in sequence. None of them creates or changes a file, which
// means the answer holds only for the moment of the check.
extern char** environ;

namespace vux::cmd {

namespace fp = base::filepath;

// ---------------------------------------------------------------- outputs

void refuseExistingOutput(const std::string& output, bool yes) {
  // An empty output passes, leaving the demand for a value to the caller, and with --yes the disk
  // is not looked at.
  if (!output.empty() && !yes && base::Exists(output)) {
    throw Errorf("--output {} already exists — pass --yes to overwrite", base::Quote(output));
  }
}

// Compares the files themselves, not the path text, so a.wav and ./a.wav count as the same. There
// is no override: --yes permits replacing an old result, but not an input that is still to be
// read.
void refuseOverwritingInputs(const std::string& output, const std::vector<std::string>& inputs) {
  std::optional<base::FileInfo> out;
  try {
    out = base::StatIfExists(output);
  } catch (const std::exception&) {
    // An output that cannot be examined is not refused here, and neither is one that does not
    // exist yet, since it cannot be one of the inputs.
    return;
  }
  if (!out) return;
  for (const std::string& input : inputs) {
    std::optional<base::FileInfo> in;
    try {
      in = base::StatIfExists(input);
    } catch (const std::exception&) {
      continue;
    }
    if (in && in->SameFile(*out)) {
      throw Errorf("refusing to render over an input: the output {} is the same file as the input {}",
                   base::Quote(output), base::Quote(input));
    }
  }
}

void refuseUnfitVideoOutput(const std::string& output) {
  static const std::set<std::string> audio = {".wav", ".wave", ".mp3", ".m4a", ".aac", ".flac", ".ogg", ".oga",
                                              ".opus", ".wma", ".aif", ".aiff", ".ac3", ".amr", ".mka", ".mp2"};
  static const std::set<std::string> image = {".gif", ".png", ".jpg", ".jpeg", ".webp", ".bmp", ".tif",
                                              ".tiff", ".heic", ".heif", ".avif"};
  // Lowercased for the lookup only; the message shows the user's spelling, so Talk.MP3 is refused
  // as ".MP3" naming an audio format. Extensions in neither list, or none at all, pass.
  const std::string ext = base::ToLower(fp::Ext(output));
  if (audio.count(ext) || image.count(ext)) {
    throw Errorf("--output {}: {} names {} format, but this writes a video (name it .mp4)", base::Quote(output),
                 base::Quote(fp::Ext(output)), audio.count(ext) ? "an audio" : "an image");
  }
  const std::string dir = fp::Dir(output);
  std::optional<base::FileInfo> info;
  try {
    info = base::StatIfExists(dir);
  } catch (const std::exception&) {
    throw Wrapf(std::current_exception(), "--output {}", base::Quote(output));
  }
  if (!info) throw Errorf("--output {}: the folder {} does not exist", base::Quote(output), base::Quote(dir));
  if (!info->is_dir()) throw Errorf("--output {}: {} is not a folder", base::Quote(output), base::Quote(dir));
}

void refuseUnscriptablePath(const std::string& path, std::string_view role) {
  // The result is the text of the offending character, and an empty result means the path can be
  // quoted.
  const std::string c = vuro::unquotableChar(path);
  if (c.empty()) return;
  throw Errorf("{} {}: a path holding {} cannot be written into an edit script", role, base::Quote(path), c);
}

// ---------------------------------------------------------------- browser

void openBrowser(const std::string& url) {
  // The lookup gives the usual "executable file not found in $PATH" text.
  std::string prog = base::LookPath("xdg-open");
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  // The launcher gets /dev/null for its standard streams, so its messages cannot mix with the
  // command's output and it cannot take terminal input.
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t none;
  sigemptyset(&none);
  // Blocked and ignored signals are inherited across exec. The child therefore starts with an
  // empty mask and default actions, including SIGPIPE.
  sigset_t defaults = base::HandledSignals();
  sigaddset(&defaults, SIGPIPE);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &defaults);
  // Without these flags posix_spawn disregards the mask and default set stored above.
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  // The URL is passed as one argument with no shell between, so characters such as & need no
  // quoting.
  std::vector<char*> argv{prog.data(), const_cast<char*>(url.c_str()), nullptr};
  pid_t pid = 0;
  int rc = posix_spawn(&pid, prog.c_str(), &fa, &attr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  posix_spawnattr_destroy(&attr);
  // posix_spawn returns the error number directly instead of setting errno. Both spawn objects are
  // already destroyed, so the throw leaks nothing.
  if (rc != 0) throw Errorf("fork/exec {}: {}", prog, base::ErrnoText(rc));
}

}  // namespace vux::cmd
