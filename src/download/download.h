// The parallel download pool: many library items into one local directory at
// once, one result per item.
//
// Every output name is chosen before the first transfer, so that items of the
// same name never overwrite each other within a batch. A name from the
// platform is reduced to one safe path element inside the directory, and an
// id placed in a name keeps only [A-Za-z0-9_-]. Each item is written to a
// temporary file in the directory and takes its final name by rename only
// when its download is complete, so a failed item leaves nothing at its name.
#pragma once

#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/json.h"
#include "client/client.h"

namespace vux::download {

struct Item {
  std::string ID;        // the media id
  std::string FileName;  // the media's file name in the library; may be empty
};

struct Result {
  std::string ID;      // id
  std::string Path;    // path, omitted when empty
  std::string Status;  // status: "ok" or "error"
  std::string Error;   // error, omitted when empty
};

VUX_JSON_RECORD(Result, json::Field("id", &Result::ID), json::Field("path", &Result::Path, json::kOmitEmpty),
                json::Field("status", &Result::Status), json::Field("error", &Result::Error, json::kOmitEmpty));

// Downloads every item into dir (which must exist) with max(1, workers)
// workers fed in item order, printing "[n/total] <name> ok" or
// "[n/total] <id> ERROR: <error>" on standard error per finished item.
// Returns one result per item, in item order; never fails as a whole. Items
// never started because the context ended are errors "canceled".
std::vector<Result> Run(const Context& ctx, client::Client& c, const std::string& dir,
                        const std::vector<Item>& items, int64_t workers);

// Streams one item to path through a temporary ".dl-*" file beside it,
// which is synced and takes the name only once the transfer is complete: a
// failure leaves nothing new behind and whatever was at path as it was.
// Returns the reply's Content-Type. A file that is replaced keeps its
// permissions and, where this user may give it, its owner. A symbolic link
// at path keeps leading where it did: the file there is replaced, or made
// when the link dangles. A device or a pipe is written in place. Every
// failure names path, never the temporary file: one that cannot be created
// there (a directory at path included) fails as "open <path>: <cause>", a
// full disk as "write <path>: no space left on device".
std::string DownloadFile(const Context& ctx, client::Client& c, const std::string& id, const std::string& path);

// ---- inside the package (public for tests)

// The last path element of a platform file name; "", ".", "..", "/" and a
// lone backslash give "". Control characters (NUL, DEL and the C1 controls
// included), the line and paragraph separators U+2028/U+2029 and the
// bidirectional controls each become "_".
std::string sanitizeFilename(std::string_view name);

// The id reduced to the characters [A-Za-z0-9_-] ("media" when none is left).
std::string safeID(std::string_view id);

// The item's path in dir: its sanitised name, else "<id>.bin"; a name taken
// earlier in the batch gets "_" and the first 8 characters of the safe id
// before its extension, then "_2", "_3", ... until the path is free.
// Marks the chosen path taken.
std::string chooseOutputPath(const std::string& dir, const std::string& id, const std::string& fileName,
                             std::set<std::string>& taken);

// Downloads one item to a new path in the pool's directory through a
// temporary file beside it; the outcome as a result ("create: <cause>" when
// the temporary file cannot be made).
Result downloadOne(const Context& ctx, client::Client& c, const std::string& id, const std::string& path);

}  // namespace vux::download
