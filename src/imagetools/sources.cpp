// The inputs of a montage or a smart crop: paths sorted into stills and
// videos by their extension, the files of a folder, an album's media
// downloaded to a temporary folder, and a generated music track kept in a
// temporary file.
#include <algorithm>

#include "base/filepath.h"
#include "base/files.h"
#include "base/text.h"
#include "client/client.h"
#include "download/download.h"
#include "imagetools/imagetools.h"
#include "output/output.h"
#include "upload/upload.h"

namespace vux::imagetools {

namespace {
constexpr int kAlbumDownloadWorkers = 8;
}  // namespace

// Keeps the order of the given paths. HEIF files are skipped with a notice and other unusable ones
// silently, but a usable path that cannot be examined stops the whole call.
std::vector<CollageSource> usableCollageSources(const std::vector<std::string>& paths) {
  std::vector<CollageSource> out;
  for (const std::string& p : paths) {
    const montage::CollageClass c = montage::ClassifyCollageSource(p);
    if (c.HEIF) {
      output::Progressf("[vux] skipping {} — HEIF/HEIC is not supported; convert it first with `vux media convert`",
                        base::Quote(p));
      continue;
    }
    if (!c.Usable) continue;
    try {
      // Called only for its exception; the result is not needed.
      base::Stat(p);
    } catch (const std::exception&) {
      throw Wrapf(std::current_exception(), "source {}", base::Quote(p));
    }
    out.push_back(c.Source);
  }
  return out;
}

std::vector<std::string> folderSources(const std::string& folder) {
  std::vector<std::string> list;
  for (const std::string& name : upload::listDirNames(folder)) {
    const std::string p = base::filepath::Join(folder, name);
    // Lstat does not follow links, so a link to a folder stays in the list while real subfolders
    // are left out.
    if (!base::Lstat(p).is_dir()) list.push_back(p);
  }
  std::sort(list.begin(), list.end());
  return list;
}

albumDownload downloadAlbumSources(const Context& ctx, client::Client& c, const std::string& albumID,
                                   const std::string& albumLabel) {
  client::MediaList items;
  try {
    items = c.ListAlbumMediaAll(ctx, albumID, "");
  } catch (const std::exception&) {
    throw Wrap(std::current_exception(), "list album media");
  }
  // An empty album is refused before a temporary folder is created.
  if (items.empty()) throw Errorf("album {} has no media", base::Quote(albumLabel));
  std::optional<base::TempDir> dir;
  try {
    dir.emplace("", "vux-collage-src-*");
  } catch (const std::exception&) {
    throw Wrap(std::current_exception(), "create temp dir");
  }
  std::vector<download::Item> want;
  for (const auto& m : items) want.push_back({m.ID, m.FileName});
  output::Progressf("[vux] downloading {} album items...", want.size());
  // The folder moves into the result, so it outlives this function along with the paths that point
  // into it. From here on its path must be taken from out.
  albumDownload out{std::move(*dir), {}};
  for (const download::Result& r : download::Run(ctx, c, out.dir.path(), want, kAlbumDownloadWorkers)) {
    // Items that failed are left out without an error, so the result can hold fewer paths than the
    // album has items, or none.
    if (r.Status == "ok" && !r.Path.empty()) out.paths.push_back(r.Path);
  }
  // Sorted by path, so the album's own order is not kept.
  std::sort(out.paths.begin(), out.paths.end());
  return out;
}

// Returns the file's path together with the function that deletes it; the caller has to run that
// function once the music is no longer needed.
std::pair<std::string, std::function<void()>> keepCollageMusic(const std::string& bytes) {
  std::optional<base::TempFile> f;
  try {
    f.emplace("", "vux-collage-music-*.mp3");
  } catch (const std::exception&) {
    throw Wrap(std::current_exception(), "create temp music file");
  }
  try {
    f->Write(bytes);
  } catch (const std::exception&) {
    throw Wrap(std::current_exception(), "write temp music file");
  }
  f->Close();
  // Release hands the file over to the caller, so it stays on disk after f is gone.
  std::string kept = f->Release();
  // The path is captured by copy because the function runs after this scope has ended. A failed
  // removal is ignored, as it must not spoil finished work.
  return {kept, [kept] {
            try {
              base::Remove(kept);
            } catch (const std::exception&) {
            }
          }};
}

}  // namespace vux::imagetools
