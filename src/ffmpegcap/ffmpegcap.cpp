/*
 * Answers filter questions from a process-wide table with one entry per ffmpeg path. The entry is
 * created under a mutex and filled once outside it, so a slow listing of one ffmpeg does not hold
 * up questions about another.
 */
#include "ffmpegcap/ffmpegcap.h"

#include <chrono>
#include <map>
#include <memory>
#include <mutex>

#include "base/process.h"
#include "base/unicode.h"

namespace vux::ffmpegcap {

namespace {

struct filterProbe {
  std::once_flag once;
  std::set<std::string> words;
};

std::mutex tableMu;
std::map<std::string, std::shared_ptr<filterProbe>>& probeTable() {
  static auto* table = new std::map<std::string, std::shared_ptr<filterProbe>>();
  return *table;
}

std::shared_ptr<filterProbe> loadOrStore(const std::string& ffmpeg) {
  std::lock_guard<std::mutex> lock(tableMu);
  auto& slot = probeTable()[ffmpeg];
  if (!slot) slot = std::make_shared<filterProbe>();
  return slot;
}

}  // namespace

std::set<std::string> listFilters(const std::string& ffmpeg) {
  std::set<std::string> words;
  base::RunOptions opts;
  opts.argv = {ffmpeg, "-hide_banner", "-filters"};
  opts.timeout = std::chrono::seconds(10);
  base::RunResult r;
  try {
    r = base::Run(opts);
  } catch (const std::exception&) {
    return words;
  }
  // All columns of the listing are split up, so flags and description words land in the set beside
  // the filter names.
  for (std::string_view w : base::Fields(r.out)) words.emplace(w);
  return words;
}

bool HasFilter(const std::string& ffmpeg, const std::string& filter) {
  std::shared_ptr<filterProbe> p = loadOrStore(ffmpeg);
  // A failed listing counts as done too, since listFilters returns instead of throwing.
  std::call_once(p->once, [&] { p->words = listFilters(ffmpeg); });
  return p->words.count(filter) > 0;
}

}  // namespace vux::ffmpegcap
