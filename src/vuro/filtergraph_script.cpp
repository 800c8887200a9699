// Long filter graphs go to a script file: the command line of a many-segment
// edit would otherwise outgrow what the system lets a process receive.
#include <exception>
#include <memory>

#include "base/errors.h"
#include "base/ffmpeg_args.h"
#include "base/files.h"
#include "vuro/compile.h"

namespace vux::vuro {

ExternalizedGraph ExternalizeFilterGraph(const std::vector<std::string>& argv, const std::string& dir) {
  ExternalizedGraph out{argv, [] {}};
  size_t at = 0;
  while (at + 1 < argv.size() && argv[at] != "-filter_complex") at++;
  if (at + 1 >= argv.size() || argv[at + 1].size() <= MaxInlineGraphBytes) return out;

  std::shared_ptr<base::TempFile> file;
  try {
    // Created O_EXCL with mode 0600; removed by its destructor unless kept.
    file = std::make_shared<base::TempFile>(dir, "vuro-graph-*.txt");
    file->Write(argv[at + 1]);
    file->Close();
  } catch (const std::exception& e) {
    if (file) file->Remove();
    throw Error("writing the filter graph: " + ErrorText(e), std::current_exception());
  }
  out.Args[at] = "-filter_complex_script";
  out.Args[at + 1] = base::FFmpegFile(file->path());
  out.Cleanup = [file] { file->Remove(); };
  return out;
}

}  // namespace vux::vuro
