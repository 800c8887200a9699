// The fake platform of bench/slideshow: one album "Bench" holding every file
// of a directory as an image whose large variant is served at
// /api/images/variant/<file name> with the file's bytes. Prints its base URL
// on one line, then serves until its standard input closes.
#include <algorithm>
#include <filesystem>
#include <iostream>
#include <string>
#include <vector>

#include "base/files.h"
#include "base/json.h"
#include "support/fake_platform.h"

int main(int argc, char** argv) {
  if (argc != 2) {
    std::cerr << "usage: slideshow_bench_platform DIR\n";
    return 2;
  }
  using vux::json::Value;
  const std::string dir = argv[1];
  vux::testsupport::FakePlatform p;
  p.AddAlbum(Value{{"id", "a1"}, {"name", "Bench"}});
  std::vector<std::string> names;
  for (const auto& e : std::filesystem::directory_iterator(dir)) names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  for (const std::string& name : names) {
    vux::testsupport::FakeMedia m;
    m.id = name;
    m.albumId = "a1";
    m.listing = Value{{"id", name},
                      {"album_id", "a1"},
                      {"fileName", name},
                      {"mediaType", ""},
                      {"imageVariants", Value{{"large", Value{{"jpeg", Value{{"path", name}}}}}}}};
    p.AddMedia(m);
    p.Server().On("GET", "/api/images/variant/" + name,
                  vux::testsupport::Reply::Text(200, vux::base::ReadFile(dir + "/" + name))
                      .Header("Content-Type", "image/jpeg"));
  }
  std::cout << p.URL() << std::endl;
  std::string line;
  while (std::getline(std::cin, line)) {
  }
  return 0;
}
