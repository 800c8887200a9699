// What the three tools share: the ffmpeg run and the check of a flag's file.
#include "mediatools/mediatools.h"

#include "base/errors.h"
#include "base/files.h"
#include "base/process.h"

namespace vux::mediatools {

void runToolFFmpeg(const Context& ctx, const std::string& ffmpeg, const std::vector<std::string>& args) {
  base::RunOptions run;
  run.argv = {ffmpeg};
  run.argv.insert(run.argv.end(), args.begin(), args.end());
  run.inherit_stderr = true;
  run.discard_stdout = true;
  run.ctx = ctx;
  try {
    base::Run(run);
  } catch (const std::exception&) {
    throw Wrap(std::current_exception(), "ffmpeg failed");
  }
}

void statFlagFile(const std::string& path, std::string_view flag) {
  try {
    base::Stat(path);
  } catch (const std::exception&) {
    throw Wrap(std::current_exception(), flag);
  }
}

}  // namespace vux::mediatools
