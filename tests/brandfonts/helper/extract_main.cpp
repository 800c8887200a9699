// brandfonts_extract DIR: writes the brand fonts into DIR (the default
// directory when DIR is empty) and prints the directory used.
#include <cstdio>
#include <exception>

#include "brandfonts/brandfonts.h"

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: brandfonts_extract DIR\n");
    return 2;
  }
  try {
    std::printf("%s\n", vux::brandfonts::EnsureDir(argv[1]).c_str());
  } catch (const std::exception& e) {
    std::fprintf(stderr, "%s\n", e.what());
    return 1;
  }
  return 0;
}
