#include "upload/helpers.h"

#include <dirent.h>

#include <algorithm>

namespace uploadtest {

namespace {
std::vector<std::string> Names(const std::string& dir) {
  std::vector<std::string> out;
  DIR* d = ::opendir(dir.c_str());
  if (!d) return out;
  while (struct dirent* e = ::readdir(d)) {
    std::string n = e->d_name;
    if (n != "." && n != "..") out.push_back(n);
  }
  ::closedir(d);
  std::sort(out.begin(), out.end());
  return out;
}
}  // namespace

std::vector<std::string> Env::TempNames() const { return Names(dir.Join("tmp")); }
std::vector<std::string> Env::ResumeFiles() const { return Names(up::resumeDir); }

}  // namespace uploadtest
