// Which filters an ffmpeg build carries. The listing of `ffmpeg -filters` is
// taken once per ffmpeg path for the life of the process (also when many
// threads ask at once) and every later question is a set lookup.
#pragma once

#include <set>
#include <string>

namespace vux::ffmpegcap {

// True when the word `filter` appears in the listing of that ffmpeg. The path
// is the memo's key exactly as given. Never fails: an ffmpeg that cannot be
// listed (missing, failing, hung past 10 s) has no filters, for good.
bool HasFilter(const std::string& ffmpeg, const std::string& filter);

// Runs `ffmpeg -hide_banner -filters` (10 s limit) and returns every
// white-space separated word of its standard output; empty on any failure.
std::set<std::string> listFilters(const std::string& ffmpeg);

}  // namespace vux::ffmpegcap
