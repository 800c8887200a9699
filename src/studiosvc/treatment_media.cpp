// The library media of a project's look, fetched before a full run: the
// brand logo and font, the intro, the outro and the music bed.
#include <fcntl.h>
#include <unistd.h>

#include "base/filepath.h"
#include "base/files.h"
#include "client/client.h"
#include "highlight/highlight.h"
#include "studiosvc/runs.h"

namespace vux::studiosvc {

namespace fp = base::filepath;

// Copies by a JSON round trip, so the result holds what the JSON form carries; if either direction
// throws, an ordinary copy of t is returned instead. An empty t gives an empty result and a set t
// a set one, which is why resolveTreatmentMedia dereferences its clone without a second check.
std::optional<highlight::Treatment> cloneTreatment(const std::optional<highlight::Treatment>& t) {
  if (!t) return std::nullopt;
  try {
    highlight::Treatment out;
    json::Unmarshal(json::Marshal(*t), out);
    return out;
  } catch (const std::exception&) {
    return t;
  }
}

std::pair<std::string, std::string> downloadBrandFont(State& s, const Context& ctx, Job& job,
                                                      const std::string& fontID) {
  if (!s.opts.Client) throw Error("not signed in");
  // The id becomes part of two file names below, so it must match the pattern before a path is
  // built from it.
  if (!RE2::FullMatch(fontID, libraryIDPattern())) throw Error("brand fontId is not a valid font id");
  const std::string dir = jobFontsDir(job);
  const std::string tmp = fp::Join(dir, "upload-" + fontID + ".tmp");
  // The name is fixed per font id, so O_TRUNC is needed to clear what an earlier attempt may have
  // left under it.
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd < 0) throw base::PathError("open", tmp, errno);
  job.mutate("", [](Job& j) { j.Message = "Downloading the brand font\xE2\x80\xA6"; });
  try {
    s.opts.Client->DownloadWorkflowAttachment(ctx, fontID, [&](std::string_view chunk) { base::WriteAll(fd, chunk, tmp); });
  } catch (...) {
    ::close(fd);
    ::unlink(tmp.c_str());
    throw;
  }
  if (::close(fd) != 0) throw base::PathError("close", tmp, errno);
  std::string family;
  try {
    // Reading the family name doubles as the test that the download is a font: when it throws, the
    // temporary file is removed and the cause is kept in the new error.
    family = highlight::FontFamilyName(tmp);
  } catch (...) {
    std::exception_ptr cause = std::current_exception();
    ::unlink(tmp.c_str());
    throw Error("not a usable font file: " + ErrorText(cause), cause);
  }
  // The file gets its .ttf name after the family name was read, so a partial or unreadable
  // download does not appear under it. The suffix is fixed, whatever format the font has.
  const std::string final = fp::Join(dir, "upload-" + fontID + ".ttf");
  base::Rename(tmp, final);
  return {final, family};
}

namespace {

// Fetches a reference that names a library item and no local file.
void fetchRef(State& s, const Context& ctx, Job& job, const std::string& label, const std::string& mediaID,
              const std::string& name, std::string& path) {
  // A path that is already set wins over the media id, so a local file is kept and nothing is
  // fetched for it.
  if (mediaID.empty() || !path.empty()) return;
  try {
    path = downloadLibraryMedia(s, ctx, job, mediaID, name, "Downloading " + label + " from your library\xE2\x80\xA6");
  } catch (...) {
    std::exception_ptr cause = std::current_exception();
    throw Error(label + ": " + ErrorText(cause), cause);
  }
}

void fetchRef(State& s, const Context& ctx, Job& job, const std::string& label,
              std::optional<highlight::MediaRef>& ref) {
  if (ref) fetchRef(s, ctx, job, label, ref->MediaID, ref->Name, ref->Path);
}

}  // namespace

// Works on a snapshot of the request and a clone of its treatment. Paths are filled in on the
// clone, and the job's own treatment is replaced in one step at the end, so a failure at any item
// leaves it as it was.
void resolveTreatmentMedia(State& s, const Context& ctx, Job& job) {
  JobRequest req = job.reqSnapshot();
  if (!req.Treatment) return;
  std::optional<highlight::Treatment> t = cloneTreatment(req.Treatment);
  if (t->Brand) {
    fetchRef(s, ctx, job, "the brand logo", t->Brand->Logo);
    if (!t->Brand->FontID.empty() && t->Brand->FontPath.empty()) {
      try {
        // Path and family are stored together after the call has returned; a throw sets neither.
        auto [path, family] = downloadBrandFont(s, ctx, job, t->Brand->FontID);
        t->Brand->FontPath = path;
        t->Brand->Font = family;
      } catch (...) {
        std::exception_ptr cause = std::current_exception();
        throw Error("the brand font: " + ErrorText(cause), cause);
      }
    }
  }
  fetchRef(s, ctx, job, "the intro", t->Intro);
  fetchRef(s, ctx, job, "the outro", t->Outro);
  if (t->Music) fetchRef(s, ctx, job, "the music bed", t->Music->MediaID, t->Music->Name, t->Music->Path);
  job.mutate("", [&](Job& j) { j.Req.Treatment = t; });
}

}  // namespace vux::studiosvc
